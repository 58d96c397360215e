#!/usr/bin/env bash
# The packages as a user gets them: builds the Debian packages (scripts/package.sh, lintian
# included), installs them, builds the example hosts against the installed files only, runs
# each against the installed command's simulated scanner and checks that the scanner holds
# the file, runs `plovant03 demo`, and removes the packages again. Before that, a tree
# installed under another prefix than the configured one must lead a host to itself through
# its pkg-config file and its CMake package. Needs root (or sudo) for dpkg.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
packages=(plovant03 libplovant03-dev libplovant03-1)

pkgdir=$top/build-package
"$top/scripts/package.sh" "$pkgdir"
tool=$pkgdir/plovant03 # the command of the build tree, for the relocated tree's check
firmware=$pkgdir/sample.moc
sha=$(sha1sum "$firmware" | cut -d' ' -f1)
size=$(stat -c %s "$firmware")

work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill -TERM "$sim_pid" 2>/dev/null || true; fi
  $SUDO dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "test-packages: FAILED: $*" >&2
  exit 1
}
ok() { echo "test-packages: ok: $*"; }

# A copy of an example directory, built outside the source tree.
copy_example() { rm -rf "$work/$2" && cp -r "$top/examples/$1" "$work/$2"; }

# simulate SIMULATOR [SCENARIO]: a scanner on $work/ttyScanner0, its output in $work/sim.out.
simulate() {
  local extra=()
  if [ $# -gt 1 ]; then extra=(--scenario "$2"); fi
  "$1" simulate --link "$work/ttyScanner0" "${extra[@]}" >"$work/sim.out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do
    [ -e "$work/ttyScanner0" ] && return 0
    sleep 0.05
  done
  fail "the simulated scanner did not start: $(cat "$work/sim.out")"
}
stop_simulator() {
  kill -TERM "$sim_pid"
  wait "$sim_pid" || fail "the simulated scanner ended with status $?: $(cat "$work/sim.out")"
  sim_pid=""
}

# flash SIMULATOR NAME HOST...: the host flashes the sample file; result 0 and the scanner
# holds exactly the file (the simulator prints the stored image's SHA-1).
flash() {
  local simulator=$1 name=$2 status=0
  shift 2
  simulate "$simulator"
  (cd "$work" && "$@" "$work/ttyScanner0" "$firmware") >"$work/host.out" 2>&1 || status=$?
  stop_simulator
  [ "$status" -eq 0 ] || fail "$name: exit status $status: $(tr '\r' '\n' <"$work/host.out" | tail -5)"
  grep -q "stored $size bytes, SHA-1 $sha" "$work/sim.out" ||
    fail "$name: the scanner does not hold the file: $(cat "$work/sim.out")"
  grep -q "images stored: 1 " "$work/sim.out" || fail "$name: not exactly one image stored"
  ok "$name flashed the file; the scanner holds its $size bytes (SHA-1 $sha)"
}

# cancel SIMULATOR NAME HOST...: Ctrl-C once the transfer runs (a line paced at 19200 baud
# keeps it going for half a minute) ends the flash with result 2 and nothing stored.
cancel() {
  local simulator=$1 name=$2 status=0 host_pid
  shift 2
  echo '{"lineBaud": 19200}' >"$work/slow.json"
  simulate "$simulator" "$work/slow.json"
  (cd "$work" && exec "$@" "$work/ttyScanner0" "$firmware") >"$work/host.out" 2>&1 &
  host_pid=$!
  for _ in $(seq 200); do
    grep -q "sent [1-9]" "$work/host.out" && break
    sleep 0.05
  done
  kill -INT "$host_pid"
  wait "$host_pid" || status=$?
  stop_simulator
  [ "$status" -eq 2 ] || fail "$name: Ctrl-C gave exit status $status, not 2: $(tr '\r' '\n' <"$work/host.out" | tail -5)"
  grep -q "images stored: 0;" "$work/sim.out" || fail "$name: an image was stored after Ctrl-C"
  ok "$name: Ctrl-C cancelled the flash (result 2, nothing stored)"
}

# libplovant03.so.1 of HOST is the one under DIR.
links_to() {
  local found
  found=$(ldd "$1" | awk '$1 == "libplovant03.so.1" { print $3 }')
  found=$(readlink -f "$found") # /lib may be a link to /usr/lib
  case "$found" in
    "$2"/*) ;;
    *) fail "$1 loads libplovant03.so.1 from '$found', not from $2" ;;
  esac
}

# Nothing of an earlier run may stand in for the files under test.
$SUDO dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
[ ! -e /usr/include/plovant03 ] || fail "/usr/include/plovant03 exists without the packages"

# --- a tree installed under another prefix than the configured /usr
elsewhere=$work/elsewhere
cmake --install "$pkgdir" --prefix "$elsewhere" >/dev/null
pcdir=$(dirname "$(find "$elsewhere" -name plovant03.pc)")
libdir=$(dirname "$(find "$elsewhere" -name libplovant03.so.1)")
[ "$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=includedir plovant03)" = "$elsewhere/include" ] ||
  fail "the installed plovant03.pc does not name $elsewhere/include"
copy_example c moved-pc
PKG_CONFIG_PATH=$pcdir make -s -C "$work/moved-pc" CFLAGS="-O2 -Wall -Wextra -Werror"
LD_LIBRARY_PATH=$libdir links_to "$work/moved-pc/flash_host" "$elsewhere"
copy_example c moved-cmake
cmake -S "$work/moved-cmake" -B "$work/moved-cmake/build" -DCMAKE_PREFIX_PATH="$elsewhere" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/moved-cmake/build" >/dev/null
links_to "$work/moved-cmake/build/flash_host" "$elsewhere"
ok "hosts built with pkg-config and find_package against $elsewhere use its header and library"
flash "$tool" "C host against the relocated tree" "$work/moved-cmake/build/flash_host"
rm -rf "$elsewhere"

# --- the packages
$SUDO apt-get install -y -q --no-install-recommends \
  "$pkgdir"/libplovant03-1_*.deb "$pkgdir"/libplovant03-dev_*.deb "$pkgdir"/plovant03_*.deb >/dev/null
installed=$(command -v plovant03)
[ "$installed" = /usr/bin/plovant03 ] || fail "plovant03 runs from '$installed', not /usr/bin"
installed_lib=$(dirname "$(readlink -f "$(dpkg -L libplovant03-1 | grep '/libplovant03\.so\.1$')")")
# The installed library exports exactly the entry points the installed headers declare.
"$top/scripts/check-exports.sh" "$installed_lib/libplovant03.so.1" /usr/include ||
  fail "the installed libplovant03.so.1 exports other symbols than its headers declare"
ok "the installed libplovant03.so.1 exports only the C entry points of its headers"

copy_example c c-pc
make -s -C "$work/c-pc" CFLAGS="-O2 -Wall -Wextra -Werror"
links_to "$work/c-pc/flash_host" "$installed_lib"
copy_example c c-cmake
cmake -S "$work/c-cmake" -B "$work/c-cmake/build" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/c-cmake/build" >/dev/null
links_to "$work/c-cmake/build/flash_host" "$installed_lib"
copy_example python python

flash plovant03 "C host (pkg-config)" "$work/c-pc/flash_host"
flash plovant03 "C host (find_package)" "$work/c-cmake/build/flash_host"
flash plovant03 "Python host" python3 "$work/python/flash_host.py" flash
cancel plovant03 "C host" "$work/c-cmake/build/flash_host"
cancel plovant03 "Python host" python3 "$work/python/flash_host.py" flash

expected=$(plovant03 info "$firmware" | awk -F': *' '$1 == "Version" { v = $2 } $1 == "Version 2" { split($2, w, " "); v2 = w[1] } END { print v "/" v2 }')
got=$(python3 "$work/python/flash_host.py" versions "$firmware" | awk -F': *' '$1 == "version" { v = $2 } $1 == "version 2" { v2 = $2 } END { print v "/" v2 }')
[ "$got" = "$expected" ] || fail "Python host read the versions '$got', plovant03 info '$expected'"
ok "Python host read the file's versions: $got"

plovant03 demo >"$work/demo.out" 2>&1 || fail "plovant03 demo: $(tail -5 "$work/demo.out")"
grep -q "identical to the firmware file" "$work/demo.out" || fail "plovant03 demo: $(cat "$work/demo.out")"
ok "the installed plovant03 demo"

# Shell completion where bash-completion and zsh look for it, each offering the subcommands.
bash_dir=$(pkg-config --variable=completionsdir bash-completion 2>/dev/null || echo /usr/share/bash-completion/completions)
[ -f "$bash_dir/plovant03" ] || fail "no bash completion in $bash_dir"
bash -c '. /usr/share/bash-completion/bash_completion 2>/dev/null; . "$1" && complete -p plovant03 >/dev/null' sh \
  "$bash_dir/plovant03" || fail "the bash completion does not load"
[ -f /usr/share/zsh/vendor-completions/_plovant03 ] || fail "no zsh completion in /usr/share/zsh/vendor-completions"
head -1 /usr/share/zsh/vendor-completions/_plovant03 | grep -q '^#compdef plovant03' ||
  fail "the zsh completion does not begin with #compdef plovant03"
ok "bash and zsh completion installed where they look"

$SUDO dpkg --purge "${packages[@]}" >/dev/null
for p in "${packages[@]}"; do
  if dpkg -s "$p" >/dev/null 2>&1; then fail "$p is still installed"; fi
done
[ ! -e /usr/bin/plovant03 ] && [ ! -e /usr/include/plovant03 ] || fail "files are left after removal"
ok "the packages are removed"
