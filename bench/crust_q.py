"""How much the crust's anelastic attenuation moves the low-frequency records with distance.

The low-frequency records' excess over the ground-motion models at 5 s grows with distance
(near zero within 10 km of the fault, +0.6 to +0.7 at 100 km). Anelastic attenuation is the
one property of a flat-layered crust that acts in proportion to distance, so it is the first
suspect on the way: Q of about 250 at 3.5 km/s may be too weak for waves that travel 100 km.

This script computes the nine double-couple Green's functions of ``brantle lowfreq`` (pyfk) in
the reference rock of the bundled example's crust (the crust the default records use) at two
source depths and four distances, with every layer's Q as given and scaled, and prints ln of
the ratio of their summed Fourier amplitudes, in a band of five frequency samples around 0.2,
0.5 and 1 Hz, to those with the given Q. A multiplicative Q scale acts on the path alone:
the ratio needs no source. ``Qs = 50 vs`` (vs in km/s, Qp = 2 Qs) is what Olsen, Day and
Bradley (2003, BSSA 93, 627-638) found for long-period waves in the Los Angeles basin, a
common choice for low-frequency synthetics. Twenty pyfk calls of four distances: about a minute on one core.

    .venv/bin/python bench/crust_q.py
"""

from __future__ import annotations

import numpy as np

from brantle.longperiod.fk import green_functions
from brantle.longperiod.site_term import reference_rock
from brantle.lowfreq import pyfk_layers
from brantle.scenario import example_scenario_path, load_scenario

DISTANCES_KM = np.array([5.0, 20.0, 50.0, 100.0])
DEPTHS_KM = (4.0, 8.0)
FREQUENCIES_HZ = (0.2, 0.5, 1.0)
DT_S = 0.2
SAMPLES = 1024  # 205 s: every wave of 100 km is inside the window


def with_q(layers: np.ndarray, qs: np.ndarray, qp: np.ndarray) -> np.ndarray:
    """pyfk layers (thickness, vs, vp, density, Qs, Qp) with other quality factors."""
    return np.column_stack([layers[:, :4], qs, qp])


def variants(layers: np.ndarray) -> dict[str, np.ndarray]:
    qs, qp, vs = layers[:, 4], layers[:, 5], layers[:, 1]
    out = {f"Q x {scale:g}": with_q(layers, qs * scale, qp * scale) for scale in (1000.0, 0.5, 0.2)}
    out["Qs = 50 vs, Qp = 2 Qs"] = with_q(layers, 50.0 * vs, 100.0 * vs)
    return out


def amplitudes(layers: np.ndarray, depth_km: float) -> np.ndarray:
    """(distance, frequency of FREQUENCIES_HZ) summed Fourier amplitude of the nine functions."""
    _, traces = green_functions((layers, depth_km, DISTANCES_KM, SAMPLES, DT_S))
    spectrum = np.abs(np.fft.rfft(traces, axis=-1))
    frequency = np.fft.rfftfreq(SAMPLES, DT_S)
    bands = [slice(k - 2, k + 3) for k in (int(np.argmin(abs(frequency - f))) for f in FREQUENCIES_HZ)]
    return np.stack([spectrum[:, :, band].sum(axis=(1, 2)) for band in bands], axis=1)


def main() -> None:
    layers = reference_rock(pyfk_layers(load_scenario(example_scenario_path())))
    periods = " | ".join(f"{1 / f:g} s at {', '.join(f'{d:g}' for d in DISTANCES_KM)} km" for f in FREQUENCIES_HZ)
    print(f"ln(amplitude / amplitude with the crust's Q): {periods}")
    for depth_km in DEPTHS_KM:
        given = amplitudes(layers, depth_km)
        for name, changed in variants(layers).items():
            ratio = np.log(amplitudes(changed, depth_km) / given)
            cells = " | ".join(" ".join(f"{r:+.2f}" for r in ratio[:, j]) for j in range(len(FREQUENCIES_HZ)))
            print(f"source at {depth_km:g} km  {name:22s} {cells}", flush=True)


if __name__ == "__main__":
    main()
