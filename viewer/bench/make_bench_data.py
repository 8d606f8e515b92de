#!/usr/bin/python3
"""Writes the viewer benchmark's files with the Python package.

    PYTHONPATH=build/release/python /usr/bin/python3 viewer/bench/make_bench_data.py OUT [--kzvtiles PATH]

OUT/lines.kzv     10^6 vertices: 1000 polylines of 1010 vertices (random
                  walks) in 10 layers, each polyline a named object
OUT/coverage/     a tile folder (z/x/y.kzv, metadata.json) of a whole-country
                  coverage: parcels of 1 km (Web Mercator) over the box of
                  Germany, zooms 0 to 10, each parcel filled and bordered; at
                  zooms where a tile would hold more than 64 x 64 parcels the
                  parcels are merged to 1/64 of the tile
OUT/coverage.pmtiles  with --kzvtiles: the tiler's own tile set (zooms 0 to
                  10) of a coverage of 300 x 400 parcels with jittered
                  shared corners over the same box (OUT/parcels.geojson)
"""

import argparse
import json
import math
import os
import subprocess

import numpy as np

import kzvwriter

EARTH = 20037508.342789244
LON0, LAT0, LON1, LAT1 = 5.87, 47.27, 15.04, 55.06
MAXZOOM = 10
CELL = 1000.0


def merc(lon, lat):
    return lon * EARTH / 180, math.log(math.tan((90 + lat) * math.pi / 360)) * EARTH / math.pi


def lines(path):
    rng = np.random.default_rng(1)
    with kzvwriter.File(path, world=(0, 0, 10000, 10000), size_mm=(200, 200), background="#ffffff") as f:
        for layer in range(10):
            f.begin_layer(f"layer {layer}")
            f.set_line_color(((layer * 70) % 256, (layer * 130) % 200, (layer * 40 + 90) % 256))
            for k in range(100):
                steps = rng.normal(0, 12, size=(1010, 2))
                start = rng.uniform(1000, 9000, size=2)
                walk = np.abs(start + np.cumsum(steps, axis=0)) % 20000
                xy = 10000 - np.abs(10000 - walk)  # reflected at the edges of the box
                with f.object(f"walk {layer}.{k}"):
                    f.polyline(xy)


def coverage(folder):
    x0, y0 = merc(LON0, LAT0)
    x1, y1 = merc(LON1, LAT1)
    tiles = 0
    for z in range(MAXZOOM + 1):
        size = 2 * EARTH / (1 << z)
        cell = max(CELL, size / 64)
        tx0, tx1 = int((x0 + EARTH) // size), int((x1 + EARTH) // size)
        ty0, ty1 = int((EARTH - y1) // size), int((EARTH - y0) // size)
        for tx in range(tx0, tx1 + 1):
            for ty in range(ty0, ty1 + 1):
                sx0, sy1 = -EARTH + tx * size, EARTH - ty * size
                sx1, sy0 = sx0 + size, sy1 - size
                # parcels inside the tile and the coverage
                cx0, cx1 = max(sx0, x0), min(sx1, x1)
                cy0, cy1 = max(sy0, y0), min(sy1, y1)
                if cx1 <= cx0 or cy1 <= cy0:
                    continue
                gx = np.arange(math.floor((cx0 - x0) / cell), math.ceil((cx1 - x0) / cell))
                gy = np.arange(math.floor((cy0 - y0) / cell), math.ceil((cy1 - y0) / cell))
                ex = np.clip(x0 + np.append(gx, gx[-1] + 1) * cell, cx0, cx1)
                ey = np.clip(y0 + np.append(gy, gy[-1] + 1) * cell, cy0, cy1)
                os.makedirs(os.path.join(folder, str(z), str(tx)), exist_ok=True)
                path = os.path.join(folder, str(z), str(tx), f"{ty}.kzv")
                with kzvwriter.File(path, world=(sx0, sy0, sx1, sy1), resolution=(4096, 4096),
                                    background=None) as f:
                    f.extension("crs", "EPSG:3857")
                    f.begin_layer("parcels")
                    f.set_fill(True)
                    # one colour class per polygon batch: 8 classes by a hash of the parcel
                    X0, Y0 = np.meshgrid(ex[:-1], ey[:-1])
                    X1, Y1 = np.meshgrid(ex[1:], ey[1:])
                    GX, GY = np.meshgrid(gx, gy)
                    cls = ((GX * 7919 + GY * 104729) % 8).ravel()
                    rings = np.stack([np.stack([X0, Y0], -1), np.stack([X1, Y0], -1),
                                      np.stack([X1, Y1], -1), np.stack([X0, Y1], -1)], -2).reshape(-1, 4, 2)
                    for c in range(8):
                        sel = rings[cls == c]
                        if not len(sel):
                            continue
                        f.set_fill_color((120 + 16 * c, 200 - 10 * c, 110 + 12 * c))
                        f.polygons(sel.reshape(-1, 2), np.arange(0, 4 * len(sel) + 1, 4))
                    # the parcels' borders: grid lines, not the tile's edges
                    f.set_fill(False)
                    f.set_line_color((90, 90, 90))
                    xs = [x for x in ex if sx0 < x < sx1]
                    ys = [y for y in ey if sy0 < y < sy1]
                    segs = np.array([[[x, ey[0]], [x, ey[-1]]] for x in xs] +
                                    [[[ex[0], y], [ex[-1], y]] for y in ys]).reshape(-1, 2)
                    if len(segs):
                        f.polylines(segs, np.arange(0, len(segs) + 1, 2))
                tiles += 1
    meta = {"name": "parcels", "format": "kzv", "minzoom": 0, "maxzoom": MAXZOOM,
            "bounds": [LON0, LAT0, LON1, LAT1], "center": [(LON0 + LON1) / 2, (LAT0 + LAT1) / 2, 6],
            "vector_layers": [{"id": "parcels", "fields": {}}]}
    with open(os.path.join(folder, "metadata.json"), "w") as f:
        json.dump(meta, f)
    return tiles


def parcels(path, nx=300, ny=400):
    """A coverage of nx x ny four-sided parcels whose shared corners are
    moved at random, as GeoJSON in longitude and latitude."""
    rng = np.random.default_rng(3)
    X, Y = np.meshgrid(np.linspace(LON0, LON1, nx + 1), np.linspace(LAT0, LAT1, ny + 1))
    dx, dy = (LON1 - LON0) / nx, (LAT1 - LAT0) / ny
    X[1:-1, 1:-1] += rng.uniform(-0.3, 0.3, X[1:-1, 1:-1].shape) * dx
    Y[1:-1, 1:-1] += rng.uniform(-0.3, 0.3, Y[1:-1, 1:-1].shape) * dy
    with open(path, "w") as f:
        f.write('{"type":"FeatureCollection","features":[\n')
        for j in range(ny):
            for i in range(nx):
                ring = ((j, i), (j, i + 1), (j + 1, i + 1), (j + 1, i), (j, i))
                coords = ",".join(f"[{X[a, b]:.6f},{Y[a, b]:.6f}]" for a, b in ring)
                f.write(("" if i == 0 and j == 0 else ",\n") +
                        f'{{"type":"Feature","properties":{{"name":"parcel {j}.{i}","class":{(i * 7 + j * 13) % 8}}},'
                        f'"geometry":{{"type":"Polygon","coordinates":[[{coords}]]}}}}')
        f.write("\n]}\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--kzvtiles", help="the tiler, for coverage.pmtiles")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    lines(os.path.join(a.out, "lines.kzv"))
    n = coverage(os.path.join(a.out, "coverage"))
    print(f"lines.kzv: 10^6 vertices; coverage/: {n} tiles")
    if a.kzvtiles:
        source = os.path.join(a.out, "parcels.geojson")
        parcels(source)
        subprocess.run([a.kzvtiles, "--maxzoom", str(MAXZOOM), "--quiet", "--force", source,
                        os.path.join(a.out, "coverage.pmtiles")], check=True)
        print("coverage.pmtiles: 120 000 parcels, zooms 0 to 10")


if __name__ == "__main__":
    main()
