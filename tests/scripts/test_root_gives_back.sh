#!/usr/bin/env bash
# scripts/test-root.sh, run through a link in a small tree of its own with
# stand-ins for id, sudo, ctest and chown first on PATH: an ordinary user's run
# goes through sudo, runs the root tests in build/test and then gives that
# folder back to the user (chown), whether the tests pass, fail or are
# interrupted; root's own run gives nothing away. The stand-ins only record
# what they are asked ("<command> uid=<uid> cwd=<folder> <arguments>"), so
# the test runs alike as root and as an ordinary user and changes nothing.
#
#   test_root_gives_back.sh <source dir> <scratch dir>
# The stand-ins are written out unexpanded: their $ are theirs.
# shellcheck disable=SC2016
set -uo pipefail
src=$1
rm -rf "$2"
mkdir -p "$2"
work=$(cd "$2" && pwd)
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

tree=$work/tree bin=$work/bin
mkdir -p "$tree/scripts" "$tree/build/test" "$bin"
ln -s "$src/scripts/test-root.sh" "$tree/scripts/test-root.sh"
build=$(cd "$tree/build/test" && pwd -P)

record='echo "$(basename "$0") uid=$QV_STUB_UID cwd=$(pwd -P) $*" >> "$QV_STUB_LOG"'
stub() { printf '#!/usr/bin/env bash\n%s\n%s\n' "$record" "$2" > "$bin/$1"; chmod +x "$bin/$1"; }
printf '#!/bin/sh\n[ "$*" = -u ] && echo "$QV_STUB_UID"\n' > "$bin/id"
chmod +x "$bin/id"
# As sudo does: the command runs as root, told who asked.
stub sudo 'exec env QV_STUB_UID=0 SUDO_UID="$QV_STUB_UID" SUDO_GID="$QV_STUB_GID" SUDO_USER=someone "$@"'
stub ctest 'case $QV_STUB_CTEST in
  fail) exit 8 ;;
  interrupt) kill -TERM "$PPID" ;;
esac'
stub chown ''

# <case> <uid of the run> <SUDO_UID it starts with> <what ctest does> <status>
# <whether the build is given back>
while read -r name uid sudo_uid ctest_does want_status gives_back; do
  [ "$sudo_uid" = - ] && sudo_uid=
  log=$work/$name.log
  : > "$log"
  env -u SUDO_UID -u SUDO_GID -u SUDO_USER ${sudo_uid:+SUDO_UID=$sudo_uid} \
    PATH="$bin:$PATH" QV_STUB_LOG="$log" QV_STUB_UID="$uid" QV_STUB_GID=4322 QV_STUB_CTEST="$ctest_does" \
    "$tree/scripts/test-root.sh" 3 > "$work/$name.out" 2>&1
  status=$?
  [ "$status" = "$want_status" ] || fail "$name: exit status $status, not $want_status"

  want=()
  [ "$uid" = 0 ] || want+=("sudo uid=$uid cwd=$(pwd -P) $tree/scripts/test-root.sh 3")
  want+=("ctest uid=0 cwd=$build --output-on-failure -j 3 -L ^root\$")
  [ "$gives_back" = yes ] && want+=("chown uid=0 cwd=$build -R --from=0 $uid:4322 .")
  if ! diff -u --label expected --label run <(printf '%s\n' "${want[@]}") "$log" > "$work/$name.diff"; then
    fail "$name: not the commands expected:"
    cat "$work/$name.diff" >&2
  fi
  echo "$name: exit $status, $(wc -l < "$log") commands"
done <<'TABLE'
passes 4321 - pass 0 yes
fails 4321 - fail 8 yes
interrupted 4321 - interrupt 130 yes
root 0 - pass 0 no
root-through-sudo 0 0 pass 0 no
TABLE

[ "$failed" = 0 ] || { echo "logs: $work" >&2; exit 1; }
