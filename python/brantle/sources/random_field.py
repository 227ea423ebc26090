"""Spatially correlated random slip: a von Kármán random field on the fault.

The field's power spectrum is P(k) ∝ a_x a_z / (1 + k²)^(H + 1) with k² = (a_x k_x)² + (a_z k_z)²,
the correlation lengths a_x along strike and a_z down dip and the Hurst exponent H. Mai and Beroza
(2002) fitted this form to published slip inversions and found correlation lengths that grow
with the magnitude, log10 a_x = 0.5 Mw − 2.5 and log10 a_z = Mw/3 − 1.5 (km), and H ≈ 0.75.

Mai, P. M. and Beroza, G. C. (2002), A spatial random field model to characterize complexity in
earthquake slip, J. Geophys. Res. 107(B11), 2308, doi:10.1029/2001JB000588.
Thingbaijam, K. K. S. and Mai, P. M. (2016), Evidence for truncated exponential probability
distribution of earthquake slip, Bull. Seismol. Soc. Am. 106(4), 1802-1816.
"""

from __future__ import annotations

import numpy as np

__all__ = ["HURST_EXPONENT", "correlation_lengths_km", "random_phase_field", "truncated_exponential_ranks",
           "truncation_for_ratio", "von_karman_field"]

HURST_EXPONENT = 0.75


def correlation_lengths_km(magnitude: float) -> tuple[float, float]:
    """Correlation lengths along strike and down dip (km) of Mai and Beroza (2002)."""
    return 10.0 ** (0.5 * magnitude - 2.5), 10.0 ** (magnitude / 3.0 - 1.5)


def _amplitude(shape: tuple[int, int], spacing_km: tuple[float, float], correlation_km: tuple[float, float],
               hurst: float) -> tuple[tuple[int, int], np.ndarray]:
    """The padded grid's shape (twice ``shape``: the periodic transform then does not tie
    opposite edges together) and the von Kármán amplitude at each of its rfft wavenumbers."""
    rows, columns = shape
    padded = (2 * rows, 2 * columns)
    kz = 2 * np.pi * np.fft.fftfreq(padded[0], d=spacing_km[0])
    kx = 2 * np.pi * np.fft.rfftfreq(padded[1], d=spacing_km[1])
    ax, az = correlation_km
    k2 = (ax * kx[None, :]) ** 2 + (az * kz[:, None]) ** 2
    amplitude = np.sqrt(ax * az / (1.0 + k2) ** (hurst + 1.0))
    amplitude[0, 0] = 0.0  # no mean
    return padded, amplitude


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
    padded, amplitude = _amplitude(shape, spacing_km, correlation_km, hurst)
    noise = np.fft.rfft2(rng.standard_normal(padded))
    field = np.fft.irfft2(noise * amplitude, s=padded)[:rows, :columns]
    spread = field.std()
    return (field - field.mean()) / (spread if spread > 0 else 1.0)


def random_phase_field(
    shape: tuple[int, int],
    spacing_km: tuple[float, float],
    correlation_km: tuple[float, float],
    rng: np.random.Generator,
    hurst: float = HURST_EXPONENT,
) -> np.ndarray:
    """As :func:`von_karman_field`, by spectral synthesis with the von Kármán amplitude spectrum
    itself and uniformly random phases (Mai and Beroza 2002, section 6): every wavenumber carries
    exactly its expected power, so no patch of the spectrum draws an outlying amplitude, and
    the field's spatial spectrum is the model's rather than a chi-squared scatter about it."""
    rows, columns = shape
    padded, amplitude = _amplitude(shape, spacing_km, correlation_km, hurst)
    phase = rng.uniform(0.0, 2.0 * np.pi, size=amplitude.shape)
    field = np.fft.irfft2(amplitude * np.exp(1j * phase), s=padded)[:rows, :columns]
    spread = field.std()
    return (field - field.mean()) / (spread if spread > 0 else 1.0)


def truncation_for_ratio(ratio: float) -> float:
    """The truncation t (in units of the scale) of an exponential distribution cut at t whose
    maximum over mean is ``ratio`` (above 2, the uniform distribution's):
    mean = 1 - t e^-t / (1 - e^-t), so ratio = t / mean, which grows with t."""
    if not ratio > 2.0:
        raise ValueError(f"a truncated exponential has a maximum over mean above 2; got {ratio!r}")

    def of(t: float) -> float:
        return t / (1.0 - t * np.exp(-t) / -np.expm1(-t))

    low, high = 1e-6, 1.0
    while of(high) < ratio:
        high *= 2.0
    for _ in range(200):  # bisection to machine precision
        middle = 0.5 * (low + high)
        low, high = (middle, high) if of(middle) < ratio else (low, middle)
    return 0.5 * (low + high)


def truncated_exponential_ranks(values: np.ndarray, ratio: float) -> np.ndarray:
    """``values`` replaced, rank for rank, by the quantiles (k + ½)/n of the exponential
    distribution truncated so that its maximum is ``ratio`` times its mean (Thingbaijam and Mai
    2016): the field's pattern, hence its spatial spectrum to the extent a monotone map keeps it,
    with the slip distribution of published inversions. The result has mean 1 to the sampling
    of the quantiles, and its largest value lies below ``ratio``: no value stands out of the
    distribution. The exponential of scale μ truncated at t, the form Thingbaijam and Mai (2016)
    found slip in published inversions to follow, has F(x) = (1 − e^(−x/μ)) / (1 − e^(−t/μ)) on
    [0, t], hence the quantiles x = −μ ln(1 − p (1 − e^(−t/μ))) (μ = 1 here)."""
    t = truncation_for_ratio(ratio)
    flat = np.asarray(values, dtype=np.float64).ravel()
    p = (np.arange(flat.size) + 0.5) / flat.size
    quantiles = -np.log1p(-p * -np.expm1(-t))
    mean = 1.0 - t * np.exp(-t) / -np.expm1(-t)
    out = np.empty_like(flat)
    out[np.argsort(flat, kind="stable")] = quantiles / mean
    return out.reshape(np.shape(values))
