"""``brantle merge`` on a run folder: the broadband products beside the run's own (intensity
table with the run's columns, validation, statistics), streamed in blocks of stations."""

from __future__ import annotations

import shutil

import numpy as np
import pytest

from brantle.broadband import merge, merge_arrays, merge_run, read_low_frequency
from brantle.broadband.datasets import low_frequency_acceleration
from brantle.cli import main
from brantle.manifest import Manifest
from brantle.output import open_records, read_records
from brantle.run_folder import OutputFolder
from brantle.validation.table import read_intensity_chunks

NAMES = ["NEAR", "MID", "FAR", "EDGE"]
DT_LF, START_LF = 0.05, -1.0


def low_frequency_npz(folder, names, n_time=300, scale=1.0):
    """Velocity (m/s) for ``names``: a pulse per station and component, from 1 s before the origin."""
    t = START_LF + np.arange(n_time) * DT_LF
    data = np.array([[(1 + c + 2 * s) * 1e-3 * scale * np.exp(-0.5 * ((t - 4.0 - s) / 0.8) ** 2) for s in range(len(names))]
                     for c in range(3)])
    path = folder / "lf.npz"
    np.savez(path, data=data, dt_s=DT_LF, stations=np.array(names), start_s=START_LF, units="m/s")
    return path


def simulated(tmp_path_factory, realisations: int):
    from scenario_copies import small_scenario

    root = tmp_path_factory.mktemp(f"run{realisations}")
    scenario = small_scenario(root / "scenario", NAMES, duration_s=10.0)
    out = root / "out"
    extra = ["--realisations", str(realisations)] if realisations > 1 else []
    assert main(["run", str(scenario), "--out", str(out), "--no-plots", "--no-progress", "--threads", "1",
                 *extra]) == 0
    return out, low_frequency_npz(root, NAMES)


@pytest.fixture(scope="module")
def run_folder(tmp_path_factory):
    return simulated(tmp_path_factory, 1)


def table_of(path):
    return np.concatenate(list(read_intensity_chunks(path, 4096)))


def fresh_copy(run_folder, tmp_path):
    out, lf = run_folder
    copy = tmp_path / "out"
    shutil.copytree(out, copy)
    return copy, lf


def test_merge_writes_the_validation_and_the_run_columns(run_folder, tmp_path):
    out, lf = fresh_copy(run_folder, tmp_path)
    result = merge_run(out, lf, crossover_hz=0.8, plots=False)
    assert not result.notes
    run_table, bb_table = table_of(out / "intensity_measures.csv"), table_of(out / "broadband_intensity_measures.csv")
    assert bb_table.dtype.names == run_table.dtype.names  # distances, vs30 and the event's columns
    for column in ("rrup_km", "rjb_km", "vs30_m_s", "moment_magnitude"):
        np.testing.assert_array_equal(bb_table[column], run_table[column])
    validation = out / "broadband_validation"
    assert {"validation.csv", "report.html", "residual_by_period.png"} <= {p.name for p in validation.iterdir()}
    assert (out / "validation" / "validation.csv").read_bytes() != (validation / "validation.csv").read_bytes()
    with open_records(out / "broadband.nc") as bb, open_records(out / "records.nc") as hf:
        np.testing.assert_array_equal(bb["rrup_km"].values, hf["rrup_km"].values)


@pytest.mark.parametrize("stations_per_block", [1, 3])
def test_blocks_of_stations_give_the_records_of_one_merge(run_folder, tmp_path, stations_per_block):
    out, lf = fresh_copy(run_folder, tmp_path)
    merge_run(out, lf, crossover_hz=0.8, plots=False, validate=False, stations_per_block=stations_per_block)
    whole = merge(out / "records.nc", lf, 0.8)
    np.testing.assert_array_equal(read_records(out / "broadband.nc"), whole["acceleration"].values)


def test_without_its_scenario_the_merge_writes_records_and_measures_only(tmp_path_factory):
    out, lf = simulated(tmp_path_factory, 1)
    with open_records(out / "records.nc") as hf:
        scenario_file = hf.attrs["scenario_file"]
    shutil.rmtree(out.parent / "scenario")  # the run's scenario is gone
    result = merge_run(out, lf, crossover_hz=0.8, plots=False)
    assert len(result.notes) == 1 and "no validation" in result.notes[0] and scenario_file in result.notes[0]
    assert not (out / "broadband_validation").exists()
    table = table_of(out / "broadband_intensity_measures.csv")
    assert {"rrup_km", "rx_km", "pga_rotd50_cm_s2"} <= set(table.dtype.names)


def test_every_realisation_takes_its_station_low_frequency_record(tmp_path_factory, tmp_path):
    out, lf = simulated(tmp_path_factory, 2)
    result = merge_run(out, lf, crossover_hz=0.8, plots=False)
    assert not result.notes
    assert result.stations == len(NAMES)  # not the records, two per station
    with open_records(out / "broadband.nc") as bb:
        assert bb["acceleration"].dims == ("component", "station", "realisation", "time")
        assert list(bb["station"].values) == NAMES
    table = table_of(out / "broadband_intensity_measures.csv")
    assert list(table["realisation"]) == [0, 1] * len(NAMES)
    assert (out / "broadband_intensity_statistics.csv").is_file()
    # Row by row, (station, realisation) station first, each merged with its station's record.
    low = read_low_frequency(lf).matched([name for name in NAMES for _ in range(2)])
    lf_cm_s2, lf_dt = low_frequency_acceleration(low, 0.01)
    expected = merge_arrays(read_records(out / "records.nc"), 0.01, lf_cm_s2, lf_dt, low.start_s, 0.8)
    np.testing.assert_array_equal(read_records(out / "broadband.nc"), expected)


def scenario_file(out) -> str:
    with open_records(out / "records.nc") as hf:
        return hf.attrs["scenario_file"]


@pytest.mark.parametrize(
    "command, name",
    [
        ("merge", "broadband.nc"),
        ("merge", "broadband_validation/report.html"),
        ("merge", "broadband_records.png"),
        ("lowfreq", "lowfreq.nc"),  # refused before the Green's functions are computed
    ],
)
def test_a_file_in_the_way_that_brantle_did_not_write_is_refused(run_folder, tmp_path, capsys, command, name):
    out, lf = fresh_copy(run_folder, tmp_path)
    (out / name).parent.mkdir(exist_ok=True)
    (out / name).write_bytes(b"mine")
    entered = Manifest.read(out).files
    arguments = {"merge": ["merge", str(out), "--lf", str(lf), "--crossover", "0.8"],
                 "lowfreq": ["lowfreq", scenario_file(out), "--out", str(out)]}[command]
    assert main(arguments) == 1
    (message,) = capsys.readouterr().err.splitlines()
    assert f"1 file ({name}) brantle did not write would be overwritten by brantle {command}" in message
    assert (out / name).read_bytes() == b"mine"
    assert Manifest.read(out).files == entered
    assert name == "broadband.nc" or not (out / "broadband.nc").exists()


@pytest.mark.parametrize("option, kept", [("--overwrite", set()), ("--resume", {"lowfreq.nc"})])
def test_a_run_again_removes_the_merge_and_when_it_starts_again_the_low_frequency_records(run_folder, tmp_path,
                                                                                          option, kept):
    # The broadband products describe the records they were merged from; the low-frequency ones
    # only the scenario, which a run that starts again may have changed.
    out, lf = fresh_copy(run_folder, tmp_path)
    merge_run(out, lf, crossover_hz=0.8, plots=False)
    with OutputFolder(out) as folder:  # as brantle lowfreq enters its file
        folder.claim([out / "lowfreq.nc"])
        shutil.copy(lf, out / "lowfreq.nc")
    made = {"broadband.nc", "broadband_intensity_measures.csv", "broadband_validation/validation.csv", "lowfreq.nc"}
    assert made <= Manifest.read(out).files
    assert main(["run", scenario_file(out), "--out", str(out), "--no-plots", "--no-progress", "--threads", "1",
                 option]) == 0
    assert {name for name in made if (out / name).exists()} == kept
    assert not (out / "broadband_validation").exists()
    assert Manifest.read(out).files.isdisjoint(made - kept)


def test_the_validation_shows_each_half_against_period(run_folder, tmp_path):
    """One table and figure with the high-frequency records alone, the low-frequency ones alone
    and the broadband records: below the crossover period the broadband curve follows the
    high-frequency one, well above it the low-frequency one (pulses strong enough to dominate
    there), and the two halves differ."""
    import csv

    out, _ = fresh_copy(run_folder, tmp_path)
    lf = low_frequency_npz(tmp_path, NAMES, scale=100.0)
    result = merge_run(out, lf, crossover_hz=0.8, plots=False)
    assert not result.notes
    folder = out / "broadband_validation"
    table, figure = folder / "residual_by_period_halves.csv", folder / "residual_by_period_halves.png"
    assert {table, figure} <= set(result.files) and figure.stat().st_size > 0
    with open(table, newline="") as f:
        rows = list(csv.DictReader(f))
    curves: dict[str, dict[float, float]] = {}
    for row in rows:
        assert int(row["stations"]) == len(NAMES)
        curves.setdefault(row["records"], {})[float(row["period_s"])] = float(row["mean_residual_ln"])
    assert set(curves) == {"high-frequency", "low-frequency", "broadband"}
    periods = sorted(curves["broadband"])
    assert all(sorted(c) == periods for c in curves.values())
    hf, lf_only, bb = ({p: c[p] for p in periods} for c in (curves["high-frequency"], curves["low-frequency"],
                                                            curves["broadband"]))
    short, long = periods[0], periods[-1]
    assert short < 1 / 0.8 < long
    assert abs(hf[short] - lf_only[short]) > 1 and abs(hf[long] - lf_only[long]) > 0.5  # distinct halves
    assert abs(bb[short] - hf[short]) < 0.1 * abs(bb[short] - lf_only[short])
    assert abs(bb[long] - lf_only[long]) < 0.2 * abs(bb[long] - hf[long])
    # The high-frequency curve is the run's own validation's.
    with open(out / "validation" / "validation.csv", newline="") as f:
        run_rows = [r for r in csv.DictReader(f)
                    if r["model"] == "NGA-W2 mean" and r["measure"] == "PSA" and float(r["period_s"]) == short]
    assert hf[short] == pytest.approx(np.mean([float(r["residual_ln"]) for r in run_rows]), abs=1e-3)
    kept = {(r["records"], float(r["period_s"])): r["kept_by_merge"] for r in rows}
    assert (kept["low-frequency", short], kept["high-frequency", short], kept["broadband", short]) == ("0", "1", "1")
    assert (kept["low-frequency", long], kept["high-frequency", long]) == ("1", "0")


def broadband_files(out) -> set[str]:
    """The files of a merge in the folder, and those its manifest lists."""
    there = {str(p.relative_to(out)) for p in out.rglob("*") if p.is_file() and "broadband" in str(p.relative_to(out))}
    return there | {name for name in Manifest.read(out).files if name.startswith("broadband")}


@pytest.mark.parametrize("second", [{"plots": False, "validate": False}, {"intensity": False}])
def test_a_merge_again_leaves_nothing_of_the_earlier_one(run_folder, tmp_path, second):
    # The figures and validation of the first merge stayed beside the second's broadband.nc,
    # describing other broadband records.
    out, lf = fresh_copy(run_folder, tmp_path)
    merge_run(out, lf, crossover_hz=0.8)
    result = merge_run(out, low_frequency_npz(tmp_path, NAMES, scale=3.0), crossover_hz=0.8, **second)
    written = {str(p.relative_to(out)) for p in [result.broadband_file, *result.files]}
    assert broadband_files(out) == written


@pytest.mark.parametrize("step", ["_intensity_products", "_figures"])
def test_an_interrupted_merge_leaves_none_of_its_files(run_folder, tmp_path, monkeypatch, step):
    # broadband.nc of the interrupted merge stayed beside the products of the earlier one.
    from brantle.broadband import folder

    out, lf = fresh_copy(run_folder, tmp_path)
    merge_run(out, lf, crossover_hz=0.8)

    def interrupted(*args, **kwargs):
        assert (out / "broadband.nc").is_file()  # written before the products
        raise KeyboardInterrupt

    monkeypatch.setattr(folder, step, interrupted)
    with pytest.raises(KeyboardInterrupt):
        merge_run(out, lf, crossover_hz=0.8)
    assert broadband_files(out) == set()
    assert not (out / "broadband_validation").exists()
    assert (out / "records.nc").is_file() and "records.nc" in Manifest.read(out).files


def test_the_run_table_is_taken_row_by_row_only_for_the_same_stations(run_folder, tmp_path):
    # Rows sorted otherwise (in a spreadsheet) gave their Vs30 and residuals to other stations.
    out, lf = fresh_copy(run_folder, tmp_path)
    table = out / "intensity_measures.csv"
    head, *rows = table.read_text().splitlines()
    table.write_text("\n".join([head, *rows[::-1]]) + "\n")
    result = merge_run(out, lf, crossover_hz=0.8, plots=False)
    assert [n for n in result.notes if "residual_by_period_halves.csv: the rows of" in n and "in their order" in n]
    assert not (out / "broadband_validation" / "residual_by_period_halves.csv").exists()


def test_records_rewritten_by_xarray_are_merged(run_folder, tmp_path):
    # xarray gives the distance coordinates a _FillValue, which netCDF4 refused to set again.
    out, lf = fresh_copy(run_folder, tmp_path)
    with open_records(out / "records.nc") as ds:
        rewritten = ds.load()
    (out / "records.nc").unlink()
    rewritten.to_netcdf(out / "records.nc")
    merge_run(out, lf, crossover_hz=0.8, plots=False, validate=False)
    whole = merge(out / "records.nc", lf, 0.8)
    np.testing.assert_array_equal(read_records(out / "broadband.nc"), whole["acceleration"].values)
