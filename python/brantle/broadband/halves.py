"""Which half of a broadband record is off: the residuals against period of the high-frequency
records alone, of the low-frequency records alone and of their merge, on one figure and in one
small table, beside the broadband validation.

    OUT/broadband_validation/residual_by_period_halves.png
    OUT/broadband_validation/residual_by_period_halves.csv

Each curve is the mean over stations of ln(simulated / model median), the model being the
average of the four NGA-West2 models (the ``NGA-W2 mean`` of the validation table), for RotD50
PSA at the periods of the intensity tables. With several realisations a station's high-frequency
and broadband measures are the geometric means over its realisations, as in the validation.

The high-frequency records are the run's own (its intensity table). The low-frequency records
are measured as the merge takes them in: resampled to the high-frequency sampling, tapered at
their ends and placed on the broadband time axis (:func:`~.crossover.low_frequency_on_grid`),
but not low-passed, so their residual is that of the low-frequency generator's records.
Each half carries the band only on its side of the crossover, and the merge keeps each only
there; the table says at which periods (``kept_by_merge``) and the figure draws the other
side faintly.
"""

from __future__ import annotations

import csv
from collections.abc import Sequence
from pathlib import Path

import numpy as np

from .._files import atomic_write
from ..distances import scenario_distances
from ..intensity import IntensityMeasures, intensity_measures, intensity_table
from ..model import Scenario
from ..plots import readable_log_axis, save_figure
from ..realisations import geometric_mean_table
from ..study import scenario_magnitude
from .crossover import STATIONS_PER_BLOCK, low_frequency_on_grid
from .datasets import low_frequency_acceleration
from .inputs import LowFrequencyRecords

__all__ = ["HALVES", "HALVES_FIGURE", "HALVES_TABLE", "TABLE_COLUMNS", "halves_products",
           "low_frequency_measures", "residuals_by_period"]

HALVES_FIGURE = "residual_by_period_halves.png"
HALVES_TABLE = "residual_by_period_halves.csv"
HALVES = ("high-frequency", "low-frequency", "broadband")
TABLE_COLUMNS = ("records", "period_s", "mean_residual_ln", "std_residual_ln", "stations", "kept_by_merge")
_STYLE = {"high-frequency": ("tab:blue", "high-frequency records alone"),
          "low-frequency": ("tab:red", "low-frequency records alone"),
          "broadband": ("black", "broadband records")}


def low_frequency_measures(lf: LowFrequencyRecords, hf_dt_s: float, n_hf: int, crossover_hz: float,
                           stations_per_block: int = STATIONS_PER_BLOCK) -> IntensityMeasures:
    """Intensity measures of every record of ``lf`` (one per station, in its order) as the
    merge takes them in, on the high-frequency sampling; a block of stations at a time."""
    parts = []
    for start in range(0, len(lf.stations), stations_per_block):
        block = lf.take(slice(start, start + stations_per_block))
        acceleration, dt = low_frequency_acceleration(block, hf_dt_s)
        on_grid = low_frequency_on_grid(acceleration, dt, block.start_s, hf_dt_s, n_hf, crossover_hz)
        parts.append(intensity_measures(on_grid, hf_dt_s))
    return IntensityMeasures.concatenate(parts)


def _psa(table: np.ndarray, periods_s: np.ndarray) -> np.ndarray:
    """(n_station, n_period) RotD50 PSA in g of an intensity table at ``periods_s``."""
    from ..validation.table import psa_periods  # the validation needs scipy: optional

    columns = dict(psa_periods(table.dtype.names or ()))
    return np.column_stack([np.asarray(table[columns[p]], dtype=float) for p in periods_s])


def residuals_by_period(scenario: Scenario, tables: dict[str, np.ndarray]) -> tuple[np.ndarray, dict]:
    """(periods, {half: (mean, std, count)}) of ln(simulated / NGA-W2 mean) over stations, of
    per-station intensity tables in the order of the scenario's stations; the periods are those
    every table holds."""
    from ..validation import gmms  # pygmm: optional
    from ..validation.table import psa_periods

    common = set.intersection(*({p for p, _ in psa_periods(t.dtype.names or ())} for t in tables.values()))
    periods = np.array(sorted(common))
    rupture = gmms.rupture_parameters(scenario, scenario_magnitude(scenario))
    vs30 = np.array([s.vs30_m_s for s in scenario.stations], dtype=float)
    predictions = gmms.nga_predictions(rupture, scenario_distances(scenario), vs30, periods)
    ln_mean = np.mean([predictions[m][0] for m in gmms.NGA_MODELS], axis=0)[:, 2:]
    out = {}
    for half, table in tables.items():
        with np.errstate(invalid="ignore", divide="ignore"):
            residual = np.log(_psa(table, periods)) - ln_mean
        ok = np.isfinite(residual)
        count = ok.sum(axis=0)
        with np.errstate(invalid="ignore", divide="ignore"):
            mean = np.where(ok, residual, 0).sum(axis=0) / count
            spread = np.sqrt(np.where(ok, (residual - mean) ** 2, 0).sum(axis=0) / np.maximum(count - 1, 1))
        out[half] = (mean, spread, count)
    return periods, out


def _kept(half: str, period_s: float, crossover_hz: float) -> bool:
    """Whether the merge keeps this half's band at this period."""
    if half == "high-frequency":
        return period_s <= 1.0 / crossover_hz
    if half == "low-frequency":
        return period_s >= 1.0 / crossover_hz
    return True


def _write_table(path: Path, periods: np.ndarray, curves: dict, crossover_hz: float) -> Path:
    def fill(temporary: Path) -> None:
        with open(temporary, "w", newline="", encoding="utf-8") as f:
            writer = csv.writer(f)
            writer.writerow(TABLE_COLUMNS)
            for j, period in enumerate(periods):
                for half, (mean, spread, count) in curves.items():
                    writer.writerow([half, format(period, "g"), format(mean[j], ".4f"), format(spread[j], ".4f"),
                                     int(count[j]), int(_kept(half, float(period), crossover_hz))])

    return atomic_write(path, fill)


def _figure(path: Path, periods: np.ndarray, curves: dict, crossover_hz: float, stations: int) -> Path:
    from matplotlib.figure import Figure  # matplotlib: optional

    figure = Figure(figsize=(7.5, 4.5), layout="constrained")
    ax = figure.subplots()
    for half, (mean, _, _) in curves.items():
        colour, label = _STYLE[half]
        kept = np.array([_kept(half, float(p), crossover_hz) for p in periods])
        ax.plot(periods, np.where(kept, mean, np.nan), color=colour, lw=2.2 if half == "broadband" else 1.6,
                marker="o", ms=3, label=label)
        if not kept.all():  # the band the merge filters out of this half, for reference
            ax.plot(periods, mean, color=colour, lw=0.9, ls=":", alpha=0.6)
    ax.axvline(1.0 / crossover_hz, color="0.4", lw=0.9, ls="--", label=f"crossover ({crossover_hz:g} Hz)")
    ax.axhline(0.0, color="k", lw=0.8, ls=":")
    ax.set_xscale("log")
    ax.set_xlabel("Oscillator period (s)")
    ax.set_ylabel("Mean residual ln(simulated / NGA-W2 mean)")
    ax.set_title(f"RotD50 PSA, 5 % damping: which half is off ({stations} stations; dotted: "
                 "the band the merge filters out)", fontsize=9)
    readable_log_axis(ax, "x")
    ax.legend(fontsize=7, loc="best")
    ax.grid(True, which="major", alpha=0.3)
    return save_figure(path, figure, dpi=110)  # the constrained layout already fits the labels: one draw, not two


def halves_products(folder: str | Path, scenario: Scenario, hf_table: np.ndarray, lf_measures: IntensityMeasures,
                    bb_table: np.ndarray, crossover_hz: float, *, plots: bool = True) -> list[Path]:
    """Write the table and (with ``plots``) the figure into the validation folder ``folder``.
    ``hf_table`` and ``bb_table`` hold one row per record (station, then realisation),
    ``lf_measures`` one per station, all in the order of the scenario's stations."""
    n = scenario.realisations
    names: Sequence[str] = [s.name for s in scenario.stations]
    per_station = {
        "high-frequency": geometric_mean_table(hf_table, n) if n > 1 else hf_table,
        "low-frequency": intensity_table(names, np.zeros(len(names)), lf_measures),
        "broadband": geometric_mean_table(bb_table, n) if n > 1 else bb_table,
    }
    periods, curves = residuals_by_period(scenario, per_station)
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    files = [_write_table(folder / HALVES_TABLE, periods, curves, crossover_hz)]
    if plots:
        files.append(_figure(folder / HALVES_FIGURE, periods, curves, crossover_hz, len(names)))
    return files
