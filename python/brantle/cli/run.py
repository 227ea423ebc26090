"""``brantle run SCENARIO``, ``brantle demo`` and ``brantle info SCENARIO``: check a scenario,
say what a run of it holds and needs, and run it into an output folder."""

from __future__ import annotations

import argparse
import dataclasses
import json
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from ..build import build, build_simulator
from ..errors import ClusterError, OutputError, ScenarioError
from ..markers import StoreLocation
from ..memory import available_memory_bytes, estimate_memory, format_bytes, memory_refusal
from ..model import MAX_REALISATIONS, Scenario
from ..plausibility import implausibilities
from ..run import FORMATS, LAYOUTS, Run, RunResult
from ..run_folder import OutputFolder
from ..run_store import ProgressError, kept_batch_size
from ..scenario import example_scenario_path, load_example, load_scenario
from ..simulate import default_batch_size
from ..sources.moment import moment_magnitude, segment_moments_dyn_cm, total_moment_dyn_cm
from ..thread_map import thread_count
from .common import (
    Failure,
    Interrupted,
    count_up_to,
    default_out_dir,
    file_path,
    finishing_options,
    folder_path,
    force_option,
    os_error,
    positive,
    positive_seconds,
    progress_bar,
    report_study,
    scenario_name,
    scheduler_address,
    signal_number,
    worker_count,
)

__all__ = ["add_parser", "handle"]

DEMO_OUT = Path("out/demo")


def _formats(text: str) -> tuple[str, ...]:
    formats = tuple(dict.fromkeys(f.strip().lower() for f in text.split(",") if f.strip()))
    unknown = [f for f in formats if f not in FORMATS]
    if unknown or not formats:
        raise argparse.ArgumentTypeError(f"expected a comma-separated list of {', '.join(FORMATS)}; got {text!r}")
    return formats


_realisations = count_up_to(MAX_REALISATIONS)  # as for a scenario file's realisations


#: Records above this size default to --records zarr: records.nc is combined from the batch
#: files, which needs twice the records' size on the client's disk at its peak.
NETCDF_LIMIT_BYTES = 20e9


def _store_option(text: str) -> tuple[str, Any]:
    key, equals, value = text.partition("=")
    if not equals or not key.strip():
        raise argparse.ArgumentTypeError(f"expected KEY=VALUE; got {text!r}")
    try:
        parsed: Any = json.loads(value)
    except ValueError as error:
        if value.lstrip()[:1] in ("{", "["):  # meant as JSON: passed on as text, it would fail far from here
            raise argparse.ArgumentTypeError(f"{key.strip()}: expected a JSON object or list, got {value!r} "
                                             f"({error})") from None
        parsed = value
    return key.strip(), parsed


def records_layout(scenario: Scenario, asked: str | None, store: str | None) -> str:
    """The records layout a run uses: the one asked for, else zarr with a store or for records
    of more than :data:`NETCDF_LIMIT_BYTES`, else netcdf."""
    if asked is not None:
        return asked
    size = len(scenario.stations) * scenario.realisations * 12 * scenario.record_samples
    return "zarr" if store is not None or size > NETCDF_LIMIT_BYTES else "netcdf"


def add_parser(commands: Any) -> None:
    run = commands.add_parser(
        "run", help="simulate every station of a scenario into an output folder",
        description="Simulate every station of a scenario. Records go to DIR/records.nc (NetCDF, written batch by "
        "batch under DIR/batches while the run goes on) or, with --records zarr, to records.zarr, which the workers "
        "write themselves; intensity measures to DIR/intensity_measures.csv, "
        "figures to DIR/*.png. An interrupted run continues with --resume.",
    )
    run.add_argument("scenario", metavar="SCENARIO", type=scenario_name, help="the scenario's TOML file")
    run.add_argument("--stations", metavar="CSV", type=file_path, help="read the stations from this CSV file instead")
    run.add_argument("--out", metavar="DIR", type=folder_path, help="output folder (default: out/NAME of the scenario)")
    where = run.add_mutually_exclusive_group()
    where.add_argument("--threads", metavar="N", type=worker_count, help="threads sharing one simulator (default: one per core)")
    where.add_argument("--scheduler", metavar="ADDRESS", type=scheduler_address, help="run on a Dask cluster, e.g. tcp://HOST:8786")
    run.add_argument("--batch-size", metavar="K", type=positive,
                     help="stations per batch and per batch file (default: about sixteen batches per worker, at most 64)")
    run.add_argument("--format", metavar="LIST", type=_formats, default=("netcdf",), dest="formats",
                     help="comma-separated output formats among netcdf, mseed, sac (default: netcdf; "
                     "with --records netcdf, records.nc is always written, since --resume reads it)")
    again = run.add_mutually_exclusive_group()
    again.add_argument("--resume", action="store_true",
                       help="keep the stations an earlier run of the same scenario wrote to DIR, simulate the rest")
    again.add_argument("--overwrite", action="store_true", help="remove the records an earlier run wrote to DIR first")
    run.add_argument("--records", choices=LAYOUTS, default=None,
                     help="where the records go: netcdf (DIR/records.nc, written here), zarr (records.zarr, written "
                     "by the workers themselves) or none (only the tables: intensity measures, statistics, "
                     f"validation). Default: netcdf up to {NETCDF_LIMIT_BYTES / 1e9:g} GB of records, zarr beyond")
    run.add_argument("--store", metavar="URL",
                     help="with --records zarr or none: where records.zarr and the run's progress go, any place "
                     "fsspec reaches (a folder, s3://bucket/prefix, ...); default: DIR")
    run.add_argument("--store-option", metavar="KEY=VALUE", action="append", default=[], type=_store_option,
                     help="an option of the store's filesystem, e.g. endpoint_url=http://127.0.0.1:9000 or anon=true "
                     "(repeatable; credentials are best left to the environment)")
    run.add_argument("--realisations", metavar="N", type=_realisations,
                     help="records per station, each from its own seed (default: the scenario's realisations, or 1)")
    run.add_argument("--worker-timeout", metavar="SECONDS", type=positive_seconds, default=60.0,
                     help="with --scheduler: say so once no worker has been alive for this long (default: 60)")
    run.add_argument("--if-no-workers", choices=("wait", "fail"), default="wait",
                     help="with --scheduler, once --worker-timeout has passed without a worker: keep waiting "
                     "(default) or fail, keeping every whole batch for --resume")
    run.add_argument("--strict", action="store_true", help="refuse implausible values instead of warning")
    finishing_options(run)
    force_option(run)
    run.set_defaults(handle=handle)

    demo = commands.add_parser(
        "demo", help="run the bundled example scenario",
        description=f"Run the bundled example scenario ({example_scenario_path()}) into a fresh folder.",
    )
    demo.add_argument("--out", metavar="DIR", type=folder_path, default=DEMO_OUT,
                      help=f"output folder (default: {DEMO_OUT})")
    demo.add_argument("--threads", metavar="N", type=worker_count, help="threads sharing one simulator (default: one per core)")
    finishing_options(demo)
    demo.set_defaults(handle=handle)

    info = commands.add_parser("info", help="check a scenario and say what a run of it would do",
                               description="Load and check a scenario; print its subfaults, layers, samples, "
                               "stations and the (subfault, ray) pairs a run computes.")
    info.add_argument("scenario", metavar="SCENARIO", type=scenario_name, help="the scenario's TOML file")
    info.add_argument("--stations", metavar="CSV", type=file_path, help="read the stations from this CSV file instead")
    force_option(info)
    info.add_argument("--strict", action="store_true", help="refuse implausible values instead of warning")
    info.set_defaults(handle=handle)


def handle(args: argparse.Namespace) -> int:
    if args.command == "info":
        return _info(args)
    if args.command == "demo":
        return run_command(load_example(), RunOptions.of_demo(args))
    scenario = load_scenario(args.scenario, stations=args.stations, force=args.force)
    if args.realisations is not None:
        scenario = dataclasses.replace(scenario, realisations=args.realisations)
    return run_command(scenario, RunOptions.of_run(args))


@dataclass(frozen=True)
class RunOptions:
    """What ``brantle run`` and ``brantle demo`` were asked for."""

    out: Path
    threads: int | None = None
    scheduler: str | None = None
    batch_size: int | None = None
    formats: tuple[str, ...] = ("netcdf",)
    resume: bool = False
    overwrite: bool = False
    strict: bool = False
    intensity: bool = True
    plots: bool = True
    validate: bool = True
    progress: bool = True
    worker_timeout_s: float = 60.0
    fail_without_workers: bool = False
    demo: bool = False
    records: str | None = None  # None: records_layout() decides
    store: str | None = None
    storage_options: tuple[tuple[str, Any], ...] = ()

    @classmethod
    def of_run(cls, args: argparse.Namespace) -> RunOptions:
        return cls(out=args.out if args.out is not None else default_out_dir(args.scenario), threads=args.threads,
                   scheduler=args.scheduler, batch_size=args.batch_size, formats=args.formats, resume=args.resume,
                   overwrite=args.overwrite, strict=args.strict, intensity=not args.no_intensity,
                   plots=not args.no_plots, validate=not args.no_validate, progress=not args.no_progress,
                   worker_timeout_s=args.worker_timeout, fail_without_workers=args.if_no_workers == "fail",
                   records=args.records, store=args.store, storage_options=tuple(args.store_option))

    @classmethod
    def of_demo(cls, args: argparse.Namespace) -> RunOptions:
        # The demo starts afresh each time, in its own folder.
        return cls(out=args.out, threads=args.threads, overwrite=True, intensity=not args.no_intensity,
                   plots=not args.no_plots, validate=not args.no_validate, progress=not args.no_progress, demo=True)


def _info(args: argparse.Namespace) -> int:
    scenario = load_scenario(args.scenario, stations=args.stations, force=args.force)
    summary = summarise(scenario)
    memory = preflight(scenario, threads=None, batch_size=None, distributed=False, intensity=True, strict=args.strict)
    print(summary + "\n" + memory)
    return 0


def summarise(scenario: Scenario) -> str:
    """Build the scenario's objects and a simulator of them (which checks them once more, in
    the engine) and describe what they hold."""
    build_simulator(scenario)
    return scenario_summary(scenario, layer_count=build(scenario).velocity_model.layer_count)


def scenario_summary(scenario: Scenario, layer_count: int | None = None) -> str:
    """A few lines on what the scenario holds. ``layer_count`` is the number of layers kept
    after the Moho truncation (``VelocityModel1D.layer_count``)."""
    s = scenario
    vm = s.velocity_model
    lines = [f"scenario: {s.name}" if s.name else "scenario:", f"  file:            {s.file}"]
    if s.description:
        lines.append(f"  description:     {s.description}")
    if s.source_model_file is not None:
        lines.append(f"  slip model:      {s.source_model_file}")
    lines.append(f"  segments:        {len(s.segments)}")
    for k, (g, m0) in enumerate(zip(s.segments, segment_moments_dyn_cm(s.segments, vm))):
        label = f"{k + 1}" + (f" {g.name}" if g.name else "")
        lines.append(
            f"    {label}: {g.along_strike_count} along strike x {g.down_dip_count} down dip"
            f" = {g.slip.size} subfaults of {g.subfault_length_km:g} x {g.subfault_width_km:g} km;"
            f" strike {g.strike_deg:g}, dip {g.dip_deg:g}, rake {g.rake_deg:g}"
        )
        lines.append(f"    {' ' * len(label)}  seismic moment {m0:.4g} dyne·cm, {_magnitude(m0)}")
    lines.append(f"  subfaults:       {s.subfault_count}")
    m0 = total_moment_dyn_cm(s.segments, vm)
    lines.append(f"  seismic moment:  {m0:.4g} dyne·cm = {m0 * 1e-7:.4g} N·m (slip x rho beta^2 of the"
                 " subfault row's layer x area)")
    lines.append(f"  magnitude:       {_magnitude(m0)}")
    if s.event is not None:
        e = s.event
        lines.append(f"  event:           {e.name or '(no name)'}, origin time "
                     f"{e.origin_time or 'not given (records start at 1970-01-01T00:00:00Z)'}")
        lines.append(f"  hypocentre:      {e.latitude_deg:.4f}, {e.longitude_deg:.4f}, {e.depth_km:.2f} km deep")
    moho = vm.moho_depth_km()
    where = (f"Moho at {moho:g} km where vs reaches {vm.vs_moho_km_s:g} km/s" if moho is not None
             else f"no layer reaches vs_moho = {vm.vs_moho_km_s:g} km/s")
    kept = f"{layer_count} after Moho truncation" if layer_count is not None else "before Moho truncation"
    lines.append(f"  layers:          {kept} ({vm.layers_given} given; {where})")
    lines.append(f"  record:          {s.record_samples} samples per record"
                 f" ({s.record.duration_s:g} s at dt = {s.record.dt:g} s)")
    n = s.realisations
    # Each realisation of a station is a record of its own, simulated over every (subfault, ray) pair.
    lines.append(f"  stations:        {len(s.stations)}" + (f" x {n} realisations = {len(s.stations) * n} records"
                                                            if n > 1 else ""))
    lines.append(f"  pairs:           {s.estimated_pairs() * n} (subfault, ray) pairs = {s.active_subfault_count} subfaults"
                 f" with slip x {len(s.path.rayset)} ray types x {len(s.stations)} stations"
                 + (f" x {n} realisations" if n > 1 else ""))
    lines.append(f"  scenario hash:   {s.content_hash()}")
    return "\n".join(lines)


def _magnitude(moment_dyn_cm: float) -> str:
    # No slip, no moment: log10(0) gives no magnitude to print.
    return f"Mw {moment_magnitude(moment_dyn_cm):.2f}" if moment_dyn_cm > 0 else "no magnitude (no slip)"


def preflight(scenario: Scenario, *, threads: int | None, batch_size: int | None, distributed: bool,
              intensity: bool, strict: bool, layout: str = "netcdf", demo: bool = False,
              kept_batches: bool = False) -> str:
    """Every check a run makes before simulating, beyond the loader's: the engine's, the
    memory a run needs and the plausibility of the values. Warnings go to stderr, one line
    each (errors with ``strict``). Returns the memory line of the summary. ``kept_batches``:
    ``batch_size`` is the one a resumed store started with, which no option changes now."""
    warnings = implausibilities(scenario)
    for warning in warnings:
        print(f"brantle: {'error' if strict else 'warning'}: {warning}", file=sys.stderr)
    if strict and warnings:
        raise Failure(f"{len(warnings)} implausible value{'s' if len(warnings) > 1 else ''} (see above); "
                      "correct them, or run without --strict")
    n_station = len(scenario.stations) * scenario.realisations  # records, one per (station, realisation)
    workers = thread_count(threads)
    size = batch_size if batch_size is not None else default_batch_size(len(scenario.stations), workers)
    estimate = estimate_memory(n_station, scenario.record_samples, dt_s=float(scenario.record.dt), batch_size=size,
                               threads=workers, distributed=distributed, intensity=intensity,
                               realisations=scenario.realisations, layout=layout)
    available = available_memory_bytes()
    if available is not None:
        refusal = memory_refusal(estimate, available, float(scenario.record.duration_s), demo=demo)
        if refusal is not None and kept_batches:
            refusal += (f" (this run resumes batches of {size} stations, kept from its start: another batch size "
                        "needs starting again with --overwrite)")
        if refusal is not None:
            raise Failure(refusal)
    return f"  memory:          {estimate.describe()}" + (
        f"; {format_bytes(available)} available" if available is not None else "")


def run_command(scenario: Scenario, options: RunOptions) -> int:
    """Check, simulate and finish a run as ``options`` say; print what was written."""
    OutputFolder(options.out).check()
    store = _store_location(scenario, options)
    summary = summarise(scenario)
    layout = records_layout(scenario, options.records, options.store)
    # A resumed store keeps the batches it started with, whatever --batch-size says now.
    kept = kept_batch_size(store or StoreLocation(str(options.out))) if options.resume and layout != "netcdf" else None
    preflight(scenario, threads=options.threads, batch_size=kept or options.batch_size,
              distributed=bool(options.scheduler), intensity=options.intensity, strict=options.strict,
              layout=layout, demo=options.demo, kept_batches=kept is not None)
    _check_optional_modules(options)
    client = _connect(options.scheduler) if options.scheduler else None
    try:
        print(summary)
        result = _run(scenario, options, client, store)
    finally:
        if client is not None:
            _close(client)
    _report(result, options, scenario.realisations)
    return 0


def _store_location(scenario: Scenario, options: RunOptions) -> StoreLocation | None:
    """The store asked for with --store and --store-option; refused, before anything is printed,
    when it cannot be used (a malformed URL, options without a store, a store for NetCDF)."""
    if options.store is not None and records_layout(scenario, options.records, options.store) == "netcdf":
        raise Failure("--store holds records.zarr or the progress of --records none; records.nc is written into the "
                      "output folder (use --records zarr or none with --store)")
    if options.storage_options and options.store is None:
        raise Failure("--store-option sets an option of the filesystem of --store, and no --store was given")
    return StoreLocation(options.store, dict(options.storage_options)) if options.store is not None else None


def _run(scenario: Scenario, options: RunOptions, client: Any, store: StoreLocation | None) -> RunResult:
    layout = records_layout(scenario, options.records, options.store)
    with Run(scenario, options.out, resume=options.resume, overwrite=options.overwrite, records=layout,
             store=store) as run:
        run.check_outputs(options.formats, intensity=options.intensity, plots=options.plots,
                          validate=options.validate, maps=options.plots)
        if run.resumed:
            print(f"\nresuming: {run.resumed} of {run.total} stations were written before")
        bar = progress_bar(run.total, run.resumed, disabled=not options.progress)
        try:
            run.simulate(threads=options.threads, client=client, batch_size=options.batch_size,
                         progress=bar.update if bar is not None else None, watch=_watch(options, client),
                         intensity=options.intensity, validate=options.validate, plots=options.plots)
        except KeyboardInterrupt as interrupt:
            if bar is not None:
                bar.close()
            raise Interrupted(f"{_kept(run)}; run the same command with --resume to simulate the rest",
                              signal_number(interrupt)) from None
        except (ScenarioError, OutputError) as error:
            raise Failure(f"{error}; {_kept(run, resume=True)}") from None
        except ValueError as error:  # the engine refused the scenario or a station
            raise Failure(f"{scenario.file}: {error}") from error
        except OSError as error:  # a full disk, a file-size limit, a folder that cannot be written
            raise Failure(f"{os_error(error)}; {_kept(run, resume=True)}") from None
        except MemoryError:
            raise Failure(f"out of memory; {_kept(run, resume=True)} (with a smaller --batch-size)") from None
        except Exception as error:
            if client is None:
                raise
            # The cluster failed: its scheduler went away, workers kept dying, or no worker came back.
            text = _described(error).replace(f" {options.scheduler}", "")  # named once, at the start
            raise Failure(f"--scheduler {options.scheduler}: {text}; {_kept(run, resume=True)}") from None
        finally:
            if bar is not None:
                bar.close()
        try:
            return run.finish(formats=options.formats, intensity=options.intensity, plots=options.plots,
                              validate=options.validate, maps=options.plots)
        except KeyboardInterrupt as interrupt:
            raise Interrupted(f"while finishing; every station is written in {run.folder.path}: run the same "
                              "command with --resume to finish", signal_number(interrupt)) from None
        except ProgressError as error:  # says itself what to do: --resume alone would meet it again
            raise Failure(str(error)) from None
        except (OSError, OutputError, MemoryError) as error:
            what = os_error(error) if isinstance(error, OSError) else str(error) or "out of memory"
            raise Failure(f"{what}; while finishing: every station is written in {run.folder.path}: run the "
                          "same command with --resume to finish") from None


def _kept(run: Run, *, resume: bool = False) -> str:
    """How many stations are on disk, for a message of a run that stopped."""
    written = run.resumed + run.simulated
    if not written:
        return "no station was written"
    where: Path | str = run.folder.batch_dir if run.simulated else run.folder.path
    if run.store is not None:  # the batches' markers, tables and records are in the store
        where = run.store.location.url
    text = f"{written} of {run.total} stations are written in {where}"
    return text + ("; run the same command with --resume to simulate the rest" if resume else "")


def _described(error: BaseException) -> str:
    """An error of the cluster in one line; brantle's own say it all, others are named by type."""
    text = str(error).strip().splitlines()[0] if str(error).strip() else ""
    return text if isinstance(error, ClusterError) else f"{type(error).__name__}: {text}".rstrip(": ")


def _watch(options: RunOptions, client: Any) -> Any:
    if client is None:
        return None
    from ..distributed import WorkerWatch  # dask is optional: only a run on a cluster needs it

    return WorkerWatch(timeout_s=options.worker_timeout_s, fail=options.fail_without_workers,
                       say=lambda message: print(f"\nbrantle: {message}", file=sys.stderr, flush=True))


def _check_optional_modules(options: RunOptions) -> None:
    """Fail before simulating, not after, when an asked-for part is not installed."""
    needs = [("brantle.distributed", "--scheduler", "dask")] if options.scheduler else []
    needs += [("brantle.obspy_io", f"--format {fmt}", "obspy") for fmt in options.formats if fmt != "netcdf"]
    for module, option, extra in needs:
        try:
            __import__(module)
        except ImportError as error:
            raise Failure(f"{option} needs {error.name or module}, which is not installed "
                          f"(pip install 'brantle[{extra}]')") from None


def _connect(address: str) -> Any:
    import logging

    from distributed import Client  # optional, as above

    # The client logs its own account (with tracebacks) of a lost scheduler or worker; the run
    # says it in one line. Some of its loggers have levels of their own.
    for name in ["distributed", *logging.root.manager.loggerDict]:
        if name == "distributed" or name.startswith("distributed."):
            logging.getLogger(name).setLevel(logging.CRITICAL)
    try:
        return Client(address, timeout="30s")
    except Exception as error:  # an address it cannot parse, or no scheduler there
        raise Failure(f"--scheduler {address}: cannot connect: {_described(error)}") from None


def _close(client: Any) -> None:
    try:
        client.close(timeout=5)
    except Exception:  # a client whose scheduler is gone has nothing left to close
        pass


def _report(result: RunResult, options: RunOptions, realisations: int) -> None:
    print()
    if result.simulated:
        rate = result.simulated / result.seconds if result.seconds > 0 else float("inf")
        what = "records" if realisations > 1 else "stations"
        print(f"simulated {result.simulated} {what} in {result.seconds:.1f} s on {result.workers}"
              f" ({rate:.3g} {what}/s)")
    if result.resumed:
        print(f"kept {result.resumed} stations written before")
    if result.records_file is None:
        print("records: none kept (--records none): the tables below hold what was measured")
    else:
        where = result.records_file
        print(f"records: {where.resolve() if isinstance(where, Path) else where}")
    files = report_study(result.files)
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
    if options.demo:
        print(f"\nTo start a scenario of your own, copy {example_scenario_path().parent}"
              "\nand run it with: brantle run PATH/scenario.toml")
