#!/bin/sh
# Runs a command with a private X server of its own: with-xvfb.sh COMMAND [ARGS...]
# Wine draws a Windows program's windows on X, so the test programs that make windows run under
# this (CTest puts it in front of wine-run.sh). The server picks a free display number itself
# (-displayfd), so tests running side by side never meet, and it is ended by its pid when the
# command has ended. Listing a program's tests needs no display; without Xvfb the command runs as it
# is, and the tests that need a desktop skip.
set -u
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;
esac
command -v Xvfb >/dev/null 2>&1 || exec "$@"

dir=$(mktemp -d "${TMPDIR:-/tmp}/zk-xvfb.XXXXXX") || exec "$@"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" </dev/null >/dev/null 2>&1 &
xvfb=$!
stop() {
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
  rm -rf "$dir"
}
trap 'stop; exit 130' INT TERM HUP
# The number is written once the server takes connections.
tries=0
while [ ! -s "$dir/display" ] && [ $tries -lt 200 ] && kill -0 "$xvfb" 2>/dev/null; do
  sleep 0.05
  tries=$((tries + 1))
done
number=$(head -n1 "$dir/display" 2>/dev/null)
if [ -z "$number" ]; then
  echo "with-xvfb.sh: Xvfb did not start; running without a display" >&2
  stop
  exec "$@"
fi
DISPLAY=:$number "$@"
rc=$?
stop
exit $rc
