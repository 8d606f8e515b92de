#!/usr/bin/python3
"""Makes the files the browser tests look at, and kzv2svg's picture of each.

    make_fixtures.py OUT --kzv2svg PATH [--kzvdemo PATH] [--python-dir DIR]
                     [--ogr2ogr PATH --plugins DIR [--kzvtiles PATH]]

Writes into OUT, and lists in OUT/cases.json, the cases that the tools given
can make:
  demo.kzv       the example drawing (kzvdemo), and those of the example
                 programs chart, regions and symbols beside it
  figure.kzv     a matplotlib figure saved by the backend (examples/python_plot.py)
  countries.kzv  a map written by the GDAL driver (Natural Earth countries)
  tiles/         a small tile set of the countries (z/x/y.kzv in Web
                 Mercator, metadata.json), and the same tiles as
                 tiles.pmtiles and tiles.mbtiles: made by kzvtiles when
                 --kzvtiles is given, else with the driver, one file per tile
  damaged*.kzv   the example drawing cut short, plain and compressed
and beside each file its SVG (FILE.svg; a tile's beside the tile), and the
message kzv2svg gives for the damaged file.
"""

import argparse
import gzip
import json
import math
import os
import sqlite3
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
NATURAL_EARTH = "/usr/lib/python3/dist-packages/geopandas/datasets/naturalearth_lowres/naturalearth_lowres.shp"
EARTH = 20037508.342789244
TILE_ZOOMS = (0, 1)


def svg_of(kzv2svg, path):
    subprocess.run([kzv2svg, path, "-o", path + ".svg"], check=True)


def tile_square(z, x, y):
    size = 2 * EARTH / (1 << z)
    return (-EARTH + x * size, EARTH - (y + 1) * size, -EARTH + (x + 1) * size, EARTH - y * size)


def varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def tile_id(z, x, y):
    acc = ((1 << (2 * z)) - 1) // 3
    d = 0
    s = 1 << z >> 1
    while s > 0:
        rx = 1 if x & s else 0
        ry = 1 if y & s else 0
        d += s * s * ((3 * rx) ^ ry)
        if ry == 0:
            if rx == 1:
                x = s - 1 - (x % s)
                y = s - 1 - (y % s)
            x, y = y, x
        s >>= 1
    return acc + d


def directory(entries):
    """A PMTiles directory of (tile id, offset, length, run length)."""
    d = bytearray(varint(len(entries)))
    last = 0
    for tid, _, _, _ in entries:
        d += varint(tid - last)
        last = tid
    for _, _, _, run in entries:
        d += varint(run)
    for _, _, n, _ in entries:
        d += varint(n)
    for i, (_, o, _, _) in enumerate(entries):
        prev = entries[i - 1] if i else None
        d += varint(0 if prev and o == prev[1] + prev[2] else o + 1)
    return bytes(d)


def write_pmtiles(path, tiles, meta):
    """A PMTiles v3 archive of `tiles` {(z, x, y): bytes}, its directories and
    metadata gzip-compressed: a root directory with one entry that leads to a
    leaf directory holding the tiles, so that a reader goes through both."""
    data = bytearray()
    entries = []
    for tid, body in sorted((tile_id(*k), v) for k, v in tiles.items()):
        entries.append((tid, len(data), len(body), 1))
        data += body
    leaf = gzip.compress(directory(entries), mtime=0)
    root = gzip.compress(directory([(entries[0][0], 0, len(leaf), 0)]), mtime=0)
    metadata = gzip.compress(json.dumps(meta).encode(), mtime=0)
    root_off = 127
    meta_off = root_off + len(root)
    leaf_off = meta_off + len(metadata)
    data_off = leaf_off + len(leaf)
    b = meta["bounds"]
    header = (b"PMTiles" + bytes([3]) +
              struct.pack("<QQQQQQQQQQQ", root_off, len(root), meta_off, len(metadata), leaf_off, len(leaf),
                          data_off, len(data), len(entries), len(entries), len(entries)) +
              bytes([1, 2, 1, 0, meta["minzoom"], meta["maxzoom"]]) +
              struct.pack("<iiii", *(round(v * 1e7) for v in b)) +
              bytes([meta["minzoom"]]) + struct.pack("<ii", 0, 0))
    assert len(header) == 127
    with open(path, "wb") as f:
        f.write(header + root + metadata + leaf + data)


def write_mbtiles(path, tiles, meta):
    if os.path.exists(path):
        os.remove(path)
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE metadata (name TEXT, value TEXT)")
    db.execute("CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB)")
    for k in ("name", "format", "minzoom", "maxzoom"):
        db.execute("INSERT INTO metadata VALUES (?, ?)", (k, str(meta[k])))
    db.execute("INSERT INTO metadata VALUES ('bounds', ?)", (",".join(str(v) for v in meta["bounds"]),))
    db.execute("INSERT INTO metadata VALUES ('json', ?)", (json.dumps({"vector_layers": meta["vector_layers"]}),))
    for (z, x, y), body in tiles.items():
        db.execute("INSERT INTO tiles VALUES (?, ?, ?, ?)", (z, x, (1 << z) - 1 - y, body))
    db.commit()
    db.close()


def make_tiles(out, ogr2ogr, env, kzv2svg):
    """Countries in Web Mercator, cut into the tiles of TILE_ZOOMS; each tile's
    world window is its square, its contents clipped a little beyond it."""
    folder = os.path.join(out, "tiles")
    tiles = {}
    for z in TILE_ZOOMS:
        for x in range(1 << z):
            for y in range(1 << z):
                sq = tile_square(z, x, y)
                pad = (sq[2] - sq[0]) / 64
                clip = (sq[0] - pad, max(sq[1] - pad, -EARTH), sq[2] + pad, min(sq[3] + pad, EARTH))
                os.makedirs(os.path.join(folder, str(z), str(x)), exist_ok=True)
                path = os.path.join(folder, str(z), str(x), f"{y}.kzv")
                if os.path.exists(path):
                    os.remove(path)
                subprocess.run([ogr2ogr, "-f", "KZV", "-t_srs", "EPSG:3857", "-makevalid", "-clipdst", *map(repr, clip),
                                "-spat", "-180", "-85", "180", "85", "-spat_srs", "EPSG:4326",
                                "-dsco", "WORLD=" + ",".join(repr(v) for v in sq), "-dsco", "RESOLUTION=4096",
                                "-nln", "countries", path, NATURAL_EARTH],
                               check=True, env=env, stdout=subprocess.DEVNULL)
                svg_of(kzv2svg, path)
                with open(path, "rb") as f:
                    tiles[(z, x, y)] = f.read()
    lat = math.degrees(math.atan(math.sinh(math.pi)))
    meta = {"name": "countries", "format": "kzv", "minzoom": TILE_ZOOMS[0], "maxzoom": TILE_ZOOMS[-1],
            "bounds": [-180, -lat, 180, lat], "center": [0, 0, 0],
            "vector_layers": [{"id": "countries", "fields": {}}]}
    with open(os.path.join(folder, "metadata.json"), "w") as f:
        json.dump(meta, f)
    write_pmtiles(os.path.join(out, "tiles.pmtiles"), tiles, meta)
    write_mbtiles(os.path.join(out, "tiles.mbtiles"), tiles, meta)


def make_tiles_kzvtiles(out, kzvtiles, kzv2svg):
    """The countries cut into tiles of TILE_ZOOMS by kzvtiles, as a folder, a
    PMTiles archive and an MBTiles database; each tile's SVG beside it in
    the folder, whose tiles are the archives' too (checked)."""
    folder = os.path.join(out, "tiles")
    for target in (folder, os.path.join(out, "tiles.pmtiles"), os.path.join(out, "tiles.mbtiles")):
        subprocess.run([kzvtiles, "--minzoom", str(TILE_ZOOMS[0]), "--maxzoom", str(TILE_ZOOMS[-1]), "--quiet",
                        "--force", NATURAL_EARTH, target], check=True, stderr=subprocess.DEVNULL)
    db = sqlite3.connect(os.path.join(out, "tiles.mbtiles"))
    for z, x, row, body in db.execute("SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles"):
        path = os.path.join(folder, str(z), str(x), f"{(1 << z) - 1 - row}.kzv")
        with open(path, "rb") as f:
            assert f.read() == bytes(body), f"{path}: not the MBTiles database's tile"
        svg_of(kzv2svg, path)
    db.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--kzv2svg", required=True)
    ap.add_argument("--kzvdemo")
    ap.add_argument("--python-dir")
    ap.add_argument("--ogr2ogr")
    ap.add_argument("--plugins")
    ap.add_argument("--kzvtiles")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    cases = {"files": [], "tiles": [], "damaged": [], "skipped": []}

    if a.kzvdemo:
        demo = os.path.join(a.out, "demo.kzv")
        subprocess.run([a.kzvdemo, demo], check=True, stdout=subprocess.DEVNULL)
        svg_of(a.kzv2svg, demo)
        cases["files"].append({"name": "example drawing", "path": demo, "svg": demo + ".svg"})
        # the other example programs beside it: texts and marks (chart),
        # edges and faces (regions), shapes stamped and repeated (symbols)
        for name in ("chart", "regions", "symbols"):
            program = os.path.join(os.path.dirname(a.kzvdemo), "kzv" + name)
            if os.access(program, os.X_OK):
                path = os.path.join(a.out, name + ".kzv")
                subprocess.run([program, path], check=True, stdout=subprocess.DEVNULL)
                svg_of(a.kzv2svg, path)
                cases["files"].append({"name": f"example {name}", "path": path, "svg": path + ".svg"})
        # cut short, plain and compressed: the decoder's message for each
        plain = os.path.join(a.out, "demo-plain.kzv")
        subprocess.run([a.kzvdemo, "-p", plain], check=True, stdout=subprocess.DEVNULL)
        cases["damaged"] = []
        for source, name in ((plain, "damaged-plain.kzv"), (demo, "damaged.kzv")):
            with open(source, "rb") as f:
                data = f.read()
            damaged = os.path.join(a.out, name)
            with open(damaged, "wb") as f:
                f.write(data[: len(data) * 2 // 3])
            r = subprocess.run([a.kzv2svg, damaged], capture_output=True, text=True)
            assert r.returncode == 1, r.stderr
            message = r.stderr.strip().split(": ", 2)[-1]
            cases["damaged"].append({"path": damaged, "message": message, "compressed": source == demo})
    else:
        cases["skipped"].append("example drawing (no kzvdemo)")

    if a.python_dir and os.path.isdir(a.python_dir):
        env = dict(os.environ, PYTHONPATH=a.python_dir, MPLBACKEND="Agg")
        r = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "python_plot.py"), a.out], env=env,
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit(f"examples/python_plot.py failed:\n{r.stderr}")
        figure = os.path.join(a.out, "figure.kzv")
        svg_of(a.kzv2svg, figure)
        cases["files"].append({"name": "matplotlib figure", "path": figure, "svg": figure + ".svg"})
    else:
        cases["skipped"].append("matplotlib figure (no Python package)")

    if a.ogr2ogr and a.plugins and os.path.isfile(NATURAL_EARTH):
        env = dict(os.environ, GDAL_DRIVER_PATH=a.plugins)
        countries = os.path.join(a.out, "countries.kzv")
        if os.path.exists(countries):
            os.remove(countries)
        subprocess.run([a.ogr2ogr, "-f", "KZV", countries, NATURAL_EARTH], check=True, env=env)
        svg_of(a.kzv2svg, countries)
        cases["files"].append({"name": "GDAL map", "path": countries, "svg": countries + ".svg",
                               "hover": {"lonlat": [-52, -12], "name": "Brazil", "attribute": "BRA"}})
        if a.kzvtiles:
            make_tiles_kzvtiles(a.out, a.kzvtiles, a.kzv2svg)
        else:
            make_tiles(a.out, a.ogr2ogr, env, a.kzv2svg)
        for name, path in (("tile folder", os.path.join(a.out, "tiles")),
                           ("PMTiles", os.path.join(a.out, "tiles.pmtiles")),
                           ("MBTiles", os.path.join(a.out, "tiles.mbtiles"))):
            cases["tiles"].append({"name": name, "path": path, "svgs": os.path.join(a.out, "tiles")})
    else:
        cases["skipped"].append("GDAL map and tile set (no ogr2ogr, driver or Natural Earth data)")

    with open(os.path.join(a.out, "cases.json"), "w") as f:
        json.dump(cases, f, indent=1)


if __name__ == "__main__":
    main()
