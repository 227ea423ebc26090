"""Spatially correlated random slip: a von Kármán random field on the fault.

The field's power spectrum is P(k) ∝ a_x a_z / (1 + k²)^(H + 1) with k² = (a_x k_x)² + (a_z k_z)²,
the correlation lengths a_x along strike and a_z down dip and the Hurst exponent H. Mai and Beroza
(2002) fitted this form to published slip inversions and found correlation lengths that grow
with the magnitude, log10 a_x = 0.5 Mw − 2.5 and log10 a_z = Mw/3 − 1.5 (km), and H ≈ 0.75.

Mai, P. M. and Beroza, G. C. (2002), A spatial random field model to characterize complexity in
earthquake slip, J. Geophys. Res. 107(B11), 2308, doi:10.1029/2001JB000588.
"""

from __future__ import annotations

import numpy as np

__all__ = ["HURST_EXPONENT", "correlation_lengths_km", "von_karman_field"]

HURST_EXPONENT = 0.75


def correlation_lengths_km(magnitude: float) -> tuple[float, float]:
    """Correlation lengths along strike and down dip (km) of Mai and Beroza (2002)."""
    return 10.0 ** (0.5 * magnitude - 2.5), 10.0 ** (magnitude / 3.0 - 1.5)


def von_karman_field(
    shape: tuple[int, int],
    spacing_km: tuple[float, float],
    correlation_km: tuple[float, float],
    rng: np.random.Generator,
    hurst: float = HURST_EXPONENT,
) -> np.ndarray:
    """A zero-mean, unit-variance Gaussian field of ``shape`` (down dip, along strike) samples at
    ``spacing_km`` (down dip, along strike) with a von Kármán spectrum of ``correlation_km``
    (along strike, down dip). The field is drawn on a grid twice as large in each direction and
    cut, so the periodic transform does not tie opposite edges together."""
    rows, columns = shape
    padded = (2 * rows, 2 * columns)
    kz = 2 * np.pi * np.fft.fftfreq(padded[0], d=spacing_km[0])
    kx = 2 * np.pi * np.fft.rfftfreq(padded[1], d=spacing_km[1])
    ax, az = correlation_km
    k2 = (ax * kx[None, :]) ** 2 + (az * kz[:, None]) ** 2
    amplitude = np.sqrt(ax * az / (1.0 + k2) ** (hurst + 1.0))
    amplitude[0, 0] = 0.0  # no mean
    noise = np.fft.rfft2(rng.standard_normal(padded))
    field = np.fft.irfft2(noise * amplitude, s=padded)[:rows, :columns]
    spread = field.std()
    return (field - field.mean()) / (spread if spread > 0 else 1.0)
