"""Chunk drivers over a whole generated single-cell matrix, on 1 and 2 threads.

Dense: both dense drivers over every gene in contiguous chunks. Sparse: the four sparse drivers
on the CSC and CSR forms of a sparser matrix. Prints wall time, nanoseconds per value (dense) or
per stored value (sparse), the 2-thread speed-up, peak extra memory against the input's size, and
SciPy's vectorised mannwhitneyu (and scanpy's wilcoxon, when installed) measured in the same run.

    python benchmarks/bench_drivers.py [--dense-cells 50000 --dense-genes 2000 --dense-groups 10]
                                       [--sparse-cells 200000 --sparse-genes 4000 --sparse-groups 30]
"""
import argparse
import collections
import concurrent.futures
import time

import numpy as np
import scipy.sparse as sp
import scipy.stats

import norq_backend as nb

GroupContainer = collections.namedtuple(
    "GroupContainer",
    "n_selected_groups encoded_groups counts indices included_cell_indices indptr encoded_ref_group",
)


def group_container(codes, n_groups, ref):
    codes = codes.astype(np.uintp)
    counts = np.bincount(codes.astype(np.int64), minlength=n_groups).astype(np.uintp)
    return GroupContainer(n_groups, codes, counts, np.argsort(codes, kind="stable").astype(np.uintp),
                          np.arange(codes.size, dtype=np.uintp),
                          np.concatenate([[0], np.cumsum(counts)]).astype(np.uintp), ref)


def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the peak resident set size
        return True
    except OSError:
        return False


def run(driver, x, n_genes, grpc, chunk, threads):
    bounds = [(lb, min(lb + chunk, n_genes)) for lb in range(0, n_genes, chunk)]
    base = rss_kib("VmRSS")
    peak_ok = reset_peak()
    start = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        for _ in pool.map(lambda b: driver(x, b[0], b[1], grpc, True, True, True, False, "two-sided"), bounds):
            pass
    wall = time.perf_counter() - start
    # Growth of the resident set over what it was before the run (input included), and the
    # process's peak; memory freed earlier is reused, so the growth can be near zero.
    peak = rss_kib("VmHWM") * 1024 if peak_ok else float("nan")
    return wall, peak - base * 1024, peak


def report(name, x_bytes, values, runs):
    (w1, m1, p1), (w2, m2, p2) = runs[1], runs[2]
    grow = max(m1, m2)
    print(f"{name:<24} {w1:8.2f} s {w1 * 1e9 / values:8.2f} ns | {w2:8.2f} s {w2 * 1e9 / values:8.2f} ns | "
          f"{w1 / w2:5.2f}x | +{grow / 2**20:7.1f} MiB ({grow / x_bytes:5.2f}x input), "
          f"process peak {max(p1, p2) / 2**20:6.0f} MiB")


def header(what):
    print(f"{'driver':<24} {'1 thread':>20} | {'2 threads':>20} | speed-up | resident memory growth  ({what})")


def sparse_matrix(rng, n_cells, n_genes, density):
    """CSC matrix with about `density` of its entries stored, log1p of counts as float32."""
    cols_rows, indptr = [], [0]
    for _ in range(n_genes):
        rows = np.unique(rng.integers(0, n_cells, rng.binomial(n_cells, density)))
        cols_rows.append(rows)
        indptr.append(indptr[-1] + rows.size)
    indices = np.concatenate(cols_rows).astype(np.int32)
    data = np.log1p(rng.geometric(0.4, indices.size)).astype(np.float32)
    return sp.csc_matrix((data, indices, np.asarray(indptr, np.int64).astype(np.int32)), shape=(n_cells, n_genes))


def baselines(x, codes, n_groups, genes):
    """SciPy's vectorised test of one group against the rest on `genes` genes, per value."""
    sub = x[:, :genes].astype(np.float64)
    start = time.perf_counter()
    scipy.stats.mannwhitneyu(sub[codes == 0], sub[codes != 0], axis=0, method="asymptotic")
    per_value = (time.perf_counter() - start) / sub.size
    print(f"scipy mannwhitneyu (one group vs rest, axis=0): {per_value * 1e9:.2f} ns per value and group "
          f"-> {per_value * x.size * n_groups:.1f} s for all {n_groups} groups")
    try:
        import anndata
        import scanpy as sc
    except ImportError:
        print("scanpy not installed: no scanpy baseline")
        return
    adata = anndata.AnnData(x[:, :genes].copy())
    adata.obs["group"] = codes.astype(str)
    start = time.perf_counter()
    sc.tl.rank_genes_groups(adata, "group", method="wilcoxon")
    print(f"scanpy rank_genes_groups wilcoxon on {genes} genes: {time.perf_counter() - start:.2f} s")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--dense-cells", type=int, default=50_000)
    p.add_argument("--dense-genes", type=int, default=2_000)
    p.add_argument("--dense-groups", type=int, default=10)
    p.add_argument("--sparse-cells", type=int, default=200_000)
    p.add_argument("--sparse-genes", type=int, default=4_000)
    p.add_argument("--sparse-groups", type=int, default=30)
    p.add_argument("--density", type=float, default=0.07)
    p.add_argument("--chunk", type=int, default=100)
    p.add_argument("--skip-dense", action="store_true")
    p.add_argument("--skip-sparse", action="store_true")
    args = p.parse_args()
    rng = np.random.default_rng(0)

    if not args.skip_dense:
        n, m, G = args.dense_cells, args.dense_genes, args.dense_groups
        counts = rng.negative_binomial(1, 0.3, size=(n, m))
        counts[rng.random((n, m)) < 0.8] = 0
        x = np.log1p(counts).astype(np.float32)
        del counts
        codes = rng.integers(0, G, n)
        print(f"\ndense: {n} cells x {m} genes float32 ({x.nbytes / 2**20:.0f} MiB), {G} groups, chunks of {args.chunk}")
        header("ns per value")
        for name, driver, ref in (("dense ovr", nb.dense_ovr_over_contiguous_col_chunk_norq, -1),
                                  ("dense ovo", nb.dense_ovo_over_contiguous_col_chunk_norq, 0)):
            grpc = group_container(codes, G, ref)
            report(name, x.nbytes, x.size, {t: run(driver, x, m, grpc, args.chunk, t) for t in (1, 2)})
        baselines(x, codes, G, min(m, 200))
        del x

    if not args.skip_sparse:
        n, m, G = args.sparse_cells, args.sparse_genes, args.sparse_groups
        csc = sparse_matrix(rng, n, m, args.density)
        csr = csc.tocsr()
        codes = rng.integers(0, G, n)
        x_bytes = csc.data.nbytes + csc.indices.nbytes + csc.indptr.nbytes
        print(f"\nsparse: {n} cells x {m} genes, {csc.nnz} stored ({csc.nnz / (n * m):.1%}), float32/int32 "
              f"({x_bytes / 2**20:.0f} MiB per form), {G} groups, chunks of {args.chunk}")
        header("ns per stored value")
        for design, ref in (("ovr", -1), ("ovo", 0)):
            grpc = group_container(codes, G, ref)
            for form, mat in (("csc", csc), ("csr", csr)):
                driver = getattr(nb, f"{form}_{design}_mwu_kernel_over_contiguous_col_chunk_norq")
                report(f"{form} {design}", x_bytes, csc.nnz, {t: run(driver, mat, m, grpc, args.chunk, t) for t in (1, 2)})


if __name__ == "__main__":
    main()
