"""kzvwriter.tiles.build: the bytes of kzvtiles, locally and on a Dask
LocalCluster of worker processes; a task that fails for good fails the build
and leaves nothing."""

import os
import shutil
import subprocess
import sys
import time

import pytest

import kzvwriter
import kzvwriter.tiles

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "kzvtiles", "tests"))
import tilesdata  # noqa: E402  (the tiler's test datasets and readers)

pytestmark = [pytest.mark.skipif(not kzvwriter.tiles.available(), reason="kzvwriter built without GDAL"),
              # distributed's own use of tornado
              pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")]

MAXZOOM = 5


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    ogr2ogr = os.environ.get("OGR2OGR") or shutil.which("ogr2ogr")
    if not ogr2ogr:
        pytest.skip("ogr2ogr not found")
    return tilesdata.make_sources(str(tmp_path_factory.mktemp("src")), ogr2ogr)


@pytest.fixture(scope="module")
def local(sources, tmp_path_factory):
    out = tmp_path_factory.mktemp("local") / "t.pmtiles"
    result = kzvwriter.tiles.build(sources["gpkg"], out, maxzoom=MAXZOOM)
    return out.read_bytes(), result


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    import dask
    # Dask's active memory manager, which drops the copies of data that no
    # task waits for, every 10 ms instead of every 2 s.
    with dask.config.set({"distributed.scheduler.active-memory-manager.interval": "10ms"}):
        with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
                                      dashboard_address=":0", silence_logs=40) as cluster:
            with distributed.Client(cluster) as c:
                yield c


def test_local_build_is_the_programs(sources, local, tmp_path):
    kzvtiles = os.environ.get("KZVTILES") or shutil.which("kzvtiles")
    if not kzvtiles:
        pytest.skip("kzvtiles not found (set KZVTILES)")
    out = tmp_path / "cli.pmtiles"
    subprocess.run([kzvtiles, sources["gpkg"], str(out), "--maxzoom", str(MAXZOOM), "--quiet"], check=True)
    data, result = local
    assert out.read_bytes() == data
    tiles, _, _ = tilesdata.read_pmtiles(str(out))
    assert result["tiles"] == len(tiles) and result["bytes"] == len(data) and result["format"] == "pmtiles"
    assert [z["zoom"] for z in result["zooms"]] == list(range(MAXZOOM + 1))
    assert sum(z["tiles"] for z in result["zooms"]) == len(tiles)


@pytest.mark.parametrize("suffix,partition_zoom", [(".pmtiles", None), (".pmtiles", 2), (".mbtiles", 3), ("", 5)])
def test_cluster_build_is_the_local_one(sources, local, client, tmp_path, suffix, partition_zoom):
    out = tmp_path / ("t" + suffix)
    result = kzvwriter.tiles.build(sources["gpkg"], out, maxzoom=MAXZOOM, client=client,
                                   partition_zoom=partition_zoom)
    data, local_result = local
    if suffix == ".pmtiles":
        assert out.read_bytes() == data
    else:
        reference = tilesdata.decode_pmtiles(data)[0]
        got = tilesdata.read_mbtiles(str(out))[0] if suffix else tilesdata.read_folder(str(out))
        assert got == reference
    assert result["tasks"] > 1
    assert result["tiles"] == local_result["tiles"]
    assert result["zooms"] == local_result["zooms"]


def test_state_is_sent_to_each_worker_and_kept(client):
    data = os.urandom(1 << 16)
    copies = kzvwriter.tiles._send_to_each(client, data)
    time.sleep(0.2)  # some twenty rounds of the memory manager
    workers = sorted(client.scheduler_info()["workers"])
    assert sorted(w for c in copies for w in client.who_has([c])[c.key]) == workers
    assert client.gather(copies) == [data] * len(workers)


def test_state_reaches_a_worker_without_a_copy(client):
    data = os.urandom(1 << 16)
    first, second = sorted(client.scheduler_info()["workers"])
    held = client.scatter(data, workers=[first], direct=True, hash=False)
    lost = client.scatter(b"gone", workers=[first], direct=True, hash=False)
    lost_key = lost.key
    client.cancel([lost])
    for worker in (first, second):
        got = client.submit(kzvwriter.tiles._state_bytes, (lost_key, held.key), workers=[worker], pure=False)
        assert got.result() == data, worker
    with pytest.raises(kzvwriter.Error, match="no worker holds the prepared pyramid any more"):
        client.submit(kzvwriter.tiles._state_bytes, (lost_key,), workers=[second], pure=False).result()


@pytest.mark.parametrize("how", ["raises", "kills its worker"])
def test_failed_task_is_retried(sources, local, client, tmp_path, monkeypatch, how):
    real = kzvwriter.tiles._run_task
    marker = str(tmp_path / "failed once")

    def once(state, task):
        if not task[3] and not os.path.exists(marker):
            open(marker, "w").close()
            if how == "raises":
                raise OSError("transient")
            os._exit(1)
        return real(state, task)

    monkeypatch.setattr(kzvwriter.tiles, "_run_task", once)
    out = tmp_path / "t.pmtiles"
    kzvwriter.tiles.build(sources["gpkg"], out, maxzoom=MAXZOOM, client=client, partition_zoom=2, retries=1)
    assert os.path.exists(marker) and out.read_bytes() == local[0]


def test_failing_task_fails_the_build(sources, client, tmp_path, monkeypatch):
    real = kzvwriter.tiles._run_task

    def failing(state, task):
        if task[3] or (task[0], task[1], task[2]) != (2, 2, 1):
            return real(state, task)
        raise OSError("disk on fire")

    monkeypatch.setattr(kzvwriter.tiles, "_run_task", failing)
    out = tmp_path / "t.pmtiles"
    with pytest.raises(kzvwriter.Error, match=r"the task of tile 2/2/1 and below failed: OSError: disk on fire"):
        kzvwriter.tiles.build(sources["gpkg"], out, maxzoom=MAXZOOM, client=client, partition_zoom=2, retries=1)
    assert os.listdir(tmp_path) == []


BAD = [
    (dict(minzoom=5, maxzoom=3), kzvwriter.ArgumentError, "minzoom 5 is above maxzoom 3"),
    (dict(maxzoom=23), kzvwriter.ArgumentError, "maxzoom 23 is above 22, the highest zoom"),
    (dict(buffer=-1), kzvwriter.ArgumentError, "buffer -1 is negative"),
    (dict(memory="lots"), kzvwriter.ArgumentError, "memory 'lots' is not a number of bytes"),
    (dict(layers=["nope"]), kzvwriter.Error, "no layer named 'nope'"),
]


@pytest.mark.parametrize("options,error,message", BAD, ids=[str(o) for o, _, _ in BAD])
def test_bad_options_refused(sources, tmp_path, options, error, message):
    with pytest.raises(error, match=message):
        kzvwriter.tiles.build(sources["coverage"], tmp_path / "t.pmtiles", **options)
    assert os.listdir(tmp_path) == []


def test_existing_out_refused_unless_force(sources, tmp_path):
    out = tmp_path / "t.pmtiles"
    out.write_bytes(b"keep")
    with pytest.raises(kzvwriter.Error, match=r"exists \(force=True replaces it\)"):
        kzvwriter.tiles.build(sources["coverage"], out, maxzoom=2)
    assert out.read_bytes() == b"keep"
    kzvwriter.tiles.build(sources["coverage"], out, maxzoom=2, force=True)
    assert tilesdata.read_pmtiles(str(out))[0]


def test_warnings_are_issued(tmp_path):
    src = tilesdata.write_text(str(tmp_path / "odd.geojson"), """{"type": "FeatureCollection", "features": [
{"type": "Feature", "id": 4, "properties": {}, "geometry": {"type": "LineString", "coordinates": [[0, 0], [NaN, 1]]}},
{"type": "Feature", "id": 5, "properties": {}, "geometry": {"type": "Point", "coordinates": [1, 1]}}]}""")
    with pytest.warns(kzvwriter.tiles.TilesWarning, match="layer 'odd', feature 4: NaN or infinite coordinates"):
        result = kzvwriter.tiles.build(src, tmp_path / "t.pmtiles", maxzoom=1)
    assert result["skipped"] == 1 and result["features"] == 1
