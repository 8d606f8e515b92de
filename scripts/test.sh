#!/usr/bin/env bash
# Builds everything with the release preset and runs the whole test suite,
# after installing the Debian packages it needs (scripts/deps.sh; while
# another install holds the package lock, it waits for it).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
kzv_need_packages "${KZV_BASE_PACKAGES[@]}" "${KZV_INTEGRATION_PACKAGES[@]}" librsvg2-bin libxml2-utils \
  libclang-rt-14-dev
# The npm packages of the viewer's browser test, from the committed lockfile.
[ -d viewer/node_modules/puppeteer-core ] || bash scripts/viewer-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
ctest --preset release
