"""Per-group result arrays in, a tidy DataFrame and scanpy's ``uns`` layout out."""
from __future__ import annotations

import numpy as np
import pandas as pd

from norq._groups import Design
from norq._run import Results

COLUMNS = ["group", "gene", "U", "z", "pvalue", "pvalue_adj", "log2_fold_change", "pct_group",
           "pct_reference"]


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


class Table:
    """Everything reported per tested group and gene, each (groups x genes)."""

    def __init__(self, res: Results, design: Design, gene_names: np.ndarray):
        self.design = design
        self.gene_names = gene_names
        self.U, self.z, self.pvalue = res.U, res.z, res.pvalue
        self.pvalue_adj = benjamini_hochberg(res.pvalue)
        self.columns = COLUMNS if res.nonzero is not None else COLUMNS[:-2]
        with np.errstate(divide="ignore", invalid="ignore"):
            self.log2_fold_change = np.log2(res.fold_change)
            if res.nonzero is not None:
                self._fractions(res.nonzero)
        # Each group's genes by z-score, highest first; ties keep gene order, NaN goes last.
        self.order = stable_argsort_rows(-self.z)
        self._flat = flat_positions(self.order)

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

    def sorted(self, name: str, out: np.ndarray | None = None) -> np.ndarray:
        """Array `name` with each group's genes in z order (into `out`, flat, if given)."""
        a = getattr(self, name)
        if a.ndim == 2 and a.strides[0] == 0 and a.shape[0] > 0:
            # One row for every group (the reference's fractions).
            flat, a = self.order.ravel(), a[0]
        else:
            flat, a = self._flat, np.ascontiguousarray(a).ravel()
        # mode="clip": the positions are in range, and with out= the default mode buffers.
        if out is not None:
            return np.take(a, flat, out=out, mode="clip")
        return np.take(a, flat, mode="clip").reshape(self.z.shape)

    def frame(self) -> pd.DataFrame:
        n_groups, n_genes = self.z.shape
        numeric = self.columns[2:]
        # The numeric columns are written straight into the one float64 block the frame keeps
        # (as its transpose), so building the frame copies none of them again.
        block = np.empty((len(numeric), n_groups * n_genes))
        for row, name in zip(block, numeric):
            self.sorted(name, out=row)
        df = pd.DataFrame(block.T, columns=numeric, copy=False)
        df.insert(0, "group", pd.Categorical.from_codes(
            np.repeat(np.arange(n_groups), n_genes), categories=self.design.names))
        df.insert(1, "gene", self.gene_names[self.order.ravel()])
        return df

    def write_uns(self, adata, key: str, params: dict) -> None:
        """Store the results in ``adata.uns[key]`` as scanpy's ``rank_genes_groups`` does, so
        that ``scanpy.get.rank_genes_groups_df`` and scanpy's plots read them."""
        names = self.design.names

        def rec(values: np.ndarray, dtype) -> np.recarray:
            return np.rec.fromarrays(list(values), dtype=[(n, dtype) for n in names])

        uns = {"params": params}
        uns["names"] = rec(self.gene_names[self.order], "O")
        uns["scores"] = rec(self.sorted("z"), "float32")
        uns["pvals"] = rec(self.sorted("pvalue"), "float64")
        uns["pvals_adj"] = rec(self.sorted("pvalue_adj"), "float64")
        uns["logfoldchanges"] = rec(self.sorted("log2_fold_change"), "float32")
        if len(self.columns) < len(COLUMNS):
            adata.uns[key] = uns
            return
        genes = pd.Index(self.gene_names)
        pts = pd.DataFrame(self.pct_group.T, index=genes, columns=names)
        if self.design.reference is not None:
            pts[self.design.reference] = self.pct_code[self.design.ref_code]
        uns["pts"] = pts
        uns["pts_rest"] = pd.DataFrame(np.array(self.pct_reference).T, index=genes,
                                       columns=names)
        adata.uns[key] = uns
