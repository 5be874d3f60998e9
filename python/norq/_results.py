"""Per-group result arrays in: adjusted p-values, effect sizes, the selection of rows, a tidy
DataFrame and scanpy's ``uns`` layout out."""
from __future__ import annotations

import dataclasses

import numpy as np
import pandas as pd

import norq_tally as nt
from norq._groups import Design
from norq._pool import Background, map_threads
from norq._run import Results

COLUMNS = ["group", "gene", "U", "auroc", "z", "pvalue", "pvalue_adj", "log2_fold_change",
           "pct_group", "pct_reference"]
CORR_METHODS = ("benjamini-hochberg", "bonferroni")
DIRECTIONS = ("up", "down", "both")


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
    p = np.ascontiguousarray(p, dtype=np.float64).reshape(-1, n)
    out = np.empty(p.shape)
    nt.bh_rows(p, out)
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


def _row_blocks(n_rows: int, n_cols: int, n_threads: int) -> list[tuple[int, int]]:
    """Runs of rows for `n_threads` threads: a few per thread, each large enough that NumPy's
    work on it outweighs the call."""
    if n_threads <= 1 or n_rows * n_cols < _PARALLEL_ENTRIES:
        return [(0, n_rows)]
    step = max(1, -(-n_rows // (2 * n_threads)), _PARALLEL_ENTRIES // 8 // max(n_cols, 1))
    return [(a, min(a + step, n_rows)) for a in range(0, n_rows, step)]


def _spans(n: int, n_threads: int) -> list[tuple[int, int]]:
    """Runs of [0, n) for `n_threads` threads, as _row_blocks cuts rows of one entry, and none
    longer than _SPAN, which bounds the temporaries of each."""
    step = max(1, min(_SPAN, -(-n // (2 * n_threads)) if n >= _PARALLEL_ENTRIES else n))
    return [(a, min(a + step, n)) for a in range(0, n, step)]


_SPAN = 1 << 20


# Below this many entries the assembly runs on one thread: threads would cost more than they
# save.
_PARALLEL_ENTRIES = 1 << 18


def _code_type(n_categories: int) -> type:
    """The integer type of pandas' codes for a categorical of `n_categories` categories."""
    for t in (np.int8, np.int16, np.int32):
        if n_categories < np.iinfo(t).max:
            return t
    return np.int64


# pandas 3 copies nothing on concat (and deprecates the keyword); pandas 2 copies unless told.
_NO_COPY = {} if int(pd.__version__.split(".")[0]) >= 3 else {"copy": False}


class Table:
    """Everything reported per tested group and gene, each (groups x genes), and the ways to
    rank, select and lay it out. Effect sizes and fractions are formed from U and the counts
    when they are laid out, so that the table holds little beyond what the tests gave; the work
    runs on `n_threads` threads, in native code or NumPy's, which release the GIL."""

    def __init__(self, res: Results, design: Design, gene_names: np.ndarray,
                 corr_method: str = "benjamini-hochberg", index_name=None,
                 n_threads: int = 1):
        self.design = design
        self.gene_names = gene_names
        self.index_name = index_name      # of the var_names the genes came from
        self.n_threads = max(1, n_threads)
        self.U, self.z, self.pvalue = res.U, res.z, res.pvalue
        self.pvalue_adj = np.empty_like(res.pvalue)
        # The fold changes become their logarithms in place: the ratios are not kept.
        self.log2_fold_change = res.fold_change
        n_groups, n_genes = self.z.shape

        def adjust_and_log(a, b):
            self.pvalue_adj[a:b] = adjust(self.pvalue[a:b], corr_method)
            with np.errstate(divide="ignore", invalid="ignore"):
                np.log2(self.log2_fold_change[a:b], out=self.log2_fold_change[a:b])

        map_threads(adjust_and_log, _row_blocks(n_groups, n_genes, self.n_threads),
                    self.n_threads)
        t = design.tested
        self.n_group = design.counts[t].astype(np.float64)
        self.n_other = (np.full(t.size, float(design.counts[design.ref_code]))
                        if design.ref_code is not None else design.n_compared - self.n_group)
        self.nonzero = res.nonzero            # per code, or None without pts
        if self.nonzero is not None and design.ref_code is None:
            self._nonzero_all = self.nonzero.sum(axis=0)
        self.columns = COLUMNS if res.nonzero is not None else COLUMNS[:-2]
        self._orders: dict = {}

    # -- columns formed on demand ---------------------------------------------------------------

    def whole(self, name: str) -> np.ndarray:
        """Column `name` for every group and gene (groups x genes)."""
        if name in ("U", "z", "pvalue", "pvalue_adj", "log2_fold_change"):
            return getattr(self, name)
        d = self.design
        with np.errstate(divide="ignore", invalid="ignore"):
            if name == "auroc":
                return self.U / (self.n_group * self.n_other)[:, None]
            if name == "pct_group":
                return self.nonzero[d.tested] / self.n_group[:, None]
            if name == "pct_reference":
                if d.ref_code is not None:
                    return np.broadcast_to(self.nonzero[d.ref_code] / float(
                        d.counts[d.ref_code]), self.z.shape)
                return (self._nonzero_all - self.nonzero[d.tested]) / self.n_other[:, None]
        raise KeyError(name)

    # -- ranking and selection ----------------------------------------------------------------

    def order(self, rankby_abs: bool = False, ascending: bool = False) -> np.ndarray:
        """Each group's genes by z, highest first (lowest first with `ascending`; by |z| with
        `rankby_abs`); ties keep gene order, NaN goes last."""
        key = (rankby_abs, ascending and not rankby_abs)
        if key not in self._orders:
            n_groups, n_genes = self.z.shape
            out = np.empty(self.z.shape, dtype=np.int64)

            how = 2 if rankby_abs else 0 if key[1] else 1

            def rank(a, b):
                nt.argsort_rows(np.ascontiguousarray(self.z[a:b]), how, out[a:b])

            map_threads(rank, _row_blocks(n_groups, n_genes, self.n_threads), self.n_threads)
            self._orders[key] = out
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
                keep &= self.whole("pct_group") >= sel.min_pct_group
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
        return self._frame(sel or Selection())[0]

    def frame_and_uns(self, sel: Selection, params: dict, n_genes: int | None = None,
                      rankby_abs: bool = False) -> tuple[pd.DataFrame, dict]:
        """frame(sel) and uns(params, n_genes, rankby_abs), for a caller done with the table,
        which is spent afterwards. uns's names are laid out while the frame's numbers are.
        Where the frame holds every row uns shows, in uns's order (no filters, nor ranking by
        -z), uns's numbers are read from the frame and the table's own arrays are let go
        before uns's are made: the two layouts never sit beside a third copy of the results."""
        order = self.order(rankby_abs)
        n_groups, n = order.shape
        k = n if n_genes is None else min(n_genes, n)
        df, block, names = self._frame(sel, meanwhile=lambda: self._names(order, k))
        if sel.filters or sel.rankby_abs != rankby_abs or sel.direction == "down" or \
                block.shape[1] != n_groups * k:
            return df, self._uns(params, order, k, names, None)
        # Columns z, p, p_adj and lfc of the frame, each group's k rows in a row.
        at = self.columns[2:].index
        sources = [block[at(c)].reshape(n_groups, k)
                   for c in ("z", "pvalue", "pvalue_adj", "log2_fold_change")]
        del order, block
        self.U = self.z = self.pvalue = self.pvalue_adj = self.log2_fold_change = None
        self._orders.clear()
        return df, self._uns(params, None, k, names, sources)

    def _frame(self, sel: Selection, meanwhile=None):
        """(the frame, its numbers' block (columns x rows), what `meanwhile()` returned, run on
        this thread while the numbers are laid out on the others)."""
        counts, flat = self.kept(sel)
        n_genes = max(self.z.shape[1], 1)
        numeric = self.columns[2:]
        # The numeric columns are written straight into the one float64 block the frame keeps
        # (as its transpose), so building the frame copies none of them again; runs of rows on
        # threads of their own, every column of a row formed in one native pass.
        block = np.empty((len(numeric), flat.size))
        group_of_row = np.repeat(np.arange(counts.size, dtype=np.int32), counts)
        genes = np.empty(flat.size, dtype=_code_type(n_genes))
        flat = np.ascontiguousarray(flat, dtype=np.int64)
        d = self.design
        sources = [np.ascontiguousarray(getattr(self, name)) for name in
                   ("U", "z", "pvalue", "pvalue_adj", "log2_fold_change")]
        counted = self.nonzero is not None
        others = (np.ascontiguousarray(self.n_group), np.ascontiguousarray(self.n_other),
                  self.nonzero if counted else None,
                  np.asarray(d.tested, dtype=np.int64) if counted else None,
                  -1 if d.ref_code is None else int(d.ref_code),
                  float(d.counts[d.ref_code]) if d.ref_code is not None else 0.0,
                  self._nonzero_all if counted and d.ref_code is None else None)

        def fill(a, b):
            nt.frame_rows(a, b, flat, group_of_row, *sources, *others, block, genes)

        filling = Background([lambda a=a, b=b: fill(a, b)
                              for a, b in _spans(flat.size, self.n_threads)], self.n_threads)
        also = meanwhile() if meanwhile is not None else None
        filling.join()
        # Codes in pandas' own type, which it keeps as they are; the two parts of the frame
        # joined side by side, where inserting the columns would copy each.
        group = pd.Categorical.from_codes(
            group_of_row.astype(_code_type(len(d.names)), copy=False), categories=d.names,
            validate=False)
        labels = pd.DataFrame({"group": group, "gene": self._gene_column(genes)}, copy=False)
        df = pd.concat([labels, pd.DataFrame(block.T, columns=numeric, copy=False)], axis=1,
                       **_NO_COPY)
        return df, block, also

    def _gene_column(self, index: np.ndarray):
        """Gene names at `index`: a categorical of the genes (a code per row, each name held
        once), or, where two genes share a name, the names themselves."""
        if getattr(self, "_unique", None) is None:
            self._unique = pd.Index(self.gene_names).is_unique
        if self._unique:
            return pd.Categorical.from_codes(index, categories=pd.Index(self.gene_names),
                                             validate=False)
        return self.gene_names[index]

    def uns(self, params: dict, n_genes: int | None = None, rankby_abs: bool = False) -> dict:
        """The results as scanpy's ``rank_genes_groups`` stores them in ``adata.uns``: each
        group's top `n_genes` genes (all by default) by z, or by |z| with `rankby_abs`."""
        order = self.order(rankby_abs)
        k = order.shape[1] if n_genes is None else min(n_genes, order.shape[1])
        numbers = self._uns_numbers(order, k, None)
        return self._uns(params, order, k, self._names(order, k), None, numbers)

    def _names(self, order: np.ndarray, k: int) -> np.ndarray:
        """uns's names: a record array of k genes per group, each group a field."""
        return nt.names_record(np.dtype([(g, "O") for g in self.design.names]), order, k,
                               self.gene_names).view(np.recarray)

    _FIELDS = (("scores", "float32"), ("pvals", "float64"), ("pvals_adj", "float64"),
               ("logfoldchanges", "float32"))

    def _uns_numbers(self, order: np.ndarray | None, k: int, sources):
        """uns's numbers, laid out on threads: (Background, the arrays it fills, pts and
        pts_rest or None). `sources`: z, p, p_adj and lfc, each groups x genes, None for the
        table's own; `order` their rank order (None: in rank order already)."""
        names = self.design.names
        n_groups, n = len(names), len(self.gene_names)
        # Genes x groups, each group a field of a record array: a view of one array laid out
        # so, rather than a record array assembled field by field.
        laid = {key: np.empty(k * n_groups, dtype=dtype) for key, dtype in self._FIELDS}
        if sources is None:
            sources = [np.ascontiguousarray(getattr(self, name)) for name in
                       ("z", "pvalue", "pvalue_adj", "log2_fold_change")]

        def fill(a, b):
            nt.uns_rows(a, b, order, k, *sources, *(laid[key] for key, _ in self._FIELDS))

        tasks = [lambda a=a, b=b: fill(a, b) for a, b in _row_blocks(n_groups, k, self.n_threads)]
        pts = pts_rest = None
        if len(self.columns) == len(COLUMNS):
            # Genes x groups fractions, formed beside the numbers in blocks of genes, each
            # block's transpose in cache.
            d = self.design
            tested = np.asarray(d.tested)
            if d.reference is not None:
                shown = d.pts_columns or [*names, d.reference]
                at = {g: i for i, g in enumerate(shown)}
                cols = [at[g] for g in names]
                cols = slice(0, len(cols)) if cols == list(range(len(cols))) else cols
                pts = np.empty((n, len(shown)))

                def fractions(j0, j1):
                    pts[j0:j1, cols] = (self.nonzero[tested, j0:j1] / self.n_group[:, None]).T
                    pts[j0:j1, at[d.reference]] = self.nonzero[d.ref_code, j0:j1] / float(
                        d.counts[d.ref_code])
            else:
                shown = names
                pts = np.empty((n, len(names)))
                pts_rest = np.empty((n, len(names)))

                def fractions(j0, j1):
                    with np.errstate(divide="ignore", invalid="ignore"):
                        group = self.nonzero[tested, j0:j1]
                        pts[j0:j1] = (group / self.n_group[:, None]).T
                        pts_rest[j0:j1] = ((self._nonzero_all[j0:j1] - group)
                                           / self.n_other[:, None]).T
            step = max(1, -(-n // (2 * self.n_threads)), _PARALLEL_ENTRIES // 8 // max(n_groups, 1))
            tasks += [lambda j0=j0: fractions(j0, min(j0 + step, n)) for j0 in range(0, n, step)]
        fractions_laid = None if pts is None else (pts, pts_rest, shown)
        return Background(tasks, self.n_threads), laid, fractions_laid

    def _uns(self, params: dict, order, k: int, names: np.ndarray, sources,
             numbers=None) -> dict:
        """The uns dict, in scanpy's order of the keys; `numbers` as _uns_numbers returned,
        else laid out here from `sources` in `order` (see _uns_numbers)."""
        numbers, laid, pts = numbers or self._uns_numbers(order, k, sources)
        numbers.join()
        out: dict = {"params": params}
        group_names = self.design.names
        if pts is not None:
            pts, pts_rest, shown = pts
            genes = pd.Index(self.gene_names, name=self.index_name)
            out["pts"] = pd.DataFrame(pts, index=genes, columns=shown, copy=False)
            if pts_rest is not None:
                out["pts_rest"] = pd.DataFrame(pts_rest, index=genes, columns=group_names,
                                               copy=False)
        out["names"] = names
        for key, dtype in self._FIELDS:
            out[key] = laid[key].view([(g, dtype) for g in group_names]).reshape(k).view(
                np.recarray)
        return out
