"""Write KZV files, compact bit-packed 2-D vector drawings, from Python.

    import numpy as np
    import kzvwriter

    with kzvwriter.File("drawing.kzv", world=(0, 0, 100, 100)) as f:
        f.begin_layer("roads")
        f.set_line_color("#cc3300")
        f.polyline(np.array([[10, 10], [40, 20], [90, 80]]))

``File`` has one method for each call family of libkzvwriter; bulk calls
take N x 2 numpy arrays and release the GIL while they write. Every failure
raises :class:`Error`; a refused argument raises :class:`ArgumentError`
before anything is written. ``read`` gives a file's header and records back
and ``to_svg`` renders a file as SVG. After ``import kzvwriter`` matplotlib
saves figures as ``.kzv`` (``savefig("figure.kzv")``), through the backend
kzvwriter.mpl, which is imported only then; importing kzvwriter does not
import matplotlib.
"""

import contextlib
import os
import stat
from typing import Iterator, Optional, Union

from . import _kzvwriter, _mplformat
from ._enums import (Arrow, BlendMode, ColorMode, ErrorCode, FontStyle, Joint, MarkType, PathKind,
                     Stretch, TextAlign, Typeface)
from ._errors import ArgumentError, DecodeError, Error
from ._kzvwriter import (decode_gray8, decode_gray12, decode_gray16, decode_gray_alpha, decode_rgb,
                         decode_rgba, encode_gray8, encode_gray12, encode_gray16, encode_gray_alpha,
                         encode_rgb, encode_rgba)
from ._reading import Header, Record, RecordKind
from ._types import (ColorInfo, Font, Gradient, LineStyle, MarkStyle, Palette, StretchedTexture, TextAlignment,
                     Texture)

__all__ = [
    "File", "read", "to_svg", "Reader", "version",
    "ColorInfo", "LineStyle", "MarkStyle", "Font", "TextAlignment", "Gradient", "Texture", "StretchedTexture",
    "Palette",
    "Error", "ArgumentError", "DecodeError",
    "ErrorCode", "ColorMode", "BlendMode", "Joint", "Arrow", "MarkType", "Typeface", "FontStyle",
    "TextAlign", "Stretch", "PathKind", "RecordKind", "Header", "Record",
    "encode_rgb", "encode_rgba", "encode_gray_alpha", "encode_gray8", "encode_gray12", "encode_gray16",
    "decode_rgb", "decode_rgba", "decode_gray_alpha", "decode_gray8", "decode_gray12", "decode_gray16",
]

__version__ = _kzvwriter.version()

_mplformat.install()

PathLike = Union[str, "os.PathLike[str]"]


def version() -> str:
    """The version of libkzvwriter in use, "MAJOR.MINOR.PATCH"."""
    return _kzvwriter.version()


def _getter(name, convert):
    """The compiled getter NAME with its result converted to the package's
    types, under the getter's own docstring."""
    base = getattr(_kzvwriter._File, name)

    def get(self):
        return convert(base(self))

    get.__name__ = name
    get.__qualname__ = f"File.{name}"
    get.__doc__ = base.__doc__
    return get


def _color_info(v):
    return ColorInfo(v[0], ColorMode(v[1]))


class File(_kzvwriter._File):
    """An open KZV file being written.

    ``File(path, *, world=None, resolution=None, size_mm=None, quantize=True,
    compress=True, background=None)`` creates ``path`` and writes its header.
    ``world`` is the window of client coordinates the drawing spans, as
    ``(xmin, ymin, xmax, ymax)`` (default -100..100 on both axes; it is widened
    about its centre to the aspect ratio of the resolution); ``resolution`` the
    ``(width, height)`` of the integer file box, or one number for both
    (default 4096 x 4096; each 1 to 16777216, the largest the header holds
    exactly);
    ``size_mm`` the physical ``(width, height)`` in millimetres (default
    100 x 100); ``quantize=False`` keeps the fractions of every coordinate;
    ``compress=False`` writes the file plain rather than gzip-compressed;
    ``background`` an RGB colour (default white).

    Used as a context manager, the file is completed when the block ends
    normally; when the block raises, the handle is discarded and the
    incomplete file removed. Outside one, call :meth:`close` (a file still
    open when the object is collected is completed then). A file that cannot
    be completed (a full disk) is removed rather than left truncated; when
    that happens as the object is collected, a RuntimeWarning says so, and
    whether the file was removed. Only the regular file this File created
    is ever removed, found by its
    absolute name wherever the program has moved since, and only while that
    name still names it: a device, a pipe or a symbolic link given as
    ``path`` is written to but never removed.

    ``world`` must map onto the file box: a window whose width or height
    overflows, or is so small or so large beside the resolution that the
    scale overflows or vanishes, raises :class:`ArgumentError` naming it.
    An argument of the wrong kind, a missing or an unknown one, raises
    TypeError naming it and what it takes, for File and each of its methods.

    Colours are ints (a colour value of the colour size in force, or a
    palette index), ``"#RRGGBB"``/``"#RRGGBBAA"`` strings or ``(r, g, b)``/
    ``(r, g, b, a)`` tuples with r, g, b in 0..255 and a in 0.0..1.0; the
    strings and tuples need the colour size RGB (opaque) or RGBA. Calls that
    draw nothing for degenerate input (a repeated vertex, a zero-size box)
    return False; every failure raises :class:`Error` with the library's
    class (``.code``) and message.
    """

    def __enter__(self) -> "File":
        """Returns the file itself."""
        return self

    def __exit__(self, exc_type, exc, tb) -> None:
        """Completes the file; when the block raised, discards it and removes
        the incomplete file instead."""
        if exc_type is None:
            self.close()
            return
        if not self.closed:
            self.discard(remove=True)

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<kzvwriter.File {os.fspath(self.path)!r} {state}>"

    @property
    def error_code(self) -> ErrorCode:
        """The class of the file's most recent failure (ErrorCode.NONE when none)."""
        return ErrorCode(_kzvwriter._File.error_code.fget(self))

    get_color_size = _getter("get_color_size", ColorMode)
    get_blend_mode = _getter("get_blend_mode", BlendMode)
    get_image_stretch_mode = _getter("get_image_stretch_mode", Stretch)
    get_line_color = _getter("get_line_color", _color_info)
    get_mark_color = _getter("get_mark_color", _color_info)
    get_fill_color = _getter("get_fill_color", _color_info)
    get_text_color = _getter("get_text_color", _color_info)
    get_line_style = _getter("get_line_style", lambda v: LineStyle(Joint(v[0]), Arrow(v[1]), Arrow(v[2]), v[3]))
    get_mark_style = _getter("get_mark_style", lambda v: MarkStyle(MarkType(v[0]), v[1]))
    get_font = _getter("get_font", lambda v: Font(Typeface(v[0]), FontStyle(v[1]), v[2]))
    get_text_alignment = _getter("get_text_alignment", lambda v: TextAlignment(TextAlign(v[0]), v[1]))
    get_gradient_fill = _getter("get_gradient_fill", lambda v: Gradient(*v[:6], ColorMode(v[6])))
    get_texture_fill = _getter("get_texture_fill", lambda v: Texture(*v))
    get_stretched_texture_fill = _getter("get_stretched_texture_fill", lambda v: StretchedTexture(*v))
    get_palette = _getter("get_palette", lambda v: Palette(list(v[0]), ColorMode(v[1])))

    @contextlib.contextmanager
    def object(self, name: str) -> Iterator["File"]:
        """``with f.object(name):`` - the drawing of the block as the object
        ``name`` (begin_object, then end_object when the block ends)."""
        self.begin_object(name)
        try:
            yield self
        finally:
            if not self.closed:
                self.end_object()

    @contextlib.contextmanager
    def shape_definition(self, w: float, h: float) -> Iterator[int]:
        """``with f.shape_definition(w, h) as shape:`` - defines a shape from
        the drawing of the block and gives its identifier (begin_shape, then
        end_shape when the block ends)."""
        shape = self.begin_shape(w, h)
        try:
            yield shape
        finally:
            if not self.closed:
                self.end_shape()


class Reader(_kzvwriter._Reader):
    """A KZV file being read: ``header`` (a :class:`Header`), ``compressed``,
    and an iterator of :class:`Record` in file order. Positions are in file
    units. Malformed input raises :class:`DecodeError`."""

    def __repr__(self) -> str:
        return f"<kzvwriter.Reader header={self.header!r}>"


def read(path: PathLike, *, strict: bool = False) -> Reader:
    """Reads the KZV file ``path`` (plain or gzip) with the project's
    decoder: the result has the ``header`` and iterates over the records.
    ``strict=True`` also refuses non-zero padding bits, references to
    definitions that come later and unmatched shape brackets. What a file
    can make the decoder build is bounded by the file's own size (its
    compressed bytes when it is gzip), as for kzvdump and kzv2svg: beyond
    that, as for any malformed file, :class:`DecodeError` is raised with the
    decoder's message.

    Names and texts (layer and object names, extension parameters and
    values, text records) are str decoded from UTF-8 with
    ``'surrogateescape'``: bytes that are not UTF-8 become lone surrogates,
    so ``name.encode("utf-8", "surrogateescape")`` gives the bytes of the
    file back, and File takes such a str as those bytes again."""
    return Reader(os.fspath(path), strict=strict)


def to_svg(src: PathLike, dst: Optional[PathLike] = None, *, strict: bool = False) -> str:
    """Renders the KZV file ``src`` as an SVG document, writes it to ``dst``
    when given, and returns it. A malformed file, or one that would make the
    renderer build more than its size allows (the bounds of :func:`read`),
    raises :class:`DecodeError`."""
    svg = _kzvwriter.render_svg(os.fspath(src), strict=strict)
    if dst is not None:
        _write_text(dst, svg)
    return svg


def _write_text(dst: PathLike, text: str) -> None:
    """Writes ``text`` to ``dst`` as UTF-8. When writing fails (a full disk)
    the part written is removed, as File does: only while ``dst`` still
    names the regular file opened here, never a device, a pipe or what a
    symbolic link points to."""
    path = os.path.abspath(os.fspath(dst))
    out = open(path, "w", encoding="utf-8")
    opened = os.fstat(out.fileno())
    try:
        with out:
            out.write(text)
    except BaseException:
        with contextlib.suppress(OSError):
            now = os.lstat(path)
            if stat.S_ISREG(now.st_mode) and (now.st_dev, now.st_ino) == (opened.st_dev, opened.st_ino):
                os.unlink(path)
        raise
