"""Whole files or none: every file brantle writes (records, tables, figures, streams) goes
through :func:`atomic_write`, so a reader, or a resumed run, never sees half a file, even after
a crash or a power cut."""

from __future__ import annotations

import os
import re
import secrets
from collections.abc import Callable
from pathlib import Path

__all__ = ["TEMPORARY", "atomic_write", "remove_temporaries", "temporary_beside"]

#: Names of the temporary files of :func:`temporary_beside`: what a killed writer leaves behind.
TEMPORARY = re.compile(r"\..+\.tmp")


def temporary_beside(path: Path) -> Path:
    """A fresh hidden name in the folder of ``path``."""
    # Same folder, so the rename is atomic; a fresh name, so two writers never share one.
    return path.with_name(f".{path.name}.{os.getpid()}.{secrets.token_hex(4)}.tmp")


def _fsync(path: Path) -> None:
    # Opening a folder read-only is how POSIX lets one fsync its entries.
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def atomic_write(path: Path, fill: Callable[[Path], object]) -> Path:
    """Write ``path`` through ``fill(temporary_path)`` and a rename; on any error or Ctrl-C
    the temporary file is removed and ``path`` is as it was. Returns ``path``.

    The file's data reaches the disk before the rename (else a crash could leave the new name
    on an empty file), and the folder after it (else the rename itself could be lost)."""
    path = Path(path)
    temporary = temporary_beside(path)
    try:
        fill(temporary)
        _fsync(temporary)
        os.replace(temporary, path)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise
    _fsync(path.parent)
    return path


def remove_temporaries(folder: Path) -> None:
    """Remove the temporary files a killed writer left in ``folder`` (never whole files)."""
    if not folder.is_dir():
        return
    for path in folder.iterdir():
        if TEMPORARY.fullmatch(path.name) and path.is_file():
            path.unlink(missing_ok=True)
