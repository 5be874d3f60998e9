"""Sparse chunk drivers: the dense drivers of the same values are the oracle."""
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import make_grpc, raises_internal, uintp
from test_groups import fold_change_from_sums
import norq_backend as nb

DENSE = {"ovo": nb.dense_ovo_over_contiguous_col_chunk_norq, "ovr": nb.dense_ovr_over_contiguous_col_chunk_norq}
SPARSE = {
    ("csc", "ovo"): nb.csc_ovo_mwu_kernel_over_contiguous_col_chunk_norq,
    ("csr", "ovo"): nb.csr_ovo_mwu_kernel_over_contiguous_col_chunk_norq,
    ("csc", "ovr"): nb.csc_ovr_mwu_kernel_over_contiguous_col_chunk_norq,
    ("csr", "ovr"): nb.csr_ovr_mwu_kernel_over_contiguous_col_chunk_norq,
}
TYPES = [(np.float32, np.int32), (np.float64, np.int32), (np.float32, np.int64), (np.float64, np.int64)]


def sparse_values(rng, n_cells, n_genes, density=0.25, negative=True):
    """Dense array of values without zeros among the stored ones (negatives included)."""
    x = np.zeros((n_cells, n_genes), np.float64)
    mask = rng.random((n_cells, n_genes)) < density
    vals = np.log1p(rng.integers(1, 6, mask.sum())).astype(np.float64)
    if negative:
        vals[rng.random(vals.size) < 0.2] *= -1
    x[mask] = vals
    return x


def as_sparse(x, form, dtype=np.float64, itype=np.int32):
    m = (sp.csc_matrix if form == "csc" else sp.csr_matrix)(x.astype(dtype))
    m.indices = m.indices.astype(itype)
    m.indptr = m.indptr.astype(itype)
    return m


def ovo_fold_change_from_row_lists(x, grpc, lb, ub, is_log1p, exp_post_agg):
    """One-versus-reference fold changes from the sums over each tested group's row list."""
    sums = np.zeros((len(grpc.counts), ub - lb))
    for q in range(grpc.n_selected_groups):
        rows = grpc.indices[grpc.indptr[q] : grpc.indptr[q + 1]].astype(np.int64)
        v = x[rows, lb:ub].astype(np.float64)
        sums[q] = (np.expm1(v) if is_log1p and not exp_post_agg else v).sum(axis=0)
    return fold_change_from_sums(sums, grpc.counts, grpc.encoded_ref_group, is_log1p and exp_post_agg)


def run(driver, x, lb, ub, grpc, flags=(False, True, True, False), alternative="two-sided"):
    return driver(x, lb, ub, grpc, *flags, alternative)


@pytest.mark.parametrize("design", ["ovo", "ovr"])
@pytest.mark.parametrize("dtype,itype", TYPES)
@pytest.mark.parametrize("seed", range(3))
def test_sparse_equals_dense(design, dtype, itype, seed):
    rng = np.random.default_rng(seed)
    n_cells, n_genes, G = 150, 10, 4
    x = sparse_values(rng, n_cells, n_genes)
    codes = rng.integers(0, G, n_cells)
    if design == "ovo":
        grpc = make_grpc(codes, n_groups=G, ref=int(rng.integers(0, G)))
        # Row lists with repeats and in any order.
        grpc = grpc._replace(indices=rng.permutation(np.concatenate([grpc.indices, grpc.indices[:5]]))[: len(grpc.indices)].astype(np.uintp))
    else:
        included = rng.choice(n_cells, 120, replace=True).astype(np.uintp)
        sub = rng.integers(0, G, included.size).astype(np.uintp)
        grpc = make_grpc(sub, n_groups=G, ref=-1)._replace(included_cell_indices=included)
    lb, ub = sorted(rng.choice(n_genes + 1, 2, replace=False))
    flags = (bool(seed % 2), seed != 1, seed != 2, bool(seed % 2))
    alternative = ["two-sided", "less", "greater"][seed]
    dense = run(DENSE[design], x.astype(dtype), lb, ub, grpc, flags, alternative)
    results = {}
    for form in ("csc", "csr"):
        got = run(SPARSE[form, design], as_sparse(x, form, dtype, itype), lb, ub, grpc, flags, alternative)
        for a, b in zip(got[:3], dense[:3]):
            assert a.dtype == np.float64 and a.flags.c_contiguous and a.shape == (G, ub - lb)
            np.testing.assert_array_equal(a, b)
        if design == "ovo":  # sums over the row lists, in the value precision
            want_f = ovo_fold_change_from_row_lists(x, grpc, lb, ub, flags[0], flags[3])
            np.testing.assert_allclose(got[3], want_f, rtol=1e-4 if dtype == np.float32 else 1e-10)
        else:  # values rounded through float32
            np.testing.assert_allclose(got[3], dense[3], rtol=1e-5)
        results[form] = got
    for a, b in zip(results["csc"], results["csr"]):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("G", [255, 256, 300])  # group codes of one byte, and wider
def test_ovr_with_many_groups_equals_dense(G, rng):
    x = sparse_values(rng, 3 * G, 4, density=0.6)
    grpc = make_grpc(rng.permutation(np.arange(3 * G) % G), n_groups=G, ref=-1)
    dense = run(DENSE["ovr"], x, 0, 4, grpc)
    for form in ("csc", "csr"):
        for a, b in zip(run(SPARSE[form, "ovr"], as_sparse(x, form), 0, 4, grpc)[:3], dense[:3]):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("design", ["ovo", "ovr"])
def test_element_types_agree(design, rng):
    x = sparse_values(rng, 80, 6)
    grpc = make_grpc(rng.integers(0, 3, 80), ref=0 if design == "ovo" else -1)
    outs = [run(SPARSE["csc", design], as_sparse(x, "csc", d, i), 0, 6, grpc) for d, i in TYPES]
    for other in outs[1:]:
        for a, b in zip(outs[0][:3], other[:3]):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("form", ["csc", "csr"])
def test_explicit_zeros_rank_as_their_own_run_below_the_zero_block(form):
    rng = np.random.default_rng(3)
    x = sparse_values(rng, 60, 3, negative=False)
    explicit = (x == 0) & (rng.random(x.shape) < 0.1)
    m = as_sparse(x + explicit * 1.0, form)
    m.data[m.data == 1.0] = 0.0  # turn the marked entries into stored zeros
    # Stored zeros are "not greater than 0": they rank like a value just below the block.
    shifted = np.where(explicit, -1e-300, x)
    for design, ref in (("ovo", 1), ("ovr", -1)):
        grpc = make_grpc(rng.integers(0, 3, 60), ref=ref)
        got = run(SPARSE[form, design], m, 0, 3, grpc)
        want = run(DENSE[design], shifted, 0, 3, grpc)
        for a, b in zip(got[:3], want[:3]):
            np.testing.assert_array_equal(a, b)


def test_ovo_group_sums_are_formed_in_the_value_precision():
    # Large float32 sums lose low bits; the reference group sum decides F.
    values = np.float32(1.0) + np.arange(3000, dtype=np.float32) * np.float32(1e-4)
    x = np.zeros((3001, 1), np.float32)
    x[1:, 0] = values
    grpc = make_grpc([0] + [1] * 3000, ref=1)
    F = run(SPARSE["csc", "ovo"], as_sparse(x, "csc", np.float32), 0, 1, grpc, (False, True, True, False))[3]
    total = np.float32(0)
    for v in np.sort(values):
        total = np.float32(total + v)
    assert F[0, 0] == (0.0 + 1e-9) / (float(total) / 3000 + 1e-9)


def test_ovr_fold_change_rounds_values_through_float32():
    x = np.array([[0.1], [0.0], [0.3]])
    grpc = make_grpc([0, 1, 1], ref=-1)
    F = run(SPARSE["csc", "ovr"], as_sparse(x, "csc", np.float64), 0, 1, grpc)[3]
    assert F[0, 0] == (float(np.float32(0.1)) + 1e-9) / (float(np.float32(0.3)) / 2 + 1e-9)


class TestEdges:
    X = np.array([[1.0, 0.0, 2.0], [0.0, 0.0, -1.0], [3.0, 0.0, 0.0], [0.0, 0.0, 5.0]])

    @pytest.mark.parametrize("key", list(SPARSE))
    def test_empty_chunk(self, key):
        grpc = make_grpc([0, 1, 0, 1], ref=0 if key[1] == "ovo" else -1)
        out = run(SPARSE[key], as_sparse(self.X, key[0]), 2, 2, grpc, alternative="bad")
        assert [a.shape for a in out] == [(2, 0)] * 4

    @pytest.mark.parametrize("form", ["csc", "csr"])
    def test_all_implicit_column_has_p_one(self, form):
        for design, ref in (("ovo", 0), ("ovr", -1)):
            grpc = make_grpc([0, 1, 0, 1], ref=ref)
            P, U, Z, _ = run(SPARSE[form, design], as_sparse(self.X, form), 1, 2, grpc)
            assert P[1, 0] == 1.0 and Z[1, 0] == 0.0 and U[1, 0] == 2.0

    @pytest.mark.parametrize("form", ["csc", "csr"])
    def test_no_included_cells(self, form):
        grpc = make_grpc([0, 1, 0, 1], ref=-1)._replace(included_cell_indices=uintp([]), encoded_groups=uintp([]))
        P, U, Z, _ = run(SPARSE[form, "ovr"], as_sparse(self.X, form), 0, 3, grpc, alternative="bad")
        assert (P == 1).all() and (Z == 0).all() and (U == -3).all()

    def test_csr_chunk_beyond_the_columns_is_empty_but_csc_fails(self):
        for design, ref in (("ovo", 0), ("ovr", -1)):
            grpc = make_grpc([0, 1, 0, 1], ref=ref)
            P, U, Z, F = run(SPARSE["csr", design], as_sparse(self.X, "csr"), 2, 5, grpc)
            assert P.shape == (2, 3) and (P[1, 1:] == 1.0).all()
            with raises_internal():
                run(SPARSE["csc", design], as_sparse(self.X, "csc"), 2, 5, grpc)

    def test_huge_zero_count_is_exact(self):
        rng = np.random.default_rng(5)
        n = 100_000
        x = np.zeros((n, 1))
        rows = rng.choice(n, 1000, replace=False)
        x[rows, 0] = rng.integers(1, 5, 1000)
        codes = rng.integers(0, 3, n)
        grpc = make_grpc(codes, ref=-1)
        got = run(SPARSE["csc", "ovr"], as_sparse(x, "csc"), 0, 1, grpc)
        want = run(DENSE["ovr"], x, 0, 1, grpc)
        for a, b in zip(got[:3], want[:3]):
            np.testing.assert_array_equal(a, b)
        # The zero block alone contributes 99000**3 - 99000 to the tie sum, exactly.
        _, t = np.unique(x[:, 0], return_counts=True)
        assert 970298999901000 in (t.astype(np.int64) ** 3 - t)
        ovo = run(SPARSE["csc", "ovo"], as_sparse(x, "csc"), 0, 1, grpc._replace(encoded_ref_group=0))
        want = run(DENSE["ovo"], x, 0, 1, grpc._replace(encoded_ref_group=0))
        for a, b in zip(ovo[:3], want[:3]):
            np.testing.assert_array_equal(a, b)

    def test_duplicate_entries_do_not_wrap_the_zero_count(self):
        # A non-canonical CSC column storing more entries than the matrix has rows.
        m = types.SimpleNamespace(
            data=np.array([1.0, 2.0, 3.0, 4.0], np.float32),
            indices=np.array([0, 0, 1, 1], np.int32),
            indptr=np.array([0, 4], np.int32),
            shape=(2, 1),
        )
        grpc = make_grpc([0, 1], ref=-1)
        P, U, Z, F = run(SPARSE["csc", "ovr"], m, 0, 1, grpc)
        # No zero block: the four stored values are ranked 1..4 among themselves.
        assert U[:, 0].tolist() == [3.0 - 1.0, 7.0 - 1.0]
        assert np.isfinite(P).all()


@pytest.mark.parametrize("key", list(SPARSE))
@pytest.mark.parametrize(
    "mutate,exc,message",
    [
        (lambda m: setattr(m, "data", m.data.astype(np.float16)), ValueError,
         "Error casting data (only f32 and f64 supported, received <f2) and indices (only int32 and int64 supported, received <i4)."),
        (lambda m: setattr(m, "indices", m.indices.astype(np.int16)), ValueError,
         "Error casting data (only f32 and f64 supported, received <f8) and indices (only int32 and int64 supported, received <i2)."),
        (lambda m: setattr(m, "indices", m.indices.astype(np.uint32)), ValueError,
         "Error casting data (only f32 and f64 supported, received <f8) and indices (only int32 and int64 supported, received <u4)."),
        (lambda m: setattr(m, "data", m.data.astype(">f4")), ValueError,
         "Error casting data (only f32 and f64 supported, received >f4) and indices (only int32 and int64 supported, received <i4)."),
        (lambda m: setattr(m, "indptr", m.indptr.astype(np.int64)), TypeError, None),
        (lambda m: setattr(m, "data", m.data.reshape(-1, 1)), TypeError, None),
        (lambda m: setattr(m, "shape", list(m.shape)), TypeError, "argument 'x': "),
        (lambda m: setattr(m, "shape", (4, 3, 1)), TypeError, "argument 'x': "),
        (lambda m: setattr(m, "shape", (4, -3)), OverflowError, None),
        (lambda m: delattr(m, "indptr"), AttributeError, None),
        (lambda m: setattr(m, "data", [1.0]), AttributeError, None),
    ],
)
def test_matrix_reading_errors(key, mutate, exc, message):
    src = as_sparse(TestEdges.X, key[0])
    m = types.SimpleNamespace(data=src.data, indices=src.indices, indptr=src.indptr, shape=src.shape)
    mutate(m)
    grpc = make_grpc([0, 1, 0, 1], ref=0)
    with pytest.raises(exc) as info:
        run(SPARSE[key], m, 0, 3, grpc)
    assert type(info.value) is exc
    if message and message.startswith("argument"):
        assert str(info.value).startswith(message)
    elif message:
        assert str(info.value) == message
    elif exc is TypeError:
        assert not str(info.value).startswith("argument")


def test_duck_typed_short_dtype_texts_are_accepted():
    src = as_sparse(TestEdges.X, "csc", np.float32)

    class Typed:
        def __init__(self, arr, text):
            self.arr, self.dtype = arr, types.SimpleNamespace(str=text)

    grpc = make_grpc([0, 1, 0, 1], ref=0)
    want = run(SPARSE["csc", "ovo"], src, 0, 3, grpc)
    m = types.SimpleNamespace(data=src.data, indices=src.indices, indptr=src.indptr, shape=src.shape)
    m.data = Typed(src.data, "f32")
    with pytest.raises(TypeError):  # text says f32, but the object is not an array
        run(SPARSE["csc", "ovo"], m, 0, 3, grpc)


class TestDriverErrors:
    def test_negative_reference(self):
        for form in ("csc", "csr"):
            with pytest.raises(ValueError) as info:
                run(SPARSE[form, "ovo"], as_sparse(TestEdges.X, form), 0, 3, make_grpc([0, 1, 0, 1], ref=-1))
            assert str(info.value) == "Encoded ref group can not be negative. Received -1."

    def test_check_order_csc_chunk_first_csr_reference_first(self):
        grpc = make_grpc([0, 1, 0, 1], ref=-1)
        with raises_internal():
            run(SPARSE["csc", "ovo"], as_sparse(TestEdges.X, "csc"), 0, 9, grpc)
        m = as_sparse(TestEdges.X, "csr")
        strided = types.SimpleNamespace(data=m.data, indices=np.repeat(m.indices, 2)[::2], indptr=m.indptr, shape=m.shape)
        with pytest.raises(ValueError, match="^Encoded ref group"):
            run(SPARSE["csr", "ovo"], strided, 0, 3, grpc)
        with pytest.raises(ValueError) as info:
            run(SPARSE["csr", "ovo"], strided, 0, 3, grpc._replace(encoded_ref_group=0))
        assert str(info.value) == "CSR indices should a C-contiguous array."

    @pytest.mark.parametrize("key", list(SPARSE))
    def test_invalid_alternative(self, key):
        grpc = make_grpc([0, 1, 0, 1], ref=0 if key[1] == "ovo" else -1)
        with pytest.raises(ValueError) as info:
            run(SPARSE[key], as_sparse(TestEdges.X, key[0]), 0, 3, grpc, alternative="Greater")
        assert str(info.value) == "Invalid alternative: received Greater."

    def test_only_reference_selected_never_reads_the_alternative(self):
        grpc = make_grpc([0, 1, 0, 1], ref=0, n_selected=1)
        run(SPARSE["csc", "ovo"], as_sparse(TestEdges.X, "csc"), 0, 3, grpc, alternative="bad")

    @pytest.mark.parametrize("form", ["csc", "csr"])
    @pytest.mark.parametrize("top", [1, 255, 256, 2**40])  # codes of one byte and wider
    @pytest.mark.parametrize("n", [4, 40])  # the code out of range in the first of three blocks
    def test_ovr_group_code_out_of_range(self, form, top, n):
        codes = np.zeros(n, dtype=np.uintp)
        codes[[1, 3]] = top
        grpc = make_grpc([0, 1] * (n // 2), ref=-1)._replace(counts=uintp([n - 2]), encoded_groups=codes)
        x = np.arange(1, 3 * n + 1, dtype=np.float32).reshape(n, 3)
        with pytest.raises(ValueError) as info:
            run(SPARSE[form, "ovr"], as_sparse(x, form, np.float32), 0, 3, grpc)
        assert str(info.value) == f"Out of bounds error: 1 groups but indices up to {top}"

    @pytest.mark.parametrize("design", ["ovo", "ovr"])
    @pytest.mark.parametrize("first", ["outside", "indptr"])
    def test_csr_faults_are_met_in_row_order(self, design, first):
        # Rows 2 and 6 are read one after the other in both designs. A row whose columns do
        # not ascend can place a column outside the chunk among the chunk's; a decreasing
        # indptr breaks a row. Whichever row comes first names the fault.
        indptr = np.arange(0, 4 * 20 + 1, 4, dtype=np.int32)
        m = sp.csr_matrix((np.ones(80), np.tile([1, 2, 3, 5], 20).astype(np.int32), indptr), shape=(20, 6))
        outside, broken = (2, 6) if first == "outside" else (6, 2)
        m.indices[4 * outside : 4 * outside + 4] = [0, 0, 2, 0]  # halving finds [2, 4) at [0, 2]
        m.indptr[broken + 1] = m.indptr[broken] - 1
        grpc = make_grpc([0, 1] * 10, ref=0 if design == "ovo" else -1)
        want = "index out of bounds: column 0 lies outside the chunk [2, 4)" if first == "outside" else "assertion failed: start <= end"
        with raises_internal(want):
            run(SPARSE["csr", design], m, 2, 4, grpc)

    @pytest.mark.parametrize("design", ["ovo", "ovr"])
    def test_csr_columns_outside_the_matrix_in_a_chunk_of_every_column(self, design):
        # The halving searches pass over a column below 0 at a row's start or past the last
        # column at its end (the entry is left out, as if not stored); one among a row's
        # other columns is taken, and fails.
        rng = np.random.default_rng(3)
        dense = np.where(rng.random((20, 6)) < 0.6, rng.integers(1, 5, (20, 6)), 0)
        clean = as_sparse(dense, "csr")
        rows = [list(zip(clean.indices[a:b], clean.data[a:b]))
                for a, b in zip(clean.indptr[:-1], clean.indptr[1:])]
        rows[3] = [(-1, 7.0)] + rows[3]
        rows[8] = rows[8] + [(6, 7.0), (40, 9.0)]
        indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int32)
        entries = [e for r in rows for e in r]
        messy = sp.csr_matrix((np.array([v for _, v in entries]),
                               np.array([c for c, _ in entries], np.int32), indptr), shape=(20, 6))
        grpc = make_grpc(rng.integers(0, 3, 20), ref=0 if design == "ovo" else -1)
        for got, want in zip(run(SPARSE["csr", design], messy, 0, 6, grpc),
                             run(SPARSE["csr", design], clean, 0, 6, grpc)):
            np.testing.assert_array_equal(got, want)
        messy.indices[indptr[5]] = 9
        messy.indices[indptr[5] + 1 : indptr[6]] = np.arange(indptr[6] - indptr[5] - 1)
        with raises_internal("index out of bounds: column 9 lies outside the chunk [0, 6)"):
            run(SPARSE["csr", design], messy, 0, 6, grpc)

    @pytest.mark.parametrize("design", ["ovo", "ovr"])
    def test_csr_fault_among_many_of_a_rows_columns(self, design):
        # Twelve columns per row, ten of them in the chunk, read eight at a time: a column
        # outside the chunk in the middle of them fails as it does alone.
        indptr = np.arange(0, 12 * 20 + 1, 12, dtype=np.int32)
        m = sp.csr_matrix((np.ones(240), np.tile(np.arange(1, 13), 20).astype(np.int32), indptr),
                          shape=(20, 14))
        m.indices[12 * 6 + 5] = 0
        grpc = make_grpc([0, 1] * 10, ref=0 if design == "ovo" else -1)
        with raises_internal("index out of bounds: column 0 lies outside the chunk [2, 13)"):
            run(SPARSE["csr", design], m, 2, 13, grpc)

    @pytest.mark.parametrize("key", list(SPARSE))
    def test_reversed_chunk_bounds_are_refused(self, key):
        grpc = make_grpc([0, 1, 0, 1], ref=0 if key[1] == "ovo" else -1)
        with pytest.raises(ValueError, match="^Chunking error"):
            run(SPARSE[key], as_sparse(TestEdges.X, key[0]), 2, 1, grpc)


FUZZ = textwrap.dedent(
    """
    import sys, types
    import numpy as np
    import norq_backend as nb
    rng = np.random.default_rng(int(sys.argv[1]))
    names = [n for n in nb.__all__ if n.endswith("contiguous_col_chunk_norq")]
    allowed = (ValueError, TypeError, OverflowError, AttributeError)
    def junk(n, dtype):
        kind = rng.integers(5)
        if kind == 0:
            return rng.integers(-3, n + 3, rng.integers(0, 12)).astype(dtype)
        if kind == 1:
            info = np.iinfo(dtype)
            return np.array([info.max, info.min, info.max - 1, 0][: rng.integers(1, 5)], dtype)
        if kind == 2:
            return np.sort(rng.integers(0, n + 2, rng.integers(0, 8))).astype(dtype)[::-1].copy()
        return rng.integers(0, max(n, 1), rng.integers(0, 12)).astype(dtype)
    outcomes = {}
    for it in range(int(sys.argv[2])):
        name = names[it % len(names)]
        n_rows, n_cols = int(rng.integers(0, 6)), int(rng.integers(0, 6))
        itype = [np.int32, np.int64][it % 2]
        data = rng.standard_normal(int(rng.integers(0, 12))).astype([np.float32, np.float64][rng.integers(2)])
        x = types.SimpleNamespace(data=data, indices=junk(n_rows, itype), indptr=junk(len(data), itype), shape=(n_rows, n_cols))
        if name.startswith("dense"):
            x = rng.standard_normal((n_rows, n_cols)).astype(np.float32)
        grpc = types.SimpleNamespace(
            n_selected_groups=int(rng.integers(0, 5)),
            encoded_groups=junk(4, np.uintp), counts=junk(4, np.uintp), indices=junk(n_rows, np.uintp),
            included_cell_indices=junk(n_rows, np.uintp), indptr=junk(8, np.uintp),
            encoded_ref_group=int(rng.integers(-2, 5)),
        )
        lb, ub = sorted(int(v) for v in rng.integers(0, n_cols + 3, 2))
        try:
            getattr(nb, name)(x, lb, ub, grpc, bool(it & 1), bool(it & 2), bool(it & 4), bool(it & 8), "two-sided")
            kind = "ok"
        except allowed as e:
            kind = type(e).__name__
        except BaseException as e:
            assert type(e).__name__ == "InternalFailure", repr(e)
            kind = "InternalFailure"
        outcomes[kind] = outcomes.get(kind, 0) + 1
    print(sorted(outcomes.items()))
    """
)


@pytest.mark.parametrize("seed", [1, 2])
def test_fuzzed_inputs_end_in_named_exceptions(seed):
    out = subprocess.run([sys.executable, "-c", FUZZ, str(seed), "3000"], capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr[-2000:]
    assert "InternalFailure" in out.stdout and "ok" in out.stdout


class TestLayoutsOfTheCallersArrays:
    """Stored order and strides of the caller's arrays do not change results."""

    def _reference(self, design, x, grpc):
        return run(SPARSE["csc", design], as_sparse(x, "csc"), 0, x.shape[1], grpc)

    @pytest.mark.parametrize("form,n_genes,density", [("csc", 5, 0.25), ("csr", 40, 0.5)])
    @pytest.mark.parametrize("design", ["ovo", "ovr"])
    def test_lines_in_descending_or_shuffled_order(self, form, n_genes, density, design, rng):
        # CSC columns in any row order; CSR rows in any column order, with about 20 stored
        # values each so that whole batches of a row's columns are read (a chunk of all
        # columns takes every row whole, whatever its order).
        x = sparse_values(rng, 70, n_genes, density=density)
        grpc = make_grpc(rng.integers(0, 3, 70), ref=1 if design == "ovo" else -1)
        m = as_sparse(x, form)
        for shuffle in (lambda a: a[::-1], rng.permutation):
            data, indices = m.data.copy(), m.indices.copy()
            for j in range(m.indptr.size - 1):
                s, e = m.indptr[j], m.indptr[j + 1]
                perm = shuffle(np.arange(s, e))
                data[s:e], indices[s:e] = m.data[perm], m.indices[perm]
            odd = types.SimpleNamespace(data=data, indices=indices, indptr=m.indptr, shape=m.shape)
            got = run(SPARSE[form, design], odd, 0, n_genes, grpc)
            for a, b in zip(got, self._reference(design, x, grpc)):
                np.testing.assert_array_equal(a, b)

    @pytest.mark.parametrize("key", list(SPARSE))
    def test_strided_arrays(self, key, rng):
        x = sparse_values(rng, 40, 6)
        design = key[1]
        grpc = make_grpc(rng.integers(0, 3, 40), ref=0 if design == "ovo" else -1)
        m = as_sparse(x, key[0])
        stretch = lambda a: np.repeat(a, 2)[::2]
        strided = types.SimpleNamespace(data=stretch(m.data), indices=m.indices, indptr=stretch(m.indptr), shape=m.shape)
        if key[0] == "csc":
            strided.indices = stretch(m.indices)
        for a, b in zip(run(SPARSE[key], strided, 0, 6, grpc), self._reference(design, x, grpc)):
            np.testing.assert_array_equal(a, b)


class TestSearchsortedLeft:
    @pytest.mark.parametrize("value,expected", [(0, 0), (3, 1), (4, 3), (9, 4)])
    def test_examples(self, value, expected):
        assert nb.searchsorted_left_norq(np.array([1, 3, 3, 5], np.int32), value) == expected

    def test_matches_numpy(self, rng):
        for _ in range(200):
            a = np.sort(rng.integers(0, 50, rng.integers(0, 40))).astype(np.int32)
            v = int(rng.integers(0, 60))
            assert nb.searchsorted_left_norq(a, v) == np.searchsorted(a, v, side="left")

    def test_empty_and_errors(self):
        assert nb.searchsorted_left_norq(np.zeros(0, np.int32), 7) == 0
        with pytest.raises(ValueError) as info:
            nb.searchsorted_left_norq(np.arange(6, dtype=np.int32)[::2], 1)
        assert str(info.value) == "CSR indices should a C-contiguous array."
        with raises_internal():
            nb.searchsorted_left_norq(np.zeros(0, np.int32), 2**31)
        with pytest.raises(TypeError, match="^argument 'sorted_array'"):
            nb.searchsorted_left_norq(np.zeros(3, np.int64), 1)


def test_sparse_fold_change_uses_single_precision_expm1_exactly(rng):
    import ctypes
    import ctypes.util

    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    libm.expm1f.restype = ctypes.c_float
    libm.expm1f.argtypes = [ctypes.c_float]
    levels = rng.standard_normal(2000)
    x = np.where(rng.random((3000, 2)) < 0.5, levels[rng.integers(0, 2000, (3000, 2))], 0.0)
    codes = rng.integers(0, 3, 3000)
    grpc = make_grpc(codes, ref=-1)
    sums = np.zeros((3, 2))
    for j in range(2):  # column by column, rows ascending: the order the sums are formed in
        for r in range(3000):
            if x[r, j] != 0:
                sums[codes[r], j] += float(libm.expm1f(float(np.float32(x[r, j]))))
    want = fold_change_from_sums(sums, grpc.counts, -1, False)
    got = run(SPARSE["csc", "ovr"], as_sparse(x, "csc", np.float64), 0, 2, grpc, (True, True, True, False))[3]
    np.testing.assert_array_equal(got, want)
