#!/usr/bin/env bash
# scripts/deps.sh with stand-ins for id, dpkg-query, sudo and apt-get first on
# PATH: every apt-get it runs, through sudo for an ordinary user or directly
# for root, is told DEBIAN_FRONTEND=noninteractive, so that no package stops
# at a question. The stand-in sudo gives its command only what the real one
# keeps (env_reset): the settings named on its command line. Nothing is
# installed; the packages run for their programs only (coturn,
# miniupnpd-nftables) are reported installed, so no service is touched.
#
#   deps_noninteractive.sh <source dir> <scratch dir>
# The stand-ins are written out unexpanded: their $ are theirs.
# shellcheck disable=SC2016
set -uo pipefail
src=$1
rm -rf "$2"
mkdir -p "$2/bin"
work=$(cd "$2" && pwd)
bin=$work/bin
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

make_stub() { printf '#!/usr/bin/env bash\n%s\n' "$2" > "$bin/$1"; chmod +x "$bin/$1"; }
make_stub id '[ "$*" = -u ] && echo "$QV_STUB_UID"'
# QV_STUB_INSTALLED: the packages installed, or "all".
make_stub dpkg-query 'p=${!#}
if [ "$1" = -W ] && [[ "$QV_STUB_INSTALLED" == all || " $QV_STUB_INSTALLED " == *" $p "* ]]; then
  echo "install ok installed"
else
  echo "dpkg-query: no packages found matching $p" >&2
  exit 1
fi'
# Runs only the stand-ins here; any other command is recorded and not run.
make_stub sudo 'echo "sudo $*" >> "$QV_STUB_LOG"
set=()
while [[ $# -gt 0 && $1 == *=* ]]; do set+=("$1"); shift; done
[ "$(command -v "$1")" = "$(dirname "$0")/$1" ] || { [ "$1" != tee ] || cat > /dev/null; exit 0; }
exec env -i PATH="$PATH" HOME=/root QV_STUB_LOG="$QV_STUB_LOG" QV_STUB_UID=0 QV_STUB_VIA=sudo "${set[@]}" "$@"'
make_stub apt-get 'echo "apt-get via=${QV_STUB_VIA:-direct} uid=$QV_STUB_UID DEBIAN_FRONTEND=${DEBIAN_FRONTEND-unset} $*" >> "$QV_STUB_LOG"'

# <case> <uid> <packages installed, _ between them> <apt-get runs> <how they run>
while read -r name uid installed want_runs via; do
  installed=${installed//_/ }
  log=$work/$name.log
  : > "$log"
  env -u DEBIAN_FRONTEND -u QV_STUB_VIA PATH="$bin:$PATH" QV_STUB_LOG="$log" QV_STUB_UID="$uid" QV_STUB_INSTALLED="$installed" \
    "$src/scripts/deps.sh" > "$work/$name.out" 2>&1
  status=$?
  [ "$status" = 0 ] || fail "$name: exit status $status"

  mapfile -t runs < <(grep '^apt-get ' "$log")
  [ "${#runs[@]}" = "$want_runs" ] || fail "$name: apt-get ran ${#runs[@]} times, not $want_runs"
  for r in "${runs[@]}"; do
    [[ $r == "apt-get via=$via uid=0 DEBIAN_FRONTEND=noninteractive "* ]] ||
      fail "$name: $r (not via=$via uid=0 DEBIAN_FRONTEND=noninteractive)"
  done
  if [ "$want_runs" -gt 0 ]; then
    # The install is of what is missing, and only of that.
    install=$(grep -E '^apt-get .* install ' "$log")
    [[ " $install " == *" -y "*" cmake "* ]] || fail "$name: cmake not installed: $install"
    [[ " $install " != *" coturn "* ]] || fail "$name: coturn installed again: $install"
  fi
  [ "$via" = sudo ] || ! grep -q '^sudo ' "$log" || fail "$name: sudo used: $(grep '^sudo ' "$log")"
  echo "$name: ${#runs[@]} apt-get runs"
done <<TABLE
ordinary-user 4321 coturn_miniupnpd-nftables 2 sudo
root 0 coturn_miniupnpd-nftables 2 direct
nothing-missing 4321 all 0 sudo
TABLE

[ "$failed" = 0 ] || { echo "logs: $work" >&2; exit 1; }
