"""norq.pl: what each picture shows is the table's content, read back from the artists."""
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import norq

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import norq.pl as pl  # noqa: E402


@pytest.fixture(scope="module")
def table():
    d = norq.make_demo(3000, 300, 4, n_markers=6, seed=3)
    return norq.rank_genes_groups(d.X, d.labels, gene_names=d.gene_names)


@pytest.fixture(autouse=True)
def _close_figures():
    yield
    plt.close("all")


def significant(part, alpha=0.05, min_fc=1.0, p="pvalue_adj"):
    with np.errstate(invalid="ignore"):
        return (part[p] < alpha) & (part["log2_fold_change"].abs() > min_fc)


def points(ax):
    """The volcano's points by collection name (gid)."""
    return {c.get_gid().removeprefix("norq-points-"): np.asarray(c.get_offsets())
            for c in ax.collections if (c.get_gid() or "").startswith("norq-points-")}


def labels(ax):
    return [t for t in ax.texts if t.get_text()]


def test_import_norq_leaves_matplotlib_alone_and_pl_names_the_extra():
    code = ("import sys; sys.modules['matplotlib'] = None\n"
            "import norq\n"
            "try:\n    import norq.pl\nexcept ImportError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "pip install 'norq[plot]'" in out.stdout
    code = "import sys, norq; print('matplotlib' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def _edited(table):
    """Group group1 with p-values of 0 (underflow), huge fold changes and untested genes."""
    df = table.copy()
    rows = np.flatnonzero(df["group"] == "group1")
    df.loc[rows[:3], ["pvalue", "pvalue_adj"]] = 0.0
    df.loc[rows[[3, -1]], "log2_fold_change"] = [29.9, -30.0]
    df.loc[rows[-3:-1], ["z", "pvalue"]] = np.nan
    return df


@pytest.mark.parametrize("case", ["whole", "top-40 selection", "edge cases", "one group",
                                  "raw p"])
def test_volcano_draws_every_row_of_the_group_where_the_table_puts_it(table, case):
    df, p = table, "pvalue_adj"
    if case == "top-40 selection":
        df = table.groupby("group", observed=True).head(40)
    elif case == "edge cases":
        df = _edited(table)
    elif case == "one group":
        df = table[table["group"] == "group1"].reset_index(drop=True)
    elif case == "raw p":
        df, p = _edited(table), "pvalue"
    fig = pl.volcano(df, "group1", pvalue=p)
    ax = fig.axes[0]
    part = df[df["group"] == "group1"]
    got = points(ax)

    x = part["log2_fold_change"].to_numpy()
    with np.errstate(divide="ignore"):
        y = -np.log10(part[p].to_numpy())
    drawable = ~np.isnan(y)
    pinned_top = drawable & np.isinf(y)
    pinned_side = drawable & (np.abs(x) > 10)
    pinned = pinned_top | pinned_side
    drawn = np.concatenate(list(got.values()))
    assert len(drawn) == drawable.sum()                       # no drawable row dropped

    # Rows at their value are drawn exactly there; pinned ones sit on the edges.
    free = np.concatenate([v for k, v in got.items() if not k.endswith("-pinned")] or
                          [np.empty((0, 2))])
    expect = np.column_stack([x, y])[drawable & ~pinned]
    np.testing.assert_allclose(np.sort(free, axis=0), np.sort(expect, axis=0))
    edges = np.concatenate([v for k, v in got.items() if k.endswith("-pinned")] or
                           [np.empty((0, 2))])
    assert len(edges) == pinned.sum()
    if pinned_top.any():
        assert np.isclose(edges[:, 1].max(), drawn[:, 1].max())
        assert drawn[:, 1].max() > y[drawable & ~pinned_top].max()
    if pinned_side.any():
        assert np.isclose(np.abs(edges[:, 0]).max(), np.abs(drawn[:, 0]).max())
        assert np.abs(drawn[:, 0]).max() < 10

    # Colour classes: the significant rows, split by direction.
    sig = significant(part, p=p).to_numpy() & drawable
    n_up = sum(len(v) for k, v in got.items() if k.startswith("up"))
    n_down = sum(len(v) for k, v in got.items() if k.startswith("down"))
    assert n_up == (sig & (x > 0)).sum() and n_down == (sig & (x < 0)).sum()

    legend = "\n".join(t.get_text() for t in ax.get_legend().get_texts())
    assert f"up ({n_up:,})" in legend
    assert ("p = 0" in legend) == bool(pinned_top.any())
    if (~drawable).any():
        assert f"not drawn ({(~drawable).sum()})" in legend


def test_volcano_labels_the_top_genes_without_overlap(table):
    df = _edited(table)
    fig = pl.volcano(df, "group1", labels=8)
    part = df[df["group"] == "group1"]
    sig = part[significant(part)]
    top = sig.iloc[np.argsort(-sig["z"].abs().to_numpy(), kind="stable")[:8]]["gene"]
    texts = labels(fig.axes[0])
    assert sorted(t.get_text() for t in texts) == sorted(top)
    fig.canvas.draw()
    boxes = [t.get_window_extent() for t in texts]
    for i, a in enumerate(boxes):
        assert all(not a.overlaps(b) for b in boxes[i + 1:])
        assert fig.axes[0].get_window_extent().contains(a.x0, a.y0)

    chosen = [str(part["gene"].iloc[40]), str(part["gene"].iloc[-1])]
    fig = pl.volcano(df, "group1", labels=chosen)
    assert sorted(t.get_text() for t in labels(fig.axes[0])) == sorted(chosen)


def test_volcano_draws_into_given_axes(table):
    fig, axes = plt.subplots(1, 2)
    assert pl.volcano(table, "group0", ax=axes[1]) is fig
    assert points(axes[1]) and not points(axes[0])


def _dots(ax):
    (c,) = [c for c in ax.collections if c.get_gid() == "norq-dots"]
    genes = [t.get_text() for t in ax.get_xticklabels()]
    groups = [t.get_text() for t in ax.get_yticklabels()]
    xy = np.asarray(c.get_offsets()).round().astype(int)
    return [(groups[j], genes[i]) for i, j in xy], c.get_sizes(), c.get_array()


@pytest.mark.parametrize("color,size", [("log2_fold_change", "pct_group"), ("z", None),
                                        ("z", "pct_reference"), ("auroc", "pct_group")])
@pytest.mark.parametrize("selection", [False, True])
def test_dotplot_sizes_and_colours_are_the_table_columns(table, color, size, selection):
    df = table.assign(auroc=np.linspace(0.2, 0.9, len(table)))
    if selection:
        df = df.groupby("group", observed=True).head(20)
    if size is None:
        df = df.drop(columns=["pct_group", "pct_reference"])      # as with pts=False
    fig = pl.dotplot(df, n_genes=3, color=color, size=size, max_dot=100.0)
    cells, sizes, colours = _dots(fig.axes[0])

    top = {g: list(p.sort_values("z", ascending=False)["gene"][:3])
           for g, p in df.groupby("group", observed=True)}
    columns = [t.get_text() for t in fig.axes[0].get_xticklabels()]
    assert columns == [gene for g in top for gene in top[g]]
    rows = df.set_index([df["group"].astype(str), "gene"])
    present = [(r, gene) for r in top for gene in columns if (r, gene) in rows.index]
    assert sorted(cells) == sorted(present)           # a dot where the table has the row only
    want = rows.loc[cells]
    np.testing.assert_allclose(colours, want[color].to_numpy())
    (dots,) = [c for c in fig.axes[0].collections if c.get_gid() == "norq-dots"]
    assert np.isclose(dots.norm.vmin + dots.norm.vmax, 1.0 if color == "auroc" else 0.0)
    if size is None:
        assert np.ptp(sizes) == 0
    else:
        np.testing.assert_allclose(sizes / 100.0, want[size].to_numpy())


def test_dotplot_groups_and_missing_fractions(table):
    fig = pl.dotplot(table, n_genes=2, groups=["group3", "group1"])
    cells, _, _ = _dots(fig.axes[0])
    assert [t.get_text() for t in fig.axes[0].get_yticklabels()] == ["group3", "group1"]
    assert {c[0] for c in cells} == {"group3", "group1"}
    with pytest.raises(KeyError, match="pts=False.*size=None"):
        pl.dotplot(table.drop(columns=["pct_group", "pct_reference"]))
    with pytest.raises(KeyError, match="'nope' is not in the table"):
        pl.dotplot(table, groups=["nope"])
    with pytest.raises(KeyError, match="'nope' is not in the table"):
        pl.volcano(table, "nope")


def _screen(n_groups, n_genes=40, seed=0):
    """A table shaped like a screen's: many groups, most of them moving few genes."""
    rng = np.random.default_rng(seed)
    names = [f"g{i:04d}" for i in range(n_groups)]
    effect = rng.geometric(0.3, n_groups) - 1
    rows = []
    for g, k in zip(names, effect):
        p = rng.uniform(0, 1, n_genes)
        p[: min(k, n_genes)] = 1e-6
        rows.append(pd.DataFrame({"group": g, "gene": [f"t{j}" for j in range(n_genes)],
                                  "z": rng.normal(size=n_genes), "pvalue": p, "pvalue_adj": p,
                                  "log2_fold_change": rng.choice([-2.0, 2.0, 0.1], n_genes)}))
    df = pd.concat(rows, ignore_index=True)
    df["group"] = pd.Categorical(df["group"], categories=names)
    return df


@pytest.mark.parametrize("n_groups", [1, 12, 2000])
def test_de_counts_are_the_significant_genes_per_group_sorted(n_groups):
    df = _screen(n_groups)
    sig = df[significant(df)]
    expect = pd.DataFrame({
        "up": (sig["log2_fold_change"] > 0).groupby(sig["group"], observed=False).sum(),
        "down": (sig["log2_fold_change"] < 0).groupby(sig["group"], observed=False).sum()})
    expect.index = expect.index.astype(str)

    fig = pl.de_counts(df, max_labels=50)
    ax = fig.axes[0]
    bars = {a.get_gid(): a for a in ax.patches}
    if n_groups <= 50:                                       # a named bar per group
        names = [t.get_text() for t in ax.get_yticklabels()]
        up_n = [b.get_width() for b in ax.containers[0]]
        down_n = [-b.get_width() for b in ax.containers[1]]
    else:                                                    # a ranked profile
        names = None
        up_n = bars["norq-bars-up"].get_data().values
        down_n = -bars["norq-bars-down"].get_data().values
        text = "\n".join(t.get_text() for t in ax.texts)
        assert "g0" not in "".join(t.get_text() for t in ax.get_xticklabels())
    total = np.add(up_n, down_n)
    assert (np.diff(total) <= 0).all()                          # most genes first
    assert sorted(zip(up_n, down_n)) == sorted(zip(expect["up"], expect["down"]))
    if names is not None:
        np.testing.assert_array_equal(up_n, expect.loc[names, "up"])
        np.testing.assert_array_equal(down_n, expect.loc[names, "down"])
    else:
        # The first named in the box is a group that moved the most genes.
        first = text.split("1. ")[1].split()[0]
        assert expect.loc[first].sum() == total[0]
    moved = int((expect.sum(axis=1) > 0).sum())
    title = ax.get_title() or ax.get_title(loc="left")
    assert title.startswith(f"{moved:,} of {n_groups:,} groups")


def test_significant_counts_keep_groups_without_rows(table):
    sel = table[table["group"] != "group2"]                       # categories keep group2
    counts = pl.significant_counts(sel)
    assert counts.index.tolist() == ["group0", "group1", "group2", "group3"]
    assert counts.loc["group2"].tolist() == [0, 0]
    full = pl.significant_counts(table)
    assert (counts.drop("group2") == full.drop("group2")).all().all()
