#!/usr/bin/env bash
# Download benchmark: zkget (16 connections) against aria2c (-x16 -s16 -k1M) and curl, one after the
# other, on loopback. nginx serves the files; zknetem (tools/zknetem) sits in front of it to emulate a
# network path, started afresh for every run so that its buckets and connection count start clean.
#
#   (a) a 1 GiB file from nginx, no limits
#   (b) a 256 MiB file, every connection limited to 4 MiB/s (token bucket per connection)
#   (c) a 256 MiB file over a 100 Mbit/s link shared by all connections, 40 ms round trip
#   (d) a 64 MiB file from an HTTP/1.1 server that never sends a Connection header (zkbenchserve)
#   (e) a 256 MiB file, 4 MiB/s per connection, but the second connection gets a tenth of that
#   (f) a 256 MiB file through the emulator with 40 ms round trip and no bandwidth cap
#   (g) as (f), with 2 % of the connections reset mid-body: of the connections that carry 4 MiB, the
#       first of a run and every 50th after it is reset there (curl resumes with --retry -C -)
#
# Case (f) is also compared with its ideal time: the file's size at the speed of the emulator itself
# (one curl stream through it without added latency, measured once before the case) plus four round
# trips (connection, first request, a re-request, the last bytes' way).
#
# For each tool and case: wall seconds, throughput, user+sys CPU seconds per GiB, peak RSS (GNU time
# -v), the ratios to aria2c and, in (g), the connections the emulator reset; then the targets with
# met/missed: throughput at least the best of aria2c and curl, CPU per GiB at most aria2c's, peak
# RSS at most 32 MiB in every case, plus (b) 57.6 MiB/s and (f) 1.2 x its ideal time. Every
# downloaded file is checked against the source's SHA-256. Every run is bounded by RUN_TIMEOUT seconds.
#
# Usage: bench/download.sh [case ...]        cases a b c d e f g (default: all)
# Environment: BUILD_DIR (default build-bench: configured and built here when needed),
#              ZKGET (default $BUILD_DIR/bin/zkget: another build's zkget to compare),
#              BASELINE (a second zkget, e.g. an earlier build's, measured in the same run as the
#              tool "base": before and after side by side; its rows are not checked against targets),
#              WORK_DIR (default a fresh temporary folder, removed at the end),
#              SIZE_A_MIB (1024), SIZE_BCE_MIB (256: also f, g), SIZE_D_MIB (64) to shrink a quick run,
#              RUN_TIMEOUT (300), TOOLS ("zkget aria2c curl": a subset for a quick re-run),
#              REPEAT (1): runs of each tool per case, taken in turns; the table shows medians.
# Addresses: 127.0.9.1 (nginx), 127.0.9.2 (zknetem), 127.0.9.4 (zkbenchserve), port 8080.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
SIZE_A_MIB=${SIZE_A_MIB:-1024}
SIZE_BCE_MIB=${SIZE_BCE_MIB:-256}
SIZE_D_MIB=${SIZE_D_MIB:-64}
RUN_TIMEOUT=${RUN_TIMEOUT:-300}
CASES=("$@")
[ ${#CASES[@]} -gt 0 ] || CASES=(a b c d e f g)

for tool in nginx aria2c curl /usr/bin/time sha256sum timeout; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZK_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" --target zkget zknetem zkbenchserve >/dev/null
ZKGET=${ZKGET:-$BUILD_DIR/bin/zkget}
NETEM=$BUILD_DIR/bin/zknetem
BENCHSERVE=$BUILD_DIR/bin/zkbenchserve

OWN_WORK=0
if [ -z "${WORK_DIR:-}" ]; then WORK_DIR=$(mktemp -d /tmp/zk-bench.XXXXXX); OWN_WORK=1; fi
mkdir -p "$WORK_DIR"/{www,out,logs,nginx}
NGINX_PID=""
SERVE_PID=""
NETEM_PID=""
cleanup() {
  for pid in $NETEM_PID $SERVE_PID $NGINX_PID; do kill "$pid" 2>/dev/null || true; done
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
declare -A SHA
need_file() {  # name, MiB
  make_file "$1" "$2"
  SHA[$1]=$(sha256sum "$WORK_DIR/www/$1" | cut -d' ' -f1)
}
for c in "${CASES[@]}"; do
  case $c in
    a) need_file big.bin "$SIZE_A_MIB" ;;
    b|c|e|f|g) need_file mid.bin "$SIZE_BCE_MIB" ;;
    d) need_file small.bin "$SIZE_D_MIB" ;;
    *) echo "bench: unknown case $c" >&2; exit 64 ;;
  esac
done

# ---- servers ----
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
}
EOF
wait_for() {  # url, pid, name
  for _ in $(seq 100); do
    curl -sf -o /dev/null -r 0-0 "$1" && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.05
  done
  echo "bench: $3 did not start (address in use?)" >&2
  cat "$WORK_DIR/logs/"*.log >&2 || true
  exit 1
}
nginx -c "$WORK_DIR/nginx/nginx.conf" -p "$WORK_DIR/nginx" &
NGINX_PID=$!
wait_for "http://127.0.9.1:8080/$(ls "$WORK_DIR/www" | head -1)" "$NGINX_PID" nginx
"$BENCHSERVE" 127.0.9.4 8080 "$WORK_DIR/www" >"$WORK_DIR/logs/benchserve.log" 2>&1 &
SERVE_PID=$!
wait_for "http://127.0.9.4:8080/$(ls "$WORK_DIR/www" | head -1)" "$SERVE_PID" zkbenchserve

# The emulated path of a case, started for one run (its first connection is the readiness probe,
# so the emulator is told to count it: --slow 3 is the run's second connection).
start_netem() {  # case
  local args=()
  case $1 in
    b) args=(--conn-rate 4m) ;;
    c) args=(--link-rate 12500000 --rtt 40) ;;
    e) args=(--conn-rate 4m --slow 3) ;;
    f) args=(--rtt 40) ;;
    g) args=(--rtt 40 --reset-every 50 --reset-after 4m) ;;
    calibrate) args=() ;;
    *) return 0 ;;
  esac
  "$NETEM" "${args[@]}" 127.0.9.2 8080 127.0.9.1 8080 >"$WORK_DIR/logs/netem-$1.log" 2>&1 &
  NETEM_PID=$!
  wait_for http://127.0.9.2:8080/mid.bin "$NETEM_PID" zknetem
}
stop_netem() {
  if [ -n "$NETEM_PID" ]; then kill "$NETEM_PID" 2>/dev/null || true; wait "$NETEM_PID" 2>/dev/null || true; fi
  NETEM_PID=""
}

# ---- one measured run: case, tool, url, file key -> a row in $WORK_DIR/results ----
measure() {
  local case=$1 tool=$2 url=$3 key=$4
  local out=$WORK_DIR/out/$key timing=$WORK_DIR/logs/time-$case-$tool.txt
  rm -f "$out" "$out.tmp" "$out.cfg" "$out.aria2"
  sync
  local cmd
  case $tool in
    zkget) cmd=("$ZKGET" -c 16 "$url" "$out") ;;
    base) cmd=("$BASELINE" -c 16 "$url" "$out") ;;
    aria2c) cmd=(aria2c -x16 -s16 -k1M --allow-overwrite=true --auto-file-renaming=false --console-log-level=warn
                 --summary-interval=0 --download-result=hide -d "$WORK_DIR/out" -o "$key" "$url") ;;
    curl) cmd=(curl -sS -o "$out" "$url")
          # A reset connection: curl tries again and goes on from what it has.
          [ "$case" = g ] && cmd=(curl -sS --retry 10 --retry-delay 0 --retry-all-errors -C - -o "$out" "$url") ;;
  esac
  start_netem "$case"
  local start end
  start=$(date +%s.%N)
  if ! XDG_CACHE_HOME=$WORK_DIR/cache /usr/bin/time -v -o "$timing" timeout "$RUN_TIMEOUT" "${cmd[@]}" \
      >"$WORK_DIR/logs/$case-$tool.out" 2>&1; then
    echo "bench: $tool failed or timed out in case $case" >&2
    tail -3 "$WORK_DIR/logs/$case-$tool.out" >&2
  fi
  end=$(date +%s.%N)
  stop_netem
  if [ -f "$WORK_DIR/logs/netem-$case.log" ]; then
    grep -c ' reset after ' "$WORK_DIR/logs/netem-$case.log" >"$WORK_DIR/logs/resets-$case-$tool.txt" || true
  fi
  local ok=yes
  [ "$(sha256sum "$out" 2>/dev/null | cut -d' ' -f1)" = "${SHA[$key]}" ] || ok=NO
  local user sys rss size
  user=$(awk -F': ' '/User time/ {print $2}' "$timing")
  sys=$(awk -F': ' '/System time/ {print $2}' "$timing")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$timing")
  size=$(stat -c %s "$WORK_DIR/www/$key")
  local resets=-
  [ -f "$WORK_DIR/logs/resets-$case-$tool.txt" ] && resets=$(cat "$WORK_DIR/logs/resets-$case-$tool.txt")
  echo "$case $tool $start $end $user $sys $rss $size $ok $resets" >>"$WORK_DIR/results"
  rm -f "$out" "$out.tmp" "$out.cfg" "$out.aria2"
}

# The speed of the emulator itself for the ideal time of case (f): one curl stream through it without
# added latency.
calibrate() {
  start_netem calibrate
  local t0 t1
  t0=$(date +%s.%N)
  curl -sS -o /dev/null http://127.0.9.2:8080/mid.bin || true
  t1=$(date +%s.%N)
  stop_netem
  echo "f link $t0 $t1 0 0 0 $(stat -c %s "$WORK_DIR/www/mid.bin") yes -" >>"$WORK_DIR/results"
}

echo "bench: load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; zkget = $ZKGET" >&2
: >"$WORK_DIR/results"
for c in "${CASES[@]}"; do
  case $c in
    a) url=http://127.0.9.1:8080/big.bin key=big.bin ;;
    b|c|e|f|g) url=http://127.0.9.2:8080/mid.bin key=mid.bin ;;
    d) url=http://127.0.9.4:8080/small.bin key=small.bin ;;
  esac
  [ "$c" = f ] && calibrate
  # Repeats go round the tools, so that a burst of load elsewhere does not hit one tool only.
  for rep in $(seq "${REPEAT:-1}"); do
    for tool in ${TOOLS:-${BASELINE:+base} zkget aria2c curl}; do
      echo "bench: case $c, $tool (run $rep) ..." >&2
      measure "$c" "$tool" "$url" "$key"
    done
  done
done

# ---- the table and the targets (medians over the repeats) ----
echo "load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
awk '
  function median(list,   v, m, i, j, t) {
    m = split(list, v, " ")
    for (i = 2; i <= m; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return (m % 2) ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
  }
  {
    k = $1 SUBSEP $2
    if (!(k in runs)) { order[++n] = k; if (!($1 in seen)) { seen[$1] = 1; cases[++nc] = $1 } }
    runs[k]++
    ws[k] = ws[k] " " ($4 - $3); cs[k] = cs[k] " " ($5 + $6); rs[k] = rs[k] " " $7; size[k] = $8
    if ($9 != "yes") bad[k] = 1
    if ($10 != "-") resets[k] = resets[k] (resets[k] == "" ? "" : ",") $10
  }
  function verdict(good) { return good ? "met" : "MISSED" }
  END {
    for (i = 1; i <= n; i++) {
      k = order[i]
      wall[k] = median(ws[k]); mibs[k] = size[k] / 1048576 / wall[k]
      cpug[k] = median(cs[k]) / (size[k] / 1073741824); rss[k] = median(rs[k]) / 1024
    }
    printf "%-4s %-7s %4s %8s %10s %12s %10s %9s %9s %6s %7s\n", "case", "tool", "runs", "seconds", "MiB/s", "CPU s/GiB",
           "peak MiB", "x aria2c", "CPU x a2", "sha", "resets"
    for (i = 1; i <= n; i++) {
      k = order[i]; split(k, p, SUBSEP); a = p[1] SUBSEP "aria2c"
      if (p[2] == "link") {
        printf "%-4s %-7s %4d %8.2f %10.1f   (the emulator without added latency: one curl stream)\n", p[1], p[2], runs[k], wall[k], mibs[k]
        continue
      }
      r = (a in mibs && mibs[a] > 0) ? sprintf("%.2f", mibs[k] / mibs[a]) : "-"
      rc = (a in cpug && cpug[a] > 0) ? sprintf("%.2f", cpug[k] / cpug[a]) : "-"
      printf "%-4s %-7s %4d %8.2f %10.1f %12.2f %10.1f %9s %9s %6s %7s\n", p[1], p[2], runs[k], wall[k], mibs[k], cpug[k],
             rss[k], r, rc, (k in bad) ? "NO" : "yes", (k in resets) ? resets[k] : "-"
    }
    print "targets:"
    for (j = 1; j <= nc; j++) {
      c = cases[j]; z = c SUBSEP "zkget"; a = c SUBSEP "aria2c"; u = c SUBSEP "curl"; l = c SUBSEP "link"
      if (!(z in mibs)) continue
      best = ""; bestName = ""
      if (a in mibs) { best = mibs[a]; bestName = "aria2c" }
      if ((u in mibs) && (best == "" || mibs[u] > best)) { best = mibs[u]; bestName = "curl" }
      if (best != "")
        printf "  (%s) throughput >= best peer (%s %.1f MiB/s): %.1f MiB/s = %.2f x  %s\n", c, bestName, best, mibs[z],
               mibs[z] / best, verdict(mibs[z] >= best)
      if (c == "b")
        printf "  (b) throughput >= 57.6 MiB/s (0.9 x 16 x 4 MiB/s): %.1f  %s\n", mibs[z], verdict(mibs[z] >= 57.6)
      if (a in cpug)
        printf "  (%s) CPU s/GiB <= aria2c: %.2f / %.2f = %.2f x  %s\n", c, cpug[z], cpug[a], cpug[z] / cpug[a],
               verdict(cpug[z] <= cpug[a])
      if (c == "f" && (l in wall)) {
        ideal = wall[l] + 4 * 0.040
        printf "  (f) time <= 1.2 x ideal (%.2f s at the emulator speed of %.0f MiB/s + 4 round trips = %.2f s): %.2f s = %.2f x  %s\n",
               wall[l], mibs[l], ideal, wall[z], wall[z] / ideal, verdict(wall[z] <= 1.2 * ideal)
      }
      printf "  (%s) peak RSS <= 32 MiB: %.1f MiB  %s\n", c, rss[z], verdict(rss[z] <= 32)
      if (z in bad) printf "  (%s) zkget file: SHA-256 MISMATCH or missing\n", c
    }
  }' "$WORK_DIR/results"
