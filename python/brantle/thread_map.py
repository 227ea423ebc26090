"""Tasks on a few threads, their results taken as they finish, never too far ahead of the taker."""

from __future__ import annotations

import numbers
import os
from collections.abc import Callable, Generator, Iterable
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, wait
from typing import Any, TypeVar

__all__ = ["bounded_map", "checked_thread_count", "positive_count", "thread_count"]

Item = TypeVar("Item")
Result = TypeVar("Result")
_END = object()


def thread_count(threads: int | None) -> int:
    """``threads``, or one per core when None; at least one."""
    return max(1, threads if threads is not None else (os.cpu_count() or 1))


def positive_count(name: str, value: Any, *, otherwise: str = "") -> int:
    """``value`` as an int of at least 1 (a count of threads, or of stations per batch);
    ValueError naming ``name`` for a number below 1, a fraction, a float, a truth value or a
    string, which would otherwise be rounded, taken as 1 or fail deep inside a pool."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 1:
        raise ValueError(f"{name} must be an integer of at least 1{otherwise}; got {value!r}")
    return int(value)


def checked_thread_count(threads: Any) -> int:
    """The threads a caller asked for (None: one per core), refusing what is no count: 0 or
    -1 asks for no thread, and is not taken for one per core."""
    return thread_count(None if threads is None else positive_count("threads", threads,
                                                                       otherwise=", or None for one per core"))


def bounded_map(function: Callable[[Item], Result], items: Iterable[Item],
                threads: int) -> Generator[Result, None, None]:
    """``function(item)`` of every item on ``threads`` threads, yielding results as tasks finish
    (in any order). At most two tasks per thread are queued or done but not yet taken, so a
    slow taker holds the pool back instead of piling results up in memory; closing the
    generator (or an error in the taker, Ctrl-C among them) drops the tasks not started and
    waits for the running ones."""
    todo = iter(items)
    pool = ThreadPoolExecutor(max_workers=threads, thread_name_prefix="brantle")
    pending: set[Future] = set()
    try:
        for item in todo:
            pending.add(pool.submit(function, item))
            if len(pending) >= 2 * threads:
                break
        while pending:
            done, pending = wait(pending, return_when=FIRST_COMPLETED)
            for _ in done:
                following = next(todo, _END)
                if following is not _END:
                    pending.add(pool.submit(function, following))  # type: ignore[arg-type]
            for future in done:
                yield future.result()
    finally:
        for future in pending:
            future.cancel()
        pool.shutdown(wait=True, cancel_futures=True)
