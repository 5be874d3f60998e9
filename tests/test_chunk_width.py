"""norq.chunk_width: the gene width callers use for chunk calls."""
import pytest

import norq


@pytest.mark.parametrize(
    "form, n_cells, kwargs, expected",
    [
        # Wide CSR chunks spread the per-row chunk lookup (two chunks); four chunks leave work
        # for threads.
        ("csr", 200_000, dict(n_genes=4000, nnz=54_000_000, n_groups=30), 2000),
        ("csc", 200_000, dict(n_genes=4000, nnz=54_000_000, n_groups=30), 1000),
        # Dense copies stay near 24 MiB.
        ("dense", 50_000, dict(n_genes=2000, n_groups=10), 125),
        ("dense", 10**7, dict(n_genes=50), 1),
        # Short CSR rows: one call (each call visits every row, however few values it finds).
        ("csr", 100, dict(n_genes=3, nnz=10), 3),
        ("csr", 10**7, dict(n_genes=200, nnz=10**8, n_groups=50), 200),
        ("csr", 10**6, dict(n_genes=2000, nnz=5 * 10**7, n_groups=30), 1280),
        ("dense", 100, dict(n_genes=0), 0),
    ],
)
def test_widths(form, n_cells, kwargs, expected):
    assert norq.chunk_width(form, n_cells, 2**30, **kwargs) == expected


def test_memory_budget_bounds_the_width():
    wide = norq.chunk_width("csr", 200_000, 2**30, n_genes=4000, nnz=54_000_000)
    narrow = norq.chunk_width("csr", 200_000, 2**22, n_genes=4000, nnz=54_000_000)
    assert 1 <= narrow < wide


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("coo", 10, 2**20), dict(n_genes=5), "form must be one of"),
        (("csc", 10, 2**20), dict(n_genes=5), "nnz is required"),
    ],
)
def test_errors(args, kwargs, message):
    with pytest.raises(ValueError, match=message):
        norq.chunk_width(*args, **kwargs)


@pytest.mark.parametrize("fmt", ["csr", "csc"])
def test_csr_takes_one_chunk_per_thread(fmt):
    # Every CSR call visits every row, so each thread takes one call where memory allows;
    # other forms take four chunks per thread.
    import numpy as np
    import pandas as pd
    import scipy.sparse as sp

    from norq._groups import design
    from norq._inputs import as_matrix
    from norq._local import plan_chunks

    X = sp.random(2000, 400, density=0.3, format=fmt, dtype=np.float32, random_state=0)
    m = as_matrix(X)
    d = design(pd.Categorical(np.arange(2000) % 4))
    for threads in (1, 2, 3):
        chunks = plan_chunks(m, d, threads, None)
        assert chunks[0][0] == 0 and chunks[-1][1] == m.n_genes
        assert all(a[1] == b[0] for a, b in zip(chunks, chunks[1:]))
        assert len(chunks) == threads * (1 if fmt == "csr" else 4)
