#!/usr/bin/env bash
# The tests that need root (ctest label "root": network namespaces of their
# own, a file given to another account). A run without root reports them as
# skipped; `make test-root` runs them after the test build, through sudo for
# an ordinary user. What that run makes in build/test (ctest's logs, the
# registrations it refreshes, screenshots) is given back to the user, so the
# next `make test` can write there.
#
#   scripts/test-root.sh [jobs]
set -uo pipefail
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
jobs=${1:-$(nproc)}
if [ "$(id -u)" -ne 0 ]; then
  exec sudo "$self" "$jobs"
fi
cd "$(dirname "$self")/../build/test" || exit 1

# sudo names the account that asked in SUDO_UID and SUDO_GID.
give_back() {
  if [ -n "${SUDO_UID:-}" ] && [ "$SUDO_UID" != 0 ]; then
    chown -R --from=0 "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" .
  fi
}
trap give_back EXIT
trap 'exit 130' INT TERM HUP
ctest --output-on-failure -j "$jobs" -L '^root$'
