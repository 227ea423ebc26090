"""Saving figures, and rendering them in a helper process while the caller builds the next.

Building a figure (its artists) is cheap; rendering it to PNG (layout, ticks, Agg) is most of
what a run's finish costs. Inside :func:`rendering_beside`, :func:`save_figure` hands a figure,
pickled, to a helper process, ``python -m brantle.figure_render``, whenever the helper has no
more than :data:`HELPER_QUEUE` figures still to render, and renders it itself otherwise, so
the two share the work whatever each figure costs; leaving the block waits for the helper.
Each file holds the same bytes either way, since the same matplotlib renders it, and is
written whole or not at all. :func:`start_helper_early` starts the next block's helper ahead
(a run does so before simulating), so that its imports are done when the figures come.

Nothing is lost when the helper cannot help: a figure that cannot be pickled, a helper that
does not start, dies, hangs (answers nothing for :data:`HELPER_PATIENCE_S`) or fails on a
figure, all leave the figures it did not confirm to be rendered by the caller when the block
ends, where any error is then raised as it would have been without the helper; a helper stopped
while saving leaves no temporary file behind. The helper is a plain subprocess, not
:mod:`multiprocessing`, which would import the caller's main script again in the child.
"""

from __future__ import annotations

import atexit
import contextlib
import glob
import os
import pickle
import queue
import struct
import subprocess
import sys
import threading
import time
from collections import Counter
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any

from ._files import TEMPORARY, atomic_write

if TYPE_CHECKING:
    from matplotlib.figure import Figure

__all__ = ["rendering_beside", "save_figure", "start_helper_early"]

_LENGTH = struct.Struct("<Q")

#: Figures handed to the helper and not yet answered beyond which the caller renders a figure
#: itself: one in hand and one waiting keeps the helper busy without leaving it a backlog.
HELPER_QUEUE = 2

#: Seconds the caller waits at the end of a block for the helper's next answer before it takes
#: the helper for hung, stops it and renders what is left itself: far beyond the few seconds
#: the largest figure of a run takes to render.
HELPER_PATIENCE_S = 120.0


def write_figure(path: str | Path, figure: Figure, dpi: int, options: dict[str, Any]) -> Path:
    """Render ``figure`` into ``path`` now, whole or not at all, in the format its suffix names."""
    path = Path(path)
    fmt = path.suffix.lstrip(".").lower() or "png"
    return atomic_write(path, lambda temporary: figure.savefig(temporary, dpi=dpi, format=fmt, **options))


class _Helper:
    """One helper process and the figures handed to it but not yet confirmed.

    Figures are counted by path: a path saved again while the helper still holds an earlier
    figure of it goes to the helper too (or, if it cannot be pickled, waits for the block's
    end), so that the last figure saved is the one left in the file; a path is done when
    every figure handed for it is confirmed."""

    def __init__(self, command: list[str]) -> None:
        # The latest figure of each path not yet written: kept for the caller to render if the
        # helper does not, dropped once it is written (a long block keeps no finished figure).
        self.pending: dict[str, tuple[Figure, int, dict[str, Any]]] = {}
        self.handed: Counter[str] = Counter()
        self.answered: Counter[str] = Counter()
        self.confirmed: Counter[str] = Counter()
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        self.outbox: queue.Queue[bytes | None] = queue.Queue()
        self.sender = threading.Thread(target=self._send, daemon=True)  # the caller never waits on the pipe
        self.sender.start()
        self.outstanding = 0  # figures handed and not yet answered
        self.answered_at = time.monotonic()
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self) -> None:
        stdout = self.process.stdout
        assert stdout is not None
        for path, failed in _messages(stdout):
            with self.lock:
                self.outstanding -= 1
                self.answered_at = time.monotonic()
                self.answered[path] += 1
                if failed is None:
                    self.confirmed[path] += 1
                    if self.confirmed[path] == self.handed[path]:  # written: its figure need not be kept
                        self.pending.pop(path, None)

    def has_room(self) -> bool:
        """Whether the helper would start a figure handed now soon (a helper that died never
        answers, so it never has room again)."""
        with self.lock:
            return self.outstanding < HELPER_QUEUE

    def holds(self, path: Path) -> bool:
        """Whether a figure of ``path`` handed to the helper is not yet answered (the helper
        may still write it)."""
        with self.lock:
            return self.handed[str(path)] > self.answered[str(path)]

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
        with self.lock:
            self.pending[str(path)] = (figure, dpi, options)
            self.outstanding += 1
            self.handed[str(path)] += 1
        self.outbox.put(message)
        return True

    def defer(self, path: Path, figure: Figure, dpi: int, options: dict[str, Any]) -> None:
        """Leave ``figure`` to the caller at the block's end, after the helper is done with
        the earlier figures of ``path``: never confirmed, so rendered last."""
        with self.lock:
            self.pending[str(path)] = (figure, dpi, options)
            self.handed[str(path)] += 1

    def forget(self, path: Path) -> None:
        """The caller wrote ``path`` itself (the helper holds no figure of it)."""
        with self.lock:
            self.pending.pop(str(path), None)
            for count in (self.handed, self.answered, self.confirmed):
                count.pop(str(path), None)

    def _wait_for_answers(self) -> None:
        """Wait until the helper has answered everything and exited, or stop it when it
        answers nothing for :data:`HELPER_PATIENCE_S` (it hangs)."""
        with self.lock:
            self.answered_at = time.monotonic()
        while self.reader.is_alive():
            self.reader.join(timeout=min(1.0, HELPER_PATIENCE_S))
            with self.lock:
                idle_s = time.monotonic() - self.answered_at
            if self.reader.is_alive() and idle_s > HELPER_PATIENCE_S:
                self.process.kill()
                break

    def _reap(self) -> list[tuple[str, Figure, int, dict[str, Any]]]:
        """Close the pipes, reap the process, remove what it left of the figures it did not
        confirm (a helper stopped while saving leaves its temporary file); those figures."""
        self.outbox.put(None)
        self.sender.join()
        self.reader.join()
        if self.process.stdout is not None:
            self.process.stdout.close()
        self.process.wait()
        with self.lock:
            left = [(p, *job) for p, job in self.pending.items() if self.confirmed[p] < self.handed[p]]
        for path, *_ in left:
            _remove_temporaries_of(Path(path), self.process.pid)
        return left

    def finish(self) -> list[tuple[str, Figure, int, dict[str, Any]]]:
        """Wait for the helper; the figures it did not confirm."""
        self.outbox.put(None)
        self._wait_for_answers()
        return self._reap()

    def abandon(self) -> None:
        """Stop the helper at once (the caller is failing or interrupted)."""
        self.process.kill()
        self._reap()

    def alive(self) -> bool:
        return self.process.poll() is None


def _remove_temporaries_of(path: Path, pid: int) -> None:
    """Remove the temporary files process ``pid`` left beside ``path``."""
    with contextlib.suppress(OSError):
        for temporary in path.parent.glob(f".{glob.escape(path.name)}.{pid}.*.tmp"):
            if TEMPORARY.fullmatch(temporary.name):
                temporary.unlink(missing_ok=True)


_spare: _Helper | None = None  # started ahead by start_helper_early, for the next block
_spare_lock = threading.Lock()


_local = threading.local()  # the helper of this thread's innermost rendering_beside block


def helper_command() -> list[str]:
    return [sys.executable, "-m", "brantle.figure_render"]


def _abandon_spare() -> None:
    global _spare
    with _spare_lock:
        helper, _spare = _spare, None
    if helper is not None:
        helper.abandon()


atexit.register(_abandon_spare)  # a helper started ahead that no block took


def start_helper_early(processes: int | None = None) -> None:
    """Start the helper of the next :func:`rendering_beside` block (of any thread) now, when
    ``processes`` (default: the machine's cores) is 2 or more: it imports matplotlib while the
    caller does other work. At most one waits; one no block takes is stopped at exit."""
    global _spare
    if (processes if processes is not None else (os.cpu_count() or 1)) < 2:
        return
    with _spare_lock:
        if _spare is not None and _spare.alive():
            return
        try:
            _spare = _Helper(helper_command())
        except OSError:  # no interpreter to start: the block renders everything itself
            _spare = None


def _new_helper() -> _Helper:
    """The helper started ahead, if it is still alive, else a new one."""
    global _spare
    with _spare_lock:
        helper, _spare = _spare, None
    if helper is not None:
        if helper.alive():
            return helper
        helper.abandon()
    return _Helper(helper_command())


@contextmanager
def rendering_beside(processes: int | None = None) -> Iterator[None]:
    """Within the block, :func:`save_figure` of this thread renders figures in a helper process
    beside it when ``processes`` (default: the machine's cores) is 2 or more; the block ends
    when every figure is written."""
    processes = processes if processes is not None else (os.cpu_count() or 1)
    if processes < 2 or getattr(_local, "helper", None) is not None:
        yield
        return
    try:
        helper = _new_helper()
    except OSError:  # no interpreter to start: everything is rendered here
        yield
        return
    _local.helper = helper
    try:
        yield
        left = helper.finish()
    except BaseException:  # Ctrl-C while waiting for the helper stops it too
        helper.abandon()
        raise
    finally:
        _local.helper = None
    for path, figure, dpi, options in left:
        write_figure(path, figure, dpi, options)


def save_figure(path: str | Path, figure: Figure, *, dpi: int = 120, **options: Any) -> Path:
    """Save ``figure`` to ``path`` whole or not at all (:func:`brantle._files.atomic_write`), in
    the format its suffix names; ``options`` go to ``savefig``. Returns the path; within
    :func:`rendering_beside` the file may be written only when the block ends, and a path
    saved more than once holds the figure saved last."""
    path = Path(path)
    helper = getattr(_local, "helper", None)
    if helper is not None:
        held = helper.holds(path)  # an earlier figure of the path is with the helper: this one follows it
        if (held or helper.has_room()) and helper.hand(path, figure, dpi, dict(options)):
            return path
        if held:
            helper.defer(path, figure, dpi, dict(options))
            return path
        helper.forget(path)
    return write_figure(path, figure, dpi, options)


def _messages(stream: IO[bytes]) -> Iterator[Any]:
    while len(head := stream.read(_LENGTH.size)) == _LENGTH.size:
        body = stream.read(_LENGTH.unpack(head)[0])
        try:
            yield pickle.loads(body)
        except Exception:  # a message cut short by a dying helper
            return


def _warm_up() -> None:
    """Import what unpickling and rendering a figure need, and render a small one, before the
    first figure comes: the helper is often started ahead of its figures."""
    import io

    import matplotlib

    matplotlib.use("Agg")
    from matplotlib.figure import Figure

    figure = Figure(figsize=(1, 1))
    figure.add_subplot().set_title("0.1")
    figure.savefig(io.BytesIO(), format="png")


def _serve(requests: IO[bytes], replies: IO[bytes]) -> None:
    """The helper's loop: render each figure it is handed, confirm or report each."""
    _warm_up()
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
