"""Seismic moment and moment magnitude of a slip model, as the engine's source normalisation
computes them.

Every subfault contributes slip × μ × area, with the rigidity μ = ρβ² of the layer holding the
centre of the subfault's down-dip row. The crust is the one the engine uses: the layers as given,
cut at the Moho (the first layer with vsh_km_s >= vs_moho_km_s becomes the half-space) and topped
with a thin air layer. A row centre exactly on an interface belongs to the layer above it. The
arithmetic follows the engine's single-precision order, so the total is the engine's own number:

    M0 [dyne·cm] = Σ slip [cm] × (β [km/s])² × ρ [g/cm³] × L [km] × W [km] × 1e20

(1e20 turns (g/cm³)(km/s)²km² into dyne/cm). The moment magnitude is Mw = (2/3)(log10 M0[N·m] − 9.1)
(IASPEI 2005; 1 N·m = 1e7 dyne·cm).
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import NamedTuple

import numpy as np

from ..errors import SourceError
from ..model import SegmentData, VelocityModelData
from ..model.crust import MAX_DENSITY_G_CM3, MAX_VELOCITY_KM_S

__all__ = [
    "check_magnitude",
    "in_magnitude_range",
    "moment_dyn_cm",
    "moment_magnitude",
    "segment_moments_dyn_cm",
    "shear_velocity_km_s",
    "subfault_moments_dyn_cm",
    "total_moment_dyn_cm",
]

DEG_TO_RAD_F32 = np.float32(0.017453292)
_AIR_DEPTH_KM = np.float32(0.0001)
_AIR_VP_KM_S = float(np.float32(0.001))
_AIR_VS_KM_S = float(np.float32(0.0005))
_AIR_DENSITY_G_CM3 = float(np.float32(0.001))
_DYNE_CM_PER_N_M = 1e7


class CrustLayers(NamedTuple):
    """The layers a source sits in: base depths (float32 km, measured from the top of the given
    model), shear velocities (km/s) and densities (g/cm³), air layer first."""

    depth_km: np.ndarray
    vsh_km_s: np.ndarray
    density_g_cm3: np.ndarray


def crust_layers(model: VelocityModelData) -> CrustLayers:
    """The given layers cut at the Moho, with single-precision depth sums, and the air layer on
    top when the first layer is neither thin (<= 1 m) nor already air (vp <= 0.01 km/s)."""
    thickness = np.asarray(model.thickness_km, dtype=np.float32)
    if len(thickness) == 0:
        raise ValueError("velocity model has no layers")
    if model.vsh_km_s[0] >= model.vs_moho_km_s:
        raise ValueError(f"the first layer already reaches vs_moho = {model.vs_moho_km_s!r} km/s")
    depth, vs, rho, vp = [thickness[0]], [float(model.vsh_km_s[0])], [float(model.density_g_cm3[0])], [float(model.vp_km_s[0])]
    for k in range(1, len(thickness)):
        if model.vsh_km_s[k] >= model.vs_moho_km_s:
            depth.append(depth[-1])  # the half-space starts at the Moho
        else:
            depth.append(np.float32(depth[-1] + thickness[k]))
        vs.append(float(model.vsh_km_s[k]))
        rho.append(float(model.density_g_cm3[k]))
        vp.append(float(model.vp_km_s[k]))
        if model.vsh_km_s[k] >= model.vs_moho_km_s:
            break
    if depth[0] > np.float32(0.001) and vp[0] > 0.01:
        depth.insert(0, _AIR_DEPTH_KM)
        vs.insert(0, _AIR_VS_KM_S)
        rho.insert(0, _AIR_DENSITY_G_CM3)
    return CrustLayers(np.array(depth, dtype=np.float32), np.array(vs), np.array(rho))


def layer_index(layers: CrustLayers, depth_km: np.ndarray | float) -> np.ndarray:
    """Index of the layer holding each depth: the first layer whose base is not above it (a depth
    on an interface belongs to the layer above), or the half-space below the last base."""
    depth = np.asarray(depth_km, dtype=np.float32)
    index = np.searchsorted(layers.depth_km, depth, side="left")
    return np.minimum(index, len(layers.depth_km) - 1)


def shear_velocity_km_s(model: VelocityModelData, depth_km: np.ndarray | float) -> np.ndarray:
    """Shear velocity of the layer holding each depth, by the layer choice of the moment."""
    layers = crust_layers(model)
    return layers.vsh_km_s[layer_index(layers, depth_km)]


def _row_depths_km(segment: SegmentData) -> np.ndarray:
    """Depth of the centre of every down-dip row, in single precision as the engine has it."""
    step = np.float32(np.sin(np.float32(segment.dip_deg) * DEG_TO_RAD_F32)) * np.float32(segment.subfault_width_km)
    rows = np.arange(segment.down_dip_count, dtype=np.float32)
    return (rows + np.float32(0.5)) * step + np.float32(segment.top_depth_km)


def _weights(segment: SegmentData, layers: CrustLayers) -> np.ndarray:
    """slip × ρβ² × area per subfault (float32, before the 1e20 unit factor), grid-shaped."""
    k = layer_index(layers, _row_depths_km(segment))
    length, width = float(np.float32(segment.subfault_length_km)), float(np.float32(segment.subfault_width_km))
    vs, rho = layers.vsh_km_s[k], layers.density_g_cm3[k]
    rigidity_area = (vs * vs * rho * length * width).astype(np.float32)  # f64 left to right, rounded once
    return np.asarray(segment.slip, dtype=np.float32) * rigidity_area[:, None]


def _sum_f32(values: np.ndarray) -> np.float32:
    """Sequential single-precision sum from 0, in storage order (not numpy's pairwise sum)."""
    flat = np.ravel(values).astype(np.float32)
    return np.float32(0.0) if flat.size == 0 else np.cumsum(flat, dtype=np.float32)[-1]


def subfault_moments_dyn_cm(segment: SegmentData, model: VelocityModelData) -> np.ndarray:
    """Seismic moment of every subfault in dyne·cm, shaped like the segment's grids."""
    return _weights(segment, crust_layers(model)).astype(np.float64) * 1e20


def segment_moments_dyn_cm(segments: Sequence[SegmentData], model: VelocityModelData) -> list[float]:
    """Seismic moment of each segment in dyne·cm (single-precision sums, as the total)."""
    layers = crust_layers(model)
    return [float(_sum_f32(_weights(s, layers)) * np.float32(1e20)) for s in segments]


def total_moment_dyn_cm(segments: Sequence[SegmentData], model: VelocityModelData) -> float:
    """Total seismic moment in dyne·cm: the engine's ``total_moment_dyn_cm``, summed over all
    segments' subfaults in order in single precision."""
    layers = crust_layers(model)
    weights = np.concatenate([np.ravel(_weights(s, layers)) for s in segments])
    return float(_sum_f32(weights) * np.float32(1e20))


def moment_magnitude(moment_dyn_cm: float) -> float:
    """Mw = (2/3)(log10 M0[N·m] − 9.1) of a moment in dyne·cm (NaN for a moment <= 0)."""
    if not moment_dyn_cm > 0:
        return math.nan
    return (2.0 / 3.0) * (math.log10(moment_dyn_cm / _DYNE_CM_PER_N_M) - 9.1)


def moment_dyn_cm(magnitude: float) -> float:
    """The seismic moment in dyne·cm of a moment magnitude (inverse of :func:`moment_magnitude`)."""
    return 10.0 ** (1.5 * magnitude + 9.1) * _DYNE_CM_PER_N_M


#: The moment magnitudes a scenario may have without ``force``.
MAGNITUDE_RANGE = (3.0, 9.5)
#: How far outside :data:`MAGNITUDE_RANGE` a magnitude still counts as within it. The moment is a
#: single-precision sum and grids are written to six digits, so a rupture scaled to exactly Mw 3
#: or 9.5 comes out a few millionths to either side: it must not be refused as "Mw 3.00, outside
#: 3 to 9.5", nor written and then refused when read back.
MAGNITUDE_TOLERANCE = 1e-4
# Slip in a unit other than centimetres: the factor that mends it, and the likely mistake.
_UNIT_SLIPS = ((100.0, "slip in metres written as centimetres"),
               (0.1, "slip in millimetres written as centimetres"),
               (0.01, "slip in centimetres where metres were expected"))


def in_magnitude_range(magnitude: float) -> bool:
    """Whether a moment magnitude lies within :data:`MAGNITUDE_RANGE`, to its rounding."""
    low, high = MAGNITUDE_RANGE
    return low - MAGNITUDE_TOLERANCE <= magnitude <= high + MAGNITUDE_TOLERANCE


def crust_unit_mistake(velocity_model: VelocityModelData) -> str | None:
    """The unit mistake in a crust's velocities or densities, in words ("vsh_km_s reaches 3500:
    that looks like m/s; ..."); None when they are in the ranges of rock."""
    for name, values in (("vp_km_s", velocity_model.vp_km_s), ("vsh_km_s", velocity_model.vsh_km_s),
                         ("vs_moho_km_s", [velocity_model.vs_moho_km_s])):
        top = float(np.max(values))
        if top > MAX_VELOCITY_KM_S:
            return f"{name} reaches {top:g}: that looks like m/s; velocities are in km/s"
    densest = float(np.max(velocity_model.density_g_cm3))
    if densest > MAX_DENSITY_G_CM3:
        return f"density_g_cm3 reaches {densest:g}: that looks like kg/m³; densities are in g/cm³"
    return None


def check_magnitude(segments: Sequence[SegmentData], velocity_model: VelocityModelData, where: str,
                    force: bool = False, unit_hint: bool = True, crust_where: str | None = None) -> float:
    """The moment magnitude of ``segments`` in ``velocity_model``; outside 3 to 9.5 it is refused
    (unless ``force``) with the Mw found and, with ``unit_hint``, the unit mistake in the slip
    that would explain it. A crust in the wrong units (m/s, kg/m³) is the likelier cause and is
    named first, at ``crust_where`` (default ``where``)."""
    moment = total_moment_dyn_cm(segments, velocity_model)
    magnitude = moment_magnitude(moment)
    low, high = MAGNITUDE_RANGE
    if force or in_magnitude_range(magnitude):
        return magnitude
    crust = crust_unit_mistake(velocity_model)
    if crust is not None:
        raise SourceError(f"{crust_where or where}: {crust} (in this crust the slip gives Mw {magnitude:.2f}, "
                          f"outside {low:g} to {high:g})")
    likely = [f"{why} (that slip would give Mw {moment_magnitude(moment * factor):.2f})"
              for factor, why in _UNIT_SLIPS if unit_hint and low <= moment_magnitude(moment * factor) <= high]
    hint = "; likely " + ", or ".join(likely) if likely else ""
    raise SourceError(f"{where}: the slip gives a seismic moment of {moment:.3e} dyne·cm, Mw {magnitude:.2f}, outside "
                      f"{low:g} to {high:g}{hint}. Slip is in centimetres; use --force (force=True) to keep it as it is")
