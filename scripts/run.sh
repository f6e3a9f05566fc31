#!/usr/bin/env bash
# Installs what is missing, builds both programs and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target corvane-client corvane-server
./build/server/corvane-server --version
./build/client/corvane-client --version
