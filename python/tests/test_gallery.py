"""Figures saved as KZV look like matplotlib's own Agg rendering of them.

Each figure is saved twice, as KZV through kzvwriter.mpl and as PNG through
Agg. The KZV file must pass kzvdump --strict; it is rendered with kzv2svg and
rsvg-convert at the PNG's size, and the two images are compared pixel by
pixel. The difference of a pixel is the largest difference of its channels
(0 to 255) after both images are put on white and blurred by a 3 x 3 box.
A figure passes when the mean difference stays below MEAN_LIMIT and the
share of pixels that differ by more than FAR (a quarter of the range) stays
below FAR_LIMIT. Edges are antialiased a little differently and texts are
laid out by two different renderers - matplotlib's own SVG backend, drawn by
the same rsvg-convert, differs from Agg by a mean of 2 to 5 on these
figures - but a missing, misplaced, flipped or miscoloured element shows at
once (an image upside down differs by a mean above 30). Figures taken from
matplotlib's own image tests are made and saved in the style those tests
use.
"""

import os
import shutil
import subprocess

import numpy as np
import pytest

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import matplotlib.image as mimage  # noqa: E402
import matplotlib.patheffects as pe  # noqa: E402
from matplotlib.transforms import Affine2D  # noqa: E402

import kzvwriter  # noqa: E402
import kzvwriter.mpl  # noqa: E402,F401

MEAN_LIMIT = 5.0
FAR = 64
FAR_LIMIT = 0.02
DPI = 72

pytestmark = pytest.mark.skipif(shutil.which("rsvg-convert") is None, reason="rsvg-convert not installed")


def _figure(w=4.0, h=3.0):
    return plt.figure(figsize=(w, h), dpi=DPI)


def line_markers():
    fig = _figure()
    ax = fig.add_subplot()
    x = np.linspace(0, 10, 40)
    ax.plot(x, np.sin(x), "o-", label="sin")
    ax.plot(x, np.cos(x), "s--", markerfacecolor="none", label="cos")
    ax.plot(x, 0.5 * np.sin(2 * x), "^:", markersize=4, label="half")
    ax.set_title("Line plot with markers")
    ax.legend(loc="lower left")
    ax.grid(True)
    return fig


def scatter():
    rng = np.random.default_rng(1)
    fig = _figure()
    ax = fig.add_subplot()
    xy = rng.normal(size=(3000, 2))
    ax.scatter(xy[:, 0], xy[:, 1], s=6, alpha=0.6)
    ax.scatter(xy[:200, 0] + 3, xy[:200, 1], c=xy[:200, 1], s=12, cmap="viridis")
    ax.set_xlim(-4, 6)
    return fig


def bars():
    fig = _figure()
    ax = fig.add_subplot()
    groups = np.arange(5)
    ax.bar(groups - 0.2, [3, 5, 2, 6, 4], width=0.4, label="first", edgecolor="black")
    ax.bar(groups + 0.2, [4, 2, 5, 3, 6], width=0.4, label="second", alpha=0.7)
    ax.set_xticks(groups, ["a", "b", "c", "d", "e"])
    ax.legend()
    return fig


def contours():
    fig = _figure()
    ax = fig.add_subplot()
    x, y = np.meshgrid(np.linspace(-3, 3, 80), np.linspace(-2, 2, 60))
    z = np.exp(-x ** 2 - y ** 2) - 0.7 * np.exp(-(x - 1.2) ** 2 - (y + 0.5) ** 2 * 3)
    cs = ax.contourf(x, y, z, levels=10, cmap="RdBu")
    ax.contour(x, y, z, levels=10, colors="k", linewidths=0.5)
    fig.colorbar(cs)
    return fig


def image_colorbar():
    fig = _figure()
    ax = fig.add_subplot()
    yy, xx = np.mgrid[0:40, 0:50]
    im = ax.imshow(np.sin(xx / 5.0) * np.cos(yy / 7.0), cmap="magma", interpolation="nearest")
    fig.colorbar(im)
    return fig


def texts():
    fig = _figure(5, 4)
    ax = fig.add_subplot()
    ax.set_xlim(0, 4)
    ax.set_ylim(0, 4)
    for i, ha in enumerate(["left", "center", "right"]):
        for j, va in enumerate(["top", "center", "bottom", "baseline"]):
            ax.plot([i + 0.5], [j + 0.5], "r+")
            ax.text(i + 0.5, j + 0.5, f"{ha}/{va}", ha=ha, va=va, fontsize=8)
    for k, angle in enumerate([0, 30, 90, 135, 270]):
        ax.text(3.6, 0.4 + 0.75 * k, "rot", rotation=angle, color="C%d" % k, fontsize=9)
    ax.set_title("Texts", fontweight="bold")
    ax.set_xlabel("italic label", style="italic")
    return fig


def log_axes():
    fig = _figure()
    ax = fig.add_subplot()
    x = np.logspace(0, 4, 50)
    ax.loglog(x, x ** 1.5, label="x^1.5")
    ax.loglog(x, 30 * x ** 0.5, "--", label="sqrt")
    ax.set_xlabel(r"$\alpha$ (log)")
    ax.legend()
    return fig


def dashes():
    fig = _figure()
    ax = fig.add_subplot()
    for k, ls in enumerate(["-", "--", "-.", ":", (0, (5, 1)), (0, (1, 3, 5, 3))]):
        ax.plot([0, 1], [k, k], linestyle=ls, linewidth=1 + k * 0.5, color="C%d" % k)
    ax.set_ylim(-1, 6)
    return fig


def hatches_and_effects():
    fig = _figure()
    ax = fig.add_subplot()
    ax.bar([0, 1, 2], [3, 2, 4], hatch="//", edgecolor="k", facecolor="w")
    txt = ax.text(1, 3.3, "effects", fontsize=16, ha="center")
    txt.set_path_effects([pe.withStroke(linewidth=3, foreground="yellow")])
    ax.plot([0, 2], [1, 1.5], path_effects=[pe.SimpleLineShadow(), pe.Normal()])
    return fig


def gouraud_polar():
    fig = _figure(5, 3)
    ax = fig.add_subplot(1, 2, 1)
    rng = np.random.default_rng(2)
    x, y = rng.uniform(size=(2, 30))
    ax.tripcolor(x, y, np.hypot(x - 0.5, y - 0.5), shading="gouraud")
    pax = fig.add_subplot(1, 2, 2, projection="polar")
    t = np.linspace(0, 2 * np.pi, 100)
    pax.plot(t, 1 + 0.5 * np.sin(3 * t))
    pax.fill(t, 0.5 + 0.2 * np.cos(5 * t), alpha=0.5)
    return fig


def transformed_image():
    fig = _figure()
    ax = fig.add_subplot()
    im = ax.imshow(np.arange(64).reshape(8, 8), cmap="viridis", extent=(0, 8, 0, 8))
    im.set_transform(Affine2D().rotate_deg(20) + ax.transData)
    ax.set_xlim(-4, 10)
    ax.set_ylim(-1, 11)
    ax.fill_between([0, 4, 8], [1, 3, 2], [2, 6, 4], color="orange", alpha=0.4)
    return fig


def hexbin_offsets():
    # matplotlib draws one hexagon about the data origin and places it by
    # pixel deltas: far from the origin in one panel, around it in the other.
    rng = np.random.default_rng(3)
    fig = _figure(6, 3)
    for k, centre in enumerate([(40.0, -25.0), (0.0, 0.0)]):
        ax = fig.add_subplot(1, 2, k + 1)
        x, y = rng.normal(size=(2, 3000))
        ax.hexbin(x + centre[0], y + centre[1], gridsize=20, cmap="viridis")
    return fig


def _square(x0, y0, x1, y1, ccw=True):
    ring = [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]
    return ring if ccw else ring[::-1]


def winding_rules():
    # Paths of several rings, filled by the non-zero rule: two donuts whose
    # rings run the same way (filled whole), a proper hole, rings side by
    # side, and three nested rings running the same way.
    from matplotlib.patches import PathPatch
    from matplotlib.path import Path
    fig = _figure()
    ax = fig.add_subplot()
    groups = [[_square(0, 0, 4, 4), _square(1, 1, 3, 3)],
              [_square(5, 0, 9, 4), _square(6, 1, 8, 3)],
              [_square(10, 0, 14, 4), _square(11, 1, 13, 3, ccw=False)],
              [_square(0, 5, 4, 9), _square(5, 5, 9, 9, ccw=False)],
              [_square(10, 5, 14, 9), _square(10.5, 5.5, 13.5, 8.5), _square(11.5, 6.5, 12.5, 7.5)]]
    for k, rings in enumerate(groups):
        path = Path.make_compound_path(*[Path(r + r[:1], closed=True) for r in rings])
        ax.add_patch(PathPatch(path, facecolor="C%d" % k, edgecolor="k"))
    ax.set_xlim(-1, 15)
    ax.set_ylim(-1, 10)
    return fig


def crossing_rings():
    # Rings that cross each other, filled by the non-zero rule: squares
    # overlapping the same way (their union), the opposite ways (the overlap
    # left out), a bar across a hole, a five-pointed star beside a square.
    from matplotlib.patches import PathPatch
    from matplotlib.path import Path
    star = [(7 + 2.5 * np.cos(a), 7 + 2.5 * np.sin(a)) for a in np.pi / 2 + np.arange(5) * 4 * np.pi / 5]
    fig = _figure()
    ax = fig.add_axes([0, 0, 1, 1])
    ax.set_axis_off()
    groups = [[_square(0, 0, 3, 3), _square(1.5, 1.5, 4.5, 4.5)],
              [_square(5, 0, 8, 3), _square(6.5, 1.5, 9.5, 4.5, ccw=False)],
              [_square(10, 0, 14, 4), _square(11, 1, 13, 3, ccw=False), _square(10.5, 1.5, 13.5, 2.5)],
              [star, _square(2, 5.5, 4, 8.5)]]
    for k, rings in enumerate(groups):
        path = Path.make_compound_path(*[Path(list(r) + [r[0]], closed=True) for r in rings])
        ax.add_patch(PathPatch(path, facecolor="C%d" % k, edgecolor="none"))
    ax.set_xlim(-0.5, 14.5)
    ax.set_ylim(-0.5, 10)
    return fig


def markers_with_holes():
    # A circle with a star cut out (matplotlib's marker reference), and a
    # square ring: stamped markers keep their holes.
    from matplotlib.path import Path
    star = Path.unit_regular_star(6)
    circle = Path.unit_circle()
    cut_star = Path(np.concatenate([circle.vertices, star.vertices[::-1]]),
                    np.concatenate([circle.codes, star.codes]))
    frame = Path([(-1, -1), (1, -1), (1, 1), (-1, 1), (-1, -1), (-0.5, -0.5), (-0.5, 0.5), (0.5, 0.5),
                  (0.5, -0.5), (-0.5, -0.5)], [1, 2, 2, 2, 79, 1, 2, 2, 2, 79])
    fig = _figure()
    ax = fig.add_subplot()
    x = np.arange(6)
    ax.plot(x, x, linestyle="none", marker=cut_star, markersize=28, color="C0")
    ax.plot(x, 5 - x, linestyle="none", marker=frame, markersize=24, color="C3", markeredgecolor="k")
    ax.scatter(x + 0.5, np.full(6, 2.5), s=500, marker=cut_star, c=x, cmap="viridis")
    ax.set_xlim(-1, 7)
    ax.set_ylim(-1, 6)
    return fig


FONT_WEIGHTS = ["normal", "medium", 550, 560, "semibold", 650, "bold", "heavy", "black"]


def font_weights():
    # Every weight drawn as the nearest the format holds, plain or bold,
    # which is the face matplotlib picks among plain and bold.
    fig = _figure(4, 4)
    for k, weight in enumerate(FONT_WEIGHTS):
        fig.text(0.05, 0.9 - k * 0.1, f"Weight {weight} WWW", fontsize=14, weight=weight)
    return fig


def dash_patterns():
    # Patterns no 16-bit mask holds (dots, (5, 5), (3, 10, 1, 10), offsets
    # between bits) next to ones it does, with round and flat caps.
    fig = _figure()
    ax = fig.add_subplot()
    styles = [":", (0, (5, 5)), (0, (3, 10, 1, 10)), (4, (6, 3)), "--", "-.", (0, (1, 1)), (2.5, (3, 10, 1, 10))]
    for k, ls in enumerate(styles):
        ax.plot([0, 1], [k, k], linestyle=ls, linewidth=2.5 + k % 3, color="k",
                dash_capstyle="round" if k == 3 else "butt")
    ax.set_ylim(-0.5, 7.5)
    ax.set_axis_off()
    return fig


def _zoomed(zoom):
    """Compares the figure drawn ZOOM times as large as it is saved, as a
    viewer zooms into a vector drawing."""
    def mark(make):
        make.zoom = zoom
        return make
    return mark


HATCHES = ["/", "\\", "|", "-", "+", "x", "o", "O", ".", "*", "//", "xx", "oo", "**"]


@_zoomed(4)
def hatch_patterns():
    # Every hatch, as sharp as Agg draws them at four times the dpi; a
    # hatched region of curved borders.
    fig = _figure(5, 3)
    ax = fig.add_axes([0.02, 0.02, 0.96, 0.96])
    ax.set_axis_off()
    for k, h in enumerate(HATCHES):
        ax.bar(k % 7, 1 + (k % 3) * 0.3, bottom=(k // 7) * 2.2, hatch=h, edgecolor="k", linewidth=0, facecolor="w",
               width=0.8)
    t = np.linspace(0, 6, 50)
    ax.fill_between(t, 4.6 + 0.3 * np.sin(t), 5.3 + 0.3 * np.cos(2 * t), hatch="x", facecolor="none", edgecolor="C1",
                    linewidth=0)
    ax.set_xlim(-0.6, 6.6)
    ax.set_ylim(-0.1, 5.8)
    return fig


def _in_style(*styles):
    """Makes the figure, and saves it, in matplotlib's STYLES."""
    def mark(make):
        make.style = list(styles)
        return make
    return mark


# matplotlib's own image tests, whose figures are drawn in its classic style.
_MPL_TEST_STYLE = ("classic", "_classic_test_patch")


@_in_style(*_MPL_TEST_STYLE)
def offsetbox_clipping():
    # test_offsetbox.py::test_offsetbox_clipping: a drawing area clips its
    # children to its box.
    from matplotlib.offsetbox import AnchoredOffsetbox, DrawingArea
    from matplotlib.lines import Line2D
    from matplotlib.patches import Rectangle
    fig, ax = plt.subplots()
    size = 100
    da = DrawingArea(size, size, clip=True)
    bg = Rectangle((0, 0), size, size, facecolor="#CCCCCC", edgecolor="None", linewidth=0)
    line = Line2D([-size * .5, size * 1.5], [size / 2, size / 2], color="black", linewidth=10)
    anchored_box = AnchoredOffsetbox(loc="center", child=da, pad=0., frameon=False, bbox_to_anchor=(.5, .5),
                                     bbox_transform=ax.transAxes, borderpad=0.)
    da.add_artist(bg)
    da.add_artist(line)
    ax.add_artist(anchored_box)
    ax.set_xlim((0, 1))
    ax.set_ylim((0, 1))
    return fig


@_in_style(*_MPL_TEST_STYLE)
def polycollection_joinstyle():
    # test_axes.py::test_polycollection_joinstyle: an edge 40 points wide.
    from matplotlib.collections import PolyCollection
    fig, ax = plt.subplots()
    verts = np.array([[1, 1], [1, 2], [2, 2], [2, 1]])
    c = PolyCollection([verts], linewidths=40)
    ax.add_collection(c)
    ax.set_xbound(0, 3)
    ax.set_ybound(0, 3)
    return fig


@_in_style(*_MPL_TEST_STYLE)
def patch_custom_linestyle():
    # test_patches.py::test_patch_custom_linestyle: a custom dash pattern on
    # a patch and on a collection.
    from matplotlib.collections import PathCollection
    from matplotlib.patches import PathPatch
    from matplotlib.path import Path
    star = Path.unit_regular_star(6)
    circle = Path.unit_circle()
    verts = np.concatenate([circle.vertices, star.vertices[::-1]])
    codes = np.concatenate([circle.codes, star.codes])
    cut_star1 = Path(verts, codes)
    cut_star2 = Path(verts + 1, codes)
    fig = plt.figure()
    ax = fig.add_subplot()
    col = PathCollection([cut_star2], linewidth=5, linestyles=[(0, (5, 7, 10, 7))], facecolor=(1, 0, 0),
                         edgecolor=(0, 0, 1))
    ax.add_collection(col)
    patch = PathPatch(cut_star1, linewidth=5, linestyle=(0, (5, 7, 10, 7)), facecolor=(1, 0, 0),
                      edgecolor=(0, 0, 1))
    ax.add_patch(patch)
    ax.set_xlim([-1, 2])
    ax.set_ylim([-1, 2])
    return fig


@_in_style({"path.sketch": (3, 30, 2)})
def sketch_style():
    # The wiggles of plt.xkcd() (its path.sketch), on lines and a curve.
    from matplotlib.patches import Circle
    fig = _figure()
    ax = fig.add_axes([0, 0, 1, 1])
    ax.set_axis_off()
    t = np.linspace(0, 1, 50)
    for k in range(12):
        ax.plot(t, 0.08 * k + 0.05 * np.sin(6 * t + k), linewidth=2, color="k")
    ax.add_patch(Circle((0.5, 0.5), 0.3, fill=False, linewidth=3))
    ax.set_xlim(0, 1)
    ax.set_ylim(-0.05, 1)
    return fig


GALLERY = [line_markers, scatter, bars, contours, image_colorbar, texts, log_axes, dashes,
           hatches_and_effects, gouraud_polar, transformed_image, hexbin_offsets,
           winding_rules, crossing_rings, markers_with_holes, font_weights, dash_patterns, offsetbox_clipping,
           polycollection_joinstyle, patch_custom_linestyle, sketch_style, hatch_patterns]


def _on_white(img):
    img = np.asarray(img, dtype=float)
    if img.dtype.kind != "f" or img.max() > 1.0:
        img = img / 255.0
    if img.shape[2] == 4:
        a = img[..., 3:4]
        img = img[..., :3] * a + (1 - a)
    return img[..., :3] * 255.0


def _blurred(img):
    """A 3 x 3 box blur: antialiasing that differs by a pixel cancels out,
    a missing or misplaced element does not."""
    pad = np.pad(img, ((1, 1), (1, 1), (0, 0)), mode="edge")
    h, w = img.shape[:2]
    return sum(pad[dy:dy + h, dx:dx + w] for dy in range(3) for dx in range(3)) / 9.0


def compare(fig, tmp_path, name, strict_check, kzv2svg, zoom=1, **save):
    """The mean difference and the share of far pixels of FIG saved as KZV
    and as PNG; ZOOM draws both ZOOM times as large, the KZV file saved at the
    figure's own dpi and Agg's picture at ZOOM times it."""
    kzv = tmp_path / f"{name}.kzv"
    png = tmp_path / f"{name}.png"
    fig.savefig(kzv, **save)
    fig.savefig(png, **save, **({"dpi": fig.dpi * zoom} if zoom != 1 else {}))
    strict_check(kzv)
    svg = tmp_path / f"{name}.svg"
    subprocess.run([kzv2svg, "--strict", os.fspath(kzv), "-o", os.fspath(svg)], check=True)
    agg = mimage.imread(png)
    h, w = agg.shape[:2]
    rendered = tmp_path / f"{name}.kzv.png"
    subprocess.run(["rsvg-convert", "-w", str(w), "-h", str(h), os.fspath(svg), "-o", os.fspath(rendered)],
                   check=True)
    ours = mimage.imread(rendered)
    assert ours.shape[:2] == (h, w)
    diff = np.abs(_blurred(_on_white(agg)) - _blurred(_on_white(ours))).max(axis=2)
    return float(diff.mean()), float((diff > FAR).mean())


@pytest.mark.parametrize("make", GALLERY, ids=[f.__name__ for f in GALLERY])
def test_figure_looks_like_agg(make, tmp_path, strict_check, kzv2svg):
    with plt.style.context(getattr(make, "style", [])):
        fig = make()
        try:
            mean, far = compare(fig, tmp_path, make.__name__, strict_check, kzv2svg, zoom=getattr(make, "zoom", 1))
        finally:
            plt.close(fig)
    print(f"{make.__name__}: mean difference {mean:.2f} of 255, {100 * far:.2f}% of pixels differ by more than {FAR}")
    assert mean < MEAN_LIMIT and far < FAR_LIMIT


# (name, savefig's arguments, whether the figure's face is drawn, whether the
# background is clear)
BACKGROUNDS = [("opaque", {}, True, False), ("transparent", {"transparent": True}, True, True),
               ("half transparent face", {"facecolor": (1, 1, 1, 0.5)}, True, True),
               ("no face", {}, False, True)]


@pytest.mark.parametrize("save,face,clear", [c[1:] for c in BACKGROUNDS], ids=[c[0] for c in BACKGROUNDS])
def test_transparent_figures_keep_the_canvas_clear(save, face, clear, tmp_path, strict_check, kzv2svg):
    # Where nothing but the figure's face is drawn the KZV file's picture is
    # as opaque as Agg's.
    fig = line_markers()
    fig.patch.set_visible(face)
    try:
        mean, far = compare(fig, tmp_path, "t", strict_check, kzv2svg, **save)
    finally:
        plt.close(fig)
    assert mean < MEAN_LIMIT and far < FAR_LIMIT
    agg, ours = mimage.imread(tmp_path / "t.png"), mimage.imread(tmp_path / "t.kzv.png")
    alpha = ours[..., 3] if ours.shape[2] == 4 else np.ones(ours.shape[:2])
    assert (agg[0, 0, 3] < 1) == (alpha[0, 0] < 1) == clear
    assert abs(agg[0, 0, 3] - alpha[0, 0]) < 2 / 255
    assert np.abs(_blurred(agg[..., 3:]) - _blurred(alpha[..., None])).mean() < MEAN_LIMIT / 255
