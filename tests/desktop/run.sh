#!/usr/bin/env bash
# Runs the desktop tests on a private X server (Xvfb) with a window manager (openbox) and a private
# session bus, so they need no display of their own: run.sh <halvora binary> <artefact folder>.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bin="$1"
artefacts="$2"
mkdir -p "$artefacts"

displayfile="$(mktemp)"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$displayfile" >/dev/null 2>"$artefacts/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; rm -f "$displayfile"' EXIT
for _ in $(seq 1 100); do
  [ -s "$displayfile" ] && break
  sleep 0.1
done
[ -s "$displayfile" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$displayfile")"
unset WAYLAND_DISPLAY
export NO_AT_BRIDGE=1  # no accessibility bus to start for every window

dbus-run-session -- bash -c '
  openbox --sm-disable >"$2/openbox.log" 2>&1 &
  wm=$!
  python3 "$1/desktop_test.py" "$3" "$2"
  rc=$?
  kill "$wm" 2>/dev/null || true
  exit $rc
' run "$here" "$artefacts" "$bin"
