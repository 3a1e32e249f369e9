#!/usr/bin/env bash
# Start-up benchmark of the stub on a private X server (Xvfb):
#   first frame  milliseconds from starting zkstub to its first painted frame, i.e. to the log line
#                "first frame painted" that the GTK host writes from its draw handler the first time
#                (the log's time stamps have millisecond resolution);
#   CPU ms       user + system CPU time of the stub when its first frame was seen (load-independent);
#   rest RSS     resident memory (VmRSS of /proc/PID/status) after IDLE_SECONDS at rest on the home page.
# Every run starts with empty data, configuration and home folders (the cold first start a user sees:
# the configuration package is unpacked, the log created). Reports each run and the median, minimum
# and maximum of each, against the targets (first frame within 100 ms, at most 70 ms of CPU to it, at
# most 40 MiB resident).
#
# Nothing is served: the stub's feed and analytics requests to the build-setting hosts on loopback are
# refused at once. Run as root, the stub runs as nobody (setpriv) so that it writes only in the
# benchmark's folder; otherwise as the calling user with the same folders.
#
# Usage: bench/startup.sh            the stub of BUILD_DIR (built here when needed)
#        bench/startup.sh --release  the release stub dist/zkstub (built by scripts/release.sh when missing)
#        bench/startup.sh PROGRAM    any built stub, e.g. a copy branded with zkres
# Environment: BUILD_DIR (default build-bench: configured and built here when needed), RUNS (9),
#              IDLE_SECONDS (2), KEEP_WORK=1 keeps the temporary folder (logs) for a look.
# Exit status: 0 when every median meets its target, 1 otherwise, 2 when a run failed.
set -euo pipefail
# As root, the runs happen in a network namespace of their own: an X client looks for its server on
# an abstract socket first, and those belong to the namespace, so another X server on this machine
# that uses the same display number (from a private /tmp) cannot take the stub's connection.
if [ "$(id -u)" = 0 ] && [ -z "${ZK_STARTUP_NETNS:-}" ] && unshare --net true 2>/dev/null; then
  ZK_STARTUP_NETNS=1 exec unshare --net sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
RUNS=${RUNS:-9}
IDLE_SECONDS=${IDLE_SECONDS:-2}
TARGET_FRAME_MS=100
TARGET_CPU_MS=70
TARGET_RSS_KIB=$((40 * 1024))

for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (run scripts/setup.sh)" >&2; exit 2; }
done

STUB=""
case "${1:-}" in
  "") ;;
  --release)
    STUB=$ROOT/dist/zkstub
    [ -x "$STUB" ] || ZK_SKIP_SETUP=1 "$ROOT/scripts/release.sh" >/dev/null
    ;;
  -*) echo "usage: bench/startup.sh [--release | PROGRAM]" >&2; exit 2 ;;
  *) STUB=$1 ;;
esac
if [ -z "$STUB" ]; then
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZK_BUILD_TESTS=OFF >/dev/null
  fi
  cmake --build "$BUILD_DIR" --target zkstub >/dev/null
  STUB=$BUILD_DIR/bin/zkstub
fi
[ -x "$STUB" ] || { echo "bench: no stub at $STUB" >&2; exit 2; }
echo "stub: $STUB; load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

WORK=$(mktemp -d /tmp/zk-startup.XXXXXX)
chmod 755 "$WORK"
# The copy is named zkstub whatever the original's name: the work folder and the application id follow it.
cp "$STUB" "$WORK/zkstub"
XVFB_PID=""
STUB_PID=""
# Ends a process this script started: SIGTERM, and SIGKILL when it is still there after 5 s (a stub
# whose main loop is stuck never takes its SIGTERM handler's turn), so that no wait lasts for ever.
stop() {
  local pid=$1
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  [ -n "$STUB_PID" ] && stop "$STUB_PID"
  [ -n "$XVFB_PID" ] && stop "$XVFB_PID"
  if [ "${KEEP_WORK:-0}" = 1 ]; then echo "work folder kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

# -noreset: the server stays as it is between runs. By default an X server resets whenever its last
# client leaves, here at the end of every run, and a client that connects during that reset can wait
# for ever for the answer to its connection (the next run's stub stuck in XOpenDisplay, about one
# connection in a hundred); with -noreset that never happens.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -ac -noreset 3>"$WORK/display" 2>"$WORK/xvfb.log" &
XVFB_PID=$!
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
[ -s "$WORK/display" ] || { echo "bench: Xvfb did not start" >&2; cat "$WORK/xvfb.log" >&2; exit 2; }
DISPLAY_NAME=":$(head -n1 "$WORK/display")"

RUN_AS=()
if [ "$(id -u)" = 0 ]; then RUN_AS=(setpriv --reuid=65534 --regid=65534 --clear-groups); fi

# Milliseconds since the epoch of a log record's time stamp "YYYY-MM-DD HH:MM:SS,mmm".
stamp_ms() {
  local day=$1 time=$2
  echo $(( $(date -d "$day ${time%,*}" +%s) * 1000 + 10#${time#*,} ))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

CLK_TCK=$(getconf CLK_TCK)
frames=()
cpus=()
rss=()
printf '%-4s %14s %12s %14s\n' run "first frame ms" "CPU ms" "rest RSS KiB"
for run in $(seq "$RUNS"); do
  home=$WORK/run$run
  mkdir -p "$home"/{data,config,home,runtime}
  chmod 700 "$home/runtime"
  [ ${#RUN_AS[@]} -gt 0 ] && chown -R 65534:65534 "$home"
  log=$home/data/zorkan_down/zkstub/Log/zorkan_down.log

  start_ms=$(date +%s%3N)
  env DISPLAY="$DISPLAY_NAME" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" HOME="$home/home" \
    XDG_RUNTIME_DIR="$home/runtime" LANG=en_US.UTF-8 LC_ALL= NO_AT_BRIDGE=1 GDK_BACKEND=x11 \
    DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/zk-startup-bench-bus \
    "${RUN_AS[@]}" "$WORK/zkstub" >"$home/stub.out" 2>&1 &
  STUB_PID=$!

  line=""
  for _ in $(seq 1500); do
    line=$(grep -a -m1 "first frame painted" "$log" 2>/dev/null || true)
    [ -n "$line" ] && break
    kill -0 "$STUB_PID" 2>/dev/null || break
    sleep 0.02
  done
  if [ -z "$line" ]; then
    echo "bench: run $run painted no frame within 30 s" >&2
    cat "$home/stub.out" >&2
    exit 2
  fi
  # CPU time (user + system) the stub has used so far: mostly the way to its first frame, and unlike
  # the wall time hardly changed by other load on the machine.
  ticks=$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$STUB_PID/stat")
  cpu_ms=$(( ticks * 1000 / CLK_TCK ))
  read -r day time _ <<<"$line"
  frame_ms=$(( $(stamp_ms "$day" "$time") - start_ms ))

  xdotool search --sync --onlyvisible --pid "$STUB_PID" >/dev/null 2>&1 </dev/null &
  search=$!
  sleep "$IDLE_SECONDS"
  kill "$search" 2>/dev/null || true
  rss_kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/$STUB_PID/status")
  stop "$STUB_PID"
  STUB_PID=""

  frames+=("$frame_ms")
  cpus+=("$cpu_ms")
  rss+=("$rss_kib")
  printf '%-4s %14s %12s %14s\n' "$run" "$frame_ms" "$cpu_ms" "$rss_kib"
done

f_med=$(printf '%s\n' "${frames[@]}" | median)
f_min=$(printf '%s\n' "${frames[@]}" | sort -n | head -n1)
f_max=$(printf '%s\n' "${frames[@]}" | sort -n | tail -n1)
c_med=$(printf '%s\n' "${cpus[@]}" | median)
c_min=$(printf '%s\n' "${cpus[@]}" | sort -n | head -n1)
c_max=$(printf '%s\n' "${cpus[@]}" | sort -n | tail -n1)
r_med=$(printf '%s\n' "${rss[@]}" | median)
r_min=$(printf '%s\n' "${rss[@]}" | sort -n | head -n1)
r_max=$(printf '%s\n' "${rss[@]}" | sort -n | tail -n1)
verdict() { [ "$1" -le "$2" ] && echo ok || echo OVER; }
echo
printf 'first frame  median %5d ms   min %5d   max %5d   target <= %d ms: %s\n' \
  "$f_med" "$f_min" "$f_max" "$TARGET_FRAME_MS" "$(verdict "$f_med" "$TARGET_FRAME_MS")"
printf 'CPU to frame median %5d ms   min %5d   max %5d   target <= %d ms: %s (user + system; a busy machine stretches the wall time, hardly this)\n' \
  "$c_med" "$c_min" "$c_max" "$TARGET_CPU_MS" "$(verdict "$c_med" "$TARGET_CPU_MS")"
printf 'rest RSS     median %5d KiB  min %5d   max %5d   target <= %d KiB (40 MiB): %s\n' \
  "$r_med" "$r_min" "$r_max" "$TARGET_RSS_KIB" "$(verdict "$r_med" "$TARGET_RSS_KIB")"
echo "load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$f_med" -le "$TARGET_FRAME_MS" ] && [ "$c_med" -le "$TARGET_CPU_MS" ] && [ "$r_med" -le "$TARGET_RSS_KIB" ]
