"""An executor for Dask arrays: gene chunks as Dask tasks, on Dask's local scheduler or a
distributed cluster.

Each task materialises one gene chunk over all cells (its column block), wraps it as an in-memory
matrix and tests it with the same `Engine` as an in-memory run; only the per-gene results travel
back. Dask (and distributed, for clusters) are optional: this module is imported only when they
are needed.
"""
from __future__ import annotations

import dataclasses
import math
import pathlib
import sys
import tempfile
import uuid
import warnings

import numpy as np
import scipy.sparse as sp

INSTALL_HINT = "pip install 'norq[dask]'"

try:
    import dask
    import dask.array  # noqa: F401
except ImportError as e:  # pragma: no cover - exercised in a process without Dask
    raise ImportError(f"Dask arrays, lazy reading and clusters need Dask: {INSTALL_HINT} "
                      f"({e})") from e

from norq import _transpose
from norq._inputs import as_matrix, value_warnings
from norq._plan import chunk_width, default_memory_budget
from norq._pool import run_tasks, worker_count
from norq._progress import progress_bar
from norq._run import Engine, Results

# Share of a worker's memory limit that norq's tasks plan to use; distributed starts spilling at
# 60-70 % and pauses the worker at 80 %.
_WORKER_SHARE = 0.6
# Blocks whose density is sampled to estimate the stored entries of a sparse Dask array.
_DENSITY_SAMPLES = 3
# Smallest memory budget per task (bytes), whatever the workers report.
_MIN_BUDGET = 32 * 2**20
# Values per surveyed block looked at to tell raw counts or scaled data from log1p expression.
_SAMPLE_PER_BLOCK = 1 << 14
# Reads of a store chunked by cells from which writing a gene-major copy once and reading that
# costs less than reading the store once per band (see benchmarks/bench_dask.py).
_TRANSPOSE_PASSES = 2

Scratch = _transpose.Scratch


def distributed_module(what: str):
    """The `distributed` package, or an ImportError that says how to install it."""
    try:
        import distributed
    except ImportError as e:
        raise ImportError(f"{what} needs Dask's distributed scheduler: {INSTALL_HINT} "
                          f"({e})") from e
    return distributed


# -- one task: a column block through the in-memory engine --------------------------------------

def _aligned(a):
    return a.copy() if isinstance(a, np.ndarray) and not a.flags.aligned else a


class Job:
    """What every task of one run shares; shipped to each worker once."""

    __slots__ = ("design", "options", "n_cells")

    def __init__(self, design, options, n_cells: int):
        self.design = design
        self.options = options
        self.n_cells = n_cells

    def __getstate__(self):
        return self.design, self.options, self.n_cells

    def __setstate__(self, state):
        design, self.options, self.n_cells = state
        # Arrays that arrive over the network may sit at unaligned addresses, which the drivers
        # refuse: those are copied, once per worker.
        changes = {f.name: _aligned(getattr(design, f.name))
                   for f in dataclasses.fields(design)}
        changes["container"] = design.container._replace(
            **{k: _aligned(v) for k, v in design.container._asdict().items()})
        self.design = dataclasses.replace(design, **changes)


def _piece(p):
    # Blocks that arrive over the network may sit at unaligned addresses, as the Job's arrays.
    if isinstance(p, np.ndarray):
        return _aligned(np.asarray(p))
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
    # SciPy stacks CSC pieces side by side and one above the other without a conversion.
    rows = [[p.tocsc() for p in row] for row in rows]
    bands = [r[0] if len(r) == 1 else sp.hstack(r, format="csc") for r in rows]
    return bands[0] if len(bands) == 1 else sp.vstack(bands, format="csc")


def band_block(block):
    """A block of a band, as its chunks' pieces are cut from it: CSC, whose column ranges are
    cheap slices (a CSR block would be scanned whole for every chunk), and never a view that
    keeps the whole block read from the store alive."""
    if sp.issparse(block):
        return block.tocsc() if block.format != "csc" else block
    return block.copy() if isinstance(block, np.ndarray) and block.base is not None else block


def test_column_block(pieces, job: Job, names):
    """Test the genes of one column block; returns the same arrays as `Engine.test_chunk`."""
    block = assemble(pieces)
    width = len(names)
    if block.shape != (job.n_cells, width):
        raise ValueError(f"a block of the Dask array has shape {block.shape}, but its chunks "
                         f"say {(job.n_cells, width)}")
    matrix = as_matrix(block, "a block of the Dask array")
    engine = Engine(matrix, job.design, job.options)
    engine.check_stored_values(names)
    return engine.test_chunk(0, width, None, names)


def _summary(block):
    """(stored values, a sample of them) of one block: only these travel back."""
    values = block.data if sp.issparse(block) else np.asarray(block).ravel()
    sample = np.array(values[:: max(1, values.size // _SAMPLE_PER_BLOCK)])
    return (int(block.nnz) if sp.issparse(block) else int(np.count_nonzero(block))), sample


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


def _survey(x, sparse: bool, compute):
    """(share of non-zero values, a sample of values) from a few blocks spread over the cells;
    dense arrays need only the sample, from their first block."""
    n_row_blocks = len(x.chunks[0])
    picks = sorted({int(i) for i in np.linspace(0, n_row_blocks - 1, _DENSITY_SAMPLES)}) \
        if sparse else [0]
    blocks = [x.blocks[i, 0] for i in picks]
    sizes = [b.shape[0] * b.shape[1] for b in blocks]
    found = compute([dask.delayed(_summary)(b) for b in blocks])
    density = max((c / n for (c, _), n in zip(found, sizes) if n), default=1.0)
    return density, np.concatenate([v for _, v in found]) if found else np.zeros(0)


@dataclasses.dataclass(frozen=True)
class Capacity:
    slots: int          # tasks that run at once
    task_bytes: int     # memory one task may use beyond its inputs
    band_bytes: int     # stored bytes of one band of gene chunks, read once for all its chunks


@dataclasses.dataclass(frozen=True)
class Plan:
    chunks: list        # gene ranges [lb, ub), one task each
    bands: list         # runs of consecutive chunk numbers whose blocks are read together
    sample: np.ndarray  # values from a few blocks, to tell what kind of values they are
    density: float = 1.0  # the largest share of non-zero values among the blocks surveyed


def plan(matrix, design, cap: Capacity, chunk_size: int | None, compute) -> Plan:
    """Gene chunks sized for one task's memory, grouped into bands sized for the memory that
    holds the blocks of the chunks being tested.

    A store chunked by cells (an h5ad CSR matrix) can only be read whole rows at a time:
    every band costs a pass over the store, and the chunks of one band share that pass.
    """
    n = matrix.n_genes
    if n == 0:
        return Plan([], [], np.zeros(0))
    x = matrix.x
    nnz = None
    density, sample = _survey(x, matrix.sparse, compute)
    if matrix.sparse:
        nnz = int(math.ceil(density * matrix.n_cells * n))
    # Bytes a gene takes in a band: its values (and row numbers and column pointers, sparse).
    if matrix.sparse:
        per_gene = nnz / n * (x.dtype.itemsize + 4) + 8 * len(x.chunks[0])
    else:
        per_gene = matrix.n_cells * x.dtype.itemsize
    if chunk_size is not None:
        chunks = [(lb, min(lb + chunk_size, n)) for lb in range(0, n, chunk_size)]
    else:
        # Half of the budget for the driver's working set, the rest for the column block's
        # pieces, their assembly and its CSC copy.
        width = chunk_width("csc" if matrix.sparse else "dense", matrix.n_cells,
                            cap.task_bytes // 2, n_genes=n, nnz=nnz, itemsize=matrix.itemsize,
                            n_groups=design.n_codes)
        # Enough chunks to keep every slot busy, within the run and within each band.
        width = min(width, math.ceil(n / (4 * cap.slots)),
                    int(cap.band_bytes // (cap.slots * max(per_gene, 1))))
        chunks = gene_chunks(x.chunks[1], n, max(1, width))
    # A block of a store chunked by genes only is read whole for any of its genes: a band that
    # ended within it would read it again for the next one.
    edges = set(np.cumsum((0, *x.chunks[1])).tolist()) if len(x.chunks[0]) == 1 else None
    return Plan(chunks, _bands([per_gene * (ub - lb) for lb, ub in chunks], cap.band_bytes,
                               [edges is None or lb in edges for lb, _ in chunks]),
                sample, density)


def _bands(sizes, band_bytes: float, breaks=None) -> list:
    """Runs of consecutive chunks whose `sizes` add up to at most `band_bytes` (a chunk larger
    than that alone), each starting at a chunk that `breaks` allows (default: any)."""
    bands, size = [], math.inf
    for i, need in enumerate(sizes):
        if size + need > band_bytes and (breaks is None or breaks[i] or not bands):
            bands.append([])
            size = 0
        bands[-1].append(i)
        size += need
    return bands


def passes(col_chunks, p: Plan) -> int:
    """Times the plan reads the most-read block of the array: once per band that takes genes
    of its column chunk (every band, for a store chunked by cells only)."""
    edges = np.cumsum((0, *col_chunks))
    spans = [(p.chunks[band[0]][0], p.chunks[band[-1]][1]) for band in p.bands]
    return max((sum(1 for lb, ub in spans if lb < b and ub > a)
                for a, b in zip(edges[:-1], edges[1:]) if b > a), default=0)


def plan_transposed(gene_nnz, n_cells: int, n_genes: int, n_blocks: int, itemsize: int,
                    design, cap: Capacity, chunk_size: int | None, sample) -> Plan:
    """Gene chunks over the transposed copy, cut by the stored values of each gene (counted as
    the copy was written), so that every chunk holds about as many as its task's memory takes.

    Each task reads its own chunk from the copy: no band shares a read, so one band holds them
    all."""
    n = n_genes
    sparse = gene_nnz is not None
    if n == 0:
        return Plan([], [], sample)
    if sparse:
        per_gene = np.asarray(gene_nnz, dtype=np.float64) * (itemsize + 4) + 8 * n_blocks
    else:
        per_gene = np.full(n, float(n_cells * itemsize))
    if chunk_size is not None:
        chunks = [(lb, min(lb + chunk_size, n)) for lb in range(0, n, chunk_size)]
    else:
        nnz = int(np.sum(gene_nnz)) if sparse else None
        width = chunk_width("csc" if sparse else "dense", n_cells, cap.task_bytes // 2,
                            n_genes=n, nnz=nnz, itemsize=itemsize, n_groups=design.n_codes)
        width = max(1, min(width, math.ceil(n / (4 * cap.slots))))
        # Half of the task's budget for the chunk, read from every block straight into its
        # place; the other half for the driver's working set.
        limit = cap.task_bytes / 2
        chunks, lb, size = [], 0, 0.0
        for j in range(n):
            if j > lb and (j - lb >= width or size + per_gene[j] > limit):
                chunks.append((lb, j))
                lb, size = j, 0.0
            size += per_gene[j]
        chunks.append((lb, n))
    return Plan(chunks, [list(range(len(chunks)))], sample)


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


class DaskExecutor:
    """Gene chunks as Dask tasks: on the cluster of `client` (a Client or a scheduler's
    address; None: the active distributed client if there is one), else on Dask's local
    scheduler with `n_threads` threads."""

    def __init__(self, client=None, n_threads: int | None = None, scratch=None):
        self.client = client
        self.n_threads = n_threads
        self.scratch = scratch if isinstance(scratch, Scratch) else Scratch(scratch)

    def run(self, matrix, design, options, gene_names, *, chunk_size: int | None,
            progress) -> Results:
        client, owned = resolve_client(self.client)
        try:
            return _run(matrix, design, options, gene_names, self.n_threads, chunk_size,
                        progress, client, self.scratch)
        finally:
            if owned:
                client.close()


def _same_host(client) -> bool:
    import socket

    here = socket.gethostname()
    return all(h == here for h in client.run(socket.gethostname).values())


def scratch_directory(scratch: Scratch, client):
    """Where the transposed copy goes: the directory given, else (None) the temporary directory
    when every worker runs on this machine; None when there is none (False, or a cluster of
    other machines and no directory given)."""
    if scratch.directory is False:
        return None
    if scratch.directory is not None:
        return pathlib.Path(scratch.directory)
    if client is None or _same_host(client):
        return pathlib.Path(tempfile.gettempdir())
    return None


def _run(matrix, design, options, gene_names, n_threads, chunk_size, progress, client,
         scratch: Scratch):
    n_genes = matrix.n_genes
    res = Results.empty(design, options, n_genes)
    if client is None:
        cap = local_capacity(n_threads)
        compute = lambda tasks: dask.compute(*tasks, num_workers=cap.slots)  # noqa: E731
    else:
        if _peer_to_peer(matrix.x):
            # distributed gives back the parts of a peer-to-peer rechunk wrongly when they are
            # computed a few at a time while an earlier part's result is still held.
            raise ValueError(
                f"{matrix.what} is rechunked peer-to-peer (method='p2p'), whose blocks Dask's "
                "cluster gives back wrong when they are computed a few at a time, as norq "
                "computes them: pass the array as it was read (norq copies an array chunked by "
                "cells gene-major itself), or rechunk it with method='tasks'")
        cap = cluster_capacity(client)
        compute = lambda tasks: client.gather(client.compute(tasks))  # noqa: E731
    p = plan(matrix, design, cap, chunk_size, compute)
    if options.is_log1p:
        for message in value_warnings(p.sample, matrix.what):
            warnings.warn(message, UserWarning, stacklevel=6)
    job = Job(design, options, matrix.n_cells)
    token = uuid.uuid4().hex
    x = matrix.x
    store = None
    n_passes = passes(x.chunks[1], p)
    by_cells = len(x.chunks[0]) > 1
    if by_cells and (n_passes >= _TRANSPOSE_PASSES or scratch.keep is not None):
        directory = scratch_directory(scratch, client)
        if directory is None:
            if scratch.directory is None:
                warnings.warn(
                    f"{matrix.what} is stored by cells and larger than the workers' memory: "
                    f"it is read {n_passes} times, once per band of genes. Give scratch (norq "
                    "run --scratch) a directory that every worker can write, to read it once "
                    "and test a gene-major copy", UserWarning, stacklevel=6)
        else:
            store, gene_nnz, n_blocks = transpose(matrix, p, directory, client, cap)
    if store is not None:
        try:
            p = plan_transposed(gene_nnz, matrix.n_cells, n_genes, n_blocks,
                                x.dtype.itemsize, design, cap, chunk_size, p.sample)
            _run_chunks(p, store, job, token, gene_names, res, cap, client, progress, n_genes)
            if scratch.keep is not None:
                if scratch.annotate is not None:
                    scratch.annotate(store)
                _transpose.keep(store, scratch.keep)
        finally:
            _transpose.remove(store)
        return res
    return _run_chunks(p, x, job, token, gene_names, res, cap, client, progress, n_genes,
                       matrix.sparse)


def _peer_to_peer(x) -> bool:
    """Whether the graph of the Dask array `x` holds a peer-to-peer rechunk."""
    layers = getattr(x.__dask_graph__(), "layers", {})
    return any(type(layer).__name__ == "P2PRechunkLayer" for layer in layers.values())


def _run_chunks(p: Plan, x, job, token, gene_names, res, cap, client, progress, n_genes,
                sparse=None):
    """Test the plan's chunks, band by band: of the Dask array `x`, or of the transposed copy
    at the path `x`, from which each task reads its own chunk."""

    def band_tasks(band, job_ref):
        """The tasks of one band; they share the reads of the band's blocks."""
        if isinstance(x, pathlib.Path):
            return {i: dask.delayed(test_stored_chunk, pure=False)(
                str(x), *p.chunks[i], job_ref, gene_names[slice(*p.chunks[i])],
                dask_key_name=f"norq-genes-{token}-{i}") for i in band}
        b0, b1 = p.chunks[band[0]][0], p.chunks[band[-1]][1]
        meta = sp.csc_matrix((0, 0), dtype=x.dtype) if sparse else x._meta
        xb = x[:, b0:b1].map_blocks(band_block, dtype=x.dtype, meta=meta)
        tasks = {}
        for i in band:
            lb, ub = p.chunks[i]
            pieces = xb[:, lb - b0:ub - b0].to_delayed(optimize_graph=False).tolist()
            tasks[i] = dask.delayed(test_column_block, pure=False)(
                pieces, job_ref, gene_names[lb:ub], dask_key_name=f"norq-genes-{token}-{i}")
        return tasks

    def collect(i, out):
        lb, ub = p.chunks[i]
        res.put(lb, ub, out)
        if bar is not None:
            bar.update(ub - lb)

    bar = progress_bar(progress, n_genes)
    try:
        if client is None:
            _run_local(p, band_tasks, job, cap.slots, collect)
        else:
            _run_distributed(client, p, band_tasks, job, collect)
    finally:
        if bar is not None:
            bar.close()
    return res


# -- the transposition: one pass over a store chunked by cells --------------------------------

def test_stored_chunk(path: str, lb: int, ub: int, job: Job, names):
    """Test genes [lb, ub), read from the transposed copy at `path`."""
    return test_column_block([[_transpose.read_columns(path, lb, ub)]], job, names)


def transpose_block(pieces, path: str, b: int):
    """Write the cells of block `b` of the copy (its pieces: rows of blocks of the array) into
    the copy; returns (b, its stored values per gene)."""
    block = assemble(pieces)
    try:
        return b, _transpose.write_block(path, b, block)
    except OSError as e:
        raise _transpose.scratch_error(e, pathlib.Path(path).parent) from None


def copy_blocks(row_chunks, cell_bytes: float, block_bytes: float) -> list:
    """Runs [c0, c1) of consecutive row chunks of the array, each written as one block of the
    copy of at most `block_bytes` (a row chunk larger than that alone). Larger blocks cut each
    gene chunk's part of them, read from every block, into fewer and larger pieces."""
    runs, start, size = [], 0, 0.0
    for c, rows in enumerate(row_chunks):
        need = rows * cell_bytes
        if c > start and size + need > block_bytes:
            runs.append((start, c))
            start, size = c, 0.0
        size += need
    runs.append((start, len(row_chunks)))
    return runs


def transpose(matrix, p: Plan, directory, client, cap: Capacity):
    """Pass one: write a gene-major copy of `matrix` (a Dask array chunked by cells) in a new
    store in `directory`, one block of consecutive cells per task. Returns (the store's path,
    stored values per gene, blocks written). On any failure the partial store is removed
    before the error is raised."""
    x = matrix.x
    need = _transposed_bytes(matrix, p)
    # A task holds its block's pieces as read, the block assembled and its gene-major copy.
    runs = copy_blocks(x.chunks[0], need / max(matrix.n_cells, 1), cap.task_bytes / 4)
    edges = np.cumsum((0, *x.chunks[0]))
    row_edges = [int(edges[c0]) for c0, _ in runs] + [matrix.n_cells]
    need += len(runs) * (matrix.n_genes + 1) * 8
    path = _transpose.create(directory, x.shape, x.dtype, row_edges, matrix.sparse, need)
    gene_nnz = np.zeros(matrix.n_genes, dtype=np.int64) if matrix.sparse else None

    def collect(b, counts):
        if counts is not None:
            gene_nnz[:] += counts

    rows = x.to_delayed(optimize_graph=True)
    token = uuid.uuid4().hex
    tasks = [dask.delayed(transpose_block, pure=False)(
        [list(rows[c]) for c in range(c0, c1)], str(path), b,
        dask_key_name=f"norq-transpose-{token}-{b}") for b, (c0, c1) in enumerate(runs)]
    try:
        if client is None:
            run_tasks([lambda t=t: dask.compute(t, scheduler="sync")[0] for t in tasks],
                      cap.slots, lambda i, out: collect(*out))
        else:
            _transpose_distributed(client, tasks, cap.slots, collect,
                                   f"norq-transpose-{token}-")
        try:
            _transpose.finish(path, gene_nnz)
        except OSError as e:
            raise _transpose.scratch_error(e, directory) from None
    except BaseException:
        _transpose.remove(path)
        raise
    return path, gene_nnz, len(runs)


def _transposed_bytes(matrix, p: Plan) -> int:
    """Disk the copy's values take, from the density of the blocks surveyed."""
    n, g = matrix.n_cells, matrix.n_genes
    if not matrix.sparse:
        return n * g * matrix.x.dtype.itemsize
    return int(p.density * n * g * (matrix.x.dtype.itemsize + 4))


def _transpose_distributed(client, tasks, slots: int, collect, prefix: str):
    """The row blocks' tasks on the cluster, at most two per thread at a time, so that the
    blocks read and not yet written stay within the workers' memory. A lost worker's tasks are
    run again; on the first error the rest are cancelled and the run waits until no worker
    still writes, so that nothing is written after the error is raised."""
    distributed = distributed_module("a cluster run")
    finished = distributed.as_completed(loop=client.loop)
    pending = {}
    todo = list(tasks)

    def submit():
        t = todo.pop(0)
        f = client.compute(t)
        pending[f] = t
        finished.add(f)

    try:
        for _ in range(min(2 * slots, len(todo))):
            submit()
        for f in finished:
            pending.pop(f)
            try:
                out = f.result()
            except distributed.KilledWorker as e:
                raise RuntimeError("Dask workers died again and again writing the transposed "
                                   "matrix (out of memory?): give the workers more memory") \
                    from e
            f.release()
            collect(*out)
            if todo:
                submit()
    except BaseException:
        if pending:
            client.cancel(list(pending))
        _wait_until_idle(client, prefix)
        raise


def _executing(prefix: str, dask_worker=None) -> int:
    return sum(1 for ts in dask_worker.state.executing if str(ts.key).startswith(prefix))


def _wait_until_idle(client, prefix: str, timeout: float = 60) -> None:
    """Wait (up to `timeout` seconds) until no worker runs a task whose key starts with
    `prefix`: a cancelled task that is running goes on to its end."""
    import time

    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            if not any(client.run(_executing, prefix).values()):
                return
        except Exception:  # workers gone, or the client closing: nothing more to wait for
            return
        time.sleep(0.1)


def local_capacity(n_threads: int | None) -> Capacity:
    """This process's threads, each with the in-memory run's budget per chunk; a band holds the
    blocks of two chunks per thread."""
    slots = worker_count(n_threads, 1 << 30)
    task = default_memory_budget(slots)
    return Capacity(slots=slots, task_bytes=task, band_bytes=2 * slots * task)


def _run_local(p: Plan, band_tasks, job, n_threads: int, collect):
    """One band at a time on Dask's local scheduler; each task's result is collected as it
    finishes."""
    from dask.callbacks import Callback

    keys = {}

    class Collect(Callback):
        def _posttask(self, key, result, dsk, state, worker_id):
            i = keys.get(key)
            if i is not None:
                collect(i, result)

    for band in p.bands:
        tasks = band_tasks(band, job)
        keys.clear()
        keys.update({t.key: i for i, t in tasks.items()})
        with Collect():
            dask.compute(*tasks.values(), num_workers=n_threads)


def _workers(client) -> dict:
    try:
        info = client.scheduler_info(n_workers=-1)
    except TypeError:  # distributed before 2025 lists every worker without being asked
        info = client.scheduler_info()
    return info.get("workers", {})


def _import_norq():
    import norq._dask  # noqa: F401


def cluster_capacity(client) -> Capacity:
    """What the cluster's workers can take now: half of each worker's share of its memory limit
    for its running tasks, the other half for the blocks of two bands (the one being tested and
    the next one being read)."""
    # Imported first, so that the memory measured is the workers' at work, and a worker
    # without norq says so before any task fails.
    try:
        client.run(_import_norq)
    except ImportError as e:
        raise ImportError(f"a Dask worker cannot import norq ({e}): install it on every worker "
                          f"with {INSTALL_HINT}") from e
    slots, task, free_total = 0, [], 0
    for w in _workers(client).values():
        threads = max(int(w.get("nthreads", 1)), 1)
        limit = w.get("memory_limit") or 0
        if limit:
            used = (w.get("metrics") or {}).get("memory", 0) or 0
            free = max(limit * _WORKER_SHARE - used, 2 * threads * _MIN_BUDGET)
        else:
            free = 2 * threads * default_memory_budget(threads)
        slots += threads
        task.append(free / (2 * threads))
        free_total += free
    if not slots:
        return local_capacity(1)
    return Capacity(slots=slots, task_bytes=int(min(task)), band_bytes=int(free_total / 4))


def _run_distributed(client, p: Plan, band_tasks, job, collect):
    """Bands of gene chunks as futures on a cluster. The next band is submitted when the first
    task of the current one is done, that is when its blocks have all been read, so that the
    workers hold the blocks of at most two bands. A lost worker's tasks are computed again by
    the scheduler; the first task that raises ends the run with its error."""
    distributed = distributed_module("a cluster run")
    # Sent once and held as a future for every band. Computed from the graph rather than
    # scattered, so that the scheduler can compute it again if every worker holding it is lost.
    with warnings.catch_warnings():
        # The design is as large as the labels; distributed warns of any graph that large.
        warnings.filterwarnings("ignore", "Sending large graph", UserWarning)
        job_ref = client.compute(dask.delayed(job, name=f"norq-job-{uuid.uuid4().hex}"))
    pending = {}
    band_of = {i: b for b, band in enumerate(p.bands) for i in band}
    submitted = -1
    finished = distributed.as_completed(loop=client.loop)

    def submit_band():
        nonlocal submitted
        submitted += 1
        tasks = band_tasks(p.bands[submitted], job_ref)
        for i, f in zip(tasks, client.compute(list(tasks.values()))):
            pending[f] = i
            finished.add(f)

    try:
        if p.bands:
            submit_band()
        for f in finished:
            i = pending.pop(f)
            try:
                out = f.result()
            except distributed.KilledWorker as e:
                lb, ub = p.chunks[i]
                raise RuntimeError(
                    f"Dask workers died again and again testing genes {lb}..{ub - 1} (out of "
                    "memory?): give the workers more memory or pass a smaller chunk_size"
                ) from e
            f.release()
            collect(i, out)
            if band_of[i] == submitted and submitted + 1 < len(p.bands):
                submit_band()
    finally:
        if pending:
            client.cancel(list(pending))
        job_ref.release()
