#!/usr/bin/env bash
# Runs the whole test suite with a CPU hog on every core, as a user's or CI's
# busy machine would: `make test` RUNS times in a row (default 3), stopping at
# the first failure, and prints each run's wall time. The hog ends with the
# script (and by itself after two hours at most).
#
#   scripts/test-busy.sh [runs]
set -uo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
./scripts/deps.sh busy || exit 1
make build-test || exit 1

stress-ng --cpu "$(nproc)" --timeout 7200s --quiet &
hog=$!
trap 'kill "$hog" 2>/dev/null; wait "$hog" 2>/dev/null' EXIT

for i in $(seq 1 "$runs"); do
  start=$(date +%s)
  make test > "build/test/busy-run-$i.log" 2>&1
  status=$?
  echo "busy run $i of $runs: exit $status, $(( $(date +%s) - start )) s (log: build/test/busy-run-$i.log)"
  [ "$status" -eq 0 ] || { grep -E "\(Failed\)|\(Timeout\)|\(SEGFAULT\)|\(Subprocess aborted\)" "build/test/busy-run-$i.log"; exit "$status"; }
done
