"""Files the command writes: checked before the run starts, then written whole or not at all.

A file is written under a temporary name in its own directory and renamed over the target when
complete, so that an interrupted or failed write never leaves a partial file under the final
name, nor destroys what was there before.
"""
from __future__ import annotations

import contextlib
import os
import pathlib
import tempfile

# Compression pandas applies to a CSV by its last suffix, and the module it needs.
_COMPRESSION = {".gz": ("gzip", None), ".bz2": ("bz2", None), ".xz": ("xz", None),
                ".zst": ("zstd", "zstandard")}


class OutputError(ValueError):
    """An output that cannot be written, found before any work is done."""


def _temporary(path: pathlib.Path) -> str:
    # The target's own suffix last, for writers that go by it (anndata's for .h5ad).
    fd, tmp = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".part" + "".join(path.suffixes),
                               dir=path.parent)
    os.close(fd)
    return tmp


def check_writable(path: pathlib.Path, what: str = "output") -> None:
    """Raise OutputError unless a file can be created beside `path` and renamed to it."""
    directory = path.parent
    if not directory.exists():
        raise OutputError(f"{what} {path}: the directory {directory} does not exist")
    if not directory.is_dir():
        raise OutputError(f"{what} {path}: {directory} is not a directory")
    if path.is_dir():
        raise OutputError(f"{what} {path} is a directory: give a file name")
    try:
        os.unlink(_temporary(path))
    except OSError as e:
        raise OutputError(f"{what} {path}: cannot write in {directory} "
                          f"({e.strerror or e})") from None


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def write_atomically(path: pathlib.Path, write) -> None:
    """Call ``write(temporary_path)``, then rename the finished file to `path`; on any failure
    or interruption the temporary file is removed and `path` is left as it was."""
    tmp = _temporary(path)
    try:
        write(tmp)
        # mkstemp creates the file readable by its owner alone; give it the usual mode.
        os.chmod(tmp, 0o666 & ~_umask())
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


def table_writer(path: pathlib.Path):
    """``write(df, file)`` for the format `path`'s suffix names: CSV or TSV (optionally
    compressed) or Parquet. Raises OutputError for an unknown format or a missing module."""
    suffixes = [s.lower() for s in path.suffixes]
    compression = None
    if suffixes and suffixes[-1] in _COMPRESSION:
        compression, module = _COMPRESSION[suffixes.pop()]
        if module is not None:
            _need(module, f"writing {path.name}", f"pip install {module} (or write .gz)")
    kind = suffixes[-1] if suffixes else ""
    if kind in (".csv", ".tsv"):
        sep = "\t" if kind == ".tsv" else ","
        return lambda df, f: df.to_csv(f, index=False, sep=sep, compression=compression)
    if kind in (".parquet", ".pq") and compression is None:
        _need("pyarrow", "writing Parquet", "pip install pyarrow (or write .csv)")
        return lambda df, f: df.to_parquet(f, index=False)
    raise OutputError(f"cannot tell the output format from {path.name!r}: use a .csv, .tsv "
                      "(either optionally .gz, .bz2, .xz or .zst) or .parquet suffix")


def _need(module: str, what: str, how: str) -> None:
    try:
        __import__(module)
    except ImportError:
        raise OutputError(f"{what} needs {module}: {how}") from None
