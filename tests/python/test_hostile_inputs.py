"""Broken and hostile inputs to the readers, the merge and the validation: each is refused in
one line naming the file (line and field where there is one) with exit status 1, nothing hangs,
nothing on disk is lost, and what a killed writer left is cleaned up. Also a minimal install
(no matplotlib, no scipy) and the README's seed recipe."""

from __future__ import annotations

import hashlib
import os
import re
import shutil
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

import brantle
from brantle.cli import main
from brantle.sources.fsp import read_fsp
from scenario_copies import edit, small_scenario
from timeouts import timeout_s

DATA = Path(__file__).parent / "data"
CRUST = brantle.load_example().velocity_model
OAXACA = DATA / "s1999OAXACA01HERN.fsp"
README = Path(__file__).parents[2] / "README.md"


def one_line_error(capsys, status: int) -> str:
    err = capsys.readouterr().err
    assert status == 1, err
    assert err.startswith("brantle: error: ") and err.count("\n") == 1 and "Traceback" not in err, err
    return err


def changed_copy(source: Path, folder: Path, old: str, new: str, name: str | None = None) -> Path:
    text = source.read_text()
    assert old in text, old
    out = folder / (name or source.name)
    out.write_text(text.replace(old, new, 1))
    return out


# ---------------------------------------------------------------------------------------------
# Slip-model files


def srf_without_header(folder: Path, area: str = "4.0e10") -> Path:
    """plane_2x2_v1.srf without its PLANE header (the subfault size then comes from AREA)."""
    lines = (DATA / "plane_2x2_v1.srf").read_text().splitlines()
    text = "\n".join([lines[0]] + lines[4:]) + "\n"
    out = folder / "plane.srf"
    out.write_text(text.replace("4.0e10", area))
    return out


FSP_REFUSED = [
    # (what, old, new, the message's file position and words)
    ("latitude out of range", "15.8963", "95.8963", "line 53, LAT: expected a latitude from -90 to 90"),
    ("subfault length zero", "Dx  =  7.50", "Dx  =  0", "line 14, Dx: expected a subfault length above 0"),
    ("huge slip", "0.2941", "1e300", "line 52, SLIP: expected a slip from 0 to 1000 m, got 1e+300"),
    ("huge rake", "Mech : STRK", "Mech : STRK", None),  # placeholder replaced below
    ("unknown slip unit", "SLIP in m", "SLIP in cn", "line 43, SLIP: unknown unit 'cn'"),
    ("two slip units", "slip in each TW in m", "SLIP in cm", "line 44, SLIP: declared in cm here but in m on line 43"),
    ("control character in the tag", "EventTAG: s1999", "EventTAG: s1999\x1b[2J", "line 4, EventTAG: expected printable"),
    ("bidi character in the tag", "EventTAG: s1999", "EventTAG: s1999\u202e", "U+202E"),
]


def huge_rake(path: Path) -> Path:
    # The rake of the first data row (the seventh value) made 1e300.
    lines = path.read_text().splitlines()
    cells = lines[51].split()
    cells[6] = "1e300"
    lines[51] = "  " + "  ".join(cells)
    path.write_text("\n".join(lines) + "\n")
    return path


@pytest.mark.parametrize("what, old, new, message", FSP_REFUSED, ids=[c[0] for c in FSP_REFUSED])
def test_broken_fsp_files_are_refused_in_one_line(tmp_path, capsys, what, old, new, message):
    bad = changed_copy(OAXACA, tmp_path, old, new)
    if what == "huge rake":
        bad, message = huge_rake(bad), "line 52, RAKE: expected a rake from -360 to 360 degrees, got 1e+300"
    status = main(["new", str(tmp_path / "s"), "--from", str(bad)])
    err = one_line_error(capsys, status)
    assert f"{bad}, " in err and message in err, err
    assert not (tmp_path / "s").exists()


def test_huge_values_raise_no_warnings(tmp_path):
    bad = changed_copy(OAXACA, tmp_path, "0.2941", "1e300")
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # an overflow warning would escape to the user's terminal
        with pytest.raises(brantle.errors.SourceFileError, match="SLIP"):
            read_fsp(bad, CRUST)


@pytest.mark.parametrize("unit, factor", [("m", 1.0), ("cm", 0.01), ("mm", 0.001)])
def test_a_declared_slip_unit_is_honoured(tmp_path, unit, factor):
    given = read_fsp(OAXACA, CRUST).segments[0].slip
    path = changed_copy(OAXACA, tmp_path, "SLIP in m", f"SLIP in {unit}")
    np.testing.assert_allclose(read_fsp(path, CRUST).segments[0].slip, given * factor, rtol=1e-6)


def test_a_one_megabyte_header_line_is_read(tmp_path):
    # The key/value pattern once backtracked over every letter of a line without "=": hours for
    # a megabyte. Read in a child process so that a regression fails on the guard, not hangs.
    path = changed_copy(OAXACA, tmp_path, "% SOURCE MODEL PARAMETERS", "% " + "A" * (1 << 20))
    code = f"import brantle; from brantle.sources.fsp import read_fsp; read_fsp({str(path)!r}, brantle.load_example().velocity_model)"
    subprocess.run([sys.executable, "-c", code], check=True, timeout=timeout_s(60))


@pytest.mark.parametrize("case, message", [
    ("negative AREA", "line 3, AREA: expected an area above 0"),
    ("AREA zero on one point", "line 6, AREA: expected an area above 0"),
    ("AREA in km²", "line 3, AREA: 4 cm² gives subfaults of 2e-05 km but the points lie 2 km apart; AREA looks like km²"),
])
def test_broken_srf_files_are_refused_in_one_line(tmp_path, capsys, case, message):
    if case == "negative AREA":
        bad = srf_without_header(tmp_path, "-4.0e10")
    elif case == "AREA in km²":
        bad = srf_without_header(tmp_path, "4.0")
    else:
        bad = srf_without_header(tmp_path)
        lines = bad.read_text().splitlines()
        lines[5] = lines[5].replace("4.0e10", "0.0")  # the second point
        bad.write_text("\n".join(lines) + "\n")
    err = one_line_error(capsys, main(["new", str(tmp_path / "s"), "--from", str(bad)]))
    assert f"{bad}, {message}" in err, err


# ---------------------------------------------------------------------------------------------
# Files that are no regular files


@pytest.fixture
def specials(tmp_path):
    fifo = tmp_path / "fifo.csv"
    os.mkfifo(fifo)
    (tmp_path / "folder.csv").mkdir()
    return {"/dev/zero": ("/dev/zero", "a character device"), "FIFO": (str(fifo), "a FIFO"),
            "folder": (str(tmp_path / "folder.csv"), "a folder")}


def brantle_cli(*args: str) -> subprocess.CompletedProcess:
    """The command in a child process: a FIFO that blocked would fail the guard, not hang."""
    return subprocess.run([sys.executable, "-m", "brantle", *args], capture_output=True, text=True,
                          timeout=timeout_s(60))


@pytest.mark.parametrize("kind", ["/dev/zero", "FIFO", "folder"])
def test_special_files_are_refused_at_once_and_named_for_what_they_are(tmp_path, specials, kind):
    path, said = specials[kind]
    scenario = small_scenario(tmp_path / "scenario", ["A", "B"])
    slip_as = changed_copy(scenario, scenario.parent, 'slip = "segment_south/slip_cm.csv"',
                           f'slip = {os.path.relpath(path, scenario.parent)!r}', "slip_as.toml")
    for args in (["new", str(tmp_path / "n"), "--from", path], ["info", path], ["info", str(slip_as)],
                 ["info", str(scenario), "--stations", path]):
        done = brantle_cli(*args)
        assert done.returncode == 1 and done.stderr.count("\n") == 1 and said in done.stderr, (args, done.stderr)
        assert "not found" not in done.stderr
    assert not (tmp_path / "n").exists()


def test_a_file_that_is_no_table_is_not_shown(tmp_path, capsys):
    scenario = small_scenario(tmp_path / "scenario", ["A", "B"])
    (scenario.parent / "secret.csv").write_text("root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin\n")
    for old, new in (('slip = "segment_south/slip_cm.csv"', 'slip = "secret.csv"'),
                     ('file = "velocity_model.csv"', 'file = "secret.csv"')):
        bad = changed_copy(scenario, scenario.parent, old, new, "bad.toml")
        err = one_line_error(capsys, main(["info", str(bad)]))
        assert "x:0:0" not in err and "daemon" not in err and "secret.csv" in err, err


# ---------------------------------------------------------------------------------------------
# Range checks in the order of likely cause


def test_a_crust_in_metres_per_second_is_blamed_before_the_magnitude(tmp_path, capsys):
    scenario = small_scenario(tmp_path / "scenario", ["A", "B"])
    crust = scenario.parent / "velocity_model.csv"
    lines = crust.read_text().splitlines()
    header = next(k for k, line in enumerate(lines) if line and not line.startswith("#"))
    for k in range(header + 1, len(lines)):
        if lines[k] and not lines[k].startswith("#"):
            cells = lines[k].split(",")
            cells[1], cells[2] = (str(float(c) * 1000) for c in cells[1:3])
            lines[k] = ",".join(cells)
    crust.write_text("\n".join(lines) + "\n")
    edit(scenario, "vs_moho_km_s = 4.3", "vs_moho_km_s = 4300.0")
    err = one_line_error(capsys, main(["info", str(scenario)]))
    assert "[velocity_model]: vp_km_s reaches" in err and "looks like m/s" in err and "slip in" not in err, err
    err = one_line_error(capsys, main(["new", str(tmp_path / "n"), "--from", str(OAXACA), "--crust", str(crust),
                                       "--vs-moho", "4300"]))
    assert f"{crust}: vp_km_s reaches" in err, err


# ---------------------------------------------------------------------------------------------
# brantle merge --lf x.npz


@pytest.fixture
def run_folder(tmp_path):
    from brantle.output import write_records
    from brantle.stations import StationTable

    names = ["A", "B"]
    table = StationTable(name=np.array(names, dtype=object), latitude_deg=np.array([35.7, 35.8]),
                         longitude_deg=np.array([-120.1, -120.2]), distance_km=np.array([5.0, 10.0]),
                         kappa_s=np.full(2, 0.04), q_frequency_exponent=np.full(2, 0.6),
                         seed=np.array([1, 2], dtype=np.uint64))
    out = tmp_path / "out"
    out.mkdir()
    write_records(out / "records.nc", table, np.zeros((3, 2, 1000), np.float32), {"dt_s": 0.01})
    return out


def lf_arrays(**changes):
    arrays = {"data": np.zeros((3, 2, 250)), "dt_s": np.float64(0.05), "stations": np.array(["A", "B"]),
              "units": np.array("cm/s^2")}
    arrays.update(changes)
    return arrays


MERGE_REFUSED = [
    ("dt_s an array", lf_arrays(dt_s=np.array([0.05, 0.05])), "dt_s: expected one real number"),
    ("dt_s a string", lf_arrays(dt_s=np.array("0.05")), "dt_s: expected one real number"),
    ("dt_s tiny", lf_arrays(dt_s=np.float64(1e-300)), "dt_s: expected a sampling interval from 0.0001 to 100 s"),
    ("huge data", lf_arrays(data=np.full((3, 2, 250), 1e300)), "is beyond any ground motion"),
    ("complex data", lf_arrays(data=np.zeros((3, 2, 250), complex)), "data: expected real numbers, got samples complex"),
    ("duplicate station", lf_arrays(stations=np.array(["A", "A"])), "stations: 'A' appears twice"),
    ("stations as numbers", lf_arrays(stations=np.array([1.0, 2.0])), "stations: expected a one-dimensional array of text"),
    ("empty file", None, "not a readable .npz file"),
    ("truncated file", "truncated", "not a readable .npz file"),
]


@pytest.mark.parametrize("case, arrays, message", MERGE_REFUSED, ids=[c[0] for c in MERGE_REFUSED])
def test_broken_low_frequency_npz_is_refused_in_one_line(run_folder, capsys, case, arrays, message):
    lf = run_folder.parent / "lf.npz"
    if arrays is None:
        lf.write_bytes(b"")
    elif arrays == "truncated":
        np.savez_compressed(lf, **lf_arrays(data=np.random.default_rng(1).normal(size=(3, 2, 250))))
        lf.write_bytes(lf.read_bytes()[:300])
    else:
        np.savez(lf, **arrays)
    before = sorted(p.name for p in run_folder.iterdir())
    err = one_line_error(capsys, main(["merge", str(run_folder), "--lf", str(lf), "--no-plots", "--no-intensity"]))
    assert str(lf) in err and message in err, err
    assert sorted(p.name for p in run_folder.iterdir()) == before


def test_short_low_frequency_records_are_merged_with_a_note(run_folder, capsys):
    lf = run_folder.parent / "lf.npz"
    np.savez(lf, **lf_arrays(data=np.zeros((3, 2, 100))))  # 5 s of the 10 s records
    assert main(["merge", str(run_folder), "--lf", str(lf), "--no-plots", "--no-intensity"]) == 0
    assert "the low-frequency records end 5 s after the origin, before the high-frequency ones (10 s)" in \
        capsys.readouterr().out


def test_a_killed_merge_leaves_no_temporary_behind(run_folder):
    killed = run_folder / ".broadband.nc.4242.0badc0de.tmp"
    mine = run_folder / ".notes.tmp"  # a user's own file is no temporary of brantle's
    killed.write_bytes(b"half")
    mine.write_text("keep")
    lf = run_folder.parent / "lf.npz"
    np.savez(lf, **lf_arrays())
    assert main(["merge", str(run_folder), "--lf", str(lf), "--no-plots", "--no-intensity"]) == 0
    assert not killed.exists() and mine.read_text() == "keep" and (run_folder / "broadband.nc").is_file()


# ---------------------------------------------------------------------------------------------
# brantle validate


@pytest.fixture(scope="module")
def validated(tmp_path_factory):
    """A finished run of four stations with its validation, and a copy of its validation.csv."""
    folder = tmp_path_factory.mktemp("validated")
    scenario = small_scenario(folder / "scenario", ["S0", "S1", "S2", "S3"], duration_s=8.0)
    out = folder / "out"
    assert main(["run", str(scenario), "--out", str(out), "--no-plots", "--no-progress", "--threads", "2"]) == 0
    return out, (out / "validation" / "validation.csv").read_bytes()


def test_validate_reproduces_the_runs_validation_table(validated, tmp_path):
    out, table = validated
    copy = tmp_path / "out"
    shutil.copytree(out, copy)
    report = (copy / "validation" / "report.html").read_bytes()
    killed = copy / "validation" / ".validation.csv.4242.0badc0de.tmp"
    killed.write_bytes(b"half")
    assert main(["validate", str(copy)]) == 0
    assert (copy / "validation" / "validation.csv").read_bytes() == table
    assert (copy / "validation" / "report.html").read_bytes() == report  # the run's from its batches' receipts
    assert not killed.exists()


def _damaged(path: Path, case: str) -> None:
    lines = path.read_text().splitlines()
    header = lines[0].split(",")
    if case == "truncated":
        lines[-1] = lines[-1][: len(lines[-1]) // 2]
    else:
        column, value = {"banana": ("rrup_km", "banana"), "huge vs30": ("vs30_m_s", "1e300")}[case]
        cells = lines[2].split(",")
        cells[header.index(column)] = value
        lines[2] = ",".join(cells)
    path.write_text("\n".join(lines) + "\n")


@pytest.mark.parametrize("case, message", [
    ("truncated", "line 5: holds"),
    ("banana", "line 3, rrup_km: expected a number, got 'banana'"),
    ("huge vs30", "line 3, vs30_m_s: expected a Vs30 from 50 to 5000 m/s"),
])
def test_validate_refuses_a_damaged_intensity_table(validated, tmp_path, capsys, case, message):
    out, table = validated
    copy = tmp_path / "out"
    shutil.copytree(out, copy)
    before = {p: p.read_bytes() for p in copy.rglob("*") if p.is_file()}
    _damaged(copy / "intensity_measures.csv", case)
    err = one_line_error(capsys, main(["validate", str(copy)]))
    assert f"{copy / 'intensity_measures.csv'}, {message}" in err, err
    assert (copy / "validation" / "validation.csv").read_bytes() == table
    assert {p for p in copy.rglob("*") if p.is_file()} == set(before)


# ---------------------------------------------------------------------------------------------
# A minimal install: numpy and the io extras only

BLOCKER = """
import sys
from importlib.abc import MetaPathFinder

class Missing(MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in {blocked!r}:
            raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
        return None

sys.meta_path.insert(0, Missing())
from brantle.cli import main
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.parametrize("blocked, notes", [
    (("matplotlib", "scipy", "pygmm"), ["no validation: pygmm is not installed", "no maps: matplotlib is not installed",
                                        "no figures: matplotlib is not installed"]),
    (("matplotlib",), ["no validation: matplotlib is not installed", "no maps: matplotlib is not installed",
                       "no figures: matplotlib is not installed"]),
    (("pygmm",), ["no validation: pygmm is not installed"]),  # the validation extra alone missing
])
def test_a_run_without_the_optional_extras_runs_and_says_what_it_skipped(tmp_path, blocked, notes):
    """The intensity measures need nothing optional; whatever else is missing is left out and
    named, and the rest of the run is written."""
    scenario = small_scenario(tmp_path / "scenario", ["A", "B"], duration_s=4.0)
    out = tmp_path / "out"
    done = subprocess.run([sys.executable, "-c", BLOCKER.format(blocked=set(blocked)), "run", str(scenario),
                           "--out", str(out), "--no-progress", "--threads", "1"],
                          capture_output=True, text=True, timeout=timeout_s(300))
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr
    said = done.stdout + done.stderr
    for note in notes:
        assert note in said, said
    assert (out / "records.nc").is_file() and (out / "intensity_measures.csv").is_file()
    assert (out / "psa.png").is_file() == ("matplotlib" not in blocked)


def test_a_generated_rupture_without_scipy_says_what_to_install(tmp_path):
    folder = tmp_path / "new"
    done = subprocess.run([sys.executable, "-c", BLOCKER.format(blocked={"scipy"}), "new", str(folder),
                           "--magnitude", "6.5", "--mechanism", "0", "90", "180", "--hypocentre", "35", "-120", "8"],
                          capture_output=True, text=True, timeout=timeout_s(300))
    assert done.returncode == 1
    assert done.stderr.strip() == ("brantle: error: brantle new needs scipy for this source, which is not installed "
                                   "(pip install 'brantle[sources]'); nothing was written")
    assert not folder.exists()


@pytest.mark.parametrize("blocked", ["scipy", "xarray"])
def test_a_merge_without_its_extras_says_what_to_install(run_folder, tmp_path, blocked):
    done = subprocess.run([sys.executable, "-c", BLOCKER.format(blocked={blocked}), "merge", str(run_folder),
                           "--lf", str(run_folder / "records.nc")],
                          capture_output=True, text=True, timeout=timeout_s(300))
    assert done.returncode == 1
    assert done.stderr.strip() == (f"brantle: error: brantle merge needs {blocked}, which is not installed "
                                   "(pip install 'brantle[broadband]')")


# ---------------------------------------------------------------------------------------------
# The README's seed recipe


def test_the_readmes_seed_recipe_reproduces_the_seeds():
    text = " ".join(README.read_text().split())
    assert "hashlib.blake2b(message, digest_size=8)" in text and "brantle.derive_realisation_seed(seed, r)" in text
    assert re.search(r"scenario seed \(8 bytes, little-endian\) followed by the name in UTF-8", text)
    assert re.search(r"station seed \(8 bytes, little-endian\), the ASCII text `realisation` and r \(8 bytes, "
                     r"little-endian\)", text)

    def recipe(message: bytes) -> int:
        return int.from_bytes(hashlib.blake2b(message, digest_size=8).digest(), "little")

    scenario_seed, name, station_seed, r = 20240601, "PKA", 14086536477059537202, 3
    assert brantle.derive_station_seed(scenario_seed, name) == recipe(scenario_seed.to_bytes(8, "little") + name.encode())
    assert brantle.derive_realisation_seed(station_seed, r) == recipe(
        station_seed.to_bytes(8, "little") + b"realisation" + r.to_bytes(8, "little"))
