"""Long periods against the ground-motion models: which low-frequency physics matters.

For three scenarios (the bundled example, a generated Mw 6.5 strike-slip and a generated Mw 7.2
thrust dipping 30°), and on request (``--scenarios bam``) a fourth, the inverted slip model of
the 2003 Bam earthquake (Poiata et al., 2012; Mw 6.5, near-vertical, one 25 × 20 km segment of
5 km subfaults, rupture and rise times made by brantle), each with 42 stations at Joyner-Boore
distances 5 to 100 km (seven distances × six directions from the fault), prints mean
ln(simulated / model) over the stations of RotD50 PSA, the model being the mean ln median of
ASK14, BSSA14, CB14 and CY14 (pygmm, each station's Vs30, 760 m/s), for the high-frequency
records alone, the low-frequency records of each variant of the physics alone, and their
broadband merges at 1 Hz. One line per scenario, variant and period.

    .venv/bin/python bench/bench_long_periods.py [--scenarios example,ss65,th72] [--variants ...]
                                                 [--work DIR] [--workers N] [--distance-step KM]
                                                 [--roughness-seed N] [--rupture-seeds 1-6]
                                                 [--per-wavelength N]

The Green's functions are kept in WORK/green (default build/long_periods) and shared by every
variant, scenario and later run: the first run computes some ten thousand of them (about half
an hour on two cores), later runs only the syntheses. Variants (low-frequency physics):

    as_built        one point source per subfault, given times, scenario crust, cut at the duration
    past_end        as built, computed until the Green's functions' windows close
    fine_grid       + sub-sources λ/8 apart at the crossover (--per-wavelength), times interpolated, S moveout
    shallow_rupture as built with the front slowed above 5 km (Graves and Pitarka, 2010)
    fine_shallow    fine grid + shallow rupture
    fine_shallow_rise  fine grid + shallow rupture + rise times doubled above 5 km
    all_no_site     every fix but the site term (and so in the scenario's own crust)
    all_ref_rock    every fix, in the reference rock (top kilometre's slow layers replaced), no site term
    all             every fix: reference rock and the BSSA14 site term to each station's Vs30 (brantle lowfreq's default)
    no_shallow_rise all but the shallow rise times
    all_depth_2km   all, the sub-sources' Green's functions shared over 2 km depth bins instead of 1 km
    all_liu         all, with the slip-rate function of Liu, Archuleta and Hartzell (2006) instead of the raised cosine
    all_mean_rise   all, the rise times scaled after the shallow doubling so the fault keeps its mean rise time
    all_liu_mean_rise  all_liu and all_mean_rise together
    all_rough       all, and rupture times advanced where slip is large, delayed where it is small, with a
                    random part from the scenario's seed (Graves and Pitarka, 2010 and 2016)
    all_liu_rough   all_liu and all_rough together (both parts of the kinematics of Graves and Pitarka, 2010)
"""

from __future__ import annotations

import argparse
import dataclasses
import math
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
PERIODS = (0.05, 0.2, 0.5, 0.75, 1.0, 1.5, 2.0, 3.0, 5.0)
RJB_KM = (5.0, 10.0, 20.0, 35.0, 50.0, 75.0, 100.0)
DIRECTIONS_DEG = (15.0, 75.0, 135.0, 195.0, 255.0, 315.0)  # from the strike, off the nodes
CROSSOVER_HZ = 1.0
DURATION_S = 80.0  # every scenario's records: S at 100 km and the rupture within it; 512 samples at 0.2 s

VARIANTS = {
    "as_built": dict(fine_grid=False, shallow_rupture=False, shallow_rise=False, site_term=False, past_the_end=False),
    "past_end": dict(fine_grid=False, shallow_rupture=False, shallow_rise=False, site_term=False, past_the_end=True),
    "fine_grid": dict(fine_grid=True, shallow_rupture=False, shallow_rise=False, site_term=False, past_the_end=True),
    "shallow_rupture": dict(fine_grid=False, shallow_rupture=True, shallow_rise=False, site_term=False,
                            past_the_end=True),
    "fine_shallow": dict(fine_grid=True, shallow_rupture=True, shallow_rise=False, site_term=False, past_the_end=True),
    "fine_shallow_rise": dict(fine_grid=True, shallow_rupture=True, shallow_rise=True, site_term=False,
                              past_the_end=True),
    "all_no_site": dict(fine_grid=True, shallow_rupture=True, shallow_rise=True, site_term=False, past_the_end=True),
    "all_ref_rock": dict(fine_grid=True, shallow_rupture=True, shallow_rise=True, site_term=True, past_the_end=True),
    "all": dict(fine_grid=True, shallow_rupture=True, shallow_rise=True, site_term=True, past_the_end=True),
    "no_shallow_rise": dict(fine_grid=True, shallow_rupture=True, shallow_rise=False, site_term=True,
                            past_the_end=True),
    "all_depth_2km": dict(fine_grid=True, shallow_rupture=True, shallow_rise=True, site_term=True, past_the_end=True,
                          depth_step_km=2.0),
    "all_liu": dict(fine_grid=True, shallow_rupture=True, shallow_rise=True, site_term=True, past_the_end=True,
                    slip_rate="liu2006"),
    "all_mean_rise": dict(fine_grid=True, shallow_rupture=True, shallow_rise=True, site_term=True, past_the_end=True,
                          rise_mean_kept=True),
    "all_liu_mean_rise": dict(fine_grid=True, shallow_rupture=True, shallow_rise=True, site_term=True,
                              past_the_end=True, slip_rate="liu2006", rise_mean_kept=True),
    "all_rough": dict(fine_grid=True, shallow_rupture=True, shallow_rise=True, site_term=True, past_the_end=True,
                      rupture_roughness=True),
    "all_liu_rough": dict(fine_grid=True, shallow_rupture=True, shallow_rise=True, site_term=True, past_the_end=True,
                          rupture_roughness=True, slip_rate="liu2006"),
}
#: What a variant does not name is off: each keeps its meaning whatever brantle lowfreq's defaults.
UNNAMED_OFF = dict(rupture_roughness=False, slip_rate="raised_cosine", rise_mean_kept=False)
NO_SITE_AMPLIFICATION = {"all_ref_rock"}  # stations given the reference rock's Vs30: amplification 1
BROADBAND = ("as_built", "all_no_site", "all", "no_shallow_rise", "all_rough", "all_liu", "all_mean_rise", "all_liu_mean_rise",
             "all_liu_rough")


GENERATED = {"ss65": (6.5, (0.0, 90.0, 180.0), 8.0), "th72": (7.2, (0.0, 30.0, 90.0), 12.0)}
#: Published inversions read as ``brantle new --from`` reads them, in the bundled example's crust:
#: a second earthquake whose slip was not drawn by brantle, beside the bundled example.
SLIP_MODELS = {"bam": ROOT / "tests" / "python" / "data" / "s2003BAMIRA01POIA.fsp"}


def _scenario_name(name: str, seed: int) -> str:
    """A generated scenario drawn from ``seed``: seed 1 is the scenario itself (``ss65``), others
    carry it (``ss65_s2``) and keep their own files and caches."""
    return name if seed == 1 or name not in GENERATED else f"{name}_s{seed}"


def _scenario_files(work: Path, seeds: tuple[int, ...] = (1,)) -> dict[str, Path]:
    """The scenario files; the generated ones (each seed its own rupture: slip, hypocentre's
    place on the fault, times) and those of the published slip models (their rupture and rise
    times made as for a generated rupture where the file has none) are written once into WORK."""
    import brantle
    from brantle.model import Hypocentre
    from brantle.scenario import StationLayout, new_scenario

    files = {"example": Path(brantle.example_scenario_path())}
    for name, (magnitude, mechanism, depth) in GENERATED.items():
        for seed in seeds:
            folder = work / "scenarios" / _scenario_name(name, seed)
            if not (folder / "scenario.toml").is_file():
                new_scenario(folder, StationLayout("rings", 20.0, 20.0), seed=seed, magnitude=magnitude,
                             mechanism_deg=mechanism, hypocentre=Hypocentre(35.0, -120.0, depth))
            files[_scenario_name(name, seed)] = folder / "scenario.toml"
    for name, source_file in SLIP_MODELS.items():
        folder = work / "scenarios" / name
        if not (folder / "scenario.toml").is_file():
            new_scenario(folder, StationLayout("rings", 20.0, 20.0), seed=1, source_file=source_file)
        files[name] = folder / "scenario.toml"
    return files


def _seeds(text: str) -> tuple[int, ...]:
    """``1-5`` or ``1,3,7``: the rupture seeds of the generated scenarios."""
    if "-" in text:
        first, last = (int(part) for part in text.split("-"))
        return tuple(range(first, last + 1))
    return tuple(int(part) for part in text.split(","))


def _stations_file(scenario, path: Path) -> Path:
    """42 stations at Joyner-Boore distances RJB_KM, in DIRECTIONS_DEG from the rupture's
    middle (found by bisection along each direction)."""
    from brantle.distances import rupture_distances, scenario_rupture
    from brantle.geometry import plane_frame

    corners, hypocentre = scenario_rupture(scenario)
    points = np.vstack([c[:, :2] for c in corners]).astype(float)
    frame = plane_frame(float(points[:, 0].mean()), float(points[:, 1].mean()))
    strike = float(scenario.segments[0].strike_deg)
    rows = []
    for d in RJB_KM:
        for direction in DIRECTIONS_DEG:
            azimuth = math.radians(strike + direction)
            low, high = 0.0, 400.0
            for _ in range(40):
                r = 0.5 * (low + high)
                lon, lat = frame.to_lonlat(r * math.sin(azimuth), r * math.cos(azimuth))
                rjb = float(rupture_distances(corners, hypocentre, np.atleast_1d(lon), np.atleast_1d(lat))["rjb_km"][0])
                low, high = (r, high) if rjb < d else (low, r)
            rows.append((f"D{int(d):03d}A{int(direction):03d}", float(lat), float(lon)))
    path.parent.mkdir(parents=True, exist_ok=True)
    with path.open("w") as f:
        f.write("name,latitude_deg,longitude_deg,seed,vs30_m_s\n")
        for k, (name, lat, lon) in enumerate(rows):
            f.write(f"{name},{lat:.6f},{lon:.6f},{1000 + k},760\n")
    return path


def _model_mean(scenario) -> np.ndarray:
    """(n_station, n_period): mean ln median PSA (g) of the four NGA-West2 models."""
    from brantle.distances import scenario_distances
    from brantle.sources.moment import moment_magnitude, total_moment_dyn_cm
    from brantle.validation.gmms import NGA_MODELS, nga_predictions, rupture_parameters

    magnitude = moment_magnitude(total_moment_dyn_cm(scenario.segments, scenario.velocity_model))
    predictions = nga_predictions(rupture_parameters(scenario, magnitude), scenario_distances(scenario),
                                  np.array([s.vs30_m_s for s in scenario.stations]), PERIODS)
    return np.nanmean(np.stack([predictions[m][0][:, 2:] for m in NGA_MODELS]), axis=0)


def _ln_psa(records: np.ndarray, dt: float) -> np.ndarray:
    from brantle.intensity.oscillator import psa_rotd

    return np.log(psa_rotd(np.asarray(records[:2], np.float64), dt, PERIODS) / 980.665)


def _high_frequency(scenario, work: Path, name: str) -> tuple[np.ndarray, float]:
    path = work / f"hf_{name}.npy"
    if path.is_file():
        return np.load(path), float(scenario.record.dt)
    from brantle import build_simulator
    from brantle.simulate import simulate_stations

    stations = {"latitude_deg": [s.latitude_deg for s in scenario.stations],
                "longitude_deg": [s.longitude_deg for s in scenario.stations],
                "station_seed": [s.seed for s in scenario.stations],
                "kappa_s": [s.kappa_s for s in scenario.stations],
                "q_frequency_exponent": [s.q_frequency_exponent for s in scenario.stations]}
    records = simulate_stations(build_simulator(scenario), {k: np.asarray(v) for k, v in stations.items()})
    np.save(path, records)
    return records, float(scenario.record.dt)


def _line(name: str, label: str, values) -> str:
    """One printed line: scenario, label, one figure per period (blank where NaN)."""
    return f"{name:9s} {label:24s} " + " ".join("      " if np.isnan(v) else f"{v:+6.2f}" for v in values)


def _print_grouped(name: str, label: str, scenario, residual: np.ndarray, by: str) -> None:
    """The mean residual of each group of stations, one line each. By ``distance`` (six
    stations each): a source's excess is the same at every distance, one that the crust builds
    on the way grows with it. By ``direction`` from the strike (seven each): a rupture's
    directivity puts its excess ahead of it, along the strike."""
    names = [s.name for s in scenario.stations]
    if by == "distance":
        groups = [(f"{d:g} km", f"D{int(d):03d}", str.startswith) for d in RJB_KM]
    else:
        groups = [(f"{d:g}°", f"A{int(d):03d}", str.endswith) for d in DIRECTIONS_DEG]
    for suffix, tag, matches in groups:
        rows = [k for k, n in enumerate(names) if matches(n, tag)]
        bias = np.mean(residual[rows], axis=0)
        bias[np.array(PERIODS) < 1.0 / (1.5 * CROSSOVER_HZ)] = np.nan
        print(_line(name, label + " " + suffix, bias), flush=True)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scenarios", default="example,ss65,th72")
    parser.add_argument("--variants", default=",".join(VARIANTS))
    parser.add_argument("--work", type=Path, default=ROOT / "build" / "long_periods")
    parser.add_argument("--workers", type=int, default=None)
    parser.add_argument("--no-broadband", action="store_true")
    parser.add_argument("--distance-step", type=float, default=1.0,
                        help="distance bins of the Green's functions, km (default: 1, brantle lowfreq's)")
    parser.add_argument("--depth-step", type=float, default=None,
                        help="depth bins of the sub-sources' Green's functions, km (default: brantle lowfreq's)")
    parser.add_argument("--per-wavelength", type=float, default=None, metavar="N",
                        help="the sub-sources of every fine-grid variant at most 1/N of the S wavelength at the "
                             "crossover apart (default: brantle lowfreq's, 8); with N = 1 a subfault no larger than "
                             "that wavelength keeps one source, on the fine grid's shared Green's functions")
    parser.add_argument("--by-distance", action="store_true",
                        help="also one line per Joyner-Boore distance (the mean over its six stations)")
    parser.add_argument("--by-direction", action="store_true",
                        help="also one line per direction from the strike (the mean over its seven stations)")
    parser.add_argument("--roughness-seed", type=int, default=None,
                        help="the scenario seed the rupture roughness is drawn from (default: the scenario's own)")
    parser.add_argument("--rupture-seeds", default="1",
                        help="seeds of the generated ruptures, '1-5' or '1,3': each seed is its own rupture of the "
                             "generated scenarios, and the mean and range over them is printed last (default: 1)")
    args = parser.parse_args(argv)

    from brantle import load_scenario
    from brantle.broadband.crossover import merge_arrays
    from brantle.lowfreq import LongPeriodPhysics, low_frequency_records

    work = args.work
    work.mkdir(parents=True, exist_ok=True)
    seeds = _seeds(args.rupture_seeds)
    files = _scenario_files(work, seeds)
    names = [_scenario_name(name, seed) for name in args.scenarios.split(",")
             for seed in (seeds if name in GENERATED else (1,))]
    biases: dict[tuple[str, str], list[np.ndarray]] = {}  # (scenario, records): one row per seed
    print(f"{'scenario':9s} {'variant':24s} " + " ".join(f"{p:>6g}" for p in PERIODS) + "   (mean ln sim/model)")
    for name in names:
        family = name.split("_s")[0]
        base = load_scenario(files[name])
        scenario = load_scenario(files[name], _stations_file(base, work / f"stations_{name}.csv"))
        scenario = dataclasses.replace(scenario, record=dataclasses.replace(scenario.record, duration_s=DURATION_S))
        if args.roughness_seed is not None:  # the stations keep their seeds: only the roughness changes
            scenario = dataclasses.replace(scenario, seed=args.roughness_seed)
        model = _model_mean(scenario)
        hf, hf_dt = _high_frequency(scenario, work, name)
        ln_hf = _ln_psa(hf, hf_dt)
        bias_hf = np.mean(ln_hf - model, axis=0)
        print(_line(name, "HF only", bias_hf), flush=True)
        biases.setdefault((family, "HF only"), []).append(bias_hf)
        for variant in args.variants.split(","):
            physics = LongPeriodPhysics(**{**UNNAMED_OFF, **VARIANTS[variant]})
            if args.depth_step is not None:
                physics = dataclasses.replace(physics, depth_step_km=args.depth_step)
            if args.per_wavelength is not None and physics.fine_grid:
                physics = dataclasses.replace(physics, per_wavelength=args.per_wavelength)
            run_scenario = scenario
            if variant in NO_SITE_AMPLIFICATION:
                from brantle.longperiod.site_term import reference_rock, vs30_m_s
                from brantle.lowfreq import pyfk_layers

                vs30_ref = vs30_m_s(reference_rock(pyfk_layers(scenario)))
                run_scenario = dataclasses.replace(scenario, stations=tuple(
                    dataclasses.replace(s, vs30_m_s=vs30_ref) for s in scenario.stations))
            started = time.perf_counter()
            run = low_frequency_records(run_scenario, crossover_hz=CROSSOVER_HZ, workers=args.workers,
                                        distance_step_km=args.distance_step,
                                        physics=physics, cache_dir=work / "green")
            lf = run.records["acceleration"].values
            lf_dt = float(run.records.attrs["dt_s"])
            ln_lf = _ln_psa(lf, lf_dt)
            bias = np.mean(ln_lf - model, axis=0)
            bias[np.array(PERIODS) < 1.0 / (1.5 * CROSSOVER_HZ)] = np.nan  # above the low-frequency band
            biases.setdefault((family, "LF " + variant), []).append(bias)
            print(_line(name, "LF " + variant, bias) + f"   {time.perf_counter() - started:.0f} s, "
                  f"{run.point_sources} sources, {run.green_functions} Green's functions", flush=True)
            for by in ("distance", "direction"):
                if getattr(args, f"by_{by}"):
                    _print_grouped(name, "LF " + variant, scenario, ln_lf - model, by)
            if variant in BROADBAND and not args.no_broadband:
                bb = merge_arrays(hf, hf_dt, lf, lf_dt, 0.0, CROSSOVER_HZ, 4)
                ln_bb = _ln_psa(bb, hf_dt)
                bias_bb = np.mean(ln_bb - model, axis=0)
                print(_line(name, "BB " + variant, bias_bb), flush=True)
                biases.setdefault((family, "BB " + variant), []).append(bias_bb)
    if len(seeds) > 1:
        _print_over_seeds(biases)
    return 0


def _print_over_seeds(biases: dict[tuple[str, str], list[np.ndarray]]) -> None:
    """The mean over the rupture seeds of each scenario's bias, and its range. A ground-motion
    model is a median over earthquakes: one rupture's mean residual also carries its own event
    term, whose spread between earthquakes (τ, 0.30-0.44 in ln units at 1-5 s in these models)
    is as large as the tolerance asked of it."""
    print("\nover the rupture seeds: mean, then min and max")
    for (family, label), rows in biases.items():
        if len(rows) < 2:
            continue
        table = np.vstack(rows)
        for what, values in (("mean", np.mean(table, axis=0)), ("min", table.min(axis=0)), ("max", table.max(axis=0))):
            print(_line(family, label + " " + what, values), flush=True)


if __name__ == "__main__":
    sys.exit(main())
