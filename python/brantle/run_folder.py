"""The output folder of a run: its batch files, the combined ``records.nc``, the products
made from them, the lock that keeps a second run out, and the manifest of every file brantle
wrote there (see :mod:`brantle.output` for what the files hold and :mod:`brantle.manifest`
for the manifest)."""

from __future__ import annotations

import os
import re
from collections.abc import Iterable, Iterator, Mapping, Sequence
from contextlib import closing
from pathlib import Path
from typing import Any

import numpy as np

from ._files import TEMPORARY, remove_temporaries
from .errors import ManifestError, OutputError
from .manifest import LOCK_FILE, MANIFEST_FILE, Manifest
from .output import (
    BATCH_DIR,
    LOWFREQ_FILE,
    PRODUCT_DIRS,
    RECORDS_FILE,
    RecordsFile,
    RecordsWriter,
    create_records_file,
    is_brantle_records,
    netcdf4,
    netcdf_write,
    read_header,
    write_records,
)
from .realisations import check_batch_realisations
from .stations import StationTable, collapse_stations

__all__ = ["IDENTITY_ATTRIBUTES", "OutputFolder", "describe_files"]

_BATCH_NAME = re.compile(r"batch-(\d{6,})\.nc")
_CLAIM_AHEAD = 64  # batch files entered in the manifest at once
_COPY_STATIONS = 256  # stations per read when copying records between files
#: Attributes that must be equal for records to belong to one run (and so to be resumed).
IDENTITY_ATTRIBUTES = ("scenario_hash", "brantle_version", "random_generator", "dt_s")


def _finite_block(path: Path, block: np.ndarray, first: int) -> np.ndarray:
    """``block`` of a batch file, refused when it holds a value no record has (NaN, inf), as
    bytes damaged on disk often read back (the values carry no checksum)."""
    bad = ~np.isfinite(block)
    if bad.any():
        station = first + int(np.argwhere(bad)[0][1])
        raise OutputError(f"{path}: record {station} holds NaN or infinite values (the file was damaged, or "
                          "the simulation of that station failed); delete it to simulate its stations again")
    return block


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


def _remove_empty_dir(folder: Path) -> None:
    if folder.is_dir() and not folder.is_symlink() and not any(folder.iterdir()):
        folder.rmdir()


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
        self._store_lock: tuple[int, Path, bool] | None = None  # (fd, store, created by this run)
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
        except OSError:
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
        if self._store_lock is not None:
            fd, store, created = self._store_lock
            self._store_lock = None
            if created and [p.name for p in store.iterdir()] == [LOCK_FILE]:  # a refused run leaves no store behind
                (store / LOCK_FILE).unlink()
                store.rmdir()
            os.close(fd)

    def lock_store(self, store: Path) -> None:
        """Refuse a second run writing into ``store`` (a local store outside the folder) at the
        same time: from another output folder, its records and markers would mix with ours."""
        try:
            import fcntl
        except ImportError:  # no advisory locks on this system
            return
        if store.exists() and not store.is_dir():
            raise OutputError(f"{store}: the store is a file, not a folder; choose another --store")
        created = not store.exists()
        store.mkdir(parents=True, exist_ok=True)
        fd = os.open(store / LOCK_FILE, os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0), 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            raise OutputError(f"{store}: another brantle run is writing to this store") from None
        self._store_lock = (fd, store, created)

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
        self.manifest.add(paths)
        self._claimed = True  # not before: a manifest that could not be saved claims nothing

    def claim_folders(self, paths: Iterable[Path]) -> None:
        """Enter folders whole before anything is written in them (a store the workers fill)."""
        self.manifest.add_folders(paths)
        self._claimed = True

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
            folders[:] = [d for d in folders if not self.owns(base / d)]  # a store brantle's workers fill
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
        found = [self.path / f for f in self.manifest.files if not f.endswith("/")]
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

    def written_stations(self, attributes: Mapping[str, Any], stations: StationTable,
                         realisations: int = 1) -> dict[str, tuple[Path, int]]:
        """Stations of ``stations`` (one row per record: per (station, realisation) with
        ``realisations`` > 1) already written here by a run with the same identity attributes,
        as name -> (file, index in the file).

        Raises OutputError when a file belongs to another scenario or package version, when a
        batch file holds another number of realisations per station, when a station was
        written with other inputs than it has now, or when the folder holds stations that
        ``stations`` lacks (the combined file would lose them)."""
        wanted = {str(name): k for k, name in enumerate(stations.name)}
        station_names = {str(name) for name in (collapse_stations(stations, realisations)[0].name
                                                if realisations > 1 else stations.name)}
        written: dict[str, tuple[Path, int]] = {}
        others: list[str] = []
        for path in self.records_files():
            header = read_header(path)
            self._check_identity(header, attributes)
            if path != self.records_file:  # records.nc says its count itself (check_realisations)
                check_batch_realisations(path, header.stations, realisations, station_names)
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
        if self._next_batch == 0:
            # After every batch-named file, brantle's or not, so that none is overwritten.
            existing = self._batch_names()
            last = _BATCH_NAME.fullmatch(existing[-1].name) if existing else None  # _batch_names() matched it
            self._next_batch = int(last.group(1)) + 1 if last else 1
        path = self.last_batch = self._batch_path(self._next_batch)
        if not self.owns(path):
            # Entered some ahead, so the manifest is not rewritten for every batch of a long run.
            self.claim([self._batch_path(n) for n in range(self._next_batch, self._next_batch + _CLAIM_AHEAD)])
        self.batch_dir.mkdir(parents=True, exist_ok=True)  # after the claim: a run that claims nothing leaves no trace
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
            actual, seeds = collapse_stations(stations, realisations)
        else:
            actual, seeds = stations, None
        by_file: dict[Path, list[tuple[int, int]]] = {}
        for target, name in enumerate(stations.name):
            path, source = sources[str(name)]
            by_file.setdefault(path, []).append((source, target))
        netCDF4 = netcdf4()

        def fill(temporary: Path) -> None:
            acceleration = RecordsWriter(temporary, create_records_file(temporary, actual, n_time, attributes, coordinates, seeds))
            with closing(acceleration):
                for path, pairs in by_file.items():
                    with netCDF4.Dataset(path, "r") as source_ds:
                        variable = source_ds["acceleration"]
                        variable.set_auto_maskandscale(False)
                        for source, target, n in _runs(sorted(pairs), _COPY_STATIONS):
                            block = _finite_block(path, variable[:, source : source + n, :], source)
                            if seeds is None:
                                acceleration[:, target : target + n, :] = block
                                continue
                            for j in range(n):
                                station, realisation = divmod(target + j, realisations)
                                acceleration[:, station, realisation, :] = block[:, j, :]

        self.claim([self.records_file])
        return netcdf_write(self.records_file, fill)

