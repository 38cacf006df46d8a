#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, each from its
# seeds in fuzz/corpus/<target>/, and fails when any of them finds something
# (a crash, a sanitizer report, a failed check, a time-out or running out of
# memory). What a run adds to the corpus stays in the build folder.
#
#   scripts/fuzz.sh [build folder (build/fuzz)] [seconds per target (60)]
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build/fuzz}" && pwd)
seconds=${2:-60}
targets_file="$build/fuzz/targets.txt"
if [ ! -f "$targets_file" ]; then
  echo "no fuzz build in $build (configure with -DQV_FUZZ=ON)" >&2
  exit 2
fi

# Reports name functions and lines when clang's symbolizer is there.
symbolizer=/usr/lib/llvm-16/bin/llvm-symbolizer
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x "$symbolizer" ]; then
  export ASAN_SYMBOLIZER_PATH="$symbolizer"
fi
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

runs="$build/fuzz-runs"
rm -rf "$runs/findings" "$runs/logs"
mkdir -p "$runs/findings" "$runs/logs"

failed=()
summary=()
while read -r name; do
  [ -n "$name" ] || continue
  work="$runs/corpus/$name"
  mkdir -p "$work"
  log="$runs/logs/$name.log"
  echo "fuzz_$name: ${seconds} s"
  "$build/fuzz/fuzz_$name" "$work" "$root/fuzz/corpus/$name" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -dict="$root/fuzz/json.dict" -print_final_stats=1 \
    -artifact_prefix="$runs/findings/$name-" >"$log" 2>&1
  status=$?
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  summary+=("$(printf '%-16s %12s runs  %s' "$name" "${executed:-?}" "$([ $status -eq 0 ] && echo ok || echo FINDING)")")
  if [ $status -ne 0 ]; then
    failed+=("$name")
    echo "fuzz_$name found something (exit $status); the input is in $runs/findings/:" >&2
    tail -n 40 "$log" >&2
  fi
done <"$targets_file"

echo
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "findings in: ${failed[*]} (logs in $runs/logs)" >&2
  exit 1
fi
echo "no findings"
