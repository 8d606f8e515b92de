"""Small datasets for the tiler's tests, and readers of its three outputs.

The coverage is a grid of polygons whose sides are jittered polylines that
both neighbours use (one in reverse), with a hole (a lake), an enclave (a
polygon filling the hole of another), an island (a second part of one cell's
multipolygon) and an islet of its own; a line that crosses many tiles; and
points on tile boundaries. The readers decode each output independently of
the library: the folder's files, MBTiles through sqlite3 and PMTiles v3 with
a directory decoder of its own.
"""

import gzip
import json
import math
import os
import random
import sqlite3
import struct
import subprocess

# The coverage's grid: NX x NY cells from (X0, Y0), DX x DY degrees each.
NX, NY = 4, 4
X0, Y0, DX, DY = 2.0, 2.0, 5.0, 4.0
SIDE_POINTS = 12


def tile_lat(z, y):
    """The latitude of the northern edge of tile row y at zoom z."""
    return math.degrees(math.atan(math.sinh(math.pi * (1 - 2 * y / 2 ** z))))


def _jittered(a, b, rng, n=SIDE_POINTS, amount=0.15):
    """A polyline from a to b (both kept) with n jittered vertices between."""
    (ax, ay), (bx, by) = a, b
    nx_, ny_ = -(by - ay), bx - ax
    length = math.hypot(nx_, ny_)
    out = [a]
    for i in range(1, n + 1):
        t = i / (n + 1)
        off = rng.uniform(-amount, amount) * length / (n + 1)
        out.append((ax + t * (bx - ax) + off * nx_ / length, ay + t * (by - ay) + off * ny_ / length))
    out.append(b)
    return out


def _ring_around(cx, cy, r, rng, n=10):
    pts = []
    for k in range(n):
        a = 2 * math.pi * k / n
        rr = r * rng.uniform(0.8, 1.1)
        pts.append((cx + rr * math.cos(a), cy + rr * math.sin(a)))
    return pts


def _closed(ring):
    return [list(p) for p in ring] + [list(ring[0])]


def _grid(nx, ny, x0, y0, dx, dy, side_points, rng):
    """The rings of an nx x ny grid of cells from (x0, y0), dx x dy each,
    whose jittered sides both neighbours use, by (i, j)."""
    corner = {(i, j): (x0 + i * dx, y0 + j * dy) for i in range(nx + 1) for j in range(ny + 1)}
    horizontal = {(i, j): _jittered(corner[i, j], corner[i + 1, j], rng, side_points)
                  for i in range(nx) for j in range(ny + 1)}
    vertical = {(i, j): _jittered(corner[i, j], corner[i, j + 1], rng, side_points)
                for i in range(nx + 1) for j in range(ny)}
    return {(i, j): (horizontal[i, j][:-1] + vertical[i + 1, j][:-1] + horizontal[i, j + 1][::-1][:-1]
                     + vertical[i, j][::-1][:-1]) for j in range(ny) for i in range(nx)}


def coverage_features(seed=22):
    rng = random.Random(seed)
    rings = _grid(NX, NY, X0, Y0, DX, DY, SIDE_POINTS, rng)
    lake = _ring_around(X0 + 1.5 * DX, Y0 + 1.5 * DY, 1.0, rng)
    enclave = _ring_around(X0 + 2.5 * DX, Y0 + 2.5 * DY, 1.2, rng)
    island = _ring_around(X0 + 0.5 * DX - 2.2, Y0 + 3.5 * DY + 2.6, 0.6, rng)
    features = []
    for j in range(NY):
        for i in range(NX):
            polygon = [_closed(rings[i, j])]
            if (i, j) == (1, 1):
                polygon.append(_closed(lake[::-1]))
            if (i, j) == (2, 2):
                polygon.append(_closed(enclave[::-1]))
            geometry = {"type": "Polygon", "coordinates": polygon}
            if (i, j) == (0, 3):
                geometry = {"type": "MultiPolygon", "coordinates": [polygon, [_closed(island)]]}
            features.append({"id": len(features) + 1, "name": f"cell {i},{j}", "pop": 1000 * (i + 1) + j,
                             "share": None if i == j else round(0.1 * (i + j), 3), "geometry": geometry})
    features.append({"id": len(features) + 1, "name": "enclave", "pop": 7, "share": 1.0,
                     "geometry": {"type": "Polygon", "coordinates": [_closed(enclave)]}})
    features.append({"id": len(features) + 1, "name": "islet", "pop": 3, "share": 0.5,
                     "geometry": {"type": "Polygon",
                                  "coordinates": [_closed(_ring_around(X0 + NX * DX + 2.0, 9.0, 0.5, rng))]}})
    return features


def large_coverage_features(nx, ny, side_points, seed=24):
    """A coverage of nx x ny cells over most of the world, big enough for a
    run that takes a while."""
    rng = random.Random(seed)
    rings = _grid(nx, ny, -170.0, -70.0, 340.0 / nx, 140.0 / ny, side_points, rng)
    return [{"id": k + 1, "name": f"cell {i},{j}", "geometry": {"type": "Polygon", "coordinates": [_closed(ring)]}}
            for k, ((i, j), ring) in enumerate(sorted(rings.items()))]


def line_features(seed=23):
    rng = random.Random(seed)
    long_line = _jittered((-30.0, -20.0), (40.0, 35.0), rng, n=400, amount=0.5)
    # Along a tile boundary (lon 0 is one at every zoom above 0), then across.
    edge_line = [(0.0, -10.0), (0.0, 10.0), (11.25, 10.0), (11.25, tile_lat(5, 15))]
    return [{"id": 1, "name": "long", "lanes": 2, "geometry": {"type": "LineString", "coordinates": long_line}},
            {"id": 2, "name": "edges", "lanes": 1,
             "geometry": {"type": "MultiLineString", "coordinates": [edge_line, [(-5.0, 5.0), (5.0, 5.0)]]}}]


def point_features():
    pts = [(0.0, 0.0), (11.25, 0.0), (22.5, tile_lat(5, 15)), (5.625, tile_lat(4, 7)), (13.0, 9.0)]
    return [{"id": k + 1, "name": f"place {k + 1}", "rank": k,
             "geometry": {"type": "Point", "coordinates": list(p)}} for k, p in enumerate(pts)]


def write_geojson(path, features):
    fc = {"type": "FeatureCollection", "features": []}
    for f in features:
        props = {k: v for k, v in f.items() if k not in ("id", "geometry")}
        fc["features"].append({"type": "Feature", "id": f["id"], "properties": props, "geometry": f["geometry"]})
    with open(path, "w", encoding="utf-8") as out:
        json.dump(fc, out)
    return path


def write_text(path, text):
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)
    return path


def make_sources(folder, ogr2ogr):
    """coverage.geojson, lines.geojson, points.geojson and all three layers
    in one GeoPackage (coverage, roads, places), made by ogr2ogr."""
    paths = {
        "coverage": write_geojson(os.path.join(folder, "coverage.geojson"), coverage_features()),
        "lines": write_geojson(os.path.join(folder, "lines.geojson"), line_features()),
        "points": write_geojson(os.path.join(folder, "points.geojson"), point_features()),
    }
    gpkg = os.path.join(folder, "all.gpkg")
    for k, (key, layer) in enumerate((("coverage", "coverage"), ("lines", "roads"), ("points", "places"))):
        args = [ogr2ogr, "-f", "GPKG"] + (["-update"] if k else []) + [gpkg, paths[key], "-nln", layer]
        subprocess.run(args, check=True, capture_output=True)
    paths["gpkg"] = gpkg
    return paths


# ---------------------------------------------------------------------------
# Readers

def read_folder(path):
    tiles = {}
    for z in os.listdir(path):
        if not z.isdigit():
            continue
        for x in os.listdir(os.path.join(path, z)):
            for name in os.listdir(os.path.join(path, z, x)):
                assert name.endswith(".kzv"), name
                with open(os.path.join(path, z, x, name), "rb") as f:
                    tiles[int(z), int(x), int(name[:-4])] = f.read()
    return tiles


def read_mbtiles(path):
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        tiles = {}
        for z, col, row, data in con.execute("SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles"):
            tiles[z, col, (1 << z) - 1 - row] = bytes(data)  # TMS rows count from the south
        meta = dict(con.execute("SELECT name, value FROM metadata"))
    finally:
        con.close()
    return tiles, meta


def _varint(buf, pos):
    value = shift = 0
    while True:
        b = buf[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        if b < 0x80:
            return value, pos
        shift += 7
        assert shift < 70, "over-long varint"


def _rotate(n, x, y, rx, ry):
    if ry == 0:
        if rx == 1:
            x, y = n - 1 - x, n - 1 - y
        x, y = y, x
    return x, y


def tile_zxy(tile_id):
    """The z/x/y of a PMTiles tile id: zooms stacked, Hilbert order inside."""
    z, first = 0, 0
    while first + 4 ** z <= tile_id:
        first += 4 ** z
        z += 1
    t, x, y, s = tile_id - first, 0, 0, 1
    while s < (1 << z):
        rx = 1 & (t // 2)
        ry = 1 & (t ^ rx)
        x, y = _rotate(s, x, y, rx, ry)
        x, y = x + s * rx, y + s * ry
        t //= 4
        s *= 2
    return z, x, y


def _decode_directory(raw):
    n, pos = _varint(raw, 0)
    ids, runs, lengths, offsets = [], [], [], []
    last = 0
    for _ in range(n):
        d, pos = _varint(raw, pos)
        last += d
        ids.append(last)
    for seq in (runs, lengths):
        for _ in range(n):
            v, pos = _varint(raw, pos)
            seq.append(v)
    for i in range(n):
        v, pos = _varint(raw, pos)
        offsets.append(offsets[i - 1] + lengths[i - 1] if v == 0 and i > 0 else v - 1)
    assert pos == len(raw), "bytes after the directory"
    return list(zip(ids, runs, lengths, offsets))


def read_pmtiles(path):
    """The tiles by z/x/y, the header's fields and the metadata object."""
    with open(path, "rb") as f:
        return decode_pmtiles(f.read())


def decode_pmtiles(data):
    """read_pmtiles of the archive's bytes."""
    assert data[:7] == b"PMTiles" and data[7] == 3, "not a PMTiles v3 archive"
    (root_off, root_len, meta_off, meta_len, leaf_off, leaf_len, data_off, data_len, addressed, entries,
     contents) = struct.unpack_from("<11Q", data, 8)
    clustered, internal, tile_comp, tile_type, minzoom, maxzoom = struct.unpack_from("<6B", data, 96)
    header = dict(clustered=clustered, internal=internal, tile_compression=tile_comp, tile_type=tile_type,
                  minzoom=minzoom, maxzoom=maxzoom, addressed=addressed, entries=entries, contents=contents,
                  bounds_e7=struct.unpack_from("<4i", data, 102))

    def section(off, length):
        raw = data[off:off + length]
        assert len(raw) == length, "a section beyond the end"
        return gzip.decompress(raw) if internal == 2 else raw

    tiles, order = {}, []

    def walk(raw):
        for tile_id, run, length, offset in _decode_directory(raw):
            if run == 0:
                walk(section(leaf_off + offset, length))
                continue
            body = data[data_off + offset:data_off + offset + length]
            assert len(body) == length and offset + length <= data_len
            for k in range(run):
                order.append(tile_id + k)
                tiles[tile_zxy(tile_id + k)] = body

    walk(section(root_off, root_len))
    assert order == sorted(order), "directory entries out of order"
    meta = json.loads(section(meta_off, meta_len)) if meta_len else {}
    return tiles, header, meta


def tile_bytes(tile):
    """A tile's KZV bytes, gunzipped when compressed."""
    return gzip.decompress(tile) if tile[:2] == b"\x1f\x8b" else tile
