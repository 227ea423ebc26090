"""Progress of a run kept beside its records, so that a resumed run redoes exactly the batches
that did not finish, without opening a single record.

A run that keeps its records in ``records.zarr`` or keeps none (``--records zarr|none``) splits
its stations into batches of a size fixed once, in ``progress/run.json``, when the run starts.
Each batch task writes, in this order, with validation its stations' rows of the validation
table (``validation_rows/batch-NNNNNN.csv``, under the table's header: the parts in batch order
are the table), its records (if any), its tables (``progress/tables/batch-NNNNNN.npz``: the
intensity rows, the statistics and what the validation's figures and report need of its
stations) and last its marker ``progress/batch-NNNNNN.json``. A marker therefore says that
everything of its batch is stored; a task killed before it leaves a batch that is done again.
A retried or repeated task rewrites the same bytes.

Each marker and tables file carries the scenario's identity (content hash, package version,
random generator) and a hash of the batch's station inputs; ``run.json`` carries the identity,
the batch size, the number of stations and realisations and a hash of every station's inputs.

The store is anything fsspec reaches: a local folder, ``s3://bucket/prefix`` and so on
(:class:`StoreLocation`).
"""

from __future__ import annotations

import hashlib
import io
import json
import os
import re
import secrets
import zipfile
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .errors import OutputError

__all__ = ["PROGRESS_DIR", "RUN_FILE", "StoreLocation", "VALIDATION_ROWS_DIR", "inputs_hash", "list_markers",
           "join_validation_rows", "marker_path"]

PROGRESS_DIR = "progress"
TABLES_DIR = "tables"
VALIDATION_ROWS_DIR = "validation_rows"
#: The batch number as ``batch-{n:06d}`` writes it: six digits, or more without a leading zero
#: (batch 1000000 on); ``batch-0000001`` is no name of batch 1, and would count it twice.
_BATCH_NUMBER = r"(\d{6}|[1-9]\d{6,})"
_ROWS_PART = re.compile(rf"batch-{_BATCH_NUMBER}\.csv")
RUN_FILE = "run.json"
_MARKER = re.compile(rf"batch-{_BATCH_NUMBER}\.json")
_FORMAT = "brantle progress"
_VERSION = 1


@dataclass(frozen=True)
class StoreLocation:
    """Where the workers of a run write: a local folder or an fsspec URL, with the options of
    its filesystem (credentials, endpoint). Plain data, sent to every worker; each opens the
    filesystem itself."""

    url: str
    storage_options: Mapping[str, Any] = field(default_factory=dict)

    def __post_init__(self) -> None:
        problem = _malformed(self.url)
        if problem is not None:
            raise OutputError(f"--store {self.url!r}: {problem}")

    @property
    def is_local(self) -> bool:
        return "://" not in self.url or self.url.startswith("file://")

    def filesystem(self) -> tuple[Any, str]:
        """(fsspec filesystem, root path in it)."""
        try:
            from fsspec.core import url_to_fs
        except ImportError:
            raise OutputError("a store needs the fsspec package: pip install 'brantle[store]'") from None
        try:
            return url_to_fs(self.url, **dict(self.storage_options))
        except (ImportError, ValueError) as error:
            raise OutputError(f"--store {self.url}: cannot open it ({error})") from None

    def join(self, *parts: str) -> str:
        return "/".join([self.url.rstrip("/"), *parts])

    def absolute(self) -> StoreLocation:
        """The location with a local path made absolute: a worker of a cluster runs in a
        working folder of its own, where a relative path names another folder."""
        if "://" in self.url and not self.url.startswith("file://"):
            return self
        return StoreLocation(os.path.abspath(self.url.removeprefix("file://")), self.storage_options)


#: A URL's protocol written with one slash (``s3:/bucket``): a local path to a folder named
#: ``s3:`` to the operating system, and so a store no one meant.
_ONE_SLASH = re.compile(r"([A-Za-z][A-Za-z0-9+.-]*):/(?!/)")


def _malformed(url: str) -> str | None:
    """What is wrong with a store's URL, or None: an empty one, one that names no place after
    its protocol (``file://``, ``s3://``), or a known protocol with a slash missing."""
    if not url.strip():
        return "is empty; expected a folder or a URL such as s3://bucket/prefix"
    protocol, separator, rest = url.partition("://")
    if separator:
        if not rest.strip("/"):
            example = "file:///path/to/folder" if protocol == "file" else f"{protocol}://bucket/prefix"
            return f"names no place after {protocol}://; expected a URL such as {example}"
        return None
    one_slash = _ONE_SLASH.match(url)
    if one_slash is None:
        return None
    try:
        from fsspec import available_protocols
    except ImportError:  # filesystem() says what to install
        return None
    protocol = one_slash.group(1)
    if protocol.lower() not in available_protocols():
        return None
    path = url[len(protocol) + 1 :]  # a file URL keeps the path's own leading slash: file:///tmp/run
    meant = f"{protocol}://{path if protocol.lower() == 'file' else path.lstrip('/')}"
    return (f"looks like a URL with a slash missing after '{protocol}:', and would be taken for a local folder "
            f"named '{protocol}:'; expected {meant}")


def marker_name(batch: int) -> str:
    return f"batch-{batch:06d}.json"


def marker_path(root: str, batch: int) -> str:
    return f"{root.rstrip('/')}/{PROGRESS_DIR}/{marker_name(batch)}"


def tables_path(root: str, batch: int) -> str:
    return f"{root.rstrip('/')}/{PROGRESS_DIR}/{TABLES_DIR}/batch-{batch:06d}.npz"


def validation_rows_path(root: str, batch: int) -> str:
    return f"{root.rstrip('/')}/{VALIDATION_ROWS_DIR}/batch-{batch:06d}.csv"


def _validation_row_parts(fs: Any, root: str) -> list[str]:
    try:
        names = fs.ls(f"{root.rstrip('/')}/{VALIDATION_ROWS_DIR}", detail=False)
    except FileNotFoundError:
        return []
    numbered = [(int(m.group(1)), str(name)) for name in names
                if (m := _ROWS_PART.fullmatch(str(name).rstrip("/").rsplit("/", 1)[-1]))]
    return [name for _, name in sorted(numbered)]


def join_validation_rows(location: StoreLocation | str, path: str | os.PathLike) -> int:
    """Write the validation table of a run whose batches kept its rows in their store
    (``--records zarr|none``) as one file at ``path``: the parts in batch order under one
    header, the bytes of the table a run with ``--records netcdf`` writes. Returns the number
    of parts joined (0: the store holds none, and nothing is written)."""
    location = StoreLocation(location) if isinstance(location, str) else location
    fs, root = location.filesystem()
    parts = _validation_row_parts(fs, root)
    if not parts:
        return 0
    temporary = f"{os.fspath(path)}.{os.getpid()}.{secrets.token_hex(4)}.tmp"
    try:
        with open(temporary, "wb") as out:
            for k, part in enumerate(parts):
                header, _, rows = fs.cat_file(part).partition(b"\n")
                if k == 0:
                    out.write(header + b"\n")
                out.write(rows)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise
    return len(parts)


def inputs_hash(names: Iterable[str], arrays: Mapping[str, np.ndarray]) -> str:
    """SHA-256 of station names and the per-record input arrays that, with the scenario, decide
    the records: a batch whose stations changed since its marker was written is told apart."""
    digest = hashlib.sha256(b"brantle station inputs 1\n")
    for name in names:
        digest.update(str(name).encode("utf-8") + b"\0")
    for key in sorted(arrays):
        data = np.ascontiguousarray(arrays[key])
        digest.update(f"{key} {data.dtype.str} {data.shape}\n".encode())
        digest.update(data.tobytes())
    return digest.hexdigest()


def stations_hash(scenario: Any) -> str:
    """The hash of a scenario's station inputs (names, every realisation's seed, Vs30)."""
    return inputs_hash([s.name for s in scenario.stations],
                       {**scenario.realisation_arrays(), "vs30_m_s": np.array([s.vs30_m_s for s in scenario.stations])})


def put_whole(fs: Any, path: str, data: bytes) -> None:
    """Write a whole object: on a local filesystem through a temporary name and a rename, so a
    reader never sees half of it; an object store's put is whole by itself."""
    parent = path.rsplit("/", 1)[0]
    protocol = fs.protocol if isinstance(fs.protocol, tuple) else (fs.protocol,)
    if "file" in protocol:
        os.makedirs(parent, exist_ok=True)
        temporary = f"{parent}/.{path.rsplit('/', 1)[1]}.{os.getpid()}.{secrets.token_hex(4)}.tmp"
        try:
            with open(temporary, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            os.replace(temporary, path)
        except BaseException:
            try:
                os.unlink(temporary)
            except FileNotFoundError:
                pass
            raise
        return
    fs.pipe_file(path, data)


def write_json(fs: Any, path: str, document: Mapping[str, Any]) -> None:
    put_whole(fs, path, (json.dumps({"format": _FORMAT, "version": _VERSION, **document}, sort_keys=True) + "\n").encode())


def read_json(fs: Any, path: str) -> dict[str, Any] | None:
    """A progress document, or None when there is none; OutputError when it is not one."""
    try:
        data = fs.cat_file(path)
    except FileNotFoundError:
        return None
    try:
        document = json.loads(data)
    except ValueError:
        document = None
    if not isinstance(document, dict) or document.get("format") != _FORMAT or document.get("version") != _VERSION:
        raise OutputError(f"{path}: not a brantle progress file of version {_VERSION}; move it away, or start again "
                          "with --overwrite")
    return document


def write_tables(fs: Any, path: str, arrays: Mapping[str, np.ndarray]) -> None:
    """The arrays as a compressed ``.npz`` whose bytes depend on nothing but the arrays (no
    time stamp, unlike ``numpy.savez``), so a task run again writes the same file."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for key, value in arrays.items():
            member = io.BytesIO()
            np.lib.format.write_array(member, np.asarray(value), allow_pickle=False)
            info = zipfile.ZipInfo(f"{key}.npy", date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, member.getvalue())
    put_whole(fs, path, buffer.getvalue())


def read_tables(data: bytes) -> dict[str, np.ndarray]:
    with np.load(io.BytesIO(data), allow_pickle=False) as npz:
        return {key: npz[key] for key in npz.files}


def list_markers(fs: Any, root: str) -> set[int]:
    """The batches whose markers are in the store: one listing of ``progress/``, nothing read."""
    folder = f"{root.rstrip('/')}/{PROGRESS_DIR}"
    try:
        names = fs.ls(folder, detail=False, refresh=True)
    except FileNotFoundError:
        return set()
    except TypeError:  # a filesystem without the refresh option
        names = fs.ls(folder, detail=False)
    return {int(m.group(1)) for name in names if (m := _MARKER.fullmatch(str(name).rstrip("/").rsplit("/", 1)[-1]))}


def remove_progress(fs: Any, root: str) -> None:
    """Remove the progress of a run and the parts of its validation table."""
    for name in (PROGRESS_DIR, VALIDATION_ROWS_DIR):
        folder = f"{root.rstrip('/')}/{name}"
        if fs.exists(folder):
            fs.rm(folder, recursive=True)
