"""Source geometry as the engine sees it: subfault centres, each segment's local frame and
fault-plane corners, and distances from the rupture to stations.

Every number here is the engine's own: a segment is laid out in a flat local frame around its
reference point (the middle of its top edge), with kilometres per degree east and north taken
from WGS84 geodesics at the reference point's latitude, and distances and azimuths to stations
are WGS84 geodesics (Karney's algorithm), all in single precision as the engine computes them.
So the rupture distance written beside a record is the distance the record was simulated at.

A segment is anything with the attributes of :class:`brantle.scenario.SegmentData` (the
scalars and a ``slip`` grid shaped (down dip, along strike)).

References: Karney, C. F. F. (2013), Algorithms for geodesics, J. Geodesy 87, 43-55.
"""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass, replace
from types import SimpleNamespace
from typing import Any, NamedTuple

import numpy as np

from . import _geometry
from .model import Scenario

__all__ = [
    "SubfaultRays",
    "distance_azimuth",
    "fault_corners",
    "plane_frame",
    "rupture_distance_km",
    "segment_frame",
    "subfault_centres",
    "subfault_rays",
]

_F32 = np.float32
_BLOCK_ENTRIES = 1 << 20  # (station, subfault) entries per block: 4 MB per float32 temporary


@dataclass(frozen=True)
class SegmentFrame:
    """The flat local frame of one segment, in single precision as the engine uses it.

    ``x`` points east and ``y`` north, in km, from the segment's reference point ``origin``
    (the middle of its top edge); a point (x, y) lies at longitude ``origin_lon + x /
    km_per_deg_east`` and latitude ``y / km_per_deg_north + origin_lat``. Along strike is
    (``strike_east``, ``strike_north``) = (sin strike, cos strike); the horizontal direction
    down dip, to the right of the strike, is (cos strike, -sin strike); a point ``d`` km down
    dip lies ``d * sin_dip`` km below the top edge and ``d * cos_dip`` km out from it.
    """

    origin_lat_deg: np.float32
    origin_lon_deg: np.float32
    km_per_deg_east: np.float32
    km_per_deg_north: np.float32
    strike_east: np.float32
    strike_north: np.float32
    sin_dip: np.float32
    cos_dip: np.float32
    top_depth_km: np.float32
    along_strike_offset_km: np.float32  # from the start of the top edge to the origin
    subfault_length_km: np.float32
    subfault_width_km: np.float32
    along_strike_count: int
    down_dip_count: int

    @property
    def length_km(self) -> np.float32:
        """Along-strike length of the segment."""
        return _F32(self.along_strike_count) * self.subfault_length_km

    @property
    def width_km(self) -> np.float32:
        """Down-dip width of the segment."""
        return _F32(self.down_dip_count) * self.subfault_width_km

    def point(self, along_km: Any, down_dip_km: Any,
              off_plane_km: Any = None) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """(longitude_deg, latitude_deg, depth_km) of points on the fault plane, ``along_km``
        along strike from the start of the top edge and ``down_dip_km`` down dip from it
        (float32 arrays, broadcast together); with ``off_plane_km``, that far off the plane as
        :meth:`plane_coordinates` measures it, which makes this its inverse everywhere."""
        along, down_dip = np.broadcast_arrays(np.asarray(along_km, dtype=_F32), np.asarray(down_dip_km, dtype=_F32))
        along = along - self.along_strike_offset_km
        depth = self.sin_dip * down_dip + self.top_depth_km
        out = down_dip * self.cos_dip  # horizontal distance down dip
        if off_plane_km is not None:
            # The normal, up on the hanging-wall side, is (sin dip, -cos dip) in (out, down).
            off = np.asarray(off_plane_km, dtype=_F32)
            depth = depth - off * self.cos_dip
            out = out + off * self.sin_dip
        east = along * self.strike_east + self.strike_north * out
        north = self.strike_north * along - out * self.strike_east
        return self.to_lonlat(east, north) + (depth,)

    def to_lonlat(self, east_km: Any, north_km: Any) -> tuple[np.ndarray, np.ndarray]:
        """(longitude_deg, latitude_deg) of points ``east_km`` east and ``north_km`` north of
        the origin (float32)."""
        east = np.asarray(east_km, dtype=_F32)
        north = np.asarray(north_km, dtype=_F32)
        return self.origin_lon_deg + east / self.km_per_deg_east, north / self.km_per_deg_north + self.origin_lat_deg

    def to_km(self, longitude_deg: Any, latitude_deg: Any) -> tuple[np.ndarray, np.ndarray]:
        """(east_km, north_km) of points from the origin: the inverse of :meth:`to_lonlat`, in
        double precision on the frame's single-precision constants."""
        lon = np.asarray(longitude_deg, dtype=np.float64) - np.float64(self.origin_lon_deg)
        lon = (lon + 180.0) % 360.0 - 180.0  # across the antimeridian
        lat = np.asarray(latitude_deg, dtype=np.float64) - np.float64(self.origin_lat_deg)
        return lon * np.float64(self.km_per_deg_east), lat * np.float64(self.km_per_deg_north)

    def plane_coordinates(self, longitude_deg: Any, latitude_deg: Any,
                          depth_km: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """(along_km, down_dip_km, off_plane_km) of points: along strike from the start of the
        top edge and down dip from it, as :meth:`point` takes them, and the distance off the
        plane (positive above it, on the hanging-wall side; for a vertical plane, to the right
        of the strike); float64. On the plane, the inverse of :meth:`point`."""
        east, north = self.to_km(longitude_deg, latitude_deg)
        se, sn = np.float64(self.strike_east), np.float64(self.strike_north)
        sin_dip, cos_dip = np.float64(self.sin_dip), np.float64(self.cos_dip)
        along = east * se + north * sn + np.float64(self.along_strike_offset_km)
        out = east * sn - north * se  # horizontal, down dip
        below = np.asarray(depth_km, dtype=np.float64) - np.float64(self.top_depth_km)
        return along, out * cos_dip + below * sin_dip, out * sin_dip - below * cos_dip


class SubfaultRays(NamedTuple):
    """Straight lines from subfault centres to stations, float32, each shaped (n_station,
    down_dip, along_strike)."""

    slant_km: np.ndarray  # from the centre to the station: sqrt(horiz^2 + depth^2)
    horiz_km: np.ndarray  # geodesic distance from the centre's surface point to the station
    azimuth_rad: np.ndarray  # at the centre, towards the station, clockwise from north
    takeoff_rad: np.ndarray  # from the downward vertical; pi is straight up


def _within_poles(latitude_deg: np.ndarray, what: str) -> np.ndarray:
    """``latitude_deg``, refused if any lies beyond a pole: the geodesic solver would return
    NaN for it, which reads as a missing value rather than a mistake. NaN passes (and gives NaN)."""
    beyond = np.abs(latitude_deg) > 90.0  # NaN compares false
    if np.any(beyond):
        raise ValueError(f"{what} must lie within -90 to 90 degrees; got {np.asarray(latitude_deg)[beyond].flat[0]:g}")
    return latitude_deg


def _segment_tuple(segment: Any) -> tuple:
    along_strike_count, down_dip_count = (int(n) for n in reversed(np.shape(segment.slip)))
    _within_poles(np.asarray(segment.latitude_deg, dtype=_F32), "the segment's latitude_deg")
    return (
        float(segment.longitude_deg),
        float(segment.latitude_deg),
        along_strike_count,
        down_dip_count,
        float(segment.subfault_length_km),
        float(segment.subfault_width_km),
        float(segment.strike_deg),
        float(segment.dip_deg),
        float(segment.top_depth_km),
    )


def segment_frame(segment: Any) -> SegmentFrame:
    """The local frame the engine lays ``segment`` out in."""
    values = _segment_tuple(segment)
    offset, east, north, sin_strike, cos_strike, sin_dip, cos_dip = _geometry.segment_frame(values)
    lon, lat, n_as, n_dd, length, width, _, _, top = values
    return SegmentFrame(
        origin_lat_deg=_F32(lat),
        origin_lon_deg=_F32(lon),
        km_per_deg_east=_F32(east),
        km_per_deg_north=_F32(north),
        strike_east=_F32(sin_strike),
        strike_north=_F32(cos_strike),
        sin_dip=_F32(sin_dip),
        cos_dip=_F32(cos_dip),
        top_depth_km=_F32(top),
        along_strike_offset_km=_F32(offset),
        subfault_length_km=_F32(length),
        subfault_width_km=_F32(width),
        along_strike_count=n_as,
        down_dip_count=n_dd,
    )


def plane_frame(longitude_deg: float, latitude_deg: float, strike_deg: float = 0.0, dip_deg: float = 90.0,
                top_depth_km: float = 0.0) -> SegmentFrame:
    """The frame of a plane through a point, for a segment not yet built (a slip model being
    read or generated): the point, at ``top_depth_km``, is the start of the plane's top edge
    (so along-strike and down-dip distances count from it) and the origin of east and north;
    the kilometres per degree are the engine's at the point's latitude. The plane has no
    subfaults yet (``length_km`` and ``width_km`` are 0). With the default strike and dip it
    serves as the plain east-north frame about a point."""
    # A one-subfault segment at the point gives the engine's own constants for its latitude.
    stand_in = SimpleNamespace(longitude_deg=longitude_deg, latitude_deg=latitude_deg, strike_deg=strike_deg,
                               dip_deg=dip_deg, top_depth_km=top_depth_km, subfault_length_km=1.0,
                               subfault_width_km=1.0, slip=np.empty((1, 1), dtype=_F32))
    return replace(segment_frame(stand_in), along_strike_offset_km=_F32(0.0), subfault_length_km=_F32(0.0),
                   subfault_width_km=_F32(0.0), along_strike_count=0, down_dip_count=0)


def segment_frames(segments: Iterable[Any]) -> list[SegmentFrame]:
    """:func:`segment_frame` of each segment."""
    return [segment_frame(s) for s in segments]


def subfault_centres(segment: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(longitude_deg, latitude_deg, depth_km) of every subfault centre, float32 arrays shaped
    (down_dip, along_strike) like the segment's grids."""
    frame = segment_frame(segment)
    length, width = frame.subfault_length_km, frame.subfault_width_km
    # Centres as the engine places them: (i - 0.5) lengths along strike, r widths plus a half
    # down dip, each product and sum rounded to single precision.
    along = (np.arange(1, frame.along_strike_count + 1, dtype=_F32) - _F32(0.5)) * length
    down_dip = np.arange(frame.down_dip_count, dtype=_F32) * width + _F32(0.5) * width
    return frame.point(along[None, :], down_dip[:, None])


def fault_corners(segment: Any) -> np.ndarray:
    """The four corners of the segment's fault plane as rows (longitude_deg, latitude_deg,
    depth_km), float32: the start and the end of the top edge along strike, then the end and
    the start of the bottom edge (a closed outline in that order)."""
    frame = segment_frame(segment)
    along = np.array([0, frame.length_km, frame.length_km, 0], dtype=_F32)
    down_dip = np.array([0, 0, frame.width_km, frame.width_km], dtype=_F32)
    return np.column_stack(frame.point(along, down_dip))


def distance_azimuth(lat1_deg: Any, lon1_deg: Any, lat2_deg: Any, lon2_deg: Any) -> tuple[np.ndarray, np.ndarray]:
    """WGS84 geodesic distance (km) and forward azimuth at point 1 (degrees clockwise from
    north, in [0, 360)) from each point 1 to each point 2; inputs are broadcast together and
    rounded to float32, results are float32. A NaN input gives NaN; a latitude beyond ±90° is
    refused (ValueError)."""
    arrays = np.broadcast_arrays(*(np.asarray(a, dtype=_F32) for a in (lat1_deg, lon1_deg, lat2_deg, lon2_deg)))
    _within_poles(arrays[0], "lat1_deg")
    _within_poles(arrays[2], "lat2_deg")
    shape = arrays[0].shape
    flat = [np.ascontiguousarray(a.reshape(-1)) for a in arrays]
    km = np.empty(flat[0].size, dtype=_F32)
    azimuth_deg = np.empty_like(km)
    _geometry.distance_azimuth(*flat, km, azimuth_deg)
    return km.reshape(shape), azimuth_deg.reshape(shape)


def _stations(latitude_deg: Any, longitude_deg: Any) -> tuple[np.ndarray, np.ndarray]:
    # Rounded to float32, as run_stations receives them.
    latitude = np.ascontiguousarray(np.asarray(latitude_deg, dtype=_F32).reshape(-1))
    longitude = np.ascontiguousarray(np.asarray(longitude_deg, dtype=_F32).reshape(-1))
    if latitude.shape != longitude.shape:
        raise ValueError(f"need one longitude per latitude; got {latitude.size} latitudes and {longitude.size} longitudes")
    return _within_poles(latitude, "station latitudes"), longitude


def subfault_rays(segment: Any, latitude_deg: Any, longitude_deg: Any) -> SubfaultRays:
    """The engine's straight-line rays from every subfault centre of ``segment`` to each
    station (see :class:`SubfaultRays`)."""
    latitude, longitude = _stations(latitude_deg, longitude_deg)
    values = _segment_tuple(segment)
    shape = (latitude.size, values[3], values[2])
    rays = SubfaultRays(*(np.empty(shape, dtype=_F32) for _ in SubfaultRays._fields))
    _geometry.subfault_rays(values, latitude, longitude, *rays)
    return rays


def rupture_distance_km(scenario: Scenario, latitude_deg: np.ndarray, longitude_deg: np.ndarray) -> np.ndarray:
    """Distance from each station to the nearest subfault centre, in km (a rupture distance)."""
    latitude, longitude = _stations(latitude_deg, longitude_deg)
    nearest = np.full(latitude.size, np.inf, dtype=_F32)
    for segment in scenario.segments:
        step = max(1, _BLOCK_ENTRIES // max(1, np.size(segment.slip)))  # stations per block
        for start in range(0, latitude.size, step):
            block = slice(start, start + step)
            slant = subfault_rays(segment, latitude[block], longitude[block]).slant_km
            np.minimum(nearest[block], slant.reshape(slant.shape[0], -1).min(axis=1), out=nearest[block])
    return nearest.astype(np.float64)
