"""What the broadband merge does to response spectra near the crossover when its two halves are
unrelated records.

``brantle merge`` low-passes the low-frequency record and high-passes the high-frequency one,
each forward and backward, so their gains add to one in amplitude at every frequency:
|H_L(f)|² + |H_H(f)|² = 1. Two records that agree in phase (a record merged with itself) come
back whole. The stochastic and the frequency-wavenumber records of one station do not agree in
phase: near the crossover they add as random phasors, so the merged Fourier amplitude is

    A_bb(f) = √(|H_L|⁴ A_lf² + |H_H|⁴ A_hf²),

which at the crossover itself (both gains 1/2) is A/√2 when the halves have one amplitude A:
ln(1/√2) = -0.35 in the spectrum. Response spectra average the Fourier amplitude over the
oscillator's band, so the dip they show is shallower and spread over periods either side.

This script measures it on pairs of independent noise records with one envelope and one
spectrum (80 s at 0.01 s, an ω⁻² fall above 3 Hz), merged at 1 Hz with the merge's own code:
mean and spread over the pairs of ln(PSA merged / mean PSA of the two halves), 5 % damping, for
each Butterworth order. It computes no Green's function and runs in seconds.

    .venv/bin/python bench/crossover_dip.py [--pairs N] [--seed S]
"""

from __future__ import annotations

import argparse

import numpy as np

from brantle.broadband.crossover import merge_arrays
from brantle.intensity.oscillator import psa

DT_S = 0.01
SAMPLES = 8000
CROSSOVER_HZ = 1.0
PERIODS_S = np.array([0.2, 0.3, 0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 3.0, 5.0])
ORDERS = (2, 4, 8)


def noise_records(rng: np.random.Generator, pairs: int) -> np.ndarray:
    """Gaussian noise under a smooth envelope peaking at 10 s, its spectrum falling as f⁻²
    above 3 Hz: (pairs, n) float32 records with independent phases."""
    t_s = np.arange(SAMPLES) * DT_S
    envelope = (t_s / 10.0) ** 2 * np.exp(2.0 - t_s / 5.0)
    white = rng.standard_normal((pairs, SAMPLES)) * envelope
    shape = 1.0 / (1.0 + (np.fft.rfftfreq(SAMPLES, DT_S) / 3.0) ** 2)
    return np.fft.irfft(np.fft.rfft(white, axis=-1) * shape, SAMPLES, axis=-1).astype(np.float32)


def merge_dip(low: np.ndarray, high: np.ndarray, order: int) -> np.ndarray:
    """ln(PSA of the merged record / mean ln PSA of its halves), (pairs, periods)."""
    merged = merge_arrays(high[None], DT_S, low[None], DT_S, 0.0, CROSSOVER_HZ, order)[0, :, :SAMPLES]
    ln_halves = 0.5 * (np.log(psa(low, DT_S, PERIODS_S)) + np.log(psa(high, DT_S, PERIODS_S)))
    return np.log(psa(merged, DT_S, PERIODS_S)) - ln_halves


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=400, help="pairs of records (default: 400)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    low, high = noise_records(rng, args.pairs), noise_records(rng, args.pairs)
    print(f"ln(PSA merged / PSA of the halves), {args.pairs} pairs of unrelated records, crossover "
          f"{CROSSOVER_HZ:g} Hz; mean (std)")
    print(f"{'period (s)':>12}" + "".join(f"{p:>14g}" for p in PERIODS_S))
    for order in ORDERS:
        dip = merge_dip(low, high, order)
        cells = "".join(f"{m:>+8.2f} ({s:.2f})" for m, s in zip(dip.mean(axis=0), dip.std(axis=0)))
        print(f"{'order ' + str(order):>12}{cells}")
    same = merge_arrays(low[None], DT_S, low[None], DT_S, 0.0, CROSSOVER_HZ, 4)[0, :, :SAMPLES]
    print(f"a record merged with itself (order 4): largest change {np.abs(same - low).max():.3g} cm/s²")


if __name__ == "__main__":
    main()
