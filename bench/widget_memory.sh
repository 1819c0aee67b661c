#!/usr/bin/env bash
# Memory and idle CPU of the floating widget against Chromium's --app window on the same page, side by
# side in one run on a private X server: the installed-style copy of the binary replays the demo day
# with --app; its whole process tree (the program and WebKit's web and network processes) is summed
# by PSS, then Chromium --app opens the same compact page from that dashboard and its tree is summed
# the same way. Idle CPU is the widget tree's share of one core over SECONDS_IDLE seconds.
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
dbus-run-session -- python3 "$here/bench/widget_memory.py" "$bin" "$here"
