"""Running many stations on one :class:`Simulator` from a pool of threads.

``Simulator.run_stations`` releases the interpreter lock while it computes, so threads that
share one simulator run in parallel on separate cores. Each station's record depends only on
the simulator, the station's own values and its seed, so how the stations are split into
batches and which thread runs which batch never changes a record.
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Callable, Generator, Mapping, Sequence
from contextlib import closing
from typing import Any

import numpy as np

from ._brantle import Simulator
from .model import MAX_SEED
from .thread_map import bounded_map, checked_thread_count, positive_count

__all__ = ["STATION_ARGUMENTS", "iter_batches", "simulate_stations", "station_columns"]

#: The per-station arrays of ``Simulator.run_stations``, in its order, with their dtypes.
STATION_ARGUMENTS: dict[str, type] = {
    "latitude_deg": np.float32,
    "longitude_deg": np.float32,
    "station_seed": np.uint64,
    "kappa_s": np.float32,
    "q_frequency_exponent": np.float32,
}


def station_columns(stations: Mapping[str, Any], names: Sequence[str] | None = None) -> dict[str, np.ndarray]:
    """The five station arrays in the exact dtypes ``run_stations`` takes, checked for equal
    lengths and for values a station can have; ValueError naming the argument and the station
    (by its position, or by its name in ``names``) otherwise."""
    stations = station_mapping(stations)
    missing = [name for name in STATION_ARGUMENTS if name not in stations]
    if missing:
        raise ValueError(f"stations lacks {', '.join(missing)}; expected the arrays {list(STATION_ARGUMENTS)}")
    columns: dict[str, np.ndarray] = {
        name: np.ascontiguousarray(seed_column(stations[name], names) if dtype is np.uint64
                                   else float32_column(name, stations[name]))
        for name, dtype in STATION_ARGUMENTS.items()
    }
    lengths = [len(c) for c in columns.values()]
    if len(set(lengths)) != 1:
        raise ValueError(f"the station arrays must have one entry per station; got lengths {lengths}")
    check_station_values(stations, columns, names)
    return columns


def station_mapping(stations: Any) -> Mapping[str, Any]:
    """``stations`` as something that maps column names to values: a mapping or a table with
    ``keys()`` (a DataFrame, a Dataset) as it is, a structured NumPy array by its fields.
    ValueError for anything else, such as a list of per-station rows or a generator."""
    fields = getattr(getattr(stations, "dtype", None), "names", None)
    if fields:
        return {name: stations[name] for name in fields}
    if isinstance(stations, Mapping) or (hasattr(stations, "keys") and hasattr(stations, "__getitem__")):
        return stations
    raise ValueError(f"stations must map the names {list(STATION_ARGUMENTS)} to arrays (a dict, a table with those "
                     f"columns or a structured array); got {type(stations).__name__}")


def check_station_values(stations: Mapping[str, Any], columns: Mapping[str, np.ndarray],
                         names: Sequence[str] | None = None) -> None:
    """Refuse a float column value no station can have (see :data:`_VALUE_CHECKS`), naming the
    argument, the first such station and the value as given."""
    for name, (test, meaning) in _VALUE_CHECKS.items():
        values = columns[name]
        allowed = np.isfinite(values) if test is None else np.isfinite(values) & test(values)
        bad = np.flatnonzero(~allowed)
        if not bad.size:
            continue
        shown = _plain(np.asarray(stations[name]).reshape(-1)[bad[0]])
        finite_given = isinstance(shown, numbers.Real) and math.isfinite(shown)
        beyond = " (beyond the single-precision range)" if np.isinf(values[bad[0]]) and finite_given else ""
        more = f"; {bad.size} stations are wrong" if bad.size > 1 else ""
        raise ValueError(f"{name} of {station_label(int(bad[0]), names)} is {shown!r}{beyond}; expected {meaning}{more}")


#: What each float column may hold, beyond being finite in single precision (which the
#: engine computes in; None: nothing more): outside it a record comes out NaN, or silently
#: of another place.
_VALUE_CHECKS: dict[str, tuple[Callable[[np.ndarray], np.ndarray] | None, str]] = {
    "latitude_deg": (lambda v: np.abs(v) <= 90, "a latitude from -90 to 90 degrees"),
    "longitude_deg": (None, "a finite longitude in degrees"),
    "kappa_s": (lambda v: v >= 0, "a kappa of at least 0 s"),
    "q_frequency_exponent": (None, "a finite number"),
}


def float32_column(name: str, values: Any) -> np.ndarray:
    """``values`` as a one-dimensional float32 array; a value beyond single precision becomes
    infinite, for the value checks to refuse."""
    try:
        with np.errstate(over="ignore"):
            return np.asarray(values).astype(np.float32, copy=False).reshape(-1)
    except (TypeError, ValueError) as error:
        raise ValueError(f"{name} must hold numbers, one per station; {error}") from None


def _plain(value: Any) -> Any:
    """A NumPy scalar as the Python value it holds, for a message (``nan``, not ``np.float64(nan)``)."""
    return value.item() if isinstance(value, np.generic) else value


def station_label(k: int, names: Sequence[str] | None) -> str:
    """Station ``k`` for a message: by its name when the names are known."""
    return f"station {k} (counting from 0)" if names is None else f"station {names[k]!r}"


def seed_column(values: Any, names: Sequence[str] | None = None) -> np.ndarray:
    """Seeds as a one-dimensional uint64 array, each the integer given: a negative, fractional
    or too large seed is refused, never wrapped, truncated or rounded."""
    array = np.asarray(values)
    if array.dtype.kind == "u" or (array.dtype.kind == "i" and not (array < 0).any()):
        return array.astype(np.uint64, copy=False).reshape(-1)
    # One by one otherwise: NumPy turns a list mixing seeds above 2**63 with others into
    # float64, whose rounding would give another seed (2**64 - 1 becomes 0).
    items = np.asarray(values, dtype=object).reshape(-1)
    if all(type(value) is int for value in items):
        try:
            return np.array(items.tolist(), dtype=np.uint64)  # exact for Python ints
        except OverflowError:
            pass  # one is out of range: named below
    return np.array([_seed(k, value, names) for k, value in enumerate(items)], dtype=np.uint64)


def _seed(k: int, value: Any, names: Sequence[str] | None) -> int:
    """One seed as the integer it is; ValueError naming station ``k`` otherwise."""
    number: int | None = None
    if isinstance(value, (bool, np.bool_)):
        pass  # a truth value is no seed
    elif isinstance(value, numbers.Integral):
        number = int(value)
    elif isinstance(value, numbers.Real) and math.isfinite(value) and float(value).is_integer():
        number = int(float(value))
    if number is None or not 0 <= number <= MAX_SEED:
        raise ValueError(f"station_seed of {station_label(k, names)} is {_plain(value)!r}; expected an integer from 0 to "
                         f"{MAX_SEED}")
    return number


def default_batch_size(n_station: int, workers: int) -> int:
    """Stations per batch when none is asked for: about sixteen batches per worker, and at
    most 64, so an interrupted run loses little and each batch file stays small.

    Stations differ in cost, so the workers finish their last batches at different times; on
    average one idles for about half a batch at the end. Sixteen batches per worker keep that
    idle time near 3 % of the run (four kept it near 12 %), while the queue of two batches
    per worker hides the per-batch round trip of a cluster."""
    return max(1, min(64, math.ceil(n_station / (16 * max(1, workers)))))


def iter_batches(
    simulator: Simulator,
    stations: Mapping[str, np.ndarray],
    *,
    threads: int | None = None,
    batch_size: int = 1,
) -> Generator[tuple[int, np.ndarray], None, None]:
    """Simulate ``stations`` in batches of ``batch_size`` on ``threads`` threads (default: one
    per core) and yield ``(start, records)`` for each batch as it completes, in any order:
    ``records`` holds stations ``start`` to ``start + records.shape[1]`` of the arrays.

    At most two batches per thread are queued or done but not yet taken, so a slow consumer
    holds back the pool instead of piling up records in memory. Closing the iterator early
    (or an exception in the consumer, such as Ctrl-C) drops the batches not started and waits
    for the running ones, whose records are discarded.
    """
    # Not a generator itself: wrong arguments are refused on the call, before any work.
    columns = station_columns(stations)
    size = positive_count("batch_size", batch_size)
    workers = checked_thread_count(threads)
    n_station = len(columns["latitude_deg"])

    def run(start: int) -> tuple[int, np.ndarray]:
        batch = {name: column[start : start + size] for name, column in columns.items()}
        return start, simulator.run_stations(**batch)

    return bounded_map(run, range(0, n_station, size), workers)


def simulate_stations(
    simulator: Simulator,
    stations: Mapping[str, np.ndarray],
    *,
    threads: int | None = None,
    batch_size: int = 1,
    progress: Callable[[int], None] | None = None,
) -> np.ndarray:
    """Simulate every station of ``stations`` and return their records.

    ``stations`` maps the five argument names of ``run_stations`` to one-dimensional arrays of
    equal length (values are converted to the exact dtypes the module takes). ``threads``
    defaults to the number of cores. ``progress``, if given, is called with the number of
    stations each finished batch held. Returns acceleration in cm/s², float32, shaped
    ``(3, n_station, n_time)`` with components ordered 090 (east), 000 (north), vertical.
    """
    columns = station_columns(stations)
    batch_size = positive_count("batch_size", batch_size)
    checked_thread_count(threads)  # refused before the record length is asked for
    n_station = len(columns["latitude_deg"])
    # An empty batch costs nothing and tells the record length.
    n_time = simulator.run_stations(**{name: column[:0] for name, column in columns.items()}).shape[2]
    records = np.empty((3, n_station, n_time), dtype=np.float32)
    # closing(): on an error in progress() the pool stops now, not when the traceback is freed.
    with closing(iter_batches(simulator, columns, threads=threads, batch_size=batch_size)) as batches:
        for start, batch_records in batches:
            records[:, start : start + batch_records.shape[1]] = batch_records
            if progress is not None:
                progress(batch_records.shape[1])
    return records
