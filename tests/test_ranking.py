"""Rank sums, tie sums, argsort, in-place column sort and the dense one-versus-reference kernel."""
import numpy as np
import pytest
import scipy.stats

from conftest import make_grpc, raises_internal
from reference import pvalue, rank_test, single_cell_matrix
import norq_backend as nb


def f32(values):
    return np.asarray(values, dtype=np.float32)


class TestRankSumAndTies:
    @pytest.mark.parametrize(
        "controls,target,expected",
        [
            ([1, 2, 3], [4, 5], (9.0, 0.0)),
            ([1, 2, 2], [2, 3], (8.0, 24.0)),
            ([], [1, 1], (3.0, 6.0)),
            ([], [], (0.0, 0.0)),
            ([-0.0, 1], [0.0], (1.5, 6.0)),  # -0 and +0 are one run
            ([5], [], (0.0, 0.0)),
        ],
    )
    def test_worked_examples(self, controls, target, expected):
        assert nb.rank_sum_and_ties_norq(f32(controls), f32(target)) == expected

    def test_matches_rankdata_on_tied_samples(self, rng):
        for _ in range(50):
            a = np.sort(rng.integers(-3, 4, rng.integers(0, 40)).astype(np.float32) / 2)
            b = np.sort(rng.integers(-3, 4, rng.integers(0, 40)).astype(np.float32) / 2)
            pooled = np.concatenate([a, b])
            ranks = scipy.stats.rankdata(pooled.astype(np.float64)) if pooled.size else pooled
            _, t = np.unique(pooled, return_counts=True)
            got = nb.rank_sum_and_ties_norq(a, b)
            assert got == (ranks[a.size :].sum(), float((t**3 - t).sum()))

    def test_strided_input(self):
        a = f32([1, 99, 2, 99, 2, 99])[::2]
        b = f32([3, 2])[::-1]
        assert nb.rank_sum_and_ties_norq(a, b) == (8.0, 24.0)

    def test_long_runs_do_not_wrap(self):
        # t**3 overflows 64 bits above 2,642,245 values.
        t = 3_000_000
        rank_sum, tie_sum = nb.rank_sum_and_ties_norq(np.zeros(0, np.float32), np.zeros(t, np.float32))
        assert tie_sum == float(t**3 - t)
        assert rank_sum == t * (t + 1) / 2
        assert nb.rank_sum_and_ties_norq(f32([]), np.zeros(2000, np.float32))[1] == 7999998000.0

    def test_nan_terminates(self):
        nan = np.float32("nan")
        for a, b in ([[nan, nan], [nan]], [[1, nan], [nan, 2]], [[nan], []]):
            nb.rank_sum_and_ties_norq(f32(a), f32(b))


class TestArgsort:
    @pytest.mark.parametrize(
        "values,expected", [([3, 1, 2, 1], [1, 3, 2, 0]), ([], []), ([0.0, -0.0, 0.0, -1], [3, 0, 1, 2])]
    )
    def test_examples(self, values, expected):
        got = nb.argsort_norq(f32(values))
        assert got.dtype == np.uintp and got.tolist() == expected

    @pytest.mark.parametrize("n", [0, 1, 2, 17, 64, 255, 256, 1000, 4097, 70_000, 1_000_000])
    def test_stable_like_numpy_on_tie_heavy_data(self, n):
        rng = np.random.default_rng(n)
        x = single_cell_matrix(rng, n, 1)[:, 0]
        x[rng.random(n) < 0.05] *= -1  # signed values, including -0.0
        np.testing.assert_array_equal(nb.argsort_norq(x), np.argsort(x, kind="stable"))
        y = rng.standard_normal(n).astype(np.float32)
        np.testing.assert_array_equal(nb.argsort_norq(y), np.argsort(y, kind="stable"))

    @pytest.mark.parametrize("n", [257, 1001, 4097, 100_001])
    @pytest.mark.parametrize("zero_share", [0.49, 0.5, 0.51, 0.9, 1.0])
    def test_columns_around_half_zeros(self, n, zero_share):
        rng = np.random.default_rng(n)
        x = rng.standard_normal(n).astype(np.float32)
        zeros = rng.permutation(n)[: int(n * zero_share)]
        x[zeros] = 0.0
        x[zeros[::3]] = -0.0
        np.testing.assert_array_equal(nb.argsort_norq(x), np.argsort(x, kind="stable"))

    def test_strided_and_reversed_views(self, rng):
        x = rng.integers(0, 5, 3001).astype(np.float32)
        for view in (x[::3], x[::-1], x[5:-5:7]):
            np.testing.assert_array_equal(nb.argsort_norq(view), np.argsort(view, kind="stable"))

    def test_result_owns_its_buffer(self):
        idx = nb.argsort_norq(f32([2, 1, 0]))
        assert idx.base is not None and not isinstance(idx.base, np.ndarray)
        assert idx.flags.c_contiguous and idx.flags.writeable
        del idx  # the base object frees the buffer

    def test_nan_does_not_crash(self):
        x = f32([np.nan, 1, np.nan, -np.nan, 0])
        assert sorted(nb.argsort_norq(x).tolist()) == [0, 1, 2, 3, 4]

    @pytest.mark.parametrize("x", [np.zeros(3), np.zeros((3, 1), np.float32), [1.0]])
    def test_wrong_arrays(self, x):
        with pytest.raises(TypeError, match="^argument 'x': "):
            nb.argsort_norq(x)


class TestSortAlongAxis0:
    def test_sorts_each_column_of_a_column_major_array(self, rng):
        for rows in (2, 31, 32, 64, 257, 10_000):
            x = np.asfortranarray(single_cell_matrix(rng, rows, 3))
            x[rng.random(x.shape) < 0.1] *= -1
            expected = np.sort(x, axis=0)
            assert nb.sort_along_axis_0_inplace_norq(x) is None
            np.testing.assert_array_equal(x, expected)

    @pytest.mark.parametrize("rows", [96, 97, 500, 4096, 4097, 8192, 8193, 30_000])
    def test_signed_columns_of_every_size_and_spread(self, rows, rng):
        """Short, stack-sized and long columns: values of every magnitude and sign, infinities,
        signed zeros and a column full of ties come back sorted with their bits."""
        x = rng.standard_normal((rows, 3)) * 10.0 ** rng.integers(-30, 30, (rows, 3))
        x = np.asfortranarray(x.astype(np.float32))
        x[::7, 0] = -0.0
        x[::11, 0] = 0.0
        x[::13, 1] = np.inf
        x[::17, 1] = -np.inf
        x[:, 2] = np.sign(x[:, 2])
        signed_zeros = (np.signbit(x) & (x == 0)).sum(axis=0)
        expected = np.sort(x, axis=0)
        nb.sort_along_axis_0_inplace_norq(x)
        np.testing.assert_array_equal(x, expected)
        np.testing.assert_array_equal((np.signbit(x) & (x == 0)).sum(axis=0), signed_zeros)

    def test_keeps_bit_patterns_of_values(self):
        x = np.asfortranarray(f32([[3.0], [-0.0], [0.0], [-0.0], [-2.0]]))
        nb.sort_along_axis_0_inplace_norq(x)
        assert x[:, 0].tolist() == [-2.0, 0.0, 0.0, 0.0, 3.0]
        assert np.signbit(x[1:4, 0]).sum() == 2

    @pytest.mark.parametrize("rows", [600, 5000, 40_000])
    def test_mostly_zero_columns_keep_every_value_and_its_sign(self, rows, rng):
        x = np.asfortranarray(rng.standard_normal((rows, 2)).astype(np.float32))
        x[rng.random(x.shape) < 0.7] = 0.0
        x[rng.random(x.shape) < 0.2] = -0.0
        negative_zeros = (np.signbit(x) & (x == 0)).sum(axis=0)
        expected = np.sort(x, axis=0)
        nb.sort_along_axis_0_inplace_norq(x)
        np.testing.assert_array_equal(x, expected)
        np.testing.assert_array_equal((np.signbit(x) & (x == 0)).sum(axis=0), negative_zeros)

    def test_row_major_matrix_is_refused_unchanged(self):
        x = f32([[3, 1], [2, 5], [1, 4]])
        before = x.copy()
        with pytest.raises(ValueError) as info:
            nb.sort_along_axis_0_inplace_norq(x)
        assert str(info.value) == "Columns must be contiguous data"
        np.testing.assert_array_equal(x, before)

    @pytest.mark.parametrize("shape", [(1, 5), (4, 0), (0, 3)])
    def test_degenerate_shapes_are_accepted(self, shape):
        x = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
        before = x.copy()
        nb.sort_along_axis_0_inplace_norq(x)
        np.testing.assert_array_equal(x, before)

    def test_nan_does_not_crash(self):
        x = np.asfortranarray(f32([[np.nan], [1], [np.nan], [0]] * 40))
        nb.sort_along_axis_0_inplace_norq(x)
        finite = x[~np.isnan(x)]
        assert (np.diff(finite) >= 0).all()

    def test_non_writeable_array(self):
        x = np.asfortranarray(f32([[2], [1]]))
        x.flags.writeable = False
        with raises_internal("NotWriteable"):
            nb.sort_along_axis_0_inplace_norq(x)
        try:
            nb.sort_along_axis_0_inplace_norq(x)
        except Exception:  # pragma: no cover - must not be catchable as Exception
            pytest.fail("InternalFailure was caught as Exception")
        except BaseException:
            pass


class TestDenseOvoKernel:
    @pytest.mark.parametrize(
        "controls,targets,cont,ties,alt,p,z",
        [
            ([1, 2, 3], [4, 5], True, True, "two-sided", 0.1489147, 1.4433757),
            ([1, 2, 3], [4, 5], False, True, "two-sided", 0.0832645, 1.7320508),
            ([1, 2, 3], [4, 5], True, True, "greater", 0.0744573, 1.4433757),
            ([1, 2, 2], [2, 3], True, True, "two-sided", 0.3329216, 0.9682458),
            ([1, 2, 2], [2, 3], True, False, "two-sided", 0.3864762, 0.8660254),
        ],
    )
    def test_worked_examples(self, controls, targets, cont, ties, alt, p, z):
        P, U = nb.dense_ovo_kernel_norq(f32(controls)[:, None], f32(targets)[:, None], cont, ties, alt)
        assert P.dtype == U.dtype == np.float64 and P.shape == U.shape == (1,)
        assert P[0] == pytest.approx(p, rel=1e-6)
        want_p, want_u, want_z = rank_test(targets, controls, ties, cont, alt)
        assert U[0] == want_u and P[0] == want_p and want_z == pytest.approx(z, rel=1e-7)

    def test_matches_scipy_per_column(self, rng):
        controls = np.sort(single_cell_matrix(rng, 80, 12), axis=0)
        targets = np.sort(single_cell_matrix(rng, 50, 12, zero_fraction=0.4), axis=0)
        for alt in ("two-sided", "less", "greater"):
            for cont in (True, False):
                P, U = nb.dense_ovo_kernel_norq(controls, targets, cont, True, alt)
                for j in range(12):
                    r = scipy.stats.mannwhitneyu(targets[:, j].astype(float), controls[:, j].astype(float), use_continuity=cont, alternative=alt, method="asymptotic")
                    assert U[j] == r.statistic
                    assert P[j] == pytest.approx(r.pvalue, rel=1e-9, abs=1e-300)

    def test_all_tied_column_and_empty_reference(self):
        P, U = nb.dense_ovo_kernel_norq(np.ones((3, 1), np.float32), np.ones((2, 1), np.float32), True, True, "two-sided")
        assert (P[0], U[0]) == (1.0, 3.0)
        P, U = nb.dense_ovo_kernel_norq(np.zeros((0, 1), np.float32), f32([[1], [2]]), True, True, "two-sided")
        assert P[0] == 0.0

    def test_no_columns_never_reads_the_alternative(self):
        P, U = nb.dense_ovo_kernel_norq(np.zeros((3, 0), np.float32), np.zeros((2, 0), np.float32), True, True, "bad")
        assert P.shape == U.shape == (0,)

    def test_errors(self):
        with pytest.raises(ValueError) as info:
            nb.dense_ovo_kernel_norq(f32([[1], [2]]), f32([[3]]), True, True, "Less")
        assert str(info.value) == "Invalid alternative: received Less."
        with raises_internal("assertion failed: index < dim"):
            nb.dense_ovo_kernel_norq(np.zeros((2, 3), np.float32), np.zeros((2, 2), np.float32), True, True, "less")
        # Extra target columns are ignored.
        P, _ = nb.dense_ovo_kernel_norq(np.zeros((2, 1), np.float32), np.zeros((2, 4), np.float32), True, True, "less")
        assert P.shape == (1,)


def test_long_zero_runs_in_one_versus_rest_do_not_wrap():
    """A gene that is zero in three million cells: t**3 overflows 64-bit integers."""
    n_zero, extra = 3_000_000, np.float32([1, 2, 2, 3, 5, 5, 5, 7, 8, 9])
    column = np.concatenate([np.zeros(n_zero, np.float32), extra])
    codes = np.zeros(column.size, np.uintp)
    codes[::2] = 1
    grpc = make_grpc(codes, ref=-1)
    P, U, Z, _ = nb.dense_ovr_over_contiguous_col_chunk_norq(column[:, None], 0, 1, grpc, False, False, True, False, "two-sided")
    _, t = np.unique(column, return_counts=True)
    ties = float(sum(int(v) ** 3 for v in t)) - float(t.sum())  # the exact cube rounded, minus t
    n = column.size
    for g in range(2):
        sel = codes == g
        ranks = scipy.stats.rankdata(column.astype(np.float64))
        n_t = int(sel.sum())
        u = ranks[sel].sum() - n_t * (n_t + 1) / 2
        want_p, want_z = pvalue(n - n_t, n_t, n, ties, u, (n - n_t) * n_t / 2, 0.0, "two-sided")
        assert U[g, 0] == u
        assert Z[g, 0] == pytest.approx(want_z, rel=1e-12) and P[g, 0] == pytest.approx(want_p, rel=1e-9)
    # The sparse one-versus-rest path forms the zero block's term the same way.
    import scipy.sparse as sp
    m = sp.csc_matrix(column[:, None])
    sparse = nb.csc_ovr_mwu_kernel_over_contiguous_col_chunk_norq(m, 0, 1, grpc, False, False, True, False, "two-sided")
    for a, b in zip(sparse[:3], (P, U, Z)):
        np.testing.assert_array_equal(a, b)
