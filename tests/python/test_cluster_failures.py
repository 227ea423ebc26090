"""A Dask cluster that fails under a run: workers that are all gone (say so once, then wait
or fail as --if-no-workers says) and a scheduler that is lost; each ends in one line that
says how many stations are kept, and --resume finishes. The cluster is a scheduler and a
worker process on the loopback interface, killed outright."""

from __future__ import annotations

import json
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
import xarray as xr

from scenario_copies import small_scenario
from timeouts import timeout_s

distributed = pytest.importorskip("distributed")
from brantle.distributed import ClusterError, WorkerWatch  # noqa: E402

# ------------------------------------------------------------------------------ the watch alone

WATCH = [
    # (fail, [(workers alive, time s)], messages said, raises at the last step)
    ("workers-alive", False, [(2, 0), (1, 100), (3, 200)], 0, False),
    ("said-once", False, [(0, 0), (0, 30), (0, 60), (0, 61), (0, 500)], 1, False),
    ("not-yet", False, [(0, 0), (0, 59.9)], 0, False),
    ("back-and-gone-again", False, [(0, 0), (0, 60), (1, 70), (0, 80), (0, 140)], 2, False),
    ("back-in-time", True, [(0, 0), (0, 59), (1, 60), (0, 61), (0, 119)], 0, False),
    ("fail", True, [(0, 0), (0, 30), (0, 60)], 0, True),
]


@pytest.mark.parametrize("fail, steps, said, raises", [c[1:] for c in WATCH], ids=[c[0] for c in WATCH])
def test_worker_watch(fail, steps, said, raises):
    messages: list[str] = []
    watch = WorkerWatch(timeout_s=60, fail=fail, say=messages.append)
    for workers, now in steps[:-1]:
        watch.check(workers, now)
    if raises:
        with pytest.raises(ClusterError, match="^no Dask worker has been alive for 60 s$"):
            watch.check(*steps[-1])
    else:
        watch.check(*steps[-1])
    assert len(messages) == said
    assert all(m.startswith("no Dask worker has been alive for 60 s; still waiting for one") for m in messages)


# ------------------------------------------------------------------------------ a real cluster


def start(*command: str) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-m", *command], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start_worker(scheduler_file: Path) -> subprocess.Popen:
    # No nanny: a killed worker stays dead.
    return start("distributed.cli.dask_worker", "--scheduler-file", str(scheduler_file), "--nthreads", "1",
                 "--no-nanny", "--no-dashboard")


@pytest.fixture
def cluster(tmp_path):
    """(scheduler address, scheduler process, worker process), on the loopback interface."""
    scheduler_file = tmp_path / "scheduler.json"
    scheduler = start("distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                      "--scheduler-file", str(scheduler_file))
    processes = [scheduler]
    try:
        deadline = time.monotonic() + timeout_s(60)
        while not scheduler_file.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        address = json.loads(scheduler_file.read_text())["address"]
        processes.append(start_worker(scheduler_file))
        with distributed.Client(address, timeout=timeout_s(30)) as client:
            client.wait_for_workers(1, timeout=timeout_s(60))
        yield address, scheduler_file, processes
    finally:
        for process in processes:
            process.kill()
            process.wait()


def run_in_background(tmp_path, address, *options):
    toml = small_scenario(tmp_path / "s", [f"N{k:02d}" for k in range(30)], duration_s=40.0)
    out = tmp_path / "out"
    command = [sys.executable, "-m", "brantle", "run", str(toml), "--out", str(out), "--scheduler", address,
               "--batch-size", "1", "--no-progress", "--no-plots", "--no-intensity", *options]
    return command, out, subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def after_two_batches(out: Path, process: subprocess.Popen) -> None:
    deadline = time.monotonic() + timeout_s(120)
    while len(list((out / "batches").glob("batch-*.nc"))) < 2 and process.poll() is None:
        assert time.monotonic() < deadline, "no batch came back"
        time.sleep(0.05)


def kept(line: str) -> int:
    return int(line.split("; ")[-2].split(" of 30 stations")[0])


@pytest.mark.parametrize("lost", ["worker", "scheduler"])
def test_a_lost_cluster_fails_in_one_line_and_resume_finishes(tmp_path, cluster, lost):
    address, _, (scheduler, worker) = cluster
    command, out, process = run_in_background(tmp_path, address, "--worker-timeout", "1", "--if-no-workers", "fail")
    after_two_batches(out, process)
    (worker if lost == "worker" else scheduler).send_signal(signal.SIGKILL)
    _, stderr = process.communicate(timeout=timeout_s(120))
    assert process.returncode == 1, stderr
    [line] = stderr.splitlines()
    reason = ("no Dask worker has been alive for 1 s" if lost == "worker"
              else "lost the connection to the Dask scheduler")
    assert line.startswith(f"brantle: error: --scheduler {address}: {reason}"), line
    assert line.endswith(f"stations are written in {out}/batches; run the same command with --resume to simulate "
                         "the rest")
    assert kept(line) == len(list((out / "batches").glob("batch-*.nc"))) >= 2

    resumed = subprocess.run(command[: command.index("--scheduler")] + command[command.index("--batch-size"):]
                             + ["--resume", "--threads", "2"], capture_output=True, text=True, timeout=timeout_s(120))
    assert resumed.returncode == 0, resumed.stderr
    with xr.open_dataset(out / "records.nc") as ds:
        assert ds.sizes["station"] == 30


def lines_as_they_come(stream) -> tuple[list[str], threading.Thread]:
    """The lines of ``stream``, appended as they are written by the thread returned with them."""
    lines: list[str] = []

    def read() -> None:
        for line in stream:
            lines.append(line)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    return lines, reader


def test_waiting_for_workers_says_so_once_and_goes_on_when_one_comes(tmp_path, cluster):
    address, scheduler_file, processes = cluster
    _, out, process = run_in_background(tmp_path, address, "--worker-timeout", "1")
    (said, reader), (_, drain) = lines_as_they_come(process.stderr), lines_as_they_come(process.stdout)
    after_two_batches(out, process)
    processes[1].send_signal(signal.SIGKILL)
    waiting = "no Dask worker has been alive for 1 s; still waiting for one"
    # The scheduler notices the lost worker and the run looks once a second, both later on a
    # busy machine: wait for the message rather than for a fixed time.
    deadline = time.monotonic() + timeout_s(60)
    while not any(waiting in line for line in said):
        assert process.poll() is None and time.monotonic() < deadline, said
        time.sleep(0.1)
    time.sleep(3)  # three times the timeout more: said once, and still waiting
    assert process.poll() is None
    processes.append(start_worker(scheduler_file))
    assert process.wait(timeout=timeout_s(180)) == 0, said
    reader.join(timeout_s(10))
    drain.join(timeout_s(10))
    stderr = "".join(said)
    assert stderr.count(waiting) == 1, stderr
    assert "Traceback" not in stderr
    with xr.open_dataset(out / "records.nc") as ds:
        assert ds.sizes["station"] == 30
