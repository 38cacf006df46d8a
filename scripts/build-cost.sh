#!/usr/bin/env bash
# What the last test build cost: the slowest compile units, the compile
# seconds added up, the build's wall time and the last test run's time.
# Usage: scripts/build-cost.sh [build folder]   (default build/test)
set -euo pipefail
dir=${1:-build/test}
log="$dir/.ninja_log"
if [ ! -f "$log" ]; then
  echo "no $log: build first (make test)" >&2
  exit 1
fi

# Only steps of the current build graph count (a removed source leaves its
# old lines behind).
live="$dir/.build-cost.live"
ninja -C "$dir" -t targets all 2>/dev/null | sed 's/: .*//' > "$live" || true

# .ninja_log v5: start, end, mtime, output, hash; times in ms from the start of
# the ninja run that wrote the line. Lines are written as steps finish, so a
# smaller end time than the line before means a new run began. A unit built
# again later counts once, with its last time. Wall time spans the last run.
awk -F'\t' '
  FNR == NR { live[$1] = 1; have_live = 1; next }
  FNR == 1 { next }
  have_live && !($4 in live) { next }
  {
    if ($2 + 0 < prev_end) run++
    prev_end = $2 + 0
    t[$4] = ($2 - $1) / 1000; r[$4] = run; s[$4] = $1 + 0; e[$4] = $2 + 0
  }
  END {
    for (k in t) {
      if (k ~ /\.o$/) { compile += t[k]; units++; printf "U %.1f %s\n", t[k], k }
      else other += t[k]
      if (r[k] == run) {
        if (first == "" || s[k] < first) first = s[k]
        if (e[k] > last) last = e[k]
      }
    }
    printf "T units compiled: %d\nT compile seconds: %.0f\nT links and other steps: %.0f s\nT last build run wall time: %.0f s\n", units, compile, other, (last - first) / 1000
  }' "$live" "$log" > "$dir/.build-cost.tmp"
echo "slowest units (s):"
grep '^U ' "$dir/.build-cost.tmp" | cut -c3- | sort -rn | head -n 15 | awk '{printf "%8.1f  %s\n", $1, $2}'
grep '^T ' "$dir/.build-cost.tmp" | cut -c3-
rm -f "$dir/.build-cost.tmp" "$live"
if [ -f "$dir/.test-seconds" ]; then
  echo "test run: $(cat "$dir/.test-seconds") s"
fi
