# Type stub of the kzvwriter package: the compiled File and Reader with
# their full signatures. The docstrings are those of help().
import enum
import os
from typing import Any, ContextManager, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str

PathLike = Union[str, os.PathLike[str]]
#: An int, "#RRGGBB", "#RRGGBBAA", (r, g, b) or (r, g, b, a).
ColorLike = Union[int, str, Tuple[int, int, int], Tuple[int, int, int, float]]
#: N x 2 coordinates; converted to float64 once.
Points = npt.ArrayLike

class ErrorCode(enum.IntEnum):
    NONE: int
    SYSTEM: int
    LIMITS: int
    CONTEXT: int
    PARAM: int
    INTERNAL: int

class ColorMode(enum.IntEnum):
    INDEX1: int
    INDEX8: int
    GRAY8: int
    GRAY12: int
    GRAY16: int
    GA: int
    RGB: int
    RGBA: int

class BlendMode(enum.IntEnum):
    CLEAR: int
    SOURCE: int
    SOURCE_OVER_DEST: int
    SOURCE_HELD_DEST: int
    SOURCE_OUT_DEST: int
    SOURCE_ATOP_DEST: int
    DEST_OVER_SOURCE: int
    DEST_HELD_SOURCE: int

class Joint(enum.IntEnum):
    DEFAULT: int
    MITER: int
    ROUND: int
    BEVEL: int

class Arrow(enum.IntEnum):
    NONE: int
    LINE: int
    HOLLOW: int
    FILLED: int
    SQUARE: int
    OVAL: int

class MarkType(enum.IntEnum):
    PLUS: int
    CROSS: int
    STAR: int
    CIRCLE: int
    HOLLOW_CIRCLE: int
    SQUARE: int
    HOLLOW_SQUARE: int
    DIAMOND: int
    HOLLOW_DIAMOND: int

class Typeface(enum.IntEnum):
    DEFAULT: int
    SERIF: int
    MONOSPACE: int
    SANS_SERIF: int

class FontStyle(enum.IntFlag):
    PLAIN: int
    BOLD: int
    ITALIC: int
    BOLD_ITALIC: int

class TextAlign(enum.IntEnum):
    TOP_LEFT: int
    TOP_CENTER: int
    TOP_RIGHT: int
    CENTER_LEFT: int
    CENTER: int
    CENTER_RIGHT: int
    BOTTOM_LEFT: int
    BOTTOM_CENTER: int
    BOTTOM_RIGHT: int
    BASE_LEFT: int
    BASE_CENTER: int
    BASE_RIGHT: int

class Stretch(enum.IntEnum):
    NEAREST: int
    BILINEAR: int

class PathKind(enum.IntEnum):
    POLYLINE: int
    POLYGON: int
    CUBIC: int

class RecordKind(enum.IntEnum):
    Extension: int
    Layer: int
    Object: int
    Polyline: int
    DrawPolygon: int
    DrawCubicBezier: int
    DrawArc: int
    FillPolygon: int
    FillCubicBezier: int
    FillArc: int
    Text: int
    Shape: int
    Image: int
    Mark: int
    Line: int
    DrawBox: int
    DrawCircle: int
    DrawEllipse: int
    FillBox: int
    FillCircle: int
    FillEllipse: int
    StampShape: int
    RepeatShape: int
    FullImage: int
    SetEdge: int
    SetFace: int
    DrawEdge: int
    DrawEdgeRange: int
    FillFace: int
    SetPointSize: int
    SetRelPointSize: int
    SetColorSize: int
    SetBlendMode: int
    SetLineColor: int
    SetLineDashes: int
    SetLineStyle: int
    SetMarkColor: int
    SetMarkStyle: int
    SetFillColor: int
    SetGradientFill: int
    SetTextureFill: int
    SetStretchedTextureFill: int
    SetImageStretchMode: int
    SetTextColor: int
    SetFont: int
    SetTextAlignment: int
    SetPalette: int
    SetImage: int
    BeginSetShape: int
    EndSetShape: int

class Error(Exception):
    """A failure reported by libkzvwriter: ``code`` and the library's message."""
    message: str
    code: ErrorCode
    def __init__(self, message: str, code: int = ...) -> None: ...

class ArgumentError(Error, ValueError):
    """An argument refused before anything was written; the message names it."""

class DecodeError(ValueError):
    """A file that does not decode; ``offset`` is where."""
    message: str
    offset: int
    def __init__(self, message: str, offset: int = ...) -> None: ...

class Header(NamedTuple):
    point_size: int
    rel_point_size: int
    resolution: Tuple[float, float]
    box_ll: Tuple[float, float]
    box_ur: Tuple[float, float]
    size_mm: Tuple[float, float]
    background: int
    bytes: int

class Record(NamedTuple):
    kind: RecordKind
    offset: int
    operands: Dict[str, Any]
    def __getattr__(self, name: str) -> Any: ...

class ColorInfo(NamedTuple):
    color: int
    mode: ColorMode

class LineStyle(NamedTuple):
    joint: Joint
    begin: Arrow
    end: Arrow
    weight: int

class MarkStyle(NamedTuple):
    type: MarkType
    size: int

class Font(NamedTuple):
    typeface: Typeface
    style: FontStyle
    size: int

class TextAlignment(NamedTuple):
    alignment: TextAlign
    direction: float

class Gradient(NamedTuple):
    x1: float
    y1: float
    color1: int
    x2: float
    y2: float
    color2: int
    mode: ColorMode

class Texture(NamedTuple):
    x: float
    y: float
    image: int

class StretchedTexture(NamedTuple):
    x: float
    y: float
    w: float
    h: float
    image: int

class Palette(NamedTuple):
    colors: List[int]
    mode: ColorMode

class File:
    """An open KZV file being written; a context manager."""
    def __init__(self, path: PathLike, *, world: Optional[Tuple[float, float, float, float]] = ...,
                 resolution: Optional[Tuple[int, int]] = ..., size_mm: Optional[Tuple[float, float]] = ...,
                 quantize: bool = ..., compress: bool = ..., background: Optional[ColorLike] = ...) -> None: ...
    def __enter__(self) -> File: ...
    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None: ...
    def close(self) -> None: ...
    def discard(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    @property
    def path(self) -> os.PathLike[str]: ...
    @property
    def error_code(self) -> ErrorCode: ...
    @property
    def error_message(self) -> Optional[str]: ...
    def object(self, name: str) -> ContextManager[File]: ...
    def shape_definition(self, w: float, h: float) -> ContextManager[int]: ...
    # layers, objects, extensions
    def begin_layer(self, name: str, *, visible: bool = ..., detectable: bool = ...) -> None: ...
    def begin_object(self, name: str) -> None: ...
    def end_object(self) -> None: ...
    def extension(self, parameter: str, value: str = ...) -> None: ...
    # paths
    def begin(self, kind: int, x: float, y: float) -> None: ...
    def vertex(self, x: float, y: float) -> bool: ...
    def cubic(self, x1: float, y1: float, x2: float, y2: float, x: float, y: float) -> bool: ...
    def end(self) -> bool: ...
    def cancel(self) -> None: ...
    def polyline(self, xy: Points) -> bool: ...
    def polygon(self, xy: Points) -> bool: ...
    def cubic_path(self, xy: Points) -> bool: ...
    def polylines(self, xy: Points, offsets: npt.ArrayLike) -> npt.NDArray[np.bool_]: ...
    def polygons(self, xy: Points, offsets: npt.ArrayLike) -> npt.NDArray[np.bool_]: ...
    # primitives
    def line(self, x1: float, y1: float, x2: float, y2: float) -> bool: ...
    def box(self, x: float, y: float, w: float, h: float) -> bool: ...
    def ellipse(self, x: float, y: float, w: float, h: float) -> None: ...
    def circle(self, x: float, y: float, radius: float) -> None: ...
    def arc(self, x: float, y: float, w: float, h: float, start: float, end: float) -> bool: ...
    def mark(self, x: float, y: float) -> None: ...
    def marks(self, xy: Points) -> None: ...
    def text(self, x: float, y: float, text: str) -> None: ...
    def set_fill(self, enabled: bool) -> bool: ...
    def get_fill(self) -> bool: ...
    # shapes
    def begin_shape(self, w: float, h: float) -> int: ...
    def end_shape(self) -> None: ...
    def shape(self, shape: int, x: float, y: float, w: float, h: float, rotation: float = ...) -> bool: ...
    def stamp_shape(self, shape: int, x: float, y: float) -> None: ...
    def stamp_shapes(self, shape: int, xy: Points) -> None: ...
    # images
    def define_image(self, pixels: npt.ArrayLike) -> int: ...
    def image(self, image: int, x: float, y: float, w: float, h: float) -> bool: ...
    def sub_image(self, image: int, sub_x: int, sub_y: int, sub_w: int, sub_h: int, x: float, y: float,
                  w: float, h: float) -> bool: ...
    # edges and faces
    def begin_edge(self, x: float, y: float) -> int: ...
    def edge_vertex(self, x: float, y: float) -> bool: ...
    def end_edge(self) -> bool: ...
    def edge(self, xy: Points) -> int: ...
    def draw_edge(self, edge: int) -> None: ...
    def draw_edge_range(self, first: int, last: int) -> None: ...
    def begin_face(self) -> int: ...
    def face_edge(self, edge: int, reversed: bool = ...) -> None: ...
    def face_hole(self, hole: int) -> None: ...
    def end_face(self) -> None: ...
    def fill_face(self, face: int) -> None: ...
    # attributes
    def set_color_size(self, mode: int) -> None: ...
    def get_color_size(self) -> ColorMode: ...
    def set_blend_mode(self, mode: int) -> None: ...
    def get_blend_mode(self) -> BlendMode: ...
    def set_line_color(self, color: ColorLike) -> None: ...
    def get_line_color(self) -> ColorInfo: ...
    def set_mark_color(self, color: ColorLike) -> None: ...
    def get_mark_color(self) -> ColorInfo: ...
    def set_fill_color(self, color: ColorLike) -> None: ...
    def get_fill_color(self) -> ColorInfo: ...
    def set_text_color(self, color: ColorLike) -> None: ...
    def get_text_color(self) -> ColorInfo: ...
    def set_line_dashes(self, pattern: int) -> None: ...
    def get_line_dashes(self) -> int: ...
    def set_line_style(self, *, joint: int = ..., begin: int = ..., end: int = ..., weight: int = ...) -> None: ...
    def get_line_style(self) -> LineStyle: ...
    def set_mark_style(self, type: int, size: int) -> None: ...
    def get_mark_style(self) -> MarkStyle: ...
    def set_gradient_fill(self, x1: float, y1: float, color1: ColorLike, x2: float, y2: float,
                          color2: ColorLike) -> None: ...
    def get_gradient_fill(self) -> Gradient: ...
    def set_texture_fill(self, x: float, y: float, image: int) -> None: ...
    def get_texture_fill(self) -> Texture: ...
    def set_stretched_texture_fill(self, x: float, y: float, w: float, h: float, image: int) -> None: ...
    def get_stretched_texture_fill(self) -> StretchedTexture: ...
    def set_image_stretch_mode(self, mode: int) -> None: ...
    def get_image_stretch_mode(self) -> Stretch: ...
    def set_font(self, size: int, *, typeface: int = ..., style: int = ...) -> None: ...
    def get_font(self) -> Font: ...
    def set_text_alignment(self, alignment: int, direction: float = ...) -> None: ...
    def get_text_alignment(self) -> TextAlignment: ...
    def set_palette(self, colors: Sequence[ColorLike]) -> None: ...
    def get_palette(self) -> Palette: ...

class Reader:
    """A KZV file being read: the header, then the records in file order."""
    @property
    def header(self) -> Header: ...
    @property
    def compressed(self) -> bool: ...
    def __iter__(self) -> Iterator[Record]: ...
    def __next__(self) -> Record: ...

def read(path: PathLike, *, strict: bool = ...) -> Reader: ...
def to_svg(src: PathLike, dst: Optional[PathLike] = ..., *, strict: bool = ...) -> str: ...
def version() -> str: ...

def encode_rgb(r: int, g: int, b: int) -> int: ...
def encode_rgba(r: int, g: int, b: int, alpha: float = ...) -> int: ...
def encode_gray_alpha(gray: float, alpha: float = ...) -> int: ...
def encode_gray8(gray: float) -> int: ...
def encode_gray12(gray: float) -> int: ...
def encode_gray16(gray: float) -> int: ...
def decode_rgb(color: int) -> Tuple[int, int, int]: ...
def decode_rgba(color: int) -> Tuple[int, int, int, float]: ...
def decode_gray_alpha(color: int) -> Tuple[float, float]: ...
def decode_gray8(color: int) -> float: ...
def decode_gray12(color: int) -> float: ...
def decode_gray16(color: int) -> float: ...
