#!/usr/bin/env bash
# The README's first command on a fresh Debian 12: a minimal bookworm made
# with debootstrap (minbase, plus what a person who clones and runs make has:
# git, make, sudo, ca-certificates), the current commit cloned inside, then
# `make run` until /health answers, then the README's First use lines and
# the lines of docs/SELF-HOSTING.md's sh blocks run in the chroot against
# that server, each answer compared with the one the document shows, then
# the warning the guide quotes for a listener beyond loopback compared with
# the one the server prints (started in a network namespace of its own); with
# --test, `make test` after it; with --test-as-user, `make test` as an
# ordinary user in the sudo group (its own clone in its home), which must
# report the tests labelled root as skipped, then `make test-root` as that
# user, which must pass them, then `make test` again, which must still pass
# with nothing in the clone left to another account. Prints the time of each step, the packages
# each one installed and the warnings of each build, and fails on a build
# warning, on a document line that fails or answers other than the document
# says, on a warning other than the guide's, when `make run` brought a
# browser, desktop libraries, an X server, Node.js, a TURN or UPnP daemon, or
# when a coturn or miniupnpd service is left enabled. Needs root
# (debootstrap, chroot, mounts, a network namespace) and takes minutes; not
# part of CI.
#
#   scripts/fresh-debian.sh [--test] [--test-as-user] [--dir DIR] [--port PORT]
#
# DIR (default build/fresh-debian) is made anew; the logs stay in DIR/logs.
# The server listens on 127.0.0.1:PORT (default 8787), its admin plane in the
# documents' lines on PORT+1 (their 8788). JOBS (default 4) is
# passed to make. The machine's own way to the package registries is handed
# to the chroot: its Debian mirror, apt settings, extra certificate
# authorities, npm settings and proxy variables; nothing of it is kept in the
# repository.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
with_test=0
as_user=0
dir="$root/build/fresh-debian"
port=8787
while [ $# -gt 0 ]; do
  case "$1" in
    --test) with_test=1 ;;
    --test-as-user) as_user=1 ;;
    --dir) dir=${2:?--dir needs a folder}; shift ;;
    --port) port=${2:?--port needs a number}; shift ;;
    *) echo "usage: $0 [--test] [--test-as-user] [--dir DIR] [--port PORT]" >&2; exit 2 ;;
  esac
  shift
done
jobs=${JOBS:-4}
[ "$(id -u)" -eq 0 ] || { echo "fresh-debian.sh needs root (debootstrap, chroot, mounts)" >&2; exit 1; }

# The mounts live in a mount namespace of their own: whatever ends this
# script, they go with it (the trap below unmounts them on an ordinary end).
if [ -z "${QV_FRESH_IN_NAMESPACE:-}" ] && command -v unshare >/dev/null 2>&1; then
  export QV_FRESH_IN_NAMESPACE=1
  again=(--dir "$dir" --port "$port")
  [ "$with_test" = 1 ] && again+=(--test)
  [ "$as_user" = 1 ] && again+=(--test-as-user)
  exec unshare --mount --propagation private "$0" "${again[@]}"
fi

dir=$(mkdir -p "$dir" && cd "$dir" && pwd)
target="$dir/bookworm"
logs="$dir/logs"
commit=$(git -C "$root" rev-parse HEAD)

step_start=0
step() { step_start=$(date +%s); echo "== $1"; }
step_done() { echo "   $1 ($(($(date +%s) - step_start)) s)"; }

mounted_below() { awk -v t="$1" '$2 == t || index($2, t "/") == 1 { print $2 }' /proc/self/mounts; }

unmount_all() {
  local m
  for m in $(mounted_below "$target" | sort -r); do
    umount -l "$m" 2>/dev/null || true
  done
}

server_group=""
cleanup() {
  if [ -n "$server_group" ]; then
    kill -TERM -- "-$server_group" 2>/dev/null || true
    wait "$server_group" 2>/dev/null || true
  fi
  unmount_all
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A folder left by an earlier run is removed only once nothing is mounted in it.
if [ -e "$target" ]; then
  unmount_all
  if [ -n "$(mounted_below "$target")" ]; then
    echo "still mounted under $target: $(mounted_below "$target" | tr '\n' ' ')" >&2
    exit 1
  fi
  rm -rf --one-file-system "$target"
fi
rm -rf "$logs"
mkdir -p "$logs"

step "debootstrap on this machine (scripts/deps.sh fresh)"
"$root/scripts/deps.sh" fresh
step_done "ready"

# The machine's Debian mirror: the first bookworm source that is not the
# security archive.
mirror=${MIRROR:-}
security=${SECURITY_MIRROR:-}
sources=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
uris=$(printf '%s\n' "$sources" | sed -nE 's#^URIs:[[:space:]]*##p; s#^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+)[[:space:]].*#\2#p' | tr ' ' '\n')
[ -n "$mirror" ] || mirror=$(printf '%s\n' "$uris" | grep -E '/debian/?$' | head -n1 || true)
[ -n "$security" ] || security=$(printf '%s\n' "$uris" | grep -E '/debian-security/?$' | head -n1 || true)
mirror=${mirror:-http://deb.debian.org/debian}
security=${security:-http://deb.debian.org/debian-security}

step "debootstrap --variant=minbase bookworm (mirror $mirror)"
debootstrap --variant=minbase --include=git,make,sudo,ca-certificates bookworm "$target" "$mirror" \
  > "$logs/debootstrap.log" 2>&1 || { tail -n 30 "$logs/debootstrap.log"; exit 1; }
step_done "$(chroot "$target" dpkg-query -W -f='${Status}\n' | grep -c 'install ok installed') packages"

step "the machine's way to the package registries, into the chroot"
cat > "$target/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
cp -L /etc/resolv.conf "$target/etc/resolv.conf" 2>/dev/null || true
handed=()
# apt: the settings files about reaching the archive (proxies, certificate
# and validity checks), and the credentials files, copied as they are.
for f in /etc/apt/apt.conf /etc/apt/apt.conf.d/*; do
  [ -f "$f" ] && grep -qiE 'proxy|CaInfo|CaPath|Verify-(Peer|Host)|Ssl(Cert|Key)|Check-(Valid-Until|Date)' "$f" || continue
  mkdir -p "$target$(dirname "$f")"
  cp "$f" "$target$f"
  handed+=("$f")
done
for f in /etc/apt/auth.conf /etc/apt/auth.conf.d/*; do
  [ -f "$f" ] || continue
  mkdir -p "$target$(dirname "$f")"
  cp -p "$f" "$target$f"
  handed+=("$f")
done
# Certificate authorities added to this machine.
for f in /usr/local/share/ca-certificates/*; do
  [ -e "$f" ] || continue
  mkdir -p "$target/usr/local/share/ca-certificates"
  cp -r "$f" "$target/usr/local/share/ca-certificates/"
  handed+=("$f")
done
chroot "$target" update-ca-certificates > "$logs/ca.log" 2>&1
# npm: the machine's and this user's settings.
for f in /etc/npmrc /usr/etc/npmrc; do
  [ -f "$f" ] || continue
  mkdir -p "$target$(dirname "$f")"
  cp -p "$f" "$target$f"
  handed+=("$f")
done
if [ -f "$HOME/.npmrc" ]; then
  cp -p "$HOME/.npmrc" "$target/root/.npmrc"
  handed+=("$HOME/.npmrc")
fi
# Proxy and npm variables, and the certificate files variables name.
chroot_env=(HOME=/root USER=root LOGNAME=root TERM=dumb LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  "JOBS=$jobs" "QUORVANE_BIND=127.0.0.1:$port")
while IFS='=' read -r name value; do
  case "$name" in
    http_proxy | https_proxy | no_proxy | HTTP_PROXY | HTTPS_PROXY | NO_PROXY | all_proxy | ALL_PROXY | \
      npm_config_* | NPM_CONFIG_* | NODE_EXTRA_CA_CERTS | SSL_CERT_FILE | SSL_CERT_DIR | CURL_CA_BUNDLE | \
      REQUESTS_CA_BUNDLE | GIT_SSL_CAINFO)
      chroot_env+=("$name=$value")
      handed+=("\$$name")
      if [ -f "$value" ] && [ ! -e "$target$value" ]; then
        mkdir -p "$target$(dirname "$value")"
        cp "$value" "$target$value"
      fi
      ;;
  esac
done < <(env)
step_done "${handed[*]:-nothing to hand over}"

mkdir -p "$target/dev/pts" "$target/dev/shm" "$target/proc" "$target/sys" "$target/run"
# The chroot's / a mount point of its own, as a real system's is: `ip netns
# exec` and `ip -n` remount it.
mount --bind "$target" "$target"
mount -t proc proc "$target/proc"
mount -t sysfs sysfs "$target/sys"
mount --bind /dev "$target/dev"
mount --bind /dev/pts "$target/dev/pts"
mount -t tmpfs -o mode=1777,size=2g shm "$target/dev/shm"
mount -t tmpfs -o mode=755 run "$target/run"
mkdir -p "$target/run/lock"
# The tests on this machine and in the chroot take their ports from the same
# reservations.
ports="${TMPDIR:-/tmp}/quorvane-test-ports"
mkdir -p "$ports" "$target/tmp/quorvane-test-ports"
# Every account's test programs take their locks there, the chroot's user's too.
chmod 1777 "$ports"
mount --bind "$ports" "$target/tmp/quorvane-test-ports"

in_chroot() { chroot "$target" /usr/bin/env -i "${chroot_env[@]}" /bin/bash -c "$1"; }
package_list() { chroot "$target" dpkg-query -W -f='${Status} ${Package}\n' | awk '/install ok installed/ { print $4 }' | sort; }

step "git clone of $commit"
git clone --quiet --no-hardlinks "$root" "$target/root/quorvane"
git -C "$target/root/quorvane" checkout --quiet --detach "$commit"
step_done "cloned"

# `make run` in the clone, with the variables of a document's line before it
# ("QUORVANE_ADMIN_PORT=8788 make run"), in a process group of its own so that
# the server stops with make; answers once /health does, and fails when make
# ends first.
start_server() {
  local vars=$1 log=$2 health=""
  setsid chroot "$target" /usr/bin/env -i "${chroot_env[@]}" /bin/bash -c "cd /root/quorvane && $vars make run JOBS=$jobs" \
    > "$log" 2>&1 &
  server_group=$!
  while kill -0 "$server_group" 2>/dev/null; do
    if health=$(curl -sf --max-time 5 "http://127.0.0.1:$port/health"); then break; fi
    health=""
    sleep 2
  done
  if [ -z "$health" ]; then
    echo "make run ended before /health answered:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
  started_health=$health
}

# What Ctrl-C in the make run shell does, as SIGTERM (a job started in the
# background of this script ignores SIGINT, and so would its server): the
# whole group, until none of it is left. A server still there after a minute
# fails the run.
stop_server() {
  [ -n "$server_group" ] || return 0
  kill -TERM -- "-$server_group" 2>/dev/null || true
  local tries=0
  while kill -0 -- "-$server_group" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -ge 300 ]; then
      echo "   FAIL: the server did not stop within 60 s of SIGTERM" >&2
      failed=1
      kill -KILL -- "-$server_group" 2>/dev/null || true
      break
    fi
    sleep 0.2
  done
  wait "$server_group" 2>/dev/null || true
  server_group=""
}

# A build's compiler, linker and CMake warnings in its log (not the package
# tools' own "warning:" lines, which name no source line).
build_warnings() {
  grep -E '^([^[:space:]:]+:[0-9]+(:[0-9]+)?: warning: |(cc1plus|cc1|clang(\+\+)?(-[0-9]+)?|ld(\.[a-z]+)?|/usr/bin/ld(\.[a-z]+)?|ninja): warning: |CMake Warning)' "$1" || true
}

# Prints the count of a build's warnings, and the first of them; a warning
# fails the run.
check_warnings() {
  local what=$1 log=$2 found
  found=$(build_warnings "$log")
  if [ -z "$found" ]; then
    echo "   $what: 0 warnings"
    return
  fi
  echo "   FAIL: $what: $(printf '%s\n' "$found" | wc -l) warnings:" >&2
  printf '%s\n' "$found" | head -n 20 | sed 's/^/     /' >&2
  failed=1
}

failed=0
package_list > "$logs/packages-before-run.txt"
step "make run (JOBS=$jobs) until http://127.0.0.1:$port/health answers"
start_server "" "$logs/make-run.log"
step_done "/health: $started_health"
check_warnings "the build of make run (build/release, $(chroot "$target" g++ --version | head -n1))" "$logs/make-run.log"

package_list > "$logs/packages-after-run.txt"
comm -13 "$logs/packages-before-run.txt" "$logs/packages-after-run.txt" > "$logs/installed-by-make-run.txt"
echo "   make run installed $(wc -l < "$logs/installed-by-make-run.txt") packages (list: $logs/installed-by-make-run.txt)"

# Nothing of the browser, the desktop, X, Node.js or the daemons the server
# does not use.
unwanted=$(grep -E '^(chromium.*|libgtk-3-0|libgtk-3-dev|libwebkit2gtk.*|xvfb|xserver-.*|nodejs|npm|coturn|miniupnpd.*|clang-16)$' \
  "$logs/installed-by-make-run.txt" || true)
if [ -n "$unwanted" ]; then
  echo "   FAIL: make run installed $(echo "$unwanted" | tr '\n' ' ')" >&2
  failed=1
else
  echo "   no browser, GTK, WebKit, X server, Node.js, coturn or miniupnpd"
fi

# Enabled services of coturn and miniupnpd: systemd links and rc start links.
enabled_services() {
  find "$target/etc/systemd/system" "$target"/etc/rc[2345].d \
    \( -name 'coturn*' -o -name 'miniupnpd*' -o -name 'S[0-9][0-9]coturn' -o -name 'S[0-9][0-9]miniupnpd*' \) \
    -not -name 'K*' 2>/dev/null | sed "s#^$target##"
}
check_services() {
  local enabled running
  enabled=$(enabled_services)
  # Processes of the chroot only: the machine's own tests run these programs too.
  running=""
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$target" ] || continue
    case "$(cat "$p/comm" 2>/dev/null)" in
      turnserver | miniupnpd) running+=" ${p#/proc/}:$(cat "$p/comm")" ;;
    esac
  done
  if [ -n "$enabled" ] || [ -n "$running" ]; then
    echo "   FAIL: enabled: $(echo "$enabled" | tr '\n' ' ') running: $running" >&2
    failed=1
  else
    echo "   no coturn or miniupnpd service enabled or running"
  fi
}
# The README's First use and the guide: their sh blocks, read line by line as
# a newcomer pastes them. A "make run" line, with the variables before it,
# restarts the server (Ctrl-C, then that line); every other line runs in one
# shell in the clone, which keeps its variables until the next restart. A
# comment that is JSON, after a line or on the line below it, is that line's
# answer: the output must be it, "…" standing for any text. Every line must
# succeed.
kinds=() texts=() answers=() origins=()
# read_lines FILE NAME [HEADING]: the sh blocks of FILE, of its section
# HEADING alone when one is given.
read_lines() {
  local file=$1 name=$2 heading=${3:-} line comment section=0 block=0 open_line=0
  [ -n "$heading" ] || section=1
  while IFS= read -r line; do
    if [ "$section" = 0 ]; then [ "$line" = "$heading" ] && section=1; continue; fi
    if [ -n "$heading" ]; then case "$line" in "## "*) break ;; esac; fi
    if [ "$block" = 0 ]; then [ "$line" = '```sh' ] && block=1; continue; fi
    if [ "$line" = '```' ]; then block=0; open_line=0; continue; fi
    # The documents' ports, moved with --port.
    line=${line//127.0.0.1:8787/127.0.0.1:$port}
    line=${line//127.0.0.1:8788/127.0.0.1:$((port + 1))}
    line=${line//QUORVANE_ADMIN_PORT=8788/QUORVANE_ADMIN_PORT=$((port + 1))}
    if [ "$open_line" = 1 ]; then
      texts[-1]+=$'\n'"$line"
      [[ "$line" == *\\ ]] || open_line=0
      continue
    fi
    [[ "$line" =~ ^[[:space:]]*$ ]] && continue
    comment=""
    if [[ "$line" =~ ^#[[:space:]]?(.*)$ ]]; then
      comment=${BASH_REMATCH[1]}
      line=""
    elif [[ "$line" =~ ^(.*[^[:space:]])[[:space:]]{2,}#[[:space:]](.*)$ ]]; then
      line=${BASH_REMATCH[1]}
      comment=${BASH_REMATCH[2]}
    fi
    if [ -n "$line" ]; then
      if [[ "$line" =~ ^(([A-Z_][A-Z0-9_]*=[^[:space:]]*[[:space:]]+)*)make[[:space:]]+run$ ]]; then
        kinds+=(run)
        texts+=("${BASH_REMATCH[1]}")
      else
        kinds+=(line)
        texts+=("$line")
        [[ "$line" == *\\ ]] && open_line=1
      fi
      answers+=("")
      origins+=("$name")
    fi
    case "$comment" in
      "{"* | "["*)
        if [ "${#kinds[@]}" = 0 ] || [ "${kinds[-1]}" != line ] || [ -n "${answers[-1]}" ] || [ "${origins[-1]}" != "$name" ]; then
          echo "   FAIL: $name: an answer without its line: $comment" >&2
          failed=1
        else
          answers[-1]=$comment
        fi
        ;;
    esac
  done < "$file"
}

step "the README's First use lines and the guide's lines, against the server make run started"
mkdir -p "$target/root/first-use"
read_lines "$target/root/quorvane/README.md" "README First use" "## First use"
readme_count=${#kinds[@]}
guide="$target/root/quorvane/docs/SELF-HOSTING.md"
read_lines "$guide" "docs/SELF-HOSTING.md"

# One shell script per stretch between restarts; each line's output, error
# output and status in files of their own.
first_use_run=0
run_stretch() {
  local from=$1 to=$2 i script="$target/root/first-use/stretch-$1.sh"
  [ "$from" -lt "$to" ] || return 0
  : > "$script"
  for ((i = from; i < to; i++)); do
    printf '{ %s\n} > /root/first-use/out.%d 2> /root/first-use/err.%d\necho $? > /root/first-use/rc.%d\n' \
      "${texts[i]}" "$i" "$i" "$i" >> "$script"
  done
  in_chroot "cd /root/quorvane && bash /root/first-use/stretch-$from.sh" > "$logs/first-use-$from.log" 2>&1 || true
  for ((i = from; i < to; i++)); do
    local shown=${texts[i]%%$'\n'*} out rc pattern
    [ "$shown" = "${texts[i]}" ] || shown+=" ..."
    [ "${#shown}" -le 100 ] || shown="${shown:0:97}..."
    rc=$(cat "$target/root/first-use/rc.$i" 2>/dev/null || echo "none")
    out=$(cat "$target/root/first-use/out.$i" 2>/dev/null || true)
    first_use_run=$((first_use_run + 1))
    if [ "$rc" != 0 ]; then
      echo "   FAIL: $shown: exit status $rc" >&2
      tail -n 5 "$target/root/first-use/err.$i" 2>/dev/null | sed 's/^/     /' >&2
      failed=1
      continue
    fi
    if [ -z "${answers[i]}" ]; then
      echo "   ok    $shown"
      continue
    fi
    # The document's answer as a pattern: "…" is any text, everything else
    # stands for itself.
    pattern=$(printf '%s' "${answers[i]}" | sed -e 's/[][*?\\]/\\&/g' -e 's/…/*/g')
    if [[ "$out" == $pattern ]]; then
      echo "   ok    $shown"
      echo "         $out" | cut -c1-160
    else
      echo "   FAIL: $shown" >&2
      echo "     ${origins[i]}: ${answers[i]}" >&2
      echo "     answer: $out" >&2
      failed=1
    fi
  done
}

stretch=0 restarts=0
for ((n = 0; n < ${#kinds[@]}; n++)); do
  [ "${kinds[n]}" = run ] || continue
  run_stretch "$stretch" "$n"
  stop_server
  restarts=$((restarts + 1))
  echo "   restart: ${texts[n]}make run"
  start_server "${texts[n]}" "$logs/make-run-$restarts.log"
  stretch=$((n + 1))
done
run_stretch "$stretch" "${#kinds[@]}"
stop_server
compared=0 readme_lines=0 guide_lines=0
for ((n = 0; n < ${#kinds[@]}; n++)); do
  [ -z "${answers[n]}" ] || compared=$((compared + 1))
  [ "${kinds[n]}" = line ] || continue
  if [ "$n" -lt "$readme_count" ]; then readme_lines=$((readme_lines + 1)); else guide_lines=$((guide_lines + 1)); fi
done
if [ "$readme_lines" = 0 ] || [ "$guide_lines" = 0 ]; then
  echo "   FAIL: no sh lines found in the README's First use ($readme_lines) or in the guide ($guide_lines)" >&2
  failed=1
fi
step_done "$first_use_run lines run ($readme_lines of the README, $guide_lines of the guide), $compared answers compared, $restarts restarts"

# The guide's warning for a listener beyond loopback, against what the server
# make run built prints: started on 0.0.0.0:8787 in a network namespace of its
# own, whose one interface is its own loopback, so that nothing outside can
# reach it, and stopped once its listening line is out. The loopback servers
# above print no such warning.
step "the guide's warning for QUORVANE_BIND=0.0.0.0:8787, in a network namespace of its own"
guide_warning=$(grep -m1 '^quorvane-server: WARNING: binding 0.0.0.0:8787 ' "$guide" || true)
rm -rf "$target/root/bind-check"
mkdir -p "$target/root/bind-check"
setsid unshare --net chroot "$target" /usr/bin/env -i "${chroot_env[@]}" QUORVANE_BIND=0.0.0.0:8787 \
  QUORVANE_DATA=/root/bind-check/data /root/quorvane/build/release/apps/server/quorvane-server \
  > "$logs/bind-check.out" 2> "$logs/bind-check.err" &
server_group=$!
while kill -0 "$server_group" 2>/dev/null && ! grep -q '^quorvane-server listening on 0.0.0.0:8787 ' "$logs/bind-check.out"; do
  sleep 0.2
done
listening=$(grep -m1 '^quorvane-server listening on ' "$logs/bind-check.out" || true)
stop_server
printed=$(grep -m1 '^quorvane-server: WARNING: ' "$logs/bind-check.err" || true)
if [ -z "$listening" ]; then
  echo "   FAIL: the server on 0.0.0.0:8787 did not start:" >&2
  tail -n 5 "$logs/bind-check.err" | sed 's/^/     /' >&2
  failed=1
elif [ -z "$guide_warning" ] || [ "$printed" != "$guide_warning" ]; then
  echo "   FAIL: the warning" >&2
  echo "     guide:   ${guide_warning:-(none found)}" >&2
  echo "     printed: ${printed:-(none)}" >&2
  failed=1
else
  echo "   ok    $printed"
fi
loopback_warnings=$(grep -l 'WARNING: binding' "$logs"/make-run*.log 2>/dev/null || true)
if [ -n "$loopback_warnings" ]; then
  echo "   FAIL: a server on loopback warned: $(echo "$loopback_warnings" | tr '\n' ' ')" >&2
  failed=1
else
  echo "   no warning from the servers on 127.0.0.1:$port"
fi
step_done "compared"

check_services

if [ "$with_test" = 1 ]; then
  step "make test (JOBS=$jobs)"
  test_status=0
  in_chroot "cd /root/quorvane && make test JOBS=$jobs" > "$logs/make-test.log" 2>&1 || test_status=$?
  step_done "exit $test_status"
  check_warnings "the build of make test (build/test, $(in_chroot 'clang++-16 --version' | head -n1))" "$logs/make-test.log"
  grep -E "tests passed|tests failed|Total Test time" "$logs/make-test.log" | sed 's/^/   /' || true
  [ "$test_status" = 0 ] || { grep -E "\(Failed\)|\(Timeout\)|\(SEGFAULT\)|\(Subprocess aborted\)" "$logs/make-test.log" | sed 's/^/   /'; failed=1; }
  package_list > "$logs/packages-after-test.txt"
  comm -13 "$logs/packages-after-run.txt" "$logs/packages-after-test.txt" > "$logs/installed-by-make-test.txt"
  echo "   make test installed $(wc -l < "$logs/installed-by-make-test.txt") more packages (list: $logs/installed-by-make-test.txt)"
  echo "   node $(in_chroot 'node --version') npm $(in_chroot 'npm --version') $(in_chroot 'chromium --version 2>/dev/null' | head -n1)"
  grep -qxE 'coturn' "$logs/installed-by-make-test.txt" && echo "   coturn is installed"
  check_services
fi

if [ "$as_user" = 1 ]; then
  user=newcomer
  home=/home/$user
  step "an ordinary user, $user, in the sudo group, with its own clone of $commit"
  chroot "$target" useradd --create-home --shell /bin/bash --groups sudo "$user"
  # The run cannot answer a password prompt.
  printf '%s ALL=(ALL:ALL) NOPASSWD: ALL\n' "$user" > "$target/etc/sudoers.d/$user"
  chmod 0440 "$target/etc/sudoers.d/$user"
  [ -f "$target/root/.npmrc" ] && cp -p "$target/root/.npmrc" "$target$home/.npmrc"
  git clone --quiet --no-hardlinks "$root" "$target$home/quorvane"
  git -C "$target$home/quorvane" checkout --quiet --detach "$commit"
  chroot "$target" chown -R "$user:$user" "$home"
  user_env=()
  for v in "${chroot_env[@]}"; do
    case "$v" in
      HOME=*) user_env+=("HOME=$home") ;;
      USER=* | LOGNAME=*) user_env+=("${v%%=*}=$user") ;;
      *) user_env+=("$v") ;;
    esac
  done
  as_user_run() { chroot "$target" /usr/sbin/runuser -u "$user" -- /usr/bin/env -i "${user_env[@]}" /bin/bash -c "cd ~/quorvane && $1"; }
  step_done "$(as_user_run 'id')"

  # root_verdicts LOG VERDICT: fails unless ctest reported every test
  # labelled root (root_tests, read once the build is there) as VERDICT in LOG.
  root_verdicts() {
    local log=$1 verdict=$2 t
    [ -n "$root_tests" ] || { echo "   FAIL: no test has the label root" >&2; failed=1; return; }
    for t in $root_tests; do
      if grep -qE "Test +#[0-9]+: $(printf '%s' "$t" | sed 's/[.]/\\./g') \.+ *(\*\*\*)?$verdict" "$log"; then
        echo "   $verdict: $t"
      else
        echo "   FAIL: $t was not reported as $verdict" >&2
        failed=1
      fi
    done
  }
  user_make() {
    local what=$1 log=$2 status=0
    step "$what as $user (JOBS=$jobs)"
    as_user_run "$what JOBS=$jobs" > "$log" 2>&1 || status=$?
    step_done "exit $status"
    grep -E "tests passed|tests failed" "$log" | sed 's/^/   /' || true
    if [ "$status" != 0 ]; then
      grep -E "\(Failed\)|\(Timeout\)|\(SEGFAULT\)|\(Subprocess aborted\)|Error [0-9]+" "$log" | sed 's/^/   /'
      failed=1
    fi
  }

  user_make "make test" "$logs/make-test-as-user.log"
  # What apt printed when sudo dropped the frontend setting.
  if grep -q "debconf: unable to initialize frontend" "$logs/make-test-as-user.log"; then
    echo "   FAIL: apt ran with an interactive frontend under sudo" >&2
    failed=1
  fi
  root_tests=$(as_user_run "ctest --test-dir build/test -N -L '^root\$'" 2>/dev/null | sed -nE 's/^ *Test +#[0-9]+: (.+)$/\1/p')
  root_verdicts "$logs/make-test-as-user.log" Skipped
  user_make "make test-root" "$logs/make-test-root-as-user.log"
  root_verdicts "$logs/make-test-root-as-user.log" Passed
  others=$(chroot "$target" find "$home/quorvane" ! -user "$user" | head -n 5)
  if [ -n "$others" ]; then
    echo "   FAIL: files of another account in the clone: $(echo "$others" | tr '\n' ' ')" >&2
    failed=1
  fi
  user_make "make test" "$logs/make-test-as-user-again.log"
  root_verdicts "$logs/make-test-as-user-again.log" Skipped
  check_services
fi

exit "$failed"
