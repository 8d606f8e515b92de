#!/usr/bin/env bash
# The WebAssembly decoder decodes a table of files to the same scene as the
# native build: the example drawing (plain and gzip), the examples, the
# decoder's corpus, a matplotlib figure and a map written by the GDAL driver,
# and damaged copies of them (errors compared too).
#   scene_test.sh MODULE.js KZVSCENE KZVDUMP WORK_DIR [KZVDEMO]
set -euo pipefail
module=$1 kzvscene=$2 kzvdump=$3 work=$4 demo=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../../.." && pwd)
rm -rf "$work"
mkdir -p "$work"
files=()
if [ -n "$demo" ]; then
  "$demo" "$work/demo.kzv" > /dev/null
  "$demo" -p "$work/demo-plain.kzv" > /dev/null
  files+=("$work/demo.kzv" "$work/demo-plain.kzv")
  # Damaged: cut short, a record's code made undefined (the code of a Line
  # record, found in kzvdump's listing), a gzip stream cut short.
  head -c 1500 "$work/demo-plain.kzv" > "$work/demo-cut.kzv"
  cp "$work/demo-plain.kzv" "$work/demo-flip.kzv"
  at=$("$kzvdump" "$work/demo-plain.kzv" | awk '$2 == "Line" && ++n == 3 { print $1 }')
  printf '\x7f' | dd of="$work/demo-flip.kzv" bs=1 seek="$at" conv=notrunc status=none
  head -c 600 "$work/demo.kzv" > "$work/demo-cut.kzv.gz"
  # Two gzip members one after another are one file; bytes after the last
  # member are damage.
  head -c 5000 "$work/demo-plain.kzv" | gzip -c > "$work/demo-members.kzv"
  tail -c +5001 "$work/demo-plain.kzv" | gzip -c >> "$work/demo-members.kzv"
  { cat "$work/demo.kzv"; printf 'junk'; } > "$work/demo-junk.kzv"
  files+=("$work/demo-cut.kzv" "$work/demo-flip.kzv" "$work/demo-members.kzv"
          "gzerror:$work/demo-cut.kzv.gz" "gzerror:$work/demo-junk.kzv")
fi
files+=("$here"/data/*.kzv "$src"/fuzz/corpus/decode/*.kzv.gz)
"${KZV_NODE:-node}" "$here/compare.mjs" "$module" "$kzvscene" "${files[@]}"
