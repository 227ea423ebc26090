"""A point-source grid fine enough for the low-frequency band.

One point source per subfault radiates as if the slip of the whole subfault were released at its
centre at one instant. A grid of such sources is a continuous rupture only for wavelengths much
longer than its spacing: coarser than about a sixth to an eighth of the shortest S wavelength the records
carry, the sources add up as a row of separate pulses, in phase in directions where the delays
between them are whole periods (the same sampling rule as for the finite-difference grids that
carry such sources, e.g. Levander, 1988, Geophysics 53, 1425-1436, and the subfault size of
Graves and Pitarka, 2010, BSSA 100, 2095-2123, section on the long-period method). Near the
surface, at 1.2 km/s and 1 Hz, that is 0.2 km, far finer than 1.5 to 3 km subfaults.

Each subfault is cut here into n_along × n_down sub-sources with spacing at most
λ / ``per_wavelength``, λ = β_min / f, β_min the slowest shear velocity the subfault spans in
depth and f the highest frequency the records carry. Each sub-source carries an equal share of
its subfault's moment (so every subfault's moment, and the total, are those the high-frequency
records carry) with the segment's mechanism; its rupture and rise times are the subfault grids
interpolated bilinearly at its position (extrapolated linearly beyond the outer centres, the
rise time kept no shorter than the shortest given), so the rupture front sweeps across the
subfault instead of jumping from centre to centre.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from ..geometry import segment_frame
from ..sources.moment import subfault_moments_dyn_cm

__all__ = ["PER_WAVELENGTH", "PointSources", "subdivisions", "sub_sampled_sources"]

PER_WAVELENGTH = 8.0  # measured: λ/6 changes the spectrum below the crossover 3 % when halved, λ/8 under 2 %


@dataclass(frozen=True, eq=False)
class PointSources:
    """Point double couples, one entry each: a subfault's centre, or a sub-source of it."""

    latitude_deg: np.ndarray
    longitude_deg: np.ndarray
    depth_km: np.ndarray
    strike_deg: np.ndarray
    dip_deg: np.ndarray
    rake_deg: np.ndarray
    moment_dyne_cm: np.ndarray
    rise_time_s: np.ndarray
    rupture_time_s: np.ndarray
    segment: np.ndarray  # index of the segment each belongs to


def subdivisions(size_km: float, slowest_vs_km_s: float, frequency_hz: float,
                 per_wavelength: float = PER_WAVELENGTH) -> int:
    """Sub-sources along one side of ``size_km`` so that they lie at most a ``per_wavelength``-th
    of the S wavelength at ``frequency_hz`` apart."""
    spacing = slowest_vs_km_s / (per_wavelength * frequency_hz)
    return max(1, math.ceil(size_km / spacing - 1e-9))


def _interpolator(grid: np.ndarray, along: np.ndarray, down: np.ndarray):
    """Bilinear interpolation of a (down, along) grid given at cell centres, extrapolating
    linearly; a single row or column is constant that way."""
    values = np.asarray(grid, dtype=np.float64)
    if values.shape[0] == 1:
        values, down = np.vstack([values, values]), np.array([down[0] - 1.0, down[0] + 1.0])
    if values.shape[1] == 1:
        values, along = np.hstack([values, values]), np.array([along[0] - 1.0, along[0] + 1.0])
    from scipy.interpolate import RegularGridInterpolator  # scipy is optional: imported when used

    return RegularGridInterpolator((down, along), values, method="linear", bounds_error=False, fill_value=None)


def sub_sampled_sources(scenario, frequency_hz: float, per_wavelength: float = PER_WAVELENGTH,
                        rupture_time_s: list[np.ndarray] | None = None,
                        rise_time_s: list[np.ndarray] | None = None) -> PointSources:
    """The sub-sources of every slipping subfault of ``scenario`` (see the module). The rupture
    and rise times are the segments' own unless grids are given (one per segment)."""
    vm = scenario.velocity_model
    bottoms = np.cumsum(np.asarray(vm.thickness_km, np.float64))
    bottoms[-1] = np.inf  # the last layer is the half-space
    tops = np.concatenate([[0.0], bottoms[:-1]])
    layer_vs = np.asarray(vm.vsh_km_s, np.float64)
    parts: dict[str, list[np.ndarray]] = {k: [] for k in PointSources.__dataclass_fields__}
    for index, segment in enumerate(scenario.segments):
        frame = segment_frame(segment)
        length, width = float(segment.subfault_length_km), float(segment.subfault_width_km)
        rows, columns = segment.slip.shape
        sin_dip = math.sin(math.radians(segment.dip_deg))
        moments = subfault_moments_dyn_cm(segment, scenario.velocity_model)
        along_c = (np.arange(columns) + 0.5) * length
        down_c = (np.arange(rows) + 0.5) * width
        ruptures = rupture_time_s[index] if rupture_time_s is not None else segment.rupture_time_s
        rises = rise_time_s[index] if rise_time_s is not None else segment.rise_time_s
        rupture = _interpolator(ruptures, along_c, down_c)
        rise = _interpolator(rises, along_c, down_c)
        shortest_rise = float(np.min(np.asarray(rises)[np.asarray(segment.slip) > 0], initial=np.inf))
        for r in range(rows):
            slipping = np.flatnonzero(np.asarray(segment.slip[r]) > 0)
            if slipping.size == 0:
                continue
            z_top = float(segment.top_depth_km) + r * width * sin_dip
            z_bottom = z_top + width * sin_dip
            vs = float(np.min(layer_vs[(tops < max(z_bottom, z_top + 1e-6)) & (bottoms > z_top)]))
            n_along, n_down = subdivisions(length, vs, frequency_hz, per_wavelength), \
                subdivisions(width, vs, frequency_hz, per_wavelength)
            a = (slipping[:, None] + (np.arange(n_along)[None, :] + 0.5) / n_along) * length  # (columns, n_along)
            d = (r + (np.arange(n_down) + 0.5) / n_down) * width
            along = np.broadcast_to(a[:, None, :], (slipping.size, n_down, n_along)).ravel()
            down = np.broadcast_to(d[None, :, None], (slipping.size, n_down, n_along)).ravel()
            lon, lat, depth = frame.point(along.astype(np.float32), down.astype(np.float32))
            share = np.repeat(moments[r, slipping] / (n_along * n_down), n_along * n_down)
            n = along.size
            parts["latitude_deg"].append(np.asarray(lat, np.float64))
            parts["longitude_deg"].append(np.asarray(lon, np.float64))
            parts["depth_km"].append(np.asarray(depth, np.float64))
            parts["strike_deg"].append(np.full(n, float(segment.strike_deg)))
            parts["dip_deg"].append(np.full(n, float(segment.dip_deg)))
            parts["rake_deg"].append(np.full(n, float(segment.rake_deg)))
            parts["moment_dyne_cm"].append(share)
            points = np.column_stack([down, along])
            parts["rise_time_s"].append(np.maximum(rise(points), shortest_rise))
            parts["rupture_time_s"].append(np.maximum(rupture(points), 0.0))
            parts["segment"].append(np.full(n, index))
    return PointSources(**{k: np.concatenate(v) if v else np.empty(0) for k, v in parts.items()})
