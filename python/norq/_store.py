"""AnnData stores on disk, h5ad files and zarr directories: read whole, or lazily as Dask arrays.

A lazy read loads what norq needs in memory (``obs``, ``var``, ``raw.var``) and turns every
matrix (``X``, the layers, ``raw.X``) into a Dask array that reads blocks of the store when a task
needs them. Sizing needs only the store's metadata, so it works without Dask.
"""
from __future__ import annotations

import contextlib
import math
import pathlib
import warnings

import numpy as np

from norq import _transpose

# Stored bytes per block of a lazily read matrix: big enough to keep the tasks' overhead small,
# small enough that a worker thread reads a block next to its gene chunk's working set.
BLOCK_BYTES = 32 * 2**20


def is_zarr(path: pathlib.Path) -> bool:
    return path.is_dir()


@contextlib.contextmanager
def open_root(path: pathlib.Path):
    """The root group of an h5ad file (h5py) or a zarr store, open for reading."""
    if is_zarr(path):
        import zarr

        yield zarr.open_group(str(path), mode="r")
        return
    import h5py

    with h5py.File(path, "r") as f:
        yield f


def matrix_name(root, layer: str | None, use_raw: bool | None) -> str | None:
    """The element a run would test, chosen as :func:`norq.rank_genes_groups` chooses it."""
    if layer is not None:
        name = f"layers/{layer}"
    elif use_raw is not False and "raw" in root and "X" in root["raw"]:
        name = "raw/X"
    else:
        name = "X"
    return name if name in root else None


def _encoding(elem) -> str:
    enc = elem.attrs.get("encoding-type", "array")
    return enc.decode() if isinstance(enc, bytes) else str(enc)


def _shape(elem) -> tuple[int, int]:
    if _encoding(elem) in ("csr_matrix", "csc_matrix", _transpose.ENCODING):
        return tuple(int(n) for n in elem.attrs["shape"])
    return tuple(int(n) for n in elem.shape)


def stored_bytes(elem) -> int:
    """Bytes the matrix would take in memory."""
    if _encoding(elem) == _transpose.ENCODING:
        return _transpose.stored_bytes(elem)
    if _encoding(elem) in ("csr_matrix", "csc_matrix"):
        return sum(int(np.prod(elem[k].shape)) * elem[k].dtype.itemsize
                   for k in ("data", "indices", "indptr"))
    return int(np.prod(elem.shape)) * elem.dtype.itemsize


def matrix_bytes(path: pathlib.Path, layer: str | None, use_raw: bool | None) -> int:
    """In-memory size of the matrix a run over the store would test (0 when it has none)."""
    with open_root(path) as root:
        name = matrix_name(root, layer, use_raw)
        return stored_bytes(root[name]) if name is not None else 0


def available_memory() -> int:
    """Memory this process can still allocate, in bytes: the machine's, within its cgroup's
    limit and its address-space limit."""
    from norq._machine import available_memory as left

    return left()


def block_shape(elem) -> tuple[int, int]:
    """Dask chunks for a lazily read matrix: whole rows of a CSR matrix, whole columns of a CSC
    matrix, and for dense storage whole on-disk chunks stacked along the cells."""
    enc = _encoding(elem)
    n_rows, n_cols = _shape(elem)
    size = max(stored_bytes(elem), 1)
    if enc == "csr_matrix":
        return max(1, min(n_rows, math.ceil(BLOCK_BYTES * n_rows / size))), -1
    if enc == "csc_matrix":
        return -1, max(1, min(n_cols, math.ceil(BLOCK_BYTES * n_cols / size)))
    disk = getattr(elem, "chunks", None)
    cols = n_cols if not disk else min(n_cols, int(disk[1]))
    row_bytes = max(cols * elem.dtype.itemsize, 1)
    rows = max(1, BLOCK_BYTES // row_bytes)
    if disk:
        rows = max(int(disk[0]), rows // int(disk[0]) * int(disk[0]))
    return min(rows, max(n_rows, 1)), cols


def read(path: pathlib.Path, *, lazy: bool):
    """The AnnData of an h5ad file or zarr store; with `lazy`, its matrices are Dask arrays."""
    import anndata

    if is_transposed(path):
        return _read_transposed(path, lazy)
    if not lazy:
        return anndata.read_zarr(path) if is_zarr(path) else anndata.read_h5ad(path)
    import norq._dask  # noqa: F401  (the ImportError that says how to install Dask)
    from anndata.experimental import read_elem_lazy

    try:
        from anndata.io import read_elem
    except ImportError:  # anndata < 0.11
        from anndata.experimental import read_elem

    # Absolute paths: workers of a cluster open the store themselves.
    path = path.resolve()

    def lazy_matrix(elem):
        return read_elem_lazy(elem, chunks=block_shape(elem))

    with open_root(path) as root:
        obs, var = read_elem(root["obs"]), read_elem(root["var"])
        layers = {}
        if "layers" in root:
            layers = {k: lazy_matrix(root["layers"][k]) for k in root["layers"].keys()}
        x = lazy_matrix(root["X"]) if "X" in root else None
        adata = anndata.AnnData(X=x, obs=obs, var=var, layers=layers)
        if "raw" in root and "X" in root["raw"]:
            adata.raw = anndata.AnnData(X=lazy_matrix(root["raw"]["X"]),
                                        var=read_elem(root["raw"]["var"]), obs=obs)
    return adata


# -- gene-major copies (norq run --keep-transposed) -------------------------------------------

def is_transposed(path: pathlib.Path) -> bool:
    """Whether `path` is the gene-major copy a run kept."""
    if not is_zarr(path):
        return False
    with open_root(path) as root:
        return "X" in root and _transpose.is_transposed(root["X"])


def _read_transposed(path: pathlib.Path, lazy: bool):
    import anndata

    try:
        from anndata.io import read_elem
    except ImportError:  # anndata < 0.11
        from anndata.experimental import read_elem

    path = path.resolve()
    with open_root(path) as root:
        if "obs" not in root or "var" not in root:
            raise ValueError("a gene-major copy without obs and var (one not kept by norq run "
                             "--keep-transposed)")
        obs, var = read_elem(root["obs"]), read_elem(root["var"])
    if lazy:
        import norq._dask  # noqa: F401  (the ImportError that says how to install Dask)

        x = _transpose.lazy(path, block_bytes=BLOCK_BYTES)
    else:
        x = _transpose.read_columns(path, 0, var.shape[0])
    return anndata.AnnData(X=x, obs=obs, var=var)


def scratch_for(input_path: pathlib.Path, adata, directory: pathlib.Path | None, keep: bool,
                layer: str | None, use_raw: bool | None):
    """The Scratch of a run over the store at `input_path` (whose AnnData is `adata`): in
    `directory`, by default beside the store; with `keep`, the gene-major copy is kept there
    with obs and var, so that it is itself an input. ValueError for a directory that is not
    one, or a copy that is there already."""
    if directory is None:
        directory = input_path.resolve().parent
    elif not directory.is_dir():
        raise ValueError(f"--scratch {directory}: not a directory")
    if not keep:
        return _transpose.Scratch(directory)
    raw = layer is None and use_raw is not False and adata.raw is not None
    which = f".{layer}" if layer is not None else ".raw" if raw else ""
    target = directory / f"{input_path.name.rsplit('.', 1)[0]}{which}.transposed.zarr"
    if target.exists():
        raise ValueError(f"--keep-transposed: {target} exists already: pass it as INPUT to "
                         "start from it, or remove it")
    obs, var = adata.obs, adata.raw.var if raw else adata.var

    def annotate(path):
        annotate_copy(path, obs, var)

    return _transpose.Scratch(directory, keep=target, annotate=annotate)


def annotate_copy(path: pathlib.Path, obs, var) -> None:
    """Write `obs` and `var` into a gene-major copy, which makes it an input of norq run."""
    import zarr

    try:
        from anndata.io import write_elem
    except ImportError:  # anndata < 0.11
        from anndata.experimental import write_elem

    root = zarr.open_group(str(path), mode="r+")
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "zarr v3 autosharding", UserWarning)
        write_elem(root, "obs", obs)
        write_elem(root, "var", var)
    root.attrs.update({"encoding-type": "anndata", "encoding-version": "0.1.0"})
