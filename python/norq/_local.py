"""An executor: the gene chunks of an in-memory matrix on a thread pool of this process."""
from __future__ import annotations

import math
import threading

import numpy as np

from norq._groups import Design
from norq._plan import _width, default_memory_budget
from norq._pool import run_tasks, worker_count
from norq._progress import progress_bar
from norq._run import Engine, Options, Results, out_of_memory

# Stored values per block of rows when a CSR matrix is tallied row by row.
_BLOCK_ENTRIES = 1 << 22


def plan_chunks(matrix, design: Design, n_threads: int, chunk_size: int | None):
    """Contiguous gene ranges [lb, ub) covering all genes."""
    n = matrix.n_genes
    if n == 0:
        return []
    if chunk_size is None:
        csr = matrix.form == "csr"
        width = _width(matrix.form, design.n_compared, default_memory_budget(n_threads),
                       n_genes=n, nnz=matrix.nnz, itemsize=matrix.itemsize,
                       n_groups=design.n_codes, shared=not csr)
        # Enough chunks to keep every thread busy to the end: four per thread, but for CSR one,
        # as memory allows. Every CSR call visits every row, which more chunks would pay for
        # again, while the row tallies, which run as tasks of their own, even out the threads'
        # loads. A chunk of every column also spares the search for it in each row.
        spread = math.ceil(n / (n_threads if csr else 4 * n_threads))
        width = min(width, max(1, spread))
        # Chunks of about equal width, rather than a narrow one left at the end.
        width = math.ceil(n / math.ceil(n / width))
    else:
        width = chunk_size
    return [(lb, min(lb + width, n)) for lb in range(0, n, width)]


class LocalExecutor:
    """Gene chunks on a thread pool of this process; the drivers and the tallies release the
    GIL, so the chunks run side by side."""

    def __init__(self, n_threads: int | None = None):
        self.n_threads = n_threads

    def run(self, matrix, design: Design, options: Options, gene_names, *,
            chunk_size: int | None, progress, meanwhile=None) -> Results:
        """Test every gene; `meanwhile()` runs on this thread while the chunks run on the
        others (work that holds the GIL, which the chunks do not need)."""
        threads = worker_count(self.n_threads, matrix.n_genes)
        engine = Engine(matrix, design, options)
        n_genes = matrix.n_genes
        chunks = plan_chunks(matrix, design, threads, chunk_size)
        bar = None
        try:
            engine.check_stored_values(gene_names)
            res = Results.empty(design, options, n_genes)
            bar = progress_bar(progress, n_genes)
            if matrix.form == "csr" and (engine.counting or engine.own_sums):
                _run_csr(engine, res, chunks, gene_names, threads, bar, meanwhile)
            else:
                def collect(i, out):
                    lb, ub = chunks[i]
                    res.put(lb, ub, out)
                    if bar is not None:
                        bar.update(ub - lb)

                run_tasks([lambda lb=lb, ub=ub: engine.test_chunk(lb, ub, None, gene_names)
                           for lb, ub in chunks], min(threads, len(chunks)), collect, meanwhile)
        except MemoryError as e:
            width = max((ub - lb for lb, ub in chunks), default=0)
            raise out_of_memory(e, f"testing {n_genes:,} genes of {matrix.n_cells:,} cells on "
                                   f"{min(threads, max(len(chunks), 1))} thread(s) in chunks of "
                                   f"up to {width:,} genes") from None
        finally:
            if bar is not None:
                bar.close()
        return res


def _run_csr(engine: Engine, res: Results, chunks, gene_names, n_threads: int, bar,
             meanwhile=None) -> None:
    """A CSR run whose per-code sums or counts are tallied in blocks of rows: cutting gene
    chunks out of every row only for these would cost a pass over the matrix per chunk. The
    tallies run as tasks beside the chunks' tests, both without the GIL; fold changes and counts
    are filled in once every block is in."""
    m = engine.matrix
    # Blocks of about _BLOCK_ENTRIES stored values bound the float64 copy of values of other
    # types, and hold at least as many values as the per-block tables have entries, so that
    # adding those up stays cheap. They do not depend on the number of threads, nor therefore
    # do the sums.
    per_block = max(_BLOCK_ENTRIES, engine.n_rows * m.n_genes)
    n_blocks = max(1, -(-m.nnz // per_block))
    targets = np.linspace(0, m.nnz, n_blocks + 1)[1:-1]
    bounds = np.unique(np.concatenate(
        [[0], np.searchsorted(m.a.indptr, targets), [m.n_cells]]).astype(np.int64))
    blocks = list(zip(bounds[:-1].tolist(), bounds[1:].tolist())) or [(0, 0)]
    tallies = [("tally", r0, r1) for r0, r1 in blocks]
    tests = [("test", lb, ub) for lb, ub in chunks]
    if n_threads == 1:
        jobs = tallies + tests
    else:
        # Tallies spread evenly among the tests, so that the memory-bound tallies seldom run
        # on every thread at once.
        spread = [(i / len(tests), 0, j) for i, j in enumerate(tests)]
        spread += [(k / len(tallies), 1, j) for k, j in enumerate(tallies)]
        jobs = [j for *_, j in sorted(spread)]
    own_sums = engine.own_sums

    total = [None, None]
    block_of = {r0: k for k, (r0, _) in enumerate(blocks)}
    # Blocks are added in row order whatever order they finish in, so that float64 sums do not
    # change from run to run; by the tally that completes the next run of blocks, on its own
    # thread, so that the additions overlap the tests instead of holding up the collection.
    # Tables added in are kept for the next tallies: fresh ones would cost page faults, which
    # the kernel serialises among threads.
    early, merged, merging, spare = {}, [0], threading.Lock(), []
    unstarted = [len(blocks)]

    def merge(k, part):
        with merging:
            early[k] = part
            while merged[0] in early:
                part = early.pop(merged[0])
                merged[0] += 1
                if total[0] is None and total[1] is None:
                    total[:] = part
                    continue
                for t in (0, 1):
                    if part[t] is not None:
                        total[t] += part[t]
                # Kept only for tallies still to start: any more would hold memory for nothing.
                if len(spare) < unstarted[0]:
                    spare.append(part)
            if merged[0] == len(blocks) and total[0] is not None:
                # Known as soon as the sums are: a NaN ends the run here, not at its end.
                for c0, c1 in chunks:
                    engine.check_sums(total[0][:, c0:c1], c0, c1, gene_names)

    def job(kind, a, b):
        if kind == "tally":
            with merging:
                unstarted[0] -= 1
                into = spare.pop() if spare else None
            merge(block_of[a], engine.row_block_stats(a, b, into))
            return None
        return engine.drive(a, b, gene_names, own_sums)

    def collect(i, out):
        kind, lb, ub = jobs[i]
        if kind == "tally":
            return
        U, Z, P, F = out
        res.U[:, lb:ub], res.z[:, lb:ub], res.pvalue[:, lb:ub] = U, Z, P
        if F is not None:
            res.fold_change[:, lb:ub] = F
        if bar is not None:
            bar.update(ub - lb)

    run_tasks([lambda j=j: job(*j) for j in jobs], n_threads, collect, meanwhile)
    sums, counts = total
    if counts is not None:
        res.nonzero[:] = counts[: engine.design.n_codes]
    if sums is not None:
        def fold(lb, ub):
            res.fold_change[:, lb:ub] = engine.fold_changes(sums[:, lb:ub], lb, ub, gene_names)

        run_tasks([lambda lb=lb, ub=ub: fold(lb, ub) for lb, ub in chunks],
                  min(n_threads, len(chunks)))
