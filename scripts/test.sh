#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice (a normal build
# and an AddressSanitizer + UndefinedBehaviorSanitizer build), then builds the fuzz targets
# with clang and runs each for a bounded time.
#   FUZZ_SECONDS   seconds per fuzz target (default: a 300 s budget shared by the targets,
#                  10 to 30 s each; 0 skips running them)
#   JOBS           build and test parallelism (default: number of CPUs)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/deps.sh

jobs=${JOBS:-$(nproc)}

# Each stage's heading carries the seconds since the command started, so a slow run shows
# which stage took the time (the stages beside the lab tests count from the same start).
SECONDS=0
stage() { echo "=== $* [${SECONDS} s]"; }

stage layering
python3 scripts/check_layering.py

configure_build() {
  local dir=$1; shift
  stage "build $dir ($*)"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
# Everything but the lab tests, with ctest's parallelism.
test_suite() {
  stage "test $1"
  (cd "$1" && ctest -j "$jobs" -LE lab --output-on-failure --timeout 600)
}
# The lab tests hold real programs to time bounds (output gaps, a path out within seconds).
# Each builds namespaces of its own; the lab's slots let two run at once.
lab_tests() {
  stage "lab tests $1"
  (cd "$1" && ctest -L lab -j "$jobs" --output-on-failure --timeout 600)
  stage "lab tests $1 passed"
}
sanitizer_env() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$@"
}

# Most of a lab test's time is a stream running in real time, so a core it leaves idle is
# worth giving to the next build: each build's lab tests run beside the following stage,
# which is how a shared runner loads them anyway (they are made to hold under a CPU hog on
# every core; scripts/repro_under_load.sh repeats them so). The stage beside writes to its
# own log, shown when both are done, so neither's output interleaves with the other's.
side_pid=""
side_log=""
stop_side() {
  if [ -n "$side_pid" ]; then
    kill -- -"$side_pid" 2>/dev/null || kill "$side_pid" 2>/dev/null || true
    wait "$side_pid" 2>/dev/null || true
  fi
}
trap stop_side EXIT
trap 'exit 130' INT TERM HUP
start_beside() {  # NAME FUNCTION ARGS...
  side_log=$(mktemp "/tmp/corvane-test-$1.XXXXXX")
  shift
  set -m
  ( "$@" ) >"$side_log" 2>&1 &
  side_pid=$!
  set +m
}
finish_beside() {
  local status=0
  wait "$side_pid" || status=$?
  side_pid=""
  cat "$side_log"
  rm -f "$side_log"
  [ "$status" -eq 0 ] || { echo "=== failed (exit $status) in the stage that ran beside the lab tests"; exit "$status"; }
}

# Only the tests: benchmarks are built and run by scripts/bench.sh.
# Test builds point interface discovery at the network lab's DNS responder (tests/lab/lab.sh),
# so a client started inside the lab never addresses a public resolver.
lab_resolver=-DCORVANE_DNS_PROBE_ADDR=10.77.253.53
# Line tables (-g1) are enough for stack traces and cost far less to build than full debug
# information.
normal_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  -DCORVANE_BUILD_BENCH=OFF "$lab_resolver")
sanitizer_flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCORVANE_SANITIZE=ON
  -DCORVANE_BUILD_BENCH=OFF "$lab_resolver")

sanitizer_stage() {
  configure_build build-asan "${sanitizer_flags[@]}"
  sanitizer_env test_suite build-asan
  stage "sanitizer build and suite passed"
}

fuzz_stage() {
  stage "fuzz targets (clang, libFuzzer)"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DCORVANE_FUZZ=ON >/dev/null
  cmake --build build-fuzz -j "$jobs"
  local targets=(build-fuzz/tests/fuzz/*_fuzz)
  # Each target gets its share of one budget, so adding targets does not stretch the run.
  local fuzz_seconds=${FUZZ_SECONDS:-$(( 300 / ${#targets[@]} ))}
  [ -n "${FUZZ_SECONDS:-}" ] || fuzz_seconds=$(( fuzz_seconds < 10 ? 10 : fuzz_seconds > 30 ? 30 : fuzz_seconds ))
  [ "$fuzz_seconds" -gt 0 ] || return 0
  # A fuzzer keeps one core busy, so one runs per core at a time; each one's summary is
  # printed in the targets' order once all are done, and any that failed fails the stage.
  local logs f name corpus seeds i report failed=0 pids=()
  logs=$(mktemp -d /tmp/corvane-fuzz.XXXXXX)
  mkdir -p build-fuzz/artifacts
  for i in "${!targets[@]}"; do
    f=${targets[$i]}
    name=$(basename "$f")
    corpus="build-fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds="$root/tests/fuzz/seeds/$name"
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    ( "$f" -max_total_time="$fuzz_seconds" -max_len=2048 -print_final_stats=1 \
        -artifact_prefix="build-fuzz/artifacts/$name-" "$corpus" \
        $( [ -d "$seeds" ] && echo "$seeds" ) >"$logs/$i.log" 2>&1
      echo $? >"$logs/$i.status" ) &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  for i in "${!targets[@]}"; do
    echo "--- $(basename "${targets[$i]}") for ${fuzz_seconds}s"
    if [ "$(cat "$logs/$i.status" 2>/dev/null)" = 0 ]; then
      tail -n 12 "$logs/$i.log"
    else
      # The whole report from the first error on: where it stopped and the input (in Base64)
      # that makes it stop, so the failure can be replayed from this log alone.
      report=$(awk '/ERROR: |==ERROR|runtime error/ { on = 1 } on && n++ < 80' "$logs/$i.log")
      if [ -n "$report" ]; then echo "$report"; else tail -n 40 "$logs/$i.log"; fi
      echo "--- $(basename "${targets[$i]}") failed"
      failed=1
    fi
  done
  rm -rf "$logs"
  [ "$failed" -eq 0 ] || return 1
  stage "fuzz targets done"
}

configure_build build "${normal_flags[@]}"
test_suite build
start_beside sanitizer sanitizer_stage
lab_tests build
finish_beside
start_beside fuzz fuzz_stage
sanitizer_env lab_tests build-asan
finish_beside
stage "all tests passed"
