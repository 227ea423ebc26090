"""Reading the records of ``records.zarr`` (see :mod:`brantle.stores`), apart from the module
that writes it so that :func:`brantle.output.read_records` reads either kind of records."""

from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any

import numpy as np

from .errors import OutputError

__all__ = ["read_zarr_records", "zarr_package", "zarr_store"]


def zarr_package():
    try:
        import zarr
    except ImportError:
        raise OutputError("--records zarr needs the zarr package: pip install 'brantle[store]'") from None
    return zarr


def zarr_store(url: str, storage_options: Mapping[str, Any] | None = None) -> Any:
    """The zarr store at ``url``: a local folder, a file:// URL or anywhere fsspec reaches."""
    zarr = zarr_package()
    if "://" in url and not url.startswith("file://"):
        return zarr.storage.FsspecStore.from_url(url, storage_options=dict(storage_options or {}))
    return zarr.storage.LocalStore(url.removeprefix("file://"))


def read_zarr_records(path: str | os.PathLike, start: int = 0, stop: int | None = None,
                      storage_options: Mapping[str, Any] | None = None) -> np.ndarray:
    """Acceleration of records ``start`` to ``stop`` ((station, realisation) pairs, station
    first), ``(3, n, n_time)``, as :func:`brantle.output.read_records` reads a records file.
    A batch whose chunk the store lacks (never written, or lost) is refused: zarr would give
    it as the fill value, records of zeros."""
    zarr = zarr_package()
    store = zarr_store(str(path), storage_options)
    try:
        array = zarr.open_array(store, path="acceleration", mode="r")
        n_station, n_realisation = array.shape[1], array.shape[2]
        first, last, _ = slice(start, stop).indices(n_station * n_realisation)
        last = max(first, last)
        stations = range(first // n_realisation, -(-last // n_realisation))
        _check_batches_written(path, store, array, stations)
        block = np.asarray(array[:, stations.start : stations.stop], dtype=np.float32)
    except (OSError, ValueError, KeyError, IndexError, RuntimeError) as error:  # RuntimeError: a damaged chunk
        raise OutputError(f"{path}: not a readable brantle records store ({error})") from None
    rows = block.reshape(3, -1, array.shape[3])
    offset = first - stations.start * n_realisation
    return rows[:, offset : offset + last - first]


def _check_batches_written(path: str | os.PathLike, store: Any, array: Any, stations: range) -> None:
    """Refuse ``stations`` when a chunk of theirs is not in ``store``."""
    from zarr.core.sync import sync

    per_chunk = array.chunks[1]
    for chunk in range(stations.start // per_chunk, -(-stations.stop // per_chunk)):
        key = f"acceleration/{array.metadata.encode_chunk_key((0, chunk, 0, 0))}"
        if not sync(store.exists(key)):
            first = chunk * per_chunk
            last = min(first + per_chunk, array.shape[1]) - 1
            raise OutputError(f"{path}: the records of stations {first} to {last} were never written, or their "
                              f"chunk {key} is lost; resume the run (brantle run --resume) to simulate them")


