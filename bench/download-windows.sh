#!/usr/bin/env bash
# The Windows downloader beside the Linux one: zkget.exe (the x86_64 build, WinHTTP transport) under
# 64-bit Wine, zkget on Linux and aria2c (-x16 -s16 -k1M), each with 16 connections, fetching the same
# file from nginx on loopback with no limits (case (a) of bench/download.sh), one after the other.
# Wine's own cost is part of the Windows figure; a gap far beyond it would be ours.
#
# For each tool: wall seconds, throughput, user+sys CPU seconds per GiB of the downloading process
# (GNU time -v; under Wine that is the program's process, not the wine server's), peak RSS, the ratio
# to aria2c, and whether the file's SHA-256 is right. Every run is bounded by RUN_TIMEOUT seconds.
#
# Usage: bench/download-windows.sh
# Environment: BUILD_DIR (default build-bench: the Linux zkget, configured and built here when needed),
#              WIN_BUILD_DIR (default build-win64: zkget.exe, configured with the x86_64 toolchain and
#              built here when needed; its Wine prefix is WIN_BUILD_DIR/wineprefix),
#              SIZE_MIB (1024), REPEAT (1: runs of each tool, taken in turns; the table shows medians),
#              RUN_TIMEOUT (600), TOOLS ("zkget.exe zkget aria2c").
# As root the whole run goes into a network namespace of its own (nginx on 127.0.9.1:8080 there).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
if [ "$(id -u)" -eq 0 ] && [ -z "${ZK_BENCH_NETNS:-}" ] && unshare --net true 2>/dev/null; then
  exec env ZK_BENCH_NETNS=1 unshare --net sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
WIN_BUILD_DIR=${WIN_BUILD_DIR:-$ROOT/build-win64}
SIZE_MIB=${SIZE_MIB:-1024}
REPEAT=${REPEAT:-1}
RUN_TIMEOUT=${RUN_TIMEOUT:-600}
TOOLS=${TOOLS:-"zkget.exe zkget aria2c"}

for tool in nginx aria2c curl /usr/bin/time sha256sum timeout; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZK_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" --target zkget >/dev/null
if [ ! -f "$WIN_BUILD_DIR/build.ninja" ]; then
  cmake -S "$ROOT" -B "$WIN_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw-x86_64.cmake" >/dev/null
fi
cmake --build "$WIN_BUILD_DIR" --target zkget >/dev/null
WINE_RUN=$ROOT/cmake/windows/wine-run.sh
PREFIX=$WIN_BUILD_DIR/wineprefix

WORK_DIR=$(mktemp -d /tmp/zk-bench-win.XXXXXX)
mkdir -p "$WORK_DIR"/{www,out,logs,nginx,cache}
NGINX_PID=""
cleanup() {
  [ -z "$NGINX_PID" ] || kill "$NGINX_PID" 2>/dev/null || true
  "$WINE_RUN" "$PREFIX" --end-server >/dev/null 2>&1 || true
  wait 2>/dev/null || true
  rm -rf "$WORK_DIR"
}
trap cleanup EXIT

head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$WORK_DIR/www/big.bin"
SHA=$(sha256sum "$WORK_DIR/www/big.bin" | cut -d' ' -f1)
SIZE=$(stat -c %s "$WORK_DIR/www/big.bin")

cat >"$WORK_DIR/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $WORK_DIR/nginx/nginx.pid;
error_log $WORK_DIR/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK_DIR/nginx/body;
  proxy_temp_path $WORK_DIR/nginx/proxy;
  fastcgi_temp_path $WORK_DIR/nginx/fastcgi;
  uwsgi_temp_path $WORK_DIR/nginx/uwsgi;
  scgi_temp_path $WORK_DIR/nginx/scgi;
  sendfile on;
  keepalive_requests 100000;
  keepalive_timeout 60s;
  default_type application/octet-stream;
  server {
    listen 127.0.9.1:8080;
    root $WORK_DIR/www;
  }
}
EOF
nginx -c "$WORK_DIR/nginx/nginx.conf" -p "$WORK_DIR/nginx" &
NGINX_PID=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null -r 0-0 http://127.0.9.1:8080/big.bin && break
  sleep 0.05
done
URL=http://127.0.9.1:8080/big.bin

# One wine server for every run (made with the prefix, if new), so that no run pays for starting it.
"$WINE_RUN" "$PREFIX" --keep-server

measure() {  # tool, run -> a row in $WORK_DIR/results
  local tool=$1 run=$2 out=$WORK_DIR/out/big.bin timing=$WORK_DIR/logs/time-$1-$2.txt cmd
  rm -f "$out" "$out.tmp" "$out.cfg" "$out.aria2"
  sync
  case $tool in
    zkget.exe) cmd=("$WINE_RUN" "$PREFIX" "$WIN_BUILD_DIR/bin/zkget.exe" -q -c 16 "$URL" "Z:${out//\//\\}") ;;
    zkget) cmd=("$BUILD_DIR/bin/zkget" -q -c 16 "$URL" "$out") ;;
    aria2c) cmd=(aria2c -x16 -s16 -k1M --allow-overwrite=true --auto-file-renaming=false --console-log-level=warn
                 --summary-interval=0 --download-result=hide -d "$WORK_DIR/out" -o big.bin "$URL") ;;
  esac
  local start end
  start=$(date +%s.%N)
  if ! XDG_CACHE_HOME=$WORK_DIR/cache /usr/bin/time -v -o "$timing" timeout "$RUN_TIMEOUT" "${cmd[@]}" \
      >"$WORK_DIR/logs/$tool-$run.out" 2>&1; then
    echo "bench: $tool failed or timed out" >&2
    tail -3 "$WORK_DIR/logs/$tool-$run.out" >&2
  fi
  end=$(date +%s.%N)
  local ok=yes
  [ "$(sha256sum "$out" 2>/dev/null | cut -d' ' -f1)" = "$SHA" ] || ok=NO
  local user sys rss
  user=$(awk -F': ' '/User time/ {print $2}' "$timing")
  sys=$(awk -F': ' '/System time/ {print $2}' "$timing")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$timing")
  echo "$tool $start $end $user $sys $rss $ok" >>"$WORK_DIR/results"
  rm -f "$out" "$out.tmp" "$out.cfg" "$out.aria2"
}

for run in $(seq "$REPEAT"); do
  for tool in $TOOLS; do measure "$tool" "$run"; done
done

echo "$SIZE_MIB MiB from nginx on loopback, 16 connections, $REPEAT run(s) per tool (medians)"
awk -v size="$SIZE" -v tools="$TOOLS" '
  function median(list, n,   i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (list[j] < list[i]) { t = list[i]; list[i] = list[j]; list[j] = t }
    return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
  }
  { n[$1]++; wall[$1, n[$1]] = $3 - $2; cpu[$1, n[$1]] = ($4 + $5) / (size / 1073741824); rss[$1, n[$1]] = $6 / 1024
    if ($7 != "yes") bad[$1] = 1 }
  END {
    printf "%-10s %9s %10s %12s %10s %9s %s\n", "tool", "wall s", "MiB/s", "CPU s/GiB", "peak MiB", "x aria2c", "bytes"
    split(tools, order, " ")
    for (k = 1; k in order; k++) {
      t = order[k]; if (!(t in n)) continue
      for (i = 1; i <= n[t]; i++) { w[i] = wall[t, i]; c[i] = cpu[t, i]; r[i] = rss[t, i] }
      mw[t] = median(w, n[t]); mc[t] = median(c, n[t]); mr[t] = median(r, n[t])
    }
    for (k = 1; k in order; k++) {
      t = order[k]; if (!(t in n)) continue
      ratio = ("aria2c" in mw) ? sprintf("%.2f", (size / mw[t]) / (size / mw["aria2c"])) : "-"
      printf "%-10s %9.2f %10.1f %12.2f %10.1f %9s %s\n", t, mw[t], size / 1048576 / mw[t], mc[t], mr[t], ratio,
             (t in bad) ? "WRONG" : "right"
    }
  }' "$WORK_DIR/results"
