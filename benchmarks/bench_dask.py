"""norq over an h5ad store larger than the memory of the Dask workers that test it.

Writes a CSR h5ad store (cells x genes, log1p-like values full of ties, groups with planted
markers) about `--ratio` times the memory given to all workers together, starts a LocalCluster
of worker processes with that memory limit, reads the store lazily (blocks of whole cells, as
anndata reads an h5ad CSR matrix) and tests every group against the rest. Prints, per way of
cutting the work, the wall time, the passes over the store and each worker's peak resident
memory (VmHWM from /proc, reset before each run), and checks every result against the
in-memory run of the same values.

The ways differ in the band: the gene chunks whose blocks are read together, in one pass over
the store:
  bands     norq's plan: bands sized so that the workers hold the blocks of two of them
  chunk     one band per gene chunk: every chunk reads the whole store again
  one band  every chunk at once: one pass, the whole matrix cut into column blocks held by
            the workers (a Dask rechunk; beyond memory, it lives on distributed's spilling)
  p2p       dense stores only: distributed's peer-to-peer rechunk to column blocks, one pass,
            shards kept on the workers' disks (it moves NumPy blocks, not SciPy sparse ones)

    python benchmarks/bench_dask.py                     # 2 workers x 768 MiB, store ~2x that
    python benchmarks/bench_dask.py --dense                    # bands against p2p
    python benchmarks/bench_dask.py --worker-memory 512MiB --genes 4000 --ways bands,chunk
"""
from __future__ import annotations

import argparse
import logging
import os
import pathlib
import sys
import tempfile
import threading
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))


def parse_bytes(text: str) -> int:
    import dask.utils

    return int(dask.utils.parse_bytes(text))


def write_store(path: pathlib.Path, n_cells: int, n_genes: int, density: float, n_groups: int,
                dense: bool, seed: int = 0):
    """An h5ad with a CSR (or dense) X, written block by block: the benchmark never holds the
    whole matrix."""
    import anndata
    import h5py
    import pandas as pd

    rng = np.random.default_rng(seed)
    labels = rng.integers(0, n_groups, n_cells)
    # Genes differ in how often they are expressed; each group has markers expressed more.
    rate = np.clip(density * rng.lognormal(0, 0.6, n_genes), 0, 0.9).astype(np.float32)
    rate *= density / rate.mean()
    boost = np.ones((n_groups, n_genes), np.float32)
    for g in range(n_groups):
        boost[g, rng.choice(n_genes, 20, replace=False)] = 3.0
    with h5py.File(path, "w") as f:
        io = anndata.io if hasattr(anndata, "io") else anndata.experimental
        io.write_elem(f, "obs", pd.DataFrame(
            {"group": pd.Categorical([f"group{g}" for g in labels])},
            index=[f"cell{i}" for i in range(n_cells)]))
        io.write_elem(f, "var", pd.DataFrame(index=[f"gene{j}" for j in range(n_genes)]))
        if dense:
            # Contiguous, as anndata writes a dense X: readable by whole rows only.
            x = f.create_dataset("X", (n_cells, n_genes), np.float32)
            x.attrs.update({"encoding-type": "array", "encoding-version": "0.2.0"})
        else:
            x = f.create_group("X")
            x.attrs.update({"encoding-type": "csr_matrix", "encoding-version": "0.1.0",
                            "shape": (n_cells, n_genes)})
            data = x.create_dataset("data", (0,), np.float32, maxshape=(None,),
                                    chunks=(1 << 20,))
            indices = x.create_dataset("indices", (0,), np.int32, maxshape=(None,),
                                       chunks=(1 << 20,))
            indptr = [np.zeros(1, np.int64)]
        step = max(1, (1 << 24) // n_genes)
        for r0 in range(0, n_cells, step):
            r1 = min(r0 + step, n_cells)
            p = np.minimum(rate[None, :] * boost[labels[r0:r1]], 0.95)
            rows, cols = np.nonzero(rng.random((r1 - r0, n_genes), dtype=np.float32) < p)
            values = np.log1p(rng.geometric(0.45, rows.size)).astype(np.float32)
            if dense:
                block = np.zeros((r1 - r0, n_genes), np.float32)
                block[rows, cols] = values
                x[r0:r1] = block
                continue
            n = data.shape[0]
            data.resize((n + rows.size,))
            indices.resize((n + rows.size,))
            data[n:] = values
            indices[n:] = cols.astype(np.int32)
            indptr.append(n + np.cumsum(np.bincount(rows, minlength=r1 - r0)))
        if not dense:
            x.create_dataset("indptr", data=np.concatenate(indptr))


def worker_memory(client):
    """{worker: (resident, peak resident)} in bytes, from /proc/self/status."""
    def read():
        out = {}
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(("VmRSS:", "VmHWM:")):
                    out[line.split(":")[0]] = int(line.split()[1]) * 1024
        return out["VmRSS"], out["VmHWM"], os.getpid()

    return client.run(read)


def warm():
    """What every worker imports to read the store and test: at rest means after this."""
    import anndata  # noqa: F401

    import norq._dask  # noqa: F401


def reset_peaks(client):
    def reset():
        # Writing 5 to clear_refs sets the peak resident size back to the current one.
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")

    client.run(reset)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--threads", type=int, default=1, help="threads per worker")
    ap.add_argument("--worker-memory", default="768MiB", help="memory limit of each worker")
    ap.add_argument("--ratio", type=float, default=2.0,
                    help="stored matrix / memory of all workers (default: %(default)s)")
    ap.add_argument("--cells", type=int, default=None, help="cells (default: from --ratio)")
    ap.add_argument("--genes", type=int, default=8000)
    ap.add_argument("--density", type=float, default=0.1)
    ap.add_argument("--groups", type=int, default=8)
    ap.add_argument("--dense", action="store_true", help="store X dense instead of CSR")
    ap.add_argument("--ways", default=None,
                    help="comma-separated ways to run (default: 'bands,chunk,one band', with "
                         "--dense 'bands,p2p')")
    ap.add_argument("--no-in-memory", action="store_true",
                    help="skip the in-memory reference run (and the identity check)")
    ap.add_argument("--dir", type=pathlib.Path, default=None, help="where to write the store")
    ap.add_argument("--time-limit", type=float, default=1200,
                    help="seconds after which a way is reported as stalled (default: %(default)s)")
    args = ap.parse_args(argv)

    import anndata
    import distributed
    import h5py
    from anndata.experimental import read_elem_lazy

    import norq
    import norq._dask as nd
    from norq._inputs import DaskMatrix
    from norq import _store

    limit = parse_bytes(args.worker_memory)
    total = limit * args.workers
    target = int(args.ratio * total)
    n_cells = args.cells or int(target / (args.genes * (4 if args.dense else args.density * 8)))
    folder = args.dir or pathlib.Path(tempfile.mkdtemp(prefix="norq-bench-"))
    path = folder / f"bench_{n_cells}x{args.genes}{'_dense' if args.dense else ''}.h5ad"
    if not path.exists():
        t = time.perf_counter()
        write_store(path, n_cells, args.genes, args.density, args.groups, args.dense)
        print(f"wrote {path} in {time.perf_counter() - t:.0f} s")
    with h5py.File(path, "r") as f:
        stored = _store.stored_bytes(f["X"])
        nnz = f["X/data"].shape[0] if not args.dense else n_cells * args.genes
        block = _store.block_shape(f["X"])
    print(f"store: {n_cells:,} cells x {args.genes:,} genes, {nnz:,} stored values, "
          f"{stored / 2**30:.2f} GiB in memory as {'dense' if args.dense else 'CSR'}; read "
          f"in blocks of {block[0]:,} cells")
    print(f"workers: {args.workers} x {args.threads} thread(s), memory limit "
          f"{limit / 2**20:.0f} MiB each ({total / 2**30:.2f} GiB in all: the store is "
          f"{stored / total:.1f}x that)\n")

    expected = None
    if not args.no_in_memory:
        adata = anndata.read_h5ad(path)
        t = time.perf_counter()
        expected = norq.rank_genes_groups(adata.X, adata.obs["group"], n_threads=args.workers *
                                          args.threads, gene_names=adata.var_names)
        print(f"in memory ({args.workers * args.threads} threads): "
              f"{time.perf_counter() - t:.1f} s\n")
        del adata

    with h5py.File(path, "r") as f:
        labels = anndata.io.read_elem(f["obs"])["group"]
        genes = anndata.io.read_elem(f["var"]).index
    x = read_elem_lazy(h5py.File(path, "r")["X"], chunks=block)
    n_blocks = len(x.chunks[0])

    cluster = distributed.LocalCluster(
        n_workers=args.workers, threads_per_worker=args.threads, memory_limit=limit,
        processes=True, dashboard_address=None, silence_logs=logging.ERROR)
    client = distributed.Client(cluster)
    capacity = nd.cluster_capacity
    from norq._groups import as_categorical, design as make_design

    design = make_design(as_categorical(labels, n_cells))
    compute = lambda tasks: client.gather(client.compute(tasks))  # noqa: E731
    print(f"{'way':<9} {'chunks':>6} {'passes':>6} {'time':>8}   "
          f"per worker: resident at rest -> peak (limit {limit / 2**20:.0f} MiB)")
    ways = args.ways or ("bands,p2p" if args.dense else "bands,chunk,one band")
    for way in [w.strip() for w in ways.split(",") if w.strip()]:
        client.restart()
        client.wait_for_workers(args.workers)
        client.run(warm)
        before = worker_memory(client)
        reset_peaks(client)
        seen = {}

        original_plan = nd.plan

        def recording_plan(*a, way=way, **k):
            # norq's chunks; the way decides how they are grouped into bands.
            p = original_plan(*a, **k)
            if way == "chunk":
                p = nd.Plan(p.chunks, [[i] for i in range(len(p.chunks))])
            elif way in ("one band", "p2p"):
                p = nd.Plan(p.chunks, [list(range(len(p.chunks)))])
            seen["plan"] = p
            return p

        nd.plan = recording_plan
        t = time.perf_counter()
        xw = x
        if way == "p2p":
            # Column blocks of about the width norq's plan picks for the cluster.
            width = max(1, args.genes // len(original_plan(
                DaskMatrix(x), design, capacity(client), None, compute).chunks))
            xw = x.rechunk({0: -1, 1: width}, method="p2p")
        outcome = {}

        def work():
            try:
                outcome["df"] = norq.rank_genes_groups(xw, labels, gene_names=genes,
                                                       client=client)
            except Exception as e:  # a way may not survive its memory: report, go on
                outcome["error"] = e

        runner = threading.Thread(target=work)
        runner.start()
        runner.join(args.time_limit)
        if runner.is_alive():
            # Stalled (workers paused at their memory limit, say): take its figures, then end
            # it by restarting the workers.
            after = worker_memory(client)
            client.restart()
            runner.join()
            outcome = {"error": TimeoutError(f"not done after {args.time_limit:.0f} s")}
        else:
            after = worker_memory(client)
        took = time.perf_counter() - t
        df, error = outcome.get("df"), outcome.get("error")
        nd.plan = original_plan
        p = seen.get("plan")
        # A worker killed for its memory comes back under another address.
        lost = len(set(before) - set(after))
        mem = "  ".join(f"{before[w][0] / 2**20:.0f} -> {after[w][1] / 2**20:.0f} MiB"
                        for w in sorted(set(before) & set(after)))
        if lost:
            mem += f"  ({lost} worker(s) killed and restarted)"
        n_chunks = len(p.chunks) if p else 0
        n_bands = len(p.bands) if p else 0
        # Every band reads the store, chunked by cells, once.
        print(f"{way:<9} {n_chunks:>6} {n_bands:>6} {took:>7.1f}s   {mem}")
        if error is not None:
            print(f"          failed: {type(error).__name__}: {str(error)[:200]}")
        elif expected is not None:
            same = all(
                np.array_equal(expected[c].to_numpy(), df[c].to_numpy(), equal_nan=True)
                for c in ("U", "z", "pvalue", "pvalue_adj", "log2_fold_change", "pct_group",
                          "pct_reference")) and (expected["gene"] == df["gene"]).all()
            print(f"          identical to the in-memory run: {same}")
        sys.stdout.flush()
    client.close()
    cluster.close()
    print(f"\nstore read in {n_blocks} blocks per pass; the store is at {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
