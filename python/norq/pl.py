"""Pictures of marker results, drawn from the table that :func:`norq.rank_genes_groups` returns.

>>> import norq, norq.pl
>>> demo = norq.make_demo(n_cells=2000, n_genes=500, n_groups=4)
>>> df = norq.rank_genes_groups(demo.X, demo.labels, gene_names=demo.gene_names)
>>> fig = norq.pl.volcano(df, "group0")
>>> fig = norq.pl.dotplot(df, n_genes=5)
>>> fig = norq.pl.de_counts(df)

Every function takes the table (or any selection of its rows, such as the top genes of each
group), draws with matplotlib into ``ax`` when one is given, or into a new figure otherwise, and
returns the figure. Nothing is read from an AnnData.

A gene is significant when its adjusted p-value is below ``alpha`` (default 0.05) and the
absolute log2 fold change exceeds ``min_log2fc`` (default 1, a two-fold change); its direction is
the sign of the fold change.
"""
from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import pandas as pd

try:
    import matplotlib
    import matplotlib.colors as mcolors
    import matplotlib.ticker as mticker
    from matplotlib.figure import Figure
    from matplotlib.lines import Line2D
except ImportError as e:  # pragma: no cover - exercised in a subprocess
    raise ImportError("norq's plots need matplotlib: pip install 'norq[plot]'") from e

__all__ = ["volcano", "dotplot", "de_counts"]

ALPHA = 0.05
MIN_LOG2FC = 1.0
UP, DOWN, NS = "#b2182b", "#2166ac", "#c8c8c8"


def volcano(
    df: pd.DataFrame,
    group,
    *,
    alpha: float = ALPHA,
    min_log2fc: float = MIN_LOG2FC,
    pvalue: str = "pvalue_adj",
    labels: int | Sequence[str] = 10,
    max_log2fc: float = 10.0,
    title: str | None = None,
    ax=None,
) -> Figure:
    """Volcano plot of one group: log2 fold change against -log10 of the adjusted p-value.

    Significant genes are coloured by direction (red up, blue down), the others grey; the
    thresholds are drawn as dashed lines; the most significant genes are labelled, each label
    placed where it overlaps no other label (a label that finds no free place is left out).

    Points that cannot be drawn at their value are drawn at the edge with a triangle and counted
    in the legend, never dropped: a p-value of 0 (smaller than the smallest double, so that
    -log10 p is infinite) at the top edge, a fold change beyond ``max_log2fc`` (a gene with
    almost no expression on one side: the fold change is formed with means + 1e-9) at the left
    or right edge. Genes without a p-value (constant over the cells compared) have no place and
    are only counted.

    Parameters
    ----------
    df
        The table of :func:`norq.rank_genes_groups`, or a selection of its rows; needs the
        columns ``group``, ``gene``, ``z``, ``log2_fold_change`` and the ``pvalue`` column.
    group
        The group to draw (a value of ``df["group"]``).
    alpha, min_log2fc
        Significance: ``pvalue < alpha`` and ``|log2_fold_change| > min_log2fc``.
    pvalue
        The column on the y axis: ``"pvalue_adj"`` (Benjamini-Hochberg, default) or
        ``"pvalue"``; significance is judged on it too.
    labels
        How many significant genes to label, the largest ``|z|`` first, or the names of the
        genes to label.
    max_log2fc
        Fold changes beyond ``±max_log2fc`` are drawn at the edge of the x axis, which then
        spans the others.
    title
        Default: the group's name.
    ax
        A matplotlib Axes to draw into; default: a new figure.

    Returns
    -------
    matplotlib.figure.Figure

    Raises
    ------
    KeyError
        A needed column is missing, or ``group`` is not in the table.

    Examples
    --------
    >>> fig = norq.pl.volcano(df, "group0", labels=["gene0012", "gene0345"])
    >>> fig.savefig("group0.png", dpi=150)
    """
    fig, ax, own = _axes(ax, (6.4, 4.8))
    _draw_volcano(ax, df, group, alpha=alpha, min_log2fc=min_log2fc, pvalue=pvalue,
                  labels=labels, max_log2fc=max_log2fc, title=title, relayout=own)
    return fig


def dotplot(
    df: pd.DataFrame,
    n_genes: int = 5,
    *,
    groups: Sequence | None = None,
    color: str = "log2_fold_change",
    size: str | None = "pct_group",
    vmax: float | None = None,
    cmap: str = "RdBu_r",
    max_dot: float = 120.0,
    title: str | None = None,
    ax=None,
) -> Figure:
    """Dot plot of the top markers of each group (columns) across the groups (rows).

    As scanpy's ``rank_genes_groups_dotplot``, drawn from the table alone: the columns are the
    ``n_genes`` highest-z genes of each group, under a bracket naming the group; in row ``r``,
    column ``g`` the dot's area is proportional to ``size`` (by default the fraction of ``r``'s
    cells expressing ``g``) and its colour shows ``color`` (by default ``r``'s log2 fold change
    of ``g``), both taken from the table's row of group ``r`` and gene ``g``. Where the table
    has no such row (a selection of the top genes of each group) no dot is drawn.

    Parameters
    ----------
    df
        The table of :func:`norq.rank_genes_groups`, or a selection of its rows.
    n_genes
        Top genes per group (by z-score).
    groups
        The groups to show, as rows and as blocks of columns, in this order; default: all.
    color
        The column that colours the dots: ``"log2_fold_change"`` (default), ``"z"`` or any
        numeric column. The colour scale is centred on 0 (on 0.5 for ``"auroc"``).
    size
        The column, with values in [0, 1], that sizes the dots: ``"pct_group"`` (default) or
        ``"pct_reference"``; ``None`` draws every dot at one size (for a table made with
        ``pts=False``, which has no fractions).
    vmax
        The colour scale spans ``[-vmax, vmax]`` around its centre; values beyond take its end
        colours. Default:
        the largest absolute value shown, at most 5 for fold changes (a gene absent on one side
        has a fold change near ±30, which would wash out all others).
    cmap
        A diverging matplotlib colour map.
    max_dot
        The area, in points², of a dot of size 1 (100 %).
    title
        A title above the plot; default none.
    ax
        A matplotlib Axes to draw into; default: a new figure sized to the number of genes and
        groups.

    Returns
    -------
    matplotlib.figure.Figure

    Raises
    ------
    KeyError
        A needed column is missing (``pct_group`` in a table made with ``pts=False``: pass
        ``size=None``), or a group of ``groups`` is not in the table.
    ValueError
        ``n_genes`` is not positive.

    Examples
    --------
    >>> fig = norq.pl.dotplot(df, n_genes=3, color="z")
    """
    if n_genes < 1:
        raise ValueError(f"n_genes must be at least 1, got {n_genes}")
    _need(df, ["group", "gene", "z", color])
    if size is not None:
        _need(df, [size], hint=" (a table made with pts=False has no fractions: pass "
              "size=None)" if size in ("pct_group", "pct_reference") else "")
    names = _select_groups(df, groups)
    top = _top_genes(df, names, n_genes)
    ncols = sum(len(g) for g in top.values())
    fig, ax, own = _axes(ax, _dotplot_size(ncols, len(names)))
    _draw_dotplot(ax, df, names, top, color=color, size=size, vmax=vmax, cmap=cmap,
                  max_dot=max_dot, title=title, relayout=own)
    return fig


def de_counts(
    df: pd.DataFrame,
    *,
    alpha: float = ALPHA,
    min_log2fc: float = MIN_LOG2FC,
    pvalue: str = "pvalue_adj",
    sort: bool = True,
    max_labels: int = 50,
    title: str | None = None,
    ax=None,
) -> Figure:
    """How many genes each group moved: significant genes up and down per group.

    Up to ``max_labels`` groups are drawn as named bars, up to the right and down to the left.
    More groups (a perturbation screen) are drawn as a ranked profile: one thin bar per group,
    up above the axis and down below it, without a name per group; the groups that moved most
    genes are named in a box, and the title says how many groups moved any gene.

    Parameters
    ----------
    df
        The table of :func:`norq.rank_genes_groups`, or a selection of its rows; a group of
        the categorical ``group`` column without rows counts as moving no gene.
    alpha, min_log2fc, pvalue
        Significance, as in :func:`volcano`.
    sort
        Order the groups by the number of significant genes, most first (ties in table order);
        otherwise keep the table's order.
    max_labels
        The most groups drawn with a name each.
    title
        Default: a count of the groups that moved a gene.
    ax
        A matplotlib Axes to draw into; default: a new figure.

    Returns
    -------
    matplotlib.figure.Figure

    Examples
    --------
    >>> fig = norq.pl.de_counts(df, min_log2fc=0.5)
    """
    counts = significant_counts(df, alpha=alpha, min_log2fc=min_log2fc, pvalue=pvalue)
    if sort:
        counts = counts.iloc[np.argsort(-(counts["up"] + counts["down"]).to_numpy(),
                                        kind="stable")]
    n = len(counts)
    named = n <= max_labels
    fig, ax, own = _axes(ax, _de_counts_size(n, named))
    _draw_de_counts(ax, counts, named=named, title=title, relayout=own,
                    criterion=_criterion(pvalue, alpha, min_log2fc))
    return fig


def significant_counts(
    df: pd.DataFrame,
    *,
    alpha: float = ALPHA,
    min_log2fc: float = MIN_LOG2FC,
    pvalue: str = "pvalue_adj",
) -> pd.DataFrame:
    """Significant genes up and down per group, in the table's group order.

    Returns a DataFrame indexed by group with the integer columns ``up`` and ``down``; every
    category of a categorical ``group`` column has a row, with zeros when it has no rows.
    """
    _need(df, ["group", pvalue, "log2_fold_change"])
    d = direction(df, alpha=alpha, min_log2fc=min_log2fc, pvalue=pvalue)
    names = _group_names(df)
    key = df["group"].astype(str).to_numpy() if len(df) else np.array([], dtype=str)
    up = pd.Series(d > 0).groupby(key).sum()
    down = pd.Series(d < 0).groupby(key).sum()
    out = pd.DataFrame({"up": up.reindex(names, fill_value=0).astype(np.int64),
                        "down": down.reindex(names, fill_value=0).astype(np.int64)})
    out.index.name = "group"
    return out


def direction(df: pd.DataFrame, *, alpha: float = ALPHA, min_log2fc: float = MIN_LOG2FC,
              pvalue: str = "pvalue_adj") -> np.ndarray:
    """Per row: +1 significant and up, -1 significant and down, 0 otherwise (NaN included)."""
    p = df[pvalue].to_numpy(dtype=np.float64)
    lfc = df["log2_fold_change"].to_numpy(dtype=np.float64)
    with np.errstate(invalid="ignore"):
        sig = (p < alpha) & (np.abs(lfc) > min_log2fc)
    return np.where(sig, np.sign(lfc), 0).astype(np.int8)


# --- drawing -------------------------------------------------------------------------------


def _draw_volcano(ax, df, group, *, alpha, min_log2fc, pvalue, labels, max_log2fc, title,
                  relayout):
    _need(df, ["group", "gene", "z", "log2_fold_change", pvalue])
    part = _group_rows(df, group)
    x = part["log2_fold_change"].to_numpy(dtype=np.float64)
    p = part[pvalue].to_numpy(dtype=np.float64)
    with np.errstate(divide="ignore"):
        y = -np.log10(p)
    d = direction(part, alpha=alpha, min_log2fc=min_log2fc, pvalue=pvalue)
    placed = ~np.isnan(x) & ~np.isnan(y)

    # Points beyond the axes are pinned to its edges, which span the other points.
    wide = placed & (np.abs(x) > max_log2fc)
    inner = np.abs(x[placed & ~wide])
    x_edge = 1.05 * max(inner.max() if inner.size else 0.0, min_log2fc * 1.2, 0.5)
    top = placed & np.isinf(y)
    finite_y = y[placed & ~top]
    y_edge = 1.05 * max(finite_y.max() if finite_y.size else 0.0, -np.log10(alpha) * 1.2, 1.0)
    xs = np.where(wide, np.sign(x) * x_edge, x)
    ys = np.where(top, y_edge, y)

    # Grey first, so that significant points are drawn over them.
    for cls, colour, name in ((0, NS, "ns"), (-1, DOWN, "down"), (1, UP, "up")):
        for pinned, marker in ((False, "o"), (True, "^")):
            m = placed & (d == cls) & ((top | wide) == pinned)
            if m.any():
                ax.scatter(xs[m], ys[m], s=10 if cls == 0 else 14, c=colour, marker=marker,
                           linewidths=0, alpha=0.7 if cls == 0 else 0.9,
                           rasterized=m.sum() > 5000, zorder=2 + abs(cls),
                           gid=f"norq-points-{name}{'-pinned' if pinned else ''}")
    ax.set_xlim(-x_edge * 1.04, x_edge * 1.04)
    ax.set_ylim(0, y_edge * 1.04)

    threshold = dict(color="0.45", lw=0.8, ls=(0, (4, 3)), zorder=1)
    ax.axhline(-np.log10(alpha), **threshold)
    for v in (-min_log2fc, min_log2fc):
        ax.axvline(v, **threshold)
    if top.any():
        ax.axhline(y_edge, color="0.75", lw=0.6, ls=":", zorder=1)

    ylabel = "adjusted p-value" if pvalue == "pvalue_adj" else "p-value"
    ax.set_xlabel("log2 fold change")
    ax.set_ylabel(f"−log10 {ylabel}")
    ax.set_title(str(group) if title is None else title)
    ax.spines[["top", "right"]].set_visible(False)

    handles = [
        _dot(UP, f"up ({(placed & (d > 0)).sum():,})"),
        _dot(DOWN, f"down ({(placed & (d < 0)).sum():,})"),
        _dot(NS, f"not significant ({(placed & (d == 0)).sum():,})"),
        Line2D([], [], **{k: v for k, v in threshold.items() if k != "zorder"},
               label=_criterion(pvalue, alpha, min_log2fc)),
    ]
    if top.any():
        handles.append(_dot("0.3", f"at the top: p = 0, below\nthe smallest double "
                                   f"({top.sum():,})", marker="^"))
    if wide.any():
        handles.append(_dot("0.3", f"at the side: |log2 FC| > {max_log2fc:g}\n"
                                   f"({wide.sum():,})", marker="^"))
    if (~placed).any():
        handles.append(Line2D([], [], ls="", label=f"no p-value, not drawn ({(~placed).sum():,})"))
    kw = dict(handles=handles, fontsize="small", handlelength=1.6, framealpha=0.85,
              edgecolor="none", borderaxespad=0.3)
    legend = ax.legend(loc="best", **kw)
    if relayout:
        ax.figure.tight_layout()
    # Freeze the place "best" found among the points: the labels placed next are texts that the
    # search would avoid at the next draw, moving the legend onto them.
    where = legend.get_window_extent().transformed(ax.transAxes.inverted())
    legend.remove()
    legend = ax.legend(loc="lower left", bbox_to_anchor=(where.x0, where.y0), **{
        **kw, "borderaxespad": 0.0})

    genes = part["gene"].astype(str).to_numpy()
    if isinstance(labels, (int, np.integer)):
        z = np.abs(part["z"].to_numpy(dtype=np.float64))
        cand = np.flatnonzero(placed & (d != 0))
        cand = cand[np.argsort(-np.nan_to_num(z[cand], nan=-1.0), kind="stable")][: int(labels)]
    else:
        wanted = {str(g) for g in labels}
        cand = np.flatnonzero(placed & np.isin(genes, list(wanted)))
    _place_labels(ax, xs, ys, placed, cand, genes, [legend.get_window_extent()])


def _place_labels(ax, xs, ys, placed, which, genes, avoid=(), fontsize=7.5):
    """Label points `which`, each at the first of a ring of places around it that overlaps no
    label placed before, stays in the axes and covers the fewest other points."""
    if len(which) == 0:
        return
    fig = ax.figure
    to_px = fig.dpi / 72.0
    pts = ax.transData.transform(np.column_stack([xs[placed], ys[placed]]))
    box = ax.get_window_extent()
    # (x0, y0, x1, y1) in pixels: what labels avoid (the legend, the labelled points, the
    # labels placed so far)
    taken = [(b.x0, b.y0, b.x1, b.y1) for b in avoid]
    mark = 3.0 * to_px
    leaders = []   # (point, label centre) of the labels placed so far
    for i in which:
        px, py = ax.transData.transform((xs[i], ys[i]))
        taken.append((px - mark, py - mark, px + mark, py + mark))
    # Directions around the point, outward (away from x = 0) first.
    sides = [(1, 0), (1, 1), (1, -1), (1, 0.5), (1, -0.5), (0.5, 1), (0.5, -1), (0, 1),
             (0, -1), (-0.5, 1), (-0.5, -1), (-1, 1), (-1, -1), (-1, 0.5), (-1, -0.5), (-1, 0)]
    for i in which:
        px, py = ax.transData.transform((xs[i], ys[i]))
        text = ax.annotate(genes[i], (xs[i], ys[i]), xytext=(0, 0), textcoords="offset points",
                           ha="center", va="center", fontsize=fontsize, zorder=6,
                           annotation_clip=False)
        text.set_in_layout(False)
        ext = text.get_window_extent()
        w, h = ext.width + 2 * to_px, ext.height + to_px
        outward = 1 if xs[i] >= 0 else -1
        best = None
        for r_index, r in enumerate((3, 8, 15, 25, 38, 55, 75, 100, 130)):
            gap = r * to_px
            for s_index, (sx, sy) in enumerate(sides):
                cx = px + outward * sx * (gap + w / 2)
                cy = py + sy * (gap + h / 2)
                rect = (cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2)
                if (rect[0] < box.x0 or rect[2] > box.x1 or rect[1] < box.y0
                        or rect[3] > box.y1 or any(_overlap(rect, t) for t in taken)):
                    continue
                covered = int(((pts[:, 0] > rect[0]) & (pts[:, 0] < rect[2])
                               & (pts[:, 1] > rect[1]) & (pts[:, 1] < rect[3])).sum())
                # A few grey points under a near label beat a long leader line; crossing
                # leader lines are worse than either.
                crossings = sum(_crosses((px, py), (cx, cy), a, b) for a, b in leaders)
                score = (covered + 3 * r_index + 20 * crossings, r_index, s_index)
                if best is None or score < best[0]:
                    best = (score, cx - px, cy - py, rect)
            if best is not None and best[0][0] <= 3 * r_index:
                break
        if best is None:
            text.remove()
            continue
        _, dx, dy, rect = best
        text.set_position((dx / to_px, dy / to_px))
        gap = np.hypot(max(rect[0] - px, 0, px - rect[2]), max(rect[1] - py, 0, py - rect[3]))
        if gap > 6 * to_px:
            ax.annotate("", (xs[i], ys[i]), xytext=(dx / to_px, dy / to_px),
                        textcoords="offset points", zorder=5, annotation_clip=False,
                        arrowprops=dict(arrowstyle="-", lw=0.5, color="0.4", shrinkA=4,
                                        shrinkB=2)).set_in_layout(False)
        taken.append(rect)
        leaders.append(((px, py), (px + dx, py + dy)))


def _crosses(p1, p2, q1, q2) -> bool:
    """Whether segments p1-p2 and q1-q2 cross (touching ends do not count)."""
    def side(a, b, c):
        return np.sign((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]))
    return (side(p1, p2, q1) * side(p1, p2, q2) < 0) and (side(q1, q2, p1) * side(q1, q2, p2) < 0)


def _overlap(a, b) -> bool:
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def _draw_dotplot(ax, df, names, top, *, color, size, vmax, cmap, max_dot, title, relayout):
    cols = [(g, gene) for g in names for gene in top[g]]
    key = pd.MultiIndex.from_arrays([df["group"].astype(str).to_numpy(),
                                     df["gene"].astype(str).to_numpy()])
    lookup = pd.Series(np.arange(len(df)), index=key)
    lookup = lookup[~lookup.index.duplicated()]
    rows_x, rows_y, take = [], [], []
    for yi, r in enumerate(names):
        want = pd.MultiIndex.from_arrays([[r] * len(cols), [gene for _, gene in cols]])
        pos = lookup.reindex(want).to_numpy()
        have = ~np.isnan(pos)
        rows_x.append(np.flatnonzero(have))
        rows_y.append(np.full(have.sum(), yi))
        take.append(pos[have].astype(np.intp))
    x, y, take = (np.concatenate(a) if a else np.array([], int) for a in (rows_x, rows_y, take))
    values = df[color].to_numpy(dtype=np.float64)[take]
    fractions = (df[size].to_numpy(dtype=np.float64)[take] if size is not None
                 else np.full(take.size, 0.5))

    # AUROC is 0.5 where a gene does not tell the groups apart; the scores are 0 there.
    centre = 0.5 if color == "auroc" else 0.0
    finite = np.abs(values[np.isfinite(values)] - centre)
    if vmax is None:
        vmax = finite.max() if finite.size else 1.0
        if color == "log2_fold_change":
            vmax = min(vmax, 5.0)
        vmax = vmax or 1.0
    colours = matplotlib.colormaps[cmap].with_extremes(bad="0.85")
    dots = ax.scatter(x, y, s=fractions * max_dot, c=values, cmap=colours,
                      norm=mcolors.Normalize(centre - vmax, centre + vmax), linewidths=0.4,
                      edgecolors="0.35", gid="norq-dots", zorder=3)
    ax.set_xticks(np.arange(len(cols)), [gene for _, gene in cols], rotation=90,
                  fontsize="small")
    ax.set_yticks(np.arange(len(names)), names, fontsize="small")
    ax.set_xlim(-0.6, len(cols) - 0.4)
    ax.set_ylim(len(names) - 0.4, -0.6)
    ax.tick_params(length=0)
    for s in ax.spines.values():
        s.set_visible(False)
    ax.set_axisbelow(True)
    ax.grid(color="0.93", lw=0.6)

    # Each group's block of columns under a bracket with its name, above the plot.
    trans = ax.get_xaxis_transform()
    start = 0
    for g in names:
        n = len(top[g])
        if n:
            a, b = start - 0.3, start + n - 0.7
            ax.plot([a, a, b, b], [1.01, 1.03, 1.03, 1.01], transform=trans, color="0.3",
                    lw=0.8, clip_on=False)
            ax.text((a + b) / 2, 1.045, g, transform=trans, ha="left" if n < 3 else "center",
                    va="bottom", fontsize="small", rotation=45 if n < 3 else 0,
                    rotation_mode="anchor", clip_on=False)
            if start:
                ax.axvline(start - 0.5, color="0.8", lw=0.6, zorder=1)
        start += n
    if title:
        ax.set_title(title, pad=28)

    label = {"log2_fold_change": "log2 fold change", "z": "z-score",
             "auroc": "AUROC"}.get(color, color)
    extend = "both" if finite.size and finite.max() > vmax else "neither"
    bar = ax.figure.colorbar(dots, ax=ax, fraction=0.05, shrink=0.5 if len(names) >= 6
                             else 1.0, aspect=10, pad=0.02, extend=extend, anchor=(0.0, 1.0))
    bar.set_label(label, fontsize="small")
    bar.ax.tick_params(labelsize="small")
    if size is not None:
        what = {"pct_group": "cells of the row's\ngroup expressing",
                "pct_reference": "cells of the\ncomparison expressing"}.get(size, size)
        handles = [Line2D([], [], ls="", marker="o", markersize=np.sqrt(f * max_dot),
                          markerfacecolor="0.6", markeredgecolor="0.35", markeredgewidth=0.4,
                          label=f"{f:.0%}") for f in (0.2, 0.4, 0.6, 0.8, 1.0)]
        # Beside the colour bar when the plot is short, under it otherwise.
        anchor = (0.0, -0.1) if len(names) >= 6 else (4.0, 1.0)
        ax.legend(handles=handles, title=what, loc="upper left", bbox_to_anchor=anchor,
                  bbox_transform=bar.ax.transAxes, frameon=False, fontsize="small",
                  title_fontsize="small", labelspacing=0.9, borderaxespad=0.0,
                  alignment="left")
    if relayout:
        ax.figure.tight_layout()


def _draw_de_counts(ax, counts, *, named, title, relayout, criterion):
    names = counts.index.astype(str).to_numpy()
    up = counts["up"].to_numpy()
    down = counts["down"].to_numpy()
    n = len(names)
    moved = int(((up + down) > 0).sum())
    if title is None:
        title = f"{moved:,} of {n:,} groups with significant genes"
    pos = np.arange(n)
    if named:
        ax.barh(pos, up, color=UP, height=0.7, gid="norq-bars-up", label="up")
        ax.barh(pos, -down, color=DOWN, height=0.7, gid="norq-bars-down", label="down")
        ax.set_yticks(pos, names, fontsize="small")
        ax.set_ylim(n - 0.5, -0.5)
        reach = max(int(up.max()) if n else 0, int(down.max()) if n else 0, 1)
        ax.set_xlim(-reach * 1.25, reach * 1.25)
        for yi, (u, dn) in enumerate(zip(up, down)):
            ax.text(u + reach * 0.02, yi, f"{u:,}", va="center", ha="left", fontsize="x-small")
            ax.text(-dn - reach * 0.02, yi, f"{dn:,}", va="center", ha="right",
                    fontsize="x-small")
        ax.axvline(0, color="0.3", lw=0.8)
        ax.xaxis.set_major_formatter(mticker.FuncFormatter(
            lambda v, _: f"{abs(v):,.0f}"))
        ax.set_xlabel(f"significant genes: ◀ down · up ▶\n({criterion})")
        ax.tick_params(axis="y", length=0)
        ax.spines[["top", "right", "left"]].set_visible(False)
    else:
        # One filled outline per direction: thousands of bars would leave seams between them.
        edges = np.arange(n + 1) + 0.5
        ax.stairs(up, edges, fill=True, color=UP, gid="norq-bars-up", label="up")
        ax.stairs(-down, edges, fill=True, color=DOWN, gid="norq-bars-down", label="down")
        ax.axhline(0, color="0.3", lw=0.8)
        ax.set_xlim(0.5, n + 0.5)
        ax.yaxis.set_major_formatter(mticker.FuncFormatter(
            lambda v, _: f"{abs(v):,.0f}"))
        ax.set_ylabel("significant genes\n▼ down · up ▲")
        ax.set_xlabel(f"groups, ranked by significant genes ({criterion})")
        ax.spines[["top", "right"]].set_visible(False)
        k = min(10, moved)
        if k:
            lines = [f"{i + 1}. {names[i]}  {up[i]:,} up, {down[i]:,} down" for i in range(k)]
            ax.text(0.98, 0.97, "most genes moved:\n" + "\n".join(lines), transform=ax.transAxes,
                    ha="right", va="top", fontsize="x-small", family="monospace",
                    multialignment="left",
                    bbox=dict(boxstyle="round,pad=0.5", fc="white", ec="0.8", alpha=0.95))
        ax.legend(loc="lower right", bbox_to_anchor=(1.0, 1.0), ncols=2, frameon=False,
                  fontsize="small", borderaxespad=0.2)
    ax.set_title(title, loc="center" if named else "left")
    if relayout:
        ax.figure.tight_layout()


# --- helpers -------------------------------------------------------------------------------


def _axes(ax, figsize):
    if ax is not None:
        return ax.figure, ax, False
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=figsize)
    return fig, ax, True


def _dotplot_size(ncols, nrows):
    return min(2.8 + 0.28 * ncols, 60), min(1.9 + 0.28 * nrows, 60)


def _de_counts_size(n, named):
    return (6.4, 1.6 + 0.24 * n) if named else (9.0, 4.2)


def _dot(colour, label, marker="o"):
    return Line2D([], [], ls="", marker=marker, markersize=5, markerfacecolor=colour,
                  markeredgewidth=0, label=label)


def _criterion(pvalue, alpha, min_log2fc) -> str:
    p = "adj. p" if pvalue == "pvalue_adj" else "p"
    return f"{p} < {alpha:g}, |log2 FC| > {min_log2fc:g}"


def _need(df, columns, hint=""):
    missing = [c for c in dict.fromkeys(columns) if c not in df.columns]
    if missing:
        raise KeyError(f"the table has no column {', '.join(map(repr, missing))}{hint}; "
                       f"it has {', '.join(map(str, df.columns))}")


def _group_names(df) -> list[str]:
    g = df["group"]
    if isinstance(g.dtype, pd.CategoricalDtype):
        return [str(c) for c in g.cat.categories]
    return [str(c) for c in pd.unique(g)]


def _select_groups(df, groups) -> list[str]:
    names = _group_names(df)
    if groups is None:
        return names
    chosen = [str(g) for g in groups]
    unknown = [g for g in chosen if g not in set(names)]
    if unknown:
        raise KeyError(f"group {unknown[0]!r} is not in the table (groups: "
                       f"{', '.join(names[:10])}{', ...' if len(names) > 10 else ''})")
    return chosen


def _group_rows(df, group) -> pd.DataFrame:
    name = str(group)
    mask = (df["group"].astype(str) == name).to_numpy()
    if not mask.any() and name not in _group_names(df):
        _select_groups(df, [name])
    return df.loc[mask]


def _top_genes(df, names, n) -> dict[str, list[str]]:
    """Each group's `n` highest-z genes, highest first (NaN last)."""
    key = df["group"].astype(str)
    out = {}
    for name, part in df.groupby(key, sort=False):
        z = part["z"].to_numpy(dtype=np.float64)
        order = np.argsort(-np.nan_to_num(z, nan=-np.inf), kind="stable")[:n]
        out[name] = part["gene"].astype(str).to_numpy()[order].tolist()
    return {g: out.get(g, []) for g in names}
