"""Per-group result arrays in, a tidy DataFrame and scanpy's ``uns`` layout out."""
from __future__ import annotations

import numpy as np
import pandas as pd

from norq._groups import Design
from norq._run import Results

COLUMNS = ["group", "gene", "U", "z", "pvalue", "pvalue_adj", "log2_fold_change", "pct_group",
           "pct_reference"]


def benjamini_hochberg(p: np.ndarray) -> np.ndarray:
    """Benjamini-Hochberg adjusted p-values along the last axis (missing p-values count as 1)."""
    p = np.where(np.isnan(p), 1.0, p)
    n = p.shape[-1]
    if n == 0:
        return p
    order = np.argsort(p, axis=-1, kind="stable")
    ranked = np.take_along_axis(p, order, -1) / (np.arange(1, n + 1) / n)
    ranked = np.minimum.accumulate(ranked[..., ::-1], axis=-1)[..., ::-1]
    np.minimum(ranked, 1.0, out=ranked)
    out = np.empty_like(ranked)
    np.put_along_axis(out, order, ranked, -1)
    return out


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
        self.order = np.argsort(-self.z, axis=1, kind="stable")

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

    def sorted(self, name: str) -> np.ndarray:
        return np.take_along_axis(getattr(self, name), self.order, axis=1)

    def frame(self) -> pd.DataFrame:
        n_groups, n_genes = self.z.shape
        cols = {
            "group": pd.Categorical.from_codes(np.repeat(np.arange(n_groups), n_genes),
                                               categories=self.design.names),
            "gene": self.gene_names[self.order.ravel()],
        }
        for name in self.columns[2:]:
            cols[name] = self.sorted(name).ravel()
        return pd.DataFrame(cols, columns=self.columns)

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
