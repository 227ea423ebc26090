"""From segments as a reader or generator found them to a complete :class:`SourceModel`: the
hypocentre in every segment's own coordinates, a constant stress drop, and rupture and rise times
where the source gave none."""

from __future__ import annotations

import dataclasses
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from ..model import Hypocentre, SegmentData, VelocityModelData
from .moment import total_moment_dyn_cm
from .source_model import SourceModel, plane_coordinates
from .timing import rise_times_s, rupture_times_s

__all__ = ["DEFAULT_RUPTURE_VELOCITY_FRACTION", "DEFAULT_STRESS_DROP_BARS", "Plane", "assemble"]

DEFAULT_STRESS_DROP_BARS = 50.0
DEFAULT_RUPTURE_VELOCITY_FRACTION = 0.8


@dataclass
class Plane:
    """One segment as read: placement, subfault size and grids ``(down_dip, along_strike)``;
    a time grid left as None is computed."""

    name: str
    latitude_deg: float
    longitude_deg: float
    strike_deg: float
    dip_deg: float
    rake_deg: float
    top_depth_km: float
    subfault_length_km: float
    subfault_width_km: float
    slip_cm: np.ndarray
    rake_grid_deg: np.ndarray
    rupture_time_s: np.ndarray | None = None
    rise_time_s: np.ndarray | None = None


def _frozen(values) -> np.ndarray:
    array = np.array(values, dtype=np.float32)
    array.flags.writeable = False
    return array


def assemble(
    planes: Sequence[Plane],
    hypocentre: Hypocentre,
    velocity_model: VelocityModelData,
    *,
    stress_drop_bars: float = DEFAULT_STRESS_DROP_BARS,
    rupture_velocity_fraction: float = DEFAULT_RUPTURE_VELOCITY_FRACTION,
    name: str = "",
    file: Path | None = None,
    header_magnitude: float | None = None,
) -> SourceModel:
    segments = []
    for p in planes:
        zeros = np.zeros_like(p.slip_cm, dtype=np.float32)
        segment = SegmentData(
            name=p.name, longitude_deg=float(p.longitude_deg), latitude_deg=float(p.latitude_deg),
            strike_deg=float(p.strike_deg), dip_deg=float(p.dip_deg), rake_deg=float(p.rake_deg),
            top_depth_km=float(p.top_depth_km), subfault_length_km=float(p.subfault_length_km),
            subfault_width_km=float(p.subfault_width_km), hypocentre_along_strike_km=0.0, hypocentre_down_dip_km=0.0,
            slip=_frozen(p.slip_cm), rise_time_s=_frozen(zeros), rupture_time_s=_frozen(zeros),
            stress_drop_bars=_frozen(np.full_like(zeros, stress_drop_bars)),
        )
        along, down, _ = plane_coordinates(segment, hypocentre.latitude_deg, hypocentre.longitude_deg, hypocentre.depth_km)
        segments.append(dataclasses.replace(segment, hypocentre_along_strike_km=round(float(along), 4),
                                            hypocentre_down_dip_km=round(float(down), 4)))
    derived = []
    rupture = [p.rupture_time_s for p in planes]
    if any(r is None for r in rupture):
        derived.append("rupture_time_s")
        front = rupture_times_s(segments, hypocentre, velocity_model, rupture_velocity_fraction)
        rupture = [f if r is None else r for r, f in zip(rupture, front)]
    rise = [p.rise_time_s for p in planes]
    if any(r is None for r in rise):
        derived.append("rise_time_s")
        scaled = rise_times_s([s.slip for s in segments], total_moment_dyn_cm(segments, velocity_model))
        rise = [f if r is None else r for r, f in zip(rise, scaled)]
    segments = [dataclasses.replace(s, rupture_time_s=_frozen(t), rise_time_s=_frozen(r))
                for s, t, r in zip(segments, rupture, rise)]
    return SourceModel(
        segments=tuple(segments), hypocentre=hypocentre, rake_deg=tuple(_frozen(p.rake_grid_deg) for p in planes),
        name=name, file=file, header_magnitude=header_magnitude, derived=tuple(derived),
    )
