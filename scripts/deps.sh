#!/usr/bin/env bash
# Installs the system packages the build and the tests need. Idempotent:
# only missing packages are installed, and the package index is refreshed
# only when something is missing.
#
#   scripts/deps.sh        what `make run`, `make test`, `make bench`, `make host` and `make fuzz` need
#   scripts/deps.sh busy   that, plus stress-ng (`make test-busy`)
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config lld
  # The compiler of the sanitizer and fuzz builds (CMakeLists.txt), its
  # sanitizer and fuzzing runtimes, and llvm-16's symbolizer that puts names
  # on their stack traces.
  clang-16 libclang-rt-16-dev llvm-16
  libboost1.81-dev
  nlohmann-json3-dev
  libsqlite3-dev sqlite3
  libssl-dev openssl
  libargon2-dev
  libcurl4-openssl-dev
  libhowardhinnant-date-dev tzdata
  libicu-dev
  libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  coturn
  libzip-dev
  libminiupnpc-dev
  miniupnpd-nftables nftables iproute2
  libbrotli-dev
  chromium
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  xvfb xauth dbus-x11 xdotool imagemagick
  # The host's pages draw a few symbols (the channel rows' ✎ and 🗑, the
  # voice and server icons) that need these fonts on the desktop.
  fonts-dejavu-core fonts-noto-color-emoji
)

# A CPU hog per core, to run the tests on a machine whose every core is busy.
busy_packages=(stress-ng)

case "${1:-}" in
  "") ;;
  busy) packages+=("${busy_packages[@]}") ;;
  *)
    echo "usage: $0 [busy]" >&2
    exit 2
    ;;
esac

# The host's web UI is built with Node.js 20 or later and npm, which the
# machine image provides (not a Debian package here).
node_major=$(node --version 2>/dev/null | sed -E 's/^v([0-9]+).*/\1/' || true)
if [ -z "$node_major" ] || [ "$node_major" -lt 20 ] || ! command -v npm >/dev/null 2>&1; then
  echo "node 20 or later and npm are needed for the host's web UI" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
