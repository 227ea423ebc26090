"""One batch of stations, done whole wherever it runs: simulated with every realisation,
measured, summarised over realisations, validated, stored, marked; only a small receipt goes
back to the caller.

The same :func:`run_batch` serves the threads of one machine (:func:`run_in_threads`) and the
workers of a Dask cluster (:mod:`brantle.distributed`), so the intensity measures and the
validation of a batch run beside the simulation of the next ones instead of after all of
them, and the caller keeps only tables.

A batch holds whole stations: ``K`` stations and all ``N`` realisations of each, records
ordered station first. What it makes of its records, per record or per station:

``intensity``
    the rows of the intensity table (:func:`brantle.intensity.intensity_table`), one per record;
``stat_*``
    with N > 1, the statistics over the realisations of each station
    (:func:`brantle.realisations.statistics`);
``validation_rows``, ``val_*``
    with validation, the station rows of ``validation.csv`` (zlib-compressed text) and the
    numbers its figures and report are drawn from;
``pga_h``
    the larger horizontal PGA of every record, for the records figure, even without the
    intensity measures.

With a store (``--records zarr|none``) the task writes, in this order, its records into
``records.zarr`` (zarr only), its tables and last its progress marker
(:mod:`brantle.markers`); every write is of the same bytes when a task runs again.
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import os
import zlib
from collections.abc import Generator, Iterable, Mapping
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, wait
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .distances import scenario_distances
from .markers import StoreLocation, inputs_hash, marker_path, tables_path, write_json, write_tables
from .model import DEFAULT_VS30_M_S, Scenario, Station
from .realisations import geometric_mean_table, statistics
from .simulate import station_columns
from .stations import station_table
from .stores import write_zarr_batch
from .study import distance_coordinates, scenario_magnitude
from .study import station_columns as table_columns

__all__ = ["Batch", "Receipt", "TaskOptions", "batch_tables", "plan_batches", "run_batch", "run_in_threads"]

LAYOUTS = ("netcdf", "zarr", "none")
_STATISTICS = ("count", "median", "sigma_ln", "geometric_mean")


@dataclass(frozen=True)
class TaskOptions:
    """What every batch of a run does besides simulating; plain data sent with each task."""

    realisations: int = 1
    intensity: bool = True
    validate: bool = False
    layout: str = "netcdf"  # netcdf: the records go back with the receipt; zarr: into the store; none: nowhere
    store: StoreLocation | None = None  # tables, markers and (zarr) records; None: nothing is stored
    identity: Mapping[str, Any] = field(default_factory=dict)  # scenario hash, version, random generator
    keep: frozenset[int] = frozenset()  # records (index in the run) that go back with the receipt

    def __post_init__(self) -> None:
        if self.layout not in LAYOUTS:
            raise ValueError(f"unknown records layout {self.layout!r}; expected one of {', '.join(LAYOUTS)}")


@dataclass(frozen=True)
class Batch:
    """Stations ``start`` to ``start + len(stations)`` of a run's station list."""

    number: int
    start: int
    stations: tuple[Station, ...]


@dataclass
class Receipt:
    """What a batch task returns: a few hundred bytes per record, and the records themselves
    only when the caller writes them (NetCDF) or draws them (``kept``)."""

    batch: int
    start: int  # first station
    stations: int
    records: int
    n_time: int
    checksum: str  # BLAKE2b of the records' bytes
    tables: dict[str, np.ndarray]
    kept: dict[int, np.ndarray] = field(default_factory=dict)  # record index in the run -> (3, n_time)
    waveforms: np.ndarray | None = None  # (3, records, n_time), with the NetCDF layout


def plan_batches(stations: Iterable[Station], batch_size: int, first: int = 0,
                 only: Iterable[int] | None = None) -> list[Batch]:
    """The stations in batches of ``batch_size``, numbered from ``first`` (``only``: just those
    numbers)."""
    stations = tuple(stations)
    wanted = set(only) if only is not None else None
    return [Batch(first + k, start, stations[start : start + batch_size])
            for k, start in enumerate(range(0, len(stations), batch_size))
            if wanted is None or first + k in wanted]


def records_checksum(records: np.ndarray) -> str:
    return hashlib.blake2b(np.ascontiguousarray(records).tobytes(), digest_size=16).hexdigest()


def batch_inputs_hash(scenario: Scenario, stations: tuple[Station, ...]) -> str:
    """The hash of a batch's station inputs, every realisation's seed included."""
    local = dataclasses.replace(scenario, stations=stations)
    return inputs_hash([s.name for s in stations], {**local.realisation_arrays(),
                                                    "vs30_m_s": np.array([s.vs30_m_s for s in stations])})


def run_batch(simulator: Any, scenario: Scenario, batch: Batch, options: TaskOptions) -> Receipt:
    """Simulate, measure, store and mark one batch with ``simulator`` (built from ``scenario``,
    whose own station list is not used)."""
    local = dataclasses.replace(scenario, stations=batch.stations, realisations=options.realisations)
    columns = station_columns(local.realisation_arrays())
    records = simulator.run_stations(**columns)
    tables = batch_tables(local, records, options)
    receipt = Receipt(batch.number, batch.start, len(batch.stations), records.shape[1], records.shape[2],
                      records_checksum(records), tables)
    first_record = batch.start * options.realisations
    receipt.kept = {first_record + j: records[:, j].copy() for j in range(records.shape[1])
                    if first_record + j in options.keep}
    if options.layout == "netcdf":
        receipt.waveforms = records
    if options.store is not None:
        if options.layout == "zarr":
            write_zarr_batch(options.store, batch.start, records, options.realisations)
        fs, root = options.store.filesystem()
        marker = {"batch": batch.number, "start": batch.start, "stations": len(batch.stations),
                  "records": records.shape[1], "checksum": receipt.checksum,
                  "inputs_hash": batch_inputs_hash(scenario, batch.stations), **dict(options.identity)}
        write_tables(fs, tables_path(root, batch.number), {**tables, "marker": np.array(json.dumps(marker))})
        write_json(fs, marker_path(root, batch.number), marker)  # last: the batch is whole
    return receipt


def batch_tables(scenario: Scenario, records: np.ndarray, options: TaskOptions) -> dict[str, np.ndarray]:
    """The tables of the records of ``scenario``'s stations (every realisation of each,
    station first); see the module's description."""
    n = options.realisations
    dt = float(scenario.record.dt)
    tables: dict[str, np.ndarray] = {}
    if not options.intensity:
        tables["pga_h"] = np.abs(records[:2]).max(axis=(0, 2)).astype(np.float64)
        return tables
    from .intensity import intensity_measures, intensity_table  # scipy: optional

    measures = intensity_measures(records, dt, threads=1)
    tables["pga_h"] = measures.pga_horizontal_cm_s2
    tables["psa"] = measures.psa_rotd50_g  # the figure of spectra
    tables["periods"] = measures.periods_s
    names = [s.name for s in scenario.stations for _ in range(n)]
    distances = distance_coordinates(scenario)
    table = intensity_table(names, np.repeat(station_table(scenario).distance_km, n), measures,
                            table_columns(scenario, distances))
    tables["intensity"] = table
    per_station = table
    if n > 1:
        stats = statistics(table, n)
        for key in _STATISTICS:
            tables[f"stat_{key}"] = np.asarray(stats[key])
        tables["stat_measures"] = np.asarray([str(m) for m in stats["measures"]])
        per_station = geometric_mean_table(table, n)
    if options.validate:
        tables.update(_validation(scenario, per_station))
    return tables


def _validation(scenario: Scenario, per_station: np.ndarray) -> dict[str, np.ndarray]:
    from .validation import rupture_parameters  # pygmm: optional
    from .validation.table import validation_rows

    lon = np.array([s.longitude_deg for s in scenario.stations], dtype=float)
    lat = np.array([s.latitude_deg for s in scenario.stations], dtype=float)
    vs30 = per_station["vs30_m_s"] if "vs30_m_s" in (per_station.dtype.names or ()) else np.full(len(lon), np.nan)
    vs30 = np.where(np.isfinite(vs30), vs30, DEFAULT_VS30_M_S)
    rows, summary = validation_rows(per_station, rupture_parameters(scenario, scenario_magnitude(scenario)),
                                    scenario_distances(scenario, lon, lat), vs30)
    models = list(summary.moments)
    return {
        "validation_rows": np.frombuffer(zlib.compress(rows.encode("utf-8"), 6), dtype=np.uint8),
        "val_columns": np.asarray(list(per_station.dtype.names or ())),
        "val_models": np.asarray(models),
        "val_moments": np.array([[getattr(summary.moments[m], k) for k in ("count", "total", "squares", "sigma")]
                                 for m in models]),
        "val_residual": np.stack([summary.stacked(f"residual:{m}") for m in models]),
        "val_distances": summary.stacked("distances"),
        "val_vs30": summary.stacked("vs30_m_s"),
        "val_simulated": summary.stacked("simulated"),
        "val_duration": summary.stacked("duration"),
        "val_vh": summary.stacked("vh"),
        "val_counts": np.array([summary.flagged, summary.beyond_all]),
    }


def validation_summary(tables: Mapping[str, np.ndarray], names: list[str]):
    """The :class:`~brantle.validation.table.ResidualSummary` of a batch's validation tables."""
    from .validation.table import ResidualSummary

    summary = ResidualSummary.empty([str(c) for c in tables["val_columns"]])
    for k, model in enumerate(str(m) for m in tables["val_models"]):
        moments = summary.moments[model]
        moments.count, moments.total, moments.squares, moments.sigma = (np.array(v) for v in tables["val_moments"][k])
        summary.residual[model] = [tables["val_residual"][k]]
    summary.station = list(names)
    summary.distances = [tables["val_distances"]]
    summary.vs30_m_s = [tables["val_vs30"]]
    summary.simulated = [tables["val_simulated"]]
    summary.duration = [tables["val_duration"]]
    summary.vh = [tables["val_vh"]]
    summary.flagged, summary.beyond_all = (int(v) for v in tables["val_counts"])
    return summary


def validation_text(tables: Mapping[str, np.ndarray]) -> str:
    return zlib.decompress(np.asarray(tables["validation_rows"], dtype=np.uint8).tobytes()).decode("utf-8")


def run_in_threads(simulator: Any, scenario: Scenario, batches: Iterable[Batch], options: TaskOptions, *,
                   threads: int | None = None) -> Generator[Receipt, None, None]:
    """:func:`run_batch` of every batch on ``threads`` threads sharing ``simulator``, yielding
    receipts as batches finish. At most two batches per thread are queued or done but not yet
    taken; closing the generator drops the batches not started and waits for the running ones."""
    threads = max(1, threads if threads is not None else (os.cpu_count() or 1))
    todo = iter(batches)
    pool = ThreadPoolExecutor(max_workers=threads, thread_name_prefix="brantle")
    pending: set[Future] = set()
    try:
        for batch in todo:
            pending.add(pool.submit(run_batch, simulator, scenario, batch, options))
            if len(pending) >= 2 * threads:
                break
        while pending:
            done, pending = wait(pending, return_when=FIRST_COMPLETED)
            for _ in done:
                following = next(todo, None)
                if following is not None:
                    pending.add(pool.submit(run_batch, simulator, scenario, following, options))
            for future in done:
                yield future.result()
    finally:
        for future in pending:
            future.cancel()
        pool.shutdown(wait=True, cancel_futures=True)
