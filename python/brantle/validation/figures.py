"""Figures of a validation: residuals by period and distance, measures against distance with
the models' medians ±1σ, V/H and duration.

Model curves against distance are drawn along a profile perpendicular to the middle of the
rupture on its footwall side (Rx = -Rjb, Ry0 = 0, Rrup = √(Rjb² + Ztor²)) at the stations'
median Vs30; hanging-wall stations of a dipping fault can lie above them. Distances on the
axes are Rrup.
"""

from __future__ import annotations

import math
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from ..distances import DISTANCE_COLUMNS
from ..plots import readable_log_axis, save_figure, scatter_or_binned
from . import gmms
from .gmms import NGA_MODELS, RuptureParameters
from .table import MEAN_MODEL, ResidualSummary, drawn_measures

if TYPE_CHECKING:
    from matplotlib.figure import Figure

__all__ = ["readable_log_axis", "validation_figures"]

COLOURS = {"ASK14": "tab:blue", "BSSA14": "tab:orange", "CB14": "tab:green", "CY14": "tab:red",
           MEAN_MODEL: "black", "AS16": "tab:purple", "GA11": "tab:brown"}
RESIDUAL_BY_PERIOD_FILE = "residual_by_period.png"
RESIDUAL_VS_DISTANCE_FILE = "residual_vs_distance.png"
INTENSITY_VS_DISTANCE_FILE = "intensity_vs_distance.png"
VH_VS_DISTANCE_FILE = "vh_vs_distance.png"
DURATION_VS_DISTANCE_FILE = "duration_vs_distance.png"
#: Every figure of a validation, by file name.
FIGURE_FILES = (RESIDUAL_BY_PERIOD_FILE, RESIDUAL_VS_DISTANCE_FILE, INTENSITY_VS_DISTANCE_FILE, VH_VS_DISTANCE_FILE, DURATION_VS_DISTANCE_FILE)
RRUP_LABEL = "Rupture distance Rrup (km)"
RESIDUAL_LABEL = "Residual ln(simulated / model)"


def _profile(rupture: RuptureParameters, rrup_max_km: float) -> np.ndarray:
    rjb = np.geomspace(0.5, max(10.0, rrup_max_km * 1.2), 36)
    out = np.zeros(rjb.size, dtype=[(c, "f8") for c in DISTANCE_COLUMNS])
    out["rjb_km"] = rjb
    out["rrup_km"] = np.hypot(rjb, rupture.ztor_km)
    out["rx_km"] = -rjb
    out["repi_km"] = rjb
    return out


def _figure(**options) -> Figure:
    # matplotlib is optional (extra "validation"): imported when a figure is drawn, so that the
    # names of the figures can be known without it.
    from matplotlib.figure import Figure

    return Figure(**options)


def _save(figure: Figure, folder: Path, name: str) -> Path:
    return save_figure(folder / name, figure, dpi=110)  # the constrained layout already fits the labels: one draw, not two


def not_drawn(rrup_km: np.ndarray, values: np.ndarray, log: bool = False) -> int:
    """How many stations a figure against Rrup on a log axis cannot place: a value that is not
    finite (the ln(0) residual of a record without motion, an undefined duration) or, on a log
    axis, not positive, or an Rrup of 0 (a station on a surface trace)."""
    values = np.asarray(values, dtype=float)
    drawable = np.isfinite(values) & (values > 0) if log else np.isfinite(values)
    return int((~(drawable & (np.asarray(rrup_km) > 0))).sum())


def with_left_out(title: str, left_out: int, total: int) -> str:
    """A panel's title, saying how many stations it leaves out, if any."""
    return f"{title} ({left_out} of {total} stations not drawn)" if left_out else title


def _by_period_title(summary: ResidualSummary, drawn: int) -> str:
    """What the residual-by-period figure shows: the stations its means are over."""
    stations = len(summary.station)
    if not summary.periods_s.size:
        return "No RotD50 PSA column in the intensity table: no residual by period to draw"
    if not drawn:
        return f"None of the {stations} stations has a finite PSA residual: nothing to draw"
    over = f"{stations} stations" if drawn == stations else f"{drawn} of {stations} stations (the others: no finite residual)"
    return f"RotD50 PSA, 5 % damping: mean residual over {over}"


def _residual_by_period(summary: ResidualSummary, folder: Path) -> Path:
    figure = _figure(figsize=(7.5, 4.5), layout="constrained")
    ax = figure.subplots()
    periods = summary.periods_s
    psa = slice(2, 2 + periods.size)
    drawn = int(summary.moments[MEAN_MODEL].count[psa].max()) if periods.size else 0
    marker = "o" if periods.size == 1 else None  # a line through one period would draw nothing
    for model in NGA_MODELS:
        m = summary.moments[model]
        mean, std = m.mean()[psa], m.std()[psa]
        ax.plot(periods, mean, color=COLOURS[model], lw=1.2, marker=marker, label=f"{model}: mean ± 1 std over stations")
        ax.fill_between(periods, mean - std, mean + std, color=COLOURS[model], alpha=0.08)
    m = summary.moments[MEAN_MODEL]
    mean, sigma = m.mean()[psa], m.mean_sigma()[psa]
    ax.plot(periods, mean, color="black", lw=2.2, marker=marker, label=f"{MEAN_MODEL}: mean")
    ax.fill_between(periods, mean - sigma, mean + sigma, color="grey", alpha=0.25, label=f"{MEAN_MODEL}: ± model σ")
    ax.axhline(0.0, color="k", lw=0.8, ls=":")
    ax.set_xscale("log")
    ax.set_xlabel("Oscillator period (s)")
    ax.set_ylabel("Mean residual ln(simulated / model)")
    title = ax.set_title(_by_period_title(summary, drawn))
    if drawn < len(summary.station):  # a longer title
        title.set_fontsize(10)
    if not drawn:  # the axes alone would read as residuals of zero
        ax.text(0.5, 0.6, "nothing drawn", transform=ax.transAxes, ha="center", va="center", color="0.4")
    readable_log_axis(ax, "x")
    ax.legend(fontsize=7, loc="best")
    ax.grid(True, which="major", alpha=0.3)
    return _save(figure, folder, RESIDUAL_BY_PERIOD_FILE)


def _residual_vs_distance(summary: ResidualSummary, folder: Path) -> Path:
    rrup = summary.stacked("distances")["rrup_km"]
    chosen = drawn_measures(summary.measures, summary.periods_s)
    figure = _figure(figsize=(9, 2.8 * math.ceil(len(chosen) / 2)), layout="constrained")
    axes = np.atleast_1d(figure.subplots(math.ceil(len(chosen) / 2), 2, sharex=True, squeeze=False)).ravel()
    for ax, (label, j) in zip(axes, chosen):
        for model in NGA_MODELS + (MEAN_MODEL,):
            residual = summary.stacked(f"residual:{model}")[:, j]
            style: dict[str, Any] = dict(marker="o", s=9, alpha=0.6) if model != MEAN_MODEL else dict(marker="x", s=22)
            scatter_or_binned(ax, rrup, residual, color=COLOURS[model], label=model, **style)
        ax.axhline(0.0, color="k", lw=0.8, ls=":")
        ax.set_xscale("log")
        left_out = not_drawn(rrup, summary.stacked(f"residual:{MEAN_MODEL}")[:, j])
        ax.set_title(with_left_out(label, left_out, rrup.size), fontsize=10)
        ax.set_ylabel(RESIDUAL_LABEL, fontsize=8)
        readable_log_axis(ax, "x")
        ax.grid(True, alpha=0.3)
    for ax in axes[len(chosen):]:
        ax.set_visible(False)
    for ax in axes[max(0, len(chosen) - 2):len(chosen)]:
        ax.set_xlabel(RRUP_LABEL)
    axes[0].legend(fontsize=7)
    return _save(figure, folder, RESIDUAL_VS_DISTANCE_FILE)


def _intensity_vs_distance(summary: ResidualSummary, rupture: RuptureParameters, folder: Path) -> Path:
    rrup = summary.stacked("distances")["rrup_km"]
    sim = summary.stacked("simulated")
    vs30 = float(np.median(summary.stacked("vs30_m_s")))
    profile = _profile(rupture, float(np.nanmax(rrup)))
    curves = gmms.nga_predictions(rupture, profile, np.full(len(profile), vs30), summary.periods_s)
    chosen = drawn_measures(summary.measures, summary.periods_s)
    chosen.insert(1, ("PGV", 1))
    units = {0: "g", 1: "cm/s"}
    figure = _figure(figsize=(11, 6.4), layout="constrained")
    axes = figure.subplots(2, 3).ravel()
    for ax, (label, j) in zip(axes, chosen):
        scatter_or_binned(ax, rrup, sim[:, j], s=12, color="0.2", zorder=3, label="simulated (RotD50)")
        for model in NGA_MODELS:
            ln_median, sigma = curves[model]
            x = profile["rrup_km"]
            ax.plot(x, np.exp(ln_median[:, j]), color=COLOURS[model], lw=1.3, label=f"{model} median ± 1σ")
            ax.fill_between(x, np.exp(ln_median[:, j] - sigma[:, j]), np.exp(ln_median[:, j] + sigma[:, j]),
                            color=COLOURS[model], alpha=0.07)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(with_left_out(label, not_drawn(rrup, sim[:, j], log=True), rrup.size), fontsize=10)
        ax.set_xlabel(RRUP_LABEL, fontsize=8)
        ax.set_ylabel(f"{label.split('(')[0]} ({units.get(j, 'g')})", fontsize=8)
        readable_log_axis(ax, "x")
        readable_log_axis(ax, "y")
        ax.grid(True, alpha=0.3)
    for ax in axes[len(chosen):]:
        ax.set_visible(False)
    axes[0].legend(fontsize=6.5)
    figure.suptitle(f"Mw {rupture.magnitude:.2f} {rupture.mechanism}; model curves on the footwall profile,"
                    f" Vs30 = {vs30:g} m/s", fontsize=10)
    return _save(figure, folder, INTENSITY_VS_DISTANCE_FILE)


def _vh_and_duration(summary: ResidualSummary, rupture: RuptureParameters, folder: Path) -> list[Path]:
    rrup = summary.stacked("distances")["rrup_km"]
    vs30 = float(np.median(summary.stacked("vs30_m_s")))
    profile = _profile(rupture, float(np.nanmax(rrup)))
    x = profile["rrup_km"]
    paths = []

    vh = summary.stacked("vh")
    ln_vh, sigma_vh = gmms.vh_prediction(rupture, profile, np.full(len(profile), vs30))
    figure = _figure(figsize=(9, 3.6), layout="constrained")
    for k, (ax, label) in enumerate(zip(figure.subplots(1, 2), ("PGA", "PGV"))):
        scatter_or_binned(ax, rrup, vh[:, k], s=12, color="0.2", zorder=3, label="simulated: vertical / RotD50")
        ax.plot(x, np.exp(ln_vh[:, k]), color=COLOURS["GA11"], label="GA11 median ± 1σ")
        ax.fill_between(x, np.exp(ln_vh[:, k] - sigma_vh[:, k]), np.exp(ln_vh[:, k] + sigma_vh[:, k]),
                        color=COLOURS["GA11"], alpha=0.15)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel(RRUP_LABEL)
        ax.set_ylabel(f"V/H of {label} (-)")
        left_out = not_drawn(rrup, vh[:, k], log=True)
        if left_out:  # no title otherwise: the figure's own says what it shows
            ax.set_title(with_left_out(f"V/H of {label}", left_out, rrup.size), fontsize=9)
        readable_log_axis(ax, "x")
        readable_log_axis(ax, "y")
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize=7)
    figure.suptitle(f"Vertical-to-horizontal ratio against GA11 (Vs30 = {vs30:g} m/s)", fontsize=10)
    paths.append(_save(figure, folder, VH_VS_DISTANCE_FILE))

    duration = summary.stacked("duration")
    ln_d, sigma_d = gmms.duration_prediction(rupture, x, np.full(x.size, vs30))
    figure = _figure(figsize=(6, 4), layout="constrained")
    ax = figure.subplots()
    scatter_or_binned(ax, rrup, duration[:, 0], s=12, color="0.2", zorder=3,
                      label="simulated: geometric mean of E and N")
    ax.plot(x, np.exp(ln_d), color=COLOURS["AS16"], label="AS16 median ± 1σ")
    ax.fill_between(x, np.exp(ln_d - sigma_d), np.exp(ln_d + sigma_d), color=COLOURS["AS16"], alpha=0.15)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel(RRUP_LABEL)
    ax.set_ylabel("Significant duration D5-95 (s)")
    ax.set_title(with_left_out(f"5-95 % duration against AS16 (Vs30 = {vs30:g} m/s)",
                               not_drawn(rrup, duration[:, 0], log=True), rrup.size), fontsize=10)
    readable_log_axis(ax, "x")
    readable_log_axis(ax, "y")
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=7)
    paths.append(_save(figure, folder, DURATION_VS_DISTANCE_FILE))
    return paths


def validation_figures(summary: ResidualSummary, rupture: RuptureParameters, folder: str | Path) -> list[Path]:
    """Draw every validation figure into ``folder``; returns their paths."""
    folder = Path(folder)
    return [
        _residual_by_period(summary, folder),
        _residual_vs_distance(summary, folder),
        _intensity_vs_distance(summary, rupture, folder),
        *_vh_and_duration(summary, rupture, folder),
    ]
