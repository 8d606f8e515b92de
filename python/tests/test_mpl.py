"""kzvwriter.mpl: how figures map onto the format, and that figures of every
kind save without an exception."""

import io
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import kzvwriter  # noqa: E402
import kzvwriter.mpl  # noqa: E402
from kzvwriter import RecordKind  # noqa: E402


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def kinds(path):
    out = {}
    for r in kzvwriter.read(path, strict=True):
        out.setdefault(r.kind, []).append(r)
    return out


def test_savefig_writes_kzv_by_extension_and_by_format(tmp_path, strict_check):
    fig, ax = plt.subplots(figsize=(3, 2), dpi=50)
    ax.plot([0, 1], [0, 1])
    fig.savefig(tmp_path / "a.kzv")
    buf = io.BytesIO()
    fig.savefig(buf, format="kzv")
    assert buf.getvalue()[:2] == b"\x1f\x8b"
    assert buf.getvalue() == (tmp_path / "a.kzv").read_bytes()
    strict_check(tmp_path / "a.kzv")
    fig.savefig(tmp_path / "plain.kzv", compress=False)
    assert (tmp_path / "plain.kzv").read_bytes()[:2] != b"\x1f\x8b"


def test_metadata_become_extension_records(tmp_path):
    fig = plt.figure(figsize=(1, 1), dpi=20)
    fig.savefig(tmp_path / "meta.kzv", metadata={"Title": "A test", "Creator": None})
    ext = {r.parameter: r.value for r in kzvwriter.read(tmp_path / "meta.kzv") if r.kind == RecordKind.Extension}
    assert ext == {"Title": "A test"}
    fig.savefig(tmp_path / "default.kzv")
    ext = [r.value for r in kzvwriter.read(tmp_path / "default.kzv") if r.kind == RecordKind.Extension]
    assert len(ext) == 1 and ext[0].startswith("Matplotlib v")


def test_figure_size_and_dpi_make_the_header(tmp_path):
    fig = plt.figure(figsize=(4, 2), dpi=100)
    fig.savefig(tmp_path / "h.kzv")
    h = kzvwriter.read(tmp_path / "h.kzv").header
    assert h.size_mm == pytest.approx((101.6, 50.8), abs=1e-4)
    k = kzvwriter.mpl.units_per_pixel(100)
    assert h.resolution == (400.0 * k, 200.0 * k)
    fig.savefig(tmp_path / "h300.kzv", dpi=300)
    k3 = kzvwriter.mpl.units_per_pixel(300)
    assert kzvwriter.read(tmp_path / "h300.kzv").header.resolution == (1200.0 * k3, 600.0 * k3)


def test_one_layer_per_axes_and_names_from_gid_or_label(tmp_path):
    fig, (a, b) = plt.subplots(1, 2, figsize=(4, 2), dpi=50)
    a.set_gid("left panel")
    a.plot([0, 1], [1, 0], label="falling")
    b.plot([0, 1], [0, 1], gid="rising")
    b.plot([0, 1], [0.5, 0.5], label="_hidden")
    fig.savefig(tmp_path / "l.kzv")
    got = kinds(tmp_path / "l.kzv")
    layers = [r.operands["name"] for r in got[RecordKind.Layer]]
    assert "left panel" in layers and "axes 2" in layers
    objects = [r.operands["name"] for r in got[RecordKind.Object]]
    assert "falling" in objects and "rising" in objects and "_hidden" not in objects
    assert a.lines[0].get_gid() is None  # labels are lent, not kept


def test_markers_are_one_shape_stamped_at_every_point(tmp_path):
    fig, ax = plt.subplots(figsize=(3, 3), dpi=50)
    rng = np.random.default_rng(0)
    ax.scatter(*rng.normal(size=(2, 1000)), s=4)
    ax.plot(rng.normal(size=50), "x")
    fig.savefig(tmp_path / "m.kzv")
    got = kinds(tmp_path / "m.kzv")
    placed = len(got.get(RecordKind.StampShape, [])) + len(got.get(RecordKind.RepeatShape, []))
    # Two marker styles plus the axis ticks; 1050 points and the ticks.
    assert len(got[RecordKind.BeginSetShape]) <= 6
    assert placed >= 1000
    assert len(got.get(RecordKind.FillCubicBezier, [])) <= 6


def test_names_with_nul_save_without_it(tmp_path):
    # The format cannot store a NUL in a name; the writer refuses one, so
    # the backend leaves it out.
    fig, ax = plt.subplots(figsize=(2, 2), dpi=50)
    ax.set_gid("pa\0nel")
    ax.plot([0, 1], [1, 0], label="fall\0ing")
    fig.savefig(tmp_path / "n.kzv")
    got = kinds(tmp_path / "n.kzv")
    assert "panel" in [r.name for r in got[RecordKind.Layer]]
    assert "falling" in [r.name for r in got[RecordKind.Object]]


def test_curves_stay_bezier_and_dashes_become_a_pattern(tmp_path):
    from matplotlib.patches import Circle, FancyBboxPatch
    fig, ax = plt.subplots(figsize=(3, 3), dpi=50)
    ax.add_patch(Circle((0.5, 0.5), 0.3, facecolor="red", alpha=0.5))
    ax.add_patch(FancyBboxPatch((0.1, 0.1), 0.2, 0.2, boxstyle="round,pad=0.05"))
    # A pattern the mask holds: 2.5 pixels a dash and a gap, a bit of 10
    # file units (0.625 pixels) for a line of 0.9 points at 50 dpi.
    ax.plot([0, 1], [0.2, 0.8], linestyle=(0, (4, 4)), linewidth=0.9)
    fig.savefig(tmp_path / "c.kzv")
    got = kinds(tmp_path / "c.kzv")
    assert RecordKind.FillCubicBezier in got
    red = [r for r in got[RecordKind.SetFillColor] if r.color[0] >> 8 == 0xFF0000]
    assert red and red[0].color[0] & 0xFF == 128
    patterns = {r.pattern for r in got[RecordKind.SetLineDashes]}
    assert patterns - {0xFFFF}


def _cyclic_runs(pattern):
    """The lengths of the dashes and of the gaps of PATTERN repeated along a
    line, from one period of it that starts at a dash."""
    bits = [(pattern >> (15 - i)) & 1 for i in range(16)]
    start = next(i for i in range(16) if bits[i] and not bits[i - 1])
    bits = bits[start:] + bits[:start]
    runs = {1: set(), 0: set()}
    n = 1
    for a, b in zip(bits, bits[1:] + bits[:1]):
        if a == b:
            n += 1
        else:
            runs[a].add(n)
            n = 1
    return runs[1], runs[0]


# Two-length line styles and the ratio of dash to gap they ask for.
EVEN_DASHES = [("dashed", "--", 3.7 / 1.6), ("dotted", ":", 1 / 1.65), ("5-1", (0, (5, 1)), 5.0),
               ("3-1", (0, (3, 1)), 3.0), ("6-2", (0, (6, 2)), 3.0)]


def _drawn_dashes(path):
    """The dashes and gaps (file units) that the file draws along one
    horizontal line: from its dash pattern, each bit as long as readers draw
    it, or from the separate lines that draw the dashes; and to how many
    units they are whole (0 for a pattern's bits)."""
    got = kinds(path)
    lines = sorted((r.points for r in got[RecordKind.Polyline] if np.ptp(r.points[:, 1]) == 0),
                   key=lambda p: p[:, 0].min())
    patterns = {r.pattern for r in got[RecordKind.SetLineDashes]} - {0xFFFF}
    if patterns:
        assert len(patterns) == 1 and len(lines) == 1
        dashes, gaps = _cyclic_runs(patterns.pop())
        return dashes, gaps, 0
    x = np.array([(p[:, 0].min(), p[:, 0].max()) for p in lines])
    dashes = np.round(x[1:-1, 1] - x[1:-1, 0]).astype(int)   # the inner ones, whole
    gaps = np.round(x[1:, 0] - x[:-1, 1]).astype(int)
    return set(dashes.tolist()), set(gaps.tolist()), 1


@pytest.mark.parametrize("style,ratio", [c[1:] for c in EVEN_DASHES], ids=[c[0] for c in EVEN_DASHES])
def test_dashes_repeat_without_a_seam(tmp_path, style, ratio):
    # The dashes and the gaps along the line are all as long as each other
    # (to a file unit), at the ratio asked for (to 5%).
    fig = plt.figure(figsize=(3, 3), dpi=100)
    ax = fig.add_axes([0, 0, 1, 1])
    ax.set_axis_off()
    ax.plot([0, 1], [0.5, 0.5], linestyle=style, linewidth=1)
    fig.savefig(tmp_path / "d.kzv")
    dashes, gaps, whole = _drawn_dashes(tmp_path / "d.kzv")
    assert max(dashes) - min(dashes) <= whole and max(gaps) - min(gaps) <= whole, (dashes, gaps)
    got = np.mean(list(dashes)) / np.mean(list(gaps))
    assert abs(got / ratio - 1) < 0.05, (got, ratio)


def _expected_dashes(lengths, offset, total):
    """Where Agg draws the dashes of LENGTHS started OFFSET into them along a
    line of length TOTAL: (start, end) of each."""
    if len(lengths) % 2:
        lengths = list(lengths) * 2
    period = sum(lengths)
    out, pos, i = [], -(offset % period), 0
    while pos < total:
        end = pos + lengths[i]
        if i % 2 == 0 and end > 0:
            out.append((max(pos, 0.0), min(end, total)))
        pos, i = end, (i + 1) % len(lengths)
    return np.array(out)


# Line styles (offset and lengths in points, scaled by the line width of 2
# points: 2 pixels at 72 dpi), and the mask that holds them exactly with each
# bit 2 pixels long, or None for patterns that no mask holds.
DASH_MASKS = [("four-four, offset two bits", (2, (4, 4)), 0xC3C3),
              ("dash-dot, offset a half period", (4, (4, 1, 2, 1)), 0x6F6F),
              ("period of ten bits", (0, (2.5, 2.5)), None),
              ("dotted", ":", None),
              ("three lengths", (0, (1.5, 5, 0.5, 5)), None),
              ("offset between bits", (0.5, (4, 4)), None),
              ("a dot", (0, (0, 3, 2, 3)), None)]


@pytest.mark.parametrize("style,mask", [c[1:] for c in DASH_MASKS], ids=[c[0] for c in DASH_MASKS])
def test_dash_patterns_are_written_exactly_with_their_offset(tmp_path, style, mask):
    fig = plt.figure(figsize=(3, 1), dpi=72)
    ax = fig.add_axes([0, 0, 1, 1])
    ax.set_axis_off()
    ax.set_xlim(-0.1, 1.1)
    line, = ax.plot([0, 1], [0.5, 0.5], linestyle=style, linewidth=2, solid_capstyle="butt",
                    dash_capstyle="butt")
    fig.savefig(tmp_path / "m.kzv")
    got = kinds(tmp_path / "m.kzv")
    k = kzvwriter.mpl.units_per_pixel(72)
    box_x = kzvwriter.read(tmp_path / "m.kzv").header.box_ll[0]
    x0, x1 = ax.transData.transform([[0, 0.5], [1, 0.5]])[:, 0] * k + box_x
    lines = sorted((r.points for r in got.get(RecordKind.Polyline, []) if np.ptp(r.points[:, 1]) == 0),
                   key=lambda p: p[:, 0].min())
    patterns = {r.pattern for r in got[RecordKind.SetLineDashes]} - {0xFFFF}
    if mask is not None:
        # One line, its pattern rotated by the offset.
        assert patterns == {mask}
        assert len(lines) == 1 and abs(lines[0][0, 0] - x0) <= 1 and abs(lines[0][-1, 0] - x1) <= 1
        return
    # The dashes themselves, solid, where Agg draws them (to a file unit).
    assert not patterns
    offset, lengths = line._dash_pattern
    want = _expected_dashes([d * k for d in lengths], offset * k, x1 - x0) + x0
    dots = [r for r in got.get(RecordKind.Polyline, []) if len(r.points) == 1]
    assert not dots
    drawn = np.array([(p[:, 0].min(), p[:, 0].max()) for p in lines])
    want = want[want[:, 1] > want[:, 0]]  # a dot with flat ends draws nothing
    assert drawn.shape == want.shape
    np.testing.assert_allclose(drawn, want, atol=1.0)


def test_texts_keep_size_rotation_and_alignment(tmp_path):
    fig = plt.figure(figsize=(3, 3), dpi=72)
    fig.text(0.5, 0.5, "centred", ha="center", fontsize=12, rotation=30, rotation_mode="anchor",
             color="#336699")
    fig.text(0.9, 0.1, "right", ha="right", fontsize=8)
    fig.savefig(tmp_path / "t.kzv")
    got = kinds(tmp_path / "t.kzv")
    assert [r.text for r in got[RecordKind.Text]] == ["centred", "right"]
    align = [(r.alignment, round(r.direction)) for r in got[RecordKind.SetTextAlignment]]
    assert align == [(kzvwriter.TextAlign.BASE_CENTER, 30), (kzvwriter.TextAlign.BASE_RIGHT, 0)]
    k = kzvwriter.mpl.units_per_pixel(72)
    assert got[RecordKind.SetFont][0].size == 12 * k
    assert got[RecordKind.SetTextColor][0].color[0] == 0x336699FF


def test_clipping_cuts_geometry_to_the_axes(tmp_path):
    fig, ax = plt.subplots(figsize=(3, 3), dpi=50)
    # Without the figure's background and the ticks, everything drawn is
    # clipped to the axes.
    fig.patch.set_visible(False)
    ax.tick_params(length=0)
    ax.plot([-10, 10], [-10, 10])
    ax.fill([-10, 10, 10], [-10, -10, 10], alpha=0.3)
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)
    fig.savefig(tmp_path / "clip.kzv")
    plt.close(fig)
    header = kzvwriter.read(tmp_path / "clip.kzv").header
    k = kzvwriter.mpl.units_per_pixel(50)
    x0, y0, x1, y1 = ax.bbox.extents
    ll = np.array([x0 * k + header.box_ll[0], y0 * k + header.box_ll[1]])
    ur = np.array([x1 * k + header.box_ll[0], y1 * k + header.box_ll[1]])
    # Snapping to Agg's pixels and matplotlib's clipper move lines by up to
    # a pixel and a half.
    margin = 1.5 * k
    drawn = [r for r in kzvwriter.read(tmp_path / "clip.kzv")
             if r.kind in (RecordKind.Polyline, RecordKind.FillPolygon, RecordKind.DrawPolygon)]
    for r in drawn:
        assert (r.points >= ll - margin).all() and (r.points <= ur + margin).all(), r.kind.name
    # The diagonal line and the triangle were cut at the box, not dropped.
    line = [r.points for r in drawn if r.kind is RecordKind.Polyline and np.ptp(r.points, axis=0).min() > 0]
    assert len(line) == 1
    assert np.abs(line[0].min(axis=0) - ll).max() <= margin and np.abs(line[0].max(axis=0) - ur).max() <= margin
    triangle = [r.points for r in drawn if r.kind is RecordKind.FillPolygon and len(r.points) == 3]
    assert len(triangle) == 1
    assert np.abs(triangle[0].min(axis=0) - ll).max() <= margin and np.abs(triangle[0].max(axis=0) - ur).max() <= margin


def _everything():
    """Figures of many kinds, including awkward data."""
    rng = np.random.default_rng(5)
    figs = []
    fig, axs = plt.subplots(2, 3, figsize=(6, 4), dpi=40)
    axs[0, 0].plot([0, np.nan, 1, np.inf], [1, 2, np.nan, 3], "o-")
    axs[0, 1].hist(rng.normal(size=500), bins=20, hatch="xx", histtype="stepfilled")
    axs[0, 2].pie([1, 2, 3], labels=["a", "b", "c"], shadow=True)
    axs[1, 0].quiver(*rng.normal(size=(4, 5, 5)))
    axs[1, 1].pcolormesh(rng.normal(size=(5, 6)), shading="gouraud")
    axs[1, 2].errorbar([1, 2, 3], [1, 4, 9], yerr=[0.5, 1, 2], capsize=3, fmt="s")
    figs.append(fig)
    fig = plt.figure(figsize=(3, 3), dpi=40)
    ax = fig.add_subplot(projection="3d")
    ax.plot_surface(*np.meshgrid(np.arange(5), np.arange(5)), rng.normal(size=(5, 5)))
    figs.append(fig)
    fig, ax = plt.subplots(figsize=(3, 3), dpi=40)
    ax.imshow(rng.uniform(size=(10, 10, 4)), interpolation="bilinear", alpha=0.5)
    ax.annotate("arrow", (2, 2), (6, 8), arrowprops={"arrowstyle": "->"})
    ax.set_title(r"$\sum_i x_i^2$ and $\frac{a}{b}$")
    ax.text(1, 1, "", fontsize=3)
    ax.axhspan(2, 3, alpha=0.2)
    figs.append(fig)
    fig, ax = plt.subplots(figsize=(2, 2), dpi=40)
    ax.set_axis_off()  # nothing at all drawn in the axes
    figs.append(fig)
    fig, ax = plt.subplots(figsize=(3, 2), dpi=40)
    ax.stackplot(np.arange(5), rng.uniform(size=(3, 5)))
    ax.violinplot(rng.normal(size=(50, 3)))
    ax.boxplot(rng.normal(size=(50, 3)), notch=True)
    fig.legend(["x", "y"], loc="upper left", fancybox=True, shadow=True)
    figs.append(fig)
    return figs


def test_every_kind_of_figure_saves_and_reads_strictly(tmp_path, strict_check):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        figs = _everything()
    for i, fig in enumerate(figs):
        fig.savefig(tmp_path / f"f{i}.kzv")
        fig.savefig(tmp_path / f"f{i}t.kzv", bbox_inches="tight", transparent=True)
        strict_check(tmp_path / f"f{i}.kzv")
        strict_check(tmp_path / f"f{i}t.kzv")


def test_the_backend_can_be_selected_by_module(tmp_path):
    out = tmp_path / "m.kzv"
    code = ("import matplotlib; matplotlib.use('module://kzvwriter.mpl'); import matplotlib.pyplot as plt; "
            f"plt.plot([1, 2]); plt.savefig({os.fspath(out)!r}); print(plt.get_backend())")
    env = dict(os.environ)
    env.pop("MPLBACKEND", None)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stderr
    assert "kzvwriter.mpl" in run.stdout
    assert next(iter(kzvwriter.read(out))) is not None


def test_convex_clip_paths_clip_the_vectors_and_others_become_images(tmp_path):
    from matplotlib.patches import Polygon
    t = np.linspace(0, 2 * np.pi, 100)
    fig = plt.figure(figsize=(3, 3), dpi=50)
    ax = fig.add_subplot(projection="polar")
    ax.plot(t, 1 + 0.5 * np.sin(3 * t))
    ax.fill(t, 0.5 + 0.9 * np.cos(5 * t) ** 2, alpha=0.5)
    fig.savefig(tmp_path / "polar.kzv")
    got = kinds(tmp_path / "polar.kzv")
    assert RecordKind.SetImage not in got
    centre = fig.axes[0].transAxes.transform((0.5, 0.5))
    radius = fig.axes[0].transAxes.transform((1.0, 0.5))[0] - centre[0]
    header = kzvwriter.read(tmp_path / "polar.kzv").header
    k = kzvwriter.mpl.units_per_pixel(50)
    c = (centre[0] * k + header.box_ll[0], centre[1] * k + header.box_ll[1])
    for r in got[RecordKind.FillPolygon][2:] + got[RecordKind.Polyline]:
        d = np.hypot(r.points[:, 0] - c[0], r.points[:, 1] - c[1])
        assert d.max() <= radius * k + 2, r.kind.name
    plt.close(fig)
    fig, ax = plt.subplots(figsize=(3, 3), dpi=50)
    star = Polygon([[0.5, 1], [0.6, 0.6], [1, 0.5], [0.6, 0.4], [0.5, 0], [0.4, 0.4], [0, 0.5], [0.4, 0.6]],
                   transform=ax.transAxes, visible=False)
    ax.add_patch(star)
    line, = ax.plot([0, 1], [0, 1])
    line.set_clip_path(star)
    fig.savefig(tmp_path / "star.kzv")
    assert RecordKind.SetImage in kinds(tmp_path / "star.kzv")


@pytest.mark.parametrize("hatch", ["/", "+", "o", "*"])
def test_hatches_are_lines_inside_the_hatched_region(tmp_path, hatch):
    fig = plt.figure(figsize=(2, 2), dpi=72)
    ax = fig.add_axes([0, 0, 1, 1])
    ax.set_axis_off()
    ax.set_xlim(0, 4)
    ax.set_ylim(0, 4)
    ax.bar([2], [2], bottom=1, width=2, hatch=hatch, facecolor="none", edgecolor="k", linewidth=0)
    fig.savefig(tmp_path / "h.kzv")
    got = kinds(tmp_path / "h.kzv")
    assert RecordKind.SetImage not in got
    k = kzvwriter.mpl.units_per_pixel(72)
    ll = ax.transData.transform((1, 1)) * k + kzvwriter.read(tmp_path / "h.kzv").header.box_ll
    ur = ax.transData.transform((3, 3)) * k + kzvwriter.read(tmp_path / "h.kzv").header.box_ll
    lines = got[RecordKind.Polyline]
    assert len(lines) >= 4
    for r in lines:
        assert (r.points >= ll - 1).all() and (r.points <= ur + 1).all()
    # Lines reach the region's border: together they span it.
    pts = np.concatenate([r.points for r in lines])
    assert (np.abs(pts.min(axis=0) - ll) < 0.1 * (ur - ll)).all() and (np.abs(pts.max(axis=0) - ur) < 0.1 * (ur - ll)).all()


def _stamps(path):
    """The points at which shapes are placed, in pixels of a figure saved at DPI."""
    reader = kzvwriter.read(path)
    at = [r.operands["at"] for r in reader if r.kind in (RecordKind.StampShape, RecordKind.RepeatShape)]
    return np.array(at, dtype=float).reshape(-1, 2)


def test_collections_with_offsets_in_another_system_keep_every_stamp_inside_the_clip(tmp_path):
    # hexbin places one hexagon drawn about the data origin by pixel deltas
    # (an AffineDeltaTransform), and so does a PolyCollection of squares
    # given that way. Each keeps one stamp for each offset inside the axes.
    from matplotlib.collections import PolyCollection
    from matplotlib.transforms import AffineDeltaTransform
    rng = np.random.default_rng(4)
    fig, (a, b) = plt.subplots(1, 2, figsize=(6, 3), dpi=72)
    for ax in (a, b):
        ax.set_axis_off()  # no tick marks: every stamp is of the two collections
    x, y = rng.normal(size=(2, 2000))
    hb = a.hexbin(x + 40, y - 25, gridsize=12)
    a.set_xlim(39, 41.5)  # some hexagons outside the axes
    grid = np.stack(np.meshgrid(np.arange(30.25, 50), np.arange(-34.75, -15)), axis=-1).reshape(-1, 2)
    squares = PolyCollection([[(-0.2, -0.2), (0.2, -0.2), (0.2, 0.2), (-0.2, 0.2)]], offsets=grid,
                             offset_transform=AffineDeltaTransform(b.transData), transform=b.transData,
                             array=np.arange(len(grid)) % 7)
    b.add_collection(squares)
    b.set_xlim(35, 45)
    b.set_ylim(-30, -20)
    fig.savefig(tmp_path / "o.kzv")
    inside = 0
    for ax, centres in ((a, hb.get_offsets()), (b, grid)):
        centres = ax.transData.transform(centres)
        x0, y0, x1, y1 = ax.bbox.extents
        inside += int(((centres[:, 0] >= x0) & (centres[:, 0] <= x1) & (centres[:, 1] >= y0)
                       & (centres[:, 1] <= y1)).sum())
    assert 0 < inside < len(hb.get_offsets()) + len(grid)
    assert len(_stamps(tmp_path / "o.kzv")) == inside


def _square(x0, y0, x1, y1, ccw=True):
    ring = [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]
    return ring if ccw else ring[::-1]


def _grid_of_squares(ccw):
    """19 x 19 small squares between the points of the sampling grid below."""
    centres = np.arange(0.75, 5.3, 0.25)
    return [_square(x - 0.05, y - 0.05, x + 0.05, y + 0.05, ccw) for x in centres for y in centres]


# Paths of several rings: (name, rings, the number of rings that bound what
# the non-zero rule fills).
WINDINGS = [
    ("same way: filled whole", [_square(1, 1, 5, 5), _square(2, 2, 4, 4)], 1),
    ("opposite ways: a hole", [_square(1, 1, 5, 5), _square(2, 2, 4, 4, ccw=False)], 2),
    ("side by side", [_square(1, 1, 3, 3), _square(4, 1, 6, 3, ccw=False)], 2),
    ("three nested the same way", [_square(1, 1, 5, 5), _square(1.5, 1.5, 4.5, 4.5), _square(2.5, 2.5, 3.5, 3.5)], 1),
    ("winding 1, 0, -1", [_square(1, 1, 5, 5), _square(1.5, 1.5, 4.5, 4.5, ccw=False),
                          _square(2.5, 2.5, 3.5, 3.5, ccw=False)], 3),
    ("winding 2 with a hole of winding 1", [_square(1, 1, 5, 5), _square(1.5, 1.5, 4.5, 4.5),
                                             _square(2.5, 2.5, 3.5, 3.5, ccw=False)], 1),
    # Rings that cross each other: the union, the parts of winding 1 and -1,
    # a bar across a hole.
    ("crossing the same way", [_square(1, 1, 4, 4), _square(2.5, 2.5, 5.5, 5.5)], 1),
    ("crossing opposite ways", [_square(1, 1, 4, 4), _square(2.5, 2.5, 5.5, 5.5, ccw=False)], 2),
    ("a bar across a hole", [_square(0.5, 0.5, 5.5, 5.5), _square(1.5, 1.5, 4.5, 4.5, ccw=False),
                             _square(1, 2.5, 5, 3.5)], 3),
    # More rings than are compared each with each.
    ("361 rings inside one the same way", [_square(0.5, 0.5, 5.5, 5.5)] + _grid_of_squares(ccw=True), 1),
    ("361 holes", [_square(0.5, 0.5, 5.5, 5.5)] + _grid_of_squares(ccw=False), 362),
]


def _even_odd(point_sets, xy):
    """Whether each point XY lies inside an odd number of the rings."""
    from matplotlib.path import Path
    odd = np.zeros(len(xy), dtype=bool)
    for ring in point_sets:
        odd ^= Path(ring).contains_points(xy)
    return odd


def _non_zero(rings, xy):
    """Whether the winding number of the rings about each point XY is not 0."""
    from matplotlib.path import Path
    winding = np.zeros(len(xy))
    for ring in rings:
        r = np.array(ring, dtype=float)
        area = np.dot(r[:, 0], np.roll(r[:, 1], -1)) - np.dot(r[:, 1], np.roll(r[:, 0], -1))
        winding += np.sign(area) * Path(r).contains_points(xy)
    return winding != 0


@pytest.mark.parametrize("rings,bounding", [c[1:] for c in WINDINGS], ids=[c[0] for c in WINDINGS])
def test_paths_are_filled_where_the_non_zero_rule_fills(tmp_path, rings, bounding):
    # What the file fills - the written polygon, or the rings of the written
    # face, even-odd - is what matplotlib fills with the non-zero rule.
    from matplotlib.patches import PathPatch
    from matplotlib.path import Path
    path = Path.make_compound_path(*[Path(r + r[:1], closed=True) for r in rings])
    fig = plt.figure(figsize=(2, 2), dpi=72)
    fig.patch.set_visible(False)
    ax = fig.add_axes([0, 0, 1, 1])
    ax.set_axis_off()
    ax.add_patch(PathPatch(path, facecolor="C0", edgecolor="none"))
    ax.set_xlim(0, 6)
    ax.set_ylim(0, 6)
    fig.savefig(tmp_path / "w.kzv")
    reader = kzvwriter.read(tmp_path / "w.kzv", strict=True)
    records = list(reader)
    edges = {r.operands["edge"]: r.operands["points"] for r in records if r.kind == RecordKind.SetEdge}
    faces = {r.operands["face"]: r.operands["edges"] for r in records if r.kind == RecordKind.SetFace}
    fills = [r for r in records if r.kind in (RecordKind.FillPolygon, RecordKind.FillFace)]
    assert len(fills) == 1
    if fills[0].kind == RecordKind.FillFace:
        written = [edges[abs(e)] for e in faces[fills[0].operands["face"]]]
    else:
        written = [fills[0].operands["points"]]
    assert len(written) == bounding
    # Points of a grid between the rings' sides, in data units and in file units.
    g = np.arange(0.125, 6, 0.25)
    data = np.stack(np.meshgrid(g, g), axis=-1).reshape(-1, 2)
    h = reader.header
    k = kzvwriter.mpl.units_per_pixel(72)
    in_file = ax.transData.transform(data) * k + np.array(h.box_ll)
    np.testing.assert_array_equal(_even_odd(written, in_file), _non_zero(rings, data))


# Font weights and the style each is written with: the nearest of plain (400)
# and bold (700), the only weights the format holds.
WEIGHTS = [("ultralight", "plain"), ("light", "plain"), (300, "plain"), ("normal", "plain"), ("medium", "plain"),
           (549, "plain"), (550, "bold"), (560, "bold"), ("semibold", "bold"), ("bold", "bold"), ("black", "bold")]


@pytest.mark.parametrize("weight,style", WEIGHTS, ids=[f"{w}-{s}" for w, s in WEIGHTS])
def test_font_weights_become_the_nearest_style(tmp_path, weight, style):
    fig = plt.figure(figsize=(2, 1), dpi=72)
    fig.text(0.1, 0.5, "upright", weight=weight)
    fig.text(0.1, 0.2, "slanted", weight=weight, style="italic")
    fig.savefig(tmp_path / "w.kzv")
    got = [r.style for r in kinds(tmp_path / "w.kzv")[RecordKind.SetFont]]
    bold = kzvwriter.FontStyle.BOLD if style == "bold" else kzvwriter.FontStyle.PLAIN
    assert got == [bold, bold | kzvwriter.FontStyle.ITALIC]


SAVE = "import matplotlib; matplotlib.use('Agg'); import matplotlib.pyplot as plt; plt.plot([1, 2]); plt.savefig(OUT)\n"
# (name, program; OUT is the file to save): import kzvwriter alone lets
# savefig write KZV, and imports neither matplotlib nor the backend before
# they are needed.
IMPORT_ORDERS = [
    ("kzvwriter first", "import kzvwriter, sys\n"
                        "assert 'matplotlib' not in sys.modules\n"
                        "import matplotlib.pyplot\n"
                        "assert 'kzvwriter.mpl' not in sys.modules\n" + SAVE +
                        "assert 'kzvwriter.mpl' in sys.modules\n"),
    ("matplotlib first", "import matplotlib.pyplot, sys\nimport kzvwriter\n"
                         "assert 'kzvwriter.mpl' not in sys.modules\n" + SAVE),
    ("without matplotlib", "import kzvwriter, sys\n"
                           "with kzvwriter.File(OUT, world=(0, 0, 1, 1)) as f:\n    f.begin_layer('a')\n"
                           "assert 'matplotlib' not in sys.modules\n"),
]


@pytest.mark.parametrize("program", [c[1] for c in IMPORT_ORDERS], ids=[c[0] for c in IMPORT_ORDERS])
def test_import_kzvwriter_is_enough_for_savefig(tmp_path, program):
    out = tmp_path / "x.kzv"
    env = dict(os.environ)
    env.pop("MPLBACKEND", None)
    run = subprocess.run([sys.executable, "-c", f"OUT = {os.fspath(out)!r}\n" + program], capture_output=True,
                         text=True, env=env)
    assert run.returncode == 0, run.stderr
    assert next(iter(kzvwriter.read(out, strict=True))) is not None
