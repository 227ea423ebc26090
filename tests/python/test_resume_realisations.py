"""Resuming a run interrupted before records.nc was combined (only its batch files on disk)
with another number of realisations: refused before anything is simulated, in one line naming
the count found and the count asked, as a resume into records.nc is; valid resumes, station
names holding the '#' of record names among them, go on as before."""

from __future__ import annotations

import dataclasses

import numpy as np
import pytest
import xarray as xr

from brantle import cli
from brantle.model import derive_realisation_seed
from brantle.run import run_scenario
from brantle.scenario import load_scenario
from scenario_copies import small_scenario, station_lines

MIMIC_SEED = 987654321
#: Station lists. 'plain': 'A#1' reads as realisation 1 of 'A'. 'mimic': two stations of one
#: realisation named and seeded exactly as realisations 0 and 1 of a station 'A' would be, so a
#: batch of them is, name for name and seed for seed, a batch of two realisations of 'A'.
#: 'named': as 'mimic' by name only, and 'A' is on the list too.
STATIONS = {
    "plain": (["A", "A#1", "C"], {}),
    "named": (["A#0", "A#1", "A"], {}),
    "mimic": (["A#0", "A#1", "C"], {"A#0": MIMIC_SEED, "A#1": derive_realisation_seed(MIMIC_SEED, 1)}),
}


@pytest.fixture(scope="module")
def scenario_files(tmp_path_factory):
    files = {}
    for key, (names, seeds) in STATIONS.items():
        toml = small_scenario(tmp_path_factory.mktemp(key) / "s", names, duration_s=2.0)
        (toml.parent / "stations.csv").write_text(station_lines(names, seeds))
        files[key] = toml
    return files


def _scenario(scenario_files, stations, realisations):
    return dataclasses.replace(load_scenario(scenario_files[stations]), realisations=realisations)


def _interrupted(scenario, out):
    """Run ``scenario`` in batches of two stations, stopped as Ctrl-C stops it once the first
    batch is written; the number of records written."""
    seen = []

    def stop(records):
        seen.append(records)
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        run_scenario(scenario, out, threads=1, batch_size=2, plots=False, intensity=False, progress=stop)
    assert not (out / "records.nc").exists() and [p.name for p in (out / "batches").iterdir()] == ["batch-000001.nc"]
    return seen[0]


def _contents(out):
    return {p.relative_to(out): p.read_bytes() for p in sorted(out.rglob("*")) if p.is_file()}


@pytest.mark.parametrize("stations, first, then", [
    ("plain", 1, 2),  # records named 'A', 'A#1' where 'A#0', 'A#1', 'A#1#0', ... are asked
    ("plain", 1, 3),
    ("plain", 3, 2),
    ("plain", 2, 3),  # every name found is asked for too: realisation 2 of each is missing
    ("plain", 2, 1),
    ("mimic", 1, 2),  # the batch reads as 2 realisations of 'A', which the list lacks
    ("mimic", 1, 3),
    ("named", 1, 2),  # named as realisations of 'A', seeded otherwise: not taken for them
])
def test_resume_over_batches_of_another_count_is_refused(scenario_files, tmp_path, capsys, stations, first, then):
    out = tmp_path / "out"
    _interrupted(_scenario(scenario_files, stations, first), out)
    before = _contents(out)
    code = cli.main(["run", str(scenario_files[stations]), "--out", str(out), "--no-progress", "--no-plots",
                     "--resume", "--realisations", str(then)])
    assert code == 1
    assert capsys.readouterr().err == (
        f"brantle: error: {out / 'batches' / 'batch-000001.nc'}: holds {first} realisation{'s' if first > 1 else ''} "
        f"per station, this run asks for {then}; run with realisations = {first}, choose another output folder, or "
        "start again with --overwrite\n")
    assert _contents(out) == before  # nothing simulated, written or removed


@pytest.mark.parametrize("stations, realisations", [
    ("plain", 1),
    ("plain", 2),
    ("mimic", 1),  # stations whose batch looks like realisations, resumed as what they are
    ("mimic", 2),
])
def test_resume_over_batches_of_the_same_count_goes_on(scenario_files, tmp_path, stations, realisations):
    scenario = _scenario(scenario_files, stations, realisations)
    reference = run_scenario(scenario, tmp_path / "reference", threads=1, plots=False, intensity=False)
    written = _interrupted(scenario, tmp_path / "out")
    result = run_scenario(scenario, tmp_path / "out", threads=1, plots=False, intensity=False, resume=True)
    assert (written, result.resumed, result.simulated) == (2 * realisations, 2 * realisations, realisations)
    with xr.open_dataset(result.records_file) as ds, xr.open_dataset(reference.records_file) as ref:
        assert [str(s) for s in ds.station.values] == STATIONS[stations][0]
        assert np.array_equal(ds.acceleration.values, ref.acceleration.values)
        if realisations > 1:
            assert np.array_equal(ds.seed.values, ref.seed.values)
