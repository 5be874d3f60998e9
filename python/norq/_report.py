"""The HTML report of a run: one self-contained file (images inline, no script, no network)."""
from __future__ import annotations

import base64
import datetime
import html
import io
import pathlib
from collections.abc import Mapping

import numpy as np
import pandas as pd

from norq import _output
from norq import pl  # raises ImportError naming norq[plot] when matplotlib is missing

MAX_GROUPS = 30
N_TOP = 10
N_DOWN = 5
# Columns of the dot plot in the report: fewer genes per group as the groups grow.
DOTPLOT_COLUMNS = 60
# Figures are laid out at CSS_DPI page pixels per inch and drawn with PIXEL_RATIO image pixels
# per page pixel, sharp on high-density screens at a fraction of the size of twice as many.
CSS_DPI = 100
PIXEL_RATIO = 1.5
# Up to this many groups the bar chart names every group.
NAMED_BARS = 50


def write_report(
    path,
    df: pd.DataFrame,
    *,
    summary: Mapping[str, object],
    cells_per_group: Mapping[str, int] | None = None,
    reference: str | None = None,
    title: str = "norq report",
    max_groups: int = MAX_GROUPS,
    n_top: int = N_TOP,
    alpha: float = pl.ALPHA,
    min_log2fc: float = pl.MIN_LOG2FC,
) -> pathlib.Path:
    """Write the HTML report of a run to `path`, whole or not at all.

    The report holds the run's summary, the significant genes up and down of every group
    (chart and table), a dot plot of the top markers, and for each of the ``max_groups``
    groups with the most significant genes (all groups when there are no more) a section with
    its volcano plot and its top genes. It is one file: the images are PNG data inline, there
    is no script and nothing is fetched.

    Parameters
    ----------
    path
        The file to write; it is written to a temporary file in the same directory first and
        then moved over `path`, so that a reader never sees half a report.
    df
        The table of :func:`norq.rank_genes_groups` (every gene of every tested group, or a
        selection of rows).
    summary
        Label -> text, shown in this order at the top: input, matrix tested, design, options,
        time, or whatever the caller knows about the run.
    cells_per_group
        Group -> number of cells, for the tested groups and the reference (when there is one).
    reference
        The reference group's name, or None when each group was tested against the rest.
    title
        The page's title and heading.
    max_groups
        The most groups given a section of their own; the others appear in the overview only.
    n_top
        Rows of each group's table of top genes (by z-score).
    alpha, min_log2fc
        Significance: adjusted p-value below `alpha` and absolute log2 fold change above
        `min_log2fc` (see :mod:`norq.pl`).

    Returns
    -------
    pathlib.Path
        The path written.
    """
    html_text = render(df, summary=summary, cells_per_group=cells_per_group,
                       reference=reference, title=title, max_groups=max_groups, n_top=n_top,
                       alpha=alpha, min_log2fc=min_log2fc)
    path = pathlib.Path(path)
    data = html_text.encode("utf-8")

    def write(f):
        with open(f, "wb") as out:
            out.write(data)

    _output.write_atomically(path, write)
    return path


def check_path(path) -> pathlib.Path:
    """Raise OutputError (a ValueError) unless a report can be written at `path` (a name ending
    in .html or .htm, in a directory that takes a file): for the command line to tell before it
    computes."""
    path = pathlib.Path(path)
    if path.suffix.lower() not in (".html", ".htm"):
        raise _output.OutputError(f"the report is an HTML file: give {path.name!r} an .html "
                                  "suffix")
    _output.check_writable(path, "report")
    return path


def render(df, *, summary, cells_per_group=None, reference=None, title="norq report",
           max_groups=MAX_GROUPS, n_top=N_TOP, alpha=pl.ALPHA, min_log2fc=pl.MIN_LOG2FC) -> str:
    """The report's HTML text (see :func:`write_report`)."""
    if max_groups < 0:
        raise ValueError(f"max_groups must be 0 or more, got {max_groups}")
    cells = {str(k): int(v) for k, v in (cells_per_group or {}).items()}
    counts = pl.significant_counts(df, alpha=alpha, min_log2fc=min_log2fc)
    names = counts.index.tolist()
    total = (counts["up"] + counts["down"]).to_numpy()
    limited = len(names) > max_groups
    if limited:
        # The groups that moved most genes first; ties keep the table's order.
        order = np.argsort(-total, kind="stable")
        listed = [names[i] for i in order]
    else:
        listed = names
    shown = listed[:max_groups]
    anchors = {g: f"group-{i}" for i, g in enumerate(names)}
    criterion = pl._criterion("pvalue_adj", alpha, min_log2fc)
    versus = "the rest" if reference is None else str(reference)
    moved = int((total > 0).sum())

    out = [_HEAD.format(title=_e(title), style=_STYLE)]
    out.append(f"<header><h1>{_e(title)}</h1><p class='sub'>Wilcoxon rank-sum tests of "
               f"{len(names):,} group{'s' if len(names) != 1 else ''} against {_e(versus)} · "
               f"written {_e(_now())} by norq {_e(_version())}</p></header>")

    out.append("<section id='run'><h2>Run</h2><table class='kv'>")
    rows = [(str(k), str(v)) for k, v in summary.items()]
    if reference is not None and reference in cells:
        rows.append(("reference", f"{reference} ({cells[reference]:,} cells)"))
    rows.append(("significant", f"{criterion} (Benjamini-Hochberg within each group)"))
    out += [f"<tr><th>{_e(k)}</th><td>{_e(v)}</td></tr>" for k, v in rows]
    out.append("</table></section>")

    out.append("<nav><a href='#overview'>Significant genes per group</a>"
               "<a href='#markers'>Top markers</a>")
    if shown:
        out.append("<a href='#groups'>Groups</a>")
    out.append("</nav>")

    # Overview: every group.
    out.append("<section id='overview'><h2>Significant genes per group</h2>")
    out.append(f"<p>{moved:,} of {len(names):,} groups have significant genes ({_e(criterion)})."
               "</p>")
    named = len(names) <= NAMED_BARS
    fig = _figure(pl._de_counts_size(len(names), named))
    pl._draw_de_counts(fig.axes[0], _sorted_counts(counts), named=named,
                       title=None, relayout=True, criterion=criterion)
    out.append("<div class='overview'>")
    out.append(_img(fig, f"significant genes up and down in each of {len(names)} groups"))
    has_sections = set(shown)
    caption = f"all {len(names):,} groups" + (", most genes first" if limited else "")
    out.append(f"<div class='scroll' id='all-groups'><table class='num groups'>"
               f"<caption>{_e(caption)}</caption><thead><tr><th>group</th><th>cells</th>"
               "<th>up</th><th>down</th></tr></thead><tbody>")
    for g in listed:
        up, down = int(counts.at[g, "up"]), int(counts.at[g, "down"])
        label = (f"<a href='#{anchors[g]}'>{_e(g)}</a>" if g in has_sections else _e(g))
        n = f"{cells[g]:,}" if g in cells else "–"
        out.append(f"<tr data-group='{_e(g)}'><td>{label}</td><td>{n}</td>"
                   f"<td class='up'>{up:,}</td><td class='down'>{down:,}</td></tr>")
    out.append("</tbody></table></div></div></section>")

    # Dot plot of the shown groups.
    out.append("<section id='markers'><h2>Top markers</h2>")
    dot_groups = shown if shown else listed[:1]
    n_genes = max(1, min(5, DOTPLOT_COLUMNS // max(len(dot_groups), 1)))
    size = "pct_group" if "pct_group" in df.columns else None
    what = (f"the {len(dot_groups)} groups with the most significant genes" if limited
            else "each group")
    out.append(f"<p>The {n_genes} genes with the highest z-score of {what} (columns), across "
               "the same groups (rows). Colour: the row's log2 fold change of the gene; "
               + ("dot size: the fraction of the row's cells expressing it."
                  if size else "all dots one size: the table has no fractions of expressing "
                  "cells (it was made with pts=False).") + "</p>")
    top = pl._top_genes(df, dot_groups, n_genes)
    ncols = sum(len(v) for v in top.values())
    fig = _figure(pl._dotplot_size(ncols, len(dot_groups)))
    pl._draw_dotplot(fig.axes[0], df, dot_groups, top, color="log2_fold_change", size=size,
                     vmax=None, cmap="RdBu_r", max_dot=120.0, title=None, relayout=True)
    # Scaled to the page while its text stays readable, scrolled sideways beyond that.
    fit = fig.get_size_inches()[0] * CSS_DPI <= 1700
    out.append("<div class='wide'>" + _img(fig, "dot plot of the top markers", fit=fit,
                                            shrink=0.75)
               + "</div></section>")

    # One section per shown group.
    if shown:
        out.append("<section id='groups'><h2>Groups</h2>")
        if limited:
            out.append(f"<p class='note'>Sections for the {len(shown)} of {len(names):,} groups "
                       f"with the most significant genes (at most {max_groups}); every group "
                       "is in the <a href='#all-groups'>overview table</a>.</p>")
        out.append("<p class='toc'>" + " ".join(
            f"<a href='#{anchors[g]}'>{_e(g)}</a>" for g in shown) + "</p>")
        part_of = {str(k): v for k, v in df.groupby(df["group"].astype(str), sort=False)}
        for g in shown:
            out.append(_group_section(g, part_of.get(g, df.iloc[:0]), anchors[g], counts,
                                      cells, versus, n_top, alpha, min_log2fc))
        out.append("</section>")
    out.append(f"<footer>norq {_e(_version())} · {_e(criterion)}</footer></body></html>")
    return "\n".join(out)


def _group_section(g, part, anchor, counts, cells, versus, n_top, alpha, min_log2fc) -> str:
    up, down = int(counts.at[g, "up"]), int(counts.at[g, "down"])
    meta = [f"{cells[g]:,} cells" if g in cells else None, f"against {versus}",
            f"<span class='up'>{up:,} up</span>", f"<span class='down'>{down:,} down</span>"]
    out = [f"<section class='group' id='{anchor}' data-group='{_e(g)}'><h3>{_e(g)}</h3>",
           "<p class='meta'>" + " · ".join(m if "<span" in m else _e(m) for m in meta if m)
           + "</p><div class='pair'>"]
    fig = _figure((6.4, 4.8))
    pl._draw_volcano(fig.axes[0], part, g, alpha=alpha, min_log2fc=min_log2fc,
                     pvalue="pvalue_adj", labels=10, max_log2fc=10.0,
                     title=f"{g} against {versus}", relayout=True)
    out.append(_img(fig, f"volcano plot of {g}"))
    z = part["z"].to_numpy(dtype=np.float64)
    by_z = np.argsort(-np.nan_to_num(z, nan=-np.inf), kind="stable")
    d = pl.direction(part, alpha=alpha, min_log2fc=min_log2fc)
    out.append("<div class='tables'>")
    out.append(_gene_table(part, by_z[:n_top], d, f"top {min(n_top, len(part))} by z-score"))
    low = np.argsort(np.nan_to_num(z, nan=np.inf), kind="stable")[:N_DOWN]
    low = low[d[low] < 0]
    if low.size:
        out.append(_gene_table(part, low, d, "most down"))
    out.append("</div></div></section>")
    return "\n".join(out)


def _gene_table(part, rows, d, caption) -> str:
    cols = [("gene", "gene", str), ("log2 FC", "log2_fold_change", _fc),
            ("z", "z", lambda v: f"{v:.1f}"), ("adj. p", "pvalue_adj", _p)]
    if "pct_group" in part.columns:
        cols.append(("% group", "pct_group", _pct))
    if "pct_reference" in part.columns:
        cols.append(("% ref.", "pct_reference", _pct))
    if "auroc" in part.columns:
        cols.append(("AUROC", "auroc", lambda v: f"{v:.3f}"))
    head = "".join(f"<th>{_e(c[0])}</th>" for c in cols)
    body = []
    values = {c[1]: part[c[1]].to_numpy() for c in cols}
    for i in rows:
        cls = " class='up'" if d[i] > 0 else " class='down'" if d[i] < 0 else ""
        cells = "".join(f"<td>{_e(_fmt(fmt, values[key][i]))}</td>" for _, key, fmt in cols)
        body.append(f"<tr{cls}>{cells}</tr>")
    return (f"<table class='num genes'><caption>{_e(caption)}</caption><thead><tr>{head}</tr>"
            f"</thead><tbody>{''.join(body)}</tbody></table>")


def _fmt(fmt, v) -> str:
    if isinstance(v, (float, np.floating)) and np.isnan(v):
        return "–"
    return fmt(v)


def _fc(v) -> str:
    return f"{v:+.2f}"


def _p(v) -> str:
    return "< 1e-308" if v == 0 else f"{v:.2g}" if v >= 0.01 else f"{v:.1e}"


def _pct(v) -> str:
    return f"{100 * v:.1f}"


def _sorted_counts(counts):
    total = (counts["up"] + counts["down"]).to_numpy()
    return counts.iloc[np.argsort(-total, kind="stable")]


def _figure(size):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    # Not through pyplot: no GUI backend, and nothing kept alive after the image is taken. The
    # Agg canvas keeps one renderer for the label placement's measurements.
    fig = Figure(figsize=size)
    FigureCanvasAgg(fig)
    fig.add_subplot()
    return fig


def _img(fig, alt, *, fit=True, shrink=None) -> str:
    """The figure as an inline PNG; `fit`: scaled down to the page's width, by `shrink` at most
    (beyond that its box scrolls)."""
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=CSS_DPI * PIXEL_RATIO, facecolor="white")
    data = _small_png(buf.getvalue())
    w, h = (int(round(v * CSS_DPI)) for v in fig.get_size_inches())
    style = " class='fit'" if fit else ""
    if fit and shrink is not None:
        style += f" style='min-width: {int(w * shrink)}px'"
    return (f"<img{style} alt='{_e(alt)}' width='{w}' height='{h}' "
            f"src='data:image/png;base64,{base64.b64encode(data).decode('ascii')}'>")


def _small_png(data: bytes) -> bytes:
    """The same picture in 256 colours, a few times smaller; as it was if Pillow fails."""
    try:
        from PIL import Image

        img = Image.open(io.BytesIO(data)).convert("RGB")
        small = img.quantize(256, method=Image.Quantize.FASTOCTREE)
        # The palette's lightest colour is the background: keep it the page's white.
        palette = small.getpalette()
        sums = [sum(palette[i:i + 3]) for i in range(0, len(palette), 3)]
        lightest = 3 * max(range(len(sums)), key=sums.__getitem__)
        if sums[lightest // 3] >= 3 * 245:
            palette[lightest:lightest + 3] = [255, 255, 255]
            small.putpalette(palette)
        out = io.BytesIO()
        small.save(out, format="PNG", optimize=True)
        return out.getvalue() if out.tell() < len(data) else data
    except Exception:
        return data


def _e(text) -> str:
    return html.escape(str(text), quote=True)


def _now() -> str:
    return datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")


def _version() -> str:
    from norq import __version__

    return __version__


_HEAD = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{title}</title>
<style>{style}</style></head><body>"""

_STYLE = """
:root { --up: #b2182b; --down: #2166ac; --line: #e3e3e3; --muted: #666; }
* { box-sizing: border-box; }
body { font: 15px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial,
       sans-serif; color: #222; margin: 0 auto; padding: 24px 28px 48px; max-width: 1240px; }
h1 { font-size: 26px; margin: 0 0 4px; }
h2 { font-size: 20px; margin: 36px 0 10px; padding-bottom: 4px;
     border-bottom: 1px solid var(--line); }
h3 { font-size: 17px; margin: 0 0 2px; }
.sub, .meta, .note, footer, caption { color: var(--muted); }
.sub { margin: 0; }
nav { margin: 18px 0 0; display: flex; gap: 18px; font-size: 14px; }
a { color: #1a5fb4; text-decoration: none; } a:hover { text-decoration: underline; }
table { border-collapse: collapse; font-size: 13.5px; }
th, td { padding: 3px 8px; white-space: nowrap; border-bottom: 1px solid var(--line);
         text-align: left; }
table.kv th { color: var(--muted); font-weight: 500; padding-right: 24px; vertical-align: top; }
table.kv td { white-space: normal; overflow-wrap: anywhere; }
table.num td, table.num th { text-align: right; font-variant-numeric: tabular-nums; }
table.num td:first-child, table.num th:first-child { text-align: left; }
table.num thead th { font-weight: 600; border-bottom: 1px solid #bbb; }
td.up, span.up, tr.up td:nth-child(2) { color: var(--up); }
td.down, span.down, tr.down td:nth-child(2) { color: var(--down); }
caption { text-align: left; font-size: 13px; padding: 0 0 4px 10px; caption-side: top; }
.overview { display: flex; flex-wrap: wrap; gap: 12px 28px; align-items: flex-start; }
.overview img { flex: 0 1 auto; min-width: 0; }
.scroll { max-height: 560px; overflow-y: auto; border: 1px solid var(--line); border-radius: 4px;
          padding: 4px 0; }
table.groups thead th { position: sticky; top: 0; background: white; }
img { display: block; }
img.fit { max-width: 100%; height: auto; }
.wide { overflow-x: auto; border: 1px solid var(--line); border-radius: 4px; }
.toc { font-size: 14px; line-height: 1.8; } .toc a { margin-right: 12px; }
section.group { margin: 26px 0 0; padding-top: 14px; border-top: 1px solid var(--line); }
.pair { display: flex; flex-wrap: wrap; gap: 8px 24px; align-items: flex-start; }
.pair img { flex: 0 1 640px; min-width: 0; }
.tables { flex: 1 1 380px; display: flex; flex-direction: column; align-items: flex-start;
          gap: 14px; }
footer { margin-top: 40px; font-size: 13px; border-top: 1px solid var(--line); padding-top: 8px; }
"""
