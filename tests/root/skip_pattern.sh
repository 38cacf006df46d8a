#!/usr/bin/env bash
# The output that makes a root test skipped (cmake/suite_tests.cmake), tried
# on a fixture's suites registered by that file as root tests, in a ctest of
# their own: only a run whose every case skipped, with nothing after gtest's
# list of them, is skipped; a leak report or a failure after the list keeps
# it failed. ctest matches the pattern against the whole output at once.
#
#   [CTEST=<ctest>] skip_pattern.sh <fixture program> <suite_tests.cmake> <scratch dir>
set -uo pipefail
ctest=${CTEST:-ctest}
fixture=$1 suite_tests=$2 work=$3
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

rm -rf "$work"
mkdir -p "$work"
cat > "$work/CTestTestfile.cmake" <<CMAKE
set(QV_EXE [==[$fixture]==])
set(QV_NAME skip_fixture)
set(QV_FILTER "")
set(QV_ROOT "*")
set(QV_ENV "")
set(QV_LABELS "")
set(QV_COST "")
set(QV_SUFFIX "")
set(QV_LIST_TIMEOUT 60)
set(QV_OUT [==[$work/fixture_tests.cmake]==])
set(QV_INCLUDE [==[$work/CTestTestfile.cmake]==])
include([==[$suite_tests]==])
CMAKE

"$ctest" --test-dir "$work" -j 4 > "$work/run.log" 2>&1
sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) \.+ *(\*\*\*)?([A-Za-z]+).*$/\1 \3/p' "$work/run.log" > "$work/verdicts"

# <test> <verdict ctest gives it>
while read -r t want; do
  got=$(awk -v t="$t" '$1 == t { print $2 }' "$work/verdicts")
  [ "$got" = "$want" ] || fail "$t: ${got:-not run}, not $want"
  echo "$t: ${got:-not run}"
done <<'TABLE'
skip_fixture.SkipsAlone.root Skipped
skip_fixture.SkipsThenLeaks.root Failed
skip_fixture.SkipsAndFails.root Failed
skip_fixture.SkipsAndPasses.root Passed
TABLE

[ "$failed" = 0 ] || { cat "$work/run.log" >&2; exit 1; }
