"""How much memory a run holds at once, and how much this machine can give it.

A run holds records in three stages, one after the other:

simulating
    Batches in flight: on ``T`` threads at most ``2 T`` finished or running batches of ``K``
    stations wait to be written, one more is being written, and every running station has
    its own accumulator of one record. With a Dask cluster this process holds only the batch
    it is writing and the one it fetches.
combining
    ``records.nc`` is filled from the batch files a few hundred stations at a time.
measuring
    The intensity measures of a block of records at a time (in a batch task, beside its
    simulation, or at the finish for records an earlier run wrote without tables): about 6.5 double-precision
    copies of their records, and the oscillator responses of as many stations as fit in a
    working block of 2**22 samples (at least one), resampled up to ten times finer and padded
    by the longest period; about 5 arrays of that block are alive at once. Both factors are
    upper bounds of the peaks measured from 1 to 256 stations of 2,000 to 100,000 samples.

tables
    What the batches return and this process keeps to the end: a row of the intensity table
    and a few numbers per record, and per station its statistics over realisations and its
    validation; in every stage, on top of it. It is the only term that grows with the station
    count once records stay with the workers (a cluster with ``--records zarr`` or ``none``).

A batch is ``K`` stations with every realisation of each; a worker of a cluster holds its
share: the batches it runs and their measures (``worker`` in the estimate).

One station's record is ``3 x n_time`` float32 samples. The figures are upper bounds
of the arrays of records and measures; the interpreter and its libraries come on top and
are already in use when the estimate is compared with what is available.

What is available is the smallest of the kernel's ``MemAvailable`` and, under a cgroup
(v2 ``memory.max``, v1 ``memory.limit_in_bytes``, of this process's group and the groups
above it), the limit less what the group uses beyond reclaimable file cache.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from pathlib import Path

__all__ = ["MemoryEstimate", "available_memory_bytes", "estimate_memory", "format_bytes", "memory_refusal"]

_BYTES_PER_SAMPLE = 3 * 4  # three float32 components
_READ_STATIONS = 256  # stations per block when records.nc is read back (run._CHUNK_STATIONS)
_RECORD_COPIES = 6.5  # double-precision copies of a block's records alive while measuring, and the block
_OSCILLATOR_ARRAYS = 2  # oscillator working blocks alive at once, calibrated on traced allocations (1.7-4.4x above)
_OSCILLATOR_BLOCK = 1 << 22  # float64 samples of the oscillator working block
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
        return estimate_memory(self.n_station, self.n_time, dt_s=self.dt_s, batch_size=batch_size, threads=self.threads,
                               distributed=self.distributed, intensity=self.intensity, realisations=self.realisations,
                               layout=self.layout)


def estimate_memory(n_station: int, n_time: int, *, dt_s: float, batch_size: int, threads: int,
                    distributed: bool = False, intensity: bool = True, realisations: int = 1,
                    layout: str = "netcdf") -> MemoryEstimate:
    """What a run of ``n_station`` records of ``n_time`` samples holds at once, in bytes, with
    batches of ``batch_size`` stations of ``realisations`` records each on ``threads`` threads
    (or on a Dask cluster), its records kept as ``layout`` says (netcdf, zarr or none)."""
    record = _BYTES_PER_SAMPLE * max(0, n_time)
    batch = max(1, min(batch_size * max(1, realisations), n_station))  # records per batch
    block = min(_READ_STATIONS, n_station)
    # A batch task measures its records in blocks, beside its simulation.
    task_measures = int(_RECORD_COPIES * 2 * min(batch, block) * record
                        + _OSCILLATOR_ARRAYS * 8 * _oscillator_block(min(batch, block), n_time, dt_s)) if intensity else 0
    worker = (batch + 1) * record + task_measures
    if distributed:
        # The records figure's three records, and with NetCDF the batch written and the one fetched.
        simulating = (2 * batch if layout == "netcdf" else 3) * record
    else:
        batches = min(2 * threads, math.ceil(n_station / batch)) + 1  # waiting or running, and the one written
        simulating = (batches * batch + min(threads, n_station)) * record + min(threads, n_station) * task_measures
    combining = 2 * block * record if layout == "netcdf" else 0  # the block read, and the library's copy
    # Measures made at the finish, of records an earlier run wrote without its tables: a batch
    # of records read back at a time, measured as a batch task measures it.
    measuring = 2 * batch * record + task_measures
    tables = n_station * TABLE_BYTES_PER_RECORD + (n_station // max(1, realisations)) * TABLE_BYTES_PER_STATION
    return MemoryEstimate(simulating, combining, measuring if intensity and layout == "netcdf" else 0, n_station,
                          n_time, dt_s, batch_size, threads, distributed, intensity, tables if intensity else 0, worker,
                          realisations, layout)


def _oscillator_block(n_station: int, n_time: int, dt_s: float) -> int:
    """Samples of the oscillator working block: the horizontal pair of as many stations as
    fit in the block, at least one."""
    per_station = 2 * _RESAMPLING * (n_time + math.ceil(_LONGEST_PERIOD_S / dt_s))
    return min(n_station * per_station, max(_OSCILLATOR_BLOCK, per_station))


def memory_refusal(estimate: MemoryEstimate, available: int, duration_s: float) -> str | None:
    """None when ``estimate`` fits in ``available`` bytes; else one line saying how much is
    needed and what would make it fit."""
    if estimate.peak <= available:
        return None
    need = f"this run needs {estimate.describe()}, but {format_bytes(available)} is available"
    if estimate.stage == "simulating":
        # A batch never holds more than every station: larger sizes need what this one does,
        # so the search starts there (a --batch-size of a billion would take hours otherwise).
        whole_run = math.ceil(estimate.n_station / max(1, estimate.realisations))
        for size in range(min(estimate.batch_size - 1, whole_run), 0, -1):
            if estimate.with_batch_size(size).peak <= available:
                return f"{need}; run with --batch-size {size}"
    smaller = estimate.stage == "simulating" and estimate.batch_size > 1
    remedy = "--batch-size 1 and a shorter record" if smaller else "a shorter record"
    if estimate.intensity and (estimate.stage == "measuring" or estimate.with_batch_size(1).peak > available):
        remedy += " (or --no-intensity)"
    # Every stage grows about in proportion to the record length.
    per_sample = (estimate.with_batch_size(1) if smaller else estimate).peak / max(1, estimate.n_time)
    fitting = int(available // per_sample)
    return (f"{need}; use {remedy}: about {fitting} samples per record fit "
            f"(duration_s = {fitting * estimate.dt_s:g} s at dt = {estimate.dt_s:g} s, not {duration_s:g} s)")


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
    """This process's group paths of ``controller`` ("" for the v2 unified hierarchy)."""
    groups = []
    for line in (_read(root / "proc" / "self" / "cgroup") or "").splitlines():
        parts = line.split(":", 2)
        if len(parts) == 3 and (parts[1] == controller if controller else parts[0] == "0" and parts[1] == ""):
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
