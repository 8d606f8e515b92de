"""The exceptions of the kzvwriter package."""

from ._enums import ErrorCode

__all__ = ["Error", "ArgumentError", "DecodeError"]


class Error(Exception):
    """A failure reported by libkzvwriter.

    ``code`` is the class of the failure (an :class:`ErrorCode`) and the
    message is the library's own.
    """

    def __init__(self, message: str, code: int = ErrorCode.NONE) -> None:
        super().__init__(message)
        self.message = message
        self.code = ErrorCode(code)

    def __reduce__(self):
        return (type(self), (self.message, int(self.code)))


class ArgumentError(Error, ValueError):
    """An argument refused before anything was written: an array of the wrong
    shape, a coordinate that is NaN or infinite, a colour or an enumerated
    value out of range. The message names the argument; ``code`` is
    :attr:`ErrorCode.PARAM`."""

    def __init__(self, message: str, code: int = ErrorCode.PARAM) -> None:
        super().__init__(message, code)


class DecodeError(ValueError):
    """A file that does not decode: ``offset`` is the byte offset (in the
    decompressed stream) where the decoder expected something else."""

    def __init__(self, message: str, offset: int = 0) -> None:
        super().__init__(message)
        self.message = message
        self.offset = offset

    def __reduce__(self):
        return (type(self), (self.message, self.offset))
