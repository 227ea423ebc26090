"""A run: every station of a scenario simulated into an output folder, batch by batch, with
the intensity measures and figures at the end; interrupted runs resume where they stopped.

    with Run(scenario, "out/mine", resume=True) as run:
        run.simulate(threads=4, progress=print)
        result = run.finish()

or, in one call, :func:`run_scenario`. The folder's layout is described in
:mod:`brantle.output`; :meth:`Run.finish` adds ``intensity_measures.csv`` and the figures.
"""

from __future__ import annotations

import dataclasses
import os
import time
from collections.abc import Callable, Generator, Sequence
from contextlib import closing
from pathlib import Path
from typing import Any

import numpy as np

from .batch_task import Batch, Receipt, TaskOptions, plan_batches, run_in_threads
from .build import build_simulator
from .errors import OutputError, not_installed
from .event import event_summary
from .figure_render import rendering_beside, start_helper_early
from .intensity.measures import write_intensity_rows
from .markers import VALIDATION_ROWS_DIR, StoreLocation
from .model import Scenario
from .output import FORMATS, output_formats, read_header, read_records, run_attributes
from .plots import pick_near_middle_far as _picks
from .realisations import check_realisations
from .run_folder import IDENTITY_ATTRIBUTES, OutputFolder, describe_files
from .run_products import (
    DISTANCE_PLOTS,
    FIGURES,
    RunResult,
    RunTables,
    figure_files,
    silent_records_notes,
    study_products_of_tables,
    validation_installed,
    write_figures,
)
from .run_store import RunStore, complete_tables, refuse_store_in_folder, store_below_folder, store_in_folder
from .simulate import default_batch_size, station_columns
from .stations import StationTable, expand_stations, station_table
from .stores import ZARR_STORE, read_zarr_records
from .study import INTENSITY_FILE, distance_coordinates, study_files
from .thread_map import thread_count

__all__ = ["DISTANCE_PLOTS", "FIGURES", "FORMATS", "INTENSITY_FILE", "LAYOUTS", "Run", "RunResult", "run_scenario"]

#: Where the records go: records.nc (written by this process), records.zarr (written by the
#: workers), or nowhere (only the tables are kept).
LAYOUTS = ("netcdf", "zarr", "none")
_CHUNK_STATIONS = 256  # at most this many stations per chunk when reading records.nc back
_CHUNK_BYTES = 24 << 20  # and at most about this many bytes of float32 records (longer records, fewer stations)


class Run:
    """One run of ``scenario`` into ``out_dir``. Entering it locks the folder and checks what
    an earlier run left there: without ``resume`` or ``overwrite`` a folder with records is
    refused; with ``overwrite`` they are removed; with ``resume`` the stations already written
    by the same scenario are skipped (records of another scenario, package version or station
    inputs are refused).

    ``records`` says where the records go (:data:`LAYOUTS`): ``netcdf``: ``records.nc``, written
    by this process; ``zarr``: ``records.zarr``, written by the batch tasks; ``none``: only
    tables. The last two keep the run's progress as markers (:mod:`brantle.markers`) in
    ``store``, a local folder or fsspec URL (default: the output folder), and resume from them."""

    def __init__(self, scenario: Scenario, out_dir: str | os.PathLike, *, resume: bool = False,
                 overwrite: bool = False, records: str = "netcdf", store: StoreLocation | str | None = None) -> None:
        scenario.check_realisations()  # a hand-built scenario's, which nothing checked yet
        if type(scenario.realisations) is not int:  # a NumPy integer: the run's JSON files take only Python's
            scenario = dataclasses.replace(scenario, realisations=int(scenario.realisations))
        if resume and overwrite:
            raise ValueError("resume and overwrite exclude each other")
        if records not in LAYOUTS:
            raise ValueError(f"unknown records layout {records!r}; expected one of {', '.join(LAYOUTS)}")
        if store is not None and records == "netcdf":
            raise ValueError("a store holds records.zarr or the progress of --records none; records.nc is written "
                             "into the output folder")
        self.scenario = scenario
        self.attributes = run_attributes(scenario)
        self.layout = records
        self.folder = OutputFolder(out_dir)
        location = StoreLocation(store) if isinstance(store, str) else store
        self.location = location if location is not None else StoreLocation(str(self.folder.path))
        self.store: RunStore | None = None  # with --records zarr|none
        self.tables = RunTables(scenario.realisations)
        self.kept: dict[int, np.ndarray] = {}  # record index -> record, as the batches returned them
        self.task_options = TaskOptions(realisations=scenario.realisations, layout=records,
                                        identity={key: self.attributes[key] for key in IDENTITY_ATTRIBUTES})
        self.resume = resume
        self.overwrite = overwrite
        self._stations: StationTable | None = None  # read on entering
        self.sources: dict[str, tuple[Path, int]] = {}  # station name -> (file, index) written
        self.resumed = 0
        self.simulated = 0
        self.seconds = 0.0
        self.workers = ""
        self.cores: int | None = None  # the threads a local run was given; figures render on as many processes
        self.notes: list[str] = []  # said once, in the result
        self._last_written: Path | None = None
        self._distance_coordinates: dict[str, tuple[np.ndarray, dict[str, str]]] | None = None

    @property
    def stations(self) -> StationTable:
        """The records of the run, one row per (station, realisation); known once entered."""
        if self._stations is None:
            raise RuntimeError("enter the Run first (with Run(...) as run:)")
        return self._stations

    def __enter__(self) -> Run:
        self.folder.__enter__()
        try:
            self._prepare()
        except BaseException:
            self.folder.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc) -> None:
        self.folder.__exit__(*exc)

    def _prepare(self) -> None:
        self._stations = self._station_table()
        self._refuse_files_in_the_way([self.folder.records_file])
        self.folder.remove_temporaries()
        existing = self.folder.records_files()
        if self.layout != "netcdf":
            self._prepare_store(existing)
        elif existing and not (self.resume or self.overwrite):
            raise OutputError(
                f"{self.folder.path}: holds records of an earlier run ({existing[0].name}"
                + (f" and {len(existing) - 1} more files" if len(existing) > 1 else "")
                + "); add --resume to continue it, --overwrite to start again, or choose another output folder"
            )
        else:
            refuse_store_in_folder(self.folder, self.overwrite)
        if self.overwrite:
            self.folder.clear()
        elif self.resume:
            check_realisations(self.folder.records_file, self.scenario.realisations)
            self.sources = self.folder.written_stations(self.attributes, self.stations, self.scenario.realisations)
            self.resumed = len(self.sources)
        foreign = self.folder.foreign_files()
        if foreign:
            self.notes.append(f"left alone {describe_files(foreign, self.folder.path)} in {self.folder.path}, which brantle "
                              "did not write")

    def _prepare_store(self, netcdf_records: list[Path]) -> None:
        if netcdf_records and not self.overwrite:
            raise OutputError(f"{self.folder.path}: holds NetCDF records of an earlier run ({netcdf_records[0].name}); "
                              "continue it with --records netcdf --resume, start again with --overwrite, or choose "
                              "another output folder")
        inside = store_in_folder(self.location, self.folder.path)
        if not inside and self.location.is_local:
            self.folder.lock_store(Path(self.location.absolute().url.removeprefix("file://")))
        if inside:
            self._refuse_files_in_the_way([self.folder.path / ZARR_STORE / "zarr.json",
                                           self.folder.path / "progress" / "run.json"])
        self.store = RunStore(self.scenario, self.location, self.layout)
        self.task_options = dataclasses.replace(self.task_options, store=self.location.absolute())
        document = self.store.existing()
        if self.overwrite:
            self.folder.clear()
            self.store.clear()
            document = None
        elif document is not None and not self.resume:
            raise OutputError(f"{self.location.url}: holds the progress of an earlier run; add --resume to continue "
                              "it, --overwrite to start again, or choose another output folder or store")
        self.store.check_records(document)
        if document is not None:
            self.store.resume(self.attributes, document)
            size = self.store.batch_size
            stations = len(self.scenario.stations)
            self.resumed = sum(min(size, stations - b * size) for b in self.store.marked if b * size < stations) \
                * self.scenario.realisations
        if inside:
            self.folder.claim_folders([self.folder.path / name for name in (ZARR_STORE, "progress", VALIDATION_ROWS_DIR)])
        elif (below := store_below_folder(self.location, self.folder.path)) is not None:
            self.folder.claim_folders([below])  # what the workers write there is brantle's, not the user's

    def _distances(self) -> dict[str, tuple[np.ndarray, dict[str, str]]]:
        if self._distance_coordinates is None:
            self._distance_coordinates = distance_coordinates(self.scenario)
        return self._distance_coordinates

    def planned_files(self, formats: str | Sequence[str] = ("netcdf",), intensity: bool = True,
                      plots: bool = True, validate: bool = False, maps: bool = False) -> list[Path]:
        """Every file a finish with these options may write."""
        out = self.folder.path
        planned = [self.folder.records_file] if self.layout == "netcdf" else [out / ZARR_STORE / "zarr.json"]
        for fmt in output_formats(formats):
            if fmt != "netcdf":
                from .obspy_io import stream_file_names

                names = [str(n) for n in self.stations.name]
                planned += [out / fmt / name for name in stream_file_names(names, float(self.scenario.record.dt), fmt)]
        if intensity:
            planned.append(out / INTENSITY_FILE)
        if plots:
            planned += [out / name for name in FIGURES] + [out / f"{c}_vs_distance.png" for c in DISTANCE_PLOTS]
        if intensity and (validate or maps or self.scenario.realisations > 1):
            planned += study_files(out, self.scenario, validate=validate, maps=maps)
        return planned

    def check_outputs(self, formats: str | Sequence[str] = ("netcdf",), intensity: bool = True,
                      plots: bool = True, validate: bool = False, maps: bool = False) -> None:
        """Refuse, before anything is simulated, a finish that would overwrite files brantle
        did not write, or any but the known formats (one name, or a sequence of them)."""
        formats = output_formats(formats)
        streams = [f for f in formats if f != "netcdf"]
        if streams and self.layout == "none":
            raise OutputError(f"--format {streams[0]} needs the records, and --records none keeps none; keep them "
                              "with --records netcdf or zarr")
        self._refuse_files_in_the_way(self.planned_files(formats, intensity, plots, validate, maps))

    def _refuse_files_in_the_way(self, planned: list[Path]) -> None:
        self.folder.refuse_files_in_the_way(planned, "this run")

    def _station_table(self) -> StationTable:
        """One row per record: per station, or per (station, realisation) with several."""
        stations = station_table(self.scenario)
        n = self.scenario.realisations
        if n == 1:
            return stations
        seeds = self.scenario.realisation_arrays()["station_seed"].reshape(-1, n)
        return expand_stations(stations, seeds)

    @property
    def total(self) -> int:
        """Records to simulate: stations times realisations."""
        return len(self.scenario.stations) * self.scenario.realisations

    @property
    def pending(self) -> list[int]:
        """Indices of the records still to simulate, in station-list order."""
        if self.store is not None:
            size, n = self.store.batch_size, self.scenario.realisations
            if not size:
                return list(range(self.total))
            return [k for k in range(self.total) if (k // n) // size not in self.store.marked]
        return [k for k, name in enumerate(self.stations.name) if str(name) not in self.sources]

    def simulate(self, *, threads: int | None = None, client: Any = None, batch_size: int | None = None,
                 progress: Callable[[int], None] | None = None, watch: Any = None, intensity: bool = True,
                 validate: bool = False, plots: bool = True) -> None:
        """Simulate the pending stations on ``threads`` threads (default one per core) or, with
        a ``distributed.Client``, on its workers (``watch``: a ``brantle.distributed.WorkerWatch``
        saying what to do when none is alive), as batch tasks that also measure, summarise and
        (``validate``) validate their stations (:mod:`brantle.batch_task`); keep each batch's
        tables, write its records, then call ``progress`` with its record count. A
        KeyboardInterrupt (or any error) stops the run with only whole batches kept."""
        if client is not None:
            from .distributed import cluster_threads, scheduler_address  # dask: a cluster's run needs it

            workers = cluster_threads(client)
            self.workers = f"the workers of {scheduler_address(client)}"
        else:
            workers = self.cores = thread_count(threads)
            self.workers = f"{workers} thread" + ("s" if workers != 1 else "")
        validate = validate and intensity and validation_installed()  # else the finish says why there is none
        self.task_options = dataclasses.replace(self.task_options, intensity=intensity, validate=validate,
                                                keep=frozenset(self.picks()) if plots else frozenset())
        if plots or validate:  # the figures' helper process imports matplotlib while the stations are simulated
            start_helper_early(self.cores)
        batches = self._pending_batches(batch_size, workers)
        if not batches:
            return
        started = time.perf_counter()
        try:
            with closing(self._receipts(batches, threads=workers, client=client, watch=watch)) as receipts:
                for receipt in receipts:
                    self._take(receipt)
                    if progress is not None:
                        progress(receipt.records)
        finally:
            self.seconds += time.perf_counter() - started

    def picks(self) -> list[int]:
        """The records the records figure shows: near, middle and far."""
        return _picks(self.stations.distance_km)

    def _pending_batches(self, batch_size: int | None, workers: int) -> list[Batch]:
        n = self.scenario.realisations
        if self.store is not None:
            if not self.store.batch_size:
                size = batch_size if batch_size is not None else default_batch_size(len(self.scenario.stations), workers)
                if size < 1:
                    raise ValueError(f"batch_size must be at least 1; got {size}")
                self.store.start(self.attributes, size, self._distances())
            elif batch_size is not None and batch_size != self.store.batch_size:
                self.notes.append(f"batches of {self.store.batch_size} stations, as the run began (not {batch_size})")
            return plan_batches(self.scenario.stations, self.store.batch_size,
                                only=set(range(self.n_batches)) - self.store.marked)
        pending = sorted({k // n for k in self.pending})
        size = batch_size if batch_size is not None else default_batch_size(len(pending), workers)
        if size < 1:
            raise ValueError(f"batch_size must be at least 1; got {size}")
        batches: list[Batch] = []
        for k in pending:  # runs of consecutive stations, at most size long
            last = batches[-1] if batches else None
            if last is not None and last.start + len(last.stations) == k and len(last.stations) < size:
                batches[-1] = Batch(last.number, last.start, (*last.stations, self.scenario.stations[k]))
            else:
                batches.append(Batch(len(batches), k, (self.scenario.stations[k],)))
        return batches

    @property
    def n_batches(self) -> int:
        size = self.store.batch_size if self.store is not None else 0
        return -(-len(self.scenario.stations) // size) if size else 0

    def _take(self, receipt: Receipt) -> None:
        n = self.scenario.realisations
        self.tables.add(receipt.start, receipt.stations, receipt.tables)
        self.kept.update(receipt.kept)
        if self.store is not None:
            self.store.marked.add(receipt.batch)
            self.simulated += receipt.records
            return
        batch_stations = self.stations.take(np.arange(receipt.start * n, (receipt.start + receipt.stations) * n))
        assert receipt.waveforms is not None
        try:
            path = self.folder.write_batch(batch_stations, receipt.waveforms, self.attributes)
        except BaseException:
            # A signal between the rename and here: the file is whole, and counts.
            last = self.folder.last_batch
            if last is not None and last != self._last_written and last.exists():
                self._written(last, batch_stations)
            raise
        self._written(path, batch_stations)

    def _written(self, path: Path, batch_stations: StationTable) -> None:
        for j, name in enumerate(batch_stations.name):
            self.sources[str(name)] = (path, j)
        self.simulated += len(batch_stations)
        self._last_written = path

    def _receipts(self, batches: list[Batch], *, threads: int, client: Any,
                  watch: Any = None) -> Generator[Receipt, None, None]:
        if client is not None:
            from .distributed import run_batches

            return run_batches(client, self.scenario, batches, self.task_options, watch=watch)
        return run_in_threads(build_simulator(self.scenario), self.scenario, batches, self.task_options,
                              threads=threads)

    # ----- the end

    def finish(self, *, formats: str | Sequence[str] = ("netcdf",), intensity: bool = True, plots: bool = True,
               plot_stations: Sequence[str] | None = None, validate: bool = False, maps: bool = False) -> RunResult:
        """Combine every station into ``records.nc`` (NetCDF: the batch files are then removed),
        write the requested stream formats, and, unless turned off, the intensity-measure table
        and the figures; with ``validate`` and ``maps`` (which need the intensity table), the
        statistics over realisations, the validation against ground-motion models and the maps
        (:mod:`brantle.study`). Everything but the streams and three records of the records
        figure is drawn from the tables the batches returned."""
        formats = output_formats(formats)
        self.check_outputs(formats, intensity, plots, validate, maps)
        if self.store is not None:
            missing = self.n_batches - len(self.store.marked) if self.store.batch_size else len(self.scenario.stations)
            if missing:
                raise OutputError(f"{self.folder.path}: {missing} batches are not simulated yet; nothing was finished")
        elif self.pending:
            raise OutputError(f"{self.folder.path}: {len(self.pending)} stations are not simulated yet; nothing was "
                              "combined")
        result = RunResult(self.folder.path, self.records_path, self.total, self.simulated, self.resumed, self.seconds,
                           self.workers or "none (every station was written before)", notes=list(self.notes))
        if self.store is None:
            if self._needs_combining():
                self.folder.combine(self.stations, self.sources, self.scenario.record_samples, self.attributes,
                                    self._distances(), self.scenario.realisations)
            self.folder.remove_batch_dir()
            self.sources = {str(name): (self.folder.records_file, k) for k, name in enumerate(self.stations.name)}
        self.folder.remove_products()  # what is not made again below would describe other records
        for fmt in formats:
            if fmt != "netcdf":
                result.files += self._write_streams(fmt)
        if not (intensity or plots):
            return result
        self._complete_tables(intensity, validate and intensity and validation_installed())
        with rendering_beside(self.cores):
            self._products(result, intensity, validate, maps, plots, plot_stations)
        return result

    def _products(self, result: RunResult, intensity: bool, validate: bool, maps: bool, plots: bool, plot_stations) -> None:
        result.notes += silent_records_notes([str(n) for n in self.stations.name], self.tables.pga_horizontal(),
                                             self.scenario.record.duration_s)
        if intensity:
            self.folder.claim([self.folder.path / INTENSITY_FILE])
            result.files.append(write_intensity_rows(self.folder.path / INTENSITY_FILE,
                                                     [p["intensity"] for p in self.tables.ordered()],
                                                     metadata=event_summary(self.scenario).table_columns()))
            if validate or maps or self.scenario.realisations > 1:
                self.folder.claim(study_files(self.folder.path, self.scenario, validate=validate, maps=maps))
                rows_in = self.store.location.join(VALIDATION_ROWS_DIR) if self.store is not None else ""
                files, notes = study_products_of_tables(self.folder.path, self.scenario, self.tables,
                                                        validate=validate, maps=maps, rows_kept_in=rows_in)
                result.files, result.notes = result.files + files, result.notes + notes
        if plots:
            try:
                result.files += self._figures(plot_stations)
            except ImportError as error:
                result.notes.append(not_installed("figures", error, "demo"))

    @property
    def records_path(self) -> Path | str | None:
        if self.layout != "zarr" or self.store is None:
            return self.folder.records_file if self.layout == "netcdf" else None
        url = self.store.records_url
        return Path(url.removeprefix("file://")) if self.store.location.is_local else url

    def _complete_tables(self, intensity: bool, validate: bool) -> None:
        options = dataclasses.replace(self.task_options, intensity=intensity, validate=validate, keep=frozenset())
        complete_tables(self.scenario, self.tables, self.store, self.attributes, options, self._read,
                        str(self.folder.path))

    def _read(self, first: int, stop: int) -> np.ndarray:
        if self.layout == "zarr" and self.store is not None:
            return read_zarr_records(self.store.records_url, first, stop, self.store.location.storage_options)
        return read_records(self.folder.records_file, first, stop)

    def _record(self, k: int) -> np.ndarray:
        """Record ``k`` of the run, (3, n_time): as a batch returned it, else read, else (with no
        records kept) simulated again, which gives the same record."""
        if k in self.kept:
            return self.kept[k]
        if self.layout != "none":
            return self._read(k, k + 1)[:, 0]
        arrays = {key: values[k : k + 1] for key, values in self.scenario.realisation_arrays().items()}
        return build_simulator(self.scenario).run_stations(**station_columns(arrays))[:, 0]

    def _chunks(self, stations: int | None = None) -> Generator[tuple[int, np.ndarray], None, None]:
        """(start, records) of the records, ``stations`` at a time (default: as many as fit in
        :data:`_CHUNK_BYTES`, at most :data:`_CHUNK_STATIONS`, at least one)."""
        if stations is None:
            stations = _chunk_stations(self.scenario.record_samples)
        for start in range(0, self.total, stations):
            yield start, self._read(start, start + stations)

    def _write_streams(self, fmt: str) -> list[Path]:
        from .obspy_io import write_streams

        stations = self.stations
        self.folder.claim(self.planned_files((fmt,), intensity=False, plots=False)[1:])
        # A few hundred stations at a time: a run may not fit in memory whole.
        written = write_streams(self.folder.path, self.scenario.name, [str(n) for n in stations.name],
                                stations.latitude_deg, stations.longitude_deg, self._chunks(),
                                float(self.scenario.record.dt), fmt, event=event_summary(self.scenario))
        return [Path(p) for p in written]

    def _figures(self, plot_stations: Sequence[str] | None) -> list[Path]:
        # Rows are records: with several realisations, each (station, realisation) is one.
        names = [str(n) for n in self.stations.name]
        picks = self.picks() if plot_stations is None else [names.index(n) for n in plot_stations]
        picked = np.stack([self._record(k) for k in picks], axis=1)
        self.folder.claim(figure_files(self.folder.path))
        return write_figures(self.folder.path, self.scenario, self.stations, self.tables, picks, picked)

    def _needs_combining(self) -> bool:
        """False only when records.nc already holds exactly these stations, in this order,
        with these attributes (a resumed run that found everything done)."""
        if self.simulated or self.folder.batch_files() or not self.folder.records_file.exists():
            return True
        header = read_header(self.folder.records_file)
        return (header.attributes != self.attributes
                or [str(n) for n in header.stations.name] != [str(n) for n in self.stations.name])


def _chunk_stations(n_time: int) -> int:
    """Stations per read of records.nc for records of ``n_time`` samples."""
    return max(1, min(_CHUNK_STATIONS, _CHUNK_BYTES // (3 * 4 * max(1, n_time))))


def run_scenario(scenario: Scenario, out_dir: str | os.PathLike, *, threads: int | None = None, client: Any = None,
                 batch_size: int | None = None, formats: str | Sequence[str] = ("netcdf",), resume: bool = False,
                 overwrite: bool = False, intensity: bool = True, plots: bool = True, validate: bool = False,
                 maps: bool = False, progress: Callable[[int], None] | None = None, records: str = "netcdf",
                 store: StoreLocation | str | None = None) -> RunResult:
    """Simulate every station of ``scenario`` into ``out_dir`` and finish the run (see
    :class:`Run`)."""
    with Run(scenario, out_dir, resume=resume, overwrite=overwrite, records=records, store=store) as run:
        run.check_outputs(formats, intensity, plots, validate, maps)
        run.simulate(threads=threads, client=client, batch_size=batch_size, progress=progress, intensity=intensity,
                     validate=validate, plots=plots)
        return run.finish(formats=formats, intensity=intensity, plots=plots, validate=validate, maps=maps)
