"""RotD50 PSA at the default periods: brantle's own oscillator against pyrotd, same records;
the RotD peak search against rotating every sample; intensity measures on 1 and 2 threads.

Run: ``.venv/bin/python bench/bench_intensity.py [--stations N] [--repeat R]``

The records are shaped like the bundled example's (dt 0.01 s, 80 s, east and north): Gaussian
noise under a rise-and-decay envelope, with an omega-squared-like spectrum cut at 25 Hz, a
different seed per station. Both approaches compute RotD50 PSA, 5% damping, at
``DEFAULT_PERIODS_S``; the best of R runs of each is reported with their ratio, and how far the
two results lie apart (they should agree to a few per cent except where pyrotd's unpadded
spectrum wraps the long-period response around, and at short periods where it resamples less).
pyrotd is a development requirement only (requirements-dev.txt), used here and nowhere else.

On the same records, the peak over the 180 rotation angles of every oscillator response (and of
the records themselves) is searched as the package does (only samples on or near the hull of the
horizontal motion are rotated) and by rotating every sample to every angle; the two must agree
exactly. Last, every intensity measure of three-component records on one thread and on two.
"""

from __future__ import annotations

import argparse
import time
import warnings

import numpy as np
from scipy.signal import lfilter

from brantle.intensity import DEFAULT_DAMPING, DEFAULT_PERIODS_S, intensity_measures, psa_rotd
from brantle.intensity.oscillator import _oscillator_filter, _oscillator_peaks, _response_of
from brantle.intensity.rotation import rotd_peaks

DT_S = 0.01
DURATION_S = 80.0


def synthetic_records(n_station: int, seed: int = 2024, components: int = 2) -> np.ndarray:
    """Acceleration in cm/s², (components, n_station, n_time): east, north (and vertical)."""
    rng = np.random.default_rng(seed)
    n = int(round(DURATION_S / DT_S))
    t = np.arange(n) * DT_S
    envelope = (t / 8.0) ** 2 * np.exp(-2.0 * (t / 8.0 - 1.0))  # peaks at 8 s
    f = np.fft.rfftfreq(n, DT_S)
    shape = f**2 / (1 + (f / 0.5) ** 2) / (1 + (f / 25.0) ** 8)  # omega-squared, cut at 25 Hz
    noise = rng.standard_normal((components, n_station, n)) * envelope
    records = np.fft.irfft(np.fft.rfft(noise, axis=-1) * shape, n, axis=-1)
    return records * (200.0 / np.abs(records).max(axis=-1, keepdims=True))


def best_of(repeat: int, run) -> tuple[float, object]:
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
    return best, result


def every_sample_peaks(x: np.ndarray, y: np.ndarray) -> np.ndarray:
    """Every sample rotated to every angle 0..179°: (m, n) -> (m, 180)."""
    theta = np.radians(np.arange(180))
    return np.stack([np.abs(x * c + y * s).max(axis=1) for c, s in zip(np.cos(theta), np.sin(theta))], axis=1)


def horizontal_motions(records: np.ndarray, periods: np.ndarray) -> list[tuple[np.ndarray, np.ndarray]]:
    """The records' horizontal pairs and their oscillator responses at every period, as the
    RotD of the PSA sees them."""
    pairs = [(records[0], records[1])]

    def keep(u: np.ndarray) -> np.ndarray:
        pairs.append((u[0].copy(), u[1].copy()))
        return np.zeros(u.shape[1])

    _oscillator_peaks(records[:2], DT_S, periods, DEFAULT_DAMPING, keep)
    return pairs


def compare_peak_search(records: np.ndarray, periods: np.ndarray, repeat: int) -> None:
    pairs = horizontal_motions(records, periods)
    samples = sum(x.size for x, _ in pairs)
    hull_s, hull = best_of(repeat, lambda: [rotd_peaks(x, y) for x, y in pairs])
    every_s, every = best_of(1, lambda: [every_sample_peaks(x, y) for x, y in pairs])
    worst = max(float(np.max(np.abs(a - b) / np.maximum(b, 1e-300))) for a, b in zip(hull, every))
    print(f"RotD peak search over 180 angles: {records.shape[1]} stations' records and responses at "
          f"{periods.size} periods ({samples / 1e6:.1f} M samples per component)")
    print(f"  samples on or near the hull rotated: {hull_s:8.3f} s")
    print(f"  every sample rotated:                {every_s:8.3f} s")
    print(f"  ratio every / hull: {every_s / hull_s:.1f}   largest relative difference: {worst:.1e}")


def compare_recursion(records: np.ndarray, repeat: int) -> None:
    """The oscillator recursion as the package runs it (compiled, stations interleaved) against
    scipy's lfilter, over the records' horizontal traces at the default periods (no resampling)."""
    traces = np.ascontiguousarray(records, dtype=np.float64)
    filters = [_oscillator_filter(float(p), DEFAULT_DAMPING, DT_S) for p in DEFAULT_PERIODS_S]
    ours_s, ours = best_of(repeat, lambda: [_response_of(b, a, traces) for b, a in filters])
    scipy_s, theirs = best_of(repeat, lambda: [lfilter(b, a, traces, axis=-1) for b, a in filters])
    same = all(u.tobytes() == v.tobytes() for u, v in zip(ours, theirs))
    print(f"Oscillator recursion, {traces.size * len(filters) / 1e6:.1f} M samples, best of {repeat}")
    print(f"  compiled: {ours_s:8.3f} s   scipy lfilter: {scipy_s:8.3f} s   ratio lfilter / compiled: "
          f"{scipy_s / ours_s:.2f}   identical bits: {same}")


def compare_threads(n_station: int, periods: np.ndarray, repeat: int) -> None:
    records = synthetic_records(n_station, seed=7, components=3).astype(np.float32)
    one_s, one = best_of(repeat, lambda: intensity_measures(records, DT_S, periods, threads=1))
    two_s, two = best_of(repeat, lambda: intensity_measures(records, DT_S, periods, threads=2))
    same = all(np.array_equal(a, b, equal_nan=True) for a, b in zip(one.columns().values(), two.columns().values()))
    print(f"Every intensity measure, {n_station} stations x 3 components, best of {repeat}")
    print(f"  1 thread:  {one_s:8.3f} s  ({one_s / n_station * 1e3:6.1f} ms per station)")
    print(f"  2 threads: {two_s:8.3f} s  ratio 1/2 threads: {one_s / two_s:.2f}  identical: {same}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stations", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # pyrotd imports the deprecated pkg_resources
            import pyrotd
    except ImportError as error:
        raise SystemExit(f"bench_intensity: pyrotd is needed for the comparison ({error}); "
                         "it is in requirements-dev.txt") from None

    records = synthetic_records(args.stations)
    periods = np.asarray(DEFAULT_PERIODS_S)

    def ours() -> np.ndarray:
        return psa_rotd(records, DT_S, periods, 0.05)

    def theirs() -> np.ndarray:
        out = np.empty((args.stations, periods.size))
        for s in range(args.stations):
            r = pyrotd.calc_rotated_spec_accels(DT_S, records[0, s], records[1, s], 1.0 / periods,
                                                osc_damping=0.05, percentiles=[50])
            out[s] = r.spec_accel
        return out

    ours_s, ours_psa = best_of(args.repeat, ours)
    theirs_s, theirs_psa = best_of(args.repeat, theirs)
    difference = np.abs(theirs_psa / ours_psa - 1)
    n_time = records.shape[-1]
    print(f"RotD50 PSA, {args.stations} stations x {n_time} samples (dt {DT_S} s), {periods.size} periods, "
          f"best of {args.repeat}")
    print(f"  brantle oscillator (exact recursion):          {ours_s:8.3f} s  "
          f"({args.stations / ours_s:8.1f} stations/s)")
    print(f"  pyrotd {pyrotd.__version__} (frequency domain):          {theirs_s:8.3f} s  "
          f"({args.stations / theirs_s:8.1f} stations/s)")
    print(f"  ratio pyrotd / brantle: {theirs_s / ours_s:.2f}")
    print("  |pyrotd / brantle - 1| by period (median over stations, max):")
    for j, period in enumerate(periods):
        print(f"    {period:6g} s  {np.median(difference[:, j]):7.2%}  {difference[:, j].max():7.2%}")
    compare_recursion(records, args.repeat)
    compare_peak_search(records[:, :4], periods, args.repeat)
    compare_threads(args.stations, periods, args.repeat)


if __name__ == "__main__":
    main()
