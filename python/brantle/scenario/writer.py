"""Writing a scenario folder: ``scenario.toml`` and the CSV files beside it, in the format the
loader reads.

Numbers are written as the shortest text that reads back as the same float (``repr``), so a
value written and read again is the value given, bit for bit: round a value before giving it
to get a shorter file. Grids are written with six significant digits, which keeps every value
of a grid rounded to two decimals up to 9999.99.
"""

from __future__ import annotations

import json
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .._files import atomic_write
from ..model import GRIDS, LAYER_COLUMNS, SEGMENT_SCALARS, SegmentData, VelocityModelData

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


@dataclass(frozen=True)
class Entry:
    """One ``key = value`` line of a TOML table, with an optional comment after it."""

    key: str
    value: TomlValue
    comment: str = ""


@dataclass(frozen=True)
class StationRow:
    """One line of a stations file; ``kappa_s`` and ``seed`` left as None take the scenario's
    default and the derived seed. ``note`` is written as a comment line above the station."""

    name: str
    latitude_deg: float
    longitude_deg: float
    kappa_s: float | None = None
    seed: int | None = None
    note: str = ""


def toml_value(value: TomlValue) -> str:
    """``value`` as TOML: strings quoted (a JSON string is a TOML basic string), floats as
    the shortest text that reads back as the same float."""
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    if isinstance(value, (float, np.floating)):
        return repr(float(value))
    return "[" + ", ".join(toml_value(v) for v in value) + "]"


def toml_table(header: str, entries: Sequence[Entry | str]) -> list[str]:
    """The lines of one table: ``header`` (``[name]`` or ``[[name]]``; empty for the top
    level), then each entry; a plain string is written as it is (a comment line)."""
    lines = [header] if header else []
    for entry in entries:
        if isinstance(entry, str):
            lines.append(entry)
            continue
        line = f"{entry.key} = {toml_value(entry.value)}"
        if entry.comment:
            line = f"{line.ljust(_COMMENT_COLUMN - 1)} # {entry.comment}"
        lines.append(line)
    return lines


def write_toml(path: Path, comments: Sequence[str], tables: Sequence[tuple[str, Sequence[Entry | str]]]) -> None:
    """Write a scenario file: the ``comments`` (each a line without ``#``), then the tables,
    one blank line between them."""
    lines = [f"# {c}".rstrip() for c in comments]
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


def write_grid(path: Path, values: np.ndarray, what: str) -> None:
    rows, columns = values.shape
    with path.open("w", encoding="utf-8") as f:
        f.write(f"# {what}: {rows} rows down dip (top edge first) x {columns} subfaults along strike\n")
        for row in values:
            f.write(",".join(f"{float(v):.6g}" for v in row) + "\n")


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
    with path.open("w", encoding="utf-8") as f:
        f.write(f"# {comment}\n")
        f.write(",".join(LAYER_COLUMNS) + "\n")
        for row in zip(*(getattr(model, column) for column in LAYER_COLUMNS)):
            f.write(",".join(f"{float(v):.9g}" for v in row) + "\n")


def name_cell(name: str) -> str:
    """A station name as a CSV cell the loader reads back as that name: quoted when it holds a
    comma or a quote, or starts with ``#`` (unquoted, the line would be read as a comment and
    the station lost). ValueError for a name no cell can carry: empty, with a line break, or
    with spaces at either end (the loader strips them)."""
    if not name or name != name.strip() or "\n" in name or "\r" in name:
        raise ValueError(f"station name {name!r} cannot be written to a stations file; expected a non-empty name "
                         "without line breaks or spaces at either end")
    if "," in name or '"' in name or name.startswith("#"):
        return '"' + name.replace('"', '""') + '"'
    return name


def write_stations(path: Path, stations: Sequence[StationRow], comments: Sequence[str] = ()) -> None:
    """A stations file: the ``comments`` (lines without ``#``), the header, and one line per
    station. ``kappa_s`` and ``seed`` columns appear when some station has one."""
    extra = [c for c in ("kappa_s", "seed") if any(getattr(s, c) is not None for s in stations)]
    with path.open("w", encoding="utf-8") as f:
        for comment in comments:
            f.write(f"# {comment}\n")
        f.write(",".join(["name", "latitude_deg", "longitude_deg"] + extra) + "\n")
        for s in stations:
            if s.note:
                f.write(f"# {s.note}\n")
            cells = [name_cell(s.name), repr(float(s.latitude_deg)), repr(float(s.longitude_deg))]
            cells += ["" if getattr(s, c) is None else f"{getattr(s, c)!r}" for c in extra]
            f.write(",".join(cells) + "\n")
