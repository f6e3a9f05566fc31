#!/usr/bin/env bash
# RaptorQ codec speed, T = 1104, one core: our codec (bench/fec_rq_bench.cpp: encoding with
# the plan cache warm and cold, decoding from repair symbols only and with losses, and the
# decode failure rate at K and K + 1 symbols over 10,000 random trials), then the npm package
# `raptorq` (an independent WebAssembly codec) for the same K and T.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j "${JOBS:-3}" --target fec_rq_bench
taskset -c 0 build-bench/bench/fec_rq_bench "$@"
taskset -c 0 node tests/tools/rq_peer.js bench
