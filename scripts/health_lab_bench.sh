#!/usr/bin/env bash
# Figures of path supervision in the network lab: runs the HealthLab tests (real client and
# server, three links with delay and 1 % loss) several times and gathers what they measure
# for a link lost one way (its data blackholed, the server's replies still arriving) and a
# link lost both ways:
#   - how long after the loss the link left the dispatch (demoted or removed),
#   - how long after the loss the last data went into the link,
#   - the longest gap in the server's output around the loss (its jitter buffer is 400 ms).
#
#   scripts/health_lab_bench.sh [BUILD_DIR] [RUNS]     (as root; default: build, 5 runs)
#
# Prints every run's "[ bench ]" lines, then per figure the minimum, median and maximum.
set -euo pipefail

build=${1:-build}
runs=${2:-5}
bin=$build/tests/corvane_integration_tests
[ -x "$bin" ] || { echo "health_lab_bench.sh: $bin not built" >&2; exit 2; }
[[ "$runs" =~ ^[0-9]+$ ]] && [ "$runs" -ge 1 ] || { echo "health_lab_bench.sh: RUNS must be a positive number" >&2; exit 2; }

lines=$(mktemp /tmp/health-lab-bench.XXXXXX)
trap 'rm -f "$lines"' EXIT
for ((run = 1; run <= runs; run++)); do
  if ! out=$("$bin" --gtest_filter='HealthLab.*' 2>&1); then
    echo "run $run: a test failed" >&2
    echo "$out" | grep -E '^\[  FAILED|Failure' >&2 || true
  fi
  echo "$out" | grep '^\[ bench \]' | tee -a "$lines"
done

stats() {  # LABEL REGEX: min / median / max of the number that REGEX's group 1 captures
  local label=$1 re=$2
  sed -nE "s/.*$re.*/\\1/p" "$lines" | sort -n | awk -v l="$label" '
    { v[NR] = $1 }
    END { if (NR == 0) { printf "%-52s no samples\n", l; exit }
          printf "%-52s min %7.0f  median %7.0f  max %7.0f ms  (%d runs)\n", l, v[1], v[int((NR + 1) / 2)], v[NR], NR }'
}
echo
stats "(a) one way: out of the dispatch" '\(a\).*out of the dispatch after ([0-9.]+) ms'
stats "(a) one way: last data into the link" '\(a\).*last data into the link after ([0-9.]+) ms'
stats "(a) one way: longest output gap" '\(a\).*longest output gap ([0-9.]+) ms'
stats "(b) both ways: removed" '\(b\) two-way.*removed after ([0-9.]+) ms'
stats "(b) both ways: last data into the link" '\(b\) two-way.*last data into the link after ([0-9.]+) ms'
stats "(b) both ways: longest output gap" '\(b\) two-way.*longest output gap ([0-9.]+) ms'
stats "(d) last link left: longest output gap" '\(d\).*longest output gap ([0-9.]+) ms'
