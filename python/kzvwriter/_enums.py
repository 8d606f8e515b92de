"""The enumerations of the KZV format, with the values of libkzvwriter."""

import enum

from ._kzvwriter import constants as _c

__all__ = ["ErrorCode", "ColorMode", "BlendMode", "Joint", "Arrow", "MarkType",
           "Typeface", "FontStyle", "TextAlign", "Stretch", "PathKind"]


class ErrorCode(enum.IntEnum):
    """Classes of failure (``Error.code``)."""
    NONE = _c["ERR_NONE"]          #: nothing failed
    SYSTEM = _c["ERR_SYSTEM"]      #: the file system refused, or memory ran out
    LIMITS = _c["ERR_LIMITS"]      #: a value does not fit its encoding, or a table is full
    CONTEXT = _c["ERR_CONTEXT"]    #: the call is not valid in the current definition state
    PARAM = _c["ERR_PARAM"]        #: an argument value is invalid
    INTERNAL = _c["ERR_INTERNAL"]  #: an internal consistency check failed


class ColorMode(enum.IntEnum):
    """Colour sizes: how later colours are laid out and written."""
    INDEX1 = _c["COLOR_INDEX1"]  #: 1-bit palette index
    INDEX8 = _c["COLOR_INDEX8"]  #: 8-bit palette index
    GRAY8 = _c["COLOR_GRAY8"]    #: 8-bit grey level
    GRAY12 = _c["COLOR_GRAY12"]  #: 12-bit grey level
    GRAY16 = _c["COLOR_GRAY16"]  #: 16-bit grey level
    GA = _c["COLOR_GA"]          #: 16-bit grey and 16-bit alpha
    RGB = _c["COLOR_RGB"]        #: 0x00RRGGBB (the default)
    RGBA = _c["COLOR_RGBA"]      #: 0xRRGGBBAA


class BlendMode(enum.IntEnum):
    """Porter-Duff compositing of what is drawn (source) over what is there."""
    CLEAR = _c["BLEND_CLEAR"]
    SOURCE = _c["BLEND_SOURCE"]
    SOURCE_OVER_DEST = _c["BLEND_SOURCE_OVER_DEST"]  #: the default
    SOURCE_HELD_DEST = _c["BLEND_SOURCE_HELD_DEST"]
    SOURCE_OUT_DEST = _c["BLEND_SOURCE_OUT_DEST"]
    SOURCE_ATOP_DEST = _c["BLEND_SOURCE_ATOP_DEST"]
    DEST_OVER_SOURCE = _c["BLEND_DEST_OVER_SOURCE"]
    DEST_HELD_SOURCE = _c["BLEND_DEST_HELD_SOURCE"]


class Joint(enum.IntEnum):
    """How line segments are joined."""
    DEFAULT = _c["JOINT_DEFAULT"]
    MITER = _c["JOINT_MITER"]
    ROUND = _c["JOINT_ROUND"]
    BEVEL = _c["JOINT_BEVEL"]


class Arrow(enum.IntEnum):
    """Decoration at the start or the end of a line."""
    NONE = _c["NO_ARROW"]
    LINE = _c["LINE_ARROW"]
    HOLLOW = _c["HOLLOW_ARROW"]
    FILLED = _c["FILLED_ARROW"]
    SQUARE = _c["SQUARE_ARROW"]
    OVAL = _c["OVAL_ARROW"]


class MarkType(enum.IntEnum):
    """Mark symbols."""
    PLUS = _c["MARK_PLUS"]
    CROSS = _c["MARK_CROSS"]
    STAR = _c["MARK_STAR"]
    CIRCLE = _c["MARK_CIRCLE"]
    HOLLOW_CIRCLE = _c["MARK_HOLLOW_CIRCLE"]
    SQUARE = _c["MARK_SQUARE"]
    HOLLOW_SQUARE = _c["MARK_HOLLOW_SQUARE"]
    DIAMOND = _c["MARK_DIAMOND"]
    HOLLOW_DIAMOND = _c["MARK_HOLLOW_DIAMOND"]


class Typeface(enum.IntEnum):
    """Font families."""
    DEFAULT = _c["FONT_DEFAULT"]
    SERIF = _c["FONT_SERIF"]
    MONOSPACE = _c["FONT_MONOSPACE"]
    SANS_SERIF = _c["FONT_SANS_SERIF"]


class FontStyle(enum.IntFlag):
    """Font styles; BOLD | ITALIC is BOLD_ITALIC."""
    PLAIN = _c["FONT_PLAIN"]
    BOLD = _c["FONT_BOLD"]
    ITALIC = _c["FONT_ITALIC"]
    BOLD_ITALIC = _c["FONT_BOLD_ITALIC"]


class TextAlign(enum.IntEnum):
    """The reference point of a text: row (top, centre, bottom, baseline) by
    column (left, centre, right)."""
    TOP_LEFT = _c["TEXT_TOPLEFT"]
    TOP_CENTER = _c["TEXT_TOPCENTER"]
    TOP_RIGHT = _c["TEXT_TOPRIGHT"]
    CENTER_LEFT = _c["TEXT_CENTERLEFT"]
    CENTER = _c["TEXT_CENTER"]
    CENTER_RIGHT = _c["TEXT_CENTERRIGHT"]
    BOTTOM_LEFT = _c["TEXT_BOTTOMLEFT"]
    BOTTOM_CENTER = _c["TEXT_BOTTOMCENTER"]
    BOTTOM_RIGHT = _c["TEXT_BOTTOMRIGHT"]
    BASE_LEFT = _c["TEXT_BASELEFT"]
    BASE_CENTER = _c["TEXT_BASECENTER"]  #: the default
    BASE_RIGHT = _c["TEXT_BASERIGHT"]


class Stretch(enum.IntEnum):
    """How images are resampled."""
    NEAREST = _c["STRETCH_NEAREST"]
    BILINEAR = _c["STRETCH_BILINEAR"]


class PathKind(enum.IntEnum):
    """Kinds of path opened by :meth:`File.begin`."""
    POLYLINE = _c["BEGIN_POLYLINE"]
    POLYGON = _c["BEGIN_POLYGON"]
    CUBIC = _c["BEGIN_CUBIC"]
