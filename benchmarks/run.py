"""norq benchmark: workloads W1-W4 as a caller runs them, against the sort floor and scanpy.

    python benchmarks/run.py            full sizes (about 10 GiB of memory, several minutes)
    python benchmarks/run.py --quick    small sizes, a smoke run
    python benchmarks/run.py --only W3 --w3-controls 20000   one workload, sizes as flags

Workloads (data from norq.make_demo: negative-binomial counts with planted markers, library-size
normalised, log1p, CSR float32 with int32 indices; dense and CSC copies made here):

  W1  sparse one-versus-rest, CSR and CSC (default 200,000 cells x 4,000 genes, ~6.8 % stored,
      30 groups)
  W2  dense one-versus-rest, float32 (default 50,000 x 2,000, 10 groups)
  W3  one-versus-reference, many 100-cell groups against one control (20,000 and 200,000 cells),
      sparse (CSR) and dense, values jittered so that few of them tie: the marginal cost of one
      more group, (time with many groups - time with few) / extra groups
  W4  one-versus-reference, 10 groups of 5,000 cells against a 20,000-cell control, sparse (CSR
      and CSC) and dense; the cells come group by group, or in random order (--w4-interleaved)

For every run: CPU time on 1 thread, wall time on 2 threads and the CPU utilisation of each run
(CPU time / wall time / threads: a figure well below 100 % on 1 thread means the machine was busy
with something else), ns per stored value (dense: per value), the ratio to the floor measured in
the same run, in turn with the 1-thread runs (np.sort of each gene's stored values for sparse
data, of each column for dense data, over the cells that take part, 1 thread), the ratio to scanpy's
rank_genes_groups(method="wilcoxon", tie_correct=True) measured in the same run on fewer genes and
scaled up linearly (said so in the output), and the peak resident memory growth against the
input's size.

Genes go through norq.rank_genes_groups where the package has it, else contiguous gene chunks
(width from norq.chunk_width, or --chunk) on a thread pool calling the chunk drivers directly.
"""
from __future__ import annotations

import argparse
import collections
import concurrent.futures
import os
import resource
import sys
import time
import warnings

import numpy as np
import scipy.sparse as sp

import norq
import norq_backend as nb

# Fold changes as scanpy forms them: expm1 of the mean of log1p values (exp_post_agg). With
# --fold-per-cell every stored value is back-transformed first, which costs an expm1 per value.
FOLD_AFTER_MEAN = True

Groups = collections.namedtuple(
    "Groups", "n_selected_groups encoded_groups counts indices included_cell_indices indptr "
              "encoded_ref_group")


# --- measurement ----------------------------------------------------------------------------

def _status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def _reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class Run:
    """CPU time, wall time and peak resident growth of one call of fn()."""

    def __init__(self, fn, threads):
        base = _status_kib("VmRSS")
        peak_ok = _reset_peak()
        c0, w0 = time.process_time(), time.perf_counter()
        fn()
        self.cpu = time.process_time() - c0
        self.wall = time.perf_counter() - w0
        self.threads = threads
        self.growth = (_status_kib("VmHWM") - base) * 1024 if peak_ok else float("nan")

    @property
    def util(self):
        return self.cpu / max(self.wall, 1e-12) / self.threads


def best(fn, threads, repeat):
    """The run with the least CPU time (1 thread) or wall time (more) of `repeat` runs."""
    runs = [Run(fn, threads) for _ in range(repeat)]
    return min(runs, key=lambda r: r.cpu if threads == 1 else r.wall)


def best_beside_floor(fn, floor_fn, repeat):
    """The best 1-thread run of fn and the least CPU time of the floor, the two run in turn:
    a shared machine's slow spells last minutes, and a ratio of runs taken apart would carry
    them into the ratio."""
    runs, floors = [], []
    for _ in range(repeat):
        floors.append(Run(floor_fn, 1).cpu)
        runs.append(Run(fn, 1))
    return min(runs, key=lambda r: r.cpu), min(floors)


def _simd_level():
    """The instruction set of the backend's vector sorts (older builds do not say)."""
    try:
        import norq_tally
        return norq_tally.simd_level()
    except (ImportError, AttributeError):
        return "unknown"


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


# --- how a caller runs the genes ------------------------------------------------------------

def container(codes, n_groups, ref, n_selected=None):
    codes = np.asarray(codes, dtype=np.uintp)
    counts = np.bincount(codes.astype(np.int64), minlength=n_groups).astype(np.uintp)
    return Groups(n_groups if n_selected is None else n_selected, codes, counts,
                  np.argsort(codes, kind="stable").astype(np.uintp),
                  np.arange(codes.size, dtype=np.uintp),
                  np.concatenate([[0], np.cumsum(counts)]).astype(np.uintp), ref)


def form_of(x):
    return "dense" if isinstance(x, np.ndarray) else x.format


def planned_width(x, n_cells, threads, n_groups):
    form = form_of(x)
    budget = norq._plan.default_memory_budget(threads)
    return norq.chunk_width(form, n_cells, budget, n_genes=x.shape[1],
                            nnz=None if form == "dense" else x.nnz, itemsize=x.dtype.itemsize,
                            n_groups=n_groups)


def runner(x, labels, codes, n_groups, ref_code, n_selected, threads, chunk, names):
    """A function that tests every gene of x, as a caller would."""
    design = "ovr" if ref_code < 0 else "ovo"
    if hasattr(norq, "rank_genes_groups") and not DRIVERS:
        groups = None if n_selected is None else list(names[:n_selected])
        reference = "rest" if ref_code < 0 else names[ref_code]
        return lambda: norq.rank_genes_groups(x, labels, groups=groups, reference=reference,
                                              n_threads=threads, chunk_size=chunk)
    form = form_of(x)
    if form == "dense":
        driver = getattr(nb, f"dense_{design}_over_contiguous_col_chunk_norq")
    else:
        driver = getattr(nb, f"{form}_{design}_mwu_kernel_over_contiguous_col_chunk_norq")
    grpc = container(codes, n_groups, ref_code, n_selected)
    width = chunk or planned_width(x, codes.size, threads, n_groups)
    n_genes = x.shape[1]
    bounds = [(lb, min(lb + width, n_genes)) for lb in range(0, n_genes, width)]

    def call(b):
        return driver(x, b[0], b[1], grpc, True, True, True, FOLD_AFTER_MEAN, "two-sided")

    def run():
        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            for _ in pool.map(call, bounds):
                pass
    return run


def sort_floor(x, rows=None):
    """np.sort of each gene's stored values (sparse) or of each column (dense) over `rows`."""
    if rows is not None:
        x = x[rows]
    if isinstance(x, np.ndarray):
        xf = np.asfortranarray(x)
        step = max(1, 2**24 // max(xf.shape[0], 1))
        # Each slab is copied into one reused buffer and sorted there: a fresh result array per
        # slab would add the page faults of its first touch (more than the sort itself here).
        buf = np.empty((xf.shape[0], min(step, xf.shape[1])), dtype=xf.dtype, order="F")

        def run_dense():
            for lb in range(0, xf.shape[1], step):
                b = buf[:, : min(step, xf.shape[1] - lb)]
                np.copyto(b, xf[:, lb:lb + step])
                b.sort(axis=0)
        return run_dense
    csc = x.tocsc()
    csc.sort_indices()
    data, ptr = csc.data, csc.indptr

    def run():
        for j in range(csc.shape[1]):
            np.sort(data[ptr[j]:ptr[j + 1]])
    return run


def scanpy_seconds(x, labels, genes, reference, groups=None):
    """scanpy's wilcoxon on the first `genes` genes, scaled to all genes; None without scanpy."""
    try:
        import anndata
        import scanpy as sc
    except ImportError:
        return None
    sub = x[:, :genes]
    adata = anndata.AnnData(sub.copy() if isinstance(sub, np.ndarray) else sp.csr_matrix(sub))
    adata.obs["g"] = labels
    adata.obs["g"] = adata.obs["g"].astype("category")
    adata.uns["log1p"] = {"base": None}
    c0 = time.process_time()
    sc.tl.rank_genes_groups(adata, "g", groups=groups if groups is not None else "all",
                            reference=reference, method="wilcoxon", tie_correct=True)
    return (time.process_time() - c0) * x.shape[1] / genes


# --- data ----------------------------------------------------------------------------------

DRIVERS = False  # --drivers: call the chunk drivers even where the front end exists
CACHE = None  # folder for generated data (--cache), so that repeated runs skip generating it


def demo(n_cells, n_genes, n_groups, mean_expression, jitter=0.0, seed=0):
    key = f"demo_{n_cells}_{n_genes}_{n_groups}_{mean_expression}_{jitter}_{seed}.npz"
    if CACHE and os.path.exists(os.path.join(CACHE, key)):
        z = np.load(os.path.join(CACHE, key))
        X = sp.csr_matrix((z["data"], z["indices"], z["indptr"]), shape=tuple(z["shape"]))
        return X, z["labels"]
    d = norq.make_demo(n_cells, n_genes, n_groups,
                       n_markers=max(1, min(10, n_genes // (13 * n_groups))),
                       mean_expression=mean_expression, jitter=jitter, seed=seed)
    if CACHE:
        os.makedirs(CACHE, exist_ok=True)
        np.savez(os.path.join(CACHE, key), data=d.X.data, indices=d.X.indices,
                 indptr=d.X.indptr, shape=np.array(d.X.shape), labels=d.labels)
    return d.X, d.labels


def nbytes(x):
    if isinstance(x, np.ndarray):
        return x.nbytes
    return x.data.nbytes + x.indices.nbytes + x.indptr.nbytes


# --- reporting -----------------------------------------------------------------------------

HEAD = (f"{'workload':<30} {'1 thread CPU':>12} {'util':>5} {'ns/value':>9} {'/floor':>7} "
        f"{'2 threads wall':>14} {'util':>5} {'speed-up':>8} {'/scanpy':>8} {'peak growth':>20}")


def line(name, values, r1, r2, floor, scanpy, input_bytes):
    ns = r1.cpu * 1e9 / values
    sc = f"{scanpy / r1.cpu:7.0f}x" if scanpy else "       -"
    grow = f"{r1.growth / 2**20:8.0f} MiB {max(r1.growth, r2.growth) / input_bytes:5.2f}x in"
    print(f"{name:<30} {r1.cpu:10.3f} s {r1.util:5.0%} {ns:9.2f} {r1.cpu / floor:6.2f}x "
          f"{r2.wall:12.3f} s {r2.util:5.0%} {r1.cpu / r2.wall:7.2f}x {sc} {grow:>20}",
          flush=True)


# --- workloads -----------------------------------------------------------------------------

def w1(a):
    n, m, G = a.w1_cells, a.w1_genes, a.w1_groups
    X, labels = demo(n, m, G, a.w1_mean)
    names, codes = np.unique(labels, return_inverse=True)
    print(f"\nW1 sparse one-vs-rest: {n} cells x {m} genes, {X.nnz} stored ({X.nnz / n / m:.1%}), "
          f"{G} groups; {load()}")
    floor_fn = sort_floor(X)
    genes = max(1, min(m, a.scanpy_genes))
    scanpy = None if a.no_scanpy else scanpy_seconds(X, labels, genes, "rest")
    if scanpy:
        print(f"scanpy: {scanpy:.1f} s CPU, measured on {genes} genes and scaled to {m}")
    print(HEAD)
    for form in ("csr", "csc"):
        x = X if form == "csr" else X.tocsc()
        r1, floor = best_beside_floor(runner(x, labels, codes, G, -1, None, 1, a.chunk, names),
                                      floor_fn, a.repeat)
        r2 = best(runner(x, labels, codes, G, -1, None, 2, a.chunk, names), 2, a.repeat)
        line(f"W1 {form}", X.nnz, r1, r2, floor, scanpy, nbytes(x))
        print(f"   floor np.sort of each gene's stored values: {floor:.3f} s CPU "
              f"({floor * 1e9 / X.nnz:.2f} ns per stored value)")
        del x


def w2(a):
    n, m, G = a.w2_cells, a.w2_genes, a.w2_groups
    X, labels = demo(n, m, G, a.w2_mean)
    names, codes = np.unique(labels, return_inverse=True)
    x = X.toarray()
    del X
    print(f"\nW2 dense one-vs-rest: {n} cells x {m} genes float32 ({x.nbytes / 2**20:.0f} MiB), "
          f"{np.count_nonzero(x) / x.size:.1%} non-zero, {G} groups; {load()}")
    genes = max(1, min(m, a.scanpy_genes))
    scanpy = None if a.no_scanpy else scanpy_seconds(x, labels, genes, "rest")
    if scanpy:
        print(f"scanpy: {scanpy:.1f} s CPU, measured on {genes} genes and scaled to {m}")
    print(HEAD)
    r1, floor = best_beside_floor(runner(x, labels, codes, G, -1, None, 1, a.chunk, names),
                                  sort_floor(x), a.repeat)
    r2 = best(runner(x, labels, codes, G, -1, None, 2, a.chunk, names), 2, a.repeat)
    line("W2 dense", x.size, r1, r2, floor, scanpy, x.nbytes)
    print(f"   floor np.sort of each column: {floor:.3f} s CPU "
          f"({floor * 1e9 / x.size:.2f} ns per value)")


def ovo_data(n_control, group_sizes, n_genes, mean, jitter, seed):
    """Matrix whose first n_control cells are the control, then the groups in turn; codes put
    the groups first and the control last."""
    n = n_control + sum(group_sizes)
    X, _ = demo(n, n_genes, 4, mean, jitter=jitter, seed=seed)
    G = len(group_sizes) + 1
    codes = np.concatenate([np.full(n_control, G - 1)] +
                           [np.full(s, g) for g, s in enumerate(group_sizes)]).astype(np.intp)
    width = len(str(G))
    names = np.array([f"g{g:0{width}d}" for g in range(G - 1)] + ["control"])
    return X, codes, names


def w3(a):
    m, size = a.w3_genes, 100
    few, many = a.w3_few, a.w3_many
    print(f"\nW3 one-vs-reference, marginal cost of one more {size}-cell group, {m} genes, "
          f"few ties (jitter {a.w3_jitter}); {few} against {many} groups; {load()}")
    print(f"{'control':>8} {'form':<6} {'few groups':>12} {'many groups':>12} {'per group':>11} "
          f"{'per group+gene':>15} {'util':>5}  2 threads: per group, speed-up")
    for n_control in a.w3_controls:
        X, codes, names = ovo_data(n_control, [size] * many, m, a.w3_mean, a.w3_jitter, seed=3)
        labels = names[codes]
        G = len(names)
        for form in ("csr", "dense"):
            x = X if form == "csr" else X.toarray()
            rs = {}
            for threads in (1, 2):
                for k in (few, many):
                    rs[threads, k] = best(runner(x, labels, codes, G, G - 1, k, threads, a.chunk,
                                                 names), threads, a.repeat)
            per = (rs[1, many].cpu - rs[1, few].cpu) / (many - few)
            per2 = (rs[2, many].wall - rs[2, few].wall) / (many - few)
            util = min(rs[1, few].util, rs[1, many].util)
            print(f"{n_control:8d} {form:<6} {rs[1, few].cpu:10.3f} s {rs[1, many].cpu:10.3f} s "
                  f"{per * 1e3:8.2f} ms {per / m * 1e6:12.2f} µs {util:5.0%}  "
                  f"{per2 * 1e3:8.2f} ms, {rs[1, many].cpu / rs[2, many].wall:4.2f}x "
                  f"(util {rs[2, many].util:.0%})", flush=True)
            del x


def w4(a):
    m, n_groups, size, n_control = a.w4_genes, a.w4_groups, a.w4_group_cells, a.w4_control
    X, codes, names = ovo_data(n_control, [size] * n_groups, m, a.w4_mean, 0.0, seed=4)
    if a.w4_interleaved:
        perm = np.random.default_rng(1).permutation(X.shape[0])
        X, codes = X[perm], codes[perm]
    labels = names[codes]
    G = len(names)
    print(f"\nW4 one-vs-reference: {n_groups} groups of {size} against {n_control} cells, {m} genes, "
          f"{X.nnz} stored ({X.nnz / X.shape[0] / m:.1%}), cells "
          f"{'in random order' if a.w4_interleaved else 'group by group'}; {load()}")
    genes = max(1, min(m, a.scanpy_genes))
    print(HEAD)
    for form in ("csr", "csc", "dense"):
        x = X if form == "csr" else X.tocsc() if form == "csc" else X.toarray()
        values = X.nnz if form != "dense" else x.size
        scanpy = None if a.no_scanpy else scanpy_seconds(x, labels, genes, "control",
                                                         list(names[:n_groups]))
        r1, floor = best_beside_floor(
            runner(x, labels, codes, G, G - 1, n_groups, 1, a.chunk, names), sort_floor(x),
            a.repeat)
        r2 = best(runner(x, labels, codes, G, G - 1, n_groups, 2, a.chunk, names), 2, a.repeat)
        line(f"W4 {form}", values, r1, r2, floor, scanpy, nbytes(x))
        print(f"   floor {floor:.3f} s CPU ({floor * 1e9 / values:.2f} ns per value)"
              + (f"; scanpy {scanpy:.1f} s CPU, on {genes} genes scaled to {m}" if scanpy else ""))
        del x


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="small sizes for a smoke run")
    p.add_argument("--only", nargs="+", choices=["W1", "W2", "W3", "W4"])
    p.add_argument("--repeat", type=int, default=2, help="runs per figure; the best is shown")
    p.add_argument("--chunk", type=int, default=None, help="genes per chunk (default: planned)")
    p.add_argument("--no-scanpy", action="store_true")
    p.add_argument("--drivers", action="store_true",
                   help="run the chunk drivers on a thread pool even where norq.rank_genes_groups "
                        "exists, to tell the engine's share from the front end's")
    p.add_argument("--cache", default=None,
                   help="folder where generated data are kept between runs")
    p.add_argument("--fold-per-cell", action="store_true",
                   help="back-transform every value before averaging (exp_post_agg=False)")
    p.add_argument("--scanpy-genes", type=int, default=None,
                   help="genes scanpy runs on (scaled up to all genes)")
    p.add_argument("--w1-cells", type=int, default=200_000)
    p.add_argument("--w1-genes", type=int, default=4_000)
    p.add_argument("--w1-groups", type=int, default=30)
    p.add_argument("--w1-mean", type=float, default=0.019, help="mean_expression of make_demo")
    p.add_argument("--w2-cells", type=int, default=50_000)
    p.add_argument("--w2-genes", type=int, default=2_000)
    p.add_argument("--w2-groups", type=int, default=10)
    p.add_argument("--w2-mean", type=float, default=0.04)
    p.add_argument("--w3-controls", type=int, nargs="+", default=[20_000, 200_000])
    p.add_argument("--w3-genes", type=int, default=1_000)
    p.add_argument("--w3-few", type=int, default=10)
    p.add_argument("--w3-many", type=int, default=60)
    p.add_argument("--w3-jitter", type=float, default=1e-3)
    p.add_argument("--w3-mean", type=float, default=0.04)
    p.add_argument("--w4-genes", type=int, default=2_000)
    p.add_argument("--w4-groups", type=int, default=10)
    p.add_argument("--w4-group-cells", type=int, default=5_000)
    p.add_argument("--w4-control", type=int, default=20_000)
    p.add_argument("--w4-mean", type=float, default=0.04)
    p.add_argument("--w4-interleaved", action="store_true",
                   help="cells in random order instead of group by group")
    a = p.parse_args()
    warnings.filterwarnings("ignore")  # scanpy's pandas warnings would bury the figures
    global FOLD_AFTER_MEAN, CACHE, DRIVERS
    FOLD_AFTER_MEAN = not a.fold_per_cell
    CACHE = a.cache
    DRIVERS = a.drivers
    if a.quick:
        a.w1_cells, a.w1_genes = 20_000, 500
        a.w2_cells, a.w2_genes = 5_000, 300
        a.w3_controls, a.w3_genes, a.w3_few, a.w3_many = [2_000, 20_000], 200, 4, 20
        a.w4_genes, a.w4_group_cells, a.w4_control = 300, 500, 2_000
        a.repeat = 1
    if a.scanpy_genes is None:
        a.scanpy_genes = 20 if a.quick else 100
    print(f"norq benchmark; python {sys.version.split()[0]}, numpy {np.__version__}; "
          f"front end: {'norq.rank_genes_groups' if hasattr(norq, 'rank_genes_groups') and not DRIVERS else 'chunk drivers on a thread pool'}; "
          f"{os.cpu_count()} CPUs; vector sorts: {_simd_level()}; "
          f"fold change {'expm1 of means' if FOLD_AFTER_MEAN else 'mean of expm1'}; {load()}")
    for name, fn in (("W1", w1), ("W2", w2), ("W3", w3), ("W4", w4)):
        if a.only is None or name in a.only:
            fn(a)
    print(f"\nprocess peak resident {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20:.1f} GiB")


if __name__ == "__main__":
    main()
