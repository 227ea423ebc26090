"""Merging 1,000 stations with low-frequency records against simulating them, as a ratio.

Run: ``.venv/bin/python bench/bench_merge.py [--stations N] [--simulated K] [--repeat R]``

The high-frequency side: K stations of the bundled example simulated on one thread (best of
R), scaled to N stations. The merge: N stations of 80 s records at dt 0.01 s (the simulated
ones repeated) with low-frequency velocity records in m/s at dt 0.2 s starting 5 s before the
origin, through :func:`brantle.broadband.merge` on Datasets in memory (matching, conversion,
resampling, filtering; one thread; best of R). The target is a ratio of at most 5 %.
If pyfk is installed, the low-frequency generator's cost per station on the example is
reported too (``--lowfreq``; it takes a few minutes).
"""

from __future__ import annotations

import argparse
import time

import numpy as np

import brantle
from brantle.broadband import LowFrequencyRecords, merge
from brantle.output import records_dataset, run_attributes
from brantle.simulate import simulate_stations
from brantle.stations import StationTable

TARGET = 0.05


def best_of(repeat: int, run) -> tuple[float, object]:
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
    return best, result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stations", type=int, default=1000)
    parser.add_argument("--simulated", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--lowfreq", action="store_true", help="also time the low-frequency generator")
    args = parser.parse_args()

    scenario = brantle.load_example()
    simulator = brantle.build_simulator(scenario)
    arrays = {key: value[: args.simulated] for key, value in scenario.station_arrays().items()}
    simulate_s, simulated = best_of(args.repeat, lambda: simulate_stations(simulator, arrays, threads=1))
    per_station_s = simulate_s / args.simulated

    n = args.stations
    repeats = -(-n // args.simulated)
    hf = np.tile(simulated, (1, repeats, 1))[:, :n]
    names = [f"S{k:05d}" for k in range(n)]
    table = StationTable(name=np.array(names, dtype=object), latitude_deg=np.zeros(n), longitude_deg=np.zeros(n),
                         distance_km=np.linspace(5, 100, n), kappa_s=np.full(n, 0.04),
                         q_frequency_exponent=np.full(n, 0.6), seed=np.arange(n, dtype=np.uint64))
    hf_ds = records_dataset(table, hf, run_attributes(scenario))
    lf_dt, lf_n = 0.2, 425
    lf = LowFrequencyRecords.from_arrays(
        np.random.default_rng(1).standard_normal((3, n, lf_n)) * 1e-3, lf_dt, names[::-1], start_s=-5.0,
        units="m/s")  # stations in another order, so the matching does its work
    merge_s, merged = best_of(args.repeat, lambda: merge(hf_ds, lf))

    ratio = merge_s / (per_station_s * n)
    print(f"merge of {n} stations ({hf.shape[-1]} samples at dt 0.01 s; low-frequency velocity at dt {lf_dt} s), "
          f"best of {args.repeat}, one thread")
    print(f"  simulating (bundled example, {args.simulated} stations): {per_station_s:8.3f} s per station "
          f"-> {per_station_s * n:8.1f} s for {n}")
    print(f"  merging:                                 {merge_s:8.3f} s ({merge_s / n * 1e3:.2f} ms per station)")
    print(f"  ratio merge / simulation: {ratio:.2%} (target at most {TARGET:.0%})")
    assert merged.sizes["station"] == n

    if args.lowfreq:
        from brantle.lowfreq import low_frequency_records

        run = low_frequency_records(scenario, workers=1)
        print(f"  low-frequency generator, bundled example on one process: {run.green_functions} Green's functions, "
              f"{run.seconds:.1f} s for {run.records.sizes['station']} stations ({run.seconds_per_station:.2f} s per "
              f"station; {run.seconds / run.green_functions:.3f} s per Green's function)")
    if ratio > TARGET:
        raise SystemExit(f"bench_merge: merging costs {ratio:.1%} of the simulation, more than {TARGET:.0%}")


if __name__ == "__main__":
    main()
