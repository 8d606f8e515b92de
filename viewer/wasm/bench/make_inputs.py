"""Writes the benchmark's input files into a folder:

    million.kzv  10^6 vertices: 1000 polylines of 1000 vertices
    figure.kzv   a matplotlib figure (image, bars with hatching, lines,
                 texts, scatter markers, filled areas), 4 panels
    map.kzv      a map written by the GDAL driver: 2500 polygons with
                 attributes and holes, 200 roads, 500 towns (if ogr2ogr and
                 the driver are found; GDAL_DRIVER_PATH names the plugin)

    /usr/bin/python3 make_inputs.py OUTPUT_FOLDER
(with the build's python/ folder on PYTHONPATH)
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

import kzvwriter


def million(path):
    rng = np.random.default_rng(1)
    with kzvwriter.File(path, world=(0, 0, 1000, 1000), size_mm=(200, 200)) as f:
        f.begin_layer("lines")
        x = np.linspace(0, 1000, 1000)
        for k in range(1000):
            y = k + np.cumsum(rng.normal(0, 0.3, 1000))
            f.polyline(np.column_stack((x, y)))


def figure(path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    rng = np.random.default_rng(2)
    fig, axs = plt.subplots(2, 2, figsize=(8, 6))
    axs[0, 0].imshow(rng.random((40, 60)), cmap="viridis")
    axs[0, 1].bar(range(20), rng.random(20), hatch="//", color="C1")
    t = np.linspace(0, 20, 2000)
    axs[1, 0].plot(t, np.sin(t), "--", lw=2)
    axs[1, 0].plot(t, np.cos(t) * np.exp(-t / 10))
    axs[1, 0].text(10, 0.5, "rotated", rotation=30, ha="center")
    axs[1, 1].fill_between(range(50), rng.random(50), alpha=0.4)
    axs[1, 1].scatter(rng.random(2000) * 50, rng.random(2000), marker="^", s=5)
    fig.suptitle("Benchmark figure")
    fig.savefig(path)
    plt.close(fig)


def gdal_map(path):
    rng = np.random.default_rng(3)
    crs = {"type": "name", "properties": {"name": "urn:ogc:def:crs:EPSG::25832"}}
    regions, roads, towns = [], [], []
    for i in range(50):
        for j in range(50):
            x0, y0 = 500000 + i * 1000.0, 5500000 + j * 1000.0
            ring = [[x0, y0], [x0 + 1000, y0], [x0 + 1000, y0 + 1000], [x0, y0 + 1000], [x0, y0]]
            coords = [ring]
            if (i * 7 + j) % 5 == 0:
                coords.append([[x0 + 300, y0 + 300], [x0 + 300, y0 + 600], [x0 + 600, y0 + 600],
                               [x0 + 600, y0 + 300], [x0 + 300, y0 + 300]])
            regions.append({"type": "Feature", "properties": {"NAME": f"region {i}-{j}", "pop": i * 1000 + j,
                                                               "area": 1.0e6, "since": "1990-01-01"},
                            "geometry": {"type": "Polygon", "coordinates": coords}})
    for k in range(200):
        pts = np.column_stack((500000 + rng.uniform(0, 50000, 40), 5500000 + rng.uniform(0, 50000, 40)))
        roads.append({"type": "Feature", "properties": {"NAME": f"road {k}", "lanes": int(k % 4 + 1)},
                      "geometry": {"type": "LineString", "coordinates": pts.tolist()}})
    for k in range(500):
        towns.append({"type": "Feature", "properties": {"NAME": f"town {k}"},
                      "geometry": {"type": "Point", "coordinates": [500000 + rng.uniform(0, 50000),
                                                                     5500000 + rng.uniform(0, 50000)]}})
    with tempfile.TemporaryDirectory() as tmp:
        gpkg = os.path.join(tmp, "map.gpkg")
        for n, (name, feats) in enumerate((("regions", regions), ("roads", roads), ("towns", towns))):
            src = os.path.join(tmp, name + ".geojson")
            with open(src, "w") as f:
                json.dump({"type": "FeatureCollection", "crs": crs, "features": feats}, f)
            subprocess.run(["ogr2ogr"] + (["-append"] if n else []) + ["-f", "GPKG", gpkg, src, "-nln", name],
                           check=True)
        subprocess.run(["ogr2ogr", "-f", "KZV", path, gpkg], check=True)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    million(os.path.join(out, "million.kzv"))
    figure(os.path.join(out, "figure.kzv"))
    try:
        gdal_map(os.path.join(out, "map.kzv"))
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"no GDAL map: {e}", file=sys.stderr)


if __name__ == "__main__":
    main()
