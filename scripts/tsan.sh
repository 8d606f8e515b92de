#!/usr/bin/env bash
# Builds the library, the tools and the test suite with ThreadSanitizer (the
# tsan preset) and runs the whole suite; any reported data race fails it.
# KZV_TSAN_BUILD_DIR overrides the build folder (default build/tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
kzv_need_packages "${KZV_BASE_PACKAGES[@]}" libtsan2 librsvg2-bin libxml2-utils
dir=${KZV_TSAN_BUILD_DIR:-build/tsan}
cmake --preset tsan -B "$dir" >/dev/null
cmake --build "$dir" -j "$(nproc)"
# As the tsan test preset sets it, so that a different folder runs the same.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
ctest --test-dir "$dir" --output-on-failure -j 8
