#!/usr/bin/env bash
# The Windows half of `scripts/demo.sh --windows`: run by it inside the demo's private network and
# mount namespace (never on its own; it changes /etc/hosts and the trust store of that namespace).
# Starts the demo service with the Windows demo installer, maps the Windows stub's host names to the
# service's addresses, puts the service's CA and the demo code-signing CA in front of the trust store
# that Wine reads, makes a Wine prefix in the state folder and runs the x86_64 stub in it: on the
# display when there is one, else on a private X server, driving the install with xdotool and saving
# a screenshot of every page.
set -euo pipefail
: "${ZK_DEMO_STATE:?run scripts/demo.sh --windows}"
STATE=$ZK_DEMO_STATE
BIN=$BUILD/bin
BUILD_WIN=${BUILD_WIN:?}
PREFIX=$STATE/wineprefix
# shellcheck source=../cmake/windows/stub-driver.sh
. "$ROOT/cmake/windows/stub-driver.sh"
WINE_RUN=$ZK_WINE_RUN
BIN_WIN=$BUILD_WIN/bin

zk_map_demo_hosts

cleanup() {
  [ -n "${STUB_PID:-}" ] && kill "$STUB_PID" 2>/dev/null || true
  # Ends every program of the prefix (the stub, the installer, the launched product) and its server.
  [ -f "$PREFIX/.made" ] && "$WINE_RUN" "$PREFIX" --end-server >/dev/null 2>&1 || true
  [ -n "${SERVICE_PID:-}" ] && kill "$SERVICE_PID" 2>/dev/null || true
  [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

ZK_SERVICE_TEE=1 zk_start_service || { echo "demo: the demo service did not start (see $STATE/service.log)" >&2; exit 1; }
# trust.pem: the service's CA, the demo code-signing CA (the installer's chain ends there) and the
# system's store.
zk_trust_service_ca

DRIVE_C=$PREFIX/drive_c
# The prefix's server and its desktop start on the display the window will use: a desktop started
# without one leaves every program of the prefix without a display driver (nothing is painted).
make_prefix() {
  echo "demo: making the Wine prefix in $PREFIX (10-30 s)"
  "$WINE_RUN" "$PREFIX" --keep-server
}

if [ -n "${DISPLAY:-}" ]; then
  if [ -z "${XAUTHORITY:-}" ] && [ -f "${HOME:-/nonexistent}/.Xauthority" ]; then export XAUTHORITY=$HOME/.Xauthority; fi
  make_prefix
  echo "demo: opening the Windows installer window under Wine; the collector prints the analytics events it accepts below."
  "$WINE_RUN" "$PREFIX" "$BIN_WIN/zkstub.exe" || true
  echo "demo: done. The stub's log: $(log_file); the installed product: $(find "$DRIVE_C" -name zorkan-notes.exe | head -n1); all in $STATE"
  exit 0
fi

SHOTS=$STATE/screenshots
mkdir -p "$SHOTS"
Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -ac > "$STATE/xvfb.display" 2>"$STATE/xvfb.log" &
XVFB_PID=$!
for _ in $(seq 100); do [ -s "$STATE/xvfb.display" ] && break; sleep 0.1; done
export DISPLAY=:$(head -n1 "$STATE/xvfb.display")
echo "demo: no display found; running the window on the private X server $DISPLAY"
make_prefix

"$WINE_RUN" "$PREFIX" "$BIN_WIN/zkstub.exe" > "$STATE/stub.out" 2>&1 &
STUB_PID=$!

shot() { zk_shot "$SHOTS/$1.png" && echo "demo: screenshot $SHOTS/$1.png"; }
wait_log() { zk_wait_log "$@"; }
click() { zk_click "$1"; }
window() { zk_window; }
log_file() { zk_log_file; }

wait_log "UpdateWindowSate:kWindow_Init" 90
sleep 2
shot 1-home
click btn_install
wait_log "UpdateWindowSate:kWindow_Downloading" 20
sleep 3
shot 2-downloading
if wait_log "UpdateWindowSate:kWindow_Installing" 180; then
  sleep 1
  shot 3-installing
fi
wait_log "UpdateWindowSate:kWindow_Finish" 180
sleep 2
shot 4-finish
# The finish page gives Start Now the keyboard focus.
xdotool windowfocus --sync "$(window)" key --clearmodifiers Return
sleep 5
shot 5-product
echo "demo: done. Screenshots: $SHOTS"
echo "demo: the stub's log: $(log_file); the installed product: $(find "$DRIVE_C" -name zorkan-notes.exe | head -n1); all in $STATE"
echo "demo: analytics events accepted by the collector:"
grep '^collector:' "$STATE/service.log" || echo "  (none)"
