#!/usr/bin/env bash
# Runs chosen tests again and again while a CPU hog keeps every core busy, as other programs
# do on a shared CI runner, to bring out a test that fails only under load.
#
#   scripts/repro_under_load.sh REGEX [BUILD_DIR] [RUNS]
#     REGEX      ctest -R expression of the tests to run (e.g. 'Lab\.' for the lab tests)
#     BUILD_DIR  a configured and built build directory (default: build)
#     RUNS       how many times to run them (default: 20)
#   HOG_WORKERS    stress-ng CPU workers (default: one per core, `nproc`); 0 starts none, for
#                  several of these scripts that share one hog started by their caller. With
#                  the kernel's session autogroups on, a hog started in another session has
#                  the weight of one session, not of one busy core per worker, so a shared
#                  hog wants `echo 0 > /proc/sys/kernel/sched_autogroup_enabled` (the script
#                  says so when it sees the autogroups on)
#   CTEST_JOBS     ctest parallelism inside one run (default: 2)
#   KEEP_GOING=0   stop at the first failing run (default: run them all)
#
# Prints one line per run (PASS or FAIL, its time, the failing tests) and a summary; the
# output of every failing run is kept in a directory under /tmp that the summary names.
# Exit status 0 when every run passed. The sanitizer build wants the same ASAN_OPTIONS and
# UBSAN_OPTIONS as scripts/test.sh; they are set here when not set already.
set -euo pipefail

[ $# -ge 1 ] || { sed -n '2,21p' "$0"; exit 2; }
regex=$1
build=${2:-build}
runs=${3:-20}
workers=${HOG_WORKERS:-$(nproc)}
jobs=${CTEST_JOBS:-2}
keep_going=${KEEP_GOING:-1}
[[ "$runs" =~ ^[0-9]+$ ]] && [ "$runs" -ge 1 ] || { echo "repro_under_load.sh: RUNS must be a positive number: '$runs'" >&2; exit 2; }
[ -f "$build/CTestTestfile.cmake" ] || { echo "repro_under_load.sh: $build is not a built build directory" >&2; exit 2; }
command -v stress-ng >/dev/null || { echo "repro_under_load.sh: stress-ng not found (scripts/deps.sh installs it)" >&2; exit 2; }
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

logs=$(mktemp -d /tmp/repro-under-load.XXXXXX)
hog=""
cleanup() {
  if [ -n "$hog" ]; then
    kill "$hog" 2>/dev/null || true
    wait "$hog" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# The hog: one busy worker per core, as long as this script runs.
if [ "$workers" -gt 0 ]; then
  stress-ng --cpu "$workers" --cpu-method all --quiet >/dev/null 2>&1 &
  hog=$!
  sleep 1
  kill -0 "$hog" 2>/dev/null || { echo "repro_under_load.sh: stress-ng did not start" >&2; exit 1; }
fi

if [ "$workers" -eq 0 ] && [ "$(cat /proc/sys/kernel/sched_autogroup_enabled 2>/dev/null || echo 0)" = 1 ]; then
  echo "repro: session autogroups are on: a hog started in another session weighs as one session" \
    "(echo 0 > /proc/sys/kernel/sched_autogroup_enabled makes it weigh as one core per worker)"
fi

count=$(cd "$build" && ctest -N -R "$regex" | sed -n 's/^Total Tests: //p')
[ "${count:-0}" -gt 0 ] || { echo "repro_under_load.sh: no test matches '$regex' in $build" >&2; exit 2; }
echo "repro: $count test(s) matching '$regex' in $build, $runs run(s), $workers CPU hog worker(s), load $(cut -d' ' -f1-3 /proc/loadavg)"

passed=0 failed=0
start_all=$(date +%s)
for ((i = 1; i <= runs; i++)); do
  t0=$(date +%s)
  if (cd "$build" && ctest -R "$regex" -j "$jobs" --output-on-failure --timeout 600) >"$logs/run-$i.log" 2>&1; then
    passed=$((passed + 1))
    printf 'run %3d  PASS  %4ds  load %s\n' "$i" $(($(date +%s) - t0)) "$(cut -d' ' -f1 /proc/loadavg)"
    rm -f "$logs/run-$i.log"
  else
    failed=$((failed + 1))
    failing=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(Failed\|Timeout\|SEGFAULT\|Subprocess aborted\|Exception\).*/\1/p' "$logs/run-$i.log" | tr '\n' ' ')
    printf 'run %3d  FAIL  %4ds  load %s  %s(%s)\n' "$i" $(($(date +%s) - t0)) "$(cut -d' ' -f1 /proc/loadavg)" \
      "$failing" "$logs/run-$i.log"
    [ "$keep_going" = 1 ] || break
  fi
done
echo "repro: $passed passed, $failed failed, $(($(date +%s) - start_all)) s in all"
if [ "$failed" -eq 0 ]; then rm -rf "$logs"; else echo "repro: logs of the failing runs in $logs"; fi
[ "$failed" -eq 0 ]
