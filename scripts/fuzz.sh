#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/*.cpp) with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/, then runs each for SECONDS (default 60) on a copy of
# its seed corpus (fuzz/corpus/<name>/). Exits non-zero when any target reports a crash, a leak, a
# sanitizer finding, a failed property or an input that runs too long; the input that did it is
# kept in build-fuzz/artifacts/<name>/.
# Usage: scripts/fuzz.sh [SECONDS]        TARGETS="bencode png" limits the run to those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECONDS_PER_TARGET=${1:-60}
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
JOBS=${JOBS:-$(nproc)}

[ -n "${ZK_SKIP_SETUP:-}" ] || bash scripts/setup.sh

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_SANITIZE=fuzzer \
  -DZK_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target zk_fuzz_targets

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp:print_suppressions=0"

if [ -n "${TARGETS:-}" ]; then
  read -r -a names <<<"$TARGETS"
else
  names=()
  for f in fuzz/*.cpp; do names+=("$(basename "$f" .cpp)"); done
fi

status=0
summary=()
for name in "${names[@]}"; do
  bin="$BUILD/bin/fuzz_$name"
  [ -x "$bin" ] || { echo "fuzz: no target $name" >&2; exit 2; }
  work="$BUILD/corpus/$name"
  artifacts="$BUILD/artifacts/$name"
  mkdir -p "$work" "$artifacts"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  log="$BUILD/logs/$name.log"
  mkdir -p "$(dirname "$log")"
  echo "fuzz: $name for ${SECONDS_PER_TARGET}s"
  rc=0
  # New inputs go to the working corpus only; the seeds in the tree stay as they are.
  "$bin" -max_total_time="$SECONDS_PER_TARGET" -timeout=25 -rss_limit_mb=2560 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" "${seeds[@]}" >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$rc" -ne 0 ]; then
    status=1
    echo "fuzz: $name FAILED (exit $rc); its log: $log" >&2
    grep -E "ERROR: |runtime error|property failed|SUMMARY|Test unit written" "$log" | head -20 >&2 || true
    summary+=("$name: FAILED after ${runs:-?} runs")
  else
    summary+=("$name: ${runs:-?} runs in ${SECONDS_PER_TARGET}s, corpus $(ls "$work" | wc -l) inputs")
  fi
done

printf 'fuzz: %s\n' "${summary[@]}"
exit $status
