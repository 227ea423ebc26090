"""Stations per second on the bundled example: 1 thread, 2 threads, and a local Dask cluster
of 2 worker processes (1 thread each), measured in one run, with their ratios to 1 thread.

Run: ``make bench`` (after the build, with every other benchmark), or alone:
``.venv/bin/python bench/bench_scaleout.py [--copies K] [--repeat R]``

The example's 12 stations are simulated ``K`` times over (default 4, so 48 stations; the
copies repeat the same stations, which costs the same as new ones). Threads share one
simulator through ``simulate_stations`` with its default batch of 1 station; the cluster runs
``simulate_with_client`` with its default batch size, and once more with four batches per
worker (the former default) to show what the end of a run costs: stations differ in cost, so
one worker idles while the other finishes its last batch. The cluster is started and every worker
has built its simulator before the clock starts (that start-up is printed apart), so the
figure is the steady rate of a long run, including sending batches and records between
processes. Each figure is the best of R runs; the records of all three must be bit-identical.
The cluster listens on 127.0.0.1 only.
"""

from __future__ import annotations

import argparse
import math
import time

import numpy as np

import brantle
from brantle.distributed import simulate_with_client


def best_seconds(run, repeat: int) -> tuple[float, np.ndarray]:
    best, records = float("inf"), None
    for _ in range(repeat):
        started = time.perf_counter()
        records = run()
        best = min(best, time.perf_counter() - started)
    return best, records


def cluster_time_use(client, run, repeat: int) -> tuple[float, np.ndarray, dict[str, float]]:
    """best_seconds of a cluster run, and where the wall time of that best run went, from the
    scheduler's task stream: the share the workers spent computing, the wait before the first
    batch starts and after the last one ends, and the workers' idle time at the end of the
    run (one finishes its last batch before the other)."""
    best, records, use = float("inf"), None, {}
    for _ in range(repeat):
        started_at = time.time()
        started = time.perf_counter()
        records = run()
        seconds = time.perf_counter() - started
        if seconds >= best:
            continue
        best = seconds
        spans: dict[str, list[tuple[float, float]]] = {}
        for task in client.get_task_stream(start=started_at):
            for event in task["startstops"]:
                if event["action"] == "compute" and "brantle-batch" in str(task["key"]):
                    spans.setdefault(task["worker"], []).append((event["start"], event["stop"]))
        if not spans:
            continue
        busy = sum(stop - start for worker in spans.values() for stop, start in ((b, a) for a, b in worker))
        first = min(a for worker in spans.values() for a, _ in worker)
        last = max(b for worker in spans.values() for _, b in worker)
        ends = [max(b for _, b in worker) for worker in spans.values()]
        use = {"computing": busy / (len(spans) * seconds), "before first": first - started_at,
               "after last": started_at + seconds - last,
               "idle at the end": sum(last - end for end in ends) / len(spans)}
    return best, records, use


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--copies", type=int, default=4, help="times the example's stations are run (default 4)")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each, the best is reported (default 3)")
    args = parser.parse_args()

    from distributed import Client, LocalCluster

    scenario = brantle.load_example()
    arrays = {key: np.tile(values, args.copies) for key, values in scenario.station_arrays().items()}
    n_station = len(arrays["station_seed"])
    simulator = brantle.build_simulator(scenario)
    print(f"bench_scaleout: {scenario.name}, {n_station} stations of {scenario.record_samples} samples, "
          f"best of {args.repeat}")

    rates, results = {}, {}
    for threads in (1, 2):
        seconds, results[threads] = best_seconds(
            lambda: brantle.simulate_stations(simulator, arrays, threads=threads), args.repeat)
        rates[f"{threads} thread" + ("s" if threads > 1 else "")] = n_station / seconds

    started = time.perf_counter()
    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        client.wait_for_workers(2)
        one = {key: values[:1] for key, values in arrays.items()}
        simulate_with_client(client, scenario, one, batch_size=1)  # every worker builds its simulator
        startup_s = time.perf_counter() - started
        client.get_task_stream()  # starts the scheduler's record of task timings
        seconds, results["cluster"], use = cluster_time_use(
            client, lambda: simulate_with_client(client, scenario, arrays), args.repeat)
        rates["2-process cluster"] = n_station / seconds
        coarse = math.ceil(n_station / 8)
        seconds, results["coarse"] = best_seconds(
            lambda: simulate_with_client(client, scenario, arrays, batch_size=coarse), args.repeat)
        rates[f"  batches of {coarse}"] = n_station / seconds

    for label, rate in rates.items():
        print(f"  {label:<18} {rate:8.2f} stations/s")
    print(f"  (cluster start-up and simulator builds, not counted: {startup_s:.1f} s)")
    base = rates["1 thread"]
    print(f"  ratio 2 threads / 1 thread:            {rates['2 threads'] / base:.2f}")
    print(f"  ratio 2-process cluster / 1 thread:    {rates['2-process cluster'] / base:.2f}   (target >= 1.9)")
    print(f"  ratio 2-process cluster / 2 threads:   {rates['2-process cluster'] / rates['2 threads']:.2f}")
    print(f"  ratio with four batches per worker:    {rates[f'  batches of {coarse}'] / base:.2f}")
    if use:
        print(f"  cluster's best run: workers computing {use['computing']:.0%} of its wall time; "
              f"{use['before first'] * 1e3:.0f} ms to the first batch, {use['after last'] * 1e3:.0f} ms after the "
              f"last, each worker idle {use['idle at the end'] * 1e3:.0f} ms on average at the end")
    identical = all(np.array_equal(results[1].view(np.uint32), r.view(np.uint32)) for r in results.values())
    print(f"  records bit-identical across all runs: {'yes' if identical else 'NO'}")
    if not identical:
        raise SystemExit("bench_scaleout: the records differ between schedulers")


if __name__ == "__main__":
    main()
