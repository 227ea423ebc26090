"""Runs past one machine: the batch task on threads and on a cluster, the three records layouts
(netcdf, zarr, none) giving the same records and byte-identical tables, resuming from progress
markers after a worker and the client are killed, and a store on a local S3 server (moto on
127.0.0.1, started here)."""

from __future__ import annotations

import dataclasses
import json
import logging
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import brantle
from brantle.batch_task import Batch, packed_rows, plan_batches, run_batch, validation_text
from brantle.errors import OutputError
from brantle.markers import StoreLocation, join_validation_rows, list_markers
from brantle.model import RecordConfig
from brantle.run import run_scenario
from brantle.scenario import load_scenario
from scenario_copies import small_scenario, station_lines
from timeouts import timeout_s

distributed = pytest.importorskip("distributed")
xr = pytest.importorskip("xarray")
pytest.importorskip("zarr")

TABLES = ("intensity_measures.csv", "intensity_statistics.csv", "validation/validation.csv")
VALIDATION_TABLE = TABLES[2]


def same_tables(out: Path, reference: Path, store: StoreLocation | None = None) -> None:
    """The run's tables are byte for byte the reference's; with a store, the validation table
    as its parts there join, and none in the output folder."""
    for table in TABLES:
        if store is None:
            assert (out / table).read_bytes() == (reference / table).read_bytes(), table
        elif table == VALIDATION_TABLE:
            joined = out.parent / "joined.csv"
            assert join_validation_rows(store, joined) > 0
            assert joined.read_bytes() == (reference / table).read_bytes()
            assert not (out / table).exists()
        else:
            assert (out / table).read_bytes() == (reference / table).read_bytes(), table


def shortened(scenario, duration_s: float = 8.0, realisations: int = 2):
    return dataclasses.replace(scenario, record=RecordConfig(duration_s=duration_s, dt=scenario.record.dt),
                               realisations=realisations)


def as_bits(values: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(values, dtype=np.float32).view(np.uint32)


def records_of(out: Path, n_realisation: int) -> np.ndarray:
    """The run's records as (component, station, realisation, time), whatever the layout."""
    if (out / "records.nc").is_file():
        with xr.open_dataset(out / "records.nc") as ds:
            values = ds.acceleration.values
        return values if values.ndim == 4 else values[:, :, None, :]
    return xr.open_zarr(out / "records.zarr").acceleration.values


@pytest.fixture(scope="module")
def scenario():
    return shortened(brantle.load_example())


@pytest.fixture(scope="module")
def reference(scenario, tmp_path_factory):
    """Today's run: NetCDF records written on two threads."""
    out = tmp_path_factory.mktemp("reference") / "out"
    run_scenario(scenario, out, threads=2, validate=True, maps=False, plots=False)
    return out


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        client.wait_for_workers(2, timeout=timeout_s(60))
        yield client


@pytest.mark.parametrize("layout", ["netcdf", "zarr", "none"])
@pytest.mark.parametrize("where", ["threads", "cluster"])
def test_every_layout_gives_the_records_and_tables_of_today(scenario, reference, client, tmp_path, layout, where):
    out = tmp_path / "out"
    result = run_scenario(scenario, out, records=layout, validate=True, maps=False, plots=True, batch_size=3,
                          **({"client": client} if where == "cluster" else {"threads": 2}))
    same_tables(out, reference, StoreLocation(str(out)) if layout != "netcdf" else None)
    if layout != "netcdf":
        assert "validation_rows" in (out / "validation/report.html").read_text()
    if layout == "none":
        assert result.records_file is None and not (out / "records.nc").exists() and not (out / "records.zarr").exists()
    else:
        assert np.array_equal(as_bits(records_of(out, 2)), as_bits(records_of(reference, 2)))
    if layout == "zarr":
        lazy = xr.open_zarr(out / "records.zarr")
        assert lazy.acceleration.chunks[1][0] == 3  # one chunk per batch of stations
        assert lazy.attrs["scenario_hash"] == scenario.content_hash()
        assert sorted(list_markers(StoreLocation(str(out)).filesystem()[0], str(out))) == list(range(4))
    assert (out / "records.png").is_file() and (out / "psa.png").is_file()


def test_validate_and_merge_read_records_zarr(tmp_path):
    from brantle.broadband.folder import merge_run
    from brantle.study import validate_output

    toml = small_scenario(tmp_path / "s", [f"N{k}" for k in range(5)], duration_s=8.0)
    scenario = dataclasses.replace(load_scenario(toml), realisations=2)
    runs = {layout: tmp_path / layout for layout in ("netcdf", "zarr")}
    for layout, out in runs.items():
        run_scenario(scenario, out, records=layout, threads=2, validate=False, maps=False, plots=False)
        validate_output(out, maps=False)
        t = np.arange(300) * 0.05
        pulse = np.array([[1e-3 * np.exp(-0.5 * ((t - 4.0 - k) / 0.8) ** 2) for k in range(5)]] * 3)
        lf = tmp_path / "lf.npz"
        np.savez(lf, data=pulse, dt_s=0.05, stations=np.array([f"N{k}" for k in range(5)]), start_s=0.0, units="m/s")
        merge_run(out, lf, crossover_hz=0.8, plots=False, validate=False)
    zarr, netcdf = runs["zarr"], runs["netcdf"]
    assert (zarr / "validation/validation.csv").read_bytes() == (netcdf / "validation/validation.csv").read_bytes()
    with xr.open_dataset(zarr / "broadband.nc") as a, xr.open_dataset(netcdf / "broadband.nc") as b:
        assert np.array_equal(as_bits(a.acceleration.values), as_bits(b.acceleration.values))
    header = brantle.output.read_header(zarr / "records.zarr")
    assert [str(n) for n in header.stations.name][:3] == ["N0#0", "N0#1", "N1#0"]
    assert np.array_equal(as_bits(brantle.output.read_records(zarr / "records.zarr", 3, 7)),
                          as_bits(brantle.output.read_records(netcdf / "records.nc", 3, 7)))


def test_a_task_run_again_rewrites_the_same_bytes(scenario, tmp_path):
    """A task retried after its worker died writes every file again, byte for byte."""
    with brantle.run.Run(scenario, tmp_path / "out", records="zarr") as run:
        run.simulate(threads=1, batch_size=4, validate=True)
    out = tmp_path / "out"
    files = sorted(p for p in out.rglob("*") if p.is_file() and any(
        part in str(p) for part in ("records.zarr/acceleration", "progress", "validation_rows")))
    assert any("validation_rows" in str(p) for p in files)
    before = {p: p.read_bytes() for p in files}
    options = run.task_options
    run_batch(brantle.build_simulator(scenario), scenario, Batch(1, 4, scenario.stations[4:8]), options)
    assert {p: p.read_bytes() for p in files} == before


def test_a_validation_asked_only_at_the_finish_writes_its_rows_into_the_store(scenario, reference, tmp_path):
    """The batches ran without validation: the finish makes the tables again from records.zarr,
    batch by batch, and each batch's rows go to its part in the store, as a task would have."""
    out = tmp_path / "out"
    with brantle.run.Run(scenario, out, records="zarr") as run:
        run.simulate(threads=2, batch_size=3, validate=False)
        run.finish(validate=True, maps=False, plots=False)
    same_tables(out, reference, StoreLocation(str(out)))


def test_resume_refuses_another_station_list_and_keeps_the_batch_size(scenario, tmp_path):
    out = tmp_path / "out"
    with brantle.run.Run(scenario, out, records="none") as run:
        run.simulate(threads=2, batch_size=5, intensity=False)
    fewer = dataclasses.replace(scenario, stations=scenario.stations[:-1])
    with pytest.raises(OutputError, match="another station list"):
        with brantle.run.Run(fewer, out, records="none", resume=True):
            pass
    with pytest.raises(OutputError, match="add --resume"):
        with brantle.run.Run(scenario, out, records="none"):
            pass
    with brantle.run.Run(scenario, out, records="none", resume=True) as run:
        assert run.store.batch_size == 5 and run.pending == []


# ------------------------------------------------------------------------------ killed mid-run


def _cluster_processes(tmp_path):
    scheduler_file = tmp_path / "scheduler.json"
    start = [sys.executable, "-m"]
    scheduler = subprocess.Popen(start + ["distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                                          "--no-dashboard", "--scheduler-file", str(scheduler_file)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + timeout_s(60)
    while not scheduler_file.exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    workers = [subprocess.Popen(start + ["distributed.cli.dask_worker", "--scheduler-file", str(scheduler_file),
                                         "--nthreads", "1", "--no-nanny", "--no-dashboard"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(2)]
    return json.loads(scheduler_file.read_text())["address"], scheduler, workers


def test_a_killed_worker_and_client_resume_only_the_unmarked_batches(tmp_path):
    toml = small_scenario(tmp_path / "s", [f"N{k:02d}" for k in range(24)], duration_s=30.0)
    out = tmp_path / "out"
    address, scheduler, workers = _cluster_processes(tmp_path)
    try:
        with distributed.Client(address, timeout=timeout_s(30)) as c:
            c.wait_for_workers(2, timeout=timeout_s(60))
        command = [sys.executable, "-m", "brantle", "run", str(toml), "--out", str(out), "--records", "zarr",
                   "--batch-size", "1", "--no-progress", "--no-plots", "--realisations", "2"]
        client = subprocess.Popen(command + ["--scheduler", address], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + timeout_s(120)
        while len(list((out / "progress").glob("batch-*.json"))) < 3:
            assert time.monotonic() < deadline and client.poll() is None, "no batch was marked"
            time.sleep(0.05)
        workers[0].send_signal(signal.SIGKILL)  # its batch in flight goes to the other worker
        while len(list((out / "progress").glob("batch-*.json"))) < 6:
            assert time.monotonic() < deadline and client.poll() is None, "the run stopped with its worker"
            time.sleep(0.05)
        client.send_signal(signal.SIGTERM)
        client.communicate(timeout=timeout_s(60))
        assert client.returncode != 0
    finally:
        for process in [scheduler, *workers]:
            process.kill()
            process.wait()
    marked = len(list((out / "progress").glob("batch-*.json")))
    assert 6 <= marked < 24
    resumed = subprocess.run(command + ["--resume", "--threads", "2"], capture_output=True, text=True,
                             timeout=timeout_s(300))
    assert resumed.returncode == 0, resumed.stderr
    assert f"simulated {2 * (24 - marked)} records" in resumed.stdout, resumed.stdout
    # Every record as one uninterrupted run on threads writes it.
    again = tmp_path / "again"
    run_scenario(dataclasses.replace(load_scenario(toml), realisations=2), again, threads=2, plots=False,
                 validate=True)
    assert np.array_equal(as_bits(records_of(out, 2)), as_bits(records_of(again, 2)))
    for table in ("intensity_measures.csv", "intensity_statistics.csv"):
        assert (out / table).read_bytes() == (again / table).read_bytes(), table


# ------------------------------------------------------------------------------ an S3 store


@pytest.fixture
def s3(monkeypatch):
    """A bucket on moto's S3 server on 127.0.0.1, stopped after the test."""
    moto_server = pytest.importorskip("moto.server")
    s3fs = pytest.importorskip("s3fs")
    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    server = moto_server.ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    try:
        host, port = server.get_host_and_port()
        options = {"key": "testing", "secret": "testing", "client_kwargs": {"endpoint_url": f"http://{host}:{port}"}}
        s3fs.S3FileSystem(**options).mkdir("runs")
        yield options
    finally:
        server.stop()


def test_a_store_on_s3(scenario, reference, s3, tmp_path):
    out = tmp_path / "out"
    store = StoreLocation("s3://runs/example", s3)
    result = run_scenario(scenario, out, records="zarr", store=store, threads=2, validate=True, maps=False, plots=False)
    assert result.records_file == "s3://runs/example/records.zarr"
    same_tables(out, reference, store)
    lazy = xr.open_zarr("s3://runs/example/records.zarr", storage_options=s3)
    assert np.array_equal(as_bits(lazy.acceleration.values), as_bits(records_of(reference, 2)))
    assert not (out / "records.zarr").exists() and not (out / "progress").exists()
    # A resumed run lists the markers and simulates nothing.
    with brantle.run.Run(scenario, out, records="zarr", store=store, resume=True) as run:
        assert run.pending == [] and len(run.store.marked) == len(scenario.stations) // run.store.batch_size


@pytest.mark.parametrize("rows", [
    [],
    [["S1", "ASK14", "PSA", "0.2", "g", "0.1", "0.12", "0.6", "-0.18", "3", "3", "1", "0", "760", ""]],
    [["a,b", 'q"uote', "", "", "-", "nan", "inf", "-inf", "1e-300", "1", "2", "3", "4", "5", "flag; beyond, all"],
     ["née", "m", "k", "", "u", "1", "2", "3", "4", "5", "6", "7", "8", "9", ""]],
])
def test_validation_rows_packed_by_column_come_back_byte_for_byte(rows):
    import csv
    import io

    text = io.StringIO(newline="")
    csv.writer(text).writerows(rows)
    blob, sizes = packed_rows(text.getvalue())
    assert validation_text({"val_rows": blob, "val_row_sizes": sizes}) == text.getvalue()


def test_validate_a_run_that_kept_no_records(tmp_path, capsys):
    """--records none: brantle validate finds the scenario through the progress folder and
    remakes the run's validation table; merge says there is nothing to merge."""
    from brantle.cli import main

    toml = small_scenario(tmp_path / "s", [f"N{k}" for k in range(4)], duration_s=8.0)
    out = tmp_path / "none"
    assert main(["run", str(toml), "--out", str(out), "--records", "none", "--realisations", "2", "--no-plots",
                 "--no-progress", "--threads", "2"]) == 0
    assert not (out / "validation" / "validation.csv").exists()  # its rows are in validation_rows/
    table = out.parent / "joined.csv"
    join_validation_rows(str(out), table)
    table = table.read_bytes()
    assert main(["validate", str(out)]) == 0
    assert (out / "validation" / "validation.csv").read_bytes() == table
    capsys.readouterr()
    (toml.parent / "stations.csv").write_text(station_lines(["X1", "X2"]))  # the scenario's stations changed
    assert main(["validate", str(out)]) != 0
    assert "give the stations it read with --stations CSV" in capsys.readouterr().err
    other = tmp_path / "stations.csv"
    other.write_text(station_lines([f"N{k}" for k in range(4)]))
    assert main(["validate", str(out), "--stations", str(other)]) == 0
    assert (out / "validation" / "validation.csv").read_bytes() == table
    capsys.readouterr()
    lf = tmp_path / "lf.npz"
    np.savez(lf, data=np.zeros((3, 4, 100)), dt_s=0.05, stations=np.array([f"N{k}" for k in range(4)]), start_s=0.0,
             units="m/s")
    assert main(["merge", str(out), "--lf", str(lf)]) != 0
    err = capsys.readouterr().err.strip()
    assert "kept no records (--records none)" in err and len(err.splitlines()) == 1, err


# ------------------------------------------------------------------------------ stores left in odd states


@pytest.fixture(scope="module")
def zarr_run(scenario, tmp_path_factory):
    """A finished --records zarr run in batches of 4 stations, its store in the output folder."""
    out = tmp_path_factory.mktemp("zarr") / "out"
    run_scenario(scenario, out, records="zarr", threads=2, batch_size=4, plots=False)
    return out


def copy_of(run: Path, tmp_path: Path) -> Path:
    out = tmp_path / "out"
    shutil.copytree(run, out)
    return out


NETCDF_OVER_ZARR = "holds the progress of a run with --records zarr; continue it with --records zarr --resume"
NO_PROGRESS = "records.zarr: holds records, but the store has no progress/run.json"
NO_BATCH_SIZE = "progress: holds markers of finished batches, but no run.json saying how many stations a batch has"


@pytest.mark.parametrize("damage, layout, resume, message", [
    ("", "netcdf", False, NETCDF_OVER_ZARR),
    ("", "netcdf", True, NETCDF_OVER_ZARR),
    ("records.zarr", "zarr", True, "records.zarr: missing, though progress/run.json says the run keeps its records"),
    ("progress", "zarr", False, NO_PROGRESS),
    ("progress", "zarr", True, NO_PROGRESS),
    # run.json moved away: a run started afresh in other batches, then resumed, would take
    # the old markers for its own batches.
    ("records.zarr progress/run.json", "zarr", True, NO_BATCH_SIZE),
    ("records.zarr progress/run.json", "zarr", False, NO_BATCH_SIZE),
    ("progress/run.json", "none", True, NO_BATCH_SIZE),
])
def test_a_store_that_cannot_be_resumed_as_it_is_is_refused(scenario, zarr_run, tmp_path, damage, layout, resume,
                                                             message):
    """Resuming with the default --records netcdf would simulate every batch again beside
    records.zarr; a store missing its records or its progress would lose records."""
    out = copy_of(zarr_run, tmp_path)
    for name in damage.split():
        shutil.rmtree(out / name) if (out / name).is_dir() else (out / name).unlink()
    before = sorted(p.relative_to(out) for p in out.rglob("*"))
    with pytest.raises(OutputError, match=re.escape(message)):
        with brantle.run.Run(scenario, out, records=layout, resume=resume):
            pass
    assert sorted(p.relative_to(out) for p in out.rglob("*")) == before


@pytest.mark.parametrize("batch_size", [0, -4, 1.5, "4", None, True, "missing"])
def test_a_run_json_with_a_damaged_batch_size_is_refused(scenario, zarr_run, tmp_path, batch_size):
    """Not a traceback (0, None), nor batches of a size the run never had (1.5, True)."""
    out = copy_of(zarr_run, tmp_path)
    run_file = out / "progress" / "run.json"
    document = json.loads(run_file.read_text())
    document.pop("batch_size") if batch_size == "missing" else document.update(batch_size=batch_size)
    run_file.write_text(json.dumps(document))
    expected = None if batch_size == "missing" else batch_size
    with pytest.raises(OutputError, match=re.escape(f"run.json: damaged: batch_size is {expected!r}, not a whole "
                                                    "number of at least 1; start again with --overwrite")):
        with brantle.run.Run(scenario, out, records="zarr", resume=True):
            pass


@pytest.mark.parametrize("failure", [KeyboardInterrupt(), OSError(28, "No space left on device")],
                         ids=["ctrl-c", "full-disk"])
def test_a_run_stopped_before_its_run_json_leaves_no_records_zarr(scenario, tmp_path, monkeypatch, failure):
    """records.zarr without run.json is refused as records of unknown progress; stopped before
    run.json, it holds none, and the same command (or --resume, as the run says) starts afresh."""
    def write_json(fs, path, document):
        raise failure

    monkeypatch.setattr(brantle.run_store, "write_json", write_json)
    out = tmp_path / "out"
    with brantle.run.Run(scenario, out, records="zarr") as run:
        with pytest.raises(type(failure)):
            run.simulate(threads=1, intensity=False, plots=False)
    assert not (out / "records.zarr").exists()
    monkeypatch.undo()
    for resume in (True, False):
        with brantle.run.Run(scenario, out, records="zarr", resume=resume) as run:
            assert run.pending == list(range(run.total))


def test_netcdf_over_a_store_with_overwrite_removes_it(scenario, zarr_run, tmp_path):
    out = copy_of(zarr_run, tmp_path)
    with brantle.run.Run(scenario, out, records="netcdf", overwrite=True) as run:
        assert run.pending == list(range(run.total))
    assert not any((out / name).exists() for name in ("records.zarr", "progress", "validation_rows"))


@pytest.mark.parametrize("damage", ["missing", "damaged"])
def test_tables_of_a_marked_batch_that_cannot_be_read_say_how_to_redo_the_batch(tmp_path, capsys, damage):
    from brantle.cli import main

    toml = small_scenario(tmp_path / "s", [f"N{k}" for k in range(4)], duration_s=8.0)
    out = tmp_path / "out"
    command = ["run", str(toml), "--out", str(out), "--records", "zarr", "--batch-size", "2", "--no-plots",
               "--no-validate", "--no-progress", "--threads", "2"]
    assert main(command) == 0
    intensity = (out / "intensity_measures.csv").read_bytes()
    tables = out / "progress" / "tables" / "batch-000001.npz"
    tables.unlink() if damage == "missing" else tables.write_bytes(tables.read_bytes()[:100])
    capsys.readouterr()
    assert main(command + ["--resume"]) == 1
    err = capsys.readouterr().err
    assert f"remove {out}/progress/batch-000001.json and run again with --resume" in err, err
    assert err.count("\n") == 1 and "--resume to finish" not in err
    (out / "progress" / "batch-000001.json").unlink()
    assert main(command + ["--resume"]) == 0
    assert "simulated 2 stations" in capsys.readouterr().out
    assert (out / "intensity_measures.csv").read_bytes() == intensity


@pytest.mark.parametrize("spelling", ["absolute/", "./", "file://"])
def test_a_store_naming_the_output_folder_another_way_is_the_folder(scenario, tmp_path, monkeypatch, spelling):
    """Not taken for another store, whose files in the folder would then be refused as not
    brantle's once every batch is simulated."""
    monkeypatch.chdir(tmp_path)
    out = Path("out")
    store = {"absolute/": f"{tmp_path / 'out'}/", "./": "./out", "file://": f"file://{tmp_path / 'out'}"}[spelling]
    result = run_scenario(scenario, out, records="zarr", store=store, threads=2, intensity=False, plots=False)
    assert result.records_file == Path(store.removeprefix("file://")) / "records.zarr"
    with brantle.run.Run(scenario, out, records="zarr", store=store, resume=True) as run:
        assert run.pending == []
    assert "records.zarr/" in json.loads((out / ".brantle-manifest.json").read_text())["files"]  # the folder's own


def test_a_store_outside_the_folder(scenario, tmp_path, monkeypatch):
    """Locked while a run writes to it, as the folder is, and sent to the workers as an
    absolute path: a worker of a cluster resolves a relative one in its own working folder."""
    monkeypatch.chdir(tmp_path)
    with brantle.run.Run(scenario, "a", records="none", store="shared") as run:
        assert Path(run.task_options.store.url) == tmp_path / "shared"
        with pytest.raises(OutputError, match="shared: another brantle run is writing to this store"):
            with brantle.run.Run(scenario, "b", records="none", store="shared"):
                pass
    assert not (tmp_path / "shared").exists()  # nothing was written: no store is left behind
    (tmp_path / "file").write_text("")
    with pytest.raises(OutputError, match="the store is a file, not a folder"):
        with brantle.run.Run(scenario, "a", records="none", store="file"):
            pass


def test_a_store_inside_the_output_folder_is_not_taken_for_files_of_the_user(scenario, tmp_path):
    out = tmp_path / "out"
    for resume in (False, True):
        result = run_scenario(scenario, out, records="none", store=str(out / "store"), threads=2, plots=False,
                              resume=resume)
        assert not [note for note in result.notes if "left alone" in note], result.notes
    assert "store/" in json.loads((out / ".brantle-manifest.json").read_text())["files"]


MALFORMED_STORES = [
    ("s3:/bucket/run", "looks like a URL with a slash missing after 's3:', and would be taken for a local folder "
     "named 's3:'; expected s3://bucket/run"),
    ("file:/data/run", "looks like a URL with a slash missing after 'file:', and would be taken for a local "
     "folder named 'file:'; expected file:///data/run"),
    ("file://", "names no place after file://; expected a URL such as file:///path/to/folder"),
    ("file:///", "names no place after file://"),
    ("s3://", "names no place after s3://; expected a URL such as s3://bucket/prefix"),
    ("", "is empty; expected a folder or a URL such as s3://bucket/prefix"),
]


@pytest.mark.parametrize("url, message", MALFORMED_STORES, ids=[m[0] or "empty" for m in MALFORMED_STORES])
def test_a_malformed_store_url_is_refused_before_anything_is_written(scenario, tmp_path, monkeypatch, url, message):
    """Not taken for a local folder named 's3:' or 'file:' in the working folder, nor for the
    working folder itself, with the records in one place and the progress in another."""
    monkeypatch.chdir(tmp_path)
    with pytest.raises(OutputError, match=re.escape(f"--store {url!r}: {message}")):
        brantle.run.Run(scenario, tmp_path / "out", records="zarr", store=url)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("url", ["data:2024/run", "notaprotocol:/run", "./s3:x"])
def test_a_local_folder_with_a_colon_in_its_name_is_a_store(url):
    assert StoreLocation(url).is_local


def test_a_relative_file_url_reaches_the_workers_as_an_absolute_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert StoreLocation("file://shared/run").absolute().url == str(tmp_path / "shared" / "run")


def test_a_marker_of_no_batch_of_the_run_marks_nothing(scenario, zarr_run, tmp_path):
    out = copy_of(zarr_run, tmp_path)
    (out / "progress" / "batch-000099.json").write_bytes((out / "progress" / "batch-000000.json").read_bytes())
    with brantle.run.Run(scenario, out, records="zarr", resume=True) as run:
        assert run.pending == [] and 99 not in run.store.marked
        run.finish(plots=False)


def test_only_names_brantle_writes_count_as_batches(tmp_path):
    # batch-0000002 matched as batch 2: its marker marked batch 2 done, and its rows were joined
    # into the validation table.
    root = StoreLocation(str(tmp_path))
    written, strays = ["batch-000001", "batch-1000000"], ["batch-0000002", "batch-01000003", "batch-00004"]
    for folder, suffix in (("progress", ".json"), ("validation_rows", ".csv")):
        (tmp_path / folder).mkdir()
        for name in written + strays:
            (tmp_path / folder / (name + suffix)).write_text(f"header\n{name}\n")
    assert list_markers(root.filesystem()[0], str(tmp_path)) == {1, 1000000}
    assert join_validation_rows(root, tmp_path / "joined.csv") == 2
    assert (tmp_path / "joined.csv").read_text().splitlines() == ["header", *written]


@pytest.mark.parametrize("batch_size", [0, -2, 1.5, True])
def test_plan_batches_refuses_a_batch_size_that_is_no_count(scenario, batch_size):
    # A negative size planned no batch at all: the run then simulated nothing and said nothing.
    with pytest.raises(ValueError, match=f"^batch_size must be an integer of at least 1; got {batch_size!r}$"):
        plan_batches(scenario.stations, batch_size)
