"""A gene-major copy of a cells x genes matrix, on disk: the intermediate store of a run over a
store that can only be read whole cells at a time (an h5ad CSR matrix, a dense matrix stored by
rows).

The copy is written in one pass, one block of consecutive cells per task, each block stored
gene-major: CSC for sparse values, column order for dense ones. A gene chunk's part of a block is
then one contiguous range of each of the block's arrays, so a chunk reads only its own values,
from every block, and any cut of the genes into chunks reads the copy once.

It is a zarr (v3) store, uncompressed, laid out as an AnnData store:

    X/                 attributes: encoding-type "csc_row_blocks", shape, dtype, row_edges
                       (the first cell of every block, then the number of cells), complete
    X/gene_nnz         stored values per gene (sparse)
    X/blocks/<b>/      block b: an AnnData csc_matrix element (data, indices: rows within the
                       block, indptr), or an AnnData array element stored in column order
    obs/, var/         added by `norq run --keep-transposed`, so that the copy is an input

Every array is one chunk, written by zarr; norq reads a gene chunk's part of it as a range of
bytes of the chunk's file, where zarr-python reads whole chunks and costs more per chunk than such
a part takes to read (see benchmarks/bench_dask.py --io). Arrays of another encoding (the store
saved compressed, say) are read through zarr.
"""
from __future__ import annotations

import dataclasses
import errno
import functools
import json
import os
import pathlib
import shutil
import tempfile
import uuid
from typing import Callable

import numpy as np
import scipy.sparse as sp

ENCODING = "csc_row_blocks"
_VERSION = "0.1.0"
_INDEX = np.dtype("<i4")
# Buffers one preadv call fills at most (Linux's IOV_MAX).
_IOV_MAX = 1024
# Bytes of the blocks' column pointers that a process keeps once read.
_POINTERS_HELD = 64 * 2**20
_POINTER = np.dtype("<i8")


@dataclasses.dataclass(frozen=True)
class Scratch:
    """Where a run may write the transposed copy, and what becomes of it."""

    directory: object = None    # a directory; None: a default place; False: never write one
    keep: pathlib.Path | None = None    # move the finished copy there instead of removing it
    annotate: Callable[[pathlib.Path], None] | None = None    # called on it before it is kept


class ScratchError(OSError):
    """The scratch directory cannot hold the transposed matrix; the message says what to do."""


def scratch_error(e: OSError, directory) -> ScratchError:
    """What a failure to write the transposed matrix in `directory` becomes for the user."""
    full = e.errno in (errno.ENOSPC, errno.EDQUOT)
    reason = "the disk is full" if full else (e.strerror or str(e))
    err = ScratchError(f"cannot write the transposed matrix in {directory} ({reason}): give "
                       f"scratch (norq run --scratch) a directory that every worker can write, "
                       f"with room for it; nothing was left there")
    err.errno = e.errno
    return err


# -- writing ----------------------------------------------------------------------------------

def create(directory, shape: tuple[int, int], dtype, row_edges, sparse: bool,
           need_bytes: int) -> pathlib.Path:
    """A new, empty transposed store in `directory` (a fresh subdirectory); ScratchError if it
    cannot be created there or the disk lacks `need_bytes`."""
    import zarr

    directory = pathlib.Path(directory)
    try:
        free = shutil.disk_usage(directory).free
    except OSError as e:
        raise scratch_error(e, directory) from None
    if free < need_bytes:
        err = ScratchError(
            f"the transposed matrix needs about {need_bytes / 2**30:.2f} GiB in {directory}, "
            f"which has {free / 2**30:.2f} GiB free: give scratch (norq run --scratch) a "
            "directory with room for it")
        err.errno = errno.ENOSPC
        raise err
    try:
        path = pathlib.Path(tempfile.mkdtemp(prefix="norq-transposed-", suffix=".zarr",
                                             dir=directory))
    except OSError as e:
        raise scratch_error(e, directory) from None
    try:
        root = zarr.open_group(str(path), mode="w", zarr_format=3)
        x = root.create_group("X")
        x.create_group("blocks")
        x.attrs.update({"encoding-type": ENCODING, "encoding-version": _VERSION,
                        "shape": [int(n) for n in shape], "dtype": np.dtype(dtype).str,
                        "sparse": bool(sparse), "row_edges": [int(r) for r in row_edges],
                        "token": uuid.uuid4().hex, "complete": False})
    except OSError as e:
        remove(path)
        raise scratch_error(e, directory) from None
    return path


def _array(group, name: str, values: np.ndarray, filters=None):
    """A one-chunk uncompressed array holding `values`."""
    a = group.create_array(name, shape=values.shape,
                           chunks=tuple(max(n, 1) for n in values.shape), dtype=values.dtype,
                           compressors=None, filters=filters, fill_value=0, overwrite=True)
    if values.size:
        a[...] = values
    return a


def write_block(path, b: int, block) -> np.ndarray | None:
    """Store block `b` (a CSR/CSC matrix or a dense array of its cells) gene-major; returns its
    stored values per gene (None for dense values)."""
    import zarr

    path = pathlib.Path(path)
    blocks = zarr.open_group(str(path / "X" / "blocks"), mode="r+", zarr_format=3)
    g = blocks.require_group(str(b))
    if sp.issparse(block):
        csc = block.tocsc() if block.format != "csc" else block
        if not csc.has_sorted_indices:
            csc = csc.sorted_indices()
        _array(g, "data", np.ascontiguousarray(csc.data, dtype=csc.data.dtype.newbyteorder("<")))
        _array(g, "indices", csc.indices.astype(_INDEX, copy=False))
        _array(g, "indptr", csc.indptr.astype(_POINTER, copy=False))
        g.attrs.update({"encoding-type": "csc_matrix", "encoding-version": "0.1.0",
                        "shape": [int(n) for n in csc.shape]})
        return np.diff(csc.indptr).astype(np.int64)
    values = np.asarray(block)
    values = values.astype(values.dtype.newbyteorder("<"), copy=False)
    a = _array(blocks, str(b), values, filters=[zarr.codecs.TransposeCodec(order=(1, 0))])
    a.attrs.update({"encoding-type": "array", "encoding-version": "0.2.0"})
    return None


def finish(path, gene_nnz: np.ndarray | None) -> None:
    """Mark the store complete: every block is written."""
    import zarr

    x = zarr.open_group(str(pathlib.Path(path) / "X"), mode="r+", zarr_format=3)
    if gene_nnz is not None:
        _array(x, "gene_nnz", np.asarray(gene_nnz, dtype=_POINTER))
    x.attrs["complete"] = True


def remove(path) -> None:
    shutil.rmtree(path, ignore_errors=True)


def keep(path, target) -> None:
    """Move the finished store to `target` (which must not exist)."""
    os.replace(path, target)


# -- reading ----------------------------------------------------------------------------------

def is_transposed(elem) -> bool:
    enc = elem.attrs.get("encoding-type", "")
    return (enc.decode() if isinstance(enc, bytes) else str(enc)) == ENCODING


@functools.lru_cache(maxsize=64)
def _layout(path: str, token: str):
    """The store's blocks: (cells of each block, how to read each of its arrays), per process
    and store."""
    import zarr

    x = zarr.open_group(os.path.join(path, "X"), mode="r")
    attrs = dict(x.attrs)
    edges = attrs["row_edges"]
    names = ("data", "indices", "indptr") if attrs["sparse"] else ("",)
    blocks = []
    for b in range(len(edges) - 1):
        blocks.append({n: _reader(x, f"blocks/{b}/{n}".rstrip("/")) for n in names})
    return attrs, blocks


def _reader(group, name: str):
    """(chunk file, dtype, transposed) where the array is one uncompressed chunk that can be read
    as bytes, else the zarr array itself."""
    a = group[name]
    meta = json.loads((pathlib.Path(group.store.root) / group.path / name / "zarr.json")
                      .read_text())
    codecs = [c["name"] for c in meta.get("codecs", [])]
    ends = [c.get("configuration", {}).get("endian", "little") for c in meta["codecs"]
            if c["name"] == "bytes"]
    one_chunk = meta["chunk_grid"]["configuration"]["chunk_shape"] == \
        [max(n, 1) for n in meta["shape"]]
    key = meta.get("chunk_key_encoding", {})
    default_key = key.get("name") == "default" and \
        key.get("configuration", {}).get("separator", "/") == "/"
    transpose = codecs == ["transpose", "bytes"] and \
        meta["codecs"][0]["configuration"]["order"] == [1, 0]
    if one_chunk and default_key and ends == ["little"] and (codecs == ["bytes"] or transpose):
        chunk = pathlib.Path(group.store.root) / group.path / name / "c" / \
            "/".join("0" * len(meta["shape"]))
        return str(chunk), np.dtype(a.dtype).newbyteorder("<"), tuple(a.shape), transpose
    return a


def _read(reader, start: int, stop: int) -> np.ndarray:
    """Elements [start, stop) of a 1-d array; for a dense block, its rows of genes [start, stop)
    in column order: an array of (genes, cells)."""
    if not isinstance(reader, tuple):
        if reader.ndim == 2:
            return np.ascontiguousarray(reader[:, start:stop].T)
        return np.asarray(reader[start:stop])
    chunk, dtype, shape, transpose = reader
    per = shape[0] if transpose else 1
    count = (stop - start) * per
    if count <= 0 or not os.path.exists(chunk):
        out = np.zeros(count, dtype)
    else:
        out = np.fromfile(chunk, dtype=dtype, count=count, offset=start * per * dtype.itemsize)
        if out.size != count:
            raise OSError(f"{chunk} is shorter than its array says: the transposed matrix is "
                          "damaged")
    return out.reshape(stop - start, shape[0]) if transpose else out


@functools.lru_cache(maxsize=4)
def _pointers(path: str, token: str) -> np.ndarray | None:
    """Every block's column pointers, (blocks, genes + 1), held per process where they are
    small, which spares each chunk a read per block."""
    attrs, blocks = _layout(path, token)
    n_blocks, n_genes = len(blocks), attrs["shape"][1]
    if n_blocks * (n_genes + 1) * _POINTER.itemsize > _POINTERS_HELD:
        return None
    return np.stack([_read(block["indptr"], 0, n_genes + 1) for block in blocks])


def _read_into(reader, start: int, parts: list) -> None:
    """Fill `parts` (1-d arrays, in order) with the elements of a 1-d array from `start` on:
    straight from the chunk file into them, in one call per block of parts."""
    total = sum(p.size for p in parts)
    if isinstance(reader, tuple) and hasattr(os, "preadv") and \
            all(p.dtype == reader[1] for p in parts):
        chunk, dtype = reader[0], reader[1]
        try:
            fd = os.open(chunk, os.O_RDONLY)
        except FileNotFoundError:   # zarr writes no chunk that holds only the fill value
            for p in parts:
                p[...] = 0
            return
        try:
            offset = start * dtype.itemsize
            for k in range(0, len(parts), _IOV_MAX):
                views = [memoryview(p).cast("B") for p in parts[k:k + _IOV_MAX] if p.size]
                want = sum(v.nbytes for v in views)
                if os.preadv(fd, views, offset) != want:
                    raise OSError(f"{chunk} is shorter than its array says: the transposed "
                                  "matrix is damaged")
                offset += want
        finally:
            os.close(fd)
        return
    values, at = _read(reader, start, start + total), 0
    for p in parts:
        p[...] = values[at:at + p.size]
        at += p.size


def open_store(path) -> dict:
    """The attributes of a complete transposed store's matrix; ValueError if it is not one."""
    import zarr

    try:
        x = zarr.open_group(os.path.join(str(path), "X"), mode="r")
    except Exception as e:
        raise ValueError(f"{path} holds no transposed matrix ({e})") from None
    if not is_transposed(x):
        raise ValueError(f"{path} holds no transposed matrix")
    attrs = dict(x.attrs)
    if not attrs.get("complete"):
        raise ValueError(f"{path}: the transposed matrix was not written to the end (an "
                         "interrupted run?): remove it and run on the original store")
    return attrs


def read_columns(path, lb: int, ub: int, token: str | None = None):
    """Genes [lb, ub) over all cells: a CSC matrix, or a dense array in column order."""
    path = os.path.abspath(str(path))
    if token is None:
        token = open_store(path)["token"]
    attrs, blocks = _layout(path, token)
    n_cells = attrs["shape"][0]
    edges = attrs["row_edges"]
    dtype = np.dtype(attrs["dtype"])
    width = ub - lb
    if not attrs["sparse"]:
        out = np.empty((width, n_cells), dtype)
        for b, block in enumerate(blocks):
            out[:, edges[b]:edges[b + 1]] = _read(block[""], lb, ub)
        return out.T
    # Each block's part of a gene lands after the parts of the blocks above it.
    every = _pointers(path, token)
    ptrs = every[:, lb:ub + 1] if every is not None else \
        np.stack([_read(block["indptr"], lb, ub + 1) for block in blocks])
    counts = np.diff(ptrs, axis=1)
    indptr = np.zeros(width + 1, np.int64)
    np.cumsum(counts.sum(axis=0), out=indptr[1:])
    starts = indptr[:-1] + np.cumsum(counts, axis=0) - counts
    data = np.empty(int(indptr[-1]), dtype)
    indices = np.empty(data.size, np.int32 if n_cells < 2**31 else np.int64)
    # A block's part of the chunk is one range of its arrays, read straight into the places of
    # its genes' parts; its rows then move by the block's first cell.
    wide = indices.dtype != _INDEX
    rows = np.empty(data.size, _INDEX) if wide else indices
    for b, block in enumerate(blocks):
        s, e = int(ptrs[b, 0]), int(ptrs[b, -1])
        if e > s:
            ends = starts[b] + counts[b]
            _read_into(block["data"], s, [data[a:z] for a, z in zip(starts[b], ends)])
            _read_into(block["indices"], s, [rows[a:z] for a, z in zip(starts[b], ends)])
    shift = np.repeat(np.asarray(edges[:-1], indices.dtype)[:, None], width, axis=1)
    np.add(rows, np.repeat(shift.T.ravel(), counts.T.ravel()), out=indices, casting="unsafe")
    return sp.csc_matrix((data, indices, indptr), shape=(n_cells, width))


def _read_block(path: str, token: str, block_info=None):
    lb, ub = block_info[None]["array-location"][1]
    return read_columns(path, lb, ub, token)


def column_edges(gene_bytes: np.ndarray, block_bytes: int) -> list[int]:
    """Cuts of the genes into runs of about `block_bytes` stored bytes each."""
    total = np.concatenate([[0], np.cumsum(gene_bytes, dtype=np.float64)])
    n = gene_bytes.size
    k = max(1, min(n, int(np.ceil(total[-1] / max(block_bytes, 1)))))
    edges = np.searchsorted(total, np.linspace(0, total[-1], k + 1)[1:-1])
    return sorted({0, n, *(int(e) for e in edges if 0 < e < n)})


def lazy(path, column_edges_: list[int] | None = None, block_bytes: int = 32 * 2**20):
    """The store's matrix as a Dask array of one block of all cells per gene range:
    `column_edges_` (default: ranges of about `block_bytes` stored bytes)."""
    import dask.array as da

    path = os.path.abspath(str(path))
    attrs = open_store(path)
    n_cells, n_genes = attrs["shape"]
    dtype = np.dtype(attrs["dtype"])
    if column_edges_ is None:
        column_edges_ = column_edges(gene_bytes(path, attrs), block_bytes) if n_genes else [0]
    widths = tuple(int(b - a) for a, b in zip(column_edges_[:-1], column_edges_[1:]))
    meta = sp.csc_matrix((0, 0), dtype=dtype) if attrs["sparse"] else np.empty((0, 0), dtype)
    return da.map_blocks(_read_block, path, attrs["token"], chunks=((n_cells,), widths or (0,)),
                         dtype=dtype, meta=meta,
                         name=f"norq-transposed-{attrs['token']}-{uuid.uuid4().hex[:8]}")


def gene_bytes(path, attrs: dict | None = None) -> np.ndarray:
    """Stored bytes per gene: its values and row numbers (sparse), or one value per cell."""
    attrs = attrs or open_store(path)
    n_cells, n_genes = attrs["shape"]
    itemsize = np.dtype(attrs["dtype"]).itemsize
    if not attrs["sparse"]:
        return np.full(n_genes, n_cells * itemsize, dtype=np.float64)
    import zarr

    nnz = np.asarray(zarr.open_group(os.path.join(str(path), "X"), mode="r")["gene_nnz"][:])
    return nnz * (itemsize + _INDEX.itemsize)


def stored_bytes(elem) -> int:
    """Bytes the matrix of a transposed store's X would take in memory."""
    attrs = dict(elem.attrs)
    n_cells, n_genes = attrs["shape"]
    itemsize = np.dtype(attrs["dtype"]).itemsize
    if not attrs.get("sparse"):
        return n_cells * n_genes * itemsize
    nnz = int(np.asarray(elem["gene_nnz"][:]).sum()) if "gene_nnz" in elem else 0
    return nnz * (itemsize + _INDEX.itemsize) + (n_genes + 1) * _POINTER.itemsize
