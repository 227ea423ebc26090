"""What every source reader and generator returns, and where a point lies on a segment.

A segment is placed as the engine places it: by the middle of its top edge (``longitude_deg``,
``latitude_deg``), its strike (clockwise from north) and dip (down to the right of the strike),
and the depth of its top edge. Along strike, distances count from the start of the top edge
(the first column's outer edge); down dip, from the top edge. The hypocentre coordinates of a
segment (``hypocentre_along_strike_km``, ``hypocentre_down_dip_km``) are measured that way.

Positions are converted between degrees and kilometres in the engine's own flat frames
(:mod:`brantle.geometry`), so a source is read and written in the frame it is simulated in.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .. import geometry
from ..errors import SourceError
from ..model import Hypocentre, SegmentData

__all__ = [
    "SourceModel",
    "check_hypocentre",
    "hypocentre_of",
    "on_segment",
    "plane_coordinates",
]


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
    """Whether a point ``along_km`` along strike and ``down_dip_km`` down dip lies on the segment."""
    return 0.0 <= along_km <= segment.length_km and 0.0 <= down_dip_km <= segment.width_km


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
