"""All intensity measures of three-component records, computed over blocks of stations in
parallel; their table and CSV file."""

from __future__ import annotations

import csv
import os
from collections.abc import Iterable, Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from itertools import zip_longest
from pathlib import Path

import numpy as np
from numpy.typing import ArrayLike

from .._files import atomic_write
from ..thread_map import thread_count
from .checks import COMPONENTS, check_periods, check_records, check_threads
from .motion import G_M_S2, arias_intensity, significant_duration, velocity
from .oscillator import DEFAULT_DAMPING, DEFAULT_PERIODS_S, psa_rotd
from .rotation import rotd


@dataclass(frozen=True)
class IntensityMeasures:
    """Intensity measures of n_station stations. Arrays shaped (3, n_station) follow the
    records' component order (east, north, vertical)."""

    periods_s: np.ndarray  #: (n_period,) oscillator periods in s
    damping: float  #: fraction of critical damping of the PSA oscillator
    pga_cm_s2: np.ndarray  #: (3, n_station)
    pga_horizontal_cm_s2: np.ndarray  #: (n_station,) the larger of east and north
    pga_rotd50_cm_s2: np.ndarray  #: (n_station,)
    pgv_cm_s: np.ndarray  #: (3, n_station)
    pgv_horizontal_cm_s: np.ndarray  #: (n_station,)
    pgv_rotd50_cm_s: np.ndarray  #: (n_station,)
    psa_rotd50_g: np.ndarray  #: (n_station, n_period), in g = G_M_S2
    arias_m_s: np.ndarray  #: (3, n_station)
    d5_95_s: np.ndarray  #: (3, n_station), NaN for a component without motion

    @classmethod
    def concatenate(cls, parts: Sequence[IntensityMeasures]) -> IntensityMeasures:
        """One set of measures of every station of ``parts``, in their order (the parts share
        periods and damping)."""
        first = parts[0]
        if len(parts) == 1:
            return first
        stacked = {}
        for name in ("pga_cm_s2", "pgv_cm_s", "arias_m_s", "d5_95_s"):  # (3, n_station)
            stacked[name] = np.concatenate([getattr(p, name) for p in parts], axis=1)
        for name in ("pga_horizontal_cm_s2", "pga_rotd50_cm_s2", "pgv_horizontal_cm_s", "pgv_rotd50_cm_s",
                     "psa_rotd50_g"):  # station first
            stacked[name] = np.concatenate([getattr(p, name) for p in parts], axis=0)
        return cls(periods_s=first.periods_s, damping=first.damping, **stacked)

    @property
    def n_station(self) -> int:
        return self.pga_cm_s2.shape[1]

    def columns(self) -> dict[str, np.ndarray]:
        """Every measure as one column per station, keyed by a name that carries its unit."""
        out: dict[str, np.ndarray] = {}
        for c, suffix in enumerate(COMPONENTS):
            out[f"pga_{suffix}_cm_s2"] = self.pga_cm_s2[c]
        out["pga_h_cm_s2"] = self.pga_horizontal_cm_s2
        out["pga_rotd50_cm_s2"] = self.pga_rotd50_cm_s2
        for c, suffix in enumerate(COMPONENTS):
            out[f"pgv_{suffix}_cm_s"] = self.pgv_cm_s[c]
        out["pgv_h_cm_s"] = self.pgv_horizontal_cm_s
        out["pgv_rotd50_cm_s"] = self.pgv_rotd50_cm_s
        seen: dict[str, float] = {}
        for j, period in enumerate(self.periods_s):
            name = f"psa_rotd50_{period:g}s_g"
            if name in seen:  # one column would silently stand for two periods
                raise ValueError(f"periods {seen[name]!r} s and {float(period)!r} s share the column {name!r};"
                                 " give periods that differ in their first six significant digits")
            seen[name] = float(period)
            out[name] = self.psa_rotd50_g[:, j]
        for c, suffix in enumerate(COMPONENTS):
            out[f"arias_{suffix}_m_s"] = self.arias_m_s[c]
        for c, suffix in enumerate(COMPONENTS):
            out[f"d5_95_{suffix}_s"] = self.d5_95_s[c]
        return out


def intensity_measures(
    records_cm_s2: np.ndarray,
    dt_s: float,
    periods_s: ArrayLike = DEFAULT_PERIODS_S,
    damping: float = DEFAULT_DAMPING,
    *,
    threads: int | None = None,
) -> IntensityMeasures:
    """Every intensity measure of three-component records.

    Parameters
    ----------
    records_cm_s2 : array, shape (3, n_station, n_time)
        Acceleration in cm/s², components east (090), north (000), vertical.
    dt_s : float
        Sample interval in s.
    periods_s : sequence of float
        PSA periods in s (default :data:`DEFAULT_PERIODS_S`).
    damping : float
        Fraction of critical damping of the PSA oscillator (default 0.05).
    threads : int, optional
        Threads sharing the stations (default one per core). Stations go in blocks of a few
        megabytes each, so memory stays bounded whatever the station count; every station's
        measures are the same whatever the threads and blocks.
    """
    records, dt = check_records(records_cm_s2, dt_s)
    periods, damping = check_periods(periods_s, damping)
    workers = thread_count(check_threads(threads))
    n_station, n_time = records.shape[1:]
    size = max(1, min(block_stations(n_time), -(-n_station // workers)))  # every thread gets a share
    blocks = [records[:, start : start + size] for start in range(0, n_station, size)] or [records]

    def measure(block: np.ndarray) -> IntensityMeasures:
        return _block_measures(block.astype(np.float64), dt, periods, damping)

    if workers == 1 or len(blocks) == 1:
        return IntensityMeasures.concatenate([measure(block) for block in blocks])
    # The FFTs, the compiled oscillator and peak search, and the array arithmetic release the GIL.
    with ThreadPoolExecutor(min(workers, len(blocks)), thread_name_prefix="brantle-intensity") as pool:
        return IntensityMeasures.concatenate(list(pool.map(measure, blocks)))


#: float64 samples of one block of stations' records (2 MiB): the block's working arrays are
#: a few times this, per thread.
BLOCK_SAMPLES = 1 << 18


def block_stations(n_time: int) -> int:
    """Stations per block of :func:`intensity_measures` for records of ``n_time`` samples."""
    return max(1, BLOCK_SAMPLES // (3 * max(1, int(n_time))))


def _block_measures(records: np.ndarray, dt: float, periods: np.ndarray, damping: float) -> IntensityMeasures:
    """The measures of one block of checked float64 records, (3, m, n_time)."""
    peak_a = np.abs(records).max(axis=-1)
    v = velocity(records, dt)
    peak_v = np.abs(v).max(axis=-1)
    return IntensityMeasures(
        periods_s=periods,
        damping=damping,
        pga_cm_s2=peak_a,
        pga_horizontal_cm_s2=peak_a[:2].max(axis=0),
        pga_rotd50_cm_s2=rotd(records[:2]),
        pgv_cm_s=peak_v,
        pgv_horizontal_cm_s=peak_v[:2].max(axis=0),
        pgv_rotd50_cm_s=rotd(v[:2]),
        psa_rotd50_g=psa_rotd(records[:2], dt, periods, damping) / (100.0 * G_M_S2),
        arias_m_s=arias_intensity(records, dt),
        d5_95_s=significant_duration(records, dt),
    )


#: Significant digits of every number of an intensity table. Nine tell any two single-precision
#: numbers apart, and the records are single precision, so the measures computed from them carry
#: no more; the shortest float64 text would take 17, and a study's table is one row per record.
TABLE_DIGITS = 9


def table_digits(values: ArrayLike) -> np.ndarray:
    """``values`` rounded to :data:`TABLE_DIGITS` significant digits, as float64: each the
    double nearest its decimal, so a table read back from its CSV holds exactly these numbers.
    NaN and infinities stay as they are."""
    flat = np.asarray(values, dtype=np.float64)
    # Through the decimal text: scaling by powers of ten is not exact, the text is.
    return np.array([float(f"{value:.{TABLE_DIGITS}g}") for value in flat.ravel().tolist()],
                    dtype=np.float64).reshape(flat.shape)


def intensity_table(names: Sequence[str], distances_km: ArrayLike, measures: IntensityMeasures,
                    extra_columns: Mapping[str, np.ndarray] | None = None) -> np.ndarray:
    """One row per station: ``name``, ``distance_km``, the ``extra_columns`` (per-station
    numbers such as the distance metrics; a ``realisation`` column comes right after ``name``)
    and every column of :meth:`IntensityMeasures.columns`, as a NumPy structured array, every
    number rounded to :data:`TABLE_DIGITS` significant digits (:func:`table_digits`): the table
    is what its CSV file holds, so whatever a run computes from it (statistics, validation)
    ``brantle validate`` computes again from the file."""
    names = [str(name) for name in names]
    distances = np.asarray(distances_km, dtype=np.float64).reshape(-1)
    n = measures.n_station
    if len(names) != n or distances.size != n:
        raise ValueError(
            f"need one name and one distance per station: {n} stations, {len(names)} names,"
            f" {distances.size} distances"
        )
    columns = measures.columns()
    extra = {key: np.asarray(values, dtype=np.float64).reshape(-1) for key, values in (extra_columns or {}).items()}
    wrong = [key for key, values in extra.items() if values.size != n]
    if wrong:
        raise ValueError(f"need one value per station in column {wrong[0]!r}: {n} stations, {extra[wrong[0]].size} values")
    width = max([1] + [len(name) for name in names])
    first = [key for key in extra if key == "realisation"] + ["distance_km"] + [key for key in extra if key != "realisation"]
    dtype = [("name", f"U{width}")] + [(key, "f8") for key in first] + [(key, "f8") for key in columns]
    table = np.empty(n, dtype=dtype)
    table["name"] = names
    for key, values in extra.items():
        table[key] = table_digits(values)
    table["distance_km"] = table_digits(distances)
    for key, values in columns.items():
        table[key] = table_digits(values)
    return table


def write_intensity_csv(
    path: str | os.PathLike, names: Sequence[str], distances_km: ArrayLike, measures: IntensityMeasures,
    metadata: Mapping[str, str | float] | None = None, extra_columns: Mapping[str, np.ndarray] | None = None,
) -> Path:
    """Write the table of :func:`intensity_table` as CSV: a header of column names (units in
    the names), then one row per station; numbers with :data:`TABLE_DIGITS` significant digits
    (the table's own, written as the shortest text that reads back as the same float64), so that
    whatever is computed again from the file (``brantle validate``) is what the run computed
    from the table; NaN as ``nan``. ``extra_columns`` are per-station columns as in
    :func:`intensity_table`; ``metadata`` (the event's magnitude, name, ...) adds one
    column per entry after the measures, the same value on every row, so that any CSV reader
    gets it and tables of several events can be stacked. Written whole or not at all (through
    a temporary file and a rename). Returns the path."""
    table = intensity_table(names, distances_km, measures, extra_columns)
    return write_intensity_rows(path, [table], metadata)


def metadata_text(key: str, value: str | float) -> str:
    """The CSV text of one metadata value: text as it is, a number with seven significant digits."""
    if isinstance(value, str):
        return value
    try:
        return format(float(value), ".7g")
    except (TypeError, ValueError):
        raise ValueError(f"metadata {key!r} must be text or a number; got {value!r}") from None


def write_intensity_rows(path: str | os.PathLike, tables: Iterable[np.ndarray],
                         metadata: Mapping[str, str | float] | None = None) -> Path:
    """:func:`write_intensity_csv` of an intensity table given as consecutive parts (the
    tables of the batches of a run, in station order), each as :func:`intensity_table` makes
    it; the header is the first part's."""
    extra = dict(metadata or {})
    constant = [metadata_text(key, value) for key, value in extra.items()]

    def fill(temporary: Path) -> None:
        with open(temporary, "x", newline="", encoding="utf-8") as f:
            writer = csv.writer(f)
            header: tuple[str, ...] | None = None
            for table in tables:
                names = table.dtype.names or ()
                if header is None:
                    clash = [key for key in extra if key in names]
                    if clash:
                        raise ValueError(f"metadata column {clash[0]!r} is already a column of the intensity table")
                    writer.writerow(list(names) + list(extra))
                    header = names
                elif names != header:  # its rows would land under other columns' names
                    k, (got, wanted) = next((k, pair) for k, pair in enumerate(zip_longest(names, header))
                                            if pair[0] != pair[1])
                    raise ValueError(f"every part of an intensity table needs the first part's columns: column {k + 1}"
                                     f" of a later part is {got!r} where the first part has {wanted!r}")
                for row in table.tolist():
                    # Round-trip text of the table's numbers: validate reads back what the run computed from.
                    writer.writerow([row[0]] + [repr(float(value)) for value in row[1:]] + constant)

    return atomic_write(Path(path), fill)
