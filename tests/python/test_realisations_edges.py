"""Runs of several realisations at their edges: stations without motion in every realisation,
station names that hold the ``#`` of the record names, resuming and the seeds whatever the
threads and batches, and intensity tables whose realisation rows were damaged by hand."""

from __future__ import annotations

import csv
import dataclasses
import io
import json
import math
import shutil

import numpy as np
import pytest
import xarray as xr

from brantle import cli
from brantle.model import derive_realisation_seed
from brantle.realisations import geometric_mean_table, statistics
from brantle.run import run_scenario
from brantle.scenario import load_scenario
from scenario_copies import small_scenario

# ---------------------------------------------------------------------------------------------
# The value standing for a station in the validation and the maps

E = math.e


@pytest.mark.parametrize("values, expected", [
    ([1.0, E, E * E], E),  # the geometric mean
    ([0.0, 0.0, 0.0], 0.0),  # no motion in any realisation: 0, as with one realisation (was NaN)
    ([0.0, 2.0, 8.0], 4.0),  # realisations without motion left out, as the statistics leave them out
    ([np.nan, np.nan, np.nan], np.nan),  # never computed stays unknown
    ([0.0, np.nan, 0.0], np.nan),  # partly unknown is not known to be without motion
], ids=["moving", "silent in every realisation", "silent in one", "unknown", "silent or unknown"])
def test_station_value_over_realisations(values, expected):
    table = np.zeros(6, dtype=[("name", "U2"), ("realisation", "f8"), ("vs30_m_s", "f8"), ("pga", "f8")])
    table["name"] = ["A"] * 3 + ["B"] * 3
    table["realisation"] = [0, 1, 2] * 2
    table["vs30_m_s"] = [400.0] * 3 + [760.0] * 3
    table["pga"] = values + [1.0, 1.0, 1.0]
    for means in (None, statistics(table, 3)["geometric_mean"]):  # made here, or by the batches
        per_station = geometric_mean_table(table, 3, means)
        assert per_station.dtype.names == ("name", "vs30_m_s", "pga")
        np.testing.assert_allclose(per_station["pga"], [expected, 1.0])
        assert list(per_station["vs30_m_s"]) == [400.0, 760.0]


# ---------------------------------------------------------------------------------------------
# A station without motion in every realisation

FAR_STATIONS = "name,latitude_deg,longitude_deg\nNEAR,35.9,-120.2\nFAR,35.9,-115.0\n"  # FAR: 470 km, silent in 8 s


@pytest.fixture(scope="module")
def silent_runs(tmp_path_factory):
    """A station that moves and one that nothing reaches, with 1 and 3 realisations."""
    toml = small_scenario(tmp_path_factory.mktemp("silent") / "s", ["X"], duration_s=8.0)
    (toml.parent / "stations.csv").write_text(FAR_STATIONS)
    scenario = load_scenario(toml)
    return {n: run_scenario(dataclasses.replace(scenario, realisations=n), tmp_path_factory.mktemp(f"silent{n}"),
                            threads=2, plots=False, validate=True, maps=True).out_dir for n in (1, 3)}


def _rows_of(path, station):
    return [line for line in path.read_text().splitlines() if line.startswith(station + ",")]


def test_station_silent_in_every_realisation_is_validated_and_mapped_as_without_motion(silent_runs, tmp_path):
    """Its geometric mean was NaN: validation.csv had 'nan' for its simulated values and
    residuals, the report counted it 'without a PGA value', stations.geojson had null."""
    one, three = silent_runs[1], silent_runs[3]
    statistics_rows = _rows_of(three / "intensity_statistics.csv", "FAR")
    assert statistics_rows and all(",0,nan,nan,nan" in row for row in statistics_rows)  # no usable value, as counted
    validation = _rows_of(three / "validation" / "validation.csv", "FAR")
    assert validation == _rows_of(one / "validation" / "validation.csv", "FAR")
    assert ",0,0.000" in validation[0] and ",-inf," in validation[0]
    report = (three / "validation" / "report.html").read_text()
    assert "stations without motion within the records" in report and "without a PGA value" not in report
    geojson = json.loads((three / "maps" / "stations.geojson").read_text())
    far = next(f["properties"] for f in geojson["features"] if f["properties"]["name"] == "FAR")
    assert far["pga_rotd50_cm_s2"] == 0.0
    # brantle validate makes the same of the table read back from its file.
    out = tmp_path / "out"
    shutil.copytree(three, out)
    assert cli.main(["validate", str(out)]) == 0
    assert (out / "validation" / "validation.csv").read_bytes() == (three / "validation" / "validation.csv").read_bytes()


# ---------------------------------------------------------------------------------------------
# Station names with '#', resuming, and seeds whatever the threads and batches

#: Names a record name STATION#r could be confused with, were it split at the first '#'.
HASH_NAMES = ["A", "A#1", "A#0#1", "B#3", "C#"]
N = 3


@pytest.fixture(scope="module")
def hash_scenario(tmp_path_factory):
    toml = small_scenario(tmp_path_factory.mktemp("hash") / "s", HASH_NAMES, duration_s=4.0)
    return dataclasses.replace(load_scenario(toml), realisations=N)


@pytest.fixture(scope="module")
def reference(hash_scenario, tmp_path_factory):
    """One uninterrupted run on two threads, in batches of two stations."""
    return run_scenario(hash_scenario, tmp_path_factory.mktemp("reference"), threads=2, batch_size=2,
                        plots=False).out_dir


def _batch_record_names(out):
    names = []
    for path in sorted((out / "batches").iterdir()):
        with xr.open_dataset(path) as batch:
            names += [str(n) for n in batch.station.values]
    return names


@pytest.mark.parametrize("threads, batch_size, stop_after", [
    (1, 1, None),
    (2, 5, None),
    (1, 1, 2),  # two stations written in batches of one, then resumed on two threads in one batch
    (2, 2, 1),
])
def test_names_with_hash_resume_and_seeds(hash_scenario, reference, tmp_path, threads, batch_size, stop_after):
    out = tmp_path / "out"
    if stop_after is not None:
        seen = []

        def interrupt(records):
            seen.append(records)
            if len(seen) == stop_after:
                raise KeyboardInterrupt

        with pytest.raises(KeyboardInterrupt):
            run_scenario(hash_scenario, out, threads=threads, batch_size=batch_size, plots=False, intensity=False,
                         progress=interrupt)
        written = _batch_record_names(out)
        assert len(written) == sum(seen) and len(set(written)) == len(written)  # pairs, each once
        result = run_scenario(hash_scenario, out, threads=2, batch_size=10, plots=False, resume=True)
        assert (result.resumed, result.simulated) == (len(written), N * len(HASH_NAMES) - len(written))
    else:
        run_scenario(hash_scenario, out, threads=threads, batch_size=batch_size, plots=False)
    with xr.open_dataset(out / "records.nc") as ds, xr.open_dataset(reference / "records.nc") as ref:
        assert [str(s) for s in ds.station.values] == HASH_NAMES
        seeds = ds.seed.values
        assert np.array_equal(seeds, ref.seed.values) and np.array_equal(ds.acceleration.values, ref.acceleration.values)
    expected = [[derive_realisation_seed(s.seed, r) for r in range(N)] for s in hash_scenario.stations]
    assert seeds.tolist() == expected and len(set(seeds.ravel().tolist())) == seeds.size
    for table in ("intensity_measures.csv", "intensity_statistics.csv"):
        assert (out / table).read_bytes() == (reference / table).read_bytes(), table
    rows = list(csv.reader(io.StringIO((out / "intensity_statistics.csv").read_text())))
    assert list(dict.fromkeys(row[0] for row in rows[1:])) == HASH_NAMES


# ---------------------------------------------------------------------------------------------
# brantle validate of a damaged table of realisations


def _realisation_rows(change):
    def edit(rows):
        change(rows, rows[0].index("realisation"))
    return edit


#: Damage to the intensity table of a run of three realisations (rows 1 to 3: station 'A',
#: 4 to 6: 'A#1'), and what validate says. All but the lost row were validated as they were:
#: the statistics of the realisation written twice, or of rows in another order.
DAMAGES = {
    "realisations swapped": (lambda rows, j: rows.__setitem__(slice(1, 3), rows[2:0:-1]),
                             "row 1: is of realisation 1 of station 'A', where"),
    "a realisation twice": (lambda rows, j: rows.__setitem__(5, rows[4]),
                            "row 5: is of realisation 0 of station 'A#1', where"),
    "a realisation renumbered": (lambda rows, j: rows[3].__setitem__(j, "7"),
                                 "row 3: is of realisation 7 of station 'A', where"),
    "a realisation emptied": (lambda rows, j: rows[2].__setitem__(j, ""),
                              "row 2: is of realisation nan of station 'A', where"),
    "the realisation column lost": (lambda rows, j: rows.__setitem__(slice(None), [r[:j] + r[j + 1:] for r in rows]),
                                    "lacks the column realisation, which a table of 3 realisations per station has"),
    "a realisation lost": (lambda rows, j: rows.__delitem__(2), "holds 14 rows for the 15 records"),
}


@pytest.mark.parametrize("case", DAMAGES)
def test_validate_refuses_a_damaged_table_of_realisations(reference, tmp_path, capsys, case):
    change, message = DAMAGES[case]
    out = tmp_path / "out"
    shutil.copytree(reference, out)
    table = out / "intensity_measures.csv"
    rows = list(csv.reader(io.StringIO(table.read_text())))
    _realisation_rows(change)(rows)
    text = io.StringIO()
    csv.writer(text, lineterminator="\n").writerows(rows)
    table.write_text(text.getvalue())
    before = (out / "intensity_statistics.csv").read_bytes()
    capsys.readouterr()
    assert cli.main(["validate", str(out)]) == 1
    err = capsys.readouterr().err
    assert err.startswith("brantle: error: ") and message in err and err.count("\n") == 1, err
    assert (out / "intensity_statistics.csv").read_bytes() == before
    assert not (out / "validation").exists()
