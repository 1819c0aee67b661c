#!/usr/bin/env bash
# Wall time of a 100,000-frame replay through the real binary (no dashboard, muted, no pacing).
# Usage: bench/replay_100k.sh [path/to/halvora]
set -euo pipefail
bin=${1:-build/halvora}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -n "${KEEP_FIXTURE:-}" ] && trap - EXIT && echo "fixture in $work"

# Two accounts trading NQ all day: 50,000 round trips of one contract, every frame 1 s apart.
awk 'BEGIN {
  print "[";
  print "{\"frame\": {\"e\": \"props\", \"d\": {\"entityType\": \"account\", \"entity\": {\"id\": 1, \"name\": \"Bench A\"}}}},";
  print "{\"frame\": {\"e\": \"props\", \"d\": {\"entityType\": \"contract\", \"entity\": {\"id\": 7, \"name\": \"NQZ6\"}}}},";
  n = 99998;
  for (i = 0; i < n; i++) {
    t = 1765800000 + i;  # seconds; formatted below as a UTC time of day
    secs = i % 86400; h = int(secs / 3600); m = int((secs % 3600) / 60); s = secs % 60;
    action = (i % 2 == 0) ? "Buy" : "Sell";
    price = 21000 + (i % 7) * 0.25;
    printf "{\"delay\": 1, \"frame\": {\"e\": \"props\", \"d\": {\"entityType\": \"fill\", \"entity\": {\"id\": %d, \"accountId\": 1, \"contractId\": 7, \"timestamp\": \"2026-12-15T%02d:%02d:%02dZ\", \"action\": \"%s\", \"qty\": 1, \"price\": %.2f}}}}%s\n", 100000 + i, h, m, s, action, price, (i < n - 1) ? "," : "";
  }
  print "]";
}' > "$work/fixture.json"

start=$(date +%s.%N)
"$bin" --config "$here/resources/config.yaml" --replay "$work/fixture.json" --no-ui --mute --speed 1e9 2>"$work/log" 
end=$(date +%s.%N)
frames=$(grep -c '"frame"' "$work/fixture.json")
echo "replay_100k: $frames frames in $(echo "$end - $start" | bc) s wall ($(wc -l < "$work/log") log lines)"
tail -1 "$work/log"
