"""A validation folder: the residual table, the figures and a one-page report."""

from __future__ import annotations

import contextlib
import csv
import html
import os
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .._files import atomic_write, remove_temporaries
from ..distances import scenario_distances, station_positions
from ..model import Scenario
from .figures import validation_figures
from .gmms import NGA_MODELS, RuptureParameters, periods_left_out, rupture_parameters, rupture_range_notes
from .table import MEAN_MODEL, TABLE_COLUMNS, ResidualSummary, read_intensity_chunks, write_validation_table

__all__ = ["TABLE_FILE", "REPORT_FILE", "ValidationResult", "validate", "validate_scenario"]

TABLE_FILE = "validation.csv"
REPORT_FILE = "report.html"

MECHANISMS = {"SS": "strike-slip", "RS": "reverse", "NS": "normal"}


@dataclass(frozen=True)
class ValidationResult:
    folder: Path
    table: Path | None  # None: its rows were kept elsewhere (a run's store)
    report: Path
    figures: tuple[Path, ...]
    summary: ResidualSummary

    @property
    def files(self) -> list[Path]:
        """Every file written."""
        return [*([self.table] if self.table else []), *self.figures, self.report]


def validate(
    folder: str | os.PathLike,
    intensity: str | os.PathLike | np.ndarray,
    rupture: RuptureParameters,
    distances: np.ndarray | None = None,
    vs30_m_s: float | Sequence[float] | None = None,
    *,
    title: str = "",
    chunk_stations: int = 256,
) -> ValidationResult:
    """Compare simulated intensity measures with the empirical models and write ``folder``:
    ``validation.csv``, the figures (PNG) and ``report.html``.

    Parameters
    ----------
    folder : path
        Created if needed; files of an earlier validation are replaced.
    intensity, rupture, distances, vs30_m_s, chunk_stations
        As for :func:`brantle.validation.table.write_validation_table`.
    title : str
        The scenario's name, for the report's heading.
    """
    folder = Path(folder)
    made = [path for path in (folder, *folder.parents) if not path.exists()]  # innermost first
    folder.mkdir(parents=True, exist_ok=True)
    remove_temporaries(folder)  # what a killed validation left
    table = folder / TABLE_FILE
    try:  # the table's inputs are checked as it is written, a chunk at a time
        summary = write_validation_table(table, intensity, rupture, distances, vs30_m_s, chunk_stations)
    except BaseException:
        for path in made:  # a refused call leaves none of the folders it made
            with contextlib.suppress(OSError):  # one that holds something now stays
                path.rmdir()
        raise
    figures = tuple(validation_figures(summary, rupture, folder))
    page = report_html(summary, rupture, figures, title)
    report = atomic_write(folder / REPORT_FILE, lambda temporary: temporary.write_text(page, encoding="utf-8"))
    return ValidationResult(folder, table, report, figures, summary)


def write_validation(folder: str | os.PathLike, rows: Iterable[str] | None, summary: ResidualSummary,
                     rupture: RuptureParameters, *, title: str = "", rows_kept_in: str = "") -> ValidationResult:
    """The validation folder of :func:`validate` from rows made elsewhere (the batches of a run,
    :func:`~brantle.validation.table.validation_rows`, in station order) and their joined
    summary: the table is their concatenation under its header, then the figures and the
    report. With ``rows`` None the table is not written: its rows are kept where
    ``rows_kept_in`` says, and the report points there."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)

    def fill(temporary: Path) -> None:
        with open(temporary, "w", newline="", encoding="utf-8") as f:
            csv.writer(f).writerow(TABLE_COLUMNS)
            for text in rows or ():
                f.write(text)

    table = atomic_write(folder / TABLE_FILE, fill) if rows is not None else None
    figures = tuple(validation_figures(summary, rupture, folder))
    page = report_html(summary, rupture, figures, title, rows_kept_in=rows_kept_in)
    report = atomic_write(folder / REPORT_FILE, lambda temporary: temporary.write_text(page, encoding="utf-8"))
    return ValidationResult(folder, table, report, figures, summary)


def validate_scenario(
    folder: str | os.PathLike,
    scenario: Scenario,
    intensity: str | os.PathLike | np.ndarray,
    magnitude: float,
    vs30_m_s: float | Sequence[float] | None = None,
    *,
    chunk_stations: int = 256,
) -> ValidationResult:
    """:func:`validate` of a scenario's intensity table: the rupture parameters from the
    scenario's geometry (:func:`~brantle.validation.gmms.rupture_parameters`) and the
    distances of each row's station (matched by name) from its rupture."""
    names = [str(n) for chunk in read_intensity_chunks(intensity, 4096) for n in chunk["name"]]
    longitude, latitude = station_positions(scenario, names)
    distances = scenario_distances(scenario, longitude, latitude)
    return validate(folder, intensity, rupture_parameters(scenario, magnitude), distances, vs30_m_s,
                    title=scenario.name, chunk_stations=chunk_stations)


def _residual_rows(summary: ResidualSummary) -> str:
    """Mean residual ± std over stations, per measure (rows) and model (columns)."""
    head = "".join(f"<th>{html.escape(m)}</th>" for m in NGA_MODELS + (MEAN_MODEL,))
    rows = []
    for j, measure in enumerate(summary.measures):
        cells = []
        for model in NGA_MODELS + (MEAN_MODEL,):
            m = summary.moments[model]
            mean, std = m.mean()[j], m.std()[j]
            cells.append(f"<td>{mean:+.2f} ± {std:.2f}</td>" if np.isfinite(mean) else "<td>-</td>")
        rows.append(f"<tr><th>{html.escape(measure)}</th>{''.join(cells)}</tr>")
    return f"<table><tr><th>measure</th>{head}</tr>{''.join(rows)}</table>"


def _ratio_line(label: str, values: np.ndarray) -> str:
    values = values[np.isfinite(values)]
    if not values.size:
        return f"<li>{label}: no finite value</li>"
    return f"<li>{label}: mean {values.mean():+.2f} (std {values.std():.2f}) over {values.size} stations</li>"


def _some_names(names: Sequence[str], shown: int = 5) -> str:
    listed = ", ".join(html.escape(str(n)) for n in names[:shown])
    return listed + (f" and {len(names) - shown} more" if len(names) > shown else "")


def _left_out_lines(summary: ResidualSummary) -> list[str]:
    """What the residual table's means, the ratios and the figures leave out, and why: records
    without motion (ln(0) residuals, undefined durations), measures without a value, PSA
    periods the figures draw that the intensity table lacks."""
    lines = []
    simulated = summary.stacked("simulated")
    names = np.asarray(summary.station, dtype=object)
    if simulated.size:
        pga = simulated[:, 0]
        silent = names[pga == 0]
        if silent.size:
            lines.append(f"{silent.size} of {names.size} stations without motion within the records (PGA 0: the "
                         f"waves arrive after the records end, or not at all): {_some_names(list(silent))}; their "
                         f"residuals are -inf in the table and left out of the means, the ratios and the figures")
        missing = names[~np.isfinite(pga)]
        if missing.size:
            lines.append(f"{missing.size} of {names.size} stations without a PGA value: {_some_names(list(missing))}")
    if not summary.periods_s.size:
        lines.append("no RotD50 PSA column in the intensity table: no PSA residual and no residual by period")
    else:  # the figures draw PSA within 20 % of these periods (table.drawn_measures)
        lacking = [f"{t:g} s" for t in (0.2, 1.0, 3.0) if not np.any(np.abs(np.log(summary.periods_s / t)) < 0.2)]
        if lacking:
            lines.append(f"no PSA within 20 % of {', '.join(lacking)} in the intensity table: not drawn against distance")
    if periods_left_out(summary.periods_s):
        lines.append(periods_left_out(summary.periods_s))
    return lines


def report_html(summary: ResidualSummary, rupture: RuptureParameters, figures: Sequence[Path], title: str = "",
                *, rows_kept_in: str = "") -> str:
    """The one-page report: the scenario, the residual table by measure, the figures; the
    station rows in ``validation.csv`` beside it, or where ``rows_kept_in`` says."""
    lon, lat, depth = rupture.hypocentre
    rrup = summary.stacked("distances")["rrup_km"]
    vs30 = summary.stacked("vs30_m_s")
    duration, vh = summary.stacked("duration"), summary.stacked("vh")
    with np.errstate(invalid="ignore", divide="ignore"):
        duration_residual = np.log(duration[:, 0]) - duration[:, 1]
        vh_residual = np.log(vh[:, :2]) - vh[:, 2:4]
    facts = [
        ("Magnitude", f"Mw {rupture.magnitude:.2f}"),
        ("Mechanism", f"{MECHANISMS[rupture.mechanism]} (rake {rupture.rake_deg:g}°), dip {rupture.dip_deg:g}°"),
        ("Size", f"{rupture.length_km:g} km along strike × {rupture.width_km:g} km down dip,"
                 f" top at {rupture.ztor_km:g} km depth"),
        ("Hypocentre", f"{abs(lat):.4f}° {'N' if lat >= 0 else 'S'}, {abs(lon):.4f}° {'E' if lon >= 0 else 'W'},"
                       f" {depth:.2f} km deep"),
        ("Stations", f"{len(summary.station)}, Rrup {np.nanmin(rrup):.1f} to {np.nanmax(rrup):.1f} km,"
                     f" Vs30 {np.min(vs30):g} to {np.max(vs30):g} m/s"),
        ("Flagged", f"{summary.flagged} stations with an input outside a model's range,"
                    f" {summary.beyond_all} beyond every NGA-West2 model's distance range (kept)"),
    ]
    if rupture_range_notes(rupture):  # the same at every station: the models extrapolate everywhere
        facts.append(("Outside a model's range", "at every station: " + "; ".join(rupture_range_notes(rupture))))
    fact_rows = "".join(f"<tr><th>{k}</th><td>{html.escape(v)}</td></tr>" for k, v in facts)
    left_out = _left_out_lines(summary)
    left_out_section = ("<h2>Left out</h2>\n<ul>\n" + "".join(f"<li>{line}</li>\n" for line in left_out) + "</ul>\n"
                        if left_out else "")
    images = "".join(f'<figure><img src="{html.escape(p.name)}" alt="{html.escape(p.stem)}"></figure>'
                     for p in figures)
    heading = html.escape(title or "Validation against ground-motion models")
    table = (f'<a href="{TABLE_FILE}">{TABLE_FILE}</a>' if not rows_kept_in
             else f"one CSV per batch of stations in {html.escape(rows_kept_in)}")
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>{heading}</title>
<style>
body {{ font-family: sans-serif; max-width: 1200px; margin: 1em auto; font-size: 14px; }}
table {{ border-collapse: collapse; margin: 0.5em 0; }}
th, td {{ border: 1px solid #ccc; padding: 2px 8px; text-align: left; }}
img {{ max-width: 100%; }} figure {{ margin: 0.5em 0; display: inline-block; vertical-align: top; }}
</style></head><body>
<h1>{heading}</h1>
<table>{fact_rows}</table>
<h2>Residuals ln(simulated / model): mean ± std over stations</h2>
<p>Positive: the simulation is above the model. Distances in the figures are Rrup; the models
are computed with each station's Rrup, Rjb, Rx, Ry0 and Vs30 (residual table:
{table}).</p>
{_residual_rows(summary)}
<ul>
{_ratio_line("D5-95 against AS16, ln(simulated / model)", duration_residual)}
{_ratio_line("V/H of PGA against GA11, ln(simulated / model)", vh_residual[:, 0])}
{_ratio_line("V/H of PGV against GA11, ln(simulated / model)", vh_residual[:, 1])}
</ul>
{left_out_section}{images}
</body></html>
"""
