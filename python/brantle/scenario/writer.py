"""Writing a scenario folder: ``scenario.toml`` and the CSV files beside it, in the format the
loader reads.

Numbers are written as the shortest text that reads back as the same float (``repr``), so a
value written and read again is the value given, bit for bit: round a value before giving it
to get a shorter file. Grid values are written with six significant digits when those read
back as the same single-precision value (every value rounded to two decimals up to 9999.99
does), else with the fewest up to nine that do; a layer property with nine, or with all a
double needs for those the package holds in double precision. So a scenario written and loaded
again gives the engine the very numbers it was written from.

Only what a scenario can hold is written: a number that is not finite, a station seed that is
no integer from 0 to 2**64 - 1, or text no file can carry raises ScenarioError (a ValueError)
instead of leaving a file the loader refuses. Each file is written whole or not at all, so a
write cut short never leaves an existing scenario reading a truncated table.
"""

from __future__ import annotations

import json
import math
import re
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .._files import atomic_write
from ..errors import ScenarioError, unprintable
from ..model import GRIDS, LAYER_COLUMNS, MAX_SEED, SEGMENT_SCALARS, SegmentData, VelocityModelData
from .checks import SINGLE_LAYER_COLUMNS

__all__ = [
    "Entry",
    "StationRow",
    "segment_entries",
    "write_crust",
    "write_segment_grids",
    "write_stations",
    "write_toml",
]

TomlValue = str | int | float | bool | Sequence[int | float]

# What each grid holds, in the first line of its file.
_GRID_TEXT = {
    "slip": "slip in cm",
    "rise_time_s": "rise time in s",
    "rupture_time_s": "rupture time in s after the origin time",
    "stress_drop_bars": "stress drop in bars",
}
# Grid files carry their unit in their name: slip, the one grid whose key has none, is in cm.
_GRID_STEMS = {"slip": "slip_cm"}
# Inline comments start in this column, so that a table reads as two columns.
_COMMENT_COLUMN = 32
# The optional columns of a stations file, in the order they are written.
_STATION_EXTRA_COLUMNS = ("kappa_s", "q_frequency_exponent", "seed", "vs30_m_s")
# Line breaks, which would end a comment and make data of the rest of it.
_LINE_BREAK = re.compile(r"\r\n|\r|\n")
# Characters no TOML comment or string may hold as they are: control characters but the tab,
# and the lone surrogates no UTF-8 file can hold.
_NOT_IN_TOML = re.compile(r"[\x00-\x08\x0a-\x1f\x7f\ud800-\udfff]")


@dataclass(frozen=True)
class Entry:
    """One ``key = value`` line of a TOML table, with an optional comment after it."""

    key: str
    value: TomlValue
    comment: str = ""


@dataclass(frozen=True)
class StationRow:
    """One line of a stations file; ``kappa_s``, ``q_frequency_exponent`` and ``seed`` left as
    None take the scenario's defaults and the derived seed, ``vs30_m_s`` the default Vs30.
    ``note`` is written as a comment line above the station."""

    name: str
    latitude_deg: float
    longitude_deg: float
    kappa_s: float | None = None
    seed: int | None = None
    note: str = ""
    q_frequency_exponent: float | None = None
    vs30_m_s: float | None = None


def finite(value: float, what: str) -> float:
    """``value`` as a float; ScenarioError when it is not finite, which no number of a scenario is."""
    number = float(value)
    if not math.isfinite(number):
        raise ScenarioError(f"{what}: cannot write {number!r} to a scenario; expected a finite number")
    return number


def toml_value(value: TomlValue, what: str = "a value") -> str:
    """``value`` (of the key ``what``, for messages) as TOML: strings quoted (a JSON string is a
    TOML basic string, once the DEL character, which JSON leaves as it is, is escaped), floats
    as the shortest text that reads back as the same float."""
    if isinstance(value, str):
        if surrogate := re.search(r"[\ud800-\udfff]", value):
            raise ScenarioError(f"{what}: cannot write {value!r} to a scenario file: it holds the lone surrogate "
                             f"U+{ord(surrogate.group()):04X}, which no UTF-8 text can hold")
        return json.dumps(value, ensure_ascii=False).replace("\x7f", "\\u007f")
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    if isinstance(value, (float, np.floating)):
        return repr(finite(value, what))
    return "[" + ", ".join(toml_value(v, what) for v in value) + "]"


def comment_lines(text: str) -> list[str]:
    """``text`` as the lines of a comment, without the ``#``: split at its line breaks (else
    the rest of it would be read as data), other control characters shown as escapes."""
    return [_NOT_IN_TOML.sub(lambda m: f"\\x{ord(m.group()):02x}" if ord(m.group()) < 0x100
                             else f"\\u{ord(m.group()):04x}", line) for line in _LINE_BREAK.split(text)]


def toml_table(header: str, entries: Sequence[Entry | str]) -> list[str]:
    """The lines of one table: ``header`` (``[name]`` or ``[[name]]``; empty for the top
    level), then each entry; a plain string is written as it is (a comment line)."""
    lines = [header] if header else []
    for entry in entries:
        if isinstance(entry, str):
            lines.append(entry)
            continue
        line = f"{entry.key} = {toml_value(entry.value, entry.key)}"
        if entry.comment:
            line = f"{line.ljust(_COMMENT_COLUMN - 1)} # {' '.join(comment_lines(entry.comment))}"
        lines.append(line)
    return lines


def write_toml(path: Path, comments: Sequence[str], tables: Sequence[tuple[str, Sequence[Entry | str]]]) -> None:
    """Write a scenario file: the ``comments`` (each a line without ``#``), then the tables,
    one blank line between them."""
    lines = [f"# {line}".rstrip() for c in comments for line in comment_lines(c)]
    for header, entries in tables:
        if lines:
            lines.append("")
        lines += toml_table(header, entries)
    # Whole or not at all: the scenario file is written last, so a folder without it holds no
    # scenario, and a write cut short (a full disk) leaves none behind to block the next try.
    atomic_write(path, lambda temporary: temporary.write_text("\n".join(lines) + "\n", encoding="utf-8"))


def grid_file(grid: str) -> str:
    """The file name of a segment's grid: ``slip_cm.csv``, ``rise_time_s.csv``, ..."""
    return f"{_GRID_STEMS.get(grid, grid)}.csv"


def write_text(path: Path, lines: Sequence[str]) -> None:
    """``lines`` as a file, whole or not at all: a write cut short (a full disk) over an existing
    file keeps that file as it was, instead of a truncated table that still loads."""
    text = "".join(f"{line}\n" for line in lines)
    atomic_write(path, lambda temporary: temporary.write_text(text, encoding="utf-8"))


def single_text(value: float) -> str:
    """A finite grid value as text the loader reads back (as a double, then single precision)
    as the single-precision value of ``value``: six significant digits when they do, else the
    fewest that do (nine always do)."""
    single = np.float32(value)
    text = f"{float(value):.6g}"
    for digits in (7, 8, 9):
        if np.float32(float(text)) == single:
            break
        text = f"{float(single):.{digits}g}"
    return text


def grid_texts(values: np.ndarray, name: str) -> list[str]:
    """The lines of a grid's values; ScenarioError naming the cell of one no scenario holds."""
    values = np.asarray(values)
    with np.errstate(over="ignore", invalid="ignore"):
        single = values.astype(np.float32)
    bad = ~np.isfinite(single)
    if bad.any():
        r, c = (int(i) for i in np.argwhere(bad)[0])
        where = f"{name}, row {r + 1}, column {c + 1}"
        finite(values[r, c], where)
        raise ScenarioError(f"{where}: cannot write {float(values[r, c])!r} to a scenario; it is beyond the "
                         "single-precision range")
    # Six digits first, as every grid was written; longer only where they change the value.
    texts = np.array([f"{float(v):.6g}" for v in values.flat], dtype=object).reshape(values.shape)
    back = np.array([float(t) for t in texts.flat]).reshape(values.shape).astype(np.float32)
    for r, c in np.argwhere(back != single):
        texts[r, c] = single_text(values[r, c])
    return [",".join(row) for row in texts]


def write_grid(path: Path, values: np.ndarray, what: str) -> None:
    rows, columns = values.shape
    lines = [f"# {what}: {rows} rows down dip (top edge first) x {columns} subfaults along strike"]
    write_text(path, lines + grid_texts(values, path.name))


def write_segment_grids(folder: Path, segment: SegmentData) -> None:
    """The four grids of ``segment``, one CSV file each, into ``folder`` (made if missing)."""
    folder.mkdir(parents=True, exist_ok=True)
    for grid in GRIDS:
        write_grid(folder / grid_file(grid), getattr(segment, grid), _GRID_TEXT[grid])


def segment_entries(segment: SegmentData, grid_folder: str, comments: dict[str, str] | None = None) -> list[Entry]:
    """The ``[[segments]]`` table of ``segment`` whose grids lie in ``grid_folder`` (relative
    to the scenario file); ``comments`` by key."""
    comments = comments or {}
    entries = [Entry("name", segment.name, comments.get("name", ""))] if segment.name else []
    entries += [Entry(key, float(getattr(segment, key)), comments.get(key, "")) for key in SEGMENT_SCALARS]
    entries += [Entry(grid, f"{grid_folder}/{grid_file(grid)}", comments.get(grid, "")) for grid in GRIDS]
    return entries


def write_crust(path: Path, model: VelocityModelData, comment: str = "") -> None:
    """A velocity-model file, one line per layer from the surface down, under ``comment``."""
    comment = comment or f"Layers from the surface down; cut at the Moho (vs >= {model.vs_moho_km_s:g} km/s)."
    lines = [f"# {line}" for line in comment_lines(comment)] + [",".join(LAYER_COLUMNS)]
    for k, row in enumerate(zip(*(getattr(model, column) for column in LAYER_COLUMNS))):
        lines.append(",".join(layer_text(v, column, f"{path.name}, layer {k + 1}, {column}")
                              for v, column in zip(row, LAYER_COLUMNS)))
    write_text(path, lines)


def layer_text(value: float, column: str, what: str) -> str:
    """A layer property as text the loader reads back as the value the package holds: single
    precision for thicknesses and quality factors, double for the rest. Nine significant
    digits when they do, else all the double's."""
    number = finite(value, what)
    text = f"{number:.9g}"
    if column in SINGLE_LAYER_COLUMNS:
        exact = np.float32(float(text)) == np.float32(number)
    else:
        exact = float(text) == number
    return text if exact else repr(number)


def name_cell(name: str) -> str:
    """A station name as a CSV cell the loader reads back as that name: quoted when it holds a
    comma or a quote, or starts with ``#`` (unquoted, the line would be read as a comment and
    the station lost). ScenarioError for a name no cell can carry: empty, with a line break, with
    spaces at either end (the loader strips them) or with a character that is not printable
    (the loader refuses it)."""
    if not name or name != name.strip() or "\n" in name or "\r" in name:
        raise ScenarioError(f"station name {name!r} cannot be written to a stations file; expected a non-empty name "
                         "without line breaks or spaces at either end")
    if (bad := unprintable(name)) is not None:
        raise ScenarioError(f"station name {name!r} cannot be written to a stations file: it holds {bad}; expected "
                         "printable text")
    if "," in name or '"' in name or name.startswith("#"):
        return '"' + name.replace('"', '""') + '"'
    return name


def seed_cell(seed: int, name: str) -> str:
    """A station seed as its decimal digits: only an integer carries all 64 bits (a float
    keeps 53, and the loader refuses its text)."""
    if isinstance(seed, (bool, np.bool_)) or not isinstance(seed, (int, np.integer)) or not 0 <= seed <= MAX_SEED:
        raise ScenarioError(f"station {name!r}: cannot write the seed {seed!r}; expected an integer from 0 to {MAX_SEED}")
    return str(int(seed))


def number_cell(value: float, what: str) -> str:
    """A number as the shortest text that reads back as it; an integer as its digits."""
    if isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)):
        return str(int(value))
    return repr(finite(value, what))


def check_station_rows(stations: Sequence[StationRow]) -> None:
    """Refuse a list no stations file can hold: none, two stations of one name, or two of one
    seed (they would get the same noise)."""
    if not stations:
        raise ScenarioError("cannot write a stations file without stations; expected at least one")
    names: set[str] = set()
    seeds: dict[int, str] = {}
    for s in stations:
        if s.name in names:
            raise ScenarioError(f"station {s.name!r} appears twice; expected every name once")
        names.add(s.name)
        if s.seed is None:
            continue
        seed = int(seed_cell(s.seed, s.name))
        if seed in seeds:
            raise ScenarioError(f"station {s.name!r} has the seed of station {seeds[seed]!r}; stations with one seed "
                             "get the same random noise")
        seeds[seed] = s.name


def write_stations(path: Path, stations: Sequence[StationRow], comments: Sequence[str] = ()) -> None:
    """A stations file: the ``comments`` (lines without ``#``), the header, and one line per
    station. ``kappa_s``, ``q_frequency_exponent``, ``seed`` and ``vs30_m_s`` columns appear
    when some station has one."""
    check_station_rows(stations)
    extra = [c for c in _STATION_EXTRA_COLUMNS if any(getattr(s, c) is not None for s in stations)]
    lines = [f"# {line}" for comment in comments for line in comment_lines(comment)]
    lines.append(",".join(["name", "latitude_deg", "longitude_deg"] + extra))
    for s in stations:
        if s.note:
            lines += [f"# {line}" for line in comment_lines(s.note)]
        cells = [name_cell(s.name)] + [repr(finite(getattr(s, c), f"station {s.name!r}, {c}"))
                                       for c in ("latitude_deg", "longitude_deg")]
        for column in extra:
            value = getattr(s, column)
            if value is None:
                cells.append("")
            elif column == "seed":
                cells.append(seed_cell(value, s.name))
            else:
                cells.append(number_cell(value, f"station {s.name!r}, {column}"))
        lines.append(",".join(cells))
    write_text(path, lines)
