"""Edges of the drivers' inner routes: groups ranked by search against a large reference, CSC cells
selected through a row lookup, CSR chunks taken in slices, dense zeros ranked as one block, and
caller-declared sizes that no stored data back."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.stats

from conftest import make_grpc, raises_internal, uintp
from reference import ovo_reference, ovr_reference, pvalue
import norq_backend as nb

FLAGS = (False, True, True, False)  # is_log1p, use_continuity, tie_correct, exp_post_agg
OVO = {
    "dense": nb.dense_ovo_over_contiguous_col_chunk_norq,
    "csc": nb.csc_ovo_mwu_kernel_over_contiguous_col_chunk_norq,
    "csr": nb.csr_ovo_mwu_kernel_over_contiguous_col_chunk_norq,
}
OVR = {
    "dense": nb.dense_ovr_over_contiguous_col_chunk_norq,
    "csc": nb.csc_ovr_mwu_kernel_over_contiguous_col_chunk_norq,
    "csr": nb.csr_ovr_mwu_kernel_over_contiguous_col_chunk_norq,
}


def as_form(x, form):
    if form == "dense":
        return x
    m = (sp.csc_matrix if form == "csc" else sp.csr_matrix)(x)
    m.indices, m.indptr = m.indices.astype(np.int32), m.indptr.astype(np.int32)
    return m


def screen_data(rng, kind, n_control=600, sizes=(0, 1, 2, 5, 12, 40, 900)):
    """A large reference (code 0) and groups of the given sizes, one larger than the reference;
    column 0 stores nothing, column 1 is one tied value, the last column is tied within groups."""
    n = n_control + sum(sizes)
    codes = np.concatenate([np.zeros(n_control, int)] + [np.full(s, g + 1) for g, s in enumerate(sizes)])
    if kind == "ties":
        x = np.log1p(rng.negative_binomial(1, 0.5, (n, 8))).astype(np.float64)
    elif kind == "continuous":
        x = np.where(rng.random((n, 8)) < 0.6, 0.0, rng.lognormal(0, 1, (n, 8)))
    else:  # negative values around the zeros
        x = np.where(rng.random((n, 8)) < 0.5, 0.0, rng.normal(0, 1, (n, 8)))
    x[:, 0] = 0.0
    x[:, 1] = 1.5
    x[:, 7] = np.where(codes % 2 == 0, 0.0, 2.0)
    # A group that stores nothing anywhere: all its cells are zeros.
    x[codes == 4] = 0.0
    return x, codes, len(sizes) + 1


class TestOvoBySearch:
    """Small groups against a large reference are ranked by search in the reference's runs."""

    @pytest.mark.parametrize("form", ["dense", "csc", "csr"])
    @pytest.mark.parametrize("kind", ["ties", "continuous", "negative"])
    @pytest.mark.parametrize("dtype", [np.float32, np.float64])
    def test_matches_rank_reference(self, form, kind, dtype):
        rng = np.random.default_rng(7)
        x, codes, G = screen_data(rng, kind)
        x = x.astype(dtype)
        grpc = make_grpc(codes, n_groups=G, ref=0)
        want = ovo_reference(x.astype(np.float64), grpc, 0, 8, True, True, "two-sided")
        P, U, Z, _ = OVO[form](as_form(x, form), 0, 8, grpc, *FLAGS, "two-sided")
        np.testing.assert_array_equal(U, want[1])
        np.testing.assert_allclose(P, want[0], rtol=1e-10, atol=1e-300)
        np.testing.assert_allclose(Z, want[2], rtol=1e-10, atol=1e-12)

    @pytest.mark.parametrize("kind", ["ties", "continuous", "negative"])
    def test_forms_agree_bit_for_bit(self, kind):
        rng = np.random.default_rng(8)
        x, codes, G = screen_data(rng, kind)
        grpc = make_grpc(codes, n_groups=G, ref=0, n_selected=G - 1)
        outs = {f: OVO[f](as_form(x, f), 2, 8, grpc, True, False, True, True, "less") for f in OVO}
        for f in ("csc", "csr"):
            for a, b in zip(outs[f], outs["csc"]):
                np.testing.assert_array_equal(a, b)
            for a, b in zip(outs[f][:3], outs["dense"][:3]):
                np.testing.assert_array_equal(a, b)

    def test_dense_nan_ranks_as_the_merge_of_sorted_samples(self):
        """Columns with NaN take the merge; each test equals rank_sum_and_ties of the sorted
        samples."""
        rng = np.random.default_rng(9)
        x, codes, G = screen_data(rng, "ties")
        x = x.astype(np.float32)
        x[rng.random(x.shape) < 0.01] = np.nan
        x[5, 3] = -np.nan
        grpc = make_grpc(codes, n_groups=G, ref=0)
        P, U, Z, _ = OVO["dense"](x, 0, 8, grpc, *FLAGS, "two-sided")
        for g in range(1, G):
            tgt = x[codes == g].copy(order="F")
            nb.sort_along_axis_0_inplace_norq(tgt)
            for j in range(8):
                controls = np.ascontiguousarray(x[codes == 0, j])
                nb.sort_along_axis_0_inplace_norq(controls.reshape(-1, 1))
                r, t = nb.rank_sum_and_ties_norq(controls, np.ascontiguousarray(tgt[:, j]))
                n_t, n_r = tgt.shape[0], controls.size
                u = r - n_t * (n_t + 1) / 2
                p, z = pvalue(n_r, n_t, n_r + n_t, t, u, n_r * n_t / 2, 0.5, "two-sided")
                assert U[g, j] == u
                assert P[g, j] == pytest.approx(p, rel=1e-12, abs=1e-300)

    @pytest.mark.parametrize("form", ["dense", "csc", "csr"])
    @pytest.mark.parametrize("tied", [0.0, 1.0])
    def test_tie_sums_beyond_exact_doubles_fall_back_to_the_merge(self, form, tied):
        """A reference of 300,000 equal values (implicit zeros in sparse forms, or stored ones)
        has a tie sum above 2^53: the walk and the search give way, and the result is the
        merge's."""
        n_control = 300_000
        x = np.full((n_control + 4, 2), tied, np.float32)
        x[-4:, 0] = [0.0, 1.0, 2.0, 1.0]
        x[-4:, 1] = [3.0, 3.0, 0.5, 1.0]
        codes = np.array([0] * n_control + [1] * 3 + [2])
        grpc = make_grpc(codes, ref=0)
        P, U, Z, _ = OVO[form](as_form(x, form), 0, 2, grpc, *FLAGS, "two-sided")
        for g, rows in ((1, slice(-4, -1)), (2, slice(-1, None))):
            for j in range(2):
                r, t = nb.rank_sum_and_ties_norq(np.full(n_control, tied, np.float32),
                                                 np.sort(x[rows, j]))
                n_t = x[rows].shape[0]
                assert U[g, j] == r - n_t * (n_t + 1) / 2
                assert t > 2.0**53
                p, _ = pvalue(n_control, n_t, n_control + n_t, t, U[g, j], n_control * n_t / 2,
                              0.5, "two-sided")
                assert P[g, j] == pytest.approx(p, rel=1e-12, abs=1e-300)


class TestCscRowLookup:
    """CSC one-versus-rest selects the included cells through a lookup by row number."""

    @pytest.mark.parametrize("selection", ["all", "subset", "shuffled", "repeats", "none"])
    def test_selection_matches_dense_and_csr(self, selection):
        rng = np.random.default_rng(11)
        n, m, G = 300, 6, 4
        x = np.where(rng.random((n, m)) < 0.7, 0.0, np.log1p(rng.integers(1, 9, (n, m))))
        x[:, 2] = 0.0  # a column without stored values
        included = {
            "all": np.arange(n),
            "subset": np.sort(rng.choice(n, 120, replace=False)),
            "shuffled": rng.permutation(n)[:200],
            "repeats": rng.integers(0, n, 250),
            "none": np.zeros(0, int),
        }[selection]
        sub = rng.integers(0, G, included.size)
        grpc = make_grpc(sub, n_groups=G)._replace(included_cell_indices=uintp(included))
        dense = OVR["dense"](x, 0, m, grpc, True, True, True, False, "two-sided")
        for form in ("csc", "csr"):
            got = OVR[form](as_form(x, form), 0, m, grpc, True, True, True, False, "two-sided")
            for a, b in zip(got[:3], dense[:3]):
                np.testing.assert_array_equal(a, b)
            np.testing.assert_allclose(got[3], dense[3], rtol=1e-5)

    def test_rows_declared_far_beyond_the_stored_ones(self):
        """A million declared rows, a few stored: the lookup is sized by the selection."""
        rng = np.random.default_rng(12)
        n_rows, m = 1_000_000, 5
        rows = np.sort(rng.choice(n_rows, 60, replace=False))
        vals = np.where(rng.random((60, m)) < 0.5, 0.0, rng.normal(size=(60, m)))
        r, c = np.nonzero(vals)
        big = as_form(sp.csc_matrix((vals[r, c], (rows[r], c)), shape=(n_rows, m)), "csc")
        included = np.concatenate([rows[::2], rows[1::2]])  # a selection out of row order
        codes = rng.integers(0, 3, included.size)
        grpc = make_grpc(codes)._replace(included_cell_indices=uintp(included))
        got = OVR["csc"](big, 0, m, grpc, *FLAGS, "two-sided")
        want = OVR["dense"](big[included].toarray(), 0, m, make_grpc(codes), *FLAGS, "two-sided")
        for a, b in zip(got[:3], want[:3]):
            np.testing.assert_array_equal(a, b)

    def test_columns_with_rows_in_any_order_keep_the_fold_sums(self):
        rng = np.random.default_rng(13)
        x = np.where(rng.random((200, 4)) < 0.5, 0.0, rng.lognormal(0, 1, (200, 4))).astype(np.float32)
        csc = as_form(x, "csc")
        for j in range(4):
            s, e = csc.indptr[j], csc.indptr[j + 1]
            p = s + rng.permutation(e - s)
            csc.indices[s:e], csc.data[s:e] = csc.indices[p], csc.data[p]
        grpc = make_grpc(rng.integers(0, 3, 200))
        got = OVR["csc"](csc, 0, 4, grpc, True, True, True, False, "greater")
        want = OVR["csr"](as_form(x, "csr"), 0, 4, grpc, True, True, True, False, "greater")
        for a, b in zip(got, want):
            np.testing.assert_array_equal(a, b)


class TestCscOvoCodeTable:
    """CSC one-versus-reference reads each column's selected cells through a table of codes,
    whatever order the cells of the groups come in; input that route does not take (a cell in
    two groups, NaN) goes through the cut of each group."""

    @pytest.mark.parametrize("case", ["interleaved", "many groups", "unselected",
                                      "rows in any order", "cell in two groups", "nan"])
    @pytest.mark.parametrize("dtype", [np.float32, np.float64])
    def test_matches_csr_and_dense(self, case, dtype):
        rng = np.random.default_rng(15)
        n, m = 700, 6
        G = 300 if case == "many groups" else 5
        codes = rng.integers(0, G, n)
        x = np.where(rng.random((n, m)) < 0.5, 0.0,
                     np.round(rng.lognormal(0, 1, (n, m)), 1)).astype(dtype)
        x[:, 0] = 0.0                   # a column without stored values
        x[codes == 3, 4] = 0.0          # a group without stored values in one column
        grpc = make_grpc(codes, n_groups=G, ref=1,
                         n_selected=G - 2 if case == "unselected" else None)
        idx = grpc.indices.copy()
        if case == "rows in any order":
            for g in range(G):
                s, e = int(grpc.indptr[g]), int(grpc.indptr[g + 1])
                idx[s:e] = idx[s:e][rng.permutation(e - s)]
        if case == "cell in two groups":
            idx[grpc.indptr[2]] = idx[grpc.indptr[3]]
        grpc = grpc._replace(indices=uintp(idx))
        if case == "nan":
            x[::40, 3] = np.nan         # NaNs facing NaNs, each ranked as a run of its own
        flags = (True, False, True, False, "two-sided")
        csc = OVO["csc"](as_form(x, "csc"), 1, m, grpc, *flags)
        forms = ("csr",) if case == "nan" else ("csr", "dense")
        for form in forms:
            got = OVO[form](as_form(x, form), 1, m, grpc, *flags)
            for a, b in zip(csc[:3], got[:3]):
                np.testing.assert_array_equal(a, b)
            if form == "csr":
                np.testing.assert_array_equal(csc[3], got[3])


class TestOvrRanking:
    """One-versus-rest ranks (key, group) words; dense zeros are one block of counts."""

    @pytest.mark.parametrize("form", ["dense", "csc", "csr"])
    def test_nan_columns_match_the_argsort_walk(self, form):
        rng = np.random.default_rng(14)
        x = np.where(rng.random((150, 5)) < 0.5, 0.0, rng.integers(1, 4, (150, 5)).astype(np.float64))
        x[rng.random(x.shape) < 0.05] = np.nan
        codes = rng.integers(0, 3, 150)
        grpc = make_grpc(codes)
        P, U, Z, _ = OVR[form](as_form(x, form), 0, 5, grpc, *FLAGS, "two-sided")
        for j in range(5):
            col = x[:, j] if form == "dense" else as_form(x, "csc")[:, j].data
            rows = np.arange(150) if form == "dense" else as_form(x, "csc")[:, j].indices
            order = nb.argsort_norq(col.astype(np.float32)).astype(np.int64)
            # NaN runs are single; ranks follow the stable order with the zero block in front of
            # the first positive value (sparse forms).
            n_zero = 150 - col.size
            rank, f, placed = np.zeros(3), 0, n_zero == 0
            k = 0
            while k < col.size:
                v = col[order[k]]
                if not placed and v > 0:
                    zeros_per_group = np.bincount(codes, minlength=3) - np.bincount(codes[rows], minlength=3)
                    rank += zeros_per_group * ((n_zero + 1) / 2 + f)
                    f, placed = f + n_zero, True
                e = k + 1
                while v == v and e < col.size and col[order[e]] == v:
                    e += 1
                for q in range(k, e):
                    rank[codes[rows[order[q]]]] += (e - k + 1) / 2 + f
                f += e - k
                k = e
            if not placed:
                zeros_per_group = np.bincount(codes, minlength=3) - np.bincount(codes[rows], minlength=3)
                rank += zeros_per_group * ((n_zero + 1) / 2 + f)
            counts = np.bincount(codes, minlength=3)
            np.testing.assert_array_equal(U[:, j], rank - counts * (counts + 1) / 2)

    def test_dense_mostly_zero_columns_match_scipy_ranks(self):
        rng = np.random.default_rng(15)
        x = np.where(rng.random((400, 6)) < 0.9, 0.0, rng.normal(size=(400, 6)))
        x[:, 0] = 0.0
        x[:, 1] = -0.0
        x[::3, 1] = 0.0
        codes = rng.integers(0, 5, 400)
        want = ovr_reference(x, codes, 5, True, True, "two-sided")
        P, U, Z, _ = OVR["dense"](x, 0, 6, make_grpc(codes), *FLAGS, "two-sided")
        np.testing.assert_array_equal(U, want[1])
        np.testing.assert_allclose(P, want[0], rtol=1e-10, atol=1e-300)

    @pytest.mark.parametrize("shuffled", [False, True])
    def test_csr_chunk_larger_than_one_slice(self, shuffled):
        """More stored values than one slice holds: CSR takes several slices, CSC none. Rows
        whose columns do not ascend (each row's columns before, in and after the chunk shuffled
        among themselves, so that the chunk still finds all its own) cannot be read slice by
        slice and take the other route, to the same results. Every row stores 80 of the
        chunk's columns, a whole number of the batches in which they are read."""
        rng = np.random.default_rng(16)
        n, m = 40_000, 120
        inside = 3 + np.argsort(rng.random((n, 114)), axis=1)[:, :80]
        stored = np.zeros((n, m), bool)
        np.put_along_axis(stored, inside, True, axis=1)
        stored[:, :3] = rng.random((n, 3)) < 0.5
        stored[:, 117:] = rng.random((n, 3)) < 0.5
        rows, cols = np.nonzero(stored)
        values = np.round(rng.random(rows.size) * 20).astype(np.float32) + 1  # ties
        x = sp.csr_matrix((values, (rows, cols)), shape=(n, m))
        x.indices, x.indptr = x.indices.astype(np.int32), x.indptr.astype(np.int32)
        assert x.nnz > 64 * n
        grpc = make_grpc(rng.integers(0, 7, n))
        csr = x
        if shuffled:
            row = np.repeat(np.arange(n), np.diff(x.indptr))
            part = np.searchsorted([3, 117], x.indices, side="right")
            order = np.lexsort((rng.random(x.nnz), row * 3 + part))
            csr = sp.csr_matrix((x.data[order], x.indices[order], x.indptr), shape=x.shape)
            assert not csr.has_sorted_indices
        got = OVR["csr"](csr, 3, 117, grpc, True, True, True, False, "two-sided")
        want = OVR["csc"](as_form(x, "csc"), 3, 117, grpc, True, True, True, False, "two-sided")
        for a, b in zip(got, want):
            np.testing.assert_array_equal(a, b)

    @pytest.mark.parametrize("dtype", [np.float32, np.float64])
    def test_csr_columns_longer_than_a_bucket(self, dtype):
        """A CSR chunk's entries go to buckets of columns before their columns: columns of more
        than 2**16 stored values have a bucket each, between buckets of several short ones, one
        of two values one word into a block of four cache lines (16 or 32 words) that the bucket
        before ends in, and one that stores nothing. Both tests match CSC's exactly, fold changes
        included."""
        rng = np.random.default_rng(17)
        n, m = 70_000, 12
        density = np.array([0.3, 0.99, 0.05, 0.2, 1.0, 0.0, 0.97, 0.1, 0.0, 0.4, 0.02, 0.6])
        stored = rng.random((n, m)) < density
        stored[rng.choice(n, 2, replace=False), 5] = True
        # Column 5 starts one word into a block, in chunks from column 0 and from column 1.
        for col, before, residue in ((0, slice(0, 1), 0), (1, slice(1, 5), 1)):
            drop = (stored[:, before].sum() - residue) % 32
            stored[np.flatnonzero(stored[:, col])[:drop], col] = False
        rows, cols = np.nonzero(stored)
        values = (np.round(rng.random(rows.size) * 30) / 4 + 0.25).astype(dtype)  # ties
        x = sp.csr_matrix((values, (rows, cols)), shape=(n, m))
        x.indices, x.indptr = x.indices.astype(np.int32), x.indptr.astype(np.int32)
        assert (np.diff(x.tocsc().indptr) > 2**16).sum() == 3
        codes = rng.integers(0, 6, n)
        for test, grpc in ((OVR, make_grpc(codes)), (OVO, make_grpc(codes, ref=2))):
            for lb, ub in ((0, m), (1, 11)):
                got = test["csr"](x, lb, ub, grpc, True, True, True, False, "two-sided")
                want = test["csc"](as_form(x, "csc"), lb, ub, grpc, True, True, True, False,
                                   "two-sided")
                for a, b in zip(got, want):
                    np.testing.assert_array_equal(a, b)


# float32 values whose sort keys span the given number of bits, each at a boundary between routes:
# uniform between the bounds, or e to the power of a uniform value between them (26 and 27).
SPANS = {16: (3.0, 3.015), 17: (3.0, 3.03), 22: (2.5, 3.3), 23: (2.1, 3.9), 24: (1.8, 6.4),
         25: (1.2, 6.4), 26: (-2, 2), 27: (-4, 2)}


def span_values(rng, kind, shape, dtype):
    """Values whose sort keys span few or many bits, or that one value dominates."""
    if isinstance(kind, int):
        v = rng.uniform(*SPANS[kind], shape)
        if kind >= 26:
            v = np.exp(v)
    elif kind == "signed":
        v = rng.normal(size=shape)
    elif kind == "dominant":
        v = np.where(rng.random(shape) < 0.7, 1.5, rng.uniform(1.8, 6.4, shape))
    elif kind == "ties":
        v = np.round(rng.uniform(1.8, 6.4, shape), 2)
    else:  # float64: 25 bits; float32: one value
        v = 3.0 + rng.uniform(0, 1e-8, shape)
    return v.astype(dtype)


def assert_both_designs_match_references(x, codes, n_groups):
    """Every form's one-versus-rest and one-versus-reference (group 0) U and p of x's genes are
    the rank reference's."""
    m = x.shape[1]
    want = ovr_reference(x.astype(np.float64), codes, n_groups, True, True, "two-sided")
    for form in ("dense", "csc", "csr"):
        P, U, Z, _ = OVR[form](as_form(x, form), 0, m, make_grpc(codes), *FLAGS, "two-sided")
        np.testing.assert_array_equal(U, want[1], err_msg=form)
        np.testing.assert_allclose(P, want[0], rtol=1e-10, atol=1e-300, err_msg=form)
    grpc = make_grpc(codes, ref=0)
    want = ovo_reference(x.astype(np.float64), grpc, 0, m, True, True, "two-sided")
    for form in ("dense", "csc", "csr"):
        P, U, Z, _ = OVO[form](as_form(x, form), 0, m, grpc, *FLAGS, "two-sided")
        np.testing.assert_array_equal(U, want[1], err_msg=form)
        np.testing.assert_allclose(P, want[0], rtol=1e-10, atol=1e-300, err_msg=form)


class TestWordSorts:
    """A gene's (key, group) words are sorted by a route chosen from how many of them there are,
    how many key bits their values span and whether one value dominates."""

    @pytest.mark.parametrize(
        "kind", [*SPANS, "signed", "dominant", "ties", "near"])
    @pytest.mark.parametrize("dtype", [np.float32, np.float64])
    def test_ovr_and_ovo_match_rank_reference(self, kind, dtype):
        rng = np.random.default_rng(21)
        n = 6000
        # Stored values per column: about 5,400, 4,500, 2,400 and 700.
        stored = rng.random((n, 4)) < np.array([0.9, 0.75, 0.4, 0.12])
        x = np.where(stored, span_values(rng, kind, (n, 4), dtype), 0).astype(dtype)
        assert_both_designs_match_references(x, rng.integers(0, 4, n), 4)

    @pytest.mark.parametrize("dtype, span", [(np.float32, 27), (np.float32, 28),
                                             (np.float64, 59), (np.float64, 60)])
    @pytest.mark.parametrize("n_groups", [32, 33])
    def test_narrow_words_at_their_bounds(self, dtype, span, n_groups):
        """A gene's words shrink to 32 bits (float64: also to 64) where its keys' span above the
        smallest and the group codes fit them: keys spanning exactly `span` bits with 5-bit codes
        (32 groups; for one-versus-reference, 31 tested groups and the reference) fit exactly at
        27 and 59 bits, with 6-bit codes (33 groups) not."""
        rng = np.random.default_rng(23)
        n = 3000
        bits_t = np.uint32 if dtype == np.float32 else np.uint64
        base = np.array([1.0], dtype).view(bits_t)[0]
        offsets = rng.integers(0, 2 ** (span - 1), n, dtype=bits_t, endpoint=True)
        offsets[:2] = [0, 2 ** (span - 1)]  # exactly `span` bits between the extremes
        offsets[2:200] = offsets[200:398]  # ties across groups
        values = (base + offsets).view(dtype)
        shuffled = values[rng.permutation(n)][:, None]
        x = np.where(rng.random((n, 3)) < np.array([0.0, 0.5, 0.9]), 0, shuffled).astype(dtype)
        x[:, 0] = values  # every value, extremes included
        assert_both_designs_match_references(x, rng.integers(0, n_groups, n), n_groups)

    @pytest.mark.parametrize("dtype", [np.float32, np.float64])
    def test_tiny_values_around_zero(self, dtype):
        """Negative and positive values so small that their keys, across the zeros' key, still
        fit a narrowed word: the zeros' block goes between them."""
        rng = np.random.default_rng(24)
        n = 4000
        x = np.where(rng.random((n, 3)) < 0.4, 0, rng.uniform(-1e-36, 1e-36, (n, 3))).astype(dtype)
        x[:, 1] = np.abs(x[:, 1])
        x[:, 2] = -np.abs(x[:, 2])
        codes = rng.integers(0, 5, n)
        want = ovr_reference(x.astype(np.float64), codes, 5, True, True, "two-sided")
        for form in ("dense", "csc", "csr"):
            P, U, Z, _ = OVR[form](as_form(x, form), 0, 3, make_grpc(codes), *FLAGS, "two-sided")
            np.testing.assert_array_equal(U, want[1], err_msg=form)

    @pytest.mark.parametrize("n_groups", [3, 200, 300])
    def test_columns_of_any_length(self, n_groups):
        """The word passes take sixteen cells or stored values at a time (with a byte of code per
        cell, up to 256 groups): columns of 2 to 49 cells, their last block partial, holding
        +0.0, -0.0 and subnormal values of both signs, rank as the reference ranks them. With
        zeros stored in CSC, or a NaN anywhere, they rank as their float64 copies, which the
        vector passes do not take."""
        rng = np.random.default_rng(27)
        pool = np.array([0.0, -0.0, 1e-45, -1e-45, 1e-40, -3e-39, 0.5, -2.0, 7.25], np.float32)
        for n in (2, 15, 16, 17, 31, 32, 33, 49):
            x = rng.choice(pool, (n, 3))
            codes = rng.integers(0, n_groups, n)
            codes[:2] = [0, n_groups - 1]
            assert_both_designs_match_references(x, codes, n_groups)
            variants = [x]
            for q in (0, n - 1, n // 2):
                variants.append(x.copy())
                variants[-1][q, 1:] = np.nan
            # Dense, and CSC with every value stored, zeros of both signs included.
            every = np.indices(x.shape).reshape(2, -1)
            variants = variants[1:] + [sp.csc_matrix((v.ravel(), every), shape=x.shape)
                                       for v in variants]
            for y in variants:
                for designs, grpc in ((OVR, make_grpc(codes)), (OVO, make_grpc(codes, ref=0))):
                    form = "dense" if isinstance(y, np.ndarray) else "csc"
                    got = designs[form](y, 0, 3, grpc, *FLAGS, "two-sided")
                    want = designs[form](y.astype(np.float64), 0, 3, grpc, *FLAGS, "two-sided")
                    for a, b in zip(got[:3], want[:3]):
                        np.testing.assert_array_equal(a, b, err_msg=f"{n} cells, {form}")

    def test_ovr_tie_sums_beyond_exact_doubles(self):
        """A stored run of 250,000 equal values beside zeros and other values: the walk's
        integer tie sum leaves exact doubles, and the runs' terms are added in doubles instead,
        one by one, as the argsort walk adds them."""
        rng = np.random.default_rng(26)
        n = 300_000
        column = np.where(rng.random(n) < 0.1, 0.0, 1.0)
        some = rng.random(n) < 0.05
        column[some] = rng.integers(2, 9, some.sum())
        codes = rng.integers(0, 3, n)
        _, t = np.unique(column, return_counts=True)
        assert (t**3 - t).sum() >= 2**53
        ranks = scipy.stats.rankdata(column)
        results = {}
        for form in ("dense", "csc", "csr"):
            P, U, Z, _ = OVR[form](as_form(column[:, None].astype(np.float32), form), 0, 1,
                                   make_grpc(codes), *FLAGS, "two-sided")
            results[form] = (P, U, Z)
            for g in range(3):
                n_t = int((codes == g).sum())
                assert U[g, 0] == ranks[codes == g].sum() - n_t * (n_t + 1) / 2
        np.testing.assert_allclose(results["csc"][2], results["dense"][2], rtol=1e-12)
        for a, b in zip(results["csc"], results["csr"]):
            np.testing.assert_array_equal(a, b)

    def test_columns_with_more_values_than_packed_counts_hold(self):
        """More than 2^20 values in a column: the walk adds each group's count and rank sum
        apart instead of packed in one integer, and ranks them as the reference does."""
        rng = np.random.default_rng(28)
        n = 2**20 + 20_000
        column = np.round(rng.uniform(0.5, 9, n), 4).astype(np.float32)  # ties too
        column[rng.choice(n, 10_000, replace=False)] = 0
        assert (column != 0).sum() > 2**20
        codes = rng.integers(0, 3, n)
        want = ovr_reference(column[:, None].astype(np.float64), codes, 3, True, True,
                             "two-sided")
        for form in ("dense", "csc", "csr"):
            P, U, Z, _ = OVR[form](as_form(column[:, None], form), 0, 1, make_grpc(codes),
                                   *FLAGS, "two-sided")
            np.testing.assert_array_equal(U, want[1], err_msg=form)
            np.testing.assert_allclose(P, want[0], rtol=1e-10, atol=1e-300, err_msg=form)

    @pytest.mark.parametrize("form", ["csc", "csr"])
    def test_ovo_with_more_cells_than_the_walk_counts(self, form):
        """A reference of 2^21 cells: the values stored per group are counted before the walk
        rather than by it, and every group ranks as the reference ranks it."""
        rng = np.random.default_rng(29)
        n_ref = 2**21
        codes = np.repeat([0, 1, 2], [n_ref, 100, 200])
        stored = rng.random(codes.size) < np.where(codes == 0, 0.03, 0.4)
        x = np.where(stored, np.round(rng.uniform(0.5, 4, codes.size), 3), 0.0)[:, None]
        grpc = make_grpc(codes, ref=0)
        want = ovo_reference(x, grpc, 0, 1, True, True, "two-sided")
        P, U, Z, _ = OVO[form](as_form(x, form), 0, 1, grpc, *FLAGS, "two-sided")
        np.testing.assert_array_equal(U, want[1])
        np.testing.assert_allclose(P, want[0], rtol=1e-10)

    @pytest.mark.parametrize("form", ["dense", "csc", "csr"])
    def test_ovo_tie_sums_beyond_exact_doubles(self, form):
        """A run of 300,000 equal values: its tie term leaves exact doubles, and every group is
        ranked by the merge from the gene's words, which the sort must leave all there. (Sorted
        by the radix passes, they once were not, and the merge wrote past its buffers.)"""
        rng = np.random.default_rng(25)
        n = 320_000
        codes = np.zeros(n, int)
        codes[:400], codes[400:700] = 1, 2
        x = np.where(rng.random((n, 2)) < 0.02, rng.integers(2, 9, (n, 2)), 1.0)
        x[:150, 0] = 0.0
        grpc = make_grpc(codes, ref=0)
        want = ovo_reference(x, grpc, 0, 2, True, True, "two-sided")
        P, U, Z, _ = OVO[form](as_form(x, form), 0, 2, grpc, *FLAGS, "two-sided")
        np.testing.assert_array_equal(U, want[1])
        np.testing.assert_allclose(P, want[0], rtol=1e-9)


def _other_routes():
    """The routes this CPU supports other than the one this process takes."""
    import norq_tally

    order = ["none", "avx2", "avx512"]
    route = norq_tally.simd_route()
    return [level for level in order[: order.index(route["supported"]) + 1]
            if level != route["route"]]


@pytest.mark.parametrize("level", _other_routes())
def test_word_sorts_at_each_instruction_set(level):
    """The word sorts above again on every route the CPU supports other than the one this process
    takes (the radix passes alone for "none"), forced by NORQ_SIMD in a process of their own: the
    route is chosen once per process."""
    env = dict(os.environ, NORQ_SIMD=level, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    here = os.path.dirname(__file__)
    got = subprocess.run([sys.executable, "-c", "import norq_tally; print(norq_tally.simd_level())"],
                         capture_output=True, text=True, env=env, timeout=120)
    assert got.stdout.strip() == level, got.stdout + got.stderr
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                          os.path.join(here, "test_inner_routes.py"), "-k", "TestWordSorts"],
                         capture_output=True, text=True, env=env, cwd=here, timeout=900)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]


SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves far more address space than the limit")
@pytest.mark.parametrize(
    "call, expect",
    [
        # A CSR chunk the 32-bit index type cannot number fails before anything is sized by it.
        ("x = sp.csr_matrix(np.eye(10, dtype=np.float32));"
         "x.indices = x.indices.astype(np.int32); x.indptr = x.indptr.astype(np.int32);"
         "nb.csr_ovr_mwu_kernel_over_contiguous_col_chunk_norq(x, 0, 2**31 + 5, g, *F)",
         "InternalFailure: integer conversion failed: 2147483653"),
        ("x = sp.csr_matrix(np.eye(10, dtype=np.float32));"
         "x.indices = x.indices.astype(np.int32); x.indptr = x.indptr.astype(np.int32);"
         "nb.csr_ovo_mwu_kernel_over_contiguous_col_chunk_norq(x, 0, 2**31 + 5, g._replace(encoded_ref_group=0), *F)",
         "InternalFailure: integer conversion failed: 2147483653"),
        # A CSC object declaring 10^9 rows but storing 10 values costs what the values cost.
        ("x = types.SimpleNamespace(data=np.ones(10, np.float32), indices=np.arange(10, dtype=np.int32),"
         " indptr=np.array([0, 5, 10], np.int32), shape=(10**9, 2));"
         "r = nb.csc_ovr_mwu_kernel_over_contiguous_col_chunk_norq(x, 0, 2, g, *F);"
         "print('ok', r[1].shape)",
         "ok (2, 2)"),
        ("x = types.SimpleNamespace(data=np.ones(10, np.float32), indices=np.arange(10, dtype=np.int32),"
         " indptr=np.array([0, 5, 10], np.int32), shape=(10**9, 2));"
         "r = nb.csc_ovo_mwu_kernel_over_contiguous_col_chunk_norq(x, 0, 2, g._replace(encoded_ref_group=0), *F);"
         "print('ok', r[1].shape)",
         "ok (2, 2)"),
    ],
)
def test_declared_sizes_without_data_stay_cheap(call, expect):
    """Under a 3 GiB address-space limit the call ends as it should, not in an allocation
    failure: nothing is sized by a number the stored data do not back."""
    script = textwrap.dedent(
        f"""
        import resource, types
        resource.setrlimit(resource.RLIMIT_AS, (3 * 2**30, 3 * 2**30))
        import numpy as np, scipy.sparse as sp, norq_backend as nb
        from conftest import make_grpc, uintp
        g = make_grpc(np.array([0, 1, 0, 1, 0, 1, 0, 1, 0, 1]))
        F = (False, True, True, False, "two-sided")
        try:
            {call}
        except BaseException as e:
            print(type(e).__name__ + ": " + str(e))
        """
    )
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env,
                         cwd=os.path.dirname(__file__), timeout=120)
    assert expect in out.stdout, out.stdout + out.stderr
