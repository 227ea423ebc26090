"""What a run's finish makes of the tables its batches returned: the intensity table, the
statistics over realisations, the validation, the maps and the figures, all drawn from tables,
never from the records (but for the few records the records figure shows).

Tables come per batch (:mod:`brantle.batch_task`); :class:`RunTables` keeps them by their first
station and hands them out in station order. Figures of measures against distance draw every
station up to :data:`MAX_POINTS` and, beyond, the median and the 16th to 84th percentiles in
bins of distance over a shaded count of stations, so their cost is bounded whatever the run.
"""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import numpy as np

from .batch_task import STATISTICS, validation_summary, validation_text
from .errors import not_installed
from .model import Scenario
from .plots import DISTANCE_BINS, DISTANCE_LABELS, MAX_POINTS, measure_label, readable_log_axis
from .realisations import STATISTICS_FILE, geometric_mean_table, measure_columns, write_statistics_rows
from .stations import StationTable
from .study import MAPS_DIR, VALIDATION_DIR, scenario_magnitude

__all__ = ["MAX_POINTS", "RunResult", "RunTables", "binned_measure_vs_distance"]


@dataclass
class RunResult:
    """What a run wrote (:meth:`brantle.run.Run.finish`)."""

    out_dir: Path
    records_file: Path | str | None  # records.nc, records.zarr (its URL in a remote store); None: none kept
    stations: int  # records of the run
    simulated: int  # in this run
    resumed: int  # taken from an earlier run
    seconds: float  # simulating
    workers: str  # what simulated: "N threads" or the scheduler's address
    files: list[Path] = field(default_factory=list)  # everything else written: tables, figures, streams
    notes: list[str] = field(default_factory=list)  # what was skipped, and why



class RunTables:
    """The tables of a run's batches, by first station."""

    def __init__(self, realisations: int) -> None:
        self.realisations = realisations
        self.parts: dict[int, dict[str, np.ndarray]] = {}
        self.counts: dict[int, int] = {}  # first station -> stations

    def add(self, start: int, n_station: int, tables: dict[str, np.ndarray]) -> None:
        self.parts[start] = tables
        self.counts[start] = n_station

    def covered(self) -> set[int]:
        """The stations whose tables are here."""
        return {k for start, n in self.counts.items() for k in range(start, start + n)}

    def ordered(self) -> Iterator[dict[str, np.ndarray]]:
        for start in sorted(self.parts):
            yield self.parts[start]

    def column(self, key: str) -> np.ndarray:
        parts = [p[key] for p in self.ordered() if key in p]
        return np.concatenate(parts) if parts else np.empty(0)

    def has(self, key: str) -> bool:
        return bool(self.parts) and all(key in p for p in self.parts.values())

    def intensity(self) -> np.ndarray:
        return self.column("intensity")

    def per_station(self) -> np.ndarray:
        """One row per station: the intensity rows, or with several realisations each
        station's geometric means."""
        table = self.intensity()
        if self.realisations == 1:
            return table
        means = np.concatenate([p["stats"][STATISTICS.index("geometric_mean")] for p in self.ordered()])
        return geometric_mean_table(table, self.realisations, means)

    def write_statistics(self, path: Path) -> Path:
        n = self.realisations

        def parts():
            for p in self.ordered():
                names = [str(s) for s in p["intensity"]["name"][::n]]
                yield names, {"measures": measure_columns(p["intensity"]), **dict(zip(STATISTICS, p["stats"]))}

        return write_statistics_rows(path, parts())

    def write_validation(self, folder: Path, scenario: Scenario, rows_kept_in: str = ""):
        """The validation folder; without ``rows_kept_in``, with ``validation.csv`` from the
        batches' rows, else (the rows kept in a store, where it says) without it."""
        from .validation import rupture_parameters
        from .validation.report import write_validation

        summary = None
        for p in self.ordered():
            part = validation_summary(p, self.realisations)
            if summary is None:
                summary = part
            else:
                summary.extend(part)
        assert summary is not None
        rows = None if rows_kept_in else (validation_text(p) for p in self.ordered())
        return write_validation(folder, rows, summary, rupture_parameters(scenario, scenario_magnitude(scenario)),
                                title=scenario.name, rows_kept_in=rows_kept_in)

    def pga_horizontal(self) -> np.ndarray:
        """The larger horizontal PGA (cm/s²) of every record."""
        return self.intensity()["pga_h_cm_s2"] if self.has("intensity") else self.column("pga_h")


def study_products_of_tables(folder: Path, scenario: Scenario, tables: RunTables, *, validate: bool,
                             maps: bool, rows_kept_in: str = "") -> tuple[list[Path], list[str]]:
    """:func:`brantle.study.study_products` from the batches' tables; ``rows_kept_in``: where
    the batches kept the validation table's rows (a store's folder), if they did."""
    files: list[Path] = []
    notes: list[str] = []
    if scenario.realisations > 1:
        files.append(tables.write_statistics(folder / STATISTICS_FILE))
    if validate:
        if not tables.has("val_moments"):
            notes.append(not_installed("validation", ImportError(name="pygmm"), "validation"))
        else:
            try:
                result = tables.write_validation(folder / VALIDATION_DIR, scenario, rows_kept_in)
            except ImportError as error:  # its figures need matplotlib
                notes.append(not_installed("validation", error, "validation"))
            else:
                files += result.files
                if rows_kept_in:
                    notes.append(f"the validation table's station rows are in {rows_kept_in}, one CSV per batch "
                                 "(brantle.markers.join_validation_rows joins them into one table)")
    if maps:
        try:
            from .maps import write_scenario_maps  # matplotlib: optional

            files += write_scenario_maps(folder / MAPS_DIR, scenario, tables.per_station())
        except ImportError as error:
            notes.append(not_installed("maps", error, "demo", ", or --no-plots to skip them"))
    return files, notes


def picked_psa(table: np.ndarray, picks: Sequence[int]) -> Any:
    """What :func:`brantle.plots.plot_psa` draws of the picked rows of an intensity table."""
    from .intensity import DEFAULT_DAMPING
    from .validation.table import psa_periods

    periods = psa_periods(table.dtype.names or ())
    psa = np.column_stack([table[c][list(picks)] for _, c in periods]) if periods else np.zeros((len(picks), 0))
    return SimpleNamespace(periods_s=np.array([p for p, _ in periods]), psa_rotd50_g=psa, damping=DEFAULT_DAMPING,
                           n_station=len(picks))


def binned_measure_vs_distance(table: np.ndarray, column: str, distance: str = "distance_km"):
    """:func:`brantle.plots.plot_measure_vs_distance`, binned beyond :data:`MAX_POINTS` rows."""
    from matplotlib.figure import Figure

    from .plots import plot_measure_vs_distance

    if len(table) <= MAX_POINTS:
        return plot_measure_vs_distance(table, column, distance)
    x = np.asarray(table[distance], dtype=float)
    y = np.asarray(table[column], dtype=float)
    ok = np.isfinite(x) & np.isfinite(y) & (x > 0) & (y > 0)
    figure = Figure(figsize=(6.4, 4.8), layout="constrained")
    ax = figure.add_subplot()
    if ok.any():
        lx, ly = np.log10(x[ok]), np.log10(y[ok])
        xe = np.linspace(lx.min(), lx.max() + 1e-9, DISTANCE_BINS + 1)
        ye = np.linspace(ly.min(), ly.max() + 1e-9, DISTANCE_BINS + 1)
        counts, _, _ = np.histogram2d(lx, ly, bins=(xe, ye))
        mesh = ax.pcolormesh(10**xe, 10**ye, np.ma.masked_equal(counts.T, 0), cmap="Greys", alpha=0.6)
        figure.colorbar(mesh, ax=ax, label="records per cell")
        which = np.clip(np.digitize(lx, xe) - 1, 0, DISTANCE_BINS - 1)
        centre, median, low, high = [], [], [], []
        for b in range(DISTANCE_BINS):
            values = ly[which == b]
            if values.size:
                centre.append(10 ** ((xe[b] + xe[b + 1]) / 2))
                q = np.percentile(values, [16, 50, 84])
                low.append(10 ** q[0])
                median.append(10 ** q[1])
                high.append(10 ** q[2])
        ax.fill_between(centre, low, high, color="C0", alpha=0.3, label="16th to 84th percentile")
        ax.plot(centre, median, "o-", color="C0", label="median per distance bin")
        ax.set_xscale("log")
        ax.set_yscale("log")
        readable_log_axis(ax, "x")
        readable_log_axis(ax, "y")
        ax.legend(fontsize="small")
    ax.set_xlabel(DISTANCE_LABELS.get(distance, distance))
    ax.set_ylabel(measure_label(column))
    left_out = int((~ok).sum())
    ax.set_title(measure_label(column).split(" (")[0] + f" against distance ({int(ok.sum())} records, binned"
                 + (f"; {left_out} not positive, left out)" if left_out else ")"), fontsize=10)
    ax.grid(True, which="both", lw=0.3)
    return figure


def thinned(n: int) -> np.ndarray:
    """At most :data:`MAX_POINTS` indices of ``n`` rows, evenly spread."""
    if n <= MAX_POINTS:
        return np.arange(n)
    return np.unique(np.linspace(0, n - 1, MAX_POINTS).astype(np.intp))


#: Measures of the intensity table drawn against distance, when the table has them.
DISTANCE_PLOTS = ("pga_rotd50_cm_s2", "pgv_rotd50_cm_s", "psa_rotd50_0.2s_g", "psa_rotd50_1s_g")
FIGURES = ("records.png", "fourier_spectra.png", "psa.png")


def figure_files(folder: Path) -> list[Path]:
    return [folder / name for name in FIGURES] + [folder / f"{c}_vs_distance.png" for c in DISTANCE_PLOTS]


def write_figures(folder: Path, scenario: Scenario, stations: StationTable, tables: RunTables,
                  picks: Sequence[int], picked: np.ndarray) -> list[Path]:
    """The run's figures from its tables and the picked records ``picked`` (3, len(picks),
    n_time): the records with every record's PGA against distance, their Fourier spectra and
    PSA, and the measures against distance."""
    from .plots import plot_fourier_spectra, plot_psa, plot_records, save_figure

    names = [str(n) for n in stations.name]
    pga = tables.pga_horizontal()
    dt = float(scenario.record.dt)
    shown = np.union1d(thinned(len(names)), np.asarray(picks, dtype=np.intp))
    where = {int(k): j for j, k in enumerate(shown)}
    written = [save_figure(folder / "records.png",
                           plot_records(scenario.name, [names[k] for k in shown], stations.distance_km[shown],
                                        pga[shown], [where[k] for k in picks], picked, dt))]
    if not tables.has("intensity"):
        return written
    table = tables.intensity()
    picked_names = [names[k] for k in picks]
    written.append(save_figure(folder / "fourier_spectra.png",
                               plot_fourier_spectra(picked, dt, list(range(len(picks))), picked_names)))
    written.append(save_figure(folder / "psa.png", plot_psa(picked_psa(table, picks), list(range(len(picks))),
                                                            picked_names)))
    for column in DISTANCE_PLOTS:
        if column in (table.dtype.names or ()):
            written.append(save_figure(folder / f"{column}_vs_distance.png",
                                       binned_measure_vs_distance(table, column, "rrup_km")))
    return written


def silent_records_notes(names: Sequence[str], pga_cm_s2: np.ndarray, duration_s: float) -> list[str]:
    """A note naming the records without motion (horizontal PGA 0: no wave reached the
    station within the record's duration), which log axes, the maps' colours and the
    validation's means cannot show; none when every record moved."""
    pga = np.asarray(pga_cm_s2, dtype=float)
    silent = np.flatnonzero(pga == 0)
    if not silent.size or pga.size != len(names):
        return []
    shown = ", ".join(str(names[k]) for k in silent[:5]) + (f" and {silent.size - 5} more" if silent.size > 5 else "")
    which = f"every record ({shown})" if silent.size == pga.size else f"{silent.size} of {pga.size} records ({shown})"
    return [f"{which} without motion within the {duration_s:g} s of the record (PGA 0): the figures, the maps and "
            "the validation leave them out; a longer duration_s lets later waves arrive"]


def validation_installed() -> bool:
    """Whether the batches can validate their stations here (the models come from pygmm, an
    optional dependency); without it the finish says there is no validation, and why."""
    try:
        import pygmm  # noqa: F401
    except ImportError:
        return False
    return True
