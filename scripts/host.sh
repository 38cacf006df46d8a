#!/usr/bin/env bash
# `make host`: builds quorvane-host and quorvane-server in build/release,
# places the server beside the host (where the host looks for it) and starts
# the host. It needs a desktop session; without one it says so and fails
# before building anything.
#
#   scripts/host.sh              build, place, start
#   scripts/host.sh --built DIR  place and start the programs already built in
#                                DIR (DIR/apps/host, DIR/apps/server)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "make host: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); quorvane-host is a desktop program, run it in a desktop session." >&2
  exit 1
fi

build=build/release
case "${1:-}" in
  "")
    ./scripts/deps.sh host
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_HOST=ON
    cmake --build "$build" --target quorvane-host quorvane-server -j "${JOBS:-$(nproc)}"
    ;;
  --built)
    build=${2:?usage: $0 [--built DIR]}
    ;;
  *)
    echo "usage: $0 [--built DIR]" >&2
    exit 2
    ;;
esac

server="$build/apps/server/quorvane-server"
beside="$build/apps/host/quorvane-server"
# A new file rather than a rewrite: a server still running from the old copy
# keeps its program.
if ! cmp -s "$server" "$beside"; then
  cp --remove-destination "$server" "$beside"
fi
exec "$build/apps/host/quorvane-host"
