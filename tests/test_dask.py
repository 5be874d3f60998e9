"""Dask arrays and lazily read stores: the in-memory run on the same values is the oracle, on
Dask's local scheduler and on a cluster of two worker processes; lost workers, errors found late,
the command line, and norq without Dask."""
import errno
import logging
import os
import pathlib
import signal
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import norq
from norq.cli import main

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
anndata = pytest.importorskip("anndata")
pytest.importorskip("zarr")

from norq._dask import gene_chunks  # noqa: E402  (needs Dask)

COLUMNS = ["U", "z", "pvalue", "pvalue_adj", "log2_fold_change", "pct_group", "pct_reference"]


def assert_same(a: pd.DataFrame, b: pd.DataFrame):
    assert list(a.columns) == list(b.columns)
    assert (a["group"].astype(str).to_numpy() == b["group"].astype(str).to_numpy()).all()
    assert (a["gene"].to_numpy() == b["gene"].to_numpy()).all()
    for c in COLUMNS:
        if c in a.columns:
            np.testing.assert_array_equal(a[c].to_numpy(), b[c].to_numpy(), err_msg=c)


@pytest.fixture(scope="module")
def cluster():
    """Two worker processes of one thread, with a small memory limit each."""
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  memory_limit="768MiB", dashboard_address=None,
                                  silence_logs=logging.CRITICAL) as c:
        yield c


@pytest.fixture(scope="module")
def client(cluster):
    with distributed.Client(cluster, set_as_default=False) as c:
        yield c


@pytest.fixture(params=["local", "cluster"])
def where(request):
    """`client=` for a run on Dask's local scheduler (None) or on the cluster."""
    if request.param == "local":
        return None
    c = request.getfixturevalue("client")
    c.wait_for_workers(2, timeout=60)
    return c


def _counts(X):
    c = X.copy()
    c.data = np.round(np.expm1(c.data)).astype(np.int32)
    return c.toarray()


# (name, dask array of the demo matrix, keyword arguments)
INPUTS = [
    ("csr blocks by cells", lambda X: da.from_array(X, chunks=(128, -1), asarray=False), {}),
    ("csr blocks by cells, small chunks", lambda X: da.from_array(X, chunks=(200, -1),
                                                                   asarray=False),
     {"chunk_size": 7}),
    ("csr blocks both ways", lambda X: da.from_array(X, chunks=(150, 25), asarray=False), {}),
    ("csc blocks by genes", lambda X: da.from_array(X.tocsc(), chunks=(-1, 16), asarray=False),
     {}),
    ("csr_array blocks", lambda X: da.from_array(sp.csr_array(X), chunks=(300, 30),
                                                 asarray=False), {"chunk_size": 11}),
    ("dense blocks both ways", lambda X: da.from_array(X.toarray(), chunks=(128, 17)), {}),
    ("dense float64 by genes", lambda X: da.from_array(X.toarray().astype(np.float64),
                                                       chunks=(-1, 9)), {}),
    ("dense int32 counts by cells", lambda X: da.from_array(_counts(X), chunks=(100, -1)),
     {"is_log1p": False}),
    ("csr blocks by cells, without pts", lambda X: da.from_array(X, chunks=(250, -1),
                                                                  asarray=False),
     {"pts": False}),
]


@pytest.mark.parametrize("reference", ["rest", "group2"])
@pytest.mark.parametrize("name,make,kwargs", INPUTS, ids=[i[0] for i in INPUTS])
def test_dask_array_matches_in_memory(demo, where, reference, name, make, kwargs):
    X, labels, genes = demo
    x = make(X)
    expected = norq.rank_genes_groups(x.compute(), labels, gene_names=genes, reference=reference,
                                      **kwargs)
    got = norq.rank_genes_groups(x, labels, gene_names=genes, reference=reference,
                                 client=where, **kwargs)
    assert_same(expected, got)


@pytest.fixture(scope="module")
def stores(demo, tmp_path_factory):
    """The demo as an AnnData with a CSR X, a dense layer and a raw of more genes, written as an
    h5ad file and as a zarr store."""
    X, labels, genes = demo
    obs = pd.DataFrame({"cell_type": pd.Categorical(labels)},
                       index=[f"c{i}" for i in range(X.shape[0])])
    adata = anndata.AnnData(X=X[:, 10:], obs=obs, var=pd.DataFrame(index=genes[10:]))
    adata.layers["dense"] = X[:, 10:].toarray()
    adata.raw = anndata.AnnData(X=X, obs=obs, var=pd.DataFrame(index=genes))
    folder = tmp_path_factory.mktemp("stores")
    adata.write_h5ad(folder / "demo.h5ad")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")     # anndata's notes on the zarr format version
        adata.write_zarr(folder / "demo.zarr")
    return {"h5ad": folder / "demo.h5ad", "zarr": folder / "demo.zarr"}, adata


def _lazy_anndata(path: pathlib.Path):
    """The AnnData of a store with every matrix read lazily, by anndata's own readers (which
    open an h5ad file again for every block they read)."""
    import h5py
    import zarr
    from anndata.experimental import read_elem_lazy
    from anndata.io import read_elem

    root = zarr.open_group(str(path), mode="r") if path.is_dir() else h5py.File(path, "r")
    obs, var = read_elem(root["obs"]), read_elem(root["var"])
    adata = anndata.AnnData(X=read_elem_lazy(root["X"], chunks=(150, -1)), obs=obs, var=var,
                            layers={"dense": read_elem_lazy(root["layers/dense"],
                                                            chunks=(250, 20))})
    adata.raw = anndata.AnnData(X=read_elem_lazy(root["raw/X"], chunks=(400, -1)),
                                var=read_elem(root["raw/var"]), obs=obs)
    if isinstance(root, h5py.File):
        root.close()
    return adata


@pytest.mark.parametrize("store", ["h5ad", "zarr"])
@pytest.mark.parametrize("kwargs", [{}, {"use_raw": False, "reference": "group0"},
                                    {"layer": "dense", "groups": ["group1", "group3"]}],
                         ids=["raw", "X", "dense layer"])
def test_anndata_read_lazily_matches_in_memory(stores, where, store, kwargs):
    paths, adata = stores
    lazy = _lazy_anndata(paths[store])
    assert isinstance(lazy.raw.X, da.Array) and isinstance(lazy.layers["dense"], da.Array)
    expected = norq.rank_genes_groups(adata.copy(), "cell_type", **kwargs)
    got = norq.rank_genes_groups(lazy, "cell_type", client=where, key_added="lazy", **kwargs)
    assert_same(expected, got)
    assert lazy.uns["lazy"]["params"]["use_raw"] is ("layer" not in kwargs and
                                                       kwargs.get("use_raw", True))


@pytest.fixture
def small_bands(monkeypatch):
    """Bands of about `n` genes of the demo, whatever the memory: many passes over a store, or
    a gene-major copy of it in many blocks."""
    import norq._dask as nd

    def shrink(capacity, n):
        def patched(*args):
            cap = capacity(*args)
            return nd.Capacity(slots=cap.slots, task_bytes=min(cap.task_bytes, 4 * n * 600 * 4),
                               band_bytes=n * 600 * 4)
        return patched

    def use(n):
        monkeypatch.setattr(nd, "local_capacity", shrink(nd.local_capacity, n))
        monkeypatch.setattr(nd, "cluster_capacity", shrink(nd.cluster_capacity, n))
    return use


@pytest.fixture
def copies(monkeypatch):
    """The gene-major copies that runs write: their paths, as they are created."""
    from norq import _transpose

    made = []
    create = _transpose.create

    def recorded(*args, **kwargs):
        made.append(create(*args, **kwargs))
        return made[-1]

    monkeypatch.setattr(_transpose, "create", recorded)
    return made


@pytest.mark.parametrize("copy", [False, True], ids=["bands", "transposed"])
@pytest.mark.parametrize("name,make,kwargs", [INPUTS[0], INPUTS[2], INPUTS[5], INPUTS[7]],
                         ids=[INPUTS[i][0] for i in (0, 2, 5, 7)])
def test_many_bands_match_in_memory(demo, where, small_bands, copies, tmp_path, copy, name,
                                    make, kwargs):
    """A store chunked by cells and larger than the memory of the tasks: read once per band
    (scratch=False), or copied once gene-major into scratch and tested from the copy, which is
    removed after the run."""
    X, labels, genes = demo
    small_bands(8)
    x = make(X)
    expected = norq.rank_genes_groups(x.compute(), labels, gene_names=genes, **kwargs)
    got = norq.rank_genes_groups(x, labels, gene_names=genes, client=where,
                                 scratch=tmp_path if copy else False, **kwargs)
    assert_same(expected, got)
    assert len(copies) == copy and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("scratch,band_genes,chunk_size,reads", [
    (False, None, 4, 1), (False, 20, 4, 3), (False, 20, 7, 4),
    (None, 20, 4, 1), (None, 8, None, 1), (None, 20, 7, 1),
])
def test_a_store_chunked_by_cells_is_read_once_or_once_per_band(demo, small_bands, copies,
                                                                 scratch, band_genes,
                                                                 chunk_size, reads):
    """The chunks of one band share the reads of its blocks: without a scratch directory a
    store chunked by cells is read once per band, not once per chunk; with one, bands or not,
    it is read once, into the gene-major copy."""
    import threading

    X, labels, _ = demo
    if band_genes is not None:
        small_bands(band_genes)
    counts, lock = {}, threading.Lock()

    def counted(block, block_info=None):
        with lock:
            where = block_info[0]["chunk-location"]
            counts[where] = counts.get(where, 0) + 1
        return block

    dense = X.toarray()
    x = da.from_array(dense, chunks=(150, -1)).map_blocks(counted, dtype=dense.dtype)
    df = norq.rank_genes_groups(x, labels, chunk_size=chunk_size, n_threads=2, scratch=scratch)
    assert_same(norq.rank_genes_groups(dense, labels), df)
    # Block (0, 0) is read once more beforehand, for the sample that tells what the values are.
    assert counts == {(i, 0): reads + (i == 0) for i in range(4)}
    assert len(copies) == (band_genes is not None and scratch is None)
    assert not any(c.exists() for c in copies)


@pytest.mark.parametrize("form", ["csr", "dense"])
def test_the_copy_gives_back_any_range_of_genes(tmp_path, form):
    """Blocks of any size, empty or all zeros, some arrays re-saved compressed (read through
    zarr): every range of genes reads back as the matrix has it, and every block is an AnnData
    element as it was written."""
    import zarr

    from norq import _transpose

    rng = np.random.default_rng(3)
    m = sp.random(40, 12, density=0.3, format="csr", dtype=np.float32, random_state=rng)
    # Blocks 2 and 3 hold no stored value.
    m = sp.csr_matrix(sp.diags(np.r_[np.ones(9), np.zeros(12), np.ones(19)]).astype(np.float32)
                      @ m)
    m.eliminate_zeros()
    edges = [0, 1, 9, 10, 21, 40]                   # one block of a single cell
    x = m if form == "csr" else m.toarray()
    path = _transpose.create(tmp_path, m.shape, np.float32, edges, form == "csr", 0)
    nnz = [_transpose.write_block(path, b, x[a:e]) for b, (a, e) in
           enumerate(zip(edges[:-1], edges[1:]))]
    _transpose.finish(path, np.sum(nnz, axis=0) if form == "csr" else None)
    root = zarr.open_group(str(path), mode="r+")
    # Block 4 re-saved compressed, as a user's copy of the store might be.
    name = "X/blocks/4/data" if form == "csr" else "X/blocks/4"
    values, attrs = root[name][...], dict(root[name].attrs)
    del root[name]
    root.create_array(name, data=values, chunks=(3,) * values.ndim).attrs.update(attrs)
    dense = m.toarray()
    for lb, ub in [(0, 12), (0, 1), (5, 9), (11, 12), (3, 3)]:
        got = _transpose.read_columns(path, lb, ub)
        assert got.shape == (40, ub - lb)
        np.testing.assert_array_equal(got.toarray() if sp.issparse(got) else got,
                                      dense[:, lb:ub])
    for b, (a, e) in enumerate(zip(edges[:-1], edges[1:])):
        block = anndata.io.read_elem(root[f"X/blocks/{b}"])
        np.testing.assert_array_equal(block.toarray() if sp.issparse(block) else block,
                                      dense[a:e])


def test_transposed_chunks_follow_the_stored_values():
    """Chunks over the copy hold about equal numbers of stored values, within half of a task's
    memory, cover every gene in order and keep every slot busy."""
    from norq._dask import Capacity, plan_transposed

    class Design:
        n_codes = 5

    rng = np.random.default_rng(1)
    nnz = (rng.lognormal(0, 1.5, 2000) * 1e4).astype(np.int64)
    cap = Capacity(slots=3, task_bytes=64 * 2**20, band_bytes=2**30)
    p = plan_transposed(nnz, 10**6, 2000, 40, 4, Design(), cap, None, np.zeros(0))
    assert p.chunks[0][0] == 0 and p.chunks[-1][1] == 2000
    assert [lb for lb, _ in p.chunks[1:]] == [ub for _, ub in p.chunks[:-1]]
    stored = np.array([nnz[lb:ub].sum() * 8 + 320 * (ub - lb) for lb, ub in p.chunks])
    single = np.array([ub - lb == 1 for lb, ub in p.chunks])
    assert (stored[~single] <= cap.task_bytes / 2).all()
    assert len(p.chunks) >= 4 * cap.slots and p.bands == [list(range(len(p.chunks)))]
    fixed = plan_transposed(nnz, 10**6, 2000, 40, 4, Design(), cap, 300, np.zeros(0))
    assert fixed.chunks[:2] == [(0, 300), (300, 600)] and fixed.chunks[-1] == (1800, 2000)


def test_progress_bar_counts_every_gene(demo, where, capsys):
    X, labels, _ = demo
    norq.rank_genes_groups(da.from_array(X, chunks=(200, -1), asarray=False), labels,
                           chunk_size=8, progress=True, client=where)
    assert "60/60" in capsys.readouterr().err


def test_active_or_addressed_client_runs_on_the_cluster(demo, cluster):
    X, labels, _ = demo
    x = da.from_array(X.toarray(), chunks=(150, 20))
    expected = norq.rank_genes_groups(X, labels)
    with distributed.Client(cluster) as c, distributed.get_task_stream(c) as ts:
        assert_same(expected, norq.rank_genes_groups(x, labels))
    assert any("norq-genes" in str(t["key"]) for t in ts.data)
    # An address: norq connects for the run and leaves no client behind.
    assert_same(expected, norq.rank_genes_groups(x, labels, client=cluster.scheduler_address))
    with pytest.raises(ValueError):
        distributed.default_client()


def _die_once_at(location, marker):
    """A map_blocks function that kills its worker process at the block at `location`, the
    first time only (`marker`, a path, says it happened)."""
    def die_once(block, block_info=None):
        if block_info[0]["chunk-location"] == location and not os.path.exists(marker):
            open(marker, "w").close()
            os.kill(os.getpid(), signal.SIGKILL)
        return block
    return die_once


def test_lost_worker_tasks_are_run_again(demo, client, tmp_path):
    """A worker process killed mid-run: its tasks, and the results it held, are computed again
    elsewhere and the result is complete and identical."""
    X, labels, genes = demo
    client.wait_for_workers(2, timeout=60)
    dense = X.toarray()
    marker = str(tmp_path / "killed")

    # The last block is read by the last gene chunks, when earlier results are done.
    x = da.from_array(dense, chunks=(150, 15)).map_blocks(_die_once_at((3, 3), marker),
                                                          dtype=dense.dtype)
    expected = norq.rank_genes_groups(dense, labels, gene_names=genes)
    got = norq.rank_genes_groups(x, labels, gene_names=genes, chunk_size=5, client=client)
    assert os.path.exists(marker), "no worker was killed"
    assert_same(expected, got)
    client.wait_for_workers(2, timeout=60)


@pytest.mark.parametrize("form", ["dense", "csr"])
@pytest.mark.parametrize("value,kwargs", [(np.nan, {}), (np.inf, {"reference": "group1"}),
                                          (-np.inf, {"groups": ["group0"]})])
def test_values_found_late_to_be_nan_end_the_run_with_their_error(demo, where, form, value,
                                                                  kwargs):
    """NaN or an infinity in a compared cell (here one of group1: the reference, or the rest of
    group0) ends the run with the error of the in-memory run."""
    X, labels, _ = demo
    dense = X.toarray()
    assert labels[590] == "group1"
    dense[590, 57] = value
    m = dense if form == "dense" else sp.csr_matrix(dense)
    with pytest.raises(ValueError) as in_memory:
        norq.rank_genes_groups(m, labels, **kwargs)
    x = da.from_array(m, chunks=(100, -1) if form == "csr" else (100, 20), asarray=False)
    with pytest.raises(ValueError) as late:
        norq.rank_genes_groups(x, labels, chunk_size=6, client=where, **kwargs)
    assert str(late.value) == str(in_memory.value)
    assert "gene '57'" in str(late.value)


def test_worker_lost_in_either_pass_of_a_transposed_run(demo, client, small_bands, tmp_path):
    """A worker process killed while it writes the gene-major copy, and another while it tests
    from it: the lost tasks run again elsewhere; the result is complete and identical."""
    X, labels, genes = demo
    client.wait_for_workers(2, timeout=60)
    small_bands(8)
    marker = str(tmp_path / "killed")

    # Block 2 of 4 is one that the survey of a few blocks before the copy does not read.
    die_once = _die_once_at((2, 0), marker)

    class DieReading(distributed.WorkerPlugin):
        """On every worker, also those started after a kill: the first read of genes past
        the 30th from the copy kills the worker."""

        def setup(self, worker):
            from norq import _transpose

            read = _transpose.read_columns

            def dying(path, lb, ub, *args):
                if lb > 30 and not os.path.exists(marker + "2"):
                    open(marker + "2", "w").close()
                    os.kill(os.getpid(), signal.SIGKILL)
                return read(path, lb, ub, *args)

            dying.__wrapped__ = read
            _transpose.read_columns = dying

    x = da.from_array(X, chunks=(150, -1), asarray=False).map_blocks(
        die_once, dtype=X.dtype, meta=sp.csr_matrix((0, 0), dtype=X.dtype))
    expected = norq.rank_genes_groups(X, labels, gene_names=genes)
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    client.register_plugin(DieReading(), name="die-reading")
    try:
        got = norq.rank_genes_groups(x, labels, gene_names=genes, chunk_size=5, client=client,
                                     scratch=scratch)
    finally:
        client.unregister_worker_plugin("die-reading")
        client.run(_restore, "read_columns")
    assert os.path.exists(marker) and os.path.exists(marker + "2"), "no worker was killed"
    assert_same(expected, got)
    assert list(scratch.iterdir()) == []
    client.wait_for_workers(2, timeout=60)


def _restore(name: str):
    """Undo a test's patch of norq._transpose.<name> (in this process)."""
    from norq import _transpose

    f = getattr(_transpose, name)
    setattr(_transpose, name, getattr(f, "__wrapped__", f))


def _fail_writes(after: int, code: int = errno.ENOSPC):
    """Make the copy's writer fail with `code` once `after` arrays are written (in this
    process)."""
    from norq import _transpose

    written = [0]
    array = _transpose._array

    def failing(*args, **kwargs):
        written[0] += 1
        if written[0] > after:
            raise OSError(code, os.strerror(code))
        return array(*args, **kwargs)

    failing.__wrapped__ = array
    _transpose._array = failing




@pytest.mark.parametrize("code,words", [(errno.ENOSPC, "the disk is full"),
                                        (errno.EACCES, "Permission denied")])
def test_a_copy_that_cannot_be_written_ends_in_one_error_and_leaves_nothing(
        demo, where, small_bands, tmp_path, code, words):
    X, labels, _ = demo
    small_bands(8)
    x = da.from_array(X, chunks=(100, -1), asarray=False)
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    # Midway: each process writes one block of the copy (three arrays), then fails.
    run = (lambda f, *a: f(*a)) if where is None else where.run
    run(_fail_writes, 3, code)
    try:
        with pytest.raises(OSError) as info:
            norq.rank_genes_groups(x, labels, client=where, scratch=scratch)
    finally:
        run(_restore, "_array")
    message = str(info.value)
    assert f"cannot write the transposed matrix in {scratch} ({words})" in message
    assert "scratch" in message.split("):")[1] and info.value.__cause__ is None
    assert list(scratch.iterdir()) == []


def test_a_scratch_that_is_no_directory_or_too_small_is_refused_before_any_write(
        demo, small_bands, tmp_path, monkeypatch):
    import shutil
    from collections import namedtuple

    X, labels, _ = demo
    small_bands(8)
    x = da.from_array(X, chunks=(100, -1), asarray=False)
    afile = tmp_path / "afile"
    afile.write_text("")
    with pytest.raises(OSError, match=f"cannot write the transposed matrix in {afile}/sub"):
        norq.rank_genes_groups(x, labels, scratch=afile / "sub")
    Usage = namedtuple("Usage", "total used free")
    monkeypatch.setattr(shutil, "disk_usage", lambda p: Usage(2**30, 2**30 - 1000, 1000))
    with pytest.raises(OSError, match=r"needs about 0\.00 GiB in .*, which has 0\.00 GiB free"):
        norq.rank_genes_groups(x, labels, scratch=tmp_path)
    assert sorted(tmp_path.iterdir()) == [afile]


def test_an_array_rechunked_peer_to_peer_is_refused_on_a_cluster(demo, client):
    """distributed gives back the blocks of a p2p rechunk wrongly when they are computed a few
    at a time while an earlier one's result is held, as a run computes them."""
    X, labels, _ = demo
    x = da.from_array(X.toarray(), chunks=(100, -1)).rechunk({0: -1, 1: 10}, method="p2p")
    with pytest.raises(ValueError, match=r"rechunked peer-to-peer \(method='p2p'\).*"
                                         "method='tasks'"):
        norq.rank_genes_groups(x, labels, client=client)


def _unaligned(buffers):
    """Copies of pickle's out-of-band buffers, each at an odd address."""
    out = []
    for b in buffers:
        raw = bytearray(len(b.raw()) + 1)
        raw[1:] = b.raw()
        out.append(memoryview(raw)[1:])
    return out


def test_arrays_that_arrive_unaligned_are_realigned(demo):
    """Workers receive arrays at whatever offset the network frames give them; the drivers take
    aligned arrays only. The shared design and the blocks are realigned on arrival."""
    import pickle

    from norq._dask import Job, test_column_block
    from norq._groups import as_categorical, design
    from norq._run import Options

    X, labels, genes = demo
    dsg = design(as_categorical(labels, X.shape[0]))
    job = Job(dsg, Options(True, False, True, True, "two-sided"), X.shape[0])
    payload = (job, X.toarray(), X.tocsc())
    buffers = []
    data = pickle.dumps(payload, protocol=5, buffer_callback=buffers.append)
    job, dense, csc = pickle.loads(data, buffers=_unaligned(buffers))
    assert not dense.flags.aligned and not csc.data.flags.aligned
    arrays = [v for v in job.design.container if isinstance(v, np.ndarray)]
    assert all(a.flags.aligned for a in arrays + [job.design.cell_code])
    expected = norq.rank_genes_groups(X, labels, gene_names=genes)
    for block in (dense, csc):
        U, Z, P, F, nonzero = test_column_block([[block]], job, genes)
        part = expected[expected["group"] == "group1"].set_index("gene").loc[genes]
        np.testing.assert_array_equal(U[1], part["U"])
        np.testing.assert_array_equal(P[1], part["pvalue"])


# -- planning ---------------------------------------------------------------------------------

@pytest.mark.parametrize("col_chunks,width,expected", [
    # one column chunk (a store chunked by cells): near-equal parts
    ((10,), 4, [(0, 3), (3, 7), (7, 10)]),
    ((10,), 10, [(0, 10)]),
    ((10,), 20, [(0, 10)]),
    # narrow column chunks are grouped without crossing their edges
    ((3, 3, 3, 1), 6, [(0, 6), (6, 10)]),
    ((3, 3, 3, 1), 5, [(0, 3), (3, 6), (6, 10)]),
    # a column chunk wider than the width is cut, its neighbours kept whole
    ((2, 9, 2), 4, [(0, 2), (2, 5), (5, 8), (8, 11), (11, 13)]),
    ((4, 0, 4), 4, [(0, 4), (4, 8)]),
])
def test_gene_chunks_follow_column_chunks(col_chunks, width, expected):
    assert gene_chunks(col_chunks, sum(col_chunks), width) == expected


def _plan(x, cap, chunk_size=None, n_groups=4):
    from norq._dask import plan
    from norq._inputs import DaskMatrix

    class Design:
        n_codes = n_groups

    return plan(DaskMatrix(x), Design(), cap, chunk_size,
                lambda tasks: dask.compute(*tasks, scheduler="sync"))


@pytest.mark.parametrize("chunks,slots,task_mib,band_mib", [
    ((1000, -1), 2, 1, 4), ((1000, -1), 4, 2, 1), ((-1, 50), 2, 1, 2), ((500, 70), 3, 64, 64),
])
def test_plan_fits_chunks_and_bands_to_memory(chunks, slots, task_mib, band_mib):
    from norq._dask import Capacity

    rng = np.random.default_rng(0)
    dense = np.where(rng.random((4000, 300)) < 0.2, rng.random((4000, 300)), 0).astype(np.float32)
    for x, per_gene in [(da.from_array(dense, chunks=chunks), 4000 * 4),
                        (da.from_array(sp.csr_matrix(dense), chunks=chunks, asarray=False),
                         0.2 * 4000 * 8)]:
        cap = Capacity(slots=slots, task_bytes=task_mib * 2**20, band_bytes=band_mib * 2**20)
        p = _plan(x, cap)
        # Chunks cover the genes in order, within the column chunks of the array.
        assert [lb for lb, _ in p.chunks[1:]] == [ub for _, ub in p.chunks[:-1]]
        assert p.chunks[0][0] == 0 and p.chunks[-1][1] == 300
        edges = set(np.cumsum((0,) + x.chunks[1]).tolist())
        assert all(not any(lb < e < ub for e in edges) for lb, ub in p.chunks)
        # Enough chunks for every slot; bands cover the chunks in order, within the band memory
        # (up to the sampled density), each with a chunk for every slot where it can.
        assert len(p.chunks) >= 4 * slots
        assert sum(p.bands, []) == list(range(len(p.chunks)))
        for band in p.bands:
            genes = p.chunks[band[-1]][1] - p.chunks[band[0]][0]
            assert len(band) == 1 or genes * per_gene <= 1.2 * cap.band_bytes
        assert all(len(band) >= slots for band in p.bands[:-1])


# -- errors -----------------------------------------------------------------------------------

def _x(X):
    return da.from_array(X.toarray(), chunks=(200, 30))


BAD = [
    # (what to pass, keyword arguments, exception, words the message must contain)
    (lambda X: _x(X)[None], {}, ValueError, ["2-dimensional", "3 dimension"]),
    (lambda X: _x(X).astype(object), {}, TypeError, ["numeric", "object"]),
    (lambda X: da.from_array(X, chunks=(200, -1), asarray=False).map_blocks(
        sp.coo_array, meta=sp.coo_array((0, 0), dtype=np.float32)), {}, TypeError,
     ["COO", "tocsr"]),
    (lambda X: _x(X)[_x(X)[:, 0] > -1], {}, ValueError, ["unknown chunk sizes",
                                                         "compute_chunk_sizes"]),
    (lambda X: da.map_blocks(lambda: X[:100].toarray(), chunks=((600,), (60,)),
                             dtype=np.float32, meta=np.empty((0, 0), np.float32)), {},
     ValueError, ["block of the Dask array has shape (100, "]),
    (lambda X: X, {"client": "tcp://127.0.0.1:1"}, ValueError, ["client", "in memory",
                                                                "from_array"]),
    (lambda X: _x(X), {"client": 3}, TypeError, ["client", "int"]),
    (lambda X: X, {"scratch": "/tmp"}, ValueError, ["scratch", "in memory"]),
]


@pytest.mark.parametrize("make,kwargs,exc,words", BAD, ids=[
    "3d", "objects", "coo blocks", "unknown chunks", "blocks not as chunked",
    "client with a matrix in memory", "client of a wrong kind", "scratch with a matrix in memory"])
def test_bad_dask_input_gives_a_clear_error(demo, make, kwargs, exc, words):
    X, labels, _ = demo
    with pytest.raises(exc) as info:
        norq.rank_genes_groups(make(X), labels, **kwargs)
    for w in words:
        assert w in str(info.value.args[0]), (w, info.value.args[0])


# -- the command line -------------------------------------------------------------------------

@pytest.mark.parametrize("store,extra,kwargs", [
    ("zarr", ["--lazy"], {}),
    ("h5ad", ["--lazy", "--no-raw", "--reference", "group1"], {"use_raw": False,
                                                               "reference": "group1"}),
    ("h5ad", ["--scheduler", None, "--layer", "dense"], {"layer": "dense"}),
    ("zarr", ["--scheduler", None, "--groups", "group2"], {"groups": ["group2"]}),
])
def test_run_reads_stores_lazily(stores, cluster, tmp_path, capsys, store, extra, kwargs):
    paths, adata = stores
    extra = [cluster.scheduler_address if a is None else a for a in extra]
    out = tmp_path / "res.csv"
    assert main(["run", str(paths[store]), "--groupby", "cell_type", "-o", str(out),
                 "--no-progress", *extra]) == 0
    err = capsys.readouterr().err
    assert ("read lazily" in err) or (cluster.scheduler_address in err)
    got = pd.read_csv(out, float_precision="round_trip")
    expected = norq.rank_genes_groups(adata.copy(), "cell_type", **kwargs)
    assert (got["gene"] == expected["gene"]).all()
    for c in COLUMNS:
        np.testing.assert_array_equal(got[c].to_numpy(), expected[c].to_numpy(), err_msg=c)


def _read_csv(path):
    return pd.read_csv(path, float_precision="round_trip")


def _same_rows(got: pd.DataFrame, expected: pd.DataFrame):
    assert (got["gene"] == expected["gene"]).all()
    assert (got["group"].astype(str) == expected["group"].astype(str)).all()
    for c in COLUMNS:
        np.testing.assert_array_equal(got[c].to_numpy(), expected[c].to_numpy(), err_msg=c)


@pytest.mark.parametrize("on", ["local", "cluster"])
@pytest.mark.parametrize("extra,copy", [([], "demo.raw.transposed.zarr"),
                                        (["--layer", "dense"], "demo.dense.transposed.zarr")],
                         ids=["raw csr", "dense layer"])
def test_run_copies_a_store_chunked_by_cells_once_and_keeps_the_copy_on_request(
        stores, cluster, small_bands, copies, tmp_path, capsys, monkeypatch, on, extra, copy):
    """norq run over an h5ad store read in blocks of cells, larger than the memory that tests
    it: one gene-major copy in --scratch, removed after the run, or kept with
    --keep-transposed; the kept copy is itself an input, read lazily or whole, and is an
    AnnData zarr store block by block. Every run gives the in-memory run's table."""
    import zarr

    paths, adata = stores
    monkeypatch.setattr("norq._store.BLOCK_BYTES", 4000)    # blocks of a few dozen cells
    small_bands(8)
    where = ["--lazy"] if on == "local" else ["--scheduler", cluster.scheduler_address]
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    args = ["run", str(paths["h5ad"]), "--groupby", "cell_type", "--no-progress", *extra,
            "--scratch", str(scratch), *where]
    layer = {"layer": "dense"} if extra else {}
    expected = norq.rank_genes_groups(adata.copy(), "cell_type", **layer)

    assert main([*args, "-o", str(tmp_path / "a.csv")]) == 0
    _same_rows(_read_csv(tmp_path / "a.csv"), expected)
    assert len(copies) == 1 and list(scratch.iterdir()) == []

    assert main([*args, "-o", str(tmp_path / "b.csv"), "--keep-transposed"]) == 0
    assert f"kept the gene-major copy at {scratch / copy}" in capsys.readouterr().err
    _same_rows(_read_csv(tmp_path / "b.csv"), expected)
    assert [p.name for p in scratch.iterdir()] == [copy]
    root = zarr.open_group(str(scratch / copy), mode="r")
    source = adata.layers["dense"] if extra else adata.raw.X
    first = anndata.io.read_elem(root["X/blocks/1"])
    rows = slice(*root["X"].attrs["row_edges"][1:3])
    np.testing.assert_array_equal(np.asarray(first.todense() if sp.issparse(first) else first),
                                  np.asarray(source[rows].todense() if sp.issparse(source)
                                             else source[rows]))

    for read in ([], ["--lazy"]):
        out = tmp_path / f"kept{len(read)}.csv"
        assert main(["run", str(scratch / copy), "--groupby", "cell_type", "-o", str(out),
                     *read]) == 0
        _same_rows(_read_csv(out), expected)
    assert len(copies) == 2
    # A second copy would overwrite the first: refused before the run.
    assert main([*args, "-o", str(tmp_path / "c.csv"), "--keep-transposed"]) == 1
    assert "exists already" in capsys.readouterr().err


@pytest.mark.parametrize("on", ["local", "cluster"])
def test_run_reads_a_gene_major_zarr_store_once(demo, cluster, small_bands, copies, tmp_path,
                                               capsys, monkeypatch, on):
    """A zarr store that anndata wrote with a CSC X is read lazily in blocks of genes, each
    block once, with or without bands; --keep-transposed finds nothing to copy."""
    import norq._dask as nd

    X, labels, genes = demo
    adata = anndata.AnnData(X=X.tocsc(), obs=pd.DataFrame(
        {"cell_type": pd.Categorical(labels)}, index=[f"c{i}" for i in range(X.shape[0])]),
        var=pd.DataFrame(index=genes))
    path = tmp_path / "csc.zarr"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        adata.write_zarr(path)
    monkeypatch.setattr("norq._store.BLOCK_BYTES", 4000)    # blocks of a few genes
    small_bands(8)
    plans = []
    plan = nd.plan
    monkeypatch.setattr(nd, "plan", lambda *a, **k: plans.append((a[0].x, plan(*a, **k))) or
                        plans[-1][1])
    where = ["--lazy"] if on == "local" else ["--scheduler", cluster.scheduler_address]
    out = tmp_path / "res.csv"
    assert main(["run", str(path), "--groupby", "cell_type", "-o", str(out), "--no-progress",
                 "--keep-transposed", "--scratch", str(tmp_path), *where]) == 0
    assert "no gene-major copy was written" in capsys.readouterr().err
    _same_rows(_read_csv(out), norq.rank_genes_groups(adata.copy(), "cell_type"))
    (x, p), = plans
    assert len(x.chunks[0]) == 1 and len(x.chunks[1]) > 1 and len(p.bands) > 1
    assert nd.passes(x.chunks[1], p) == 1 and copies == []


def test_run_reads_lazily_by_itself_when_the_matrix_is_large(stores, tmp_path, capsys,
                                                             monkeypatch):
    paths, _ = stores
    out = tmp_path / "res.csv"
    args = ["run", str(paths["h5ad"]), "--groupby", "cell_type", "-o", str(out)]
    assert main(args) == 0
    assert "read lazily" not in capsys.readouterr().err
    monkeypatch.setattr("norq.cli.LAZY_SHARE", 1e-9)
    assert main(args) == 0
    err = capsys.readouterr().err
    assert "more than 0% of the" in err and "reading it lazily" in err and "(read lazily)" in err
    assert main([*args, "--no-lazy"]) == 0
    assert "read lazily" not in capsys.readouterr().err


@pytest.mark.parametrize("extra,words", [
    (["--scheduler", "tcp://127.0.0.1:9", "--no-lazy"], ["--scheduler", "--no-lazy"]),
    (["--keep-transposed", "--no-lazy"], ["--keep-transposed", "--no-lazy"]),
    (["--lazy", "--scratch", "nowhere/at/all"], ["--scratch", "not a directory"]),
    (["--scheduler", "tcp://127.0.0.1:9"], ["127.0.0.1:9"]),
])
def test_run_errors_are_one_line(stores, tmp_path, capsys, extra, words):
    paths, _ = stores
    with dask.config.set({"distributed.comm.timeouts.connect": "1s"}):
        assert main(["run", str(paths["zarr"]), "--groupby", "cell_type", "-o",
                     str(tmp_path / "o.csv"), *extra]) == 1
    err = capsys.readouterr().err.strip()
    assert err.startswith("norq: error: ") and "\n" not in err
    for w in words:
        assert w in err, (w, err)


# -- without Dask -----------------------------------------------------------------------------

def test_without_dask_norq_works_and_says_what_to_install(stores, tmp_path):
    """A Python that has every installed package but Dask and distributed: norq imports, the
    demo and in-memory runs work, and asking for Dask says how to install it."""
    site = pathlib.Path(np.__file__).parents[1]
    farm = tmp_path / "site"
    farm.mkdir()
    for entry in site.iterdir():
        if not entry.name.split("-")[0].split(".")[0] in ("dask", "distributed"):
            (farm / entry.name).symlink_to(entry)
    here = pathlib.Path(norq.__file__).parents[1]
    path = [str(here), str(farm)] if here != site else [str(farm)]
    code = f"""
import sys
from norq.cli import main
import norq
assert main(["demo", "--cells", "300", "--genes", "40", "--groups", "3"]) == 0
assert "dask" not in sys.modules and "distributed" not in sys.modules
assert main(["run", {str(stores[0]["h5ad"])!r}, "--groupby", "cell_type", "--lazy",
             "-o", {str(tmp_path / "o.csv")!r}]) == 1
"""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = os.pathsep.join(path)
    proc = subprocess.run([sys.executable, "-S", "-c", code], capture_output=True, text=True,
                          env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert "recovered" in proc.stdout
    assert "norq: error: reading" in proc.stderr and "pip install 'norq[dask]'" in proc.stderr
