"""``brantle lowfreq SCENARIO`` and ``brantle merge OUT``: low-frequency records of a scenario,
and their merge with a run's records into broadband ones."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Any

from ..longperiod.slip_rate import SLIP_RATE_FUNCTIONS
from ..lowfreq import LongPeriodPhysics, LowFrequencyRun, write_low_frequency
from ..scenario import load_scenario
from .common import (
    Failure,
    default_out_dir,
    distance_step_km,
    file_or_folder_path,
    file_path,
    folder_path,
    origin_time_text,
    positive,
    positive_float,
    progress_bar,
    scenario_name,
    units_name,
    worker_count,
)

__all__ = ["add_parser", "handle"]


def add_parser(commands: Any) -> None:
    lowfreq = commands.add_parser(
        "lowfreq", help="low-frequency records of a scenario's stations in its own layered crust (needs pyfk)",
        description="Compute low-frequency records of every station of a scenario by the frequency-wavenumber "
        "method in the scenario's layers, each subfault a point double couple, and write them to DIR/lowfreq.nc "
        "(acceleration in cm/s², valid below the crossover) for brantle merge.")
    lowfreq.add_argument("scenario", metavar="SCENARIO", type=scenario_name, help="the scenario's TOML file")
    lowfreq.add_argument("--stations", metavar="CSV", type=file_path, help="read the stations from this CSV file instead")
    lowfreq.add_argument("--out", metavar="DIR", type=folder_path,
                         help="output folder (default: out/NAME of the scenario)")
    lowfreq.add_argument("--crossover", metavar="HZ", type=positive_float, default=1.0,
                         help="the crossover the records are for; they are sampled at 5 samples per its period "
                         "(default: 1)")
    lowfreq.add_argument("--distance-step", metavar="KM", type=distance_step_km, default=1.0,
                         help="distances are rounded to this step so Green's functions are shared (default: 1)")
    lowfreq.add_argument("--workers", metavar="N", type=worker_count, help="processes (default: one per core)")
    lowfreq.add_argument("--green-cache", metavar="DIR", type=folder_path,
                         help="keep the Green's functions in DIR and reuse those already there (same crust and "
                         "sampling)")
    fixes = lowfreq.add_argument_group("physics (each on by default; every one off gives one point source per "
                                       "subfault in the scenario's crust, cut at its duration)")
    fixes.add_argument("--no-fine-grid", action="store_true",
                       help="one point source per subfault instead of sub-sources an eighth of the S wavelength at "
                       "the crossover apart with interpolated rupture and rise times")
    fixes.add_argument("--no-shallow-rupture", action="store_true",
                       help="keep the given rupture times instead of slowing the front to 0.7 of its speed above "
                       "5 km (Graves and Pitarka, 2010)")
    fixes.add_argument("--no-shallow-rise", action="store_true",
                       help="keep the given rise times instead of doubling them above 5 km (Graves and Pitarka, 2010)")
    fixes.add_argument("--rise-mean-kept", action="store_true",
                       help="(off by default) after doubling the shallow rise times, scale all of them by one factor "
                       "so the fault keeps the mean rise time it was given")
    fixes.add_argument("--no-site-term", action="store_true",
                       help="the scenario's own crust instead of the reference rock (its top kilometre's slow "
                       "layers replaced by the layer below) with the BSSA14 Vs30 site term to each station's vs30_m_s")
    fixes.add_argument("--cut-at-duration", action="store_true",
                       help="cut the records at the scenario's duration instead of computing them until the "
                       "Green's functions' windows close")
    fixes.add_argument("--rupture-roughness", action="store_true",
                       help="(off by default) advance the rupture where slip is large and delay it where it is small, "
                       "with a random part drawn from the scenario's seed (Graves and Pitarka, 2010 and 2016)")
    fixes.add_argument("--slip-rate", choices=SLIP_RATE_FUNCTIONS, default=LongPeriodPhysics.slip_rate,
                       help="the sources' slip-rate function: raised_cosine, or liu2006 (Liu, Archuleta and "
                       f"Hartzell, 2006: a sharp onset and a long tail) (default: {LongPeriodPhysics.slip_rate})")
    lowfreq.set_defaults(handle=handle)

    merge = commands.add_parser(
        "merge", help="merge a run's records with low-frequency records into broadband ones",
        description="Merge OUT/records.nc with low-frequency records: a Butterworth low-pass on these, the "
        "matching high-pass on the high-frequency ones, both zero-phase, at the crossover. Writes "
        "OUT/broadband.nc, broadband_intensity_measures.csv and the figures broadband_spectra.png and "
        "broadband_records.png.")
    merge.add_argument("out", metavar="OUT", type=folder_path, help="the run's output folder, holding records.nc")
    merge.add_argument("--lf", metavar="PATH", type=file_or_folder_path, required=True,
                       help="low-frequency records: .nc, .npz, .mseed, .sac, or a folder of miniSEED or SAC files")
    merge.add_argument("--crossover", metavar="HZ", type=positive_float, default=1.0,
                       help="crossover frequency (default: 1)")
    merge.add_argument("--order", metavar="N", type=positive, default=4,
                       help="Butterworth order of each pass (default: 4)")
    merge.add_argument("--lf-units", metavar="U", type=units_name,
                       help="units of the low-frequency records when their files do not say (m, cm, m/s, cm/s, m/s^2, "
                       "cm/s^2)")
    merge.add_argument("--lf-quantity", metavar="Q", choices=("displacement", "velocity", "acceleration"),
                       help="what the low-frequency records are (default: from their units)")
    merge.add_argument("--origin-time", metavar="T", type=origin_time_text,
                       help="origin time of miniSEED or SAC records (default: 1970-01-01T00:00:00, where brantle's "
                       "own streams start)")
    merge.add_argument("--no-intensity", action="store_true", help="no intensity-measure table")
    merge.add_argument("--no-plots", action="store_true", help="no figures")
    merge.add_argument("--no-validate", action="store_true",
                       help="no comparison of the broadband records with ground-motion models")
    merge.set_defaults(handle=handle)


def handle(args: argparse.Namespace) -> int:
    return _lowfreq(args) if args.command == "lowfreq" else _merge(args)


def physics_of(args: argparse.Namespace) -> LongPeriodPhysics:
    """The long-period physics that ``brantle lowfreq``'s switches ask for."""
    return LongPeriodPhysics(fine_grid=not args.no_fine_grid, shallow_rupture=not args.no_shallow_rupture,
                             shallow_rise=not args.no_shallow_rise, site_term=not args.no_site_term,
                             past_the_end=not args.cut_at_duration, rupture_roughness=args.rupture_roughness,
                             slip_rate=args.slip_rate, rise_mean_kept=args.rise_mean_kept)


def _lowfreq(args: argparse.Namespace) -> int:
    physics = physics_of(args)  # contradictory switches: said before anything is read
    scenario = load_scenario(args.scenario, stations=args.stations)
    out = args.out if args.out is not None else default_out_dir(args.scenario)
    bar = None

    def progress(done: int, total: int) -> None:
        nonlocal bar
        if bar is None:
            bar = progress_bar(total, 0, disabled=False, unit="function", description="Green's functions")
        if bar is not None:
            bar.update(done - bar.n)

    try:
        path, run = write_low_frequency(scenario, out, crossover_hz=args.crossover,
                                        distance_step_km=args.distance_step, workers=args.workers, progress=progress,
                                        physics=physics, cache_dir=args.green_cache)
    finally:
        if bar is not None:
            bar.close()
    stations = run.records.sizes["station"]
    print(f"{green_functions_summary(run, args.green_cache is not None)}, {run.point_sources} point sources and "
          f"{stations} stations in {run.seconds:.1f} s ({run.seconds_per_station:.3g} s per station)")
    print(f"low-frequency records: {path.resolve()}")
    print(f"merge them with: brantle merge {out} --lf {path}")
    return 0


def green_functions_summary(run: LowFrequencyRun, with_cache: bool) -> str:
    """How many Green's functions a run used; with a cache, how many of them it computed and how
    many it took from the cache."""
    if not with_cache:
        return f"computed {run.green_functions} Green's functions"
    cached = run.green_functions_cached
    return f"{run.green_functions} Green's functions ({run.green_functions - cached} computed, {cached} from the cache)"


def _merge(args: argparse.Namespace) -> int:
    for module in ("scipy", "xarray", "netCDF4"):  # optional, and the merge needs all three
        try:
            __import__(module)
        except ImportError:
            raise Failure(f"brantle merge needs {module}, which is not installed "
                          "(pip install 'brantle[broadband]')") from None
    from ..broadband import merge_run

    result = merge_run(args.out, args.lf, crossover_hz=args.crossover, order=args.order, quantity=args.lf_quantity,
                       units=args.lf_units, origin_time=args.origin_time, intensity=not args.no_intensity,
                       plots=not args.no_plots, validate=not args.no_validate)
    print(f"merged {result.stations} stations at {args.crossover:g} Hz")
    print(f"broadband records: {result.broadband_file.resolve()}")
    for path in result.files:
        print(f"  {path.resolve()}")
    for note in (*unused_origin_time(args.lf, args.origin_time), *result.notes):
        print(f"note: {note}")
    return 0


def unused_origin_time(lf: str, origin_time: str | None) -> tuple[str, ...]:
    """A note when ``--origin-time`` was given for records whose times are not dates (NetCDF
    and .npz give seconds after the origin), so the user knows it changed nothing."""
    suffix = Path(lf).suffix.lower()
    if origin_time is None or suffix not in (".nc", ".npz"):
        return ()
    return (f"--origin-time {origin_time} is not used: {lf} gives its times in s after the origin "
            "(an origin time applies to miniSEED and SAC records, whose samples carry dates)",)
