"""How the command fails: one line on stderr, a nonzero status, no traceback; a scenario it
refuses leaves nothing behind; a run stopped by a full disk or a signal says how many
stations it kept and that --resume continues."""

from __future__ import annotations

import errno
import re
import resource
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
import xarray as xr

from brantle import cli
from brantle.manifest import Manifest
from brantle.run_folder import OutputFolder
from scenario_copies import edit, small_scenario
from timeouts import timeout_s


def nested_toml(folder: Path) -> None:
    (folder / "scenario.toml").write_text("x = " + "[" * 3000 + "]" * 3000 + "\n")


def huge_npy(folder: Path) -> None:
    edit(folder / "scenario.toml", 'rise_time_s = "segment_south/rise_time_s.csv"', 'rise_time_s = "segment_south/r.npy"')
    with (folder / "segment_south" / "r.npy").open("wb") as f:
        np.lib.format.write_array_header_1_0(f, {"descr": "<f8", "fortran_order": False, "shape": (10**6, 10**6)})


def control_character(folder: Path) -> None:
    text = (folder / "stations.csv").read_text().replace("\nB,", "\nB\x07,")
    (folder / "stations.csv").write_text(text)


def tiny_subfaults(folder: Path) -> None:
    # Valid for the loader (with --force for the tiny moment, and hypocentres at the start of
    # the now tiny segments); the engine then finds every moment weight negligible.
    text = re.sub(r"subfault_length_km = 2(\.0)?\b", "subfault_length_km = 1e-30", (folder / "scenario.toml").read_text())
    text = re.sub(r"hypocentre_along_strike_km = [0-9.]+", "hypocentre_along_strike_km = 0", text)
    (folder / "scenario.toml").write_text(text)


REFUSED = [
    ("nested-toml", nested_toml, [], "scenario.toml: not valid TOML: arrays or tables nested too deeply"),
    ("huge-npy-header", huge_npy, [], "r.npy: the header declares (1000000, 1000000) values of float64"),
    ("control-character", control_character, [], "stations.csv, line 3, name: expected printable text, got 'B\\x07'"),
    ("engine-check", tiny_subfaults, ["--force"], "scenario.toml: the slip model has no active subfault"),
    ("scheduler-scheme", None, ["--scheduler", "foo://127.0.0.1:1"],
     "--scheduler foo://127.0.0.1:1: cannot connect: ValueError: unknown address scheme 'foo'"),
    ("scheduler-port", None, ["--scheduler", "tcp://127.0.0.1:notaport"],
     "--scheduler tcp://127.0.0.1:notaport: cannot connect: ValueError: "),
]


@pytest.mark.parametrize("command", ["info", "run"])
@pytest.mark.parametrize("change, options, message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_in_one_line_before_anything_is_written(tmp_path, capsys, command, change, options, message):
    if options and command == "info":
        pytest.skip("info takes no scheduler")
    if options:
        pytest.importorskip("distributed")
    toml = small_scenario(tmp_path / "s", ["A", "B"], duration_s=2.0)
    if change is not None:
        change(tmp_path / "s")
    out = ["--out", str(tmp_path / "out"), "--no-progress"] if command == "run" else []
    assert cli.main([command, str(toml), *out, *options]) == 1
    captured = capsys.readouterr()
    [line] = captured.err.splitlines()
    assert line.startswith("brantle: error: ") and message in line, line
    assert captured.out == ""  # the summary comes only after every check
    assert not (tmp_path / "out").exists()


STORE_REFUSED = [
    ("one-slash", ["--records", "zarr", "--store", "s3:/bucket/run"], 1,
     "--store 's3:/bucket/run': looks like a URL with a slash missing after 's3:'"),
    ("no-place", ["--records", "none", "--store", "file://"], 1, "--store 'file://': names no place after file://"),
    ("option-without-store", ["--store-option", "anon=true"], 1,
     "--store-option sets an option of the filesystem of --store, and no --store was given"),
    ("option-not-json", ["--records", "zarr", "--store", "st", "--store-option", "client_kwargs={region_name: x}"], 2,
     "argument --store-option: client_kwargs: expected a JSON object or list, got '{region_name: x}'"),
    ("option-not-key-value", ["--records", "zarr", "--store", "st", "--store-option", "anon"], 2,
     "argument --store-option: expected KEY=VALUE; got 'anon'"),
]


@pytest.mark.parametrize("options, status, message", [c[1:] for c in STORE_REFUSED], ids=[c[0] for c in STORE_REFUSED])
def test_a_store_that_cannot_be_used_is_refused_before_anything_is_written(tmp_path, capsys, monkeypatch, options,
                                                                           status, message):
    toml = small_scenario(tmp_path / "s", ["A", "B"], duration_s=2.0)
    monkeypatch.chdir(tmp_path)  # where a URL taken for a relative folder would land
    try:
        code = cli.main(["run", str(toml), "--out", "out", "--no-progress", *options])
    except SystemExit as exit:  # the argument parser's own refusal
        code = exit.code
    captured = capsys.readouterr()
    assert code == status and message in captured.err.splitlines()[-1], captured.err
    assert captured.out == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == ["s"]


# ------------------------------------------------------------------------------ writes that fail


def failing_batches(monkeypatch, after: int) -> None:
    """Batch writes fail with a full disk once ``after`` batches are written."""
    real = OutputFolder.write_batch
    calls = []

    def write_batch(self, stations, records, attributes):
        calls.append(1)
        if len(calls) > after:
            raise OSError(errno.ENOSPC, "No space left on device", str(self.batch_dir / "batch-next.nc"))
        return real(self, stations, records, attributes)

    monkeypatch.setattr(OutputFolder, "write_batch", write_batch)


def test_a_full_disk_mid_run_keeps_whole_batches_for_resume(tmp_path, capsys, monkeypatch):
    toml = small_scenario(tmp_path / "s", ["A", "B", "C", "D", "E", "F"], duration_s=20.0)
    out = tmp_path / "out"
    command = ["run", str(toml), "--out", str(out), "--threads", "1", "--batch-size", "1", "--no-progress",
               "--no-plots", "--no-intensity"]
    failing_batches(monkeypatch, after=2)
    assert cli.main(command) == 1
    [line] = capsys.readouterr().err.splitlines()
    assert line == (f"brantle: error: {out}/batches/batch-next.nc: No space left on device; 2 of 6 stations are "
                    f"written in {out}/batches; run the same command with --resume to simulate the rest")
    monkeypatch.undo()
    assert cli.main(command + ["--resume"]) == 0
    assert "kept 2 stations written before" in capsys.readouterr().out
    with xr.open_dataset(out / "records.nc") as ds:
        assert ds.sizes["station"] == 6


def full_manifest(monkeypatch) -> None:
    """The manifest cannot be saved: the disk is full before the first batch file."""
    def save(self):
        raise OSError(errno.ENOSPC, "No space left on device", str(self.path))

    monkeypatch.setattr(Manifest, "save", save)


@pytest.mark.parametrize("fill", [lambda monkeypatch: failing_batches(monkeypatch, after=0), full_manifest],
                         ids=["batch", "manifest"])
def test_a_full_disk_at_the_first_write_leaves_nothing(tmp_path, capsys, monkeypatch, fill):
    toml = small_scenario(tmp_path / "s", ["A", "B"], duration_s=2.0)
    fill(monkeypatch)
    assert cli.main(["run", str(toml), "--out", str(tmp_path / "out"), "--no-progress"]) == 1
    [line] = capsys.readouterr().err.splitlines()
    assert line.endswith(": No space left on device; no station was written")
    assert not (tmp_path / "out").exists()


def test_a_file_size_limit_while_finishing(tmp_path):
    """The NetCDF library's own write error (an HDF5 error, not an OSError) under a real
    file-size limit: batch files fit under it, the combined file does not."""
    toml = small_scenario(tmp_path / "s", [f"S{k}" for k in range(8)], duration_s=20.0)
    out = tmp_path / "out"
    command = [sys.executable, "-m", "brantle", "run", str(toml), "--out", str(out), "--batch-size", "1",
               "--no-progress", "--no-plots", "--no-intensity"]

    def limit() -> None:
        resource.setrlimit(resource.RLIMIT_FSIZE, (120_000, 120_000))  # the interpreter ignores SIGXFSZ

    failed = subprocess.run(command, capture_output=True, text=True, preexec_fn=limit, timeout=timeout_s(120))
    assert failed.returncode == 1, failed.stderr
    [line] = failed.stderr.splitlines()
    assert line.startswith(f"brantle: error: {out}/records.nc: could not be written: ")
    assert line.endswith(f"while finishing: every station is written in {out}: run the same command with --resume "
                         "to finish")
    assert len(list((out / "batches").glob("batch-*.nc"))) == 8 and not list(out.rglob("*.tmp"))

    resumed = subprocess.run(command + ["--resume"], capture_output=True, text=True, timeout=timeout_s(120))
    assert resumed.returncode == 0, resumed.stderr
    assert "kept 8 stations written before" in resumed.stdout


# ------------------------------------------------------------------------------ signals


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["INT", "TERM", "HUP"])
def test_signals_stop_a_run_like_ctrl_c(tmp_path, signum):
    # Far more stations than are simulated before the signal lands, even on a starved machine.
    toml = small_scenario(tmp_path / "s", [f"N{k:03d}" for k in range(300)], duration_s=40.0)
    out = tmp_path / "out"
    command = [sys.executable, "-m", "brantle", "run", str(toml), "--out", str(out), "--threads", "1",
               "--batch-size", "1", "--no-progress", "--no-plots", "--no-intensity"]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + timeout_s(60)
    while len(list((out / "batches").glob("batch-*.nc"))) < 2 and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    process.send_signal(signum)
    _, stderr = process.communicate(timeout=timeout_s(60))
    assert process.returncode == 128 + signum, stderr
    written = len(list((out / "batches").glob("batch-*.nc")))
    assert stderr == (f"\nbrantle: interrupted: {written} of 300 stations are written in {out}/batches; run the same "
                      "command with --resume to simulate the rest\n")
    assert not list(out.rglob("*.tmp"))
    for path in (out / "batches").glob("batch-*.nc"):  # whole files
        with xr.open_dataset(path) as batch:
            assert batch.acceleration.shape == (3, 1, 4000)
