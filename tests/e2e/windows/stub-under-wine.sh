#!/usr/bin/env bash
# The Windows stub (zkstub.exe, x86_64) under Wine against the demo service, driven with xdotool like
# a person would, as `scripts/demo.sh --windows` runs it:
#   install   the download, the signed installer verified and run, the finish page, Start Now
#             launching the installed product, the three analytics events at the collector
#   unpinned  an installer signed through a CA the system trusts but the stub does not pin: never
#             run, the failure page, no successful install reported
#   close     closing during the download asks; No resumes the download (the file is sent about
#             once), and in a second run Yes ends the program without anything installed
#   single    a second zkstub.exe started while the first runs hands over to it (the first window
#             comes forward), ends, and shows no window of its own
#
# Usage: stub-under-wine.sh SOURCE_DIR WINDOWS_TREE LINUX_BIN CASE
#   LINUX_BIN: a Linux tree's bin/ with zkdemo-service and zkskin (the Windows tree's host/bin).
# Needs root and a run whose network and mount namespaces are private (ZK_TEST_PRIVATE_MOUNTS=1, as
# `scripts/test.sh windows` runs the Windows tests); it takes a mount namespace of its own inside that
# one for the hosts file and the trust store, and an X server of its own (cmake/windows/with-display.sh).
# Exits 77 (skipped) with a message when something it needs is missing.
#
# The Wine prefix is the test's own, <WINDOWS_TREE>/e2e-wineprefix (made on first use, kept): its
# server starts with each case on the case's display and ends with it, and with it every program of
# the prefix (the stub, the installer's helper, the launched product), which Wine starts detached
# from the stub. The stub's work folder and the installed product are removed before each run.
# Screenshots go to <WINDOWS_TREE>/test-artefacts/e2e-windows/.
set -uo pipefail
[ $# -eq 4 ] || { sed -n '14,15p' "$0" | sed 's/^# //' >&2; exit 2; }
ROOT=$1 BUILD_WIN=$2 BIN=$3 CASE=$4

skip() { echo "SKIPPED: $*"; exit 77; }

if [ "${ZK_E2E_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || skip "needs root (the demo service binds ports 80 and 443, the test mounts over /etc/hosts)"
  [ "${ZK_TEST_PRIVATE_MOUNTS:-}" = 1 ] ||
    skip "needs a private network and mount namespace (ZK_TEST_PRIVATE_MOUNTS=1, as scripts/test.sh windows runs it)"
  for tool in Xvfb xdotool import xwininfo xmessage xev openssl osslsigncode unshare; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh installs it)"
  done
  for f in "$BIN/zkdemo-service" "$BIN/zkskin" "$BUILD_WIN/bin/zkstub.exe" "$BUILD_WIN/bin/zorkan-notes-setup.exe" \
           "$BUILD_WIN/bin/zkdemo-installer-bin.exe"; do
    [ -e "$f" ] || skip "$f is not built"
  done
  [ -f "$BUILD_WIN/signer-pins.txt" ] ||
    skip "zkstub.exe is not branded (configure the Windows tree with a built Linux tree, ZK_HOST_BUILD)"
  # A display of our own (its Xvfb ended by with-display.sh), then a mount namespace of our own.
  export ZK_E2E_INSIDE=1
  exec env -u DISPLAY "$ROOT/cmake/windows/with-display.sh" unshare --mount --propagation private bash "$0" "$@"
fi

STATE=$(mktemp -d "${TMPDIR:-/tmp}/zk-e2e-windows.XXXXXX")
chmod 755 "$STATE"
PREFIX=$BUILD_WIN/e2e-wineprefix
DRIVE_C=$PREFIX/drive_c
PROGRAMS="$DRIVE_C/Program Files"
SHOTS=$BUILD_WIN/test-artefacts/e2e-windows
mkdir -p "$SHOTS"
rm -f "$SHOTS/$CASE"-*.png
# shellcheck source=../../../cmake/windows/stub-driver.sh
. "$ROOT/cmake/windows/stub-driver.sh"

FAILED=0
STUB_PID= SERVICE_PID= SERVER_UP=0
fail() { echo "FAILED: $*"; FAILED=1; }
# A failure after which the case cannot go on.
fatal() { fail "$@"; finish; }

end_service() {
  [ -n "$SERVICE_PID" ] || return 0
  kill "$SERVICE_PID" 2>/dev/null
  wait "$SERVICE_PID" 2>/dev/null
  SERVICE_PID=
}

finish() {
  trap - EXIT
  if [ "$FAILED" != 0 ]; then
    echo "---- the stub's log ($(zk_log_file))"
    [ -n "$(zk_log_file)" ] && tail -n 80 "$(zk_log_file)"
    echo "---- the stub's output"
    cat "$STATE"/stub*.out 2>/dev/null | tail -n 40
    echo "---- the demo service's log"
    tail -n 40 "$STATE/service.log" 2>/dev/null
  fi
  [ -n "$STUB_PID" ] && kill "$STUB_PID" 2>/dev/null
  # Ends every program of our prefix, and its server.
  [ "$SERVER_UP" = 1 ] && "$ZK_WINE_RUN" "$PREFIX" --end-server >/dev/null 2>&1
  [ -n "${COVER_PID:-}" ] && kill "$COVER_PID" 2>/dev/null
  [ -n "${XEV_PID:-}" ] && kill "$XEV_PID" 2>/dev/null
  end_service
  wait 2>/dev/null
  rm -rf "$STATE"
  if [ "$FAILED" != 0 ]; then echo "$CASE: FAILED (screenshots in $SHOTS)"; exit 1; fi
  echo "$CASE: passed (screenshots in $SHOTS)"
  exit 0
}
trap finish EXIT
# Ended from outside (a time-out): still end what was started here.
trap 'FAILED=1; echo "FAILED: ended by a signal"; exit 1' TERM INT HUP

shot() { zk_shot "$SHOTS/$CASE-$1.png"; }

# The live processes of our prefix whose command line holds a text (Wine keeps WINEPREFIX in the
# environment of every program it starts there).
prefix_pids() {
  local p
  for p in /proc/[0-9]*; do
    { tr '\0' '\n' < "$p/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$PREFIX" || continue
    { tr '\0' ' ' < "$p/cmdline"; } 2>/dev/null | grep -qF -- "$1" && echo "${p#/proc/}"
  done
}

# Waits for a condition (a command) up to SECONDS: seconds command...
wait_for() {
  local seconds=$1 _
  shift
  for _ in $(seq $((seconds * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

# Removes what an earlier run of the stub left in the prefix: its work folder (log, downloads) and
# the installed product.
clean_prefix() {
  rm -rf "$PROGRAMS/zorkan_down" "$PROGRAMS/Zorkan" "$DRIVE_C/Program Files (x86)/zorkan_down" \
         "$DRIVE_C/Program Files (x86)/Zorkan"
}

# Starts the stub (run N, for its output file) and waits for its home page; sets STUB_PID and MAIN.
start_stub() {
  "$ZK_WINE_RUN" "$PREFIX" "$BUILD_WIN/bin/zkstub.exe" > "$STATE/stub$1.out" 2>&1 &
  STUB_PID=$!
  zk_wait_log "UpdateWindowSate:kWindow_Init" 120 || fatal "the home page never came"
  # The window takes input, and stands where it will stay (centred), once its first frame is drawn;
  # on a busy machine that is seconds after the page is set.
  zk_wait_log "first frame painted" 120 || fatal "the window never painted"
  MAIN=$(zk_window 30) || fatal "the stub shows no window"
  sleep 1
}

# Waits for the stub to end and checks its exit status: seconds expected-status.
expect_stub_exit() {
  wait_for "$1" eval '! kill -0 "$STUB_PID" 2>/dev/null' || { fail "the stub did not end within $1 s"; return; }
  wait "$STUB_PID"
  local rc=$?
  STUB_PID=
  [ "$rc" -eq "$2" ] || fail "the stub ended with status $rc, not $2"
}

# Waits for a message box of the stub (a window other than the main one) and takes a screenshot of it:
# shot name. Sets DIALOG.
await_dialog() {
  local w _
  DIALOG=
  for _ in $(seq 200); do
    for w in $(zk_windows_of zkstub.exe); do [ "$w" != "$MAIN" ] && DIALOG=$w; done
    [ -n "$DIALOG" ] && break
    sleep 0.1
  done
  [ -n "$DIALOG" ] || fatal "no message box appeared"
  sleep 0.5
  shot "$1"
}

# Answers that message box with its button's mnemonic ("alt+y", "alt+n", ...).
press() {
  local attempt
  # On a busy machine a key can reach the box before it takes the focus: press again while it stays.
  for attempt in 1 2 3; do
    xdotool windowfocus --sync "$DIALOG" key --clearmodifiers "$1" 2>/dev/null
    wait_for 5 eval '! zk_windows_of zkstub.exe | grep -qx "$DIALOG"' && return 0
  done
  fatal "the message box did not take $1"
}

answer() { await_dialog "$2"; press "$1"; }

# The share (percent) of the installer's pieces that the resume data beside the partial download
# records as written.
recorded_percent() {
  /usr/bin/python3 - "$PROGRAMS/zorkan_down/zkstub/zorkan-download.exe.cfg" <<'PY' 2>/dev/null
import re, sys
data = open(sys.argv[1], "rb").read()
bits = re.search(rb"8:bitfield(\d+):", data)
count = re.search(rb"9:piece_numi(\d+)e", data)
field = data[bits.end():bits.end() + int(bits.group(1))]
print(100 * sum(bin(b).count("1") for b in field) // int(count.group(1)))
PY
}
recorded_at_least() { [ "$(recorded_percent)" -ge "$1" ] 2>/dev/null; }

# What the demo service reports it sent of the installer: report file -> SIZE, SENT.
read_report() {
  SIZE=$(sed -n 's/^installer_size //p' "$1")
  SENT=$(sed -n 's/^installer_bytes_sent //p' "$1")
  [ -n "$SIZE" ] && [ -n "$SENT" ] || fatal "no report from the demo service: $(cat "$1" 2>/dev/null)"
}

# A close request as the desktop sends it (the window has no close button on the download page):
# Alt+F4, which Windows turns into WM_CLOSE.
request_close() { xdotool windowfocus --sync "$MAIN" key --clearmodifiers alt+F4; }

collector_has() { grep -q "^collector: $1" "$STATE/service.log"; }

zk_map_demo_hosts
"$ZK_WINE_RUN" "$PREFIX" --keep-server >/dev/null 2>&1 || fatal "cannot start the Wine prefix $PREFIX"
SERVER_UP=1
clean_prefix

case "$CASE" in
  install)
    zk_start_service || fatal "the demo service did not start"
    zk_trust_service_ca
    # The top-level windows' X events from before the stub starts: where its window is first shown.
    xev -root -event substructure > "$STATE/xev.log" 2>&1 &
    XEV_PID=$!
    start_stub 1
    shot 1-home
    # The window is shown where it stays (centred), not first somewhere else and then moved there.
    kill "$XEV_PID"; wait "$XEV_PID" 2>/dev/null; XEV_PID=
    moves=$(awk -v w="$(printf '0x%x' "$MAIN")" '
      /^[A-Za-z]+ event,/ { kind = $1 }
      kind == "MapNotify" && $0 ~ ("window " w ",") { mapped = 1 }
      kind == "ConfigureNotify" && $0 ~ ("window " w ", \\(") {
        match($0, /\([-0-9]+,[-0-9]+\)/); pos = substr($0, RSTART, RLENGTH)
        if (mapped && pos != at) print "shown at " at ", then moved to " pos
        if (!mapped) at = pos
      }
      kind == "CreateNotify" && $0 ~ ("window " w ", \\(") {
        match($0, /\([-0-9]+,[-0-9]+\)/); at = substr($0, RSTART, RLENGTH)
      }' "$STATE/xev.log")
    [ -z "$moves" ] || fail "the window jumped after it was shown: $moves"
    grep -q "MapNotify" "$STATE/xev.log" || fail "no window was seen being shown (xev)"
    # The window has the program's icon group (101) when the resource block carries no picture.
    [ "$(zk_log_count "window icon not available")" -eq 0 ] || fail "the stub says its window has no icon"
    zk_click btn_install "$MAIN"
    zk_wait_log "UpdateWindowSate:kWindow_Downloading" 30 || fatal "Install did not start the download"
    shot 2-downloading
    zk_wait_log "UpdateWindowSate:kWindow_Finish" 240 || fatal "the finish page never came"
    sleep 2
    shot 3-finish
    [ -f "$PROGRAMS/Zorkan/Notes/zorkan-notes.exe" ] || fail "the product is not installed"
    [ "$(cat "$PROGRAMS/Zorkan/Notes/domain" 2>/dev/null)" = com_english ] || fail "the installed domain token is not com_english"
    [ -e "$PROGRAMS/zorkan_down/zkstub/zorkan-download.exe" ] && fail "the downloaded installer outlived the install"
    [ -e "$PROGRAMS/zorkan_down/zkstub/temp.progress" ] && fail "the progress file outlived the install"
    # Start Now has the keyboard focus on the finish page.
    xdotool windowfocus --sync "$MAIN" key --clearmodifiers Return
    expect_stub_exit 30 0
    wait_for 60 eval '[ -n "$(zk_windows_of zorkan-notes.exe)" ]' || fail "Start Now showed no product window"
    sleep 1
    shot 4-product
    for event in Downloader_Start_Install Downloader_Installed Installed_Succeed; do
      wait_for 30 collector_has "$event" || fail "the collector never got $event"
    done
    ;;

  unpinned)
    # Another maker's CA and signer (RSA: Wine's WinVerifyTrust takes no ECDSA chain), trusted by the
    # system like the demo CA, and the demo installer signed by that signer.
    (cd "$STATE" &&
      openssl req -x509 -newkey rsa:2048 -sha256 -nodes -keyout other-ca.key -out other-ca.pem -days 30 \
        -subj '/CN=Somebody Else Ltd CA' -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign &&
      openssl req -x509 -newkey rsa:2048 -sha256 -nodes -keyout other.key -out other.pem -days 30 \
        -subj '/CN=Somebody Else Ltd' -CA other-ca.pem -CAkey other-ca.key \
        -addext basicConstraints=critical,CA:FALSE -addext keyUsage=critical,digitalSignature \
        -addext extendedKeyUsage=codeSigning) > "$STATE/pki.log" 2>&1 || fatal "cannot make the other CA"
    bash "$ROOT/scripts/sign-exe.sh" --cert "$STATE/other.pem" --key "$STATE/other.key" \
      "$BUILD_WIN/bin/zkdemo-installer-bin.exe" "$STATE/other-setup.exe" > "$STATE/sign.log" 2>&1 ||
      fatal "cannot sign the installer with the other signer: $(cat "$STATE/sign.log")"
    zk_start_service --installer "$STATE/other-setup.exe" --trust-extra "$STATE/other-ca.pem" ||
      fatal "the demo service did not start"
    grep -qF "$(sed -n 2p "$STATE/other-ca.pem")" "$STATE/trust.pem" || fatal "the other CA is not in the trust store"
    zk_trust_service_ca
    start_stub 1
    zk_click btn_install "$MAIN"
    zk_wait_log "UpdateWindowSate:kWindow_InstallFailed" 240 || fatal "the failure page never came"
    sleep 1
    shot 1-failure-page
    # Refused for the pin alone: the chain to the system's trusted root holds.
    [ "$(zk_log_count "chains to a trusted root, but no key of its chain is pinned")" -ge 1 ] ||
      fail "the log does not say the unpinned signer refused the installer"
    [ "$(zk_log_count "UpdateWindowSate:kWindow_Finish")" -eq 0 ] || fail "the finish page came"
    [ -e "$PROGRAMS/Zorkan/Notes/zorkan-notes.exe" ] && fail "the refused installer ran: the product is installed"
    [ -z "$(prefix_pids zorkan-download.tmp)" ] || fail "the installer's helper runs"
    # The collector hears of the download, never of a successful install.
    wait_for 30 collector_has Downloader_Start_Install || fail "the collector never got Downloader_Start_Install"
    sleep 2
    collector_has Installed_Succeed && fail "the collector got Installed_Succeed"
    ;;

  close)
    # 16 KiB/s a connection: the download takes several seconds.
    zk_start_service --rate 16384 --report "$STATE/report1" || fatal "the demo service did not start"
    zk_trust_service_ca
    start_stub 1
    zk_click btn_install "$MAIN"
    zk_wait_log "UpdateWindowSate:kWindow_Downloading" 30 || fatal "Install did not start the download"
    # Close once the resume data records a good part of the file, so that a download that started
    # again from nothing would be told from one that goes on.
    wait_for 120 recorded_at_least 40 || fatal "the download never got 40 % along (at $(recorded_percent) %)"
    PERCENT=$(recorded_percent)
    request_close
    await_dialog 1-close-question
    # The question stops the download; once it has ended, what the server sent so far is counted, and
    # a new server (the same installer) takes the rest.
    zk_wait_log "HttpDownload,ret" 30 || fatal "the download did not stop while the question was open"
    end_service
    read_report "$STATE/report1"
    SENT_BEFORE=$SENT
    zk_start_service --rate 16384 --report "$STATE/report2" || fatal "the demo service did not start again"
    press alt+n
    zk_wait_log "UpdateWindowSate:kWindow_Finish" 240 || fatal "after No the download did not go on to the end"
    shot 2-finish-after-no
    [ -f "$PROGRAMS/Zorkan/Notes/zorkan-notes.exe" ] || fail "the product is not installed"
    end_service
    read_report "$STATE/report2"
    echo "installer of $SIZE bytes: $SENT_BEFORE sent before the question ($PERCENT % recorded), $SENT after No"
    # Went on from what it had: not the whole file again, and the file about once in all.
    [ "$SENT" -lt "$SIZE" ] || fail "after No the installer was sent again from the start: $SENT of $SIZE bytes"
    [ $((SENT_BEFORE + SENT)) -le $((SIZE + 16 * 64 * 1024)) ] ||
      fail "the installer was sent more than about once: $SENT_BEFORE + $SENT bytes of $SIZE"
    xdotool windowfocus --sync "$MAIN" key --clearmodifiers Return
    expect_stub_exit 30 0
    "$ZK_WINE_RUN" "$PREFIX" --end-server >/dev/null 2>&1
    "$ZK_WINE_RUN" "$PREFIX" --keep-server >/dev/null 2>&1 || fatal "cannot start the Wine prefix again"

    # Again, and Yes: the program ends during the download, nothing is installed or run.
    clean_prefix
    zk_start_service --rate 16384 --report "$STATE/report3" || fatal "the demo service did not start"
    start_stub 2
    zk_click btn_install "$MAIN"
    zk_wait_log "UpdateWindowSate:kWindow_Downloading" 30 || fatal "Install did not start the download"
    sleep 1.5
    request_close
    answer alt+y 3-close-question
    expect_stub_exit 30 0
    [ "$(zk_log_count "UpdateWindowSate:kWindow_Installing")" -eq 0 ] || fail "the installer stage began"
    [ -e "$PROGRAMS/zorkan_down/zkstub/zorkan-download.exe" ] && fail "a downloaded installer is left"
    [ -e "$PROGRAMS/zorkan_down/zkstub/temp.progress" ] && fail "the progress file is left"
    [ -e "$PROGRAMS/Zorkan/Notes/zorkan-notes.exe" ] && fail "the product is installed"
    [ -z "$(prefix_pids zkstub.exe)" ] || fail "a zkstub.exe still runs"
    end_service
    read_report "$STATE/report3"
    [ "$SENT" -lt "$SIZE" ] || fail "the download was not stopped: $SENT of $SIZE bytes sent"
    collector_has Downloader_Installed && fail "the collector heard of an install"
    ;;

  single)
    zk_start_service || fatal "the demo service did not start"
    zk_trust_service_ca
    start_stub 1
    # Another program's window over the stub's, then a second copy: the first window comes forward.
    eval "$(xdotool getwindowgeometry --shell "$MAIN")"
    xmessage -geometry "${WIDTH}x${HEIGHT}+${X}+${Y}" "a window over the stub" &
    COVER_PID=$!
    wait_for 20 eval '[ -n "$(xdotool search --onlyvisible --class Xmessage 2>/dev/null)" ]' || fatal "xmessage shows nothing"
    COVER=$(xdotool search --onlyvisible --class Xmessage | head -n1)
    # Stacking order of the screen's windows, bottom first (XQueryTree's order).
    above() {  # window-a window-b: true when a is drawn over b
      local order
      order=$(xwininfo -root -children | awk '/^ +0x/ { print $1 }')
      local ia ib
      ia=$(echo "$order" | grep -n -x "$(printf '0x%x' "$1")" | cut -d: -f1)
      ib=$(echo "$order" | grep -n -x "$(printf '0x%x' "$2")" | cut -d: -f1)
      [ -n "$ia" ] && [ -n "$ib" ] && [ "$ia" -lt "$ib" ]
    }
    wait_for 10 above "$COVER" "$MAIN" || fatal "the covering window is not over the stub's"
    shot 1-covered
    timeout 120 "$ZK_WINE_RUN" "$PREFIX" "$BUILD_WIN/bin/zkstub.exe" > "$STATE/stub2.out" 2>&1
    rc=$?
    # The program's -1, as Wine hands on its exit code.
    [ "$rc" -eq 255 ] || fail "the second copy ended with status $rc, not 255"
    [ "$(zk_log_count "another copy is running; handing over to it")" -eq 1 ] || fail "the second copy did not hand over"
    wait_for 20 above "$MAIN" "$COVER" || fail "the first window did not come forward"
    sleep 1
    shot 2-forward
    [ "$(zk_windows_of zkstub.exe | wc -l)" -eq 1 ] || fail "more than one zkstub.exe window: $(zk_windows_of zkstub.exe)"
    [ "$(zk_windows_of zkstub.exe)" = "$MAIN" ] || fail "the stub's window changed"
    kill -0 "$STUB_PID" 2>/dev/null || fail "the first copy ended"
    # One zkstub.exe of the prefix runs (the look-up the other cases count on to see none).
    [ "$(prefix_pids zkstub.exe | wc -l)" -eq 1 ] || fail "not one zkstub.exe process: $(prefix_pids zkstub.exe)"
    ;;

  *) echo "unknown case $CASE" >&2; FAILED=1 ;;
esac
finish
