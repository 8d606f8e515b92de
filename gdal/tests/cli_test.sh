#!/usr/bin/env bash
# The plugin from the command line: GDAL finds it on GDAL_DRIVER_PATH, lists
# it, converts with ogr2ogr (with -progress), refuses or overwrites an
# existing target as asked, and reads back what it wrote.
#   cli_test.sh PLUGIN_DIR KZVDUMP WORK_DIR
set -euo pipefail
plugins=$1 kzvdump=$2 work=$3
export GDAL_DRIVER_PATH=$plugins
rm -rf "$work"
mkdir -p "$work"
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

ogrinfo --formats | grep -q '^  KZV -vector- (rw' || fail "ogrinfo --formats does not list KZV as a vector driver that creates and opens"
formats=$(ogrinfo --format KZV)
for opt in RESOLUTION WORLD SIZE_MM COMPRESS QUANTIZE BACKGROUND TOPOLOGY NAME_FIELD LABEL_FIELD VISIBLE STYLE; do
  grep -q "name=\"$opt\".*description=" <<<"$formats" || fail "ogrinfo --format KZV does not describe $opt"
done

cat > regions.geojson <<'JSON'
{"type":"FeatureCollection","crs":{"type":"name","properties":{"name":"urn:ogc:def:crs:EPSG::25832"}},"features":[
{"type":"Feature","properties":{"NAME":"west","pop":10},"geometry":{"type":"Polygon","coordinates":[[[500000,5500000],[501000,5500000],[501200,5500500],[501000,5501000],[500000,5501000],[500000,5500000]]]}},
{"type":"Feature","properties":{"NAME":"east","pop":20},"geometry":{"type":"Polygon","coordinates":[[[501000,5501000],[501200,5500500],[501000,5500000],[502000,5500000],[502000,5501000],[501000,5501000]]]}}
]}
JSON
ogr2ogr -f GPKG regions.gpkg regions.geojson

progress=$(ogr2ogr -progress -f KZV regions.kzv regions.gpkg)
grep -q '100 - done' <<<"$progress" || fail "no progress shown: $progress"
"$kzvdump" --strict regions.kzv > dump.txt || fail "kzvdump --strict rejects the file"
[ "$(grep -c ' SetEdge ' dump.txt)" -eq 3 ] || fail "expected 3 edges: $(grep ' SetEdge ' dump.txt)"
grep -q 'Extension parameter="crs" value="EPSG:25832"' dump.txt || fail "no CRS extension"

info=$(ogrinfo -al regions.kzv)
grep -q 'Feature Count: 2' <<<"$info" || fail "feature count: $info"
# The source's fields come back under their own names and types (NAME also
# names the objects).
grep -q 'NAME (String) = west' <<<"$info" || fail "names not read back"
grep -q 'pop (Integer64) = 10' <<<"$info" || grep -q 'pop (Integer) = 10' <<<"$info" || fail "fields not read back: $info"
grep -q 'ID\["EPSG",25832\]' <<<"$info" || fail "CRS not read back"

# An existing target: a file that is not KZV is never removed; with
# -overwrite GDAL replaces a KZV file.
echo "not a drawing" > other.kzv
if ogr2ogr -f KZV other.kzv regions.gpkg 2>err.txt; then fail "an existing target was overwritten"; fi
[ "$(cat other.kzv)" = "not a drawing" ] || fail "the existing target was changed"
ogr2ogr -overwrite -f KZV regions.kzv regions.geojson 2>err.txt || fail "-overwrite: $(cat err.txt)"
"$kzvdump" --strict regions.kzv > /dev/null

# An unreadable source: GDAL's own message, no output.
if ogr2ogr -f KZV missing.kzv does-not-exist.gpkg 2>err.txt; then fail "a missing source succeeded"; fi
grep -q 'does-not-exist.gpkg' err.txt || fail "no message naming the source: $(cat err.txt)"
[ ! -e missing.kzv ] || fail "output left behind"

# And back into a GeoPackage.
ogr2ogr -f GPKG back.gpkg regions.kzv
[ "$(ogrinfo -so -al back.gpkg | grep -c 'Feature Count: 2')" -eq 1 ] || fail "round trip to GeoPackage"
ls -A | grep -q '^\.' && fail "temporary files left behind: $(ls -A | grep '^\.')"
echo "cli tests passed"
