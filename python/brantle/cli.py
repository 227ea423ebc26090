"""The ``brantle`` command (also ``python -m brantle``):

    brantle run SCENARIO [--stations CSV] [--out DIR] [--threads N | --scheduler ADDRESS]
                         [--batch-size K] [--format netcdf,mseed,sac] [--resume | --overwrite]
                         [--realisations N] [--no-validate] [--force]
    brantle demo [--out DIR]
    brantle validate OUT [--scenario FILE]
    brantle info SCENARIO [--stations CSV] [--force]
    brantle new FOLDER (--magnitude MW --mechanism STRIKE DIP RAKE --hypocentre LAT LON DEPTH | --from FILE)
                [--crust CSV --vs-moho VS] [--stations grid|rings] [--extent KM] [--spacing KM] [--seed N] [--force]
    brantle lowfreq SCENARIO [--out DIR] [--crossover HZ] [--distance-step KM] [--workers N]
                    [--green-cache DIR] [--no-fine-grid] [--no-shallow-rupture] [--no-shallow-rise]
                    [--no-site-term] [--cut-at-duration]
    brantle merge OUT --lf PATH [--crossover HZ] [--order N] [--lf-units U] [--lf-quantity Q]
                      [--origin-time T]

Exit status: 0 done, 1 a scenario or output folder that cannot be used, or a run that could
not go on (the message says why, in one line), 2 a usage error, 128 + the signal's number when
interrupted by Ctrl-C (130), SIGTERM (143) or SIGHUP (129): only whole files are on disk.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import signal
import sys
from contextlib import contextmanager
from pathlib import Path
from typing import Any, Iterator, Sequence

from . import __version__
from .memory import available_memory_bytes, estimate_memory, format_bytes, memory_refusal
from .output import OutputError
from .plausibility import implausibilities
from .run import FORMATS, Run, RunResult
from .run_folder import OutputFolder
from .scenario import Scenario, ScenarioError, example_scenario_path, load_example, load_scenario
from .simulate import default_batch_size

__all__ = ["main"]

DEMO_OUT = Path("out/demo")


class _Failure(Exception):
    """A run that cannot go on; the message is for the user (exit status 1)."""


class _Interrupted(Exception):
    """Ctrl-C or a signal that ends the run; the message says what was kept (exit status 128
    + the signal's number)."""

    def __init__(self, message: str, signum: int = signal.SIGINT) -> None:
        super().__init__(message)
        self.signum = signum


class _Signalled(KeyboardInterrupt):
    """SIGTERM or SIGHUP, stopping the run as Ctrl-C does."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def _signal_number(interrupt: BaseException) -> int:
    return getattr(interrupt, "signum", signal.SIGINT)


@contextmanager
def _signals_as_interrupts() -> Iterator[None]:
    """SIGTERM (a batch system's or a shutdown's stop) and SIGHUP (a closed terminal) stop
    the run like Ctrl-C: whole files are kept and --resume continues."""
    def interrupt(signum: int, frame: Any) -> None:
        raise _Signalled(signum)

    caught = [s for s in (getattr(signal, "SIGTERM", None), getattr(signal, "SIGHUP", None)) if s is not None]
    try:
        previous = {s: signal.signal(s, interrupt) for s in caught}
    except ValueError:  # not the main thread: signals stay as they are
        previous = {}
    try:
        yield
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)


def summarise(scenario: Scenario) -> str:
    """Build the scenario's objects and a simulator of them (which checks them once more, in
    the engine) and describe what they hold."""
    from ._brantle import Simulator

    try:
        built = scenario.build()
        Simulator(*built)
    except ValueError as error:  # the engine's own checks, beyond the loader's
        raise ScenarioError(str(error) if str(error).startswith(f"{scenario.file}:")
                            else f"{scenario.file}: {error}") from error
    return scenario.summary(layer_count=built.velocity_model.layer_count)


def preflight(scenario: Scenario, *, threads: int | None, batch_size: int | None, distributed: bool,
              intensity: bool, strict: bool) -> str:
    """Every check a run makes before simulating, beyond the loader's: the engine's, the
    memory a run needs and the plausibility of the values. Warnings go to stderr, one line
    each (errors with ``strict``). Returns the memory line of the summary."""
    warnings = implausibilities(scenario)
    for warning in warnings:
        print(f"brantle: {'error' if strict else 'warning'}: {warning}", file=sys.stderr)
    if strict and warnings:
        raise _Failure(f"{len(warnings)} implausible value{'s' if len(warnings) > 1 else ''} (see above); "
                       "correct them, or run without --strict")
    n_station = len(scenario.stations) * scenario.realisations  # records, one per (station, realisation)
    workers = max(1, threads if threads is not None else (os.cpu_count() or 1))
    size = batch_size if batch_size is not None else default_batch_size(n_station, workers)
    estimate = estimate_memory(n_station, scenario.record_samples, dt_s=float(scenario.record.dt), batch_size=size,
                               threads=workers, distributed=distributed, intensity=intensity)
    available = available_memory_bytes()
    if available is not None:
        refusal = memory_refusal(estimate, available, float(scenario.record.duration_s))
        if refusal is not None:
            raise _Failure(refusal)
    return f"  memory:          {estimate.describe()}" + (
        f"; {format_bytes(available)} available" if available is not None else "")


def default_out_dir(scenario_file: str | Path) -> Path:
    """out/NAME, NAME being the scenario file's stem, or its folder's name for scenario.toml."""
    path = Path(scenario_file)
    name = path.parent.resolve().name if path.stem == "scenario" else path.stem
    return Path("out") / (name or "run")


def _formats(text: str) -> tuple[str, ...]:
    formats = tuple(dict.fromkeys(f.strip().lower() for f in text.split(",") if f.strip()))
    unknown = [f for f in formats if f not in FORMATS]
    if unknown or not formats:
        raise argparse.ArgumentTypeError(f"expected a comma-separated list of {', '.join(FORMATS)}; got {text!r}")
    return formats


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected at least 1, got {value}")
    return value


def _positive_number(what: str):
    """An argparse type: a finite number above zero, the message naming ``what`` it is."""
    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected {what}, got {text!r}") from None
        if not value > 0 or value == float("inf"):
            raise argparse.ArgumentTypeError(f"expected a positive {what.removeprefix('a ')}, got {text!r}")
        return value

    return parse


_positive_seconds = _positive_number("a number of seconds")
_positive_float = _positive_number("a number")


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="brantle",
        description="Stochastic finite-fault synthesis of high-frequency earthquake ground motion.",
    )
    parser.add_argument("--version", action="version", version=f"brantle {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    run = commands.add_parser(
        "run", help="simulate every station of a scenario into an output folder",
        description="Simulate every station of a scenario. Records go to DIR/records.nc (NetCDF, written batch by "
        "batch under DIR/batches while the run goes on), intensity measures to DIR/intensity_measures.csv, "
        "figures to DIR/*.png. An interrupted run continues with --resume.",
    )
    run.add_argument("scenario", metavar="SCENARIO", help="the scenario's TOML file")
    run.add_argument("--stations", metavar="CSV", type=Path, help="read the stations from this CSV file instead")
    run.add_argument("--out", metavar="DIR", type=Path, help="output folder (default: out/NAME of the scenario)")
    where = run.add_mutually_exclusive_group()
    where.add_argument("--threads", metavar="N", type=_positive, help="threads sharing one simulator (default: one per core)")
    where.add_argument("--scheduler", metavar="ADDRESS", help="run on a Dask cluster, e.g. tcp://HOST:8786")
    run.add_argument("--batch-size", metavar="K", type=_positive,
                     help="stations per batch and per batch file (default: about sixteen batches per worker, at most 64)")
    run.add_argument("--format", metavar="LIST", type=_formats, default=("netcdf",), dest="formats",
                     help="comma-separated output formats among netcdf, mseed, sac (default: netcdf; "
                     "records.nc is always written, since --resume reads it)")
    again = run.add_mutually_exclusive_group()
    again.add_argument("--resume", action="store_true",
                       help="keep the stations an earlier run of the same scenario wrote to DIR, simulate the rest")
    again.add_argument("--overwrite", action="store_true", help="remove the records an earlier run wrote to DIR first")
    run.add_argument("--realisations", metavar="N", type=_positive,
                     help="records per station, each from its own seed (default: the scenario's realisations, or 1)")
    run.add_argument("--worker-timeout", metavar="SECONDS", type=_positive_seconds, default=60.0,
                     help="with --scheduler: say so once no worker has been alive for this long (default: 60)")
    run.add_argument("--if-no-workers", choices=("wait", "fail"), default="wait",
                     help="with --scheduler, once --worker-timeout has passed without a worker: keep waiting "
                     "(default) or fail, keeping every whole batch for --resume")
    run.add_argument("--strict", action="store_true", help="refuse implausible values instead of warning")
    _finishing_options(run)
    _force_option(run)

    demo = commands.add_parser(
        "demo", help="run the bundled example scenario",
        description=f"Run the bundled example scenario ({example_scenario_path()}) into a fresh folder.",
    )
    demo.add_argument("--out", metavar="DIR", type=Path, default=DEMO_OUT, help=f"output folder (default: {DEMO_OUT})")
    demo.add_argument("--threads", metavar="N", type=_positive, help="threads sharing one simulator (default: one per core)")
    _finishing_options(demo)

    info = commands.add_parser("info", help="check a scenario and say what a run of it would do",
                               description="Load and check a scenario; print its subfaults, layers, samples, "
                               "stations and the (subfault, ray) pairs a run computes.")
    info.add_argument("scenario", metavar="SCENARIO", help="the scenario's TOML file")
    info.add_argument("--stations", metavar="CSV", type=Path, help="read the stations from this CSV file instead")
    _force_option(info)
    _new_parser(commands)
    _broadband_commands(commands)
    validate = commands.add_parser(
        "validate", help="compare a finished run with ground-motion models and map it",
        description="Write OUT/validation (validation.csv, figures, report.html) and OUT/maps from the records and "
        "intensity measures of a finished run, against the scenario the run read (or --scenario FILE).",
    )
    validate.add_argument("out", metavar="OUT", type=Path, help="the output folder of a finished run")
    validate.add_argument("--scenario", metavar="FILE", type=Path,
                          help="the scenario's TOML file, if it is no longer where the run read it")
    info.add_argument("--strict", action="store_true", help="refuse implausible values instead of warning")
    return parser


def _new_parser(commands: Any) -> None:
    new = commands.add_parser(
        "new", help="write a starter scenario from a magnitude or a published slip model",
        description="Write a runnable scenario folder: a rupture generated for a magnitude, a mechanism and a "
        "hypocentre (deterministic from --seed), or one read from an FSP or SRF slip-model file; a crust; and "
        "stations on a grid or on rings around the epicentre.",
    )
    new.add_argument("folder", metavar="FOLDER", type=Path, help="the folder to write (it must hold no scenario yet)")
    new.add_argument("--magnitude", metavar="MW", type=float, help="moment magnitude of a generated rupture")
    new.add_argument("--mechanism", metavar=("STRIKE", "DIP", "RAKE"), nargs=3, type=float, help="degrees")
    new.add_argument("--hypocentre", metavar=("LAT", "LON", "DEPTH"), nargs=3, type=float,
                     help="latitude and longitude in degrees, depth in km")
    new.add_argument("--from", metavar="FILE", type=Path, dest="source_file", help="an FSP or SRF slip-model file")
    new.add_argument("--crust", metavar="CSV", type=Path, help="a velocity-model CSV (default: the bundled crust)")
    new.add_argument("--vs-moho", metavar="VS", type=float, help="shear velocity of the Moho for --crust, km/s")
    new.add_argument("--stations", choices=("grid", "rings"), default="rings", help="station layout (default: rings)")
    new.add_argument("--extent", metavar="KM", type=float, default=100.0,
                     help="half-width of the grid or radius of the outer ring, km (default: 100)")
    new.add_argument("--spacing", metavar="KM", type=float, default=20.0,
                     help="grid spacing or distance between rings, km (default: 20)")
    new.add_argument("--seed", metavar="N", type=int, default=1, help="seed of the rupture and the stations (default: 1)")
    new.add_argument("--force", action="store_true", help="write even if the moment implies Mw outside 3 to 9.5")


def _new(args: argparse.Namespace) -> int:
    from .sources import Hypocentre, moment_magnitude, total_moment_dyn_cm
    from .sources.starter import StationLayout, new_scenario

    toml, model, crust = new_scenario(
        args.folder, StationLayout(args.stations, args.extent, args.spacing), seed=args.seed,
        source_file=args.source_file, magnitude=args.magnitude,
        mechanism_deg=tuple(args.mechanism) if args.mechanism else None,
        hypocentre=Hypocentre(*args.hypocentre) if args.hypocentre else None,
        crust_file=args.crust, vs_moho_km_s=args.vs_moho, force=args.force,
    )
    magnitude = moment_magnitude(total_moment_dyn_cm(model.segments, crust))
    print(f"wrote {toml}: Mw {magnitude:.2f}, {len(model.segments)} segment(s), "
          f"{sum(s.slip.size for s in model.segments)} subfaults")
    print(f"run it with: brantle run {toml}")
    return 0


def _broadband_commands(commands) -> None:
    lowfreq = commands.add_parser(
        "lowfreq", help="low-frequency records of a scenario's stations in its own layered crust (needs pyfk)",
        description="Compute low-frequency records of every station of a scenario by the frequency-wavenumber "
        "method in the scenario's layers, each subfault a point double couple, and write them to DIR/lowfreq.nc "
        "(acceleration in cm/s², valid below the crossover) for brantle merge.")
    lowfreq.add_argument("scenario", metavar="SCENARIO", help="the scenario's TOML file")
    lowfreq.add_argument("--stations", metavar="CSV", type=Path, help="read the stations from this CSV file instead")
    lowfreq.add_argument("--out", metavar="DIR", type=Path, help="output folder (default: out/NAME of the scenario)")
    lowfreq.add_argument("--crossover", metavar="HZ", type=_positive_float, default=1.0,
                         help="the crossover the records are for; they are sampled at 5 samples per its period "
                         "(default: 1)")
    lowfreq.add_argument("--distance-step", metavar="KM", type=_positive_float, default=1.0,
                         help="distances are rounded to this step so Green's functions are shared (default: 1)")
    lowfreq.add_argument("--workers", metavar="N", type=_positive, help="processes (default: one per core)")
    lowfreq.add_argument("--green-cache", metavar="DIR", type=Path,
                         help="keep the Green's functions in DIR and reuse those already there (same crust and "
                         "sampling)")
    fixes = lowfreq.add_argument_group("physics (each on by default; every one off gives one point source per "
                                       "subfault in the scenario's crust, cut at its duration)")
    fixes.add_argument("--no-fine-grid", action="store_true",
                       help="one point source per subfault instead of sub-sources a sixth of the S wavelength at "
                       "the crossover apart with interpolated rupture and rise times")
    fixes.add_argument("--no-shallow-rupture", action="store_true",
                       help="keep the given rupture times instead of slowing the front to 0.7 of its speed above "
                       "5 km (Graves and Pitarka, 2010)")
    fixes.add_argument("--no-shallow-rise", action="store_true",
                       help="keep the given rise times instead of doubling them above 5 km (Graves and Pitarka, 2010)")
    fixes.add_argument("--no-site-term", action="store_true",
                       help="the scenario's own crust instead of the reference rock (its top kilometre's slow "
                       "layers replaced by the layer below) with the BSSA14 Vs30 site term to each station's vs30_m_s")
    fixes.add_argument("--cut-at-duration", action="store_true",
                       help="cut the records at the scenario's duration instead of computing them until the "
                       "Green's functions' windows close")

    merge = commands.add_parser(
        "merge", help="merge a run's records with low-frequency records into broadband ones",
        description="Merge OUT/records.nc with low-frequency records: a Butterworth low-pass on these, the "
        "matching high-pass on the high-frequency ones, both zero-phase, at the crossover. Writes "
        "OUT/broadband.nc, broadband_intensity_measures.csv and the figures broadband_spectra.png and "
        "broadband_records.png.")
    merge.add_argument("out", metavar="OUT", type=Path, help="the run's output folder, holding records.nc")
    merge.add_argument("--lf", metavar="PATH", type=Path, required=True,
                       help="low-frequency records: .nc, .npz, .mseed, .sac, or a folder of miniSEED or SAC files")
    merge.add_argument("--crossover", metavar="HZ", type=_positive_float, default=1.0,
                       help="crossover frequency (default: 1)")
    merge.add_argument("--order", metavar="N", type=_positive, default=4,
                       help="Butterworth order of each pass (default: 4)")
    merge.add_argument("--lf-units", metavar="U", help="units of the low-frequency records when their files do not "
                       "say (m, cm, m/s, cm/s, m/s^2, cm/s^2)")
    merge.add_argument("--lf-quantity", metavar="Q", choices=("displacement", "velocity", "acceleration"),
                       help="what the low-frequency records are (default: from their units)")
    merge.add_argument("--origin-time", metavar="T",
                       help="origin time of miniSEED or SAC records (default: 1970-01-01T00:00:00, where brantle's "
                       "own streams start)")
    merge.add_argument("--no-intensity", action="store_true", help="no intensity-measure table")
    merge.add_argument("--no-plots", action="store_true", help="no figures")
    merge.add_argument("--no-validate", action="store_true",
                       help="no comparison of the broadband records with ground-motion models")


def _lowfreq(args: argparse.Namespace) -> None:
    from .lowfreq import LongPeriodPhysics, LowFrequencyError, write_low_frequency

    scenario = load_scenario(args.scenario, stations=args.stations)
    out = args.out if args.out is not None else default_out_dir(args.scenario)
    bar = None

    def progress(done: int, total: int) -> None:
        nonlocal bar
        if bar is None:
            bar = _progress_bar(total, 0, disabled=False)
            if bar is not None:
                bar.set_description("Green's functions")
        if bar is not None:
            bar.update(done - bar.n)

    try:
        physics = LongPeriodPhysics(fine_grid=not args.no_fine_grid, shallow_rupture=not args.no_shallow_rupture,
                                    shallow_rise=not args.no_shallow_rise, site_term=not args.no_site_term,
                                    past_the_end=not args.cut_at_duration)
        path, run = write_low_frequency(scenario, out, crossover_hz=args.crossover,
                                        distance_step_km=args.distance_step, workers=args.workers, progress=progress,
                                        physics=physics, cache_dir=args.green_cache)
    except LowFrequencyError as error:
        raise _Failure(str(error)) from None
    finally:
        if bar is not None:
            bar.close()
    stations = run.records.sizes["station"]
    print(f"computed {run.green_functions} Green's functions, {run.point_sources} point sources and {stations} "
          f"stations in {run.seconds:.1f} s "
          f"({run.seconds_per_station:.3g} s per station)")
    print(f"low-frequency records: {path.resolve()}")
    print(f"merge them with: brantle merge {out} --lf {path}")


def _merge(args: argparse.Namespace) -> None:
    from .broadband import BroadbandError, merge_run

    try:
        result = merge_run(args.out, args.lf, crossover_hz=args.crossover, order=args.order, quantity=args.lf_quantity,
                           units=args.lf_units, origin_time=args.origin_time, intensity=not args.no_intensity,
                           plots=not args.no_plots, validate=not args.no_validate)
    except BroadbandError as error:
        raise _Failure(str(error)) from None
    print(f"merged {result.stations} stations at {args.crossover:g} Hz")
    print(f"broadband records: {result.broadband_file.resolve()}")
    for path in result.files:
        print(f"  {path.resolve()}")
    for note in result.notes:
        print(f"note: {note}")


def _force_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--force", action="store_true",
                        help="accept a seismic moment giving Mw outside 3 to 9.5 (slip is in cm)")


def _finishing_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--no-intensity", action="store_true", help="no intensity-measure table")
    parser.add_argument("--no-plots", action="store_true", help="no figures")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    parser.add_argument("--no-validate", action="store_true",
                        help="no comparison with ground-motion models (OUT/validation)")


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    with _signals_as_interrupts():
        return _main(args)


def _main(args: argparse.Namespace) -> int:
    try:
        if args.command == "new":
            return _new(args)
        if args.command == "validate":
            return _validate(args)
        if args.command == "info":
            scenario = load_scenario(args.scenario, stations=args.stations, force=args.force)
            summary = summarise(scenario)
            memory = preflight(scenario, threads=None, batch_size=None, distributed=False, intensity=True,
                               strict=args.strict)
            print(summary + "\n" + memory)
            return 0
        if args.command in ("lowfreq", "merge"):
            (_lowfreq if args.command == "lowfreq" else _merge)(args)
            return 0
        if args.command == "demo":
            scenario = load_example()
            args.scheduler, args.batch_size, args.formats, args.resume, args.overwrite = None, None, ("netcdf",), False, True
            args.strict = False
        else:
            scenario = load_scenario(args.scenario, stations=args.stations, force=args.force)
            if args.realisations is not None:
                scenario = dataclasses.replace(scenario, realisations=args.realisations)
            args.realisations = scenario.realisations
            if args.out is None:
                args.out = default_out_dir(args.scenario)
        OutputFolder(args.out).check()
        summary = summarise(scenario)
        preflight(scenario, threads=args.threads, batch_size=args.batch_size, distributed=bool(args.scheduler),
                  intensity=not args.no_intensity, strict=args.strict)
        _check_optional_modules(args)
        client = _connect(args.scheduler) if args.scheduler else None
        try:
            print(summary)
            result = _run(scenario, args, client)
        finally:
            if client is not None:
                _close(client)
    except (ScenarioError, OutputError, _Failure) as error:
        print(f"brantle: error: {error}", file=sys.stderr)
        return 1
    except OSError as error:  # a full disk, a folder that cannot be written
        print(f"brantle: error: {_os_error(error)}", file=sys.stderr)
        return 1
    except MemoryError:
        print("brantle: error: out of memory; run with a smaller --batch-size or a shorter record", file=sys.stderr)
        return 1
    except _Interrupted as interrupted:
        _say(f"\nbrantle: interrupted: {interrupted}")
        return 128 + interrupted.signum
    except KeyboardInterrupt as interrupt:
        _say("\nbrantle: interrupted")
        return 128 + _signal_number(interrupt)
    _report(result, args)
    return 0


def _say(text: str) -> None:
    try:
        print(text, file=sys.stderr, flush=True)
    except OSError:  # after SIGHUP the terminal may be gone; the exit status still tells
        pass


def _os_error(error: OSError) -> str:
    where = f"{error.filename}: " if error.filename else ""
    return f"{where}{error.strerror or error}"


def _run(scenario: Scenario, args: argparse.Namespace, client: Any) -> RunResult:
    bar = None
    with Run(scenario, args.out, resume=args.resume, overwrite=args.overwrite) as run:
        run.check_outputs(args.formats, intensity=not args.no_intensity, plots=not args.no_plots,
                          validate=not args.no_validate, maps=not args.no_plots)
        if run.resumed:
            print(f"\nresuming: {run.resumed} of {run.total} stations were written before")
        bar = _progress_bar(run.total, run.resumed, disabled=args.no_progress)
        try:
            run.simulate(threads=args.threads, client=client, batch_size=args.batch_size,
                         progress=bar.update if bar is not None else None, watch=_watch(args, client))
        except KeyboardInterrupt as interrupt:
            if bar is not None:
                bar.close()
            raise _Interrupted(f"{_kept(run)}; run the same command with --resume to simulate the rest",
                               _signal_number(interrupt)) from None
        except (ScenarioError, OutputError) as error:
            raise _Failure(f"{error}; {_kept(run, resume=True)}") from None
        except ValueError as error:  # the engine refused the scenario or a station
            raise _Failure(f"{scenario.file}: {error}") from error
        except OSError as error:  # a full disk, a file-size limit, a folder that cannot be written
            raise _Failure(f"{_os_error(error)}; {_kept(run, resume=True)}") from None
        except MemoryError:
            raise _Failure(f"out of memory; {_kept(run, resume=True)} (with a smaller --batch-size)") from None
        except Exception as error:
            if client is None:
                raise
            # The cluster failed: its scheduler went away, workers kept dying, or no worker came back.
            text = _described(error).replace(f" {args.scheduler}", "")  # named once, at the start
            raise _Failure(f"--scheduler {args.scheduler}: {text}; {_kept(run, resume=True)}") from None
        finally:
            if bar is not None:
                bar.close()
        try:
            return run.finish(formats=args.formats, intensity=not args.no_intensity, plots=not args.no_plots,
                              validate=not args.no_validate, maps=not args.no_plots)
        except KeyboardInterrupt as interrupt:
            raise _Interrupted(f"while finishing; every station is written in {run.folder.path}: run the same "
                               "command with --resume to finish", _signal_number(interrupt)) from None
        except (OSError, OutputError, MemoryError) as error:
            what = _os_error(error) if isinstance(error, OSError) else str(error) or "out of memory"
            raise _Failure(f"{what}; while finishing: every station is written in {run.folder.path}: run the "
                           "same command with --resume to finish") from None


def _kept(run: Run, *, resume: bool = False) -> str:
    """How many stations are on disk, for a message of a run that stopped."""
    written = run.resumed + run.simulated
    if not written:
        return "no station was written"
    where = run.folder.batch_dir if run.simulated else run.folder.path
    text = f"{written} of {run.total} stations are written in {where}"
    return text + ("; run the same command with --resume to simulate the rest" if resume else "")


def _described(error: BaseException) -> str:
    text = str(error).strip().splitlines()[0] if str(error).strip() else ""
    return text if type(error).__name__ in ("ClusterError",) else f"{type(error).__name__}: {text}".rstrip(": ")


def _watch(args: argparse.Namespace, client: Any) -> Any:
    if client is None:
        return None
    from .distributed import WorkerWatch

    return WorkerWatch(timeout_s=args.worker_timeout, fail=args.if_no_workers == "fail",
                       say=lambda message: print(f"\nbrantle: {message}", file=sys.stderr, flush=True))


def _validate(args: argparse.Namespace) -> int:
    from .study import StudyError, validate_output

    try:
        files, notes = validate_output(args.out, args.scenario)
    except StudyError as error:
        print(f"brantle: error: {error}", file=sys.stderr)
        return 1
    _report_study(files)
    for note in notes:
        print(f"note: {note}")
    return 0


def _report_study(files: list[Path]) -> list[Path]:
    """Print where the validation report and the maps are; returns the other files."""
    from .study import MAPS_DIR, VALIDATION_DIR

    rest = []
    for path in files:
        if path.parent.name == VALIDATION_DIR and path.suffix == ".html":
            print(f"validation: {path.resolve()}")
        elif path.parent.name == VALIDATION_DIR and path.suffix == ".png":
            print(f"validation figure: {path.resolve()}")
        elif path.parent.name == MAPS_DIR and path.suffix == ".png":
            print(f"map: {path.resolve()}")
        elif path.parent.name not in (VALIDATION_DIR, MAPS_DIR):
            rest.append(path)
    return rest


def _check_optional_modules(args: argparse.Namespace) -> None:
    """Fail before simulating, not after, when an asked-for part is not installed."""
    needs = [("brantle.distributed", "--scheduler", "dask")] if args.scheduler else []
    needs += [("brantle.obspy_io", f"--format {fmt}", "obspy") for fmt in args.formats if fmt != "netcdf"]
    for module, option, extra in needs:
        try:
            __import__(module)
        except ImportError as error:
            raise _Failure(f"{option} needs {error.name or module}, which is not installed "
                           f"(pip install 'brantle[{extra}]')") from None


def _connect(address: str) -> Any:
    import logging

    from distributed import Client

    # The client logs its own account (with tracebacks) of a lost scheduler or worker; the run
    # says it in one line. Some of its loggers have levels of their own.
    for name in ["distributed", *logging.root.manager.loggerDict]:
        if name == "distributed" or name.startswith("distributed."):
            logging.getLogger(name).setLevel(logging.CRITICAL)
    try:
        return Client(address, timeout="30s")
    except Exception as error:  # an address it cannot parse, or no scheduler there
        raise _Failure(f"--scheduler {address}: cannot connect: {_described(error)}") from None


def _close(client: Any) -> None:
    try:
        client.close(timeout=5)
    except Exception:  # a client whose scheduler is gone has nothing left to close
        pass


def _progress_bar(total: int, initial: int, *, disabled: bool):
    if disabled or initial >= total:
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    # tqdm shows stations per second and the time left from the stations done in this run.
    return tqdm(total=total, initial=initial, unit="station", desc="simulating", dynamic_ncols=True)


def _report(result: RunResult, args: argparse.Namespace) -> None:
    print()
    if result.simulated:
        rate = result.simulated / result.seconds if result.seconds > 0 else float("inf")
        what = "records" if getattr(args, "realisations", None) and args.realisations > 1 else "stations"
        print(f"simulated {result.simulated} {what} in {result.seconds:.1f} s on {result.workers}"
              f" ({rate:.3g} {what}/s)")
    if result.resumed:
        print(f"kept {result.resumed} stations written before")
    print(f"records: {result.records_file.resolve()}")
    files = _report_study(result.files)
    tables = [p for p in files if p.suffix == ".csv"]
    figures = [p for p in files if p.suffix == ".png"]
    streams = [p for p in files if p.suffix not in (".csv", ".png")]  # with their stations.xml
    by_folder: dict[Path, list[Path]] = {}
    for path in streams:
        by_folder.setdefault(path.parent, []).append(path)
    for folder, paths in by_folder.items():
        print(f"streams: {len(paths)} files in {folder.resolve()}")
    for label, paths in (("intensity measures", tables), ("figures", figures)):
        if len(paths) == 1:
            print(f"{label}: {paths[0].resolve()}")
        elif paths:
            shown = ", ".join(p.name for p in paths[:6]) + (f" and {len(paths) - 6} more" if len(paths) > 6 else "")
            print(f"{label}: {shown} in {paths[0].parent.resolve()}")
    for note in result.notes:
        print(f"note: {note}")
    if args.command == "demo":
        print(f"\nTo start a scenario of your own, copy {example_scenario_path().parent}"
              "\nand run it with: brantle run PATH/scenario.toml")

