#!/usr/bin/env bash
# From nothing to a passed suite: installs the Debian packages, then configures, builds and runs the
# whole suite in four build trees:
#   build/       the normal build (Release, as shipped), warnings as errors; with it the release stub (scripts/release.sh,
#                build-release/ -> dist/zkstub) that the release tests check
#   build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer; any report fails the run
#   build-tsan/  ThreadSanitizer, the download engine's tests only
#   build-fuzz/  clang + libFuzzer + ASan/UBSan: every fuzz target for FUZZ_SECONDS (default 5) each
#   build-win32/, build-win64/  the Windows build (mingw-w64, Release, warnings as errors): i686, the
#                platform of the shipped program, is built only (this machine cannot run 32-bit x86
#                code); x86_64 is built and its tests run under 64-bit Wine, in the tree's own prefix
# Usage: scripts/test.sh [normal|asan|tsan|fuzz|windows ...]   (default: all five)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/setup.sh

JOBS=${JOBS:-$(nproc)}
TREES=("$@")
[ ${#TREES[@]} -gt 0 ] || TREES=(normal asan tsan fuzz windows)

export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp"

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DZK_WERROR=ON "$@" >/dev/null
}

# The suite's servers bind loopback addresses, some on fixed ports (80/443 for the end-to-end tests).
# As root each tree's tests run in a network namespace of their own, so that nothing on the machine
# (a web server on port 80, another suite) is in their way and they are in nobody's.
run_tests() {  # dir, ctest args...
  local dir=$1; shift
  if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
    (cd "$dir" && unshare --net sh -c 'ip link set lo up && exec ctest "$@"' sh "$@")
  else
    (cd "$dir" && ctest "$@")
  fi
}

status=0
for t in "${TREES[@]}"; do
  case "$t" in
    normal)
      configure build -DCMAKE_BUILD_TYPE=Release
      cmake --build build -j "$JOBS"
      # The distributable stub (dist/zkstub) for the release tests of this tree.
      ZK_SKIP_SETUP=1 JOBS=$JOBS bash scripts/release.sh || status=1
      # The Windows files (dist/zkstub.exe, dist/zkstub-x64.exe) for release.WindowsReleaseFiles.
      ZK_SKIP_SETUP=1 JOBS=$JOBS bash scripts/release.sh --windows || status=1
      # The bare root file system of the release test comes from the package mirror: made (once, cached
      # in the tree) here, before the tests run in their own network namespace.
      bash tests/release/stub_rootfs_test.sh --prepare build/release-rootfs || true
      run_tests build --output-on-failure -j "$JOBS" --timeout 600 || status=1
      ;;
    asan)
      configure build-asan -DCMAKE_BUILD_TYPE=Debug -DZK_SANITIZE=address
      cmake --build build-asan -j "$JOBS"
      run_tests build-asan --output-on-failure -j "$JOBS" --timeout 900 -LE nosan || status=1
      ;;
    tsan)
      configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DZK_SANITIZE=thread
      targets=$(cd build-tsan && ninja -t targets all | sed -n 's/^\(zk_\(download\|HttpDownload\)_tests\):.*/\1/p' | sort -u)
      if [ -n "$targets" ]; then
        cmake --build build-tsan -j "$JOBS" --target $targets
        run_tests build-tsan --output-on-failure -j "$JOBS" --timeout 900 -L engine -LE nosan || status=1
      fi
      ;;
    fuzz)
      ZK_SKIP_SETUP=1 JOBS=$JOBS bash scripts/fuzz.sh "${FUZZ_SECONDS:-5}" || status=1
      ;;
    windows)
      configure build-win32 -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake
      cmake --build build-win32 -j "$JOBS"
      configure build-win64 -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake
      cmake --build build-win64 -j "$JOBS"
      # One wine server for the whole run (the prefix is made on the first run), ended afterwards, and
      # one private X display for it (with-display.sh): Wine's desktop takes its display driver from
      # the server's first programs, and Direct2D needs a display even off-screen. As root the run has a
      # network and a mount namespace of its own: loopback servers and files mounted over for a test
      # (such as /etc/hosts) stay in it.
      wine_run="$ROOT/cmake/windows/wine-run.sh"
      with_display="$ROOT/cmake/windows/with-display.sh"
      prefix="$ROOT/build-win64/wineprefix"
      # A failed test is run once more: Wine's TLS (its WinHTTP over GnuTLS) now and then fails a
      # handshake under load ("TLS channel error") that the same test passes at once on its next run.
      if [ "$(id -u)" -eq 0 ] && unshare --net --mount true 2>/dev/null; then
        # ZK_TEST_PRIVATE_MOUNTS: the test servers' host may name the loopback addresses in a private
        # /etc/hosts (Wine's WinHTTP takes no certificate issued for an address).
        (cd build-win64 && WINE_RUN=$wine_run PREFIX=$prefix unshare --net --mount "$with_display" sh -c '
          ip link set lo up
          export ZK_TEST_PRIVATE_MOUNTS=1
          "$WINE_RUN" "$PREFIX" --keep-server || exit 1
          ctest "$@"; rc=$?
          "$WINE_RUN" "$PREFIX" --end-server >/dev/null 2>&1
          exit $rc' sh --output-on-failure -j "$JOBS" --timeout 600 --repeat until-pass:2) || status=1
      else
        (cd build-win64 && WINE_RUN=$wine_run PREFIX=$prefix "$with_display" sh -c '
          "$WINE_RUN" "$PREFIX" --keep-server || exit 1
          ctest "$@"; rc=$?
          "$WINE_RUN" "$PREFIX" --end-server >/dev/null 2>&1
          exit $rc' sh --output-on-failure -j "$JOBS" --timeout 600 --repeat until-pass:2) || status=1
      fi
      ;;
    *) echo "unknown build tree: $t" >&2; exit 2 ;;
  esac
done
exit $status
