"""Saving figures, and rendering them in a helper process while the caller builds the next.

Building a figure (its artists) is cheap; rendering it to PNG (layout, ticks, Agg) is most of
what a run's finish costs. Inside :func:`rendering_beside`, :func:`save_figure` hands every
other figure, pickled, to a helper process, ``python -m brantle.figure_render``, and renders
the rest itself; leaving the block waits for the helper. Each file holds the same bytes
either way, since the same matplotlib renders it, and is written whole or not at all.

Nothing is lost when the helper cannot help: a figure that cannot be pickled, a helper that
does not start, dies or fails on a figure, all leave the figures it did not confirm to be
rendered by the caller when the block ends, where any error is then raised as it would have
been without the helper. The helper is a plain subprocess, not :mod:`multiprocessing`, which
would import the caller's main script again in the child.
"""

from __future__ import annotations

import os
import pickle
import queue
import struct
import subprocess
import sys
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any

from ._files import atomic_write

if TYPE_CHECKING:
    from matplotlib.figure import Figure

__all__ = ["rendering_beside", "save_figure"]

_LENGTH = struct.Struct("<Q")


def write_figure(path: str | Path, figure: Figure, dpi: int, options: dict[str, Any]) -> Path:
    """Render ``figure`` into ``path`` now, whole or not at all, in the format its suffix names."""
    path = Path(path)
    fmt = path.suffix.lstrip(".").lower() or "png"
    return atomic_write(path, lambda temporary: figure.savefig(temporary, dpi=dpi, format=fmt, **options))


class _Helper:
    """One helper process and the figures handed to it but not yet confirmed."""

    def __init__(self, command: list[str]) -> None:
        self.pending: dict[str, tuple[Figure, int, dict[str, Any]]] = {}
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        self.outbox: queue.Queue[bytes | None] = queue.Queue()
        self.sender = threading.Thread(target=self._send, daemon=True)  # the caller never waits on the pipe
        self.sender.start()

    def _send(self) -> None:
        stdin = self.process.stdin
        assert stdin is not None
        try:
            while (message := self.outbox.get()) is not None:
                stdin.write(_LENGTH.pack(len(message)) + message)
                stdin.flush()
        except OSError:  # the helper is gone: its figures are rendered by the caller
            pass
        finally:
            try:
                stdin.close()
            except OSError:
                pass

    def hand(self, path: Path, figure: Figure, dpi: int, options: dict[str, Any]) -> bool:
        try:
            message = pickle.dumps((str(path), figure, dpi, options), protocol=pickle.HIGHEST_PROTOCOL)
        except Exception:  # an artist that cannot be pickled: the caller renders it
            return False
        self.pending[str(path)] = (figure, dpi, options)
        self.outbox.put(message)
        return True

    def finish(self) -> list[tuple[str, Figure, int, dict[str, Any]]]:
        """Wait for the helper; the figures it did not confirm."""
        self.outbox.put(None)
        self.sender.join()
        stdout = self.process.stdout
        assert stdout is not None
        confirmed = {path for path, failed in _messages(stdout) if failed is None}
        stdout.close()
        self.process.wait()
        return [(p, *job) for p, job in self.pending.items() if p not in confirmed]

    def abandon(self) -> None:
        """Stop the helper at once (the caller is failing or interrupted)."""
        self.process.kill()
        self.outbox.put(None)
        self.sender.join()
        if self.process.stdout is not None:
            self.process.stdout.close()
        self.process.wait()


_local = threading.local()  # the helper of this thread's innermost rendering_beside block


def helper_command() -> list[str]:
    return [sys.executable, "-m", "brantle.figure_render"]


@contextmanager
def rendering_beside(processes: int | None = None) -> Iterator[None]:
    """Within the block, :func:`save_figure` of this thread renders every other figure in a
    helper process when ``processes`` (default: the machine's cores) is 2 or more; the block
    ends when every figure is written."""
    processes = processes if processes is not None else (os.cpu_count() or 1)
    if processes < 2 or getattr(_local, "helper", None) is not None:
        yield
        return
    try:
        helper = _Helper(helper_command())
    except OSError:  # no interpreter to start: everything is rendered here
        yield
        return
    _local.helper, _local.turn = helper, 0
    try:
        yield
    except BaseException:
        _local.helper = None
        helper.abandon()
        raise
    _local.helper = None
    for path, figure, dpi, options in helper.finish():
        write_figure(path, figure, dpi, options)


def save_figure(path: str | Path, figure: Figure, *, dpi: int = 120, **options: Any) -> Path:
    """Save ``figure`` to ``path`` whole or not at all (:func:`brantle._files.atomic_write`), in
    the format its suffix names; ``options`` go to ``savefig``. Returns the path; within
    :func:`rendering_beside` the file may be written only when the block ends."""
    path = Path(path)
    helper = getattr(_local, "helper", None)
    if helper is not None:
        _local.turn += 1
        if _local.turn % 2 and helper.hand(path, figure, dpi, dict(options)):
            return path
    return write_figure(path, figure, dpi, options)


def _messages(stream: IO[bytes]) -> Iterator[Any]:
    while len(head := stream.read(_LENGTH.size)) == _LENGTH.size:
        body = stream.read(_LENGTH.unpack(head)[0])
        try:
            yield pickle.loads(body)
        except Exception:  # a message cut short by a dying helper
            return


def _serve(requests: IO[bytes], replies: IO[bytes]) -> None:
    """The helper's loop: render each figure it is handed, confirm or report each."""
    import matplotlib

    matplotlib.use("Agg")
    for path, figure, dpi, options in _messages(requests):
        reply: tuple[str, str | None] = (path, None)
        try:
            write_figure(path, figure, dpi, options)
        except Exception as error:  # the caller renders it again and meets the error itself
            reply = (path, f"{type(error).__name__}: {error}")
        message = pickle.dumps(reply)
        replies.write(_LENGTH.pack(len(message)) + message)
        replies.flush()


if __name__ == "__main__":
    replies = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)  # whatever a library prints goes to stderr, not into the replies
    sys.stdout = sys.stderr
    _serve(sys.stdin.buffer, replies)
