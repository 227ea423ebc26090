"""Study outputs of a run: realisations (seeds, records.nc layout, resume, statistics), the
distance metrics beside the records, brantle validate, and the figure helpers."""

from __future__ import annotations

import dataclasses
import math
from pathlib import Path

import numpy as np
import pytest
import xarray as xr

import brantle
from brantle import cli
from brantle.distances import DISTANCE_COLUMNS, scenario_distances
from brantle.errors import ScenarioError
from brantle.model import MAX_SEED, derive_realisation_seed
from brantle.output import read_records
from brantle.plots import konno_ohmachi, measure_label
from brantle.realisations import statistics
from brantle.run import run_scenario
from brantle.scenario import load_scenario
from brantle.validation.table import read_intensity_chunks
from scenario_copies import edit, small_scenario

NAMES = ["S00", "S01", "S02", "S03"]


# ---------------------------------------------------------------------------------------------
# Seeds


@pytest.mark.parametrize("seed, realisation, expected", [
    (1, 1, 14739275335700280485),
    (MAX_SEED, 7, 133211951831727795),
    (12345, 2, 12088322472591585586),
])
def test_realisation_seed_is_pinned(seed, realisation, expected):
    """The derivation is part of the records: a change would silently alter every realisation."""
    assert derive_realisation_seed(seed, realisation) == expected


def test_realisation_zero_is_the_station_seed_and_the_others_are_distinct():
    for seed in (0, 1, 2**63, MAX_SEED):
        seeds = [derive_realisation_seed(seed, r) for r in range(50)]
        assert seeds[0] == seed and len(set(seeds)) == 50
    with pytest.raises(ValueError, match="realisation must be an integer from 0"):
        derive_realisation_seed(1, -1)


# ---------------------------------------------------------------------------------------------
# The scenario keys


@pytest.fixture(scope="module")
def scenario_file(tmp_path_factory):
    return small_scenario(tmp_path_factory.mktemp("scenario") / "small", NAMES, duration_s=8.0)


@pytest.mark.parametrize("value, accepted", [("4", 4), ("0", None), ("-2", None), ("2.5", None), ("true", None),
                                             ('"3"', None), ("100001", None)])
def test_realisations_key(scenario_file, tmp_path, value, accepted):
    toml = tmp_path / "scenario.toml"
    toml.write_text(f"realisations = {value}\n" + scenario_file.read_text())
    for path in scenario_file.parent.iterdir():
        if path.name != "scenario.toml":
            (tmp_path / path.name).symlink_to(path)
    if accepted is None:
        with pytest.raises(ScenarioError, match="top level realisations: expected an integer from 1 to 100000"):
            load_scenario(toml)
    else:
        assert load_scenario(toml).realisations == accepted


# Outside 50 to 5000 m/s a Vs30 is a typing or unit mistake (and 1e300 overflowed a model).
@pytest.mark.parametrize("cell, expected", [("", 760.0), ("350", 350.0), ("4000", 4000.0), ("0", None), ("fast", None),
                                            ("1e300", None), ("1e-300", None), ("20", None), ("350000", None)])
def test_vs30_column(scenario_file, tmp_path, cell, expected):
    stations = tmp_path / "stations.csv"
    stations.write_text(f"name,latitude_deg,longitude_deg,vs30_m_s\nA,35.9,-120.1,{cell}\nB,35.6,-120.5,500\n")
    if expected is None:
        with pytest.raises(ScenarioError, match=r"line 2, vs30_m_s"):
            load_scenario(scenario_file, stations=stations)
    else:
        scenario = load_scenario(scenario_file, stations=stations)
        assert [s.vs30_m_s for s in scenario.stations] == [expected, 500.0]


# ---------------------------------------------------------------------------------------------
# Runs of several realisations


def _run(scenario, out, realisations, **options):
    options = {"threads": 2, "plots": False, **options}
    return run_scenario(dataclasses.replace(scenario, realisations=realisations), out, **options)


@pytest.fixture(scope="module")
def runs(scenario_file, tmp_path_factory):
    """The same scenario with 1, 2 and 3 realisations."""
    scenario = load_scenario(scenario_file)
    return {n: _run(scenario, tmp_path_factory.mktemp(f"n{n}"), n, batch_size=3) for n in (1, 2, 3)}


def test_one_realisation_keeps_the_records_file_as_it_was(runs):
    with xr.open_dataset(runs[1].records_file) as ds:
        assert ds.acceleration.dims == ("component", "station", "time")
        assert "realisation" not in ds.dims
    assert not (runs[1].out_dir / "intensity_statistics.csv").exists()
    header = (runs[1].out_dir / "intensity_measures.csv").read_text().splitlines()[0]
    assert "realisation" not in header


def test_realisations_in_records_file(scenario_file, runs):
    scenario = load_scenario(scenario_file)
    with xr.open_dataset(runs[1].records_file) as one, xr.open_dataset(runs[2].records_file) as two, \
            xr.open_dataset(runs[3].records_file) as three:
        assert three.acceleration.dims == ("component", "station", "realisation", "time")
        assert list(three.realisation.values) == [0, 1, 2] and list(three.station.values) == NAMES
        assert three.seed.dims == ("station", "realisation")
        assert [int(s) for s in three.seed.values[:, 0]] == [s.seed for s in scenario.stations]
        # Realisation 0 is the run of one realisation; adding realisations changes no record.
        assert np.array_equal(three.acceleration.values[:, :, 0], one.acceleration.values)
        assert np.array_equal(three.acceleration.values[:, :, :2], two.acceleration.values)
        assert not np.array_equal(three.acceleration.values[:, :, 1], three.acceleration.values[:, :, 2])
        # Each realisation is the station simulated alone with its realisation's seed.
        station = scenario.stations[2]
        arrays = {k: v[2:3] for k, v in scenario.station_arrays().items()}
        arrays["station_seed"] = np.array([derive_realisation_seed(station.seed, 2)], dtype=np.uint64)
        alone = brantle.build_simulator(scenario).run_stations(**arrays)
        assert np.array_equal(three.acceleration.values[:, 2, 2], alone[:, 0])
        # Distances once per station, the metrics of the scenario's rupture.
        expected = scenario_distances(scenario)
        for column in DISTANCE_COLUMNS:
            assert three[column].dims == ("station",)
            np.testing.assert_array_equal(three[column].values, expected[column])
            np.testing.assert_array_equal(one[column].values, expected[column])


@pytest.mark.parametrize("start, stop", [(0, None), (1, 4), (2, 3), (5, 12), (11, 12), (4, 4)])
def test_records_of_realisations_read_station_first(runs, start, stop):
    with xr.open_dataset(runs[3].records_file) as ds:
        rows = ds.acceleration.values.reshape(3, -1, ds.sizes["time"])
    np.testing.assert_array_equal(read_records(runs[3].records_file, start, stop), rows[:, start:stop])


def read_table(path: Path) -> np.ndarray:
    """A whole CSV table as a structured array, read as a CSV reader reads it (quoted cells
    hold commas: the event name does)."""
    return np.concatenate(list(read_intensity_chunks(path)))


def test_intensity_and_statistics_tables(runs):
    folder = runs[3].out_dir
    table = read_table(folder / "intensity_measures.csv")
    assert list(table["name"]) == [n for n in NAMES for _ in range(3)]
    assert list(table["realisation"]) == [0, 1, 2] * 4
    assert table.dtype.names[:3] == ("name", "realisation", "distance_km")
    stats = np.genfromtxt(folder / "intensity_statistics.csv", delimiter=",", names=True, dtype=None, encoding="utf-8")
    row = stats[(stats["name"] == "S01") & (stats["measure"] == "psa_rotd50_0.2s_g")]
    values = table["psa_rotd50_0.2s_g"][3:6]
    assert row["count"][0] == 3
    assert row["median"][0] == pytest.approx(np.median(values), rel=1e-6)
    assert row["geometric_mean"][0] == pytest.approx(math.exp(np.log(values).mean()), rel=1e-6)
    assert row["sigma_ln"][0] == pytest.approx(np.log(values).std(ddof=1), rel=1e-6)
    assert not {"rrup_km", "distance_km", "vs30_m_s", "realisation"} & set(stats["measure"])


def test_interrupted_realisations_resume_to_the_same_records(scenario_file, runs, tmp_path):
    scenario = load_scenario(scenario_file)
    seen = []

    def interrupt(n):
        seen.append(n)
        if len(seen) == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        # A batch holds whole stations, every realisation of each: two batches of one station.
        _run(scenario, tmp_path, 3, batch_size=1, intensity=False, progress=interrupt)
    written = []
    for path in (tmp_path / "batches").iterdir():
        with xr.open_dataset(path) as batch:
            written += [str(n) for n in batch.station.values]
    # One record per (station, realisation), named after both.
    assert len(written) == 6 and set(written) <= {f"{n}#{r}" for n in NAMES for r in range(3)}
    result = _run(scenario, tmp_path, 3, resume=True, batch_size=5, intensity=False)
    assert (result.resumed, result.simulated) == (6, 6)
    with xr.open_dataset(result.records_file) as a, xr.open_dataset(runs[3].records_file) as b:
        assert np.array_equal(a.acceleration.values, b.acceleration.values)
        assert np.array_equal(a.seed.values, b.seed.values)


def test_statistics_closed_form():
    e = math.e
    table = np.array([("A", 1.0, 1.0), ("A", e, 2.0), ("A", e * e, 0.0), ("B", 2.0, np.nan), ("B", 8.0, -1.0),
                      ("B", 4.0, 5.0)], dtype=[("name", "U1"), ("pga", "f8"), ("d", "f8")])
    stats = statistics(table, 3)
    assert list(stats["measures"]) == ["pga", "d"]
    np.testing.assert_allclose(stats["median"][:, 0], [e, 4.0])
    np.testing.assert_allclose(stats["geometric_mean"][:, 0], [e, 4.0])
    np.testing.assert_allclose(stats["sigma_ln"][:, 0], [1.0, math.log(2.0)])
    # Values that are not positive and finite are left out, and counted out.
    assert stats["count"][:, 1].tolist() == [2, 1]
    assert stats["median"][1, 1] == 5.0 and math.isnan(stats["sigma_ln"][1, 1])
    with pytest.raises(ValueError, match="not a whole number of stations of 4 realisations"):
        statistics(table, 4)


# ---------------------------------------------------------------------------------------------
# brantle validate


def _finished(scenario_file, out):
    assert cli.main(["run", str(scenario_file), "--out", str(out), "--no-plots", "--no-validate", "--no-progress",
                     "--threads", "2"]) == 0


@pytest.fixture(scope="module")
def finished(scenario_file, tmp_path_factory):
    out = tmp_path_factory.mktemp("finished") / "out"
    _finished(scenario_file, out)
    return out


def test_validate_a_finished_run(finished, capsys):
    assert not (finished / "validation").exists() and not (finished / "maps").exists()
    capsys.readouterr()
    assert cli.main(["validate", str(finished)]) == 0
    out = capsys.readouterr().out
    assert f"validation: {(finished / 'validation' / 'report.html').resolve()}" in out
    assert (finished / "maps" / "map_pga.png").is_file() and (finished / "maps" / "stations.geojson").is_file()
    rows = (finished / "validation" / "validation.csv").read_text().splitlines()
    assert {line.split(",")[0] for line in rows[1:]} == set(NAMES)


def test_validate_says_a_stations_file_its_records_make_unneeded_is_not_read(finished, capsys, tmp_path):
    # --stations is for runs that kept no records; beside records.nc it was dropped without a
    # word, a file that does not exist included.
    capsys.readouterr()
    missing = tmp_path / "no-such-stations.csv"
    assert cli.main(["validate", str(finished), "--stations", str(missing)]) == 0
    notes = [line for line in capsys.readouterr().out.splitlines() if line.startswith("note: ")]
    assert notes[0] == (f"note: {missing} is not read: {finished / 'records.nc'} holds the stations the run "
                        "simulated")


def test_validate_of_realisations_keeps_the_statistics_of_the_run(runs, tmp_path):
    """validate reads the intensity table back from its file, where the event's columns
    (magnitude, hypocentre, ...) are numbers on every row: no measure to take statistics of."""
    import shutil

    out = tmp_path / "out"
    shutil.copytree(runs[3].out_dir, out)
    before = (out / "intensity_statistics.csv").read_text()
    assert cli.main(["validate", str(out)]) == 0
    assert (out / "intensity_statistics.csv").read_text() == before


def _cells(text: str, change) -> str:
    """The intensity table's CSV text with ``change(rows)`` applied to its rows (the header
    first)."""
    import csv
    import io

    rows = list(csv.reader(io.StringIO(text)))
    change(rows)
    out = io.StringIO()
    csv.writer(out, lineterminator="\n").writerows(rows)
    return out.getvalue()


def _set(column: str, value: str, row: int = 1):
    def change(rows):
        rows[row][rows[0].index(column)] = value
    return change


def _drop(column: str):
    def change(rows):
        j = rows[0].index(column)
        rows[:] = [r[:j] + r[j + 1:] for r in rows]
    return change


#: Damage done to the intensity table of a finished run, and what validate says of it. Each
#: but the first was validated as if nothing were wrong, or stopped with a traceback.
DAMAGES = {
    "cut off in a row": (lambda rows: rows.__setitem__(-1, rows[-1][:5]), "line 5: holds 5 fields, the header"),
    "header only": (lambda rows: rows.__delitem__(slice(1, None)), "holds 0 rows for the 4 records"),
    "a measure column lost": (_drop("pgv_rotd50_cm_s"), "lacks the columns pgv_rotd50_cm_s a validation needs"),
    "a station renamed": (_set("name", "ELSEWHERE"), "row 1: is of station 'ELSEWHERE', where"),
    # Rows matched by position (Vs30, realisations) would belong to other stations.
    "rows swapped": (lambda rows: rows.__setitem__(slice(1, 3), rows[2:0:-1]), "row 1: is of station 'S01', where"),
    "a row twice": (lambda rows: rows.__setitem__(2, rows[1]), "row 2: is of station 'S00', where"),
    "a measure lost": (_set("pga_rotd50_cm_s2", ""), "row 1, pga_rotd50_cm_s2: expected a value of 0 or more, got nan"),
    "a negative measure": (_set("psa_rotd50_1s_g", "-0.2", 3), "row 3, psa_rotd50_1s_g: expected a value of 0 or"),
    "of another rupture": (_set("rrup_km", "123.5", 2), "row 2: station 'S01' is 123.5 km from the rupture"),
}


@pytest.mark.parametrize("case, message", [
    ("missing", "no such output folder"),
    ("empty", "no records.nc: not the output folder of a finished brantle run"),
    ("store elsewhere", "a run with --store keeps them in its store; copy the store's records.zarr"),
    ("batches", "no records.nc: the run stopped after 1 batch files; finish it with brantle run SCENARIO"),
    ("no table", "no intensity_measures.csv"),
    ("short table", "holds 3 rows for the 4 records"),
    ("other scenario", "differs from the scenario"),
    *[(f"damaged: {case}", message) for case, (_, message) in DAMAGES.items()],
])
def test_validate_refuses_what_is_not_a_finished_run(finished, scenario_file, tmp_path, capsys, case, message):
    out = tmp_path / "out"
    scenario = None
    if case == "empty":
        out.mkdir()
    elif case == "store elsewhere":  # finished, its records and progress in another store
        out.mkdir()
        (out / "intensity_measures.csv").write_bytes((finished / "intensity_measures.csv").read_bytes())
    elif case == "batches":
        (out / "batches").mkdir(parents=True)
        (out / "batches" / "batch-000001.nc").write_bytes(b"")
    elif case != "missing":
        import shutil

        shutil.copytree(finished, out, ignore=shutil.ignore_patterns("validation", "maps"))
        table = out / "intensity_measures.csv"
        if case == "no table":
            table.unlink()
        elif case == "short table":
            table.write_text("\n".join(table.read_text().splitlines()[:-1]) + "\n")
        elif case.startswith("damaged: "):
            table.write_text(_cells(table.read_text(), DAMAGES[case[9:]][0]))
        else:
            scenario = tmp_path / "changed" / "scenario.toml"
            shutil.copytree(scenario_file.parent, scenario.parent)
            edit(scenario, "fmax_hz = 25.0", "fmax_hz = 20.0")
    args = ["validate", str(out)] + (["--scenario", str(scenario)] if scenario else [])
    assert cli.main(args) == 1
    err = capsys.readouterr().err
    assert err.startswith("brantle: error: ") and message in err and err.count("\n") == 1
    assert not (out / "validation").exists()


# ---------------------------------------------------------------------------------------------
# Figure helpers


@pytest.mark.parametrize("column, label", [
    ("pga_rotd50_cm_s2", "PGA, RotD50 (cm/s²)"),
    ("pgv_z_cm_s", "PGV, vertical (cm/s)"),
    ("pga_h_cm_s2", "PGA, larger horizontal (cm/s²)"),
    ("psa_rotd50_0.2s_g", "PSA(0.2 s), RotD50, 5 % damping (g)"),
    ("arias_e_m_s", "Arias intensity, east (m/s)"),
    ("d5_95_n_s", "5-95 % significant duration, north (s)"),
    ("rrup_km", "Rupture distance Rrup (km)"),
    ("something_else", "something_else"),
])
def test_measure_labels(column, label):
    assert measure_label(column) == label


def test_konno_ohmachi_smoothing():
    from obspy.signal.konnoohmachismoothing import konno_ohmachi_smoothing

    rng = np.random.default_rng(3)
    frequencies = np.linspace(0, 50, 801)
    spectra = np.abs(rng.normal(size=(2, frequencies.size))) + 0.1
    centres = frequencies[1:]
    ours = konno_ohmachi(frequencies, spectra, centres, 40.0)
    theirs = konno_ohmachi_smoothing(spectra, frequencies, bandwidth=40, normalize=True, enforce_no_matrix=True)
    np.testing.assert_allclose(ours, theirs[:, 1:], rtol=1e-10)
    # A flat spectrum stays flat; a smoothed one is less rough than the raw one.
    np.testing.assert_allclose(konno_ohmachi(frequencies, np.full(801, 2.0), centres), 2.0)
    assert np.abs(np.diff(np.log(ours[0][200:]))).mean() < np.abs(np.diff(np.log(spectra[0][201:]))).mean() / 3


@pytest.mark.parametrize("first, then", [(1, 2), (3, 2)])
def test_resume_with_another_number_of_realisations_is_refused(scenario_file, runs, tmp_path, first, then):
    import shutil

    from brantle.errors import OutputError

    shutil.copytree(runs[first].out_dir, tmp_path / "out")
    with pytest.raises(OutputError, match=f"holds {first} realisations? per station, this run asks for {then}"):
        _run(load_scenario(scenario_file), tmp_path / "out", then, resume=True, intensity=False)


@pytest.mark.parametrize("points, binned", [(50, False), (6000, True)])
def test_figures_of_many_stations_are_binned(points, binned):
    """Scatter figures draw every point up to a bound and medians per distance bin beyond it,
    so a figure of 10^6 stations costs what one of a few thousand does."""
    from matplotlib.figure import Figure

    from brantle.plots import MAX_POINTS, scatter_or_binned

    rng = np.random.default_rng(1)
    distance = 10 ** rng.uniform(0, 2, points)
    value = 1.0 / distance * np.exp(rng.normal(0, 0.5, points))
    ax = Figure().add_subplot()
    scatter_or_binned(ax, distance, value, color="C0", label="simulated", s=4)
    drawn = sum(len(c.get_offsets()) for c in ax.collections if hasattr(c, "get_offsets") and c.get_offsets().ndim == 2
                and type(c).__name__ == "PathCollection")
    assert (drawn == 0) == binned and (points > MAX_POINTS) == binned
    if binned:
        (line,) = ax.lines
        x, median = line.get_data()
        assert 10 <= len(x) <= 24 and np.all(np.diff(median) < 0)  # the median falls with distance
        assert "6000 points binned" in line.get_label()
    else:
        assert drawn == points


@pytest.mark.parametrize("distance_km, value", [
    ([600.0, 700.0], [0.0, 0.0]),  # stations beyond any arrival: all-zero records
    ([0.0], [120.0]),  # one station on the trace of a fault that reaches the surface
])
def test_figure_with_no_point_for_its_log_axes_is_drawn(tmp_path, distance_km, value):
    from brantle.plots import plot_measure_vs_distance

    table = np.zeros(len(value), dtype=[("name", "U4"), ("rrup_km", "f8"), ("pga_rotd50_cm_s2", "f8")])
    table["rrup_km"], table["pga_rotd50_cm_s2"] = distance_km, value
    figure = plot_measure_vs_distance(table, "pga_rotd50_cm_s2", "rrup_km")
    figure.savefig(tmp_path / "figure.png")
    assert f"({len(value)} stations not positive, left out)" in figure.axes[0].get_title()


def test_empty_log_panel_keeps_the_limits_of_the_panels_it_shares_them_with():
    from matplotlib.figure import Figure

    from brantle.plots import readable_log_axis

    drawn, empty = Figure().subplots(2, sharex=True)
    drawn.scatter([20.0, 300.0], [1.0, 2.0])
    empty.scatter([20.0, 300.0], [-np.inf, -np.inf])  # residuals of stations without motion
    for ax in (drawn, empty):
        ax.set_xscale("log")
        readable_log_axis(ax, "x")
    low, high = empty.get_xlim()
    assert low <= 20.0 and high >= 300.0
