#!/usr/bin/env bash
# Builds the Debian packages libplovant03-1, libplovant03-dev and plovant03 with CPack and
# checks them with lintian (any error fails).
#
#   scripts/package.sh [BUILD_DIR]   (default build-package; the .deb files are left there)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
out=${1:-$top/build-package}

PLOVANT03_NO_WINDOWS=1 "$top/scripts/install-deps.sh"

# The compiler and linker flags of a Debian build (hardening, relro, fortify).
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
# CMake reads no CPPFLAGS: the preprocessor flags (_FORTIFY_SOURCE) go with the compiler's.
export CFLAGS="$CPPFLAGS $CFLAGS" CXXFLAGS="$CPPFLAGS $CXXFLAGS"
# The flags are read when the cache is made: make it afresh.
rm -f "$out/CMakeCache.txt"
cmake --preset package -B "$out" >/dev/null
cmake --build "$out" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
rm -f "$out"/*.deb
(cd "$out" && cpack -G DEB >/dev/null)

debs=("$out"/libplovant03-1_*.deb "$out"/libplovant03-dev_*.deb "$out"/plovant03_*.deb)
for deb in "${debs[@]}"; do
  [ -f "$deb" ] || { echo "package.sh: missing ${deb##*/}" >&2; exit 1; }
done
# CPack gives a library package maintainer scripts that call ldconfig; the package's
# ldconfig trigger does that job, so the scripts go.
root=$(mktemp -d)
dpkg-deb -R "${debs[0]}" "$root/pkg"
rm -f "$root/pkg/DEBIAN/postinst" "$root/pkg/DEBIAN/postrm"
dpkg-deb --root-owner-group -b "$root/pkg" "${debs[0]}" >/dev/null
rm -rf "$root"

# Errors, warnings and notes are shown; an error fails. (As root lintian must be told.)
lintian --allow-root --fail-on error --display-info "${debs[@]}"
printf 'package.sh: %s\n' "${debs[@]}"
