"""Distances from a finite rupture to stations: the metrics ground-motion models take.

For every station, from a rupture of one or more planar segments:

==================  ====  ==========================================================================
column              unit  meaning
==================  ====  ==========================================================================
``rrup_km``         km    closest distance to the rupture surface (any segment)
``rjb_km``          km    closest horizontal distance to the surface projection of the rupture
                          (Joyner-Boore); 0 above the rupture
``rx_km``           km    horizontal distance from the top trace, perpendicular to its strike,
                          positive on the hanging wall (down dip of the trace)
``ry0_km``          km    horizontal distance beyond the nearer end of the top trace, measured
                          along its strike; 0 within the trace's along-strike extent
``rhypo_km``        km    straight-line distance from the hypocentre
``repi_km``         km    distance from the epicentre along the surface
``azimuth_deg``     deg   azimuth at the epicentre towards the station, clockwise from north
``back_azimuth_deg`` deg  azimuth at the station towards the epicentre, clockwise from north
==================  ====  ==========================================================================

Stations are at depth 0. A segment is given by its four corners, each (longitude, latitude,
depth_km): top edge start, top edge end (along strike), bottom end, bottom start.

Projection. Everything is computed in an azimuthal equidistant projection about the epicentre
on the WGS84 ellipsoid: a point's azimuth is that of the normal section through it (the chord
between the two points seen in the epicentre's tangent plane) and its distance is the arc of
that normal section's radius of curvature over the chord. Against the ellipsoidal geodesic,
out to 300 km, the distance is within 1e-6 of itself (under 0.3 m) and the azimuth within
0.001°. Depths are kept as they are (a flat earth below the projection, as the ground-motion
models assume).

Rx and Ry0 of a multi-segment trace. They follow the generalised coordinates (GC2) the
NGA-West2 models adopted for multi-segment ruptures (Spudich and Chiou, 2015): each segment's
top trace (projected to the surface) gives a local perpendicular coordinate t and along-strike
coordinate u; the station's T and U are their averages weighted by the integral of 1/r² along
that segment's trace, so they vary smoothly across kinks and equal the single-segment values on
a straight trace. Rx = T; Ry0 = max(0, -U, U - L) with L the trace's total length. Segments must
be given in order along strike, each one's start at (or near) the previous one's end, with
strikes that agree within 90°; the segment offsets along U are the cumulative trace lengths.

References: Spudich, P. and Chiou, B. (2015). Strike-parallel and strike-normal coordinate
system around geometrically complicated rupture traces, USGS Open-File Report 2015-1028.
"""

from __future__ import annotations

from collections import Counter
from collections.abc import Sequence
from typing import NamedTuple

import numpy as np
from numpy.typing import ArrayLike

from .geometry import fault_corners, segment_frame
from .model import Scenario

__all__ = [
    "DISTANCE_COLUMNS",
    "Rupture",
    "rupture_distances",
    "scenario_distances",
    "scenario_rupture",
    "station_positions",
]

#: The columns of :func:`rupture_distances`, in order.
DISTANCE_COLUMNS: tuple[str, ...] = ("rrup_km", "rjb_km", "rx_km", "ry0_km", "rhypo_km", "repi_km",
                    "azimuth_deg", "back_azimuth_deg")

WGS84_A_KM = 6378.137
WGS84_F = 1 / 298.257223563
WGS84_E2 = WGS84_F * (2 - WGS84_F)

_ELEMENT_BUDGET = 1 << 20  # station x segment pairs per working block


class Rupture(NamedTuple):
    """A rupture as the distance metrics need it."""

    corners: tuple[np.ndarray, ...]  #: per segment, (4, 3) rows of lon, lat, depth_km
    hypocentre: tuple[float, float, float]  #: longitude_deg, latitude_deg, depth_km


# ---------------------------------------------------------------------------------------------
# The ellipsoid and the projection


def _ecef_km(longitude_deg: ArrayLike, latitude_deg: ArrayLike) -> np.ndarray:
    """Earth-centred Cartesian coordinates (km) of points on the WGS84 ellipsoid, shape (..., 3)."""
    lon, lat = np.radians(longitude_deg), np.radians(latitude_deg)
    sin_lat, cos_lat = np.sin(lat), np.cos(lat)
    n = WGS84_A_KM / np.sqrt(1 - WGS84_E2 * sin_lat**2)  # prime vertical radius of curvature
    return np.stack([n * cos_lat * np.cos(lon), n * cos_lat * np.sin(lon), n * (1 - WGS84_E2) * sin_lat], axis=-1)


def _east_north(longitude_deg: ArrayLike, latitude_deg: ArrayLike) -> tuple[np.ndarray, np.ndarray]:
    """Unit east and north vectors of the tangent plane, shape (..., 3) each."""
    lon, lat = np.radians(longitude_deg), np.radians(latitude_deg)
    zero = np.zeros_like(lon)
    east = np.stack([-np.sin(lon), np.cos(lon), zero], axis=-1)
    north = np.stack([-np.sin(lat) * np.cos(lon), -np.sin(lat) * np.sin(lon), np.cos(lat)], axis=-1)
    return east, north


def _arc_and_azimuth(from_lon: ArrayLike, from_lat: ArrayLike, to_lon: ArrayLike, to_lat: ArrayLike
                     ) -> tuple[np.ndarray, np.ndarray]:
    """Normal-section distance (km) and azimuth (radians, clockwise from north) from one set of
    points to another (broadcast)."""
    chord = _ecef_km(to_lon, to_lat) - _ecef_km(from_lon, from_lat)
    east, north = _east_north(from_lon, from_lat)
    de, dn = (chord * east).sum(axis=-1), (chord * north).sum(axis=-1)
    azimuth = np.arctan2(de, dn)
    # Radius of curvature of the normal section in this azimuth (Euler's theorem).
    sin_lat2 = np.sin(np.radians(from_lat)) ** 2
    w = 1 - WGS84_E2 * sin_lat2
    meridian = WGS84_A_KM * (1 - WGS84_E2) / w**1.5
    prime = WGS84_A_KM / np.sqrt(w)
    radius = 1 / (np.cos(azimuth) ** 2 / meridian + np.sin(azimuth) ** 2 / prime)
    c = np.linalg.norm(chord, axis=-1)
    arc = 2 * radius * np.arcsin(np.minimum(c / (2 * radius), 1.0))
    return arc, azimuth


def _project(origin_lon: float, origin_lat: float, longitude_deg: np.ndarray, latitude_deg: np.ndarray
             ) -> np.ndarray:
    """Azimuthal equidistant (x east, y north) in km about the origin, shape (..., 2)."""
    arc, azimuth = _arc_and_azimuth(np.float64(origin_lon), np.float64(origin_lat),
                                    np.asarray(longitude_deg, float), np.asarray(latitude_deg, float))
    return np.stack([arc * np.sin(azimuth), arc * np.cos(azimuth)], axis=-1)


# ---------------------------------------------------------------------------------------------
# The scenario's rupture


def scenario_rupture(scenario: Scenario) -> Rupture:
    """The corners of every segment and the hypocentre of a scenario, placed as the engine
    places its subfaults (:mod:`brantle.geometry`).

    The hypocentre is that of the first segment whose own hypocentre lies on it (within its
    length and width); when none does, the first segment's (extended off its plane).
    """
    corners = tuple(fault_corners(s).astype(float) for s in scenario.segments)
    chosen = scenario.segments[0]
    for s in scenario.segments:
        length = s.along_strike_count * s.subfault_length_km
        width = s.down_dip_count * s.subfault_width_km
        if 0 <= s.hypocentre_along_strike_km <= length and 0 <= s.hypocentre_down_dip_km <= width:
            chosen = s
            break
    lon, lat, depth = segment_frame(chosen).point(chosen.hypocentre_along_strike_km, chosen.hypocentre_down_dip_km)
    return Rupture(corners, (float(lon), float(lat), float(depth)))


# ---------------------------------------------------------------------------------------------
# Distances in the projected frame


def _point_segment_km(d: np.ndarray, edge: np.ndarray) -> np.ndarray:
    """Distance from points d (relative to the segment's start) to segments ``edge`` (start to
    start + edge), broadcast over the leading axes, vectors last."""
    length2 = (edge * edge).sum(axis=-1)
    with np.errstate(invalid="ignore", divide="ignore"):
        s = np.where(length2 > 0, (d * edge).sum(axis=-1) / length2, 0.0)
    s = np.clip(s, 0.0, 1.0)
    return np.linalg.norm(d - s[..., None] * edge, axis=-1)


def _parallelogram_km(points: np.ndarray, origin: np.ndarray, u: np.ndarray, v: np.ndarray) -> np.ndarray:
    """Distance from points (n, k) to parallelograms origin + s·u + t·v, s, t in [0, 1], given
    as (m, k) arrays; returns (n, m). A degenerate parallelogram (u and v parallel, as the
    surface projection of a vertical fault) reduces to its edges."""
    d = points[:, None, :] - origin[None, :, :]
    uu, vv, uv = (u * u).sum(-1), (v * v).sum(-1), (u * v).sum(-1)
    du, dv = (d * u).sum(-1), (d * v).sum(-1)
    det = uu * vv - uv * uv
    flat = det <= 1e-12 * np.maximum(uu * vv, 1e-300)
    with np.errstate(invalid="ignore", divide="ignore"):
        s = np.where(flat, -1.0, (vv * du - uv * dv) / det)
        t = np.where(flat, -1.0, (uu * dv - uv * du) / det)
    inside = (s >= 0) & (s <= 1) & (t >= 0) & (t <= 1)
    normal = np.linalg.norm(d - s[..., None] * u - t[..., None] * v, axis=-1)
    edges = np.minimum.reduce([
        _point_segment_km(d, u),
        _point_segment_km(d, v),
        _point_segment_km(d - u, v),
        _point_segment_km(d - v, u),
    ])
    return np.where(inside, np.minimum(normal, edges), edges)


def _gc2(points: np.ndarray, starts: np.ndarray, ends: np.ndarray) -> tuple[np.ndarray, np.ndarray, float]:
    """Generalised coordinates T and U (km) of surface points (n, 2) about a trace of segments
    starts[i] -> ends[i] (m, 2), and the trace length. T is positive to the right of strike."""
    strike = ends - starts
    length = np.linalg.norm(strike, axis=-1)
    unit = strike / length[:, None]
    right = np.stack([unit[:, 1], -unit[:, 0]], axis=-1)  # strike turned 90° clockwise
    offset = np.concatenate([[0.0], np.cumsum(length)[:-1]])
    d = points[:, None, :] - starts[None, :, :]
    t = (d * right).sum(-1)
    u = (d * unit).sum(-1)
    scale = 1e-9 * max(1.0, float(length.sum()))
    near_line = np.abs(t) < scale
    with np.errstate(invalid="ignore", divide="ignore"):
        # ∫ ds / r² along the segment: r² = t² + (u - s)², s from 0 to the length.
        weight = np.where(
            near_line,
            1 / (u - length) - 1 / u,
            (np.arctan((length - u) / t) - np.arctan(-u / t)) / t,
        )
    on_trace = near_line & (u >= -scale) & (u <= length + scale)
    hit = on_trace.any(axis=1)
    total = weight.sum(axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        big_t = (weight * t).sum(axis=1) / total
        big_u = (weight * (u + offset)).sum(axis=1) / total
    if hit.any():  # on the trace: T = 0 and U is the position along it
        first = on_trace[hit].argmax(axis=1)
        rows = np.flatnonzero(hit)
        big_t[rows] = 0.0
        big_u[rows] = np.clip(u[rows, first], 0, length[first]) + offset[first]
    return big_t, big_u, float(length.sum())


def _check_corners(corners: Sequence[np.ndarray]) -> list[np.ndarray]:
    out = []
    for k, c in enumerate(corners):
        c = np.asarray(c, dtype=float)
        if c.shape != (4, 3) or not np.isfinite(c).all():
            raise ValueError(
                f"segment {k + 1}: corners must be a finite (4, 3) array of longitude, latitude and"
                f" depth_km for top start, top end, bottom end, bottom start; got shape {c.shape}"
            )
        out.append(c)
    if not out:
        raise ValueError("need at least one segment's corners")
    return out


def _check_top_edges(corners_km: np.ndarray) -> None:
    """Refuse a segment whose top edge has no length: it has no strike, and Rx and Ry0 (the
    coordinates along and across the trace) would be NaN."""
    length_km = np.linalg.norm(corners_km[:, 1, :2] - corners_km[:, 0, :2], axis=-1)
    short = np.flatnonzero(length_km < 1e-9)
    if short.size:
        raise ValueError(f"segment {int(short[0]) + 1}: its top edge starts where it ends; expected the top edge"
                         " start and end (the first two corners) at different positions, along strike")


def rupture_distances(
    corners: Sequence[np.ndarray],
    hypocentre: Sequence[float],
    longitude_deg: np.ndarray,
    latitude_deg: np.ndarray,
) -> np.ndarray:
    """Distance metrics of stations from a rupture of planar segments.

    Parameters
    ----------
    corners : sequence of arrays, shape (4, 3)
        Per segment, the fault-plane corners as (longitude_deg, latitude_deg, depth_km): top edge
        start, top edge end (along strike), bottom end, bottom start. Segments in order along
        strike.
    hypocentre : (longitude_deg, latitude_deg, depth_km)
    longitude_deg, latitude_deg : arrays, shape (n_station,)
        Station positions (at the surface).

    Returns
    -------
    structured array, shape (n_station,)
        The fields of :data:`DISTANCE_COLUMNS` (km and degrees).
    """
    planes = _check_corners(corners)
    hypo = np.asarray(hypocentre, dtype=float).reshape(-1)
    if hypo.size != 3 or not np.isfinite(hypo).all():
        raise ValueError(f"hypocentre must be finite (longitude_deg, latitude_deg, depth_km); got {hypocentre!r}")
    lon = np.asarray(longitude_deg, dtype=float).reshape(-1)
    lat = np.asarray(latitude_deg, dtype=float).reshape(-1)
    if lon.shape != lat.shape:
        raise ValueError(f"need one longitude per latitude: {lon.size} longitudes, {lat.size} latitudes")
    if not (np.isfinite(lon).all() and np.isfinite(lat).all() and (np.abs(lat) <= 90).all()):
        raise ValueError("station longitudes and latitudes must be finite, latitudes within ±90°")
    epi_lon, epi_lat, hypo_depth = hypo

    c = np.stack(planes)  # (m, 4, 3)
    xy = _project(epi_lon, epi_lat, c[..., 0], c[..., 1])
    c3 = np.concatenate([xy, c[..., 2:3]], axis=-1)  # x east, y north, z down (km)
    _check_top_edges(c3)
    origin, u, v = c3[:, 0], c3[:, 1] - c3[:, 0], c3[:, 3] - c3[:, 0]
    flat = lambda a: np.concatenate([a[:, :2], np.zeros((a.shape[0], 1))], axis=-1)  # noqa: E731

    out = np.empty(lon.size, dtype=[(name, "f8") for name in DISTANCE_COLUMNS])
    step = max(1, _ELEMENT_BUDGET // len(planes))
    for start in range(0, lon.size, step):
        part = slice(start, start + step)
        arc, azimuth = _arc_and_azimuth(np.float64(epi_lon), np.float64(epi_lat), lon[part], lat[part])
        _, back = _arc_and_azimuth(lon[part], lat[part], np.float64(epi_lon), np.float64(epi_lat))
        p2 = np.stack([arc * np.sin(azimuth), arc * np.cos(azimuth)], axis=-1)
        p3 = np.concatenate([p2, np.zeros((p2.shape[0], 1))], axis=-1)
        out["rrup_km"][part] = _parallelogram_km(p3, origin, u, v).min(axis=1)
        out["rjb_km"][part] = _parallelogram_km(p3, flat(origin), flat(u), flat(v)).min(axis=1)
        t, along, length = _gc2(p2, c3[:, 0, :2], c3[:, 1, :2])
        out["rx_km"][part] = t
        out["ry0_km"][part] = np.maximum.reduce([np.zeros_like(along), -along, along - length])
        out["repi_km"][part] = arc
        out["rhypo_km"][part] = np.hypot(arc, hypo_depth)
        out["azimuth_deg"][part] = _degrees_from_north(azimuth)
        out["back_azimuth_deg"][part] = _degrees_from_north(back)
    return out


def _degrees_from_north(azimuth: np.ndarray) -> np.ndarray:
    """An azimuth in radians as degrees in [0, 360): a station due north whose azimuth comes
    out a rounding error below zero is at 0°, not at 360° (``-1e-17 % 360`` is 360.0)."""
    degrees = np.degrees(azimuth) % 360.0
    return np.where(degrees >= 360.0, 0.0, degrees)


def scenario_distances(scenario: Scenario, longitude_deg: np.ndarray | None = None,
                       latitude_deg: np.ndarray | None = None) -> np.ndarray:
    """:func:`rupture_distances` of a scenario's rupture at its stations (or at the given
    positions: both, or neither)."""
    if (longitude_deg is None) != (latitude_deg is None):
        given, lacking = ("longitude_deg", "latitude_deg") if latitude_deg is None else ("latitude_deg", "longitude_deg")
        raise ValueError(f"{given} was given without {lacking}; give both for other positions, or neither for the "
                         "scenario's stations")
    if longitude_deg is None or latitude_deg is None:
        longitude_deg = np.array([s.longitude_deg for s in scenario.stations], dtype=float)
        latitude_deg = np.array([s.latitude_deg for s in scenario.stations], dtype=float)
    corners, hypocentre = scenario_rupture(scenario)
    return rupture_distances(corners, hypocentre, longitude_deg, latitude_deg)


def station_positions(scenario: Scenario, names: Sequence[str]) -> tuple[np.ndarray, np.ndarray]:
    """Longitude and latitude of each named station of a scenario, in the order of ``names``
    (a name may repeat, as for realisations of one station)."""
    where = {s.name: (s.longitude_deg, s.latitude_deg) for s in scenario.stations}
    if len(where) != len(scenario.stations):  # a name would stand for whichever station came last
        twice = next(name for name, count in Counter(s.name for s in scenario.stations).items() if count > 1)
        raise ValueError(f"the scenario names two stations {twice!r}; expected every station's name once")
    missing = [n for n in names if n not in where]
    if missing:
        raise ValueError(f"the scenario has no station named {missing[0]!r} (the intensity table and the"
                         f" scenario's station list disagree; {len(missing)} names missing)")
    positions = np.array([where[n] for n in names], dtype=float).reshape(-1, 2)
    return positions[:, 0], positions[:, 1]
