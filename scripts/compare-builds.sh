#!/bin/bash
# Writes the same drawings with two builds of the shared library and
# compares every byte and every call's result: the check that a speed-up
# changed nothing.
#
#   scripts/compare-builds.sh BASE_LIBDIR NEW_LIBDIR [BUILD_DIR]
#
# BASE_LIBDIR and NEW_LIBDIR hold libkzvwriter.so.1 of each build (for
# example a worktree of an earlier commit built with the release preset:
# <tree>/build/release/srcwriter). BUILD_DIR (default build/release) has the
# programs that drive them: kzv_diffrun (3000 random call sequences) and
# bench_e2e (every benchmark data set at 10^4 and 10^6 vertices).
set -euo pipefail
base=$1
new=$2
build=${3:-build/release}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for side in base new; do
  lib=$base
  [ "$side" = new ] && lib=$new
  mkdir -p "$work/$side/e2e"
  LD_LIBRARY_PATH=$lib "$build/bench/kzv_diffrun" 3000 "$work/$side" > "$work/$side.results"
  KZV_BENCH_KEEP="$work/$side/e2e" LD_LIBRARY_PATH=$lib "$build/bench/bench_e2e" \
    --benchmark_filter='Kzv/.*/(10000|1000000)/' --benchmark_min_time=0.01 > /dev/null 2>&1
done
cmp "$work/base.results" "$work/new.results"
diff -r -q "$work/base" "$work/new"
echo "same results and bytes: $(find "$work/new" -type f | wc -l) files"
