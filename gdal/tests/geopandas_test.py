"""geopandas to KZV and back, through fiona and the KZV plugin.

    geopandas_test.py PLUGIN_DIR KZVDUMP WORK_DIR

Exits 77 (skipped) when geopandas is not installed.
"""
import os
import shutil
import subprocess
import sys

plugins, kzvdump, work = sys.argv[1:4]
os.environ["GDAL_DRIVER_PATH"] = plugins
try:
    import fiona
    import geopandas
    from shapely.geometry import Point, Polygon
except ImportError as e:
    print(f"skipped: {e}")
    sys.exit(77)

shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
path = os.path.join(work, "regions.kzv")

# fiona keeps a table of the drivers it lets write.
fiona.supported_drivers["KZV"] = "rw"
gdf = geopandas.GeoDataFrame(
    {"name": ["west", "east", "town"]},
    geometry=[
        Polygon([(0, 0), (10, 0), (10, 10), (0, 10)]),
        Polygon([(10, 0), (20, 0), (20, 10), (10, 10)]),
        Point(5, 5),
    ],
    crs="EPSG:32633",
)
gdf.to_file(path, driver="KZV")
subprocess.run([kzvdump, "--strict", path], check=True, stdout=subprocess.DEVNULL)

back = geopandas.read_file(path)
assert list(back["name"]) == ["west", "east", "town"], list(back["name"])
assert back.crs is not None and back.crs.to_epsg() == 32633, back.crs
# Vertices within half a grid cell: the box is 32766 units over 20 metres.
half = 20 / 32766 / 2 * 1.0001
for a, b in zip(gdf.geometry, back.geometry):
    assert a.geom_type == b.geom_type, (a.geom_type, b.geom_type)
    assert a.hausdorff_distance(b) <= half, (a.wkt, b.wkt)
print("geopandas round trip passed")
