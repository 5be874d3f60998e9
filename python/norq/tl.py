"""scanpy's call, scanpy's result: ``norq.tl.rank_genes_groups`` in place of
``scanpy.tl.rank_genes_groups(method="wilcoxon")``.

>>> import norq, scanpy as sc
>>> adata = sc.datasets.pbmc68k_reduced()
>>> norq.tl.rank_genes_groups(adata, "bulk_labels", pts=True)
>>> sc.pl.rank_genes_groups_dotplot(adata, n_genes=4)
"""
from __future__ import annotations

from collections.abc import Iterable
from typing import Any, Literal

import numpy as np
import pandas as pd

from norq import _api, _results

__all__ = ["rank_genes_groups"]

# norq's own options, passed through **kwds.
_OPTIONS = ("n_threads", "chunk_size", "progress", "alternative", "use_continuity")


@_api.plain_memory_errors
def rank_genes_groups(
    adata: Any,
    groupby: str,
    *,
    mask_var: np.ndarray | str | None = None,
    use_raw: bool | None = None,
    groups: Literal["all"] | Iterable[str] = "all",
    reference: str = "rest",
    n_genes: int | None = None,
    rankby_abs: bool = False,
    pts: bool = False,
    key_added: str | None = None,
    copy: bool = False,
    method: str | None = None,
    corr_method: str = "benjamini-hochberg",
    tie_correct: bool = False,
    layer: str | None = None,
    **kwds: Any,
) -> Any:
    """Rank genes for characterizing groups, as ``scanpy.tl.rank_genes_groups`` does with
    ``method="wilcoxon"``: same parameters, same defaults, same results in
    ``adata.uns[key_added]``.

    The Wilcoxon rank-sum test of each group against the rest or a reference, its z-scores,
    p-values, adjusted p-values, log2 fold changes and (with ``pts``) fractions of cells
    expressing each gene are those scanpy stores, in scanpy's layout (record arrays of
    ``names``, ``scores``, ``pvals``, ``pvals_adj`` and ``logfoldchanges``, each group's genes
    sorted by score; ``pts`` and ``pts_rest`` frames; ``params``), so that
    ``scanpy.get.rank_genes_groups_df``, ``scanpy.tl.filter_rank_genes_groups`` and scanpy's
    plots read them. For the table of results, filters and effect sizes, see
    :func:`norq.rank_genes_groups`.

    Parameters
    ----------
    adata
        Annotated data matrix; the values are expected to be log1p-normalised expression.
    groupby
        The column of ``adata.obs`` that holds the groups.
    mask_var
        Test only the genes of this boolean mask, or of this boolean column of ``var``.
    use_raw
        Test ``adata.raw``; default: when it is present and no ``layer`` is given.
    groups
        The groups to test, or ``"all"``. Against ``"rest"``, every other cell stays in the
        rest; against a reference, the reference is added to them.
    reference
        ``"rest"``, or the group each group is compared with.
    n_genes
        Genes stored per group, the best by score (by |score| with ``rankby_abs``); default:
        all.
    rankby_abs
        Rank by the absolute value of the score; the scores stored keep their sign.
    pts
        Also store the fraction of cells expressing each gene (``pts``; ``pts_rest`` for the
        rest of each group).
    key_added
        The key of ``adata.uns`` written; default ``"rank_genes_groups"``.
    copy
        Work on a copy of ``adata`` and return it; the caller's object is left untouched.
    method
        ``None`` or ``"wilcoxon"``: norq runs the Wilcoxon rank-sum test only.
    corr_method
        ``"benjamini-hochberg"`` or ``"bonferroni"``.
    tie_correct
        Correct the variance for ties (scanpy's default: no).
    layer
        The layer of ``adata`` to test instead of ``X``.
    **kwds
        norq's own options: ``n_threads``, ``chunk_size``, ``progress``, ``alternative``
        (``"two-sided"``, ``"greater"``, ``"less"``) and ``use_continuity``, as for
        :func:`norq.rank_genes_groups`.

    Returns
    -------
    None, or the new AnnData with ``copy=True``.

    Raises
    ------
    ValueError
        A method other than the Wilcoxon test, an invalid option, groups of fewer than two
        cells, or any error :func:`norq.rank_genes_groups` raises.
    TypeError
        An unknown keyword argument.

    Notes
    -----
    Cells without a label are part of the rest of every group, as in scanpy. A ``layer``
    given while ``adata.raw`` is present tests the layer (scanpy asks for ``use_raw=False``
    too). Genes whose scores tie exactly may come in another order than scanpy's.
    """
    if not _api._is_anndata(adata):
        raise TypeError(f"adata must be an AnnData, got {type(adata).__module__}."
                        f"{type(adata).__qualname__}; for a matrix use norq.rank_genes_groups")
    if method not in (None, "wilcoxon"):
        raise ValueError(f"norq runs the Wilcoxon rank-sum test only (method='wilcoxon'), not "
                         f"method={method!r}: for that method use scanpy.tl.rank_genes_groups")
    if "only_positive" in kwds:          # scanpy's older name for the opposite of rankby_abs
        rankby_abs = not kwds.pop("only_positive")
    unknown = [k for k in kwds if k not in _OPTIONS]
    if unknown:
        raise TypeError(f"rank_genes_groups() got an unexpected keyword argument {unknown[0]!r}")
    if corr_method not in _results.CORR_METHODS:
        raise ValueError(f"corr_method must be 'benjamini-hochberg' or 'bonferroni', got "
                         f"{corr_method!r}")
    n_genes = _api._positive("n_genes", n_genes)
    rankby_abs = _api._flag("rankby_abs", rankby_abs)
    pts = _api._flag("pts", pts)
    copy = _api._flag("copy", copy)
    if use_raw is None:
        use_raw = adata.raw is not None and layer is None
    elif use_raw and adata.raw is None:
        raise ValueError("Received `use_raw=True`, but `adata.raw` is empty.")

    if isinstance(groups, (str, int)) and not (isinstance(groups, str) and groups == "all"):
        raise ValueError("Specify a sequence of groups")
    chosen = None
    if not (isinstance(groups, str) and groups == "all"):
        chosen = [str(g) if isinstance(g, (int, np.integer)) else g for g in groups]
        if reference != "rest" and reference not in chosen:
            chosen.append(reference)

    adata = adata.copy() if copy else adata
    # As scanpy does: text columns of obs become categoricals.
    adata.strings_to_categoricals()
    if groupby in adata.obs.columns:
        _refuse_small_groups(adata.obs[groupby], chosen)

    done = _api.test(adata, groupby, groups=chosen, reference=reference, layer=layer,
                     use_raw=use_raw, gene_names=None, mask_var=mask_var, pts=pts,
                     tie_correct=tie_correct, use_continuity=kwds.get("use_continuity", False),
                     alternative=kwds.get("alternative", "two-sided"), corr_method=corr_method,
                     is_log1p=True, exp_post_agg=True, n_threads=kwds.get("n_threads"),
                     chunk_size=kwds.get("chunk_size"), progress=kwds.get("progress"),
                     client=None, given_order=True, missing_in_rest=True)
    params = dict(groupby=groupby, reference=reference, method="wilcoxon", use_raw=use_raw,
                  layer=layer, corr_method=corr_method)
    adata.uns[key_added or "rank_genes_groups"] = done.table.uns(params, n_genes=n_genes,
                                                                  rankby_abs=rankby_abs)
    return adata if copy else None


def _refuse_small_groups(labels: pd.Series, chosen: list | None) -> None:
    """scanpy refuses groups of fewer than two cells (their statistics divide by zero), unused
    categories among them when every group is tested."""
    counts = labels.value_counts()
    if chosen is None:
        names = list(labels.cat.categories) if isinstance(labels.dtype, pd.CategoricalDtype) \
            else list(counts.index)
    else:
        names = [c for c in counts.index if c in set(chosen) or str(c) in set(map(str, chosen))]
    small = [str(n) for n in names if counts.get(n, 0) < 2]
    if small:
        raise ValueError(f"Could not calculate statistics for groups {', '.join(small)} since "
                         "they only contain one sample (or none): remove those cells, or their "
                         "unused categories with adata.obs[groupby].cat.remove_unused_categories()")
