"""Differential expression on generated single-cell data with every norq_backend test.

Generates a cells x genes count matrix with a few marker genes per group, log1p-transforms it,
and runs the one-versus-rest and one-versus-reference Mann-Whitney tests on the dense matrix and
on its CSC and CSR forms, chunk by chunk over genes on a thread pool. Prints the top markers per
group and checks that all forms agree.

    python examples/main.py [--cells N] [--genes N] [--groups N] [--threads N]
"""
import argparse
import collections
import concurrent.futures
import time

import numpy as np
import scipy.sparse as sp

import norq_backend as nb

GroupContainer = collections.namedtuple(
    "GroupContainer",
    "n_selected_groups encoded_groups counts indices included_cell_indices indptr encoded_ref_group",
)


def make_data(rng, n_cells, n_genes, n_groups, markers_per_group=5):
    codes = rng.integers(0, n_groups, n_cells)
    rate = rng.gamma(0.3, 2.0, n_genes)
    lam = np.broadcast_to(rate, (n_cells, n_genes)).copy()
    for g in range(n_groups):
        genes = np.arange(g * markers_per_group, (g + 1) * markers_per_group) % n_genes
        lam[np.ix_(codes == g, genes)] *= 6.0
    counts = rng.poisson(lam)
    return np.log1p(counts).astype(np.float32), codes


def group_container(codes, n_groups, ref):
    codes = codes.astype(np.uintp)
    counts = np.bincount(codes.astype(np.int64), minlength=n_groups).astype(np.uintp)
    return GroupContainer(
        n_selected_groups=n_groups,
        encoded_groups=codes,
        counts=counts,
        indices=np.argsort(codes, kind="stable").astype(np.uintp),
        included_cell_indices=np.arange(codes.size, dtype=np.uintp),
        indptr=np.concatenate([[0], np.cumsum(counts)]).astype(np.uintp),
        encoded_ref_group=ref,
    )


def run_chunks(driver, x, n_genes, grpc, chunk, threads):
    bounds = [(lb, min(lb + chunk, n_genes)) for lb in range(0, n_genes, chunk)]

    def one(b):
        return driver(x, b[0], b[1], grpc, True, True, True, False, "two-sided")

    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        parts = list(pool.map(one, bounds))
    return [np.hstack([p[k] for p in parts]) for k in range(4)]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cells", type=int, default=20_000)
    parser.add_argument("--genes", type=int, default=400)
    parser.add_argument("--groups", type=int, default=6)
    parser.add_argument("--chunk", type=int, default=50)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    x, codes = make_data(rng, args.cells, args.genes, args.groups)
    forms = {"dense": x, "csc": sp.csc_matrix(x), "csr": sp.csr_matrix(x)}
    print(f"{args.cells} cells x {args.genes} genes, {args.groups} groups, "
          f"{forms['csr'].nnz / x.size:.1%} non-zero, chunks of {args.chunk} genes on {args.threads} threads")

    designs = {
        "ovr": (group_container(codes, args.groups, -1), {
            "dense": nb.dense_ovr_over_contiguous_col_chunk_norq,
            "csc": nb.csc_ovr_mwu_kernel_over_contiguous_col_chunk_norq,
            "csr": nb.csr_ovr_mwu_kernel_over_contiguous_col_chunk_norq,
        }),
        "ovo": (group_container(codes, args.groups, 0), {
            "dense": nb.dense_ovo_over_contiguous_col_chunk_norq,
            "csc": nb.csc_ovo_mwu_kernel_over_contiguous_col_chunk_norq,
            "csr": nb.csr_ovo_mwu_kernel_over_contiguous_col_chunk_norq,
        }),
    }
    for design, (grpc, drivers) in designs.items():
        results = {}
        for form, driver in drivers.items():
            start = time.perf_counter()
            results[form] = run_chunks(driver, forms[form], args.genes, grpc, args.chunk, args.threads)
            print(f"{design} {form:>5}: {time.perf_counter() - start:7.3f} s")
        for form in ("csc", "csr"):
            for k in range(3):  # P, U, Z: sparse and dense rank the same values
                if not np.array_equal(results[form][k], results["dense"][k]):
                    raise SystemExit(f"{design}: {form} and dense statistics differ")
        P, U, Z, F = results["dense"]
        label = "vs rest" if design == "ovr" else "vs group 0"
        for g in range(args.groups):
            if design == "ovo" and g == 0:
                continue
            top = np.argsort(P[g] + (Z[g] < 0))[:5]  # upregulated first
            genes = ", ".join(f"g{j} (p={P[g, j]:.1e}, fc={F[g, j]:.2f})" for j in top)
            print(f"  group {g} {label}: {genes}")
    print("dense, CSC and CSR results agree")


if __name__ == "__main__":
    main()
