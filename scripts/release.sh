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
#
# scripts/release.sh --windows [--sign-cert CERT.pem --sign-key KEY.pem [--sign-chain CHAIN.pem]] [-D...]
#   builds the Windows programs that exist (the stub zkstub.exe, zkget.exe) with the mingw-w64 cross
#   compilers, for i686 (dist/NAME.exe, the file users download) and x86_64 (dist/NAME-x64.exe, the
#   build the tests run under Wine); strips them, brands the stub with the skin and the Windows
#   configuration package (config-windows.zip) built by the Linux tree and with the signer pins of the
#   Windows build (zkres, before signing), checks each file (PE32 or PE32+,
#   subsystem, imports only from DLLs that ship with Windows 7 and later: anything else refuses the
#   release), signs it with osslsigncode (scripts/sign-exe.sh; without --sign-cert/--sign-key the demo
#   code-signing signer made in the build tree, with a warning), verifies the signature and prints
#   each file's size and imports. Trees: build-release (Linux tools), build-release-win32,
#   build-release-win64.
#   The pins (resource 107) are those of the keys that sign the Windows installers the stub is to run
#   (Authenticode): -DZK_SIGNER_PINS=... (PEM files and/or pins) gives the maker's; by default both
#   files pin the Windows demo code-signing CA made in build-release-win64/demo-pki-windows (with a
#   warning), whose signer signs installers with scripts/sign-exe.sh.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_RELEASE:-$ROOT/build-release}
DIST=$ROOT/dist
JOBS=${JOBS:-$(nproc)}

WINDOWS=0 SIGN_CERT= SIGN_KEY= SIGN_CHAIN=
while [ $# -gt 0 ]; do
  case "$1" in
    --windows) WINDOWS=1; shift ;;
    --sign-cert) SIGN_CERT=$2; shift 2 ;;
    --sign-key) SIGN_KEY=$2; shift 2 ;;
    --sign-chain) SIGN_CHAIN=$2; shift 2 ;;
    *) break ;;
  esac
done

[ "${ZK_SKIP_SETUP:-}" = 1 ] || bash "$ROOT/scripts/setup.sh"

if [ "$WINDOWS" = 1 ]; then
  if [ -n "$SIGN_CERT$SIGN_KEY" ] && { [ -z "$SIGN_CERT" ] || [ -z "$SIGN_KEY" ]; }; then
    echo "release: --sign-cert and --sign-key go together" >&2
    exit 2
  fi
  # The Linux tree makes the tools and what the stub is branded with (skin, configuration).
  mkdir -p "$BUILD"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZK_BUILD_TESTS=OFF "$@" \
    > "$BUILD/release-configure.log" 2>&1 || { cat "$BUILD/release-configure.log" >&2; exit 1; }
  cmake --build "$BUILD" -j "$JOBS" --target zkres zksign zk_resources zkdemo-pki
  ZKRES=$BUILD/bin/zkres
  RES=$BUILD/resources
  # Both Windows files pin the same keys: by default the Windows demo CA of the x86_64 tree, made
  # before either tree builds the stub. A -DZK_SIGNER_PINS=... among the options comes later on the
  # command line and wins.
  WIN_PKI=$ROOT/build-release-win64/demo-pki-windows
  windows_options=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG"
    -DZK_BUILD_TESTS=OFF -DZK_WERROR=ON "-DZK_HOST_BUILD=$BUILD" "-DZK_SIGNER_PINS=$WIN_PKI/ca.pem")
  if [ -z "$SIGN_CERT" ]; then
    SIGN_CERT=$BUILD/demo-pki/signer.pem
    SIGN_KEY=$BUILD/demo-pki/signer.key
    echo "release: WARNING: signing with the demo code-signing certificate made in $BUILD/demo-pki; give the maker's with --sign-cert and --sign-key before publishing" >&2
  fi
  mkdir -p "$DIST"
  STAGE=$(mktemp -d "$DIST/.stage.XXXXXX")
  trap 'rm -rf "$STAGE"' EXIT
  configure_windows() {  # TREE ARCH [-D...]
    local tree=$1 arch=$2
    shift 2
    mkdir -p "$tree"
    cmake -S "$ROOT" -B "$tree" -G Ninja "${windows_options[@]}" "-DCMAKE_TOOLCHAIN_FILE=$ROOT/cmake/toolchain-mingw-$arch.cmake" \
      "$@" > "$tree/release-configure.log" 2>&1 || { cat "$tree/release-configure.log" >&2; exit 1; }
  }
  configure_windows "$ROOT/build-release-win64" x86_64 "$@"
  cmake --build "$ROOT/build-release-win64" -j "$JOBS" --target zk_windows_demo_pki
  pins=$(sed -n 's/^ZK_SIGNER_PINS:[A-Z]*=//p' "$ROOT/build-release-win64/CMakeCache.txt")
  case "$pins" in
    *"/demo-pki-windows/"*|*"/demo-pki/"*) echo "release: WARNING: the Windows stub pins the demo signing CA ($pins); give the maker's keys with -DZK_SIGNER_PINS=... before publishing" >&2 ;;
  esac
  made=()
  for arch in i686 x86_64; do
    tree=$ROOT/build-release-win32 suffix=
    [ "$arch" = x86_64 ] && tree=$ROOT/build-release-win64 suffix=-x64
    configure_windows "$tree" "$arch" "$@"
    # The keys this Windows tree pins (its signer-pins.txt, written by zksign from ZK_SIGNER_PINS).
    win_pins=$(sed -n 's/^ZK_SIGNER_PINS:[A-Z]*=//p' "$tree/CMakeCache.txt")
    targets=$(cd "$tree" && ninja -t targets all | sed -n 's/^\(zkstub\|zkget\)\.exe: .*/\1/p; s/^\(zkstub\|zkget\): phony.*/\1/p' | sort -u)
    if ! grep -qx zkstub <<<"$targets"; then
      echo "release: the Windows build makes no zkstub.exe ($arch; -DZK_WINDOWS_STUB=OFF?), so there is no dist/zkstub$suffix.exe"
    fi
    [ -n "$targets" ] || continue
    cmake --build "$tree" -j "$JOBS" --target $targets
    for t in $targets; do
      out=$STAGE/$t$suffix.exe
      "$arch-w64-mingw32-strip" --strip-all -o "$out" "$tree/bin/$t.exe"
      subsystem=console
      if [ "$t" = zkstub ]; then
        subsystem=gui
        # Branding comes before signing: any change afterwards removes the signature.
        args=(104 "$RES/skin.zip" 105 "$RES/config-windows.zip")
        [ -z "$win_pins" ] || args+=(107 "$tree/signer-pins.txt")
        "$ZKRES" append "$out" "${args[@]}"
      fi
      # Refuses a file whose headers or imports are wrong before it is signed.
      checks=(--arch "$arch" --subsystem "$subsystem")
      [ "$t" != zkstub ] || checks+=(--zkres "$ZKRES" --resources "16 101 104 105 106")
      bash "$ROOT/tests/release/check_windows_exe.sh" "${checks[@]}" "$out" > /dev/null
      sign=(--cert "$SIGN_CERT" --key "$SIGN_KEY")
      [ -z "$SIGN_CHAIN" ] || sign+=(--chain "$SIGN_CHAIN")
      bash "$ROOT/scripts/sign-exe.sh" "${sign[@]}" "$out" "$out.signed"
      mv -f "$out.signed" "$out"
      if [ "$SIGN_CERT" = "$BUILD/demo-pki/signer.pem" ]; then
        osslsigncode verify -CAfile "$BUILD/demo-pki/ca.pem" -in "$out" > /dev/null ||
          { echo "release: the signature of $out does not verify against the demo CA" >&2; exit 1; }
      fi
      made+=("$t$suffix.exe")
    done
  done
  for f in "${made[@]}"; do
    mv -f "$STAGE/$f" "$DIST/$f"
    size=$(stat -c %s "$DIST/$f")
    arch=i686
    [[ $f == *-x64.exe ]] && arch=x86_64
    imports=$("$arch-w64-mingw32-objdump" -p "$DIST/$f" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
    awk -v f="$DIST/$f" -v s="$size" -v i="$imports" 'BEGIN { printf "release: %s  %d bytes (%.2f MiB), signed; imports: %s\n", f, s, s / 1048576, i }'
  done
  [ ${#made[@]} -gt 0 ] || echo "release: no Windows program exists yet in this source tree; nothing was written to $DIST"
  exit 0
fi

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
