"""kzvtiles stopped by a signal while it reads, prepares or renders: it exits
with 128 + the signal's number, says "kzvtiles: interrupted", and leaves
nothing beside OUT (an OUT that --force was to replace stays as it was)."""

import os
import signal
import subprocess
import time

import pytest

import tilesdata

# Reading this coverage takes a while, and rendering it to zoom 9 longer:
# the run is stopped long before it ends.
CELLS, SIDE_POINTS, MAXZOOM = 30, 60, "9"


@pytest.fixture(scope="module")
def kzvtiles():
    path = os.environ.get("KZVTILES")
    if not path or not os.path.exists(path):
        pytest.skip("kzvtiles not found (set KZVTILES)")
    return path


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("src") / "large.geojson")
    return tilesdata.write_geojson(path, tilesdata.large_coverage_features(CELLS, CELLS, SIDE_POINTS))


def _wait(proc, ready, what):
    deadline = time.monotonic() + 60
    while not ready():
        assert proc.poll() is None, f"kzvtiles ended before {what}: {proc.stderr.read()}"
        assert time.monotonic() < deadline, f"no {what} after 60 s"
        time.sleep(0.005)


def _reading(proc, src):
    """The source is open: the run reads it."""
    def ready():
        try:
            fds = os.listdir(f"/proc/{proc.pid}/fd")
        except FileNotFoundError:
            return False
        for fd in fds:
            try:
                if os.readlink(f"/proc/{proc.pid}/fd/{fd}") == src:
                    return True
            except OSError:
                pass
        return False
    _wait(proc, ready, "open source")


def _preparing(proc, _src):
    """The trace's first line is written when reading ends."""
    line = proc.stderr.readline()
    assert line.startswith("kzvtiles: read "), line


def _rendering(proc, _src, folder):
    """The archive beside OUT is begun once the pyramid is prepared."""
    _wait(proc, lambda: any(name.startswith(".") for name in os.listdir(folder)), "archive beside OUT")


# When the signal comes, the signal, OUT, and whether an OUT exists that
# --force would replace.
CASES = [
    ("read", signal.SIGINT, "t.pmtiles", False),
    ("prepare", signal.SIGTERM, "t.mbtiles", False),
    ("render", signal.SIGINT, "t.pmtiles", True),
    ("render", signal.SIGTERM, "tiles", False),
    ("render", signal.SIGINT, "t.mbtiles", True),
]


@pytest.mark.parametrize("when,signo,name,force", CASES,
                         ids=[f"{w}-{s.name}-{n}{'-force' if f else ''}" for w, s, n, f in CASES])
def test_signal_leaves_nothing(kzvtiles, source, tmp_path, when, signo, name, force):
    folder = tmp_path / "out"
    folder.mkdir()
    out = folder / name
    if force:
        out.write_bytes(b"an earlier archive")
    before = sorted(os.listdir(folder))
    env = dict(os.environ, KZV_TILES_TRACE="1")
    proc = subprocess.Popen([kzvtiles, source, str(out), "--maxzoom", MAXZOOM, "--threads", "2"]
                            + (["--force"] if force else []),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
    try:
        if when == "read":
            _reading(proc, source)
        elif when == "prepare":
            _preparing(proc, source)
        else:
            _rendering(proc, source, folder)
        proc.send_signal(signo)
        _, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 128 + signo, err
    assert err.endswith("kzvtiles: interrupted\n") and err.count("interrupted") == 1, err
    assert sorted(os.listdir(folder)) == before, "something was left beside OUT"
    if force:
        assert out.read_bytes() == b"an earlier archive"
