"""The memory preflight: what this machine can give (cgroup limits and MemAvailable), what a
run holds at once (an upper bound of what it allocates), and the one-line refusal with its
remedy, from info and run alike, before anything is written."""

from __future__ import annotations

import tracemalloc
from pathlib import Path

import pytest

from brantle import cli
from brantle.memory import available_memory_bytes, estimate_memory, memory_refusal
from brantle.run import Run
from brantle.scenario import load_scenario
from scenario_copies import edit, small_scenario

GB = 10**9
MEMINFO = "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    8000000 kB\n"


def machine(root: Path, files: dict[str, str]) -> Path:
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


V2 = {"proc/meminfo": MEMINFO, "proc/self/cgroup": "0::/jobs/run7\n"}
V1 = {"proc/meminfo": MEMINFO, "proc/self/cgroup": "5:cpu:/\n4:memory:/jobs/run7\n0::/\n"}
AVAILABLE = [
    ("meminfo-only", {"proc/meminfo": MEMINFO}, 8_192_000_000),
    ("v2-limit", {**V2, "sys/fs/cgroup/jobs/run7/memory.max": "3000000000\n",
                  "sys/fs/cgroup/jobs/run7/memory.current": "1000000000\n",
                  "sys/fs/cgroup/jobs/run7/memory.stat": "anon 600000000\ninactive_file 400000000\n"},
     3_000_000_000 - (1_000_000_000 - 400_000_000)),  # reclaimable file cache does not count as used
    ("v2-parent-tighter", {**V2, "sys/fs/cgroup/jobs/run7/memory.max": "max\n",
                           "sys/fs/cgroup/jobs/run7/memory.current": "100\n",
                           "sys/fs/cgroup/jobs/memory.max": "2000000000\n",
                           "sys/fs/cgroup/jobs/memory.current": "500000000\n"}, 1_500_000_000),
    ("v2-unlimited", {**V2, "sys/fs/cgroup/jobs/run7/memory.max": "max\n",
                      "sys/fs/cgroup/jobs/run7/memory.current": "100\n"}, 8_192_000_000),
    # Inside a container the group's path is not under the mount: the mount's root is the group.
    ("v2-container", {**V2, "sys/fs/cgroup/memory.max": "1000000000\n", "sys/fs/cgroup/memory.current": "0\n"},
     1_000_000_000),
    ("v1-limit", {**V1, "sys/fs/cgroup/memory/jobs/run7/memory.limit_in_bytes": "4000000000\n",
                  "sys/fs/cgroup/memory/jobs/run7/memory.usage_in_bytes": "1000000000\n",
                  "sys/fs/cgroup/memory/jobs/run7/memory.stat": "cache 10\ntotal_inactive_file 250000000\n"},
     3_250_000_000),
    ("v1-unlimited", {**V1, "sys/fs/cgroup/memory/memory.limit_in_bytes": "9223372036854771712\n",
                      "sys/fs/cgroup/memory/memory.usage_in_bytes": "5000000000\n"}, 8_192_000_000),
    ("over-the-limit", {**V2, "sys/fs/cgroup/memory.max": "1000\n", "sys/fs/cgroup/memory.current": "5000\n"}, 0),
    ("nothing-readable", {}, None),
]


@pytest.mark.parametrize("files, expected", [c[1:] for c in AVAILABLE], ids=[c[0] for c in AVAILABLE])
def test_available_memory(tmp_path, files, expected):
    assert available_memory_bytes(machine(tmp_path, files)) == expected


def test_this_machine_says_something():
    available = available_memory_bytes()
    assert available is None or available > 0


REFUSALS = [
    # (stations, samples, batch, threads, intensity, available, expected end of the message)
    ("fits", 12, 8000, 2, 2, True, 1 * GB, None),
    # 8 threads: 16 batches waiting or running, one written, 8 accumulators, of 2.4 MB records;
    # 1.5 GB holds 625 records: (16 + 1) x 36 + 8 = 620 fit, (16 + 1) x 37 + 8 = 637 do not.
    ("smaller-batch", 600, 200_000, 64, 8, False, 1.5 * GB, "; run with --batch-size 36"),
    # A batch size far beyond the station count names the same batch, at once.
    ("huge-batch", 600, 200_000, 10**12, 8, False, 1.5 * GB, "; run with --batch-size 36"),
    # 12 GB records: even batches of one (5 held, 2 accumulators, 84 GB) do not fit, so only
    # a shorter record helps: 8 GB / 84 bytes per sample.
    ("shorter-record", 12, 10**9, 2, 2, False, 8 * GB,
     "; use --batch-size 1 and a shorter record: about 95238095 samples per record fit (duration_s = 952381 s "
     "at dt = 0.01 s, not 1e+07 s)"),
    # The measures run in the batch tasks; past what a batch of one needs, --no-intensity is named too.
    ("intensity-stage", 1000, 2_000_000, 1, 4, True, 6 * GB, "; use a shorter record (or --no-intensity): about "),
]


@pytest.mark.parametrize("n_station, n_time, batch, threads, intensity, available, end",
                         [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_refusal_names_the_figure_and_the_remedy(n_station, n_time, batch, threads, intensity, available, end):
    estimate = estimate_memory(n_station, n_time, dt_s=0.01, batch_size=batch, threads=threads, intensity=intensity)
    refusal = memory_refusal(estimate, available, n_time * 0.01)
    if end is None:
        assert refusal is None
        return
    assert refusal.startswith("this run needs about ") and f", but {available / GB:.3g} GB is available" in refusal
    assert end in refusal and "\n" not in refusal
    if "--batch-size 36" in end:  # the largest batch that fits, and it does
        assert estimate.with_batch_size(36).peak <= available < estimate.with_batch_size(37).peak


def test_estimate_bounds_what_a_run_allocates(tmp_path):
    """Every array a run makes (records, batches, measures) is traced: the estimate must not
    fall below the peak, nor lie far above it."""
    import numpy as np

    from brantle.intensity import intensity_measures

    intensity_measures(np.zeros((3, 1, 100), np.float32), 0.01)  # imports and caches: not the run's
    scenario = load_scenario(small_scenario(tmp_path / "s", [f"S{k}" for k in range(20)], duration_s=20.0))
    estimate = estimate_memory(20, scenario.record_samples, dt_s=0.01, batch_size=3, threads=2, intensity=True)
    with Run(scenario, tmp_path / "out") as run:
        tracemalloc.start()
        try:
            run.simulate(threads=2, batch_size=3)
            run.finish(intensity=True, plots=False)
            _, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
    assert peak <= estimate.peak < 4 * peak, (peak, estimate)


@pytest.mark.parametrize("command", ["info", "run"])
def test_a_run_too_large_is_refused_before_anything_is_written(tmp_path, monkeypatch, capsys, command):
    toml = small_scenario(tmp_path / "s", ["A", "B"])
    edit(toml, "duration_s = 10.0", "duration_s = 1e7")  # 10^9 samples per component, under the 2^31 limit
    monkeypatch.setattr(cli.run, "available_memory_bytes", lambda: 8 * GB)
    out = ["--out", str(tmp_path / "out"), "--threads", "2"] if command == "run" else []
    assert cli.main([command, str(toml), *out]) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    [line] = captured.err.splitlines()
    assert line.startswith("brantle: error: this run needs about ")
    assert "but 8 GB is available; use " in line and "a shorter record" in line
    assert not (tmp_path / "out").exists()


def test_info_prints_the_estimate(tmp_path, monkeypatch, capsys):
    toml = small_scenario(tmp_path / "s", ["A", "B"])
    monkeypatch.setattr(cli.run, "available_memory_bytes", lambda: 8 * GB)
    assert cli.main(["info", str(toml)]) == 0
    memory = [line for line in capsys.readouterr().out.splitlines() if line.startswith("  memory:")]
    assert len(memory) == 1 and memory[0].startswith("  memory:          about ")
    assert memory[0].endswith("; 8 GB available")
