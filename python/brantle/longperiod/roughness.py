"""Rupture times made rough: large slip ruptures earlier, small slip later, with a seeded
random part.

A kinematic front that runs at one fraction of the shear velocity everywhere sweeps the fault
as a smooth, coherent line: every patch it crosses radiates in step, and the records keep that
coherence at long periods. Dynamic ruptures are not smooth: the front runs ahead where stress
drop and slip are large and lags where they are small (Schmedes, Archuleta & Lavallée, 2010,
JGR 115, B03304, from a suite of dynamic models; Liu, Archuleta & Hartzell, 2006, BSSA 96,
2118-2130, who draw rupture speed and rise time as random fields correlated with slip).
Graves and Pitarka (2010, BSSA 100, 2095-2123, rupture initiation time) build this into
their kinematic sources as an advance of each subfault's rupture time by

    Δt_i = t_0 · ln(s_i / s_A) / ln(s_M / s_A)

(s_i the subfault's slip, s_A the mean and s_M the largest slip), and Graves and Pitarka (2015,
SRL 86, 75-80; 2016, BSSA 106, 2136-2153) scale t_0 with the moment as the rise time is,
t_0 = 1.8e-9 · M0^(1/3) s (M0 in dyne·cm), and let the perturbation be random and only
partly correlated with slip. Here the perturbation is

    δt_i = -σ · (ρ · â_i + sqrt(1 - ρ²) · ŵ_i),   σ = t_0 · std(a),

with a_i = ln(s_i / s_A) / ln(s_M / s_A) the slip term above, â its standardised value (zero
mean, unit variance over the slipping subfaults), ŵ a standardised von Kármán field with the
slip's correlation lengths (Mai and Beroza, 2002) drawn from the scenario's seed, and ρ the
correlation of the two. With ρ = 1 it is the slip term of Graves and Pitarka (2010) less its
mean; the mean is removed so that the rupture as a whole keeps its speed (its directivity is
the scenario's) and only its roughness changes. It applies to any scenario, given or
generated: it needs nothing but the slip and the rupture times.

The coefficient of t_0 and ρ are quoted from those papers without their text at hand here:
they want checking against it before this is anyone's default. It is off by default:
measured on three scenarios it does not bring the records closer to the ground-motion models
(docs/long_periods.md).

A front cannot run ahead of its own start: within t_0 of the origin the perturbation grows
from zero in proportion to the subfault's rupture time, and no time goes below zero, so no
subfault ruptures before the hypocentre.

The random field is drawn with NumPy's PCG64 generator from a seed derived from the scenario
seed: the BLAKE2b hash with an 8-byte digest of the scenario seed (8 bytes, little-endian)
followed by the ASCII text ``rupture roughness``, read as a little-endian unsigned integer
(the scenario seed itself also seeds the rupture generator, whose draws these must not repeat).
A scenario without a seed (one read from a slip model, say) hashes its slip grids instead (as
float64, segment after segment, row by row, followed by the same text), so the same rupture
always gets the same roughness. Segments draw their fields in order from one
generator.
"""

from __future__ import annotations

import hashlib

import numpy as np

from ..sources.moment import moment_magnitude, total_moment_dyn_cm
from ..sources.random_field import correlation_lengths_km, von_karman_field

__all__ = ["ROUGHNESS_COEFFICIENT", "SLIP_CORRELATION", "roughness_seed", "rough_rupture_times_s",
           "rupture_time_perturbation_s"]

ROUGHNESS_COEFFICIENT = 1.8e-9  # t_0 / M0^(1/3), s per (dyne·cm)^(1/3) (Graves and Pitarka, 2015)
SLIP_CORRELATION = 0.5  # ρ between the advance and the slip term (Graves and Pitarka, 2016)
_LABEL = b"rupture roughness"


def roughness_seed(scenario) -> int:
    """The 64-bit seed of the scenario's rupture-time perturbation (see the module)."""
    if scenario.seed is not None:
        message = int(scenario.seed).to_bytes(8, "little") + _LABEL
    else:
        message = b"".join(np.ascontiguousarray(s.slip, dtype=np.float64).tobytes() for s in scenario.segments)
        message += _LABEL
    return int.from_bytes(hashlib.blake2b(message, digest_size=8).digest(), "little")


def _standardised(values: np.ndarray) -> np.ndarray:
    """``values`` less their mean over their standard deviation (zeros if they are all equal)."""
    spread = values.std()
    return (values - values.mean()) / spread if spread > 0 else np.zeros_like(values)


def _slip_term(slip_cm: np.ndarray) -> np.ndarray:
    """ln(s / s_A) / ln(s_M / s_A) of the slipping subfaults (Graves and Pitarka, 2010); zeros
    for uniform slip."""
    mean, largest = slip_cm.mean(), slip_cm.max()
    if not largest > mean:
        return np.zeros_like(slip_cm)
    return np.log(slip_cm / mean) / np.log(largest / mean)


def _random_fields(scenario, seed: int) -> list[np.ndarray]:
    """One standardised von Kármán field per segment, on its subfault grid, with the
    correlation lengths of Mai and Beroza (2002) for the scenario's magnitude."""
    magnitude = moment_magnitude(total_moment_dyn_cm(scenario.segments, scenario.velocity_model))
    correlation = correlation_lengths_km(magnitude)
    rng = np.random.Generator(np.random.PCG64(seed))
    return [von_karman_field(s.slip.shape, (float(s.subfault_width_km), float(s.subfault_length_km)), correlation, rng)
            for s in scenario.segments]


def rupture_time_perturbation_s(scenario, seed: int | None = None) -> list[np.ndarray]:
    """δt of every subfault (one grid per segment, s; negative is earlier), before the taper
    near the origin; zero where there is no slip. ``seed`` defaults to :func:`roughness_seed`."""
    seed = roughness_seed(scenario) if seed is None else seed
    slips = [np.asarray(s.slip, np.float64) for s in scenario.segments]
    slipping = [s > 0 for s in slips]
    slip = np.concatenate([s[k] for s, k in zip(slips, slipping)])
    if slip.size == 0:
        return [np.zeros_like(s) for s in slips]
    term = _slip_term(slip)
    field = np.concatenate([f[k] for f, k in zip(_random_fields(scenario, seed), slipping)])
    moment = total_moment_dyn_cm(scenario.segments, scenario.velocity_model)
    sigma_s = ROUGHNESS_COEFFICIENT * moment ** (1.0 / 3.0) * term.std()
    rho = SLIP_CORRELATION
    advance = sigma_s * _standardised(rho * _standardised(term) + np.sqrt(1.0 - rho * rho) * _standardised(field))
    grids, offset = [], 0
    for s, k in zip(slips, slipping):
        grid = np.zeros_like(s)
        n = int(k.sum())
        grid[k] = -advance[offset : offset + n]
        grids.append(grid)
        offset += n
    return grids


def rough_rupture_times_s(scenario, rupture_time_s: list[np.ndarray] | None = None) -> list[np.ndarray]:
    """The segments' rupture times (or ``rupture_time_s``, one grid per segment) with the
    perturbation added, tapered near the origin and kept non-negative (see the module)."""
    times = [np.asarray(t, np.float64) for t in
             (rupture_time_s if rupture_time_s is not None else [s.rupture_time_s for s in scenario.segments])]
    t0_s = ROUGHNESS_COEFFICIENT * total_moment_dyn_cm(scenario.segments, scenario.velocity_model) ** (1.0 / 3.0)
    perturbed = []
    for t, dt in zip(times, rupture_time_perturbation_s(scenario)):
        taper = np.clip(t / t0_s, 0.0, 1.0)  # the front cannot run ahead of its own start
        perturbed.append(np.clip(t + taper * dt, 0.0, None))
    return perturbed
