"""norq: fast Mann-Whitney U (Wilcoxon rank-sum) differential expression for single-cell data.

>>> import norq
>>> demo = norq.make_demo(n_cells=2000, n_genes=500, n_groups=4)
>>> df = norq.rank_genes_groups(demo.X, demo.labels, gene_names=demo.gene_names)
>>> df.groupby("group", observed=True).head(3)     # top three markers of each group
"""
from __future__ import annotations

import numpy as np
import pandas as pd

from norq import _groups, _inputs, _results, _run
from norq._demo import Demo, make_demo
from norq._plan import available_cpus, chunk_width

from norq._version import __version__
__all__ = ["Demo", "chunk_width", "make_demo", "rank_genes_groups", "__version__"]

_ALTERNATIVES = ("two-sided", "less", "greater")
DEFAULT_KEY = "rank_genes_groups"


def rank_genes_groups(
    data,
    groupby,
    *,
    groups=None,
    reference="rest",
    layer: str | None = None,
    use_raw: bool | None = None,
    gene_names=None,
    pts: bool = True,
    tie_correct: bool = True,
    use_continuity: bool = False,
    alternative: str = "two-sided",
    is_log1p: bool = True,
    exp_post_agg: bool = True,
    n_threads: int | None = None,
    chunk_size: int | None = None,
    progress: bool | None = None,
    key_added: str | None = None,
    client=None,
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
    is_log1p
        The values are ``log1p``-transformed expression (``log(1 + x)``), as after
        ``scanpy.pp.log1p``. The fold change is then formed on the linear scale: ``expm1`` turns
        the values (or their means, see ``exp_post_agg``) back into expression. With
        ``is_log1p=False`` the values are averaged as they are.
    exp_post_agg
        With ``is_log1p``: apply ``expm1`` to the group means of the log values (scanpy's
        convention) instead of averaging ``expm1`` of every value.
    n_threads
        Threads that test gene chunks in parallel; default: the CPUs this process may use.
        With a Dask array on Dask's local scheduler: the scheduler's threads; on a cluster,
        the workers' threads are used instead.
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

    Returns
    -------
    pandas.DataFrame
        One row per tested group and gene, sorted by group and then by z-score, highest first:

        - ``group`` (categorical), ``gene``;
        - ``U``: the Mann-Whitney U statistic of the group (pairs of a group cell and a
          comparison cell in which the group's value is larger; ties count one half);
        - ``z``: z-score of U (positive: higher in the group);
        - ``pvalue``; ``pvalue_adj``: Benjamini-Hochberg adjusted within each group;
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
        compare against the rest, labels whose number differs from the number of cells, NaN or
        infinite values, malformed sparse storage, or an invalid option.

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
    if alternative not in _ALTERNATIVES:
        raise ValueError(f"alternative must be 'two-sided', 'less' or 'greater', got "
                         f"{alternative!r}")
    flags = {name: _flag(name, value) for name, value in (
        ("tie_correct", tie_correct), ("use_continuity", use_continuity),
        ("is_log1p", is_log1p), ("exp_post_agg", exp_post_agg), ("pts", pts))}
    n_threads = _positive("n_threads", n_threads)
    chunk_size = _positive("chunk_size", chunk_size)
    if progress is not None:
        progress = _flag("progress", progress)

    adata = None
    if _is_anndata(data):
        if gene_names is not None:
            raise ValueError("gene_names is taken from the AnnData's var_names; pass it only "
                             "with a matrix")
        adata = data
        x, labels, genes, use_raw, what = _from_anndata(adata, groupby, layer, use_raw)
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

    matrix = _inputs.as_matrix(x, what, n_threads=n_threads or available_cpus())
    if client is not None and matrix.form != "dask":
        raise ValueError(f"client runs the tasks of a Dask array, but {what} is in memory: "
                         "pass dask.array.from_array(x) to test it on the cluster, or leave "
                         "client out")
    genes = _gene_names(genes, matrix.n_genes)
    cats = _groups.as_categorical(labels, matrix.n_cells)
    dsg = _groups.design(cats, groups, reference)
    options = _run.Options(alternative=alternative, count_nonzero=flags.pop("pts"), **flags)
    res = _run.run(matrix, dsg, options, genes, n_threads=n_threads, chunk_size=chunk_size,
                   progress=progress, client=client)
    table = _results.Table(res, dsg, genes)
    if adata is not None:
        params = dict(groupby=groupby, reference="rest" if dsg.reference is None
                      else dsg.reference, method="wilcoxon", use_raw=use_raw, layer=layer,
                      corr_method="benjamini-hochberg", tie_correct=flags["tie_correct"],
                      use_continuity=flags["use_continuity"], alternative=alternative,
                      engine="norq")
        table.write_uns(adata, key_added or DEFAULT_KEY, params)
    return table.frame()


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
