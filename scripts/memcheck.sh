#!/usr/bin/env bash
# Runs the whole test suite under valgrind memcheck (ctest -T memcheck) on a
# build without sanitizers. Any invalid read or write, use of uninitialised
# memory, invalid free or leak (definite, indirect or possible) fails the
# test it happens in. Programs the tests start are checked as well, except
# system tools; scripts/memcheck.supp holds the reports that belong to the
# test harness. KZV_MEMCHECK_BUILD_DIR overrides the build folder
# (default build/memcheck); KZV_MEMCHECK_JOBS the tests run at once.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
kzv_need_packages "${KZV_BASE_PACKAGES[@]}" valgrind librsvg2-bin libxml2-utils
dir=${KZV_MEMCHECK_BUILD_DIR:-build/memcheck}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKZV_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)"
# nouserintercepts: a test's own operator new (test_opt_nomem refuses
# allocations with one) stays in force instead of valgrind's.
options="--leak-check=full --show-leak-kinds=definite,indirect,possible"
options+=" --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=97 --num-callers=40"
options+=" --soname-synonyms=somalloc=nouserintercepts --suppressions=$PWD/scripts/memcheck.supp"
options+=" --trace-children=yes --trace-children-skip=/usr/*,/bin/*"
ctest --test-dir "$dir" -T memcheck -j "${KZV_MEMCHECK_JOBS:-8}" --output-on-failure \
  --overwrite MemoryCheckCommand="$(command -v valgrind)" \
  --overwrite "MemoryCheckCommandOptions=$options"
