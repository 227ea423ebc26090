"""Runs into output folders: the records file's layout, batch files that are whole or absent
after an interrupted run, resuming to the same records as a run in one go, and the outputs a
resumed run refuses to mix with."""

from __future__ import annotations

import dataclasses
import re
from pathlib import Path

import numpy as np
import pytest
import xarray as xr

import brantle
from brantle import _files
from brantle.errors import OutputError, ScenarioError
from brantle.output import records_dataset, run_attributes
from brantle.run import run_scenario
from brantle.run_folder import OutputFolder
from brantle.scenario import load_scenario
from brantle.stations import station_table
from brantle.study import distance_coordinates
from scenario_copies import edit, small_scenario, station_lines

NAMES = [f"S{k:02d}" for k in range(9)]


@pytest.fixture(scope="module")
def scenario_file(tmp_path_factory):
    return small_scenario(tmp_path_factory.mktemp("scenario") / "small", NAMES)


@pytest.fixture(scope="module")
def one_go(scenario_file, tmp_path_factory):
    """A run in one go: the reference every other run must reproduce bit for bit."""
    out = tmp_path_factory.mktemp("one_go")
    result = run_scenario(load_scenario(scenario_file), out, threads=2, batch_size=4, intensity=False, plots=False)
    return result


def quick(scenario, out, **options):
    return run_scenario(scenario, out, threads=2, intensity=False, plots=False, **options)


def assert_same_records(path_a: Path, path_b: Path) -> None:
    with xr.open_dataset(path_a) as a, xr.open_dataset(path_b) as b:
        xr.testing.assert_identical(a, b)
        assert np.array_equal(a.acceleration.values.view(np.uint32), b.acceleration.values.view(np.uint32))


def leftovers(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.rglob("*") if p.name.endswith(".tmp"))


def stations_in_batches(folder: Path) -> int:
    total = 0
    for path in (folder / "batches").glob("batch-*.nc"):
        with xr.open_dataset(path) as batch:
            total += batch.sizes["station"]
    return total


def interrupt_after(batches: int):
    """A progress callback that presses Ctrl-C once ``batches`` batches are written."""
    seen = []

    def progress(n: int) -> None:
        seen.append(n)
        if len(seen) == batches:
            raise KeyboardInterrupt

    return progress


# ------------------------------------------------------------------------------ layout


def test_records_file_layout_and_values(scenario_file, one_go):
    scenario = load_scenario(scenario_file)
    simulator = brantle.build_simulator(scenario)
    expected = simulator.run_stations(**scenario.station_arrays())
    with xr.open_dataset(one_go.records_file) as ds:
        assert ds.acceleration.dims == ("component", "station", "time")
        assert list(ds.component.values) == ["090", "000", "UP"]
        assert list(ds.station.values) == NAMES
        assert ds.acceleration.attrs["units"] == "cm/s^2"
        assert ds.acceleration.dtype == np.float32
        assert ds.time.attrs["units"] == "s" and ds.time.values[1] == pytest.approx(0.01)
        assert ds.sizes["time"] == scenario.record_samples == 1000
        assert ds.attrs["scenario_hash"] == scenario.content_hash()
        assert ds.attrs["brantle_version"] == brantle.__version__
        assert ds.attrs["dt_s"] == 0.01
        assert ds.seed.dtype == np.uint64 and list(ds.seed.values) == [s.seed for s in scenario.stations]
        assert (ds.distance_km > 1).all() and (ds.distance_km < 80).all()
        # Written batch by batch and combined: the same as one batch of every station.
        assert np.array_equal(ds.acceleration.values, expected)
        # The in-memory Dataset is the file's.
        xr.testing.assert_identical(ds.load(), records_dataset(station_table(scenario), expected, run_attributes(scenario),
                                                               distance_coordinates(scenario)))
    folder = one_go.out_dir
    assert not (folder / "batches").exists()
    assert leftovers(folder) == []


@pytest.mark.parametrize("writer", ["combine", "blocks"])
def test_a_file_reopened_while_filled_holds_the_same_records(scenario_file, one_go, tmp_path, monkeypatch, writer):
    """The writer closes and reopens the file to bound the memory the library holds; with a
    budget of one byte it does so after every write, and the file must not notice."""
    from brantle import output

    monkeypatch.setattr(output, "_REOPEN_BYTES", 1)
    out = tmp_path / "out"
    if writer == "combine":
        result = run_scenario(load_scenario(scenario_file), out, threads=2, batch_size=4, intensity=False, plots=False)
        assert_same_records(result.records_file, one_go.records_file)
        return
    scenario = load_scenario(scenario_file)
    records = output.read_records(one_go.records_file)
    out.mkdir()
    path = output.write_records_blocks(out / "records.nc", station_table(scenario), run_attributes(scenario),
                                       [records[:, k : k + 2] for k in range(0, records.shape[1], 2)],
                                       distance_coordinates(scenario))
    assert_same_records(path, one_go.records_file)


# ------------------------------------------------------------------------------ interrupted and resumed


def test_interrupted_run_keeps_whole_batches_and_resumes_to_the_same_records(scenario_file, one_go, tmp_path):
    scenario = load_scenario(scenario_file)
    with pytest.raises(KeyboardInterrupt):
        quick(scenario, tmp_path, batch_size=2, progress=interrupt_after(2))
    assert leftovers(tmp_path) == []
    assert not (tmp_path / "records.nc").exists()
    batches = sorted((tmp_path / "batches").iterdir())
    assert len(batches) == 2
    reference = xr.open_dataset(one_go.records_file)
    for path in batches:  # each a whole file, its records those of the run in one go
        with xr.open_dataset(path) as batch:
            assert batch.sizes["station"] in (1, 2)  # 9 stations: the last batch holds one
            np.testing.assert_array_equal(batch.acceleration.values,
                                          reference.acceleration.sel(station=batch.station.values).values)
    reference.close()
    written = stations_in_batches(tmp_path)

    result = quick(scenario, tmp_path, resume=True, batch_size=3)
    assert (result.resumed, result.simulated) == (written, 9 - written)
    assert_same_records(result.records_file, one_go.records_file)
    assert not (tmp_path / "batches").exists() and leftovers(tmp_path) == []

    # Everything done: a second resume simulates nothing and leaves the records as they are.
    again = quick(scenario, tmp_path, resume=True)
    assert (again.resumed, again.simulated) == (9, 0)
    assert_same_records(again.records_file, one_go.records_file)


def test_interrupt_while_writing_leaves_no_partial_file(scenario_file, tmp_path, monkeypatch):
    """Ctrl-C after a batch file is written but before it is renamed: neither the temporary
    file nor the batch may stay."""
    real_fsync = _files._fsync
    calls = []

    def fsync_then_interrupt(path):
        real_fsync(path)
        if path.is_file() and ".nc." in path.name:  # not the folder, synced after each rename, nor the manifest
            calls.append(path)
        if len(calls) == 2:
            raise KeyboardInterrupt

    monkeypatch.setattr(_files, "_fsync", fsync_then_interrupt)
    with pytest.raises(KeyboardInterrupt):
        quick(load_scenario(scenario_file), tmp_path, batch_size=3)
    assert [p.name for p in (tmp_path / "batches").iterdir()] == ["batch-000001.nc"]
    assert leftovers(tmp_path) == []


def test_resume_removes_what_a_killed_run_left_mid_write(scenario_file, one_go, tmp_path):
    scenario = load_scenario(scenario_file)
    with pytest.raises(KeyboardInterrupt):
        quick(scenario, tmp_path, batch_size=4, progress=interrupt_after(1))
    # A run killed outright (no Ctrl-C handling) leaves its temporary file behind.
    stale = tmp_path / "batches" / ".batch-000002.nc.999.0badf00d.tmp"
    stale.write_bytes(b"half a file")
    written = stations_in_batches(tmp_path)
    result = quick(scenario, tmp_path, resume=True)
    assert result.resumed == written and not stale.exists()
    assert_same_records(result.records_file, one_go.records_file)


def test_resume_with_more_stations_simulates_only_the_new_ones(scenario_file, tmp_path):
    scenario = load_scenario(scenario_file)
    first = dataclasses.replace(scenario, stations=scenario.stations[:5])
    quick(first, tmp_path)
    result = quick(scenario, tmp_path, resume=True)
    assert (result.resumed, result.simulated) == (5, 4)
    with xr.open_dataset(result.records_file) as ds:
        assert list(ds.station.values) == NAMES


def edit_stress_drop(folder: Path) -> None:
    edit(folder / "scenario.toml", 'stress_drop_bars = "segment_north/stress_drop_bars.csv"', "stress_drop_bars = 40")


def edit_kappa(folder: Path) -> None:
    path = folder / "stations.csv"
    lines = path.read_text().splitlines()
    lines[3] = lines[3].replace(",,", ",0.07,")
    path.write_text("\n".join(lines) + "\n")


def drop_station(folder: Path) -> None:
    (folder / "stations.csv").write_text(station_lines(NAMES[:-1]))


REFUSED = [
    ("another-scenario", edit_stress_drop, {"resume": True},
     "holds records of another scenario (its parameters, grids or layers differ: scenario_hash"),
    ("station-changed", edit_kappa, {"resume": True},
     "station 'S02' was written with other values (kappa_s 0.04 then, 0.07 now)"),
    ("station-dropped", drop_station, {"resume": True},
     "holds records of stations the station list lacks ('S08'); resuming would drop them from records.nc"),
    ("no-resume", lambda folder: None, {}, "holds records of an earlier run (records.nc); add --resume"),
]


@pytest.mark.parametrize("change, options, message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refuses_to_mix_records(scenario_file, tmp_path, change, options, message):
    folder = tmp_path / "scenario"
    small_scenario(folder, NAMES)
    out = tmp_path / "out"
    quick(load_scenario(folder / "scenario.toml"), out)
    before = sorted(p.name for p in out.iterdir())
    change(folder)
    with pytest.raises(OutputError, match="^" + str(out).replace(".", r"\.")) as raised:
        quick(load_scenario(folder / "scenario.toml"), out, **options)
    assert message in str(raised.value)
    assert sorted(p.name for p in out.iterdir()) == before  # nothing touched


def test_refuses_another_package_version(scenario_file, tmp_path, monkeypatch):
    scenario = load_scenario(scenario_file)
    with pytest.raises(KeyboardInterrupt):
        quick(scenario, tmp_path, batch_size=4, progress=interrupt_after(1))
    monkeypatch.setattr("brantle.output.__version__", "99.0")  # what records files are stamped with
    with pytest.raises(OutputError, match=r"batch-000001\.nc: holds records of another brantle version"):
        quick(scenario, tmp_path, resume=True)


def test_overwrite_starts_again(scenario_file, one_go, tmp_path):
    scenario = load_scenario(scenario_file)
    with pytest.raises(KeyboardInterrupt):
        quick(dataclasses.replace(scenario, stations=scenario.stations[:4]), tmp_path, batch_size=1,
              progress=interrupt_after(2))
    result = quick(scenario, tmp_path, overwrite=True, batch_size=4)
    assert (result.resumed, result.simulated) == (0, 9)
    assert_same_records(result.records_file, one_go.records_file)


# A scenario built in Python skips the loader: what its stations hold is checked before a run.
STATIONS_REFUSED = [
    # Records are gathered by name: the second station silently got the first one's record.
    ("twins", {"name": "S00"}, ScenarioError,
     r"^stations 0 and 1 \(counting from 0\) are both named 'S00'; every station needs a name of its own$"),
    # The engine gave NaN records, written as if whole.
    ("nan", {"latitude_deg": float("nan")}, ValueError,
     "^latitude_deg of station 'S01' is nan; expected a latitude from -90 to 90 degrees$"),
    ("negative-seed", {"seed": -1}, ValueError, "^station_seed of station 'S01' is -1; expected an integer from 0 to "),
]


@pytest.mark.parametrize("change, error, message", [c[1:] for c in STATIONS_REFUSED], ids=[c[0] for c in STATIONS_REFUSED])
def test_stations_no_run_can_take_are_refused_before_anything_is_written(scenario_file, tmp_path, change, error,
                                                                          message):
    scenario = load_scenario(scenario_file)
    first, second, *rest = scenario.stations
    changed = dataclasses.replace(scenario, stations=(first, dataclasses.replace(second, **change), *rest))
    with pytest.raises(error, match=message):
        quick(changed, tmp_path / "out")
    assert not (tmp_path / "out").exists() or not any((tmp_path / "out").rglob("*.nc"))


@pytest.mark.parametrize("realisations", [0, -1, 2.5, True, "3", 100_001])
def test_realisations_no_run_can_make_are_refused_before_anything_is_written(scenario_file, tmp_path, realisations):
    """Zero reached a reshape deep in the run; the loader refuses these values in a file."""
    changed = dataclasses.replace(load_scenario(scenario_file), realisations=realisations)
    message = f"^realisations must be an integer from 1 to 100000; got {re.escape(repr(realisations))}$"
    with pytest.raises(ValueError, match=message):
        quick(changed, tmp_path / "out")
    assert not (tmp_path / "out").exists()
    with pytest.raises(ValueError, match=message):
        changed.realisation_arrays()


def test_realisations_as_a_numpy_integer_make_the_same_run(scenario_file, tmp_path):
    scenario = load_scenario(scenario_file)
    scenario = dataclasses.replace(scenario, stations=scenario.stations[:2])
    quick(dataclasses.replace(scenario, realisations=2), tmp_path / "int")
    quick(dataclasses.replace(scenario, realisations=np.int64(2)), tmp_path / "numpy")
    assert_same_records(tmp_path / "int" / "records.nc", tmp_path / "numpy" / "records.nc")


def test_one_run_per_folder(tmp_path):
    with OutputFolder(tmp_path):
        with pytest.raises(OutputError, match="another brantle run is writing to this folder"):
            OutputFolder(tmp_path).__enter__()
    with OutputFolder(tmp_path):  # released
        pass


def test_intensity_table_and_figures(scenario_file, tmp_path):
    result = run_scenario(load_scenario(scenario_file), tmp_path, threads=2)
    names = sorted(p.name for p in result.files)
    assert "intensity_measures.csv" in names and "records.png" in names and "psa.png" in names
    lines = (tmp_path / "intensity_measures.csv").read_text().splitlines()
    assert lines[0].startswith("name,distance_km,rrup_km,rjb_km,rx_km,ry0_km,rhypo_km,repi_km,azimuth_deg,"
                               "back_azimuth_deg,vs30_m_s,pga_e_cm_s2")
    assert [line.split(",")[0] for line in lines[1:]] == NAMES
    with xr.open_dataset(result.records_file) as ds:
        distance = ds.distance_km.values
        pga = np.abs(ds.acceleration.values[:2]).max(axis=(0, 2))
    assert np.allclose([float(line.split(",")[1]) for line in lines[1:]], distance, rtol=1e-6)
    column = lines[0].split(",").index("pga_h_cm_s2")
    assert np.allclose([float(line.split(",")[column]) for line in lines[1:]], pga, rtol=1e-6)


def test_products_of_other_records_do_not_stay(scenario_file, tmp_path):
    """A table or figure made from the records of an earlier finish would describe other
    stations than records.nc: a finish that does not make them again removes them."""
    scenario = load_scenario(scenario_file)
    run_scenario(dataclasses.replace(scenario, stations=scenario.stations[:3]), tmp_path, threads=2)
    (tmp_path / "notes.txt").write_text("mine")
    assert (tmp_path / "intensity_measures.csv").exists() and (tmp_path / "psa.png").exists()
    quick(scenario, tmp_path, resume=True)
    assert sorted(p.name for p in tmp_path.iterdir() if not p.name.startswith(".")) == ["notes.txt", "records.nc"]


# ------------------------------------------------------------------------------ output formats


@pytest.mark.parametrize("formats, streams", [("netcdf", []), ("mseed", ["mseed"]), ("sac", ["sac"])])
def test_one_format_may_be_named_alone(scenario_file, tmp_path, formats, streams):
    """A string is one format, not a sequence of one-letter names."""
    if streams:
        pytest.importorskip("obspy")
    scenario = load_scenario(scenario_file)
    result = quick(dataclasses.replace(scenario, stations=scenario.stations[:2]), tmp_path, formats=formats)
    assert result.records_file.is_file()
    assert sorted({p.relative_to(tmp_path).parts[0] for p in result.files}) == streams


@pytest.mark.parametrize("formats, named", [("m", "m"), ("netcdf,mseed", "netcdf,mseed"), ("MSEED", "MSEED"),
                                            (("netcdf", "segy"), "segy")])
def test_unknown_formats_are_refused_before_anything_is_simulated(scenario_file, tmp_path, formats, named):
    with pytest.raises(ValueError, match=f"^unknown output format '{named}'; expected some of netcdf, mseed, sac$"):
        quick(load_scenario(scenario_file), tmp_path, formats=formats)
    assert not any(tmp_path.rglob("*.nc"))


@pytest.mark.parametrize("n_time, stations", [
    (1_000, 256),  # short records: the station cap
    (20_000, 104),  # long records: 24 MiB of them
    (10_000_000, 1),  # a record beyond the budget is still read, alone
])
def test_records_are_read_back_in_blocks_bounded_by_bytes(n_time, stations):
    from brantle.run import _chunk_stations

    assert _chunk_stations(n_time) == stations


# ------------------------------------------------------------ damaged and foreign records


def rename_acceleration(path: Path) -> None:
    import netCDF4

    with netCDF4.Dataset(path, "a") as ds:
        ds.renameVariable("acceleration", "pressure")


def transpose_acceleration(path: Path) -> None:
    """acceleration laid out (station, component, time): read as brantle's, its values would
    land in the wrong component and station."""
    import netCDF4

    with netCDF4.Dataset(path, "a") as ds:
        ds.renameVariable("acceleration", "brantle_layout")
        values = np.transpose(ds["brantle_layout"][:], (1, 0, 2))
        ds.createVariable("acceleration", "f4", ("station", "component", "time"))[:] = values


DAMAGED = [
    ("truncated", lambda p: p.write_bytes(p.read_bytes()[: p.stat().st_size // 2]), "HDF error"),
    ("not-netcdf", lambda p: p.write_text("station,pga\n"), "Unknown file format"),
    ("another-program", rename_acceleration, "acceleration not found"),
    ("other-layout", transpose_acceleration, r"acceleration is \(station, component, time\); expected"),
]


@pytest.mark.parametrize("damage, message", [c[1:] for c in DAMAGED], ids=[c[0] for c in DAMAGED])
def test_reading_a_damaged_or_foreign_records_file_says_which_and_why(one_go, tmp_path, damage, message):
    path = tmp_path / "records.nc"
    path.write_bytes(one_go.records_file.read_bytes())
    damage(path)
    for read in (brantle.output.read_records, brantle.output.read_header):
        with pytest.raises(OutputError, match=f"{re.escape(str(path))}: not a readable brantle records file .*{message}"):
            read(path)


def test_a_batch_file_damaged_into_nan_is_refused_when_combined(scenario_file, tmp_path):
    """Batch values carry no checksum: bytes damaged on disk read back as NaN, which must not
    reach records.nc."""
    import netCDF4

    scenario = load_scenario(scenario_file)
    with pytest.raises(KeyboardInterrupt):
        quick(scenario, tmp_path, batch_size=2, progress=interrupt_after(2))
    batch = sorted((tmp_path / "batches").iterdir())[0]
    with netCDF4.Dataset(batch, "a") as ds:
        ds["acceleration"][1, 1, 500:700] = np.nan
    with pytest.raises(OutputError, match=f"{re.escape(str(batch))}: record 1 holds NaN .* delete it"):
        quick(scenario, tmp_path, resume=True)
    assert not (tmp_path / "records.nc").exists() and batch.exists() and leftovers(tmp_path) == []


WRONG_RECORDS = [
    ("beyond-float32", lambda r: np.where(np.arange(r.size).reshape(r.shape) == 7, 1e300, r.astype(np.float64)),
     r"fit in float32 .* \(0, 1, 2\) is 1e\+300"),
    ("complex", lambda r: r * 1j, "real numbers .* dtype complex64"),
    ("objects", lambda r: r.astype(object), "real numbers .* dtype object"),
    ("boolean", lambda r: r > 0, "real numbers .* dtype bool"),
]


@pytest.mark.parametrize("change, message", [c[1:] for c in WRONG_RECORDS], ids=[c[0] for c in WRONG_RECORDS])
def test_records_float32_cannot_hold_are_refused_and_leave_no_file(scenario_file, tmp_path, change, message):
    """Written, they would be read back as NaN, inf or the real part only (a NaN given is
    written as it is: it reads back as given)."""
    scenario = load_scenario(scenario_file)
    stations = station_table(scenario)
    records = np.ones((3, len(stations), 5), dtype=np.float32)
    with pytest.raises(ValueError, match=message):
        brantle.output.write_records(tmp_path / "records.nc", stations, change(records), run_attributes(scenario))
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("value", [None, {"a": 1}, True, np.bool_(False)], ids=["none", "mapping", "bool", "numpy-bool"])
def test_attributes_netcdf_cannot_hold_are_refused_by_name_and_leave_no_file(scenario_file, tmp_path, value):
    scenario = load_scenario(scenario_file)
    stations = station_table(scenario)
    with pytest.raises(TypeError, match="attribute 'extra' is .*; a netCDF attribute holds a string, a number"):
        brantle.output.write_records(tmp_path / "records.nc", stations, np.zeros((3, len(stations), 4)),
                                     {**run_attributes(scenario), "extra": value})
    assert list(tmp_path.iterdir()) == []


def test_station_names_beyond_ascii_and_very_long_come_back_as_written(scenario_file, tmp_path):
    scenario = load_scenario(scenario_file)
    stations = station_table(scenario)
    names = np.array(["Ñuñoa", "北京", "X" * 5000, *stations.name[3:]], dtype=object)
    stations = dataclasses.replace(stations, name=names)
    path = brantle.output.write_records(tmp_path / "records.nc", stations, np.zeros((3, len(names), 4)),
                                        run_attributes(scenario))
    assert list(brantle.output.read_header(path).stations.name) == list(names)


# ------------------------------------------------------------------------ records.zarr


@pytest.fixture(scope="module")
def zarr_run(scenario_file, tmp_path_factory):
    pytest.importorskip("zarr")
    out = tmp_path_factory.mktemp("zarr_run")
    run_scenario(load_scenario(scenario_file), out, threads=2, batch_size=4, intensity=False, plots=False,
                 records="zarr")
    return out / "records.zarr"


def test_a_zarr_batch_never_written_is_refused_not_read_as_zeros(zarr_run, tmp_path):
    store = tmp_path / "records.zarr"
    import shutil

    shutil.copytree(zarr_run, store)
    (store / "acceleration/c/0/1/0/0").unlink()  # stations 4 to 7
    read = brantle.output.read_records
    with pytest.raises(OutputError, match=r"stations 4 to 7 were never written, or their chunk acceleration/c/0/1/0/0"):
        read(store)
    with pytest.raises(OutputError, match="never written"):
        read(store, 7, 8)
    assert np.array_equal(read(store, 0, 4), read(zarr_run, 0, 4))  # the batches around it still read
    assert np.array_equal(read(store, 8), read(zarr_run, 8))


def test_a_zarr_batch_of_silence_is_stored_and_read_back(zarr_run, tmp_path):
    import shutil

    from brantle.markers import StoreLocation
    from brantle.stores import write_zarr_batch

    shutil.copytree(zarr_run, tmp_path / "records.zarr")
    records = brantle.output.read_records(zarr_run, 4, 8)
    write_zarr_batch(StoreLocation(str(tmp_path)), 4, np.zeros_like(records), 1)
    assert (tmp_path / "records.zarr/acceleration/c/0/1/0/0").is_file()
    assert not brantle.output.read_records(tmp_path / "records.zarr", 4, 8).any()


def chunk_of_shape(folder: Path, shape: tuple[int, ...]) -> bytes:
    """The bytes of a chunk of another array, shaped ``shape``."""
    import zarr

    array = zarr.create_array(zarr.storage.LocalStore(str(folder / "other.zarr")), shape=shape, chunks=shape,
                              dtype="float32", fill_value=0.0)
    array[:] = 1.0
    return (folder / "other.zarr/c" / "/".join("0" * len(shape))).read_bytes()


@pytest.mark.parametrize("chunk, message", [(lambda folder: b"\x00" * 40, "Zstd|decompress|codec"),
                                            (lambda folder: chunk_of_shape(folder, (3, 2, 1, 7)), "reshape")],
                         ids=["truncated", "wrong-shape"])
def test_a_damaged_zarr_chunk_is_refused(zarr_run, tmp_path, chunk, message):
    import shutil

    store = tmp_path / "records.zarr"
    shutil.copytree(zarr_run, store)
    (store / "acceleration/c/0/1/0/0").write_bytes(chunk(tmp_path))
    with pytest.raises(OutputError, match=f"not a readable brantle records store .*({message})"):
        brantle.output.read_records(store, 4, 5)
