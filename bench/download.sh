#!/usr/bin/env bash
# Download benchmark: zkget (16 connections) against aria2c (-x16 -s16 -k1M) and curl, one after the
# other, from an nginx started here on loopback with its own temporary configuration.
#
#   (a) a 1 GiB file, no limits
#   (b) a 256 MiB file, every connection limited to 4 MiB/s (limit_rate 4m, sndbuf=32k so the first
#       socket buffer cannot escape the limit)
#   (c) a 256 MiB file through zkdelayproxy, which adds 10 ms each way (20 ms per round trip)
#
# For each run: wall seconds, throughput, user+sys CPU seconds per GiB, peak RSS (GNU time -v), and
# the ratios to aria2c. Every downloaded file is checked against the source's SHA-256.
#
# Usage: bench/download.sh [case ...]        cases a b c (default: all)
# Environment: BUILD_DIR (default build-bench: configured and built here when needed),
#              WORK_DIR (default a fresh temporary folder, removed at the end),
#              SIZE_A_MIB (1024), SIZE_BC_MIB (256) to shrink a quick run.
# Addresses: 127.0.9.1 (plain), 127.0.9.2 (rate limited), 127.0.9.3 (delay proxy), port 8080.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
SIZE_A_MIB=${SIZE_A_MIB:-1024}
SIZE_BC_MIB=${SIZE_BC_MIB:-256}
CASES=("$@")
[ ${#CASES[@]} -gt 0 ] || CASES=(a b c)

for tool in nginx aria2c curl /usr/bin/time sha256sum; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZK_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" --target zkget zkdelayproxy >/dev/null
ZKGET=$BUILD_DIR/bin/zkget
PROXY=$BUILD_DIR/bin/zkdelayproxy

OWN_WORK=0
if [ -z "${WORK_DIR:-}" ]; then WORK_DIR=$(mktemp -d /tmp/zk-bench.XXXXXX); OWN_WORK=1; fi
mkdir -p "$WORK_DIR"/{www,out,logs,nginx}
NGINX_PID=""
PROXY_PID=""
cleanup() {
  [ -n "$PROXY_PID" ] && kill "$PROXY_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ "$OWN_WORK" = 1 ]; then rm -rf "$WORK_DIR"; fi
}
trap cleanup EXIT

# ---- files ----
make_file() {  # name, MiB
  local f=$WORK_DIR/www/$1
  [ -f "$f" ] && [ "$(stat -c %s "$f")" -eq $(($2 * 1048576)) ] && return
  head -c $(($2 * 1048576)) /dev/urandom >"$f"
}
make_file big.bin "$SIZE_A_MIB"
make_file mid.bin "$SIZE_BC_MIB"
declare -A SHA
for f in big.bin mid.bin; do SHA[$f]=$(sha256sum "$WORK_DIR/www/$f" | cut -d' ' -f1); done

# ---- nginx ----
cat >"$WORK_DIR/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $WORK_DIR/nginx/nginx.pid;
error_log $WORK_DIR/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log $WORK_DIR/logs/access.log;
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
  server {
    listen 127.0.9.2:8080 sndbuf=32k;
    root $WORK_DIR/www;
    limit_rate 4m;
  }
}
EOF
nginx -c "$WORK_DIR/nginx/nginx.conf" -p "$WORK_DIR/nginx" &
NGINX_PID=$!
"$PROXY" 127.0.9.3 8080 127.0.9.1 8080 10 >"$WORK_DIR/logs/proxy.log" 2>&1 &
PROXY_PID=$!
for _ in $(seq 50); do
  curl -sf -o /dev/null -r 0-0 http://127.0.9.1:8080/mid.bin && curl -sf -o /dev/null -r 0-0 http://127.0.9.3:8080/mid.bin && break
  sleep 0.1
done
for pid in "$NGINX_PID" "$PROXY_PID"; do
  kill -0 "$pid" 2>/dev/null || { echo "bench: nginx or the delay proxy did not start (addresses in use?)" >&2
                                  cat "$WORK_DIR/logs/error.log" "$WORK_DIR/logs/proxy.log" >&2; exit 1; }
done

# ---- one measured run: case, tool, url, file key -> a row in $WORK_DIR/results ----
measure() {
  local case=$1 tool=$2 url=$3 key=$4
  local out=$WORK_DIR/out/$key timing=$WORK_DIR/logs/time-$case-$tool.txt
  rm -f "$out" "$out.tmp" "$out.cfg" "$out.aria2"
  sync
  local cmd
  case $tool in
    zkget) cmd=("$ZKGET" -c 16 "$url" "$out") ;;
    aria2c) cmd=(aria2c -x16 -s16 -k1M --allow-overwrite=true --auto-file-renaming=false --console-log-level=warn
                 --summary-interval=0 --download-result=hide -d "$WORK_DIR/out" -o "$key" "$url") ;;
    curl) cmd=(curl -sS -o "$out" "$url") ;;
  esac
  local start end
  start=$(date +%s.%N)
  if ! XDG_CACHE_HOME=$WORK_DIR/cache /usr/bin/time -v -o "$timing" "${cmd[@]}" >"$WORK_DIR/logs/$case-$tool.log" 2>&1; then
    echo "bench: $tool failed in case $case (see $WORK_DIR/logs/$case-$tool.log)" >&2
    tail -3 "$WORK_DIR/logs/$case-$tool.log" >&2
  fi
  end=$(date +%s.%N)
  local ok=yes
  [ "$(sha256sum "$out" 2>/dev/null | cut -d' ' -f1)" = "${SHA[$key]}" ] || ok=NO
  local user sys rss size
  user=$(awk -F': ' '/User time/ {print $2}' "$timing")
  sys=$(awk -F': ' '/System time/ {print $2}' "$timing")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$timing")
  size=$(stat -c %s "$WORK_DIR/www/$key")
  echo "$case $tool $start $end $user $sys $rss $size $ok" >>"$WORK_DIR/results"
  rm -f "$out" "$out.tmp" "$out.cfg" "$out.aria2"
}

: >"$WORK_DIR/results"
for c in "${CASES[@]}"; do
  case $c in
    a) url=http://127.0.9.1:8080/big.bin key=big.bin ;;
    b) url=http://127.0.9.2:8080/mid.bin key=mid.bin ;;
    c) url=http://127.0.9.3:8080/mid.bin key=mid.bin ;;
    *) echo "bench: unknown case $c" >&2; exit 64 ;;
  esac
  for tool in zkget aria2c curl; do
    echo "bench: case $c, $tool ..." >&2
    measure "$c" "$tool" "$url" "$key"
  done
done

# ---- the table ----
awk '
  {
    secs = $4 - $3; cpu = $5 + $6; gib = $8 / 1073741824
    k = $1 SUBSEP $2
    mibs[k] = $8 / 1048576 / secs; cpug[k] = cpu / gib; rss[k] = $7 / 1024; ok[k] = $9; wall[k] = secs
    order[++n] = k
  }
  END {
    printf "%-4s %-7s %8s %10s %12s %10s %9s %9s %6s\n", "case", "tool", "seconds", "MiB/s", "CPU s/GiB", "peak MiB", "x aria2c", "CPU x a2", "sha"
    for (i = 1; i <= n; i++) {
      k = order[i]; split(k, p, SUBSEP); a = p[1] SUBSEP "aria2c"
      r = (a in mibs && mibs[a] > 0) ? sprintf("%.2f", mibs[k] / mibs[a]) : "-"
      rc = (a in cpug && cpug[a] > 0) ? sprintf("%.2f", cpug[k] / cpug[a]) : "-"
      printf "%-4s %-7s %8.2f %10.1f %12.2f %10.1f %9s %9s %6s\n", p[1], p[2], wall[k], mibs[k], cpug[k], rss[k], r, rc, ok[k]
    }
  }' "$WORK_DIR/results"
echo "targets: (b) zkget >= 57.6 MiB/s (0.9 x 16 x 4 MiB/s) and >= aria2c; (a) zkget CPU s/GiB <= 2 x aria2c; zkget peak <= 32 MiB"
