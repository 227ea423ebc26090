"""Reference-rock Green's functions and an empirical Vs30 site term.

A flat stack of slow layers traps surface waves that ring far longer and stronger than in a real,
laterally varying crust, which scatters them; and ground-motion models say how sites amplify
only through Vs30 (and the depth to 1 km/s). Common practice in hybrid simulation (e.g. Graves
and Pitarka, 2010, BSSA 100, 2095-2123) computes the low frequencies in a rock profile and
applies an empirical site amplification for each station.

The reference-rock profile here is the scenario's crust with every layer that lies wholly within
the top ``reference_depth_km`` (1 km by default, the slow sediments and weathered rock) given the
properties of the first layer reaching below it; thicknesses, so every interface and source
depth, are unchanged. Its Vs30 is the time-averaged shear velocity of its top 30 m.

The site term is the linear site amplification of Seyhan and Stewart (2014, Earthquake Spectra
30, 1241-1256), the one of BSSA14 (Boore, Stewart, Seyhan and Atkinson, 2014, Earthquake
Spectra 30, 1057-1085, eq. 7): ln F_lin = c(T) ln(min(Vs30, Vc(T)) / 760), so from the reference
rock to a station ln A(T) = c(T) [ln min(Vs30, Vc) - ln min(Vs30_ref, Vc)]. It is a ratio of
response spectra; applied to Fourier amplitudes at f = 1/T it is exact for a smooth ratio,
which this one is. The non-linear term of the model (zero at Vs30 ≥ 760 m/s) and its basin
term (zero without a depth to 1 km/s) are left out: the low-frequency records carry no rock
PGA to drive the one, and the scenario no basin depth for the other. The coefficients are
pygmm's table of BSSA14.
"""

from __future__ import annotations

import numpy as np

from ..errors import LowFrequencyError

__all__ = ["REFERENCE_DEPTH_KM", "bssa14_linear_coefficients", "reference_rock", "site_amplification", "vs30_m_s"]

REFERENCE_DEPTH_KM = 1.0  # the slow sediments and weathered rock the reference rock replaces (see above)


def reference_rock(layers: np.ndarray, reference_depth_km: float = REFERENCE_DEPTH_KM) -> np.ndarray:
    """pyfk layers (thickness, vs, vp, density, Qs, Qp; the last one the half-space) with every
    layer lying wholly within the top ``reference_depth_km`` given the properties of the first
    layer reaching below it."""
    out = np.array(layers, dtype=np.float64, copy=True)
    bottoms = np.cumsum(out[:, 0])
    bottoms[-1] = np.inf
    below = int(np.argmax(bottoms > reference_depth_km))
    out[:below, 1:] = out[below, 1:]
    return out


def vs30_m_s(layers: np.ndarray) -> float:
    """Time-averaged shear velocity of the top 30 m of pyfk layers, in m/s."""
    depth, time = 0.0, 0.0
    for k, (thickness, vs) in enumerate(np.asarray(layers, np.float64)[:, :2]):
        h = 0.03 - depth if k == len(layers) - 1 else min(float(thickness), 0.03 - depth)
        time += h / float(vs)
        depth += h
        if depth >= 0.03 - 1e-12:
            break
    return 30.0 / time


def bssa14_linear_coefficients() -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Periods (s), c and Vc (m/s) of the BSSA14 linear site term, spectral periods only."""
    try:
        import pygmm
    except ImportError:
        raise LowFrequencyError("the Vs30 site term needs pygmm (pip install pygmm), or switch it off "
                                "(--no-site-term)") from None
    coeff = pygmm.BooreStewartSeyhanAtkinson2014.COEFF
    periods = np.asarray(coeff["period"], dtype=np.float64)
    keep = periods > 0
    return periods[keep], np.asarray(coeff["c"], np.float64)[keep], np.asarray(coeff["V_c"], np.float64)[keep]


def site_amplification(frequency_hz: np.ndarray, vs30: float, vs30_reference: float) -> np.ndarray:
    """Amplification (linear, real) from the reference rock to a site of ``vs30`` (m/s) at each
    frequency: the BSSA14 linear site term at T = 1/f, interpolated linearly in ln T between
    the model's periods and held at its shortest and longest period beyond them (0 Hz takes the
    longest period's)."""
    periods, c, vc = bssa14_linear_coefficients()
    ln_a = c * (np.log(np.minimum(vs30, vc)) - np.log(np.minimum(vs30_reference, vc)))
    f = np.asarray(frequency_hz, np.float64)
    with np.errstate(divide="ignore"):
        ln_t = np.where(f > 0, -np.log(np.where(f > 0, f, 1.0)), np.inf)
    order = np.argsort(periods)
    x = np.log(periods[order])
    return np.exp(np.interp(np.clip(ln_t, x[0], x[-1]), x, ln_a[order]))
