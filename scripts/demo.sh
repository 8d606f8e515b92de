#!/usr/bin/env bash
# Builds the library and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
kzv_need_packages "${KZV_BASE_PACKAGES[@]}"
cmake --preset release -DKZV_BUILD_TESTS=OFF -DKZV_BUILD_BENCH=OFF >/dev/null
cmake --build --preset release -j "$(nproc)"
echo "Built build/release/srcwriter/libkzvwriter.so"
