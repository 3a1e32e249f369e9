#!/bin/sh
# Runs a command with an X display: the caller's DISPLAY, or else a private Xvfb for the command's
# duration. Wine's Direct2D draws through OpenGL (Mesa's software renderer here), which needs a
# display even for off-screen pictures:
#   with-display.sh COMMAND [ARGS...]
set -eu
if [ -n "${DISPLAY:-}" ]; then
  exec "$@"
fi
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "with-display.sh: Xvfb is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/zk-display.XXXXXX")
# Xvfb picks a free display number and writes it once it accepts clients.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" 2>"$dir/log" &
xvfb=$!
end() {
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -rf "$dir"
}
trap end EXIT
trap 'exit 143' TERM INT HUP
tries=0
while [ ! -s "$dir/display" ]; do
  if ! kill -0 "$xvfb" 2>/dev/null || [ "$tries" -ge 200 ]; then
    echo "with-display.sh: Xvfb did not start:" >&2
    cat "$dir/log" >&2
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.05
done
DISPLAY=":$(head -n 1 "$dir/display")"
export DISPLAY
set +e
"$@"
rc=$?
set -e
exit "$rc"
