"""What a run past one machine costs the client: bytes and disk per record, CPU after the last
batch, peak memory at 400 and 4,000 records, the plugin sent to every worker, the share of
post-processing in a 2-thread run, and resuming over 10^4 progress markers; and that records
and tables are the same across threads, a cluster, a worker killed mid-run and the layouts.

Run: ``make bench-scale`` (after the build), or
``.venv/bin/python bench/bench_scale.py [--duration S] [--share-stations N] [--share-rounds N] [--markers N]
[--share-only]``

The cluster is a ``LocalCluster`` of 2 single-thread worker processes on 127.0.0.1; the S3
store is moto's server on 127.0.0.1, started here. Records are the bundled example's, shortened
to ``--duration`` seconds (default 20) for the per-record figures (the full 80 s for the share
of post-processing), so the figures per record of the client do not depend on it: what the
client holds and does per record is a table row, whatever the record's length. Every figure
comes from one run on a shared machine; the ratios and per-record figures are what to read.

The post-processing share is what the measures, the validation, the figures and the maps add to
a 600-station 2-thread ``brantle run``: 1 - (the same run with ``intensity=False, plots=False``,
which still writes its records) / (the whole run). It is also printed against the simulation
alone, which charges writing the records to the post-processing as well.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import pickle
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np

import brantle
from brantle.markers import VALIDATION_ROWS_DIR, StoreLocation
from brantle.model import RecordConfig, Station
from brantle.run import Run, run_scenario

RECORD_BYTES_80S = 3 * 8000 * 4  # one record of the bundled example, float32


def grid(scenario, n_station: int):
    """``n_station`` stations on a square grid around the example's fault, seeds from names."""
    side = int(np.ceil(np.sqrt(n_station)))
    lat0, lon0 = 35.85, -120.35
    stations = []
    for k in range(n_station):
        i, j = divmod(k, side)
        name = f"G{k:06d}"
        stations.append(Station(name=name, latitude_deg=lat0 - 0.6 + 1.2 * i / max(1, side - 1),
                                longitude_deg=lon0 - 0.7 + 1.4 * j / max(1, side - 1), kappa_s=0.04,
                                q_frequency_exponent=0.6, seed=brantle.derive_station_seed(20240601, name)))
    return dataclasses.replace(scenario, stations=tuple(stations))


def shortened(scenario, duration_s: float):
    return dataclasses.replace(scenario, record=RecordConfig(duration_s=duration_s, dt=scenario.record.dt))


FIGURE_SUFFIXES = (".png", ".html")


def process_and_children_cpu() -> float:
    """CPU seconds of this process and its finished children (the figure helper among them)."""
    own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def client_files_bytes(out: Path) -> tuple[int, int]:
    """Bytes of the tables and of the figures (and report) the client wrote into the folder,
    not counting the store the workers fill (records, progress, the validation table's parts)."""
    tables = figures = 0
    for path in out.rglob("*"):
        parts = path.relative_to(out).parts
        if path.is_file() and parts[0] not in ("progress", "records.zarr", VALIDATION_ROWS_DIR):
            if path.suffix in FIGURE_SUFFIXES:
                figures += path.stat().st_size
            else:
                tables += path.stat().st_size
    return tables, figures


class Measured(Run):
    """A run that records the bytes of every receipt, apart from the few records the records
    figure draws (a fixed cost), and the client CPU after the last one."""

    receipt_bytes = 0
    figure_record_bytes = 0
    last_cpu = 0.0

    def _take(self, receipt):
        kept = sum(len(pickle.dumps(r, protocol=5)) for r in receipt.kept.values())
        type(self).receipt_bytes += len(pickle.dumps(receipt, protocol=5)) - kept
        type(self).figure_record_bytes += kept
        super()._take(receipt)
        type(self).last_cpu = time.process_time()


class FigureClock:
    """CPU spent drawing the validation's figures (a cost per figure, not per record)."""

    seconds = 0.0

    @classmethod
    def install(cls) -> None:
        import brantle.validation.report as report

        draw = report.validation_figures

        def timed(*args, **kwargs):
            started = time.process_time()
            try:
                return draw(*args, **kwargs)
            finally:
                cls.seconds += time.process_time() - started

        report.validation_figures = timed


def client_run(scenario, out: Path, client, layout: str, store=None) -> dict:
    """A run on the cluster; the client's CPU after the last batch is that of a finish with the
    intensity table, the statistics and the validation table, its figures apart."""
    Measured.receipt_bytes = Measured.figure_record_bytes = 0
    started = time.perf_counter()
    with Measured(scenario, out, overwrite=True, records=layout, store=store) as run:
        run.simulate(client=client, validate=True, plots=True)
        FigureClock.seconds = 0.0
        finish_started = time.process_time()
        run.finish(validate=True, maps=False, plots=False)  # the tables, and the validation's figures
        tables_cpu = time.process_time() - finish_started - FigureClock.seconds
        figures_started = time.process_time()
        run.finish(validate=True, maps=False, plots=True)  # all again, with the run's figures
        figures = time.process_time() - figures_started - tables_cpu
        disk, figure_disk = client_files_bytes(out)
    records = run.total
    return {"records": records, "bytes_in": Measured.receipt_bytes / records, "figure_records": Measured.figure_record_bytes, "wall": time.perf_counter() - started,
            "disk": disk / records, "figure_disk": figure_disk, "cpu_after": tables_cpu / records,
            "figures_cpu": figures}


def rss_child(address: str, n_station: int, realisations: int, duration_s: float, out: str) -> None:
    from distributed import Client

    scenario = dataclasses.replace(shortened(grid(brantle.load_example(), n_station), duration_s),
                                   realisations=realisations)
    with Client(address) as client:
        with Run(scenario, out, overwrite=True, records="none") as run:
            run.simulate(client=client, validate=True, plots=True)
            run.finish(validate=True, maps=True, plots=True)
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)


def peak_rss(address: str, n_station: int, realisations: int, duration_s: float, out: Path) -> int:
    done = subprocess.run([sys.executable, __file__, "--rss-child", address, str(n_station), str(realisations),
                           str(duration_s), str(out)], capture_output=True, text=True, check=True)
    return int(done.stdout.strip().splitlines()[-1])


def kill_a_worker_later(client, after_s: float) -> threading.Thread:
    pids = client.run(os.getpid)

    def kill() -> None:
        time.sleep(after_s)
        os.kill(next(iter(pids.values())), signal.SIGKILL)

    thread = threading.Thread(target=kill, daemon=True)
    thread.start()
    return thread


def bits(out: Path) -> np.ndarray:
    import xarray as xr

    if (out / "records.nc").is_file():
        with xr.open_dataset(out / "records.nc") as ds:
            values = ds.acceleration.values
        values = values if values.ndim == 4 else values[:, :, None]
    else:
        values = xr.open_zarr(out / "records.zarr").acceleration.values
    return np.ascontiguousarray(values).view(np.uint32)


def marker_costs(n: int) -> dict[str, float]:
    """Seconds to resume over ``n`` markers: local folder, and moto's S3 server against a plain
    fsspec listing of the same folder."""
    import logging

    import s3fs
    from moto.server import ThreadedMotoServer

    from brantle.markers import list_markers, marker_path, write_json

    costs = {}
    with tempfile.TemporaryDirectory() as folder:
        fs, root = StoreLocation(folder).filesystem()
        for b in range(n):
            write_json(fs, marker_path(root, b), {"batch": b})
        started = time.perf_counter()
        assert len(list_markers(fs, root)) == n
        costs["local"] = time.perf_counter() - started
    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    try:
        host, port = server.get_host_and_port()
        fs = s3fs.S3FileSystem(key="k", secret="s", client_kwargs={"endpoint_url": f"http://{host}:{port}"})
        fs.mkdir("bench")
        fs.pipe({marker_path("bench/run", b): b"{}" for b in range(n)})
        started = time.perf_counter()
        plain = len(fs.ls("bench/run/progress", detail=False, refresh=True))
        costs["s3 listing"] = time.perf_counter() - started
        started = time.perf_counter()
        assert len(list_markers(fs, "bench/run")) == plain == n
        costs["s3 resume"] = time.perf_counter() - started
    finally:
        server.stop()
    return costs


def post_processing_share(example, n_station: int, rounds: int, work: Path) -> None:
    """Print the share of a ``brantle run`` that goes to its measures, validation, figures and
    maps: against the same run writing only its records, and against the engine alone."""
    share = grid(example, n_station)
    arrays = share.station_arrays()
    simulator = brantle.build_simulator(share)
    wall: dict[str, list[float]] = {"alone": [], "records": [], "whole": []}
    cpu: dict[str, list[float]] = {key: [] for key in wall}

    def timed(key: str, run: Callable[[], object]) -> None:
        before, started = process_and_children_cpu(), time.perf_counter()
        run()
        wall[key].append(time.perf_counter() - started)
        cpu[key].append(process_and_children_cpu() - before)

    for _ in range(rounds):  # alternated, the least of each: the machine is shared
        timed("alone", lambda: brantle.simulate_stations(simulator, arrays, threads=2))
        timed("records", lambda: run_scenario(share, work / "share-records", threads=2, intensity=False, plots=False,
                                              overwrite=True))
        timed("whole", lambda: run_scenario(share, work / "share", threads=2, validate=True, maps=True, plots=True,
                                            overwrite=True))
    least = {key: min(values) for key, values in wall.items()}
    least_cpu = {key: min(values) for key, values in cpu.items()}
    print(f"  {n_station}-station 2-thread run: {least['whole']:.1f} s; the same run writing only its records "
          f"{least['records']:.1f} s; the simulation alone {least['alone']:.1f} s (least of {rounds} alternated rounds)")
    print(f"  post-processing share (measures, validation, figures, maps): {1 - least['records'] / least['whole']:.1%} "
          f"of the wall time (target <= 10 %), {1 - least_cpu['records'] / least_cpu['whole']:.1%} of the CPU time; "
          f"with the records' writing too, against the simulation alone: {1 - least['alone'] / least['whole']:.1%} "
          f"and {1 - least_cpu['alone'] / least_cpu['whole']:.1%}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--duration", type=float, default=20.0, help="record length of the per-record runs, s")
    parser.add_argument("--share-stations", type=int, default=600, help="stations of the post-processing share run")
    parser.add_argument("--share-rounds", type=int, default=3, help="alternated rounds of the share's two runs")
    parser.add_argument("--markers", type=int, default=10_000, help="progress markers to resume over")
    parser.add_argument("--share-only", action="store_true", help="measure only the post-processing share")
    parser.add_argument("--rss-child", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rss_child:
        address, n_station, realisations, duration_s, out = args.rss_child
        rss_child(address, int(n_station), int(realisations), float(duration_s), out)
        return
    if args.share_only:
        work = Path(tempfile.mkdtemp(prefix="bench_scale-"))
        try:
            post_processing_share(brantle.load_example(), args.share_stations, args.share_rounds, work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return

    from distributed import Client, LocalCluster

    FigureClock.install()
    example = brantle.load_example()
    work = Path(tempfile.mkdtemp(prefix="bench_scale-"))
    figures: dict[str, str] = {}
    try:
        grid400 = shortened(grid(example, 400), args.duration)
        tens = dataclasses.replace(shortened(grid(example, 40), args.duration), realisations=10)
        per_record = RECORD_BYTES_80S * args.duration / 80.0
        print(f"bench_scale: bundled example, records of {args.duration:g} s; a LocalCluster of 2 single-thread "
              "worker processes on 127.0.0.1")
        with LocalCluster(n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
                          dashboard_address=None) as cluster, Client(cluster) as client:
            client.wait_for_workers(2)
            for label, scenario in (("400-station grid", grid400), ("40 stations x 10 realisations", tens)):
                reference = work / "threads-netcdf"
                run_scenario(scenario, reference, threads=2, validate=True, maps=False, plots=False,
                                         overwrite=True)
                table = (reference / "intensity_measures.csv").read_bytes()
                same = []
                for layout in ("zarr", "none"):
                    stats = client_run(scenario, work / f"dask-{layout}", client, layout)
                    same.append((work / f"dask-{layout}" / "intensity_measures.csv").read_bytes() == table)
                    if layout == "zarr":
                        same.append(np.array_equal(bits(work / "dask-zarr"), bits(reference)))
                    print(f"  {label}, --records {layout}: client bytes in {stats['bytes_in'] / 1e3:.2f} KB/record "
                          f"(the records themselves: {per_record / 1e3:.1f} KB at this length, "
                          f"{RECORD_BYTES_80S / 1e3:.1f} KB at 80 s; and the records figure's few records once, "
                          f"{stats['figure_records'] / 1e3:.0f} KB); client disk {stats['disk'] / 1e3:.2f} KB/record in tables "
                          f"(and {stats['figure_disk'] / 1e6:.1f} MB of figures and report once); "
                          f"client CPU after the last batch {stats['cpu_after'] * 1e3:.2f} ms/record "
                          f"(figures apart: {stats['figures_cpu']:.1f} s once)")
                    figures[f"{label}|{layout}"] = f"{stats['bytes_in']:.0f}|{stats['disk']:.0f}|{stats['cpu_after']:.5f}"
                threads_zarr = work / "threads-zarr"
                run_scenario(scenario, threads_zarr, threads=2, records="zarr", validate=True, maps=False,
                                         plots=False, overwrite=True)
                same.append(np.array_equal(bits(threads_zarr), bits(reference)))
                same.append((threads_zarr / "intensity_measures.csv").read_bytes() == table)
                killed = work / "killed"
                thread = kill_a_worker_later(client, 3.0)
                run_scenario(scenario, killed, client=client, records="zarr", validate=True, maps=False,
                                         plots=False, overwrite=True)
                thread.join()
                client.wait_for_workers(2)
                same.append(np.array_equal(bits(killed), bits(reference)))
                same.append((killed / "intensity_measures.csv").read_bytes() == table)
                print(f"  {label}: records (uint32) and intensity table identical to 2-thread records.nc for threads, "
                      f"Dask and a worker SIGKILLed mid-run: {'yes' if all(same) else 'NO'}")
            address = cluster.scheduler_address
            small = peak_rss(address, 40, 10, args.duration, work / "rss-400")
            large = peak_rss(address, 400, 10, args.duration, work / "rss-4000")
            print(f"  client peak RSS, --records none: {small / 1e6:.0f} MB at 400 records, {large / 1e6:.0f} MB at "
                  f"4,000: ratio {large / small:.3f} (target <= 1.10); {(large - small) / 3600:.0f} bytes per record")

        many = grid(example, 100_000)
        from brantle.distributed import SimulatorPlugin

        plugin = len(pickle.dumps(SimulatorPlugin(many)))
        print(f"  plugin pickled for every worker at 10^5 stations: {plugin / 1e3:.1f} KB (the scenario with its "
              f"stations: {len(pickle.dumps(many)) / 1e6:.2f} MB)")

        post_processing_share(example, args.share_stations, args.share_rounds, work)

        costs = marker_costs(args.markers)
        print(f"  resuming over {args.markers} markers: local {costs['local']:.3f} s (target <= 2 s); local S3 "
              f"server {costs['s3 resume']:.2f} s against a plain listing {costs['s3 listing']:.2f} s: ratio "
              f"{costs['s3 resume'] / costs['s3 listing']:.2f} (target <= 1.25)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
