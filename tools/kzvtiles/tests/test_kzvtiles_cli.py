"""kzvtiles end to end: the three outputs agree tile for tile, every tile
decodes, the bytes do not depend on threads or memory, and bad input is
refused with a message that names it, leaving nothing under OUT."""

import json
import os
import pty
import shutil
import subprocess

import pytest

import tilesdata

MAXZOOM = "6"


def _tool(env, name):
    path = os.environ.get(env) or shutil.which(name)
    if not path or not os.path.exists(path):
        pytest.skip(f"{name} not found (set {env})")
    return path


@pytest.fixture(scope="module")
def kzvtiles():
    return _tool("KZVTILES", "kzvtiles")


@pytest.fixture(scope="module")
def kzvdump():
    return _tool("KZVDUMP", "kzvdump")


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    return tilesdata.make_sources(str(tmp_path_factory.mktemp("src")), _tool("OGR2OGR", "ogr2ogr"))


def run(kzvtiles, *args):
    return subprocess.run([kzvtiles, *map(str, args)], capture_output=True, text=True, timeout=120)


def build(kzvtiles, src, out, *args):
    r = run(kzvtiles, src, out, "--maxzoom", MAXZOOM, *args)
    assert r.returncode == 0, r.stderr
    return r


@pytest.fixture(scope="module")
def outputs(kzvtiles, sources, tmp_path_factory):
    """The GeoPackage into a folder, a PMTiles archive and an MBTiles database."""
    d = tmp_path_factory.mktemp("out")
    paths = {k: str(d / name) for k, name in (("folder", "tiles"), ("pmtiles", "t.pmtiles"), ("mbtiles", "t.mbtiles"))}
    for p in paths.values():
        build(kzvtiles, sources["gpkg"], p)
    return paths


def test_outputs_agree_tile_for_tile(outputs):
    folder = tilesdata.read_folder(outputs["folder"])
    pm, header, pm_meta = tilesdata.read_pmtiles(outputs["pmtiles"])
    mb, mb_meta = tilesdata.read_mbtiles(outputs["mbtiles"])
    assert folder and folder == pm == mb
    assert {z for z, _, _ in folder} == set(range(int(MAXZOOM) + 1))
    assert header["clustered"] == 1 and (header["minzoom"], header["maxzoom"]) == (0, int(MAXZOOM))
    assert header["addressed"] == len(folder)
    # The line from (-30, -20) to (40, 35) crosses many tiles at the highest zoom.
    assert sum(1 for z, _, _ in folder if z == int(MAXZOOM)) >= 20
    with open(os.path.join(outputs["folder"], "metadata.json"), encoding="utf-8") as f:
        meta = json.load(f)
    assert meta["format"] == "kzv" and meta["tilejson"].startswith("3.")
    assert (meta["minzoom"], meta["maxzoom"]) == (0, int(MAXZOOM))
    layers = {layer["id"]: layer for layer in meta["vector_layers"]}
    assert set(layers) == {"coverage", "roads", "places"}
    assert set(layers["coverage"]["fields"]) >= {"name", "pop", "share"}
    west, south, east, north = meta["bounds"]
    assert -31 < west < -29 and -21 < south < -19 and 39 < east < 41 and 34 < north < 36
    assert pm_meta["vector_layers"] == meta["vector_layers"]
    assert json.loads(mb_meta["json"])["vector_layers"] == meta["vector_layers"]
    assert mb_meta["format"] == "kzv"


def test_every_tile_decodes_strictly(outputs, kzvdump, tmp_path):
    tiles = tilesdata.read_folder(outputs["folder"])
    for (z, x, y), tile in sorted(tiles.items()):
        path = tmp_path / f"{z}-{x}-{y}.kzv"
        path.write_bytes(tile)
        r = subprocess.run([kzvdump, "--strict", "--stats", str(path)], capture_output=True, text=True)
        assert r.returncode == 0, f"tile {z}/{x}/{y}: {r.stderr}"


def test_same_bytes_for_threads_and_memory(kzvtiles, sources, outputs, tmp_path):
    with open(outputs["pmtiles"], "rb") as f:
        reference = f.read()
    for k, args in enumerate((["--threads", "1"], ["--threads", "8"], ["--threads", "8", "--memory", "16K"])):
        out = tmp_path / f"{k}.pmtiles"
        build(kzvtiles, sources["gpkg"], out, *args)
        assert out.read_bytes() == reference, f"bytes differ with {' '.join(args)}"


def test_layers_and_fields_selected(kzvtiles, sources, tmp_path):
    out = tmp_path / "roads"
    build(kzvtiles, sources["gpkg"], out, "--layer", "roads", "--layer", "places", "--select", "name")
    meta = json.loads((out / "metadata.json").read_text())
    assert [layer["id"] for layer in meta["vector_layers"]] == ["roads", "places"]
    assert all(list(layer["fields"]) == ["name"] for layer in meta["vector_layers"])


def test_summary_and_quiet(kzvtiles, sources, tmp_path):
    r = build(kzvtiles, sources["coverage"], tmp_path / "a.pmtiles")
    first = r.stderr.splitlines()[0]
    assert first.startswith("kzvtiles: ") and " tiles, " in first and " bytes " in first and first.endswith("a.pmtiles")
    assert "left out:" in r.stderr and "\r" not in r.stderr  # no progress line off a terminal
    q = build(kzvtiles, sources["coverage"], tmp_path / "b.pmtiles", "--quiet")
    assert q.stderr == "" and q.stdout == ""


def test_progress_line_on_a_terminal(kzvtiles, sources, tmp_path):
    leader, follower = pty.openpty()
    try:
        p = subprocess.run([kzvtiles, sources["coverage"], str(tmp_path / "p.pmtiles"), "--maxzoom", MAXZOOM],
                           stdout=subprocess.DEVNULL, stderr=follower, timeout=120)
        os.close(follower)
        follower = -1
        chunks = []
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:
                break
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        if follower >= 0:
            os.close(follower)
        os.close(leader)
    text = b"".join(chunks).decode()
    assert p.returncode == 0, text
    assert "\r" in text and " tiles: z0 " in text and f" z{MAXZOOM} " in text


def test_help_and_version(kzvtiles):
    h = run(kzvtiles, "--help")
    assert h.returncode == 0 and h.stdout.startswith("Usage: kzvtiles [OPTIONS] SRC OUT")
    v = run(kzvtiles, "--version")
    assert v.returncode == 0 and v.stdout.startswith("kzvtiles ")


# Bad input: the arguments after SRC OUT (SRC a name in `sources`, or a file
# the case makes), the exit status and a part of the message.
BAD = [
    ("missing", [], 1, "No such file or directory"),
    ("text", [], 1, "not recognized as a supported file format"),
    ("coverage", ["--minzoom", "5", "--maxzoom", "3"], 2, "--minzoom 5 is above --maxzoom 3"),
    ("coverage", ["--maxzoom", "23"], 2, "--maxzoom 23 is above 22, the highest zoom"),
    ("coverage", ["--minzoom", "-1"], 2, "--minzoom -1 is below 0"),
    ("coverage", ["--maxzoom", "x"], 2, "--maxzoom 'x' is not a zoom"),
    ("coverage", ["--buffer", "-1"], 2, "--buffer -1 is negative"),
    ("coverage", ["--simplify", "-0.5"], 2, "--simplify -0.5 is negative"),
    ("coverage", ["--simplify", "nan"], 2, "--simplify nan is not a finite number"),
    ("coverage", ["--min-area", "-2"], 2, "--min-area -2 is negative"),
    ("coverage", ["--memory", "lots"], 2, "--memory 'lots' is not a number of bytes"),
    ("coverage", ["--frobnicate"], 2, "unknown option '--frobnicate'"),
    ("coverage", ["--layer", "nope"], 1, "no layer named 'nope' (its layers: 'coverage')"),
    ("coverage", ["--select", "nope"], 1, "no layer read has a field named 'nope'"),
]


@pytest.mark.parametrize("src,args,status,message", BAD, ids=[f"{s}:{' '.join(a)}" for s, a, _, _ in BAD])
def test_bad_input_refused(kzvtiles, sources, tmp_path, src, args, status, message):
    path = {"missing": str(tmp_path / "missing.gpkg"),
            "text": tilesdata.write_text(str(tmp_path / "notes.txt"), "not a dataset\n")}.get(src) or sources[src]
    out = tmp_path / "out" / "t.pmtiles"
    out.parent.mkdir()
    r = run(kzvtiles, path, out, *args)
    assert r.returncode == status, r.stderr
    assert message in r.stderr
    assert os.listdir(out.parent) == [], "something was left beside OUT"


def test_existing_out_refused_unless_force(kzvtiles, sources, tmp_path):
    # A file of any kind, and a tile folder of an earlier run.
    (tmp_path / "t.pmtiles").write_bytes(b"keep")
    build(kzvtiles, sources["coverage"], tmp_path / "folder", "--maxzoom", "1")
    for out in (tmp_path / "t.pmtiles", tmp_path / "folder"):
        before = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
        r = run(kzvtiles, sources["coverage"], out, "--maxzoom", "2")
        assert r.returncode == 1 and f"{out} exists (--force replaces it)" in r.stderr
        assert sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*")) == before
        build(kzvtiles, sources["coverage"], out, "--maxzoom", "2", "--force")
    assert tilesdata.read_pmtiles(str(tmp_path / "t.pmtiles"))[1]["maxzoom"] == 2
    assert json.loads((tmp_path / "folder" / "metadata.json").read_text())["maxzoom"] == 2
    assert {z for z, _, _ in tilesdata.read_folder(str(tmp_path / "folder"))} == {0, 1, 2}


def test_failure_leaves_nothing_under_out(kzvtiles, sources, tmp_path):
    # A field that no layer has is found only after the archive was begun;
    # an output in a folder that does not exist.
    for out, args in ((tmp_path / "t.mbtiles", ["--layer", "coverage", "--select", "absent"]),
                      (tmp_path / "no" / "such" / "t.pmtiles", [])):
        r = run(kzvtiles, sources["coverage"], out, *args)
        assert r.returncode == 1, r.stderr
        assert os.listdir(tmp_path) == [], os.listdir(tmp_path)


def test_bad_coordinates_skipped_or_clamped(kzvtiles, kzvdump, tmp_path):
    src = tilesdata.write_text(str(tmp_path / "odd.geojson"), """{"type": "FeatureCollection", "features": [
{"type": "Feature", "id": 7, "properties": {"name": "nan"},
 "geometry": {"type": "LineString", "coordinates": [[0, 0], [NaN, 1]]}},
{"type": "Feature", "id": 8, "properties": {"name": "inf"}, "geometry": {"type": "Point", "coordinates": [Infinity, 1]}},
{"type": "Feature", "id": 9, "properties": {"name": "north"}, "geometry": {"type": "Point", "coordinates": [10, 89.5]}},
{"type": "Feature", "id": 10, "properties": {"name": "south"}, "geometry": {"type": "Point", "coordinates": [10, -90]}},
{"type": "Feature", "id": 11, "properties": {"name": "fine"}, "geometry": {"type": "Point", "coordinates": [10, 10]}}
]}""")
    out = tmp_path / "odd"
    r = build(kzvtiles, src, out)
    assert "warning: layer 'odd', feature 7: NaN or infinite coordinates; skipped" in r.stderr
    assert "warning: layer 'odd', feature 8: NaN or infinite coordinates; skipped" in r.stderr
    assert r.stderr.count("clamped to it") == 1 and "the first: layer 'odd', feature 9" in r.stderr
    tiles = tilesdata.read_folder(str(out))
    # The clamped points lie in the first and the last row of tiles.
    z = int(MAXZOOM)
    rows = {y for (tz, _, y) in tiles if tz == z}
    assert 0 in rows and (1 << z) - 1 in rows
