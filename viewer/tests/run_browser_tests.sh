#!/usr/bin/env bash
# The viewer in headless Chromium: makes the files (make_fixtures.py), then
# runs browser_test.mjs against kzvview. Exits 77 (skipped) when Chromium,
# node, the npm packages or the WebAssembly decoder are missing.
#   run_browser_tests.sh KZV2SVG KZVDEMO|none PYTHON_DIR|none PLUGIN_DIR|none WORK [KZVTILES|none]
set -euo pipefail
kzv2svg=$1 demo=$2 python_dir=$3 plugins=$4 work=$5 kzvtiles=${6:-none}
here=$(cd "$(dirname "$0")" && pwd)
viewer=$(dirname "$here")
skip() { echo "skipped: $*"; exit 77; }
[ -x /usr/bin/chromium ] || skip "no /usr/bin/chromium (Debian: chromium)"
command -v node >/dev/null || skip "no node (Debian: nodejs)"
[ -d "$viewer/node_modules/puppeteer-core" ] || skip "no npm packages in viewer/ (run scripts/viewer-deps.sh)"
[ -f "$viewer/static/kzvdecoder.wasm" ] || skip "no WebAssembly decoder in viewer/static"
/usr/bin/python3 -c 'import aiohttp' 2>/dev/null || skip "no aiohttp (Debian: python3-aiohttp)"

rm -rf "$work"
mkdir -p "$work"
args=("$work/files" --kzv2svg "$kzv2svg")
[ "$demo" = none ] || args+=(--kzvdemo "$demo")
[ "$python_dir" = none ] || args+=(--python-dir "$python_dir")
if [ "$plugins" != none ] && command -v ogr2ogr >/dev/null; then
  args+=(--ogr2ogr "$(command -v ogr2ogr)" --plugins "$plugins")
  [ "$kzvtiles" = none ] || args+=(--kzvtiles "$kzvtiles")
fi
/usr/bin/python3 "$here/make_fixtures.py" "${args[@]}" 2>"$work/fixtures.log" || { cat "$work/fixtures.log"; exit 1; }
exec node "$here/browser_test.mjs" --kzvview "$viewer/kzvview" --cases "$work/files/cases.json" --work "$work"
