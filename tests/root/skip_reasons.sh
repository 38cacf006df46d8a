#!/usr/bin/env bash
# root_skips.sh, run as root where it cannot have uid 65534 in a user
# namespace of its own, skips (exit 77) with the reason that holds, in one
# line. Each case runs it as root of a user and mount namespace made for the
# case, changed so: no user namespace left to make in it; /proc read-only, so
# a namespace is made but no account can be given in it; no unshare on PATH,
# so it cannot be told. The build folder it is given does not exist: a check
# that lets the run go on fails at once.
#
#   skip_reasons.sh <root_skips.sh> <scratch dir>
set -uo pipefail
script=$1
rm -rf "$2"
mkdir -p "$2/bin"
work=$(cd "$2" && pwd)
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

if ! why=$(unshare --user --map-root-user --mount -- true 2>&1); then
  echo "skipped: no user and mount namespace for the cases can be made here ($why)"
  exit 77
fi
# PATH with id alone, the one command the check runs before unshare.
ln -s "$(command -v id)" "$work/bin/id"

# <label>|<the change, run as the namespace's root>|<how the line starts>|<how it ends>
while IFS='|' read -r label change starts ends; do
  out=$(unshare --user --map-root-user --mount -- "$BASH" -c \
    "$change || { echo \"the change failed\"; exit 99; }; exec \"$BASH\" \"\$@\"" _ \
    "$script" "$work/no-build" "$work/$label" 2> "$work/$label.err")
  code=$?
  if [ "$code" = 99 ]; then
    echo "skipped: $label: $(cat "$work/$label.err")"
    exit 77
  fi
  [ "$code" = 77 ] || fail "$label: exit $code, not 77 (stdout: $out; stderr: $(cat "$work/$label.err"))"
  [[ "$out" == "$starts"* && "$out" == *"$ends" && "$out" != *$'\n'* ]] ||
    fail "$label: said \"$out\", not \"$starts…$ends\""
  echo "$label: $out"
done <<TABLE
namespaces-used-up|echo 0 > /proc/sys/user/max_user_namespaces|skipped: no user namespace can be made here (unshare: unshare failed: No space left on device)|
proc-read-only|mount -o remount,bind,ro /proc|skipped: no account but root here: a user namespace can be made, but not as uid 65534 (unshare: cannot open /proc/self/uid_map: Read-only file system)|
no-unshare|export PATH=$work/bin|skipped: it cannot be told whether a user namespace can be made here: unshare --user -- true failed (exit 127: |unshare: command not found)
TABLE

[ "$failed" = 0 ] || { echo "logs: $work" >&2; exit 1; }
