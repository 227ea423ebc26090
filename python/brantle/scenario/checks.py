"""Checks on the values of a scenario, and the messages that say what was expected: every
problem becomes a :class:`ScenarioError` naming the file, the key or line, and what was wrong."""

from __future__ import annotations

import difflib
import math
import unicodedata
from pathlib import Path
from typing import Any, NoReturn

import numpy as np

from .model import MAX_SEED, ScenarioError


def _describe(value: Any) -> str:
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


def _suggest(word: str, choices: tuple[str, ...] | list[str]) -> str:
    close = difflib.get_close_matches(word, list(choices), n=1, cutoff=0.6)
    return f"; did you mean {close[0]!r}?" if close else ""


# Checks on a number: a test and what it means, for the message.
_CHECKS = {
    "any": (lambda v: True, "a finite number"),
    "positive": (lambda v: v > 0, "a positive number"),
    "non-negative": (lambda v: v >= 0, "a number >= 0"),
    "latitude": (lambda v: -90 <= v <= 90, "a latitude from -90 to 90 degrees"),
    "longitude": (lambda v: -180 <= v <= 360, "a longitude from -180 to 360 degrees"),
    "dip": (lambda v: 0 < v <= 90, "a dip above 0 and at most 90 degrees"),
}


_LAYER_CHECKS = {
    "thickness_km": "non-negative",
    "vp_km_s": "positive",
    "vsh_km_s": "positive",
    "density_g_cm3": "positive",
    "quality_factor_p": "positive",
    "quality_factor_s": "positive",
}
_SINGLE_LAYER_COLUMNS = ("thickness_km", "quality_factor_p", "quality_factor_s")

_GRID_CHECKS = {
    "slip": (lambda v: v >= 0, "a slip >= 0 (cm)"),
    "rise_time_s": (lambda v: v >= 0, "a rise time >= 0 (s)"),
    "rupture_time_s": (lambda v: v >= 0, "a rupture time >= 0 (s)"),
    "stress_drop_bars": (lambda v: v > 0, "a positive stress drop (bars)"),
}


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


def _shape(shape: tuple[int, ...]) -> str:
    return "(" + ", ".join(str(n) for n in shape) + ")"



class _InFile(str):
    """A place in a file other than the scenario file: it names the file itself."""


class _Checker:
    """Checks of single values for the loader of one scenario file."""

    def __init__(self, file: Path) -> None:
        self.file = file

    def fail(self, where: str, message: str) -> NoReturn:
        """A problem at `where`: a table or key of the scenario file, or a place in another
        file (an _InFile, which names the file itself)."""
        if isinstance(where, _InFile):
            self.fail_in(where, message)
        raise ScenarioError(f"{self.file}: {where}: {message}")

    def fail_in(self, where: str | Path, message: str) -> NoReturn:
        """A problem in another file; `where` starts with that file's path."""
        raise ScenarioError(f"{where}: {message}")

    def keys(self, table: dict, where: str, required: tuple[str, ...], optional: tuple[str, ...] = ()) -> None:
        known = required + optional
        for key in table:
            if key not in known:
                self.fail(where, f"unknown key {key!r}{_suggest(key, known)}")
        missing = [k for k in required if k not in table]
        if missing:
            self.fail(where, "missing " + ", ".join(repr(k) for k in missing))

    def number(self, table: dict, key: str, where: str, check: str = "any", single: bool = True) -> float:
        value = table[key]
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            self.fail(f"{where} {key}", f"expected a number, got {_describe(value)}")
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
            self.fail(where, f"expected an integer, got {_describe(value)}")
        return value

    def string(self, table: dict, key: str, where: str) -> str:
        value = table[key]
        if not isinstance(value, str):
            self.fail(f"{where} {key}", f"expected a string, got {_describe(value)}")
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
            self.fail_in(where, f"expected a number, got {cell!r}")

    def parse_seed(self, cell: str, where: str) -> int:
        text = cell.strip()
        if not text.isdigit() or not text.isascii():
            self.fail_in(where, f"expected an integer from 0 to {MAX_SEED}, got {cell!r}")
        seed = int(text)
        if seed > MAX_SEED:
            self.fail_in(where, f"expected an integer from 0 to {MAX_SEED}, got {text}")
        return seed

