"""Threads for the front end's passes and the gene chunks: how many to use, and the threads
themselves, kept for the life of the process; a thread that cannot start ends as the
MemoryError it is."""
from __future__ import annotations

import concurrent.futures
import os
import queue
import threading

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
    """Run callables on up to `n_threads` threads; `on_done(i, result)` collects each, on this
    thread (else the results are returned in order). The first error ends the run: tasks not
    yet started are not started, and the error is raised once the running ones are done."""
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
    _Batch(tasks, n_threads).collect(done)
    return out


class Background:
    """Callables started on up to `n_threads` threads while the caller goes on (with work that
    holds the GIL, say); `join()` waits for them and raises the first error."""

    def __init__(self, tasks, n_threads: int):
        self._batch = None
        self._out = [None] * len(tasks)
        if n_threads <= 1 or len(tasks) <= 1:
            self._out = [task() for task in tasks]
        else:
            self._batch = _Batch(tasks, n_threads)

    def join(self) -> list:
        if self._batch is not None:
            batch, self._batch = self._batch, None
            batch.collect(self._out.__setitem__)
        return self._out


# Starting a thread costs a round trip through the GIL (the starter waits until the new thread
# runs): a pool started for each pass would start its threads one after another, every pass of
# every call. So the threads stay, idle between passes, and each pass takes as many as it
# needs. There is room for far more than any pass takes (passes side by side, or from several
# threads of the caller's), so that a pass never waits for another's threads.
_MOST_THREADS = 1 << 12
_kept: concurrent.futures.ThreadPoolExecutor | None = None
_kept_lock = threading.Lock()


def _threads() -> concurrent.futures.ThreadPoolExecutor:
    global _kept
    with _kept_lock:
        if _kept is None:
            _kept = concurrent.futures.ThreadPoolExecutor(_MOST_THREADS,
                                                          thread_name_prefix="norq")
        return _kept


def _forget_threads() -> None:
    # A child made by fork has none of its parent's threads.
    global _kept, _kept_lock
    _kept, _kept_lock = None, threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_threads)


class _Batch:
    """Tasks run by up to `n_threads` runners on the kept threads, each runner taking the next
    task not yet taken; the first error stops the taking."""

    def __init__(self, tasks, n_threads: int):
        self._tasks = tasks
        self._next = 0
        self._lock = threading.Lock()
        self._stopped = False
        self._done: queue.SimpleQueue = queue.SimpleQueue()
        self.runners = 0
        wanted = min(n_threads, len(tasks))
        pool = _threads()
        try:
            while self.runners < wanted:
                pool.submit(self._run)
                self.runners += 1
        except RuntimeError as e:
            self._stop_and_drain()
            if not _thread_start_failed(e):
                raise
            raise out_of_threads(self.runners, wanted) from None
        except BaseException:
            self._stop_and_drain()
            raise

    def _take(self) -> int | None:
        with self._lock:
            if self._stopped or self._next == len(self._tasks):
                return None
            self._next += 1
            return self._next - 1

    def _run(self) -> None:
        try:
            while (i := self._take()) is not None:
                try:
                    result = self._tasks[i]()
                except BaseException as e:
                    self._stopped = True
                    self._done.put((i, None, e))
                    return
                self._done.put((i, result, None))
        finally:
            self._done.put(None)            # this runner is done

    def _stop_and_drain(self) -> None:
        self._stopped = True
        while self.runners:
            if self._done.get() is None:
                self.runners -= 1

    def collect(self, on_done) -> None:
        """Call `on_done(i, result)` on this thread as each task finishes; once every runner
        is done, raise the first error, if a task raised one."""
        error = None
        try:
            while self.runners:
                item = self._done.get()
                if item is None:
                    self.runners -= 1
                elif item[2] is not None:
                    if error is None:
                        error = item[2]
                elif error is None:
                    on_done(item[0], item[1])
        finally:
            # An error here (or an interrupt): the running tasks end before it is raised.
            self._stop_and_drain()
        if error is not None:
            raise error
