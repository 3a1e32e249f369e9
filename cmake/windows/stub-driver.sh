# Driving the Windows stub under Wine against the demo service, for scripts/demo-windows.sh and the
# Windows end-to-end test (tests/e2e/windows/stub-under-wine.sh). Sourced, not run. The functions that
# mount (zk_map_demo_hosts, zk_trust_service_ca) belong in a private mount namespace only: they put
# files over /etc/hosts and the system's trust store.
#
# The caller sets: ROOT (the sources), BIN (a Linux tree's bin/: zkdemo-service, zkskin), BUILD_WIN (the
# x86_64 Windows tree), STATE (a folder of the run), PREFIX (the Wine prefix), and DISPLAY for the
# functions that look at the window.

ZK_WINE_RUN=$ROOT/cmake/windows/wine-run.sh

# A build setting of the Windows tree (its CMake cache).
zk_setting() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD_WIN/CMakeCache.txt"; }

# The names the Windows stub was built with (ZK_API_HOST, ZK_DOWNLOAD_HOST, ZK_GA_HOST), each on its
# demo address, in a private /etc/hosts. Sets API, DL and GA.
zk_map_demo_hosts() {
  API=$(zk_setting ZK_API_HOST) DL=$(zk_setting ZK_DOWNLOAD_HOST) GA=$(zk_setting ZK_GA_HOST)
  {
    echo "127.0.0.1 localhost"
    echo "::1 localhost"
    echo "127.0.0.20 $API"
    echo "127.0.0.21 $DL"
    echo "127.0.0.22 $GA"
  } > "$STATE/hosts"
  mount --bind "$STATE/hosts" /etc/hosts
}

# Starts the demo service on those names with the Windows demo installer (zk_map_demo_hosts first);
# further arguments go to the service (a later --installer wins). Its output goes to
# $STATE/service.log, and also to the terminal with ZK_SERVICE_TEE=1. Sets SERVICE_PID.
zk_start_service() {
  rm -f "$STATE/ready"
  local argv=("$BIN/zkdemo-service" --state "$STATE" --installer "$BUILD_WIN/bin/zorkan-notes-setup.exe"
              --trust-extra "$BUILD_WIN/demo-pki-windows/ca.pem" --api "$API=127.0.0.20"
              --download "$DL=127.0.0.21" --analytics "$GA=127.0.0.22" "$@")
  if [ "${ZK_SERVICE_TEE:-0}" = 1 ]; then
    "${argv[@]}" > >(tee "$STATE/service.log") 2>&1 &
  else
    "${argv[@]}" > "$STATE/service.log" 2>&1 &
  fi
  SERVICE_PID=$!
  local _
  for _ in $(seq 100); do [ -f "$STATE/ready" ] && return 0; sleep 0.1; done
  echo "the demo service did not start (see $STATE/service.log)" >&2
  return 1
}

# The service's trust.pem (its CA, the --trust-extra CAs and the system's store) in place of the
# system's bundle: Wine's crypt32 takes its root certificates from that file.
zk_trust_service_ca() { mount --bind "$STATE/trust.pem" /etc/ssl/certs/ca-certificates.crt; }

# The stub's log, in its work folder under the prefix's Program Files (empty until it is made).
zk_log_file() { find "$PREFIX/drive_c" -name zorkan_down.log -path '*zorkan_down*' 2>/dev/null | head -n1; }

# How often a text is in the stub's log.
zk_log_count() {
  local log
  log=$(zk_log_file)
  [ -n "$log" ] || { echo 0; return; }
  grep -c -F -- "$1" "$log" 2>/dev/null || true
}

# Waits until the stub's log holds a text (at least COUNT times, default 1): text, seconds [count].
zk_wait_log() {
  local _
  for _ in $(seq $(( $2 * 10 ))); do
    [ "$(zk_log_count "$1")" -ge "${3:-1}" ] && return 0
    sleep 0.1
  done
  echo "gave up waiting for \"$1\" in the stub's log ($(zk_log_file))" >&2
  return 1
}

# The centre of a control of the home page, from the skin's own layout: "x y".
zk_centre() {
  "$BIN/zkskin" --layout "$ROOT/resources/skin" | awk -v n="$1" '$1==n { split($3,r,","); print int((r[1]+r[3])/2), int((r[2]+r[4])/2) }'
}

# The visible X windows of a Windows program, by its file name (Wine names a program's X windows after
# its file: class "zkstub.exe"), oldest first.
zk_windows_of() { xdotool search --onlyvisible --class "^${1//./\\.}\$" 2>/dev/null || true; }

# The stub's main window: its first visible window, waited for up to SECONDS (default 60).
zk_window() {
  local w _
  for _ in $(seq $(( ${1:-60} * 10 ))); do
    w=$(zk_windows_of zkstub.exe | head -n1)
    [ -n "$w" ] && { echo "$w"; return 0; }
    sleep 0.1
  done
  return 1
}

# Clicks a control of the page on screen: control name [window].
zk_click() {
  local wid=${2:-} x y X Y WIDTH HEIGHT SCREEN WINDOW
  [ -n "$wid" ] || wid=$(zk_window) || return 1
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  read -r x y < <(zk_centre "$1")
  [ -n "$x" ] || { echo "no control $1 in the skin" >&2; return 1; }
  xdotool mousemove $((X + x)) $((Y + y)) click 1
}

# A screenshot of the whole display: file.
zk_shot() { import -window root "$1"; }
