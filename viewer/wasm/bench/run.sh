#!/usr/bin/env bash
# The decoder benchmark: the same files decoded to the viewer's scene by the
# native build (kzvscene --bench), by the WebAssembly module in Node and in
# headless Chromium, as the files are (gzip) and as plain streams. Not a
# test: prints a table of best times (milliseconds)
# and the ratio native/WebAssembly (1 = as fast as native).
#   viewer/wasm/bench/run.sh [BUILD_DIR] [RUNS]     (default build/release, 20)
set -euo pipefail
src=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(cd "${1:-$src/build/release}" && pwd)
runs=${2:-20}
work=$build/viewer/wasm/bench
mkdir -p "$work"
PYTHONPATH=$build/python GDAL_DRIVER_PATH=$build/gdal/plugins \
  /usr/bin/python3 "$src/viewer/wasm/bench/make_inputs.py" "$work"
files=("$work"/million.kzv "$work"/figure.kzv)
[ -f "$work/map.kzv" ] && files+=("$work/map.kzv")
# The same drawings as plain streams: the decoders without the inflating
# (zlib natively, the host's DecompressionStream in WebAssembly).
for f in "${files[@]}"; do
  plain=${f%.kzv}.plain.kzv
  gzip -dc < "$f" > "$plain" 2>/dev/null || cp "$f" "$plain"
  files+=("$plain")
done
native=$(for f in "${files[@]}"; do "$build/tools/scene/kzvscene" --bench "$runs" "$f"; done)
node=$(node "$src/viewer/wasm/bench/node_bench.mjs" "$build/viewer/wasm/kzvdecoder.js" "$runs" "${files[@]}")
browser=""
if command -v chromium > /dev/null; then
  browser=$(/usr/bin/python3 "$src/viewer/wasm/bench/browser_bench.py" "$src/viewer/static" "$runs" "${files[@]}")
fi
NATIVE=$native NODE=$node BROWSER=$browser /usr/bin/python3 - <<'PY'
import json, os
def rows(name):
    return {os.path.basename(r["file"]): r for r in map(json.loads, filter(None, os.environ[name].splitlines()))}
native, node, browser = rows("NATIVE"), rows("NODE"), rows("BROWSER")
print("| file | bytes | vertices | native ms | Node ms | Node/native speed | Chromium ms | Chromium/native speed | Chromium via worker ms |")
print("|---|---|---|---|---|---|---|---|---|")
for f, n in native.items():
    o, b = node.get(f), browser.get(f)
    cell = lambda r, k: f"{r[k]:.1f}" if r else "-"
    speed = lambda r: f"{n['best_ms'] / r['best_ms']:.2f}" if r else "-"
    print(f"| {f} | {n['bytes']} | {n['points']} | {n['best_ms']:.1f} | {cell(o, 'best_ms')} | {speed(o)} | "
          f"{cell(b, 'best_ms')} | {speed(b)} | {cell(b, 'worker_ms')} |")
PY
