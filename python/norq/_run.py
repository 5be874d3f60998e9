"""The engine: one gene chunk in, its statistics out, through the backend's drivers (this is
their only caller). Where chunks run is an executor's business: a thread pool (_local) or Dask
tasks (_dask)."""
from __future__ import annotations

import dataclasses

import numpy as np

import norq_backend as nb
import norq_tally as nt
from norq._groups import Design
from norq._inputs import NONFINITE
from norq._pool import map_threads

# The most memory that split_rows' table of row spans takes beyond an eighth of the matrix's
# column numbers.
_SPLITS_BYTES = 64 << 20

_DRIVERS = {
    ("dense", False): nb.dense_ovr_over_contiguous_col_chunk_norq,
    ("dense", True): nb.dense_ovo_over_contiguous_col_chunk_norq,
    ("csc", False): nb.csc_ovr_mwu_kernel_over_contiguous_col_chunk_norq,
    ("csc", True): nb.csc_ovo_mwu_kernel_over_contiguous_col_chunk_norq,
    ("csr", False): nb.csr_ovr_mwu_kernel_over_contiguous_col_chunk_norq,
    ("csr", True): nb.csr_ovo_mwu_kernel_over_contiguous_col_chunk_norq,
}


@dataclasses.dataclass(frozen=True)
class Options:
    is_log1p: bool
    use_continuity: bool
    tie_correct: bool
    exp_post_agg: bool
    alternative: str
    count_nonzero: bool = True
    # log1p values of another base than e (scanpy's log1p(base=...)): expm1 then applies to
    # the values times this, ln(base).
    log1p_scale: float = 1.0


@dataclasses.dataclass
class Results:
    """Per tested group (rows) and gene (columns)."""

    U: np.ndarray
    z: np.ndarray
    pvalue: np.ndarray
    fold_change: np.ndarray        # linear-scale ratio of the group's mean to the comparison's
    nonzero: np.ndarray | None     # cells with a non-zero value, per code (all codes)

    @classmethod
    def empty(cls, design: Design, options: Options, n_genes: int) -> "Results":
        S = design.tested.size
        return cls(U=np.empty((S, n_genes)), z=np.empty((S, n_genes)),
                   pvalue=np.empty((S, n_genes)), fold_change=np.empty((S, n_genes)),
                   nonzero=np.zeros((design.n_codes, n_genes), dtype=np.int64)
                   if options.count_nonzero else None)

    def settle_continuity(self, design: Design, options: Options) -> None:
        """Where U lies within the continuity correction of its mean, the two-sided test has
        nothing to correct towards: z = 0 and p = 1, as SciPy's and R's tests give (the
        backend counts a zero difference as positive and moves U half a unit away)."""
        if not (options.use_continuity and options.alternative == "two-sided"):
            return
        n_tgt = design.counts[design.tested].astype(np.float64)
        n_ref = (design.counts[design.ref_code] if design.ref_code is not None
                 else design.n_compared - n_tgt)
        mu = n_tgt * n_ref / 2
        on_mean = np.abs(self.U - mu[:, None]) < 0.5
        self.z[on_mean] = 0.0
        self.pvalue[on_mean] = 1.0

    def put(self, lb: int, ub: int, chunk) -> None:
        """Store what `Engine.test_chunk` returned for genes [lb, ub)."""
        self.U[:, lb:ub], self.z[:, lb:ub], self.pvalue[:, lb:ub], \
            self.fold_change[:, lb:ub] = chunk[:4]
        if self.nonzero is not None:
            self.nonzero[:, lb:ub] = chunk[4]


def _internal(e: BaseException) -> bool:
    return type(e).__name__ == "InternalFailure"


def _backend_failure(e: BaseException, lb: int, ub: int) -> Exception:
    """What an internal failure of the backend on genes [lb, ub) becomes for the user."""
    if "memory allocation failed" in str(e):
        return MemoryError(f"memory allocation failed testing genes {lb}..{ub - 1}")
    return RuntimeError(f"internal error of norq's engine on genes {lb}..{ub - 1} (please "
                        f"report it): {e}")


class Engine:
    """Runs one design over one matrix.

    Beside each test it counts, per group and gene, the cells with a non-zero value. The dense
    drivers' fold changes are exact: they sum float64 values in row order. So are the sparse
    one-versus-rest drivers' for float32 values with expm1 applied to the means. Otherwise the
    sparse drivers sum in the data's own float type (against a reference; this drifts for large
    groups of float32 values), round float64 values to float32, or apply expm1 in single
    precision, so the group sums are gathered here in float64, in row order as the dense
    drivers add them, and turned into fold changes by the backend's
    `fold_change_from_summed_expr`: dense, CSC and CSR input give the same fold changes, for
    any number of threads.
    """

    def __init__(self, matrix, design: Design, options: Options):
        self.matrix = matrix
        self.design = design
        self.options = options
        self.driver = _DRIVERS[(matrix.form, design.ref_code is not None)]
        self.transform = options.is_log1p and not options.exp_post_agg
        # The backend's expm1 is of natural logarithms: other bases take the sums gathered here.
        self.scale = options.log1p_scale if options.is_log1p else 1.0
        self.own_sums = self.scale != 1.0 or matrix.form != "dense" and (
            design.ref_code is not None or self.transform or matrix.itemsize > 4)
        # Per-code tables carry a spare last row for the cells outside the comparison.
        self.n_rows = design.n_codes + 1
        # The narrowest type that holds every code: the lookup of one code per cell then stays
        # in cache (a byte per cell for up to 255 groups).
        self.code = np.asarray(design.cell_code, dtype=np.min_scalar_type(self.n_rows - 1))
        self.counting = options.count_nonzero
        # A NaN or an infinity in a compared dense cell shows in the fold changes: every
        # compared cell enters the mean of each tested group or of its comparison, which then
        # makes the fold change non-finite or not positive. Only expm1, which takes -inf to -1,
        # can hide one, per cell or beside a negative mean; there the values are looked at as
        # they are counted (or in a pass of their own).
        self.dense_look = matrix.form == "dense" and options.is_log1p and (
            self.transform or matrix.negative is not False)

    # -- statistics gathered beside the test ------------------------------------------------

    def chunk_stats(self, lb: int, ub: int, gene_names):
        """(per-code sums or None, per-code non-zero counts or None) of genes [lb, ub), each
        (codes + 1) x width, for dense and CSC input. Dense values are looked at for NaN and
        infinities in the same pass."""
        m, w = self.matrix, ub - lb
        counts = np.zeros((self.n_rows, w), dtype=np.int64) if self.counting else None
        sums = np.zeros((self.n_rows, w)) if self.own_sums else None
        if m.form == "csc":
            if counts is not None or sums is not None:
                ptr = m.a.indptr[lb : ub + 1]
                s, e = int(ptr[0]), int(ptr[-1])
                nt.by_columns(ptr, m.a.indices[s:e], self._values(m.a.data[s:e], sums),
                              self.code, counts, sums, self.transform)
            return sums, counts
        if m.form == "csr":
            if counts is None and sums is None:
                return sums, counts
            if m.native:
                starts, ends = self.row_spans(lb, ub)
                nt.by_row_spans(starts, ends, m.a.indices, None if sums is None else m.a.data,
                                self.code, lb, counts, sums, self.transform,
                                self.scale if self.transform else 1.0)
            else:
                # Values of other types: the chunk SciPy cuts out, converted, as the test gets it.
                x, _, _ = m.columns(lb, ub)
                nt.by_rows(x.indptr, x.indices, self._values(x.data, sums), self.code, counts,
                           sums, self.transform)
            return sums, counts
        if counts is not None or self.dense_look:
            x, a, b = m.columns(lb, ub)
            if nt.dense_counts(x[:, a:b], self.code, counts, self.dense_look) & NONFINITE:
                self.refuse_nonfinite(lb, ub, gene_names)
        if sums is not None:
            x, a, b = m.columns(lb, ub)
            values = self._values(np.asarray(x[:, a:b], dtype=np.float64), sums)
            if self.transform:
                values = np.expm1(values)
            sums[...] = self._one_hot() @ values
        return sums, counts

    def split_rows(self, chunks, n_threads: int = 1) -> None:
        """Find, in one pass over a CSR matrix, where each row's entries of each gene chunk
        [lb, ub) of `chunks` begin and end, for row_spans: each chunk's tallies then read its
        own entries alone, where a search in every row would wait on a cache miss at each
        step. Where a table of them would be large (many narrow chunks), each chunk finds its
        own when it needs them instead."""
        a, n = self.matrix.a, self.matrix.n_cells
        bounds = self._bounds(chunks)
        if bounds.size * n * a.indptr.itemsize > max(_SPLITS_BYTES, a.indices.nbytes // 8):
            return
        self._spans = self._split(chunks, bounds, n_threads)

    def row_spans(self, lb: int, ub: int):
        """(starts, ends): where each row of a CSR matrix holds its entries of genes [lb, ub)."""
        spans = getattr(self, "_spans", None)
        if spans is not None and (lb, ub) in spans:
            return spans[lb, ub]
        return self._split([(lb, ub)], self._bounds([(lb, ub)]), 1)[lb, ub]

    def _bounds(self, chunks) -> np.ndarray:
        return np.array(sorted({x for c in chunks for x in c} - {0, self.matrix.n_genes}),
                        dtype=np.int64)

    def _split(self, chunks, bounds: np.ndarray, n_threads: int) -> dict:
        a, n, n_genes = self.matrix.a, self.matrix.n_cells, self.matrix.n_genes
        out = np.empty((bounds.size, n), dtype=a.indptr.dtype)

        def split(r0, r1):
            s, e = int(a.indptr[r0]), int(a.indptr[r1])
            nt.split_rows(a.indptr[r0 : r1 + 1], a.indices[s:e], bounds, out, r0)

        if bounds.size:
            step = max(1, -(-n // (4 * n_threads)))
            map_threads(split, [(r0, min(r0 + step, n)) for r0 in range(0, n, step)], n_threads)
        at = {int(x): row for x, row in zip(bounds, out)}
        at[0] = a.indptr[:-1]
        return {(lb, ub): (at[lb], a.indptr[1:] if ub == n_genes else at[ub])
                for lb, ub in chunks}

    def _one_hot(self):
        """A sparse (codes + 1) x cells matrix with a one where a cell has a code: its product
        with a dense chunk sums each code's cells."""
        if getattr(self, "_hot", None) is None:
            import scipy.sparse as sp

            n = self.code.size
            self._hot = sp.csr_matrix((np.ones(n), (self.code.astype(np.intp), np.arange(n))),
                                      shape=(self.n_rows, n))
        return self._hot

    def _values(self, data: np.ndarray, sums):
        """Stored values as the tallies read them: none for counts alone (the matrix stores no
        zeros, so every entry counts); float32 and float64 as they are; any other type as
        float64 (expm1, where asked, is applied in float64 by the tallies). Log1p values of
        another base are scaled to natural ones first, for expm1 per cell."""
        if sums is None:
            return None
        if self.transform and self.scale != 1.0:
            return data.astype(np.float64) * self.scale
        return data if data.dtype in (np.float32, np.float64) else data.astype(np.float64)

    def check_stored_values(self, gene_names) -> None:
        """Refuse NaN or infinite stored values in compared cells of a sparse matrix, unless
        the checks of its storage already found every value finite."""
        if self.matrix.form != "dense" and self.matrix.finite is not True:
            self.refuse_nonfinite(0, self.matrix.n_genes, gene_names)

    def refuse_nonfinite(self, lb: int, ub: int, gene_names) -> None:
        """Raise the ValueError that names the first gene of [lb, ub) with a NaN or infinite
        value in a compared cell, if there is one."""
        rows, cols = self.matrix.nonfinite(lb, ub)
        compared = self.design.cell_code[rows] < self.design.n_codes
        if compared.any():
            gene = gene_names[int(cols[compared].min())]
            raise ValueError(f"expression values must be finite: gene {gene!r} has NaN or "
                             "infinite values")

    # -- one chunk --------------------------------------------------------------------------

    def test_chunk(self, lb: int, ub: int, stats, gene_names):
        """Test genes [lb, ub); `stats` are their (sums, counts), or None to gather them.
        Returns U, z, p, fold changes (tested groups x genes) and the counts (codes x genes)."""
        if stats is None:
            stats = self.chunk_stats(lb, ub, gene_names)
        sums, counts = stats
        F = None
        if sums is not None:
            # Before the test: a NaN is named here rather than ranked.
            F = self.fold_changes(sums, lb, ub, gene_names)
        U, Z, P, F_backend = self.drive(lb, ub, gene_names, own_sums=sums is not None)
        return U, Z, P, F_backend if F is None else F, \
            None if counts is None else counts[: self.design.n_codes]

    def drive(self, lb: int, ub: int, gene_names, own_sums: bool):
        """The driver's U, z, p and, unless `own_sums`, fold changes (else None) of genes
        [lb, ub) for the tested groups."""
        x, a, b = self.matrix.columns(lb, ub)
        o = self.options
        try:
            P, U, Z, F = self.driver(x, a, b, self.design.container, o.is_log1p,
                                     o.use_continuity, o.tie_correct, o.exp_post_agg,
                                     o.alternative)
        except BaseException as e:
            if not _internal(e):
                raise
            if "memory allocation failed" not in str(e):
                self.refuse_nonfinite(lb, ub, gene_names)
            raise _backend_failure(e, lb, ub) from None
        t = self.design.tested
        if own_sums:
            return U[t], Z[t], P[t], None
        F = F[t]
        if not np.isfinite(F).all() or (self.matrix.form == "dense" and not self.dense_look
                                         and not (F > 0).all()):
            # The backend's sums carry any NaN or infinity of the compared cells into F.
            self.refuse_nonfinite(lb, ub, gene_names)
        return U[t], Z[t], P[t], F

    def check_sums(self, sums, lb: int, ub: int, gene_names) -> None:
        """Raise the ValueError of `refuse_nonfinite` if genes [lb, ub), whose per-code sums
        are `sums`, hold a NaN or infinite value in a compared cell."""
        if not np.isfinite(sums[: self.design.n_codes]).all():
            self.refuse_nonfinite(lb, ub, gene_names)

    def fold_changes(self, sums, lb: int, ub: int, gene_names):
        """Fold changes of the tested groups from the per-code sums of genes [lb, ub)."""
        self.check_sums(sums, lb, ub, gene_names)
        o = self.options
        sums = sums[: self.design.n_codes]
        if o.is_log1p and o.exp_post_agg and self.scale != 1.0:
            sums = sums * self.scale           # the means, then, in natural logarithms
        try:
            F = nb.fold_change_from_summed_expr_norq(
                np.ascontiguousarray(sums), self.design.container,
                o.is_log1p and o.exp_post_agg)
        except BaseException as e:
            if not _internal(e):
                raise
            raise _backend_failure(e, lb, ub) from None
        return F[self.design.tested]


OUT_OF_MEMORY = "norq ran out of memory"


def out_of_memory(e: MemoryError, doing: str = "") -> MemoryError:
    """The one MemoryError a user sees: what ran out, and what to lower."""
    if str(e).startswith(OUT_OF_MEMORY):
        return e
    doing = f" {doing}" if doing else ""
    detail = f" ({e})" if str(e) else ""
    return MemoryError(f"{OUT_OF_MEMORY}{doing}{detail}: lower n_threads or chunk_size "
                       "(--threads, --chunk-size), or free memory")
