#!/usr/bin/env bash
# Whole-program benchmark of the KZV driver against GDAL's own formats:
# ogr2ogr from one GeoPackage of about 10^6 vertices in polygons with shared
# borders (fixed seed) to KZV with and without topology, FlatGeobuf, GeoJSON
# and MVT. Prints wall time, output bytes and peak memory (maximum resident
# set size) of each, the best of REPEAT runs.
#   gdal/bench/run.sh [BUILD_DIR] [REPEAT]      defaults: build/release, 5
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
repeat=${2:-5}
export GDAL_DRIVER_PATH=$PWD/$build/gdal/plugins
[ -f "$GDAL_DRIVER_PATH/ogr_KZV.so" ] || { echo "build the driver first ($build)" >&2; exit 1; }
work=$build/gdal/bench
rm -rf "$work"
mkdir -p "$work"

vertices=$(/usr/bin/python3 gdal/bench/make_regions.py "$work/regions.geojson" 100 25)
ogr2ogr -f GPKG "$work/regions.gpkg" "$work/regions.geojson"
rm "$work/regions.geojson"
echo "input: $vertices vertices in $(ogrinfo -so -al "$work/regions.gpkg" | sed -n 's/Feature Count: //p') polygons"

run() {  # name, output, ogr2ogr arguments...
  local name=$1 out=$2
  shift 2
  local best_t="" best_m=""
  for _ in $(seq "$repeat"); do
    rm -rf "$out"
    local t0 t1
    t0=$(date +%s%N)
    /usr/bin/time -f '%M' -o "$work/time.txt" ogr2ogr "$@" "$out" "$work/regions.gpkg"
    t1=$(date +%s%N)
    t=$(awk "BEGIN{printf \"%.3f\", ($t1 - $t0) / 1e9}")
    read -r m < "$work/time.txt"
    if [ -z "$best_t" ] || awk "BEGIN{exit !($t < $best_t)}"; then best_t=$t; fi
    if [ -z "$best_m" ] || [ "$m" -lt "$best_m" ]; then best_m=$m; fi
  done
  local bytes
  bytes=$(du -sb "$out" | cut -f1)
  printf '%-22s %8.3f s %12d bytes %8d KiB\n' "$name" "$best_t" "$bytes" "$best_m"
}

printf '%-22s %10s %18s %12s\n' format time "output" "peak RSS"
run "KZV, topology" "$work/topo.kzv" -f KZV
run "KZV, no topology" "$work/plain.kzv" -f KZV -lco TOPOLOGY=NO
run "FlatGeobuf" "$work/out.fgb" -f FlatGeobuf
run "GeoJSON" "$work/out.geojson" -f GeoJSON
run "MVT (zoom 0-5)" "$work/out.mvt" -f MVT -dsco MAXZOOM=5
"$build/tools/kzvdump" --strict "$work/topo.kzv" > /dev/null && echo "topo.kzv passes kzvdump --strict"
