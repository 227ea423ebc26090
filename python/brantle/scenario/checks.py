"""Checks on the values of a scenario, and the messages that say what was expected: every
problem becomes a :class:`ScenarioError` naming the file, the key or line, and what was wrong."""

from __future__ import annotations

import csv
import difflib
import io
import math
import re
from pathlib import Path
from typing import Any, NoReturn

import numpy as np

from .._files import not_a_file, read_input
from ..errors import ScenarioError, cannot_read, unprintable
from ..geometry import fault_corners
from ..model import MAX_SEED, VS30_RANGE_M_S, SegmentData
from ..model.segment import segment_label
from ..sources.limits import DEPTH_KM, size_km


def describe(value: Any) -> str:
    """A TOML value for a message: its kind, and the value itself when it is short."""
    if isinstance(value, bool):
        return f"the boolean {str(value).lower()}"
    if isinstance(value, (int, float)):
        return f"the number {value!r}"
    if isinstance(value, str):
        return f"the string {value!r}"
    if isinstance(value, dict):
        return "a table"
    if isinstance(value, list):
        return "an array"
    return f"a {type(value).__name__}"  # dates and times


def suggest(word: str, choices: tuple[str, ...] | list[str]) -> str:
    close = difflib.get_close_matches(word, list(choices), n=1, cutoff=0.6)
    return f"; did you mean {close[0]!r}?" if close else ""


# No earthquake breaks deeper than about 700 km, and no slip-model subfault is larger than
# 1000 km: beyond these a segment is a unit mistake, which ran the engine out of memory or
# left it no finite distance to a station.
MAX_SUBFAULT_KM = size_km("length")[1]
MAX_FAULT_DEPTH_KM = DEPTH_KM[1]

# Checks on a number: a test and what it means, for the message.
_CHECKS = {
    "any": (lambda v: True, "a finite number"),
    "positive": (lambda v: v > 0, "a positive number"),
    "non-negative": (lambda v: v >= 0, "a number >= 0"),
    "latitude": (lambda v: -90 <= v <= 90, "a latitude from -90 to 90 degrees"),
    # A segment's subfaults are laid out with a flat-earth scale measured over the degree of
    # latitude north of its reference point: within a degree of the north pole there is none,
    # and every record would be NaN.
    "segment latitude": (lambda v: -90 <= v <= 89, "a latitude from -90 to 89 degrees (the fault is laid out "
                         "with a scale measured over the degree north of it, which a segment within a degree of the "
                         "north pole lacks)"),
    "longitude": (lambda v: -180 <= v <= 360, "a longitude from -180 to 360 degrees"),
    "dip": (lambda v: 0 < v <= 90, "a dip above 0 and at most 90 degrees"),
    "subfault size": (lambda v: 0 < v <= MAX_SUBFAULT_KM, f"a subfault size above 0 and at most {MAX_SUBFAULT_KM:g} km"),
    "vs30": (lambda v: VS30_RANGE_M_S[0] <= v <= VS30_RANGE_M_S[1],
             f"a Vs30 from {VS30_RANGE_M_S[0]:g} to {VS30_RANGE_M_S[1]:g} m/s (the softest soils to the hardest rock)"),
}


LAYER_CHECKS = {
    "thickness_km": "non-negative",
    "vp_km_s": "positive",
    "vsh_km_s": "positive",
    "density_g_cm3": "positive",
    "quality_factor_p": "positive",
    "quality_factor_s": "positive",
}
SINGLE_LAYER_COLUMNS = ("thickness_km", "quality_factor_p", "quality_factor_s")

GRID_CHECKS = {
    "slip": (lambda v: v >= 0, "a slip >= 0 (cm)"),
    "rise_time_s": (lambda v: v >= 0, "a rise time >= 0 (s)"),
    "rupture_time_s": (lambda v: v >= 0, "a rupture time >= 0 (s)"),
    "stress_drop_bars": (lambda v: v > 0, "a positive stress drop (bars)"),
}


# What a cell that should be a number may be echoed with: a typo in a number ("1.2.3", "abc",
# "nan?"), never the text of a file that is no table (a file name pointing at the wrong file
# must not show its lines).
_ECHOED = re.compile(r"[-+.,;0-9A-Za-z _]{0,24}")


def shown_cell(cell: str) -> str:
    """A cell that is not a number, for a message: itself when it looks like a mistyped number,
    else only its length."""
    return repr(cell) if _ECHOED.fullmatch(cell) else f"text of {len(cell)} characters, not a number"


def shape_text(shape: tuple[int, ...]) -> str:
    return "(" + ", ".join(str(n) for n in shape) + ")"



class InFile(str):
    """A place in a file other than the scenario file: it names the file itself."""


class Checker:
    """Checks of the values of one scenario file, and of the files it names (relative to its
    folder). ``force`` keeps a moment magnitude outside the plausible range."""

    def __init__(self, file: Path, force: bool = False) -> None:
        self.file = file
        self.base = file.parent
        self.force = force

    def referenced_file(self, table: dict, key: str, where: str) -> Path:
        """The existing file that ``key`` of ``table`` names."""
        name = self.string(table, key, where)
        if not name:
            self.fail(f"{where} {key}", "expected a file name, got an empty string")
        path = self.base / name
        if not path.is_file():
            kind = not_a_file(path)
            self.fail(f"{where} {key}", f"file {name!r} not found (looked for {path})" if kind is None
                      else f"{name!r} is {kind}, not a regular file (looked at {path})")
        return path

    def segment_set(self, segments: tuple[SegmentData, ...]) -> tuple[SegmentData, ...]:
        """Checks across segments: one subfault size, and some slip."""
        first = segments[0]
        for k, segment in enumerate(segments[1:], start=1):
            for key in ("subfault_length_km", "subfault_width_km"):
                mine, theirs = np.float32(getattr(segment, key)), np.float32(getattr(first, key))
                if mine != theirs:
                    self.fail(f"{segment_label(k, segment.name)} {key}",
                              f"{getattr(segment, key)!r} differs from the first segment's {getattr(first, key)!r}; "
                              "every segment must be diced into subfaults of one size")
        if not any(np.any(s.slip > 0) for s in segments):
            self.fail("segments", "every subfault has zero slip: there is no earthquake to simulate")
        return segments

    def segment_extent(self, segment: SegmentData, where: str) -> None:
        """Refuse a segment whose plane reaches below the deepest earthquakes or past a pole
        (the flat frame it is laid out in ends there, and every distance to it is NaN)."""
        _, latitude, depth = fault_corners(segment).T
        bottom = float(np.max(depth))
        if not bottom <= MAX_FAULT_DEPTH_KM:
            self.fail(f"{where} top_depth_km", f"the segment's bottom edge lies {bottom:.6g} km deep (top_depth_km + "
                      f"its rows x subfault_width_km x sin dip); expected a fault above {MAX_FAULT_DEPTH_KM:g} km, "
                      "as every earthquake is (depths are in km)")
        if not (np.all(np.isfinite(latitude)) and float(np.max(np.abs(latitude))) < 90.0):
            self.fail(f"{where}", "the segment's plane reaches past the pole from its reference point; expected a "
                      "smaller fault or one farther from the pole")

    def fail(self, where: str, message: str) -> NoReturn:
        """A problem at `where`: a table or key of the scenario file, or a place in another
        file (an InFile, which names the file itself)."""
        if isinstance(where, InFile):
            self.fail_in(where, message)
        place = where.strip()  # none: the file as a whole (a crust CSV read on its own)
        raise ScenarioError(f"{self.file}: {place}: {message}" if place else f"{self.file}: {message}")

    def fail_in(self, where: str | Path, message: str) -> NoReturn:
        """A problem in another file; `where` starts with that file's path."""
        raise ScenarioError(f"{where}: {message}")

    def keys(self, table: dict, where: str, required: tuple[str, ...], optional: tuple[str, ...] = ()) -> None:
        known = required + optional
        for key in table:
            if key not in known:
                self.fail(where, f"unknown key {key!r}{suggest(key, known)}")
        missing = [k for k in required if k not in table]
        if missing:
            self.fail(where, "missing " + ", ".join(repr(k) for k in missing))

    def number(self, table: dict, key: str, where: str, check: str = "any", single: bool = True) -> float:
        value = table[key]
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            self.fail(f"{where} {key}", f"expected a number, got {describe(value)}")
        try:
            number = float(value)
        except OverflowError:
            number = math.inf if value > 0 else -math.inf
        return self.checked(number, f"{where} {key}", check, single, shown=value)

    def checked(self, value: float, where: str, check: str, single: bool, shown: Any = None) -> float:
        test, meaning = _CHECKS[check]
        shown = value if shown is None else shown
        # The engine holds most values in single precision: check what it will see.
        with np.errstate(over="ignore"):
            seen = float(np.float32(value)) if single else value
        if not math.isfinite(seen):
            beyond = " (beyond the single-precision range)" if single else " (beyond the double-precision range)"
            extra = beyond if isinstance(shown, int) or math.isfinite(value) else ""
            self.fail(where, f"expected {meaning}, got {shown!r}{extra}")
        if not test(seen):
            rounded = f" ({seen!r} in single precision)" if test(value) else ""
            self.fail(where, f"expected {meaning}, got {shown!r}{rounded}")
        return value

    def integer(self, value: Any, where: str) -> int:
        if isinstance(value, bool) or not isinstance(value, int):
            self.fail(where, f"expected an integer, got {describe(value)}")
        return value

    def string(self, table: dict, key: str, where: str) -> str:
        value = table[key]
        if not isinstance(value, str):
            self.fail(f"{where} {key}", f"expected a string, got {describe(value)}")
        return value

    def text(self, table: dict, key: str, where: str) -> str:
        """A string that is printable text: a name shown in files and tables."""
        value = self.string(table, key, where)
        if (bad := unprintable(value)) is not None:
            self.fail(f"{where} {key}", f"expected printable text, got {value!r}, which holds {bad}")
        return value

    def parse_float(self, cell: str, where: str) -> float:
        try:
            return float(cell.strip())
        except ValueError:
            self.fail_in(where, f"expected a number, got {shown_cell(cell)}")

    def parse_seed(self, cell: str, where: str) -> int:
        text = cell.strip()
        if not text.isdigit() or not text.isascii():
            self.fail_in(where, f"expected an integer from 0 to {MAX_SEED}, got {cell!r}")
        seed = int(text)
        if seed > MAX_SEED:
            self.fail_in(where, f"expected an integer from 0 to {MAX_SEED}, got {text}")
        return seed

    # ----- text files

    def lines(self, path: Path):
        """(line number, text) of every line that is neither blank nor a comment."""
        try:
            # A byte-order mark is what spreadsheets put before a CSV file saved as UTF-8.
            text = read_input(path).decode("utf-8-sig")
        except OSError as error:
            self.fail_in(str(path), cannot_read(error))
        except UnicodeDecodeError as error:
            self.fail_in(str(path), f"not valid UTF-8 text: {error}")
        for number, line in enumerate(io.StringIO(text), start=1):
            stripped = line.strip()
            if stripped and not stripped.startswith("#"):
                yield number, stripped

    def read_csv(self, path: Path, known: tuple[str, ...], required: tuple[str, ...]) -> tuple[list[str], list[tuple[int, list[str]]]]:
        """The header and the rows of a CSV table whose columns are some of ``known``, with
        every one of ``required``; each row holds one cell per column."""
        lines = list(self.lines(path))
        if not lines:
            self.fail_in(str(path), "expected a header line")
        header_line, header_text = lines[0]
        header = [c.strip() for c in next(csv.reader([header_text]))]
        seen = set()
        for column in header:
            if column in seen:
                self.fail_in(f"{path}, line {header_line}", f"column {column!r} appears twice")
            seen.add(column)
        # A file that is no such table (a name pointing at the wrong file) must not have its
        # first line shown: its column names are echoed only when they look like names.
        named = all(_ECHOED.fullmatch(c) for c in header)
        rows: list[tuple[int, list[str]]] = []
        for line, text in lines[1:]:
            cells = [c.strip() for c in next(csv.reader([text]))]
            if len(cells) != len(header):
                columns = f" ({', '.join(header)})" if named else " (one per column of the header)"
                self.fail_in(f"{path}, line {line}", f"expected {len(header)} values{columns}, got {len(cells)}")
            rows.append((line, cells))
        for column in header:
            if column not in known:
                if _ECHOED.fullmatch(column):
                    self.fail_in(f"{path}, line {header_line}", f"unknown column {column!r}{suggest(column, known)}")
                self.fail_in(f"{path}, line {header_line}", f"expected a header naming some of {', '.join(known)}, "
                             f"got text of {len(column)} characters")
        missing = [c for c in required if c not in header]
        if missing:
            self.fail_in(f"{path}, line {header_line}", "missing column " + ", ".join(repr(c) for c in missing))
        return header, rows
