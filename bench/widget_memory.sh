#!/usr/bin/env bash
# Memory and idle CPU of the floating widget against Chromium's --app window on the same page, side by
# side in one run on a private X server: the installed-style copy of the binary replays the demo day
# with --app; its whole process tree (the program and WebKit's web and network processes) is summed
# by PSS, then Chromium --app opens the same compact page from that dashboard and its tree is summed
# the same way. Idle CPU is each tree's share of one core over SECONDS_IDLE seconds: the widget visible,
# collapsed by its chevron and hidden from its tray menu, then Chromium --app visible.
# Usage: bench/widget_memory.sh [path/to/halvora]   (SECONDS_IDLE=30 by default)
set -euo pipefail
bin=$(realpath "${1:-build/halvora}")
here=$(cd "$(dirname "$0")/.." && pwd)
displayfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$displayfile" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; rm -f "$displayfile"' EXIT
for _ in $(seq 1 100); do [ -s "$displayfile" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$displayfile")"
# A window manager, as on a desktop: it places the widget, so the page's chevron is where a trader clicks it.
dbus-run-session -- bash -c '
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  python3 "$1/bench/widget_memory.py" "$2" "$1"
  rc=$?
  kill "$wm" 2>/dev/null || true
  exit $rc
' bench "$here" "$bin"
