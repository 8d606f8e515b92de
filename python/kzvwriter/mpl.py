"""A matplotlib backend that saves figures as KZV.

After ``import kzvwriter`` (which registers the format with matplotlib and
imports this module when a figure is first saved as KZV),
``figure.savefig("figure.kzv")`` writes KZV;
``matplotlib.use("module://kzvwriter.mpl")`` makes it the default backend.

How a figure maps onto the format:

- The drawing works in the pixels of the figure at the dpi it is saved with;
  the file box holds each pixel as several file units (``units_per_pixel``,
  about 800 units an inch), so that positions, line widths and font sizes
  keep their fractions. The figure size becomes the physical size in
  millimetres.
- Each axes is a layer (named by its gid, else "axes 1", "axes 2", ...); what
  the figure draws outside its axes goes to layers named "figure". An
  artist's gid, or its label when it has no gid, names the object its
  drawing belongs to.
- Paths keep their Bezier segments (quadratic ones raised to cubic), but
  for a sketch style (``plt.xkcd()``, ``set_sketch_params``), which wiggles
  them as Agg does, in Agg's pixels;
  filled paths of several rings become faces, whose rings are filled
  even-odd: of the rings, those that bound the region matplotlib fills by
  the non-zero rule; rings that cross each other are cut where they cross
  and the region's border is joined into rings again.
  Colours keep their alpha (the layers use the colour size RGBA). A dash
  pattern that the format's 16-bit dash pattern holds exactly (each length
  and the offset whole bits as readers draw them, a period that divides 16
  bits, flat caps) becomes that pattern, turned by the offset; any other is
  drawn as its dashes, each a solid line, where Agg draws them. Projecting
  and round caps are drawn as geometry, since the format's lines end flat.
  A line wider than the format's 8-bit line weight (255 file units) is drawn
  inside a shape drawn smaller by a whole factor, placed scaled up by it.
- Markers and the points of path collections become shapes, defined once
  for each marker style and stamped at every point (a path drawn away from
  the origin, as hexbin's hexagon about the data origin placed by pixel
  deltas, is held about its own centre and placed where it is drawn); a
  marker with holes fills a face defined before its shape.
- savefig's metadata (by default a "Creator") become extension records. A
  figure whose face is not opaque or not drawn (savefig's
  ``transparent=True``) starts
  with the extension record "background" of value "none": readers leave the
  canvas transparent.
- Texts are text records with their font size, colour, rotation and
  horizontal alignment, and of plain and bold the weight nearest theirs; mathematical texts are drawn as their glyph outlines.
- The format cannot clip, so the geometry is clipped: to a rectangle with
  matplotlib's own path clipping, to a convex clip path (a polar axes) ring
  by ring and line by line. Hatches are vectors: matplotlib's hatch tile,
  72 points wide, repeated from the figure's top left corner as Agg repeats
  it, its lines cut at the border of the hatched region and its shapes
  (circles, stars) filled where they lie wholly inside it. What the format
  cannot hold as vectors - clip paths of other shapes, hatched markers,
  Gouraud-shaded triangles, images under a clip path - is drawn by
  matplotlib's Agg renderer into an image of the same pixels, which the
  file holds in place of the vectors.
"""

import atexit
import contextlib
import itertools
import math
import os
import shutil
import tempfile

import numpy as np

import matplotlib as mpl
from matplotlib.backend_bases import (FigureCanvasBase, FigureManagerBase, GraphicsContextBase,
                                      RendererBase, register_backend)
from matplotlib.path import Path
from matplotlib.transforms import Affine2D

import kzvwriter
from kzvwriter import _kzvwriter
from kzvwriter import ColorMode, FontStyle, Joint, Stretch, TextAlign, Typeface

__all__ = ["FigureCanvasKzv", "RendererKzv", "FigureCanvas", "FigureManager", "units_per_pixel"]

backend_version = kzvwriter.__version__

#: File units per inch that the figure's pixels are divided into.
UNITS_PER_INCH = 800

#: The extension record that leaves a drawing without a background.
_BACKGROUND, _NO_BACKGROUND = "background", "none"

_MOVETO, _LINETO, _CURVE3, _CURVE4, _CLOSEPOLY = (Path.MOVETO, Path.LINETO, Path.CURVE3, Path.CURVE4,
                                                  Path.CLOSEPOLY)
_JOINTS = {"miter": Joint.MITER, "round": Joint.ROUND, "bevel": Joint.BEVEL}
_HALIGN = {"left": TextAlign.BASE_LEFT, "center": TextAlign.BASE_CENTER, "right": TextAlign.BASE_RIGHT}


def units_per_pixel(dpi: float) -> int:
    """File units a pixel spans at ``dpi``: about 800 units an inch, at least 1."""
    return max(1, int(round(UNITS_PER_INCH / float(dpi))))


def _rgba8(rgb, alpha=None):
    """0xRRGGBBAA of matplotlib's float colour; ``alpha`` replaces its own."""
    r, g, b = (min(255, max(0, int(round(float(v) * 255)))) for v in rgb[:3])
    a = float(alpha if alpha is not None else (rgb[3] if len(rgb) > 3 else 1.0))
    a8 = min(255, max(0, int(round(a * 255))))
    return (r << 24) | (g << 16) | (b << 8) | a8


def _dash_pattern(dashes, bit, offset=0.0):
    """The 16-bit pattern that holds the on/off lengths ``dashes`` and the
    ``offset`` into them (pixels) exactly, each bit ``bit`` pixels long, or
    None when no pattern does. The one conversion of the library, which the
    GDAL driver's style strings use too: every length and the offset a whole
    number of bits, the lengths a period that divides 16 bits, the pattern
    rotated by the offset."""
    return _kzvwriter._dash_mask_exact([float(d) for d in dashes], float(bit), float(offset))


#: The widest line the format's 8-bit line weight holds, in file units.
_MAX_WEIGHT = 255

#: More dashes than this along one line are drawn as a solid line (a pattern
#: of sub-pixel lengths along a very long line).
_MAX_DASHES = 200000


def _dash_runs(verts, dashes, offset):
    """The dashes of the polyline ``verts`` (pixels) with the on/off lengths
    ``dashes`` started ``offset`` into the pattern, as Agg draws them: their
    points in one array and where each begins (and the last ends), a dash of
    length 0 (a dot) as one point. In the extension, in one call."""
    return _kzvwriter._dash_runs(np.ascontiguousarray(verts, dtype=float), [float(d) for d in dashes],
                                 float(offset), _MAX_DASHES)


def _dash_pieces(verts, dashes, offset):
    """The dashes of the polyline ``verts`` (pixels) with the on/off lengths
    ``dashes`` started ``offset`` into the pattern, as Agg draws them: a list
    of polylines, a dash of length 0 (a dot) as one point."""
    pts, offsets = _dash_runs(verts, dashes, offset)
    return [pts[a:b] for a, b in zip(offsets[:-1], offsets[1:])]


def _cubic_points(verts, codes):
    """The start point and three points for each segment of one subpath
    (lines and quadratic segments raised to cubic)."""
    pts = _kzvwriter._mpl_cubic_points(verts, codes)
    return pts if pts is not None else _cubic_points_of_odd_curves(verts, codes)


def _cubic_points_of_odd_curves(verts, codes):
    """_cubic_points of a subpath with a curve that ends after it does."""
    out = [verts[0]]
    last = verts[0]
    i = 1
    n = len(codes)
    while i < n:
        c = codes[i]
        if c == _CURVE4:
            c1, c2, end = verts[i], verts[i + 1], verts[i + 2]
            i += 3
        elif c == _CURVE3:
            q, end = verts[i], verts[i + 1]
            c1 = last + (q - last) * (2.0 / 3.0)
            c2 = end + (q - end) * (2.0 / 3.0)
            i += 2
        else:
            end = verts[i]
            c1 = last + (end - last) / 3.0
            c2 = last + (end - last) * (2.0 / 3.0)
            i += 1
        out.extend((c1, c2, end))
        last = end
    return np.asarray(out, dtype=float)


def _closed_cubic(pts):
    """The cubic points ``pts`` (as from _cubic_points) of a ring, with a
    straight segment back to the start when they end elsewhere."""
    if np.array_equal(pts[-1], pts[0]):
        return pts
    tail = _cubic_points(np.array([pts[-1], pts[0]]), np.array([_MOVETO, _LINETO]))
    return np.concatenate((pts, tail[1:]))


#: The weights the format's font styles hold: plain and bold.
_PLAIN_WEIGHT, _BOLD_WEIGHT = 400, 700


def _font_style(prop):
    """The font style of the font properties ``prop``: italic as asked, and
    of plain and bold the weight nearest to the one asked (light and medium
    plain, semibold and heavier bold; halfway bold), as matplotlib itself
    picks the nearest weight a family has."""
    weight = prop.get_weight()
    if not isinstance(weight, (int, float)):
        weight = mpl.font_manager.weight_dict.get(weight, _PLAIN_WEIGHT)
    bold = abs(float(weight) - _BOLD_WEIGHT) <= abs(float(weight) - _PLAIN_WEIGHT)
    style = FontStyle.BOLD if bold else FontStyle.PLAIN
    if prop.get_style() in ("italic", "oblique"):
        style |= FontStyle.ITALIC
    return style


def _forced_alpha(gc):
    """The alpha ``gc`` imposes on its colours, or None."""
    return gc.get_alpha() if gc.get_forced_alpha() else None


def _subpaths(path):
    """(vertices, codes, closed) of each subpath of a cleaned path."""
    verts, codes = path.vertices, path.codes
    if codes is None:
        if len(verts):
            yield verts, np.full(len(verts), _LINETO), False
        return
    if len(codes) and codes[0] == _MOVETO:
        # In the extension, in one call.
        yield from _kzvwriter._mpl_subpaths(verts, codes)
        return
    keep = codes != Path.STOP
    verts, codes = verts[keep], codes[keep]
    starts = np.flatnonzero(codes == _MOVETO)
    if len(starts) == 0 or starts[0] != 0:
        starts = np.concatenate(([0], starts))
    bounds = list(starts) + [len(codes)]
    for a, b in zip(bounds[:-1], bounds[1:]):
        v, c = verts[a:b], codes[a:b]
        closed = len(c) > 0 and c[-1] == _CLOSEPOLY
        if closed:
            v, c = v[:-1], c[:-1]
        if len(v) >= 2:
            yield v, c, closed


def _ring_area(ring):
    """The signed area of the closed ring ``ring``, positive counterclockwise."""
    x, y = ring[:, 0], ring[:, 1]
    return (np.dot(x, np.roll(y, -1)) - np.dot(y, np.roll(x, -1))) / 2.0


def _held_boxes(lo, hi, first):
    """The pairs (k, i), k != i, of boxes ``lo``-``hi`` such that box k holds
    box i, as two arrays ordered by k; ``first`` is a point in each box. The
    points are sorted into a grid of about one cell per box, so that each box
    is compared with the boxes whose point lies in a cell it covers."""
    n = len(lo)
    if n <= 256:
        # Few boxes: each with each.
        holds = (lo[None, :] >= lo[:, None]).all(axis=2) & (hi[None, :] <= hi[:, None]).all(axis=2)
        np.fill_diagonal(holds, False)
        return np.nonzero(holds)
    g = max(1, int(math.isqrt(n)))
    base = first.min(axis=0)
    span = first.max(axis=0) - base
    scale = g / np.where(span > 0, span, 1.0)

    def cell(p):
        return np.clip(np.floor((p - base) * scale), 0, g - 1).astype(np.int64)

    pc = cell(first)
    order = np.argsort(pc[:, 0] * g + pc[:, 1], kind="stable")
    sorted_cells = (pc[:, 0] * g + pc[:, 1])[order]
    cells = np.arange(g * g)
    cell_start = np.searchsorted(sorted_cells, cells, "left")
    cell_count = np.searchsorted(sorted_cells, cells, "right") - cell_start
    c0, c1 = cell(lo), cell(hi)
    ny = c1[:, 1] - c0[:, 1] + 1
    covered = (c1[:, 0] - c0[:, 0] + 1) * ny
    # Each box with each cell it covers...
    kk = np.repeat(np.arange(n), covered)
    off = np.arange(len(kk)) - np.repeat(np.cumsum(covered) - covered, covered)
    cid = (c0[kk, 0] + off // ny[kk]) * g + c0[kk, 1] + off % ny[kk]
    # ... and with each point in that cell.
    cnt = cell_count[cid]
    ks = np.repeat(kk, cnt)
    off = np.arange(len(ks)) - np.repeat(np.cumsum(cnt) - cnt, cnt)
    inner = order[np.repeat(cell_start[cid], cnt) + off]
    keep = (ks != inner) & (lo[inner] >= lo[ks]).all(axis=1) & (hi[inner] <= hi[ks]).all(axis=1)
    return ks[keep], inner[keep]


#: Segment pairs, and points times segments, that the region of crossing
#: rings is worked out with at most; beyond, the rings are kept as they are.
_MAX_PAIRS = 1 << 23


def _crossings(a, b):
    """The pairs (i, j), i < j, of the segments ``a``-``b`` that cross each
    other properly (at a point inside both, not in line), with where along
    each they cross, as arrays i, j, ti, tj; None when there are too many
    segments close together to tell. In the extension, in one call."""
    return _kzvwriter._segment_crossings(np.ascontiguousarray(a, dtype=float), np.ascontiguousarray(b, dtype=float),
                                         _MAX_PAIRS)


def _winding(xy, a, b, own, along_x):
    """The winding number about each point ``xy`` of the segments ``a``-``b``
    but the segment ``own`` of each, counted along a ray towards +x (where
    ``along_x``) or +y from the point."""
    out = np.zeros(len(xy))
    step = max(1, (1 << 20) // max(1, len(a)))
    for s in range(0, len(xy), step):
        p, o, ax = xy[s:s + step], own[s:s + step], along_x[s:s + step]
        # In each point's own frame: u along its ray, v across it.
        col = ax[:, None]
        au, av = np.where(col, a[:, 0], a[:, 1]), np.where(col, a[:, 1], a[:, 0])
        bu, bv = np.where(col, b[:, 0], b[:, 1]), np.where(col, b[:, 1], b[:, 0])
        pu = np.where(ax, p[:, 0], p[:, 1])[:, None]
        pv = np.where(ax, p[:, 1], p[:, 0])[:, None]
        up = (av <= pv) & (bv > pv)
        down = (bv <= pv) & (av > pv)
        with np.errstate(divide="ignore", invalid="ignore"):
            ahead = au + (pv - av) * (bu - au) / (bv - av) > pu
        w = (up & ahead).astype(np.int64) - (down & ahead).astype(np.int64)
        w[np.arange(len(p)), o] = 0
        # Swapping x and y mirrors the plane: the sign of a crossing turns.
        out[s:s + step] = np.where(ax, 1, -1) * w.sum(axis=1)
    return out


def _nonzero_region(polys):
    """The rings whose even-odd fill is the region that the non-zero rule
    fills with the closed rings ``polys``, crossing each other or
    themselves: every edge cut where rings cross, and of the pieces those
    with a winding number of zero on one side and not on the other, joined
    into rings. None when the rings do not cross, or when there are too many
    to work out."""
    lens = np.array([len(p) for p in polys])
    if len(lens) == 0 or (lens < 3).all():
        return None
    pts = np.concatenate([p for p in polys if len(p)]).astype(float)
    lens = lens[lens > 0]
    starts = np.concatenate(([0], np.cumsum(lens)[:-1]))
    last = starts + lens - 1
    # Without the closing points, and each ring's last point joined to its first.
    closed = (lens > 1) & (pts[starts] == pts[last]).all(axis=1)
    keep = np.ones(len(pts), dtype=bool)
    keep[last[closed]] = False
    lens = lens - closed
    ring_of = np.repeat(np.arange(len(lens)), lens + closed)[keep]
    pts = pts[keep]
    big = lens[ring_of] >= 3
    pts, ring_of = pts[big], ring_of[big]
    if len(pts) == 0:
        return None
    first = np.concatenate(([True], ring_of[1:] != ring_of[:-1]))
    begin = np.flatnonzero(first)
    end = np.concatenate((begin[1:], [len(pts)])) - 1
    nxt = np.arange(1, len(pts) + 1)
    nxt[end] = begin
    a, b = pts, pts[nxt]
    keep = np.any(a != b, axis=1)
    a, b = a[keep], b[keep]
    found = _crossings(a, b)
    if found is None or len(found[0]) == 0:
        return None
    i, j, ti, tj = found
    at = a[i] + (b[i] - a[i]) * ti[:, None]  # one point for both segments
    # The pieces of every segment between its ends and its crossings.
    seg = np.concatenate((np.arange(len(a)), np.arange(len(a)), i, j))
    t = np.concatenate((np.zeros(len(a)), np.ones(len(a)), ti, tj))
    pts = np.concatenate((a, b, at, at))
    order = np.lexsort((t, seg))
    seg, pts = seg[order], pts[order]
    same = seg[1:] == seg[:-1]
    p0, p1, own = pts[:-1][same], pts[1:][same], seg[:-1][same]
    real = np.any(p0 != p1, axis=1)
    p0, p1, own = p0[real], p1[real], own[real]
    if len(p0) * len(a) > _MAX_PAIRS * 8:
        return None
    mid = (p0 + p1) / 2.0
    d = p1 - p0
    along_x = np.abs(d[:, 1]) >= np.abs(d[:, 0])
    beyond = _winding(mid, a, b, own, along_x)  # on the side the ray goes to
    # Crossing the piece itself towards the ray's side changes the winding
    # by the piece's direction across the ray.
    sign = np.where(along_x, np.sign(d[:, 1]), -np.sign(d[:, 0]))
    before = beyond + sign
    bound = (beyond != 0) != (before != 0)
    p0, p1 = p0[bound], p1[bound]
    # Every point of the border has as many pieces as it is met by, an even
    # number: walks from piece to piece close into rings.
    at_point = {}
    for k, (u, v) in enumerate(zip(map(tuple, p0), map(tuple, p1))):
        at_point.setdefault(u, []).append(k)
        at_point.setdefault(v, []).append(k)
    used = np.zeros(len(p0), dtype=bool)
    ends = (list(map(tuple, p0)), list(map(tuple, p1)))
    out = []
    for k in range(len(p0)):
        if used[k]:
            continue
        used[k] = True
        start, cur = ends[0][k], ends[1][k]
        ring = [start, cur]
        while cur != start:
            nxt = next((e for e in at_point[cur] if not used[e]), None)
            if nxt is None:
                break
            used[nxt] = True
            cur = ends[1][nxt] if ends[0][nxt] == cur else ends[0][nxt]
            ring.append(cur)
        if len(ring) >= 4:
            out.append(np.array(ring[:-1]))
    return out


def _nonzero_rings(polys):
    """The rings of ``polys`` whose even-odd fill is the region that the
    non-zero rule fills with all of them, as matplotlib fills a path: a ring
    bounds that region where the winding number is zero on one side of it
    and not on the other. Exact for rings that do not cross each other
    (nested rings, whichever way each runs, and rings side by side)."""
    if len(polys) < 2:
        return polys
    crossing = _nonzero_region(polys)
    if crossing is not None:
        return crossing
    lens = np.array([len(p) for p in polys])
    if (lens == 0).any():
        return _nonzero_rings([p for p, n in zip(polys, lens) if n])
    # All rings in one array, without the closing points: signed areas,
    # boxes and first points at once.
    pts = np.concatenate(polys).astype(float)
    if not np.isfinite(pts).all():
        return polys
    starts = np.concatenate(([0], np.cumsum(lens)[:-1]))
    last = starts + lens - 1
    closed = (lens > 1) & (pts[starts] == pts[last]).all(axis=1)
    if closed.any():
        keep = np.ones(len(pts), dtype=bool)
        keep[last[closed]] = False
        pts = pts[keep]
        lens = lens - closed
        starts = np.concatenate(([0], np.cumsum(lens)[:-1]))
    nxt = np.arange(1, len(pts) + 1)
    nxt[starts + lens - 1] = starts
    cross = pts[:, 0] * pts[nxt, 1] - pts[:, 1] * pts[nxt, 0]
    orient = np.sign(np.add.reduceat(cross, starts))
    lo = np.minimum.reduceat(pts, starts, axis=0)
    hi = np.maximum.reduceat(pts, starts, axis=0)
    first = pts[starts]
    outside = np.zeros(len(polys))  # the winding number just outside each ring

    ks, inner = _held_boxes(lo, hi, first)
    ks, inner = ks[orient[ks] != 0], inner[orient[ks] != 0]
    if len(ks):
        cut = np.flatnonzero(np.diff(ks)) + 1
        for ks_k, inner_k in zip(np.split(ks, cut), np.split(inner, cut)):
            k = ks_k[0]
            held = Path(pts[starts[k]:starts[k] + lens[k]]).contains_points(first[inner_k])
            outside[inner_k[held]] += orient[k]
    inside = outside + orient
    keep = (inside != 0) != (outside != 0)
    return [p for p, k in zip(polys, keep) if k]


def _convex_ccw(poly):
    """``poly`` counterclockwise when it is a convex polygon, else None."""
    poly = np.asarray(poly, dtype=float)
    if len(poly) > 1 and np.array_equal(poly[0], poly[-1]):
        poly = poly[:-1]
    keep = np.ones(len(poly), dtype=bool)
    keep[1:] = np.any(poly[1:] != poly[:-1], axis=1)
    poly = poly[keep]
    if len(poly) < 3:
        return None
    d = np.roll(poly, -1, axis=0) - poly
    cross = d[:, 0] * np.roll(d, -1, axis=0)[:, 1] - d[:, 1] * np.roll(d, -1, axis=0)[:, 0]
    scale = np.abs(cross).max()
    if scale == 0:
        return None
    eps = scale * 1e-9
    if np.all(cross >= -eps):
        return poly
    if np.all(cross <= eps):
        return poly[::-1].copy()
    return None


def _clip_ring_convex(ring, clip):
    """The part of the closed ring inside the convex, counterclockwise
    polygon ``clip`` (Sutherland-Hodgman, one pass per side of ``clip``;
    in the extension, which skips the sides that hold the ring's box)."""
    return _kzvwriter._mpl_clip_ring_convex(ring, clip)


def _clip_line_convex(verts, clip):
    """The pieces of the polyline ``verts`` inside the convex,
    counterclockwise polygon ``clip`` (Cyrus-Beck on every segment; in the
    extension, which skips the sides that hold the line's box)."""
    return _kzvwriter._mpl_clip_line_convex(verts, clip)


#: No offsets, for the extension's placing of a single path.
_NO_OFFSETS = np.zeros((0, 2))

#: matplotlib's snap settings as the extension takes them.
_SNAP_MODES = {None: 2, True: 1, False: 0}


def _rgba8_rows(rgba):
    """_rgba8 of each row of the N x 4 float colours ``rgba``, as a list."""
    v = np.clip(np.round(np.asarray(rgba, dtype=float)[:, :4] * 255), 0, 255).astype(np.int64)
    return ((v[:, 0] << 24) | (v[:, 1] << 16) | (v[:, 2] << 8) | v[:, 3]).tolist()


def _ring_edges(rings):
    """The edges (start, end) of the closed rings ``rings``, as two arrays."""
    rings = [np.asarray(r, dtype=float) for r in rings if len(r) >= 2]
    if not rings:
        return np.zeros((0, 2)), np.zeros((0, 2))
    return np.concatenate(rings), np.concatenate([np.roll(r, -1, axis=0) for r in rings])


#: Points times edges compared at once, to bound the memory of a test.
_CHUNK = 1 << 20


def _bands(lo, hi, n):
    """Horizontal bands for items spanning ``lo``-``hi`` in y, about as many
    as sqrt(n) for n edges: (y0, height, count)."""
    y0, y1 = float(np.min(lo)), float(np.max(hi))
    count = int(min(256, max(1, math.isqrt(max(1, n)))))
    height = (y1 - y0) / count if y1 > y0 else 1.0
    return y0, height, count


def _in_bands(lo, hi, bands):
    """(item, band) for each band each item from ``lo`` to ``hi`` in y
    overlaps, ordered by band, with where each band's run starts."""
    y0, height, count = bands
    b0 = np.clip(np.floor((lo - y0) / height), 0, count - 1).astype(np.int64)
    b1 = np.clip(np.floor((hi - y0) / height), 0, count - 1).astype(np.int64)
    n = b1 - b0 + 1
    item = np.repeat(np.arange(len(lo)), n)
    band = np.repeat(b0, n) + np.arange(len(item)) - np.repeat(np.cumsum(n) - n, n)
    order = np.argsort(band, kind="stable")
    item, band = item[order], band[order]
    return item, np.searchsorted(band, np.arange(count + 1))


def _pairs_by_band(alo, ahi, blo, bhi, bands):
    """Index arrays (i, j) of the items a and b that share a band, band by
    band (a pair in several bands comes once from each), in pieces of about
    _CHUNK pairs."""
    ai, astart = _in_bands(alo, ahi, bands)
    bi, bstart = _in_bands(blo, bhi, bands)
    for k in range(bands[2]):
        a = ai[astart[k]:astart[k + 1]]
        b = bi[bstart[k]:bstart[k + 1]]
        if len(a) == 0 or len(b) == 0:
            continue
        step = max(1, _CHUNK // len(b))
        for s in range(0, len(a), step):
            part = a[s:s + step]
            yield np.repeat(part, len(b)), np.tile(b, len(part))


def _inside_even_odd(xy, edges):
    """Whether each point ``xy`` lies inside the rings of ``edges`` (from
    _ring_edges) by the even-odd rule: the crossings of a ray towards +x,
    counted over the edges of the point's band alone."""
    e0, e1 = edges
    out = np.zeros(len(xy), dtype=bool)
    if len(e0) == 0 or len(xy) == 0:
        return out
    elo, ehi = np.minimum(e0[:, 1], e1[:, 1]), np.maximum(e0[:, 1], e1[:, 1])
    bands = _bands(elo, ehi, len(e0))
    crossings = np.zeros(len(xy), dtype=np.int64)
    for i, j in _pairs_by_band(xy[:, 1], xy[:, 1], elo, ehi, bands):
        y, x = xy[i, 1], xy[i, 0]
        a, b = e0[j], e1[j]
        spans = (a[:, 1] > y) != (b[:, 1] > y)
        with np.errstate(divide="ignore", invalid="ignore"):
            at = a[:, 0] + (y - a[:, 1]) * (b[:, 0] - a[:, 0]) / (b[:, 1] - a[:, 1])
        np.add.at(crossings, i[spans & (x < at)], 1)
    out[:] = crossings % 2 == 1
    return out


def _segments_in_region(p0, p1, edges):
    """The parts of the segments ``p0``-``p1`` inside the rings of
    ``edges`` (even-odd), as two arrays of starts and ends, in the order of
    the segments."""
    e0, e1 = edges
    if len(p0) == 0 or len(e0) == 0:
        return p0[:0], p1[:0]
    elo, ehi = np.minimum(e0[:, 1], e1[:, 1]), np.maximum(e0[:, 1], e1[:, 1])
    slo, shi = np.minimum(p0[:, 1], p1[:, 1]), np.maximum(p0[:, 1], p1[:, 1])
    bands = _bands(np.concatenate((elo, slo)), np.concatenate((ehi, shi)), len(e0))
    seg_hit, t_hit = [np.arange(len(p0))] * 2, [np.zeros(len(p0)), np.ones(len(p0))]
    for i, j in _pairs_by_band(slo, shi, elo, ehi, bands):
        d, f = p1[i] - p0[i], e1[j] - e0[j]
        w = e0[j] - p0[i]
        denom = d[:, 0] * f[:, 1] - d[:, 1] * f[:, 0]
        with np.errstate(divide="ignore", invalid="ignore"):
            t = (w[:, 0] * f[:, 1] - w[:, 1] * f[:, 0]) / denom
            u = (w[:, 0] * d[:, 1] - w[:, 1] * d[:, 0]) / denom
        hit = (denom != 0) & (t > 0) & (t < 1) & (u >= 0) & (u <= 1)
        seg_hit.append(i[hit])
        t_hit.append(t[hit])
    seg, t = np.concatenate(seg_hit), np.concatenate(t_hit)
    order = np.lexsort((t, seg))
    seg, t = seg[order], t[order]
    same = (seg[1:] == seg[:-1]) & (t[1:] > t[:-1])
    seg, ta, tb = seg[:-1][same], t[:-1][same], t[1:][same]
    d = p1[seg] - p0[seg]
    keep = _inside_even_odd(p0[seg] + d * ((ta + tb) / 2.0)[:, None], edges)
    seg, ta, tb, d = seg[keep], ta[keep], tb[keep], d[keep]
    return p0[seg] + d * ta[:, None], p0[seg] + d * tb[:, None]


def _joined(p0, p1):
    """The segments ``p0``-``p1`` as polylines, each segment that starts
    where the one before it ends joined to it."""
    if len(p0) == 0:
        return []
    breaks = np.flatnonzero(np.any(p0[1:] != p1[:-1], axis=1)) + 1
    lines = []
    for a, b in zip(np.concatenate(([0], breaks)), np.concatenate((breaks, [len(p0)]))):
        lines.append(np.concatenate((p0[a:a + 1], p1[a:b])))
    return lines


def _hatch_tile(path, size):
    """The hatch ``path`` (matplotlib's, in the unit square) in one tile
    ``size`` pixels wide, as matplotlib's tiles repeat it: the segments of its
    lines cut at the tile, and the shapes (groups of closed rings about one
    centre, as hatches of circles and stars are made) whose centre lies in
    the tile, whole. Returns (p0, p1, rings, group), the shapes' outlines
    among the segments and ``group`` the shape of each ring."""
    tile = np.array([[0.0, 0.0], [size, 0.0], [size, size], [0.0, size]])
    p0, p1, rings, centres = [], [], [], []
    scaled = Affine2D().scale(size).transform_path(path)
    for verts, codes, closed in _subpaths(scaled):
        flat = np.concatenate(Path(verts, codes).to_polygons(closed_only=False))
        if len(flat) > 2 and np.array_equal(flat[0], flat[-1]):
            # A star's ring ends where it starts, without a closing code.
            flat, closed = flat[:-1], True
        if closed:
            centre = (flat.min(axis=0) + flat.max(axis=0)) / 2.0
            if not ((centre >= 0) & (centre < size)).all():
                continue
            rings.append(flat)
            centres.append(tuple(np.round(centre, 6)))
            ring = np.concatenate((flat, flat[:1]))
            p0.append(ring[:-1])
            p1.append(ring[1:])
            continue
        for piece in _clip_line_convex(flat, tile):
            p0.append(piece[:-1])
            p1.append(piece[1:])
    index = {c: i for i, c in enumerate(dict.fromkeys(centres))}
    group = np.array([index[c] for c in centres], dtype=np.int64)
    empty = np.zeros((0, 2))
    return (np.concatenate(p0) if p0 else empty, np.concatenate(p1) if p1 else empty, rings, group)


class RendererKzv(RendererBase):
    """Draws a figure into a :class:`kzvwriter.File` whose world window is
    its file box: pixels times ``kx``, ``ky``."""

    def __init__(self, out, width, height, dpi, kx, ky):
        super().__init__()
        self.out = out
        self.width = width
        self.height = height
        self.dpi = dpi
        self.kx, self.ky = kx, ky
        self._to_world = Affine2D().scale(kx, ky)
        self._centre = np.array([out_w / 2.0 for out_w in (width * kx, height * ky)])
        self._in_layer = False
        self._axes = 0
        self._groups = []        # (kind, name) of each open group
        self._layer_attrs = {}   # attributes in force in the current layer
        self._attrs = self._layer_attrs
        self._shapes = {}        # shape key -> identifier
        self._in_shape = False
        self._shape_face = None  # the face the shape being defined fills
        self._clip_polygons = {}  # clip path and matrix -> its convex polygon
        self._origins = {}       # shape key -> where its origin lies in the path it was made of
        self._dashes_drawn = None  # (lengths, offset) in pixels of dashes drawn as lines
        self._hatch_tiles = {}   # (hatch, tile size) -> the hatch in one tile (_hatch_tile)
        self._line_scale = 1.0   # file units of a line's width to a pixel, over kx: 1 but in a scaled stroke

    # ---- matplotlib's questions
    def flipy(self):
        return False

    def get_canvas_width_height(self):
        return self.width, self.height

    def points_to_pixels(self, points):
        return points * self.dpi / 72.0

    def option_image_nocomposite(self):
        return not mpl.rcParams["image.composite_image"]

    def option_scale_image(self):
        # Images arrive resampled to the figure's pixels, transforms applied.
        return False

    def new_gc(self):
        return GraphicsContextBase()

    # ---- layers and objects
    def _object_name(self):
        for kind, name in reversed(self._groups):
            if kind == "object":
                return name
        return None

    def _layer(self, name):
        self.out.begin_layer(name)
        self.out.set_color_size(ColorMode.RGBA)
        self._layer_attrs.clear()
        self._in_layer = True
        name = self._object_name()
        if name is not None:
            self.out.begin_object(name)

    def _ensure_layer(self):
        if not self._in_layer:
            self._layer("figure")

    def open_group(self, s, gid=None):
        # Names hold no NUL, which the format cannot store.
        gid = str(gid).replace("\0", "") if gid else None
        if s == "axes" and not any(kind == "layer" for kind, _ in self._groups):
            self._axes += 1
            self._groups.append(("layer", gid or f"axes {self._axes}"))
            self._layer(self._groups[-1][1])
        elif gid:
            self._ensure_layer()
            self._groups.append(("object", gid))
            self.out.begin_object(gid)
        else:
            self._groups.append((None, None))

    def close_group(self, s):
        if not self._groups:
            return
        kind, _ = self._groups.pop()
        if kind == "layer":
            self._in_layer = False
        elif kind == "object" and self._in_layer:
            self.out.end_object()
            name = self._object_name()
            if name is not None:
                self.out.begin_object(name)

    # ---- attributes, written only when they change
    def _set(self, key, setter, *args):
        if self._attrs.get(key) != args:
            setter(*args)
            self._attrs[key] = args

    def _fill_style(self, rgb, gc):
        self._set("fill", self.out.set_fill_color, _rgba8(rgb, _forced_alpha(gc)))

    def _stroke_width(self, gc):
        return self.points_to_pixels(gc.get_linewidth())

    def _stroke_style(self, gc):
        """Sets the line attributes of ``gc``; False when nothing is stroked."""
        lw = self._stroke_width(gc)
        rgba = gc.get_rgb()
        if lw <= 0 or (len(rgba) > 3 and rgba[3] == 0):
            return False
        self._set("line", self.out.set_line_color, _rgba8(rgba))
        weight = min(255, max(0, int(round(lw * self.kx * self._line_scale))))
        joint = _JOINTS.get(gc.get_joinstyle(), Joint.MITER)
        self._set("style", lambda j, w: self.out.set_line_style(joint=j, weight=w), int(joint), weight)
        offset, dashes = gc.get_dashes()
        pattern = 0xFFFF
        self._dashes_drawn = None
        if dashes is not None and len(dashes):
            lengths = [self.points_to_pixels(d) for d in dashes]
            start = self.points_to_pixels(offset or 0.0)
            # Each bit as long as readers draw it, in pixels. The format's
            # lines end flat, so a pattern with other caps is drawn too.
            side = max(self.width * self.kx, self.height * self.ky)
            bit = _kzvwriter._dash_bit_length(weight, side) / self.kx / self._line_scale
            exact = _dash_pattern(lengths, bit, start) if gc.get_capstyle() == "butt" else None
            if exact is not None:
                pattern = exact
            elif all(math.isfinite(d) and d >= 0 for d in lengths) and sum(lengths) > 0 and math.isfinite(start):
                # A pattern no mask holds: the dashes themselves, solid.
                self._dashes_drawn = (lengths, start)
        self._set("dashes", self.out.set_line_dashes, pattern)
        return True

    # ---- clipping
    def _clip_rect(self, gc):
        bbox = gc.get_clip_rectangle()
        if bbox is None:
            return None
        x0, y0, x1, y1 = bbox.extents
        return (min(x0, x1), min(y0, y1), max(x0, x1), max(y0, y1))

    def _clip_polygon(self, gc):
        """The clip path of ``gc`` in pixels as a convex, counterclockwise
        polygon; None without a clip path; False for a clip path of another
        shape."""
        path, affine = gc.get_clip_path()
        if path is None:
            return None
        key = (id(path), np.asarray(affine.get_matrix()).tobytes())
        cached = self._clip_polygons.get(key)
        if cached is not None and cached[0] is path:
            return cached[1]
        polys = [np.asarray(p, dtype=float) for p in affine.transform_path(path).to_polygons(closed_only=True)]
        # Rings of no area (a polar axes' inner ring at radius 0) clip nothing.
        area = [abs(np.dot(p[:, 0], np.roll(p[:, 1], -1)) - np.dot(p[:, 1], np.roll(p[:, 0], -1))) / 2
                for p in polys]
        polys = [p for p, a in zip(polys, area) if a > 1e-6 * max(area, default=0.0)]
        poly = _convex_ccw(polys[0]) if len(polys) == 1 else None
        result = False if poly is None else poly
        self._clip_polygons[key] = (path, result)  # the path kept, so that its id stays its own
        return result

    @staticmethod
    def _needs_raster(gc, poly, hatch=False):
        # What the format cannot draw as vectors: clip paths that are not
        # convex (``poly``, the clip polygon of ``gc``, is False), and hatches
        # where ``hatch`` says they are not drawn as vectors.
        return (gc.get_hatch() is not None and not hatch) or poly is False

    def _raster(self, draw):
        """Draws with Agg into an image of the figure's pixels and places
        the part that was painted."""
        from matplotlib.backends.backend_agg import RendererAgg
        agg = RendererAgg(int(math.ceil(self.width)), int(math.ceil(self.height)), self.dpi)
        draw(agg)
        buf = np.asarray(agg.buffer_rgba())
        painted = buf[..., 3] != 0
        rows = np.flatnonzero(painted.any(axis=1))
        cols = np.flatnonzero(painted.any(axis=0))
        if len(rows) == 0:
            return
        r0, r1, c0, c1 = rows[0], rows[-1] + 1, cols[0], cols[-1] + 1
        self._place_image(c0, buf.shape[0] - r1, np.ascontiguousarray(buf[r0:r1, c0:c1]))

    def _place_image(self, x, y, im):
        self._ensure_layer()
        image = self.out.define_image(im)
        self._set("stretch", self.out.set_image_stretch_mode, int(Stretch.NEAREST))
        self.out.image(image, x * self.kx, y * self.ky, im.shape[1] * self.kx, im.shape[0] * self.ky)

    # ---- paths
    def draw_path(self, gc, path, transform, rgbFace=None):
        poly = self._clip_polygon(gc)
        if self._needs_raster(gc, poly, hatch=True):
            self._raster(lambda agg: agg.draw_path(gc, path, transform, rgbFace))
            return
        self._ensure_layer()
        clip = self._clip_rect(gc)
        filled = rgbFace is not None and (len(rgbFace) < 4 or rgbFace[3] != 0 or gc.get_forced_alpha())
        if filled and gc.get_forced_alpha() and gc.get_alpha() == 0:
            filled = False
        lw = self._stroke_width(gc)
        stroked = lw > 0 and (len(gc.get_rgb()) < 4 or gc.get_rgb()[3] != 0)
        # Agg snaps rectilinear paths to its pixels; the same snapping keeps
        # axes, grids and bars as crisp as in matplotlib's own pictures.
        sketch = gc.get_sketch_params()
        if sketch is None:
            tpath = self._placed(path, transform, gc.get_snap(), lw if stroked else 0.0)
        else:
            tpath = self._snapped(transform.transform_path(path), gc.get_snap(), lw if stroked else 0.0,
                                  sketch=sketch)
        if filled:
            self._fill_path(gc, tpath, rgbFace, clip, poly)
        if gc.get_hatch() is not None:
            self._hatch(gc, tpath, clip, poly)
        if stroked and not self._in_shape and lw * self.kx > _MAX_WEIGHT + 0.5:
            self._wide_stroke(gc, tpath, clip, poly)
        elif self._stroke_style(gc):
            self._stroke_path(gc, tpath, clip, poly)

    def _region(self, tpath, clip, poly):
        """The rings (pixels) whose even-odd fill is the region that
        ``tpath`` fills, clipped to the rectangle ``clip`` and the convex
        polygon ``poly``."""
        tpath = self._device_path(tpath, clip, fill=True)
        polys = _nonzero_rings([p for p in tpath.to_polygons(closed_only=True) if len(p) >= 3])
        if poly is not None:
            polys = [_clip_ring_convex(p, poly) for p in polys]
        return [p for p in polys if len(p) >= 3]

    def _hatch(self, gc, tpath, clip, poly):
        """Draws the hatch of ``gc`` over the region ``tpath`` fills: matplotlib's
        hatch tile, 72 points wide, repeated from the top left corner of the
        figure as Agg and the svg backend repeat it, its lines cut at the
        region's border and its shapes filled where they lie inside it."""
        rings = self._region(tpath, clip, poly)
        if not rings:
            return
        size = self.points_to_pixels(72.0)
        key = (gc.get_hatch(), size)
        tile = self._hatch_tiles.get(key)
        if tile is None:
            tile = self._hatch_tiles[key] = _hatch_tile(gc.get_hatch_path(), size)
        p0, p1, shapes, group = tile
        pts = np.concatenate(rings)
        lo, hi = pts.min(axis=0), pts.max(axis=0)
        # The tiles over the region: their lower left corners, y up.
        top = self.height
        cols = np.arange(math.floor(lo[0] / size), math.floor(hi[0] / size) + 1)
        rows = np.arange(math.floor((top - hi[1]) / size), math.floor((top - lo[1]) / size) + 1)
        corners = np.stack(np.meshgrid(cols * size, top - (rows + 1) * size), axis=-1).reshape(-1, 2)
        edges = _ring_edges(rings)
        color = gc.get_hatch_color()
        lw = self.points_to_pixels(gc.get_hatch_linewidth())
        if shapes:
            # The shapes wholly inside the region, filled (even-odd, as their
            # rings of circles with holes need).
            ring_len = np.array([len(r) for r in shapes])
            flat = np.concatenate(shapes)
            placed = (flat[None, :, :] + corners[:, None, :]).reshape(-1, 2)
            inside = _inside_even_odd(placed, edges).reshape(len(corners), -1)
            ring_in = np.logical_and.reduceat(inside, np.concatenate(([0], np.cumsum(ring_len)[:-1])), axis=1)
            n_groups = int(group.max()) + 1
            whole = np.ones((len(corners), n_groups), dtype=bool)
            np.logical_and.at(whole, (slice(None), group), ring_in)
            fill = [shapes[i] + c for t, c in enumerate(corners) for i in range(len(shapes)) if whole[t, group[i]]]
            if fill:
                self._set("fill", self.out.set_fill_color, _rgba8(color))
                self._filled_rings(fill)
        if len(p0) and lw > 0:
            a = (p0[None, :, :] + corners[:, None, :]).reshape(-1, 2)
            b = (p1[None, :, :] + corners[:, None, :]).reshape(-1, 2)
            near = ((np.maximum(a, b) >= lo) & (np.minimum(a, b) <= hi)).all(axis=1)
            a, b = _segments_in_region(a[near], b[near], edges)
            self._set("line", self.out.set_line_color, _rgba8(color))
            weight = min(_MAX_WEIGHT, max(0, int(round(lw * self.kx))))
            self._set("style", lambda j, w: self.out.set_line_style(joint=j, weight=w), int(Joint.MITER), weight)
            self._set("dashes", self.out.set_line_dashes, 0xFFFF)
            for line in _joined(a, b):
                self.out.polyline(self._to_world.transform(line))

    def _wide_stroke(self, gc, tpath, clip, poly):
        """Strokes ``tpath`` (pixels), a line wider than the format's line
        weights reach, inside a shape drawn smaller by a whole factor and
        placed scaled up by it, line width and all."""
        lw = self._stroke_width(gc)
        k = int(math.ceil(lw * self.kx / _MAX_WEIGHT))
        verts = tpath.vertices if tpath.codes is None else tpath.vertices[tpath.codes != _CLOSEPOLY]
        verts = verts[np.isfinite(verts).all(axis=1)]
        if len(verts) == 0:
            return
        lo, hi = verts.min(axis=0), verts.max(axis=0)
        centre = (lo + hi) / 2.0
        # Room for the joins and caps (Agg's miters reach at most 5 widths).
        reach = (hi - lo).max() / 2.0 + 5.0 * lw + 1.0
        cx, cy = self._centre
        inner = Affine2D().translate(*(-centre)).scale(self.kx / k, self.ky / k).translate(cx, cy)
        shape = self.out.begin_shape(cx + reach * self.kx / k, cy + reach * self.ky / k)
        saved = self._to_world
        self._in_shape, self._attrs, self._to_world, self._line_scale = True, {}, inner, 1.0 / k
        try:
            self.out.set_color_size(ColorMode.RGBA)
            if self._stroke_style(gc):
                self._stroke_path(gc, tpath, clip, poly)
        finally:
            self._in_shape, self._attrs, self._to_world, self._line_scale = False, self._layer_attrs, saved, 1.0
            self.out.end_shape()
        at = self._to_world.transform(centre)
        self.out.shape(shape, at[0], at[1], 2 * reach * self.kx, 2 * reach * self.ky)

    def _flip(self):
        """Matplotlib's pixels (y up) to Agg's (y down), and back."""
        return Affine2D().scale(1.0, -1.0).translate(0.0, self.height)

    def _placed(self, path, transform, snap, stroke_width):
        """``path`` through ``transform`` into pixels, cleaned and snapped as
        _snapped does it; in one call of the extension for an affine
        transform and a path that matplotlib's cleaner changes no more than
        by snapping."""
        if transform.is_affine:
            status, _, pix, _, codes = _kzvwriter._mpl_collection_paths(
                [(path.vertices, path.codes)], transform.get_affine().get_matrix()[None], _NO_OFFSETS, 1,
                float(self.height), _SNAP_MODES.get(snap, 2), np.array([float(stroke_width)]), 1.0, 1.0)[:5]
            if status[0] == 0:
                return Path(pix, codes) if len(codes) else Path(np.zeros((0, 2)))
        return self._snapped(transform.transform_path(path), snap, stroke_width)

    def _snapped(self, tpath, snap, stroke_width, flip=None, sketch=None):
        """``tpath`` (pixels) cleaned and snapped as Agg snaps it in its
        pixels, which ``flip`` (by default _flip()) turns it into, and
        wiggled by the ``sketch`` parameters (gc.get_sketch_params()) there,
        as Agg, the svg and the pdf backends draw it."""
        flip = self._flip() if flip is None else flip
        dev = flip.transform_path(tpath).cleaned(remove_nans=True, curves=True, snap=snap, sketch=sketch,
                                                 stroke_width=stroke_width)
        keep = dev.codes != Path.STOP
        if not keep.any():
            return Path(np.zeros((0, 2)))
        return Path(flip.transform(dev.vertices[keep]), dev.codes[keep])

    def _device_path(self, tpath, clip, fill):
        """The cleaned path ``tpath`` (pixels) clipped to ``clip``."""
        if clip is None or len(tpath.vertices) == 0:
            return tpath
        box = _kzvwriter._mpl_box(tpath.vertices, tpath.codes)
        x0, y0, x1, y1 = clip
        # Lines on the rectangle's border (spines, grid lines) stay whole.
        e = 0.5
        if box is not None:
            lo_x, lo_y, hi_x, hi_y = box
            if lo_x >= x0 - e and hi_x <= x1 + e and lo_y >= y0 - e and hi_y <= y1 + e:
                return tpath
            if hi_x < x0 or lo_x > x1 or hi_y < y0 or lo_y > y1:
                return Path(np.zeros((0, 2)))
        from matplotlib.transforms import Bbox
        if fill:
            return tpath.clip_to_bbox(Bbox([[x0, y0], [x1, y1]]), inside=True)
        # Lines: curves flattened, then cut at the rectangle (matplotlib's
        # clipper leaves a margin of one pixel).
        polys = tpath.to_polygons(closed_only=False)
        flat = Path.make_compound_path(*[Path(p) for p in polys if len(p) >= 2]) if polys else Path(np.zeros((0, 2)))
        return flat.cleaned(clip=(x0, y0, x1, y1))

    def _fill_path(self, gc, path, rgbFace, clip, poly=None):
        tpath = self._device_path(path, clip, fill=True)
        if poly is not None:
            # Clipped to a convex clip path: the rings flattened and cut.
            polys = _nonzero_rings([p for p in tpath.to_polygons(closed_only=True) if len(p) >= 3])
            polys = [_clip_ring_convex(p, poly) for p in polys]
            polys = [p for p in polys if len(p) >= 3]
            if not polys:
                return
            self._fill_style(rgbFace, gc)
            self._filled_rings(polys)
            return
        rings = list(_subpaths(tpath))
        if not rings:
            return
        self._fill_style(rgbFace, gc)
        if len(rings) == 1:
            self._filled_ring(*rings[0])
            return
        self._filled_rings(_nonzero_rings([p for p in tpath.to_polygons(closed_only=True) if len(p) >= 3]))

    def _filled_rings(self, polys):
        """Fills the polygons POLYS (pixels) together, even-odd."""
        if len(polys) == 1 or (self._in_shape and self._shape_face is None):
            # One ring; or in a shape without a face made for it: each
            # ring filled on its own.
            self.out.set_fill(True)
            for p in polys:
                self.out.polygon(self._to_world.transform(p))
            self.out.set_fill(False)
            return
        if self._in_shape:
            # A shape holds no definitions: its face was made before it.
            self.out.fill_face(self._shape_face)
            return
        self.out.fill_face(self._face(polys, self._to_world))

    def _face(self, polys, to_world):
        """A face of the polygons POLYS (pixels, through ``to_world``), one
        edge for each, filled even-odd."""
        edges = [self.out.edge(to_world.transform(p)) for p in polys]
        face = self.out.begin_face()
        for e in edges:
            self.out.face_edge(e)
        self.out.end_face()
        return face

    def _filled_ring(self, verts, codes, closed):
        self.out.set_fill(True)
        if np.any((codes == _CURVE3) | (codes == _CURVE4)):
            self.out.cubic_path(self._to_world.transform(_closed_cubic(_cubic_points(verts, codes))))
        elif len(verts) >= 3:
            self.out.polygon(self._to_world.transform(verts))
        self.out.set_fill(False)

    def _stroke_path(self, gc, path, clip, poly=None):
        tpath = self._device_path(path, clip, fill=False)
        if self._dashes_drawn is not None:
            self._stroke_dashes(gc, tpath, poly)
            return
        if poly is not None:
            # Clipped to a convex clip path: the lines flattened and cut.
            for verts, codes, closed in _subpaths(tpath):
                line = Path(verts, codes).to_polygons(closed_only=False)
                for flat in line:
                    if closed:
                        flat = np.concatenate((flat, flat[:1]))
                    for piece in _clip_line_convex(flat, poly):
                        self.out.polyline(self._to_world.transform(piece))
            return
        cap = gc.get_capstyle()
        lw = self._stroke_width(gc)
        solid = self._attrs.get("dashes") == (0xFFFF,)
        # The solid lines of all subpaths made in one call of the extension.
        pieces = None
        if solid and gc.get_sketch_params() is None:
            pieces = _kzvwriter._mpl_stroke_pieces(tpath.vertices, tpath.codes,
                                                   lw / 2.0 if cap == "projecting" else 0.0,
                                                   self._to_world.get_matrix())
        if pieces is not None:
            self._write_pieces(gc, *pieces, lw if cap == "round" else None)
            return
        for verts, codes, closed in _subpaths(tpath):
            curved = np.any((codes == _CURVE3) | (codes == _CURVE4))
            if curved:
                pts = _cubic_points(verts, codes)
                if closed:
                    pts = _closed_cubic(pts)
                self.out.cubic_path(self._to_world.transform(pts))
            elif closed and len(verts) >= 3:
                self.out.polygon(self._to_world.transform(verts))
            else:
                if cap == "projecting" and not closed:
                    verts = self._projected(verts, lw / 2.0)
                self.out.polyline(self._to_world.transform(verts))
            if cap == "round" and not closed and solid:
                self._round_caps(gc, verts[0], verts[-1], lw)

    def _write_pieces(self, gc, kinds, xy, offsets, ends, closed, round_caps):
        """Writes the lines of _mpl_stroke_pieces: runs of polylines and of
        polygons in one call each; with ``round_caps`` (the line width), each
        line that is not closed followed by its caps."""
        out = self.out
        if round_caps is not None:
            for k, kind in enumerate(kinds.tolist()):
                pts = xy[offsets[k]:offsets[k + 1]]
                (out.polyline, out.polygon, out.cubic_path)[kind](pts)
                if not closed[k]:
                    self._round_caps(gc, ends[k, :2], ends[k, 2:], round_caps)
            return
        if len(kinds) == 0:
            return
        cut = (np.flatnonzero(np.diff(kinds)) + 1).tolist()
        for a, b in zip([0] + cut, cut + [len(kinds)]):
            kind = int(kinds[a])
            if kind == 2:
                for k in range(a, b):
                    out.cubic_path(xy[offsets[k]:offsets[k + 1]])
            elif b - a == 1:
                (out.polyline, out.polygon)[kind](xy[offsets[a]:offsets[b]])
            else:
                (out.polylines, out.polygons)[kind](xy[offsets[a]:offsets[b]], offsets[a:b + 1] - offsets[a])

    def _stroke_dashes(self, gc, tpath, poly):
        """Strokes the cleaned path ``tpath`` (pixels) dash by dash, each
        dash a solid line with the caps of ``gc``, cut by the convex clip
        polygon ``poly`` after the dashing, as Agg clips to a clip path."""
        lengths, start = self._dashes_drawn
        cap = gc.get_capstyle()
        lw = self._stroke_width(gc)
        for verts, codes, closed in _subpaths(tpath):
            for flat in Path(verts, codes).to_polygons(closed_only=False):
                if closed:
                    flat = np.concatenate((flat, flat[:1]))
                if cap == "butt" and poly is None:
                    # Flat ends, no clip path: every dash in one call, the
                    # dots (which draw nothing) left out.
                    pts, offsets = _dash_runs(flat, lengths, start)
                    lines = np.diff(offsets) >= 2
                    if lines.all():
                        if len(pts):
                            self.out.polylines(self._to_world.transform(pts), offsets)
                    else:
                        for a, b in zip(offsets[:-1][lines], offsets[1:][lines]):
                            self.out.polyline(self._to_world.transform(pts[a:b]))
                    continue
                for dash in _dash_pieces(flat, lengths, start):
                    pieces = [dash] if poly is None or len(dash) < 2 else _clip_line_convex(dash, poly)
                    for piece in pieces:
                        if len(piece) >= 2:
                            line = self._projected(piece, lw / 2.0) if cap == "projecting" else piece
                            self.out.polyline(self._to_world.transform(line))
                        if cap == "round" and (poly is None or self._inside_polygon(piece[[0, -1]], poly)):
                            self._round_caps(gc, piece[0], piece[-1], lw)

    @staticmethod
    def _inside_polygon(xy, poly):
        return bool(Path(poly, closed=False).contains_points(xy, radius=1e-9).all())

    @staticmethod
    def _projected(verts, d):
        """The open line ``verts`` lengthened by ``d`` at both ends."""
        verts = np.array(verts, dtype=float)
        for end, nxt in ((0, 1), (-1, -2)):
            v = verts[end] - verts[nxt]
            n = math.hypot(v[0], v[1])
            if n > 0:
                verts[end] = verts[end] + v / n * d
        return verts

    def _round_caps(self, gc, a, b, lw):
        self._set("fill", self.out.set_fill_color, _rgba8(gc.get_rgb()))
        self.out.set_fill(True)
        for p in ((a,) if np.array_equal(a, b) else (a, b)):
            w = self._to_world.transform(p)
            self.out.ellipse(w[0], w[1], lw * self.kx * self._line_scale, lw * self.ky * self._line_scale)
        self.out.set_fill(False)

    # ---- shapes: markers and path collections
    def _shape(self, key, gc, path, transform, rgbFace):
        """The shape that draws ``path`` (pixels about the origin) with the
        style of ``gc`` and ``rgbFace``, defined on first use. Without a
        ``transform``, ``path`` is taken as in pixels and cleaned already."""
        shape = self._shapes.get(key)
        if shape is not None:
            return shape
        tpath = path
        if transform is not None:
            tpath = transform.transform_path(path).cleaned(remove_nans=True, curves=True,
                                                           sketch=gc.get_sketch_params())
        verts = tpath.vertices
        origin = np.zeros(2)
        # The STOP and CLOSEPOLY codes of a cleaned path carry no position.
        real = verts if tpath.codes is None else verts[(tpath.codes != Path.STOP) & (tpath.codes != _CLOSEPOLY)]
        if len(real):
            lo, hi = real.min(axis=0), real.max(axis=0)
            if not ((lo <= 0).all() and (hi >= 0).all()):
                # A path drawn away from the origin (hexbin's hexagon about
                # the data origin, placed by pixel deltas): the shape holds
                # it about its own centre, and its placements move by that.
                origin = (lo + hi) / 2.0
                tpath = Path(verts - origin, tpath.codes)
                verts = tpath.vertices
        self._origins[key] = origin
        reach = (np.abs(verts).max() if len(verts) else 0.0) + self._stroke_width(gc) / 2.0 + 1.0
        cx, cy = self._centre
        centred = Affine2D().scale(self.kx, self.ky).translate(cx, cy)
        face = None
        if rgbFace is not None and sum(1 for _ in _subpaths(tpath)) > 1:
            # A fill of several rings (a marker with a hole): a face, defined
            # before the shape, which holds no definitions.
            polys = _nonzero_rings([p for p in tpath.to_polygons(closed_only=True) if len(p) >= 3])
            if len(polys) > 1:
                face = self._face(polys, centred)
        shape = self.out.begin_shape(cx + reach * self.kx, cy + reach * self.ky)
        self._in_shape = True
        self._shape_face = face
        self._attrs = {}
        saved, self._to_world = self._to_world, centred
        try:
            self.out.set_color_size(ColorMode.RGBA)
            if rgbFace is not None:
                self._fill_path(gc, tpath, rgbFace, None)
            if self._stroke_style(gc):
                self._stroke_path(gc, tpath, None)
        finally:
            self._to_world = saved
            self._attrs = self._layer_attrs
            self._in_shape = False
            self._shape_face = None
            self.out.end_shape()
        self._shapes[key] = shape
        return shape

    @staticmethod
    def _style_key(gc, rgbFace):
        face = None if rgbFace is None else _rgba8(rgbFace, _forced_alpha(gc))
        offset, dashes = gc.get_dashes()
        return (face, _rgba8(gc.get_rgb()), gc.get_linewidth(), gc.get_joinstyle(), gc.get_capstyle(),
                None if dashes is None else (offset, tuple(dashes)))

    @staticmethod
    def _path_key(path, transform):
        m = transform.get_matrix() if transform is not None else np.eye(3)
        codes = b"" if path.codes is None else np.asarray(path.codes).tobytes()
        return (np.asarray(path.vertices, dtype=float).tobytes(), codes, np.asarray(m).tobytes())

    def _inside(self, gc, xy):
        """The placements XY inside the clip rectangle and clip path."""
        return xy[self._inside_mask(gc, xy)]

    def _inside_mask(self, gc, xy):
        """Which of the placements XY lie inside the clip rectangle and clip
        path."""
        clip = self._clip_rect(gc)
        keep = np.isfinite(xy).all(axis=1)
        if clip is not None:
            x0, y0, x1, y1 = clip
            keep &= (xy[:, 0] >= x0) & (xy[:, 0] <= x1) & (xy[:, 1] >= y0) & (xy[:, 1] <= y1)
        poly = self._clip_polygon(gc)
        if poly is not None and poly is not False and keep.any():
            keep[keep] = Path(poly, closed=False).contains_points(xy[keep], radius=1e-9)
        return keep

    def _stamp(self, shape, xy):
        if len(xy):
            self.out.stamp_shapes(shape, self._to_world.transform(xy))

    def draw_markers(self, gc, marker_path, marker_trans, path, trans, rgbFace=None):
        if self._needs_raster(gc, self._clip_polygon(gc)):
            self._raster(lambda agg: agg.draw_markers(gc, marker_path, marker_trans, path, trans, rgbFace))
            return
        if len(path.vertices) == 0:
            return
        self._ensure_layer()
        xy = trans.transform(np.asarray(path.vertices, dtype=float))
        if path.codes is not None:
            xy = xy[np.asarray(path.codes) != _CLOSEPOLY]
        xy = xy[np.isfinite(xy).all(axis=1)]
        # Agg places markers on whole pixels.
        xy = np.column_stack((np.floor(xy[:, 0] + 0.5), self.height - np.floor(self.height - xy[:, 1] + 0.5)))
        if len(xy) == 1:
            # A single placement (matplotlib draws one-path collections
            # this way) is the path itself, clipped like any other.
            self.draw_path(gc, marker_path, marker_trans + Affine2D().translate(*xy[0]), rgbFace)
            return
        key = ("marker", self._path_key(marker_path, marker_trans), self._style_key(gc, rgbFace))
        if key not in self._shapes:
            # Agg snaps the marker in its own pixels (y down).
            snapped = self._snapped(marker_trans.transform_path(marker_path), gc.get_snap(),
                                    self._stroke_width(gc), Affine2D().scale(1.0, -1.0))
            self._shape(key, gc, snapped, None, rgbFace)
        self._stamp(self._shapes[key], self._inside(gc, xy + self._origins[key]))

    def draw_path_collection(self, gc, master_transform, paths, all_transforms, offsets, offset_trans,
                             facecolors, edgecolors, linewidths, linestyles, antialiaseds, urls,
                             offset_position):
        if self._needs_raster(gc, self._clip_polygon(gc), hatch=True):
            self._raster(lambda agg: agg.draw_path_collection(
                gc, master_transform, paths, all_transforms, offsets, offset_trans, facecolors, edgecolors,
                linewidths, linestyles, antialiaseds, urls, offset_position))
            return
        len_path = len(paths[0].vertices) if len(paths) > 0 else 0
        uses_per_path = self._iter_collection_uses_per_path(paths, all_transforms, offsets, facecolors,
                                                            edgecolors)
        hatched = gc.get_hatch() is not None
        if hatched or not (len(offsets) and len_path + uses_per_path + 5 < len_path * uses_per_path):
            # Each path drawn about once, or hatched (a shape holds no
            # hatch, which depends on where it is placed): as paths.
            if not hatched and self._draw_paths_at_once(gc, master_transform, paths, all_transforms, offsets,
                                                        offset_trans, facecolors, edgecolors, linewidths,
                                                        linestyles):
                return
            return super().draw_path_collection(
                gc, master_transform, paths, all_transforms, offsets, offset_trans, facecolors, edgecolors,
                linewidths, linestyles, antialiaseds, urls, offset_position)
        self._ensure_layer()
        raw = list(self._iter_collection_raw_paths(master_transform, paths, all_transforms))
        uniform = (len(raw) == 1 and len(facecolors) <= 1 and len(edgecolors) <= 1 and len(linewidths) <= 1
                   and len(linestyles) <= 1 and len(urls) <= 1 and (len(facecolors) or len(edgecolors)))
        if uniform:
            # One style for every point: one shape, stamped in bulk.
            for xo, yo, path_id, gc0, rgbFace in self._iter_collection(
                    gc, [0], offsets[:1], offset_trans, facecolors, edgecolors, linewidths, linestyles,
                    antialiaseds, urls, offset_position):
                path, transform = raw[path_id]
                key = ("collection", self._path_key(path, transform), self._style_key(gc0, rgbFace))
                shape = self._shape(key, gc0, path, transform, rgbFace)
                # Culled where the stamps are drawn: at the offsets moved by
                # the origin of the shape.
                xy = offset_trans.transform(np.asarray(offsets, dtype=float)) + self._origins[key]
                self._stamp(shape, self._inside(gc0, xy))
            return
        if self._stamp_at_once(gc, raw, offsets, offset_trans, facecolors, edgecolors, linewidths, linestyles):
            return
        run_shape, run = None, []
        for xo, yo, path_id, gc0, rgbFace in self._iter_collection(
                gc, list(range(len(raw))), offsets, offset_trans, facecolors, edgecolors, linewidths,
                linestyles, antialiaseds, urls, offset_position):
            path, transform = raw[path_id]
            key = ("collection", self._path_key(path, transform), self._style_key(gc0, rgbFace))
            shape = self._shape(key, gc0, path, transform, rgbFace)
            if shape != run_shape:
                if run:
                    self._stamp(run_shape, self._inside(gc0, np.array(run)))
                run_shape, run = shape, []
            ox, oy = self._origins[key]
            run.append((xo + ox, yo + oy))
        if run:
            self._stamp(run_shape, self._inside(gc, np.array(run)))

    def _stamp_at_once(self, gc, raw, offsets, offset_trans, facecolors, edgecolors, linewidths, linestyles):
        """Stamps the collection of the paths and transforms ``raw`` as the
        loop over matplotlib's _iter_collection does, one shape for each
        path and style in runs of the placements that share it, with the
        styles of all placements told apart in numpy calls and the runs
        found at once. False, having drawn nothing, under a forced alpha."""
        if gc.get_forced_alpha():
            return False
        nf, ne, nl, nls = len(facecolors), len(edgecolors), len(linewidths), len(linestyles)
        nids = len(raw)
        if nids == 0 or (nf == 0 and ne == 0):
            return True
        n = max(nids, len(offsets))
        idx = np.arange(n)
        if len(offsets):
            toffsets = np.asarray(offset_trans.transform(offsets), dtype=float)
            xy = toffsets[idx % len(toffsets)]
            # matplotlib skips a placement that is not finite, its style and all.
            kept = np.flatnonzero(np.isfinite(xy).all(axis=1))
            idx, xy = idx[kept], xy[kept]
        else:
            xy = np.zeros((n, 2))
        if len(idx) == 0:
            return True
        # The state of matplotlib's one gc at each placement: its line width
        # (zero from a transparent edge on while no widths are given), the
        # edge colour last set, the line style.
        # A row for each placement that tells its path and style apart: the
        # path, the bits of the edge colour in force, the line style, the
        # line width and the bits of the face colour (-1: none).
        cols = [(idx % nids)[:, None]]
        fg_from = np.full(len(idx), -1)
        lw = np.full(len(idx), float(gc.get_linewidth()) if ne else 0.0)
        if ne:
            ecs = np.asarray(edgecolors, dtype=float)
            ec_zero = ecs[idx % ne, 3] == 0
            if nl:
                lw = np.where(ec_zero, 0.0, np.asarray(linewidths, dtype=float)[idx % nl])
            elif ec_zero.any():
                lw[int(np.argmax(ec_zero)):] = 0.0
            last = np.maximum.accumulate(np.where(ec_zero, -1, np.arange(len(idx))))
            fg_from = np.where(last >= 0, (idx % ne)[np.maximum(last, 0)], -1)
            cols.append(np.where((fg_from >= 0)[:, None], ecs[np.maximum(fg_from, 0), :4], -1.0).view(np.int64))
            if nls:
                cols.append((idx % nls)[:, None])
        cols.append(lw.view(np.int64)[:, None])
        if nf:
            fcs = np.asarray(facecolors, dtype=float)[idx % nf, :4]
            cols.append(np.where((fcs[:, 3] != 0)[:, None], fcs.view(np.int64), -1))
        table = np.concatenate(cols, axis=1)
        starts = np.concatenate(([0], np.flatnonzero((table[1:] != table[:-1]).any(axis=1)) + 1)).tolist()
        ends = starts[1:] + [len(idx)]

        gc0 = self.new_gc()
        gc0.copy_properties(gc)
        if ne == 0:
            gc0.set_linewidth(0.0)
        keys, path_keys = {}, {}  # the shape key of each row of the table; the key of each path
        runs = []  # [shape, first, end, origin] of the runs not stamped yet
        for a, b, row in zip(starts, ends, table[starts].tolist()):
            row = tuple(row)
            key = keys.get(row)
            if key is None or key not in self._shapes:
                i = int(idx[a])
                if ne:
                    gc0.set_linewidth(float(lw[a]))
                    if nls:
                        gc0.set_dashes(*linestyles[i % nls])
                    if fg_from[a] >= 0:
                        gc0.set_foreground(edgecolors[int(fg_from[a])])
                rgb_face = None
                if nf and facecolors[i % nf][3] != 0:
                    rgb_face = facecolors[i % nf]
                path, transform = raw[i % nids]
                if i % nids not in path_keys:
                    path_keys[i % nids] = self._path_key(path, transform)
                key = keys[row] = ("collection", path_keys[i % nids], self._style_key(gc0, rgb_face))
                if key not in self._shapes:
                    # Defined where the path-by-path order defines it: after
                    # the stamps of all runs but the one before.
                    self._stamp_runs(gc, runs[:-1], xy)
                    del runs[:-1]
                    self._shape(key, gc0, path, transform, rgb_face)
            shape = self._shapes[key]
            if runs and runs[-1][0] == shape:
                runs[-1][2] = b
            else:
                runs.append([shape, a, b, self._origins[key]])
        self._stamp_runs(gc, runs, xy)
        return True

    def _stamp_runs(self, gc, runs, xy):
        """Stamps the runs [shape, first, end, origin] of the placements
        ``xy`` moved by their origins, culled in one pass."""
        if not runs:
            return
        moved = np.concatenate([xy[a:b] + origin for _, a, b, origin in runs])
        keep = self._inside_mask(gc, moved)
        world = self._to_world.transform(moved)
        first = 0
        for shape, a, b, _ in runs:
            sel = world[first:first + b - a][keep[first:first + b - a]]
            first += b - a
            if len(sel):
                self.out.stamp_shapes(shape, sel)

    def _draw_paths_at_once(self, gc, master_transform, paths, all_transforms, offsets, offset_trans,
                            facecolors, edgecolors, linewidths, linestyles):
        """Draws the paths of a collection as draw_path draws them one by
        one (matplotlib's draw_path_collection), with the placing, cleaning
        and snapping of all of them in one call of the extension; the simple
        cases (one ring filled, solid lines with butt caps, inside the clip
        rectangle) written here, the others through _fill_path and
        _stroke_path. False, having drawn nothing, for what only draw_path
        draws as it should (sketches, dashes, a forced alpha)."""
        if (gc.get_forced_alpha() or gc.get_sketch_params() is not None or gc.get_dashes()[1] is not None
                or any(ls[1] is not None for ls in linestyles) or len(paths) == 0):
            return False
        nf, ne, nl = len(facecolors), len(edgecolors), len(linewidths)
        if nf == 0 and ne == 0:
            return True
        nt = len(all_transforms)
        n = max(max(len(paths), nt), len(offsets))
        idx = np.arange(n)
        # The state that matplotlib's _iter_collection gives its one gc for
        # each path: the line width (zero without edge colours, and from a
        # transparent edge colour on while no widths are given) and colour.
        if ne:
            ecs = np.asarray(edgecolors, dtype=float)[idx % ne]
            ec_zero = ecs[:, 3] == 0
            if nl:
                lw = np.where(ec_zero, 0.0, np.asarray(linewidths, dtype=float)[idx % nl])
            else:
                lw = np.full(n, float(gc.get_linewidth()))
                if ec_zero.any():
                    lw[int(np.argmax(ec_zero)):] = 0.0
            lw_px = lw * self.dpi / 72.0
            if (lw_px * self.kx > _MAX_WEIGHT + 0.5).any():
                return False  # wider than a line weight holds: _wide_stroke
            stroked = (lw_px > 0) & ~ec_zero
            ec8 = _rgba8_rows(ecs)
        else:
            lw = np.zeros(n)
            stroked = np.zeros(n, dtype=bool)
            lw_px = lw
        if nf:
            fcs = np.asarray(facecolors, dtype=float)[idx % nf]
            filled = fcs[:, 3] != 0
            fc8 = _rgba8_rows(fcs)
        else:
            filled = np.zeros(n, dtype=bool)
        master = np.asarray(master_transform.get_matrix(), dtype=float)
        mats = master[None] if nt == 0 else np.matmul(master, np.asarray(all_transforms, dtype=float))
        toffsets = offset_trans.transform(offsets) if len(offsets) else np.zeros((0, 2))
        status, vstart, pix, world, codes, boxes, sfirst, subs, sflags, cub, csubs = _kzvwriter._mpl_collection_paths(
            [(p.vertices, p.codes) for p in paths], mats, np.asarray(toffsets, dtype=float), n, float(self.height),
            _SNAP_MODES.get(gc.get_snap(), 2), np.where(stroked, lw_px, 0.0), float(self.kx), float(self.ky))
        self._ensure_layer()
        clip = self._clip_rect(gc)
        poly = self._clip_polygon(gc)
        # Where each path lies to the clip rectangle, as _device_path tests.
        empty = vstart[1:] == vstart[:-1]
        if clip is None:
            whole = np.ones(n, dtype=bool)
            gone = ~whole
        else:
            x0, y0, x1, y1 = clip
            e = 0.5
            whole = empty | ((boxes[:, 0] >= x0 - e) & (boxes[:, 2] <= x1 + e) & (boxes[:, 1] >= y0 - e)
                             & (boxes[:, 3] <= y1 + e))
            gone = ~whole & ((boxes[:, 2] < x0) | (boxes[:, 0] > x1) | (boxes[:, 3] < y0) | (boxes[:, 1] > y1))
        nsub = np.diff(sfirst)
        # Drawn here: a single ring filled; open and closed lines of butt
        # caps; not the curves that end after their subpath does.
        odd = np.zeros(n, dtype=bool)
        if len(sflags):
            odd = (np.add.reduceat(np.append((sflags & 4) != 0, 0), sfirst[:-1]) > 0) & (nsub > 0)
        fill_here = filled & whole & (nsub == 1) & ~odd & (poly is None)
        stroke_here = whole & ~odd & (poly is None) & (gc.get_capstyle() == "butt")

        gc0 = self.new_gc()
        gc0.copy_properties(gc)
        if ne == 0:
            gc0.set_linewidth(0.0)
        out, attrs = self.out, self._attrs
        styled = None  # the line width and colour last set through _stroke_style
        status, vstart, sfirst = status.tolist(), vstart.tolist(), sfirst.tolist()
        filled, stroked, gone = filled.tolist(), stroked.tolist(), gone.tolist()
        fill_here, stroke_here = fill_here.tolist(), stroke_here.tolist()
        sub_list, closed_list, curved_list = subs.tolist(), ((sflags & 1) != 0).tolist(), ((sflags & 2) != 0).tolist()
        csub_list = csubs.tolist()
        for i in range(n):
            st = status[i]
            if st == 2:
                continue
            rgb_face = tuple(fcs[i]) if filled[i] else None
            if st == 1:
                if ne:
                    gc0.set_linewidth(lw[i])
                    if not ec_zero[i]:
                        gc0.set_foreground(tuple(ecs[i]), isRGBA=True)
                # A path that matplotlib's cleaner changes beyond snapping.
                j = i % max(len(paths), nt)
                transform = Affine2D(mats[j % len(mats)])
                if len(toffsets):
                    xo, yo = toffsets[i % len(toffsets)]
                    if xo != 0 or yo != 0:
                        transform.translate(xo, yo)
                self.draw_path(gc0, paths[j % len(paths)], transform, rgb_face)
                styled = None
                continue
            tpath = None
            if filled[i] and not gone[i] and sfirst[i + 1] > sfirst[i]:
                if fill_here[i]:
                    k = sfirst[i]
                    a, b = sub_list[k]
                    if attrs.get("fill") != (fc8[i],):
                        out.set_fill_color(fc8[i])
                        attrs["fill"] = (fc8[i],)
                    out.set_fill(True)
                    if curved_list[k]:
                        c0, _, c1 = csub_list[k]
                        out.cubic_path(cub[c0:c1])
                    elif b - a >= 3:
                        out.polygon(world[a:b])
                    out.set_fill(False)
                else:
                    tpath = Path(pix[vstart[i]:vstart[i + 1]], codes[vstart[i]:vstart[i + 1]])
                    self._fill_path(gc0, tpath, rgb_face, clip, poly)
            if stroked[i]:
                key = (ec8[i], lw[i])
                if key != styled:
                    gc0.set_linewidth(lw[i])
                    gc0.set_foreground(tuple(ecs[i]), isRGBA=True)
                    self._stroke_style(gc0)
                    styled = key
                if gone[i]:
                    continue
                if stroke_here[i]:
                    for k in range(sfirst[i], sfirst[i + 1]):
                        a, b = sub_list[k]
                        if curved_list[k]:
                            c0, c_open, c_closed = csub_list[k]
                            out.cubic_path(cub[c0:c_closed if closed_list[k] else c_open])
                        elif closed_list[k] and b - a >= 3:
                            out.polygon(world[a:b])
                        else:
                            out.polyline(world[a:b])
                else:
                    if tpath is None:
                        tpath = Path(pix[vstart[i]:vstart[i + 1]], codes[vstart[i]:vstart[i + 1]])
                    self._stroke_path(gc0, tpath, clip, poly)
        return True

    # ---- what the format holds as images
    def draw_gouraud_triangle(self, gc, points, colors, transform):
        self.draw_gouraud_triangles(gc, np.asarray(points)[None], np.asarray(colors)[None], transform)

    def draw_gouraud_triangles(self, gc, triangles_array, colors_array, transform):
        self._raster(lambda agg: agg.draw_gouraud_triangles(gc, triangles_array, colors_array, transform))

    def draw_image(self, gc, x, y, im, transform=None):
        h, w = im.shape[:2]
        if h == 0 or w == 0:
            return
        if self._needs_raster(gc, self._clip_polygon(gc)) or gc.get_clip_path()[0] is not None:
            self._raster(lambda agg: agg.draw_image(gc, x, y, im))
            return
        # Rows come bottom first from matplotlib; the format stores the top
        # row first.
        im = np.ascontiguousarray(im[::-1], dtype=np.uint8)
        clip = self._clip_rect(gc)
        if clip is not None:
            # The part of the image inside the clip rectangle, whole pixels.
            x0, y0, x1, y1 = clip
            c0 = max(0, int(math.floor(x0 - x)))
            c1 = min(w, int(math.ceil(x1 - x)))
            r_top = max(0, int(math.floor((y + h) - y1)))
            r_bot = min(h, int(math.ceil((y + h) - y0)))
            if c0 >= c1 or r_top >= r_bot:
                return
            if (c0, c1, r_top, r_bot) != (0, w, 0, h):
                im = np.ascontiguousarray(im[r_top:r_bot, c0:c1])
                x, y = x + c0, y + (h - r_bot)
        self._place_image(x, y, im)

    # ---- texts
    def draw_text(self, gc, x, y, s, prop, angle, ismath=False, mtext=None):
        if ismath:
            self._draw_text_as_path(gc, x, y, s, prop, angle, ismath)
            return
        if not s.strip():
            return
        self._ensure_layer()
        align = TextAlign.BASE_LEFT
        if mtext is not None and (angle == 0 or mtext.get_rotation_mode() == "anchor"):
            # The anchor the text was aligned on, moved along the text's
            # vertical to this line's baseline: the reader aligns the line.
            ax, ay = mtext.get_transform().transform(mtext.get_unitless_position())
            a = math.radians(angle)
            up = (-math.sin(a), math.cos(a))
            v = up[0] * (x - ax) + up[1] * (y - ay)
            x, y = ax + v * up[0], ay + v * up[1]
            align = _HALIGN.get(mtext.get_ha(), TextAlign.BASE_LEFT)
        family = (prop.get_family() or ["sans-serif"])[0]
        typeface = {"serif": Typeface.SERIF, "monospace": Typeface.MONOSPACE}.get(family, Typeface.DEFAULT)
        style = _font_style(prop)
        size = int(round(self.points_to_pixels(prop.get_size_in_points()) * self.ky))
        self._set("text color", self.out.set_text_color, _rgba8(gc.get_rgb(), _forced_alpha(gc)))
        self._set("font", lambda sz, t, st: self.out.set_font(sz, typeface=t, style=st), max(1, size),
                  int(typeface), int(style))
        self._set("alignment", self.out.set_text_alignment, int(align), float(angle % 360))
        w = self._to_world.transform((x, y))
        self.out.text(w[0], w[1], s.replace("\0", ""))


class FigureCanvasKzv(FigureCanvasBase):
    """A canvas that prints figures as KZV files."""

    filetypes = {"kzv": "KZV vector drawing"}

    def get_default_filetype(self):
        return "kzv"

    def print_kzv(self, filename, *, compress=True, bbox_inches_restore=None, metadata=None, **kwargs):
        """Writes the figure to ``filename`` (a path or a binary file object)
        as KZV, gzip-compressed unless ``compress`` is False. ``metadata``
        entries (by default a "Creator") become extension records, None
        leaving an entry out."""
        fig = self.figure
        dpi = fig.dpi
        width, height = fig.bbox.width, fig.bbox.height
        k = units_per_pixel(dpi)
        box_w = max(2, 2 * int(round(width * k / 2)))
        box_h = max(2, 2 * int(round(height * k / 2)))
        target = None
        scratch = None
        try:
            if isinstance(filename, (str, os.PathLike)):
                path = os.fspath(filename)
            else:
                # A file object: the file is written to a temporary file,
                # then copied.
                target = filename
                scratch = path = _scratch_path()
            with kzvwriter.File(path, world=(0, 0, box_w, box_h), resolution=(box_w, box_h),
                                size_mm=(fig.get_figwidth() * 25.4, fig.get_figheight() * 25.4),
                                compress=compress) as out:
                if not fig.patch.get_visible() or fig.patch.get_facecolor()[3] < 1:
                    # A figure saved with a transparent background (savefig's
                    # transparent=True, a facecolor with alpha, or no face):
                    # readers leave the header's background colour unpainted.
                    out.extension(_BACKGROUND, _NO_BACKGROUND)
                info = {"Creator": f"Matplotlib v{mpl.__version__}, kzvwriter {kzvwriter.__version__}"}
                info.update(metadata or {})
                for key, value in info.items():
                    if value is not None and str(key):
                        out.extension(str(key).replace("\0", ""), str(value).replace("\0", ""))
                renderer = RendererKzv(out, width, height, dpi, box_w / width, box_h / height)
                with _labels_as_gids(fig):
                    fig.draw(renderer)
            if target is not None:
                with open(path, "rb") as src:
                    shutil.copyfileobj(src, target)
        finally:
            if scratch is not None:
                with contextlib.suppress(OSError):
                    os.unlink(scratch)


_scratch_folder = {"path": None, "pid": None}
_scratch_count = itertools.count()


def _scratch_path():
    """A new name for a temporary file, in a folder of this process's own
    (made by mkdtemp, owner-only, on first use; removed when the process
    ends). One folder for all saves: on ext4, removing a folder, or a file
    written over one that existed, takes some milliseconds - as long as a
    small figure's save - where removing a new file does not."""
    folder = _scratch_folder["path"]
    if folder is None or _scratch_folder["pid"] != os.getpid() or not os.path.isdir(folder):
        folder = tempfile.mkdtemp(prefix="kzvmpl")
        _scratch_folder.update(path=folder, pid=os.getpid())
        atexit.register(_remove_scratch_folder, folder, os.getpid())
    return os.path.join(folder, f"figure-{next(_scratch_count)}.kzv")


def _remove_scratch_folder(folder, pid):
    if os.getpid() == pid:  # not in a forked child, whose parent still saves there
        shutil.rmtree(folder, ignore_errors=True)


@contextlib.contextmanager
def _labels_as_gids(fig):
    """Artists with a label of their own and no gid draw under their label."""
    changed = []
    try:
        # The artists as Figure.findobj() finds them, without its lists of
        # lists (a tenth of a small figure's save).
        artists, stack = [], [fig]
        while stack:
            artist = stack.pop()
            artists.append(artist)
            stack.extend(artist.get_children())
        for artist in artists:
            label = artist.get_label()
            if artist.get_gid() is None and isinstance(label, str) and label and not label.startswith("_"):
                artist.set_gid(label)
                changed.append(artist)
        yield
    finally:
        for artist in changed:
            artist.set_gid(None)


FigureCanvas = FigureCanvasKzv
FigureManager = FigureManagerBase

register_backend("kzv", __name__, "KZV vector drawing")
