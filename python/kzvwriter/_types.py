"""The named tuples the getters of kzvwriter.File report."""

from typing import List, NamedTuple

from ._enums import Arrow, ColorMode, FontStyle, Joint, MarkType, TextAlign, Typeface

__all__ = ["ColorInfo", "LineStyle", "MarkStyle", "Font", "TextAlignment", "Gradient", "Texture",
           "StretchedTexture", "Palette"]


class ColorInfo(NamedTuple):
    """A colour attribute as a reader uses it, and its colour size."""
    color: int
    mode: ColorMode


class LineStyle(NamedTuple):
    """The line style; the weight in file units."""
    joint: Joint
    begin: Arrow
    end: Arrow
    weight: int


class MarkStyle(NamedTuple):
    """The mark style."""
    type: MarkType
    size: int


class Font(NamedTuple):
    """The font; of the size in file units only the low 8 bits."""
    typeface: Typeface
    style: FontStyle
    size: int


class TextAlignment(NamedTuple):
    """The reference point of texts and their direction in degrees."""
    alignment: TextAlign
    direction: float


class Gradient(NamedTuple):
    """A linear gradient fill; points in world units."""
    x1: float
    y1: float
    color1: int
    x2: float
    y2: float
    color2: int
    mode: ColorMode


class Texture(NamedTuple):
    """A tiled texture fill; the corner in world units."""
    x: float
    y: float
    image: int


class StretchedTexture(NamedTuple):
    """A stretched texture fill; the rectangle in world units."""
    x: float
    y: float
    w: float
    h: float
    image: int


class Palette(NamedTuple):
    """The palette and the colour size of its entries."""
    colors: List[int]
    mode: ColorMode
