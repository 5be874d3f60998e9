"""Gene chunks through the backend's drivers on a thread pool; the only caller of the backend."""
from __future__ import annotations

import concurrent.futures
import dataclasses
import math
import sys

import numpy as np

import norq_backend as nb
from norq._groups import Design
from norq._plan import available_cpus, chunk_width, default_memory_budget

_DRIVERS = {
    ("dense", False): nb.dense_ovr_over_contiguous_col_chunk_norq,
    ("dense", True): nb.dense_ovo_over_contiguous_col_chunk_norq,
    ("csc", False): nb.csc_ovr_mwu_kernel_over_contiguous_col_chunk_norq,
    ("csc", True): nb.csc_ovo_mwu_kernel_over_contiguous_col_chunk_norq,
    ("csr", False): nb.csr_ovr_mwu_kernel_over_contiguous_col_chunk_norq,
    ("csr", True): nb.csr_ovo_mwu_kernel_over_contiguous_col_chunk_norq,
}

# A progress bar appears only for runs that last longer than this (seconds).
_PROGRESS_DELAY = 2.0


@dataclasses.dataclass(frozen=True)
class Options:
    is_log1p: bool
    use_continuity: bool
    tie_correct: bool
    exp_post_agg: bool
    alternative: str


@dataclasses.dataclass
class Results:
    """Per tested group (rows) and gene (columns)."""

    U: np.ndarray
    z: np.ndarray
    pvalue: np.ndarray
    fold_change: np.ndarray        # linear-scale ratio of the group's mean to the comparison's
    nonzero: np.ndarray            # cells with a non-zero value, per code (all codes)


def _internal(e: BaseException) -> bool:
    return type(e).__name__ == "InternalFailure"


class Engine:
    """Runs one design over one matrix."""

    def __init__(self, matrix, design: Design, options: Options):
        self.matrix = matrix
        self.design = design
        self.options = options
        self.driver = _DRIVERS[(matrix.form, design.ref_code is not None)]
        # Sums and non-zero counts per code, with a spare last row for the cells outside the
        # comparison.
        self.n_rows = design.n_codes + 1
        self.transform = options.is_log1p and not options.exp_post_agg

    # -- statistics gathered beside the test ------------------------------------------------

    def _sums(self, codes: np.ndarray, cols: np.ndarray, values: np.ndarray, width: int):
        """Per-code sums (float64) and non-zero counts of stored entries."""
        key = codes * width + cols
        size = self.n_rows * width
        counts = np.bincount(key, minlength=size).reshape(self.n_rows, width)
        weights = values.astype(np.float64)
        if self.transform:
            np.expm1(weights, out=weights)
        sums = np.bincount(key, weights=weights, minlength=size).reshape(self.n_rows, width)
        return sums, counts

    def chunk_stats(self, lb: int, ub: int):
        """Sums and non-zero counts of genes [lb, ub) per code, for dense and CSC input."""
        m = self.matrix
        if m.form == "csc":
            rows, values, cols = m.entries(lb, ub)
        else:
            # Expression matrices are mostly zeros: only the non-zero values are summed.
            chunk = m.x[:, lb:ub]
            rows, cols = np.nonzero(chunk != 0)
            values = chunk[rows, cols]
        return self._sums(self.design.cell_code[rows], cols, values, ub - lb)

    def row_block_stats(self, r0: int, r1: int):
        """Sums and non-zero counts of every gene over rows [r0, r1) of a CSR matrix."""
        cols, values, rows = self.matrix.row_entries(r0, r1)
        return self._sums(self.design.cell_code[rows], cols, values, self.matrix.n_genes)

    def check_finite(self, sums: np.ndarray, lb: int, gene_names) -> None:
        """Non-finite sums of compared cells mean NaN or infinite values (or, with
        back-transformed values, overflow): find and name the gene."""
        compared = sums[: self.design.n_codes]
        if np.isfinite(compared).all():
            return
        j = int(np.flatnonzero(~np.isfinite(compared).all(axis=0))[0])
        raise ValueError(
            f"expression values must be finite: gene {gene_names[lb + j]!r} has NaN or "
            "infinite values" + (" (or values too large for expm1; is the data really "
                                 "log1p-transformed? if not, pass is_log1p=False)"
                                 if self.transform else ""))

    # -- one chunk --------------------------------------------------------------------------

    def test_chunk(self, lb: int, ub: int, stats, gene_names):
        """Test genes [lb, ub); `stats` are their sums and counts, or None to gather them."""
        if stats is None:
            # Gathered before the test: NaN must never reach the backend's sort.
            stats = self.chunk_stats(lb, ub)
            self.check_finite(stats[0], lb, gene_names)
        x, a, b = self.matrix.columns(lb, ub)
        sums, counts = stats
        o = self.options
        try:
            P, U, Z, _ = self.driver(x, a, b, self.design.container, o.is_log1p,
                                     o.use_continuity, o.tie_correct, o.exp_post_agg,
                                     o.alternative)
            F = nb.fold_change_from_summed_expr_norq(
                np.ascontiguousarray(sums[: self.design.n_codes]), self.design.container,
                o.is_log1p and o.exp_post_agg)
        except BaseException as e:
            if _internal(e):
                raise RuntimeError(f"norq_backend failed on genes {lb}..{ub - 1}: {e}") from e
            raise
        t = self.design.tested
        return U[t], Z[t], P[t], F[t], counts[: self.design.n_codes]


def plan_chunks(matrix, design: Design, n_threads: int, chunk_size: int | None):
    """Contiguous gene ranges [lb, ub) covering all genes."""
    n = matrix.n_genes
    if n == 0:
        return []
    if chunk_size is None:
        width = chunk_width(matrix.form, design.n_compared, default_memory_budget(n_threads),
                            n_genes=n, nnz=matrix.nnz, itemsize=matrix.itemsize,
                            n_groups=design.n_codes)
        # Enough chunks to keep every thread busy to the end.
        width = min(width, max(1, math.ceil(n / (4 * n_threads))))
    else:
        width = chunk_size
    return [(lb, min(lb + width, n)) for lb in range(0, n, width)]


def _progress_bar(progress, total: int, desc: str):
    if progress is False:
        return None
    if progress is None and not (hasattr(sys.stderr, "isatty") and sys.stderr.isatty()):
        return None
    from tqdm.auto import tqdm

    return tqdm(total=total, desc=desc, unit="gene", delay=0 if progress else _PROGRESS_DELAY,
                file=sys.stderr, leave=progress is True)


def _run_tasks(tasks, n_threads: int, bar, on_done):
    """Run callables on a thread pool; `on_done(i, result)` collects each. The first error ends
    the run: tasks not yet started are cancelled and the error is raised."""
    if n_threads == 1 or len(tasks) <= 1:
        for i, task in enumerate(tasks):
            on_done(i, task())
        return
    pool = concurrent.futures.ThreadPoolExecutor(n_threads, thread_name_prefix="norq")
    try:
        futures = {pool.submit(task): i for i, task in enumerate(tasks)}
        pending = set(futures)
        while pending:
            done, pending = concurrent.futures.wait(
                pending, return_when=concurrent.futures.FIRST_EXCEPTION)
            for f in done:
                on_done(futures[f], f.result())
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def run(matrix, design: Design, options: Options, gene_names, *, n_threads: int | None,
        chunk_size: int | None, progress, client=None) -> Results:
    """Test every gene of `matrix` and gather the per-group results."""
    if matrix.form == "dask":
        # Gene chunks as Dask tasks, each through an Engine of its own on the worker.
        from norq._dask import run as run_dask

        return run_dask(matrix, design, options, gene_names, n_threads=n_threads,
                        chunk_size=chunk_size, progress=progress, client=client)
    n_threads = n_threads or available_cpus()
    engine = Engine(matrix, design, options)
    n_genes = matrix.n_genes
    S = design.tested.size
    res = Results(U=np.empty((S, n_genes)), z=np.empty((S, n_genes)),
                  pvalue=np.empty((S, n_genes)), fold_change=np.empty((S, n_genes)),
                  nonzero=np.zeros((design.n_codes, n_genes), dtype=np.int64))
    chunks = plan_chunks(matrix, design, n_threads, chunk_size)
    bar = _progress_bar(progress, n_genes, "norq")
    try:
        all_stats = None
        if matrix.form == "csr":
            all_stats = _csr_stats(engine, n_threads, gene_names)

        def task(lb, ub):
            stats = None
            if all_stats is not None:
                stats = (all_stats[0][:, lb:ub], all_stats[1][:, lb:ub])
            return engine.test_chunk(lb, ub, stats, gene_names)

        def collect(i, out):
            lb, ub = chunks[i]
            res.U[:, lb:ub], res.z[:, lb:ub], res.pvalue[:, lb:ub], \
                res.fold_change[:, lb:ub], res.nonzero[:, lb:ub] = out
            if bar is not None:
                bar.update(ub - lb)

        _run_tasks([lambda lb=lb, ub=ub: task(lb, ub) for lb, ub in chunks], n_threads, bar,
                   collect)
    finally:
        if bar is not None:
            bar.close()
    return res


def _csr_stats(engine: Engine, n_threads: int, gene_names):
    """Per-code sums and counts of every gene of a CSR matrix, in blocks of rows: cutting gene
    chunks out of every row only for these would cost a pass over the matrix per chunk."""
    m = engine.matrix
    n = m.n_cells
    blocks = max(1, min(n, n_threads * 4))
    bounds = np.linspace(0, n, blocks + 1).astype(np.int64)
    total = [None, None]

    def collect(i, out):
        if total[0] is None:
            total[0], total[1] = out
        else:
            total[0] += out[0]
            total[1] += out[1]

    tasks = [lambda r0=int(r0), r1=int(r1): engine.row_block_stats(r0, r1)
             for r0, r1 in zip(bounds[:-1], bounds[1:])]
    _run_tasks(tasks, n_threads, None, collect)
    if total[0] is None:
        total = engine._sums(np.zeros(0, np.intp), np.zeros(0, np.intp), np.zeros(0), m.n_genes)
    engine.check_finite(total[0], 0, gene_names)
    return total
