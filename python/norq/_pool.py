"""Thread pools for the front end's passes and the gene chunks: how many threads to start, and
pools whose failure to start a thread ends as the MemoryError it is."""
from __future__ import annotations

import concurrent.futures

from norq._machine import address_space_left, available_cpus, thread_reserve


def worker_count(requested: int | None, n_tasks: int) -> int:
    """Threads for `n_tasks` tasks: `requested` (default: the CPUs available), but never more
    than the CPUs this process may use, than one per task, or than half of the address space
    an address-space limit leaves can reserve for threads' stacks and malloc arenas."""
    cpus = available_cpus()
    n = cpus if requested is None else min(int(requested), cpus)
    n = min(n, max(1, n_tasks))
    space = address_space_left()
    if space is not None:
        n = min(n, space // (2 * thread_reserve()))
    return max(1, n)


def _thread_start_failed(e: RuntimeError) -> bool:
    return "can't start new thread" in str(e) or "cannot start new thread" in str(e)


def out_of_threads(started: int, wanted: int) -> MemoryError:
    return MemoryError(f"could not start thread {started + 1} of {wanted}: the process is out "
                       "of memory (or of threads)")


def map_threads(fn, items, n_threads: int) -> list:
    """[fn(*item) for item in items], on up to `n_threads` threads."""
    n = min(n_threads, len(items))
    if n <= 1:
        return [fn(*item) for item in items]
    return run_tasks([lambda item=item: fn(*item) for item in items], n)


def run_tasks(tasks, n_threads: int, on_done=None) -> list | None:
    """Run callables on up to `n_threads` threads; `on_done(i, result)` collects each (else
    the results are returned in order). The first error ends the run: tasks not yet started
    are cancelled and the error is raised."""
    out = [None] * len(tasks) if on_done is None else None

    def done(i, result):
        if on_done is None:
            out[i] = result
        else:
            on_done(i, result)

    if n_threads <= 1 or len(tasks) <= 1:
        for i, task in enumerate(tasks):
            done(i, task())
        return out
    n_threads = min(n_threads, len(tasks))
    pool = concurrent.futures.ThreadPoolExecutor(n_threads, thread_name_prefix="norq")
    try:
        futures = {}
        for i, task in enumerate(tasks):
            try:
                futures[pool.submit(task)] = i
            except RuntimeError as e:
                if not _thread_start_failed(e):
                    raise
                raise out_of_threads(len(getattr(pool, "_threads", ())), n_threads) from None
        pending = set(futures)
        while pending:
            finished, pending = concurrent.futures.wait(
                pending, return_when=concurrent.futures.FIRST_EXCEPTION)
            for f in finished:
                done(futures[f], f.result())
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
    return out


class Background:
    """Callables started on up to `n_threads` threads while the caller goes on (with work that
    holds the GIL, say); `join()` waits for them and raises the first error."""

    def __init__(self, tasks, n_threads: int):
        self._pool = None
        self._futures = []
        if n_threads <= 1 or len(tasks) <= 1:
            self._done = [task() for task in tasks]
            return
        self._pool = concurrent.futures.ThreadPoolExecutor(min(n_threads, len(tasks)),
                                                           thread_name_prefix="norq")
        try:
            for task in tasks:
                try:
                    self._futures.append(self._pool.submit(task))
                except RuntimeError as e:
                    if not _thread_start_failed(e):
                        raise
                    raise out_of_threads(len(getattr(self._pool, "_threads", ())),
                                         n_threads) from None
        except BaseException:
            self._pool.shutdown(wait=True, cancel_futures=True)
            raise

    def join(self) -> list:
        if self._pool is None:
            return self._done
        try:
            return [f.result() for f in self._futures]
        finally:
            self._pool.shutdown(wait=True, cancel_futures=True)
