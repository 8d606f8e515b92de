"""Writes a GeoJSON of polygons with shared borders, from a fixed seed.

    make_regions.py OUT.geojson [CELLS] [VERTICES_PER_SIDE]

A CELLS x CELLS grid of cells, each side a jittered polyline made once and
used by both cells along it (forwards by one, reversed by the other), so
every interior border is shared exactly. Coordinates are metres in EPSG:3857.
"""
import json
import random
import sys

out = sys.argv[1]
n = int(sys.argv[2]) if len(sys.argv) > 2 else 100
k = int(sys.argv[3]) if len(sys.argv) > 3 else 25
rng = random.Random(14)
size = 1000.0
x0, y0 = 1_000_000.0, 6_000_000.0


def corner(i, j):
    return (x0 + i * size, y0 + j * size)


def side(a, b, vertical):
    """Interior vertices from a to b, jittered across the side."""
    pts = []
    for t in range(1, k):
        f = t / k
        x = a[0] + (b[0] - a[0]) * f
        y = a[1] + (b[1] - a[1]) * f
        d = rng.uniform(-0.2, 0.2) * size / k * 3
        if vertical:
            x += d
        else:
            y += d
        pts.append((round(x, 3), round(y, 3)))
    return pts


# Horizontal sides h[i][j]: from corner (i, j) to (i+1, j); vertical v[i][j]: (i, j) to (i, j+1).
h = [[side(corner(i, j), corner(i + 1, j), False) for j in range(n + 1)] for i in range(n)]
v = [[side(corner(i, j), corner(i, j + 1), True) for j in range(n)] for i in range(n + 1)]

vertices = 0
with open(out, "w") as f:
    f.write('{"type":"FeatureCollection","crs":{"type":"name","properties":{"name":"urn:ogc:def:crs:EPSG::3857"}},"features":[\n')
    first = True
    for i in range(n):
        for j in range(n):
            ring = [corner(i, j)] + h[i][j] + [corner(i + 1, j)] + v[i + 1][j] + [corner(i + 1, j + 1)]
            ring += list(reversed(h[i][j + 1])) + [corner(i, j + 1)] + list(reversed(v[i][j])) + [corner(i, j)]
            vertices += len(ring)
            feat = {"type": "Feature", "properties": {"name": f"cell {i}-{j}", "cell": i * n + j},
                    "geometry": {"type": "Polygon", "coordinates": [ring]}}
            f.write(("" if first else ",\n") + json.dumps(feat, separators=(",", ":")))
            first = False
    f.write("\n]}\n")
print(vertices)
