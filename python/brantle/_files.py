"""Whole files or none: every file brantle writes (records, tables, figures, streams) goes
through :func:`atomic_write`, so a reader, or a resumed run, never sees half a file, even after
a crash or a power cut. And the other way: every text file brantle reads as input goes through
:func:`read_input`, which reads regular files only, and at most :data:`INPUT_LIMIT_BYTES` of them,
so that a device, a FIFO or a folder given as a file is refused at once instead of being read
forever (``/dev/zero``) or waited on (a FIFO without a writer)."""

from __future__ import annotations

import errno
import os
import re
import secrets
import stat
from collections.abc import Callable
from pathlib import Path

__all__ = ["INPUT_LIMIT_BYTES", "TEMPORARY", "atomic_write", "not_a_file", "read_input", "remove_temporaries",
           "temporary_beside"]

#: Names of the temporary files of :func:`temporary_beside` (hidden name, process id, eight hex
#: digits): what a killed writer leaves behind. Nothing else matches, so a user's own hidden
#: ``.notes.tmp`` is never taken for one.
TEMPORARY = re.compile(r"\..+\.\d+\.[0-9a-f]{8}\.tmp")

#: The most brantle reads of one input file (a slip model, a CSV table, a scenario): far above
#: any real one (a published slip model is well under 10 MB), and below what would exhaust the
#: memory of a workstation.
INPUT_LIMIT_BYTES = 1 << 30

_KINDS = ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO (named pipe)"), (stat.S_ISCHR, "a character device"),
          (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))


class UnreadableInput(OSError):
    """An input that is not a regular file, or larger than the limit; ``strerror`` says which,
    for :func:`brantle.errors.cannot_read`."""


def _kind(mode: int) -> str | None:
    return next((name for test, name in _KINDS if test(mode)), None if stat.S_ISREG(mode) else "not a regular file")


def not_a_file(path: Path) -> str | None:
    """What ``path`` is when it exists but is no regular file ("a folder", "a FIFO (named
    pipe)", ...); None for a regular file or nothing at all."""
    try:
        return _kind(os.stat(path).st_mode)
    except OSError:
        return None


def _size_text(n: int) -> str:
    return f"{n >> 30} GiB" if n >= 1 << 30 and n % (1 << 30) == 0 else f"{n >> 20} MiB" if n >= 1 << 20 else f"{n} bytes"


def read_input(path: Path, limit_bytes: int = INPUT_LIMIT_BYTES, *, head: bool = False) -> bytes:
    """The bytes of the regular file ``path``. With ``head``, only its first ``limit_bytes``;
    otherwise a larger file is refused. Raises OSError, whose ``strerror`` says why, for a file
    that cannot be opened, is no regular file (checked before a byte is read: opening does not
    wait for a FIFO's writer) or is too large."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    try:
        info = os.fstat(fd)
        kind = _kind(info.st_mode)
        if kind is not None:
            raise UnreadableInput(0, f"{kind}, not a regular file")
        too_large = UnreadableInput(0, f"larger than {_size_text(limit_bytes)}, the most brantle reads of an input file")
        if info.st_size > limit_bytes and not head:
            raise too_large
        os.set_blocking(fd, True)
        chunks, total = [], 0
        while total <= limit_bytes:  # the file may grow while it is read: stop one byte past the limit
            chunk = os.read(fd, min(1 << 20, limit_bytes + 1 - total))
            if not chunk:
                break
            chunks.append(chunk)
            total += len(chunk)
    finally:
        os.close(fd)
    data = b"".join(chunks)
    if len(data) > limit_bytes:
        if not head:
            raise too_large
        data = data[:limit_bytes]
    return data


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
    if not path.parent.is_dir():  # said of the file asked for, not of the temporary one beside it
        raise FileNotFoundError(errno.ENOENT, "no such folder to write into", str(path))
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
