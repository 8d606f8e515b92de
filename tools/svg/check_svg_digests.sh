#!/usr/bin/env bash
# kzv2svg writes the same bytes as before for a table of files: the example
# drawings, the decoder's corpus and the viewer's test files. The expected
# SHA-256 of each SVG is in svg_digests.txt beside this script; a change to
# the renderer that changes a picture on purpose updates that table (run
# with --update).
#   check_svg_digests.sh [--update] KZV2SVG EXAMPLES_DIR WORK_DIR
set -euo pipefail
update=0
if [ "${1:-}" = --update ]; then update=1; shift; fi
kzv2svg=$1 examples=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
table=$here/svg_digests.txt
rm -rf "$work"
mkdir -p "$work/in" "$work/out"
"$examples/kzvdemo" "$work/in/demo.kzv" > /dev/null
"$examples/kzvdemo" -p "$work/in/demo-plain.kzv" > /dev/null
for ex in chart regions symbols; do "$examples/kzv$ex" "$work/in/$ex.kzv" > /dev/null; done
"$examples/kzvmap" "$src/examples/data/island.txt" "$work/in/map.kzv" > /dev/null
cp "$src"/fuzz/corpus/decode/*.kzv.gz "$src"/viewer/wasm/tests/data/*.kzv "$work/in/"
(
  cd "$work/in"
  for f in *; do "$kzv2svg" "$f" -o "../out/$f.svg"; done
)
(cd "$work/out" && sha256sum -- *.svg) > "$work/digests.txt"
if [ $update = 1 ]; then
  cp "$work/digests.txt" "$table"
  echo "updated $table"
  exit 0
fi
if ! diff -u "$table" "$work/digests.txt"; then
  echo "FAIL: kzv2svg's output changed for the files above (SVGs in $work/out)" >&2
  exit 1
fi
echo "$(wc -l < "$table") SVGs unchanged"
