"""A run: every station of a scenario simulated into an output folder, batch by batch, with
the intensity measures and figures at the end; interrupted runs resume where they stopped.

    with Run(scenario, "out/mine", resume=True) as run:
        run.simulate(threads=4, progress=print)
        result = run.finish()

or, in one call, :func:`run_scenario`. The folder's layout is described in
:mod:`brantle.output`; :meth:`Run.finish` adds ``intensity_measures.csv`` and the figures.
"""

from __future__ import annotations

import os
import time
from collections.abc import Callable, Generator, Sequence
from contextlib import closing
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from .build import build_simulator
from .errors import OutputError
from .event import event_summary
from .model import Scenario
from .output import read_header, read_records, run_attributes
from .plots import pick_near_middle_far as _picks
from .plots import plot_fourier_spectra, plot_measure_vs_distance, plot_psa, plot_records
from .plots import save_figure as _save
from .realisations import check_realisations
from .run_folder import OutputFolder, describe_files
from .simulate import default_batch_size, iter_batches
from .stations import StationTable, expand_stations, station_table
from .study import INTENSITY_FILE, distance_coordinates, station_columns, study_files, study_products

__all__ = ["FORMATS", "INTENSITY_FILE", "Run", "RunResult", "run_scenario"]

#: Output formats: NetCDF is always written (it is what a resumed run reads); miniSEED and SAC
#: come from brantle.obspy_io.
FORMATS = ("netcdf", "mseed", "sac")
#: Measures of the intensity table drawn against distance, when the table has them.
DISTANCE_PLOTS = ("pga_rotd50_cm_s2", "pgv_rotd50_cm_s", "psa_rotd50_0.2s_g", "psa_rotd50_1s_g")
FIGURES = ("records.png", "fourier_spectra.png", "psa.png")
_CHUNK_STATIONS = 256  # at most this many stations per chunk when reading records.nc back
_CHUNK_BYTES = 24 << 20  # and at most about this many bytes of float32 records (longer records, fewer stations)


@dataclass
class RunResult:
    out_dir: Path
    records_file: Path
    stations: int  # in the records file
    simulated: int  # in this run
    resumed: int  # taken from an earlier run
    seconds: float  # simulating
    workers: str  # what simulated: "N threads" or the scheduler's address
    files: list[Path] = field(default_factory=list)  # everything else written: tables, figures, streams
    notes: list[str] = field(default_factory=list)  # what was skipped, and why


class Run:
    """One run of ``scenario`` into ``out_dir``. Entering it locks the folder and checks what
    an earlier run left there: without ``resume`` or ``overwrite`` a folder with records is
    refused; with ``overwrite`` they are removed; with ``resume`` the stations already written
    by the same scenario are skipped (records of another scenario, package version or station
    inputs are refused)."""

    def __init__(self, scenario: Scenario, out_dir: str | os.PathLike, *, resume: bool = False,
                 overwrite: bool = False) -> None:
        if resume and overwrite:
            raise ValueError("resume and overwrite exclude each other")
        self.scenario = scenario
        self.folder = OutputFolder(out_dir)
        self.resume = resume
        self.overwrite = overwrite
        self.attributes = run_attributes(scenario)
        self._stations: StationTable | None = None  # read on entering
        self.sources: dict[str, tuple[Path, int]] = {}  # station name -> (file, index) written
        self.resumed = 0
        self.simulated = 0
        self.seconds = 0.0
        self.workers = ""
        self.notes: list[str] = []  # said once, in the result
        self._last_written: Path | None = None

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
        if existing and not (self.resume or self.overwrite):
            raise OutputError(
                f"{self.folder.path}: holds records of an earlier run ({existing[0].name}"
                + (f" and {len(existing) - 1} more files" if len(existing) > 1 else "")
                + "); add --resume to continue it, --overwrite to start again, or choose another output folder"
            )
        if self.overwrite:
            self.folder.clear()
        elif self.resume:
            check_realisations(self.folder.records_file, self.scenario.realisations)
            self.sources = self.folder.written_stations(self.attributes, self.stations)
            self.resumed = len(self.sources)
        foreign = self.folder.foreign_files()
        if foreign:
            self.notes.append(f"left alone {describe_files(foreign, self.folder.path)} in {self.folder.path}, which brantle "
                              "did not write")

    def planned_files(self, formats: Sequence[str] = ("netcdf",), intensity: bool = True,
                      plots: bool = True, validate: bool = False, maps: bool = False) -> list[Path]:
        """Every file a finish with these options may write."""
        out = self.folder.path
        planned = [self.folder.records_file]
        for fmt in formats:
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

    def check_outputs(self, formats: Sequence[str] = ("netcdf",), intensity: bool = True,
                      plots: bool = True, validate: bool = False, maps: bool = False) -> None:
        """Refuse, before anything is simulated, a finish that would overwrite files brantle
        did not write."""
        unknown = [f for f in formats if f not in FORMATS]
        if unknown:
            raise ValueError(f"unknown output format {unknown[0]!r}; expected some of {', '.join(FORMATS)}")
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
        """Indices of the stations still to simulate, in station-list order."""
        return [k for k, name in enumerate(self.stations.name) if str(name) not in self.sources]

    def simulate(self, *, threads: int | None = None, client: Any = None, batch_size: int | None = None,
                 progress: Callable[[int], None] | None = None, watch: Any = None) -> None:
        """Simulate the pending stations on ``threads`` threads (default one per core) or, with
        a ``distributed.Client``, on its workers (``watch``: a ``brantle.distributed.WorkerWatch``
        saying what to do when none is alive); write each batch as it finishes, then call
        ``progress`` with its station count. A KeyboardInterrupt (or any error) stops the run
        with only whole batches on disk."""
        pending = self.pending
        if not pending:
            return
        arrays = {key: values[pending] for key, values in self.scenario.realisation_arrays().items()}
        if client is not None:
            workers = _cluster_threads(client)
            self.workers = f"the workers of {_scheduler_address(client)}"
        else:
            workers = max(1, threads if threads is not None else (os.cpu_count() or 1))
            self.workers = f"{workers} thread" + ("s" if workers != 1 else "")
        size = batch_size if batch_size is not None else default_batch_size(len(pending), workers)
        if size < 1:
            raise ValueError(f"batch_size must be at least 1; got {size}")
        started = time.perf_counter()
        try:
            with closing(self._batches(arrays, size, threads=workers, client=client, watch=watch)) as batches:
                for start, records in batches:
                    indices = pending[start : start + records.shape[1]]
                    batch_stations = self.stations.take(indices)
                    try:
                        path = self.folder.write_batch(batch_stations, records, self.attributes)
                    except BaseException:
                        # A signal between the rename and here: the file is whole, and counts.
                        last = self.folder.last_batch
                        if last is not None and last != self._last_written and last.exists():
                            self._written(last, batch_stations)
                        raise
                    self._written(path, batch_stations)
                    if progress is not None:
                        progress(len(indices))
        finally:
            self.seconds += time.perf_counter() - started

    def _written(self, path: Path, batch_stations: StationTable) -> None:
        for j, name in enumerate(batch_stations.name):
            self.sources[str(name)] = (path, j)
        self.simulated += len(batch_stations)
        self._last_written = path

    def _batches(self, arrays: dict[str, np.ndarray], batch_size: int, *, threads: int,
                 client: Any, watch: Any = None) -> Generator[tuple[int, np.ndarray], None, None]:
        if client is not None:
            from .distributed import simulate_batches

            return simulate_batches(client, self.scenario, arrays, batch_size, watch=watch)
        simulator = build_simulator(self.scenario)
        return iter_batches(simulator, arrays, threads=threads, batch_size=batch_size)

    # ----- the end

    def finish(self, *, formats: Sequence[str] = ("netcdf",), intensity: bool = True, plots: bool = True,
               plot_stations: Sequence[str] | None = None, validate: bool = False, maps: bool = False) -> RunResult:
        """Combine every station into ``records.nc`` (the batch files are then removed), write
        the requested stream formats, and, unless turned off, the intensity-measure table and
        the figures; with ``validate`` and ``maps`` (which need the intensity table), the
        statistics over realisations, the validation against ground-motion models and the maps
        (:mod:`brantle.study`)."""
        self.check_outputs(formats, intensity, plots, validate, maps)
        missing = len(self.pending)
        if missing:
            raise OutputError(f"{self.folder.path}: {missing} stations are not simulated yet; nothing was combined")
        n_time = self.scenario.record_samples
        result = RunResult(self.folder.path, self.folder.records_file, self.total, self.simulated, self.resumed,
                           self.seconds, self.workers or "none (every station was written before)",
                           notes=list(self.notes))
        distances = distance_coordinates(self.scenario)
        if self._needs_combining():
            self.folder.combine(self.stations, self.sources, n_time, self.attributes, distances,
                                self.scenario.realisations)
        self.folder.remove_batch_dir()
        self.sources = {str(name): (self.folder.records_file, k) for k, name in enumerate(self.stations.name)}
        self.folder.remove_products()  # what is not made again below would describe other records

        for fmt in formats:
            if fmt != "netcdf":
                result.files += self._write_streams(fmt)
        measures = None
        if intensity:
            try:
                measures = self._intensity_measures()
            except ImportError as error:
                result.notes.append(f"no intensity measures: {error.name or error} is not installed "
                                    "(pip install 'brantle[intensity]')")
            else:
                from .intensity import intensity_table, write_intensity_csv

                names = [str(s.name) for s in self.scenario.stations for _ in range(self.scenario.realisations)]
                columns = station_columns(self.scenario, distances)
                self.folder.claim([self.folder.path / INTENSITY_FILE])
                result.files.append(write_intensity_csv(self.folder.path / INTENSITY_FILE, names,
                                                        self.stations.distance_km, measures,
                                                        metadata=event_summary(self.scenario).table_columns(),
                                                        extra_columns=columns))
                if validate or maps or self.scenario.realisations > 1:
                    table = intensity_table(names, self.stations.distance_km, measures, columns)
                    self.folder.claim(study_files(self.folder.path, self.scenario, validate=validate, maps=maps))
                    files, notes = study_products(self.folder.path, self.scenario, table, validate=validate, maps=maps)
                    result.files += files
                    result.notes += notes
        if plots:
            try:
                result.files += self._figures(measures, plot_stations)
            except ImportError as error:
                result.notes.append(f"no figures: {error.name or error} is not installed "
                                    "(pip install 'brantle[demo]')")
        return result

    def _needs_combining(self) -> bool:
        """False only when records.nc already holds exactly these stations, in this order,
        with these attributes (a resumed run that found everything done)."""
        if self.simulated or self.folder.batch_files() or not self.folder.records_file.exists():
            return True
        header = read_header(self.folder.records_file)
        return (header.attributes != self.attributes
                or [str(n) for n in header.stations.name] != [str(n) for n in self.stations.name])

    def _chunks(self, stations: int | None = None) -> Generator[tuple[int, np.ndarray], None, None]:
        """(start, records) of records.nc, ``stations`` at a time (default: as many as fit in
        :data:`_CHUNK_BYTES`, at most :data:`_CHUNK_STATIONS`, at least one)."""
        if stations is None:
            stations = _chunk_stations(self.scenario.record_samples)
        for start in range(0, self.total, stations):
            yield start, read_records(self.folder.records_file, start, start + stations)

    def _write_streams(self, fmt: str) -> list[Path]:
        from .obspy_io import write_streams

        stations = self.stations
        self.folder.claim(self.planned_files((fmt,), intensity=False, plots=False)[1:])
        # A few hundred stations at a time: a run may not fit in memory whole.
        written = write_streams(self.folder.path, self.scenario.name, [str(n) for n in stations.name],
                                stations.latitude_deg, stations.longitude_deg, self._chunks(),
                                float(self.scenario.record.dt), fmt, event=event_summary(self.scenario))
        return [Path(p) for p in written]

    def _intensity_measures(self):
        from .intensity.measures import IntensityMeasures, block_stations, intensity_measures

        dt = float(self.scenario.record.dt)
        # 16 blocks per chunk keep the threads busy; memory stays bounded whatever the length.
        stations = 16 * block_stations(self.scenario.record_samples)
        return IntensityMeasures.concatenate([intensity_measures(records, dt) for _, records in self._chunks(stations)])

    def _figures(self, measures, plot_stations: Sequence[str] | None) -> list[Path]:
        # Rows are records: with several realisations, each (station, realisation) is one.
        stations = self.stations
        names = [str(n) for n in stations.name]
        picks = _picks(stations.distance_km) if plot_stations is None else [names.index(n) for n in plot_stations]
        picked = np.concatenate([read_records(self.folder.records_file, k, k + 1) for k in picks], axis=1)
        if measures is not None:
            pga = measures.pga_horizontal_cm_s2
        else:
            pga = np.concatenate([np.abs(r[:2]).max(axis=(0, 2)) for _, r in self._chunks()])
        dt = float(self.scenario.record.dt)
        self.folder.claim(self.planned_files((), intensity=False, plots=True)[1:])
        written = [_save(self.folder.path / "records.png",
                         plot_records(self.scenario.name, names, stations.distance_km, pga, picks, picked, dt))]
        if measures is None:
            return written
        from .intensity import intensity_table

        picked_names = [names[k] for k in picks]
        written.append(_save(self.folder.path / "fourier_spectra.png", plot_fourier_spectra(picked, dt, picked_names, picked_names)))
        written.append(_save(self.folder.path / "psa.png", plot_psa(measures, picks, names)))
        rrup = distance_coordinates(self.scenario)["rrup_km"][0]
        table = intensity_table(names, stations.distance_km, measures,
                                {"rrup_km": np.repeat(rrup, self.scenario.realisations)})
        for column in DISTANCE_PLOTS:
            if column in (table.dtype.names or ()):
                written.append(_save(self.folder.path / f"{column}_vs_distance.png",
                                     plot_measure_vs_distance(table, column, "rrup_km")))
        return written


def _chunk_stations(n_time: int) -> int:
    """Stations per read of records.nc for records of ``n_time`` samples."""
    return max(1, min(_CHUNK_STATIONS, _CHUNK_BYTES // (3 * 4 * max(1, n_time))))


def _scheduler_address(client: Any) -> str:
    try:
        return str(client.scheduler.address)
    except AttributeError:
        return repr(client)


def _cluster_threads(client: Any) -> int:
    try:
        return max(1, sum(client.nthreads().values()))
    except Exception:  # a client that cannot say; batches are then sized for one worker
        return 1


def run_scenario(scenario: Scenario, out_dir: str | os.PathLike, *, threads: int | None = None, client: Any = None,
                 batch_size: int | None = None, formats: Sequence[str] = ("netcdf",), resume: bool = False,
                 overwrite: bool = False, intensity: bool = True, plots: bool = True, validate: bool = False,
                 maps: bool = False, progress: Callable[[int], None] | None = None) -> RunResult:
    """Simulate every station of ``scenario`` into ``out_dir`` and finish the run (see
    :class:`Run`)."""
    with Run(scenario, out_dir, resume=resume, overwrite=overwrite) as run:
        run.check_outputs(formats, intensity, plots, validate, maps)
        run.simulate(threads=threads, client=client, batch_size=batch_size, progress=progress)
        return run.finish(formats=formats, intensity=intensity, plots=plots, validate=validate, maps=maps)
