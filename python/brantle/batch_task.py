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
``stats``
    with N > 1, the statistics over the realisations of each station
    (:func:`brantle.realisations.statistics`): count, median, sigma_ln and geometric mean, one
    (station, measure) array each, stacked in that order (the measures: the intensity table's,
    :func:`brantle.realisations.measure_columns`);
``val_*``
    with validation, what its figures and report need beyond the intensity rows: the models'
    sums and counts over the batch's stations, the residuals of the measures the figures draw,
    the duration and V/H predictions and the count of flagged stations; and the station rows of
    ``validation.csv``: with a store, written by the task into the store
    (``validation_rows/batch-NNNNNN.csv``, :mod:`brantle.markers`), so they never travel;
    without one, in the tables (``val_rows``, compressed column by column) for the caller to
    write the table;
``pga_h``
    without the intensity measures only, the larger horizontal PGA of every record, for the
    records figure (the intensity table has it as ``pga_h_cm_s2``).

Nothing the caller can compute exactly from the intensity rows travels twice: the
distances, Vs30 and the simulated measures are made again where the receipt is read
(:func:`validation_summary`), with the same functions.

With a store (``--records zarr|none``) the task writes, in this order, its part of the
validation table, its records into ``records.zarr`` (zarr only), its tables and last its
progress marker (:mod:`brantle.markers`); every write is of the same bytes when a task runs
again. The caller then holds a few hundred bytes per record whatever the number of stations:
a validation table of 113 rows per station stays where the workers wrote it.
"""

from __future__ import annotations

import csv
import dataclasses
import hashlib
import io
import json
import zlib
from collections.abc import Generator, Iterable, Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .distances import DISTANCE_COLUMNS, scenario_distances
from .intensity import intensity_measures, intensity_table
from .markers import (
    StoreLocation,
    inputs_hash,
    marker_path,
    put_whole,
    tables_path,
    validation_rows_path,
    write_json,
    write_tables,
)
from .model import DEFAULT_VS30_M_S, Scenario, Station
from .realisations import geometric_mean_table, statistics
from .simulate import station_columns
from .stations import station_table
from .stores import write_zarr_batch
from .study import distance_coordinates, scenario_magnitude
from .study import station_columns as table_columns
from .thread_map import bounded_map, checked_thread_count, positive_count

__all__ = ["Batch", "Receipt", "TaskOptions", "batch_tables", "place_validation_rows", "plan_batches", "run_batch",
           "run_in_threads"]

LAYOUTS = ("netcdf", "zarr", "none")
STATISTICS = ("count", "median", "sigma_ln", "geometric_mean")  # the layers of a batch's "stats"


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
    numbers). ValueError for a batch size that is no integer of at least 1: a negative one
    would plan no batch at all, and the run would simulate nothing."""
    batch_size = positive_count("batch_size", batch_size)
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
    tables, rows = batch_tables(local, records, options)
    place_validation_rows(tables, rows, options.store, batch.number)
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


def batch_tables(scenario: Scenario, records: np.ndarray, options: TaskOptions) -> tuple[dict[str, np.ndarray], str]:
    """The tables of the records of ``scenario``'s stations (every realisation of each,
    station first; see the module's description) and, with validation, their rows of
    ``validation.csv`` (without its header; empty without validation), for
    :func:`place_validation_rows`."""
    n = options.realisations
    dt = float(scenario.record.dt)
    tables: dict[str, np.ndarray] = {}
    if not options.intensity:
        tables["pga_h"] = np.abs(records[:2]).max(axis=(0, 2)).astype(np.float64)
        return tables, ""
    measures = intensity_measures(records, dt, threads=1)
    names = [s.name for s in scenario.stations for _ in range(n)]
    distances = distance_coordinates(scenario)
    table = intensity_table(names, np.repeat(station_table(scenario).distance_km, n), measures,
                            table_columns(scenario, distances))
    tables["intensity"] = table
    if n > 1:
        stats = statistics(table, n)
        tables["stats"] = np.stack([np.asarray(stats[key], dtype=np.float64) for key in STATISTICS])
    rows = ""
    if options.validate:
        rows, validation = _validation(scenario, per_station_rows(table, n))
        tables.update(validation)
    return tables, rows


def place_validation_rows(tables: dict[str, np.ndarray], rows: str, store: StoreLocation | None, batch: int) -> None:
    """Put a batch's rows of ``validation.csv`` where they belong: with a store, into its part
    of the table there (under the table's header, so every part reads alone); without one,
    into the batch's tables, packed, for the caller to write the table."""
    if "val_moments" not in tables:
        return
    if store is None:
        tables["val_rows"], tables["val_row_sizes"] = packed_rows(rows)
        return
    from .validation.table import TABLE_COLUMNS

    header = io.StringIO(newline="")
    csv.writer(header).writerow(TABLE_COLUMNS)
    fs, root = store.filesystem()
    put_whole(fs, validation_rows_path(root, batch), (header.getvalue() + rows).encode("utf-8"))


def per_station_rows(intensity: np.ndarray, realisations: int) -> np.ndarray:
    """One row per station of a batch's intensity rows: the rows themselves, or with several
    realisations each station's geometric means; what the validation compares."""
    return geometric_mean_table(intensity, realisations) if realisations > 1 else intensity


def station_vs30(per_station: np.ndarray) -> np.ndarray:
    """Each station's Vs30 (m/s) for the models: its own, or the default where it has none."""
    n = len(per_station)
    vs30 = per_station["vs30_m_s"] if "vs30_m_s" in (per_station.dtype.names or ()) else np.full(n, np.nan)
    return np.where(np.isfinite(vs30), vs30, DEFAULT_VS30_M_S)


def _validation(scenario: Scenario, per_station: np.ndarray) -> tuple[str, dict[str, np.ndarray]]:
    from .validation import rupture_parameters  # pygmm: optional
    from .validation.table import drawn_measures, validation_rows

    lon = np.array([s.longitude_deg for s in scenario.stations], dtype=float)
    lat = np.array([s.latitude_deg for s in scenario.stations], dtype=float)
    rows, summary = validation_rows(per_station, rupture_parameters(scenario, scenario_magnitude(scenario)),
                                    scenario_distances(scenario, lon, lat), station_vs30(per_station))
    drawn = [j for _, j in drawn_measures(summary.measures, summary.periods_s)]
    return rows, {
        "val_moments": np.array([[getattr(summary.moments[m], k) for k in _SUMS] for m in summary.moments]),
        "val_moment_counts": np.array([summary.moments[m].count for m in summary.moments], dtype=np.uint32),
        # float32: the figures' points, a few parts in 10^8 of a log residual from exact
        "val_residuals": np.stack([summary.stacked(f"residual:{m}")[:, drawn] for m in summary.moments],
                                  axis=1).astype(np.float32).reshape(len(per_station), len(summary.moments), len(drawn)),
        "val_duration_model": summary.stacked("duration")[:, 1:],
        "val_vh_model": summary.stacked("vh")[:, 2:],
        "val_counts": np.array([summary.flagged, summary.beyond_all]),
    }


_SUMS = ("total", "squares", "sigma")  # of the models' moments; their counts travel apart, as integers
_SEPARATOR = "\0"  # no name, number or flag of the table holds a NUL


def packed_rows(text: str) -> tuple[np.ndarray, np.ndarray]:
    """Rows of ``validation.csv`` compressed column by column, and the compressed size of each
    column. A station's 113 rows repeat its name, distances and Vs30, and every station repeats
    the models, measures and units: apart, the columns compress to under two thirds of the
    text compressed whole."""
    rows = list(csv.reader(io.StringIO(text, newline="")))
    blobs = [zlib.compress(_SEPARATOR.join(column).encode("utf-8"), 9) for column in zip(*rows)]
    return np.frombuffer(b"".join(blobs), dtype=np.uint8), np.array([len(b) for b in blobs], dtype=np.int64)


def _unpacked_columns(tables: Mapping[str, np.ndarray]) -> list[list[str]]:
    data = np.asarray(tables["val_rows"], dtype=np.uint8).tobytes()
    columns, at = [], 0
    for size in (int(k) for k in tables["val_row_sizes"]):
        columns.append(zlib.decompress(data[at : at + size]).decode("utf-8").split(_SEPARATOR))
        at += size
    return columns


def validation_text(tables: Mapping[str, np.ndarray]) -> str:
    """The rows of ``validation.csv`` of a batch's tables, as the validation wrote them."""
    text = io.StringIO(newline="")
    csv.writer(text).writerows(zip(*_unpacked_columns(tables)))
    return text.getvalue()


def validation_summary(tables: Mapping[str, np.ndarray], realisations: int):
    """The :class:`~brantle.validation.table.ResidualSummary` of a batch's tables: what the
    worker's validation gathered, made again from the intensity rows with the same functions.
    Its residuals are those of the measures the figures draw (to float32), NaN for the others."""
    from .validation.table import (
        ResidualSummary,
        drawn_measures,
        psa_periods,
        simulated_duration_vh,
        simulated_measures,
    )

    per_station = per_station_rows(tables["intensity"], realisations)
    names = per_station.dtype.names or ()
    summary = ResidualSummary.empty(names)
    n, m = len(per_station), len(summary.measures)
    drawn = [j for _, j in drawn_measures(summary.measures, summary.periods_s)]
    for k, model in enumerate(summary.moments):
        moments = summary.moments[model]
        for name, values in zip(_SUMS, tables["val_moments"][k]):
            setattr(moments, name, np.array(values))
        moments.count = tables["val_moment_counts"][k].astype(np.float64)
        residual = np.full((n, m), np.nan)
        residual[:, drawn] = tables["val_residuals"][:, k, :]
        summary.residual[model] = [residual]
    distances = np.empty(n, dtype=[(c, "f8") for c in DISTANCE_COLUMNS])
    for c in DISTANCE_COLUMNS:
        distances[c] = per_station[c]
    duration, vh = simulated_duration_vh(per_station)
    summary.station = [str(s) for s in per_station["name"]]
    summary.distances = [distances]
    summary.vs30_m_s = [station_vs30(per_station)]
    summary.simulated = [simulated_measures(per_station, [c for _, c in psa_periods(names)])]
    summary.duration = [np.column_stack([duration, tables["val_duration_model"]])]
    summary.vh = [np.column_stack([vh, tables["val_vh_model"]])]
    summary.flagged, summary.beyond_all = (int(v) for v in tables["val_counts"])
    return summary


def run_in_threads(simulator: Any, scenario: Scenario, batches: Iterable[Batch], options: TaskOptions, *,
                   threads: int | None = None) -> Generator[Receipt, None, None]:
    """:func:`run_batch` of every batch on ``threads`` threads sharing ``simulator``, yielding
    receipts as batches finish. At most two batches per thread are queued or done but not yet
    taken; closing the generator drops the batches not started and waits for the running ones."""
    workers = checked_thread_count(threads)
    return bounded_map(lambda batch: run_batch(simulator, scenario, batch, options), batches, workers)
