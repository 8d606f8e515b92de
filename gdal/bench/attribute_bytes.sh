#!/usr/bin/env bash
# What the fields of Natural Earth (Debian's python3-geopandas ships its
# countries and cities) cost in KZV's attribute records, against FlatGeobuf:
#  - KZV file: ogr2ogr -f KZV with every field (the default) less the same
#    with -lco FIELDS=NONE, plain (COMPRESS=NO) and with the file's own gzip
#    (COMPRESS=YES);
#  - KZV records: the `fields` and `values` records counted record by record
#    (kzv_attribute_bytes), and the same records gzip-compressed on their own;
#  - FlatGeobuf: the file with every field less the file with none (no spatial
#    index in either), plain and after gzip -6.
#   gdal/bench/attribute_bytes.sh [BUILD_DIR]      default: build/release
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
tool=$build/gdal/kzv_attribute_bytes
export GDAL_DRIVER_PATH=$PWD/$build/gdal/plugins
[ -x "$tool" ] && [ -f "$GDAL_DRIVER_PATH/ogr_KZV.so" ] || { echo "build the driver and kzv_attribute_bytes first ($build)" >&2; exit 1; }
ne=/usr/lib/python3/dist-packages/geopandas/datasets
[ -d "$ne" ] || { echo "needs python3-geopandas (Natural Earth)" >&2; exit 1; }
work=$build/gdal/bench/attributes
rm -rf "$work"
mkdir -p "$work"

size() { stat -c %s "$1"; }
gz() { gzip -6 -n -c "$1" | wc -c; }
names=(naturalearth_lowres naturalearth_cities)

printf '%-20s %9s %9s %9s %9s %9s %9s\n' "KZV file" "plain_B" "none_B" "fields_B" "gzip_B" "none_gz_B" "fields_gz_B"
for name in "${names[@]}"; do
  src=$ne/$name/$name.shp
  for c in NO YES; do
    ogr2ogr -f KZV -dsco COMPRESS=$c "$work/$name.$c.kzv" "$src"
    ogr2ogr -f KZV -dsco COMPRESS=$c -lco FIELDS=NONE "$work/$name.$c.none.kzv" "$src"
  done
  p=$(size "$work/$name.NO.kzv") pn=$(size "$work/$name.NO.none.kzv")
  z=$(size "$work/$name.YES.kzv") zn=$(size "$work/$name.YES.none.kzv")
  printf '%-20s %9d %9d %9d %9d %9d %9d\n' "$name" "$p" "$pn" $((p - pn)) "$z" "$zn" $((z - zn))
done
echo
echo "KZV attribute records (gzip_B: the records alone, zlib level 6)"
"$tool" "$ne/naturalearth_lowres/naturalearth_lowres.shp" \
  "$ne/naturalearth_cities/naturalearth_cities.shp"
echo
printf '%-20s %9s %9s %9s %9s\n' "FlatGeobuf" "with_B" "without_B" "fields_B" "fields_gz_B"
for name in "${names[@]}"; do
  src=$ne/$name/$name.shp
  ogr2ogr -f FlatGeobuf -nlt PROMOTE_TO_MULTI -lco SPATIAL_INDEX=NO "$work/$name.fgb" "$src"
  # No field at all: only the geometry column of an SQL selection.
  ogr2ogr -f FlatGeobuf -nlt PROMOTE_TO_MULTI -lco SPATIAL_INDEX=NO -nln "$name" \
    -dialect sqlite -sql "SELECT geometry FROM $name" "$work/$name.none.fgb" "$src"
  with=$(size "$work/$name.fgb") without=$(size "$work/$name.none.fgb")
  printf '%-20s %9d %9d %9d %9d\n' "$name" "$with" "$without" $((with - without)) \
    $(($(gz "$work/$name.fgb") - $(gz "$work/$name.none.fgb")))
done
