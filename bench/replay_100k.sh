#!/usr/bin/env bash
# Wall time and peak memory of a 100,000-frame replay through the real binary (no dashboard, muted,
# no pacing). Give several binaries (say, builds of two commits) to run them turn about, so a busy
# machine weighs on each alike; each line reports the median with the range over the runs.
# Usage: [RUNS=5] bench/replay_100k.sh [path/to/halvora ...]     (default: build/halvora)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bins=("$@")
[ ${#bins[@]} -eq 0 ] && bins=(build/halvora)
runs=${RUNS:-5}
[ -x /usr/bin/time ] || { echo "replay_100k: needs /usr/bin/time (Debian package 'time')" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -n "${KEEP_FIXTURE:-}" ] && trap - EXIT && echo "fixture in $work"

# Deterministic: one account trading NQ, 99,998 fills one second apart (about 21 MB).
awk 'BEGIN {
  print "[";
  print "{\"frame\": {\"e\": \"props\", \"d\": {\"entityType\": \"account\", \"entity\": {\"id\": 1, \"name\": \"Bench A\"}}}},";
  print "{\"frame\": {\"e\": \"props\", \"d\": {\"entityType\": \"contract\", \"entity\": {\"id\": 7, \"name\": \"NQZ6\"}}}},";
  n = 99998;
  for (i = 0; i < n; i++) {
    secs = i % 86400; h = int(secs / 3600); m = int((secs % 3600) / 60); s = secs % 60;
    action = (i % 2 == 0) ? "Buy" : "Sell";
    price = 21000 + (i % 7) * 0.25;
    printf "{\"delay\": 1, \"frame\": {\"e\": \"props\", \"d\": {\"entityType\": \"fill\", \"entity\": {\"id\": %d, \"accountId\": 1, \"contractId\": 7, \"timestamp\": \"2026-12-15T%02d:%02d:%02dZ\", \"action\": \"%s\", \"qty\": 1, \"price\": %.2f}}}}%s\n", 100000 + i, h, m, s, action, price, (i < n - 1) ? "," : "";
  }
  print "]";
}' > "$work/fixture.json"
echo "replay_100k: $(grep -c '"frame"' "$work/fixture.json") frames, $(( $(stat -c %s "$work/fixture.json") / 1000000 )) MB; $runs runs each"

# One run: "<wall seconds> <peak RSS in kB>"; the log kept for the checks below.
run_once() {
  local bin=$1 log=$2 start end
  start=$(date +%s%N)
  /usr/bin/time -f "%M" -o "$work/rss" "$bin" --config "$here/resources/config.yaml" --replay "$work/fixture.json" \
    --no-ui --mute --speed 1e9 2>"$log"
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000000 )) $(cat "$work/rss")"
}

for ((r = 0; r < runs; r++)); do
  for i in "${!bins[@]}"; do
    run_once "${bins[$i]}" "$work/log.$i" >> "$work/results.$i"
  done
done

# Median and range of column $1 (whole numbers) in file $2.
stats() { cut -d' ' -f"$1" "$2" | sort -n | awk '{v[NR] = $1} END {printf "%d (%d..%d)", v[int((NR + 1) / 2)], v[1], v[NR]}'; }
# The log without its time stamps, to see that every binary played the same day.
body() { cut -c10- "$1"; }
for i in "${!bins[@]}"; do
  same=""
  if [ "$i" -gt 0 ]; then
    if cmp -s <(body "$work/log.0") <(body "$work/log.$i"); then same=", same log as the first"; else same=", LOG DIFFERS from the first"; fi
  fi
  echo "${bins[$i]}: wall ms $(stats 1 "$work/results.$i"), peak RSS kB $(stats 2 "$work/results.$i"), $(wc -l < "$work/log.$i") log lines$same"
  tail -1 "$work/log.$i"
done
