#!/usr/bin/env bash
# Idle cost of the dashboard: the real binary replays the demo day without --loop, so it stays up after
# "replay done" serving one WebSocket client that gets the state every second. Measures the process's
# CPU share of one core over SECONDS_IDLE seconds (from /proc/<pid>/stat) and its resident memory (VmRSS).
# Usage: bench/dashboard_idle.sh [path/to/halvora]   (SECONDS_IDLE=20 by default)
set -euo pipefail
bin=${1:-build/halvora}
idle=${SECONDS_IDLE:-20}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
pid=""
client=""
cleanup() {
  [ -n "$client" ] && kill "$client" 2>/dev/null || true
  [ -n "$pid" ] && kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
HOME="$work/home" "$bin" --config "$here/resources/config.yaml" --replay "$here/resources/demo_day.json" \
  --mute --speed 1e9 --ui-port "$port" 2>"$work/log" &
pid=$!

for _ in $(seq 1 300); do
  grep -q "replay done" "$work/log" && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/log"; exit 1; }
  sleep 0.2
done
grep -q "replay done" "$work/log" || { echo "the replay never finished"; exit 1; }

# One page's worth of WebSocket client from the standard library: reads every frame, answers pings,
# counts the state messages.
python3 - "$port" "$((idle + 10))" >"$work/frames" <<'PY' &
import base64, os, socket, struct, sys, time
port, lifetime = int(sys.argv[1]), float(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port))
key = base64.b64encode(os.urandom(16)).decode()
s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
buf = b""
while b"\r\n\r\n" not in buf:
    buf += s.recv(4096)
head, buf = buf.split(b"\r\n\r\n", 1)
assert b" 101 " in head.split(b"\r\n")[0], head

def need(n):
    global buf
    while len(buf) < n:
        chunk = s.recv(65536)
        if not chunk:
            raise SystemExit
        buf += chunk
    out, buf = buf[:n], buf[n:]
    return out

frames, end = 0, time.time() + lifetime
s.settimeout(1.0)
while time.time() < end:
    try:
        b0, b1 = need(2)
    except socket.timeout:
        continue
    n = b1 & 0x7F
    if n == 126: n = struct.unpack("!H", need(2))[0]
    elif n == 127: n = struct.unpack("!Q", need(8))[0]
    payload = need(n)
    op = b0 & 0x0F
    if op == 0x9:  # ping: answer with a masked pong
        mask = os.urandom(4)
        s.sendall(bytes([0x8A, 0x80 | len(payload)]) + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(payload)))
    elif op == 0x1:
        frames += 1
        print(frames, len(payload), flush=True)
PY
client=$!
sleep 3  # let the client connect and the first pushes settle

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
t0=$(date +%s.%N); c0=$(ticks)
sleep "$idle"
t1=$(date +%s.%N); c1=$(ticks)
rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
frames=$(wc -l <"$work/frames")
last_size=$(tail -1 "$work/frames" | awk '{print $2}')

awk -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v hz="$hz" -v rss="$rss_kb" -v frames="$frames" \
    -v size="${last_size:-0}" 'BEGIN {
  wall = t1 - t0; cpu = (c1 - c0) / hz;
  printf "dashboard_idle: %.1f s idle with one WebSocket client: CPU %.3f %% of one core (%.2f s), VmRSS %.1f MB, %d states received (%d bytes each)\n",
    wall, 100 * cpu / wall, cpu, rss / 1024, frames, size;
}'
