#!/usr/bin/env bash
# The main job: installs what is needed, builds, starts the local demo service (the maker's API,
# download and analytics servers on 127.0.0.20-22, ports 80 and 443) and opens the installer's window.
#
# With a display (DISPLAY or WAYLAND_DISPLAY set) the window opens there for you to use. Without one,
# the window runs on a private X server and the script drives the install itself, saving a
# screenshot of every page it passes; it prints where they are.
#
# The servers and the stub run in a private network namespace (a private user namespace too when not
# root), so the fixed ports 80/443 need no privileges and nothing on the machine is in the way. The
# stub runs as an ordinary user and reaches your display as usual. Everything the demo writes (the
# service's certificates and logs, the stub's data, configuration and log, the installed demo
# product, screenshots) stays in one state folder, printed at the start and the end; your own
# folders are never touched.
#
# scripts/demo.sh --windows: the same with the Windows stub (the x86_64 build, build-win64/ or
# $BUILD_WIN) under Wine, which downloads, verifies and runs the Windows demo installer. The Windows
# stub reaches the servers by name (api/dl/ga.zorkan.test: WinHTTP under Wine refuses certificates
# for IP addresses), mapped to their addresses in a private /etc/hosts of a private mount namespace,
# where the service's CA and the demo code-signing CA are also put in front of the system's trust
# store, which Wine reads. The Wine prefix (the stub's registry, Program Files and temporary folder;
# about 700 MB, made in 10-30 s) is part of the state folder.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
BUILD_WIN=${BUILD_WIN:-$ROOT/build-win64}
BIN=$BUILD/bin
BIN_WIN=$BUILD_WIN/bin

if [ "${1:-}" != "--inside" ]; then
  WINDOWS=0
  [ "${1:-}" = "--windows" ] && WINDOWS=1
  bash "$ROOT/scripts/setup.sh"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
  if [ "$WINDOWS" = 1 ]; then
    # The Linux tree makes the demo service and the layout reader; the x86_64 Windows tree the stub and
    # the demo installer, whose signing CA the stub pins.
    cmake --build "$BUILD" -j "$(nproc)" --target zkdemo-service zkskin zkres zksign zk_resources
    cmake -S "$ROOT" -B "$BUILD_WIN" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZK_WINDOWS_STUB=ON \
      "-DZK_HOST_BUILD=$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw-x86_64.cmake" >/dev/null
    # The list is read whole first: grep -q ending at the first match would cut ninja's output short,
    # and pipefail would take that for a failure.
    if ! (cd "$BUILD_WIN" && ninja -t targets all) | grep '^zkstub:' >/dev/null; then
      echo "demo: the Windows build has no stub program yet (src/CMakeLists.txt says where it stops); nothing to run" >&2
      exit 1
    fi
    cmake --build "$BUILD_WIN" -j "$(nproc)" --target zkstub zkdemo-installer
  else
    cmake --build "$BUILD" -j "$(nproc)" --target zkstub zkdemo-service zkdemo-installer zkdemo-product zkskin
  fi
  STATE=$(mktemp -d "${TMPDIR:-/tmp}/zorkan-demo.XXXXXX")
  chmod 755 "$STATE"
  echo "demo: everything this demo writes goes to $STATE"
  export ZK_DEMO_STATE=$STATE ZK_DEMO_UID=$(id -u) ZK_DEMO_GID=$(id -g) ZK_DEMO_WINDOWS=$WINDOWS
  # The Windows demo also needs a mount namespace of its own (its /etc/hosts and trust store).
  ns=(--net)
  [ "$WINDOWS" = 1 ] && ns+=(--mount)
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare "${ns[@]}" bash "$0" --inside
  fi
  # A user namespace in which we are root owns a fresh network namespace: its loopback is ours.
  exec unshare --user --map-root-user "${ns[@]}" bash "$0" --inside
fi

# ---- inside: the servers, then the stub -------------------------------------------------------
STATE=$ZK_DEMO_STATE
ip link set lo up
if [ "$ZK_DEMO_WINDOWS" = 1 ]; then
  export ROOT BUILD BUILD_WIN
  exec bash "$ROOT/scripts/demo-windows.sh"
fi
# The stub runs as an ordinary user: back to the real user (a nested user namespace that maps our
# root to that user), or, when the demo runs as root, as user 1000 of a user namespace of its own, so
# that it takes the per-user folders below and never the machine's (/opt, /var/lib).
if [ "$ZK_DEMO_UID" -ne 0 ]; then
  AS_USER=(unshare --user --map-user="$ZK_DEMO_UID" --map-group="$ZK_DEMO_GID")
else
  AS_USER=(unshare --user --map-user=1000 --map-group=1000)
fi
# The stub's data (work folder, log, the installed product), configuration (its value store) and
# everything else a desktop program keeps under the home folder go to the state folder. The display's
# credentials stay where they are.
if [ -z "${XAUTHORITY:-}" ] && [ -f "${HOME:-/nonexistent}/.Xauthority" ]; then export XAUTHORITY=$HOME/.Xauthority; fi
# The desktop's own sockets stay reachable once XDG_RUNTIME_DIR points into the state folder.
if [ -n "${XDG_RUNTIME_DIR:-}" ]; then
  case "${WAYLAND_DISPLAY:-}" in "" | /*) ;; *) export WAYLAND_DISPLAY=$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY ;; esac
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -S "$XDG_RUNTIME_DIR/bus" ]; then
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
  fi
fi
mkdir -p "$STATE/home" "$STATE/data" "$STATE/config" "$STATE/cache" "$STATE/run"
chmod 700 "$STATE/run"
export HOME=$STATE/home XDG_DATA_HOME=$STATE/data XDG_CONFIG_HOME=$STATE/config XDG_CACHE_HOME=$STATE/cache \
  XDG_RUNTIME_DIR=$STATE/run
DATA_HOME=$XDG_DATA_HOME

cleanup() {
  [ -n "${STUB_PID:-}" ] && kill "$STUB_PID" 2>/dev/null || true
  [ -n "${SERVICE_PID:-}" ] && kill "$SERVICE_PID" 2>/dev/null || true
  [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

"$BIN/zkdemo-service" --state "$STATE" --installer "$BIN/zorkan-notes-setup" \
  --trust-extra "$BUILD/demo-pki/ca.pem" > >(tee "$STATE/service.log") 2>&1 &
SERVICE_PID=$!
for _ in $(seq 100); do [ -f "$STATE/ready" ] && break; sleep 0.1; done
[ -f "$STATE/ready" ] || { echo "demo: the demo service did not start (see $STATE/service.log)" >&2; exit 1; }
# The stub trusts the demo service's certificates and the demo installer's signer, and nothing less
# than the system's own store besides.
export SSL_CERT_FILE=$STATE/trust.pem

LOG=$DATA_HOME/zorkan_down/zkstub/Log/zorkan_down.log

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: opening the installer window; the collector prints the analytics events it accepts below."
  "${AS_USER[@]}" "$BIN/zkstub" || true
  echo "demo: done. The stub's log: $LOG; the installed product: $DATA_HOME/Zorkan/Notes; all in $STATE"
  exit 0
fi

# ---- no display: a private X server, and the install driven by this script --------------------
SHOTS=$STATE/screenshots
mkdir -p "$SHOTS"
Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -ac > "$STATE/xvfb.display" 2>"$STATE/xvfb.log" &
XVFB_PID=$!
for _ in $(seq 100); do [ -s "$STATE/xvfb.display" ] && break; sleep 0.1; done
export DISPLAY=:$(head -n1 "$STATE/xvfb.display")
echo "demo: no display found; running the window on the private X server $DISPLAY"

rm -f "$LOG"
"${AS_USER[@]}" "$BIN/zkstub" > "$STATE/stub.out" 2>&1 &
STUB_PID=$!

shot() { import -window root "$SHOTS/$1.png" && echo "demo: screenshot $SHOTS/$1.png"; }
wait_log() {  # text, seconds
  for _ in $(seq $(( $2 * 10 ))); do grep -q "$1" "$LOG" 2>/dev/null && return 0; sleep 0.1; done
  echo "demo: gave up waiting for \"$1\" in $LOG" >&2
  return 1
}
# The centre of a control of the home page, from the skin's own layout.
centre() {
  "$BIN/zkskin" --layout "$ROOT/resources/skin" | awk -v n="$1" '$1==n { split($3,r,","); print int((r[1]+r[3])/2), int((r[2]+r[4])/2) }'
}
window() { xdotool search --sync --onlyvisible --class zkstub 2>/dev/null | head -n1; }
click() {  # control name
  local wid x y
  wid=$(window)
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  read -r x y < <(centre "$1")
  xdotool mousemove $((X + x)) $((Y + y)) click 1
}

wait_log "UpdateWindowSate:kWindow_Init" 30
sleep 1
shot 1-home
click btn_install
wait_log "UpdateWindowSate:kWindow_Downloading" 10
sleep 3
shot 2-downloading
if wait_log "UpdateWindowSate:kWindow_Installing" 120; then
  sleep 1
  # A running copy of the product (from an earlier demo) is answered with OK: it is ended.
  if grep -q "StartInstallExe：FindProcess" "$LOG"; then
    shot 3-product-running
    xdotool key --clearmodifiers Return
  fi
  shot 3-installing
fi
wait_log "UpdateWindowSate:kWindow_Finish" 120
sleep 2
shot 4-finish
# The finish page gives Start Now the keyboard focus.
xdotool windowfocus --sync "$(window)" key --clearmodifiers Return
sleep 3
shot 5-product
echo "demo: done. Screenshots: $SHOTS"
echo "demo: the stub's log: $LOG; the installed product: $DATA_HOME/Zorkan/Notes; all in $STATE"
echo "demo: analytics events accepted by the collector:"
grep '^collector:' "$STATE/service.log" || echo "  (none)"
