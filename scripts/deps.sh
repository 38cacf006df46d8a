#!/usr/bin/env bash
# Installs the Debian packages one purpose needs; these lists are the one place
# a package is named. Idempotent: only missing packages are installed, and the
# package index is refreshed only when something is missing.
#
#   scripts/deps.sh server   building and running quorvane-server (`make run`)
#   scripts/deps.sh host     that, plus the desktop host and its web UI (`make host`)
#   scripts/deps.sh test     everything the tests use (`make test`; the default)
#   scripts/deps.sh bench    the benchmarks (`make bench`)
#   scripts/deps.sh fuzz     the fuzz targets (`make fuzz`)
#   scripts/deps.sh busy     test, plus stress-ng (`make test-busy`)
#   scripts/deps.sh fresh    debootstrap and curl (scripts/fresh-debian.sh)
#
# coturn and miniupnpd are installed for their programs only (the host and
# the tests start their own): when this script installs them, their system
# services are kept from starting while they install and disabled afterwards.
set -euo pipefail

server_packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev
  nlohmann-json3-dev
  libsqlite3-dev
  libssl-dev
  libargon2-dev
  libcurl4-openssl-dev ca-certificates
  libhowardhinnant-date-dev tzdata
  libicu-dev
  libfmt-dev
)

host_packages=(
  libzip-dev libminiupnpc-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  # The host's pages draw a few symbols (the channel rows' ✎ and 🗑, the
  # voice and server icons) that need these fonts on the desktop.
  fonts-dejavu-core fonts-noto-color-emoji
  # The TURN server the host runs for voice.
  coturn
)

# The web UI is built with Node.js 18 or later and npm: Debian's unless the
# machine already has one.
node_packages=(nodejs npm)

# Faster rebuilds and links of the large test, benchmark and fuzz programs.
developer_packages=(ccache lld)

# The compiler of the sanitizer and fuzz builds (CMakeLists.txt), its
# sanitizer and fuzzing runtimes, and llvm-16's symbolizer that puts names on
# their stack traces.
clang_packages=(clang-16 libclang-rt-16-dev llvm-16)

test_packages=(
  googletest libgtest-dev libgmock-dev
  sqlite3 openssl
  # A home router's UPnP daemon and the network tools of the reachability
  # tests' namespaces.
  miniupnpd-nftables nftables iproute2
  # The page tests' browser, and the desktop tests' X server and tools.
  chromium
  xvfb xauth dbus-x11 xdotool imagemagick
  # The root tests' own btrfs file systems, whose snapshots keep every
  # folder's inode and birth time, and xfs ones, whose id is made of the
  # device they are attached as.
  btrfs-progs xfsprogs
  # The root tests run the way on that a job refused as root prints, as
  # another user: through sudo, or util-linux's setpriv for a uid with no name.
  sudo util-linux
)

bench_packages=(libbenchmark-dev)

# A CPU hog per core, to run the tests on a machine whose every core is busy.
busy_packages=(stress-ng)

fresh_packages=(debootstrap curl)

# Installed for their programs only: no system service of theirs may stay
# enabled or running.
program_only_packages=(coturn miniupnpd-nftables)

purpose=${1:-test}
node=0
case "$purpose" in
  server) packages=("${server_packages[@]}") ;;
  host) packages=("${server_packages[@]}" "${host_packages[@]}"); node=1 ;;
  test | busy)
    packages=("${server_packages[@]}" "${host_packages[@]}" "${developer_packages[@]}"
      "${clang_packages[@]}" "${test_packages[@]}")
    node=1
    [ "$purpose" = busy ] && packages+=("${busy_packages[@]}")
    ;;
  bench)
    packages=("${server_packages[@]}" "${host_packages[@]}" "${developer_packages[@]}" "${bench_packages[@]}")
    node=1
    ;;
  fuzz) packages=("${server_packages[@]}" "${developer_packages[@]}" "${clang_packages[@]}") ;;
  fresh) packages=("${fresh_packages[@]}") ;;
  *)
    echo "usage: $0 [server|host|test|bench|fuzz|busy|fresh]" >&2
    exit 2
    ;;
esac

have_node() {
  local major
  major=$(node --version 2>/dev/null | sed -nE 's/^v([0-9]+).*/\1/p')
  [ -n "$major" ] && [ "$major" -ge 18 ] && command -v npm >/dev/null 2>&1
}
if [ "$node" = 1 ] && ! have_node; then
  packages+=("${node_packages[@]}")
fi

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# No package may stop at a question. sudo starts its command with an
# environment of its own, so the setting goes on sudo's command line too.
export DEBIAN_FRONTEND=noninteractive
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo "DEBIAN_FRONTEND=$DEBIAN_FRONTEND")
fi

# The system services (systemd units and init scripts) a package brings.
package_units() { dpkg-query -L "$1" 2>/dev/null | sed -nE 's#^/(usr/)?lib/systemd/system/([^/]+\.(service|socket))$#\2#p' | sort -u; }
package_init_scripts() { dpkg-query -L "$1" 2>/dev/null | sed -nE 's#^/etc/init\.d/([^/]+)$#\1#p'; }

# Disables and stops the services of the packages named, once they are
# installed; a service already off stays as it is. systemctl and update-rc.d
# change the links whether or not systemd runs; without systemctl the
# unit's links are removed here. Package upgrades keep a service disabled.
quiet_services() {
  local p u s systemd=0
  [ -d /run/systemd/system ] && systemd=1
  for p in "$@"; do
    installed "$p" || continue
    for u in $(package_units "$p"); do
      if command -v systemctl >/dev/null 2>&1; then
        "${sudo_cmd[@]}" systemctl disable --quiet "$u" 2>/dev/null || true
        [ "$systemd" = 1 ] && { "${sudo_cmd[@]}" systemctl stop "$u" || true; }
      else
        "${sudo_cmd[@]}" find /etc/systemd/system -path "*.wants/$u" -delete 2>/dev/null || true
      fi
    done
    for s in $(package_init_scripts "$p"); do
      "${sudo_cmd[@]}" update-rc.d "$s" disable >/dev/null 2>&1 || true
      if [ "$systemd" = 0 ] && "/etc/init.d/$s" status >/dev/null 2>&1; then
        "${sudo_cmd[@]}" "/etc/init.d/$s" stop >/dev/null 2>&1 || true
      fi
    done
  done
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

quiet=()
for p in "${program_only_packages[@]}"; do
  for m in "${missing[@]}"; do
    [ "$m" = "$p" ] && quiet+=("$p")
  done
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  # No service of a program-only package starts while it installs: a
  # policy-rc.d that denies every start, only when the machine has none of
  # its own, removed however the install ends.
  policy=/usr/sbin/policy-rc.d
  if [ ${#quiet[@]} -gt 0 ] && [ ! -e "$policy" ]; then
    trap '"${sudo_cmd[@]}" rm -f "$policy"' EXIT
    trap 'exit 130' INT TERM HUP
    printf '#!/bin/sh\n# scripts/deps.sh: no service starts while it installs\nexit 101\n' |
      "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Only what this run installed: a coturn the machine had before is its own.
if [ ${#quiet[@]} -gt 0 ]; then
  quiet_services "${quiet[@]}"
fi
