"""The low-frequency source's own spectrum against an empirical one: is the kinematic rupture
too strong near its corner, before any wave leaves it?

For each scenario of ``bench_long_periods.py`` (the bundled example, the generated Mw 6.5
strike-slip and Mw 7.2 thrust), sums the subfaults' moment-rate functions as ``brantle
lowfreq`` radiates them (raised-cosine slip rate of each subfault's rise time, started at its
rupture time; the long-period fixes' rupture and rise times, or the scenario's own with
``--as-built``) into the far-field source time function seen from a set of directions:

    Ṁ(f, n) = Σ_i M0_i S(f, T_i) exp(-2πi f (t_i - r_i·n / β))

with r_i the subfault's position from the hypocentre, β the S speed at the subfault's depth
and n a unit vector over the upper half of the focal sphere, take-off 30° to 90° from the
upward vertical (the rays that reach stations at 5-100 km). Prints, per scenario and period,
the mean over directions of ln(|Ṁ(f, n)| / M0), against two point sources of the same moment:

- the empirical source spectrum of California earthquakes of Atkinson and Silva (2000, BSSA
  90(2), 255-274; the equation numbers and coefficients are quoted from memory: log fa = 2.181 - 0.496 M, log fb = 2.41 - 0.408 M, log ε = 0.605 - 0.255 M,
  A(f)/M0 = (1 - ε)/(1 + (f/fa)²) + ε/(1 + (f/fb)²)), fitted to the response spectra of the
  records the ground-motion models draw on; its two corners carry less motion near 0.1-0.5 Hz
  than one Brune corner of the same high-frequency level;
- a Brune (1970) ω² source at the scenario's mean stress parameter, the spectrum the
  high-frequency records are built on: fc = 4.906e6 β (Δσ / M0)^(1/3) (β km/s, Δσ bar, M0
  dyne·cm; the form of Boore, 2003, PAGEOPH 160).

A kinematic source above the empirical one at 5 s by what the low-frequency records exceed the
models there says the excess starts at the source; level with it, the crust or the comparison.

    .venv/bin/python bench/source_spectra.py [--as-built] [--work DIR]

No Green's function is computed: it runs in seconds.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))

PERIODS_S = (1.0, 1.5, 2.0, 3.0, 5.0, 10.0)
TAKEOFF_DEG = np.arange(30.0, 91.0, 15.0)  # from the upward vertical
AZIMUTH_DEG = np.arange(0.0, 360.0, 15.0)


def atkinson_silva_2000(frequency_hz: np.ndarray, magnitude: float) -> np.ndarray:
    """A(f)/M0 of the two-corner source of Atkinson and Silva (2000): corners fa, fb and weight ε."""
    fa = 10.0 ** (2.181 - 0.496 * magnitude)
    fb = 10.0 ** (2.41 - 0.408 * magnitude)
    eps = 10.0 ** (0.605 - 0.255 * magnitude)
    return (1.0 - eps) / (1.0 + (frequency_hz / fa) ** 2) + eps / (1.0 + (frequency_hz / fb) ** 2)


def brune(frequency_hz: np.ndarray, moment_dyne_cm: float, stress_bar: float, beta_km_s: float) -> np.ndarray:
    """A(f)/M0 of an ω² source (Brune, 1970), fc = 4.906e6 β (Δσ / M0)^(1/3) (Boore, 2003)."""
    fc = 4.906e6 * beta_km_s * (stress_bar / moment_dyne_cm) ** (1.0 / 3.0)
    return 1.0 / (1.0 + (frequency_hz / fc) ** 2)


def directions() -> np.ndarray:
    """Unit vectors (east, north, depth down) over the upper half of the focal sphere."""
    takeoff, azimuth = np.meshgrid(np.radians(TAKEOFF_DEG), np.radians(AZIMUTH_DEG), indexing="ij")
    return np.column_stack([(np.sin(takeoff) * np.sin(azimuth)).ravel(), (np.sin(takeoff) * np.cos(azimuth)).ravel(),
                            -np.cos(takeoff).ravel()])


def kinematic_spectrum(scenario, frequency_hz: np.ndarray, as_built: bool) -> tuple[np.ndarray, float]:
    """(n_direction, n_frequency) |Ṁ(f, n)| / M0 of the scenario's subfaults, and M0 (dyne·cm)."""
    from brantle.distances import scenario_rupture
    from brantle.geometry import plane_frame
    from brantle.longperiod.kinematics import shallow_rise_times_s, shallow_rupture_times_s
    from brantle.lowfreq import _subfault_moments_dyne_cm, slip_rate_spectrum
    from brantle.sources.timing import centres_km

    lon, lat, depth = scenario_rupture(scenario).hypocentre
    frame = plane_frame(float(lon), float(lat))
    east, north = frame.to_km(float(lon), float(lat))
    position = np.vstack(centres_km(scenario.segments, frame)) - np.array([float(east), float(north), float(depth)])
    if as_built:
        rupture = np.concatenate([np.ravel(s.rupture_time_s) for s in scenario.segments]).astype(float)
        rise = np.concatenate([np.ravel(s.rise_time_s) for s in scenario.segments]).astype(float)
    else:
        rupture = np.concatenate([np.ravel(g) for g in shallow_rupture_times_s(scenario)])
        rise = np.concatenate([np.ravel(g) for g in shallow_rise_times_s(scenario)])
    moment = _subfault_moments_dyne_cm(scenario)
    keep = moment > 0
    model = scenario.velocity_model
    tops = np.concatenate([[0.0], np.cumsum(np.asarray(model.thickness_km, float))[:-1]])
    beta = np.asarray(model.vsh_km_s, float)[np.searchsorted(tops, position[:, 2] + float(depth), side="right") - 1]
    position, rupture, rise, moment, beta = position[keep], rupture[keep], rise[keep], moment[keep], beta[keep]
    shape = slip_rate_spectrum(frequency_hz, np.maximum(rise, 1e-6))  # (n_sub, n_f)
    out = []
    for n in directions():
        delay = rupture - position @ n / beta
        phase = np.exp(-2j * np.pi * delay[:, None] * frequency_hz[None, :])
        out.append(np.abs((moment[:, None] * shape * phase).sum(axis=0)))
    total = float(moment.sum())
    return np.array(out) / total, total


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--as-built", action="store_true", help="the scenarios' own rupture and rise times")
    parser.add_argument("--work", type=Path, default=ROOT / "build" / "long_periods")
    args = parser.parse_args()

    from bench_long_periods import _scenario_files

    from brantle.scenario import load_scenario
    from brantle.study import scenario_magnitude

    frequency = 1.0 / np.array(PERIODS_S)
    print("scenario  period_s  ln(kinematic/M0) ln(AS00/M0) ln(Brune/M0)  kinematic-AS00  kinematic-Brune")
    for name, path in _scenario_files(args.work).items():
        scenario = load_scenario(path)
        spectra, moment = kinematic_spectrum(scenario, frequency, args.as_built)
        magnitude = scenario_magnitude(scenario)
        stress = float(np.mean(np.concatenate([np.ravel(s.stress_drop_bars) for s in scenario.segments])))
        ours = np.log(spectra).mean(axis=0)
        empirical = np.log(atkinson_silva_2000(frequency, magnitude))
        point = np.log(brune(frequency, moment, stress, 3.5))
        for j, period in enumerate(PERIODS_S):
            print(f"{name:8s}  {period:8g}  {ours[j]:+16.2f} {empirical[j]:+11.2f} {point[j]:+12.2f}  "
                  f"{ours[j] - empirical[j]:+14.2f}  {ours[j] - point[j]:+15.2f}")
        print(f"{name:8s}  Mw {magnitude:.2f}, mean stress parameter {stress:g} bar, "
              f"Atkinson-Silva corners {10 ** (2.181 - 0.496 * magnitude):.3f} and {10 ** (2.41 - 0.408 * magnitude):.3f} Hz")


if __name__ == "__main__":
    main()
