"""The ``norq`` command: ``norq demo`` and ``norq run``."""
from __future__ import annotations

import argparse
import contextlib
import os
import pathlib
import sys
import time
import warnings

_DESCRIPTION = """\
Wilcoxon rank-sum (Mann-Whitney U) differential expression for single-cell data.

  norq demo    test generated data with planted marker genes and report what was found
  norq run     test an .h5ad file or a zarr store and write one row per group and gene to
               CSV or Parquet

Run 'norq COMMAND --help' for the options of each command."""

_RUN_EPILOG = """\
output columns: group, gene, U, auroc, z, pvalue, pvalue_adj (within each group, by
--corr-method), log2_fold_change, pct_group, pct_reference; sorted by group, then by z,
highest first (lowest first with --direction down, by |z| with --rankby-abs). The format of -o
follows the suffix: .csv, .tsv (optionally .gz, .bz2, .xz, .zst) or .parquet (needs pyarrow).

larger than memory: with --lazy, or by itself when the matrix takes more than half of the
available memory, the store is read block by block through Dask (pip install 'norq[dask]');
with --scheduler the gene chunks run on the workers of a Dask cluster, which must see INPUT at
the same path and have norq installed. A matrix stored by cells (h5ad CSR) that is larger than
the memory testing it is first copied gene-major to --scratch, then tested from the copy.

example:
  norq run pbmc.h5ad --groupby louvain -o markers.csv --report markers.html
  norq run pbmc.h5ad --groupby louvain --top 50 --write-h5ad pbmc_markers.h5ad
  norq run screen.h5ad --groupby guide --reference non-targeting --top 50 --max-padj 0.05 \\
      --threads 8 -o hits.parquet
  norq run atlas.zarr --groupby cell_type --scheduler tcp://scheduler-host:8786 -o atlas.parquet"""

# A matrix larger than this share of the available memory (half, as the help says) is read
# lazily unless --no-lazy: a whole copy plus the threads' working sets would not fit.
LAZY_SHARE = 0.5


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {value}")
    return value


def _fraction(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number from 0 to 1, got {text!r}") from None
    if not 0 <= value <= 1:
        raise argparse.ArgumentTypeError(f"expected a number from 0 to 1, got {text}")
    return value


def _nonnegative(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"expected a number of at least 0, got {text}")
    return value


def _parser() -> argparse.ArgumentParser:
    from norq import __version__

    parser = argparse.ArgumentParser(
        prog="norq", description=_DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"norq {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    demo = sub.add_parser(
        "demo", help="test generated data with planted marker genes",
        description="Generate a single-cell-like dataset in memory (negative-binomial counts, "
                    "planted marker genes per group, normalised and log1p-transformed, sparse), "
                    "test every group against the rest, and print each group's top markers, the "
                    "time taken and how many planted markers were recovered.")
    demo.add_argument("--cells", type=_positive_int, default=10_000, metavar="N",
                      help="cells (default: %(default)s)")
    demo.add_argument("--genes", type=_positive_int, default=2_000, metavar="N",
                      help="genes (default: %(default)s)")
    demo.add_argument("--groups", type=_positive_int, default=8, metavar="N",
                      help="groups of cells (default: %(default)s)")
    demo.add_argument("--markers", type=_positive_int, default=10, metavar="N",
                      help="marker genes planted per group (default: %(default)s)")
    demo.add_argument("--threads", type=_positive_int, default=None, metavar="N",
                      help="threads (default: the CPUs available)")
    demo.add_argument("--seed", type=int, default=0, help="random seed (default: %(default)s)")
    demo.add_argument("--report", type=pathlib.Path, default=None, metavar="REPORT.html",
                      help="also write an HTML report of the results (needs pip install "
                           "'norq[plot]')")

    run = sub.add_parser(
        "run", help="test an .h5ad file or a zarr store and write the results",
        description="Test each group of cells of an AnnData file (.h5ad) or zarr store against "
                    "the rest or against a reference group, gene by gene, and write the results.",
        epilog=_RUN_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    run.add_argument("input", type=pathlib.Path, metavar="INPUT.h5ad|INPUT.zarr",
                     help="AnnData file, or zarr store (a directory)")
    run.add_argument("--groupby", required=True, metavar="COLUMN",
                     help="column of obs holding each cell's group")
    run.add_argument("--reference", default="rest", metavar="rest|LABEL",
                     help="'rest' (default) or the group to compare every group with")
    run.add_argument("--groups", default=None, metavar="A,B,...",
                     help="comma-separated groups to test (default: all)")
    run.add_argument("--layer", default=None, metavar="NAME",
                     help="test this layer instead of X")
    raw = run.add_mutually_exclusive_group()
    raw.add_argument("--use-raw", dest="use_raw", action="store_true", default=None,
                     help="test adata.raw (default when it exists and no --layer is given)")
    raw.add_argument("--no-raw", dest="use_raw", action="store_false",
                     help="test X even when adata.raw exists")
    run.add_argument("--alternative", choices=("two-sided", "greater", "less"),
                     default="two-sided", help="alternative hypothesis (default: %(default)s)")
    run.add_argument("--no-tie-correct", dest="tie_correct", action="store_false",
                     help="do not correct the variance for ties")
    run.add_argument("--continuity", action="store_true",
                     help="apply the continuity correction")
    run.add_argument("--not-log1p", dest="is_log1p", action="store_false",
                     help="the values are not log1p-transformed (fold changes from the values "
                          "as they are)")
    run.add_argument("--corr-method", choices=("benjamini-hochberg", "bonferroni"),
                     default="benjamini-hochberg",
                     help="adjustment of the p-values within each group (default: %(default)s)")
    run.add_argument("--genes", default=None, metavar="FILE|COLUMN",
                     help="test only these genes: a file of gene names, one a line, or a "
                          "boolean column of var")
    run.add_argument("--no-pts", dest="pts", action="store_false",
                     help="leave out pct_group and pct_reference (faster)")
    keep = run.add_argument_group(
        "rows kept", "applied to each group after the tests and the adjustment")
    keep.add_argument("--top", type=_positive_int, default=None, metavar="N",
                      help="each group's best N genes (by z; by |z| with --rankby-abs)")
    keep.add_argument("--rankby-abs", action="store_true",
                      help="rank by |z|: the strongest changes in either direction")
    keep.add_argument("--direction", choices=("up", "down", "both"), default="both",
                      help="keep genes higher (up) or lower (down) in the group than in its "
                           "comparison, by the log2 fold change (default: %(default)s)")
    keep.add_argument("--max-padj", type=_fraction, default=None, metavar="P",
                      help="keep genes whose adjusted p-value is at most P")
    keep.add_argument("--min-log2fc", type=_nonnegative, default=None, metavar="L",
                      help="keep genes whose |log2 fold change| is at least L")
    keep.add_argument("--min-pct", type=_fraction, default=None, metavar="F",
                      help="keep genes expressed in at least this fraction of the group's cells "
                           "(the tested group's, also against a reference)")
    run.add_argument("--threads", type=_positive_int, default=None, metavar="N",
                     help="threads (default: the CPUs available)")
    run.add_argument("--chunk-size", type=_positive_int, default=None, metavar="N",
                     help="genes per chunk (default: chosen from the data and the memory)")
    run.add_argument("--no-progress", dest="progress", action="store_false", default=None,
                     help="never show a progress bar")
    lazy = run.add_mutually_exclusive_group()
    lazy.add_argument("--lazy", dest="lazy", action="store_true", default=None,
                      help="read the matrix block by block through Dask instead of whole "
                           "(default: when it takes more than half of the available "
                           "memory)")
    lazy.add_argument("--no-lazy", dest="lazy", action="store_false",
                      help="read the matrix whole, however large")
    run.add_argument("--scheduler", default=None, metavar="ADDRESS",
                     help="run the gene chunks on the Dask cluster whose scheduler listens at "
                          "ADDRESS (e.g. tcp://scheduler-host:8786); implies --lazy")
    run.add_argument("--scratch", type=pathlib.Path, default=None, metavar="DIR",
                     help="where a matrix read lazily that is stored by cells (an h5ad CSR "
                          "matrix) and larger than the memory that tests it is first copied "
                          "gene-major, in one pass, to be tested from there, and removed after "
                          "the run; every worker must be able to write there (default: the "
                          "directory of INPUT)")
    run.add_argument("--keep-transposed", action="store_true",
                     help="keep that copy, with obs and var, as DIR/INPUT.transposed.zarr: "
                          "pass it as INPUT to start the next run from it; implies --lazy")
    out = run.add_argument_group("outputs", "at least one; each is written whole or not at all")
    out.add_argument("-o", "--output", type=pathlib.Path, default=None,
                     metavar="OUTPUT.csv|OUTPUT.parquet", help="the table of results")
    out.add_argument("--write-h5ad", type=pathlib.Path, default=None, metavar="OUTPUT.h5ad",
                     help="the input AnnData with the results in uns['rank_genes_groups'], as "
                          "scanpy stores them (its plots read them)")
    out.add_argument("--report", type=pathlib.Path, default=None, metavar="REPORT.html",
                     help="an HTML report: summary, significant genes per group, dot plot, and "
                          "volcano plots (needs pip install 'norq[plot]')")
    return parser


class UserError(Exception):
    """A mistake in the command line or its input, reported as one line."""


def _gib(n: int) -> str:
    return f"{n / 2**30:.2f} GiB"


def _read_input(args):
    """The AnnData of INPUT, read whole or lazily; whether it was read lazily."""
    from norq import _store

    path = args.input
    kind = "zarr store" if _store.is_zarr(path) else ".h5ad file"
    lazy = args.lazy
    for given, option in ((args.scheduler is not None, "--scheduler"),
                          (args.keep_transposed, "--keep-transposed")):
        if given:
            if lazy is False:
                raise UserError(f"{option} runs the tasks of a lazily read matrix: it cannot "
                                "be combined with --no-lazy")
            lazy = True
    try:
        if lazy is None:
            size = _store.matrix_bytes(path, args.layer, args.use_raw)
            available = _store.available_memory()
            lazy = size > LAZY_SHARE * available
            if lazy:
                print(f"norq: the matrix takes {_gib(size)}, more than {LAZY_SHARE:.0%} of the "
                      f"{_gib(available)} available: reading it lazily", file=sys.stderr)
        with saying(f"reading {path}{' lazily' if lazy else ''}"):
            return _store.read(path, lazy=lazy), lazy
    except ImportError as e:
        raise UserError(f"reading {path} lazily: {e}") from None
    except MemoryError as e:
        raise MemoryError(f"norq ran out of memory reading {path}{f' ({e})' if str(e) else ''}: "
                          "free memory, or read it lazily with --lazy") from None
    except Exception as e:  # h5py, zarr and anndata raise many kinds for a store they cannot read
        raise UserError(f"{path}: cannot read as an AnnData {kind} ({e})") from None


class _Outputs:
    """The files a command writes, each checked before any work is done."""

    def __init__(self, table=None, h5ad=None, report=None):
        from norq import _output

        self.table, self.h5ad, self.report = table, h5ad, report
        try:
            if table is not None:
                self.write_table = _output.table_writer(table)
                _output.check_writable(table)
            if h5ad is not None:
                if h5ad.suffix.lower() != ".h5ad":
                    raise _output.OutputError(f"--write-h5ad writes an AnnData file: give "
                                              f"{h5ad.name!r} an .h5ad suffix")
                _output.check_writable(h5ad, "--write-h5ad")
            if report is not None:
                try:
                    from norq import _report
                except ImportError as e:
                    raise UserError(f"--report: {e}") from None
                _report.check_path(report)
        except _output.OutputError as e:
            raise UserError(str(e)) from None

    def write_frame(self, df) -> None:
        from norq import _output

        with saying(f"writing {len(df):,} rows to {self.table}"):
            _output.write_atomically(self.table, lambda f: self.write_table(df, f))


def _gene_list(given: str | None):
    """--genes: the names of a file, one a line (blank lines and '#' comments left out), or
    the name of a var column (None: not a file)."""
    if given is None:
        return None
    path = pathlib.Path(given)
    if not path.is_file():
        return None
    try:
        lines = path.read_text().splitlines()
    except (OSError, UnicodeDecodeError) as e:
        raise UserError(f"--genes {given}: cannot read the file ({e})") from None
    names = [line.split("#", 1)[0].strip() for line in lines]
    names = [n for n in names if n]
    if not names:
        raise UserError(f"--genes {given}: the file names no gene")
    return names


def saying(message: str):
    from norq._progress import saying as note

    return note(message)


def _kept_text(args, kept: int, total: int) -> str:
    """The selection of rows, in the words of its options; the report shows every row."""
    rules = []
    if args.top is not None:
        rules.append(f"the top {args.top} of each group by {'|z|' if args.rankby_abs else 'z'}")
    if args.direction != "both":
        rules.append(f"log2 fold change {'> 0' if args.direction == 'up' else '< 0'}")
    if args.max_padj is not None:
        rules.append(f"adj. p <= {args.max_padj:g}")
    if args.min_log2fc is not None:
        rules.append(f"|log2 FC| >= {args.min_log2fc:g}")
    if args.min_pct is not None:
        rules.append(f"% group >= {100 * args.min_pct:g}")
    return f"{kept:,} of {total:,} ({'; '.join(rules)}); this report shows every row"


def _matrix_name(what: str) -> str:
    return what[len("adata."):] if what.startswith("adata.") else what


def _cells_per_group(table) -> dict:
    d = table.design
    cells = {name: int(d.counts[code]) for name, code in zip(d.names, d.tested)}
    if d.reference is not None:
        cells[d.reference] = int(d.counts[d.ref_code])
    return cells


def _cmd_run(args) -> None:
    from norq import _api

    if args.output is None and args.write_h5ad is None and args.report is None:
        raise UserError("nothing to write: give -o OUTPUT.csv|.parquet, --write-h5ad "
                        "OUTPUT.h5ad or --report REPORT.html")
    outputs = _Outputs(args.output, args.write_h5ad, args.report)
    gene_names = _gene_list(args.genes)
    if not args.input.exists():
        raise UserError(f"{args.input}: no such file")
    adata, lazy = _read_input(args)
    if args.write_h5ad is not None and lazy and adata_store_is_zarr(args.input):
        raise UserError("--write-h5ad copies the input with the results added, which a lazily "
                        "read zarr store cannot give: pass --no-lazy, or write -o")
    scratch = None
    if lazy:
        from norq import _store

        scratch = _store.scratch_for(args.input, adata, args.scratch, args.keep_transposed,
                                     args.layer, args.use_raw)
    mask_var = gene_names if gene_names is not None else args.genes
    groups = None
    if args.groups is not None:
        groups = [g.strip() for g in args.groups.split(",") if g.strip()]
    try:
        selection = _api.selection_of(
            n_top=args.top, rankby_abs=args.rankby_abs, direction=args.direction,
            max_pvalue_adj=args.max_padj, min_abs_log2_fold_change=args.min_log2fc,
            min_pct_group=args.min_pct, pts=args.pts)
    except ValueError as e:
        raise UserError(str(e)) from None
    start = time.perf_counter()
    done = _api.test(
        adata, args.groupby, groups=groups, reference=args.reference, layer=args.layer,
        use_raw=args.use_raw, gene_names=None, mask_var=mask_var, pts=args.pts,
        tie_correct=args.tie_correct, use_continuity=args.continuity,
        alternative=args.alternative, corr_method=args.corr_method, is_log1p=args.is_log1p,
        exp_post_agg=True, n_threads=args.threads, chunk_size=args.chunk_size,
        progress=args.progress, client=args.scheduler, scratch=scratch)
    took = time.perf_counter() - start
    if scratch is not None and scratch.keep is not None:
        print(f"norq: kept the gene-major copy at {scratch.keep}: pass it as INPUT to start the "
              f"next run from it" if scratch.keep.exists() else f"norq: --keep-transposed: "
              f"{args.input} is read once as it is stored; no gene-major copy was written",
              file=sys.stderr)
    table = done.table
    df = table.frame(selection)
    n_groups, n_genes = table.z.shape
    wrote = []
    if args.output is not None:
        outputs.write_frame(df)
        wrote.append(f"{len(df):,} rows to {args.output}")
    if args.write_h5ad is not None:
        params = dict(groupby=args.groupby, reference=done.reference, method="wilcoxon",
                      use_raw=done.use_raw, layer=args.layer, corr_method=args.corr_method,
                      tie_correct=args.tie_correct, use_continuity=args.continuity,
                      alternative=args.alternative, engine="norq")
        uns = table.uns(params, n_genes=selection.n_top, rankby_abs=selection.rankby_abs)
        with saying(f"writing {args.write_h5ad}"):
            _write_h5ad(args.write_h5ad, adata, args.input, lazy, uns)
        wrote.append(f"the AnnData to {args.write_h5ad}")
    where = f" on {args.scheduler}" if args.scheduler else " (read lazily)" if lazy else ""
    if args.report is not None:
        from norq import _report

        options = [args.alternative, f"tie correction {'on' if args.tie_correct else 'off'}",
                   f"continuity correction {'on' if args.continuity else 'off'}",
                   "log1p values" if args.is_log1p else "values as they are",
                   f"p-values adjusted by {args.corr_method}"]
        whole = df if not selection.filters and selection.n_top is None else table.frame()
        with saying(f"writing the report {args.report}"):
            _report.write_report(
                args.report, whole, summary={
                    "input": f"{args.input}{where}",
                    "matrix tested": f"{_matrix_name(done.what)}: {adata.n_obs:,} cells x "
                                     f"{n_genes:,} genes",
                    "design": f"each group against "
                              f"{'the rest' if done.reference == 'rest' else done.reference}",
                    "options": "; ".join(options),
                    "time": f"{took:.2f} s",
                    **({"rows kept": _kept_text(args, len(df), n_groups * n_genes)}
                       if whole is not df else {}),
                    **({"written": ", ".join(wrote)} if wrote else {}),
                }, cells_per_group=_cells_per_group(table),
                reference=None if done.reference == "rest" else done.reference,
                title=f"norq: {args.input.name} by {args.groupby}")
        wrote.append(f"the report to {args.report}")
    kept = f"; kept {len(df):,} of {n_groups * n_genes:,} rows" if len(df) < n_groups * n_genes \
        else ""
    print(f"norq: tested {n_groups} group(s) x {n_genes:,} genes of {adata.n_obs:,} cells "
          f"({_matrix_name(done.what)}) in {took:.2f} s{where}{kept}; wrote "
          f"{', '.join(wrote)}", file=sys.stderr)


def adata_store_is_zarr(path: pathlib.Path) -> bool:
    from norq import _store

    return _store.is_zarr(path)


def _write_h5ad(target: pathlib.Path, adata, source: pathlib.Path, lazy: bool, uns) -> None:
    """The input AnnData with `uns` as its rank_genes_groups, written whole or not at all. A
    lazily read h5ad file is copied and the results written into the copy, so that its
    matrices are never read whole."""
    import shutil

    from norq import _output

    if not lazy:
        adata.uns["rank_genes_groups"] = uns
        _output.write_atomically(target, adata.write_h5ad)
        return

    def copy_with_results(f):
        import h5py

        try:
            from anndata.io import write_elem
        except ImportError:  # anndata < 0.11
            from anndata.experimental import write_elem
        shutil.copyfile(source, f)
        with h5py.File(f, "r+") as h:
            group = h.require_group("uns")
            if "rank_genes_groups" in group:
                del group["rank_genes_groups"]
            write_elem(group, "rank_genes_groups", uns)

    _output.write_atomically(target, copy_with_results)


def _cmd_demo(args) -> None:
    import numpy as np

    import norq
    from norq._plan import available_cpus

    _Outputs(report=args.report)
    threads = args.threads or available_cpus()
    try:
        demo = norq.make_demo(args.cells, args.genes, args.groups, n_markers=args.markers,
                              seed=args.seed, n_threads=threads, progress=None)
    except ValueError as e:
        raise UserError(str(e)) from None
    x = demo.X
    print(f"norq demo: {x.shape[0]:,} cells x {x.shape[1]:,} genes, {args.groups} groups, "
          f"{x.nnz / max(x.shape[0] * x.shape[1], 1):.1%} non-zero (CSR {x.dtype}), "
          f"{args.markers} marker genes planted per group")
    start = time.perf_counter()
    df = norq.rank_genes_groups(x, demo.labels, gene_names=demo.gene_names, n_threads=threads)
    took = time.perf_counter() - start
    print(f"tested every group against the rest in {took:.3f} s on {threads} thread(s)\n")

    top_n = args.markers
    shown = 4
    rows = []
    found_all = 0
    for name, part in df.groupby("group", observed=True, sort=False):
        top = part.head(top_n)
        planted = set(demo.gene_names[demo.markers[name]])
        found = int(top["gene"].isin(planted).sum())
        found_all += found
        best = "  ".join(f"{g} ({z:.1f})" for g, z in zip(top["gene"][:shown], top["z"][:shown]))
        rows.append((str(name), best, f"{found}/{len(planted)}"))
    w0 = max(len("group"), *(len(r[0]) for r in rows))
    w1 = max(len("top markers (z-score)"), *(len(r[1]) for r in rows))
    print(f"{'group':<{w0}}  {'top markers (z-score)':<{w1}}  planted markers in top {top_n}")
    for r in rows:
        print(f"{r[0]:<{w0}}  {r[1]:<{w1}}  {r[2]}")
    total = sum(len(v) for v in demo.markers.values())
    print(f"\nrecovered {found_all} of {total} planted markers ({found_all / total:.0%}); "
          f"median adjusted p-value of the planted markers: "
          f"{np.median(_planted_padj(df, demo)):.2e}")
    if args.report is not None:
        from norq import _report

        labels, counts = np.unique(demo.labels, return_counts=True)
        _report.write_report(
            args.report, df, summary={
                "input": f"generated data (norq demo, seed {args.seed}): negative-binomial "
                         f"counts with {args.markers} marker genes planted per group, "
                         "normalised and log1p-transformed",
                "matrix tested": f"CSR {x.dtype}: {x.shape[0]:,} cells x {x.shape[1]:,} genes, "
                                 f"{x.nnz / max(x.shape[0] * x.shape[1], 1):.1%} non-zero",
                "design": "each group against the rest",
                "options": "two-sided; tie correction on; p-values adjusted by "
                           "benjamini-hochberg",
                "time": f"{took:.3f} s on {threads} thread(s)",
                "recovered": f"{found_all} of {total} planted markers in the top {top_n}",
            }, cells_per_group=dict(zip(labels.tolist(), counts.tolist())),
            title="norq demo")
        print(f"wrote the report to {args.report}")


def _planted_padj(df, demo):
    keys = {(g, gene) for g, idx in demo.markers.items() for gene in demo.gene_names[idx]}
    mask = [(str(g), n) in keys for g, n in zip(df["group"], df["gene"])]
    return df.loc[mask, "pvalue_adj"].to_numpy()


@contextlib.contextmanager
def _notes():
    """Warnings about the data as one line each on standard error, as they come."""
    def show(message, category, filename, lineno, file=None, line=None):
        print(f"norq: warning: {message}", file=sys.stderr)

    with warnings.catch_warnings():
        warnings.simplefilter("always", UserWarning)
        warnings.showwarning = show
        yield


def main(argv=None) -> int:
    """Entry point of the ``norq`` command; returns the exit status."""
    if "numpy" not in sys.modules:
        # norq makes no use of BLAS, whose own threads (started as NumPy and SciPy load) only
        # cost memory: under a tight memory limit OpenBLAS failing to start them raises SIGINT,
        # which would read as an interruption.
        os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    args = _parser().parse_args(argv)
    try:
        with _notes():
            if args.command == "demo":
                _cmd_demo(args)
            else:
                _cmd_run(args)
    except UserError as e:
        print(f"norq: error: {e}", file=sys.stderr)
        return 1
    except MemoryError as e:
        from norq._run import out_of_memory

        print(f"norq: error: {out_of_memory(e)}", file=sys.stderr)
        return 1
    except (ValueError, TypeError, KeyError, OSError, ImportError) as e:
        message = e.args[0] if isinstance(e, KeyError) and e.args else e
        print(f"norq: error: {message}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("norq: interrupted", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
