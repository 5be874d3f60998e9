"""norq.tl.rank_genes_groups against scanpy.tl.rank_genes_groups(method="wilcoxon"): the same
call writes the same uns, which scanpy's readers and plots take."""
import warnings

import numpy as np
import pandas as pd
import pytest

import norq

sc = pytest.importorskip("scanpy")
anndata = pytest.importorskip("anndata")

FIELDS = ["scores", "pvals", "pvals_adj", "logfoldchanges"]


@pytest.fixture(scope="module")
def pbmc():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        adata = sc.datasets.pbmc68k_reduced()
    adata.layers["lognorm"] = adata.raw.X.copy()
    return adata


@pytest.fixture(scope="module")
def generated():
    """Sparse log1p data with unlabelled cells, which belong to the rest of every group."""
    d = norq.make_demo(900, 150, 5, n_markers=6, seed=3)
    labels = pd.Categorical(d.labels)
    labels[[3, 40, 41, 500]] = np.nan
    return anndata.AnnData(X=d.X, obs=pd.DataFrame({"cluster": labels},
                                                   index=[f"c{i}" for i in range(900)]),
                           var=pd.DataFrame(index=d.gene_names))


def both(adata, groupby, **kwargs):
    """uns[key] as scanpy and as norq write it for the same call."""
    theirs, ours = adata.copy(), adata.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sc.tl.rank_genes_groups(theirs, groupby, method="wilcoxon", **kwargs)
        assert norq.tl.rank_genes_groups(ours, groupby, **kwargs) is None
    key = kwargs.get("key_added") or "rank_genes_groups"
    return theirs.uns[key], ours.uns[key], ours


def assert_same_uns(a, b, by_abs=False):
    assert list(a) == list(b)
    assert a["params"] == b["params"]
    for k in ["names", *FIELDS]:
        assert type(a[k]) is type(b[k]) and a[k].dtype == b[k].dtype and a[k].shape == b[k].shape, k
    for g in a["names"].dtype.names:
        # Scores as stored (float32) agree; names agree wherever a score is not tied with a
        # neighbour's, which may trade places.
        rank = np.abs if by_abs else np.asarray
        np.testing.assert_allclose(rank(b["scores"][g]), rank(a["scores"][g]), rtol=1e-6,
                                   atol=1e-6)
        s = rank(a["scores"][g])
        alone = np.ones(s.size, dtype=bool)
        alone[1:] &= s[1:] != s[:-1]
        alone[:-1] &= s[:-1] != s[1:]
        assert (a["names"][g][alone] == b["names"][g][alone]).all(), g
        tied = ~alone
        assert sorted(a["names"][g][tied]) == sorted(b["names"][g][tied]) or tied[-1], g
        # Values follow the names.
        theirs = pd.DataFrame({k: a[k][g] for k in FIELDS}, index=a["names"][g])
        ours = pd.DataFrame({k: b[k][g] for k in FIELDS}, index=b["names"][g])
        common = theirs.index.intersection(ours.index)
        for k, rtol in (("scores", 1e-6), ("logfoldchanges", 1e-5), ("pvals", 1e-9),
                        ("pvals_adj", 1e-9)):
            np.testing.assert_allclose(ours.loc[common, k], theirs.loc[common, k], rtol=rtol,
                                       atol=1e-6 if rtol > 1e-9 else 1e-300, err_msg=f"{g} {k}")
    for k in ("pts", "pts_rest"):
        assert (k in a) == (k in b), k
        if k in a:
            assert list(a[k].columns) == list(b[k].columns)
            pd.testing.assert_frame_equal(b[k], a[k], check_dtype=False, atol=1e-12)


@pytest.mark.parametrize("kwargs", [
    {},
    {"reference": "CD19+ B", "pts": True},
    {"groups": ["CD14+ Monocyte", "CD56+ NK"], "reference": "CD19+ B", "n_genes": 20},
    {"groups": ["CD56+ NK", "CD14+ Monocyte"], "n_genes": 25, "pts": True},
    {"n_genes": 30, "rankby_abs": True, "pts": True, "corr_method": "bonferroni",
     "tie_correct": True},
    {"use_raw": False, "n_genes": 10, "key_added": "scaled"},
    {"layer": "lognorm", "use_raw": False, "mask_var": "highly_variable", "pts": True},
    {"mask_var": "highly_variable", "reference": "CD4+/CD25 T Reg", "rankby_abs": True},
], ids=lambda k: ",".join(f"{a}={v}" for a, v in k.items()) or "defaults")
def test_writes_what_scanpy_writes_on_pbmc(pbmc, kwargs):
    assert_same_uns(*both(pbmc, "bulk_labels", **kwargs)[:2],
                    by_abs=kwargs.get("rankby_abs", False))


@pytest.mark.parametrize("kwargs", [{"pts": True}, {"reference": "group2", "pts": True},
                                    {"groups": ["group3", "group0"], "tie_correct": True}])
def test_writes_what_scanpy_writes_on_generated_data(generated, kwargs):
    assert_same_uns(*both(generated, "cluster", **kwargs)[:2])


def test_scanpy_reads_and_draws_it(pbmc, tmp_path):
    import matplotlib

    matplotlib.use("Agg")
    theirs, ours, adata = both(pbmc, "bulk_labels", pts=True, n_genes=50)
    df = sc.get.rank_genes_groups_df(adata, "CD56+ NK")
    assert len(df) == 50 and {"pct_nz_group", "pct_nz_reference"} <= set(df.columns)
    adata.write_h5ad(tmp_path / "a.h5ad")
    back = anndata.read_h5ad(tmp_path / "a.h5ad")
    sc.tl.filter_rank_genes_groups(back, min_fold_change=1)
    assert back.uns["rank_genes_groups_filtered"]["names"].shape == (50,)
    for plot in (sc.pl.rank_genes_groups, sc.pl.rank_genes_groups_dotplot,
                 sc.pl.rank_genes_groups_heatmap, sc.pl.rank_genes_groups_matrixplot):
        plot(back, n_genes=3, show=False)
    matplotlib.pyplot.close("all")


def test_copy_leaves_the_caller_untouched(pbmc):
    before = pbmc.copy()
    out = norq.tl.rank_genes_groups(pbmc, "bulk_labels", copy=True, n_genes=5)
    assert out is not pbmc and "rank_genes_groups" in out.uns
    assert pbmc.uns["rank_genes_groups"]["params"] == before.uns["rank_genes_groups"]["params"]
    assert pbmc.uns["rank_genes_groups"]["names"].shape == before.uns["rank_genes_groups"][
        "names"].shape


@pytest.mark.parametrize("kwargs,exc,words", [
    ({"method": "t-test"}, ValueError, ["Wilcoxon", "scanpy.tl.rank_genes_groups"]),
    ({"method": "logreg"}, ValueError, ["method='logreg'"]),
    ({"n_jobs": 4}, TypeError, ["unexpected keyword argument 'n_jobs'"]),
    ({"corr_method": "holm"}, ValueError, ["corr_method"]),
    ({"groups": "CD56+ NK"}, ValueError, ["Specify a sequence of groups"]),
    ({"groups": ["Dendritic"], "reference": "nope"}, ValueError, ["'nope'"]),
    ({"n_genes": 0}, ValueError, ["n_genes"]),
])
def test_refusals(pbmc, kwargs, exc, words):
    with pytest.raises(exc) as info:
        norq.tl.rank_genes_groups(pbmc.copy(), "bulk_labels", **kwargs)
    for w in words:
        assert w in str(info.value)


def test_norq_options_come_through_keywords(pbmc):
    runs = [norq.tl.rank_genes_groups(pbmc, "bulk_labels", copy=True, progress=False, **kw)
            for kw in ({"n_threads": 2, "chunk_size": 50}, {"alternative": "greater"},
                       {"alternative": "greater", "use_continuity": True})]
    g = "CD56+ NK"
    p = [pd.Series(a.uns["rank_genes_groups"]["pvals"][g],
                   index=a.uns["rank_genes_groups"]["names"][g]) for a in runs]
    top = runs[0].uns["rank_genes_groups"]["names"][g][:5]     # strongly up
    np.testing.assert_allclose(p[1][top], p[0][top] / 2, rtol=1e-12)
    assert (p[2][top] > p[1][top]).all()       # the correction moves z towards 0


def test_groups_of_one_cell_are_refused_as_scanpy_does(pbmc):
    adata = pbmc.copy()
    adata.obs["bulk_labels"] = adata.obs["bulk_labels"].cat.add_categories(["empty"])
    with pytest.raises(ValueError, match="empty.*remove_unused_categories"):
        norq.tl.rank_genes_groups(adata, "bulk_labels")
    # Not among the groups tested, it does not matter.
    norq.tl.rank_genes_groups(adata, "bulk_labels", groups=["CD56+ NK", "Dendritic"])


@pytest.mark.parametrize("reference", ["rest", "group2"])
def test_log1p_of_another_base(generated, reference):
    """Values from scanpy.pp.log1p(base=2): fold changes back-transform in that base, in every
    form of the matrix, as scanpy's do."""
    adata = generated.copy()
    adata.X = adata.X / np.log(2)           # the same counts, log1p in base 2
    adata.uns["log1p"] = {"base": 2}
    theirs, ours, _ = both(adata, "cluster", reference=reference)
    assert_same_uns(theirs, ours)
    for post in (True, False):          # expm1 of the means, or of each cell's value
        base = norq.rank_genes_groups(adata, "cluster", reference=reference, exp_post_agg=post)
        for x in (adata.X.tocsc(), adata.X.toarray()):
            other = adata.copy()
            other.X = x
            np.testing.assert_allclose(norq.rank_genes_groups(
                other, "cluster", reference=reference, exp_post_agg=post)["log2_fold_change"],
                base["log2_fold_change"], rtol=1e-9)
