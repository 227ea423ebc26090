"""From segments as a reader or generator found them to a complete :class:`SourceModel`: the
hypocentre in every segment's own coordinates, a constant stress drop, and rupture and rise times
where the source gave none."""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from ..errors import SourceError
from ..model import Hypocentre, SegmentData, VelocityModelData
from .moment import total_moment_dyn_cm
from .source_model import SourceModel, plane_coordinates
from .timing import rise_times_s, rupture_times_s

__all__ = ["DEFAULT_RUPTURE_VELOCITY_FRACTION", "DEFAULT_STRESS_DROP_BARS", "Plane", "assemble"]

DEFAULT_STRESS_DROP_BARS = 50.0
DEFAULT_RUPTURE_VELOCITY_FRACTION = 0.8


@dataclass
class Plane:
    """One segment as read: its placement and slip as a :class:`SegmentData` whose hypocentre
    coordinates, time grids and stress drop :func:`assemble` fills in; the rake of every
    subfault; and the time grids the file gives (None: computed)."""

    segment: SegmentData
    rake_grid_deg: np.ndarray
    rupture_time_s: np.ndarray | None = None
    rise_time_s: np.ndarray | None = None

    @classmethod
    def of(cls, slip_cm: np.ndarray, rake_grid_deg: np.ndarray, *, rupture_time_s: np.ndarray | None = None,
           rise_time_s: np.ndarray | None = None, name: str = "", **placement: float) -> Plane:
        """A plane from ``placement``: the keyword arguments of :class:`SegmentData` that say
        where the segment lies and how it is diced (all but the hypocentre and the grids)."""
        zeros = np.zeros_like(slip_cm, dtype=np.float32)
        scalars = {key: float(value) for key, value in placement.items()}
        segment = SegmentData(name=name, **scalars, hypocentre_along_strike_km=0.0,
                              hypocentre_down_dip_km=0.0, slip=np.asarray(slip_cm), rise_time_s=zeros,
                              rupture_time_s=zeros, stress_drop_bars=zeros)
        return cls(segment, rake_grid_deg, rupture_time_s, rise_time_s)


#: Why planes of unlike subfault sizes are refused: the engine takes one size for the fault.
DICED_ALIKE = "every segment must be diced alike"


def unlike_dicing(planes: Sequence[Plane], rel_tol: float = 0.0) -> int | None:
    """The index of the first plane whose subfaults differ in length or width from the first
    plane's (within ``rel_tol``), or None when every plane is diced alike."""
    first = planes[0].segment
    for k in range(1, len(planes)):
        plane = planes[k].segment
        if not (math.isclose(plane.subfault_length_km, first.subfault_length_km, rel_tol=rel_tol)
                and math.isclose(plane.subfault_width_km, first.subfault_width_km, rel_tol=rel_tol)):
            return k
    return None


def slip_weighted_rake_deg(rakes_deg: np.ndarray, slips: np.ndarray) -> float:
    """The mean rake of a segment's points, each a unit vector in the plane weighted by its slip
    (equal weights when nothing slips), in degrees."""
    weights = slips if slips.sum() > 0 else np.ones(len(rakes_deg))
    return math.degrees(math.atan2((weights * np.sin(np.radians(rakes_deg))).sum(),
                                   (weights * np.cos(np.radians(rakes_deg))).sum()))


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
    # Held in single precision and checked so by the loader: a stress drop of 0, NaN or one
    # beyond float32 made a scenario that was written and then refused.
    if not 0.0 < stress_drop_bars <= float(np.finfo(np.float32).max):
        raise SourceError(f"stress_drop_bars: expected a positive stress drop (bars), got {stress_drop_bars!r}")
    segments = []
    for p in planes:
        zeros = np.zeros_like(p.segment.slip, dtype=np.float32)
        segment = dataclasses.replace(
            p.segment, slip=_frozen(p.segment.slip), rise_time_s=_frozen(zeros), rupture_time_s=_frozen(zeros),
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
