"""QGIS opens KZV files through the plugin, shows their features and changes no byte.

    qgis_test.py PLUGIN_DIR KZVDEMO PYTHON_PACKAGE_DIR OGR2OGR WORK_DIR

Three files: the example drawing (KZVDEMO writes it), a matplotlib figure
saved by the package's backend (the package is imported from
PYTHON_PACKAGE_DIR) and a map of Natural Earth written by OGR2OGR. QGIS,
without its GUI, loads every layer of each through its "ogr" provider as a
user's project does: every layer must be valid, hold features and give
the features that GDAL reads from the file opened read-only, each with a geometry, and the attributes of the map must be
those of the source. After the layers are removed and QGIS exits, every
file must have its original bytes.

Exits 77 (skipped) when python3-qgis, the Python package (PYTHON_PACKAGE_DIR
is "none" when it was not built) or the Natural Earth data set is missing.
"""
import hashlib
import os
import shutil
import subprocess
import sys

plugins, kzvdemo, package, ogr2ogr, work = sys.argv[1:6]
NATURAL_EARTH = "/usr/lib/python3/dist-packages/geopandas/datasets/naturalearth_lowres/naturalearth_lowres.shp"
FIELDS = ("pop_est", "continent", "iso_a3")


def skip(why):
    print(f"skipped: {why}")
    sys.exit(77)


# Set before GDAL is loaded, by QGIS or by the osgeo bindings.
os.environ["GDAL_DRIVER_PATH"] = plugins
os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
os.environ["MPLBACKEND"] = "Agg"
if not package or not os.path.isdir(os.path.join(package, "kzvwriter")):
    skip("the Python package kzvwriter was not built")
sys.path.insert(0, package)
try:
    import qgis.core  # noqa: F401  (only whether it is there)
except ImportError as e:
    skip(f"QGIS for Python is not installed (Debian: python3-qgis): {e}")
if not os.path.exists(NATURAL_EARTH):
    skip(f"no Natural Earth data set at {NATURAL_EARTH} (Debian: python3-geopandas)")

import matplotlib.pyplot as plt  # noqa: E402
import kzvwriter.mpl  # noqa: E402,F401  (registers the kzv format)
from osgeo import gdal, ogr  # noqa: E402

gdal.UseExceptions()
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)

# The three files.
drawing = os.path.join(work, "demo.kzv")
subprocess.run([kzvdemo, drawing], check=True, stdout=subprocess.DEVNULL)

figure = os.path.join(work, "figure.kzv")
fig, (left, right) = plt.subplots(1, 2, figsize=(6, 3))
left.plot([1, 3, 2, 4], "o-", label="series")
left.fill_between([0, 1, 2, 3], [0, 1, 0, 2], alpha=0.4)
left.legend()
left.set_title("lines")
right.bar(["a", "b", "c"], [3, 1, 2], color="#3366aa")
right.scatter([0, 1, 2], [1, 2, 1.5], marker="s")
fig.savefig(figure)
plt.close(fig)

countries = os.path.join(work, "countries.kzv")
subprocess.run([ogr2ogr, "-f", "KZV", countries, NATURAL_EARTH], check=True)
files = [drawing, figure, countries]


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def layers_read_only(path):
    """Each layer's name and feature count, as GDAL reads the file read-only."""
    ds = gdal.OpenEx(path, gdal.OF_VECTOR | gdal.OF_READONLY)
    try:
        return {ds.GetLayer(i).GetName(): ds.GetLayer(i).GetFeatureCount() for i in range(ds.GetLayerCount())}
    finally:
        ds = None


def row(values):
    """Attribute values in a comparable form: numbers as floats, the rest as text."""
    return tuple(float(v) if isinstance(v, (int, float)) else str(v) for v in values)


def rows_of_source():
    """The attributes of the map's source, one row a feature, sorted."""
    ds = ogr.Open(NATURAL_EARTH)
    layer = ds.GetLayer(0)
    return layer.GetName(), sorted(row(f.GetField(n) for n in FIELDS) for f in layer)


before = {path: sha256(path) for path in files}
expected = {path: layers_read_only(path) for path in files}
source_layer, source_rows = rows_of_source()
for path in files:
    assert expected[path], f"{path}: GDAL reads no layer"

# QGIS's settings, profile and caches go to the work folder, not the home.
for var, sub in (("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"),
                 ("XDG_RUNTIME_DIR", "runtime")):
    os.environ[var] = os.path.join(work, "qgis", sub)
    os.makedirs(os.environ[var], mode=0o700)

from qgis.core import (QgsApplication, QgsFeatureRequest, QgsProject,  # noqa: E402
                       QgsProviderRegistry, QgsVectorLayer)

app = QgsApplication([], False, os.path.join(work, "qgis", "profile"))
app.initQgis()
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


def load(path):
    """Adds every layer of path to the project; returns them by name."""
    found = {s.name() for s in QgsProviderRegistry.instance().querySublayers(path)}
    check(found == set(expected[path]), f"{path}: QGIS finds layers {sorted(found)}, GDAL {sorted(expected[path])}")
    layers = {}
    for name, count in expected[path].items():
        layer = QgsVectorLayer(f"{path}|layername={name}", name, "ogr")
        if not layer.isValid():
            # QgsError.summary() crashes on an error without messages.
            messages = [m.message() for m in layer.error().messageList()]
            check(False, f"{path}|{name}: not a valid layer {messages}")
            continue
        QgsProject.instance().addMapLayer(layer)
        layers[name] = layer
        shown = layer.featureCount()
        check(count > 0, f"{path}|{name}: GDAL reads no feature")
        check(shown == count, f"{path}|{name}: QGIS counts {shown} features, GDAL reads {count}")
        features = list(layer.getFeatures())
        check(len(features) == count, f"{path}|{name}: QGIS gives {len(features)} features of {count}")
        empty = sum(1 for f in features if not f.hasGeometry() or f.geometry().isEmpty())
        check(empty == 0, f"{path}|{name}: {empty} of {len(features)} features have no geometry")
    return layers


loaded = {path: load(path) for path in files}

# The map keeps the attributes of its source.
map_layer = loaded[countries].get(source_layer)
if check(map_layer is not None, f"{countries}: no layer {source_layer}"):
    names = map_layer.fields().names()
    if check(all(n in names for n in FIELDS), f"{countries}|{source_layer}: fields {names}, not all of {FIELDS}"):
        request = QgsFeatureRequest().setFlags(QgsFeatureRequest.NoGeometry)
        rows = sorted(row(f[n] for n in FIELDS) for f in map_layer.getFeatures(request))
        differ = [(a, b) for a, b in zip(rows, source_rows) if a != b]
        check(rows == source_rows, f"{countries}|{source_layer}: {len(rows)} rows of attributes for "
              f"{len(source_rows)} in the source, {len(differ)} differ, first {differ[:1]} (QGIS, source)")

# The project owns the layers and deletes them.
del loaded, map_layer
QgsProject.instance().removeAllMapLayers()
QgsProject.instance().clear()
app.exitQgis()

for path in files:
    check(sha256(path) == before[path], f"{path}: changed by QGIS")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"QGIS read {sum(len(e) for e in expected.values())} layers of {len(files)} files and changed no byte")
