#!/usr/bin/env bash
# Builds the distributable stub: dist/zkstub, one file that starts on any desktop with glibc 2.34 or
# newer (Debian 12, Ubuntu 22.04, Fedora 35, RHEL 9 and later).
#
# The build tree build-release/ is configured with ZK_PORTABLE (cmake/Release.cmake): optimised,
# third-party libraries and the C++ runtime linked statically. The program is then stripped and the
# built resource block (skin, configuration, domain, icon, version record) appended again, since
# stripping drops whatever follows the ELF image. Finally its dynamic dependencies are checked
# against the desktop baseline and its size is printed.
#
# Usage: scripts/release.sh [-DNAME=VALUE ...]
#   The options go to CMake, e.g. the maker's hosts: -DZK_API_HOST=api.example.com
#   -DZK_DOWNLOAD_HOST=dl.example.com -DZK_GA_HOST=... (see "Build settings" in the README).
# Environment: BUILD_RELEASE (build tree, default build-release), JOBS, ZK_SKIP_SETUP=1 (packages
# already installed).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_RELEASE:-$ROOT/build-release}
DIST=$ROOT/dist
JOBS=${JOBS:-$(nproc)}

[ "${ZK_SKIP_SETUP:-}" = 1 ] || bash "$ROOT/scripts/setup.sh"

rm -f "$DIST/zkstub"
mkdir -p "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" -DZK_PORTABLE=ON -DZK_BUILD_TESTS=OFF "$@" > "$BUILD/release-configure.log" 2>&1 ||
  { cat "$BUILD/release-configure.log" >&2; exit 1; }
cmake --build "$BUILD" -j "$JOBS" --target zkstub zkres

# The default build pins the demo signing CA made in the build tree: fine for trying the release
# build, never for publishing.
pins=$(sed -n 's/^ZK_SIGNER_PINS:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
case "$pins" in
  *"/demo-pki/"*) echo "release: WARNING: the stub pins the demo signing CA ($pins); give the maker's keys with -DZK_SIGNER_PINS=... before publishing" >&2 ;;
esac

BUILT=$BUILD/bin/zkstub
ZKRES=$BUILD/bin/zkres
mkdir -p "$DIST"
STAGE=$(mktemp -d "$DIST/.stage.XXXXXX")
trap 'rm -rf "$STAGE"' EXIT

# The resource block of the built program, one file per resource, in its order.
ARGS=()
while read -r id _; do
  [[ $id =~ ^[0-9]+$ ]] || continue
  "$ZKRES" extract "$BUILT" "$id" "$STAGE/res-$id"
  ARGS+=("$id" "$STAGE/res-$id")
done < <("$ZKRES" list "$BUILT")
[ ${#ARGS[@]} -gt 0 ] || { echo "release: the built stub has no resource block" >&2; exit 1; }

strip --strip-all -o "$STAGE/zkstub" "$BUILT"
"$ZKRES" append "$STAGE/zkstub" "${ARGS[@]}"
chmod 755 "$STAGE/zkstub"

bash "$ROOT/tests/release/check_stub_deps.sh" "$STAGE/zkstub"
mv -f "$STAGE/zkstub" "$DIST/zkstub"

size=$(stat -c %s "$DIST/zkstub")
awk -v f="$DIST/zkstub" -v s="$size" 'BEGIN { printf "release: %s  %d bytes (%.2f MiB)\n", f, s, s / 1048576 }'
