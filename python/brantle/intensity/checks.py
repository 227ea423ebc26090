"""Checks of the intensity functions' inputs: records, traces, sample interval, periods."""

from __future__ import annotations

import math
import operator

import numpy as np
from numpy.typing import ArrayLike

#: Component suffixes of the table's columns, in the records' order: 090 (east), 000 (north), vertical.
COMPONENTS = ("e", "n", "z")


def check_number(value: float, name: str, meaning: str) -> float:
    """``value`` as a float, or ValueError naming the argument and what it should be. True and
    False are refused: float(True) is 1.0, so a flag passed by mistake would otherwise count."""
    try:
        if isinstance(value, (bool, np.bool_)):
            raise TypeError
        return float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be {meaning}; got {value!r}") from None


def check_dt(dt_s: float) -> float:
    dt = check_number(dt_s, "dt_s", "a number of seconds")
    if not (math.isfinite(dt) and dt > 0):
        raise ValueError(f"dt_s must be a positive, finite number of seconds; got {dt_s!r}")
    return dt


def check_records(records_cm_s2: np.ndarray, dt_s: float) -> tuple[np.ndarray, float]:
    """The records as a real ``(3, n_station, n_time)`` array (their own dtype: callers convert a
    block at a time) and dt as a float, or ValueError."""
    dt = check_dt(dt_s)
    records = np.asarray(records_cm_s2)
    if records.ndim != 3 or records.shape[0] != 3:
        hint = " (for one station use records[:, None, :])" if records.ndim == 2 and records.shape[0] == 3 else ""
        raise ValueError(
            "records must be shaped (3, n_station, n_time) with components east, north, vertical;"
            f" got shape {records.shape}{hint}"
        )
    if records.shape[2] < 2:
        raise ValueError(f"records need at least 2 time samples; got {records.shape[2]}")
    if not np.issubdtype(records.dtype, np.number) or np.iscomplexobj(records):
        raise ValueError(f"records must be real numbers (cm/s²); got dtype {records.dtype}")
    finite = np.isfinite(records)
    if not finite.all():
        component, station, sample = np.argwhere(~finite)[0]
        raise ValueError(
            f"records hold a non-finite value: component {COMPONENTS[component]}, station {station},"
            f" sample {sample} ({records[component, station, sample]})"
        )
    return records, dt


def check_traces(traces_cm_s2: np.ndarray) -> np.ndarray:
    """Any array of time series (time last) as float64, or ValueError."""
    traces = np.asarray(traces_cm_s2)
    if traces.ndim < 1 or traces.shape[-1] < 2:
        raise ValueError(f"time series need at least 2 samples along the last axis; got shape {traces.shape}")
    if not np.issubdtype(traces.dtype, np.number) or np.iscomplexobj(traces):
        raise ValueError(f"time series must be real numbers; got dtype {traces.dtype}")
    traces = traces.astype(np.float64, copy=False)
    if not np.isfinite(traces).all():
        raise ValueError("time series hold a non-finite value")
    return traces


def check_periods(periods_s: ArrayLike, damping: float) -> tuple[np.ndarray, float]:
    try:
        if periods_s is None or np.asarray(periods_s).dtype.kind in "bc":  # None reads as NaN, True as 1 s
            raise TypeError
        periods = np.atleast_1d(np.asarray(periods_s, dtype=np.float64))
    except (TypeError, ValueError):
        raise ValueError(f"periods_s must be a non-empty sequence of periods in s; got {periods_s!r}") from None
    if periods.ndim != 1 or periods.size == 0:
        raise ValueError(f"periods_s must be a non-empty sequence of periods in s; got {periods_s!r}")
    bad = ~(np.isfinite(periods) & (periods > 0))
    if bad.any():
        raise ValueError(f"periods_s must be positive and finite; got {periods[bad][:5].tolist()}"
                         f" among {periods.size} periods")
    damping = check_number(damping, "damping", "a fraction of critical in (0, 1)")
    if not (0 < damping < 1):
        raise ValueError(f"damping is a fraction of critical in (0, 1); got {damping}")
    return periods, damping


def check_percentile(percentile: float) -> float:
    """A percentile over rotation angles, in [0, 100], as a float, or ValueError."""
    value = check_number(percentile, "percentile", "a number in [0, 100]")
    if not 0 <= value <= 100:
        raise ValueError(f"percentile must be in [0, 100]; got {percentile}")
    return value


def check_threads(threads: int | None) -> int | None:
    """A count of threads (None: one per core), or ValueError for what is no whole number."""
    if threads is None:
        return None
    try:
        if isinstance(threads, (bool, np.bool_)):
            raise TypeError
        return operator.index(threads)
    except TypeError:
        raise ValueError(f"threads must be a whole number of threads or None; got {threads!r}") from None
