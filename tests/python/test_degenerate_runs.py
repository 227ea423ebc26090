"""Runs that are legal but degenerate (one station, stations at one place or at the
epicentre, records without motion, a table without the PSA the figures draw, names that
matplotlib would read as mathtext) and what their figures, maps and reports say."""

from __future__ import annotations

import dataclasses
from types import SimpleNamespace

import numpy as np
import numpy.lib.recfunctions as rfn
import pytest
from matplotlib.cbook import is_math_text
from matplotlib.figure import Figure
from test_validation import RUPTURE, distance_rows, intensity_rows

import brantle
from brantle.maps import plot_intensity_map
from brantle.plots import plot_fourier_spectra, plot_psa, plot_records
from brantle.run import run_scenario
from brantle.run_products import MAX_POINTS, binned_measure_vs_distance
from brantle.validation import figures as validation_figures
from brantle.validation import validate
from brantle.validation.figures import FIGURE_FILES

PNG = b"\x89PNG\r\n\x1a\n"
EPICENTRE = (35.7482, -120.2499)  # of the bundled example (latitude, longitude)
FAR = (35.9, -115.0)  # some 470 km away: nothing arrives within a few seconds


def _scenario(places, *, duration_s=8.0, realisations=1):
    example = brantle.load_example()
    first = example.stations[0]
    stations = tuple(dataclasses.replace(first, name=name, latitude_deg=lat, longitude_deg=lon, seed=k + 1)
                     for k, (name, (lat, lon)) in enumerate(places.items()))
    return dataclasses.replace(example, stations=stations, realisations=realisations,
                               record=dataclasses.replace(example.record, duration_s=duration_s))


@pytest.mark.parametrize("places, options, note", [
    ({"A": (35.9, -120.2)}, {}, None),
    ({"A": (35.9, -120.2), "B": (35.9, -120.2)}, {}, None),
    ({"EPI": EPICENTRE, "B": (35.9, -120.0)}, {}, None),
    ({"A": (35.9, -120.2)}, {"realisations": 6}, None),
    ({"NEAR": (35.9, -120.2), "FAR": FAR}, {}, "1 of 2 records (FAR) without motion within the 8 s"),
    ({"A": (35.9, -120.2), "B": (36.0, -120.1)}, {"duration_s": 0.05}, "every record (A, B) without motion within the 0.05 s"),
], ids=["one station", "two at one place", "at the epicentre", "one station, 6 realisations", "one silent",
        "every record silent"])
def test_degenerate_run_writes_every_product_and_says_what_it_left_out(tmp_path, places, options, note):
    result = run_scenario(_scenario(places, **options), tmp_path / "out", threads=2, validate=True, maps=True,
                          plots=True)
    names = {p.name for p in result.files}
    assert {"records.png", "psa.png", "fourier_spectra.png", "map_pga.png", "stations.geojson", "report.html",
            *FIGURE_FILES} <= names
    assert all(p.read_bytes()[:8] == PNG for p in result.files if p.suffix == ".png")
    report = (tmp_path / "out" / "validation" / "report.html").read_text()
    if note is None:
        assert result.notes == [] and "Left out" not in report
    else:
        assert [n for n in result.notes if note in n] and "the figures, the maps and the validation leave them out" in result.notes[0]
        assert "<h2>Left out</h2>" in report and "stations without motion within the records" in report


def _records(peaks_cm_s2, n_time=200):
    """(3, n_station, n_time) records whose largest sample is each peak."""
    t = np.linspace(0, 6 * np.pi, n_time)
    return np.stack([np.stack([p * np.sin(t + c) for p in peaks_cm_s2]) for c in range(3)])


@pytest.mark.parametrize("peak, title", [
    (184.2, "peak 184 cm/s²"),  # as every run draws it
    (0.3, "peak 0.3 cm/s²"),  # no longer "peak 0"
    (0.0, "no motion within the record"),  # was "peak 1 cm/s²"
])
def test_records_figure_states_each_peak(peak, title):
    figure = plot_records("s", ["A"], np.array([10.0]), np.array([peak]), [0], _records([peak]), 0.01)
    assert figure.axes[0].get_title(loc="left").endswith(title)


@pytest.mark.parametrize("pga, title", [
    ([50.0, 20.0], ""),
    ([50.0, 0.0], "1 of 2 records not drawn: PGA 0 (no motion)"),
    ([0.0, 0.0], "2 of 2 records not drawn: PGA 0 (no motion)"),
])
def test_pga_panel_says_which_records_it_cannot_place(pga, title):
    figure = plot_records("s", ["A", "B"], np.array([10.0, 40.0]), np.array(pga), [0, 1], _records(pga), 0.01)
    panel = figure.axes[-1]
    assert panel.get_title() == title
    assert [t.get_text() for t in panel.texts] == [n for n, p in zip("AB", pga) if p > 0]


NAMES = ["x_$y$", "a$b_c^d", "cost 5\\$", "plain"]


def _shown(text: str) -> str:
    """What matplotlib draws of a label that is not mathtext."""
    assert not is_math_text(text), text
    return text.replace("\\$", "$")


def test_station_names_are_drawn_as_written_not_as_mathtext():
    records = _records([10.0, 20.0, 30.0, 40.0])
    figure = plot_records("Scenario $1$", NAMES, np.array([5.0, 10.0, 20.0, 40.0]), np.full(4, 50.0), [0, 1, 2, 3],
                          records, 0.01)
    assert _shown(figure.get_suptitle()) == "Scenario $1$"
    assert [_shown(ax.get_title(loc="left")).split("  ")[0] for ax in figure.axes[:4]] == NAMES
    assert [_shown(t.get_text()) for t in figure.axes[-1].texts] == NAMES
    measures = SimpleNamespace(periods_s=np.array([0.1, 1.0]), psa_rotd50_g=np.full((4, 2), 0.1), damping=0.05,
                               n_station=4)
    for figure in (plot_psa(measures, [0, 1, 2, 3], NAMES), plot_fourier_spectra(records, 0.01, [0, 1, 2, 3], NAMES)):
        assert [_shown(t.get_text()) for t in figure.axes[0].get_legend().get_texts()] == NAMES


def test_stations_without_motion_are_named_as_not_drawn_in_the_legends():
    measures = SimpleNamespace(periods_s=np.array([0.1, 1.0]), psa_rotd50_g=np.array([[0.1, 0.2], [0.0, 0.0]]),
                               damping=0.05, n_station=2)
    records = _records([10.0, 0.0])
    for figure in (plot_psa(measures, [0, 1], ["A", "B"]), plot_fourier_spectra(records, 0.01, [0, 1], ["A", "B"])):
        labels = [t.get_text() for t in figure.axes[0].get_legend().get_texts()]
        assert labels == ["A", "B (zero: not drawn)"]


@pytest.mark.parametrize("values, label", [
    ([0.0, 0.0, 5.0], "stations at 0 (no motion)"),
    ([np.nan, 0.0, 5.0], "stations without a value"),
])
def test_map_names_the_stations_it_cannot_colour(values, label):
    ax = Figure().subplots()
    plot_intensity_map(ax, np.array(values), [-120.3, -120.2, -120.1], [35.8, 35.9, 35.7])
    assert label in ax.get_legend_handles_labels()[1]


def test_binned_figure_counts_what_it_leaves_out():
    table = np.zeros(MAX_POINTS + 1, dtype=[("rrup_km", "f8"), ("pga_rotd50_cm_s2", "f8")])
    table["rrup_km"] = np.geomspace(1.0, 300.0, len(table))
    table["pga_rotd50_cm_s2"] = 100.0 / table["rrup_km"]
    table["pga_rotd50_cm_s2"][:3] = 0.0
    title = binned_measure_vs_distance(table, "pga_rotd50_cm_s2", "rrup_km").axes[0].get_title()
    assert title.endswith(f"({MAX_POINTS - 2} records, binned; 3 not positive, left out)")


def _silent(table, rows):
    for column in table.dtype.names[1:]:
        table[column][rows] = np.nan if column.startswith("d5_95") else 0.0
    return table


def _without_psa(table, keep=()):
    return rfn.drop_fields(table, [c for c in table.dtype.names if c.startswith("psa_") and c not in keep],
                           usemask=False)


def _only_psa_at(table, period_s):
    table = _without_psa(table)
    return rfn.append_fields(table, f"psa_rotd50_{period_s:g}s_g", np.full(len(table), 0.2), usemask=False)


@pytest.mark.parametrize("table, by_period, panel, left_out", [
    (intensity_rows(3), "mean residual over 3 stations", "PGA", []),
    (_silent(intensity_rows(3), [1]), "mean residual over 2 of 3 stations", "PGA (1 of 3 stations not drawn)",
     ["1 of 3 stations without motion within the records", "S01"]),
    (_silent(intensity_rows(3), [0, 1, 2]), "None of the 3 stations has a finite PSA residual",
     "PGA (3 of 3 stations not drawn)", ["3 of 3 stations without motion", "S00, S01, S02"]),
    (_without_psa(intensity_rows(3)), "No RotD50 PSA column in the intensity table", "PGA",
     ["no RotD50 PSA column in the intensity table"]),
    (_only_psa_at(intensity_rows(3), 0.5), "mean residual over 3 stations", "PGA",
     ["no PSA within 20 % of 0.2 s, 1 s, 3 s in the intensity table"]),
], ids=["ordinary", "one silent", "every station silent", "no PSA", "one PSA period"])
def test_validation_says_what_it_left_out(tmp_path, monkeypatch, table, by_period, panel, left_out):
    drawn = {}
    save = validation_figures._save

    def keep(figure, folder, name):
        drawn[name] = figure
        return save(figure, folder, name)

    monkeypatch.setattr(validation_figures, "_save", keep)
    result = validate(tmp_path / "v", table, RUPTURE, distance_rows([5.0, 20.0, 60.0]))
    assert [p.name for p in result.figures] == list(FIGURE_FILES)
    by_period_axes = drawn["residual_by_period.png"].axes[0]
    assert by_period in by_period_axes.get_title()
    if result.summary.periods_s.size == 1:  # a marker: a line through one point draws nothing
        assert by_period_axes.lines[0].get_marker() == "o"
    assert drawn["intensity_vs_distance.png"].axes[0].get_title() == panel
    assert drawn["residual_vs_distance.png"].axes[0].get_title() == panel
    page = result.report.read_text()
    assert ("<h2>Left out</h2>" in page) == bool(left_out)
    assert all(text in page for text in left_out)
