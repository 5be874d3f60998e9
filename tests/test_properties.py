"""Properties over random small shapes, groups, ties and zeros."""
import numpy as np
import scipy.sparse as sp
from hypothesis import given, settings, strategies as st

from conftest import make_grpc
from reference import ovr_reference
import norq_backend as nb


@st.composite
def cases(draw):
    n_cells = draw(st.integers(0, 12))
    n_genes = draw(st.integers(1, 4))
    n_groups = draw(st.integers(1, 4))
    levels = st.sampled_from([0.0, 0.0, 0.0, 1.0, 2.0, 2.5, -1.0])  # many zeros and ties
    values = draw(st.lists(levels, min_size=n_cells * n_genes, max_size=n_cells * n_genes))
    x = np.array(values, dtype=np.float64).reshape(n_cells, n_genes)
    codes = np.array(draw(st.lists(st.integers(0, n_groups - 1), min_size=n_cells, max_size=n_cells)), dtype=np.int64)
    lb = draw(st.integers(0, n_genes - 1))
    ub = draw(st.integers(lb + 1, n_genes))
    flags = draw(st.tuples(st.booleans(), st.booleans(), st.booleans(), st.booleans()))
    alternative = draw(st.sampled_from(["two-sided", "less", "greater"]))
    return x, codes, n_groups, lb, ub, flags, alternative


@settings(max_examples=150, deadline=None)
@given(cases())
def test_ovr_forms_agree_with_the_rank_reference(case):
    x, codes, G, lb, ub, flags, alternative = case
    grpc = make_grpc(codes, n_groups=G, ref=-1)
    dense = nb.dense_ovr_over_contiguous_col_chunk_norq(x, lb, ub, grpc, *flags, alternative)
    want = ovr_reference(x[:, lb:ub], codes, G, flags[2], flags[1], alternative)
    np.testing.assert_array_equal(dense[1], want[1])
    np.testing.assert_allclose(dense[0], want[0], rtol=1e-12, equal_nan=True)
    for make in (sp.csc_matrix, sp.csr_matrix):
        fn = nb.csc_ovr_mwu_kernel_over_contiguous_col_chunk_norq if make is sp.csc_matrix else nb.csr_ovr_mwu_kernel_over_contiguous_col_chunk_norq
        got = fn(make(x), lb, ub, grpc, *flags, alternative)
        for a, b in zip(got[:3], dense[:3]):
            np.testing.assert_array_equal(a, b)


@settings(max_examples=150, deadline=None)
@given(cases(), st.data())
def test_ovo_sparse_forms_agree_with_dense(case, data):
    x, codes, G, lb, ub, flags, alternative = case
    ref = data.draw(st.integers(0, G - 1))
    grpc = make_grpc(codes, n_groups=G, ref=ref)
    dense = nb.dense_ovo_over_contiguous_col_chunk_norq(x, lb, ub, grpc, *flags, alternative)
    for fn, make in ((nb.csc_ovo_mwu_kernel_over_contiguous_col_chunk_norq, sp.csc_matrix),
                     (nb.csr_ovo_mwu_kernel_over_contiguous_col_chunk_norq, sp.csr_matrix)):
        got = fn(make(x), lb, ub, grpc, *flags, alternative)
        for a, b in zip(got[:3], dense[:3]):
            np.testing.assert_array_equal(a, b)
        np.testing.assert_allclose(got[3], dense[3], rtol=1e-12, equal_nan=True)
