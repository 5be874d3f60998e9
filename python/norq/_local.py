"""An executor: the gene chunks of an in-memory matrix on a thread pool of this process."""
from __future__ import annotations

import math

from norq._groups import Design
from norq._plan import _width, default_memory_budget
from norq._pool import run_tasks, worker_count
from norq._progress import progress_bar
from norq._run import Engine, Options, Results, out_of_memory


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
        # as memory allows: every CSR call visits every row, which more chunks would pay for
        # again. A chunk of every column also spares the search for it in each row.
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
            chunk_size: int | None, progress) -> Results:
        """Test every gene."""
        threads = worker_count(self.n_threads, matrix.n_genes)
        engine = Engine(matrix, design, options)
        n_genes = matrix.n_genes
        chunks = plan_chunks(matrix, design, threads, chunk_size)
        bar = None
        try:
            engine.check_stored_values(gene_names)
            if matrix.form == "csr" and matrix.native and (engine.counting or engine.own_sums):
                engine.split_rows(chunks, threads)
            res = Results.empty(design, options, n_genes)
            bar = progress_bar(progress, n_genes)
            def collect(i, out):
                lb, ub = chunks[i]
                res.put(lb, ub, out)
                if bar is not None:
                    bar.update(ub - lb)

            run_tasks([lambda lb=lb, ub=ub: engine.test_chunk(lb, ub, None, gene_names)
                       for lb, ub in chunks], min(threads, len(chunks)), collect)
        except MemoryError as e:
            width = max((ub - lb for lb, ub in chunks), default=0)
            raise out_of_memory(e, f"testing {n_genes:,} genes of {matrix.n_cells:,} cells on "
                                   f"{min(threads, max(len(chunks), 1))} thread(s) in chunks of "
                                   f"up to {width:,} genes") from None
        finally:
            if bar is not None:
                bar.close()
        return res
