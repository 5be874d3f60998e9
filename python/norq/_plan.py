"""How wide a gene chunk should be: the working set of one chunk call against a memory budget."""
from __future__ import annotations

from norq._machine import available_cpus, available_memory  # noqa: F401

FORMS = ("dense", "csc", "csr")


def chunk_width(
    form: str,
    n_cells: int,
    memory_budget: int,
    *,
    n_genes: int,
    nnz: int | None = None,
    itemsize: int = 4,
    n_groups: int = 2,
) -> int:
    """Number of genes per chunk call for a matrix of the given form and size.

    Parameters
    ----------
    form
        ``"dense"``, ``"csc"`` or ``"csr"``.
    n_cells
        Cells (rows) that take part in the test.
    memory_budget
        Bytes one chunk call may use for its working copies and results.
    n_genes
        Genes (columns) of the matrix; the width never exceeds it.
    nnz
        Stored values of a sparse matrix (required for ``"csc"`` and ``"csr"``).
    itemsize
        Bytes per stored value (4 for float32, 8 for float64).
    n_groups
        Rows of every per-group result.

    Returns
    -------
    int
        A width between 1 and ``n_genes`` (0 when there are no genes).
    """
    return _width(form, n_cells, memory_budget, n_genes=n_genes, nnz=nnz, itemsize=itemsize,
                  n_groups=n_groups, shared=True)


def _width(form: str, n_cells: int, memory_budget: int, *, n_genes: int, nnz: int | None,
           itemsize: int, n_groups: int, shared: bool) -> int:
    """chunk_width; unless `shared`, without leaving chunks over for other threads."""
    if form not in FORMS:
        raise ValueError(f"form must be one of {', '.join(FORMS)}, got {form!r}")
    if n_genes <= 0:
        return 0
    results = 8 * 8 * max(n_groups, 1)            # P, U, Z, F and the front end's per-group stats
    if form == "dense":
        # The column-major copy of the chunk; the per-gene work runs on one column at a time.
        per_gene = n_cells * itemsize + results
        # Large copies leave the cache between being written and sorted, and each call faults
        # in fresh pages; small ones multiply the per-call costs of the caller. Copies under
        # 32 MiB (glibc's largest threshold for serving an allocation by a fresh mapping) reuse
        # the memory of the one before instead of faulting in new pages.
        fast = _DENSE_COPY_BYTES // max(n_cells * itemsize, 1)
    else:
        if nnz is None:
            raise ValueError("nnz is required for sparse forms")
        stored = nnz / n_genes
        if form == "csr":
            # Sort words of the chunk's values (held a slice of columns at a time) and per-gene
            # counts.
            per_gene = min(stored, _SLICE_ENTRIES) * (itemsize + 4) + 8 + results
            # Every call looks up each cell's chunk in its row: wide chunks spread that cost.
            fast = n_genes
        else:
            # Columns are ranked one at a time through buffers of one column.
            per_gene = results
            fast = n_genes
    width = int(memory_budget // max(per_gene, 1))
    # At least _MIN_CHUNKS chunks where threads share them, so that they share the work evenly;
    # CSR only half as many, since every call visits every row, and none that would give each
    # row's part of a call fewer values than it pays for in that visit.
    share = -(-n_genes // (_MIN_CHUNKS // 2 if form == "csr" else _MIN_CHUNKS)) if shared \
        else n_genes
    if form == "csr":
        share = max(share, csr_row_width(n_cells, n_genes, nnz))
    return max(1, min(width, fast, share, n_genes))


def csr_row_width(n_cells: int, n_genes: int, nnz: int) -> int:
    """Genes a CSR chunk needs for each row's part of it to hold about _ROW_PART stored values.

    A chunk call reads every row's part from wherever the row lies, at the cost of a cache line
    or two however few values the part holds: narrow chunks of sparse rows pay it for few
    values."""
    if nnz <= 0:
        return n_genes
    return min(n_genes, -(-_ROW_PART * n_genes * n_cells // nnz))


_DENSE_COPY_BYTES = 24 * 2**20
_SLICE_ENTRIES = 2**21
_MIN_CHUNKS = 4
_ROW_PART = 32


def default_memory_budget(n_threads: int) -> int:
    """Bytes per concurrent chunk call: an eighth of the memory this process can still
    allocate (see :func:`norq._machine.available_memory`: the machine's, its cgroup's and its
    address-space limit's), shared by the threads, at most 1 GiB each."""
    available = available_memory()
    return int(min(2**30, max(2**24, available // 8 // max(n_threads, 1))))
