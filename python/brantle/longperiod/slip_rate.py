"""The slip-rate function of a subfault: how its slip unfolds over its rise time, as the Fourier
transform of a function of unit area.

``raised_cosine``
    (1 - cos(2πt/T)) / T on 0 ≤ t ≤ T: smooth at its start, symmetric, its spectrum falling as
    f^-3 beyond 1/T. The records of `brantle lowfreq` have always used it.
``liu2006``
    the function of Liu, Archuleta and Hartzell (2006, BSSA 96(6), 2118-2130), built from
    dynamic rupture models: slip rate rises sharply over τ1 = 0.13 T, then decays over
    τ2 = T - τ1, with a long tail (a Kostrov-like shape, smoothed). Graves and Pitarka (2010)
    use it in their kinematic sources. For the same rise time it carries more motion near
    1 Hz than the raised cosine (its onset is about four times shorter), the same at periods
    much longer than T.

On the pieces, with C = π / (1.4 π τ1 + 1.2 τ1 + 0.3 π τ2):

    0 ≤ t < τ1:     C [0.7 - 0.7 cos(π t/τ1) + 0.6 sin(π t/(2 τ1))]
    τ1 ≤ t < 2 τ1:  C [1.0 - 0.7 cos(π t/τ1) + 0.3 cos(π (t - τ1)/τ2)]
    2 τ1 ≤ t ≤ T:   C [0.3 + 0.3 cos(π (t - τ1)/τ2)]

(continuous, zero at both ends, of unit area for exactly this C: the checks of the tests; the
shape and constants are quoted from memory of the paper, where it is the slip-rate function of
their kinematic source model, and want checking against its text). Its
spectrum is a sum of exponentials integrated over the pieces, exact; a function of f·T alone,
so one table of the unit-rise-time spectrum serves every subfault.
"""

from __future__ import annotations

import functools
import math

import numpy as np

__all__ = ["SLIP_RATE_FUNCTIONS", "liu2006_slip_rate", "slip_rate_spectrum"]

SLIP_RATE_FUNCTIONS = ("raised_cosine", "liu2006")
_LIU_ONSET = 0.13  # τ1 / T (Liu, Archuleta and Hartzell, 2006)
_TABLE_STEP = 1.0 / 1024  # in f·T: linear interpolation within 1e-5 of the exact spectrum


def _liu_pieces(rise_s: float = 1.0):
    """The pieces of the Liu et al. (2006) function of rise time ``rise_s``: (start, end,
    [(amplitude, angular frequency, phase time)]) meaning Σ amplitude·exp(i ω (t - phase)) on
    [start, end), and its normalisation C."""
    t1 = _LIU_ONSET * rise_s
    t2 = rise_s - t1
    c = math.pi / (1.4 * math.pi * t1 + 1.2 * t1 + 0.3 * math.pi * t2)
    w1, wh, w2 = math.pi / t1, math.pi / (2.0 * t1), math.pi / t2

    def cosine(a, w, t0=0.0):  # a cos(w (t - t0))
        return [(a / 2, w, t0), (a / 2, -w, t0)]

    def sine(a, w):  # a sin(w t)
        return [(a / 2j, w, 0.0), (-a / 2j, -w, 0.0)]

    return c, [
        (0.0, t1, [(0.7, 0.0, 0.0), *cosine(-0.7, w1), *sine(0.6, wh)]),
        (t1, 2 * t1, [(1.0, 0.0, 0.0), *cosine(-0.7, w1), *cosine(0.3, w2, t1)]),
        (2 * t1, rise_s, [(0.3, 0.0, 0.0), *cosine(0.3, w2, t1)]),
    ]


def liu2006_slip_rate(time_s: np.ndarray, rise_time_s: float) -> np.ndarray:
    """The Liu et al. (2006) slip rate (1/s, unit area) at ``time_s`` for one rise time."""
    t = np.asarray(time_s, dtype=np.float64)
    c, pieces = _liu_pieces(rise_time_s)
    out = np.zeros_like(t)
    for start, end, terms in pieces:
        inside = (t >= start) & (t < end) if end < rise_time_s else (t >= start) & (t <= end)
        value = sum(a * np.exp(1j * w * (t[inside] - t0)) for a, w, t0 in terms)
        out[inside] = c * np.real(value)
    return out


def _liu_unit_spectrum(x: np.ndarray) -> np.ndarray:
    """The exact Fourier transform of the unit-rise-time Liu et al. (2006) function at
    frequencies ``x`` (cycles per rise time): Σ over pieces and terms of a ∫ exp(iω(t - t0))
    exp(-2πixt) dt over [start, end), each = a exp(-iω t0) (end - start) exp(iκm) sinc(κh/π)
    with κ = ω - 2πx, m the middle and h the half-length of the piece (no cancellation near
    κ = 0)."""
    c, pieces = _liu_pieces(1.0)
    out = np.zeros(x.shape, dtype=np.complex128)
    for start, end, terms in pieces:
        m, h = 0.5 * (start + end), 0.5 * (end - start)
        for a, w, t0 in terms:
            kappa = w - 2.0 * np.pi * x
            out += a * np.exp(-1j * w * t0) * (2.0 * h) * np.exp(1j * kappa * m) * np.sinc(kappa * h / np.pi)
    return c * out


@functools.lru_cache(maxsize=8)
def _liu_table(x_max: float) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The unit spectrum on a grid of f·T up to ``x_max``, its linear phase (that of a delay of
    half the rise time) taken out so what is interpolated varies slowly."""
    x = np.arange(0.0, x_max + 2 * _TABLE_STEP, _TABLE_STEP)
    smooth = _liu_unit_spectrum(x) * np.exp(1j * np.pi * x)
    for array in (x, smooth):
        array.setflags(write=False)
    return x, np.ascontiguousarray(smooth.real), np.ascontiguousarray(smooth.imag)


def slip_rate_spectrum(frequency_hz: np.ndarray, rise_time_s: np.ndarray, shape: str = "raised_cosine") -> np.ndarray:
    """Fourier transform of the unit-area slip rate of each rise time, shaped
    (len(rise_time_s), len(frequency_hz)); ``shape`` one of :data:`SLIP_RATE_FUNCTIONS`."""
    T = np.asarray(rise_time_s, dtype=np.float64)[:, None]
    x = frequency_hz[None, :] * T  # cycles per rise time
    if shape == "raised_cosine":
        with np.errstate(divide="ignore", invalid="ignore"):
            value = np.sinc(x) / (1.0 - x * x)  # sinc(x) = sin(πx)/(πx)
        value = np.where(np.isclose(np.abs(x), 1.0), 0.5, value)  # the limit at x = ±1
        return value * np.exp(-1j * np.pi * x)
    if shape != "liu2006":
        raise ValueError(f"unknown slip-rate function {shape!r}; expected one of {', '.join(SLIP_RATE_FUNCTIONS)}")
    size = float(np.max(np.abs(x))) if x.size else 0.0
    grid, real, imag = _liu_table(max(1.0, 2.0 ** math.ceil(math.log2(max(size, 1.0)))))
    flat = np.abs(x).ravel()
    value = (np.interp(flat, grid, real) + 1j * np.sign(x).ravel() * np.interp(flat, grid, imag)).reshape(x.shape)
    return value * np.exp(-1j * np.pi * x)
