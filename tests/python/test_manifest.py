"""Output folders hold other files too: a run deletes or overwrites only what brantle wrote
there (its manifest says which), never follows a link out of the folder, recognises the
records of a folder older than manifests by their attributes, and says once what it left
alone."""

from __future__ import annotations

import dataclasses
import json
import os
from pathlib import Path

import pytest

from brantle import cli
from brantle.errors import OutputError
from brantle.manifest import LOCK_FILE, MANIFEST_FILE
from brantle.run import run_scenario
from brantle.scenario import load_scenario
from scenario_copies import small_scenario

pytest.importorskip("brantle.obspy_io")

NAMES = ["A", "B", "C"]


@pytest.fixture(scope="module")
def scenario(tmp_path_factory):
    return load_scenario(small_scenario(tmp_path_factory.mktemp("s") / "s", NAMES, duration_s=2.0))


def quick(scenario, out, **options):
    return run_scenario(scenario, out, threads=2, intensity=False, plots=False, **options)


def files(folder: Path) -> dict[str, bytes]:
    """Every file under ``folder`` (links as their targets' names) and its content."""
    found = {}
    for path in sorted(folder.rglob("*")):
        key = str(path.relative_to(folder))
        if path.is_symlink():
            found[key] = f"-> {os.readlink(path)}".encode()
        elif path.is_file():
            found[key] = path.read_bytes()
    return found


def manifest(folder: Path) -> list[str]:
    return json.loads((folder / MANIFEST_FILE).read_text())["files"]


# ------------------------------------------------------------------------------ foreign files


FOREIGN = {"notes.txt": b"mine", "mseed/old.mseed": b"not brantle's", "mseed/stations.xml.bak": b"x",
           "sac/readme.sac": b"x", "batches/batch-000001.nc": b"not a records file"}


def test_foreign_files_are_left_alone_and_named_once(scenario, tmp_path):
    out = tmp_path / "out"
    for name, content in FOREIGN.items():
        (out / name).parent.mkdir(parents=True, exist_ok=True)
        (out / name).write_bytes(content)

    result = quick(scenario, out, formats=("netcdf", "mseed", "sac"))
    assert [n for n in result.notes if "brantle did not write" in n] == [
        f"left alone 5 files (batches/batch-000001.nc, mseed/old.mseed, mseed/stations.xml.bak and 2 more) in {out}, "
        "which brantle did not write"]
    written = sorted(str(p.relative_to(out)) for p in result.files)
    assert set(written) <= set(manifest(out)) and "records.nc" in manifest(out)
    # The foreign batch-named file is neither read as records nor overwritten: batches go after it.
    assert {name: files(out)[name] for name in FOREIGN} == FOREIGN

    # Starting again removes exactly what brantle wrote.
    again = quick(scenario, out, overwrite=True, formats=("netcdf",))
    assert set(files(out)) == set(FOREIGN) | {"records.nc", MANIFEST_FILE, LOCK_FILE}
    assert manifest(out) == ["records.nc"]
    assert again.stations == 3


@pytest.mark.parametrize(
    "name, formats",
    [("records.nc", ("netcdf",)), ("mseed/XX.A.mseed", ("netcdf", "mseed")), ("sac/stations.xml", ("netcdf", "sac")),
     ("intensity_measures.csv", ("netcdf",)), ("validation/report.html", ("netcdf",)),
     ("maps/stations.geojson", ("netcdf",))],
    ids=["records", "stream", "inventory", "table", "validation", "maps"],
)
def test_a_foreign_file_in_the_way_is_refused_before_anything_is_written(scenario, tmp_path, name, formats):
    out = tmp_path / "out"
    (out / name).parent.mkdir(parents=True, exist_ok=True)
    (out / name).write_bytes(b"the user's")
    before = files(out)
    with pytest.raises(OutputError) as raised:
        run_scenario(scenario, out, threads=2, plots=False, formats=formats, validate=True, maps=True)
    assert str(raised.value) == (f"{out}: 1 file ({name}) brantle did not write would be overwritten by this run; "
                                 "move them away, or choose another output folder")
    assert files(out) == before


def test_a_folder_older_than_manifests(scenario, tmp_path):
    """Its records are recognised by their attributes (resumed, or removed to start again);
    every other file there is left alone."""
    out = tmp_path / "out"
    quick(dataclasses.replace(scenario, stations=scenario.stations[:2]), out)
    (out / MANIFEST_FILE).unlink()
    (out / "records.png").write_bytes(b"a figure of an older brantle, or the user's")

    resumed = quick(scenario, out, resume=True)
    assert (resumed.resumed, resumed.simulated) == (2, 1)
    assert manifest(out) == ["records.nc"]

    (out / MANIFEST_FILE).unlink()
    quick(scenario, out, overwrite=True)
    assert (out / "records.png").read_bytes() == b"a figure of an older brantle, or the user's"

    # A records.nc without brantle's attributes is not taken for brantle's.
    (out / MANIFEST_FILE).unlink()
    import netCDF4

    (out / "records.nc").unlink()
    with netCDF4.Dataset(out / "records.nc", "w") as ds:
        ds.title = "someone else's"
    with pytest.raises(OutputError, match=r"1 file \(records\.nc\) brantle did not write would be overwritten"):
        quick(scenario, out, overwrite=True)


@pytest.mark.parametrize("text", ["{not json", json.dumps({"format": "other", "files": []}),
                                  json.dumps({"format": "brantle output manifest", "version": 1,
                                              "files": ["../../etc/passwd"]}),
                                  json.dumps({"format": "brantle output manifest", "version": True, "files": []})],
                         ids=["not-json", "other-format", "outside", "version-true"])
def test_a_manifest_that_is_not_one_is_refused(scenario, tmp_path, text):
    out = tmp_path / "out"
    out.mkdir()
    (out / MANIFEST_FILE).write_text(text)
    with pytest.raises(OutputError, match=f"{MANIFEST_FILE}: not a .*brantle manifest"):
        quick(scenario, out)
    assert (out / MANIFEST_FILE).read_text() == text


def test_a_manifest_of_a_newer_brantle_says_so(scenario, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    text = json.dumps({"format": "brantle output manifest", "version": 2, "files": [], "owners": {}})
    (out / MANIFEST_FILE).write_text(text)
    with pytest.raises(OutputError, match=r"written by a newer brantle \(manifest version 2; this one reads version 1\)"):
        quick(scenario, out)
    assert (out / MANIFEST_FILE).read_text() == text


# ------------------------------------------------------------------------------ links


@pytest.mark.parametrize("name", ["batches", "mseed", "sac", "validation", "maps", LOCK_FILE, MANIFEST_FILE])
def test_links_out_of_the_folder_are_refused(scenario, tmp_path, name):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "XX.A.mseed").write_bytes(b"precious")
    out = tmp_path / "out"
    out.mkdir()
    target = elsewhere / "lock" if name == LOCK_FILE else elsewhere
    (out / name).symlink_to(target)
    with pytest.raises(OutputError) as raised:
        quick(scenario, out, formats=("netcdf", "mseed", "sac"))
    assert str(raised.value).startswith(f"{out / name}: is a symbolic link; brantle writes only inside the output "
                                        "folder and does not follow links out of it")
    assert files(elsewhere) == {"XX.A.mseed": b"precious"}
    assert files(out) == {name: f"-> {target}".encode()}


def test_the_output_folder_may_itself_be_a_link(scenario, tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "out").symlink_to(tmp_path / "real")
    quick(scenario, tmp_path / "out")
    assert (tmp_path / "real" / "records.nc").is_file()


# ------------------------------------------------------------------------------ the command


def test_out_naming_a_file(scenario, tmp_path, capsys):
    (tmp_path / "a_file").write_text("x")
    assert cli.main(["run", str(scenario.file), "--out", str(tmp_path / "a_file"), "--no-progress"]) == 1
    assert capsys.readouterr().err == (f"brantle: error: {tmp_path / 'a_file'}: is a file, not a folder; choose "
                                       "another output folder\n")
    assert (tmp_path / "a_file").read_text() == "x"


def test_the_command_says_what_it_left_alone(scenario, tmp_path, capsys):
    out = tmp_path / "out"
    out.mkdir()
    (out / "notes.txt").write_text("mine")
    assert cli.main(["run", str(scenario.file), "--out", str(out), "--no-progress", "--no-plots",
                     "--no-intensity"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines.count(f"note: left alone 1 file (notes.txt) in {out}, which brantle did not write") == 1


def test_study_products_are_entered_and_removed_with_the_run(scenario, tmp_path):
    out = tmp_path / "out"
    (out / "validation").mkdir(parents=True)
    (out / "validation" / "my_notes.txt").write_bytes(b"mine")
    result = run_scenario(scenario, out, threads=2, plots=True, validate=True, maps=True)
    study = sorted(str(p.relative_to(out)) for p in result.files if p.parent.name in ("validation", "maps"))
    assert study and set(study) <= set(manifest(out))

    quick(scenario, out, overwrite=True)
    assert files(out)["validation/my_notes.txt"] == b"mine"
    assert not [name for name in files(out) if name.startswith("maps")]
    assert [name for name in files(out) if name.startswith("validation")] == ["validation/my_notes.txt"]
