"""Records and headers as kzvwriter.read hands them out."""

import enum
from typing import Any, Dict, NamedTuple, Tuple

from ._kzvwriter import record_kinds as _kinds

__all__ = ["RecordKind", "Header", "Record"]

#: Record kinds; the value is the record's (first) function code.
RecordKind = enum.IntEnum("RecordKind", _kinds, module=__name__)
RecordKind.__doc__ = "Record kinds; the value is the record's (first) function code."

Point = Tuple[float, float]


class Header(NamedTuple):
    """The file header. Points are in file units, except ``size_mm``."""
    point_size: int       #: bits of an absolute point pair: 16, 24, 32, 64 or 128
    rel_point_size: int   #: bits of a relative point pair after the header
    resolution: Point     #: width and height resolution
    box_ll: Point         #: lower-left corner of the file coordinate box
    box_ur: Point         #: upper-right corner of the file coordinate box
    size_mm: Point        #: physical width and height in millimetres
    background: int       #: background colour 0x00RRGGBB
    bytes: int            #: length of the header in bytes


class Record(NamedTuple):
    """One record: its kind, the byte offset of its code in the decompressed
    stream and its operands. Operands are also attributes:
    ``record.points`` is ``record.operands["points"]``; the record's name is
    ``record.kind.name``."""
    kind: "RecordKind"
    offset: int
    operands: Dict[str, Any]

    def __getattr__(self, name: str) -> Any:
        try:
            return self.operands[name]
        except KeyError:
            raise AttributeError(f"{self.kind.name} record has no operand {name!r}") from None
