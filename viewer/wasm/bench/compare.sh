#!/usr/bin/env bash
# Before and after: the benchmark's files (made by run.sh) decoded in the
# same run by an earlier build and this one, natively and in headless
# Chromium, ROUNDS rounds taking turns; prints the best of each over the
# rounds and the speed (native / Chromium) of every round. Not a test.
#   viewer/wasm/bench/compare.sh OLD_STATIC_DIR OLD_KZVSCENE [BUILD_DIR] [ROUNDS]
# OLD_STATIC_DIR holds the earlier kzvdecoder.js, kzvdecoder.wasm and
# worker.js; OLD_KZVSCENE the earlier kzvscene.
set -euo pipefail
src=$(cd "$(dirname "$0")/../../.." && pwd)
old_static=$(cd "$1" && pwd)
old_scene=$2
build=$(cd "${3:-$src/build/release}" && pwd)
rounds=${4:-5}
w=$build/viewer/wasm/bench
files=("$w"/million.kzv "$w"/figure.kzv "$w"/map.kzv "$w"/million.plain.kzv "$w"/figure.plain.kzv "$w"/map.plain.kzv)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for _ in $(seq "$rounds"); do
  for f in "${files[@]}"; do "$old_scene" --bench 20 "$f"; done >> "$out/native_before"
  for f in "${files[@]}"; do "$build/tools/scene/kzvscene" --bench 20 "$f"; done >> "$out/native_after"
  /usr/bin/python3 "$src/viewer/wasm/bench/browser_bench.py" "$old_static" 20 "${files[@]}" >> "$out/before"
  /usr/bin/python3 "$src/viewer/wasm/bench/browser_bench.py" "$src/viewer/static" 20 "${files[@]}" >> "$out/after"
done
OUT=$out /usr/bin/python3 - <<'PY'
import json, os
def rows(name):
    out = {}
    for line in open(os.path.join(os.environ["OUT"], name)):
        if line.strip():
            r = json.loads(line)
            out.setdefault(os.path.basename(r["file"]), []).append(r)
    return out
nb, na, b, a = rows("native_before"), rows("native_after"), rows("before"), rows("after")
best = lambda rs, k="best_ms": min(r[k] for r in rs)
print("| file | bytes | native before ms | native after ms | Chromium before ms | before speed | Chromium after ms | after speed | after via worker ms |")
print("|---|---|---|---|---|---|---|---|---|")
for f in nb:
    x, y = best(nb[f]), best(na[f])
    print(f"| {f} | {nb[f][0]['bytes']} | {x:.1f} | {y:.1f} | {best(b[f]):.1f} | {x / best(b[f]):.2f} | "
          f"{best(a[f]):.1f} | {y / best(a[f]):.2f} | {best(a[f], 'worker_ms'):.1f} |")
print("\n| file | before | after |\n|---|---|---|")
for f in nb:
    speed = lambda n, m: " ".join(f"{p['best_ms'] / q['best_ms']:.2f}" for p, q in zip(n, m))
    print(f"| {f} | {speed(nb[f], b[f])} | {speed(na[f], a[f])} |")
PY
