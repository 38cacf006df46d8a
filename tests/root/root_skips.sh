#!/usr/bin/env bash
# The tests with the label "root" and the other tests of their suites, run by
# an account that is not root in a ctest of its own over the build's
# registrations. Each root test must be reported skipped, its output giving
# the reason, and every test named on the command line must be one of them;
# each suite's other tests must pass and skip nothing. Run as root, the
# account is uid 65534 in a user namespace of its own, which reads the
# build's files as before; where no such namespace can be made, or no
# account but root can be had in one, the check is skipped (exit 77),
# saying which.
#
#   [CTEST=<ctest>] root_skips.sh <build dir> <scratch dir> <expected root test>...
set -uo pipefail
ctest=${CTEST:-ctest}
build=$1 work=$2
shift 2
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(unshare --user --map-user=65534 --map-group=65534 --)
  if ! why=$("${as_user[@]}" true 2>&1); then
    # A bare namespace tells which: refused (a chroot, a container that
    # forbids them, none left), none can be made; made, it is the account
    # in it that cannot be had.
    bare=$(unshare --user -- true 2>&1)
    code=$?
    if [ "$code" -eq 0 ]; then
      echo "skipped: no account but root here: a user namespace can be made, but not as uid 65534 ($why)"
    elif [[ "$bare" == "unshare: unshare failed: "* ]]; then
      echo "skipped: no user namespace can be made here ($bare)"
    else
      echo "skipped: it cannot be told whether a user namespace can be made here:" \
        "unshare --user -- true failed (exit $code: $bare)"
    fi
    exit 77
  fi
fi

rm -rf "$work"
mkdir -p "$work"
# ctest's logs stay here, out of the build's own Testing folder.
printf 'subdirs([==[%s]==])\n' "$build" > "$work/CTestTestfile.cmake"

names() { "$ctest" --test-dir "$work" -N "$@" | sed -nE 's/^ *Test +#[0-9]+: (.+)$/\1/p'; }
mapfile -t root_tests < <(names -L '^root$')
mapfile -t all_tests < <(names)
[ "${#root_tests[@]}" -gt 0 ] || { echo "FAIL: no test has the label root" >&2; exit 1; }
# A set, not a pipe into grep -q: grep ends at the first match, and the
# writer's broken pipe then failed the look under pipefail.
declare -A known=()
for t in "${root_tests[@]}"; do known[$t]=1; done
for want in "$@"; do
  [ -n "${known[$want]:-}" ] || fail "$want is not a test with the label root"
done

# run <log> <ctest arguments>...: the tests as the account, their verdicts
# ("<number> <name> <verdict>") in <log>.verdicts and each output line,
# "<number>: " before it, in <log>.
run() {
  local log=$1
  shift
  "${as_user[@]}" "$ctest" --test-dir "$work" -V -j 4 "$@" > "$log" 2>&1
  sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#([0-9]+): ([^ ]+) \.+ *(\*\*\*)?([A-Za-z]+).*$/\1 \2 \4/p' "$log" > "$log.verdicts"
}

run "$work/root.log" -L '^root$'
for t in "${root_tests[@]}"; do
  line=$(awk -v t="$t" '$2 == t' "$work/root.log.verdicts")
  [ -n "$line" ] || { fail "$t did not run"; continue; }
  read -r number _ verdict <<< "$line"
  [ "$verdict" = Skipped ] || fail "$t: $verdict, not skipped"
  reason=$(grep -E "^$number: .*needs? root" "$work/root.log" | head -n1)
  [ -n "$reason" ] || fail "$t gives no reason for its skip"
  echo "$t: $verdict (${reason#"$number: "})"
done

# The same suites' other cases: the tests of <program>.<suite>, with any
# suffix, that are not root tests.
others=()
for t in "${root_tests[@]}"; do
  [[ "$t" == *.root ]] || continue
  suite=$(cut -d. -f1-2 <<< "$t")
  for o in "${all_tests[@]}"; do
    [[ "$o" == "$suite" || "$o" == "$suite".* ]] || continue
    [ -z "${known[$o]:-}" ] || continue
    known[$o]=1
    others+=("$o")
  done
done
if [ "${#others[@]}" -gt 0 ]; then
  pattern=$(printf '%s\n' "${others[@]}" | sed 's/[.]/\\./g' | paste -sd'|')
  run "$work/others.log" -R "^($pattern)\$"
  for t in "${others[@]}"; do
    line=$(awk -v t="$t" '$2 == t' "$work/others.log.verdicts")
    read -r number _ verdict <<< "${line:-0 $t none}"
    [ "$verdict" = Passed ] || fail "$t: $verdict, not passed"
    ! grep -qE "^$number: \[  SKIPPED \]" "$work/others.log" || fail "$t skipped a case"
    echo "$t: $verdict"
  done
fi

[ "$failed" = 0 ] || { echo "logs: $work" >&2; exit 1; }
