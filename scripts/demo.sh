#!/usr/bin/env bash
# The main job: builds the library, its tools and the example program with the
# release preset, writes the example drawing demo.kzv, prints its statistics
# and renders it to demo.svg (and demo.png when rsvg-convert is installed).
# Output goes to build/release/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
kzv_need_packages "${KZV_BASE_PACKAGES[@]}"

# Only what the job runs is built; the configuration is left as the test
# script expects it.
cmake --preset release -DKZV_BUILD_TOOLS=ON -DKZV_BUILD_EXAMPLES=ON >/dev/null
cmake --build --preset release -j "$(nproc)" --target kzvwriter kzvdump kzv2svg kzvdemo

bin=build/release
out=$bin/demo
if [ ! -x "$bin/examples/kzvdemo" ]; then
  echo "The example program $bin/examples/kzvdemo was not built (examples/demo.c missing?)" >&2
  exit 1
fi
mkdir -p "$out"

echo "== Writing $out/demo.kzv"
"$bin/examples/kzvdemo" "$out/demo.kzv"

echo "== kzvdump --stats $out/demo.kzv"
"$bin/tools/kzvdump" --stats "$out/demo.kzv"

echo "== Rendering $out/demo.svg"
"$bin/tools/kzv2svg" "$out/demo.kzv" -o "$out/demo.svg"

png=""
if command -v rsvg-convert >/dev/null 2>&1; then
  rsvg-convert -w 800 -o "$out/demo.png" "$out/demo.svg"
  png="$out/demo.png"
else
  echo "(rsvg-convert is not installed: no PNG; install librsvg2-bin for one)"
fi

echo
echo "Library:  $bin/srcwriter/libkzvwriter.so"
echo "Drawing:  $out/demo.kzv"
echo "SVG:      $out/demo.svg"
[ -n "$png" ] && echo "PNG:      $png"
exit 0
