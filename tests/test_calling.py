"""The calling convention: binding, conversion, borrows, internal failures."""
import subprocess
import sys
import threading
import types

import numpy as np
import pytest

from conftest import make_grpc, raises_internal, uintp
import norq_backend as nb


def _twin(name, params):
    namespace = {}
    exec(f"def {name}({', '.join(params)}):\n    pass\n", namespace)
    return namespace[name]


PVALUE_PARAMS = ["n_ref", "n_tgt", "n", "tie_sum", "U", "mu", "contin_corr", "alternative"]
GOOD = (3, 4, 7, 0.0, 6.0, 6.0, 0.5, "two-sided")

BINDING_CALLS = [
    ((), {}),
    ((1,), {}),
    ((1, 2), {}),
    (GOOD + (1,), {}),
    (GOOD[:7], {"alternative": "less", "n": 3}),
    (GOOD, {"nn": 3}),
    (GOOD, {"alternativ": "less"}),  # 3.13+ adds a suggestion
    (GOOD[:2], {"n_ref": 3}),
    ((), {"mu": 1.0}),
    (GOOD + (1, 2), {"zz": 1}),
]


@pytest.mark.parametrize("args,kwargs", BINDING_CALLS)
def test_binding_errors_are_worded_as_cpython_words_them(args, kwargs):
    twin = _twin("compute_pvalue_norq", PVALUE_PARAMS)
    with pytest.raises(TypeError) as expected:
        twin(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        nb.compute_pvalue_norq(*args, **kwargs)
    assert str(got.value) == str(expected.value)


def test_keywords_in_any_order_match_positional_call():
    expected = nb.compute_pvalue_norq(*GOOD)
    kwargs = dict(zip(PVALUE_PARAMS, GOOD))
    assert nb.compute_pvalue_norq(**dict(reversed(list(kwargs.items())))) == expected
    assert nb.compute_pvalue_norq(3, 4, 7, 0.0, mu=6.0, U=6.0, alternative="two-sided", contin_corr=0.5) == expected


class Index:
    def __index__(self):
        return 4


class Floaty:
    def __float__(self):
        return 6.0


def test_numeric_kinds_accept_index_and_float_protocols():
    expected = nb.compute_pvalue_norq(*GOOD)
    assert nb.compute_pvalue_norq(3, Index(), 7, 0, Floaty(), np.float32(6), 0.5, "two-sided") == expected
    assert nb.compute_pvalue_norq(np.int64(3), np.uint8(4), 7, 0.0, 6.0, 6.0, 0.5, "two-sided") == expected


@pytest.mark.parametrize(
    "position,value,exc,message",
    [
        (0, -1, OverflowError, None),  # the interpreter's text, no prefix
        (0, 2**64, OverflowError, "out of range integral type conversion attempted"),
        (0, 1.5, TypeError, "argument 'n_ref': 'float' object cannot be interpreted as an integer"),
        (2, "7", TypeError, "argument 'n': "),
        (3, "x", TypeError, "argument 'tie_sum': "),
        (7, 1, TypeError, "argument 'alternative': 'int' object cannot be converted to 'str'"),
        (7, "\ud800", UnicodeEncodeError, None),
    ],
)
def test_conversion_errors(position, value, exc, message):
    args = list(GOOD)
    args[position] = value
    with pytest.raises(exc) as info:
        nb.compute_pvalue_norq(*args)
    assert type(info.value) is exc
    if exc is TypeError:
        assert str(info.value).startswith(message)
        cause = info.value.__cause__
        assert type(cause) is TypeError and str(info.value) == f"{message.split(':')[0]}: {cause}"
    else:
        assert not str(info.value).startswith("argument")
        if message:
            assert str(info.value) == message
    if position == 0 and value == -1:
        assert "negative" in str(info.value)


def test_conversion_stops_at_first_failing_argument():
    with pytest.raises(TypeError, match="argument 'n_ref'"):
        nb.compute_pvalue_norq(1.5, -1, 7, "x", 6.0, 6.0, 0.5, 3)


def _fold_change(is_log1p):
    x = np.ones((2, 1))
    return nb.dense_fold_change_norq(x, make_grpc([0, 1]), is_log1p, False)


class FakeBool:
    pass


@pytest.mark.parametrize("value,ok", [(True, True), (np.True_, True), (np.bool_(False), True), (1, False), (None, False), ("yes", False), (np.int8(1), False)])
def test_bool_kind_accepts_python_and_numpy_booleans_only(value, ok):
    if ok:
        _fold_change(value)
    else:
        with pytest.raises(TypeError, match=r"^argument 'is_log1p': .*bool") as info:
            _fold_change(value)
        assert type(info.value.__cause__) is TypeError


def test_numpy_bool_lookalike_without_bool_slot():
    fake = type("bool_", (), {"__module__": "numpy"})()
    with pytest.raises(TypeError) as info:
        _fold_change(fake)
    assert str(info.value) == "argument 'is_log1p': object of type 'bool_' does not define a '__bool__' conversion"


F32 = np.zeros(3, np.float32)


@pytest.mark.parametrize(
    "x",
    [
        np.zeros(3, np.float64),
        np.zeros((3, 1), np.float32),
        [0.0, 0.0, 0.0],
        np.zeros(3, np.dtype(">f4")),
        np.zeros(6, np.uint8)[1:5].view(np.float32),  # unaligned
    ],
    ids=["float64", "2-D", "list", "big-endian", "unaligned"],
)
def test_array_kind_rejects_wrong_arrays_with_argument_prefix(x):
    with pytest.raises(TypeError, match=r"^argument 'x': '(numpy\.ndarray|list)' object") as info:
        nb.add_at_vec_norq(x, F32, uintp([0]))
    assert type(info.value.__cause__) is TypeError


def test_optional_array_accepts_none_and_arrays():
    x = np.arange(6, dtype=np.float32).reshape(3, 2)
    assert nb.chunk_and_fortranize_norq(x, 0, 2, None).shape == (3, 2)
    assert nb.chunk_and_fortranize_norq(x, 0, 2, uintp([2])).tolist() == [[4.0, 5.0]]
    with pytest.raises(TypeError, match="^argument 'indices'"):
        nb.chunk_and_fortranize_norq(x, 0, 2, [0])


def test_strided_and_reversed_views_are_read_in_place():
    x = np.zeros(10, np.float32)
    nb.add_at_vec_norq(x[::-2], np.arange(1, 4, dtype=np.float32)[::-1].copy()[::-1], uintp([0, 1, 4])[::1])
    assert x.tolist() == [0, 3, 0, 0, 0, 0, 0, 2, 0, 1]


def _owner(a):
    """The object at the end of an array's chain of array bases."""
    while isinstance(a, np.ndarray) and a.base is not None:
        a = a.base
    return a


def _through_memoryview():
    z = np.arange(4, dtype=np.float32)
    return z, np.asarray(memoryview(z)), uintp([0])


def _two_frombuffer_views():
    buf = bytearray(16)  # the two views share bytes [8, 16)
    return np.frombuffer(buf, np.float32), np.frombuffer(buf, np.float32, 2, 8), uintp([0])


def _index_array_in_target():
    buf = bytearray(16)  # the index array lies in the bytes the call writes
    return np.frombuffer(buf, np.float32), np.ones(1, np.float32), np.frombuffer(buf, np.uintp, 1, 8)


class TestBorrows:
    def test_non_writeable_target_is_refused_and_not_catchable_as_exception(self):
        x = np.zeros(3, np.float32)
        x.flags.writeable = False
        with raises_internal("NotWriteable") as info:
            nb.add_at_vec_norq(x, np.ones(1, np.float32), uintp([0]))
        assert str(info.value).endswith("NotWriteable")
        assert x.tolist() == [0, 0, 0]

    def test_same_array_read_and_written_is_refused_and_left_unchanged(self):
        x = np.arange(3, dtype=np.float32)
        with raises_internal("AlreadyBorrowed") as info:
            nb.add_at_vec_norq(x, x, uintp([0, 1, 2]))
        assert str(info.value).endswith("AlreadyBorrowed")
        assert x.tolist() == [0, 1, 2]

    @pytest.mark.parametrize(
        "y_of",
        [lambda b: b[2:6], lambda b: b.reshape(5, 2)[:, 0], lambda b: b[::3]],
        ids=["overlapping slice", "column of a reshape", "strided"],
    )
    def test_overlapping_views_of_one_base_conflict(self, y_of):
        base = np.arange(10, dtype=np.float32)
        with raises_internal("AlreadyBorrowed"):
            nb.add_at_vec_norq(base[:5], y_of(base), uintp([0]))

    def test_disjoint_views_of_one_base_do_not_conflict(self):
        base = np.zeros(10, np.float32)
        base[5:] = 1
        nb.add_at_vec_norq(base[:5], base[5:], uintp([0, 1, 2, 3, 4]))
        assert base.tolist() == [1] * 10

    def test_index_array_sharing_memory_with_target_conflicts(self):
        raw = np.zeros(4, np.uintp)
        with raises_internal("AlreadyBorrowed"):
            nb.add_at_vec_norq(raw.view(np.float32)[:2], np.ones(1, np.float32), raw[:1])

    @pytest.mark.parametrize(
        "aliased",
        [_through_memoryview, _two_frombuffer_views, _index_array_in_target],
        ids=["memoryview", "two frombuffer views", "index array in target"],
    )
    def test_aliases_through_another_owner_conflict(self, aliased):
        x, y, indices = aliased()
        # Each array's memory belongs to a different object, so only the addresses tell.
        assert len({id(_owner(a)) for a in (x, y, indices)}) == 3
        before = x.tobytes()
        with raises_internal("AlreadyBorrowed"):
            nb.add_at_vec_norq(x, y, indices)
        assert x.tobytes() == before

    def test_disjoint_views_of_one_buffer_do_not_conflict(self):
        buf = bytearray(32)
        x, y = np.frombuffer(buf, np.float32, 4, 0), np.frombuffer(buf, np.float32, 4, 16)
        y[:] = [1, 2, 3, 4]
        nb.add_at_vec_norq(x, y, uintp([3, 2, 1, 0]))
        assert x.tolist() == [4, 3, 2, 1]

    def test_alias_cannot_be_sorted_while_another_call_reads_it(self):
        # The container is read after x is borrowed; its last attribute tries an in-place sort of
        # x's memory through an array that a memoryview owns, as another thread could meanwhile.
        x = np.array([[3.0, 1.0], [2.0, 5.0], [1.0, 4.0]])
        alias = np.asarray(memoryview(x)).view(np.float32).T  # columns: the bytes of x's rows
        refused = []

        class Container:
            def __init__(self, grpc):
                self._grpc = grpc

            def __getattr__(self, name):
                if name == "encoded_ref_group":
                    try:
                        nb.sort_along_axis_0_inplace_norq(alias)
                    except BaseException as e:
                        refused.append(str(e))
                return getattr(self._grpc, name)

        grpc = make_grpc([0, 1, 1])
        expected = nb.dense_fold_change_norq(x.copy(), grpc, False, False)
        got = nb.dense_fold_change_norq(x, Container(grpc), False, False)
        assert len(refused) == 1 and refused[0].endswith("AlreadyBorrowed")
        np.testing.assert_array_equal(got, expected)
        nb.sort_along_axis_0_inplace_norq(alias)  # released with the call

    def test_borrows_are_released_after_success_and_failure(self):
        x = np.zeros(3, np.float32)
        with pytest.raises(ValueError):
            nb.add_at_vec_norq(x, np.ones(2, np.float32), uintp([5]))
        nb.add_at_vec_norq(x, np.ones(1, np.float32), uintp([0]))
        with raises_internal("AlreadyBorrowed"):
            nb.add_at_vec_norq(x, x, uintp([0]))
        nb.add_at_vec_norq(x, np.ones(1, np.float32), uintp([0]))
        assert x.tolist() == [2, 0, 0]

    def test_failed_container_read_releases_earlier_borrows(self):
        shared = np.zeros(4, np.uintp)
        broken = types.SimpleNamespace(
            n_selected_groups=1, encoded_groups=shared, counts=shared, indices=shared,
            included_cell_indices=shared,  # no indptr attribute
        )
        with pytest.raises(AttributeError):
            nb.dense_fold_change_norq(np.ones((1, 1)), broken, False, False)
        # The same memory can now be borrowed writable.
        nb.add_at_vec_norq(shared.view(np.float32), np.ones(1, np.float32), uintp([0]))

    @pytest.mark.parametrize("seed", [0, 1])
    def test_hundreds_of_nested_borrows_match_a_model(self, seed):
        # Each level holds a read-only borrow of a random range of one buffer while `value` is
        # converted, and probes writes from there: a write conflicts exactly when it overlaps a
        # held range (or, in add_at_vec, its own source). Ranges share, nest and touch endpoints,
        # and every array is owned by a buffer view of its own.
        rng = np.random.default_rng(seed)
        raw = bytearray(2048 * 4)

        def buf(dtype=np.float32):
            return np.frombuffer(raw, dtype)

        held, wrong, outcomes = [], [], set()

        def some_range():
            if rng.random() < 0.3:  # on a coarse grid, so that ranges often share endpoints
                a, b = sorted(64 * rng.choice(33, 2, replace=False))
                return a, b
            a = int(rng.integers(0, 2048))
            return a, min(2048, a + int(2 ** rng.uniform(0, 11)))  # 1 to 2048 elements

        def overlaps(r, ranges):
            return any(r[0] < e and s < r[1] for s, e in ranges)

        def probe(write, read=None):
            expected = overlaps(write, held) or (read is not None and overlaps(write, [read]))
            try:
                if read is None:
                    nb.sort_along_axis_0_inplace_norq(buf()[slice(*write)].reshape(-1, 1))
                else:
                    nb.add_at_vec_norq(buf()[slice(*write)], buf()[slice(*read)],
                                       np.zeros(read[1] - read[0], np.uintp))
                refused = False
            except BaseException as e:
                if not str(e).endswith("AlreadyBorrowed"):
                    raise
                refused = True
            outcomes.add(refused)
            if refused != expected:
                wrong.append((write, read, list(held)))

        class Hold:
            def __init__(self, depth):
                self.depth = depth

            def __index__(self):
                for _ in range(3):
                    probe(some_range())
                probe(some_range(), some_range())
                if self.depth:
                    descend(self.depth - 1)
                    probe(some_range())  # the deeper borrows are gone again
                return 0

        def descend(depth):
            r = some_range()
            held.append(r)
            try:
                nb.searchsorted_left_norq(buf(np.int32)[slice(*r)], Hold(depth))
            finally:
                held.pop()

        descend(300)
        assert not wrong, wrong[:3]
        assert outcomes == {True, False}
        nb.sort_along_axis_0_inplace_norq(buf().reshape(-1, 1))  # everything was released

    def test_concurrent_calls_on_disjoint_arrays(self):
        errors = []

        def work(seed):
            try:
                x = np.zeros(100, np.float32)
                for _ in range(200):
                    nb.add_at_vec_norq(x, np.ones(100, np.float32), np.arange(100, dtype=np.uintp))
                assert (x == 200).all()
            except BaseException as e:  # pragma: no cover
                errors.append(e)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors


FIRST_CALL_RACE = """
import threading
import numpy as np
import norq_backend as nb

x = np.random.default_rng(0).random((200, 4)).astype(np.float32)
calls = [
    lambda: nb.argsort_norq(x[:, 0]),
    lambda: nb.chunk_and_fortranize_norq(x, 1, 3, None),
    lambda: nb.rank_sum_and_ties_norq(np.sort(x[:50, 1]), np.sort(x[50:, 1])),
    lambda: nb.dense_ovo_kernel_norq(np.sort(x[:50], 0), np.sort(x[50:], 0), True, True, "less"),
]
barrier = threading.Barrier(8)
results = [None] * 8

def first_call(i):
    barrier.wait()
    results[i] = calls[i % 4]()

threads = [threading.Thread(target=first_call, args=(i,)) for i in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
for i, got in enumerate(results):
    want = calls[i % 4]()
    assert all(np.array_equal(g, w) for g, w in zip(np.atleast_1d(got), np.atleast_1d(want)))
print("ok")
"""


def test_threads_racing_their_first_call_agree():
    # In fresh processes, 8 threads make their first call at once, so that they race through the
    # lazy import of NumPy's C API; free-threaded, they really run together.
    runs = [subprocess.Popen([sys.executable, "-c", FIRST_CALL_RACE], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True) for _ in range(4)]
    for run in runs:
        out, err = run.communicate(timeout=120)
        assert run.returncode == 0 and out == "ok\n", err


def test_internal_failure_class_is_base_exception_with_documentation():
    with raises_internal() as info:
        nb.add_at_vec_norq(F32, F32, uintp([0]))
    cls = type(info.value)
    assert cls.__bases__ == (BaseException,)
    assert cls.__module__ == "norq_backend"
    assert "SystemExit" in cls.__doc__ and "BaseException" in cls.__doc__


@pytest.mark.not_under_asan("its allocator ends the process on a failed allocation instead of throwing")
def test_allocation_failure_becomes_internal_failure():
    # A read-only broadcast view claims 2**40 rows; copying them cannot be allocated.
    huge = np.broadcast_to(np.zeros((1, 1), np.float32), (2**40, 1))
    with raises_internal() as info:
        nb.chunk_and_fortranize_norq(huge, 0, 1, None)
    assert "alloc" in str(info.value) or "overflow" in str(info.value)
