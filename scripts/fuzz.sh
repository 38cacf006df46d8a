#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, each from its
# seeds in fuzz/corpus/<target>/, and fails when any of them finds something
# (a crash, a sanitizer report, a failed check, a time-out or running out of
# memory). What a run adds to the corpus stays in the build folder.
#
#   scripts/fuzz.sh [build folder (build/fuzz)] [seconds per target (60)] [targets at once (1)]
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build/fuzz}" && pwd)
seconds=${2:-60}
at_once=${3:-1}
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

# One target; its exit status goes to logs/<name>.status.
run_target() {
  local name=$1 work="$runs/corpus/$1" log="$runs/logs/$1.log"
  mkdir -p "$work"
  "$build/fuzz/fuzz_$name" "$work" "$root/fuzz/corpus/$name" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -dict="$root/fuzz/json.dict" -print_final_stats=1 \
    -artifact_prefix="$runs/findings/$name-" >"$log" 2>&1
  echo $? >"$runs/logs/$name.status"
}

names=()
while read -r name; do
  [ -n "$name" ] && names+=("$name")
done <"$targets_file"

# Up to `at_once` targets at a time, in the list's order.
for name in "${names[@]}"; do
  echo "fuzz_$name: ${seconds} s"
  if [ "$at_once" -le 1 ]; then
    run_target "$name"
  else
    while [ "$(jobs -rp | wc -l)" -ge "$at_once" ]; do wait -n; done
    run_target "$name" &
  fi
done
wait

failed=()
summary=()
for name in "${names[@]}"; do
  log="$runs/logs/$name.log"
  status=$(cat "$runs/logs/$name.status" 2>/dev/null || echo 1)
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  summary+=("$(printf '%-16s %12s runs  %s' "$name" "${executed:-?}" "$([ "$status" -eq 0 ] && echo ok || echo FINDING)")")
  if [ "$status" -ne 0 ]; then
    failed+=("$name")
    echo "fuzz_$name found something (exit $status); the input is in $runs/findings/:" >&2
    tail -n 40 "$log" >&2
  fi
done

echo
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "findings in: ${failed[*]} (logs in $runs/logs)" >&2
  exit 1
fi
echo "no findings"
