"""Dense one-versus-reference and one-versus-rest chunk drivers, end to end."""
import concurrent.futures
import threading
import time

import numpy as np
import pytest
import scipy.stats

from conftest import make_grpc, raises_internal, uintp
from reference import ovo_reference, ovr_reference, single_cell_matrix
from test_groups import fold_change_reference
import norq_backend as nb

OVO = nb.dense_ovo_over_contiguous_col_chunk_norq
OVR = nb.dense_ovr_over_contiguous_col_chunk_norq
ALTERNATIVES = ["two-sided", "less", "greater"]


def layouts(x):
    """The same values as C-ordered, F-ordered and strided arrays."""
    wide = np.zeros((x.shape[0] * 2, x.shape[1] * 3), dtype=x.dtype)
    wide[::2, ::3] = x
    return {"C": np.ascontiguousarray(x), "F": np.asfortranarray(x), "strided": wide[::2, ::3]}


def check_close(got, want):
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-300, equal_nan=True)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("seed", range(3))
def test_ovr_matches_rank_reference_and_scipy(dtype, seed):
    rng = np.random.default_rng(seed)
    n_cells, n_genes, G = 240, 9, 4
    x = single_cell_matrix(rng, n_cells, n_genes, dtype)
    included = rng.choice(n_cells, size=180, replace=False).astype(np.uintp)
    codes = rng.integers(0, G, included.size).astype(np.uintp)
    counts = np.bincount(codes.astype(np.int64), minlength=G).astype(np.uintp)
    grpc = make_grpc([0] * G, ref=-1)._replace(encoded_groups=codes, counts=counts, included_cell_indices=included)
    lb, ub = sorted(rng.choice(n_genes + 1, 2, replace=False))
    tie_correct, use_continuity = bool(seed % 2), bool(seed < 2)
    alternative = ALTERNATIVES[seed]
    chunk = x[included.astype(np.int64), lb:ub]
    want = ovr_reference(chunk, codes, G, tie_correct, use_continuity, alternative)
    for name, arr in layouts(x).items():
        P, U, Z, F = OVR(arr, lb, ub, grpc, True, use_continuity, tie_correct, False, alternative)
        for got in (P, U, Z, F):
            assert got.shape == (G, ub - lb) and got.dtype == np.float64 and got.flags.c_contiguous
        check_close(P, want[0])
        np.testing.assert_array_equal(U, want[1])
        check_close(Z, want[2])
        check_close(F, fold_change_reference(chunk, codes, counts, -1, True, False))
    if tie_correct:
        for g in range(G):
            for j in range(ub - lb):
                col = chunk[:, j].astype(np.float64)
                if np.unique(col).size < 2:
                    continue
                ref = scipy.stats.mannwhitneyu(
                    col[codes == g], col[codes != g], use_continuity=use_continuity,
                    alternative=alternative, method="asymptotic",
                )
                assert U[g, j] == ref.statistic
                assert P[g, j] == pytest.approx(ref.pvalue, rel=1e-9, abs=1e-300)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("seed", range(3))
def test_ovo_matches_rank_reference_and_scipy(dtype, seed):
    rng = np.random.default_rng(100 + seed)
    n_cells, n_genes, G = 200, 8, 5
    x = single_cell_matrix(rng, n_cells, n_genes, dtype)
    codes = rng.integers(0, G, n_cells)
    ref = int(rng.integers(0, G))
    grpc = make_grpc(codes, n_groups=G, ref=ref, n_selected=G - (seed == 2))
    lb, ub = sorted(rng.choice(n_genes + 1, 2, replace=False))
    tie_correct, use_continuity = seed != 1, seed != 2
    alternative = ALTERNATIVES[seed]
    want = ovo_reference(x, grpc, lb, ub, tie_correct, use_continuity, alternative)
    for name, arr in layouts(x).items():
        P, U, Z, F = OVO(arr, lb, ub, grpc, False, use_continuity, tie_correct, True, alternative)
        check_close(P, want[0])
        np.testing.assert_array_equal(U, want[1])
        check_close(Z, want[2])
        check_close(F, fold_change_reference(x[:, lb:ub], codes, grpc.counts, ref, False, True))
    q = (ref + 1) % grpc.n_selected_groups
    rows = lambda g: grpc.indices[grpc.indptr[g] : grpc.indptr[g + 1]].astype(np.int64)
    for j in range(ub - lb):
        a, b = x[rows(q), lb + j].astype(np.float64), x[rows(ref), lb + j].astype(np.float64)
        if tie_correct and np.unique(np.concatenate([a, b])).size > 1:
            r = scipy.stats.mannwhitneyu(a, b, use_continuity=use_continuity, alternative=alternative, method="asymptotic")
            assert (U[q, j], P[q, j]) == (r.statistic, pytest.approx(r.pvalue, rel=1e-9, abs=1e-300))


def test_float32_and_float64_give_identical_results(rng):
    x = single_cell_matrix(rng, 150, 6, np.float32)
    grpc = make_grpc(rng.integers(0, 3, 150), ref=1)
    for driver in (OVO, OVR):
        g = grpc if driver is OVO else grpc._replace(encoded_ref_group=-1)
        r32 = driver(x, 0, 6, g, True, True, True, False, "two-sided")
        r64 = driver(x.astype(np.float64), 0, 6, g, True, True, True, False, "two-sided")
        for a, b in zip(r32, r64):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_wide_chunks_equal_their_columns_one_by_one(dtype):
    # Wide enough that the copy into column order takes several tiles, the last one partial.
    rng = np.random.default_rng(7)
    n_cells, n_genes, lb, ub = 90, 160, 3, 158
    x = single_cell_matrix(rng, n_cells, n_genes, dtype)
    codes = rng.integers(0, 3, n_cells)
    ovo = make_grpc(codes, ref=1)
    included = np.sort(rng.choice(n_cells, size=70, replace=False)).astype(np.uintp)
    ovr_codes = codes[included.astype(np.int64)].astype(np.uintp)
    ovr = make_grpc([0] * 3, ref=-1)._replace(
        encoded_groups=ovr_codes, included_cell_indices=included,
        counts=np.bincount(ovr_codes.astype(np.int64), minlength=3).astype(np.uintp))
    for driver, grpc in ((OVO, ovo), (OVR, ovr)):
        for name, arr in layouts(x).items():
            wide = driver(arr, lb, ub, grpc, True, True, True, False, "two-sided")
            for j in range(lb, ub):
                one = driver(arr, j, j + 1, grpc, True, True, True, False, "two-sided")
                for a, b in zip(wide, one):
                    np.testing.assert_array_equal(a[:, j - lb], b[:, 0], err_msg=f"{name} {j}")


class TestOvoRows:
    def test_reference_and_untested_rows(self, rng):
        x = single_cell_matrix(rng, 60, 3, np.float64)
        grpc = make_grpc(rng.integers(0, 4, 60), n_groups=4, ref=1, n_selected=3)
        P, U, Z, F = OVO(x, 0, 3, grpc, False, True, True, False, "two-sided")
        assert (P[1] == 1).all() and (U[1] == -1).all() and (Z[1] == 0).all()
        assert (P[3] == 0).all() and (U[3] == 0).all() and (Z[3] == 0).all()
        assert np.isfinite(F[3]).all()

    def test_reference_outside_the_selection_is_still_the_reference(self, rng):
        x = single_cell_matrix(rng, 60, 2, np.float64)
        grpc = make_grpc(rng.integers(0, 3, 60), ref=2, n_selected=2)
        P, U, Z, _ = OVO(x, 0, 2, grpc, False, True, True, False, "less")
        assert (P[2] == 0).all() and (U[2] == 0).all()
        want = ovo_reference(x, grpc, 0, 2, True, True, "less")
        check_close(P, want[0])

    def test_no_selected_groups_still_gives_fold_changes(self, rng):
        x = single_cell_matrix(rng, 20, 2, np.float64)
        grpc = make_grpc(rng.integers(0, 2, 20), ref=0, n_selected=0)
        P, U, Z, F = OVO(x, 0, 2, grpc, False, True, True, False, "invalid")
        assert not P.any() and not U.any() and not Z.any()
        assert (F[0] == 1).all()

    def test_only_reference_selected_never_reads_the_alternative(self):
        grpc = make_grpc([0, 1, 0], ref=0, n_selected=1)
        OVO(np.ones((3, 2)), 0, 2, grpc, False, True, True, False, "nonsense")

    def test_empty_row_lists(self):
        x = np.arange(8, dtype=np.float64).reshape(4, 2)
        grpc = make_grpc([0, 0, 2, 2], n_groups=3, ref=0)  # group 1 has no cells
        P, U, Z, _ = OVO(x, 0, 2, grpc, False, True, True, False, "two-sided")
        assert U[1].tolist() == [0.0, 0.0]
        empty_ref = make_grpc([1, 1, 2, 2], n_groups=3, ref=0)
        P, U, Z, _ = OVO(x, 0, 2, empty_ref, False, True, True, False, "two-sided")
        assert (P[1] == 0.0).all()  # sigma 0: the continuity-corrected two-sided p-value is 0


class TestEmptyAndTinyInputs:
    def test_ovo_rejects_empty_chunk_but_ovr_accepts_it(self):
        grpc = make_grpc([0, 1], ref=0)
        with pytest.raises(ValueError) as info:
            OVO(np.ones((2, 6)), 5, 5, grpc, False, True, True, False, "two-sided")
        assert str(info.value) == "Chunking error: lower bound (5) is not smaller than upper bound (5)."
        P, U, Z, F = OVR(np.ones((2, 6)), 5, 5, grpc, False, True, True, False, "bad")
        assert P.shape == U.shape == Z.shape == F.shape == (2, 0)

    def test_ovr_with_no_included_cells(self):
        grpc = make_grpc([0, 1], ref=-1)._replace(included_cell_indices=uintp([]), encoded_groups=uintp([]))
        P, U, Z, _ = OVR(np.ones((2, 3)), 0, 3, grpc, False, True, True, False, "whatever")
        assert (P == 1).all() and (Z == 0).all()
        assert (U == -1).all()  # -offset with counts 1

    def test_ovr_all_values_tied(self):
        grpc = make_grpc([0, 1, 1, 0], ref=-1)
        P, U, Z, _ = OVR(np.full((4, 2), 3.0), 0, 2, grpc, False, True, True, False, "two-sided")
        assert (P == 1).all() and (Z == 0).all() and (U == 2).all()
        # Without tie correction the test is computed: U equals mu, so z is 0 and p is 1.
        P, U, Z, _ = OVR(np.full((4, 2), 3.0), 0, 2, grpc, False, False, False, False, "two-sided")
        assert (P == 1).all() and (Z == 0).all() and (U == 2).all()

    def test_two_groups_have_complementary_statistics(self, rng):
        x = single_cell_matrix(rng, 50, 4, np.float64)
        grpc = make_grpc(rng.integers(0, 2, 50), ref=-1)
        _, U, Z, _ = OVR(x, 0, 4, grpc, False, False, True, False, "two-sided")
        np.testing.assert_allclose(U[0] + U[1], float(grpc.counts[0]) * float(grpc.counts[1]))
        np.testing.assert_allclose(Z[0], -Z[1], rtol=1e-12)


@pytest.mark.parametrize(
    "driver,x,lb,ub,grpc,alternative,message",
    [
        (OVO, np.ones((3, 2)), 0, 2, make_grpc([0, 1, 1], ref=-1), "two-sided", "Encoded ref group can not be negative. Received -1."),
        (OVO, np.ones((3, 2)), 0, 3, make_grpc([0, 1, 1], ref=0), "two-sided", "Chunk upper bound 3 is larger than the number of columns 2"),
        (OVO, np.arange(6.0).reshape(3, 2), 0, 2, make_grpc([0, 1, 1], ref=0), "Less", "Invalid alternative: received Less."),
        (OVO, np.ones((3, 2)), 0, 2, make_grpc([0, 1, 1], ref=0)._replace(indices=uintp([0, 1, 1, 2, 2, 2])[::2]), "less", "Group indices must be mem-contiguous"),
        (OVO, np.ones((3, 2)), 0, 2, make_grpc([0, 1, 1], ref=0)._replace(indices=uintp([0, 1, 7])), "less", "Indices are out of bounds: 7 is bigger than 3"),
        (OVR, np.ones((3, 2)), 0, 2, make_grpc([0, 1, 1])._replace(encoded_groups=uintp([0, 1])), "less", "Group indices not compatible with values to index"),
        (OVR, np.ones((3, 2)), 0, 2, make_grpc([0, 1, 1])._replace(counts=uintp([1])), "less", "Out of bounds error: 1 groups but indices up to 1"),
        (OVR, np.ones((3, 2)), 0, 2, make_grpc([0, 1, 1])._replace(counts=uintp([])), "less", "Out of bounds error: 0 groups but indices up to 1"),
        (OVR, np.arange(6.0).reshape(3, 2), 0, 2, make_grpc([0, 1, 1]), "", "Invalid alternative: received ."),
        (OVR, np.ones((3, 2)), 0, 0, make_grpc([0, 5, 1])._replace(counts=uintp([1, 2])), "", "Encoded groups max to 5 but only 2 distinct groups recorded."),
        (OVR, np.ones((3, 2)), 0, 2, make_grpc([0, 1, 1])._replace(included_cell_indices=uintp([0, 3, 1])), "", "Indices are out of bounds: 3 is bigger than 3"),
    ],
)
def test_errors(driver, x, lb, ub, grpc, alternative, message):
    with pytest.raises(ValueError) as info:
        driver(x, lb, ub, grpc, False, True, True, False, alternative)
    assert str(info.value) == message


class TestDispatch:
    @pytest.mark.parametrize("dtype,text", [(np.float16, "<f2"), (np.int64, "<i8"), (np.dtype(">f4"), ">f4"), (np.float128, "<f16")])
    def test_unsupported_dtype(self, dtype, text):
        for driver in (OVO, OVR):
            with pytest.raises(ValueError) as info:
                driver(np.ones((2, 2), dtype), 0, 2, make_grpc([0, 1], ref=0), False, True, True, False, "less")
            assert str(info.value) == f"Input data should be f32 or f64, received {text}"

    def test_duck_typed_dtype_text(self):
        class Fake:
            class dtype:
                str = "f32"
        with pytest.raises(TypeError) as info:
            OVR(Fake(), 0, 1, make_grpc([0, 1]), False, True, True, False, "less")
        assert not str(info.value).startswith("argument")
        with pytest.raises(TypeError):
            OVR(np.ones(3, np.float32), 0, 1, make_grpc([0, 1]), False, True, True, False, "less")

    def test_missing_dtype(self):
        with pytest.raises(AttributeError):
            OVO([[1.0]], 0, 1, make_grpc([0], ref=0), False, True, True, False, "less")

    def test_arguments_are_converted_before_dispatch(self):
        with pytest.raises(TypeError, match="^argument 'use_continuity'"):
            OVO(np.ones((2, 2), np.float16), 0, 2, make_grpc([0, 1], ref=0), False, 1, True, False, "less")
        with pytest.raises(OverflowError):
            OVR(np.ones((2, 2)), -1, 2, make_grpc([0, 1]), False, True, True, False, "less")


class TestInternalFailures:
    def test_reference_beyond_indptr(self):
        with raises_internal():
            OVO(np.ones((2, 2)), 0, 2, make_grpc([0, 1], ref=2), False, True, True, False, "less")

    def test_more_selected_groups_than_groups(self):
        grpc = make_grpc([0, 1], ref=0, n_selected=3)._replace(indptr=uintp([0, 1, 2, 2]))
        with raises_internal("assertion failed: index < dim"):
            OVO(np.ones((2, 2)), 0, 2, grpc, False, True, True, False, "less")

    def test_row_list_beyond_indices(self):
        grpc = make_grpc([0, 1], ref=0)._replace(indptr=uintp([0, 1, 5]))
        with raises_internal("assertion failed: end <= axis_len"):
            OVO(np.ones((2, 2)), 0, 2, grpc, False, True, True, False, "less")

    def test_borrowed_input_cannot_be_written_meanwhile(self):
        x = np.ones((4, 4), np.float32)
        grpc = make_grpc([0, 1, 0, 1], ref=0)
        # The chunk drivers hold a shared borrow of x; an in-place sort of x in the same call
        # chain is impossible, but a sort after the call succeeds: the borrow was released.
        OVR(x, 0, 4, grpc._replace(encoded_ref_group=-1), False, True, True, False, "less")
        nb.sort_along_axis_0_inplace_norq(np.asfortranarray(x))


def test_gil_is_released_during_a_chunk(rng):
    x = single_cell_matrix(rng, 200_000, 64, np.float32)
    grpc = make_grpc(rng.integers(0, 8, 200_000), ref=-1)
    ticks = 0
    running = threading.Event()
    stop = threading.Event()

    def spin():
        nonlocal ticks
        running.set()
        while not stop.is_set():
            ticks += 1

    t = threading.Thread(target=spin)
    t.start()
    running.wait()
    try:
        before = ticks
        start = time.perf_counter()
        OVR(x, 0, 64, grpc, True, True, True, False, "two-sided")
        elapsed = time.perf_counter() - start
        during = ticks - before
    finally:
        stop.set()
        t.join()
    assert elapsed > 0.02
    assert during > 1000


def test_parallel_chunks_equal_serial_chunks(rng):
    x = single_cell_matrix(rng, 3000, 40, np.float32)
    grpc = make_grpc(rng.integers(0, 5, 3000), ref=0)
    bounds = [(i, min(i + 7, 40)) for i in range(0, 40, 7)]
    for driver, g in ((OVO, grpc), (OVR, grpc._replace(encoded_ref_group=-1))):
        serial = [driver(x, lb, ub, g, True, True, True, False, "greater") for lb, ub in bounds]
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            parallel = list(pool.map(lambda b: driver(x, *b, g, True, True, True, False, "greater"), bounds))
        for s, p in zip(serial, parallel):
            for a, b in zip(s, p):
                np.testing.assert_array_equal(a, b)
        whole = driver(x, 0, 40, g, True, True, True, False, "greater")
        for k in range(4):
            np.testing.assert_array_equal(np.hstack([s[k] for s in serial]), whole[k])
