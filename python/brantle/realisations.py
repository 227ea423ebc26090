"""Several realisations per station: their records' names while a run is under way, and the
statistics of their intensity measures.

A run of N > 1 realisations simulates every (station, realisation) pair as a record of its own,
named ``STATION#r`` in the batch files (so resuming skips exactly the pairs already written),
with the seed :func:`brantle.derive_realisation_seed` gives. The combined
``records.nc`` holds them along a ``realisation`` dimension (see :mod:`brantle.output`). Pairs
are ordered station first: every realisation of the first station, then of the second, ...
A batch holds whole stations, every realisation of each: a resume of another number of
realisations is refused, from records.nc as from the batch files of an interrupted run.

The statistics of a measure over the realisations of one station:

``median``
    the median of the values;
``sigma_ln``
    the standard deviation of their natural logarithms (sample, N - 1 in the denominator);
``geometric_mean``
    exp of the mean of their natural logarithms.

Values that are not positive and finite (a measure without motion) are left out; ``count``
says how many were used. The validation and the maps take each station's geometric mean
(:func:`geometric_mean_table`), 0 for a measure without motion in every realisation.
"""

from __future__ import annotations

import csv
import os
from collections.abc import Iterable, Sequence
from pathlib import Path

import numpy as np

from ._files import atomic_write
from .distances import DISTANCE_COLUMNS
from .errors import OutputError
from .event import EVENT_TABLE_COLUMNS
from .model import derive_realisation_seed
from .output import netcdf4
from .stations import SEPARATOR, StationTable, record_name

__all__ = ["STATISTICS_COLUMNS", "STATISTICS_FILE", "batch_realisations", "check_batch_realisations",
           "check_realisations", "geometric_mean_table", "statistics", "write_statistics_csv"]

STATISTICS_FILE = "intensity_statistics.csv"
STATISTICS_COLUMNS = ("name", "measure", "count", "median", "sigma_ln", "geometric_mean")


def check_realisations(records_file: Path, n_realisation: int) -> None:
    """Refuse to resume into a combined records file of another number of realisations (its
    records are named otherwise, and would all be refused one by one)."""
    if not records_file.is_file():
        return
    try:
        with netcdf4().Dataset(records_file, "r") as ds:
            found = len(ds.dimensions["realisation"]) if "realisation" in ds.dimensions else 1
    except OSError:
        return  # not readable: the resume's own checks say so
    if found != n_realisation:
        raise another_count(records_file, found, n_realisation)


def another_count(path: Path, found: int, n_realisation: int) -> OutputError:
    return OutputError(
        f"{path}: holds {found} realisation{'s' if found != 1 else ''} per station, this run asks for "
        f"{n_realisation}; run with realisations = {found}, choose another output folder, or start again with "
        "--overwrite")


def batch_realisations(records: StationTable) -> int:
    """Realisations per station of a batch file's records: N > 1 when they come in whole groups
    ``P#0`` ... ``P#(N-1)`` of one station P each, realisation r with the seed
    :func:`brantle.derive_realisation_seed` gives of realisation 0's; else 1 (a run of one
    realisation names records by their station, whose name may hold ``#`` itself: the seeds
    tell such names from realisations)."""
    names = [str(n) for n in records.name]
    station, separator, first = names[0].rpartition(SEPARATOR) if names else ("", "", "")
    if not separator or first != "0":
        return 1
    n = 1
    while n < len(names) and names[n] == record_name(station, n):
        n += 1
    if n < 2 or len(names) % n:
        return 1
    seeds = [int(s) for s in records.seed]
    for start in range(0, len(names), n):
        station = names[start][: -len(SEPARATOR + "0")]
        if any(names[start + r] != record_name(station, r)
               or seeds[start + r] != derive_realisation_seed(seeds[start], r) for r in range(n)):
            return 1
    return n


def check_batch_realisations(path: Path, records: StationTable, n_realisation: int, stations: set[str]) -> None:
    """Refuse to resume from a batch file (its ``records``) of a run of another number of
    realisations: its records are named otherwise, or hold only some realisations of their
    stations, which a batch of this run cannot complete. ``stations``: the names of the
    station list; a file none of whose stations it has is left for the caller to refuse as
    records of stations the list lacks."""
    found = batch_realisations(records)
    names = [str(n) for n in records.name]
    # Groups P#0 ... P#(N-1) may also be stations of one realisation so named, seeds and all:
    # the reading under which the station list has them is the one meant.
    readings = sorted({found, 1}, reverse=True)
    if n_realisation in readings and stations.issuperset(_stations_of(names, n_realisation)):
        return
    for reading in readings:
        if reading != n_realisation and not stations.isdisjoint(_stations_of(names, reading)):
            raise another_count(path, reading, n_realisation)


def _stations_of(names: list[str], n_realisation: int) -> set[str]:
    """The stations of records so named by a run of ``n_realisation`` realisations."""
    return set(names) if n_realisation == 1 else {name[: name.rindex(SEPARATOR)] for name in names}


# ---------------------------------------------------------------------------------------------
# Statistics over realisations


#: Per-station columns of an intensity table that are not measures.
STATION_COLUMNS: tuple[str, ...] = ("name", "realisation", "distance_km", "vs30_m_s") + tuple(DISTANCE_COLUMNS)


def measure_columns(table: np.ndarray) -> list[str]:
    """The columns of an intensity table that hold measures (the float columns but the
    station's and the event's)."""
    return [c for c in (table.dtype.names or ())
            if c not in STATION_COLUMNS and c not in EVENT_TABLE_COLUMNS and table.dtype[c].kind == "f"]


def statistics(table: np.ndarray, n_realisation: int) -> dict[str, np.ndarray]:
    """Per station and measure column of an intensity table with ``n_realisation`` consecutive
    rows per station: ``count``, ``median``, ``sigma_ln`` and ``geometric_mean``, each shaped
    (n_station, n_measure), and ``measures`` (the column names)."""
    if n_realisation < 1 or len(table) % n_realisation:
        raise ValueError(f"{len(table)} rows are not a whole number of stations of {n_realisation} realisations")
    measures = measure_columns(table)
    values = np.column_stack([np.asarray(table[c], dtype=float) for c in measures]).reshape(
        -1, n_realisation, len(measures))
    usable = np.isfinite(values) & (values > 0)
    kept = np.where(usable, values, np.nan)
    count = usable.sum(axis=1)
    # Slices with no usable value (or one, for sigma) are filled before the NaN-aware reductions
    # and their results replaced by NaN after, so none warns: batch tasks compute this on
    # several threads at once, where silencing warnings (process-wide state) is not safe.
    empty = (count == 0)[:, None, :]
    with np.errstate(invalid="ignore", divide="ignore"):
        logs = np.log(np.where(empty, 1.0, kept))
        median = np.where(count > 0, np.nanmedian(np.where(empty, 1.0, kept), axis=1), np.nan)
        mean_ln = np.where(count > 0, np.nanmean(logs, axis=1), np.nan)
        if n_realisation >= 2:
            sigma = np.where(count >= 2, np.nanstd(np.where((count < 2)[:, None, :], 0.0, logs), axis=1, ddof=1),
                             np.nan)
        else:
            sigma = np.full(count.shape, np.nan)
    return {"measures": np.array(measures, dtype=object), "count": count, "median": median,
            "sigma_ln": sigma, "geometric_mean": np.exp(mean_ln)}


def geometric_mean_table(table: np.ndarray, n_realisation: int, geometric_mean: np.ndarray | None = None) -> np.ndarray:
    """The intensity table with one row per station: its name, and for every float column the
    geometric mean over its realisations (per-station columns, as the distances, as they are);
    no ``realisation`` column. ``geometric_mean``: the geometric means :func:`statistics` gives
    of the table, when the caller has them already (the batches compute them).

    A measure that is 0 in every realisation of a station (no motion within the record) is 0:
    the mean of its positive values, of which there are none, would be NaN, which the
    validation and the maps read as a value never computed rather than as a station without
    motion, as its record of one realisation is."""
    if geometric_mean is None:
        geometric_mean = statistics(table, n_realisation)["geometric_mean"]
    names = [c for c in (table.dtype.names or ()) if c != "realisation"]
    out = np.empty(len(table) // n_realisation, dtype=[(c, table.dtype[c]) for c in names])
    first = table[::n_realisation]
    for c in names:
        out[c] = first[c]
    for j, c in enumerate(measure_columns(table)):
        silent = (np.asarray(table[c], dtype=float).reshape(-1, n_realisation) == 0).all(axis=1)
        out[c] = np.where(silent, 0.0, geometric_mean[:, j])
    return out


def write_statistics_csv(path: str | os.PathLike, table: np.ndarray, n_realisation: int,
                         measures: Sequence[str] | None = None) -> Path:
    """Write :data:`STATISTICS_COLUMNS`, one row per station and measure (``measures``: the
    intensity table's measure columns by default), numbers with 7 significant digits."""
    names = [str(n) for n in table["name"][::n_realisation]]
    return write_statistics_rows(path, [(names, statistics(table, n_realisation))], measures)


def write_statistics_rows(path: str | os.PathLike, parts: Iterable[tuple[Sequence[str], dict[str, np.ndarray]]],
                          measures: Sequence[str] | None = None) -> Path:
    """:func:`write_statistics_csv` of statistics given in consecutive parts: (station names,
    :func:`statistics` of their rows), as the batches of a run make them."""
    wanted = set(measures) if measures is not None else None

    def fill(temporary: Path) -> None:
        with open(temporary, "w", newline="", encoding="utf-8") as f:
            writer = csv.writer(f)
            writer.writerow(STATISTICS_COLUMNS)
            for names, stats in parts:
                for k, name in enumerate(names):
                    for j, measure in enumerate(stats["measures"]):
                        if wanted is not None and measure not in wanted:
                            continue
                        writer.writerow([name, measure, int(stats["count"][k, j])]
                                        + [format(float(stats[s][k, j]), ".7g") for s in STATISTICS_COLUMNS[3:]])

    return atomic_write(Path(path), fill)
