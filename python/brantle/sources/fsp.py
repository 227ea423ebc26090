"""Reader of finite-source rupture models in the FSP text format of the SRCMOD database.

Header lines start with ``%`` and hold ``KEY = value`` pairs under a tag (``Loc``, ``Size``,
``Mech``, ``Rupt``, ``Invs``, ...). Placeholders such as 999 or -99 mean "unknown". The data
columns are named by the last ``%`` line before the data that starts with ``LAT LON``, and read
by name, since their order differs between files. Every row is one subfault, located by the
top-centre of its cell (LAT, LON, Z); SLIP is in metres, RAKE in degrees, RISE and TRUP in
seconds, unless a header line declares another unit (``SLIP in cm``): a declared unit is
honoured, and one the reader does not know is refused rather than guessed. A file with several segments has one block per segment, starting with
``% SEGMENT # k: STRIKE = .. DIP = ..`` followed by its own ``LEN``, ``WID``, ``Dx``, ``Dz`` and
``Nsbfs``.

The subfaults are put back on their grid from their latitude, longitude and depth projected on
the segment's plane (strike and dip of the block or of ``Mech``, cell size ``Dx`` × ``Dz``), so
the row order does not matter; the X==EW and Y==NS columns are not used (their sign conventions
differ between files). The hypocentre is ``Loc`` (LAT, LON, DEP), or else ``HypX`` along strike
and ``HypZ`` down dip on the first segment. A segment's rake is the slip-weighted mean of its
RAKE column, or the header's rake without one.
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from .._files import read_input
from ..errors import SourceFileError, cannot_read, unprintable
from ..geometry import plane_frame
from ..model import Hypocentre, VelocityModelData
from .assemble import (
    DEFAULT_RUPTURE_VELOCITY_FRACTION,
    DEFAULT_STRESS_DROP_BARS,
    DICED_ALIKE,
    Plane,
    assemble,
    slip_weighted_rake_deg,
    unlike_dicing,
)
from .grid import grid_of_points
from .limits import DEPTH_KM, LATITUDE, LONGITUDE, TIME_S, angle, distance_km, size_km
from .source_model import SourceModel

__all__ = ["read_fsp"]

PLACEHOLDERS = (999.0, 9999.0, -99.0, -999.0, -9999.0)
# A key starts only where a word starts (the look-behind), and its letters are taken whole
# (possessive): a header line without "=" then costs one pass, not one pass per letter.
_PAIR = re.compile(r"(?<![A-Za-z0-9_])([A-Za-z][A-Za-z0-9_]*+)\s*+=\s*+([-+]?(?:\d++\.?\d*+|\.\d++)(?:[eE][-+]?\d++)?)")
# "SLIP in m", "RISE in s": the unit a header line declares for a data column.
_UNIT = re.compile(r"\b(SLIP|RISE|TRUP)\s++in\s++([^\s,;.)]++)")
_UNITS = {"SLIP": {"m": 1.0, "cm": 0.01, "mm": 0.001},
          "RISE": {"s": 1.0, "sec": 1.0}, "TRUP": {"s": 1.0, "sec": 1.0}}
_SEGMENT = re.compile(r"^SEGMENT\s*#\s*(\d+)", re.IGNORECASE)
_LOCATION = "LAT/LON/Z"
# Values no earthquake has (see .limits).
_ROW_LIMITS = {
    "LAT": LATITUDE,
    "LON": LONGITUDE,
    "Z": DEPTH_KM,
    "SLIP": (0.0, 1000.0, "a slip from 0 to 1000 m"),
    "RAKE": angle("rake"),
    "TRUP": TIME_S,
    "RISE": TIME_S,
}
_HEADER_LIMITS = {
    "LAT": LATITUDE,
    "LON": LONGITUDE,
    "DEP": DEPTH_KM,
    "STRIKE": angle("strike"),
    "STRK": angle("strike"),
    "RAKE": angle("rake"),
    "Dx": size_km("length"),
    "Dz": size_km("width"),
    "HypX": distance_km(),
    "HypZ": distance_km(),
}


@dataclass
class _Header:
    """What the lines before and between the data say: ``(tag, key) -> (value, line)`` of the
    global ``KEY = value`` pairs, the declared units ``column -> (unit, line)`` and the
    EventTAG with its line."""

    pairs: dict[tuple[str, str], tuple[float, int]] = field(default_factory=dict)
    units: dict[str, tuple[str, int]] = field(default_factory=dict)
    tag: tuple[str, int] = ("", 0)

    def get(self, key, default=None):
        return self.pairs.get(key, default)

    def items(self):
        return self.pairs.items()


@dataclass
class _Block:
    line: int  # where the block starts (its SEGMENT line, or 0 for the implicit single block)
    keys: dict[str, tuple[float, int]] = field(default_factory=dict)
    columns: list[str] | None = None
    columns_line: int = 0
    rows: list[tuple[int, list[float]]] = field(default_factory=list)


def _text(path: Path) -> str:
    try:
        data = read_input(path)
    except OSError as error:
        raise SourceFileError(path, None, "file", cannot_read(error)) from None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("latin-1")  # older files carry accented names in Latin-1


def _known(value: float) -> bool:
    return math.isfinite(value) and not any(value == p for p in PLACEHOLDERS)


def _scale(header: _Header, name: str) -> float:
    """The factor from the unit the header declares for column ``name`` to the reader's own
    (metres, seconds); 1 without a declaration."""
    return _UNITS[name][header.units[name][0]] if name in header.units else 1.0


def _declare_unit(path: Path, header: _Header, name: str, unit: str, line: int) -> None:
    known = _UNITS[name]
    if unit not in known:
        raise SourceFileError(path, line, name, f"unknown unit {unit!r}; expected {name} in "
                              f"{' or '.join(known)}")
    if name in header.units and known[header.units[name][0]] != known[unit]:
        raise SourceFileError(path, line, name, f"declared in {unit} here but in {header.units[name][0]} on line "
                              f"{header.units[name][1]}")
    header.units.setdefault(name, (unit, line))


def _checked_pair(path: Path, key: str, text: str, line: int) -> float:
    value = float(text)
    if key in _HEADER_LIMITS and _known(value):
        low, high, meaning = _HEADER_LIMITS[key]
        if not low <= value <= high or (key in ("Dx", "Dz") and value == 0):
            raise SourceFileError(path, line, key, f"expected {meaning}, got {text}")
    return value


def _parse(path: Path) -> tuple[_Header, list[_Block]]:
    header = _Header()
    blocks: list[_Block] = []
    current: _Block | None = None
    for number, raw in enumerate(_text(path).splitlines(), start=1):
        line = raw.strip()
        if not line:
            continue
        if line.startswith("%"):
            body = line.lstrip("%").strip()
            if _SEGMENT.match(body):
                current = _Block(number)
                blocks.append(current)
            words = body.split()
            if words[:2] == ["LAT", "LON"]:
                if current is None:
                    current = _Block(0)
                    blocks.append(current)
                if current.rows:  # a new column line after data starts another (unnamed) block
                    current = _Block(number)
                    blocks.append(current)
                current.columns, current.columns_line = words, number
                continue
            tag = body.split(":", 1)[0].strip() if ":" in body else ""
            if tag == "EventTAG" and not header.tag[1]:
                header.tag = (body.split(":", 1)[1].strip(), number)
            for name, unit in _UNIT.findall(body):
                _declare_unit(path, header, name, unit, number)
            for key, value in _PAIR.findall(body):
                checked = _checked_pair(path, key, value, number)
                if current is not None:
                    current.keys.setdefault(key, (checked, number))
                else:
                    header.pairs.setdefault((tag, key), (checked, number))
            continue
        if current is None or current.columns is None:
            continue  # a stray line among the header's summary lines
        cells = line.split()
        if len(cells) != len(current.columns):
            raise SourceFileError(path, number, "row", f"expected {len(current.columns)} values "
                                  f"({' '.join(current.columns)}), got {len(cells)}")
        values = []
        for name, cell in zip(current.columns, cells):
            try:
                values.append(float(cell))
            except ValueError:
                raise SourceFileError(path, number, name, f"expected a number, got {_shown(cell)}") from None
        current.rows.append((number, values))
    if (bad := unprintable(header.tag[0])) is not None:
        raise SourceFileError(path, header.tag[1], "EventTAG", f"expected printable text, which holds {bad}")
    return header, blocks


def _shown(cell: str) -> str:
    """A cell for a message: itself when short, else its start (a data line may be long)."""
    return repr(cell) if len(cell) <= 40 else f"{cell[:20]!r}... ({len(cell)} characters)"


def _global(header, tag: str, key: str) -> tuple[float | None, int | None]:
    value, line = header.get((tag, key), (math.nan, None))
    return (value if _known(value) else None), line


def _value(path: Path, block: _Block, header, key: str, tag: str, fallback_key: str | None = None) -> float:
    """A block's value of ``key``, else the global header's (``tag``/``fallback_key``)."""
    if key in block.keys and _known(block.keys[key][0]):
        return block.keys[key][0]
    value, line = _global(header, tag, fallback_key or key)
    if value is None:
        raise SourceFileError(path, line if line is not None else block.columns_line, f"{tag} {fallback_key or key}",
                              "no known value in the header (missing, or a placeholder such as 999 or -99)")
    return value


def _column(path: Path, block: _Block, name: str, scale: float = 1.0) -> np.ndarray | None:
    """A data column times ``scale`` (to the reader's units), None when absent or all
    placeholders; mixed placeholders, and values beyond any earthquake's, are refused."""
    columns = block.columns or []
    if name not in columns:
        return None
    k = columns.index(name)
    values = np.array([row[k] for _, row in block.rows])
    unknown = np.array([not _known(v) for v in values])
    if unknown.all():
        return None
    if unknown.any():
        bad = int(np.flatnonzero(unknown)[0])
        raise SourceFileError(path, block.rows[bad][0], name, f"a placeholder ({values[bad]:g}) among known values")
    values = values * scale
    if name in _ROW_LIMITS:
        low, high, meaning = _ROW_LIMITS[name]
        outside = np.flatnonzero(~((values >= low) & (values <= high)))
        if outside.size:
            k = int(outside[0])
            unit = "" if scale == 1.0 else f" ({values[k] / scale:g} as given, times {scale:g})"
            raise SourceFileError(path, block.rows[k][0], name, f"expected {meaning}, got {values[k]:g}{unit}")
    return values


def _check_count(path: Path, found: int, key: str, value_line: tuple[float | None, int | None], what: str) -> None:
    value, line = value_line
    if value is not None and int(round(value)) != found:
        raise SourceFileError(path, line, key, f"the header gives {value:g} but {what} {found}")


def _plane(path: Path, k: int, block: _Block, header, origin: tuple[float, float], single: bool) -> tuple[Plane, dict]:
    if not block.rows:
        raise SourceFileError(path, block.columns_line or block.line, "Nsbfs", "the segment has no data rows")
    columns = block.columns or []
    for name in ("LAT", "LON", "Z", "SLIP"):
        if name not in columns:
            raise SourceFileError(path, block.columns_line, "columns", f"no {name} column in {' '.join(columns)}")
    strike = _value(path, block, header, "STRIKE", "Mech", "STRK")
    dip = _value(path, block, header, "DIP", "Mech", "DIP")
    dx = _value(path, block, header, "Dx", "Invs")
    dz = _value(path, block, header, "Dz", "Invs")
    if not 0 < dip <= 90:
        raise SourceFileError(path, block.line or _global(header, "Mech", "DIP")[1], "DIP", f"expected 0 < dip <= 90, got {dip:g}")
    lines = [n for n, _ in block.rows]
    lat, lon, z = (_column(path, block, c) for c in ("LAT", "LON", "Z"))
    assert lat is not None and lon is not None and z is not None  # required columns, checked above
    # Distances count from the file's reference point at the surface, on the segment's plane as given.
    frame = plane_frame(*origin, strike, dip)
    along, down, normal = frame.plane_coordinates(lon, lat, z)
    grid = grid_of_points(along, down, normal, dx, dz, lines, path, _LOCATION)
    nx, nz = grid.along_strike_count, grid.down_dip_count
    rows = len(block.rows)
    if "Nsbfs" in block.keys:
        nsbfs = block.keys["Nsbfs"]
    else:  # a single segment's count stands among the global header's lines
        nsbfs = next(((v, n) for (_, key), (v, n) in header.items() if key == "Nsbfs"), (None, None))  # type: ignore[assignment]  # (None, None): no count given, which _check_count accepts
    _check_count(path, rows, "Nsbfs", nsbfs, "the segment has rows:")
    if single:
        _check_count(path, nx, "Nx", _global(header, "Invs", "Nx"), "the subfaults span along strike")
        _check_count(path, nz, "Nz", _global(header, "Invs", "Nz"), "the subfaults span down dip")
    for key, cell, count in (("LEN", dx, nx), ("WID", dz, nz)):
        if key in block.keys and _known(block.keys[key][0]):
            value, line = block.keys[key]
            if abs(value / cell - count) > 0.01 * count:
                raise SourceFileError(path, line, key, f"{value:g} km is not {count} subfaults of {cell:g} km")

    def gridded(values: np.ndarray) -> np.ndarray:
        out = np.empty((nz, nx))
        out[grid.row, grid.column] = values
        return out

    slip_m = _column(path, block, "SLIP", _scale(header, "SLIP"))
    if slip_m is None or (slip_m < 0).any():
        bad = 0 if slip_m is None else int(np.flatnonzero(slip_m < 0)[0])
        raise SourceFileError(path, lines[bad], "SLIP", "expected a slip >= 0 (m) on every row")
    rake_column = _column(path, block, "RAKE")
    if rake_column is None:
        rake = _value(path, block, header, "RAKE", "Mech", "RAKE")
        rake_column = np.full(rows, rake)
    else:
        rake = slip_weighted_rake_deg(rake_column, slip_m)
    trup, rise = (_column(path, block, name, _scale(header, name)) for name in ("TRUP", "RISE"))

    # FSP points are top-centres: the first row lies on the top edge, which starts half a cell
    # before the first column; the reference point is the middle of that edge.
    a_ref = grid.along_first_km - dx / 2 + nx * dx / 2
    off_plane = float(np.median(normal))
    ref_lon, ref_lat, _ = frame.point(a_ref, grid.down_first_km, off_plane)
    top_depth = float(z[grid.row == 0].mean())  # the first row's points lie on the top edge
    if top_depth < 0:
        if top_depth < -0.05:
            raise SourceFileError(path, lines[0], "Z", f"the segment's top edge lies {-top_depth:.3g} km above the surface")
        top_depth = 0.0
    plane = Plane.of(
        gridded(slip_m * 100.0), gridded(rake_column),
        rupture_time_s=None if trup is None else gridded(trup), rise_time_s=None if rise is None else gridded(rise),
        name=f"segment {k + 1}" if not single else "",
        latitude_deg=float(ref_lat), longitude_deg=float(ref_lon), strike_deg=strike, dip_deg=dip, rake_deg=rake,
        top_depth_km=top_depth, subfault_length_km=dx, subfault_width_km=dz,
    )
    placement = {"along_start_km": a_ref - nx * dx / 2, "top_km": grid.down_first_km, "off_plane_km": off_plane,
                 "frame": frame}
    return plane, placement


def read_fsp(
    path: str | Path,
    velocity_model: VelocityModelData,
    *,
    stress_drop_bars: float = DEFAULT_STRESS_DROP_BARS,
    rupture_velocity_fraction: float = DEFAULT_RUPTURE_VELOCITY_FRACTION,
) -> SourceModel:
    """Read an FSP file into a :class:`SourceModel`: slip in cm, rake, rupture and rise times where
    given (else computed: see :mod:`brantle.sources.timing`), a constant ``stress_drop_bars``.

    Raises :class:`SourceFileError` naming the file, the line and the field of the first problem.
    """
    path = Path(path)
    header, blocks = _parse(path)
    blocks = [b for b in blocks if b.columns is not None or b.rows]
    if not blocks:
        raise SourceFileError(path, None, "columns", "no column line starting with 'LAT LON' and no data rows")
    segments_declared, nsg_line = _global(header, "Invs", "Nsg")
    if segments_declared is not None and int(segments_declared) != len(blocks):
        raise SourceFileError(path, nsg_line, "Nsg", f"the header gives {segments_declared:g} segments but the file "
                              f"has {len(blocks)} blocks of subfaults")
    lat, lat_line = _global(header, "Loc", "LAT")
    lon, _ = _global(header, "Loc", "LON")
    depth, _ = _global(header, "Loc", "DEP")
    first = blocks[0].rows[0][1] if blocks[0].rows else None
    if lat is not None and lon is not None:
        origin = (lon, lat)
    elif first is not None:
        columns = blocks[0].columns or []  # a block with rows has its columns
        origin = (first[columns.index("LON")], first[columns.index("LAT")])
    else:
        raise SourceFileError(path, blocks[0].columns_line, "Nsbfs", "the segment has no data rows")
    single = len(blocks) == 1
    found = [_plane(path, k, b, header, origin, single) for k, b in enumerate(blocks)]
    planes = [p for p, _ in found]
    k = unlike_dicing(planes)
    if k is not None:
        plane, first_plane, block = planes[k].segment, planes[0].segment, blocks[k]
        key, mine_km, first_km = (("Dx", plane.subfault_length_km, first_plane.subfault_length_km)
                                  if plane.subfault_length_km != first_plane.subfault_length_km
                                  else ("Dz", plane.subfault_width_km, first_plane.subfault_width_km))
        raise SourceFileError(path, block.keys.get(key, (0, block.line))[1], key,
                              f"segment {k + 1} has {mine_km:g} km subfaults but segment 1 has {first_km:g} km; {DICED_ALIKE}")
    if lat is not None and lon is not None and depth is not None:
        hypocentre = Hypocentre(lat, lon, depth)
    else:
        hyp_x, x_line = _global(header, "Rupt", "HypX")
        hyp_z, _ = _global(header, "Rupt", "HypZ")
        if hyp_x is None or hyp_z is None:
            raise SourceFileError(path, lat_line or x_line, "Loc", "no hypocentre: neither LAT, LON and DEP nor HypX "
                                  "and HypZ are known")
        # On the first segment's plane itself, not on the parallel plane through the reference point.
        placement = found[0][1]
        h_lon, h_lat, h_depth = placement["frame"].point(placement["along_start_km"] + hyp_x,
                                                         placement["top_km"] + hyp_z, placement["off_plane_km"])
        hypocentre = Hypocentre(float(h_lat), float(h_lon), float(h_depth))
    magnitude, _ = _global(header, "Size", "Mw")
    return assemble(planes, hypocentre, velocity_model, stress_drop_bars=stress_drop_bars,
                    rupture_velocity_fraction=rupture_velocity_fraction, name=header.tag[0],
                    file=path, header_magnitude=magnitude)
