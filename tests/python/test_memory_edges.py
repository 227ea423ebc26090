"""The memory preflight at its edges: runs that fit accepted and runs that do not refused
(checked against the peak resident memory of real runs), the remedy each refusal names, and
what the machine gives when its cgroup is read in unusual ways."""

from __future__ import annotations

import tracemalloc

import numpy as np
import pytest

from brantle import cli, memory
from brantle.intensity import intensity_measures
from brantle.memory import available_memory_bytes, estimate_memory, memory_refusal
from test_memory import machine

MB, GB = 10**6, 10**9


@pytest.mark.parametrize("stations, samples", [(64, 8000), (256, 2000), (1, 100_000)],
                         ids=["batch-of-80-s-records", "batch-of-20-s-records", "one-1000-s-record"])
def test_measures_share_bounds_what_the_measures_allocate(stations, samples):
    """A batch's measures go through blocks of a few megabytes: the estimate of a task's share
    was 12 times what batches of 64 ordinary records allocate, and below what one long record
    allocates."""
    records = np.random.default_rng(1).standard_normal((3, stations, samples), dtype=np.float32)
    intensity_measures(records[:, :1, :100], 0.01, threads=1)  # caches: not the batch's
    tracemalloc.start()
    try:
        intensity_measures(records, 0.01, threads=1)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    estimate = estimate_memory(10**6, samples, dt_s=0.01, batch_size=stations, threads=1)
    measures = estimate.worker - (stations + 1) * 12 * samples  # beyond the batch and its accumulator
    assert peak <= measures < 3 * peak, (peak, measures)


FITS = [
    # (stations, samples, batch, threads, records, available, fits). The comments give the peak
    # resident memory a real run of the bundled example added (figures and validation included,
    # about 100 MB of it their libraries) and the estimate before.
    # 125 MB; estimated 327 MB.
    ("80-s-batches-of-64", 256, 8000, 64, 2, "netcdf", 200 * MB, True),
    # 129 MB; estimated 781 MB.
    ("300-s-records-none", 64, 30_000, 64, 2, "none", 300 * MB, True),
    # 217 MB; estimated 833 MB.
    ("1000-s-batches-of-20", 40, 100_000, 20, 2, "netcdf", 400 * MB, True),
    # One batch is run by one thread, however many there are.
    ("one-batch-64-threads", 64, 30_000, 64, 64, "none", 300 * MB, True),
    # 597 MB (534 MB without figures and validation); estimated 415 MB, so it was accepted.
    ("4000-s-one-per-batch", 8, 400_000, 1, 2, "netcdf", 550 * MB, False),
]


@pytest.mark.parametrize("n_station, n_time, batch, threads, layout, available, fits",
                         [c[1:] for c in FITS], ids=[c[0] for c in FITS])
def test_runs_that_fit_are_accepted_and_runs_that_do_not_are_refused(n_station, n_time, batch, threads, layout,
                                                                     available, fits):
    estimate = estimate_memory(n_station, n_time, dt_s=0.01, batch_size=batch, threads=threads, layout=layout)
    assert (memory_refusal(estimate, available, n_time * 0.01) is None) == fits, estimate.describe()


REMEDIES = [
    # (run, available, what the message ends with, what it must not say)
    # 10^6 stations x 10 realisations on a cluster: the tables alone are over, whatever the
    # record (it said "use --batch-size 1 and a shorter record: about 4571 samples fit").
    ("tables-alone", dict(n_station=10**7, realisations=10, distributed=True, layout="none"), 16 * GB,
     "; the intensity tables of 10000000 records alone need 28 GB: use --no-intensity", "samples per record"),
    # Not even two samples fit with the measures; without them a short record does.
    ("no-intensity-and-shorter", dict(n_station=10**6, batch_size=10**6, threads=64), 1 * MB,
     "alone need 10 GB: use --no-intensity, --batch-size 1 and a shorter record: about ", "run with"),
    # Nothing fits at all (it said "about 0 samples per record fit (duration_s = 0 s ...)").
    ("nothing-fits", dict(n_station=10**6, intensity=False), 1000,
     "; not even records of 2 samples fit: use fewer stations or realisations, or free some memory", "about 0"),
    # A --batch-size far beyond what fits is answered at once (a million sizes were tried one by one).
    ("huge-batch-size", dict(n_station=10**6, batch_size=10**12, threads=64), 16 * GB, "; run with --batch-size ",
     "shorter"),
]


@pytest.mark.parametrize("run, available, end, absent", [c[1:] for c in REMEDIES], ids=[c[0] for c in REMEDIES])
def test_the_refusal_names_a_remedy_that_works(monkeypatch, run, available, end, absent):
    settings = {"n_station": 100, "n_time": 8000, "dt_s": 0.01, "batch_size": 64, "threads": 8, **run}
    estimate = estimate_memory(settings.pop("n_station"), settings.pop("n_time"), **settings)
    tried = []
    monkeypatch.setattr(memory, "estimate_memory", lambda *a, **k: tried.append(1) or estimate_memory(*a, **k))
    refusal = memory_refusal(estimate, available, 80.0)
    assert len(tried) < 200  # bisections, not one estimate per batch size or sample count
    assert refusal is not None and "\n" not in refusal
    assert end in refusal and absent not in refusal, refusal
    if refusal.split("; ")[-1].startswith("run with --batch-size "):  # the size named fits, the next does not
        size = int(refusal.rsplit(" ", 1)[1])
        assert estimate.with_batch_size(size).peak <= available < estimate.with_batch_size(size + 1).peak
    if "samples per record fit" in refusal:  # with the options named, records that long fit
        samples = int(refusal.split("about ")[-1].split(" samples")[0])
        named = estimate.with_settings(n_time=samples, intensity="--no-intensity" not in refusal,
                                       batch_size=1 if "--batch-size 1" in refusal else estimate.batch_size)
        assert named.peak <= available


DEMO = [
    # The bundled example (12 stations of 80 s) on 64 threads: the demo has neither --batch-size
    # nor a record to shorten, only --threads and --no-intensity.
    ("fewer-threads", 30 * MB, "; use --threads 4"),
    ("no-intensity", 5 * MB, "; use --no-intensity"),
    ("nothing", 1 * MB, "; the demo does not fit in this machine's memory"),
]


@pytest.mark.parametrize("available, end", [c[1:] for c in DEMO], ids=[c[0] for c in DEMO])
def test_the_demo_names_only_its_own_options(available, end):
    estimate = estimate_memory(12, 8000, dt_s=0.01, batch_size=1, threads=64)
    refusal = memory_refusal(estimate, available, 80.0, demo=True)
    assert refusal is not None and refusal.endswith(end)
    assert "--batch-size" not in refusal and "duration_s" not in refusal


def test_brantle_demo_refused_says_what_the_demo_can_change(tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(cli.run, "available_memory_bytes", lambda: 10 * MB)
    assert cli.main(["demo", "--out", str(tmp_path / "out"), "--threads", "2", "--no-progress"]) == 1
    captured = capsys.readouterr()
    [line] = captured.err.splitlines()
    assert line.startswith("brantle: error: this run needs about ") and line.endswith("; use --threads 1")
    assert not (tmp_path / "out").exists()


MEMINFO = {"proc/meminfo": "MemTotal: 16000000 kB\nMemAvailable: 8000000 kB\n"}
CGROUPS = [
    # v1 hierarchies may carry several controllers on one line: the limit was not seen.
    ("v1-joined-controllers", {**MEMINFO, "proc/self/cgroup": "4:cpu,memory:/jobs/run7\n0::/\n",
                               "sys/fs/cgroup/memory/jobs/run7/memory.limit_in_bytes": "2000000000\n",
                               "sys/fs/cgroup/memory/jobs/run7/memory.usage_in_bytes": "500000000\n"}, 1_500_000_000),
    # A container whose kernel list cannot be read: its mount's root is its own group, whose
    # limit was ignored for the host's MemAvailable.
    ("v2-list-unreadable", {**MEMINFO, "sys/fs/cgroup/memory.max": "1000000000\n",
                            "sys/fs/cgroup/memory.current": "200000000\n"}, 800_000_000),
    ("v1-list-unreadable", {**MEMINFO, "sys/fs/cgroup/memory/memory.limit_in_bytes": "3000000000\n",
                            "sys/fs/cgroup/memory/memory.usage_in_bytes": "1000000000\n"}, 2_000_000_000),
    # A host whose list cannot be read: the root groups set no limit.
    ("host-list-unreadable", {**MEMINFO, "sys/fs/cgroup/memory/memory.limit_in_bytes": "9223372036854771712\n",
                              "sys/fs/cgroup/memory/memory.usage_in_bytes": "1000000000\n"}, 8_192_000_000),
]


@pytest.mark.parametrize("files, expected", [c[1:] for c in CGROUPS], ids=[c[0] for c in CGROUPS])
def test_cgroup_limits_read_however_they_are_listed(tmp_path, files, expected):
    assert available_memory_bytes(machine(tmp_path, files)) == expected


def test_a_resumed_store_is_checked_with_the_batch_size_it_keeps(tmp_path, capsys, monkeypatch):
    # A resumed --records none|zarr run keeps the batches it started with; the preflight counted
    # the --batch-size given now, and its refusal named a batch size the run would ignore.
    import brantle.cli.run as cli_run
    from brantle.cli import main
    from scenario_copies import small_scenario

    toml = small_scenario(tmp_path / "s", ["A", "B", "C"], duration_s=2.0)
    run = ["run", str(toml), "--out", str(tmp_path / "out"), "--records", "none", "--no-progress", "--no-plots",
           "--no-validate"]
    assert main([*run, "--batch-size", "2"]) == 0
    sizes = []
    estimate = cli_run.estimate_memory
    monkeypatch.setattr(cli_run, "estimate_memory", lambda *a, **k: sizes.append(k["batch_size"]) or estimate(*a, **k))
    monkeypatch.setattr(cli_run, "available_memory_bytes", lambda: 1)  # nothing fits
    capsys.readouterr()
    assert main([*run, "--resume", "--batch-size", "50"]) == 1
    assert sizes == [2]
    assert capsys.readouterr().err.rstrip().endswith(
        "(this run resumes batches of 2 stations, kept from its start: another batch size needs starting again with "
        "--overwrite)")
