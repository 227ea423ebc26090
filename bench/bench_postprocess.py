"""Post-processing share of ``brantle run`` and its peak memory, on a synthetic station grid.

Run: ``.venv/bin/python bench/bench_postprocess.py [--stations N] [--threads T] [--keep DIR]``

A grid of N stations (default 600) around the bundled example's fault is written to a CSV file
and ``brantle run`` simulates it on T threads (default 2) three times, each in a child process
whose wall time and peak resident memory (``wait4``'s rusage) are measured: as a run does by
default (intensity measures, figures, validation and maps), without the validation, and
writing only its records (``--no-intensity --no-plots``). The batches measure and validate
their stations beside the simulation, so the post-processing is what a run takes beyond the
one that writes only its records. Reported, from this one run of each: those differences as
shares of the whole run's wall time, and each child's peak RSS. ``bench_scale.py
--share-only`` measures the same share in alternated rounds, the better figure on a shared
machine.
"""

from __future__ import annotations

import argparse
import math
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import brantle

#: Centre of the bundled example's fault trace (between its two segments), degrees.
CENTRE_LAT_DEG, CENTRE_LON_DEG = 35.86, -120.35
HALF_WIDTH_KM = 60.0  # the grid spans ±60 km around the centre, 5 to 100 km from the trace


def write_station_grid(path: Path, n_station: int) -> Path:
    """A near-square grid of ``n_station`` stations around the example's fault, each with a
    seed of its own (so the stations are independent draws)."""
    columns = math.ceil(math.sqrt(n_station))
    rows = math.ceil(n_station / columns)
    km_per_deg_lat = 111.2
    km_per_deg_lon = km_per_deg_lat * math.cos(math.radians(CENTRE_LAT_DEG))
    lines = ["name,latitude_deg,longitude_deg,kappa_s,seed"]
    for k in range(n_station):
        r, c = divmod(k, columns)
        north_km = -HALF_WIDTH_KM + 2 * HALF_WIDTH_KM * (r + 0.5) / rows
        east_km = -HALF_WIDTH_KM + 2 * HALF_WIDTH_KM * (c + 0.5) / columns
        lines.append(f"G{k:05d},{CENTRE_LAT_DEG + north_km / km_per_deg_lat:.5f},"
                     f"{CENTRE_LON_DEG + east_km / km_per_deg_lon:.5f},,{1000 + k}")
    path.write_text("\n".join(lines) + "\n")
    return path


def run_child(command: list[str]) -> tuple[float, float, str]:
    """Wall time in s, peak RSS in MB and standard output of one child process."""
    started = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    output = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    wall_s = time.perf_counter() - started
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise SystemExit(f"bench_postprocess: {' '.join(command)} failed ({child.returncode}):\n{output}")
    return wall_s, usage.ru_maxrss / 1024.0, output  # ru_maxrss is in KiB on Linux


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stations", type=int, default=600)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--keep", type=Path, help="run in this folder and keep it (default: a temporary one)")
    args = parser.parse_args()

    brantle_cli = [sys.executable, "-m", "brantle", "run", str(brantle.example_scenario_path()),
                   "--threads", str(args.threads), "--no-progress"]
    with tempfile.TemporaryDirectory(prefix="bench_postprocess_") as scratch:
        folder = args.keep if args.keep is not None else Path(scratch)
        folder.mkdir(parents=True, exist_ok=True)
        stations = write_station_grid(folder / "stations.csv", args.stations)
        command = brantle_cli + ["--stations", str(stations), "--out", str(folder / "out")]
        wall_s, rss_mb, output = run_child(command + ["--overwrite"])
        simulated = re.search(r"simulated \d+ stations in ([0-9.]+) s", output)
        measures_wall_s, measures_rss_mb, _ = run_child(command + ["--overwrite", "--no-validate"])
        bare_wall_s, bare_rss_mb, _ = run_child(command + ["--overwrite", "--no-intensity", "--no-plots"])

    post_s = max(0.0, wall_s - bare_wall_s)
    measures_s = max(0.0, measures_wall_s - bare_wall_s)
    print(f"brantle run, {args.stations} stations, {args.threads} threads, one run of each:")
    print(f"  wall time                          {wall_s:8.1f} s")
    if simulated:
        print(f"  batches (simulation and measures)  {float(simulated.group(1)):8.1f} s")
    print(f"  writing only the records           {bare_wall_s:8.1f} s")
    print(f"  intensity measures + figures       {measures_s:8.1f} s  ({measures_s / wall_s:6.1%} of the wall time)")
    print(f"  ... + validation and maps          {post_s:8.1f} s  ({post_s / wall_s:6.1%} of the wall time; target <= 10%)")
    print(f"  peak RSS, whole run                {rss_mb:8.0f} MB (target < 300 MB)")
    print(f"  peak RSS, without the validation   {measures_rss_mb:8.0f} MB")
    print(f"  peak RSS, records only             {bare_rss_mb:8.0f} MB")


if __name__ == "__main__":
    main()
