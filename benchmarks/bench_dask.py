"""norq run --scheduler over h5ad stores larger than the memory of the Dask workers that test
them, against one sequential read of the store and the in-memory test, in the same run.

Writes row-major h5ad stores (cells x genes, CSR as every writer leaves them, or dense with
--dense; log1p-like values full of ties, groups with planted markers), starts a LocalCluster of
worker processes with a memory limit each, and for every store measures, best of --repeat:

  read       one sequential read of the stored matrix (data, indices, indptr) with h5py, from
             the page cache (a first, untimed read fills it)
  in memory  norq.rank_genes_groups on the matrix read whole, on workers x threads threads
  cluster    `norq run STORE --scheduler ADDRESS -o OUT.parquet`, in this process, one line per
             way (--ways):
               transposed  norq's route: the store is read once into a gene-major copy in
                           --dir, which is then tested gene chunk by gene chunk, each read once
               bands       no copy: the store is read once per band of genes that fits in the
                           workers' memory
               p2p         dense stores only: Dask's peer-to-peer rechunk to column blocks
                           (shards on the workers' disks), tested through the API, with
                           norq's refusal of such arrays lifted (their tables differ)

and prints the wall time, its ratio to (read + in memory), ns per stored value, the passes over
the store and over the copy, the time of the first pass (the copy) and each worker's peak
resident memory (VmHWM, reset before each run). Every table is checked against the in-memory
run's. With --fits-memory, the first store is also run on workers large enough to hold it (one
band, no copy), against the in-memory run alone.

    python benchmarks/bench_dask.py                         # 500,000 and 1,500,000 cells
    taskset -c 8-11 python benchmarks/bench_dask.py --repeat 3 --dir /data/tmp
    python benchmarks/bench_dask.py --cells 200000 --genes 2000 --dense --ways transposed,p2p
"""
from __future__ import annotations

import argparse
import contextlib
import io
import logging
import os
import pathlib
import sys
import tempfile
import threading
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))

COLUMNS = ("U", "z", "pvalue", "pvalue_adj", "log2_fold_change", "pct_group", "pct_reference")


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
    tmp = path.with_name(path.name + ".part")
    with h5py.File(tmp, "w") as f:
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
    os.replace(tmp, path)


def read_once(path: pathlib.Path) -> float:
    """Seconds for one sequential read of the stored matrix, slab by slab."""
    import h5py

    t = time.perf_counter()
    with h5py.File(path, "r") as f:
        x = f["X"]
        for d in ([x] if isinstance(x, h5py.Dataset) else [x[k] for k in ("data", "indices",
                                                                          "indptr")]):
            step = max(1, (1 << 24) // (d.shape[1] if d.ndim == 2 else 1))
            for s in range(0, d.shape[0], step):
                d[s:s + step]
    return time.perf_counter() - t


def worker_peaks(client) -> dict:
    """{worker: peak resident bytes since the last reset}, from /proc/self/status."""
    def read():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024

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


class Recorder:
    """What the run in this process planned and did, from the Dask executor's functions."""

    def __init__(self, nd, way: str):
        self.nd, self.way = nd, way
        self.plans, self.transposed, self.copy_s = [], False, 0.0
        self.saved = {k: getattr(nd, k) for k in ("plan", "transpose", "_TRANSPOSE_PASSES")}

    def __enter__(self):
        nd, saved = self.nd, self.saved

        def plan(*a, **k):
            p = saved["plan"](*a, **k)
            self.plans.append((a[0].x.chunks, p))
            return p

        def transpose(*a, **k):
            t = time.perf_counter()
            out = saved["transpose"](*a, **k)
            self.copy_s = time.perf_counter() - t
            self.transposed = True
            return out

        nd.plan, nd.transpose = plan, transpose
        if self.way != "transposed":
            nd._TRANSPOSE_PASSES = 10**9
        return self

    def __exit__(self, *exc):
        for k, v in self.saved.items():
            setattr(self.nd, k, v)

    def passes(self) -> tuple[int, int]:
        """(passes over the store, over the copy: written once and read once)."""
        if self.transposed:
            return 1, 2
        chunks, p = self.plans[-1]
        return self.nd.passes(chunks[1], p), 0


def run_way(way, path, client, cluster, folder, labels, genes, nd, n_workers, time_limit):
    """One cluster run: (seconds, Recorder, table, error, peaks)."""
    out = folder / "bench_out.parquet"
    try:
        client.restart(timeout=300)
    except TimeoutError:    # a loaded machine: the nannies start the workers late
        pass
    client.wait_for_workers(n_workers, timeout=600)
    client.run(warm)
    reset_peaks(client)
    outcome = {}
    with Recorder(nd, way) as rec:
        t = time.perf_counter()
        runner = threading.Thread(target=lambda: outcome.update(zip(
            ("df", "error"), _run(way, path, client, cluster, out, labels, genes, nd))))
        runner.start()
        runner.join(time_limit)
        if runner.is_alive():
            # Stalled (workers paused at their memory limit, say): end it by restarting them.
            client.restart()
            runner.join()
            outcome = {"df": None, "error": TimeoutError(f"not done after {time_limit:.0f} s")}
        took = time.perf_counter() - t
    peaks = worker_peaks(client)
    df, error = outcome["df"], outcome["error"]
    if error is None and way != "p2p":
        import pandas as pd

        df = pd.read_parquet(out)
        out.unlink()
    return took, rec, df, error, peaks


def _run(way, path, client, cluster, out, labels, genes, nd):
    """(the table of a p2p run or None, the error or None)."""
    import norq
    from norq.cli import main

    try:
        if way == "p2p":
            import h5py
            from anndata.experimental import read_elem_lazy

            from norq import _store

            f = h5py.File(path, "r")
            x = read_elem_lazy(f["X"], chunks=_store.block_shape(f["X"]))
            # Column blocks of the width of norq's chunks over a copy. norq refuses such an
            # array on a cluster (its blocks come back wrong when computed a few at a time):
            # the refusal is lifted here, to measure it.
            cap = nd.cluster_capacity(client)
            width = max(1, int(cap.task_bytes / 2 // (x.shape[0] * x.dtype.itemsize)))
            guard, nd._peer_to_peer = nd._peer_to_peer, lambda x: False
            try:
                return norq.rank_genes_groups(x.rechunk({0: -1, 1: width}, method="p2p"),
                                              labels, gene_names=genes, client=client,
                                              scratch=False), None
            finally:
                nd._peer_to_peer = guard
        with contextlib.redirect_stderr(io.StringIO()) as said:
            code = main(["run", str(path), "--groupby", "group", "--scheduler",
                         cluster.scheduler_address, "-o", str(out), "--no-progress",
                         "--scratch", str(out.parent)])
        if code != 0:
            raise RuntimeError(f"norq run exited with {code}: {said.getvalue()}")
        return None, None
    except Exception as e:  # a way may not survive its memory: report, go on
        return None, e


def io_figures(folder: pathlib.Path, n_arrays: int = 16, size: int = 1 << 22,
               piece: int = 1 << 16) -> None:
    """The copy's arrays (one uncompressed chunk each, as norq writes them) written and read
    through zarr-python and as plain ranges of bytes of their chunk files, on one thread: whole
    arrays, and pieces of `piece` values (a gene chunk's part of a block) at random places."""
    import shutil

    import zarr

    root = folder / "bench_io.zarr"
    shutil.rmtree(root, ignore_errors=True)
    g = zarr.open_group(str(root), mode="w", zarr_format=3)
    values = np.random.default_rng(0).random(size, dtype=np.float32)
    arrays, t = [], {}
    start = time.perf_counter()
    for i in range(n_arrays):
        a = g.create_array(f"z{i}", shape=(size,), chunks=(size,), dtype=values.dtype,
                           compressors=None, fill_value=0)
        a[:] = values
        arrays.append(a)
    t["write, zarr"] = time.perf_counter() - start
    start = time.perf_counter()
    for i in range(n_arrays):
        g.create_array(f"r{i}", shape=(size,), chunks=(size,), dtype=values.dtype,
                       compressors=None, fill_value=0)
        (root / f"r{i}" / "c").mkdir(parents=True, exist_ok=True)
        with open(root / f"r{i}" / "c" / "0", "wb") as f:
            values.tofile(f)
    t["write, chunk files"] = time.perf_counter() - start
    starts = np.random.default_rng(1).integers(0, size - piece, 4 * n_arrays)
    start = time.perf_counter()
    for k, s in enumerate(starts):
        arrays[k % n_arrays][s:s + piece]
    t["pieces, zarr"] = time.perf_counter() - start
    # zarr-python reads whole chunks: arrays of chunks the size of a piece, for it to read
    # only one or two of them per piece.
    small = []
    for i in range(n_arrays):
        a = g.create_array(f"s{i}", shape=(size,), chunks=(piece,), dtype=values.dtype,
                           compressors=None, fill_value=0)
        a[:] = values
        small.append(a)
    start = time.perf_counter()
    for k, s in enumerate(starts):
        small[k % n_arrays][s:s + piece]
    t["pieces, zarr, small chunks"] = time.perf_counter() - start
    start = time.perf_counter()
    for k, s in enumerate(starts):
        np.fromfile(root / f"r{k % n_arrays}" / "c" / "0", dtype=values.dtype, count=piece,
                    offset=int(s) * values.itemsize)
    t["pieces, chunk files"] = time.perf_counter() - start
    shutil.rmtree(root, ignore_errors=True)
    whole = n_arrays * size * values.itemsize
    print(f"the copy's I/O on one thread ({n_arrays} arrays of {size * 4 / 2**20:.0f} MiB, "
          f"{len(starts)} pieces of {piece * 4 / 2**10:.0f} KiB):")
    for k in ("write, zarr", "write, chunk files"):
        print(f"  {k:<26} {whole / t[k] / 1e9:6.2f} GB/s")
    for k in ("pieces, zarr", "pieces, zarr, small chunks", "pieces, chunk files"):
        print(f"  {k:<26} {t[k] / len(starts) * 1e6:6.0f} us a piece "
              f"({len(starts) * piece * 4 / t[k] / 1e9:.2f} GB/s)")


def same(expected, df) -> bool:
    return (expected["gene"].to_numpy() == df["gene"].to_numpy()).all() and all(
        np.array_equal(expected[c].to_numpy(), df[c].to_numpy(), equal_nan=True)
        for c in COLUMNS)


def bench_store(args, path, n_cells, limit, folder) -> dict:
    """Every figure of one store; returns the cluster's ns per stored value, per way."""
    import anndata
    import distributed
    import h5py

    import norq
    import norq._dask as nd
    from norq import _store

    with h5py.File(path, "r") as f:
        stored = _store.stored_bytes(f["X"])
        nnz = f["X/data"].shape[0] if not args.dense else n_cells * args.genes
        block = _store.block_shape(f["X"])
        labels = anndata.io.read_elem(f["obs"])["group"]
        genes = anndata.io.read_elem(f["var"]).index
    threads = args.workers * args.threads
    print(f"\nstore: {n_cells:,} cells x {args.genes:,} genes, {nnz:,} stored values, "
          f"{stored / 2**30:.2f} GiB as {'dense' if args.dense else 'CSR'}, read in blocks of "
          f"{block[0]:,} cells; workers: {args.workers} x {args.threads} thread(s) x "
          f"{limit / 2**20:.0f} MiB (the store is {stored / (limit * args.workers):.1f}x "
          "their memory)")
    # Started first: worker processes spawned after the in-memory runs have been seen to hang.
    cluster = distributed.LocalCluster(
        n_workers=args.workers, threads_per_worker=args.threads, memory_limit=limit,
        processes=True, dashboard_address=None, silence_logs=logging.ERROR)
    client = distributed.Client(cluster)
    read_once(path)
    adata = anndata.read_h5ad(path)
    read_s, memory_s, expected = [], [], None
    for _ in range(args.repeat):
        read_s.append(read_once(path))
        t = time.perf_counter()
        expected = norq.rank_genes_groups(adata.X, adata.obs["group"], n_threads=threads,
                                          gene_names=adata.var_names)
        memory_s.append(time.perf_counter() - t)
    del adata
    base = min(read_s) + min(memory_s)
    print(f"  one read {min(read_s):.2f} s (runs {', '.join(f'{s:.2f}' for s in read_s)}); "
          f"in memory on {threads} threads {min(memory_s):.2f} s (runs "
          f"{', '.join(f'{s:.2f}' for s in memory_s)}); together {base:.2f} s")

    ways = [w.strip() for w in args.ways.split(",") if w.strip()]
    best = {}
    try:
        for _ in range(args.repeat):
            for way in ways:
                took, rec, df, error, peaks = run_way(way, path, client, cluster, folder,
                                                      labels, genes, nd, args.workers,
                                                      args.time_limit)
                if error is not None:
                    print(f"  {way}: failed: {type(error).__name__}: {str(error)[:200]}")
                    continue
                runs = best.setdefault(way, [])
                runs.append((took, rec, peaks, same(expected, df)))
    finally:
        client.close()
        cluster.close()
    print(f"  {'way':<11} {'wall':>7} {'/(read+mem)':>11} {'ns/value':>8} {'store':>6} "
          f"{'copy':>5} {'pass 1':>7}  per-worker peak (limit {limit / 2**20:.0f} MiB)   runs")
    out = {}
    for way, runs in best.items():
        took, rec, peaks, identical = min(runs, key=lambda r: r[0])
        source, copy = rec.passes()
        out[way] = took / nnz * 1e9
        peak = " ".join(f"{v / 2**20:.0f}" for v in sorted(peaks.values()))
        print(f"  {way:<11} {took:>6.1f}s {took / base:>10.2f}x {out[way]:>8.1f} {source:>6} "
              f"{copy:>5} {rec.copy_s:>6.1f}s  {peak:<30} "
              f"{', '.join(f'{r[0]:.1f}' for r in runs)}"
              f"{'' if all(r[3] for r in runs) else '  NOT IDENTICAL to the in-memory run'}")
    out["in memory"] = min(memory_s) / nnz * 1e9
    out["base"] = base / nnz * 1e9
    return out


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cells", default="500000,1500000",
                    help="cells of each store, comma-separated (default: %(default)s)")
    ap.add_argument("--genes", type=int, default=4000)
    ap.add_argument("--density", type=float, default=0.1)
    ap.add_argument("--groups", type=int, default=20)
    ap.add_argument("--dense", action="store_true", help="store X dense instead of CSR")
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--threads", type=int, default=1, help="threads per worker")
    ap.add_argument("--worker-memory", default="512MiB", help="memory limit of each worker")
    ap.add_argument("--fits-memory", default="8GiB",
                    help="memory limit per worker of a last run of the first store, which then "
                         "fits in the workers' memory (0: no such run; default: %(default)s)")
    ap.add_argument("--ways", default="transposed",
                    help="comma-separated: transposed, bands, p2p (default: %(default)s)")
    ap.add_argument("--repeat", type=int, default=1, help="runs of each; the best is shown")
    ap.add_argument("--time-limit", type=float, default=1200,
                    help="seconds after which a run is reported as stalled (default: %(default)s)")
    ap.add_argument("--dir", type=pathlib.Path, default=None,
                    help="where the stores are written (kept between runs) and the copies go")
    ap.add_argument("--io", action="store_true",
                    help="only the copy's writes and reads through zarr-python and as chunk "
                         "files")
    args = ap.parse_args(argv)

    folder = args.dir or pathlib.Path(tempfile.mkdtemp(prefix="norq-bench-"))
    if args.io:
        io_figures(folder)
        return 0
    limit = parse_bytes(args.worker_memory)
    figures = []
    cells = [int(c) for c in args.cells.split(",") if c.strip()]
    for n_cells in cells:
        path = folder / f"bench_{n_cells}x{args.genes}_{args.groups}" \
                        f"{'_dense' if args.dense else ''}.h5ad"
        if not path.exists():
            t = time.perf_counter()
            write_store(path, n_cells, args.genes, args.density, args.groups, args.dense)
            print(f"wrote {path} in {time.perf_counter() - t:.0f} s")
        figures.append(bench_store(args, path, n_cells, limit, folder))
    if len(figures) > 1:
        first, last = figures[0], figures[-1]
        print(f"\nns per stored value, {cells[-1]:,} cells against {cells[0]:,}: " + ", ".join(
            f"{way} {last[way] / first[way]:.2f}x" for way in last if way in first))
    fits = parse_bytes(args.fits_memory) if args.fits_memory not in ("0", "") else 0
    if fits:
        path = folder / f"bench_{cells[0]}x{args.genes}_{args.groups}" \
                        f"{'_dense' if args.dense else ''}.h5ad"
        ways = args.ways
        args.ways = "transposed"
        print(f"\na store that fits in the workers' memory ({args.workers} x "
              f"{fits / 2**30:.0f} GiB):", end="")
        f = bench_store(args, path, cells[0], fits, folder)
        args.ways = ways
        print(f"  cluster / in memory: {f['transposed'] / f['in memory']:.2f}x")
    print(f"\nstores in {folder}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
