"""Thread stress of norq_backend, checked against single-threaded results.

Meant for a free-threaded interpreter (scripts/free_threaded_check.sh runs it there), where the
threads really run at once; under the GIL it still runs, with less overlap.

1. Shared inputs: 8 threads run every chunk driver over the same matrices, in shuffled orders;
   every result must equal the single-threaded one bit for bit.
2. Readers against writers: 4 threads run chunk drivers while 4 threads sort and restore the same
   memory in place through aliases owned by other objects (a memoryview, frombuffer views). A
   call that overlaps one of the other side is refused (AlreadyBorrowed), so every read sees the
   data before or after a write, never a mix.
3. Fresh processes race their first call: 8 threads of a new process pass a barrier and make
   their first call at once, the lazy NumPy import included.

Prints what it did and exits non-zero on any wrong result.
"""

import collections
import concurrent.futures
import os
import random
import subprocess
import sys
import threading
import time

import numpy as np
import scipy.sparse as sp

import norq_backend as nb

THREADS = 8
Groups = collections.namedtuple(
    "Groups",
    "n_selected_groups encoded_groups counts indices included_cell_indices indptr "
    "encoded_ref_group",
)


def groups(codes, ref):
    n = int(codes.max()) + 1
    counts = np.bincount(codes, minlength=n).astype(np.uintp)
    return Groups(
        n_selected_groups=n,
        encoded_groups=codes.astype(np.uintp),
        counts=counts,
        indices=np.argsort(codes, kind="stable").astype(np.uintp),
        included_cell_indices=np.arange(codes.size, dtype=np.uintp),
        indptr=np.concatenate([[0], np.cumsum(counts)]).astype(np.uintp),
        encoded_ref_group=ref,
    )


def owned_by_buffer(a):
    """A copy of `a` in column-major order whose memory a bytearray owns."""
    out = np.frombuffer(bytearray(a.nbytes), a.dtype).reshape(a.shape[::-1]).T
    out[...] = a
    return out


def small_counts(rng, n_cells, n_genes):
    # Small integers: exact in float32, so a sort is undone exactly by adding the difference.
    x = rng.negative_binomial(2, 0.4, size=(n_cells, n_genes)).astype(np.float32)
    x[rng.random(x.shape) < 0.6] = 0
    return x


DRIVERS = {
    "dense_ovo": nb.dense_ovo_over_contiguous_col_chunk_norq,
    "dense_ovr": nb.dense_ovr_over_contiguous_col_chunk_norq,
    "csc_ovo": nb.csc_ovo_mwu_kernel_over_contiguous_col_chunk_norq,
    "csr_ovo": nb.csr_ovo_mwu_kernel_over_contiguous_col_chunk_norq,
    "csc_ovr": nb.csc_ovr_mwu_kernel_over_contiguous_col_chunk_norq,
    "csr_ovr": nb.csr_ovr_mwu_kernel_over_contiguous_col_chunk_norq,
}


class Inputs:
    def __init__(self, seed=0, n_cells=1500, n_genes=48, chunk=8):
        rng = np.random.default_rng(seed)
        codes = rng.integers(0, 5, n_cells)
        self.ovo, self.ovr = groups(codes, 0), groups(codes, -1)
        self.dense = owned_by_buffer(small_counts(rng, n_cells, n_genes))
        self.csc = sp.csc_matrix(small_counts(rng, n_cells, n_genes))
        self.csr = sp.csr_matrix(small_counts(rng, n_cells, n_genes))
        self.bounds = [(lb, min(lb + chunk, n_genes)) for lb in range(0, n_genes, chunk)]

    def tasks(self):
        for name in DRIVERS:
            for bounds in self.bounds:
                yield name, bounds

    def run(self, name, bounds):
        x = {"dense": self.dense, "csc": self.csc, "csr": self.csr}[name.split("_")[0]]
        grpc = self.ovo if name.endswith("ovo") else self.ovr
        return DRIVERS[name](x, *bounds, grpc, False, True, True, False, "two-sided")


def same(a, b):
    return all(np.array_equal(p, q, equal_nan=True) for p, q in zip(a, b))


def shared_inputs(rounds=20):
    data = Inputs()
    reference = {task: data.run(*task) for task in data.tasks()}
    tasks = list(reference) * rounds
    wrong = 0

    def worker(seed):
        nonlocal wrong
        order = tasks[:]
        random.Random(seed).shuffle(order)
        for task in order:
            if not same(data.run(*task), reference[task]):
                wrong += 1

    start = time.perf_counter()
    run_threads(worker, THREADS)
    calls = len(tasks) * THREADS
    print(f"shared inputs: {THREADS} threads, {calls} driver calls, {wrong} wrong, "
          f"{time.perf_counter() - start:.1f} s")
    return wrong == 0


class Target:
    """Memory that a writer sorts in place and then restores, through aliases of its own."""

    def __init__(self, name, values):
        self.name, self.values = name, values  # values: float32, column-major, readers use it
        self.original = values.copy(order="F")
        self.sorted = np.sort(self.original, axis=0)
        self.undo = (self.original - self.sorted).reshape(-1, order="F")
        self.lock = threading.Lock()
        self.is_sorted = False
        self.writes = self.refusals = 0

    def write(self, kind):
        with self.lock:
            # An array owned by a memoryview, or by a frombuffer view of the raw bytes.
            if kind == 0:
                alias = np.asarray(memoryview(self.values))
            else:
                alias = np.frombuffer(memoryview(self.values.T), np.float32)
                alias = alias.reshape(self.values.shape[::-1]).T
            try:
                if self.is_sorted:
                    flat = alias.reshape(-1, order="F")
                    nb.add_at_vec_norq(flat, self.undo, np.arange(flat.size, dtype=np.uintp))
                else:
                    nb.sort_along_axis_0_inplace_norq(alias)
            except BaseException as e:
                if not str(e).endswith("AlreadyBorrowed"):
                    raise
                self.refusals += 1
                return
            self.is_sorted = not self.is_sorted
            self.writes += 1


def readers_against_writers(seconds=8.0):
    data = Inputs(seed=1)
    csc_values = data.csc.data.reshape(-1, 1)
    csr_values = data.csr.data.reshape(-1, 1)
    targets = [Target("dense", data.dense), Target("csc", csc_values), Target("csr", csr_values)]
    # The results of every task before and after each target's sort.
    before = {task: data.run(*task) for task in data.tasks()}
    for t in targets:
        t.values[...] = t.sorted
    after = {task: data.run(*task) for task in data.tasks()}
    for t in targets:
        t.values[...] = t.original
    tasks = list(before)
    stop = threading.Event()
    reads = wrong = reads_refused = 0

    def reader(seed):
        nonlocal reads, wrong, reads_refused
        rng = random.Random(seed)
        while not stop.is_set():
            task = rng.choice(tasks)
            try:
                got = data.run(*task)
            except BaseException as e:  # a writer holds the memory right now
                if not str(e).endswith("AlreadyBorrowed"):
                    raise
                reads_refused += 1
                continue
            reads += 1
            if not (same(got, before[task]) or same(got, after[task])):
                wrong += 1

    def writer(seed):
        rng = random.Random(seed)
        while not stop.is_set():
            rng.choice(targets).write(rng.randrange(2))

    def work(i):
        (reader if i % 2 else writer)(i)

    timer = threading.Timer(seconds, stop.set)
    timer.start()
    run_threads(work, THREADS)
    writes = sum(t.writes for t in targets)
    refusals = sum(t.refusals for t in targets)
    print(f"readers against writers: {THREADS // 2} readers, {THREADS // 2} writers, "
          f"{reads} driver calls ({wrong} wrong, {reads_refused} refused), {writes} writes "
          f"({refusals} refused), {seconds:.0f} s")
    return wrong == 0 and writes > 0 and refusals > 0


FIRST_CALL = "--first-call"


def first_call_in_this_process():
    """Run in a fresh process: 8 threads make their first call together."""
    data = Inputs(seed=2, n_cells=400, n_genes=16)
    tasks = [("dense_ovr", (0, 16)), ("csr_ovo", (0, 16)), ("csc_ovr", (0, 8)),
             ("dense_ovo", (8, 16))]
    barrier = threading.Barrier(THREADS)
    results = [None] * THREADS

    def first(i):
        barrier.wait()
        results[i] = data.run(*tasks[i % len(tasks)])

    run_threads(first, THREADS)
    wrong = sum(not same(r, data.run(*tasks[i % len(tasks)])) for i, r in enumerate(results))
    sys.exit(1 if wrong else 0)


def fresh_processes(count=24):
    start = time.perf_counter()

    def one(_):
        return subprocess.run([sys.executable, __file__, FIRST_CALL], capture_output=True,
                              text=True)

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(one, range(count)))
    failed = [r for r in runs if r.returncode != 0]
    print(f"fresh processes: {count} processes x {THREADS} threads racing their first call, "
          f"{len(failed)} failed, {time.perf_counter() - start:.1f} s")
    for r in failed[:3]:
        print(r.stdout, r.stderr, sep="\n")
    return not failed


def run_threads(target, n):
    errors = []

    def guarded(i):
        try:
            target(i)
        except BaseException as e:  # an exception in any thread fails the stress
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def main():
    if sys.argv[1:] == [FIRST_CALL]:
        first_call_in_this_process()
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    print(f"Python {sys.version.split()[0]}, GIL {'enabled' if gil else 'disabled'}, "
          f"NumPy {np.__version__}, {os.cpu_count()} CPUs")
    ok = [shared_inputs(), readers_against_writers(), fresh_processes()]
    print("thread stress:", "ok" if all(ok) else "FAILED")
    sys.exit(0 if all(ok) else 1)


if __name__ == "__main__":
    main()
