"""The HTML report: its content as parsed HTML, its writing, and its rendering in a browser."""
import base64
import collections
import html.parser
import io
import json
import os
import shutil
import subprocess

import numpy as np
import pytest

import norq

pytest.importorskip("matplotlib")
from PIL import Image  # noqa: E402  (a dependency of matplotlib)

from norq import _report, pl  # noqa: E402

BROWSERS = ("chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "chrome")


@pytest.fixture(scope="module")
def run():
    d = norq.make_demo(3000, 300, 5, n_markers=6, seed=5)
    df = norq.rank_genes_groups(d.X, d.labels, gene_names=d.gene_names)
    return df, dict(collections.Counter(d.labels))


SUMMARY = {"input": "pbmc <3k> & friends.h5ad", "matrix tested": "adata.X (CSR float32)",
           "design": "each group against the rest", "time": "1.23 s on 4 threads"}


class Page(html.parser.HTMLParser):
    """What a test reads off a report: images, sections, overview rows, links, scripts."""

    def __init__(self, text):
        super().__init__()
        self.images, self.sections, self.rows, self.links, self.tags = [], [], [], [], []
        self.text = []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self.tags.append(tag)
        if tag == "img":
            self.images.append(a)
        elif tag == "section" and "group" in (a.get("class") or "").split():
            self.sections.append(a["data-group"])
        elif tag == "tr" and "data-group" in a:
            self.rows.append(a["data-group"])
        for key in ("href", "src"):
            if key in a:
                self.links.append(a[key])

    def handle_data(self, data):
        self.text.append(data)


def test_report_holds_the_run_every_group_and_inline_pictures(run, tmp_path):
    df, cells = run
    df = df.assign(auroc=df["U"] / df["U"].max())
    path = _report.write_report(tmp_path / "r.html", df, summary=SUMMARY,
                                cells_per_group=cells, title="PBMC markers")
    text = path.read_text(encoding="utf-8")
    page = Page(text)
    words = " ".join(page.text)
    names = [str(g) for g in df["group"].cat.categories]

    for label, value in SUMMARY.items():
        assert label in words and value in words                  # escaped, read back whole
    assert "<3k>" not in text
    assert "PBMC markers" in words and "AUROC" in words and "% group" in words
    assert page.rows == names and page.sections == names          # all fit: table order
    counts = pl.significant_counts(df)
    for g in names:
        assert f"{cells[g]:,} cells" in words
        assert f"{counts.at[g, 'up']:,} up" in words
    # Self-contained: no script, nothing fetched; every link is an anchor of the page.
    assert "script" not in page.tags
    ids = set(_ids(text))
    for link in page.links:
        assert link.startswith("data:image/png;base64,") or link[1:] in ids, link
    assert len(page.images) == 2 + len(names)                     # overview, dot plot, volcanoes
    for img in page.images:
        png = Image.open(io.BytesIO(base64.b64decode(img["src"].split(",", 1)[1])))
        ratio = np.divide(png.size, (int(img["width"]), int(img["height"])))
        assert np.allclose(ratio, _report.PIXEL_RATIO, atol=0.01)
        assert img["alt"]


def _ids(text):
    import re
    return re.findall(r"id='([^']+)'", text)


def test_many_groups_get_sections_for_the_most_moved_and_an_overview_of_all(run, tmp_path):
    df, cells = run
    counts = pl.significant_counts(df)
    total = (counts["up"] + counts["down"]).sort_values(ascending=False, kind="stable")
    path = _report.write_report(tmp_path / "r.html", df, summary=SUMMARY,
                                cells_per_group=cells, max_groups=2)
    page = Page(path.read_text(encoding="utf-8"))
    assert page.sections == list(total.index[:2])
    assert page.rows == list(total.index)                         # every group, most first
    assert len(page.images) == 2 + 2
    assert "Sections for the 2 of 5 groups with the most significant genes" in " ".join(page.text)


def test_reference_and_a_table_without_fractions(run, tmp_path):
    d = norq.make_demo(2000, 200, 4, n_markers=5, seed=8)
    df = norq.rank_genes_groups(d.X, d.labels, gene_names=d.gene_names, reference="group2",
                                pts=False)
    cells = dict(collections.Counter(d.labels))
    path = _report.write_report(tmp_path / "r.html", df, summary=SUMMARY, cells_per_group=cells,
                                reference="group2")
    words = " ".join(Page(path.read_text(encoding="utf-8")).text)
    assert f"group2 ({cells['group2']:,} cells)" in words
    assert "against group2" in words
    assert "all dots one size" in words and "% group" not in words


@pytest.mark.parametrize("name,words", [
    ("r.pdf", "an .html suffix"), ("missing/r.html", "does not exist"),
    ("d.html", "is a directory"),
])
def test_report_path_is_checked_before_any_work(tmp_path, name, words):
    (tmp_path / "d.html").mkdir()
    with pytest.raises(ValueError, match=words):
        _report.check_path(tmp_path / name)
    assert _report.check_path(tmp_path / "R.HTML") == tmp_path / "R.HTML"


def test_report_is_written_whole_or_not_at_all(run, tmp_path, monkeypatch):
    df, cells = run
    target = tmp_path / "r.html"
    target.write_text("before")

    def broken(*args, **kwargs):
        raise RuntimeError("drawing failed")

    monkeypatch.setattr(pl, "_draw_volcano", broken)
    with pytest.raises(RuntimeError, match="drawing failed"):
        _report.write_report(target, df, summary=SUMMARY, cells_per_group=cells)
    monkeypatch.undo()
    assert target.read_text() == "before"
    monkeypatch.setattr("norq._output.os.replace", broken)
    with pytest.raises(RuntimeError):
        _report.write_report(target, df, summary=SUMMARY, cells_per_group=cells)
    monkeypatch.undo()
    assert target.read_text() == "before"
    assert [p.name for p in tmp_path.iterdir()] == ["r.html"]      # no temporary file left

    old = os.umask(0o027)
    try:
        _report.write_report(target, df, summary=SUMMARY, cells_per_group=cells)
    finally:
        os.umask(old)
    assert target.read_text(encoding="utf-8").startswith("<!DOCTYPE html>")
    assert target.stat().st_mode & 0o777 == 0o640                 # as the umask says


# --- in a browser ----------------------------------------------------------------------------

PROBE = """<script>
addEventListener('load', () => {
  const out = document.createElement('pre');
  out.id = 'probe';
  out.textContent = JSON.stringify({
    images: [...document.images].map(i => [i.alt, i.complete, i.naturalWidth]),
    sections: [...document.querySelectorAll('section.group')].map(s => s.dataset.group),
    rows: [...document.querySelectorAll('tr[data-group]')].map(r => r.dataset.group),
    width: document.documentElement.scrollWidth});
  document.body.appendChild(out);
});
</script>"""


def _browser():
    for name in [os.environ.get("NORQ_BROWSER")] + list(BROWSERS):
        if name and (path := shutil.which(name)):
            return path
    reason = "no Chromium or Chrome found (install Debian's chromium, or set NORQ_BROWSER)"
    if os.environ.get("NORQ_REQUIRE_BROWSER"):
        pytest.fail(f"NORQ_REQUIRE_BROWSER is set but {reason}")
    pytest.skip(reason)


def _chromium(browser, tmp_path, *args):
    cmd = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
           "--no-first-run", f"--user-data-dir={tmp_path / 'profile'}", *args]
    # The sanitized suite preloads ASan into Python; the browser is not ours to check.
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")}
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=180,
                          stdin=subprocess.DEVNULL, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout


@pytest.mark.parametrize("n_groups,max_groups", [(5, 30), (40, 6)])
def test_report_renders_in_a_browser(tmp_path, n_groups, max_groups):
    browser = _browser()
    d = norq.make_demo(200 * n_groups, 40 * n_groups, n_groups, n_markers=6, seed=2)
    df = norq.rank_genes_groups(d.X, d.labels, gene_names=d.gene_names)
    path = _report.write_report(tmp_path / "report.html", df, summary=SUMMARY,
                                cells_per_group=collections.Counter(d.labels),
                                max_groups=max_groups)
    text = path.read_text(encoding="utf-8")
    names = [str(g) for g in df["group"].cat.categories]
    shown = Page(text).sections
    assert len(shown) == min(n_groups, max_groups)

    # The probe reads what the browser made of the page; the report itself has no script.
    probed = tmp_path / "probed.html"
    probed.write_text(text.replace("</body>", PROBE + "</body>"), encoding="utf-8")
    dom = _chromium(browser, tmp_path, "--virtual-time-budget=10000", "--dump-dom",
                    probed.as_uri())
    start = dom.index("<pre id=\"probe\">") + len("<pre id=\"probe\">")
    seen = json.loads(html.unescape(dom[start:dom.index("</pre>", start)]))
    assert len(seen["images"]) == 2 + len(shown)
    for alt, complete, width in seen["images"]:
        assert complete and width > 0, f"image {alt!r} did not decode"
    assert seen["sections"] == shown
    assert sorted(seen["rows"]) == sorted(names)
    assert seen["width"] <= 1280                       # nothing wider than the window

    shot = tmp_path / "shot.png"
    _chromium(browser, tmp_path, "--window-size=1280,2000", f"--screenshot={shot}",
              path.as_uri())
    pixels = np.asarray(Image.open(shot).convert("RGB")).astype(int)
    ink = (pixels.sum(axis=2) < 600).mean()
    up = (np.abs(pixels - [0xB2, 0x18, 0x2B]).sum(axis=2) < 60).sum()
    assert ink > 0.01, "the screenshot is blank"
    assert up > 500, "no bars of up-regulated genes in the screenshot"
