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

echo "=== layering"
python3 scripts/check_layering.py

run_suite() {
  local dir=$1; shift
  echo "=== build $dir ($*)"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== test $dir"
  (cd "$dir" && ctest -j "$jobs" -LE lab --output-on-failure --timeout 600)
  # The lab tests come last and on their own: they hold real programs to time bounds (output
  # gaps, a path out within seconds), and the rest of this suite running beside them would
  # only be load they measure. They share the lab, so they run one at a time anyway.
  echo "=== lab tests $dir"
  (cd "$dir" && ctest -L lab --output-on-failure --timeout 600)
}

# Only the tests: benchmarks are built and run by scripts/bench.sh.
# Test builds point interface discovery at the network lab's DNS responder (tests/lab/lab.sh),
# so a client started inside the lab never addresses a public resolver.
lab_resolver=-DCORVANE_DNS_PROBE_ADDR=10.77.253.53
# Line tables (-g1) are enough for stack traces and cost far less to build than full debug
# information.
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DCORVANE_BUILD_BENCH=OFF "$lab_resolver"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCORVANE_SANITIZE=ON \
  -DCORVANE_BUILD_BENCH=OFF "$lab_resolver"

echo "=== fuzz targets (clang, libFuzzer)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DCORVANE_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$jobs"
targets=(build-fuzz/tests/fuzz/*_fuzz)
# Each target gets its share of one budget, so adding targets does not stretch the run.
fuzz_seconds=${FUZZ_SECONDS:-$(( 300 / ${#targets[@]} ))}
[ -n "${FUZZ_SECONDS:-}" ] || fuzz_seconds=$(( fuzz_seconds < 10 ? 10 : fuzz_seconds > 30 ? 30 : fuzz_seconds ))
if [ "$fuzz_seconds" -gt 0 ]; then
  for f in "${targets[@]}"; do
    name=$(basename "$f")
    corpus="build-fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds="$root/tests/fuzz/seeds/$name"
    echo "--- $name for ${fuzz_seconds}s"
    "$f" -max_total_time="$fuzz_seconds" -max_len=2048 -print_final_stats=1 "$corpus" \
      $( [ -d "$seeds" ] && echo "$seeds" ) 2>&1 | tail -n 12
  done
fi
echo "=== all tests passed"
