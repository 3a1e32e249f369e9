#!/bin/sh
# Runs a Windows program of the x86_64 build under 64-bit Wine, in the build tree's own Wine prefix:
#   wine-run.sh PREFIX PROGRAM [ARGS...]   runs PROGRAM (its exit code comes back as its low 8 bits)
#   wine-run.sh PREFIX --keep-server       makes the prefix and starts its wine server for good
#   wine-run.sh PREFIX --end-server        ends that wine server (and every program in the prefix)
# The prefix is made on first use (about 700 MB, 10-30 s), one maker at a time. A test run keeps one
# wine server alive (scripts/test.sh windows); without one, each program starts its own, which ends a
# few seconds after the last program.
set -eu
prefix=$1
shift
# A crash must not start the debugger (the run would wait for it), Wine's own diagnostics stay off, and
# no prompt offers to install .NET or a browser engine. Wine keeps its server's socket in a folder
# under $TMPDIR: it goes beside the prefix, so that nothing of a run stays in the machine's /tmp.
mkdir -p "$prefix.tmp"
export WINEPREFIX="$prefix" TMPDIR="$prefix.tmp" WINEARCH=win64 WINEDEBUG=-all \
  WINEDLLOVERRIDES="winedbg.exe=d;mscoree,mshtml="
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
server=/usr/lib/wine/wineserver64
[ -x "$server" ] || server=$(command -v wineserver)

if [ "${1:-}" = --end-server ]; then
  "$server" -k 2>/dev/null || true
  exec "$server" -w
fi
if [ ! -f "$prefix/.made" ]; then
  (
    flock 9
    if [ ! -f "$prefix/.made" ]; then
      "$wine" wineboot --init >/dev/null 2>&1
      touch "$prefix/.made"
    fi
  ) 9>"$prefix.lock"
fi
if [ "${1:-}" = --keep-server ]; then
  # A server already running for the prefix (the one that made it, or one lingering after a run)
  # cannot be made to stay: it is ended first, and the one started here stays until --end-server.
  "$server" -k 2>/dev/null || true
  "$server" -w
  "$server" -p
  # Wine's own background programs (services, the desktop) start with the first program and stay
  # with the server; started here, they hold no test's output open (a test's output would otherwise
  # never end, and CTest would wait for it).
  "$wine" wineboot </dev/null >/dev/null 2>&1
  # The same for the desktop process, which Wine starts with the first window: started by a test, it
  # would hold that test's output open until the server ends. A window made here starts it now.
  if [ -n "${DISPLAY:-}" ]; then
    "$wine" rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1 || true
  fi
  exit 0
fi
exec "$wine" "$@"
