"""Atomic writes: a file is whole under its name or not there at all."""

from __future__ import annotations

from pathlib import Path

import pytest

from brantle import _files


def test_data_reaches_disk_before_the_rename_and_the_folder_after(tmp_path, monkeypatch):
    events = []
    real_fsync, real_replace = _files._fsync, _files.os.replace

    def fsync(path: Path) -> None:
        events.append(("fsync", "folder" if path.is_dir() else "file"))
        real_fsync(path)

    def replace(source, target) -> None:
        events.append(("rename", Path(target).name))
        real_replace(source, target)

    monkeypatch.setattr(_files, "_fsync", fsync)
    monkeypatch.setattr(_files.os, "replace", replace)
    target = tmp_path / "table.csv"
    assert _files.atomic_write(target, lambda temporary: temporary.write_text("a,b\n")) == target
    assert events == [("fsync", "file"), ("rename", "table.csv"), ("fsync", "folder")]
    assert target.read_text() == "a,b\n"
    assert [p.name for p in tmp_path.iterdir()] == ["table.csv"]


@pytest.mark.parametrize("error", [OSError("disk full"), KeyboardInterrupt()])
def test_a_failed_fill_leaves_the_old_file_and_no_temporary(tmp_path, error):
    target = tmp_path / "records.nc"
    target.write_text("old")

    def fill(temporary: Path) -> None:
        temporary.write_text("half")
        raise error

    with pytest.raises(type(error)):
        _files.atomic_write(target, fill)
    assert target.read_text() == "old"
    assert [p.name for p in tmp_path.iterdir()] == ["records.nc"]


def test_a_missing_folder_is_said_of_the_file_asked_for(tmp_path):
    # The error named the temporary file beside it (".table.csv.<pid>.<hex>.tmp").
    target = tmp_path / "absent" / "table.csv"
    with pytest.raises(FileNotFoundError) as raised:
        _files.atomic_write(target, lambda temporary: temporary.write_text("a,b\n"))
    assert raised.value.filename == str(target)
    assert not (tmp_path / "absent").exists()


def test_remove_temporaries_keeps_whole_files(tmp_path):
    whole = ["records.nc", ".hidden", "batch.tmp"]
    for name in whole + [_files.temporary_beside(tmp_path / "records.nc").name]:
        (tmp_path / name).write_text("x")
    _files.remove_temporaries(tmp_path)
    _files.remove_temporaries(tmp_path / "absent")  # no folder: nothing to do
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(whole)


def _figure(folder: Path) -> None:
    from matplotlib.figure import Figure

    from brantle.plots import save_figure

    save_figure(folder / "figure.png", Figure())


def _maps(folder: Path) -> None:
    from brantle.maps import write_intensity_maps, write_stations_geojson
    from test_maps import grid, table

    lon, lat = grid(4)
    write_intensity_maps(folder, table(16), lon, lat)
    write_stations_geojson(folder / "stations.geojson", table(16), lon, lat)


def _validation(folder: Path) -> None:
    from brantle.validation import validate
    from test_validation import RUPTURE, distance_rows, intensity_rows

    validate(folder, intensity_rows(4), RUPTURE, distance_rows([3.0, 9.0, 30.0, 90.0]))


@pytest.mark.parametrize("write", [_figure, _maps, _validation], ids=["figure", "maps", "validation"])
def test_every_product_is_renamed_into_place(tmp_path, monkeypatch, write):
    # Figures, maps, GeoJSON and the validation folder are written like the records: a reader
    # never sees half a file under its final name.
    renamed = []
    real_replace = _files.os.replace

    def replace(source, target) -> None:
        renamed.append(Path(target).name)
        real_replace(source, target)

    monkeypatch.setattr(_files.os, "replace", replace)
    write(tmp_path)
    written = sorted(p.name for p in tmp_path.iterdir())
    assert written and written == sorted(renamed)
