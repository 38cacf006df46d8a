#!/usr/bin/env bash
# tests/scripts/own_home.sh gives the program a home of its own, with the
# places the browser and the desktop write to below it, and removes it
# after, whether the program succeeds or fails; the caller's home and its
# exit code are kept.
#
#   own_home_test.sh <source dir>
set -uo pipefail
run=$1/tests/scripts/own_home.sh
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

real_home=$HOME
for code in 0 3; do
  # What the browser, the toolkit and the session write, made there.
  out=$("$run" sh -c 'mkdir -p "$XDG_CONFIG_HOME/chromium" "$XDG_CACHE_HOME/dconf" "$HOME/.dbus/session-bus" &&
                     echo "$HOME|$XDG_CONFIG_HOME|$XDG_CACHE_HOME"; exit '"$code")
  got=$?
  [ "$got" = "$code" ] || fail "exit code $got, not $code"
  home=${out%%|*}
  [ -n "$home" ] || fail "no home given"
  [ "$home" != "$real_home" ] || fail "the caller's home was given"
  case "$out" in "$home|$home/.config|$home/.cache") ;; *) fail "the places are not below the home: $out" ;; esac
  [ ! -e "$home" ] || fail "$home is left after the program ended with $code"
done
[ "$HOME" = "$real_home" ] || fail "the caller's home changed"
exit $failed
