"""Validation against the ground-motion models as a fraction of the simulation it validates.

Run: ``.venv/bin/python bench/bench_validation.py [--stations N] [--simulated K]``

The bundled example's simulation is timed on K stations (one thread) and scaled to N; the
validation of N stations (distances, the four NGA-West2 models plus AS16 and GA11 through
pygmm, validation.csv, the figures and report.html) is timed on one thread in the same run,
with the intensity table of the K simulated stations repeated over N positions 2 to 200 km
from the fault. The target is a ratio of at most 10 %. The memory taken during
the validation is reported too (how far the process's peak resident size grew; the table is
written in chunks, so it stays small).
"""

from __future__ import annotations

import argparse
import resource
import tempfile
import time

import numpy as np

import brantle
from brantle import load_example
from brantle.distances import scenario_distances
from brantle.intensity import intensity_measures, intensity_table
from brantle.maps import write_intensity_maps, write_stations_geojson
from brantle.simulate import simulate_stations
from brantle.validation import rupture_parameters, validate

TARGET = 0.10


def station_positions(n: int, scenario) -> tuple[np.ndarray, np.ndarray]:
    """n positions on rings around the middle of the fault, 2 to 200 km out."""
    lat0 = float(np.mean([s.latitude_deg for s in scenario.segments]))
    lon0 = float(np.mean([s.longitude_deg for s in scenario.segments]))
    rng = np.random.default_rng(11)
    radius_km = np.geomspace(2.0, 200.0, n)
    angle = rng.uniform(0, 2 * np.pi, n)
    lat = lat0 + radius_km * np.cos(angle) / 111.0
    lon = lon0 + radius_km * np.sin(angle) / (111.0 * np.cos(np.radians(lat0)))
    return lon, lat


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stations", type=int, default=1000)
    parser.add_argument("--simulated", type=int, default=4)
    args = parser.parse_args()
    scenario = load_example()
    simulator = brantle.build_simulator(scenario)
    arrays = {k: v[: args.simulated] for k, v in scenario.station_arrays().items()}

    start = time.perf_counter()
    records = simulate_stations(simulator, arrays, threads=1)
    simulate_s = (time.perf_counter() - start) / args.simulated * args.stations

    measures = intensity_measures(records, scenario.record.dt)
    small = intensity_table([f"S{k}" for k in range(args.simulated)], np.zeros(args.simulated), measures)
    table = small[np.arange(args.stations) % args.simulated]
    table["name"] = [f"ST{k:05d}" for k in range(args.stations)]
    lon, lat = station_positions(args.stations, scenario)

    with tempfile.TemporaryDirectory() as folder:
        rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        start = time.perf_counter()
        distances = scenario_distances(scenario, lon, lat)
        distances_s = time.perf_counter() - start
        result = validate(folder, table, rupture_parameters(scenario, 6.9), distances, title=scenario.name)
        validate_s = time.perf_counter() - start - distances_s
        grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss_before
        start = time.perf_counter()
        write_intensity_maps(folder, table, lon, lat)
        write_stations_geojson(f"{folder}/stations.geojson", table, lon, lat, distances)
        maps_s = time.perf_counter() - start
        rows = sum(1 for _ in open(result.table)) - 1

    total = distances_s + validate_s
    print(f"validation of {args.stations} stations against ASK14, BSSA14, CB14, CY14, AS16 and GA11 (one thread)")
    print(f"  simulation (from {args.simulated} stations, scaled): {simulate_s:9.2f} s")
    print(f"  distances:                                {distances_s:9.3f} s")
    print(f"  models, validation.csv ({rows} rows), figures, report: {validate_s:6.2f} s")
    print(f"  ratio validation / simulation: {total / simulate_s:.1%} (target at most {TARGET:.0%})")
    print(f"  growth of the peak resident memory during the validation: {grown_kib / 1024:.1f} MiB")
    print(f"  maps and GeoJSON (not in the ratio): {maps_s:.2f} s")


if __name__ == "__main__":
    main()
