"""The errors brantle raises for a user's mistake, all under :class:`BrantleError`.

Each message is meant to be shown as it is, on one line: it names the file, key, line or
option at fault and says what was expected. ``except brantle.BrantleError`` catches every one
of them (the command line does, and prints the message); anything else that escapes is a
fault of brantle's own, or of the machine (memory, disk), and is not a ``BrantleError``.

The errors about values are also ``ValueError`` (and the cluster's a ``RuntimeError``), as
they always were, so code that caught those keeps working.
"""

from __future__ import annotations

import unicodedata
from pathlib import Path

__all__ = [
    "BrantleError",
    "BroadbandError",
    "ClusterError",
    "LowFrequencyError",
    "ManifestError",
    "OutputError",
    "ScenarioError",
    "SourceError",
    "SourceFileError",
    "StudyError",
]


class BrantleError(Exception):
    """A mistake in what brantle was given (a file, a folder, an option); the message says
    where and what was expected."""


class ScenarioError(BrantleError, ValueError):
    """A scenario file that cannot be used as it stands; the message says where and why."""


class SourceError(ScenarioError):
    """A source that cannot be used as it stands; the message says what was found and expected."""


class SourceFileError(SourceError):
    """A slip-model file that cannot be read; the message names the file, the line and the field."""

    def __init__(self, file: str | Path, line: int | None, field: str, message: str) -> None:
        where = f"{file}, line {line}" if line is not None else f"{file}"
        super().__init__(f"{where}, {field}: {message}")


class OutputError(BrantleError):
    """An output folder that cannot be used as asked; the message says why and what to do."""


class ManifestError(OutputError):
    """A manifest that cannot be read as one; the message says what to do."""


class StudyError(BrantleError, ValueError):
    """An output folder that cannot be validated, or an intensity table that cannot be read;
    the message says what is missing or wrong."""


class LowFrequencyError(BrantleError, ValueError):
    """A scenario the low-frequency generator cannot handle, or pyfk missing."""


class BroadbandError(BrantleError, ValueError):
    """Records that cannot be merged as asked; the message says what was wrong and what is
    expected."""


class ClusterError(BrantleError, RuntimeError):
    """The cluster cannot go on: its scheduler is gone, or no worker came back in time."""


def cannot_read(error: OSError) -> str:
    """The reason a file could not be opened or read, for a message that names the file:
    "cannot be read: Permission denied"."""
    return f"cannot be read: {error.strerror or error}"


# Control, format, private-use, unassigned and surrogate code points, and line or paragraph
# separators: none is text a name can be shown or written with (StationXML refuses them).
_NOT_PRINTABLE = {"Cc", "Cf", "Co", "Cn", "Cs", "Zl", "Zp"}


def unprintable(text: str) -> str | None:
    """The first character of ``text`` that is not printable, described for a message
    ("the control character U+0007"); None when every one is."""
    for character in text:
        category = unicodedata.category(character)
        if category in _NOT_PRINTABLE:
            kind = "the control character" if category == "Cc" else "the non-printing character"
            return f"{kind} U+{ord(character):04X}"
    return None


def not_installed(what: str, error: ImportError, extra: str, hint: str = "") -> str:
    """The note of a product left out because an optional package is missing:
    "no maps: matplotlib is not installed (pip install 'brantle[demo]', or --no-plots ...)"."""
    return f"no {what}: {error.name or error} is not installed (pip install 'brantle[{extra}]'{hint})"
