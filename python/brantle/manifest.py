"""What brantle wrote into an output folder, so that a later run deletes or overwrites only
its own files.

The manifest ``.brantle-manifest.json`` lists every file a run wrote into the folder, as
paths relative to it. A file is entered before it is written (a run killed in between leaves
an entry without a file, which is harmless, never a file without an entry) and removed from
the list after it is deleted. The manifest itself is written atomically.

A folder written before manifests existed has none: its ``records.nc`` and
``batches/batch-NNNNNN.nc`` are taken as brantle's when their NetCDF attributes say so (see
:func:`brantle.output.is_brantle_records`); every other file there is left alone.
"""

from __future__ import annotations

import json
from collections.abc import Iterable
from pathlib import Path, PurePosixPath

from ._files import atomic_write
from .errors import ManifestError

__all__ = ["LOCK_FILE", "MANIFEST_FILE", "Manifest", "ManifestError"]

MANIFEST_FILE = ".brantle-manifest.json"
LOCK_FILE = ".brantle.lock"
_FORMAT = "brantle output manifest"
_VERSION = 1


class Manifest:
    """The files brantle wrote into ``folder``, as relative POSIX paths."""

    def __init__(self, folder: Path, files: Iterable[str] = (), *, existed: bool = False) -> None:
        self.folder = Path(folder)
        self.path = self.folder / MANIFEST_FILE
        self.files: set[str] = set(files)
        self.existed = existed  # a manifest file was there (else the folder is new or older than manifests)

    @classmethod
    def read(cls, folder: Path) -> Manifest:
        """The folder's manifest; an empty one when it has none."""
        path = Path(folder) / MANIFEST_FILE
        if path.is_symlink():
            raise ManifestError(f"{path}: is a symbolic link; brantle keeps its list of written files inside the "
                                "output folder: remove the link, or choose another output folder")
        if not path.exists():
            return cls(folder)
        try:
            document = json.loads(path.read_text(encoding="utf-8"))
        except (OSError, UnicodeDecodeError, ValueError) as error:
            raise ManifestError(f"{path}: not a readable brantle manifest ({error}); move it away, or choose "
                                "another output folder") from None
        files = document.get("files") if isinstance(document, dict) else None
        version = document.get("version") if isinstance(document, dict) else None
        if isinstance(document, dict) and document.get("format") == _FORMAT and type(version) is int \
                and version > _VERSION:
            raise ManifestError(f"{path}: written by a newer brantle (manifest version {version}; this one reads "
                                f"version {_VERSION}); upgrade brantle, or choose another output folder")
        if (not isinstance(document, dict) or document.get("format") != _FORMAT
                or type(version) is not int or version != _VERSION or not isinstance(files, list)
                or not all(isinstance(f, str) and _inside(f) for f in files)):
            raise ManifestError(f"{path}: not a brantle manifest of version {_VERSION}; move it away, or choose "
                                "another output folder")
        return cls(folder, files, existed=True)

    def relative(self, path: Path) -> str:
        return PurePosixPath(Path(path).relative_to(self.folder)).as_posix()

    def owns(self, path: Path) -> bool:
        """Whether brantle wrote ``path``: it is entered, or lies in a folder entered whole
        (an entry ending in ``/``, such as a Zarr store the workers fill)."""
        relative = self.relative(path)
        if relative in self.files:
            return True
        parts = PurePosixPath(relative).parts
        return any("/".join(parts[:k]) + "/" in self.files for k in range(1, len(parts) + 1))

    def add_folders(self, paths: Iterable[Path]) -> None:
        """Enter folders whole, with everything that will be written in them."""
        new = {self.relative(p) + "/" for p in paths} - self.files
        if new:
            self.files |= new
            self.save()

    def add(self, paths: Iterable[Path]) -> None:
        """Enter ``paths`` before they are written."""
        new = {self.relative(p) for p in paths} - self.files
        if new:
            self.files |= new
            self.save()

    def discard(self, paths: Iterable[Path]) -> None:
        """Forget ``paths`` once they are deleted."""
        gone = {name for p in paths for name in (self.relative(p), self.relative(p) + "/")} & self.files
        if gone:
            self.files -= gone
            self.save()

    def save(self) -> None:
        text = json.dumps({"format": _FORMAT, "version": _VERSION, "files": sorted(self.files)}, indent=0)
        atomic_write(self.path, lambda temporary: temporary.write_text(text + "\n", encoding="utf-8"))
        self.existed = True


def _inside(relative: str) -> bool:
    """A manifest entry names a file inside the folder: relative, without '..'."""
    path = PurePosixPath(relative)
    return bool(path.parts) and not path.is_absolute() and ".." not in path.parts
