#!/usr/bin/env bash
# Installs the npm packages of the viewer's browser tests and benchmark
# (viewer/package.json) exactly as viewer/package-lock.json lists them, and
# npm itself (Debian) when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
command -v npm >/dev/null 2>&1 || kzv_need_packages npm
(cd viewer && npm ci --no-audit --no-fund --loglevel=error)
