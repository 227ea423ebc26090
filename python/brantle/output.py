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
import warnings
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from ._files import atomic_write
from .errors import OutputError
from .event import event_summary
from .model import Scenario
from .stations import StationTable, collapse_stations, expand_stations
from .version import __version__
from .zarr_records import read_zarr_records

__all__ = ["FORMATS", "RECORDS_FILE", "open_records", "output_formats", "read_records", "records_dataset",
           "write_records"]

COMPONENTS = ("090", "000", "UP")
RECORDS_FILE = "records.nc"
BATCH_DIR = "batches"
#: Subfolders of the stream formats (brantle.obspy_io writes into OUT/FORMAT).
STREAM_DIRS = ("mseed", "sac")
#: Output formats of a run: NetCDF is written unless the records go elsewhere (--records
#: zarr|none); miniSEED and SAC come from brantle.obspy_io.
FORMATS = ("netcdf", *STREAM_DIRS)
ACCELERATION_UNITS = "cm/s^2"


#: Dimension of the realisations of a station, in records files of more than one.
REALISATION = "realisation"
_REALISATION_DIMENSIONS = ("component", "station", REALISATION, "time")
#: Folders the products of a finish may fill: streams, the validation and the maps; and the
#: validation of the broadband records brantle merge makes of records.nc.
PRODUCT_DIRS = (*STREAM_DIRS, "validation", "maps", "broadband_validation")
#: Low-frequency records of the scenario (brantle lowfreq): made from the scenario, not from
#: records.nc, so a finish keeps them; a run that starts again removes them with its records.
LOWFREQ_FILE = "lowfreq.nc"
#: Bytes of records written into one open file before it is closed and opened again: the HDF5
#: library holds a share of every chunk written until the file is closed (about 40 % of it,
#: whatever its chunk cache), so without this a file's writer grows with its station count.
_REOPEN_BYTES = 16 << 20


def netcdf4():
    try:
        import netCDF4
    except ImportError:
        raise OutputError(
            "writing records needs the netCDF4 package: pip install 'brantle[io]' (xarray and netCDF4)"
        ) from None
    return netCDF4


_COORDINATE_ATTRIBUTES = {
    "latitude_deg": {"units": "degrees_north", "long_name": "station latitude"},
    "longitude_deg": {"units": "degrees_east", "long_name": "station longitude"},
    "distance_km": {"units": "km", "long_name": "rupture distance (to the nearest subfault centre)"},
    "kappa_s": {"units": "s", "long_name": "site kappa"},
    "q_frequency_exponent": {"units": "1", "long_name": "frequency exponent of the path Q"},
    "seed": {"long_name": "random seed of the station"},
}
#: The netCDF attributes of the station coordinates every records file carries.
COORDINATE_ATTRIBUTES = _COORDINATE_ATTRIBUTES


def output_formats(formats: str | Sequence[str]) -> tuple[str, ...]:
    """The output formats asked for, one name or a sequence of names, as a tuple; an unknown
    name is refused."""
    names = (formats,) if isinstance(formats, str) else tuple(formats)  # a string's letters are no formats
    unknown = [f for f in names if f not in FORMATS]
    if unknown:
        raise ValueError(f"unknown output format {unknown[0]!r}; expected some of {', '.join(FORMATS)}")
    return names


def random_generator() -> str:
    """The generator station runs draw from in this process: the engine switches to a test
    generator when QUILLON_FIXTURE_RNG is set, and records then differ."""
    return "fixture" if "QUILLON_FIXTURE_RNG" in os.environ else "pcg32"


def run_attributes(scenario: Scenario) -> dict[str, Any]:
    """The global attributes of a records file of ``scenario``."""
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


def create_records_file(path: Path, stations: StationTable, n_time: int, attributes: Mapping[str, Any],
            coordinates: Mapping[str, tuple[np.ndarray, Mapping[str, str]]] | None = None,
            seeds: np.ndarray | None = None):
    """A new records file with every coordinate written and ``acceleration`` still empty;
    returns the open netCDF4 Dataset. ``coordinates`` adds per-station coordinates (name ->
    (values, attributes)); ``seeds`` shaped (n_station, n_realisation) adds the ``realisation``
    dimension: acceleration is then (component, station, realisation, time) and ``seed``
    (station, realisation)."""
    netCDF4 = netcdf4()
    check_attributes(attributes)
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
        for key, (values, extra_attrs) in extra.items():
            variable = ds.createVariable(key, np.asarray(values).dtype, ("station",), fill_value=False)
            variable[:] = np.asarray(values)
            variable.setncatts(dict(extra_attrs))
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


def float32_records(records: np.ndarray) -> np.ndarray:
    """``records`` as float32, as a records file stores them. Values the conversion would change
    silently are refused: complex (the imaginary part dropped), boolean or other non-numbers
    (None becomes NaN), and finite values beyond the float32 range (3.4e38 cm/s², made inf)."""
    records = np.asarray(records)
    if records.dtype.kind not in "iuf":
        raise ValueError(f"records must be real numbers (cm/s²); got values of dtype {records.dtype}")
    with np.errstate(over="ignore"):
        converted = records.astype(np.float32, copy=False)
    overflow = np.isfinite(records) & ~np.isfinite(converted)
    if overflow.any():
        index = tuple(int(i) for i in np.argwhere(overflow)[0])
        raise ValueError(f"records must fit in float32 (at most 3.4e38 cm/s² in size); the value at (component, "
                         f"record, sample) {index} is {records[index]}")
    return converted


def check_attributes(attributes: Mapping[str, Any]) -> None:
    """Refuse an attribute no netCDF attribute can hold (None, a mapping, a boolean), by its
    name: the library's own TypeError names only a dtype."""
    for key, value in attributes.items():
        kind = "O" if value is None or isinstance(value, Mapping) else np.asarray(value).dtype.kind
        if kind not in "iufUS":
            raise TypeError(f"attribute {key!r} is {value!r:.80}; a netCDF attribute holds a string, a number, "
                            "or a list of either")


def write_records(path: str | os.PathLike, stations: StationTable, records: np.ndarray,
                  attributes: Mapping[str, Any]) -> Path:
    """Write records ``(3, n_station, n_time)`` in cm/s² and their stations to ``path``
    atomically."""
    records = float32_records(records)
    if records.ndim != 3 or records.shape[0] != 3 or records.shape[1] != len(stations):
        raise ValueError(f"records must be shaped (3, {len(stations)}, n_time); got {records.shape}")

    def fill(temporary: Path) -> None:
        with create_records_file(temporary, stations, records.shape[2], attributes) as ds:
            if records.size:
                ds["acceleration"][:] = records

    return netcdf_write(Path(path), fill)


def netcdf_write(path: Path, fill) -> Path:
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
        netCDF4 = netcdf4()
        with netCDF4.Dataset(path, "r") as ds:
            attributes = set(ds.ncattrs())
            title = str(ds.getncattr("title")) if "title" in attributes else ""
    except (OSError, OutputError, RuntimeError):
        return False
    return title.startswith("brantle records") and {"brantle_version", "scenario_hash"} <= attributes


class RecordsWriter:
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
            self.ds = netcdf4().Dataset(self.path, "a")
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
        actual, seeds = collapse_stations(stations, realisations)
    else:
        actual, seeds = stations, None

    def fill(temporary: Path) -> None:
        out = None
        row = 0
        try:
            for block in blocks:
                block = float32_records(block)
                if out is None:
                    out = RecordsWriter(temporary, create_records_file(temporary, actual, block.shape[2], attributes,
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
    if is_zarr_records(path):
        ds = open_zarr_records(str(path))
        return {key: (np.asarray(ds[key].values), dict(ds[key].attrs)) for key in ds.coords
                if ds[key].dims == ("station",) and key != "station" and key not in _COORDINATE_ATTRIBUTES}
    netCDF4 = netcdf4()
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
    for key, (values, extra_attrs) in (coordinates or {}).items():
        coords[key] = ("station", np.asarray(values), dict(extra_attrs))
    acceleration = xr.Variable(("component", "station", "time"), np.asarray(records, dtype=np.float32),
                               {"units": ACCELERATION_UNITS, "long_name": "ground acceleration"})
    return xr.Dataset({"acceleration": acceleration}, coords=coords, attrs=dict(attributes))


def open_records(path: str | os.PathLike):
    """A records file (or records.zarr) as a lazily read xarray Dataset."""
    import xarray as xr

    if is_zarr_records(path):
        return open_zarr_records(str(path))
    return xr.open_dataset(path)


@dataclass(frozen=True, eq=False)
class RecordsFile:
    """What a records file holds, without its records."""

    path: Path
    attributes: dict[str, Any]
    stations: StationTable
    n_time: int


def read_header(path: Path) -> RecordsFile:
    """The attributes and stations of a records file (or records.zarr); OutputError if it is
    not one."""
    if is_zarr_records(path):
        return read_zarr_header(path)
    netCDF4 = netcdf4()
    try:
        with netCDF4.Dataset(path, "r") as ds:
            attributes = {key: ds.getncattr(key) for key in ds.ncattrs()}
            stations = StationTable(name=np.asarray(ds["station"][:], dtype=object),
                                    **{key: np.asarray(ds[key][:]) for key in _COORDINATE_ATTRIBUTES})
            n_time = len(ds.dimensions["time"])
            if ds["acceleration"].dimensions == _REALISATION_DIMENSIONS:
                stations = expand_stations(stations, np.asarray(ds["seed"][:], dtype=np.uint64))
            else:
                check_dimensions(ds["acceleration"])
    except (OSError, KeyError, IndexError) as error:
        raise unreadable_records(path, error) from None
    return RecordsFile(path, attributes, stations, n_time)


def unreadable_records(path: str | os.PathLike, error: BaseException) -> OutputError:
    return OutputError(f"{path}: not a readable brantle records file ({error}); move it away, "
                       "or delete it to simulate its stations again")


def check_dimensions(acceleration) -> None:
    """Refuse an ``acceleration`` laid out otherwise than brantle writes it: read as if it
    were, its values would land in the wrong component, station or sample."""
    if acceleration.dimensions not in (("component", "station", "time"), _REALISATION_DIMENSIONS):
        raise KeyError(f"acceleration is ({', '.join(acceleration.dimensions)}); expected (component, station, "
                       "time) or (component, station, realisation, time)")


def read_records(path: str | os.PathLike, start: int = 0, stop: int | None = None) -> np.ndarray:
    """Acceleration of stations ``start`` to ``stop`` of a records file, ``(3, n, n_time)``. In
    a file of several realisations, the rows are (station, realisation) pairs, station first."""
    if is_zarr_records(path):
        return read_zarr_records(path, start, stop)
    netCDF4 = netcdf4()
    try:
        with netCDF4.Dataset(path, "r") as ds:
            return netcdf_rows(ds["acceleration"], start, stop)
    except (OSError, KeyError, IndexError, RuntimeError) as error:  # RuntimeError: HDF5 on a damaged chunk
        raise unreadable_records(path, error) from None


def netcdf_rows(variable, start: int, stop: int | None) -> np.ndarray:
    """Rows ``start`` to ``stop`` of a records file's ``acceleration``, as read_records reads them."""
    check_dimensions(variable)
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


# ------------------------------------------------------------------------ records.zarr

_ZARR_COORDINATES = ("latitude_deg", "longitude_deg", "distance_km", "kappa_s", "q_frequency_exponent")


def is_zarr_records(path: str | os.PathLike) -> bool:
    return str(path).rstrip("/").endswith(".zarr")


def open_zarr_records(url: str, storage_options: Mapping[str, Any] | None = None):
    """``records.zarr`` as a lazily read xarray Dataset."""
    import xarray as xr

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return xr.open_zarr(url, storage_options=dict(storage_options or {}) or None, consolidated=True)


def read_zarr_header(path: str | os.PathLike, storage_options: Mapping[str, Any] | None = None) -> RecordsFile:
    """What records.zarr holds but its records, as :func:`brantle.output.read_header` says it
    of a records file: one station row per (station, realisation) when there are several."""
    try:
        ds = open_zarr_records(str(path), storage_options)
        stations = StationTable(name=np.asarray([str(s) for s in ds["station"].values], dtype=object),
                                seed=np.asarray(ds["seed"].values[:, 0], dtype=np.uint64),
                                **{key: np.asarray(ds[key].values) for key in _ZARR_COORDINATES})
        seeds = np.asarray(ds["seed"].values, dtype=np.uint64)
        n_time = int(ds.sizes["time"])
        attributes = dict(ds.attrs)
    except (OSError, KeyError, ValueError) as error:
        raise OutputError(f"{path}: not a readable brantle records store ({error})") from None
    if seeds.shape[1] > 1:
        stations = expand_stations(stations, seeds)
    return RecordsFile(Path(str(path)), attributes, stations, n_time)


def zarr_realisations(path: str | os.PathLike, storage_options: Mapping[str, Any] | None = None) -> int:
    return int(open_zarr_records(str(path), storage_options).sizes["realisation"])
