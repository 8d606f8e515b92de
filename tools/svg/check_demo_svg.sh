#!/bin/sh
# Renders the example drawing to SVG, checks that the SVG is well-formed XML
# and that rsvg-convert draws it. Usage: check_demo_svg.sh KZVDEMO KZV2SVG DIR
# Exits 77 (skipped) when xmllint or rsvg-convert is not installed.
set -eu
demo=$1 kzv2svg=$2 dir=$3
for tool in xmllint rsvg-convert; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is not installed (packages libxml2-utils, librsvg2-bin); skipping"
    exit 77
  fi
done
mkdir -p "$dir"
"$demo" "$dir/demo.kzv"
"$kzv2svg" "$dir/demo.kzv" -o "$dir/demo.svg"
xmllint --noout "$dir/demo.svg"
rsvg-convert -o "$dir/demo.png" "$dir/demo.svg"
test -s "$dir/demo.png"
echo "rendered $dir/demo.svg to $dir/demo.png"
