"""The residual table: simulated intensity measures against the models, station by station.

Residuals are ln(simulated / model median). Stations are read and written in chunks, so the
memory a validation needs does not grow with the station count beyond a few numbers per
station kept for the figures.

Simulated measures taken from the intensity table:

==========  =====  ===============================================================  =========
measure     unit   from the intensity table                                         model
==========  =====  ===============================================================  =========
PGA         g      ``pga_rotd50_cm_s2`` / (100 g)                                   NGA-West2
PGV         cm/s   ``pgv_rotd50_cm_s``                                              NGA-West2
PSA         g      ``psa_rotd50_<T>s_g`` at each period T the table holds           NGA-West2
D5-95       s      geometric mean of ``d5_95_e_s`` and ``d5_95_n_s``                AS16
V/H PGA     -      ``pga_z_cm_s2`` / ``pga_rotd50_cm_s2``                           GA11
V/H PGV     -      ``pgv_z_cm_s`` / ``pgv_rotd50_cm_s``                             GA11
==========  =====  ===============================================================  =========

``NGA-W2 mean`` is the average of the four NGA-West2 models: the mean of their ln medians and
the mean of their σ.
"""

from __future__ import annotations

import csv
import io
import math
import os
import re
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import SupportsFloat

import numpy as np

from .._files import atomic_write, not_a_file
from ..distances import DISTANCE_COLUMNS
from ..errors import StudyError, cannot_read
from ..intensity import G_M_S2
from ..model import DEFAULT_VS30_M_S, VS30_RANGE_M_S
from . import gmms
from .gmms import NGA_MODELS, RuptureParameters

__all__ = ["TABLE_COLUMNS", "MEAN_MODEL", "DEFAULT_VS30_M_S", "ResidualSummary", "write_validation_table",
           "missing_columns", "read_intensity_chunks", "psa_periods", "validation_rows"]


#: Name of the average of the NGA-West2 models in the table.
MEAN_MODEL = "NGA-W2 mean"

TABLE_COLUMNS = ("station", "model", "measure", "period_s", "unit", "simulated", "median", "sigma_ln",
                 "residual_ln", "rrup_km", "rjb_km", "rx_km", "ry0_km", "vs30_m_s", "flags")

_PSA = re.compile(r"^psa_rotd50_(.+)s_g$")
_NEEDED = ("name", "pga_rotd50_cm_s2", "pgv_rotd50_cm_s", "pga_z_cm_s2", "pgv_z_cm_s", "d5_95_e_s", "d5_95_n_s")
#: Columns the validation and the maps compute with: a cell of them that is not a number is
#: refused (other columns, such as the event's name, may hold text).
_NUMERIC = (*_NEEDED[1:], *DISTANCE_COLUMNS, "distance_km", "realisation", "vs30_m_s", "pga_h_cm_s2", "pgv_h_cm_s")


def psa_periods(columns: Sequence[str]) -> list[tuple[float, str]]:
    """(period in s, column) of every RotD50 PSA column, by period; a column whose name gives no
    positive period is refused (no model has a value there, and the figures' log axes fail)."""
    found = [(_number_or_nan(m.group(1)) if _is_number(m.group(1)) else math.nan, c)
             for c in columns if (m := _PSA.match(c))]
    for period, column in found:
        if not (math.isfinite(period) and period > 0):
            raise StudyError(f"{column}: expected a PSA column named by its period, a positive number of seconds"
                             " (as psa_rotd50_0.2s_g)")
    return sorted(found)


# ---------------------------------------------------------------------------------------------
# Reading the intensity table in chunks


def _number_or_nan(text: str) -> float:
    return float(text) if text.strip() else math.nan


def _numeric(name: str) -> bool:
    return name in _NUMERIC or _PSA.match(name) is not None


def _column(rows: list[list[str]], j: int, name: str, where: tuple[Path, list[int]] | None) -> list[float] | list[str]:
    """Column ``j`` as numbers (empty cells NaN), or as text where a cell is not a number (the
    event's name and origin time the table carries on every row); in a column the validation
    computes with, a cell that is not a number is refused (``where``: the file and the rows'
    line numbers, for the message)."""
    cells = [r[j] for r in rows]
    try:
        return [_number_or_nan(v) for v in cells]
    except ValueError:
        if where is not None and _numeric(name):
            path, lines = where
            k = next(k for k, v in enumerate(cells) if not _is_number(v))
            shown = repr(cells[k]) if len(cells[k]) <= 40 else f"text of {len(cells[k])} characters"
            raise StudyError(f"{path}, line {lines[k]}, {name}: expected a number, got {shown}") from None
        return cells


def _is_number(text: str) -> bool:
    try:
        _number_or_nan(text)
    except ValueError:
        return False
    return True


def _structured(names: Sequence[str], rows: list[list[str]], where: tuple[Path, list[int]] | None = None) -> np.ndarray:
    columns = [[r[0] for r in rows]] + [_column(rows, j, names[j], where) for j in range(1, len(names))]
    dtype = [(n, f"U{max([1] + [len(v) for v in c])}" if c and isinstance(c[0], str) else "f8")
             for n, c in zip(names, columns)]
    table = np.empty(len(rows), dtype=dtype)
    for n, column in zip(names, columns):
        table[n] = column
    if where is not None and "vs30_m_s" in names:
        low, high = VS30_RANGE_M_S
        vs30 = table["vs30_m_s"]
        outside = np.flatnonzero(~(np.isnan(vs30) | ((vs30 >= low) & (vs30 <= high))))
        if outside.size:
            path, lines = where
            k = int(outside[0])
            raise StudyError(f"{path}, line {lines[k]}, vs30_m_s: expected a Vs30 from {low:g} to {high:g} m/s "
                             f"(the softest soils to the hardest rock), got {vs30[k]:g}")
    return table


def read_intensity_chunks(source: str | os.PathLike | np.ndarray, chunk_stations: int = 256) -> Iterator[np.ndarray]:
    """The intensity table as structured arrays of at most ``chunk_stations`` rows: from a
    structured array (as :func:`brantle.intensity.intensity_table` returns) or an
    ``intensity_measures.csv`` file (read row by row)."""
    if chunk_stations < 1:
        raise ValueError(f"chunk_stations must be at least 1; got {chunk_stations}")
    if isinstance(source, np.ndarray):
        for start in range(0, len(source), chunk_stations):
            yield source[start : start + chunk_stations]
        return
    path = Path(source)
    kind = not_a_file(path)
    if kind is not None:
        raise StudyError(f"{path}: {kind}, not an intensity table")
    try:
        with open(path, newline="", encoding="utf-8") as f:
            reader = csv.reader(f)
            header = next(reader, None)
            if not header or header[0] != "name":
                raise StudyError(f"{path}, line 1: not an intensity table: the first column must be 'name'")
            try:
                psa_periods(header)
            except StudyError as error:
                raise StudyError(f"{path}, line 1, {error}") from None
            rows: list[list[str]] = []
            lines: list[int] = []
            for row in reader:
                if len(row) != len(header):
                    raise StudyError(f"{path}, line {reader.line_num}: holds {len(row)} fields, the header {len(header)} "
                                     "(a damaged or cut-off table)")
                rows.append(row)
                lines.append(reader.line_num)
                if len(rows) == chunk_stations:
                    yield _structured(header, rows, (path, lines))
                    rows, lines = [], []
            if rows:
                yield _structured(header, rows, (path, lines))
    except OSError as error:
        raise StudyError(f"{path}: {cannot_read(error)}") from None
    except UnicodeDecodeError as error:
        raise StudyError(f"{path}: not valid UTF-8 text: {error}") from None
    except csv.Error as error:  # a NUL byte, or a field longer than the csv module's limit
        raise StudyError(f"{path}, line {reader.line_num}: not a CSV table: {error}") from None


def missing_columns(names: Sequence[str], distances_given: bool) -> list[str]:
    """The columns a validation needs that an intensity table of columns ``names`` lacks (the
    distances too, unless they are given separately)."""
    missing = [c for c in _NEEDED if c not in names]
    if not distances_given:
        missing += [c for c in DISTANCE_COLUMNS[:4] if c not in names]
    return missing


def _check_columns(names: Sequence[str], distances_given: bool) -> None:
    missing = missing_columns(names, distances_given)
    if missing:
        raise StudyError(
            "the intensity table lacks the columns " + ", ".join(missing)
            + ("" if distances_given else " (or give the distances of brantle.distances separately)")
        )


# ---------------------------------------------------------------------------------------------
# Running sums for the figures


@dataclass
class _Moments:
    count: np.ndarray
    total: np.ndarray
    squares: np.ndarray
    sigma: np.ndarray

    @classmethod
    def zeros(cls, n: int) -> _Moments:
        return cls(*(np.zeros(n) for _ in range(4)))

    def add(self, residual: np.ndarray, sigma: np.ndarray) -> None:
        ok = np.isfinite(residual) & np.isfinite(sigma)
        self.count += ok.sum(axis=0)
        self.total += np.where(ok, residual, 0).sum(axis=0)
        self.squares += np.where(ok, residual * residual, 0).sum(axis=0)
        self.sigma += np.where(ok, sigma, 0).sum(axis=0)

    def mean(self) -> np.ndarray:
        with np.errstate(invalid="ignore", divide="ignore"):
            return self.total / self.count

    def std(self) -> np.ndarray:
        with np.errstate(invalid="ignore", divide="ignore"):
            n = self.count
            variance = (self.squares - self.total**2 / n) / np.maximum(n - 1, 1)
        return np.sqrt(np.maximum(variance, 0))

    def mean_sigma(self) -> np.ndarray:
        with np.errstate(invalid="ignore", divide="ignore"):
            return self.sigma / self.count


@dataclass
class ResidualSummary:
    """What the figures and the report need, gathered while the table is written.

    ``measures`` labels the columns of the NGA-West2 arrays: PGA, PGV, then one per period.
    Per-station arrays have one entry per station in table order.
    """

    periods_s: np.ndarray
    measures: list[str]
    moments: dict[str, _Moments]  #: per NGA model and MEAN_MODEL, over stations
    station: list[str] = field(default_factory=list)
    distances: list[np.ndarray] = field(default_factory=list)  #: chunks of DISTANCE_COLUMNS rows
    vs30_m_s: list[np.ndarray] = field(default_factory=list)
    simulated: list[np.ndarray] = field(default_factory=list)  #: chunks (n, n_measure)
    residual: dict[str, list[np.ndarray]] = field(default_factory=dict)  #: per model, chunks
    duration: list[np.ndarray] = field(default_factory=list)  #: chunks (n, 3): sim, ln median, σ
    vh: list[np.ndarray] = field(default_factory=list)  #: chunks (n, 6): sim PGA, PGV, ln medians, σ
    flagged: int = 0
    beyond_all: int = 0

    @classmethod
    def empty(cls, columns: Sequence[str]) -> ResidualSummary:
        """A summary of no station yet, for an intensity table of ``columns``."""
        periods = psa_periods(columns)
        return cls(periods_s=np.array([p for p, _ in periods]),
                   measures=["PGA", "PGV"] + [f"PSA({p:g} s)" for p, _ in periods],
                   moments={m: _Moments.zeros(2 + len(periods)) for m in NGA_MODELS + (MEAN_MODEL,)},
                   residual={m: [] for m in NGA_MODELS + (MEAN_MODEL,)})

    def extend(self, other: ResidualSummary) -> None:
        """Add the stations of ``other`` (of the same measures) after these."""
        for model, moments in self.moments.items():
            theirs = other.moments[model]
            for name in ("count", "total", "squares", "sigma"):
                setattr(moments, name, getattr(moments, name) + getattr(theirs, name))
            self.residual[model] += other.residual[model]
        for name in ("station", "distances", "vs30_m_s", "simulated", "duration", "vh"):
            getattr(self, name).extend(getattr(other, name))
        self.flagged += other.flagged
        self.beyond_all += other.beyond_all

    def stacked(self, name: str) -> np.ndarray:
        parts = getattr(self, name) if not name.startswith("residual:") else self.residual[name[9:]]
        return np.concatenate(parts) if parts else np.empty((0,))


def drawn_measures(measures: Sequence[str], periods_s: np.ndarray) -> list[tuple[str, int]]:
    """The measures the residual figures draw, (label, column of the summary's arrays): PGA
    and the PSA nearest 0.2, 1 and 3 s (those within 20 % of one)."""
    chosen = [("PGA", 0)]
    for target in (0.2, 1.0, 3.0):
        if periods_s.size:
            j = int(np.argmin(np.abs(np.log(periods_s / target))))
            if abs(math.log(periods_s[j] / target)) < 0.2 and (measures[2 + j], 2 + j) not in chosen:
                chosen.append((measures[2 + j], 2 + j))
    return chosen


# ---------------------------------------------------------------------------------------------
# The table


def _fmt(value: SupportsFloat) -> str:
    return format(float(value), ".6g")


def simulated_measures(chunk: np.ndarray, columns: list[str]) -> np.ndarray:
    """(n, 2 + n_period): PGA in g, PGV in cm/s, PSA in g."""
    pga = chunk["pga_rotd50_cm_s2"] / (100.0 * G_M_S2)
    return np.column_stack([pga, chunk["pgv_rotd50_cm_s"]] + [chunk[c] for c in columns])


def simulated_duration_vh(chunk: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The simulated D5-95 (s, geometric mean of east and north) and the V/H ratios of PGA and
    PGV (n, 2) of the rows of an intensity table."""
    duration = np.sqrt(chunk["d5_95_e_s"] * chunk["d5_95_n_s"])
    with np.errstate(invalid="ignore", divide="ignore"):
        vh = np.column_stack([chunk["pga_z_cm_s2"] / chunk["pga_rotd50_cm_s2"], chunk["pgv_z_cm_s"] / chunk["pgv_rotd50_cm_s"]])
    return duration, vh


def _ln_ratio(simulated: np.ndarray, ln_median: np.ndarray) -> np.ndarray:
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.log(simulated) - ln_median


def write_validation_table(
    path: str | os.PathLike,
    intensity: str | os.PathLike | np.ndarray,
    rupture: RuptureParameters,
    distances: np.ndarray | None = None,
    vs30_m_s: float | Sequence[float] | None = None,
    chunk_stations: int = 256,
) -> ResidualSummary:
    """Write ``validation.csv`` (the columns of :data:`TABLE_COLUMNS`, one row per station,
    measure and model) and return the summary for the figures.

    Parameters
    ----------
    path : path
        The CSV file to write (through a temporary file renamed at the end).
    intensity : structured array or path
        The intensity table (:func:`brantle.intensity.intensity_table`) or its CSV file.
    rupture : RuptureParameters
        Magnitude, mechanism and geometry of the earthquake.
    distances : structured array, optional
        :func:`brantle.distances.rupture_distances` of the stations, in the table's order;
        without it the intensity table must carry those columns.
    vs30_m_s : float or sequence, optional
        Vs30 per station (or one for all); without it the table's ``vs30_m_s`` column, else
        760 m/s.
    chunk_stations : int
        Stations per chunk.
    """
    summary: ResidualSummary | None = None

    def fill(temporary: Path) -> None:
        nonlocal summary
        offset = 0
        with open(temporary, "w", newline="", encoding="utf-8") as f:
            writer = csv.writer(f)
            writer.writerow(TABLE_COLUMNS)
            for chunk in read_intensity_chunks(intensity, chunk_stations):
                names = chunk.dtype.names or ()
                if summary is None:
                    _check_columns(names, distances is not None)
                    periods = psa_periods(names)
                    summary = ResidualSummary(
                        periods_s=np.array([p for p, _ in periods]),
                        measures=["PGA", "PGV"] + [f"PSA({p:g} s)" for p, _ in periods],
                        moments={m: _Moments.zeros(2 + len(periods)) for m in NGA_MODELS + (MEAN_MODEL,)},
                        residual={m: [] for m in NGA_MODELS + (MEAN_MODEL,)},
                    )
                n = len(chunk)
                dist = _chunk_distances(chunk, distances, offset)
                _check_distances(chunk, dist)
                vs30 = _chunk_vs30(chunk, vs30_m_s, offset, n)
                _write_chunk(writer, summary, chunk, dist, vs30, rupture, [c for _, c in periods])
                offset += n
        if summary is None:
            raise ValueError("the intensity table holds no station")
        if distances is not None and offset != len(distances):
            raise ValueError(f"{len(distances)} rows of distances for {offset} stations")
        # More Vs30 values than stations: they belong to another list of stations, or are in
        # another order, and every station may have been given another station's Vs30.
        given = np.asarray(vs30_m_s if vs30_m_s is not None else 0.0, dtype=float)
        if given.ndim and given.size != offset:
            raise ValueError(f"{given.size} values of vs30_m_s for {offset} stations; expected one per station, or one for all")

    atomic_write(Path(path), fill)
    assert summary is not None
    return summary


def validation_rows(chunk: np.ndarray, rupture: RuptureParameters, distances: np.ndarray,
                    vs30_m_s: np.ndarray) -> tuple[str, ResidualSummary]:
    """The rows of ``validation.csv`` (without its header) of one chunk of an intensity table,
    one row per station, and their summary: the validation of a batch of stations, made where
    the batch runs; :meth:`ResidualSummary.extend` joins the summaries of consecutive chunks."""
    names = chunk.dtype.names or ()
    _check_columns(names, True)
    _check_distances(chunk, distances)
    summary = ResidualSummary.empty(names)
    text = io.StringIO(newline="")
    _write_chunk(csv.writer(text), summary, chunk, distances, np.asarray(vs30_m_s, dtype=float), rupture,
                 [c for _, c in psa_periods(names)])
    return text.getvalue(), summary


def _chunk_distances(chunk: np.ndarray, distances: np.ndarray | None, offset: int) -> np.ndarray:
    n = len(chunk)
    if distances is None:
        out = np.empty(n, dtype=[(c, "f8") for c in DISTANCE_COLUMNS])
        for c in DISTANCE_COLUMNS:
            out[c] = chunk[c] if c in (chunk.dtype.names or ()) else np.nan
        return out
    missing = [c for c in DISTANCE_COLUMNS[:4] if c not in (getattr(distances, "dtype", np.dtype(float)).names or ())]
    if missing:
        raise ValueError("distances must be a structured array as brantle.distances.rupture_distances returns;"
                         " it lacks the columns " + ", ".join(missing))
    part = distances[offset : offset + n]
    if len(part) != n:
        raise ValueError(f"{len(distances)} rows of distances for more stations than that")
    return part


def _check_distances(chunk: np.ndarray, dist: np.ndarray) -> None:
    """Refuse a distance the models cannot take: NaN or infinite (the models' terms turn it
    into NaN medians, or fail), or a negative Rrup, Rjb or Ry0 (they are lengths)."""
    for column in DISTANCE_COLUMNS[:4]:
        values = np.asarray(dist[column], dtype=float)
        bad = ~np.isfinite(values) if column == "rx_km" else ~(np.isfinite(values) & (values >= 0))
        if bad.any():
            k = int(np.flatnonzero(bad)[0])
            expected = "a finite distance" if column == "rx_km" else "a finite distance of 0 km or more"
            raise StudyError(f"{column} of station {str(chunk['name'][k])!r}: expected {expected}, got {values[k]:g}")


def _chunk_vs30(chunk: np.ndarray, vs30_m_s, offset: int, n: int) -> np.ndarray:
    if vs30_m_s is None:
        if "vs30_m_s" in (chunk.dtype.names or ()):
            return np.where(np.isfinite(chunk["vs30_m_s"]), chunk["vs30_m_s"], DEFAULT_VS30_M_S)
        return np.full(n, DEFAULT_VS30_M_S)
    values = np.asarray(vs30_m_s, dtype=float)
    if values.ndim == 0:
        return np.full(n, float(values))
    part = values.reshape(-1)[offset : offset + n]
    if len(part) != n:
        raise ValueError(f"{values.size} values of vs30_m_s for more stations than that")
    return part


def _write_chunk(writer, summary: ResidualSummary, chunk: np.ndarray, dist: np.ndarray, vs30: np.ndarray,
                 rupture: RuptureParameters, psa_columns: list[str]) -> None:
    low, high = VS30_RANGE_M_S
    outside = np.flatnonzero(~((vs30 >= low) & (vs30 <= high)))
    if outside.size:
        k = int(outside[0])
        raise StudyError(f"vs30_m_s of station {str(chunk['name'][k])!r}: expected a Vs30 from {low:g} to {high:g} m/s "
                         f"(the softest soils to the hardest rock), got {vs30[k]:g}")
    sim = simulated_measures(chunk, psa_columns)
    predictions = gmms.nga_predictions(rupture, dist, vs30, summary.periods_s)
    ln_mean = np.mean([predictions[m][0] for m in NGA_MODELS], axis=0)
    sigma_mean = np.mean([predictions[m][1] for m in NGA_MODELS], axis=0)
    predictions[MEAN_MODEL] = (ln_mean, sigma_mean)
    flags, beyond = gmms.station_flags(rupture, dist, vs30, MEAN_MODEL)
    # PSA rows outside a model's periods: no median, and a note saying why, first
    by_period = {m: ["", ""] + gmms.period_notes(NGA_MODELS if m == MEAN_MODEL else (m,), summary.periods_s)
                 for m in NGA_MODELS + (MEAN_MODEL,)}
    duration, vh = simulated_duration_vh(chunk)
    ln_duration, sigma_duration = gmms.duration_prediction(rupture, dist["rrup_km"], vs30)
    ln_vh, sigma_vh = gmms.vh_prediction(rupture, dist, vs30)

    units = ["g", "cm/s"] + ["g"] * (sim.shape[1] - 2)
    kinds = ["PGA", "PGV"] + ["PSA"] * (sim.shape[1] - 2)
    periods = ["", ""] + [_fmt(p) for p in summary.periods_s]
    for model in NGA_MODELS + (MEAN_MODEL,):
        ln_median, sigma = predictions[model]
        residual = _ln_ratio(sim, ln_median)
        summary.moments[model].add(residual, sigma)
        summary.residual[model].append(residual)
    for i, name in enumerate(chunk["name"]):
        where = [_fmt(dist[c][i]) for c in DISTANCE_COLUMNS[:4]] + [_fmt(vs30[i])]
        for model in NGA_MODELS + (MEAN_MODEL,):
            ln_median, sigma = predictions[model]
            for j in range(sim.shape[1]):
                note = "; ".join(n for n in (by_period[model][j], flags[model][i]) if n)
                writer.writerow([name, model, kinds[j], periods[j], units[j], _fmt(sim[i, j]),
                                 _fmt(math.exp(ln_median[i, j])), _fmt(sigma[i, j]),
                                 _fmt(_ln_ratio(sim[i, j], ln_median[i, j])), *where, note])
        writer.writerow([name, "AS16", "D5-95", "", "s", _fmt(duration[i]), _fmt(math.exp(ln_duration[i])),
                         _fmt(sigma_duration[i]), _fmt(_ln_ratio(duration[i], ln_duration[i])), *where,
                         flags["AS16"][i]])
        for k, label in enumerate(("V/H PGA", "V/H PGV")):
            writer.writerow([name, "GA11", label, "", "-", _fmt(vh[i, k]), _fmt(math.exp(ln_vh[i, k])),
                             _fmt(sigma_vh[i, k]), _fmt(_ln_ratio(vh[i, k], ln_vh[i, k])), *where, flags["GA11"][i]])
    summary.station.extend(str(s) for s in chunk["name"])
    summary.distances.append(np.array(dist))
    summary.vs30_m_s.append(vs30)
    summary.simulated.append(sim)
    summary.duration.append(np.column_stack([duration, ln_duration, sigma_duration]))
    summary.vh.append(np.column_stack([vh, ln_vh, sigma_vh]))
    summary.flagged += sum(1 for i in range(len(chunk)) if any(f[i] for f in flags.values()))
    summary.beyond_all += int(beyond.sum())
