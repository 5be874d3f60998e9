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

import pandas as pd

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
        return lambda df, f: write_csv(df, f, sep, compression)
    if kind in (".parquet", ".pq") and compression is None:
        _need("pyarrow", "writing Parquet", "pip install pyarrow (or write .csv)")
        return write_parquet
    raise OutputError(f"cannot tell the output format from {path.name!r}: use a .csv, .tsv "
                      "(either optionally .gz, .bz2, .xz or .zst) or .parquet suffix")


def _arrow_table(df):
    """The frame as a pyarrow Table without copying its numbers: categoricals as dictionary
    arrays, which hold each group's and gene's name once."""
    import pyarrow as pa

    columns = []
    for name in df.columns:
        col = df[name]
        if isinstance(col.dtype, pd.CategoricalDtype):
            codes = pa.array(col.cat.codes.to_numpy())
            arr = pa.DictionaryArray.from_arrays(codes, pa.array(
                col.cat.categories.astype(str).to_numpy(dtype=object), type=pa.string()))
        else:
            arr = pa.array(col.to_numpy())
        columns.append(arr)
    return pa.Table.from_arrays(columns, names=[str(c) for c in df.columns])


def write_parquet(df, file) -> None:
    """Parquet through pyarrow, which encodes the columns on threads of its own; `group` and
    `gene` dictionary-encoded, the numbers not (pyarrow would try a dictionary of every
    column's values first, and give up on them, at a good part of the write's time)."""
    import pyarrow.parquet as pq

    table = _arrow_table(df)
    dictionary = [str(c) for c in df.columns if isinstance(df[c].dtype, pd.CategoricalDtype)]
    pq.write_table(table, file, use_dictionary=dictionary)


def write_csv(df, file, sep: str = ",", compression: str | None = None) -> None:
    """CSV through pyarrow's writer, which formats runs of rows on threads of its own, where
    pyarrow is there; through pandas otherwise. Numbers are written so that they read back to
    the same doubles."""
    try:
        import pyarrow as pa
        import pyarrow.csv as pacsv
    except ImportError:
        df.to_csv(file, index=False, sep=sep, compression=compression)
        return
    table = _arrow_table(df)
    # The writer takes plain strings, not dictionaries.
    table = pa.Table.from_arrays(
        [c.cast(pa.string()) if pa.types.is_dictionary(c.type) else c for c in table.columns],
        names=table.column_names)
    options = pacsv.WriteOptions(delimiter=sep, quoting_style="needed")
    codec = {"gzip": "gzip", "bz2": "bz2", "zstd": "zstd"}.get(compression or "")
    if compression is not None and codec is None or (codec and not pa.Codec.is_available(codec)):
        # A compression pyarrow lacks (xz): pandas writes it.
        df.to_csv(file, index=False, sep=sep, compression=compression)
        return
    if codec:
        with pa.CompressedOutputStream(file, codec) as out:
            pacsv.write_csv(table, out, options)
    else:
        pacsv.write_csv(table, file, options)


def _need(module: str, what: str, how: str) -> None:
    try:
        __import__(module)
    except ImportError:
        raise OutputError(f"{what} needs {module}: {how}") from None
