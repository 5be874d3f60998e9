"""The table API: norq.rank_genes_groups."""
from __future__ import annotations

import dataclasses
import functools
import os
import warnings
from collections.abc import Callable, Hashable, Iterable
from typing import TYPE_CHECKING, Literal, ParamSpec, TypeVar

import numpy as np
import numpy.typing as npt
import pandas as pd

if TYPE_CHECKING:
    import dask.array
    import scipy.sparse
    from anndata import AnnData
    from distributed import Client

from norq import _groups, _inputs, _results, _run
from norq._local import LocalExecutor
from norq._pool import worker_count

_ALTERNATIVES = ("two-sided", "less", "greater")
DEFAULT_KEY = "rank_genes_groups"

P = ParamSpec("P")
R = TypeVar("R")


def plain_memory_errors(fn: Callable[P, R]) -> Callable[P, R]:
    """Any MemoryError of `fn` as the one MemoryError that says what to lower, without the
    chain of errors that led to it."""
    @functools.wraps(fn)
    def wrapper(*args: P.args, **kwargs: P.kwargs) -> R:
        try:
            return fn(*args, **kwargs)
        except MemoryError as e:
            raise _run.out_of_memory(e) from None
    return wrapper


@plain_memory_errors
def rank_genes_groups(
    data: AnnData | npt.ArrayLike | pd.DataFrame | scipy.sparse.spmatrix | scipy.sparse.sparray
    | dask.array.Array,
    groupby: str | npt.ArrayLike,
    *,
    groups: Iterable[Hashable] | Hashable | None = None,
    reference: Hashable = "rest",
    layer: str | None = None,
    use_raw: bool | None = None,
    gene_names: npt.ArrayLike | None = None,
    mask_var: npt.ArrayLike | str | None = None,
    pts: bool = True,
    tie_correct: bool = True,
    use_continuity: bool = False,
    alternative: Literal["two-sided", "less", "greater"] = "two-sided",
    corr_method: Literal["benjamini-hochberg", "bonferroni"] = "benjamini-hochberg",
    is_log1p: bool = True,
    exp_post_agg: bool = True,
    n_top: int | None = None,
    rankby_abs: bool = False,
    direction: Literal["up", "down", "both"] = "both",
    max_pvalue_adj: float | None = None,
    min_abs_log2_fold_change: float | None = None,
    min_pct_group: float | None = None,
    n_threads: int | None = None,
    chunk_size: int | None = None,
    progress: bool | None = None,
    key_added: str | None = None,
    client: Client | str | None = None,
    scratch: str | os.PathLike[str] | bool | None = None,
) -> pd.DataFrame:
    """Wilcoxon rank-sum (Mann-Whitney U) test of every gene, for each group of cells against
    the rest of the cells or against a reference group.

    The test uses the normal approximation, as scanpy's ``rank_genes_groups(method="wilcoxon")``
    does; with the defaults (``tie_correct=True``) the z-scores, p-values, adjusted p-values and
    log2 fold changes are those of scanpy's ``rank_genes_groups(method="wilcoxon",
    tie_correct=True)``.

    Parameters
    ----------
    data
        An AnnData (the matrix is taken from ``X``, ``layers[layer]`` or ``raw.X``, the labels
        from ``obs[groupby]``, the gene names from ``var_names``), or a cells x genes matrix: a
        NumPy array, a SciPy CSR or CSC sparse matrix or sparse array, or a pandas DataFrame
        (gene names from its columns). Values may be any integer or float type; integers and
        float16 are converted chunk by chunk, never as a whole copy. Sparse matrices are never
        densified. Values must be finite in the cells compared.

        The matrix (or the AnnData's ``X``, layer or ``raw.X``) may also be a Dask array of
        NumPy blocks or of SciPy CSR/CSC blocks, chunked in any way, for instance read lazily
        from an h5ad or zarr store with ``anndata.experimental.read_elem_lazy``. Each gene
        chunk is then one Dask task that reads that chunk over all cells and tests it; only
        the per-gene results come back, so the matrix never has to fit in memory. The tasks
        run on a dask.distributed cluster (see ``client``) or on Dask's local scheduler. The
        results are those of an in-memory run on the same values.
    groupby
        With an AnnData: the column of ``adata.obs`` holding each cell's group. With a matrix:
        an array of labels, one per cell (row). Cells whose label is missing (NaN, None) take
        part in no comparison. Groups are ordered as the categories of a categorical, otherwise
        sorted.
    groups
        The groups to test (labels, or their text); default: every group with cells. With
        ``reference="rest"``, every group with cells still belongs to the rest of the others.
    reference
        ``"rest"`` to test each group against all other labelled cells, or the label of the
        group to test each group against.
    layer
        With an AnnData: the layer to test instead of ``X``.
    use_raw
        With an AnnData: test ``adata.raw`` (its ``X`` and ``var_names``). Default: when
        ``adata.raw`` is present and no ``layer`` is given, as scanpy does.
    gene_names
        With a matrix: the names of its genes (columns); default ``"0"``, ``"1"``, ...
    mask_var
        Test only some genes: a boolean mask over the genes, a list of gene names, or (with an
        AnnData) the name of a boolean column of ``var`` (of ``raw.var`` when testing
        ``raw.X``). The adjusted p-values then count only those tests, as scanpy's do.
    pts
        Report ``pct_group`` and ``pct_reference``, the fractions of cells with a non-zero
        value (scanpy's ``pts``). Counting them visits every stored value once more; with
        ``pts=False`` the two columns are left out and the run is faster.
    tie_correct
        Correct the variance of U for ties, as SciPy's ``mannwhitneyu`` does. Single-cell data
        are full of ties (all the zeros); leave it on unless you need scanpy's default.
    use_continuity
        Apply the continuity correction of 0.5 to U.
    alternative
        ``"two-sided"``, ``"greater"`` (the group's values tend to be larger than the
        comparison's) or ``"less"``.
    corr_method
        How ``pvalue_adj`` is formed within each group: ``"benjamini-hochberg"`` (the false
        discovery rate) or ``"bonferroni"`` (p times the number of genes tested, at most 1).
    is_log1p
        The values are ``log1p``-transformed expression (``log(1 + x)``), as after
        ``scanpy.pp.log1p``. The fold change is then formed on the linear scale: ``expm1`` turns
        the values (or their means, see ``exp_post_agg``) back into expression; with an
        AnnData whose ``uns['log1p']['base']`` is set (``scanpy.pp.log1p(base=...)``), in that
        base. With ``is_log1p=False`` the values are averaged as they are.
    exp_post_agg
        With ``is_log1p``: apply ``expm1`` to the group means of the log values (scanpy's
        convention) instead of averaging ``expm1`` of every value.
    n_top
        Keep each group's best ``n_top`` genes (by the ranking below) among those that pass
        the filters; default: all of them. Selection comes after the tests and the
        adjustment, which always cover every gene tested.
    rankby_abs
        Rank each group's genes by |z| instead of z, so that ``n_top`` takes the strongest
        changes in either direction.
    direction
        ``"up"``: keep genes whose log2 fold change is positive (higher in the group than in
        its comparison); ``"down"``: negative, ranked from the lowest z; ``"both"`` (default):
        every gene.
    max_pvalue_adj
        Keep genes whose ``pvalue_adj`` is at most this.
    min_abs_log2_fold_change
        Keep genes whose |log2 fold change| is at least this.
    min_pct_group
        Keep genes expressed (non-zero) in at least this fraction of the group's own cells.
        Against a reference it is still the tested group's fraction, never the reference's
        (see ``pct_reference`` for that). Needs ``pts=True``.
    n_threads
        Threads that test gene chunks in parallel; default, and at most: the CPUs this process
        may use (its CPU affinity within its cgroup's CPU quota). No more threads start than
        there are gene chunks, nor than an address-space limit leaves room for. With a Dask
        array on Dask's local scheduler: the scheduler's threads; on a cluster, the workers'
        threads are used instead.
    chunk_size
        Genes per chunk; default: chosen from the matrix's form and size and the available
        memory (see :func:`norq.chunk_width`); with a Dask array, from the memory of each
        task's share of a worker and the density of a few blocks, along the edges of the
        array's column chunks.
    progress
        Show a progress bar: ``None`` (default) shows one when the run lasts more than a couple
        of seconds and standard error is a terminal; ``True`` or ``False`` force it.
    key_added
        With an AnnData, the results are also written to ``adata.uns[key_added]`` (default
        ``"rank_genes_groups"``, scanpy's key) in scanpy's layout, so that
        ``scanpy.get.rank_genes_groups_df`` and scanpy's plotting functions read them. Not
        accepted with a matrix.
    client
        Where the tasks of a Dask array run: a ``dask.distributed.Client``, or the address of
        a Dask scheduler (``"tcp://host:8786"``; norq connects for the run and disconnects
        after). Default: the active distributed client if there is one, else Dask's local
        scheduler with ``n_threads`` threads. A worker that dies mid-run has its tasks run
        again elsewhere; every worker needs norq installed (``pip install 'norq[dask]'``) and
        access to the store the array reads. Only with a Dask array.
    scratch
        With a Dask array chunked by cells (as anndata reads an h5ad CSR matrix) that is larger
        than the workers' memory: the directory (a path every worker can write) where a
        gene-major copy of the matrix is written in one pass over the array, then tested gene
        chunk by gene chunk, each read once; the copy is removed after the run. Default: the
        temporary directory when the tasks run on this machine. ``False``: write no copy, and
        read the array once per band of genes that fits in the workers' memory instead. Only
        with a Dask array.

    Returns
    -------
    pandas.DataFrame
        One row per tested group and gene kept (every gene by default), sorted by group and
        then by z-score, highest first (lowest first with ``direction="down"``, by |z| with
        ``rankby_abs``):

        - ``group`` (categorical), ``gene``;
        - ``U``: the Mann-Whitney U statistic of the group (pairs of a group cell and a
          comparison cell in which the group's value is larger; ties count one half);
        - ``auroc``: U / (cells of the group x cells of the comparison), the probability that
          a random cell of the group has a higher value than a random cell of the comparison,
          ties counting one half (0.5: no difference);
        - ``z``: z-score of U (positive: higher in the group);
        - ``pvalue``; ``pvalue_adj``: adjusted within each group (``corr_method``);
        - ``log2_fold_change``: log2 of (mean of the group + 1e-9) / (mean of the comparison
          + 1e-9), the means on the linear scale (see ``is_log1p`` and ``exp_post_agg``);
        - ``pct_group``, ``pct_reference``: fraction of the group's and of the comparison's
          cells with a non-zero value (unless ``pts=False``).

    Raises
    ------
    KeyError
        ``groupby`` or ``layer`` is not in the AnnData.
    TypeError
        ``data`` is of a form norq cannot read, or its values are not numeric.
    ImportError
        ``data`` is a Dask array or ``client`` an address, and Dask or its distributed
        scheduler is not installed (``pip install 'norq[dask]'``).
    ValueError
        A group or reference that does not exist or has no cells, fewer than two groups to
        compare against the rest, labels whose number differs from the number of cells, a
        ``groupby`` column that holds a measurement rather than groups, NaN or infinite
        values in compared cells, malformed sparse storage, or an invalid option.
    MemoryError
        The run did not fit in memory; the message says what to lower.

    Warns
    -----
    UserWarning
        With ``is_log1p=True``, when a sample of the values looks like raw counts or holds
        negative values (scaled data), for which fold changes mean nothing.

    Examples
    --------
    >>> import norq, scanpy as sc
    >>> adata = sc.datasets.pbmc68k_reduced()
    >>> df = norq.rank_genes_groups(adata, "bulk_labels")
    >>> sc.get.rank_genes_groups_df(adata, "CD14+ Monocyte").head()

    A store larger than memory, on a cluster:

    >>> import anndata as ad, h5py
    >>> from dask.distributed import Client
    >>> client = Client("tcp://scheduler-host:8786")          # doctest: +SKIP
    >>> f = h5py.File("atlas.h5ad", "r")
    >>> x = ad.experimental.read_elem_lazy(f["X"])               # CSR blocks of 1000 cells
    >>> labels = ad.io.read_elem(f["obs"])["cell_type"]
    >>> df = norq.rank_genes_groups(x, labels, gene_names=ad.io.read_elem(f["var"]).index)
    """
    selection = selection_of(n_top=n_top, rankby_abs=rankby_abs, direction=direction,
                             max_pvalue_adj=max_pvalue_adj,
                             min_abs_log2_fold_change=min_abs_log2_fold_change,
                             min_pct_group=min_pct_group, pts=pts)
    done = test(data, groupby, groups=groups, reference=reference, layer=layer,
                use_raw=use_raw, gene_names=gene_names, mask_var=mask_var, pts=pts,
                tie_correct=tie_correct, use_continuity=use_continuity, alternative=alternative,
                corr_method=corr_method, is_log1p=is_log1p, exp_post_agg=exp_post_agg,
                n_threads=n_threads, chunk_size=chunk_size, progress=progress, client=client,
                key_added=key_added, scratch=scratch)
    if done.adata is None:
        return done.table.frame(selection)
    params = dict(groupby=groupby, reference=done.reference, method="wilcoxon",
                  use_raw=done.use_raw, layer=layer, corr_method=corr_method,
                  tie_correct=tie_correct, use_continuity=use_continuity,
                  alternative=alternative, engine="norq")
    df, uns = done.table.frame_and_uns(selection, params, n_genes=selection.n_top,
                                       rankby_abs=selection.rankby_abs)
    done.adata.uns[key_added or DEFAULT_KEY] = uns
    return df


@dataclasses.dataclass
class Tested:
    """What a run produced, and what it was run on."""

    table: _results.Table
    adata: object | None       # the AnnData given, if any
    what: str                  # the matrix tested: "adata.X", "adata.layers['counts']", ...
    use_raw: bool | None
    reference: str             # "rest", or the reference group's name


def selection_of(*, n_top, rankby_abs, direction, max_pvalue_adj, min_abs_log2_fold_change,
                 min_pct_group, pts) -> _results.Selection:
    """The selection options, checked."""
    n_top = _positive("n_top", n_top)
    rankby_abs = _flag("rankby_abs", rankby_abs)
    if direction not in _results.DIRECTIONS:
        raise ValueError(f"direction must be 'up', 'down' or 'both', got {direction!r}")
    cuts = {}
    for name, value, low, high in (("max_pvalue_adj", max_pvalue_adj, 0.0, 1.0),
                                   ("min_abs_log2_fold_change", min_abs_log2_fold_change, 0.0,
                                    np.inf),
                                   ("min_pct_group", min_pct_group, 0.0, 1.0)):
        if value is None:
            cuts[name] = None
            continue
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.number)):
            raise TypeError(f"{name} must be a number or None, got {value!r}")
        if not low <= float(value) <= high:
            raise ValueError(f"{name} must lie in [{low:g}, {high:g}], got {value!r}")
        cuts[name] = float(value)
    if cuts["min_pct_group"] is not None and not pts:
        raise ValueError("min_pct_group filters on the fractions of cells expressing each gene, "
                         "which pts=False leaves out")
    return _results.Selection(n_top=n_top, rankby_abs=rankby_abs, direction=direction, **cuts)


def test(data, groupby, *, groups, reference, layer, use_raw, gene_names, mask_var, pts,
         tie_correct, use_continuity, alternative, corr_method, is_log1p, exp_post_agg,
         n_threads, chunk_size, progress, client, key_added=None, given_order=False,
         missing_in_rest=False, scratch=None) -> Tested:
    """Check the arguments, run the tests and gather the results in a Table."""
    if alternative not in _ALTERNATIVES:
        raise ValueError(f"alternative must be 'two-sided', 'less' or 'greater', got "
                         f"{alternative!r}")
    if corr_method not in _results.CORR_METHODS:
        raise ValueError(f"corr_method must be 'benjamini-hochberg' or 'bonferroni', got "
                         f"{corr_method!r}")
    flags = {name: _flag(name, value) for name, value in (
        ("tie_correct", tie_correct), ("use_continuity", use_continuity),
        ("is_log1p", is_log1p), ("exp_post_agg", exp_post_agg), ("pts", pts))}
    n_threads = _positive("n_threads", n_threads)
    chunk_size = _positive("chunk_size", chunk_size)
    if progress is not None:
        progress = _flag("progress", progress)

    adata = None
    var = None
    if _is_anndata(data):
        if gene_names is not None:
            raise ValueError("gene_names is taken from the AnnData's var_names; pass it only "
                             "with a matrix")
        adata = data
        x, labels, genes, use_raw, what = _from_anndata(adata, groupby, layer, use_raw)
        var = adata.var
        if use_raw:
            # A mask column of raw.var, or of var where raw holds the same genes (as scanpy
            # reads it).
            var = adata.raw.var
            if isinstance(mask_var, str) and mask_var not in var.columns and \
                    mask_var in adata.var.columns and adata.var.shape[0] == var.shape[0]:
                var = adata.var
    else:
        if layer is not None or use_raw:
            raise ValueError("layer and use_raw select a matrix of an AnnData; data is a matrix")
        if key_added is not None:
            raise ValueError("key_added writes into an AnnData's uns; data is a matrix")
        x, labels, genes, what = data, groupby, gene_names, "data"
        if isinstance(x, pd.DataFrame):
            genes = x.columns if genes is None else genes
            x = x.to_numpy()
        elif isinstance(x, np.matrix):
            x = np.asarray(x)
        if isinstance(groupby, str):
            raise TypeError("with a matrix, groupby must be an array of labels, one per cell; "
                            "a column name needs an AnnData")

    if mask_var is not None:
        n_all = _n_columns(x, what)
        names = _gene_names(genes, n_all)
        keep = _gene_mask(mask_var, names, var, what)
        x, genes = _columns(x, keep), pd.Index(names[keep], name=getattr(genes, "name", None))
    try:
        matrix = _inputs.as_matrix(x, what, n_threads=worker_count(n_threads, 1 << 30))
    except MemoryError as e:
        raise _run.out_of_memory(e, f"checking {what}") from None
    if client is not None and matrix.form != "dask":
        raise ValueError(f"client runs the tasks of a Dask array, but {what} is in memory: "
                         "pass dask.array.from_array(x) to test it on the cluster, or leave "
                         "client out")
    if scratch is not None and matrix.form != "dask":
        raise ValueError(f"scratch holds a gene-major copy of a Dask array, but {what} is in "
                         "memory: leave scratch out")
    index_name = getattr(genes, "name", None)
    genes = _gene_names(genes, matrix.n_genes)
    cats = _groups.as_categorical(labels, matrix.n_cells,
                                  column=groupby if adata is not None else None)
    if flags["is_log1p"] and matrix.form != "dask":
        for message in _inputs.value_warnings(_inputs.sample_values(matrix), what,
                                              matrix.negative):
            warnings.warn(message, UserWarning, stacklevel=4)
    dsg = _groups.design(cats, groups, reference, given_order=given_order,
                         missing_in_rest=missing_in_rest)
    options = _run.Options(alternative=alternative, count_nonzero=flags.pop("pts"),
                           log1p_scale=_log1p_scale(adata) if flags["is_log1p"] else 1.0,
                           **flags)
    res = executor_for(matrix, n_threads, client, scratch).run(
        matrix, dsg, options, genes, chunk_size=chunk_size, progress=progress)
    res.settle_continuity(dsg, options)
    table = _results.Table(res, dsg, genes, corr_method, index_name=index_name,
                           n_threads=worker_count(n_threads, 1 << 30))
    return Tested(table=table, adata=adata, what=what,
                  use_raw=use_raw, reference="rest" if dsg.reference is None else dsg.reference)


def _flag(name: str, value) -> bool:
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    raise TypeError(f"{name} must be True or False, got {value!r}")


def _positive(name: str, value):
    if value is None:
        return None
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be a positive integer or None, got {value!r}")
    if value < 1:
        raise ValueError(f"{name} must be a positive integer or None, got {value}")
    return int(value)


def _is_anndata(data) -> bool:
    return all(hasattr(data, a) for a in ("obs", "var_names", "X", "uns", "layers"))


def _from_anndata(adata, groupby, layer, use_raw):
    if not isinstance(groupby, str):
        raise TypeError(f"with an AnnData, groupby names a column of adata.obs, got "
                        f"{type(groupby).__name__}")
    if groupby not in adata.obs.columns:
        cols = ", ".join(map(repr, list(adata.obs.columns)[:20])) or "none"
        raise KeyError(f"groupby column {groupby!r} is not in adata.obs (columns: {cols})")
    if use_raw is not None:
        use_raw = _flag("use_raw", use_raw)
    if layer is not None:
        if use_raw:
            raise ValueError(f"use_raw=True and layer={layer!r} cannot be combined: the layer "
                             "is a matrix of adata, not of adata.raw")
        if layer not in adata.layers:
            names = ", ".join(map(repr, adata.layers.keys())) or "none"
            raise KeyError(f"layer {layer!r} is not in adata.layers (layers: {names})")
        x, genes, use_raw, what = adata.layers[layer], adata.var_names, False, \
            f"adata.layers[{layer!r}]"
    else:
        if use_raw is None:
            use_raw = adata.raw is not None
        if use_raw:
            if adata.raw is None:
                raise ValueError("use_raw=True but adata.raw is empty")
            x, genes, what = adata.raw.X, adata.raw.var_names, "adata.raw.X"
        else:
            x, genes, what = adata.X, adata.var_names, "adata.X"
        if x is None:
            raise ValueError("adata.X is empty: pass layer= or use_raw=True")
    return x, adata.obs[groupby], genes, use_raw, what


def _gene_names(genes, n_genes: int) -> np.ndarray:
    if genes is None:
        return np.arange(n_genes).astype(str).astype(object)
    genes = np.asarray(genes)
    if genes.ndim != 1 or genes.size != n_genes:
        raise ValueError(f"gene_names has {genes.size} names but the matrix has {n_genes} genes "
                         "(columns)")
    return genes.astype(str).astype(object)


def executor_for(matrix, n_threads: int | None, client, scratch=None):
    """Where the chunks run: Dask tasks for a Dask array (imported only then: Dask is optional),
    a thread pool of this process otherwise."""
    if matrix.form == "dask":
        from norq._dask import DaskExecutor

        return DaskExecutor(client=client, n_threads=n_threads, scratch=scratch)
    return LocalExecutor(n_threads)


def _log1p_scale(adata) -> float:
    """ln(base) of log1p values that scanpy's log1p(base=...) made (its adata.uns['log1p']
    says), 1.0 for natural logarithms."""
    if adata is None:
        return 1.0
    log1p = adata.uns.get("log1p") if hasattr(adata.uns, "get") else None
    base = log1p.get("base") if isinstance(log1p, dict) else None
    if base is None:
        return 1.0
    base = float(base)
    if not (base > 0 and base != 1 and np.isfinite(base)):
        raise ValueError(f"adata.uns['log1p']['base'] must be a positive number other than 1, "
                         f"got {base!r}")
    return float(np.log(base))


def _n_columns(x, what: str) -> int:
    shape = getattr(x, "shape", None)
    if shape is None or len(shape) != 2:
        # as_matrix says what is wrong with it.
        return _inputs.as_matrix(x, what).n_genes
    return int(shape[1])


def _gene_mask(mask_var, names: np.ndarray, var, what: str) -> np.ndarray:
    """mask_var as a boolean mask over the genes of the matrix tested."""
    n = names.size
    if isinstance(mask_var, str):
        if var is None:
            raise ValueError("mask_var names a column of var, which needs an AnnData; with a "
                             "matrix pass a boolean mask or a list of gene names")
        if mask_var not in var.columns:
            cols = ", ".join(map(repr, list(var.columns)[:20])) or "none"
            where = "adata.raw.var" if what == "adata.raw.X" else "adata.var"
            raise KeyError(f"mask_var column {mask_var!r} is not in {where} (columns: {cols})")
        column = var[mask_var]
        if not pd.api.types.is_bool_dtype(column.dtype):
            raise ValueError(f"mask_var column {mask_var!r} must hold booleans, got dtype "
                             f"{column.dtype}")
        keep = column.to_numpy(dtype=bool)
    else:
        values = np.asarray(mask_var)
        if values.ndim != 1:
            raise ValueError(f"mask_var must be 1-dimensional, got shape {values.shape}")
        if values.dtype.kind == "b":
            if values.size != n:
                raise ValueError(f"mask_var has {values.size} entries but {what} has {n} genes")
            keep = values
        elif values.dtype.kind in "USO":
            wanted = pd.Index(values.astype(str))
            found = pd.Index(names).get_indexer(wanted)
            if (found < 0).any():
                missing = list(wanted[found < 0][:5])
                raise KeyError(f"mask_var names {int((found < 0).sum())} gene(s) that {what} "
                               f"does not have: {', '.join(map(repr, missing))}")
            keep = np.zeros(n, dtype=bool)
            keep[found] = True
        else:
            raise TypeError(f"mask_var must be a boolean mask, a list of gene names or the name "
                            f"of a boolean var column, got dtype {values.dtype}")
    if not keep.any():
        raise ValueError("mask_var keeps no gene: nothing to test")
    return keep


def _columns(x, keep: np.ndarray):
    """The columns of x that `keep` selects, in the form x has."""
    if keep.all():
        return x
    index = np.flatnonzero(keep)
    if hasattr(x, "tocsc") or hasattr(x, "chunks") or isinstance(x, np.ndarray):
        return x[:, index]
    return x
