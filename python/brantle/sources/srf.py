"""Reader of SRF rupture files, versions 1.0 and 2.0: point sources on the grids of planar
segments, one segment per plane.

Layout (blank lines and lines starting with ``#`` are skipped):

- a version line, ``1.0`` or ``2.0``;
- an optional header: ``PLANE n``, then per plane ``ELON ELAT NSTK NDIP LEN WID`` and
  ``STK DIP DTOP SHYP DHYP`` (degrees, km). (ELON, ELAT) is the middle of the plane's top edge at
  depth DTOP; the hypocentre lies SHYP km along strike from that point and DHYP km down dip from
  the top edge;
- ``POINTS np``, then per point a line ``LON LAT DEP STK DIP AREA TINIT DT`` (version 2.0 adds
  ``VS DEN``; DEP in km, AREA in cm², TINIT and DT in s), a line
  ``RAKE SLIP1 NT1 SLIP2 NT2 SLIP3 NT3`` (slip in cm) and NT1 + NT2 + NT3 slip-rate samples (cm/s),
  six to a line. Several ``POINTS`` blocks may follow one another.

Points are subfault centres; the points of a plane run along strike fastest, then down dip.
The rise time of a point is the span of its slip rate, NT1 · DT; the rupture time is TINIT. Slip
along the rake (SLIP1) and across it in the plane (SLIP2) combine into one slip and rake; opening
(SLIP3) cannot be simulated and is refused. A file without the header holds one plane, whose
subfault size comes from the first two points and AREA, and whose hypocentre is the point that
starts first. VS and DEN (version 2.0) are the file's own crust and are not used: the moment
comes from the scenario's crust.
"""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .._files import read_input
from ..errors import SourceFileError, cannot_read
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
from .limits import DEPTH_KM, LATITUDE, LONGITUDE, TIME_S, angle
from .source_model import SourceModel

__all__ = ["read_srf"]

_POINT_FIELDS = {"1.0": ("LON", "LAT", "DEP", "STK", "DIP", "AREA", "TINIT", "DT"),
                 "2.0": ("LON", "LAT", "DEP", "STK", "DIP", "AREA", "TINIT", "DT", "VS", "DEN")}
_SLIP_FIELDS = ("RAKE", "SLIP1", "NT1", "SLIP2", "NT2", "SLIP3", "NT3")
_PLANE_FIELDS = (("ELON", "ELAT", "NSTK", "NDIP", "LEN", "WID"), ("STK", "DIP", "DTOP", "SHYP", "DHYP"))
_ANGLE_TOLERANCE_DEG = 0.5
_AREA_TOLERANCE = 0.01
_CM2_PER_KM2 = 1e10
# Values no earthquake has (see .limits), and the SRF fields' own.
_POINT_LIMITS = {
    "LON": LONGITUDE,
    "LAT": LATITUDE,
    "DEP": DEPTH_KM,
    "STK": angle("strike"),
    "DIP": angle("dip"),
    "AREA": (0.0, 1e16, "an area above 0 and at most 1e16 cm² (1e6 km²)"),
    "TINIT": TIME_S,
    "DT": (0.0, 1e4, "a sample interval from 0 to 10000 s"),
    "RAKE": angle("rake"),
    "SLIP1": (-1e5, 1e5, "a slip from -100000 to 100000 cm"),
    "SLIP2": (-1e5, 1e5, "a slip from -100000 to 100000 cm"),
}


@dataclass
class _PlaneHeader:
    line: int
    elon: float
    elat: float
    nstk: int
    ndip: int
    length: float
    width: float
    strike: float
    dip: float
    dtop: float
    shyp: float
    dhyp: float


@dataclass
class _Point:
    line: int
    values: dict[str, float]
    slip: float
    rake: float
    rise: float | None  # None: no slip-rate samples


class _Lines:
    def __init__(self, path: Path) -> None:
        self.path = path
        try:
            text = read_input(path).decode("utf-8", errors="replace")
        except OSError as error:
            raise SourceFileError(path, None, "file", cannot_read(error)) from None
        self.lines = [(n, line.split()) for n, line in enumerate(text.splitlines(), start=1)
                      if line.strip() and not line.lstrip().startswith("#")]
        self.at = 0

    def done(self) -> bool:
        return self.at >= len(self.lines)

    def peek(self) -> tuple[int, list[str]]:
        return self.lines[self.at]

    def next(self, what: str) -> tuple[int, list[str]]:
        if self.done():
            last = self.lines[-1][0] if self.lines else None
            raise SourceFileError(self.path, last, what, "the file ends here")
        self.at += 1
        return self.lines[self.at - 1]

    def fields(self, names: tuple[str, ...]) -> tuple[int, dict[str, float]]:
        line, cells = self.next(names[0])
        if len(cells) != len(names):
            raise SourceFileError(self.path, line, names[0], f"expected {len(names)} values ({' '.join(names)}), "
                                  f"got {len(cells)}")
        return line, {name: self.number(line, name, cell) for name, cell in zip(names, cells)}

    def number(self, line: int, name: str, cell: str) -> float:
        try:
            value = float(cell)
        except ValueError:
            raise SourceFileError(self.path, line, name, f"expected a number, got {cell!r}") from None
        if not math.isfinite(value):
            raise SourceFileError(self.path, line, name, f"expected a finite number, got {cell!r}")
        return value

    def count(self, line: int, name: str, value: float) -> int:
        if value != int(value) or value < 0:
            raise SourceFileError(self.path, line, name, f"expected a whole number >= 0, got {value:g}")
        return int(value)


def _keyword(lines: _Lines, word: str) -> tuple[int, int]:
    line, cells = lines.next(word)
    if len(cells) != 2 or cells[0].upper() != word:
        raise SourceFileError(lines.path, line, word, f"expected '{word} n', got {' '.join(cells)!r}")
    return line, lines.count(line, word, lines.number(line, word, cells[1]))


def _planes(lines: _Lines) -> list[_PlaneHeader]:
    if lines.done() or lines.peek()[1][0].upper() != "PLANE":
        return []
    line, n = _keyword(lines, "PLANE")
    if n < 1:
        raise SourceFileError(lines.path, line, "PLANE", "expected at least one plane")
    planes = []
    for _ in range(n):
        first, a = lines.fields(_PLANE_FIELDS[0])
        second, b = lines.fields(_PLANE_FIELDS[1])
        nstk, ndip = lines.count(first, "NSTK", a["NSTK"]), lines.count(first, "NDIP", a["NDIP"])
        for name, value, at in (("NSTK", nstk, first), ("NDIP", ndip, first), ("LEN", a["LEN"], first),
                                ("WID", a["WID"], first)):
            if value <= 0:
                raise SourceFileError(lines.path, at, name, f"expected a positive value, got {value:g}")
        if not 0 < b["DIP"] <= 90:
            raise SourceFileError(lines.path, second, "DIP", f"expected 0 < dip <= 90, got {b['DIP']:g}")
        planes.append(_PlaneHeader(first, a["ELON"], a["ELAT"], nstk, ndip, a["LEN"], a["WID"], b["STK"], b["DIP"],
                                   b["DTOP"], b["SHYP"], b["DHYP"]))
    return planes


def _point(lines: _Lines, names: tuple[str, ...]) -> _Point:
    line, values = lines.fields(names)
    slip_line, slip = lines.fields(_SLIP_FIELDS)
    counts = [lines.count(slip_line, f"NT{k}", slip[f"NT{k}"]) for k in (1, 2, 3)]
    samples = 0
    while samples < sum(counts):
        at, cells = lines.next("slip rate")
        if len(cells) > 6 or samples + len(cells) > sum(counts):
            raise SourceFileError(lines.path, at, "slip rate", f"expected {sum(counts)} slip-rate samples "
                                  f"(NT1 + NT2 + NT3 on line {slip_line}), six to a line; this line holds {len(cells)} "
                                  f"after {samples}")
        for cell in cells:
            lines.number(at, "slip rate", cell)
        samples += len(cells)
    for fields, at in ((values, line), (slip, slip_line)):
        for name, value in fields.items():
            if name in _POINT_LIMITS:
                low, high, meaning = _POINT_LIMITS[name]
                if not low <= value <= high or (name == "AREA" and value == 0):
                    raise SourceFileError(lines.path, at, name, f"expected {meaning}, got {value:g}")
    if slip["SLIP3"] != 0:
        raise SourceFileError(lines.path, slip_line, "SLIP3", "opening across the plane cannot be simulated; "
                              f"expected 0, got {slip['SLIP3']:g}")
    if slip["SLIP1"] < 0:
        raise SourceFileError(lines.path, slip_line, "SLIP1", f"expected a slip >= 0 (cm), got {slip['SLIP1']:g}")
    if values["DT"] <= 0 and counts[0] > 0:
        raise SourceFileError(lines.path, line, "DT", f"expected a positive sample interval, got {values['DT']:g}")
    if values["TINIT"] < 0:
        raise SourceFileError(lines.path, line, "TINIT", f"expected a time >= 0 (s), got {values['TINIT']:g}")
    total = math.hypot(slip["SLIP1"], slip["SLIP2"])
    rake = slip["RAKE"] + math.degrees(math.atan2(slip["SLIP2"], slip["SLIP1"])) if total > 0 else slip["RAKE"]
    rise = counts[0] * values["DT"] if counts[0] > 0 else None
    return _Point(line, values, total, rake, rise)


def _points(lines: _Lines, names: tuple[str, ...]) -> list[_Point]:
    points: list[_Point] = []
    while not lines.done():
        line, n = _keyword(lines, "POINTS")
        block: list[_Point] = []
        while len(block) < n:
            if lines.done():
                raise SourceFileError(lines.path, line, "POINTS", f"the header gives {n} points but the file holds "
                                      f"{len(block)} after it")
            block.append(_point(lines, names))
        points += block
    return points


def _check_points(path: Path, points: list[_Point], strike: float, dip: float, length: float, width: float) -> None:
    for p in points:
        for name, expected in (("STK", strike), ("DIP", dip)):
            gap = (p.values[name] - expected + 180.0) % 360.0 - 180.0
            if abs(gap) > _ANGLE_TOLERANCE_DEG:
                raise SourceFileError(path, p.line, name, f"{p.values[name]:g} differs from the plane's {expected:g}: "
                                      "the points do not lie on one plane")
        area = length * width * _CM2_PER_KM2
        if abs(p.values["AREA"] - area) > _AREA_TOLERANCE * area:
            raise SourceFileError(path, p.line, "AREA", f"{p.values['AREA']:g} cm² is not the subfault's "
                                  f"{length:g} km x {width:g} km = {area:g} cm²{_in_km2(p.values['AREA'], area)}")


def _in_km2(given: float, area_cm2: float) -> str:
    """A hint when an AREA is the subfault's area in km² rather than cm²."""
    if abs(given * _CM2_PER_KM2 - area_cm2) <= _AREA_TOLERANCE * area_cm2:
        return "; AREA looks like km², but SRF gives it in cm² (1 km² = 1e10 cm²)"
    return ""


def _rise(path: Path, points: list[_Point]) -> np.ndarray | None:
    known = [p.rise is not None for p in points if p.slip > 0]
    if not any(known):
        return None
    if not all(known):
        bad = next(p for p in points if p.slip > 0 and p.rise is None)
        raise SourceFileError(path, bad.line + 1, "NT1", "a slipping point without slip-rate samples among points "
                              "with them")
    return np.array([p.rise if p.rise is not None else 0.0 for p in points])


def _plane_from(path: Path, k: int, points: list[_Point], header: _PlaneHeader | None) -> tuple[Plane, Hypocentre]:
    first = points[0]
    if header is not None:
        strike, dip, length, width = header.strike, header.dip, header.length / header.nstk, header.width / header.ndip
        origin, top = (header.elon, header.elat), header.dtop
    else:
        strike, dip = first.values["STK"], first.values["DIP"]
        origin, top = (first.values["LON"], first.values["LAT"]), 0.0
    if not 0 < dip <= 90:
        raise SourceFileError(path, first.line, "DIP", f"expected 0 < dip <= 90, got {dip:g}")
    # Distances count from the header's top-edge middle (or the first point) on the plane as given.
    frame = plane_frame(*origin, strike, dip, top)
    lon = np.array([p.values["LON"] for p in points])
    lat = np.array([p.values["LAT"] for p in points])
    depth = np.array([p.values["DEP"] for p in points])
    a, d, n = frame.plane_coordinates(lon, lat, depth)
    if header is None:
        area_km2 = first.values["AREA"] / _CM2_PER_KM2
        step = abs(float(a[1] - a[0])) if len(points) > 1 else 0.0
        side = math.sqrt(area_km2)
        if step > 0 and _in_km2(first.values["AREA"], step * step * _CM2_PER_KM2):
            raise SourceFileError(path, first.line, "AREA", f"{first.values['AREA']:g} cm² gives subfaults of "
                                  f"{side:.3g} km but the points lie {step:.3g} km apart"
                                  f"{_in_km2(first.values['AREA'], step * step * _CM2_PER_KM2)}")
        # Positions carry a few metres of rounding: a spacing within 1 % of the side of AREA is a
        # square subfault.
        length = side if abs(step - side) <= 0.01 * side or step < 0.1 * side else step
        width = area_km2 / length
    _check_points(path, points, strike, dip, length, width)
    lines = [p.line for p in points]
    grid = grid_of_points(a, d, n, length, width, lines, path, "LON/LAT/DEP")
    nx, nz = grid.along_strike_count, grid.down_dip_count
    order = grid.row * nx + grid.column
    wrong = np.flatnonzero(order != np.arange(len(points)))
    if wrong.size:
        raise SourceFileError(path, lines[int(wrong[0])], "LON/LAT/DEP", "the points of a plane must run along "
                              "strike first, then down dip, from the start of the top edge")
    # Top edge: half a cell above the first row's centres; its middle half the plane's length on
    # from half a cell before the first column.
    ref_lon, ref_lat, ref_depth = (float(v) for v in frame.point(
        grid.along_first_km - length / 2 + nx * length / 2, grid.down_first_km - width / 2, float(np.median(n))))
    if header is not None:
        if (nx, nz) != (header.nstk, header.ndip):
            raise SourceFileError(path, header.line, "NSTK", f"the header gives {header.nstk} x {header.ndip} "
                                  f"subfaults but the points span {nx} x {nz}")
        misplaced = math.hypot(*(float(v) for v in frame.to_km(ref_lon, ref_lat)))
        if misplaced > 0.25 * min(length, width) or abs(ref_depth - header.dtop) > 0.25 * min(length, width):
            raise SourceFileError(path, header.line, "ELON/ELAT", f"the points place the top edge's middle "
                                  f"{misplaced:.3g} km away and at {ref_depth:.3g} km depth, not at the header's "
                                  f"point and DTOP = {header.dtop:g} km")

    def gridded(values) -> np.ndarray:
        return np.asarray(values, dtype=float).reshape(nz, nx)

    slip = np.array([p.slip for p in points])
    rakes = np.array([p.rake for p in points])
    rake = slip_weighted_rake_deg(rakes, slip)
    rise = _rise(path, points)
    plane = Plane.of(
        gridded(slip), gridded(rakes),
        rupture_time_s=gridded([p.values["TINIT"] for p in points]), rise_time_s=None if rise is None else gridded(rise),
        name=f"plane {k + 1}", latitude_deg=ref_lat, longitude_deg=ref_lon, strike_deg=strike, dip_deg=dip,
        rake_deg=rake, top_depth_km=max(ref_depth, 0.0), subfault_length_km=length, subfault_width_km=width,
    )
    if header is not None:  # SHYP along strike from the top edge's middle, DHYP down dip from it
        h_lon, h_lat, h_depth = (float(v) for v in frame.point(header.shyp, header.dhyp))
    else:  # the point that ruptures first
        h = int(np.argmin([p.values["TINIT"] for p in points]))
        h_lon, h_lat, h_depth = float(lon[h]), float(lat[h]), float(depth[h])
    return plane, Hypocentre(h_lat, h_lon, h_depth)


def read_srf(
    path: str | Path,
    velocity_model: VelocityModelData,
    *,
    stress_drop_bars: float = DEFAULT_STRESS_DROP_BARS,
    rupture_velocity_fraction: float = DEFAULT_RUPTURE_VELOCITY_FRACTION,
) -> SourceModel:
    """Read an SRF file (version 1.0 or 2.0) into a :class:`SourceModel`, one segment per plane,
    with a constant ``stress_drop_bars`` and rise times from the scaling where the file has no
    slip rates. Raises :class:`SourceFileError` naming the file, the line and the field."""
    path = Path(path)
    lines = _Lines(path)
    line, cells = lines.next("version")
    version = cells[0] if len(cells) == 1 else ""
    if version not in _POINT_FIELDS:
        raise SourceFileError(path, line, "version", f"expected 1.0 or 2.0, got {' '.join(cells)!r}")
    headers = _planes(lines)
    if lines.done():
        raise SourceFileError(path, lines.lines[-1][0], "POINTS", "no POINTS block")
    points_line = lines.peek()[0]
    points = _points(lines, _POINT_FIELDS[version])
    if not points:
        raise SourceFileError(path, points_line, "POINTS", "expected at least one point")
    if headers:
        expected = sum(h.nstk * h.ndip for h in headers)
        if expected != len(points):
            raise SourceFileError(path, points_line, "POINTS", f"the planes hold {expected} subfaults "
                                  f"(NSTK x NDIP) but the file has {len(points)} points")
        groups, start = [], 0
        for h in headers:
            groups.append(points[start : start + h.nstk * h.ndip])
            start += h.nstk * h.ndip
    else:
        groups = [points]
    found = [_plane_from(path, k, g, headers[k] if headers else None) for k, g in enumerate(groups)]
    planes = [p for p, _ in found]
    k = unlike_dicing(planes, rel_tol=1e-6)  # sizes are computed from LEN/NSTK: allow their rounding
    if k is not None:
        plane, first = planes[k].segment, planes[0].segment
        raise SourceFileError(path, headers[k].line, "LEN", f"plane {k + 1} has {plane.subfault_length_km:g} km x "
                              f"{plane.subfault_width_km:g} km subfaults but plane 1 has "
                              f"{first.subfault_length_km:g} km x {first.subfault_width_km:g} km; {DICED_ALIKE}")
    for p in planes[1:]:  # one size for all, as the first plane's
        p.segment = dataclasses.replace(p.segment, subfault_length_km=planes[0].segment.subfault_length_km,
                                        subfault_width_km=planes[0].segment.subfault_width_km)
    hypocentre = found[0][1]
    for h, (_, candidate) in zip(headers, found):
        if 0 <= h.shyp + h.length / 2 <= h.length and 0 <= h.dhyp <= h.width:
            hypocentre = candidate
            break
    return assemble(planes, hypocentre, velocity_model, stress_drop_bars=stress_drop_bars,
                    rupture_velocity_fraction=rupture_velocity_fraction, name=path.stem, file=path)
