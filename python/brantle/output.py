"""Records on disk: NetCDF files that open as an xarray Dataset, written batch by batch and
atomically, so a run can be interrupted and resumed.

Every records file has the dimensions ``component`` (``"090"`` east, ``"000"`` north, ``"UP"``
vertical), ``station`` and ``time``; the data variable ``acceleration`` (float32, cm/s²); the
coordinates ``station`` (names), ``time`` (s after the origin time), ``latitude_deg``,
``longitude_deg``, ``distance_km`` (rupture distance), and the station inputs ``kappa_s``,
``q_frequency_exponent`` and ``seed``; and the attributes of :func:`run_attributes`. The
combined file adds the distance metrics of :mod:`brantle.distances` as station coordinates and,
for a run of several realisations, the dimension ``realisation``: acceleration is then
(component, station, realisation, time) and ``seed`` (station, realisation), while batch files
hold one record per (station, realisation) named ``STATION#r``. A run folder holds:

``batches/batch-NNNNNN.nc``
    One file per finished batch of stations while a run is under way.
``records.nc``
    All stations, in the order of the station list, once every batch is done; the batch
    files are then removed.
``.brantle-manifest.json``
    Every file brantle wrote into the folder (:mod:`brantle.manifest`): only those are ever
    deleted or overwritten; any other file is left alone.

Files are written under a temporary name beside the target and renamed, so a reader (or a
resumed run) only ever sees whole files. ``xarray.open_dataset(path)`` or
:func:`open_records` reads any of them.

The files are written with the ``netCDF4`` library directly rather than through
``Dataset.to_netcdf``: the combined file is filled batch by batch, so a run of hundreds of
thousands of stations never holds all records in memory.
"""

from __future__ import annotations

import errno
import os
import re
from contextlib import closing
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Iterable, Iterator, Mapping, Sequence

import numpy as np

from ._files import TEMPORARY, atomic_write, remove_temporaries
from .manifest import LOCK_FILE, MANIFEST_FILE, Manifest, ManifestError
from .scenario import Scenario, rupture_distance_km
from .sources.event import event_summary

__all__ = [
    "BATCH_DIR",
    "COMPONENTS",
    "LOWFREQ_FILE",
    "RECORDS_FILE",
    "OutputError",
    "OutputFolder",
    "StationTable",
    "open_records",
    "read_station_coordinates",
    "write_records_blocks",
    "random_generator",
    "read_records",
    "records_dataset",
    "run_attributes",
    "station_table",
    "write_records",
]

COMPONENTS = ("090", "000", "UP")
RECORDS_FILE = "records.nc"
BATCH_DIR = "batches"
#: Subfolders of the stream formats (brantle.obspy_io writes into OUT/FORMAT).
STREAM_DIRS = ("mseed", "sac")
ACCELERATION_UNITS = "cm/s^2"

#: Attributes that must be equal for records to belong to one run (and so to be resumed).
IDENTITY_ATTRIBUTES = ("scenario_hash", "brantle_version", "random_generator", "dt_s")

#: Dimension of the realisations of a station, in records files of more than one.
REALISATION = "realisation"
_REALISATION_DIMENSIONS = ("component", "station", REALISATION, "time")
_BATCH_NAME = re.compile(r"batch-(\d{6,})\.nc")
#: Folders the products of a finish may fill: streams, the validation and the maps; and the
#: validation of the broadband records brantle merge makes of records.nc.
PRODUCT_DIRS = (*STREAM_DIRS, "validation", "maps", "broadband_validation")
#: Low-frequency records of the scenario (brantle lowfreq): made from the scenario, not from
#: records.nc, so a finish keeps them; a run that starts again removes them with its records.
LOWFREQ_FILE = "lowfreq.nc"
_COPY_STATIONS = 256  # stations per read when copying records between files
#: Bytes of records written into one open file before it is closed and opened again: the HDF5
#: library holds a share of every chunk written until the file is closed (about 40 % of it,
#: whatever its chunk cache), so without this a file's writer grows with its station count.
_REOPEN_BYTES = 16 << 20
_CLAIM_AHEAD = 64  # batch files entered in the manifest at once


class OutputError(Exception):
    """An output folder that cannot be used as asked; the message says why and what to do."""


def _netcdf4():
    try:
        import netCDF4
    except ImportError:
        raise OutputError(
            "writing records needs the netCDF4 package: pip install 'brantle[io]' (xarray and netCDF4)"
        ) from None
    return netCDF4


# ------------------------------------------------------------------------------- stations


@dataclass(frozen=True, eq=False)
class StationTable:
    """Per-station coordinates of a records file, one entry per station."""

    name: np.ndarray  # str (object)
    latitude_deg: np.ndarray  # float64
    longitude_deg: np.ndarray  # float64
    distance_km: np.ndarray  # float64, rupture distance
    kappa_s: np.ndarray  # float64
    q_frequency_exponent: np.ndarray  # float64
    seed: np.ndarray  # uint64

    #: The columns that, with the scenario, decide a station's record.
    INPUTS = ("latitude_deg", "longitude_deg", "kappa_s", "q_frequency_exponent", "seed")

    def __len__(self) -> int:
        return len(self.name)

    def take(self, indices: Sequence[int] | np.ndarray) -> StationTable:
        indices = np.asarray(indices, dtype=np.intp)
        return StationTable(**{key: getattr(self, key)[indices] for key in _STATION_COLUMNS})

    def inputs(self, k: int) -> tuple:
        return tuple(getattr(self, key)[k].item() for key in self.INPUTS)


_STATION_COLUMNS = ("name", "latitude_deg", "longitude_deg", "distance_km", "kappa_s", "q_frequency_exponent", "seed")
_COORDINATE_ATTRIBUTES = {
    "latitude_deg": {"units": "degrees_north", "long_name": "station latitude"},
    "longitude_deg": {"units": "degrees_east", "long_name": "station longitude"},
    "distance_km": {"units": "km", "long_name": "rupture distance (to the nearest subfault centre)"},
    "kappa_s": {"units": "s", "long_name": "site kappa"},
    "q_frequency_exponent": {"units": "1", "long_name": "frequency exponent of the path Q"},
    "seed": {"long_name": "random seed of the station"},
}


def station_table(scenario: Scenario) -> StationTable:
    """The stations of ``scenario`` with their rupture distances."""
    stations = scenario.stations
    latitude = np.array([s.latitude_deg for s in stations], dtype=np.float64)
    longitude = np.array([s.longitude_deg for s in stations], dtype=np.float64)
    return StationTable(
        name=np.array([s.name for s in stations], dtype=object),
        latitude_deg=latitude,
        longitude_deg=longitude,
        distance_km=rupture_distance_km(scenario, latitude, longitude) if stations else np.zeros(0),
        kappa_s=np.array([s.kappa_s for s in stations], dtype=np.float64),
        q_frequency_exponent=np.array([s.q_frequency_exponent for s in stations], dtype=np.float64),
        seed=np.array([s.seed for s in stations], dtype=np.uint64),
    )


def random_generator() -> str:
    """The generator station runs draw from in this process: the engine switches to a test
    generator when QUILLON_FIXTURE_RNG is set, and records then differ."""
    return "fixture" if "QUILLON_FIXTURE_RNG" in os.environ else "pcg32"


def run_attributes(scenario: Scenario) -> dict[str, Any]:
    """The global attributes of a records file of ``scenario``."""
    from . import __version__

    return {
        "title": f"brantle records: {scenario.name}" if scenario.name else "brantle records",
        "scenario_name": scenario.name,
        "scenario_description": scenario.description,
        "scenario_hash": scenario.content_hash(),
        "brantle_version": __version__,
        "random_generator": random_generator(),
        "dt_s": float(scenario.record.dt),
        **event_summary(scenario).record_attributes(),  # moment, Mw, origin time, hypocentre
        "scenario_file": str(Path(scenario.file).resolve()),  # where brantle validate finds it again
    }


# ------------------------------------------------------------------------------- files


def _create(path: Path, stations: StationTable, n_time: int, attributes: Mapping[str, Any],
            coordinates: Mapping[str, tuple[np.ndarray, Mapping[str, str]]] | None = None,
            seeds: np.ndarray | None = None):
    """A new records file with every coordinate written and ``acceleration`` still empty;
    returns the open netCDF4 Dataset. ``coordinates`` adds per-station coordinates (name ->
    (values, attributes)); ``seeds`` shaped (n_station, n_realisation) adds the ``realisation``
    dimension: acceleration is then (component, station, realisation, time) and ``seed``
    (station, realisation)."""
    netCDF4 = _netcdf4()
    ds = netCDF4.Dataset(path, "w", format="NETCDF4")
    try:
        ds.setncatts(dict(attributes))
        ds.createDimension("component", len(COMPONENTS))
        ds.createDimension("station", len(stations))
        if seeds is not None:
            ds.createDimension(REALISATION, seeds.shape[1])
            realisation = ds.createVariable(REALISATION, "i4", (REALISATION,), fill_value=False)
            realisation[:] = np.arange(seeds.shape[1], dtype=np.int32)
            realisation.long_name = "realisation number (0: the station's own seed)"
        ds.createDimension("time", n_time)
        component = ds.createVariable("component", str, ("component",))
        component[:] = np.array(COMPONENTS, dtype=object)
        component.long_name = "090 east, 000 north, UP vertical"
        station = ds.createVariable("station", str, ("station",))
        if len(stations):
            station[:] = np.asarray(stations.name, dtype=object)
        time = ds.createVariable("time", "f8", ("time",), fill_value=False)
        time[:] = np.arange(n_time, dtype=np.float64) * float(attributes["dt_s"])
        time.units = "s"
        time.long_name = "time after the origin time"
        extra = dict(coordinates or {})
        for key, attrs in _COORDINATE_ATTRIBUTES.items():
            values = getattr(stations, key)
            dims: tuple[str, ...] = ("station",)
            if key == "seed" and seeds is not None:
                values, dims = np.asarray(seeds, dtype=np.uint64), ("station", REALISATION)
            variable = ds.createVariable(key, values.dtype, dims, fill_value=False)
            variable[:] = values
            variable.setncatts(attrs)
        for key, (values, attrs) in extra.items():
            variable = ds.createVariable(key, np.asarray(values).dtype, ("station",), fill_value=False)
            variable[:] = np.asarray(values)
            variable.setncatts(dict(attrs))
        dims = ("component", "station", REALISATION, "time") if seeds is not None else ("component", "station", "time")
        chunks = (len(COMPONENTS), 1, 1, max(n_time, 1)) if seeds is not None else (len(COMPONENTS), 1, max(n_time, 1))
        acceleration = ds.createVariable(
            "acceleration", "f4", dims, fill_value=False,
            chunksizes=chunks if len(stations) and n_time else None,
        )
        acceleration.units = ACCELERATION_UNITS
        acceleration.long_name = "ground acceleration"
        acceleration.coordinates = " ".join(list(_COORDINATE_ATTRIBUTES) + list(extra))
    except BaseException:
        ds.close()
        raise
    return ds


def write_records(path: str | os.PathLike, stations: StationTable, records: np.ndarray,
                  attributes: Mapping[str, Any]) -> Path:
    """Write records ``(3, n_station, n_time)`` in cm/s² and their stations to ``path``
    atomically."""
    records = np.asarray(records)
    if records.ndim != 3 or records.shape[0] != 3 or records.shape[1] != len(stations):
        raise ValueError(f"records must be shaped (3, {len(stations)}, n_time); got {records.shape}")

    def fill(temporary: Path) -> None:
        with _create(temporary, stations, records.shape[2], attributes) as ds:
            if records.size:
                ds["acceleration"][:] = records.astype(np.float32, copy=False)

    return _netcdf_write(Path(path), fill)


def _netcdf_write(path: Path, fill) -> Path:
    """atomic_write for NetCDF files: the library reports a failed write (a full disk, a
    file-size limit) as a RuntimeError of HDF5; it becomes the OSError it is."""
    try:
        return atomic_write(path, fill)
    except RuntimeError as error:
        if "NetCDF" not in str(error) and "HDF" not in str(error):
            raise
        raise OSError(errno.EIO, f"could not be written: {error} (a full disk, or a file-size limit)",
                      str(path)) from None


def is_brantle_records(path: Path) -> bool:
    """Whether ``path`` is a NetCDF file whose attributes say brantle wrote it."""
    try:
        netCDF4 = _netcdf4()
        with netCDF4.Dataset(path, "r") as ds:
            attributes = set(ds.ncattrs())
            title = str(ds.getncattr("title")) if "title" in attributes else ""
    except (OSError, OutputError, RuntimeError):
        return False
    return title.startswith("brantle records") and {"brantle_version", "scenario_hash"} <= attributes


class _RecordsWriter:
    """The ``acceleration`` variable of a records file being filled, closed and opened again
    after every :data:`_REOPEN_BYTES` written, so that the memory the library holds per written
    chunk stays bounded; the file's contents are those of one uninterrupted write."""

    def __init__(self, path: Path, ds) -> None:
        self.path = path
        self.ds = ds
        self.acceleration = ds["acceleration"]
        self._written = 0

    def __setitem__(self, key, values: np.ndarray) -> None:
        self.acceleration[key] = values
        self._written += np.asarray(values).nbytes
        if self._written >= _REOPEN_BYTES:
            self.ds.close()
            self.ds = _netcdf4().Dataset(self.path, "a")
            self.acceleration = self.ds["acceleration"]
            self._written = 0

    def close(self) -> None:
        self.ds.close()


def write_records_blocks(path: str | os.PathLike, stations: StationTable, attributes: Mapping[str, Any],
                         blocks: Iterable[np.ndarray],
                         coordinates: Mapping[str, tuple[np.ndarray, Mapping[str, str]]] | None = None,
                         realisations: int = 1) -> Path:
    """Write a records file atomically from ``blocks`` of records ``(3, n, n_time)`` in cm/s²,
    consecutive rows of ``stations`` in order, so that only one block is in memory at a time;
    ``n_time`` is the first block's. ``coordinates`` and ``realisations`` as for
    :meth:`OutputFolder.combine` (with several, rows are (station, realisation) pairs, station
    first)."""
    if realisations > 1:
        from .realisations import collapse_stations

        actual, seeds = collapse_stations(stations, realisations)
    else:
        actual, seeds = stations, None

    def fill(temporary: Path) -> None:
        out = None
        row = 0
        try:
            for block in blocks:
                block = np.asarray(block, dtype=np.float32)
                if out is None:
                    out = _RecordsWriter(temporary, _create(temporary, actual, block.shape[2], attributes,
                                                            coordinates, seeds))
                acceleration = out
                if seeds is None:
                    acceleration[:, row : row + block.shape[1], :] = block
                else:
                    for j in range(block.shape[1]):
                        station, realisation = divmod(row + j, realisations)
                        acceleration[:, station, realisation, :] = block[:, j, :]
                row += block.shape[1]
            if row != len(stations):
                raise ValueError(f"the blocks hold {row} records for {len(stations)} stations")
        finally:
            if out is not None:
                out.close()

    return atomic_write(Path(path), fill)


def read_station_coordinates(path: str | os.PathLike) -> dict[str, tuple[np.ndarray, dict[str, str]]]:
    """The per-station coordinates of a records file beyond those of its StationTable (the
    distance metrics of a run): name -> (values, attributes), as ``coordinates`` takes them."""
    netCDF4 = _netcdf4()
    with netCDF4.Dataset(path, "r") as ds:
        return {key: (np.asarray(variable[:]), {a: variable.getncattr(a) for a in variable.ncattrs()})
                for key, variable in ds.variables.items()
                if variable.dimensions == ("station",) and key != "station" and key not in _COORDINATE_ATTRIBUTES}


def records_dataset(stations: StationTable, records: np.ndarray, attributes: Mapping[str, Any],
                    coordinates: Mapping[str, tuple[np.ndarray, Mapping[str, str]]] | None = None):
    """The records as an xarray Dataset, laid out as in a records file (of one realisation)."""
    import xarray as xr

    n_time = np.asarray(records).shape[2]
    coords: dict[str, Any] = {
        "component": ("component", np.array(COMPONENTS, dtype=object), {"long_name": "090 east, 000 north, UP vertical"}),
        "station": ("station", np.asarray(stations.name, dtype=object)),
        "time": ("time", np.arange(n_time, dtype=np.float64) * float(attributes["dt_s"]),
                 {"units": "s", "long_name": "time after the origin time"}),
    }
    for key, attrs in _COORDINATE_ATTRIBUTES.items():
        coords[key] = ("station", getattr(stations, key), attrs)
    for key, (values, attrs) in (coordinates or {}).items():
        coords[key] = ("station", np.asarray(values), dict(attrs))
    acceleration = xr.Variable(("component", "station", "time"), np.asarray(records, dtype=np.float32),
                               {"units": ACCELERATION_UNITS, "long_name": "ground acceleration"})
    return xr.Dataset({"acceleration": acceleration}, coords=coords, attrs=dict(attributes))


def open_records(path: str | os.PathLike):
    """A records file as a lazily read xarray Dataset."""
    import xarray as xr

    return xr.open_dataset(path)


@dataclass(frozen=True, eq=False)
class RecordsFile:
    """What a records file holds, without its records."""

    path: Path
    attributes: dict[str, Any]
    stations: StationTable
    n_time: int


def read_header(path: Path) -> RecordsFile:
    """The attributes and stations of a records file; OutputError if it is not one."""
    netCDF4 = _netcdf4()
    try:
        with netCDF4.Dataset(path, "r") as ds:
            attributes = {key: ds.getncattr(key) for key in ds.ncattrs()}
            stations = StationTable(name=np.asarray(ds["station"][:], dtype=object),
                                    **{key: np.asarray(ds[key][:]) for key in _COORDINATE_ATTRIBUTES})
            n_time = len(ds.dimensions["time"])
            if ds["acceleration"].dimensions == _REALISATION_DIMENSIONS:
                from .realisations import expand_stations

                stations = expand_stations(stations, np.asarray(ds["seed"][:], dtype=np.uint64))
            elif ds["acceleration"].dimensions != ("component", "station", "time"):
                raise KeyError("acceleration")
    except (OSError, KeyError, IndexError) as error:
        raise OutputError(f"{path}: not a readable brantle records file ({error}); move it away, "
                          "or delete it to simulate its stations again") from None
    return RecordsFile(path, attributes, stations, n_time)


def read_records(path: str | os.PathLike, start: int = 0, stop: int | None = None) -> np.ndarray:
    """Acceleration of stations ``start`` to ``stop`` of a records file, ``(3, n, n_time)``. In
    a file of several realisations, the rows are (station, realisation) pairs, station first."""
    netCDF4 = _netcdf4()
    with netCDF4.Dataset(path, "r") as ds:
        variable = ds["acceleration"]
        variable.set_auto_maskandscale(False)
        if variable.dimensions != _REALISATION_DIMENSIONS:
            return np.asarray(variable[:, start:stop, :], dtype=np.float32)
        n_station, n_realisation = variable.shape[1], variable.shape[2]
        first, last, _ = slice(start, stop).indices(n_station * n_realisation)
        last = max(first, last)
        block = np.asarray(variable[:, first // n_realisation : -(-last // n_realisation), :, :], dtype=np.float32)
        rows = block.reshape(block.shape[0], -1, block.shape[3])
        offset = first - (first // n_realisation) * n_realisation
        return rows[:, offset : offset + last - first]


def _remove_empty_dir(folder: Path) -> None:
    if folder.is_dir() and not folder.is_symlink() and not any(folder.iterdir()):
        folder.rmdir()


def _runs(pairs: Iterable[tuple[int, int]], longest: int) -> Iterator[tuple[int, int, int]]:
    """(source start, target start, length) of runs where both indices step by one, at most
    ``longest`` long, from (source, target) pairs sorted by source."""
    run: list[int] | None = None
    for source, target in pairs:
        if run is not None and source == run[0] + run[2] and target == run[1] + run[2] and run[2] < longest:
            run[2] += 1
            continue
        if run is not None:
            yield tuple(run)  # type: ignore[misc]
        run = [source, target, 1]
    if run is not None:
        yield tuple(run)  # type: ignore[misc]


# ------------------------------------------------------------------------------- a run folder


def describe_files(paths: Sequence[Path], folder: Path) -> str:
    """'3 files (a, b and c)' for a message, naming at most three."""
    names = [str(p.relative_to(folder)) for p in paths]
    shown = ", ".join(names[:3]) + (f" and {len(names) - 3} more" if len(names) > 3 else "")
    return f"{len(names)} file{'s' if len(names) != 1 else ''} ({shown})"


class OutputFolder:
    """The output folder of one run: batch files, the combined records file, the products
    made of them, the lock that keeps a second run out while this one writes, and the
    manifest of every file brantle wrote here (:mod:`brantle.manifest`): only those are ever
    deleted or overwritten. Links are never followed out of the folder: a subfolder, lock
    or manifest that is a symbolic link is refused."""

    def __init__(self, out_dir: str | os.PathLike) -> None:
        self.path = Path(out_dir)
        self.records_file = self.path / RECORDS_FILE
        self.batch_dir = self.path / BATCH_DIR
        self.manifest = Manifest(self.path)
        self._lock_fd: int | None = None
        self._next_batch = 0
        self._created = False  # the folder, by this run
        self._lock_created = False  # the lock file, by this run
        self._claimed = False  # a file entered in the manifest by this run
        self.last_batch: Path | None = None  # the batch file written last, or being written

    # ----- the lock

    def __enter__(self) -> OutputFolder:
        self.check()
        self._created = not self.path.exists()
        self.path.mkdir(parents=True, exist_ok=True)
        try:
            self.lock()
            self.manifest = self._read_manifest()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc) -> None:
        if self._lock_created and not self._claimed:  # this run wrote nothing here: leave no trace
            (self.path / LOCK_FILE).unlink(missing_ok=True)  # while still locked
        self.unlock()
        if self._created and not self._claimed:
            try:
                self.path.rmdir()
            except OSError:
                pass  # not empty after all

    def check(self) -> None:
        """Refuse a folder that is a file, and links where brantle writes; nothing is
        created."""
        if self.path.exists() and not self.path.is_dir():
            raise OutputError(f"{self.path}: is a file, not a folder; choose another output folder")
        for name in (BATCH_DIR, *PRODUCT_DIRS, LOCK_FILE, MANIFEST_FILE):
            place = self.path / name
            if place.is_symlink():
                raise OutputError(f"{place}: is a symbolic link; brantle writes only inside the output folder and "
                                  "does not follow links out of it: remove the link, or choose another output folder")
            if name in (BATCH_DIR, *PRODUCT_DIRS) and place.exists() and not place.is_dir():
                raise OutputError(f"{place}: is a file where brantle keeps a folder; move it away, or choose "
                                  "another output folder")

    def lock(self) -> None:
        """Refuse a second run writing into the same folder at the same time."""
        try:
            import fcntl
        except ImportError:  # no advisory locks on this system
            return
        path = self.path / LOCK_FILE
        self._lock_created = not os.path.lexists(path)
        try:
            # O_NOFOLLOW: a link put there since check() must not make us create its target.
            fd = os.open(path, os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0), 0o644)
        except OSError as error:
            if path.is_symlink():
                raise OutputError(f"{path}: is a symbolic link; remove it") from None
            raise
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            raise OutputError(f"{self.path}: another brantle run is writing to this folder") from None
        self._lock_fd = fd

    def unlock(self) -> None:
        if self._lock_fd is not None:
            os.close(self._lock_fd)  # closing releases the lock
            self._lock_fd = None

    # ----- what is ours

    def _read_manifest(self) -> Manifest:
        try:
            manifest = Manifest.read(self.path)
        except ManifestError as error:
            raise OutputError(str(error)) from None
        if not manifest.existed:
            # A folder of a brantle older than manifests: its records are recognised by their
            # attributes, and nothing else there is taken as brantle's.
            for path in [self.records_file, *self._batch_names()]:
                if not path.is_symlink() and path.is_file() and is_brantle_records(path):
                    manifest.files.add(manifest.relative(path))
        return manifest

    def owns(self, path: Path) -> bool:
        return self.manifest.owns(path)

    def claim(self, paths: Iterable[Path]) -> None:
        """Enter files in the manifest before writing them."""
        self._claimed = True
        self.manifest.add(paths)

    def in_the_way(self, planned: Iterable[Path]) -> list[Path]:
        """The planned files that exist but brantle did not write (they would be overwritten)."""
        return [p for p in planned if os.path.lexists(p) and not self.owns(p)]

    def refuse_files_in_the_way(self, planned: Iterable[Path], by: str) -> None:
        """Refuse, before any work, to let ``by`` (a command) overwrite files brantle did not
        write."""
        in_the_way = self.in_the_way(planned)
        if in_the_way:
            raise OutputError(f"{self.path}: {describe_files(in_the_way, self.path)} brantle did not write would be "
                              f"overwritten by {by}; move them away, or choose another output folder")

    def foreign_files(self) -> list[Path]:
        """Files in the folder brantle did not write (not followed into linked folders)."""
        found = []
        for folder, folders, files in os.walk(self.path):
            base = Path(folder)
            for name in files + [d for d in folders if (base / d).is_symlink()]:
                path = base / name
                if base == self.path and name in (LOCK_FILE, MANIFEST_FILE):
                    continue
                if not TEMPORARY.fullmatch(name) and not self.owns(path):
                    found.append(path)
        return sorted(found)

    # ----- what is there

    def _batch_names(self) -> list[Path]:
        """Every file named like a batch file, brantle's or not, in batch order."""
        if not self.batch_dir.is_dir():
            return []
        found = [(int(m.group(1)), p) for p in self.batch_dir.iterdir() if (m := _BATCH_NAME.fullmatch(p.name))]
        return [p for _, p in sorted(found)]

    def batch_files(self) -> list[Path]:
        return [p for p in self._batch_names() if self.owns(p)]

    def records_files(self) -> list[Path]:
        """Every file with records brantle wrote in the folder: the combined file first, then
        the batches."""
        combined = [self.records_file] if self.records_file.is_file() and self.owns(self.records_file) else []
        return combined + self.batch_files()

    def remove_temporaries(self) -> None:
        """Remove what an earlier run killed mid-write left behind (never whole files)."""
        for folder in (self.path, self.batch_dir):
            remove_temporaries(folder)

    def clear(self) -> None:
        """Remove the records of an earlier run and what was made of them or for them, the
        low-frequency records too (for a run that starts again)."""
        self._remove(self.records_files())
        self.remove_batch_dir()
        self.remove_products()
        self._remove([p for p in [self.path / LOWFREQ_FILE] if self.owns(p)])

    def products(self) -> list[Path]:
        """The files made from records.nc: the intensity table, the figures, the stream files
        and their inventories of a finish, and what brantle merge made of it; only those
        brantle wrote."""
        found = [self.path / f for f in self.manifest.files]
        kept = (self.records_file, self.path / LOWFREQ_FILE)
        return sorted(p for p in found if p not in kept and p.parent != self.batch_dir)

    def remove_products(self) -> None:
        """Remove the products of an earlier finish, so none is left describing other
        records than records.nc."""
        self._remove(self.products())
        for name in PRODUCT_DIRS:
            _remove_empty_dir(self.path / name)

    def remove_batch_dir(self) -> None:
        self._remove(self.batch_files())
        self.manifest.discard([self.path / f for f in self.manifest.files if f.startswith(f"{BATCH_DIR}/")])
        _remove_empty_dir(self.batch_dir)

    def _remove(self, paths: list[Path]) -> None:
        for p in paths:
            p.unlink(missing_ok=True)
        self.manifest.discard(paths)

    def written_stations(self, attributes: Mapping[str, Any], stations: StationTable) -> dict[str, tuple[Path, int]]:
        """Stations of ``stations`` already written here by a run with the same identity
        attributes, as name -> (file, index in the file).

        Raises OutputError when a file belongs to another scenario or package version, when a
        station was written with other inputs than it has now, or when the folder holds
        stations that ``stations`` lacks (the combined file would lose them)."""
        wanted = {str(name): k for k, name in enumerate(stations.name)}
        written: dict[str, tuple[Path, int]] = {}
        others: list[str] = []
        for path in self.records_files():
            header = read_header(path)
            self._check_identity(header, attributes)
            for j, name in enumerate(header.stations.name):
                name = str(name)
                if name not in wanted:
                    others.append(name)
                    continue
                k = wanted[name]
                if header.stations.inputs(j) != stations.inputs(k):
                    then = dict(zip(StationTable.INPUTS, header.stations.inputs(j)))
                    now = dict(zip(StationTable.INPUTS, stations.inputs(k)))
                    changed = ", ".join(f"{key} {then[key]!r} then, {now[key]!r} now" for key in then if then[key] != now[key])
                    raise OutputError(
                        f"{path}: station {name!r} was written with other values ({changed}); "
                        "choose another output folder, or start again with --overwrite"
                    )
                written.setdefault(name, (path, j))
        if others:
            unique = sorted(set(others))
            shown = ", ".join(repr(n) for n in unique[:5]) + (f" and {len(unique) - 5} more" if len(unique) > 5 else "")
            raise OutputError(
                f"{self.path}: holds records of stations the station list lacks ({shown}); resuming would drop "
                "them from records.nc. Resume with a station list that includes them, choose another output "
                "folder, or start again with --overwrite"
            )
        return written

    def _check_identity(self, header: RecordsFile, attributes: Mapping[str, Any]) -> None:
        for key in IDENTITY_ATTRIBUTES:
            theirs, ours = header.attributes.get(key), attributes[key]
            if theirs != ours:
                what = {
                    "scenario_hash": "another scenario (its parameters, grids or layers differ",
                    "brantle_version": "another brantle version (records may differ",
                    "random_generator": "another random generator (QUILLON_FIXTURE_RNG differs",
                    "dt_s": "another time step (dt differs",
                }[key]
                name = header.attributes.get("scenario_name", "")
                raise OutputError(
                    f"{header.path}: holds records of {what}: {key} {theirs!r} there, {ours!r} here)"
                    + (f" [scenario {name!r}]" if name and key == "scenario_hash" else "")
                    + "; refusing to mix them. Choose another output folder, or start again with --overwrite"
                )

    # ----- writing

    def write_batch(self, stations: StationTable, records: np.ndarray, attributes: Mapping[str, Any]) -> Path:
        """Write one finished batch as the next batch file, atomically."""
        self.last_batch = None
        self.batch_dir.mkdir(parents=True, exist_ok=True)
        if self._next_batch == 0:
            # After every batch-named file, brantle's or not, so that none is overwritten.
            existing = self._batch_names()
            self._next_batch = int(_BATCH_NAME.fullmatch(existing[-1].name).group(1)) + 1 if existing else 1
        path = self.last_batch = self._batch_path(self._next_batch)
        if not self.owns(path):
            # Entered some ahead, so the manifest is not rewritten for every batch of a long run.
            self.claim([self._batch_path(n) for n in range(self._next_batch, self._next_batch + _CLAIM_AHEAD)])
        self._next_batch += 1
        return write_records(path, stations, records, attributes)

    def _batch_path(self, number: int) -> Path:
        return self.batch_dir / f"batch-{number:06d}.nc"

    def combine(self, stations: StationTable, sources: Mapping[str, tuple[Path, int]], n_time: int,
                attributes: Mapping[str, Any],
                coordinates: Mapping[str, tuple[np.ndarray, Mapping[str, str]]] | None = None,
                realisations: int = 1) -> Path:
        """Write ``records.nc`` with every station of ``stations``, in that order, copied from
        ``sources`` (name -> (file, index)) a few hundred stations at a time; atomically.
        ``coordinates`` adds per-station coordinates; with ``realisations`` > 1, ``stations``
        holds one row per (station, realisation), station first, and records.nc gets the
        ``realisation`` dimension."""
        if realisations > 1:
            from .realisations import collapse_stations

            actual, seeds = collapse_stations(stations, realisations)
        else:
            actual, seeds = stations, None
        by_file: dict[Path, list[tuple[int, int]]] = {}
        for target, name in enumerate(stations.name):
            path, source = sources[str(name)]
            by_file.setdefault(path, []).append((source, target))
        netCDF4 = _netcdf4()

        def fill(temporary: Path) -> None:
            acceleration = _RecordsWriter(temporary, _create(temporary, actual, n_time, attributes, coordinates, seeds))
            with closing(acceleration):
                for path, pairs in by_file.items():
                    with netCDF4.Dataset(path, "r") as source_ds:
                        variable = source_ds["acceleration"]
                        variable.set_auto_maskandscale(False)
                        for source, target, n in _runs(sorted(pairs), _COPY_STATIONS):
                            if seeds is None:
                                acceleration[:, target : target + n, :] = variable[:, source : source + n, :]
                                continue
                            block = variable[:, source : source + n, :]
                            for j in range(n):
                                station, realisation = divmod(target + j, realisations)
                                acceleration[:, station, realisation, :] = block[:, j, :]

        self.claim([self.records_file])
        return _netcdf_write(self.records_file, fill)

