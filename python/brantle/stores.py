"""Records in a Zarr store that the workers of a run write to directly (``--records zarr``).

``records.zarr`` holds what ``records.nc`` holds, always with the realisation dimension:
``acceleration(component, station, realisation, time)``, float32 in cm/s², chunked by batch
(all components, the batch's stations, all realisations, the whole record), so no two tasks
ever write one chunk, and a retried task writes the same bytes again. The coordinates
(``component``, ``station``, ``realisation``, ``time``, the station inputs and the distance
metrics) and the identity attributes are written once, by the run that creates the store, and
the metadata is consolidated, so ``xarray.open_zarr(url)`` opens the store lazily in one read.

The store is wherever fsspec reaches: by default ``OUT/records.zarr``; with ``--store URL``,
``URL/records.zarr`` (``s3://bucket/prefix`` and the like).
"""

from __future__ import annotations

import warnings
from collections.abc import Mapping
from typing import Any

import numpy as np

from .markers import StoreLocation
from .output import COMPONENTS, COORDINATE_ATTRIBUTES, float32_records, open_zarr_records, read_zarr_header
from .stations import StationTable
from .zarr_records import read_zarr_records, zarr_package, zarr_store

__all__ = ["ZARR_STORE", "create_zarr_records", "open_zarr_records", "read_zarr_header", "read_zarr_records",
           "write_zarr_batch"]

ZARR_STORE = "records.zarr"
_DIMENSIONS = ("component", "station", "realisation", "time")
_STATION_COORDINATES = ("latitude_deg", "longitude_deg", "distance_km", "kappa_s", "q_frequency_exponent")


def _mapper(location: StoreLocation) -> Any:
    """The zarr store of ``location``'s records.zarr."""
    return zarr_store(location.join(ZARR_STORE), location.storage_options)


def create_zarr_records(location: StoreLocation, stations: StationTable, seeds: np.ndarray, n_time: int,
                        attributes: Mapping[str, Any], batch_size: int,
                        coordinates: Mapping[str, tuple[np.ndarray, Mapping[str, str]]] | None = None) -> None:
    """Create ``records.zarr`` with every coordinate and attribute and an ``acceleration`` array
    whose chunks hold ``batch_size`` stations; no record is written. ``stations`` has one row
    per station, ``seeds`` is shaped (n_station, n_realisation)."""
    import xarray as xr

    zarr = zarr_package()
    n_station, n_realisation = seeds.shape
    coords: dict[str, Any] = {
        "component": ("component", np.array(COMPONENTS, dtype=object), {"long_name": "090 east, 000 north, UP vertical"}),
        "station": ("station", np.asarray(stations.name, dtype=object)),
        "realisation": ("realisation", np.arange(n_realisation, dtype=np.int32),
                        {"long_name": "realisation number (0: the station's own seed)"}),
        "time": ("time", np.arange(n_time, dtype=np.float64) * float(attributes["dt_s"]),
                 {"units": "s", "long_name": "time after the origin time"}),
        "seed": (("station", "realisation"), np.asarray(seeds, dtype=np.uint64), COORDINATE_ATTRIBUTES["seed"]),
    }
    for key in _STATION_COORDINATES:
        coords[key] = ("station", np.asarray(getattr(stations, key), dtype=np.float64), COORDINATE_ATTRIBUTES[key])
    for key, (values, extra) in (coordinates or {}).items():
        coords[key] = ("station", np.asarray(values), dict(extra))
    store = _mapper(location)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # consolidated metadata is not yet part of the Zarr 3 format
        xr.Dataset(coords=coords, attrs=dict(attributes)).to_zarr(store, mode="w", consolidated=False,
                                                                   zarr_format=3)
        group = zarr.open_group(store, mode="a")
        group.create_array("acceleration", shape=(3, n_station, n_realisation, n_time),
                           chunks=(3, max(1, min(batch_size, n_station)), n_realisation, max(1, n_time)),
                           dtype="float32", fill_value=0.0, dimension_names=_DIMENSIONS,
                           attributes={"units": "cm/s^2", "long_name": "ground acceleration",
                                       "coordinates": " ".join([*_STATION_COORDINATES, "seed", *(coordinates or {})])})
        zarr.consolidate_metadata(store)


def write_zarr_batch(location: StoreLocation, start: int, records: np.ndarray, n_realisation: int) -> None:
    """Write the records ``(3, n_station * n_realisation, n_time)`` of stations ``start`` on
    (every realisation of each, station first) into their chunks of ``records.zarr``."""
    zarr = zarr_package()
    records = float32_records(records)
    if records.ndim != 3 or records.shape[0] != 3 or records.shape[1] % n_realisation:
        raise ValueError(f"records must be shaped (3, n_station * {n_realisation}, n_time); got {records.shape}")
    n_station = records.shape[1] // n_realisation
    block = records.reshape(3, n_station, n_realisation, records.shape[2])
    # A chunk is stored even when every value is the fill value: a batch of silence is then
    # told from a batch never written, which has no chunk (read_zarr_records refuses it).
    with zarr.config.set({"array.write_empty_chunks": True}):
        array = zarr.open_array(_mapper(location), path="acceleration", mode="r+")
        array[:, start : start + n_station] = block
