"""Pyramids of KZV tiles from GIS datasets, on this machine or on a Dask cluster.

    import kzvwriter.tiles

    kzvwriter.tiles.build("countries.gpkg", "countries.pmtiles", maxzoom=8)

    from dask.distributed import Client
    with Client("tcp://scheduler:8786") as client:
        kzvwriter.tiles.build("countries.gpkg", "countries.pmtiles", maxzoom=8, client=client)

``build`` takes the options of the program ``kzvtiles``, spelt as Python
keywords (``max_tile_bytes=`` for ``--max-tile-bytes``, ``layers=[...]``
for the repeated ``--layer``), and runs the same code: OUT ending in
``.pmtiles`` is a PMTiles archive, ``.mbtiles`` an MBTiles database,
anything else a folder of z/x/y.kzv files. Without a client the tiles are
rendered on this machine's threads. With a ``dask.distributed.Client`` this
process reads the source and prepares the pyramid, the prepared state goes
to every worker once, and the work is split into tasks (one per non-empty
tile at the partition zoom, in Hilbert order, and one for the zooms above
it) whose sorted runs of tiles are merged into the archive here: the bytes
are those of the local run. Dask retries a task whose worker fails
(``retries=``); a task that fails for good fails the build with its message.
Either way OUT is written beside itself and renamed at the end, so on a
failure nothing is left under its name.

The tiler needs GDAL: ``available()`` tells whether this build has it.
"""

import concurrent.futures
import math
import os
import sys
import threading
import time
import uuid
import warnings
from typing import Any, Dict, Optional, Sequence, Tuple, Union

from . import _kzvwriter
from ._errors import Error

__all__ = ["build", "available", "TilesWarning"]

_PathLike = Union[str, "os.PathLike[str]"]


class TilesWarning(UserWarning):
    """A warning of the tiler: a feature skipped, coordinates clamped, a tile
    above max_tile_bytes written anyway, or one of GDAL's warnings."""


def available() -> bool:
    """Whether this build of kzvwriter has the tiler (it needs GDAL)."""
    return bool(_kzvwriter._tiles_available())


def build(src: _PathLike, out: _PathLike, minzoom: int = 0, maxzoom: int = 8, client: Any = None, *,
          layers: Sequence[str] = (), select: Sequence[str] = (), buffer: float = 8, simplify: float = 1,
          min_area: float = 1, threads: int = 0, max_tile_bytes: int = 500000, memory: Union[int, str] = 0,
          temp_dir: Optional[_PathLike] = None, name: Optional[str] = None, description: Optional[str] = None,
          compress: bool = True, force: bool = False, quiet: bool = True, partition_zoom: Optional[int] = None,
          retries: int = 2) -> Dict[str, Any]:
    """build(src, out, minzoom=0, maxzoom=8, client=None, **options) -> dict

    Cuts the vector dataset SRC (anything GDAL reads) into a pyramid of KZV
    tiles at OUT. The options are those of ``kzvtiles``: ``layers`` and
    ``select`` (the layers and fields to read; all when empty), ``buffer``
    and ``simplify`` (pixels of a 256-pixel tile), ``min_area`` (square
    pixels), ``threads`` (0: every core; for the local run),
    ``max_tile_bytes``, ``memory`` (bytes, or a text such as "512M"),
    ``temp_dir``, ``name``, ``description``, ``compress``, ``force`` (replace
    an existing OUT) and ``quiet`` (False prints the program's summary to
    standard error). With ``client`` the work runs on that Dask cluster,
    split at ``partition_zoom`` (by default a zoom with some 32 tasks per
    worker thread) with ``retries`` retries of each task.

    Returns what the program's summary says, as a dict: tiles, bytes,
    seconds, features, vertices, skipped, empty, clamped, a dict per zoom,
    the oversized tiles as (z, x, y), the warnings and the summary's text.
    Warnings are also issued as :class:`TilesWarning`. Raises
    :class:`kzvwriter.ArgumentError` for an option out of range (the message
    names it) and :class:`kzvwriter.Error` for a source that cannot be read,
    an OUT that exists without ``force``, or a failed task.
    """
    if not available():
        raise Error("kzvwriter.tiles needs GDAL: this build of kzvwriter was made without it")
    options = dict(minzoom=minzoom, maxzoom=maxzoom, layers=list(layers), select=list(select), buffer=buffer,
                   simplify=simplify, min_area=min_area, threads=threads, max_tile_bytes=max_tile_bytes,
                   memory=memory, temp_dir=None if temp_dir is None else os.fspath(temp_dir), name=name,
                   description=description, compress=compress, force=force, quiet=quiet)
    src, out = os.fspath(src), os.fspath(out)
    if client is None:
        result = _kzvwriter._tiles_build(src, out, options)
    else:
        result = _build_on(client, src, out, options, partition_zoom, retries)
    for message in result["warnings"]:
        warnings.warn(message, TilesWarning, stacklevel=2)
    if not quiet:
        sys.stderr.write("kzvtiles: " + result["summary"])
    return result


# ---------------------------------------------------------------------------
# On a cluster

# The prepared pyramid a worker process holds: (build id, pyramid). One at a
# time; a task of another build replaces it.
_loaded: Tuple[Optional[str], Any] = (None, None)
_loading = threading.Lock()


def _state_bytes(keys: Sequence[str]) -> bytes:
    """On a worker: the saved state, from this worker's own copy or, on a
    worker that has none (restarted, or joined during the build), from a
    worker that has one."""
    from distributed import Future, get_client, get_worker
    worker = get_worker()
    for key in keys:
        if key in worker.data:
            return worker.data[key]
    client = get_client()
    held = client.who_has([Future(key, client) for key in keys])
    for key in keys:
        if held.get(key):
            return client.gather(Future(key, client))
    raise Error("no worker holds the prepared pyramid any more")


def _prepared_for(build_id: str, keys: Sequence[str]):
    global _loaded
    with _loading:
        if _loaded[0] != build_id:
            _loaded = (None, None)
            # One thread a task: Dask runs as many tasks at once as the
            # worker has threads.
            _loaded = (build_id, _kzvwriter._TilesPrepared.load(_state_bytes(keys), threads=1))
        return _loaded[1]


def _run_task(state: Tuple[str, Tuple[str, ...]], task: tuple) -> bytes:
    """On a worker: the sorted run of the tiles of one task. STATE names the
    build and the keys of the copies of its saved state, one a worker."""
    return _prepared_for(*state).render_task(task)


def _send_to_each(client, data: bytes) -> list:
    """One copy of DATA on each worker, each sent straight from here and all
    at once, each under a key of its own. Not client.scatter(broadcast=True):
    Dask makes the copies of one key from worker to worker, and its active
    memory manager drops the copies no task waits for yet, so the copies of a
    large state were made and dropped again without end."""
    workers = list(client.scheduler_info().get("workers", {}))
    if not workers:
        raise Error("the Dask cluster has no workers")

    def send(worker):
        try:
            return client.scatter(data, workers=[worker], direct=True, hash=False)
        except OSError:  # the workers cannot be reached from here: through the scheduler
            return client.scatter(data, workers=[worker], direct=False, hash=False)

    # Without Dask's compression of messages, which would compress each copy
    # anew, one after the other, on one thread of this process (the land
    # coverage's 712 MB took 12 s to send to four local workers, 4 s without).
    import dask
    with dask.config.set({"distributed.comm.compression": None}):
        with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
            return list(pool.map(send, workers))


class _Trace:
    """KZV_TILES_TRACE in the environment: the time of each step of a build
    on a cluster on stderr, as the program traces its own."""

    def __init__(self):
        self.on = bool(os.environ.get("KZV_TILES_TRACE"))
        self.last = time.monotonic()

    def lap(self, what: str) -> None:
        if self.on:
            now = time.monotonic()
            sys.stderr.write(f"kzvtiles: {what} {now - self.last:.3f} s\n")
            self.last = now


def _describe(task: tuple) -> str:
    z, x, y, low, _ = task
    return "of the zooms above the partition zoom" if low else f"of tile {z}/{x}/{y} and below"


def _worker_threads(client) -> int:
    workers = client.scheduler_info().get("workers", {})
    return max(1, sum(int(w.get("nthreads", 1)) for w in workers.values()))


def _build_on(client, src: str, out: str, options: dict, partition_zoom: Optional[int], retries: int) -> dict:
    start = time.monotonic()
    _kzvwriter._tiles_check(src, out, options)
    archive = _kzvwriter._TilesArchive(out, options)
    futures: list = []
    copies: list = []
    trace = _Trace()
    try:
        prepared, read_warnings = _kzvwriter._TilesPrepared.read(src, options)
        trace.lap("read and prepare")
        if partition_zoom is None:
            wanted = 32 * _worker_threads(client)
            partition_zoom = prepared.minzoom + math.ceil(math.log(wanted, 4))
        partition_zoom = min(max(int(partition_zoom), prepared.minzoom), prepared.maxzoom)
        tasks = prepared.tasks(partition_zoom)
        build_id = uuid.uuid4().hex
        data = prepared.save()
        trace.lap(f"save the prepared state ({len(data)} bytes)")
        copies = _send_to_each(client, data)
        del data
        trace.lap(f"send it to {len(copies)} workers")
        state = (build_id, tuple(c.key for c in copies))
        run_task = _run_task  # looked up now, so that a replacement of it is what runs
        futures = [client.submit(run_task, state, task, key=f"kzvtiles-{build_id}-{k}", pure=False,
                                 retries=retries)
                   for k, task in enumerate(tasks)]
        by_key = {f.key: task for f, task in zip(futures, tasks)}
        from distributed import as_completed
        # The runs fetched as their tasks finish, by Dask's event loop while
        # this thread merges: fetched one at a time from here, the runs of
        # short tasks took longer to fetch than to render.
        for future, run in as_completed(futures, with_results=True, raise_errors=False):
            if future.status == "error":
                e = future.exception()
                raise Error(f"the task {_describe(by_key[future.key])} failed: {type(e).__name__}: {e}") from e
            archive.add_run(run)
            future.release()
        trace.lap(f"render {len(tasks)} tasks at partition zoom {partition_zoom} and merge their runs")
        result = archive.commit(prepared, time.monotonic() - start)
        trace.lap("commit")
        result["warnings"] = list(read_warnings) + list(result["warnings"])
        result["tasks"] = len(tasks)
        result["partition_zoom"] = partition_zoom
        return result
    finally:
        archive.discard()
        # Cancelling what is done would cost a call to the scheduler a task.
        left = [f for f in futures if not f.done()] + copies
        if left:
            client.cancel(left)
