"""User input in, a matrix the backend is exact on out.

Every check of the expression matrix lives here. The backend needs float32/float64 values and,
for sparse input, canonical storage: no duplicate entries, no explicitly stored zeros (they would
be ranked apart from the implicit ones), column indices ascending within each CSR row, int32 or
int64 indices with an ``indptr`` of the same type, and every index inside the matrix. Input that
already is canonical is used as it is, without a copy; anything else is made so here, or refused
with an error that names the problem.
"""
from __future__ import annotations

import dataclasses
import math

import numpy as np
import scipy.sparse as sp

import norq_tally as nt
from norq._pool import map_threads

# Stored values are scanned in blocks of this many elements so that the temporaries of a check
# stay small, and in cache, whatever the size of the matrix.
_SCAN_BLOCK = 1 << 20

_BACKEND_VALUES = (np.dtype(np.float32), np.dtype(np.float64))
_BACKEND_INDICES = (np.dtype(np.int32), np.dtype(np.int64))


def backend_dtype(dtype: np.dtype, what: str = "expression values") -> np.dtype:
    """The float type the backend computes in for values of `dtype`.

    float32 and float64 stay as they are (in native byte order); integers, booleans and float16
    become float32 where that is exact and float64 otherwise.
    """
    dtype = np.dtype(dtype)
    if dtype.kind == "f" and dtype.itemsize in (4, 8):
        return dtype.newbyteorder("=")
    if dtype.kind == "b" or (dtype.kind in "iu" and dtype.itemsize <= 2) or dtype == np.float16:
        return np.dtype(np.float32)
    if dtype.kind in "iuf":
        return np.dtype(np.float64)
    raise TypeError(f"{what} must be numeric (integer or float), got dtype {dtype}")


@dataclasses.dataclass(frozen=True)
class SparseArrays:
    """The four attributes the backend's sparse drivers read, nothing more."""

    data: np.ndarray
    indices: np.ndarray
    indptr: np.ndarray
    shape: tuple[int, int]


class Dense:
    """A dense cells x genes array, read through views of its column ranges."""

    form = "dense"

    def __init__(self, x: np.ndarray):
        self.x = x
        self.n_cells, self.n_genes = x.shape
        self.dtype = backend_dtype(x.dtype)
        self.nnz = None
        # The backend reads aligned float32 and float64 arrays; anything else is converted per
        # chunk.
        self.native = x.dtype in _BACKEND_VALUES and x.flags.aligned
        # Whether every value is finite is learnt chunk by chunk, as they are tested.
        self.finite = None
        self._negative = None

    @property
    def negative(self) -> bool:
        """Whether a sample of the values (see `sample_values`) holds a negative one."""
        if self._negative is None:
            with np.errstate(invalid="ignore"):
                self._negative = bool((sample_values(self) < 0).any())
        return self._negative

    @property
    def itemsize(self) -> int:
        return self.dtype.itemsize

    def nonfinite(self, lb: int, ub: int):
        """Rows and columns of the NaN or infinite values of genes [lb, ub)."""
        rows, cols = np.nonzero(~np.isfinite(self.x[:, lb:ub]))
        return rows, cols + lb

    def columns(self, lb: int, ub: int):
        """(array for the driver, its lower and upper column bound) for genes [lb, ub)."""
        if self.native:
            return self.x, lb, ub
        # Converted per chunk so that integer or float16 input is never copied as a whole.
        return self.x[:, lb:ub].astype(self.dtype), 0, ub - lb


class Csc:
    """A canonical CSC matrix (cells x genes). `finite`: whether every stored value is known
    to be finite (None: not known)."""

    form = "csc"

    def __init__(self, arrays: SparseArrays, finite: bool | None = None,
                 negative: bool | None = None):
        self.a = arrays
        self.finite = finite
        self.negative = negative
        self.n_cells, self.n_genes = arrays.shape
        self.nnz = int(arrays.indptr[-1])
        self.dtype = backend_dtype(arrays.data.dtype)
        self.native = arrays.data.dtype in _BACKEND_VALUES

    @property
    def itemsize(self) -> int:
        return self.dtype.itemsize

    def entries(self, lb: int, ub: int):
        """Row numbers, values and column offsets (within the chunk) of the stored entries of
        genes [lb, ub)."""
        ptr = self.a.indptr[lb : ub + 1]
        s, e = int(ptr[0]), int(ptr[-1])
        cols = np.repeat(np.arange(ub - lb, dtype=np.intp), np.diff(ptr))
        return self.a.indices[s:e], self.a.data[s:e], cols

    def nonfinite(self, lb: int, ub: int):
        ptr = self.a.indptr
        s, e = int(ptr[lb]), int(ptr[ub])
        with np.errstate(invalid="ignore"):
            pos = s + np.flatnonzero(~np.isfinite(self.a.data[s:e]))
        return self.a.indices[pos], np.searchsorted(ptr, pos, side="right") - 1

    def columns(self, lb: int, ub: int):
        if self.native:
            return self.a, lb, ub
        ptr = self.a.indptr[lb : ub + 1]
        s, e = ptr[0], ptr[-1]
        chunk = SparseArrays(self.a.data[s:e].astype(self.dtype), self.a.indices[s:e],
                             ptr - s, (self.n_cells, ub - lb))
        return chunk, 0, ub - lb


class Csr:
    """A canonical CSR matrix (cells x genes); `finite` as for Csc."""

    form = "csr"

    def __init__(self, arrays: SparseArrays, original=None, finite: bool | None = None,
                 negative: bool | None = None):
        self.a = arrays
        self.finite = finite
        self.negative = negative
        self.n_cells, self.n_genes = arrays.shape
        self.nnz = int(arrays.indptr[-1])
        self.dtype = backend_dtype(arrays.data.dtype)
        self.native = arrays.data.dtype in _BACKEND_VALUES
        # Values of another type are converted chunk by chunk after SciPy cuts the chunk out.
        self.original = original
        if not self.native and original is None:
            self.original = sp.csr_matrix((arrays.data, arrays.indices, arrays.indptr),
                                          shape=arrays.shape)

    @property
    def itemsize(self) -> int:
        return self.dtype.itemsize

    def nonfinite(self, lb: int, ub: int):
        a = self.a
        pos = np.flatnonzero(~np.isfinite(a.data))
        pos = pos[(a.indices[pos] >= lb) & (a.indices[pos] < ub)]
        return np.searchsorted(a.indptr, pos, side="right") - 1, a.indices[pos]

    def columns(self, lb: int, ub: int):
        if self.native:
            return self.a, lb, ub
        chunk = self.original[:, lb:ub]
        data = chunk.data.astype(self.dtype)
        indices, indptr = _same_index_dtype(chunk.indices, chunk.indptr)
        return SparseArrays(data, indices, indptr, chunk.shape), 0, ub - lb


class DaskMatrix:
    """A cells x genes Dask array of NumPy blocks or SciPy CSR/CSC blocks, read gene chunk by
    gene chunk over all cells (by the Dask executor; nothing here needs Dask itself)."""

    form = "dask"

    def __init__(self, x, what: str = "data"):
        if x.ndim != 2:
            raise ValueError(f"{what} must be 2-dimensional (cells x genes), got {x.ndim} "
                             f"dimension(s) with shape {x.shape}")
        if any(math.isnan(c) for axis in x.chunks for c in axis):
            raise ValueError(f"{what} is a Dask array of unknown chunk sizes: call "
                             "x.compute_chunk_sizes() first (norq needs the number of cells)")
        self.dtype = backend_dtype(x.dtype, f"the values of {what}")
        meta = getattr(x, "_meta", None)
        if sp.issparse(meta):
            if meta.format not in ("csr", "csc"):
                raise TypeError(
                    f"norq reads Dask arrays of NumPy or SciPy CSR/CSC blocks; the blocks of "
                    f"{what} are {meta.format.upper()} matrices: convert them with "
                    "x.map_blocks(lambda b: b.tocsr())")
            self.sparse = True
        elif isinstance(meta, np.ndarray):
            self.sparse = False
        else:
            kind = type(meta)
            raise TypeError(f"norq reads Dask arrays of NumPy or SciPy CSR/CSC blocks; the "
                            f"blocks of {what} are {kind.__module__}.{kind.__qualname__}")
        self.x = x
        self.what = what
        self.n_cells, self.n_genes = (int(n) for n in x.shape)
        self.nnz = None

    @property
    def itemsize(self) -> int:
        return self.dtype.itemsize


def as_matrix(x, what: str = "data", n_threads: int = 1):
    """Wrap a NumPy array, a SciPy CSR/CSC matrix (or sparse array) or a Dask array of either
    for the engine; `what` names the matrix in error messages. Sparse storage is checked on
    `n_threads` threads.

    Raises TypeError for forms and element types it cannot read and ValueError for malformed
    sparse storage.
    """
    if sp.issparse(x):
        fmt = x.format
        if fmt not in ("csr", "csc"):
            raise TypeError(
                f"norq reads dense arrays and CSR or CSC sparse matrices; {what} is a "
                f"{fmt.upper()} matrix: convert it with .tocsr() or .tocsc()")
        backend_dtype(x.dtype, f"the values of {what}")
        return _canonical_sparse(x, n_threads)
    if _is_dask_array(x):
        return DaskMatrix(x, what)
    if isinstance(x, np.ndarray):
        if x.ndim != 2:
            raise ValueError(f"{what} must be 2-dimensional (cells x genes), got "
                             f"{x.ndim} dimension(s) with shape {x.shape}")
        backend_dtype(x.dtype, f"the values of {what}")
        return Dense(x)
    kinds = "a NumPy array, a SciPy CSR/CSC sparse matrix or a Dask array of either"
    if what == "data":
        kinds = "an AnnData, " + kinds
    raise TypeError(f"{what} must be {kinds}, got {type(x).__module__}.{type(x).__qualname__}")


def _is_dask_array(x) -> bool:
    return type(x).__module__.split(".")[0] == "dask" and hasattr(x, "chunks") \
        and hasattr(x, "to_delayed")


def _same_index_dtype(indices: np.ndarray, indptr: np.ndarray):
    """Index arrays of one type the backend reads: int32 when both fit, else int64."""
    if indices.dtype == indptr.dtype and indices.dtype in _BACKEND_INDICES:
        return indices, indptr
    big = max(int(indptr[-1]) if indptr.size else 0,
              int(indices.max()) + 1 if indices.size else 0)
    dtype = np.int32 if big <= np.iinfo(np.int32).max else np.int64
    return indices.astype(dtype, copy=False), indptr.astype(dtype, copy=False)


def _map(fn, items, n_threads: int) -> list:
    """[fn(*item) for item in items], on up to `n_threads` threads: NumPy and the native checks
    release the GIL in the scans these run."""
    return map_threads(fn, items, n_threads)


def _canonical_sparse(x, n_threads: int = 1):
    csr = x.format == "csr"
    kind = "CSR" if csr else "CSC"
    n_major, n_minor = x.shape if csr else x.shape[::-1]
    major, minor = ("row", "column") if csr else ("column", "row")
    data, indices, indptr = x.data, x.indices, x.indptr

    for name, arr in (("indices", indices), ("indptr", indptr)):
        if arr.ndim != 1 or arr.dtype.kind not in "iu":
            raise ValueError(f"malformed {kind} matrix: {name} must be a 1-dimensional integer "
                             f"array, got dtype {arr.dtype} with shape {arr.shape}")
    if data.ndim != 1:
        raise ValueError(f"malformed {kind} matrix: data must be 1-dimensional, got shape "
                         f"{data.shape}")
    if indptr.size != n_major + 1:
        raise ValueError(f"malformed {kind} matrix: indptr has {indptr.size} entries for "
                         f"{n_major} {major}s (expected {n_major + 1})")
    if indptr[0] != 0:
        raise ValueError(f"malformed {kind} matrix: indptr starts at {indptr[0]}, not 0")
    steps = np.diff(indptr)
    if steps.size and steps.min() < 0:
        bad = int(np.argmax(steps < 0))
        raise ValueError(f"malformed {kind} matrix: indptr decreases at {major} {bad}")
    nnz = int(indptr[-1])
    if nnz > min(indices.size, data.size):
        raise ValueError(f"malformed {kind} matrix: indptr ends at {nnz} but only "
                         f"{min(indices.size, data.size)} entries are stored")

    blocks = [(s, min(s + _SCAN_BLOCK, nnz)) for s in range(0, nnz, _SCAN_BLOCK)]
    same_types = indices.dtype == indptr.dtype and indices.dtype in _BACKEND_INDICES
    flags = None
    if indices.dtype == indptr.dtype and _readable(_BACKEND_INDICES, indices, indptr):
        # Blocks of whole lines, each checked in one pass without the GIL, and its values
        # looked at in the same task (zeros to drop, NaN or infinities to refuse): one pool of
        # threads for both.
        cuts = np.searchsorted(indptr, np.arange(_SCAN_BLOCK, nnz, _SCAN_BLOCK,
                                                 dtype=indptr.dtype))
        bounds = np.unique(np.concatenate([[0], cuts, [n_major]])).tolist()

        def check(a, b):
            s, e = int(indptr[a]), int(indptr[b])
            return nt.check_lines(indptr[a : b + 1], indices[s:e], n_minor), \
                _value_flags(data[s:e])

        checks = _map(check, list(zip(bounds[:-1], bounds[1:])), n_threads)
        sorted_unique = all(ascending for (ascending, _), _ in checks)
        inside = all(within for (_, within), _ in checks)
        flags = 0
        for _, f in checks:
            flags |= f
    else:
        sorted_unique = all(_map(lambda s, e: _strictly_increasing_within_lines(
            indices, indptr, s, e), blocks, n_threads))
        # Where every line ascends, its first and last entries bound it; otherwise every entry
        # is looked at below.
        lines = [(a, min(a + _SCAN_BLOCK, n_major)) for a in range(0, n_major, _SCAN_BLOCK)]
        inside = sorted_unique and all(_map(lambda a, b: _line_ends_within(
            indices, indptr, steps, a, b, n_minor), lines, n_threads))
    if not inside:
        # Names the first bad index (or finds none, where lines that do not ascend hid the
        # bounds from the line ends).
        for s, e in blocks:
            lo, hi = indices[s:e].min(), indices[s:e].max()
            if lo < 0 or hi >= n_minor:
                bad = lo if lo < 0 else hi
                raise ValueError(f"malformed {kind} matrix: {minor} index {bad} outside the "
                                 f"{n_minor} {minor}s of the matrix")

    if sorted_unique and same_types and flags is None:
        flags = 0
        for f in _map(lambda s, e: _value_flags(data[s:e]), blocks, n_threads):
            flags |= f
    finite = None if flags is None else not flags & NONFINITE
    negative = None if flags is None else bool(flags & NEGATIVE)
    if sorted_unique and same_types and not flags & ZERO:
        # Views only: storage beyond indptr[-1] is simply not looked at. The backend reads
        # aligned arrays only, so an array at an odd address (rare) is copied.
        arrays = SparseArrays(*(np.require(a, requirements="A")
                                for a in (data[:nnz], indices[:nnz], indptr)), x.shape)
        return Csr(arrays, original=x, finite=finite, negative=negative) if csr else \
            Csc(arrays, finite=finite, negative=negative)

    # One canonical copy; the caller's matrix is left as it was.
    if sorted_unique and same_types:
        # Only stored zeros to drop: no need to sort. Each line start moves back by the number
        # of zeros stored before it.
        keep = data[:nnz] != 0
        zeros = np.flatnonzero(~keep)
        new_ptr = (indptr - np.searchsorted(zeros, indptr)).astype(indptr.dtype)
        arrays = SparseArrays(data[:nnz][keep], indices[:nnz][keep], new_ptr, x.shape)
    else:
        # SciPy sorts and sums duplicates; zeros (stored, or sums that cancel) are dropped.
        # Sums of duplicates may overflow or cancel, so what the values hold is learnt anew.
        finite = negative = None
        cls = sp.csr_matrix if csr else sp.csc_matrix
        y = cls((data[:nnz].copy(), indices[:nnz].copy(), indptr.copy()), shape=x.shape)
        y.has_canonical_format = False
        y.has_sorted_indices = False
        y.sum_duplicates()
        y.eliminate_zeros()
        ind, ptr = _same_index_dtype(y.indices, y.indptr)
        arrays = SparseArrays(y.data, ind, ptr, x.shape)
    return Csr(arrays, finite=finite, negative=negative) if csr else \
        Csc(arrays, finite=finite, negative=negative)


def _readable(dtypes, *arrays) -> bool:
    """Whether the native checks read these arrays as they are: of one of `dtypes` (in native
    byte order), contiguous and aligned."""
    return all(a.dtype in dtypes and a.flags.c_contiguous and a.flags.aligned for a in arrays)


# Bits of what stored values hold (norq_tally.value_flags).
ZERO, NONFINITE, NEGATIVE = 1, 2, 4


def _value_flags(values: np.ndarray) -> int:
    if _readable(_BACKEND_VALUES, values):
        return nt.value_flags(values)
    with np.errstate(invalid="ignore"):
        return (ZERO if (values == 0).any() else 0) | \
            (NONFINITE if not np.isfinite(values).all() else 0) | \
            (NEGATIVE if (values < 0).any() else 0)


def _strictly_increasing_within_lines(indices, indptr, s, e) -> bool:
    """Whether the minor indices of entries [s, e) ascend strictly within each major line."""
    lo = max(s - 1, 0)
    # drops[p - lo - 1]: whether entry p does not come after entry p - 1.
    drops = indices[lo + 1 : e] <= indices[lo : e - 1]
    # A drop is allowed only where a new line starts. (Bounds of indptr's own type: any other
    # would have all of indptr converted for every search.)
    lo_, e_ = indptr.dtype.type(lo), indptr.dtype.type(e)
    starts = indptr[np.searchsorted(indptr, lo_, "right") : np.searchsorted(indptr, e_, "left")]
    drops[starts - (lo + 1)] = False
    return not drops.any()


def _line_ends_within(indices, indptr, steps, a: int, b: int, n_minor: int) -> bool:
    """Whether the first and last entries of every non-empty line of lines [a, b) lie in
    [0, n_minor)."""
    full = steps[a:b] > 0
    if not full.any():
        return True
    first = indices[indptr[a:b][full]]
    last = indices[indptr[a + 1 : b + 1][full] - 1]
    return not (first.min() < 0 or last.max() >= n_minor)


# -- what the values look like -----------------------------------------------------------------

# Values looked at to tell raw counts or scaled data from log1p expression: a sample, never a
# pass over the matrix.
_SAMPLE = 1 << 14


def sample_values(matrix) -> np.ndarray:
    """Up to about _SAMPLE values spread over an in-memory matrix: stored values of a sparse
    one, whole rows of a dense one."""
    if matrix.form == "dense":
        x = matrix.x
        if x.size == 0:
            return np.zeros(0)
        k = min(matrix.n_cells, max(1, -(-_SAMPLE // max(matrix.n_genes, 1))))
        rows = np.unique(np.linspace(0, matrix.n_cells - 1, k).astype(np.intp))
        return np.asarray(x[rows]).ravel()
    data = matrix.a.data
    return np.asarray(data[:: max(1, data.size // _SAMPLE)])


def value_warnings(sample: np.ndarray, what: str, negative: bool | None = None) -> list[str]:
    """What to warn of when values meant to be log1p expression look otherwise: raw counts
    (every sampled non-zero value a non-negative integer) or scaled data (negative values;
    `negative` says whether the matrix holds any where that is known from its checks)."""
    sample = np.asarray(sample)
    if sample.dtype.kind not in "biuf":
        return []
    with np.errstate(invalid="ignore"):
        values = sample[(sample != 0) & np.isfinite(sample)] if sample.dtype.kind == "f" \
            else sample[sample != 0]
    if negative is None:
        negative = bool((values < 0).any())
    out = []
    if negative:
        out.append(
            f"{what} holds negative values, as scaled data do, but is_log1p=True reads the "
            "values as log1p-transformed expression: for such data the log2 fold changes and "
            "pct_group/pct_reference (fractions of non-zero values) mean nothing. Test the "
            "log-normalised values (layer=, or use_raw=True), or pass is_log1p=False")
    elif values.size and (values.dtype.kind in "biu" or (values == np.round(values)).all()):
        out.append(
            f"{what} looks like raw counts (every sampled value is a non-negative integer), but "
            "is_log1p=True reads the values as log1p-transformed expression, so the log2 fold "
            "changes will be wrong. Test log-normalised values (scanpy.pp.normalize_total, "
            "then scanpy.pp.log1p; or select them with layer= or use_raw=True), or pass "
            "is_log1p=False")
    return out
