"""norq.rank_genes_groups: oracles (SciPy, scanpy), storage independence, input errors."""
import functools
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
import scipy.stats

import norq
from norq._inputs import as_matrix

STATS = ["U", "z", "pvalue", "pvalue_adj", "pct_group", "pct_reference"]


def assert_same(a: pd.DataFrame, b: pd.DataFrame, lfc_rtol=0.0):
    assert list(a.columns) == list(b.columns)
    assert (a["group"].astype(str).to_numpy() == b["group"].astype(str).to_numpy()).all()
    assert (a["gene"].to_numpy() == b["gene"].to_numpy()).all()
    for c in STATS:
        if c in a:
            np.testing.assert_array_equal(a[c].to_numpy(), b[c].to_numpy(), err_msg=c)
    np.testing.assert_allclose(a["log2_fold_change"], b["log2_fold_change"], rtol=lfc_rtol,
                               atol=lfc_rtol)


# -- oracles --------------------------------------------------------------------------------

@pytest.mark.parametrize("reference", ["rest", "group2"])
@pytest.mark.parametrize("alternative,continuity", [("two-sided", False), ("greater", True),
                                                    ("less", False)])
def test_matches_scipy_and_direct_statistics(demo, reference, alternative, continuity):
    X, labels, genes = demo
    df = norq.rank_genes_groups(X, labels, gene_names=genes, reference=reference,
                                alternative=alternative, use_continuity=continuity)
    dense = X.toarray().astype(np.float64)
    lab = pd.Series(labels)
    labelled = lab.notna().to_numpy()
    tested = ["group0", "group1", "group3"] + (["group2"] if reference == "rest" else [])
    assert sorted(df["group"].unique()) == sorted(tested)
    for g in tested:
        part = df[df["group"] == g].set_index("gene").loc[genes]
        ing = (lab == g).to_numpy()
        comp = (lab == reference).to_numpy() if reference != "rest" else labelled & ~ing
        res = scipy.stats.mannwhitneyu(dense[ing], dense[comp], alternative=alternative,
                                       use_continuity=continuity, method="asymptotic", axis=0)
        np.testing.assert_array_equal(part["U"], res.statistic)
        # A gene whose values are all tied has no variance: SciPy gives NaN, norq p = 1, z = 0.
        tied = np.isnan(res.pvalue)
        p = np.where(tied, 1.0, res.pvalue)
        np.testing.assert_allclose(part["pvalue"], p, rtol=1e-9, atol=1e-300)
        assert (part["z"][tied] == 0).all()
        np.testing.assert_allclose(part["pvalue_adj"], scipy.stats.false_discovery_control(p),
                                   rtol=1e-9)
        mean_g, mean_c = dense[ing].mean(0), dense[comp].mean(0)
        lfc = np.log2((np.expm1(mean_g) + 1e-9) / (np.expm1(mean_c) + 1e-9))
        np.testing.assert_allclose(part["log2_fold_change"], lfc, rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(part["pct_group"], (dense[ing] != 0).mean(0))
        np.testing.assert_allclose(part["pct_reference"], (dense[comp] != 0).mean(0))
        # Each group's genes run from the highest z-score down.
        z = df.loc[df["group"] == g, "z"].to_numpy()
        assert (np.diff(z) <= 0).all()


def test_fold_change_modes(demo):
    X, labels, genes = demo
    dense = X.toarray().astype(np.float64)
    lab = pd.Series(labels)
    ing, comp = (lab == "group1").to_numpy(), (lab.notna() & (lab != "group1")).to_numpy()
    cases = {
        (True, False): (np.expm1(dense[ing]).mean(0), np.expm1(dense[comp]).mean(0)),
        (False, True): (dense[ing].mean(0), dense[comp].mean(0)),
    }
    for (is_log1p, post), (mg, mc) in cases.items():
        df = norq.rank_genes_groups(X, labels, gene_names=genes, groups=["group1"],
                                    is_log1p=is_log1p, exp_post_agg=post)
        part = df.set_index("gene").loc[genes]
        np.testing.assert_allclose(part["log2_fold_change"],
                                   np.log2((mg + 1e-9) / (mc + 1e-9)), rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("reference", ["rest", "b"])
@pytest.mark.parametrize("alternative", ["two-sided", "greater", "less"])
def test_continuity_correction_at_the_mean_matches_scipy(reference, alternative):
    """Where U equals its mean the corrected two-sided test has nothing to correct towards:
    SciPy (and R's wilcox.test) give p = 1, and norq reports z = 0 with it; the one-sided
    p-values agree with SciPy's everywhere, the mean included."""
    rng = np.random.default_rng(4)
    labels = np.array(list("aaaabbbbcccc"))
    x = rng.integers(0, 3, (12, 500)).astype(np.float32)     # small values that tie a lot
    x[:, 0] = [0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0]          # U = mu for every group
    df = norq.rank_genes_groups(x, labels, reference=reference, alternative=alternative,
                                use_continuity=True, is_log1p=False)
    lab = pd.Series(labels)
    on_mean = 0
    for g in ["a", "c"] + (["b"] if reference == "rest" else []):
        part = df[df["group"] == g].set_index("gene").loc[[str(i) for i in range(500)]]
        ing = (lab == g).to_numpy()
        comp = (lab == reference).to_numpy() if reference != "rest" else ~ing
        x64 = x.astype(np.float64)
        res = scipy.stats.mannwhitneyu(x64[ing], x64[comp], alternative=alternative,
                                       use_continuity=True, method="asymptotic", axis=0)
        np.testing.assert_array_equal(part["U"], res.statistic)
        p = np.where(np.isnan(res.pvalue), 1.0, res.pvalue)    # all values tied
        np.testing.assert_allclose(part["pvalue"], p, rtol=1e-12, atol=0)
        at_mean = part["U"].to_numpy() == ing.sum() * comp.sum() / 2
        assert at_mean[0]
        on_mean += at_mean.sum()
        if alternative == "two-sided":
            assert (part["pvalue"][at_mean] == 1).all() and (part["z"][at_mean] == 0).all()
    assert on_mean > 50


@pytest.fixture(scope="module")
def pbmc():
    sc = pytest.importorskip("scanpy")
    warnings.filterwarnings("ignore", module="scanpy")
    return sc, sc.datasets.pbmc68k_reduced()


@pytest.mark.parametrize("reference", ["rest", "CD19+ B"])
def test_matches_scanpy_wilcoxon(pbmc, reference):
    sc, adata = pbmc
    ours, theirs = adata.copy(), adata.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sc.tl.rank_genes_groups(theirs, "bulk_labels", method="wilcoxon", tie_correct=True,
                                reference=reference, pts=True)
    df = norq.rank_genes_groups(ours, "bulk_labels", reference=reference)
    groups = list(theirs.uns["rank_genes_groups"]["names"].dtype.names)
    assert list(ours.uns["rank_genes_groups"]["names"].dtype.names) == groups
    assert df["group"].cat.categories.tolist() == groups
    a = sc.get.rank_genes_groups_df(theirs, None).set_index(["group", "names"])
    b = sc.get.rank_genes_groups_df(ours, None).set_index(["group", "names"]).loc[a.index]
    # scanpy stores scores and fold changes as float32.
    np.testing.assert_allclose(b["scores"], a["scores"], rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(b["logfoldchanges"], a["logfoldchanges"], rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(b["pvals"], a["pvals"], rtol=1e-9, atol=1e-300)
    np.testing.assert_allclose(b["pvals_adj"], a["pvals_adj"], rtol=1e-9, atol=1e-300)
    np.testing.assert_allclose(b["pct_nz_group"], a["pct_nz_group"])
    if reference == "rest":
        np.testing.assert_allclose(b["pct_nz_reference"], a["pct_nz_reference"])
    # The DataFrame carries the same numbers as uns.
    tidy = df.set_index(["group", "gene"]).loc[a.index]
    np.testing.assert_allclose(tidy["z"], b["scores"], rtol=1e-6)
    np.testing.assert_array_equal(tidy["pvalue_adj"], b["pvals_adj"])


def test_uns_survives_h5ad_and_plots(pbmc, tmp_path):
    sc, adata = pbmc
    adata = adata.copy()
    norq.rank_genes_groups(adata, "louvain", groups=["0", "3"], key_added="norq")
    assert "rank_genes_groups" not in adata.uns or adata.uns["rank_genes_groups"]["params"].get(
        "engine") != "norq"
    adata.write_h5ad(tmp_path / "a.h5ad")
    import anndata

    back = anndata.read_h5ad(tmp_path / "a.h5ad")
    df = sc.get.rank_genes_groups_df(back, "3", key="norq")
    assert len(df) == back.raw.n_vars and df["scores"].is_monotonic_decreasing
    import matplotlib

    matplotlib.use("Agg")
    sc.pl.rank_genes_groups(back, key="norq", show=False)


# -- storage independence -------------------------------------------------------------------

def _explicit_zeros(m):
    """The same matrix with zeros stored at some of its implicit zero positions."""
    m = m.tocoo()
    zr, zc = np.nonzero(m.toarray() == 0)
    pick = np.random.default_rng(5).choice(zr.size, 40, replace=False)
    return sp.csr_matrix((np.concatenate([m.data, np.zeros(40, m.dtype)]),
                          (np.concatenate([m.row, zr[pick]]), np.concatenate([m.col, zc[pick]]))),
                         shape=m.shape)


def _duplicates(m):
    m = m.tocoo()
    half = (m.data / 2).astype(m.dtype)     # halves add up exactly
    return sp.coo_matrix((np.concatenate([half, m.data - half]),
                          (np.tile(m.row, 2), np.tile(m.col, 2))), shape=m.shape).tocsr()


def _unsorted(m, fmt):
    m = m.asformat(fmt).copy()
    rng = np.random.default_rng(3)
    for i in range(m.indptr.size - 1):
        s, e = m.indptr[i], m.indptr[i + 1]
        perm = rng.permutation(e - s) + s
        m.indices[s:e], m.data[s:e] = m.indices[perm], m.data[perm]
    m.has_sorted_indices = True             # a stale flag must not be trusted
    return m


def _unaligned(a):
    """A copy of `a` at an address that is not a multiple of its item size."""
    buf = np.frombuffer(bytearray(a.nbytes + 1), dtype=np.uint8)[1:]
    out = buf.view(a.dtype).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned
    return out


def _variants(X):
    dense = X.toarray()
    int64 = X.copy()
    int64.indices, int64.indptr = int64.indices.astype(np.int64), int64.indptr.astype(np.int64)
    padded = sp.csr_matrix((np.concatenate([X.data, [5.0, 6.0]]).astype(np.float32),
                            np.concatenate([X.indices, [0, 1]]), X.indptr), shape=X.shape)
    return {
        "dense C": dense,
        "dense F": np.asfortranarray(dense),
        "dense strided": np.repeat(dense, 2, axis=1)[:, ::2],
        "dense big-endian": dense.astype(">f4"),
        "csc": X.tocsc(),
        "csr_array": sp.csr_array(X),
        "csc_array": sp.csc_array(X),
        "csr int64 indices": int64,
        "csr explicit zeros": _explicit_zeros(X),
        "csc explicit zeros": _explicit_zeros(X).tocsc(),
        "csr duplicates": _duplicates(X),
        "csc duplicates": _duplicates(X).tocsc(),
        "csr unsorted": _unsorted(X, "csr"),
        "csc unsorted": _unsorted(X, "csc"),
        "csr storage beyond indptr": padded,
        "dense unaligned": _unaligned(dense),
        "csr unaligned": sp.csr_matrix((_unaligned(X.data), _unaligned(X.indices),
                                        _unaligned(X.indptr)), shape=X.shape),
        "DataFrame": pd.DataFrame(dense),
    }


@pytest.mark.parametrize("reference", ["rest", "group1"])
def test_storage_does_not_change_results(demo, reference):
    X, labels, genes = demo
    base = norq.rank_genes_groups(X, labels, reference=reference)
    for name, x in _variants(X).items():
        df = norq.rank_genes_groups(x, labels, reference=reference)
        assert_same(base, df)
    assert_same(base, norq.rank_genes_groups(X.astype(np.float64), labels, reference=reference),
                lfc_rtol=1e-12)
    # Values no float32 holds: every form still agrees, to float64 rounding.
    X64 = X.astype(np.float64)
    X64.data += np.random.default_rng(1).random(X64.nnz) * 1e-7
    base64 = norq.rank_genes_groups(X64, labels, reference=reference, chunk_size=9)
    for x in (X64.toarray(), X64.tocsc(), np.asfortranarray(X64.toarray())):
        assert_same(base64, norq.rank_genes_groups(x, labels, reference=reference),
                    lfc_rtol=1e-12)


@pytest.mark.filterwarnings("ignore:data looks like raw counts")
@pytest.mark.parametrize("reference", ["rest", "group3"])
def test_integer_and_float16_values(demo, reference):
    X, labels, _ = demo
    counts = X.copy()
    counts.data = np.round(np.expm1(counts.data)).astype(np.int32)
    as_float = counts.astype(np.float32)
    half = X.toarray().astype(np.float16)       # SciPy's sparse matrices hold no float16
    for x, expected in [(counts, as_float), (counts.toarray(), as_float),
                        (counts.tocsc(), as_float), (half, half.astype(np.float32)),
                        (counts.toarray() > 0, (as_float > 0).astype(np.float32)),
                        (np.minimum(counts.toarray(), 255).astype(np.uint8),
                         np.minimum(as_float.toarray(), 255))]:
        assert_same(norq.rank_genes_groups(expected, labels, reference=reference),
                    norq.rank_genes_groups(x, labels, reference=reference, chunk_size=13))


@pytest.mark.parametrize("reference", ["rest", "group0"])
def test_without_fractions(demo, reference):
    X, labels, _ = demo
    base = norq.rank_genes_groups(X, labels, reference=reference)
    for x in (X, X.tocsc(), X.toarray(), X.astype(np.float64)):
        df = norq.rank_genes_groups(x, labels, reference=reference, pts=False)
        assert list(df.columns) == list(base.columns[:-2])
        assert_same(base.iloc[:, :-2], df, lfc_rtol=1e-12)


def test_threads_and_chunks_do_not_change_results(demo):
    X, labels, _ = demo
    base = norq.rank_genes_groups(X, labels, n_threads=1)
    for x in (X, X.tocsc(), X.toarray()):
        for threads, chunk in [(1, 1), (2, 7), (3, None), (4, 60), (2, 1000)]:
            assert_same(base, norq.rank_genes_groups(x, labels, n_threads=threads,
                                                     chunk_size=chunk))
    # Float64 sums that are not exact: CSR row blocks are added in the same order whatever
    # the threads, so the fold changes agree to the last bit.
    X64 = X.astype(np.float64)
    X64.data += np.random.default_rng(2).random(X64.nnz) * 1e-7
    base64 = norq.rank_genes_groups(X64, labels, reference="group1", n_threads=1)
    for threads in (2, 3):
        assert_same(base64, norq.rank_genes_groups(X64, labels, reference="group1",
                                                   n_threads=threads))


@pytest.mark.parametrize("n_labels, n_compared", [(256, 255), (258, 256)])
def test_many_groups_tally_as_dense(n_labels, n_compared):
    """Cell codes are looked up in the narrowest integer type that holds them all, the code of
    the cells outside the comparison included: near a byte's limit every form tallies as dense."""
    rng = np.random.default_rng(3)
    X = sp.random(2 * n_labels, 12, density=0.4, format="csr", dtype=np.float32,
                  random_state=rng)
    names = [f"g{i:03d}" for i in range(n_labels)]
    # Two cells a group: as a categorical, since plain labels this varied are refused.
    labels = pd.Categorical(np.array(names)[rng.permutation(np.arange(2 * n_labels) % n_labels)])
    for groups, reference in [(names[:n_compared], "rest"), (names[1:n_compared], "g000")]:
        base = norq.rank_genes_groups(X.toarray(), labels, groups=groups, reference=reference)
        for x in (X, X.tocsc()):
            assert_same(base, norq.rank_genes_groups(x, labels, groups=groups,
                                                     reference=reference))


@pytest.mark.parametrize("reference", ["rest", "group1"])
@pytest.mark.parametrize("exp_post_agg", [True, False])
@pytest.mark.parametrize("splits", ["one table", "each chunk its own"])
def test_sparse_tallies_equal_dense_ones_for_any_chunks(demo, monkeypatch, reference,
                                                        exp_post_agg, splits):
    """Non-zero counts and group sums of CSR rows cut into gene chunks (however narrow, on any
    number of threads, the rows' spans of every chunk found at once or, where their table would
    be large, by each chunk), and of CSC columns, add the same terms in the same order as the
    dense ones: the fold changes agree to the last bit, float64 and per-cell expm1 included."""
    if splits != "one table":
        monkeypatch.setattr("norq._run._SPLITS_BYTES", 0)
    X, labels, _ = demo
    for dtype in (np.float32, np.float64):
        x = X.astype(dtype)
        base = norq.rank_genes_groups(x.toarray(), labels, reference=reference,
                                      exp_post_agg=exp_post_agg)
        for form in (x, x.tocsc()):
            for chunk_size, threads in [(1, 1), (7, 3), (25, 2), (None, 4)]:
                assert_same(base, norq.rank_genes_groups(
                    form, labels, reference=reference, exp_post_agg=exp_post_agg,
                    chunk_size=chunk_size, n_threads=threads))


def test_canonical_input_is_not_copied_and_input_is_never_changed(demo):
    X, _, _ = demo
    for x in (X, X.tocsc()):
        m = as_matrix(x)
        for name in ("data", "indices", "indptr"):
            assert np.shares_memory(getattr(m.a, name), getattr(x, name))
    dense = X.toarray()
    assert as_matrix(dense).x is dense
    messy = _unsorted(_explicit_zeros(X), "csr")
    before = (messy.data.copy(), messy.indices.copy(), messy.indptr.copy())
    norq.rank_genes_groups(messy, demo[1])
    for a, b in zip(before, (messy.data, messy.indices, messy.indptr)):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("block,threads", [(1, 1), (2, 3), (3, 1), (7, 2), (1 << 20, 2)])
@pytest.mark.parametrize("indptr_type", [np.int32, np.int64], ids=["native", "numpy"])
def test_sparse_checks_in_blocks_of_any_size(monkeypatch, block, threads, indptr_type):
    """Stored indices and values are checked in blocks of entries (or of lines), on any
    number of threads, natively or (index arrays of two types) with NumPy: a drop within a
    line, a stored zero or an index outside the matrix is found wherever it lies relative to
    the blocks."""
    monkeypatch.setattr("norq._inputs._SCAN_BLOCK", block)
    check = functools.partial(as_matrix, n_threads=threads)
    rng = np.random.default_rng(7)
    d = (rng.random((12, 9)) + 1).astype(np.float32)
    d[rng.random(d.shape) > 0.35] = 0
    d[[3, 8]] = 0                      # empty rows
    m = sp.csr_matrix(d)
    m.indptr = m.indptr.astype(indptr_type)
    assert np.shares_memory(check(m).a.indices, m.indices) == (indptr_type == np.int32)
    row_of = np.repeat(np.arange(12), np.diff(m.indptr))
    for p in range(m.nnz):
        if p > 0 and row_of[p] == row_of[p - 1]:
            swapped = m.copy()
            swapped.indices[[p - 1, p]] = swapped.indices[[p, p - 1]]
            swapped.data[[p - 1, p]] = swapped.data[[p, p - 1]]
            got = check(swapped).a
            assert not np.shares_memory(got.indices, swapped.indices), p
            np.testing.assert_array_equal(
                sp.csr_matrix((got.data, got.indices, got.indptr), shape=m.shape).toarray(),
                m.toarray())
        zeroed = m.copy()
        zeroed.data[p] = 0
        assert check(zeroed).a.data.size == m.nnz - 1, p
        for bad in (-1, 9):
            broken = m.copy()
            broken.indices[p] = bad
            with pytest.raises(ValueError, match=f"column index {bad} outside the 9 columns"):
                check(broken)


# -- result tables --------------------------------------------------------------------------

def _keys(kind, rng, shape):
    if kind == "specials":  # signed zeros and NaNs, infinities, ties
        pool = [0.0, -0.0, np.nan, -np.nan, np.inf, -np.inf, 1.0, -1.0, 2.5]
        return rng.choice(pool, size=shape)
    if kind == "near":  # distinct keys that agree in all but their lowest bits
        keys = 1.0 + rng.integers(0, 4096, shape) * np.finfo(float).eps
        keys[:, ::5] = rng.choice([0.0, -0.0, 5e-324, -5e-324], size=keys[:, ::5].shape)
        return keys
    keys = rng.normal(size=shape)
    keys[:, ::3] = 0.0
    return keys


@pytest.mark.parametrize("kind", ["specials", "near", "ties"])
@pytest.mark.parametrize("shape", [(40, 3000), (3, 2), (2, 1), (0, 50)])
def test_row_orders_and_adjusted_pvalues_match_numpy(kind, shape):
    import norq_tally as nt
    from norq._results import benjamini_hochberg

    rng = np.random.default_rng(len(kind) * 100 + shape[1])
    keys = _keys(kind, rng, shape)
    # By the keys, by -keys and by -|keys|, as the genes are ranked.
    for how, want in enumerate((keys, -keys, -np.abs(keys))):
        order = np.empty(keys.shape, dtype=np.int64)
        nt.argsort_rows(np.ascontiguousarray(keys), how, order)
        np.testing.assert_array_equal(order, np.argsort(want, axis=1, kind="stable"))
    # Adjusted p-values against the plain formula, NaN counting as 1.
    p = np.abs(np.tanh(keys))
    p[:, ::7] = np.nan
    q = np.where(np.isnan(p), 1.0, p)
    order = np.argsort(q, axis=1, kind="stable")
    n = q.shape[1]
    ranked = np.take_along_axis(q, order, 1) / (np.arange(1, n + 1) / n)
    ranked = np.minimum(np.minimum.accumulate(ranked[:, ::-1], axis=1)[:, ::-1], 1.0)
    expected = np.empty_like(q)
    np.put_along_axis(expected, order, ranked, 1)
    np.testing.assert_array_equal(benjamini_hochberg(p), expected)


# -- the marker table -----------------------------------------------------------------------

@pytest.mark.parametrize("reference", ["rest", "group2"])
def test_auroc_matches_sklearn(demo, reference):
    roc_auc_score = pytest.importorskip("sklearn.metrics").roc_auc_score

    X, labels, genes = demo
    df = norq.rank_genes_groups(X, labels, gene_names=genes, reference=reference)
    dense = X.toarray()
    lab = pd.Series(labels)
    for g in ("group0", "group3"):
        part = df[df["group"] == g].set_index("gene")
        ing = (lab == g).to_numpy()
        comp = (lab == reference).to_numpy() if reference != "rest" else lab.notna() & ~ing
        for j in (0, 7, 31, 59):
            y = np.concatenate([np.ones(ing.sum()), np.zeros(comp.sum())])
            score = np.concatenate([dense[ing, j], dense[comp, j]])
            assert part.loc[genes[j], "auroc"] == pytest.approx(roc_auc_score(y, score),
                                                                 rel=1e-12)


def test_bonferroni_counts_the_genes_tested(demo):
    X, labels, genes = demo
    keep = np.zeros(len(genes), dtype=bool)
    keep[::3] = True
    for mask in (None, keep):
        df = norq.rank_genes_groups(X, labels, gene_names=genes, corr_method="bonferroni",
                                    mask_var=mask)
        n = len(genes) if mask is None else keep.sum()
        np.testing.assert_array_equal(df["pvalue_adj"], np.minimum(df["pvalue"] * n, 1.0))


@pytest.mark.parametrize("reference", ["rest", "group1"])
def test_mask_var_tests_only_those_genes(demo, pbmc, reference):
    X, labels, genes = demo
    keep = np.zeros(len(genes), dtype=bool)
    keep[[2, 3, 17, 40, 59]] = True
    expected = norq.rank_genes_groups(X[:, keep], labels, gene_names=genes[keep],
                                      reference=reference)
    for mask in (keep, list(genes[keep][::-1]), genes[keep]):
        for x in (X, X.tocsc(), X.toarray()):
            assert_same(expected, norq.rank_genes_groups(x, labels, gene_names=genes,
                                                         reference=reference, mask_var=mask))
    _, adata = pbmc
    adata = adata.copy()
    via_column = norq.rank_genes_groups(adata, "bulk_labels", mask_var="highly_variable")
    hv = adata.var["highly_variable"].to_numpy()
    assert set(via_column["gene"]) == set(adata.var_names[hv])
    for mask, exc, words in [(["nope", genes[0]], KeyError, "'nope'"),
                             (keep[:-1], ValueError, "59 entries"),
                             (np.zeros(len(genes), bool), ValueError, "keeps no gene"),
                             ("column", ValueError, "needs an AnnData")]:
        with pytest.raises(exc, match=words):
            norq.rank_genes_groups(X, labels, gene_names=genes, mask_var=mask)


SELECTIONS = [
    # (options, the rows of the whole table they keep, how they are ordered)
    ({"n_top": 3}, lambda d: d, "z"),
    ({"n_top": 4, "rankby_abs": True}, lambda d: d, "|z|"),
    ({"direction": "up"}, lambda d: d[d["log2_fold_change"] > 0], "z"),
    ({"direction": "down", "n_top": 5}, lambda d: d[d["log2_fold_change"] < 0], "-z"),
    ({"max_pvalue_adj": 0.01}, lambda d: d[d["pvalue_adj"] <= 0.01], "z"),
    ({"min_abs_log2_fold_change": 1.0, "min_pct_group": 0.2, "n_top": 2},
     lambda d: d[(d["log2_fold_change"].abs() >= 1) & (d["pct_group"] >= 0.2)], "z"),
]


@pytest.mark.parametrize("reference", ["rest", "group1"])
@pytest.mark.parametrize("options,keep,by", SELECTIONS, ids=lambda v: str(v) if isinstance(
    v, dict) else "")
def test_selection_keeps_the_rows_the_whole_table_says(demo, reference, options, keep, by):
    X, labels, genes = demo
    whole = norq.rank_genes_groups(X, labels, gene_names=genes, reference=reference)
    got = norq.rank_genes_groups(X, labels, gene_names=genes, reference=reference, **options)
    key = {"z": -whole["z"], "|z|": -whole["z"].abs(), "-z": whole["z"]}[by]
    expected = keep(whole.assign(_key=key)).sort_values(["group", "_key"], kind="stable")
    if "n_top" in options:
        expected = expected.groupby("group", observed=True).head(options["n_top"])
    expected = expected.drop(columns="_key").reset_index(drop=True)
    assert len(got) < len(whole)
    assert_same(expected, got)


@pytest.mark.parametrize("kwargs,exc,words", [
    ({"direction": "upward"}, ValueError, "direction"),
    ({"n_top": 0}, ValueError, "n_top"),
    ({"max_pvalue_adj": 1.5}, ValueError, "max_pvalue_adj"),
    ({"min_pct_group": "0.1"}, TypeError, "min_pct_group"),
    ({"min_pct_group": 0.1, "pts": False}, ValueError, "pts=False"),
    ({"corr_method": "fdr"}, ValueError, "corr_method"),
])
def test_selection_options_are_checked(demo, kwargs, exc, words):
    X, labels, _ = demo
    with pytest.raises(exc, match=words):
        norq.rank_genes_groups(X, labels, **kwargs)


# -- what the values are ------------------------------------------------------------------

def _infinite(form, row, value):
    x = np.arange(21, dtype=np.float64).reshape(7, 3) % 5 / 2
    x[row, 1] = value
    return {"dense f32": lambda: x.astype(np.float32), "dense f64 F": lambda: np.asfortranarray(x),
            "dense f16": lambda: x.astype(np.float16), "csr": lambda: sp.csr_matrix(x, dtype=np.float32),
            "csc": lambda: sp.csc_matrix(x, dtype=np.float32), "csr f64": lambda: sp.csr_matrix(x),
            "csc f64": lambda: sp.csc_matrix(x)}[form]()


INF_LABELS = np.array(["a", "a", "b", "b", "c", "c", None], dtype=object)


@pytest.mark.parametrize("form", ["dense f32", "dense f64 F", "dense f16", "csr", "csc",
                                  "csr f64", "csc f64"])
@pytest.mark.parametrize("row,kwargs,refused", [
    (2, {"reference": "b"}, True),                  # in the reference
    (0, {"reference": "b"}, True),                  # in a tested group
    (4, {"reference": "b", "groups": ["a"]}, False),   # in a group outside the comparison
    (4, {"groups": ["a"]}, True),                   # in the rest, an untested group
    (6, {"groups": ["a"]}, False),                  # in a cell without a label
], ids=["reference", "tested", "outside", "rest", "unlabelled"])
@pytest.mark.parametrize("value", [np.inf, -np.inf, np.nan])
@pytest.mark.parametrize("pts", [True, False])
def test_nonfinite_values_in_every_compared_cell_are_refused(form, row, kwargs, refused, value,
                                                            pts):
    x = _infinite(form, row, value)
    if refused:
        with pytest.raises(ValueError, match="gene '1' has NaN or infinite values"):
            norq.rank_genes_groups(x, INF_LABELS, pts=pts, is_log1p=False, **kwargs)
    else:
        clean = _infinite(form, row, 0.0)
        assert_same(norq.rank_genes_groups(clean, INF_LABELS, pts=pts, is_log1p=False, **kwargs),
                    norq.rank_genes_groups(x, INF_LABELS, pts=pts, is_log1p=False, **kwargs))


@pytest.mark.filterwarnings("ignore:data holds negative values")
@pytest.mark.parametrize("exp_post_agg", [True, False])
def test_infinities_that_expm1_would_hide_are_refused(exp_post_agg):
    """expm1 takes -inf to -1: per cell, or beside a negative mean, a fold change of log1p
    values need not show it, so dense values are looked at even without counting them."""
    x = np.array([[-3.0, 1.0], [-2.0, 1.0], [0.5, 1.0], [-np.inf, 1.0]])
    with pytest.raises(ValueError, match="gene '0' has NaN or infinite values"):
        norq.rank_genes_groups(x, np.array(["a", "a", "b", "b"]), reference="b", pts=False,
                               exp_post_agg=exp_post_agg)


def test_values_that_are_not_log1p_expression_are_warned_of(demo, pbmc):
    X, labels, _ = demo
    counts = X.copy()
    counts.data = np.round(np.expm1(counts.data) * 3)
    dense = X.toarray()
    scaled = (dense - dense.mean(0)) / (dense.std(0) + 1e-3)
    cases = [(counts, "raw counts"), (counts.toarray(), "raw counts"),
             (counts.tocsc(), "raw counts"), (counts.astype(np.int32), "raw counts"),
             (scaled, "negative values"), (sp.csr_matrix(scaled), "negative values"),
             (np.asfortranarray(scaled.astype(np.float32)), "negative values")]
    for x, words in cases:
        with pytest.warns(UserWarning, match=words):
            norq.rank_genes_groups(x, labels)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            norq.rank_genes_groups(x, labels, is_log1p=False)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        norq.rank_genes_groups(X, labels)
        norq.rank_genes_groups(dense, labels)
    # pbmc68k_reduced keeps scaled values in X and log-normalised ones in raw.
    _, adata = pbmc
    with pytest.warns(UserWarning, match=r"adata\.X holds negative values.*use_raw=True"):
        norq.rank_genes_groups(adata.copy(), "bulk_labels", use_raw=False)


@pytest.mark.parametrize("column,words", [
    ("n_genes", ["groupby column 'n_genes' (int64) has 356 distinct values among 700 cells",
                 "astype('category')"]),
    ("percent_mito", ["'percent_mito' (float32)", "not all of them whole numbers"]),
])
def test_measurements_are_not_taken_for_groups(pbmc, column, words):
    _, adata = pbmc
    adata = adata.copy()
    with pytest.raises(ValueError) as info:
        norq.rank_genes_groups(adata, column)
    for w in words:
        assert w in str(info.value)
    # On purpose, as a categorical, it is tested.
    adata.obs[column] = adata.obs[column].astype("category")
    df = norq.rank_genes_groups(adata, column, groups=[adata.obs[column].iloc[0]], pts=False)
    assert df["group"].nunique() == 1
    # The same for labels given with a matrix.
    values = np.random.default_rng(0).random(adata.n_obs)
    with pytest.raises(ValueError, match=r"groupby \(float64\).*pandas\.Categorical"):
        norq.rank_genes_groups(adata.raw.X, values)


# -- groups ---------------------------------------------------------------------------------

@pytest.mark.parametrize("labels", [
    np.array(["b", "a", "b", "c"] * 40_000),                  # past one hashing block
    np.array(["cluster_10", "cluster_2", "", "nan", "None", "cluster_10"]),
    np.array(["é", "e", "ü", "\u4e2d", "e"]),                 # beyond ASCII
    np.array([b"ab", b"a", b"abc", b"a\x00b", b"ab"]),        # bytes, odd widths
    np.array(["x" * 23, "x" * 22 + "y", "x" * 23])[::-1],     # strided, long
    np.array(["a", "b"], dtype=">U3"),                        # big-endian
])
@pytest.mark.parametrize("collide", [False, True])
def test_fixed_width_string_labels_match_pandas(labels, collide, monkeypatch):
    # NumPy string labels are grouped from a hash of their bytes; every hash the same must
    # fall back to pandas rather than merge different labels.
    from norq import _groups
    if collide:
        monkeypatch.setattr(_groups, "_label_hashes", lambda raw: np.zeros(len(raw), np.uint64))
    got = _groups.as_categorical(labels, labels.size)
    want = pd.Categorical(labels)
    assert got.dtype == want.dtype
    np.testing.assert_array_equal(got.codes, want.codes)


def test_missing_labels_and_subsets(demo):
    X, labels, genes = demo
    base = norq.rank_genes_groups(X, labels, gene_names=genes)
    # Cells without a label take part in nothing, whatever their values.
    noisy = X.toarray()
    missing = pd.isna(pd.Series(labels)).to_numpy()
    noisy[missing] = np.nan
    assert_same(base, norq.rank_genes_groups(noisy, labels, gene_names=genes))
    for threads in (1, 2):
        assert_same(norq.rank_genes_groups(X, labels, reference="group1"),
                    norq.rank_genes_groups(sp.csr_matrix(noisy), labels, reference="group1",
                                           n_threads=threads, chunk_size=7))
    # A subset of groups is still tested against every other labelled cell.
    sub = norq.rank_genes_groups(X, labels, gene_names=genes, groups=["group3", "group1"])
    assert sub["group"].cat.categories.tolist() == ["group1", "group3"]
    assert_same(base[base["group"].isin(["group1", "group3"])].reset_index(drop=True),
                sub.reset_index(drop=True))
    # Names repeated or given as NumPy strings select the same groups.
    assert_same(sub, norq.rank_genes_groups(X, labels, gene_names=genes,
                                            groups=["group3", np.str_("group1"), "group3"]))
    # Integer labels can be named by value or by text; categories keep their order.
    codes = pd.Categorical(labels).codes
    ints = np.where(codes >= 0, codes * 10, -1).astype(float)
    ints[ints < 0] = np.nan
    by_value = norq.rank_genes_groups(X, ints, reference=10.0, groups=[30.0, 0.0])
    by_text = norq.rank_genes_groups(X, ints, reference="10.0", groups=["30.0", "0.0"])
    assert_same(by_value, by_text)
    cat = pd.Categorical(labels, categories=["group3", "group2", "group1", "group0"])
    assert norq.rank_genes_groups(X, cat)["group"].cat.categories.tolist() == cat.categories.tolist()


@pytest.mark.filterwarnings("ignore:.*holds negative values")
def test_anndata_matrix_selection(pbmc):
    _, adata = pbmc
    adata = adata.copy()
    adata.layers["lognorm"] = adata.raw.X.copy()
    from_raw = norq.rank_genes_groups(adata, "phase")
    assert adata.uns["rank_genes_groups"]["params"]["use_raw"] is True
    genes = adata.raw.var_names
    direct = norq.rank_genes_groups(adata.raw.X, adata.obs["phase"], gene_names=genes)
    assert_same(from_raw, direct)
    from_x = norq.rank_genes_groups(adata, "phase", use_raw=False, key_added="x")
    assert_same(from_x, norq.rank_genes_groups(adata.X, adata.obs["phase"].to_numpy(),
                                               gene_names=adata.var_names))
    sub = adata[:, genes.isin(adata.var_names)].copy()
    layer = norq.rank_genes_groups(sub, "phase", layer="lognorm")
    assert adata.uns["x"]["params"]["use_raw"] is False
    assert set(layer["gene"]) == set(adata.var_names)


# -- errors ---------------------------------------------------------------------------------

def _raw_csr():
    m = sp.csr_matrix(np.eye(4, dtype=np.float32))
    m.indices[2] = 17
    return m


BAD = [
    # (data, groupby, keyword arguments, exception, words the message must contain)
    ("adata", "nope", {}, KeyError, ["'nope'", "adata.obs"]),
    ("adata", "phase", {"layer": "no_such_layer"}, KeyError, ["'no_such_layer'", "layers"]),
    ("adata", "phase", {"layer": "x", "use_raw": True}, ValueError, ["use_raw", "layer"]),
    ("adata", 3, {}, TypeError, ["column"]),
    ("matrix", "phase", {}, TypeError, ["array of labels"]),
    ("matrix", "short", {}, ValueError, ["5 labels", "6 cells"]),
    ("matrix", "labels2d", {}, TypeError, ["1-dimensional"]),
    ("matrix", "ok", {"reference": "nope"}, ValueError, ["reference 'nope'", "not a group"]),
    ("matrix", "ok", {"groups": ["a", "zz"]}, ValueError, ["group 'zz'", "not a group"]),
    ("matrix", "empty_cat", {"groups": ["c"]}, ValueError, ["group 'c'", "no cells"]),
    ("matrix", "empty_cat", {"reference": "c"}, ValueError, ["reference group 'c'", "no cells"]),
    ("matrix", "one_group", {}, ValueError, ["at least two groups", "'a'"]),
    ("matrix", "no_labels", {}, ValueError, ["at least two groups", "none"]),
    ("matrix", "ok", {"reference": "a", "groups": ["a"]}, ValueError, ["no group to test"]),
    ("matrix", "same_text", {}, ValueError, ["labels 1 and '1'", "distinct names"]),
    ("matrix", "ok", {"alternative": "Two-sided"}, ValueError, ["alternative", "'Two-sided'"]),
    ("matrix", "ok", {"n_threads": 0}, ValueError, ["n_threads"]),
    ("matrix", "ok", {"n_threads": 1.5}, TypeError, ["n_threads"]),
    ("matrix", "ok", {"chunk_size": -3}, ValueError, ["chunk_size"]),
    ("matrix", "ok", {"tie_correct": 1}, TypeError, ["tie_correct"]),
    ("matrix", "ok", {"key_added": "k"}, ValueError, ["key_added", "AnnData"]),
    ("matrix", "ok", {"gene_names": ["a"]}, ValueError, ["1 names", "3 genes"]),
    ("nan", "ok", {}, ValueError, ["finite", "gene '1'"]),
    ("nan csr", "ok", {}, ValueError, ["finite", "gene '1'"]),
    ("nan csr", "ok", {"reference": "b", "n_threads": 1}, ValueError, ["finite", "gene '1'"]),
    ("nan csr", "ok", {"reference": "b", "n_threads": 2, "chunk_size": 1}, ValueError,
     ["finite", "gene '1'"]),
    ("nan csc", "ok", {}, ValueError, ["finite", "gene '1'"]),
    ("inf", "ok", {"reference": "b"}, ValueError, ["finite", "gene '1'"]),
    ("strings", "ok", {}, TypeError, ["numeric", "<U"]),
    ("complex", "ok", {}, TypeError, ["numeric", "complex"]),
    ("objects", "ok", {}, TypeError, ["numeric", "object"]),
    ("list", "ok", {}, TypeError, ["data must be", "list"]),
    ("coo", "ok", {}, TypeError, ["COO", ".tocsr()"]),
    ("3d", "ok", {}, ValueError, ["2-dimensional"]),
    ("bad csr", "ok4", {}, ValueError, ["malformed CSR", "column index 17"]),
    ("bad indptr", "ok", {}, ValueError, ["malformed CSR", "indptr"]),
]


def _bad_data(kind, pbmc_adata):
    x = np.arange(18, dtype=np.float32).reshape(6, 3) % 4
    if kind == "adata":
        return pbmc_adata
    if kind in ("nan", "inf"):
        x[2, 1] = np.nan if kind == "nan" else np.inf
    if kind == "nan csr":
        x[2, 1] = np.nan
        return sp.csr_matrix(x)
    if kind == "nan csc":
        x[2, 1] = np.nan
        return sp.csc_matrix(x)
    return {
        "strings": x.astype(str), "complex": x.astype(complex), "objects": x.astype(object),
        "list": x.tolist(), "coo": sp.coo_matrix(x), "3d": x[None], "bad csr": _raw_csr(),
        "bad indptr": _bad_indptr(x),
    }.get(kind, x)


def _bad_indptr(x):
    m = sp.csr_matrix(x)
    m.indptr[3] = m.indptr[4] + 1
    return m


LABELS = {
    "ok": np.array(["a", "b", "a", "b", "a", "b"]),
    "ok4": np.array(["a", "b", "a", "b"]),
    "short": np.array(["a", "b", "a", "b", "a"]),
    "labels2d": np.array([["a", "b", "a"], ["b", "a", "b"]]).T,
    "empty_cat": pd.Categorical(["a", "b", "a", "b", "a", "b"], categories=["a", "b", "c"]),
    "one_group": np.array(["a"] * 6),
    "no_labels": np.array([None] * 6),
    "same_text": np.array([1, "1", 1, "1", 2, 2], dtype=object),
}


@pytest.mark.filterwarnings("ignore:data looks like raw counts")
@pytest.mark.parametrize("data,groupby,kwargs,exc,words", BAD,
                         ids=[f"{d}-{g}-{','.join(k)}" for d, g, k, *_ in BAD])
def test_bad_input_gives_a_clear_error(pbmc, data, groupby, kwargs, exc, words):
    x = _bad_data(data, pbmc[1])
    by = LABELS.get(groupby, groupby)
    with pytest.raises(exc) as info:
        norq.rank_genes_groups(x, by, **kwargs)
    message = info.value.args[0] if info.value.args else ""
    for w in words:
        assert w in str(message), (w, message)


# -- running --------------------------------------------------------------------------------

def test_progress_bar_is_forced_or_suppressed(demo, capsys):
    X, labels, _ = demo
    norq.rank_genes_groups(X, labels, chunk_size=10, progress=True)
    assert "60/60" in capsys.readouterr().err
    norq.rank_genes_groups(X, labels, chunk_size=10, progress=False)
    norq.rank_genes_groups(X, labels, chunk_size=10)      # standard error is not a terminal
    assert capsys.readouterr().err == ""


def test_backend_failures_surface_as_ordinary_errors(demo, monkeypatch):
    """An internal failure of the backend never escapes as a BaseException: NaN values are
    named as such, anything else is a RuntimeError."""
    from norq import _run

    class InternalFailure(BaseException):
        pass

    def failing_at_gene_7(real):
        def driver(x, lb, ub, *args):
            if lb <= 7 < ub:
                raise InternalFailure("assertion failed: index < dim")
            return real(x, lb, ub, *args)
        return driver

    X, labels, genes = demo
    for key, real in list(_run._DRIVERS.items()):
        monkeypatch.setitem(_run._DRIVERS, key, failing_at_gene_7(real))
    with pytest.raises(RuntimeError, match="index < dim") as info:
        norq.rank_genes_groups(X, labels, chunk_size=5)
    assert info.value.__cause__ is None and info.value.__suppress_context__
    bad = X.toarray()
    bad[10, 7] = np.nan
    with pytest.raises(ValueError, match=f"gene '{genes[7]}' has NaN"):
        norq.rank_genes_groups(bad, labels, gene_names=genes, n_threads=2, chunk_size=5)


def test_threads_are_capped_by_the_cpus_and_the_chunks(demo, monkeypatch):
    """n_threads asks for threads; norq runs no more than the CPUs this process may use, nor
    more than there are tasks."""
    from norq import _pool

    started = []

    class Counted(_pool._Batch):
        def __init__(self, tasks, n_threads):
            super().__init__(tasks, n_threads)
            started.append(self.runners)

    X, labels, _ = demo
    base = norq.rank_genes_groups(X, labels, n_threads=1)
    monkeypatch.setattr(_pool, "_Batch", Counted)
    monkeypatch.setattr("norq._pool.available_cpus", lambda: 3)
    for x in (X, X.tocsc(), X.toarray()):
        for threads, chunk, most in [(10**6, 10, 3), (8, 30, 2)]:
            started.clear()
            assert_same(base, norq.rank_genes_groups(x, labels, n_threads=threads,
                                                     chunk_size=chunk))
            # CSR runs its row tallies as tasks of their own, beside the chunks.
            assert started and max(started) <= (3 if x is X else most), (threads, started)


def test_a_thread_that_cannot_start_is_a_memory_error(demo, monkeypatch):
    import concurrent.futures

    def no_thread(self, *args, **kwargs):
        raise RuntimeError("can't start new thread")

    monkeypatch.setattr(concurrent.futures.ThreadPoolExecutor, "submit", no_thread)
    X, labels, _ = demo
    with pytest.raises(MemoryError, match="could not start thread 1 of 2.*lower n_threads"):
        norq.rank_genes_groups(X.toarray(), labels, n_threads=2, chunk_size=10)


@pytest.mark.not_under_asan("AddressSanitizer maps terabytes of shadow memory, more than any "
                            "address-space limit this test sets leaves")
def test_allocation_failures_under_an_address_space_limit_end_as_one_memory_error():
    """With RLIMIT_AS just above what the process holds, every form fails in the backend's or
    the front end's allocations: the user sees one MemoryError that says what to lower, never
    InternalFailure nor a chain of errors."""
    import os
    import subprocess
    import sys

    code = """
import resource
import numpy as np, scipy.sparse as sp, norq
rng = np.random.default_rng(0)
x = sp.random(20000, 2000, density=0.2, format="csr", dtype=np.float32, random_state=rng)
# A thousand groups: each run needs hundreds of MiB for its results, far more than whatever
# the runs before it leave free.
labels = rng.integers(0, 1000, 20000).astype(str)
forms = [x, x.tocsc(), x.toarray()]
norq.rank_genes_groups(x[:100, :10], labels[:100])      # loads every module it needs
def vm():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024
# Chunks and threads are planned within what the limit leaves.
from norq import _machine, _plan, _pool
resource.setrlimit(resource.RLIMIT_AS, (vm() + 2**29, resource.RLIM_INFINITY))
assert _machine.available_memory() <= 2**29, _machine.available_memory()
assert _plan.default_memory_budget(1) <= 2**26
assert _pool.worker_count(None, 100) <= 2**29 // (2 * _machine.thread_reserve())
for m in forms:
    resource.setrlimit(resource.RLIMIT_AS, (vm() + 2**20, resource.RLIM_INFINITY))
    try:
        norq.rank_genes_groups(m, labels, chunk_size=2000, n_threads=4, is_log1p=False)
    except MemoryError as e:
        print("MemoryError", e.__cause__ is None and e.__suppress_context__, e)
    except BaseException as e:
        print("other", type(e).__name__, e)
    else:
        print("no error")
"""
    # A fixed mmap threshold: large blocks freed by one run go back to the system, so that the
    # limit, set just above what the process maps, binds the next run too.
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert len(lines) == 3, proc.stdout
    for line in lines:
        assert line.startswith("MemoryError True norq ran out of memory"), line
        assert "lower n_threads or chunk_size" in line


@pytest.mark.parametrize("select", [{}, {"n_top": 7}, {"rankby_abs": True},
                                    {"n_top": 7, "rankby_abs": True}, {"direction": "down"},
                                    {"max_pvalue_adj": 0.5}, {"min_pct_group": 0.2}])
@pytest.mark.parametrize("reference", ["rest", "group1"])
def test_uns_is_the_same_whichever_rows_the_table_keeps(demo, select, reference):
    """uns is laid out from the frame's rows where they are uns's own, else from the tests'
    arrays: the drop-in, which lays out uns alone, must write the same."""
    import anndata

    X, labels, genes = demo
    # Every cell labelled: the drop-in counts unlabelled cells in the rest, as scanpy does.
    labels = pd.Categorical(np.where(pd.isna(labels), "group0", labels))
    obs = pd.DataFrame({"g": labels}, index=[f"c{i}" for i in range(X.shape[0])])
    ours = anndata.AnnData(X=X, obs=obs, var=pd.DataFrame(index=genes))
    oracle = ours.copy()
    df = norq.rank_genes_groups(ours, "g", reference=reference, **select)
    assert len(df) and df.equals(norq.rank_genes_groups(X, labels, reference=reference,
                                                        gene_names=genes, **select))
    norq.tl.rank_genes_groups(oracle, "g", reference=reference, n_genes=select.get("n_top"),
                              rankby_abs=select.get("rankby_abs", False), pts=True,
                              tie_correct=True)
    a, b = ours.uns["rank_genes_groups"], oracle.uns["rank_genes_groups"]
    assert [k for k in a if k != "params"] == [k for k in b if k != "params"]
    for key in ("names", "scores", "pvals", "pvals_adj", "logfoldchanges"):
        assert a[key].dtype == b[key].dtype and a[key].tolist() == b[key].tolist(), key
    for key in ("pts", "pts_rest"):
        if key in b:
            pd.testing.assert_frame_equal(a[key], b[key])
