"""The layered crust of a scenario, as given (before the engine cuts it at the Moho)."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

__all__ = ["LAYER_COLUMNS", "VelocityModelData"]

#: Beyond any rock: a crust above these was given in other units (m/s, kg/m³).
MAX_VELOCITY_KM_S = 20.0
MAX_DENSITY_G_CM3 = 10.0

#: The layer properties, in the order of a velocity-model file's columns.
LAYER_COLUMNS = (
    "thickness_km",
    "vp_km_s",
    "vsh_km_s",
    "density_g_cm3",
    "quality_factor_p",
    "quality_factor_s",
)


@dataclass(frozen=True, eq=False)
class VelocityModelData:
    """The layers as given, from the surface down (before the Moho truncation)."""

    thickness_km: np.ndarray  # float32
    vp_km_s: np.ndarray  # float64
    vsh_km_s: np.ndarray  # float64
    density_g_cm3: np.ndarray  # float64
    quality_factor_p: np.ndarray  # float32
    quality_factor_s: np.ndarray  # float32
    vs_moho_km_s: float

    @property
    def layers_given(self) -> int:
        return len(self.thickness_km)

    def moho_depth_km(self) -> float | None:
        """Depth of the first layer at least as fast as ``vs_moho_km_s`` (the Moho), summed in
        single precision as the truncation does; None when no layer reaches it."""
        depth = np.float32(0.0)
        for thickness, vs in zip(self.thickness_km, self.vsh_km_s):
            if vs >= self.vs_moho_km_s:
                return float(depth)
            depth = np.float32(depth + thickness)
        return None
