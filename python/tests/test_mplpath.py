"""The whole-path and whole-collection work of the matplotlib backend gives
what matplotlib and the backend's path-by-path drawing give: paths placed
and snapped bit for bit as Path.cleaned places and snaps them, rings and
lines clipped to a convex polygon, and files byte for byte the same as when
every path of a collection goes through draw_path and every stamp through
matplotlib's _iter_collection."""

import numpy as np
import pytest

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.collections import LineCollection, PolyCollection  # noqa: E402
from matplotlib.path import Path  # noqa: E402
from matplotlib.transforms import Affine2D  # noqa: E402

import kzvwriter.mpl as kmpl  # noqa: E402
from kzvwriter import _kzvwriter  # noqa: E402

HEIGHT = 300.0


def _reference(path, matrix, offset, snap, width):
    """The path in pixels as the backend placed it path by path: through
    matplotlib's transforms, flipped, cleaned and snapped, flipped back."""
    t = Affine2D(matrix)
    if offset[0] != 0 or offset[1] != 0:
        t = t.frozen()
        t.translate(*offset)
    flip = Affine2D().scale(1.0, -1.0).translate(0.0, HEIGHT)
    dev = flip.transform_path(t.transform_path(path)).cleaned(remove_nans=True, curves=True, snap=snap,
                                                               stroke_width=width)
    keep = dev.codes != Path.STOP
    return flip.transform(dev.vertices[keep]), dev.codes[keep]


def _staircase(n):
    k = np.arange(n)
    return Path(np.column_stack(((k + 1) // 2 * 0.37, k // 2 * 0.53)))


# (name, path, snap, stroke width, whether snapping moves the vertices)
PATHS = [
    ("box auto", Path([[10.2, 20.7], [40.6, 20.7], [40.6, 50.1], [10.2, 50.1], [0, 0]], closed=True), None, 1.0,
     True),
    ("box auto even width", Path([[10.2, 20.7], [40.6, 20.7], [40.6, 50.1], [10.2, 50.1]]), None, 2.0, True),
    ("box rounding width", Path([[10.2, 20.7], [40.6, 20.7], [40.6, 50.1]]), None, 2.5, True),
    ("slanted auto", Path([[10.2, 20.7], [40.6, 25.1], [30.3, 50.9]]), None, 1.0, False),
    ("slanted always", Path([[10.2, 20.7], [40.6, 25.1], [30.3, 50.9]]), True, 3.0, True),
    ("box never", Path([[10.2, 20.7], [40.6, 20.7], [40.6, 50.1]]), False, 1.0, False),
    ("staircase of 1024", _staircase(1024), None, 1.0, True),
    ("staircase of 1025", _staircase(1025), None, 1.0, False),
    ("circle auto", Path.unit_circle(), None, 1.0, False),
    ("circle always", Path.unit_circle(), True, 1.0, True),
    ("two rings", Path.make_compound_path(Path.unit_rectangle(), Path([[0.2, 0.2], [0.4, 0.2], [0.3, 0.5]],
                                                                      closed=True)), None, 0.0, True),
    ("quadratic", Path([[0, 0], [1, 2], [2, 0]], [Path.MOVETO, Path.CURVE3, Path.CURVE3]), True, 1.0, True),
]


@pytest.mark.parametrize("offset", [(0.0, 0.0), (3.25, -7.5)])
@pytest.mark.parametrize("name,path,snap,width,moves", PATHS, ids=[p[0] for p in PATHS])
def test_paths_are_placed_and_snapped_as_matplotlib_cleans_them(name, path, snap, width, moves, offset):
    matrix = np.array([[7.3, 0.0, 11.1], [0.0, 5.9, 13.7], [0.0, 0.0, 1.0]])
    if "slanted" in name:
        matrix[0, 1] = 0.4
    want_xy, want_codes = _reference(path, matrix, offset, snap, width)
    status, vstart, xy, world, codes, boxes = _kzvwriter._mpl_collection_paths(
        [(path.vertices, path.codes)], matrix[None], np.array([offset]), 1, HEIGHT, kmpl._SNAP_MODES[snap],
        np.array([width]), 2.0, 3.0)[:6]
    assert status.tolist() == [0]
    assert xy.tobytes() == want_xy.tobytes() and codes.tolist() == want_codes.tolist()
    assert np.array_equal(world, want_xy * (2.0, 3.0))
    assert boxes.tolist() == [[*want_xy.min(axis=0), *want_xy.max(axis=0)]]
    # The table holds cases the snapping moves and cases it leaves alone.
    unsnapped, _ = _reference(path, matrix, offset, False, width)
    assert (not np.array_equal(unsnapped, want_xy)) == moves


def test_what_the_cleaner_changes_otherwise_is_left_to_matplotlib():
    nan_path = Path([[0, 0], [np.nan, 1], [2, 2]])
    status = _kzvwriter._mpl_collection_paths(
        [(nan_path.vertices, None), (np.array([[0.0, 0.0], [1.0, 1.0]]), None)], np.eye(3)[None],
        np.array([[0.0, 0.0], [0.0, 0.0], [np.nan, 1.0]]), 3, HEIGHT, 2, np.zeros(3), 1.0, 1.0)[0]
    # A path with a point that is not finite, then one at a finite offset,
    # then one at an offset that is not finite (which matplotlib skips).
    assert status.tolist() == [1, 0, 2]


SQUARE = np.array([[1.0, 1.0], [3.0, 1.0], [3.0, 3.0], [1.0, 3.0]])  # counterclockwise


def _area(ring):
    return abs(np.dot(ring[:, 0], np.roll(ring[:, 1], -1)) - np.dot(ring[:, 1], np.roll(ring[:, 0], -1))) / 2


# (ring, area of the part inside SQUARE)
RINGS = [
    (np.array([[1.5, 1.5], [2.5, 1.5], [2.5, 2.5], [1.5, 2.5]]), 1.0),   # inside
    (np.array([[5.0, 5.0], [6.0, 5.0], [6.0, 6.0]]), 0.0),               # outside
    (np.array([[0.0, 0.0], [2.0, 0.0], [2.0, 2.0], [0.0, 2.0]]), 1.0),   # over a corner
    (np.array([[0.0, 0.0], [4.0, 0.0], [4.0, 4.0], [0.0, 4.0]]), 4.0),   # around it
    (np.array([[2.0, 0.5], [3.5, 2.0], [2.0, 3.5], [0.5, 2.0]]), 3.5),   # a diamond over all sides
]


@pytest.mark.parametrize("ring,area", RINGS)
def test_rings_are_clipped_to_a_convex_polygon(ring, area):
    out = kmpl._clip_ring_convex(ring, SQUARE)
    if area == 0:
        assert len(out) == 0
        return
    assert _area(out) == pytest.approx(area)
    assert (out >= 1 - 1e-12).all() and (out <= 3 + 1e-12).all()
    if area == 1.0 and (ring >= 1).all():
        assert out.tobytes() == ring.tobytes()  # a ring inside comes back as it was


# (line, the pieces inside SQUARE)
LINES = [
    ([[1.5, 1.5], [2.5, 2.5]], [[[1.5, 1.5], [2.5, 2.5]]]),
    ([[0.0, 2.0], [4.0, 2.0]], [[[1.0, 2.0], [3.0, 2.0]]]),
    ([[0.0, 0.5], [4.0, 0.5]], []),
    ([[0.0, 2.0], [2.0, 2.0], [2.0, 4.0], [2.5, 4.0], [2.5, 2.0]], [[[1.0, 2.0], [2.0, 2.0], [2.0, 3.0]],
                                                                    [[2.5, 3.0], [2.5, 2.0]]]),
]


@pytest.mark.parametrize("line,pieces", LINES)
def test_lines_are_clipped_to_a_convex_polygon(line, pieces):
    out = kmpl._clip_line_convex(np.array(line, dtype=float), SQUARE)
    assert [p.tolist() for p in out] == pieces


# Figures whose collections the backend draws path by path.
def _mesh(ax):
    ax.pcolormesh(np.random.default_rng(0).normal(size=(20, 30)), edgecolors="k", linewidth=0.5)


def _polar_mesh(fig):
    ax = fig.add_subplot(projection="polar")
    ax.grid(False)
    t, r = np.meshgrid(np.linspace(0, 2 * np.pi, 40), np.linspace(0, 1, 12))
    ax.pcolormesh(t, r, np.sin(3 * t[:-1, :-1]) * r[:-1, :-1], edgecolors="w", linewidth=0.3)


def _contours(ax):
    x, y = np.meshgrid(np.linspace(-3, 3, 80), np.linspace(-3, 3, 80))
    z = np.sin(2 * x) * np.cos(2 * y)
    ax.contourf(x, y, z, levels=6)
    ax.contour(x, y, z, levels=6, colors="k")
    ax.set_xlim(-2, 2.5)  # rings cut at the clip rectangle


def _lines(ax):
    rng = np.random.default_rng(1)
    segs = rng.uniform(-1, 2, size=(60, 5, 2))
    colors = plt.cm.viridis(np.linspace(0, 1, 60))
    colors[::7, 3] = 0.0  # transparent edges: no stroke from there on when no widths are given
    lc = LineCollection(segs, colors=colors)
    lc.set_linewidths([])
    ax.add_collection(lc)
    ax.add_collection(LineCollection(segs[:20] + 0.5, colors=colors[:20], linewidths=[0.5, 1, 2, 3]))
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)


def _polys(ax):
    rng = np.random.default_rng(2)
    verts = rng.uniform(0, 1, size=(40, 4, 2)) + rng.uniform(-0.5, 1, size=(40, 1, 2))
    verts[3, 1] = np.nan
    ax.add_collection(PolyCollection(verts, facecolors=plt.cm.tab10(np.arange(40) % 10), edgecolors="k",
                                     offsets=rng.uniform(0, 0.2, size=(40, 2)),
                                     offset_transform=ax.transData))
    ax.set_xlim(0, 1.5)
    ax.set_ylim(0, 1.5)


def _scatter(ax):
    rng = np.random.default_rng(3)
    ax.scatter(rng.normal(size=300), rng.normal(size=300), s=rng.uniform(5, 80, 300), c=rng.uniform(size=300),
               edgecolors="k", linewidths=0.5)
    ax.set_xlim(-1.5, 1.5)


def _stamps(ax):
    rng = np.random.default_rng(4)
    xy = rng.normal(size=(3000, 2))
    ax.hexbin(xy[:, 0], xy[:, 1], gridsize=15)
    x = rng.normal(size=400)
    x[::50] = np.nan
    sc = ax.scatter(x, rng.normal(size=400), c=(x > 0).astype(float), marker="s", linestyle="--")
    # Edge colours that cycle, one of them transparent: the edge colour of
    # the placement before stays matplotlib's, with no line.
    edges = plt.cm.magma(np.linspace(0, 1, 7))
    edges[3, 3] = 0.0
    sc.set_edgecolor(edges)
    ax.set_xlim(-1.5, 1.5)


def _strokes(ax):
    import matplotlib.patches as mpatches
    x = np.linspace(0, 1, 40)
    y = np.sin(6 * x)
    y[::9] = np.nan  # one line in several pieces
    for k, cap in enumerate(["butt", "round", "projecting"]):
        ax.plot(x, y + k, lw=4, solid_capstyle=cap)
        ax.plot([0.1, 0.3], [k + 0.5, k + 0.6], lw=6, solid_capstyle=cap)  # two points: both ends moved
    ax.add_patch(mpatches.Circle((0.5, 1.0), 0.3, fill=False, lw=2))
    ax.add_patch(mpatches.RegularPolygon((0.2, 2.0), 5, radius=0.2, fill=False, capstyle="round"))
    ax.plot(x[::4], y[::4], "o", markeredgewidth=2, markerfacecolor="none")
    ax.plot([0.5], [0.5], "-")  # a line of one point: nothing to stroke
    ax.set_xlim(-0.1, 1.2)


FIGURES = [_mesh, _polar_mesh, _contours, _lines, _polys, _scatter, _stamps, _strokes]


def _save(make, path):
    fig = plt.figure(figsize=(4, 3), dpi=72)
    if make is _polar_mesh:
        make(fig)
    else:
        make(fig.add_subplot())
    fig.savefig(path, format="kzv", compress=False)
    plt.close(fig)


@pytest.mark.parametrize("make", FIGURES, ids=[f.__name__.strip("_") for f in FIGURES])
def test_collections_drawn_at_once_write_the_files_drawn_path_by_path(make, tmp_path, monkeypatch):
    _save(make, tmp_path / "at_once.kzv")
    with monkeypatch.context() as m:
        m.setattr(kmpl.RendererKzv, "_draw_paths_at_once", lambda self, *args: False)
        m.setattr(kmpl.RendererKzv, "_stamp_at_once", lambda self, *args: False)
        m.setattr(_kzvwriter, "_mpl_stroke_pieces", lambda *args: None)
        m.setattr(kmpl.RendererKzv, "_placed",
                  lambda self, path, transform, snap, width: self._snapped(transform.transform_path(path), snap,
                                                                          width))
        _save(make, tmp_path / "one_by_one.kzv")
    assert (tmp_path / "at_once.kzv").read_bytes() == (tmp_path / "one_by_one.kzv").read_bytes()


def _segments(points):
    p = np.array(points, dtype=float)
    return p[:-1], p[1:]


# (segments as polylines' points, the crossings (i, j) with where along each)
CROSSINGS = [
    # A pentagram's five sides cross each other at five points.
    (np.array([[np.cos(a), np.sin(a)] for a in np.pi / 2 + np.arange(0, 6) * 4 * np.pi / 5]), 5),
    # Lines that meet at their ends, run in line or touch do not cross.
    (np.array([[0, 0], [1, 0], [2, 0], [1, 0], [1, 1]]), 0),
]


@pytest.mark.parametrize("points,count", CROSSINGS, ids=["pentagram", "touching"])
def test_crossings_are_the_proper_crossings_of_segments(points, count):
    a, b = _segments(points)
    i, j, ti, tj = kmpl._crossings(a, b)
    assert len(i) == count
    assert ((ti > 0) & (ti < 1) & (tj > 0) & (tj < 1)).all()
    np.testing.assert_allclose(a[i] + (b[i] - a[i]) * ti[:, None], a[j] + (b[j] - a[j]) * tj[:, None], atol=1e-12)


def test_a_grid_of_segments_crosses_at_every_node():
    k = 30
    t = np.linspace(0.05, 0.95, k)
    a = np.concatenate((np.column_stack((np.zeros(k), t)), np.column_stack((t, np.zeros(k)))))
    b = np.concatenate((np.column_stack((np.ones(k), t)), np.column_stack((t, np.ones(k)))))
    i, j, ti, tj = kmpl._crossings(a, b)
    assert sorted(zip(np.minimum(i, j), np.maximum(i, j))) == [(h, k + v) for h in range(k) for v in range(k)]


# (on/off lengths, offset, the dashes along a line of 30 pixels that turns
# up at x = 20)
DASHES = [
    ([5, 5], 0, [[[0, 0], [5, 0]], [[10, 0], [15, 0]], [[20, 0], [20, 5]]]),
    ([5, 5], 2.5, [[[0, 0], [2.5, 0]], [[7.5, 0], [12.5, 0]], [[17.5, 0], [20, 0], [20, 2.5]], [[20, 7.5], [20, 10]]]),
    ([0, 10], 0, [[[0, 0]], [[10, 0]], [[20, 0]], [[20, 10]]]),  # dots: one point each
    ([10], 0, [[[0, 0], [10, 0]], [[20, 0], [20, 10]]]),          # one length: on and off alike
]


@pytest.mark.parametrize("dashes,offset,pieces", DASHES)
def test_dashes_are_cut_along_the_line(dashes, offset, pieces):
    verts = np.array([[0, 0], [20, 0], [20, 0], [20, 10]], dtype=float)
    assert [p.tolist() for p in kmpl._dash_pieces(verts, dashes, offset)] == pieces


def test_saves_to_file_objects_share_one_private_folder_and_leave_it_empty(tmp_path, monkeypatch):
    import io
    import tempfile
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    monkeypatch.setattr(kmpl, "_scratch_folder", {"path": None, "pid": None})
    fig = plt.figure(figsize=(2, 2), dpi=72)
    fig.add_subplot().plot([1, 3, 2])
    saved = [io.BytesIO() for _ in range(3)]
    for buf in saved:
        fig.savefig(buf, format="kzv")
    plt.close(fig)
    folders = list(tmp_path.iterdir())
    assert len(folders) == 1 and folders[0].stat().st_mode & 0o777 == 0o700
    assert list(folders[0].iterdir()) == []
    assert len({buf.getvalue() for buf in saved}) == 1 and saved[0].getvalue()[:2] == b"\x1f\x8b"
