#!/usr/bin/env bash
# What the fields of Natural Earth (Debian's python3-geopandas ships its
# countries and cities) cost in KZV's attribute records, against FlatGeobuf:
#  - KZV: the `fields` and `values` records of every field, as the driver
#    writes them, counted record by record (kzv_attribute_bytes), plain and
#    gzip-compressed on their own;
#  - FlatGeobuf: the file with every field less the file with none (no spatial
#    index in either), plain and gzip-compressed (gzip -6).
#   gdal/bench/attribute_bytes.sh [BUILD_DIR]      default: build/release
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
tool=$build/gdal/kzv_attribute_bytes
[ -x "$tool" ] || { echo "build kzv_attribute_bytes first ($build)" >&2; exit 1; }
ne=/usr/lib/python3/dist-packages/geopandas/datasets
[ -d "$ne" ] || { echo "needs python3-geopandas (Natural Earth)" >&2; exit 1; }
work=$build/gdal/bench/attributes
rm -rf "$work"
mkdir -p "$work"

gz() { gzip -6 -n -c "$1" | wc -c; }

printf '%-20s %9s %9s %9s %9s\n' "FlatGeobuf" "with_B" "without_B" "fields_B" "fields_gz_B"
for name in naturalearth_lowres naturalearth_cities; do
  src=$ne/$name/$name.shp
  ogr2ogr -f FlatGeobuf -nlt PROMOTE_TO_MULTI -lco SPATIAL_INDEX=NO "$work/$name.fgb" "$src"
  # No field at all: only the geometry column of an SQL selection.
  ogr2ogr -f FlatGeobuf -nlt PROMOTE_TO_MULTI -lco SPATIAL_INDEX=NO -nln "$name" \
    -dialect sqlite -sql "SELECT geometry FROM $name" "$work/$name.none.fgb" "$src"
  with=$(stat -c %s "$work/$name.fgb")
  without=$(stat -c %s "$work/$name.none.fgb")
  printf '%-20s %9d %9d %9d %9d\n' "$name" "$with" "$without" $((with - without)) \
    $(($(gz "$work/$name.fgb") - $(gz "$work/$name.none.fgb")))
done
echo
echo "KZV attribute records"
"$tool" "$ne/naturalearth_lowres/naturalearth_lowres.shp" "$ne/naturalearth_cities/naturalearth_cities.shp"
