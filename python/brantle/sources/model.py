"""What every source reader and generator returns, its errors, and the geometry of a segment.

A segment is placed as the engine places it: by the middle of its top edge (``longitude_deg``,
``latitude_deg``), its strike (clockwise from north) and dip (down to the right of the strike),
and the depth of its top edge. Along strike, distances count from the start of the top edge
(the first column's outer edge); down dip, from the top edge. The hypocentre coordinates of a
segment (``hypocentre_along_strike_km``, ``hypocentre_down_dip_km``) are measured that way.

Positions are converted between degrees and kilometres on a local flat earth with the WGS84
lengths of one degree at a reference latitude, good to well under 100 m over a fault.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from pathlib import Path
from typing import Sequence

import numpy as np

from .. import geometry
from ..scenario import ScenarioError, SegmentData

__all__ = [
    "Hypocentre",
    "LocalFrame",
    "SourceError",
    "SourceFileError",
    "SourceModel",
    "check_hypocentre",
    "hypocentre_of",
    "km_per_degree",
    "on_segment",
    "plane_axes",
    "plane_coordinates",
    "segment_frame",
    "subfault_centres",
]

_WGS84_A_KM = 6378.137
_WGS84_E2 = 6.69437999014e-3


class SourceError(ScenarioError):
    """A source that cannot be used as it stands; the message says what was found and expected."""


class SourceFileError(SourceError):
    """A slip-model file that cannot be read; the message names the file, the line and the field."""

    def __init__(self, file: str | Path, line: int | None, field: str, message: str) -> None:
        where = f"{file}, line {line}" if line is not None else f"{file}"
        super().__init__(f"{where}, {field}: {message}")


@dataclass(frozen=True)
class Hypocentre:
    latitude_deg: float
    longitude_deg: float
    depth_km: float


@dataclass(frozen=True, eq=False)
class SourceModel:
    """A source ready to become scenario segments.

    ``rake_deg`` holds the rake of every subfault (grids like the segments'); each segment's
    own ``rake_deg`` is the one the engine uses. ``derived`` names the grids that were computed
    rather than read (``rupture_time_s``, ``rise_time_s``). ``header_magnitude`` is the Mw a
    file states, computed with its authors' rigidity."""

    segments: tuple[SegmentData, ...]
    hypocentre: Hypocentre
    rake_deg: tuple[np.ndarray, ...]
    name: str = ""
    file: Path | None = None
    header_magnitude: float | None = None
    derived: tuple[str, ...] = ()


def km_per_degree(latitude_deg: float) -> tuple[float, float]:
    """Kilometres per degree of longitude (east) and of latitude (north) on the WGS84 ellipsoid."""
    phi = math.radians(latitude_deg)
    w = 1.0 - _WGS84_E2 * math.sin(phi) ** 2
    east = math.radians(1.0) * _WGS84_A_KM * math.cos(phi) / math.sqrt(w)
    north = math.radians(1.0) * _WGS84_A_KM * (1.0 - _WGS84_E2) / w**1.5
    return east, north


class LocalFrame:
    """East and north kilometres around a reference point, on a local flat earth."""

    def __init__(self, latitude_deg: float, longitude_deg: float) -> None:
        self.latitude_deg, self.longitude_deg = latitude_deg, longitude_deg
        self.km_east, self.km_north = km_per_degree(latitude_deg)

    def to_km(self, latitude_deg, longitude_deg):
        lon = (np.asarray(longitude_deg, dtype=float) - self.longitude_deg + 180.0) % 360.0 - 180.0
        return lon * self.km_east, (np.asarray(latitude_deg, dtype=float) - self.latitude_deg) * self.km_north

    def to_degrees(self, east_km, north_km):
        """(latitude, longitude) of an offset in km."""
        return (self.latitude_deg + np.asarray(north_km) / self.km_north,
                self.longitude_deg + np.asarray(east_km) / self.km_east)


def plane_axes(strike_deg: float, dip_deg: float) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Unit vectors along strike, down dip and normal to the plane, as (east, north, down)."""
    s, d = math.radians(strike_deg), math.radians(dip_deg)
    along = np.array([math.sin(s), math.cos(s), 0.0])
    down = np.array([math.cos(d) * math.cos(s), -math.cos(d) * math.sin(s), math.sin(d)])
    return along, down, np.cross(along, down)


def segment_frame(segment: SegmentData) -> tuple[LocalFrame, np.ndarray, np.ndarray, np.ndarray]:
    """The frame around a segment's reference point and the 3-D position (east, north, depth in
    km) of the start of its top edge, with its along-strike and down-dip unit vectors."""
    frame = LocalFrame(segment.latitude_deg, segment.longitude_deg)
    along, down, _ = plane_axes(segment.strike_deg, segment.dip_deg)
    half = segment.along_strike_count * segment.subfault_length_km / 2
    start = np.array([0.0, 0.0, segment.top_depth_km]) - half * along
    return frame, start, along, down


def subfault_centres(segment: SegmentData) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Latitude, longitude and depth (km) of every subfault centre, grid-shaped."""
    frame, start, along, down = segment_frame(segment)
    a = (np.arange(segment.along_strike_count) + 0.5) * segment.subfault_length_km
    d = (np.arange(segment.down_dip_count) + 0.5) * segment.subfault_width_km
    aa, dd = np.meshgrid(a, d)
    points = start + aa[..., None] * along + dd[..., None] * down
    lat, lon = frame.to_degrees(points[..., 0], points[..., 1])
    return lat, lon, points[..., 2]


def plane_coordinates(segment: SegmentData, latitude_deg, longitude_deg, depth_km):
    """Along strike from the start of the top edge, down dip from the top edge and off the plane
    (positive above it, on the hanging-wall side), in km, of points given by latitude,
    longitude and depth, in the frame the engine lays the segment out in."""
    return geometry.segment_frame(segment).plane_coordinates(longitude_deg, latitude_deg, depth_km)


def hypocentre_of(segment: SegmentData) -> Hypocentre:
    """Latitude, longitude and depth of the point a segment's hypocentre coordinates name, placed
    as the engine places its subfaults."""
    lon, lat, depth = geometry.segment_frame(segment).point(segment.hypocentre_along_strike_km,
                                                            segment.hypocentre_down_dip_km)
    return Hypocentre(float(lat), float(lon), float(depth))


def on_segment(segment: SegmentData, along_km: float, down_dip_km: float) -> bool:
    length = segment.along_strike_count * segment.subfault_length_km
    width = segment.down_dip_count * segment.subfault_width_km
    return 0.0 <= along_km <= length and 0.0 <= down_dip_km <= width


def check_hypocentre(segments: Sequence[SegmentData], where: str) -> int:
    """Index of the first segment whose hypocentre coordinates fall on it; a hypocentre off every
    segment is refused with a message giving where it lies."""
    for k, s in enumerate(segments):
        if on_segment(s, s.hypocentre_along_strike_km, s.hypocentre_down_dip_km):
            return k
    s = segments[0]
    length = s.along_strike_count * s.subfault_length_km
    width = s.down_dip_count * s.subfault_width_km
    raise SourceError(
        f"{where}: the hypocentre lies outside every segment: on the first it is at "
        f"{s.hypocentre_along_strike_km:g} km along strike and {s.hypocentre_down_dip_km:g} km down dip, "
        f"but that segment spans 0 to {length:g} km along strike (from the start of its top edge) "
        f"and 0 to {width:g} km down dip (from its top edge)"
    )
