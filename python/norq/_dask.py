"""Dask arrays in: gene chunks as Dask tasks, on Dask's local scheduler or a distributed cluster.

Each task materialises one gene chunk over all cells (its column block), wraps it as an in-memory
matrix and tests it with the same `Engine` as an in-memory run; only the per-gene results travel
back. Dask (and distributed, for clusters) are optional: this module is imported only when they
are needed.
"""
from __future__ import annotations

import itertools
import math
import sys
import uuid

import numpy as np
import scipy.sparse as sp

INSTALL_HINT = "pip install 'norq[dask]'"

try:
    import dask
    import dask.array  # noqa: F401
except ImportError as e:  # pragma: no cover - exercised in a process without Dask
    raise ImportError(f"Dask arrays, lazy reading and clusters need Dask: {INSTALL_HINT} "
                      f"({e})") from e

from norq._inputs import as_matrix, backend_dtype
from norq._plan import available_cpus, chunk_width, default_memory_budget
from norq._run import Engine, Results, _progress_bar

# Share of a worker's memory limit that norq's tasks plan to use; distributed starts spilling at
# 60-70 % and pauses the worker at 80 %.
_WORKER_SHARE = 0.6
# Blocks whose density is sampled to estimate the stored entries of a sparse Dask array.
_DENSITY_SAMPLES = 3
# Smallest memory budget per task (bytes), whatever the workers report.
_MIN_BUDGET = 32 * 2**20


def distributed_module(what: str):
    """The `distributed` package, or an ImportError that says how to install it."""
    try:
        import distributed
    except ImportError as e:
        raise ImportError(f"{what} needs Dask's distributed scheduler: {INSTALL_HINT} "
                          f"({e})") from e
    return distributed


class DaskMatrix:
    """A cells x genes Dask array of NumPy blocks or SciPy CSR/CSC blocks, read gene chunk by
    gene chunk over all cells."""

    form = "dask"

    def __init__(self, x, what: str = "data"):
        if x.ndim != 2:
            raise ValueError(f"{what} must be 2-dimensional (cells x genes), got {x.ndim} "
                             f"dimension(s) with shape {x.shape}")
        if any(math.isnan(c) for axis in x.chunks for c in axis):
            raise ValueError(f"{what} is a Dask array of unknown chunk sizes: call "
                             "x.compute_chunk_sizes() first (norq needs the number of cells)")
        self.dtype = backend_dtype(x.dtype, f"the values of {what}")
        meta = getattr(x, "_meta", None)
        if sp.issparse(meta):
            if meta.format not in ("csr", "csc"):
                raise TypeError(
                    f"norq reads Dask arrays of NumPy or SciPy CSR/CSC blocks; the blocks of "
                    f"{what} are {meta.format.upper()} matrices: convert them with "
                    "x.map_blocks(lambda b: b.tocsr())")
            self.sparse = True
        elif isinstance(meta, np.ndarray):
            self.sparse = False
        else:
            kind = type(meta)
            raise TypeError(f"norq reads Dask arrays of NumPy or SciPy CSR/CSC blocks; the "
                            f"blocks of {what} are {kind.__module__}.{kind.__qualname__}")
        self.x = x
        self.what = what
        self.n_cells, self.n_genes = (int(n) for n in x.shape)
        self.nnz = None

    @property
    def itemsize(self) -> int:
        return self.dtype.itemsize


# -- one task: a column block through the in-memory engine --------------------------------------

class Job:
    """What every task of one run shares; shipped to each worker once."""

    __slots__ = ("design", "options", "n_cells")

    def __init__(self, design, options, n_cells: int):
        self.design = design
        self.options = options
        self.n_cells = n_cells


def _piece(p):
    # Blocks that arrive over the network may sit at unaligned addresses, which the drivers
    # refuse: those are copied.
    if isinstance(p, np.ndarray):
        return np.require(np.asarray(p), requirements="A")
    if sp.issparse(p) and p.format in ("csr", "csc"):
        aligned = all(a.flags.aligned for a in (p.data, p.indices, p.indptr))
        return p if aligned else p.copy()
    kind = type(p)
    raise TypeError(f"a block of the Dask array is a {kind.__module__}.{kind.__qualname__}: "
                    "norq reads blocks that are NumPy arrays or SciPy CSR/CSC matrices")


def assemble(pieces):
    """One column block from its pieces (a list of rows of blocks): a NumPy array, or a CSC
    matrix for sparse pieces (the form whose column ranges the drivers read directly)."""
    rows = [[_piece(p) for p in row] for row in pieces]
    dense = {isinstance(p, np.ndarray) for row in rows for p in row}
    if dense == {True}:
        return rows[0][0] if len(rows) == 1 and len(rows[0]) == 1 else np.block(rows)
    if dense != {False}:
        raise TypeError("the Dask array mixes NumPy and SciPy sparse blocks: norq reads blocks "
                        "of one kind")
    if len(rows) == 1 and len(rows[0]) == 1:
        return rows[0][0].tocsc()
    # Row bands of CSR pieces stack without a conversion; one transposition to CSC at the end.
    bands = [r[0] if len(r) == 1 else sp.hstack(r, format="csr") for r in rows]
    return sp.vstack(bands, format="csr").tocsc()


def test_column_block(pieces, job: Job, names):
    """Test the genes of one column block; returns the same arrays as `Engine.test_chunk`."""
    block = assemble(pieces)
    width = len(names)
    if block.shape != (job.n_cells, width):
        raise ValueError(f"a block of the Dask array has shape {block.shape}, but its chunks "
                         f"say {(job.n_cells, width)}")
    matrix = as_matrix(block, "a block of the Dask array")
    return Engine(matrix, job.design, job.options).test_chunk(0, width, None, names)


def _stored(block) -> int:
    return int(block.nnz) if sp.issparse(block) else int(np.count_nonzero(block))


# -- planning ---------------------------------------------------------------------------------

def gene_chunks(col_chunks, n_genes: int, width: int):
    """Gene ranges [lb, ub) of at most `width` genes that do not cross the column edges of the
    Dask array's chunks, so that no block is read for two gene chunks; a column chunk wider than
    `width` is cut into near-equal parts."""
    out = []
    start = end = 0
    for c in col_chunks:
        if c == 0:
            continue
        s, e = end, end + c
        if c > width:
            if end > start:
                out.append((start, end))
            parts = math.ceil(c / width)
            edges = np.linspace(s, e, parts + 1).round().astype(int)
            out.extend((int(a), int(b)) for a, b in zip(edges[:-1], edges[1:]))
            start = end = e
            continue
        if e - start > width and end > start:
            out.append((start, end))
            start = s
        end = e
    if end > start:
        out.append((start, end))
    assert not out or (out[0][0] == 0 and out[-1][1] == n_genes)
    return out


def _density(x, compute) -> float:
    """Share of non-zero values, from a few blocks spread over the cells."""
    n_row_blocks = len(x.chunks[0])
    picks = sorted({int(i) for i in np.linspace(0, n_row_blocks - 1, _DENSITY_SAMPLES)})
    blocks = [x.blocks[i, 0] for i in picks]
    sizes = [b.shape[0] * b.shape[1] for b in blocks]
    counts = compute([dask.delayed(_stored)(b) for b in blocks])
    total = sum(sizes)
    return max(counts[i] / sizes[i] if sizes[i] else 0.0 for i in range(len(sizes))) \
        if total else 1.0


def plan(matrix: DaskMatrix, design, *, slots: int, budget: int, chunk_size: int | None,
         compute):
    """Gene chunks for a run on `slots` concurrent tasks with `budget` bytes each."""
    n = matrix.n_genes
    if n == 0:
        return []
    if chunk_size is not None:
        return [(lb, min(lb + chunk_size, n)) for lb in range(0, n, chunk_size)]
    x = matrix.x
    nnz = None
    if matrix.sparse:
        nnz = int(math.ceil(_density(x, compute) * matrix.n_cells * n))
    # Half of the budget for the driver's working set, the rest for the pieces of the column
    # block, their assembly and its CSC copy.
    width = chunk_width("csc" if matrix.sparse else "dense", matrix.n_cells, budget // 2,
                        n_genes=n, nnz=nnz, itemsize=matrix.itemsize, n_groups=design.n_codes)
    col_chunks = x.chunks[1]
    # Cells-chunked stores (h5ad CSR) are read whole for every gene chunk: as few chunks as
    # keep every slot busy. Column-chunked stores cost nothing more for more chunks.
    min_chunks = slots if len(col_chunks) == 1 else 4 * slots
    width = max(1, min(width, math.ceil(n / min_chunks)))
    return gene_chunks(col_chunks, n, width)


# -- the run ----------------------------------------------------------------------------------

def resolve_client(client):
    """(client or None, whether norq opened it) for `client=`: None takes the active client of
    dask.distributed if there is one."""
    if client is None:
        if "distributed" not in sys.modules:
            return None, False
        from distributed import default_client

        try:
            return default_client(), False
        except ValueError:
            return None, False
    if isinstance(client, str):
        distributed = distributed_module("client=ADDRESS")
        return distributed.Client(client, set_as_default=False), True
    distributed = sys.modules.get("distributed")
    if distributed is None or not isinstance(client, distributed.Client):
        raise TypeError(f"client must be a dask.distributed Client, a scheduler address or "
                        f"None, got {type(client).__name__}")
    return client, False


def run(matrix: DaskMatrix, design, options, gene_names, *, n_threads: int | None,
        chunk_size: int | None, progress, client=None) -> Results:
    """Test every gene of a Dask array, one Dask task per gene chunk."""
    client, owned = resolve_client(client)
    try:
        return _run(matrix, design, options, gene_names, n_threads, chunk_size, progress, client)
    finally:
        if owned:
            client.close()


def _run(matrix, design, options, gene_names, n_threads, chunk_size, progress, client):
    n_genes = matrix.n_genes
    S = design.tested.size
    res = Results(U=np.empty((S, n_genes)), z=np.empty((S, n_genes)),
                  pvalue=np.empty((S, n_genes)), fold_change=np.empty((S, n_genes)),
                  nonzero=np.zeros((design.n_codes, n_genes), dtype=np.int64))
    if client is None:
        slots = n_threads or available_cpus()
        budget = default_memory_budget(slots)
        compute = lambda tasks: dask.compute(*tasks, num_workers=slots)  # noqa: E731
    else:
        slots, budget = _cluster_capacity(client)
        compute = lambda tasks: client.gather(client.compute(tasks))  # noqa: E731
    chunks = plan(matrix, design, slots=slots, budget=budget, chunk_size=chunk_size,
                  compute=compute)
    job = Job(design, options, matrix.n_cells)
    token = uuid.uuid4().hex

    def task(i, job_ref):
        lb, ub = chunks[i]
        pieces = matrix.x[:, lb:ub].to_delayed().tolist()
        return dask.delayed(test_column_block, pure=False)(
            pieces, job_ref, gene_names[lb:ub], dask_key_name=f"norq-genes-{token}-{i}")

    def collect(i, out):
        lb, ub = chunks[i]
        res.U[:, lb:ub], res.z[:, lb:ub], res.pvalue[:, lb:ub], \
            res.fold_change[:, lb:ub], res.nonzero[:, lb:ub] = out
        if bar is not None:
            bar.update(ub - lb)

    bar = _progress_bar(progress, n_genes, "norq")
    try:
        if client is None:
            _run_local(chunks, task, job, slots, collect)
        else:
            _run_distributed(client, chunks, task, job, slots, collect)
    finally:
        if bar is not None:
            bar.close()
    return res


def _run_local(chunks, task, job, n_threads: int, collect):
    """Waves of `n_threads` gene chunks on Dask's local scheduler: the chunks of one wave share
    the reads of their blocks, and a wave's blocks are released before the next is read."""
    from dask.callbacks import Callback

    done = {}

    class Collect(Callback):
        def _posttask(self, key, result, dsk, state, worker_id):
            i = done.get(key)
            if i is not None:
                collect(i, result)

    for first in range(0, len(chunks), n_threads):
        wave = [task(i, job) for i in range(first, min(first + n_threads, len(chunks)))]
        done.clear()
        done.update({t.key: i for i, t in enumerate(wave, first)})
        with Collect():
            dask.compute(*wave, num_workers=n_threads)


def _workers(client) -> dict:
    try:
        info = client.scheduler_info(n_workers=-1)
    except TypeError:  # distributed before 2025 lists every worker without being asked
        info = client.scheduler_info()
    return info.get("workers", {})


def _cluster_capacity(client):
    """(task slots, bytes per task) of the cluster's workers as they are now."""
    workers = _workers(client).values()
    slots = sum(int(w.get("nthreads", 1)) for w in workers)
    budgets = []
    for w in workers:
        limit = w.get("memory_limit") or 0
        threads = max(int(w.get("nthreads", 1)), 1)
        if limit:
            used = (w.get("metrics") or {}).get("memory", 0) or 0
            budgets.append((limit * _WORKER_SHARE - used) / threads)
        else:
            budgets.append(default_memory_budget(threads))
    budget = int(max(_MIN_BUDGET, min(budgets))) if budgets else default_memory_budget(1)
    return max(slots, 1), budget


def _run_distributed(client, chunks, task, job, slots: int, collect):
    """Gene chunks as futures on a cluster, a bounded number in flight so that the workers hold
    only the blocks of the chunks they are testing. A lost worker's tasks are recomputed by the
    scheduler; the first task that raises ends the run with its error."""
    distributed = distributed_module("a cluster run")
    job_ref = client.scatter(job, broadcast=True, hash=False)
    n_workers = max(len(_workers(client)), 1)
    window = slots + n_workers
    pending = {}
    queue = iter(range(len(chunks)))
    finished = distributed.as_completed(loop=client.loop)

    def submit(i):
        f = client.compute(task(i, job_ref))
        pending[f] = i
        finished.add(f)

    try:
        for i in itertools.islice(queue, window):
            submit(i)
        for f in finished:
            i = pending.pop(f)
            try:
                out = f.result()
            except distributed.KilledWorker as e:
                lb, ub = chunks[i]
                raise RuntimeError(
                    f"Dask workers died again and again testing genes {lb}..{ub - 1} (out of "
                    "memory?): give the workers more memory or pass a smaller chunk_size"
                ) from e
            f.release()
            collect(i, out)
            nxt = next(queue, None)
            if nxt is not None:
                submit(nxt)
    finally:
        if pending:
            client.cancel(list(pending))
        job_ref.release()
