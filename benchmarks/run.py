"""norq benchmark: workloads W1-W6 as a caller runs them, against the sort floor and scanpy.

    python benchmarks/run.py            full sizes (about 10 GiB of memory, several minutes)
    python benchmarks/run.py --quick    small sizes, a smoke run
    python benchmarks/run.py --only W3 --w3-controls 20000   one workload, sizes as flags
    python benchmarks/run.py --only W1 W5 --routes default avx512 avx2 none --repeat 5
                                        the vector sorts' routes side by side (see below)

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
  W5  a perturbation screen: one-versus-reference, 500 perturbations of 100 cells against 20,000
      control cells, and 200 against 100,000 (--w5-screens), 4,000 genes, CSR
  W6  one-versus-rest, 100,000 cells x 4,000 genes CSR, 20 groups

W5 and W6 are timed end to end (an AnnData through norq.rank_genes_groups) and engine alone (the
chunk drivers on a thread pool of as many threads, on the same data), at 1 and --threads threads
(default 8), with the CPU utilisation of each run and the front end's share of the time.

For every run: CPU time on 1 thread, wall time on --threads threads (default 2) and the CPU
utilisation of each run
(CPU time / wall time / threads: a figure well below 100 % on 1 thread means the machine was busy
with something else), ns per stored value (dense: per value), the ratio to the floor measured in
the same run, in turn with the 1-thread runs (np.sort of each gene's stored values for sparse
data, of each column for dense data, over the cells that take part, 1 thread), the ratio to scanpy's
rank_genes_groups(method="wilcoxon", tie_correct=True) measured in the same run on fewer genes and
scaled up linearly (said so in the output), and the peak resident memory growth against the
input's size.

W1-W4's genes go through norq.rank_genes_groups where the package has it, else (or with
--drivers) contiguous gene chunks on a thread pool calling the chunk drivers directly (see
engine_chunks, or --chunk).

--routes runs each chosen workload once per route of the vector sorts, each in a process of its
own with NORQ_SIMD set to the route ("default" leaves it unset: the route the module picks), since
the route is chosen once per process. The processes take turns run by run, in a rotating order,
and the best of --repeat runs is shown per route, with its excess over the best route's and the
spread of its runs. Pin the whole run (taskset -c 0-7 python benchmarks/run.py ...): the
processes inherit the CPUs.
"""
from __future__ import annotations

import argparse
import collections
import concurrent.futures
import json
import math
import os
import resource
import shutil
import subprocess
import sys
import tempfile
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
    """The route of the backend's vector sorts in this process, and why (older builds do not
    say)."""
    try:
        import norq_tally
    except ImportError:
        return "unknown"
    route = getattr(norq_tally, "simd_route", None)
    if route is None:
        level = getattr(norq_tally, "simd_level", None)
        return level() if level else "unknown"
    r = route()
    return f"{r['route']} ({r['reason']})"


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


DENSE_COPY_BYTES = 24 * 2**20


def engine_chunks(x, threads, chunk=None):
    """Contiguous gene ranges for the drivers: `chunk` genes each, else split as the front end
    splits them: for CSR one range per thread (every call visits every row), else four per thread
    so that the threads finish together, dense ones at most 24 MiB of column-major copy."""
    n_genes = x.shape[1]
    if chunk is None:
        form = form_of(x)
        chunk = math.ceil(n_genes / (threads if form == "csr" else 4 * threads))
        if form == "dense":
            chunk = min(chunk, max(1, DENSE_COPY_BYTES // (x.shape[0] * x.dtype.itemsize)))
        chunk = math.ceil(n_genes / math.ceil(n_genes / max(chunk, 1)))
    return [(lb, min(lb + chunk, n_genes)) for lb in range(0, n_genes, chunk)]


def engine(x, codes, n_groups, ref_code, n_selected, threads, chunk=None):
    """A function that tests every gene of x through the chunk drivers alone, on `threads`
    threads: what the front end adds (checks, tallies, tables) is left out."""
    design = "ovr" if ref_code < 0 else "ovo"
    form = form_of(x)
    if form == "dense":
        driver = getattr(nb, f"dense_{design}_over_contiguous_col_chunk_norq")
    else:
        driver = getattr(nb, f"{form}_{design}_mwu_kernel_over_contiguous_col_chunk_norq")
    grpc = container(codes, n_groups, ref_code, n_selected)
    bounds = engine_chunks(x, threads, chunk)

    def call(b):
        return driver(x, b[0], b[1], grpc, True, True, True, FOLD_AFTER_MEAN, "two-sided")

    def run():
        if threads == 1:
            for b in bounds:
                call(b)
            return
        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            for _ in pool.map(call, bounds):
                pass
    return run


def runner(x, labels, codes, n_groups, ref_code, n_selected, threads, chunk, names):
    """A function that tests every gene of x, as a caller would."""
    if hasattr(norq, "rank_genes_groups") and not DRIVERS:
        groups = None if n_selected is None else list(names[:n_selected])
        reference = "rest" if ref_code < 0 else names[ref_code]
        return lambda: norq.rank_genes_groups(x, labels, groups=groups, reference=reference,
                                              n_threads=threads, chunk_size=chunk)
    return engine(x, codes, n_groups, ref_code, n_selected, threads, chunk)


def end_to_end(adata, key, reference, threads):
    """A function that tests every gene of an AnnData through norq.rank_genes_groups."""
    return lambda: norq.rank_genes_groups(adata, key, reference=reference, n_threads=threads)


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

def head(threads):
    return (f"{'workload':<30} {'1 thread CPU':>12} {'util':>5} {'ns/value':>9} {'/floor':>7} "
            f"{f'{threads} threads wall':>14} {'util':>5} {'speed-up':>8} {'/scanpy':>8} "
            f"{'peak growth':>20}")


def line(name, values, r1, r2, floor, scanpy, input_bytes):
    ns = r1.cpu * 1e9 / values
    sc = f"{scanpy / r1.cpu:7.0f}x" if scanpy else "       -"
    grow = f"{r1.growth / 2**20:8.0f} MiB {max(r1.growth, r2.growth) / input_bytes:5.2f}x in"
    print(f"{name:<30} {r1.cpu:10.3f} s {r1.util:5.0%} {ns:9.2f} {r1.cpu / floor:6.2f}x "
          f"{r2.wall:12.3f} s {r2.util:5.0%} {r1.cpu / r2.wall:7.2f}x {sc} {grow:>20}",
          flush=True)


# --- workloads -----------------------------------------------------------------------------

def w1(a):
    n, m, G, t = a.w1_cells, a.w1_genes, a.w1_groups, many_threads(a, 2)
    X, labels = demo(n, m, G, a.w1_mean)
    names, codes = np.unique(labels, return_inverse=True)
    print(f"\nW1 sparse one-vs-rest: {n} cells x {m} genes, {X.nnz} stored ({X.nnz / n / m:.1%}), "
          f"{G} groups; {load()}")
    floor_fn = sort_floor(X)
    genes = max(1, min(m, a.scanpy_genes))
    scanpy = None if a.no_scanpy else scanpy_seconds(X, labels, genes, "rest")
    if scanpy:
        print(f"scanpy: {scanpy:.1f} s CPU, measured on {genes} genes and scaled to {m}")
    print(head(t))
    for form in ("csr", "csc"):
        x = X if form == "csr" else X.tocsc()
        r1, floor = best_beside_floor(runner(x, labels, codes, G, -1, None, 1, a.chunk, names),
                                      floor_fn, a.repeat)
        r2 = best(runner(x, labels, codes, G, -1, None, t, a.chunk, names), t, a.repeat)
        line(f"W1 {form}", X.nnz, r1, r2, floor, scanpy, nbytes(x))
        print(f"   floor np.sort of each gene's stored values: {floor:.3f} s CPU "
              f"({floor * 1e9 / X.nnz:.2f} ns per stored value)")
        del x


def w2(a):
    n, m, G, t = a.w2_cells, a.w2_genes, a.w2_groups, many_threads(a, 2)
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
    print(head(t))
    r1, floor = best_beside_floor(runner(x, labels, codes, G, -1, None, 1, a.chunk, names),
                                  sort_floor(x), a.repeat)
    r2 = best(runner(x, labels, codes, G, -1, None, t, a.chunk, names), t, a.repeat)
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
    m, size, t = a.w3_genes, 100, many_threads(a, 2)
    few, many = a.w3_few, a.w3_many
    print(f"\nW3 one-vs-reference, marginal cost of one more {size}-cell group, {m} genes, "
          f"few ties (jitter {a.w3_jitter}); {few} against {many} groups; {load()}")
    print(f"{'control':>8} {'form':<6} {'few groups':>12} {'many groups':>12} {'per group':>11} "
          f"{'per group+gene':>15} {'util':>5}  {t} threads: per group, speed-up")
    for n_control in a.w3_controls:
        X, codes, names = ovo_data(n_control, [size] * many, m, a.w3_mean, a.w3_jitter, seed=3)
        labels = names[codes]
        G = len(names)
        for form in ("csr", "dense"):
            x = X if form == "csr" else X.toarray()
            rs = {}
            for threads in (1, t):
                for k in (few, many):
                    rs[threads, k] = best(runner(x, labels, codes, G, G - 1, k, threads, a.chunk,
                                                 names), threads, a.repeat)
            per = (rs[1, many].cpu - rs[1, few].cpu) / (many - few)
            per2 = (rs[t, many].wall - rs[t, few].wall) / (many - few)
            util = min(rs[1, few].util, rs[1, many].util)
            print(f"{n_control:8d} {form:<6} {rs[1, few].cpu:10.3f} s {rs[1, many].cpu:10.3f} s "
                  f"{per * 1e3:8.2f} ms {per / m * 1e6:12.2f} µs {util:5.0%}  "
                  f"{per2 * 1e3:8.2f} ms, {rs[1, many].cpu / rs[t, many].wall:4.2f}x "
                  f"(util {rs[t, many].util:.0%})", flush=True)
            del x


def w4(a):
    m, n_groups, size, n_control = a.w4_genes, a.w4_groups, a.w4_group_cells, a.w4_control
    t = many_threads(a, 2)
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
    print(head(t))
    for form in ("csr", "csc", "dense"):
        x = X if form == "csr" else X.tocsc() if form == "csc" else X.toarray()
        values = X.nnz if form != "dense" else x.size
        scanpy = None if a.no_scanpy else scanpy_seconds(x, labels, genes, "control",
                                                         list(names[:n_groups]))
        r1, floor = best_beside_floor(
            runner(x, labels, codes, G, G - 1, n_groups, 1, a.chunk, names), sort_floor(x),
            a.repeat)
        r2 = best(runner(x, labels, codes, G, G - 1, n_groups, t, a.chunk, names), t, a.repeat)
        line(f"W4 {form}", values, r1, r2, floor, scanpy, nbytes(x))
        print(f"   floor {floor:.3f} s CPU ({floor * 1e9 / values:.2f} ns per value)"
              + (f"; scanpy {scanpy:.1f} s CPU, on {genes} genes scaled to {m}" if scanpy else ""))
        del x


# --- end to end against engine alone, and routes compared ------------------------------------

# One timed call: `values` stored values (dense: values) go through fn() on `threads` threads.
Case = collections.namedtuple("Case", "name threads values fn")


def many_threads(a, default):
    """The thread count of the many-thread runs: --threads, else `default` as the CPUs allow."""
    return a.threads or min(default, len(os.sched_getaffinity(0)))


def compared(r):
    """The time a run is judged by: CPU time on one thread, wall time on more."""
    return r.cpu if r.threads == 1 else r.wall


def measure(cases, repeat):
    """The best run of each case; the cases take turns, run by run."""
    runs = [[] for _ in cases]
    for _ in range(repeat):
        for c, rs in zip(cases, runs):
            rs.append(Run(c.fn, c.threads))
    return [min(rs, key=compared) for rs in runs]


def anndata_of(x, labels, key):
    import anndata
    import pandas as pd

    adata = anndata.AnnData(x)
    adata.obs[key] = pd.Categorical(labels)
    return adata


def e2e_and_engine(name, x, labels, codes, n_groups, ref_code, reference, thread_counts):
    """Cases of every gene of x end to end (an AnnData through norq.rank_genes_groups) and
    through the drivers alone, at each thread count."""
    adata = anndata_of(x, labels, "group")
    values = x.nnz if form_of(x) != "dense" else x.size
    cases = []
    for t in thread_counts:
        cases.append(Case(f"{name} end to end", t, values,
                          end_to_end(adata, "group", reference, t)))
        cases.append(Case(f"{name} engine alone", t, values,
                          engine(x, codes, n_groups, ref_code, None, t)))
    return cases


def screens(a):
    """(control cells, perturbations) of each --w5-screens entry, CONTROLxPERTURBATIONS."""
    out = []
    for s in a.w5_screens:
        control, groups = s.lower().split("x")
        out.append((int(control), int(groups)))
    return out


def cases_w5(a):
    m, size, t = a.w5_genes, a.w5_group_cells, many_threads(a, 8)
    titles, cases = [], []
    for n_control, k in screens(a):
        X, codes, names = ovo_data(n_control, [size] * k, m, a.w5_mean, 0.0, seed=5)
        G = len(names)
        titles.append(f"{k} perturbations x {size} cells against {n_control} control cells: "
                      f"{X.shape[0]} cells x {m} genes, {X.nnz} stored "
                      f"({X.nnz / X.shape[0] / m:.1%})")
        cases += e2e_and_engine(f"W5 {n_control}+{k}x{size} csr", X, names[codes], codes, G,
                                G - 1, "control", (1, t))
    return "W5 screen, one-versus-reference, CSR: " + "; ".join(titles), cases


def cases_w6(a):
    n, m, G, t = a.w6_cells, a.w6_genes, a.w6_groups, many_threads(a, 8)
    X, labels = demo(n, m, G, a.w1_mean)
    names, codes = np.unique(labels, return_inverse=True)
    title = (f"W6 one-vs-rest, CSR: {n} cells x {m} genes, {X.nnz} stored "
             f"({X.nnz / n / m:.1%}), {G} groups")
    return title, e2e_and_engine("W6 csr", X, labels, codes, G, -1, "rest", (1, t))


def print_e2e(title, cases, runs):
    """End to end and engine alone side by side, one line per workload and thread count."""
    print(f"\n{title}; {load()}")
    print(f"{'workload':<28} {'threads':>7} | {'end to end':^36} | {'engine alone':^36} | "
          f"{'front end':>9}")
    sub = f"{'wall':>10} {'CPU':>9} {'util':>5} {'ns/value':>9}"
    print(f"{'':<28} {'':>7} | {sub} | {sub} | {'share':>9}")
    for i in range(0, len(cases), 2):
        c, e2e, eng = cases[i], runs[i], runs[i + 1]
        cells = [f"{r.wall:8.3f} s {r.cpu:7.3f} s {r.util:5.0%} {r.cpu * 1e9 / c.values:9.2f}"
                 for r in (e2e, eng)]
        share = 1 - compared(eng) / compared(e2e)
        print(f"{c.name.removesuffix(' end to end'):<28} {c.threads:>7} | {cells[0]} | "
              f"{cells[1]} | {share:9.0%}", flush=True)
    print("(ns/value: CPU time per stored value; front end share: of the CPU time on one "
          "thread, of the wall time on more)")


def w5(a):
    title, cases = cases_w5(a)
    print_e2e(title, cases, measure(cases, a.repeat))


def w6(a):
    title, cases = cases_w6(a)
    print_e2e(title, cases, measure(cases, a.repeat))


def as_run(name, threads, values, x, labels, codes, n_groups, ref_code, n_selected, chunk,
           names):
    """The case of the workload as run() runs it and, where that is the front end, the same
    genes through the drivers alone."""
    cases = [Case(name, threads, values, runner(x, labels, codes, n_groups, ref_code, n_selected,
                                                threads, chunk, names))]
    if hasattr(norq, "rank_genes_groups") and not DRIVERS:
        cases.append(Case(f"{name} engine alone", threads, values,
                          engine(x, codes, n_groups, ref_code, n_selected, threads, chunk)))
    return cases


def cases_w1(a):
    n, m, G, t = a.w1_cells, a.w1_genes, a.w1_groups, many_threads(a, 2)
    X, labels = demo(n, m, G, a.w1_mean)
    names, codes = np.unique(labels, return_inverse=True)
    cases = []
    for form in ("csr", "csc"):
        x = X if form == "csr" else X.tocsc()
        for k in (1, t):
            cases += as_run(f"W1 {form}", k, X.nnz, x, labels, codes, G, -1, None, a.chunk, names)
    return f"W1 sparse one-vs-rest: {n} cells x {m} genes, {X.nnz} stored, {G} groups", cases


def cases_w2(a):
    n, m, G, t = a.w2_cells, a.w2_genes, a.w2_groups, many_threads(a, 2)
    X, labels = demo(n, m, G, a.w2_mean)
    names, codes = np.unique(labels, return_inverse=True)
    x = X.toarray()
    return (f"W2 dense one-vs-rest: {n} cells x {m} genes, {G} groups",
            [c for k in (1, t)
             for c in as_run("W2 dense", k, x.size, x, labels, codes, G, -1, None, a.chunk, names)])


def cases_w3(a):
    m, t = a.w3_genes, many_threads(a, 2)
    cases = []
    for n_control in a.w3_controls:
        X, codes, names = ovo_data(n_control, [100] * a.w3_many, m, a.w3_mean, a.w3_jitter,
                                   seed=3)
        G, per_row = len(names), np.diff(X.indptr)
        for form in ("csr", "dense"):
            x = X if form == "csr" else X.toarray()
            for k in (a.w3_few, a.w3_many):
                rows = (codes < k) | (codes == G - 1)
                values = int(per_row[rows].sum()) if form == "csr" else int(rows.sum()) * m
                for j in (1, t):
                    cases += as_run(f"W3 {n_control} {form} {k} groups", j, values, x,
                                    names[codes], codes, G, G - 1, k, a.chunk, names)
    return f"W3 one-vs-reference, 100-cell groups, {m} genes", cases


def cases_w4(a):
    m, n_groups, size, n_control = a.w4_genes, a.w4_groups, a.w4_group_cells, a.w4_control
    t = many_threads(a, 2)
    X, codes, names = ovo_data(n_control, [size] * n_groups, m, a.w4_mean, 0.0, seed=4)
    if a.w4_interleaved:
        perm = np.random.default_rng(1).permutation(X.shape[0])
        X, codes = X[perm], codes[perm]
    G, cases = len(names), []
    for form in ("csr", "csc", "dense"):
        x = X if form == "csr" else X.tocsc() if form == "csc" else X.toarray()
        values = X.nnz if form != "dense" else x.size
        for k in (1, t):
            cases += as_run(f"W4 {form}", k, values, x, names[codes], codes, G, G - 1, n_groups,
                            a.chunk, names)
    return f"W4 one-vs-reference: {n_groups} groups of {size} against {n_control} cells", cases


CASES = {"W1": cases_w1, "W2": cases_w2, "W3": cases_w3, "W4": cases_w4, "W5": cases_w5,
         "W6": cases_w6}


def serve(a):
    """A route's process under --routes: builds the workload's cases, says what they are, then
    runs case i once for each line "i" read, answering each with its times (one JSON line each)."""
    out, sys.stdout = sys.stdout, sys.stderr  # the answers alone go to the parent
    title, cases = CASES[a.worker](a)
    print(json.dumps({"route": _simd_level(), "title": title,
                      "cases": [[c.name, c.threads, c.values] for c in cases]}),
          file=out, flush=True)
    for line in sys.stdin:
        c = cases[int(line)]
        r = Run(c.fn, c.threads)
        print(json.dumps({"cpu": r.cpu, "wall": r.wall}), file=out, flush=True)


class RouteRun:
    """The times one route's process answered for a case."""

    def __init__(self, threads, cpu, wall):
        self.threads, self.cpu, self.wall = threads, cpu, wall

    @property
    def util(self):
        return self.cpu / max(self.wall, 1e-12) / self.threads


def compare_routes(a, names):
    """Each workload's cases in one process per route, taking turns, and the best of each."""
    cache = a.cache or tempfile.mkdtemp(prefix="norq-bench-")
    try:
        for name in names:
            procs, hello = {}, {}
            try:
                for route in a.routes:
                    env = {k: v for k, v in os.environ.items() if k != "NORQ_SIMD"}
                    if route != "default":
                        env["NORQ_SIMD"] = route
                    # One at a time: the first generates the data into the cache, the others
                    # read them.
                    procs[route] = subprocess.Popen(
                        [sys.executable, os.path.abspath(__file__), *sys.argv[1:],
                         "--worker", name, "--cache", cache],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
                    hello[route] = _answer(procs[route], route)
                print_routes(a, hello, _take_turns(procs, hello, a.routes, a.repeat))
            finally:
                for p in procs.values():
                    p.stdin.close()
                    p.wait()
    finally:
        if not a.cache:
            shutil.rmtree(cache, ignore_errors=True)


def _answer(proc, route):
    line = proc.stdout.readline()
    if not line:
        raise SystemExit(f"the process of route {route} ended (exit status {proc.wait()})")
    return json.loads(line)


def _take_turns(procs, hello, routes, repeat):
    """runs[i][route]: every run of case i in the route's process; the routes take turns in a
    rotating order, so that none always runs first or last after another."""
    cases = hello[routes[0]]["cases"]
    runs = [{r: [] for r in routes} for _ in cases]
    for rep in range(repeat):
        for i, (_, threads, _) in enumerate(cases):
            k = (rep + i) % len(routes)
            for route in routes[k:] + routes[:k]:
                procs[route].stdin.write(f"{i}\n")
                procs[route].stdin.flush()
                t = _answer(procs[route], route)
                runs[i][route].append(RouteRun(threads, t["cpu"], t["wall"]))
    return runs


def print_routes(a, hello, runs):
    routes = a.routes
    print(f"\n{hello[routes[0]]['title']}; {load()}")
    for r in routes:
        print(f"  route {r}: {hello[r]['route']}")
    cases = hello[routes[0]]["cases"]
    w, nw = 24, max(len(c[0]) for c in cases)
    print(f"{'case':<{nw}} {'threads':>7} " + " ".join(f"| {r:^{w}}" for r in routes)
          + f" | {'spread':>6} {'util':>5}")
    for (name, threads, values), by_route in zip(cases, runs):
        best_runs = {r: min(rs, key=compared) for r, rs in by_route.items()}
        top = min(compared(b) for b in best_runs.values())
        spread = max((max(map(compared, rs)) - compared(best_runs[r])) / compared(best_runs[r])
                     for r, rs in by_route.items())
        util = min(b.util for b in best_runs.values())
        cells = [f"{compared(b):7.3f} s {b.cpu * 1e9 / values:6.2f} {compared(b) / top - 1:+6.1%}"
                 for b in best_runs.values()]
        print(f"{name:<{nw}} {threads:>7} " + " ".join(f"| {c:>{w}}" for c in cells)
              + f" | {spread:6.1%} {util:5.0%}", flush=True)
    print(f"(per route: the best of {a.repeat} runs, CPU seconds on one thread, wall seconds on "
          "more; CPU ns per stored value; excess over the best route. spread: the largest "
          "excess of a route's runs over its best; util: the lowest CPU utilisation)")


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="small sizes for a smoke run")
    p.add_argument("--only", nargs="+", choices=list(CASES))
    p.add_argument("--repeat", type=int, default=2, help="runs per figure; the best is shown")
    p.add_argument("--chunk", type=int, default=None, help="genes per chunk (default: planned)")
    p.add_argument("--no-scanpy", action="store_true")
    p.add_argument("--drivers", action="store_true",
                   help="run the chunk drivers on a thread pool even where norq.rank_genes_groups "
                        "exists, to tell the engine's share from the front end's")
    p.add_argument("--threads", type=int, default=None,
                   help="threads of the many-thread runs (default: 2 for W1-W4, 8 for W5-W6, "
                        "at most the CPUs available)")
    p.add_argument("--routes", nargs="+", choices=["default", "avx512", "avx2", "none"],
                   help="run each workload once per route of the vector sorts (NORQ_SIMD set in "
                        "a process per route; default: unset) and print the routes side by side")
    p.add_argument("--worker", choices=list(CASES), help=argparse.SUPPRESS)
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
    p.add_argument("--w5-screens", nargs="+", default=["20000x500", "100000x200"],
                   metavar="CONTROLxGROUPS", help="control cells and perturbations of each screen")
    p.add_argument("--w5-genes", type=int, default=4_000)
    p.add_argument("--w5-group-cells", type=int, default=100)
    p.add_argument("--w5-mean", type=float, default=0.04)
    p.add_argument("--w6-cells", type=int, default=100_000)
    p.add_argument("--w6-genes", type=int, default=4_000)
    p.add_argument("--w6-groups", type=int, default=20)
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
        a.w5_screens, a.w5_genes = ["2000x50", "10000x20"], 300
        a.w6_cells, a.w6_genes = 10_000, 300
        a.repeat = 1
    if a.scanpy_genes is None:
        a.scanpy_genes = 20 if a.quick else 100
    if a.worker:
        return serve(a)
    print(f"norq benchmark; python {sys.version.split()[0]}, numpy {np.__version__}; "
          f"front end: {'norq.rank_genes_groups' if hasattr(norq, 'rank_genes_groups') and not DRIVERS else 'chunk drivers on a thread pool'}; "
          f"{os.cpu_count()} CPUs; vector sorts: {_simd_level()}; "
          f"fold change {'expm1 of means' if FOLD_AFTER_MEAN else 'mean of expm1'}; {load()}")
    names = [n for n in CASES if a.only is None or n in a.only]
    if a.routes:
        compare_routes(a, names)
    else:
        for name in names:
            {"W1": w1, "W2": w2, "W3": w3, "W4": w4, "W5": w5, "W6": w6}[name](a)
    print(f"\nprocess peak resident {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20:.1f} GiB")


if __name__ == "__main__":
    main()
