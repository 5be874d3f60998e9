"""The norq command line, end to end on small generated data."""
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import norq
from norq.cli import main

anndata = pytest.importorskip("anndata")


@pytest.fixture(scope="module")
def h5ad(tmp_path_factory):
    d = norq.make_demo(500, 40, 3, n_markers=3, seed=11)
    adata = anndata.AnnData(X=d.X, obs=pd.DataFrame({"cell_type": pd.Categorical(d.labels)},
                                                    index=[f"c{i}" for i in range(500)]),
                            var=pd.DataFrame(index=d.gene_names))
    adata.layers["counts"] = d.X.copy()
    adata.layers["counts"].data = np.round(np.expm1(adata.layers["counts"].data))
    path = tmp_path_factory.mktemp("data") / "demo.h5ad"
    adata.write_h5ad(path)
    return path, adata


def test_demo_reports_markers(capsys):
    assert main(["demo", "--cells", "900", "--genes", "120", "--groups", "3", "--markers", "4",
                 "--threads", "2"]) == 0
    out = capsys.readouterr().out
    assert "900 cells x 120 genes, 3 groups" in out
    for g in ("group0", "group1", "group2"):
        assert any(line.startswith(g) and line.rstrip().endswith("/4") for line in out.splitlines())
    assert "recovered" in out and "planted markers" in out


@pytest.mark.parametrize("suffix", [".csv", ".tsv.gz", ".parquet"])
@pytest.mark.parametrize("extra,kwargs", [
    ([], {}),
    (["--reference", "group1", "--groups", "group0, group2", "--threads", "2"],
     {"reference": "group1", "groups": ["group0", "group2"], "n_threads": 2}),
    (["--layer", "counts", "--not-log1p", "--alternative", "greater", "--continuity"],
     {"layer": "counts", "is_log1p": False, "alternative": "greater", "use_continuity": True}),
])
def test_run_writes_what_the_api_returns(h5ad, tmp_path, suffix, extra, kwargs):
    path, adata = h5ad
    out = tmp_path / f"res{suffix}"
    assert main(["run", str(path), "--groupby", "cell_type", "-o", str(out), *extra]) == 0
    if suffix == ".parquet":
        got = pd.read_parquet(out)
    else:
        got = pd.read_csv(out, sep="\t" if ".tsv" in suffix else ",",
                          float_precision="round_trip")
    expected = norq.rank_genes_groups(adata.copy(), "cell_type", **kwargs)
    assert list(got.columns) == list(expected.columns)
    assert (got["group"].astype(str) == expected["group"].astype(str)).all()
    assert (got["gene"] == expected["gene"]).all()
    for c in expected.columns[2:]:
        np.testing.assert_array_equal(got[c].to_numpy(), expected[c].to_numpy(), err_msg=c)


@pytest.mark.parametrize("args,words", [
    (["--groupby", "nope", "-o", "x.csv"], ["'nope'", "adata.obs"]),
    (["--groupby", "cell_type", "--reference", "zz", "-o", "x.csv"], ["reference 'zz'"]),
    (["--groupby", "cell_type", "-o", "x.xlsx"], ["output format", "x.xlsx"]),
])
def test_run_errors_are_one_line(h5ad, tmp_path, capsys, args, words):
    path, _ = h5ad
    args = [a if a not in ("x.csv", "x.xlsx") else str(tmp_path / a) for a in args]
    assert main(["run", str(path), *args]) == 1
    err = capsys.readouterr().err.strip()
    assert err.startswith("norq: error: ") and "\n" not in err
    for w in words:
        assert w in err


def test_missing_input_and_parquet_without_pyarrow(h5ad, tmp_path, capsys, monkeypatch):
    assert main(["run", str(tmp_path / "none.h5ad"), "--groupby", "g", "-o",
                 str(tmp_path / "o.csv")]) == 1
    assert "no such file" in capsys.readouterr().err
    notes = tmp_path / "notes.h5ad"
    notes.write_text("not hdf5")
    assert main(["run", str(notes), "--groupby", "g", "-o", str(tmp_path / "o.csv")]) == 1
    assert "cannot read" in capsys.readouterr().err
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    assert main(["run", str(h5ad[0]), "--groupby", "cell_type", "-o",
                 str(tmp_path / "o.parquet")]) == 1
    assert "pip install pyarrow" in capsys.readouterr().err


def test_command_in_a_fresh_process(h5ad, tmp_path):
    """The module runs as a program: help, a bad option, and an error without a traceback."""
    run = lambda *a: subprocess.run([sys.executable, "-m", "norq", *a], capture_output=True,
                                    text=True, timeout=300)
    helped = run("run", "--help")
    assert helped.returncode == 0 and "--groupby COLUMN" in helped.stdout
    assert run("demo", "--cells", "zero").returncode == 2
    failed = run("run", str(h5ad[0]), "--groupby", "nope", "-o", str(tmp_path / "o.csv"))
    assert failed.returncode == 1 and "Traceback" not in failed.stderr
    assert failed.stderr.startswith("norq: error: ")


def test_an_interrupted_write_leaves_the_old_file(h5ad, tmp_path, monkeypatch, capsys):
    """The results go to a temporary file renamed over the target when complete: an
    interruption mid-write keeps the previous results and leaves nothing else behind."""
    path, _ = h5ad
    out = tmp_path / "res.csv"
    assert main(["run", str(path), "--groupby", "cell_type", "-o", str(out)]) == 0
    before = out.read_bytes()
    from norq import _output

    real = _output.write_csv

    def interrupted(df, target, *args):
        real(df.head(3), target, *args)
        raise KeyboardInterrupt

    monkeypatch.setattr(_output, "write_csv", interrupted)
    assert main(["run", str(path), "--groupby", "cell_type", "--reference", "group1",
                 "-o", str(out)]) == 130
    assert "interrupted" in capsys.readouterr().err
    assert out.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["res.csv"]


@pytest.mark.parametrize("output,words", [
    ("missing/res.csv", ["missing", "does not exist"]),
    ("taken.csv", ["is a directory"]),
    ("res.xlsx", ["output format", "res.xlsx"]),
    ("res.parquet.gz", ["output format"]),
    ("--write-h5ad=res.zarr", ["--write-h5ad", ".h5ad suffix"]),
    ("--report=missing/r.html", ["report", "does not exist"]),
    ("", ["nothing to write"]),
])
def test_outputs_are_checked_before_the_run(h5ad, tmp_path, monkeypatch, capsys, output,
                                            words):
    def never(*args, **kwargs):
        raise AssertionError("the run started")

    monkeypatch.setattr("norq._api.test", never)
    monkeypatch.setattr("norq._store.read", never)
    (tmp_path / "taken.csv").mkdir()
    if output.startswith("--"):
        flag, _, name = output.partition("=")
        where = [flag, str(tmp_path / name)]
    else:
        where = ["-o", str(tmp_path / output)] if output else []
    assert main(["run", str(h5ad[0]), "--groupby", "cell_type", *where]) == 1
    err = capsys.readouterr().err.strip()
    assert err.startswith("norq: error: ") and "\n" not in err
    for w in words:
        assert w in err, (w, err)


def test_memory_errors_and_warnings_are_one_line(h5ad, tmp_path, monkeypatch, capsys):
    path, _ = h5ad
    # Raw counts read as log1p values: the run goes on, with a one-line note.
    assert main(["run", str(path), "--groupby", "cell_type", "--layer", "counts", "-o",
                 str(tmp_path / "o.csv")]) == 0
    notes = [line for line in capsys.readouterr().err.splitlines() if "warning:" in line]
    assert len(notes) == 1 and notes[0].startswith("norq: warning: ") and "raw counts" in notes[0]

    def out_of_memory(*args, **kwargs):
        raise MemoryError("norq ran out of memory testing 40 genes: lower n_threads")

    monkeypatch.setattr("norq._api.test", out_of_memory)
    assert main(["run", str(path), "--groupby", "cell_type", "-o",
                 str(tmp_path / "o.csv")]) == 1
    assert capsys.readouterr().err == ("norq: error: norq ran out of memory testing 40 genes: "
                                       "lower n_threads\n")


def test_run_keeps_rows_and_writes_an_anndata_scanpy_reads(h5ad, tmp_path, capsys):
    sc = pytest.importorskip("scanpy")
    import matplotlib

    matplotlib.use("Agg")
    path, adata = h5ad
    genes = tmp_path / "genes.txt"
    names = list(adata.var_names[::2])
    genes.write_text("# a gene list\n" + "\n".join(names) + "\n\n")
    out, back = tmp_path / "top.csv", tmp_path / "with.h5ad"
    assert main(["run", str(path), "--groupby", "cell_type", "--reference", "group0",
                 "--genes", str(genes), "--top", "3", "--direction", "up", "--corr-method",
                 "bonferroni", "-o", str(out), "--write-h5ad", str(back)]) == 0
    err = capsys.readouterr().err
    assert "(X)" in err and "kept 6 of 40 rows" in err, err
    got = pd.read_csv(out, float_precision="round_trip")
    expected = norq.rank_genes_groups(adata.copy(), "cell_type", reference="group0",
                                      mask_var=names, n_top=3, direction="up",
                                      corr_method="bonferroni")
    assert len(got) == 6 and list(got.columns) == list(expected.columns)
    assert (got["gene"] == expected["gene"]).all()
    np.testing.assert_array_equal(got["pvalue_adj"], expected["pvalue_adj"])
    written = anndata.read_h5ad(back)
    assert written.n_obs == adata.n_obs and "counts" in written.layers
    uns = written.uns["rank_genes_groups"]
    assert uns["names"].shape == (3,) and uns["params"]["corr_method"] == "bonferroni"
    df = sc.get.rank_genes_groups_df(written, "group1")
    assert len(df) == 3 and set(df["names"]) <= set(names)
    sc.pl.rank_genes_groups_dotplot(written, n_genes=2, dendrogram=False, show=False)
    matplotlib.pyplot.close("all")
    # A boolean var column names the genes too; -o is not needed beside --write-h5ad.
    flagged = adata.copy()
    flagged.var["chosen"] = np.isin(flagged.var_names, names)
    source = tmp_path / "flagged.h5ad"
    flagged.write_h5ad(source)
    assert main(["run", str(source), "--groupby", "cell_type", "--genes", "chosen", "--no-pts",
                 "--write-h5ad", str(tmp_path / "w2.h5ad")]) == 0
    uns = anndata.read_h5ad(tmp_path / "w2.h5ad").uns["rank_genes_groups"]
    assert uns["names"].shape == (20,) and "pts" not in uns


def test_a_lazily_read_input_is_copied_with_the_results(h5ad, tmp_path, capsys):
    pytest.importorskip("dask")
    path, adata = h5ad
    back = tmp_path / "lazy.h5ad"
    assert main(["run", str(path), "--groupby", "cell_type", "--lazy", "--top", "5",
                 "--write-h5ad", str(back)]) == 0
    assert "read lazily" in capsys.readouterr().err
    written = anndata.read_h5ad(back)
    assert (written.X != adata.X).nnz == 0
    assert written.uns["rank_genes_groups"]["names"].shape == (5,)


def test_reports_from_run_and_demo(h5ad, tmp_path, capsys):
    pytest.importorskip("matplotlib")
    path, _ = h5ad
    report = tmp_path / "run.html"
    assert main(["run", str(path), "--groupby", "cell_type", "--top", "5", "--report",
                 str(report)]) == 0
    page = report.read_text()
    assert page.startswith("<!DOCTYPE html>") and "demo.h5ad" in page
    assert all(f"group{i}" in page for i in range(3))
    assert main(["demo", "--cells", "600", "--genes", "60", "--groups", "3", "--markers", "3",
                 "--report", str(tmp_path / "demo.html")]) == 0
    assert "wrote the report" in capsys.readouterr().out
    assert (tmp_path / "demo.html").read_text().count("<img") >= 3


def test_generated_data_do_not_depend_on_the_threads():
    one = norq.make_demo(3000, 700, 4, n_markers=5, seed=3, n_threads=1, jitter=0.01)
    three = norq.make_demo(3000, 700, 4, n_markers=5, seed=3, n_threads=3, jitter=0.01)
    for a, b in ((one.X.data, three.X.data), (one.X.indices, three.X.indices),
                 (one.X.indptr, three.X.indptr), (one.labels, three.labels)):
        np.testing.assert_array_equal(a, b)
    assert one.X.has_canonical_format and one.X.dtype == np.float32
    other = norq.make_demo(3000, 700, 4, n_markers=5, seed=4, n_threads=3)
    assert other.X.nnz != one.X.nnz


def test_lasting_work_is_said_on_stderr(capsys):
    import time

    from norq._progress import saying

    with saying("writing x", delay=0.0):
        time.sleep(0.05)
    with saying("reading y", delay=60.0):
        pass
    err = capsys.readouterr().err.splitlines()
    assert err[0] == "norq: writing x ..." and err[1].startswith("norq: writing x: done in ")
    assert len(err) == 2
