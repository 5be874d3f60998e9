"""Group container reading, fold changes, column chunking and scatter-add."""
import types

import numpy as np
import pytest

from conftest import GroupContainer, make_grpc, raises_internal, uintp
import norq_backend as nb

EPS = 1e-9


def fold_change_from_sums(sums, counts, ref, exp_post_agg):
    c = np.asarray(counts, dtype=np.float64)[:, None]
    tf = np.expm1 if exp_post_agg else (lambda v: v)
    with np.errstate(all="ignore"):
        means = sums / c
        if ref == -1:
            rest = (sums.sum(axis=0) - sums) / (c.sum() - c)
            return (tf(means) + EPS) / (tf(rest) + EPS)
        return (tf(means) + EPS) / (tf(means[ref]) + EPS)


def fold_change_reference(x, codes, counts, ref, is_log1p, exp_post_agg):
    x = np.asarray(x, dtype=np.float64)
    values = np.expm1(x) if is_log1p and not exp_post_agg else x
    sums = np.zeros((len(counts), x.shape[1]))
    np.add.at(sums, np.asarray(codes[: x.shape[0]], dtype=np.int64), values)
    return fold_change_from_sums(sums, counts, ref, is_log1p and exp_post_agg)


def random_expression(rng, n_cells, n_genes):
    counts = rng.negative_binomial(1, 0.4, size=(n_cells, n_genes))
    return np.log1p(counts).astype(np.float64)


class TestContainerReading:
    def _grpc(self):
        return make_grpc([0, 1, 2, 0, 1], ref=2)

    @pytest.mark.parametrize(
        "wrap",
        [
            lambda g: g,
            lambda g: types.SimpleNamespace(**g._asdict()),
            lambda g: type("Plain", (), g._asdict())(),
        ],
        ids=["namedtuple", "namespace", "instance"],
    )
    def test_any_object_with_the_attributes(self, wrap):
        x = np.arange(10, dtype=np.float64).reshape(5, 2)
        expected = nb.dense_fold_change_norq(x, self._grpc(), False, False)
        np.testing.assert_array_equal(nb.dense_fold_change_norq(x, wrap(self._grpc()), False, False), expected)

    def test_empty_container_is_read(self):
        empty = GroupContainer(0, uintp([]), uintp([]), uintp([]), uintp([]), uintp([]), -1)
        assert nb.dense_fold_change_norq(np.zeros((0, 3)), empty, False, False).shape == (0, 3)

    @pytest.mark.parametrize(
        "field,value,exc",
        [
            ("counts", np.zeros((3, 1), np.uintp), TypeError),
            ("counts", np.zeros(3, np.uint32), TypeError),
            ("indices", [0, 1, 2], TypeError),
            ("indptr", np.zeros(3, np.int64), TypeError),
            ("n_selected_groups", 1.0, TypeError),
            ("encoded_ref_group", "2", TypeError),
            ("n_selected_groups", -1, OverflowError),
            ("encoded_ref_group", 2**63, OverflowError),
        ],
    )
    def test_bad_fields(self, field, value, exc):
        grpc = self._grpc()._replace(**{field: value})
        with pytest.raises(exc) as info:
            nb.dense_fold_change_norq(np.ones((5, 1)), grpc, False, False)
        assert type(info.value) is exc
        assert str(info.value).startswith("argument 'grpc': ") == (exc is TypeError)

    def test_strided_fields_are_accepted(self):
        g = self._grpc()
        strided = g._replace(
            encoded_groups=np.repeat(g.encoded_groups, 2)[::2], counts=np.repeat(g.counts, 3)[::3]
        )
        x = np.arange(5.0)[:, None]
        np.testing.assert_array_equal(
            nb.dense_fold_change_norq(x, strided, False, False), nb.dense_fold_change_norq(x, g, False, False)
        )


class TestFoldChange:
    @pytest.mark.parametrize("is_log1p", [False, True])
    @pytest.mark.parametrize("exp_post_agg", [False, True])
    @pytest.mark.parametrize("ref", [-1, 0, 3])
    def test_matches_numpy(self, rng, is_log1p, exp_post_agg, ref):
        x = random_expression(rng, 200, 7)
        codes = rng.integers(0, 4, 200)
        grpc = make_grpc(codes, n_groups=4, ref=ref)
        got = nb.dense_fold_change_norq(x, grpc, is_log1p, exp_post_agg)
        want = fold_change_reference(x, codes, grpc.counts, ref, is_log1p, exp_post_agg)
        np.testing.assert_allclose(got, want, rtol=1e-13)
        assert got.flags.c_contiguous
        if ref >= 0:
            assert (got[ref] == 1.0).all()
        # Memory order and strides of x do not change the result.
        np.testing.assert_array_equal(nb.dense_fold_change_norq(np.asfortranarray(x), grpc, is_log1p, exp_post_agg), got)
        doubled = np.repeat(x, 2, axis=1)[:, ::2]
        np.testing.assert_array_equal(nb.dense_fold_change_norq(doubled, grpc, is_log1p, exp_post_agg), got)

    def test_rules_for_zeros_and_empty_groups(self):
        x = np.array([[0.0, 2.0], [0.0, 0.0], [0.0, 4.0]])
        # group 0: rows 0, 2; group 1: row 1 (reference); group 2: no cells
        grpc = make_grpc([0, 1, 0], n_groups=3, ref=1)
        f = nb.dense_fold_change_norq(x, grpc, False, False)
        assert f[0, 0] == 1.0  # zero in both: eps / eps
        assert f[0, 1] == pytest.approx(3.0 / EPS + 1.0, rel=1e-12)
        assert f[1].tolist() == [1.0, 1.0]
        assert np.isnan(f[2]).all()

    def test_group_holding_every_counted_cell_is_nan_against_the_rest(self):
        grpc = make_grpc([0, 0, 0], n_groups=2, ref=-1)
        f = nb.dense_fold_change_norq(np.ones((3, 2)), grpc, False, False)
        assert np.isnan(f).all()  # group 0: rest is empty; group 1: empty group

    def test_float32_and_float64_inputs_agree_through_the_summed_form(self, rng):
        x = random_expression(rng, 50, 3).astype(np.float32)
        codes = rng.integers(0, 3, 50)
        grpc = make_grpc(codes, ref=-1)
        sums = np.zeros((3, 3))
        np.add.at(sums, codes, x.astype(np.float64))
        np.testing.assert_array_equal(
            nb.fold_change_from_summed_expr_norq(sums, grpc, False),
            nb.dense_fold_change_norq(x.astype(np.float64), grpc, False, False),
        )

    def test_summed_form_applies_expm1_when_asked(self):
        grpc = make_grpc([0, 1], ref=1)
        sums = np.array([[1.0], [2.0]])
        got = nb.fold_change_from_summed_expr_norq(sums, grpc, True)
        assert got[0, 0] == pytest.approx((np.expm1(1.0) + EPS) / (np.expm1(2.0) + EPS), rel=1e-15)

    def test_summed_form_broadcasts_a_single_row(self):
        grpc = make_grpc([0, 1, 1], ref=0)
        got = nb.fold_change_from_summed_expr_norq(np.array([[3.0, 6.0]]), grpc, False)
        np.testing.assert_allclose(got, [[1.0, 1.0], [(1.5 + EPS) / (3 + EPS), (3 + EPS) / (6 + EPS)]])

    def test_no_genes_and_no_cells(self):
        grpc = make_grpc([0, 1], ref=0)
        assert nb.dense_fold_change_norq(np.zeros((2, 0)), grpc, False, False).shape == (2, 0)
        no_rows = grpc._replace(encoded_groups=uintp([]))
        np.testing.assert_array_equal(nb.dense_fold_change_norq(np.zeros((0, 2)), no_rows, False, False), np.ones((2, 2)))

    @pytest.mark.parametrize(
        "x,grpc,message",
        [
            (np.ones((2, 1)), make_grpc([0, 1])._replace(encoded_groups=uintp([])), "Non null number of cells but no groups indicated."),
            (np.ones((2, 1)), make_grpc([0, 5])._replace(counts=uintp([1, 1, 0])), "Encoded groups max to 5 but only 3 distinct groups recorded."),
            (np.ones((1, 1)), make_grpc([0, 7])._replace(counts=uintp([1])), "Encoded groups max to 7 but only 1 distinct groups recorded."),
            (np.ones((2, 0)), make_grpc([0, 1])._replace(counts=uintp([])), "Encoded groups max to 1 but only 0 distinct groups recorded."),
            (np.ones((2, 1)), make_grpc([0, 1], ref=-2), "Encoded ref group can not be negative. Received -2."),
        ],
    )
    def test_errors(self, x, grpc, message):
        with pytest.raises(ValueError) as info:
            nb.dense_fold_change_norq(x, grpc, False, False)
        assert str(info.value) == message

    def test_internal_failures(self):
        with raises_internal("assertion failed: index < dim"):
            nb.dense_fold_change_norq(np.ones((2, 1)), make_grpc([0, 1], ref=2), False, False)
        with raises_internal("index out of bounds"):
            nb.dense_fold_change_norq(np.ones((3, 1)), make_grpc([0, 1]), False, False)
        with raises_internal("incompatible shapes"):
            nb.fold_change_from_summed_expr_norq(np.ones((2, 1)), make_grpc([0, 1, 2]), False)


class TestChunkAndFortranize:
    X = np.arange(12, dtype=np.float32).reshape(3, 4)

    @pytest.mark.parametrize(
        "lb,ub,rows,expected",
        [
            (1, 3, None, [[1, 2], [5, 6], [9, 10]]),
            (1, 3, [2, 0, 2], [[9, 10], [1, 2], [9, 10]]),
            (2, 2, None, np.zeros((3, 0))),
            (0, 4, [], np.zeros((0, 4))),
        ],
    )
    def test_extracts_column_major_chunks(self, lb, ub, rows, expected):
        got = nb.chunk_and_fortranize_norq(self.X, lb, ub, None if rows is None else uintp(rows))
        np.testing.assert_array_equal(got, np.asarray(expected, dtype=np.float32).reshape(got.shape))
        assert got.dtype == np.float32 and got.flags.f_contiguous
        strided = np.repeat(np.asfortranarray(self.X), 2, axis=0)[::2]
        np.testing.assert_array_equal(nb.chunk_and_fortranize_norq(strided, lb, ub, None if rows is None else uintp(rows)), got)

    @pytest.mark.parametrize(
        "ub,rows,message",
        [
            (5, None, "Chunk upper bound 5 is larger than the number of columns 4"),
            (2, uintp([0, 3]), "Indices are out of bounds: 3 is bigger than 3"),
            (2, uintp([0, 0, 1, 1])[::2], "Group indices must be mem-contiguous"),
            (2, uintp([0, 0, 7, 7])[::2], "Indices are out of bounds: 7 is bigger than 3"),
        ],
    )
    def test_errors(self, ub, rows, message):
        with pytest.raises(ValueError) as info:
            nb.chunk_and_fortranize_norq(self.X, 0, ub, rows)
        assert str(info.value) == message

    def test_reversed_bounds_are_an_internal_failure(self):
        with raises_internal():
            nb.chunk_and_fortranize_norq(self.X, 3, 1, None)


class TestAddAtVec:
    def test_repeated_indices_accumulate(self):
        x = np.zeros(3, np.float32)
        nb.add_at_vec_norq(x, np.array([1, 2, 3], np.float32), uintp([0, 2, 0]))
        assert x.tolist() == [4, 0, 2]

    @pytest.mark.parametrize(
        "y,indices,message",
        [
            ([1.0], [], "Indices is empty but not values."),
            ([1.0, 2.0, 3.0], [0, 3, 1], "Out-of-bound error: 3 is not smaller than 3"),
            ([1.0, 2.0], [0, 1, 2], "Values and indices have different sizes: 2 and 3"),
        ],
    )
    def test_errors_leave_target_unchanged(self, y, indices, message):
        x = np.arange(3, dtype=np.float32)
        with pytest.raises(ValueError) as info:
            nb.add_at_vec_norq(x, np.array(y, np.float32), uintp(indices))
        assert str(info.value) == message
        assert x.tolist() == [0, 1, 2]

    def test_both_empty_is_a_no_op(self):
        x = np.arange(3, dtype=np.float32)
        nb.add_at_vec_norq(x, np.zeros(0, np.float32), uintp([]))
        assert x.tolist() == [0, 1, 2]


def test_per_cell_expm1_is_the_c_library_function_exactly(rng):
    # Many distinct values, each repeated: every expm1 must be the C library's, bit for bit.
    import math

    levels = rng.standard_normal(3000)
    x = levels[rng.integers(0, levels.size, (4000, 3))]
    codes = rng.integers(0, 2, 4000)
    grpc = make_grpc(codes, ref=-1)
    sums = np.zeros((2, 3))
    for r in range(4000):
        for j in range(3):
            if x[r, j] != 0:
                sums[codes[r], j] += math.expm1(x[r, j])
    want = nb.fold_change_from_summed_expr_norq(sums, grpc, False)
    np.testing.assert_array_equal(nb.dense_fold_change_norq(x, grpc, True, False), want)
