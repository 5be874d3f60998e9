import collections
import contextlib
import ctypes

import numpy as np
import pytest

import norq_backend as nb

GroupContainer = collections.namedtuple(
    "GroupContainer",
    [
        "n_selected_groups",
        "encoded_groups",
        "counts",
        "indices",
        "included_cell_indices",
        "indptr",
        "encoded_ref_group",
    ],
)


def uintp(values):
    return np.asarray(values, dtype=np.uintp)


def make_grpc(codes, n_groups=None, ref=-1, n_selected=None, included=None):
    """A container for cells whose group codes are `codes` (one per row, in row order)."""
    codes = np.asarray(codes, dtype=np.uintp)
    if n_groups is None:
        n_groups = int(codes.max()) + 1 if codes.size else 0
    counts = np.bincount(codes.astype(np.int64), minlength=n_groups).astype(np.uintp)
    order = np.argsort(codes, kind="stable").astype(np.uintp)
    indptr = np.concatenate([[0], np.cumsum(counts)]).astype(np.uintp)
    if included is None:
        included = np.arange(codes.size, dtype=np.uintp)
    return GroupContainer(
        n_selected_groups=n_groups if n_selected is None else n_selected,
        encoded_groups=codes,
        counts=counts,
        indices=order,
        included_cell_indices=uintp(included),
        indptr=indptr,
        encoded_ref_group=ref,
    )


@contextlib.contextmanager
def raises_internal(fragment=""):
    """Expects norq_backend.InternalFailure whose text contains `fragment`."""
    with pytest.raises(BaseException) as info:
        yield info
    assert type(info.value).__name__ == "InternalFailure", repr(info.value)
    assert not isinstance(info.value, Exception)
    assert fragment in str(info.value)


def _asan_runtime_loaded():
    """Whether AddressSanitizer's runtime is in this process (the sanitizer build preloads it)."""
    try:
        return hasattr(ctypes.CDLL(None), "__asan_init")
    except (OSError, TypeError):  # no handle on the process itself (Windows)
        return False


ASAN = _asan_runtime_loaded()


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "not_under_asan(reason): skip where AddressSanitizer's runtime is loaded, saying why",
    )


def pytest_collection_modifyitems(config, items):
    if not ASAN:
        return
    for item in items:
        marker = item.get_closest_marker("not_under_asan")
        if marker is not None:
            reason = marker.args[0] if marker.args else marker.kwargs.get("reason", "")
            item.add_marker(pytest.mark.skip(reason=f"under AddressSanitizer: {reason}"))


@pytest.fixture
def rng():
    return np.random.default_rng(12345)


@pytest.fixture(scope="module")
def demo():
    """Sparse log1p data full of ties, four groups, and a few cells without a label."""
    import norq  # the front end's tests only; the backend's need no more than the module

    d = norq.make_demo(600, 60, 4, n_markers=3, seed=7)
    labels = d.labels.astype(object)
    labels[[5, 77, 300]] = None
    return d.X, labels, d.gene_names


__all__ = ["GroupContainer", "make_grpc", "raises_internal", "uintp", "nb"]
