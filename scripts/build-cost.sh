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

# .ninja_log v5: start, end, mtime, output, hash; times in ms. Ninja keeps
# one line per output (the last build of it) and rewrites the file in no
# particular order now and then, so only each step's own time is read here;
# the build's wall time is the one `make build-test` kept.
awk -F'\t' '
  FNR == NR { live[$1] = 1; have_live = 1; next }
  FNR == 1 { next }
  have_live && !($4 in live) { next }
  { t[$4] = ($2 - $1) / 1000 }
  END {
    for (k in t) {
      if (k ~ /\.o$/) { compile += t[k]; units++; printf "U %.1f %s\n", t[k], k }
      else other += t[k]
    }
    printf "T units compiled: %d\nT compile seconds: %.0f\nT links and other steps: %.0f s\n", units, compile, other
  }' "$live" "$log" > "$dir/.build-cost.tmp"
echo "slowest units (s):"
grep '^U ' "$dir/.build-cost.tmp" | cut -c3- | sort -rn | head -n 15 | awk '{printf "%8.1f  %s\n", $1, $2}'
grep '^T ' "$dir/.build-cost.tmp" | cut -c3-
rm -f "$dir/.build-cost.tmp" "$live"
if [ -f "$dir/.build-seconds" ]; then
  echo "last build (make build-test): $(cat "$dir/.build-seconds") s"
fi
if [ -f "$dir/.test-seconds" ]; then
  echo "test run: $(cat "$dir/.test-seconds") s"
fi
