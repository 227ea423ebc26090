"""Tasks on a few threads, their results taken as they finish, never too far ahead of the taker."""

from __future__ import annotations

import os
from collections.abc import Callable, Generator, Iterable
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, wait
from typing import TypeVar

__all__ = ["bounded_map", "thread_count"]

Item = TypeVar("Item")
Result = TypeVar("Result")
_END = object()


def thread_count(threads: int | None) -> int:
    """``threads``, or one per core when None; at least one."""
    return max(1, threads if threads is not None else (os.cpu_count() or 1))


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
