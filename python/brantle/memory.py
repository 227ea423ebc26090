"""How much memory a run holds at once, and how much this machine can give it.

A run holds records in three stages, one after the other:

simulating
    Batches in flight: on ``T`` threads at most ``2 T`` finished or running batches of ``K``
    stations wait to be written, one more is being written, and every thread running a batch
    has its own accumulator of one record and the measures of its batch. With a Dask cluster
    this process holds only the batch it is writing and the one it fetches.
combining
    ``records.nc`` is filled from the batch files at most a batch (and at most 256 stations)
    at a time; other formats read it back in chunks of a few megabytes (at least a record).
measuring
    The intensity measures of a batch (in its task, beside its simulation, or at the finish
    for records an earlier run wrote without tables) go through blocks of about 2**18 samples
    (at least one station): about 6.5 double-precision copies of a block's records, a byte per
    sample of the whole batch for the check of finite values, and the oscillator responses of
    as many stations as fit in a working block of 2**18 samples (at least one), resampled up to
    ten times finer and padded by the longest period; 4 arrays of that size are alive at once,
    the transforms' own scratch included. The factors bound the peak resident memory measured
    from 1 to 256 stations of 2,000 to 1,000,000 samples (by 1.1 to 2.5 times).

tables
    What the batches return and this process keeps to the end: a row of the intensity table
    and a few numbers per record, and per station its statistics over realisations and its
    validation; in every stage, on top of it. It is the only term that grows with the station
    count once records stay with the workers (a cluster with ``--records zarr`` or ``none``).

A batch is ``K`` stations with every realisation of each; a worker of a cluster holds its
share: the batches it runs and their measures (``worker`` in the estimate).

One station's record is ``3 x n_time`` float32 samples. The figures are upper bounds
of the arrays of records and measures; the interpreter and its libraries come on top: most
are in use when the estimate is compared with what is available, while those of the
validation and the figures add about 100 MB during the run.

What is available is the smallest of the kernel's ``MemAvailable`` and, under a cgroup
(v2 ``memory.max``, v1 ``memory.limit_in_bytes``, of this process's group and the groups
above it), the limit less what the group uses beyond reclaimable file cache.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from .intensity.measures import block_stations

__all__ = ["MemoryEstimate", "available_memory_bytes", "estimate_memory", "format_bytes", "memory_refusal"]

_BYTES_PER_SAMPLE = 3 * 4  # three float32 components
_READ_STATIONS = 256  # at most this many stations per read of a batch file or records.nc (run_folder, run)
_READ_BYTES = 24 << 20  # and, reading records.nc back, at most about this many bytes (run._CHUNK_BYTES)
_RECORD_COPIES = 6.5  # double-precision copies of a block's records alive while measuring, and the block
_OSCILLATOR_ARRAYS = 4  # oscillator working blocks alive at once, with the FFT's scratch (resident, not only traced)
_OSCILLATOR_BLOCK = 1 << 18  # float64 samples of the oscillator working block (at least one station's)
_RESAMPLING = 10  # the finest resampling of the oscillator responses
_LONGEST_PERIOD_S = 5.0  # free vibration after the record, at the longest PSA period
_UNLIMITED = 2**60  # cgroup v1 reports "no limit" as a number near 2**63
#: Bytes the tables hold per record (a row of the intensity table, its name, PGA) and per
#: station (statistics over realisations, the validation's numbers), with room for the copies
#: the finish makes while joining them; from the growth of a client's peak memory between
#: runs of 400 and 4,000 records (bench/bench_scale.py).
TABLE_BYTES_PER_RECORD = 2_000
TABLE_BYTES_PER_STATION = 8_000


@dataclass(frozen=True)
class MemoryEstimate:
    """Bytes held at once by each stage of a run, and the run they are for."""

    simulating: int
    combining: int
    measuring: int  # 0 without intensity measures
    n_station: int
    n_time: int
    dt_s: float
    batch_size: int
    threads: int
    distributed: bool
    intensity: bool
    tables: int = 0  # held to the end, on top of every stage
    worker: int = 0  # what a worker thread of a cluster holds for its batch
    realisations: int = 1
    layout: str = "netcdf"

    @property
    def peak(self) -> int:
        return max(self.simulating, self.combining, self.measuring) + self.tables

    @property
    def stage(self) -> str:
        stages = {"simulating": self.simulating, "combining": self.combining, "measuring": self.measuring}
        return max(stages, key=stages.__getitem__)

    def describe(self) -> str:
        where = "a Dask cluster" if self.distributed else f"{self.threads} thread{'s' if self.threads != 1 else ''}"
        return (f"about {format_bytes(self.peak)} at once (simulating {format_bytes(self.simulating)} in batches of "
                f"{self.batch_size} on {where}, combining {format_bytes(self.combining)}"
                + (f", intensity measures {format_bytes(self.measuring)}" if self.intensity else "")
                + f", tables {format_bytes(self.tables)})"
                + (f"; each worker thread {format_bytes(self.worker)}" if self.distributed else ""))

    def with_batch_size(self, batch_size: int) -> MemoryEstimate:
        return self.with_settings(batch_size=batch_size)

    def with_settings(self, **changes: Any) -> MemoryEstimate:
        """The estimate of this run with some of its settings changed (``n_time=``,
        ``batch_size=``, ``threads=``, ``intensity=``, ...)."""
        run = {"n_station": self.n_station, "n_time": self.n_time, "dt_s": self.dt_s, "batch_size": self.batch_size,
               "threads": self.threads, "distributed": self.distributed, "intensity": self.intensity,
               "realisations": self.realisations, "layout": self.layout}
        return estimate_memory(**{**run, **changes})


def estimate_memory(n_station: int, n_time: int, *, dt_s: float, batch_size: int, threads: int,
                    distributed: bool = False, intensity: bool = True, realisations: int = 1,
                    layout: str = "netcdf") -> MemoryEstimate:
    """What a run of ``n_station`` records of ``n_time`` samples holds at once, in bytes, with
    batches of ``batch_size`` stations of ``realisations`` records each on ``threads`` threads
    (or on a Dask cluster), its records kept as ``layout`` says (netcdf, zarr or none)."""
    record = _BYTES_PER_SAMPLE * max(0, n_time)
    batch = max(1, min(batch_size * max(1, realisations), n_station))  # records per batch
    task_measures = _batch_measures(batch, n_time, dt_s) if intensity else 0
    worker = (batch + 1) * record + task_measures
    if distributed:
        # The records figure's three records, and with NetCDF the batch written and the one fetched.
        simulating = (2 * batch if layout == "netcdf" else 3) * record
    else:
        batches = min(2 * threads, math.ceil(n_station / batch)) + 1  # waiting or running, and the one written
        # A thread runs one batch at a time: fewer batches than threads leave threads idle.
        running = min(threads, math.ceil(n_station / batch))
        simulating = (batches * batch + running) * record + running * task_measures
    # Copying the batch files into records.nc reads at most a batch file's records at a time;
    # writing other formats reads records.nc back in chunks of a few megabytes (at least a
    # record). The block read, and the library's copy.
    read = max(min(_READ_STATIONS, batch), max(1, min(_READ_STATIONS, _READ_BYTES // max(1, record))))
    combining = 2 * min(read, n_station) * record if layout == "netcdf" else 0
    # Measures made at the finish, of records an earlier run wrote without its tables (a resumed
    # run, or one that asks for them only now): a batch of records read back at a time,
    # measured as a batch task measures it. With --records none there are no records to read.
    measuring = 2 * batch * record + task_measures if intensity and layout != "none" else 0
    tables = n_station * TABLE_BYTES_PER_RECORD + (n_station // max(1, realisations)) * TABLE_BYTES_PER_STATION
    return MemoryEstimate(simulating, combining, measuring, n_station, n_time, dt_s, batch_size, threads, distributed,
                          intensity, tables if intensity else 0, worker, realisations, layout)


def _batch_measures(batch: int, n_time: int, dt_s: float) -> int:
    """Bytes the intensity measures of ``batch`` records of ``n_time`` samples hold at once
    (:func:`brantle.intensity.intensity_measures` on one thread): the copies of one block of
    records, the finite-value check of the whole batch and the oscillator working arrays."""
    block = min(batch, block_stations(n_time))
    per_station = 2 * _RESAMPLING * (n_time + math.ceil(_LONGEST_PERIOD_S / dt_s))  # the horizontal pair, finer
    oscillator = min(block * per_station, max(_OSCILLATOR_BLOCK, per_station))
    return int(_RECORD_COPIES * 8 * 3 * block * n_time) + 3 * batch * n_time + _OSCILLATOR_ARRAYS * 8 * oscillator


def memory_refusal(estimate: MemoryEstimate, available: int, duration_s: float, *, demo: bool = False) -> str | None:
    """None when ``estimate`` fits in ``available`` bytes; else one line saying how much is
    needed and what would make it fit: a smaller batch, a shorter record, no intensity
    measures, or, when even the shortest record does not fit, fewer records. The ``demo``
    runs the bundled example, whose batches and records are fixed: fewer threads or no
    intensity measures are all it can change."""
    if estimate.peak <= available:
        return None
    need = f"this run needs {estimate.describe()}, but {format_bytes(available)} is available"
    without = _without_intensity(estimate, available)
    if demo:
        threads = next((t for t in range(estimate.threads - 1, 0, -1)
                        if estimate.with_settings(threads=t).peak <= available), None)
        remedy = f"--threads {threads}" if threads else without if without == "--no-intensity" else None
        return f"{need}; " + (f"use {remedy}" if remedy else "the demo does not fit in this machine's memory")
    size = _largest_fitting_batch(estimate, available)
    if size is not None:
        return f"{need}; run with --batch-size {size}"
    smaller = estimate.batch_size > 1

    def shorter(fitting: int) -> str:
        return (f"about {fitting} samples per record fit (duration_s = {fitting * estimate.dt_s:g} s at "
                f"dt = {estimate.dt_s:g} s, not {duration_s:g} s)")

    fitting = _longest_fitting_record(estimate.with_batch_size(1), available)
    if fitting is not None:
        remedy = ("--batch-size 1 and a shorter record" if smaller else "a shorter record") + (
            f" (or {without})" if without else "")
        return f"{need}; use {remedy}: {shorter(fitting)}"
    if estimate.intensity:
        # The tables kept of every record to the end do not shrink with the record.
        why = (f"the intensity tables of {estimate.n_station} records alone need {format_bytes(estimate.tables)}"
               if estimate.tables > available else "no record length fits with intensity measures")
        if without:
            return f"{need}; {why}: use {without}"
        fitting = _longest_fitting_record(estimate.with_settings(intensity=False, batch_size=1), available)
        if fitting is not None:
            options = "--no-intensity, --batch-size 1" if smaller else "--no-intensity"
            return f"{need}; {why}: use {options} and a shorter record: {shorter(fitting)}"
    return (f"{need}; not even records of {_SHORTEST_RECORD} samples fit: use fewer stations or realisations, "
            "or free some memory")


_SHORTEST_RECORD = 2  # samples: the fewest a record can have and still be measured


def _largest_fitting_batch(estimate: MemoryEstimate, available: int) -> int | None:
    """The largest batch size below the estimate's that fits, or None."""
    if estimate.batch_size <= 1 or estimate.with_batch_size(1).peak > available:
        return None
    # A batch never holds more than every station, so larger sizes need what this one does;
    # and every size holds at least its own batch of records (the client's, or the finish
    # reading it back), so no size holding more than what is available fits. Both bounds
    # keep the search short whatever --batch-size was asked (a billion took hours once).
    whole_run = math.ceil(estimate.n_station / max(1, estimate.realisations))
    record = _BYTES_PER_SAMPLE * max(1, estimate.n_time) * max(1, estimate.realisations)
    fits, too_large = 1, min(estimate.batch_size - 1, whole_run, max(1, available // record)) + 1
    # A bisection: the need grows with the batch, if not quite steadily (the last batch is
    # shorter), so the size found fits and the next one does not.
    while too_large - fits > 1:
        middle = (fits + too_large) // 2
        fits, too_large = (middle, too_large) if estimate.with_batch_size(middle).peak <= available else (fits, middle)
    return fits


def _longest_fitting_record(estimate: MemoryEstimate, available: int) -> int | None:
    """About the most samples per record that fit (a bisection: the need grows with the
    record's length, if not quite in proportion), or None when not even the shortest does."""
    low, high = _SHORTEST_RECORD, max(_SHORTEST_RECORD, estimate.n_time - 1)
    if estimate.with_settings(n_time=low).peak > available:
        return None
    while low < high:
        middle = (low + high + 1) // 2
        low, high = (middle, high) if estimate.with_settings(n_time=middle).peak <= available else (low, middle - 1)
    return low


def _without_intensity(estimate: MemoryEstimate, available: int) -> str | None:
    """The options that make the run fit without intensity measures, if any do."""
    if not estimate.intensity:
        return None
    plain = estimate.with_settings(intensity=False)
    if plain.peak <= available:
        return "--no-intensity"
    if estimate.batch_size > 1 and plain.with_batch_size(1).peak <= available:
        return "--no-intensity and --batch-size 1"
    return None


def format_bytes(n: float) -> str:
    for unit in ("bytes", "KB", "MB", "GB", "TB"):
        if abs(n) < 1000 or unit == "TB":
            return f"{n:.0f} {unit}" if unit == "bytes" else f"{n:.3g} {unit}"
        n /= 1000
    raise AssertionError("unreachable")


# ------------------------------------------------------------------------------ what is there


def available_memory_bytes(root: Path = Path("/")) -> int | None:
    """Bytes this process may still allocate: the smallest of MemAvailable and the room left
    under every cgroup limit above it; None when none can be read."""
    figures = [_mem_available(root), *_cgroup_v2_room(root), *_cgroup_v1_room(root)]
    known = [f for f in figures if f is not None]
    return max(0, min(known)) if known else None


def _read(path: Path) -> str | None:
    try:
        return path.read_text()
    except (OSError, UnicodeDecodeError):
        return None


def _mem_available(root: Path) -> int | None:
    text = _read(root / "proc" / "meminfo") or ""
    for line in text.splitlines():
        if line.startswith("MemAvailable:"):
            fields = line.split()
            return int(fields[1]) * 1024 if len(fields) >= 2 and fields[1].isdigit() else None
    return None


def _stat(text: str | None, key: str) -> int:
    for line in (text or "").splitlines():
        name, _, value = line.partition(" ")
        if name == key and value.strip().isdigit():
            return int(value)
    return 0


def _groups(root: Path, controller: str) -> list[str]:
    """This process's group paths of ``controller`` ("" for the v2 unified hierarchy); when
    the kernel's list cannot be read, the mount's root, which in a container is its group."""
    text = _read(root / "proc" / "self" / "cgroup")
    if text is None:
        return ["/"]
    groups = []
    for line in text.splitlines():
        parts = line.split(":", 2)
        # v1 hierarchies may carry several controllers ("4:cpu,memory:/jobs").
        if len(parts) == 3 and (controller in parts[1].split(",") if controller else parts[0] == "0" and parts[1] == ""):
            groups.append(parts[2])
    return groups


def _ancestors(mount: Path, group: str) -> list[Path]:
    """The group's folder and those above it up to the mount; inside a container the group
    path may not exist under the mount, whose root is then the container's group."""
    folders = []
    folder = mount / group.lstrip("/")
    while True:
        if folder.is_dir():
            folders.append(folder)
        if folder == mount:
            break
        folder = folder.parent
    return folders


def _cgroup_v2_room(root: Path) -> list[int | None]:
    mount = root / "sys" / "fs" / "cgroup"
    room: list[int | None] = []
    for group in _groups(root, ""):
        for folder in _ancestors(mount, group):
            limit = (_read(folder / "memory.max") or "").strip()
            current = (_read(folder / "memory.current") or "").strip()
            if limit.isdigit() and current.isdigit():
                cache = _stat(_read(folder / "memory.stat"), "inactive_file")
                room.append(int(limit) - (int(current) - cache))
    return room


def _cgroup_v1_room(root: Path) -> list[int | None]:
    mount = root / "sys" / "fs" / "cgroup" / "memory"
    room: list[int | None] = []
    for group in _groups(root, "memory"):
        for folder in _ancestors(mount, group):
            limit = (_read(folder / "memory.limit_in_bytes") or "").strip()
            usage = (_read(folder / "memory.usage_in_bytes") or "").strip()
            if limit.isdigit() and usage.isdigit() and int(limit) < _UNLIMITED:
                cache = _stat(_read(folder / "memory.stat"), "total_inactive_file")
                room.append(int(limit) - (int(usage) - cache))
    return room
