"""Per-group result arrays in: adjusted p-values, effect sizes, the selection of rows, a tidy
DataFrame and scanpy's ``uns`` layout out."""
from __future__ import annotations

import dataclasses

import numpy as np
import pandas as pd

from norq._groups import Design
from norq._run import Results

COLUMNS = ["group", "gene", "U", "auroc", "z", "pvalue", "pvalue_adj", "log2_fold_change",
           "pct_group", "pct_reference"]
CORR_METHODS = ("benjamini-hochberg", "bonferroni")
DIRECTIONS = ("up", "down", "both")


def stable_argsort_rows(keys: np.ndarray) -> np.ndarray:
    """np.argsort(keys, axis=1, kind="stable") of a 2-D float64 array, faster.

    Each key becomes an unsigned integer in the same order (-0.0 and 0.0 alike, NaN last) whose
    lowest bits are replaced by the key's column, and NumPy sorts those integers, far faster
    than it sorts indices by floats. Equal keys then come out in column order, as in a stable
    sort. Rows where two different keys agree above the replaced bits and came out in the wrong
    order are sorted again the plain way.
    """
    n_rows, n = keys.shape
    if n < 2 or n > 2**24:
        return np.argsort(keys, axis=1, kind="stable")
    low = np.uint64(int(n - 1).bit_length())
    top = np.uint64(1) << np.uint64(63)
    columns = np.arange(n, dtype=np.uint64)
    order = np.empty(keys.shape, dtype=np.intp)
    # Blocks of rows small enough for the temporaries to stay in cache.
    step = max(1, 2**17 // n)
    for r0 in range(0, n_rows, step):
        k = keys[r0 : r0 + step]
        full = (k + 0.0).view(np.uint64)             # + 0.0 turns -0.0 into 0.0
        flip = full >> np.uint64(63)                  # negative keys: every bit flipped,
        np.negative(flip, out=flip)                   # others: the sign bit set
        flip |= top
        full ^= flip
        full[np.isnan(k)] = np.iinfo(np.uint64).max
        packed = full >> low
        packed <<= low
        packed |= columns
        packed.sort(axis=1)
        block = order[r0 : r0 + step]
        block[...] = packed & ((np.uint64(1) << low) - np.uint64(1))
        # Only neighbours that agree above the column bits can be out of order.
        packed >>= low
        rows, at = np.nonzero(packed[:, 1:] == packed[:, :-1])
        if rows.size:
            wrong = full[rows, block[rows, at]] > full[rows, block[rows, at + 1]]
            for r in np.unique(rows[wrong]):
                block[r] = np.argsort(k[r], kind="stable")
    return order


def flat_positions(order: np.ndarray) -> np.ndarray:
    """The positions, in the flattened array, of each row's entries taken in `order`: np.take on
    these is several times faster than take_along_axis."""
    n_rows, n = order.shape
    return (order + (np.arange(n_rows) * n)[:, None]).ravel()


def benjamini_hochberg(p: np.ndarray) -> np.ndarray:
    """Benjamini-Hochberg adjusted p-values along the last axis (missing p-values count as 1)."""
    shape = p.shape
    n = shape[-1]
    if n == 0:
        return np.where(np.isnan(p), 1.0, p)
    p = np.where(np.isnan(p), 1.0, p).reshape(-1, n)
    flat = flat_positions(stable_argsort_rows(p))
    ranked = np.take(p, flat, mode="clip").reshape(p.shape) / (np.arange(1, n + 1) / n)
    ranked = np.minimum.accumulate(ranked[:, ::-1], axis=1)[:, ::-1]
    np.minimum(ranked, 1.0, out=ranked)
    out = np.empty(p.size)
    out[flat] = ranked.ravel()
    return out.reshape(shape)


def bonferroni(p: np.ndarray) -> np.ndarray:
    """Bonferroni adjusted p-values along the last axis: p times the number of tests, at most 1
    (as scanpy forms them)."""
    return np.minimum(p * p.shape[-1], 1.0)


def adjust(p: np.ndarray, corr_method: str) -> np.ndarray:
    if corr_method == "benjamini-hochberg":
        return benjamini_hochberg(p)
    if corr_method == "bonferroni":
        return bonferroni(p)
    raise ValueError(f"corr_method must be 'benjamini-hochberg' or 'bonferroni', got "
                     f"{corr_method!r}")


@dataclasses.dataclass(frozen=True)
class Selection:
    """Which rows of each group the table keeps, after the tests and the adjustment.

    Rows are ranked by z (highest first), by -z with ``direction="down"``, or by |z| with
    ``rankby_abs``; the filters drop rows, then ``n_top`` keeps the best of those left.
    """

    n_top: int | None = None
    rankby_abs: bool = False
    direction: str = "both"
    max_pvalue_adj: float | None = None
    min_abs_log2_fold_change: float | None = None
    min_pct_group: float | None = None

    @property
    def filters(self) -> bool:
        return self.direction != "both" or self.max_pvalue_adj is not None or \
            self.min_abs_log2_fold_change is not None or self.min_pct_group is not None


class Table:
    """Everything reported per tested group and gene, each (groups x genes)."""

    def __init__(self, res: Results, design: Design, gene_names: np.ndarray,
                 corr_method: str = "benjamini-hochberg", index_name=None):
        self.design = design
        self.gene_names = gene_names
        self.index_name = index_name      # of the var_names the genes came from
        self.U, self.z, self.pvalue = res.U, res.z, res.pvalue
        self.pvalue_adj = adjust(res.pvalue, corr_method)
        t = design.tested
        n_group = design.counts[t].astype(np.float64)
        n_other = (design.counts[design.ref_code] if design.ref_code is not None
                   else design.n_compared - n_group)
        with np.errstate(divide="ignore", invalid="ignore"):
            self.auroc = res.U / (n_group * n_other)[:, None]
            self.log2_fold_change = np.log2(res.fold_change)
            if res.nonzero is not None:
                self._fractions(res.nonzero)
        self.columns = COLUMNS if res.nonzero is not None else COLUMNS[:-2]
        self._orders: dict = {}

    def _fractions(self, nonzero: np.ndarray) -> None:
        """Fractions of cells with a non-zero value: per code, per tested group and in its
        comparison."""
        d = self.design
        self.pct_code = nonzero / d.counts.astype(np.float64)[:, None]
        t = d.tested
        self.pct_group = self.pct_code[t]
        if d.ref_code is None:
            rest_n = d.n_compared - d.counts[t]
            rest_nonzero = nonzero.sum(axis=0)[None, :] - nonzero[t]
            self.pct_reference = rest_nonzero / rest_n[:, None]
        else:
            self.pct_reference = np.broadcast_to(self.pct_code[d.ref_code],
                                                 self.pct_group.shape)

    # -- ranking and selection ----------------------------------------------------------------

    def order(self, rankby_abs: bool = False, ascending: bool = False) -> np.ndarray:
        """Each group's genes by z, highest first (lowest first with `ascending`; by |z| with
        `rankby_abs`); ties keep gene order, NaN goes last."""
        key = (rankby_abs, ascending and not rankby_abs)
        if key not in self._orders:
            by = -np.abs(self.z) if rankby_abs else self.z if ascending else -self.z
            self._orders[key] = stable_argsort_rows(by)
        return self._orders[key]

    def _passing(self, sel: Selection) -> np.ndarray | None:
        """Which rows pass the selection's filters (None: every row)."""
        if not sel.filters:
            return None
        keep = np.ones(self.z.shape, dtype=bool)
        with np.errstate(invalid="ignore"):
            if sel.direction == "up":
                keep &= self.log2_fold_change > 0
            elif sel.direction == "down":
                keep &= self.log2_fold_change < 0
            if sel.max_pvalue_adj is not None:
                keep &= self.pvalue_adj <= sel.max_pvalue_adj
            if sel.min_abs_log2_fold_change is not None:
                keep &= np.abs(self.log2_fold_change) >= sel.min_abs_log2_fold_change
            if sel.min_pct_group is not None:
                keep &= self.pct_group >= sel.min_pct_group
        return keep

    def kept(self, sel: Selection) -> tuple[np.ndarray, np.ndarray]:
        """(rows kept per group, flat positions of the kept rows in (groups x genes) order):
        each group's kept genes in rank order, groups one after the other."""
        n_groups, n_genes = self.z.shape
        order = self.order(sel.rankby_abs, sel.direction == "down")
        flat = flat_positions(order)
        passing = self._passing(sel)
        if passing is None and (sel.n_top is None or sel.n_top >= n_genes):
            return np.full(n_groups, n_genes, dtype=np.int64), flat
        keep = np.ones(order.shape, dtype=bool) if passing is None else \
            np.take(passing.ravel(), flat, mode="clip").reshape(order.shape)
        if sel.n_top is not None:
            keep &= np.cumsum(keep, axis=1) <= sel.n_top
        return keep.sum(axis=1), flat[keep.ravel()]

    # -- outputs --------------------------------------------------------------------------------

    def frame(self, sel: Selection | None = None) -> pd.DataFrame:
        """The tidy table of the selected rows: one row per group and gene kept."""
        counts, flat = self.kept(sel or Selection())
        n_genes = self.z.shape[1]
        numeric = self.columns[2:]
        # The numeric columns are written straight into the one float64 block the frame keeps
        # (as its transpose), so building the frame copies none of them again.
        block = np.empty((len(numeric), flat.size))
        for row, name in zip(block, numeric):
            a = getattr(self, name)
            if a.ndim == 2 and a.strides[0] == 0 and a.shape[0] > 0:
                # One row for every group (the reference's fractions).
                np.take(a[0], flat % max(n_genes, 1), out=row, mode="clip")
            else:
                # mode="clip": the positions are in range, and with out= the default mode
                # buffers.
                np.take(np.ascontiguousarray(a).ravel(), flat, out=row, mode="clip")
        df = pd.DataFrame(block.T, columns=numeric, copy=False)
        df.insert(0, "group", pd.Categorical.from_codes(
            np.repeat(np.arange(counts.size), counts), categories=self.design.names))
        df.insert(1, "gene", self.gene_names[flat % max(n_genes, 1)])
        return df

    def uns(self, params: dict, n_genes: int | None = None, rankby_abs: bool = False) -> dict:
        """The results as scanpy's ``rank_genes_groups`` stores them in ``adata.uns``: each
        group's top `n_genes` genes (all by default) by z, or by |z| with `rankby_abs`."""
        names = self.design.names
        order = self.order(rankby_abs)
        n = order.shape[1]
        k = n if n_genes is None else min(n_genes, n)
        order = order[:, :k]
        flat = (order + (np.arange(order.shape[0]) * n)[:, None]).ravel()

        def rec(name: str, dtype) -> np.recarray:
            a = getattr(self, name)
            values = np.take(np.ascontiguousarray(a).ravel(), flat, mode="clip").reshape(
                order.shape)
            return np.rec.fromarrays(list(values), dtype=[(n, dtype) for n in names])

        out: dict = {"params": params}
        if len(self.columns) == len(COLUMNS):
            genes = pd.Index(self.gene_names, name=self.index_name)
            d = self.design
            pts = pd.DataFrame(self.pct_group.T, index=genes, columns=names)
            if d.reference is not None:
                pts[d.reference] = self.pct_code[d.ref_code]
                pts = pts[d.pts_columns] if d.pts_columns is not None else pts
                out["pts"] = pts
            else:
                out["pts"] = pts
                out["pts_rest"] = pd.DataFrame(np.array(self.pct_reference).T, index=genes,
                                               columns=names)
        out["names"] = np.rec.fromarrays(list(self.gene_names[order]),
                                         dtype=[(g, "O") for g in names])
        out["scores"] = rec("z", "float32")
        out["pvals"] = rec("pvalue", "float64")
        out["pvals_adj"] = rec("pvalue_adj", "float64")
        out["logfoldchanges"] = rec("log2_fold_change", "float32")
        return out
