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
output columns: group, gene, U, z, pvalue, pvalue_adj (Benjamini-Hochberg within each group),
log2_fold_change, pct_group, pct_reference; sorted by group, then by z, highest first.
The output format follows the suffix: .csv, .tsv (optionally .gz) or .parquet (needs pyarrow).

larger than memory: with --lazy, or by itself when the matrix takes more than half of the
available memory, the store is read block by block through Dask (pip install 'norq[dask]');
with --scheduler the gene chunks run on the workers of a Dask cluster, which must see INPUT at
the same path and have norq installed.

example:
  norq run pbmc.h5ad --groupby louvain -o markers.csv
  norq run screen.h5ad --groupby guide --reference non-targeting --threads 8 -o hits.parquet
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
    run.add_argument("-o", "--output", type=pathlib.Path, required=True,
                     metavar="OUTPUT.csv|OUTPUT.parquet", help="where to write the results")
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
    if args.scheduler is not None:
        if lazy is False:
            raise UserError("--scheduler runs the tasks of a lazily read matrix: it cannot be "
                            "combined with --no-lazy")
        lazy = True
    try:
        if lazy is None:
            size = _store.matrix_bytes(path, args.layer, args.use_raw)
            available = _store.available_memory()
            lazy = size > LAZY_SHARE * available
            if lazy:
                print(f"norq: the matrix takes {_gib(size)}, more than {LAZY_SHARE:.0%} of the "
                      f"{_gib(available)} available: reading it lazily", file=sys.stderr)
        return _store.read(path, lazy=lazy), lazy
    except ImportError as e:
        raise UserError(f"reading {path} lazily: {e}") from None
    except MemoryError as e:
        raise MemoryError(f"norq ran out of memory reading {path}{f' ({e})' if str(e) else ''}: "
                          "free memory, or read it lazily with --lazy") from None
    except Exception as e:  # h5py, zarr and anndata raise many kinds for a store they cannot read
        raise UserError(f"{path}: cannot read as an AnnData {kind} ({e})") from None


def _outputs(args):
    """The table writer, after checking every output before any work is done."""
    from norq import _output

    try:
        write = _output.table_writer(args.output)
        _output.check_writable(args.output)
    except _output.OutputError as e:
        raise UserError(str(e)) from None
    return lambda df: _output.write_atomically(args.output, lambda f: write(df, f))


def _cmd_run(args) -> None:
    import norq

    write = _outputs(args)
    if not args.input.exists():
        raise UserError(f"{args.input}: no such file")
    adata, lazy = _read_input(args)
    groups = None
    if args.groups is not None:
        groups = [g.strip() for g in args.groups.split(",") if g.strip()]
    start = time.perf_counter()
    df = norq.rank_genes_groups(
        adata, args.groupby, groups=groups, reference=args.reference, layer=args.layer,
        use_raw=args.use_raw, tie_correct=args.tie_correct, use_continuity=args.continuity,
        alternative=args.alternative, is_log1p=args.is_log1p, n_threads=args.threads,
        chunk_size=args.chunk_size, progress=args.progress, client=args.scheduler)
    took = time.perf_counter() - start
    write(df)
    n_groups = df["group"].nunique()
    where = f" on {args.scheduler}" if args.scheduler else " (read lazily)" if lazy else ""
    print(f"norq: tested {n_groups} group(s) x {adata.n_vars:,} genes of {adata.n_obs:,} cells "
          f"in {took:.2f} s{where}; wrote {len(df):,} rows to {args.output}", file=sys.stderr)


def _cmd_demo(args) -> None:
    import numpy as np

    import norq
    from norq._plan import available_cpus

    try:
        demo = norq.make_demo(args.cells, args.genes, args.groups, n_markers=args.markers,
                              seed=args.seed)
    except ValueError as e:
        raise UserError(str(e)) from None
    x = demo.X
    threads = args.threads or available_cpus()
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
        print(f"norq: error: {e or 'out of memory'}", file=sys.stderr)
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
