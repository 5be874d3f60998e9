# Type stubs for the front end's compiled tallies and storage checks (private to norq).
from typing import TypeAlias

import numpy as np
import numpy.typing as npt

_Values: TypeAlias = npt.NDArray[np.float32] | npt.NDArray[np.float64]
_Indices: TypeAlias = npt.NDArray[np.int32] | npt.NDArray[np.int64]
_Codes: TypeAlias = npt.NDArray[np.uint8 | np.uint16 | np.uint32 | np.uint64]

def by_rows(
    indptr: _Indices, indices: _Indices, data: _Values | None, codes: _Codes,
    counts: npt.NDArray[np.int64] | None, sums: npt.NDArray[np.float64] | None, expm1: bool,
) -> None: ...
def by_row_spans(
    starts: _Indices, ends: _Indices, indices: _Indices, data: _Values | None, codes: _Codes,
    first: int, counts: npt.NDArray[np.int64] | None, sums: npt.NDArray[np.float64] | None,
    expm1: bool, scale: float,
) -> None: ...
def split_rows(
    indptr: _Indices, indices: _Indices, bounds: npt.NDArray[np.int64], out: _Indices, row0: int,
) -> None: ...
def by_columns(
    indptr: _Indices, indices: _Indices, data: _Values | None, codes: _Codes,
    counts: npt.NDArray[np.int64] | None, sums: npt.NDArray[np.float64] | None, expm1: bool,
) -> None: ...
def argsort_rows(
    keys: npt.NDArray[np.float64], how: int, out: npt.NDArray[np.int64],
) -> None: ...
def bh_rows(p: npt.NDArray[np.float64], out: npt.NDArray[np.float64]) -> None: ...
def frame_rows(
    a: int, b: int, flat: npt.NDArray[np.int64], group_of_row: npt.NDArray[np.int32],
    U: npt.NDArray[np.float64], z: npt.NDArray[np.float64], p: npt.NDArray[np.float64],
    p_adj: npt.NDArray[np.float64], lfc: npt.NDArray[np.float64],
    n_group: npt.NDArray[np.float64], n_other: npt.NDArray[np.float64],
    counts: npt.NDArray[np.int64] | None, tested: npt.NDArray[np.int64] | None,
    ref_code: int, ref_cells: float, all_counts: npt.NDArray[np.int64] | None,
    block: npt.NDArray[np.float64], genes: _Indices,
) -> None: ...
def uns_rows(
    g0: int, g1: int, order: npt.NDArray[np.int64] | None, k: int, z: npt.NDArray[np.float64],
    p: npt.NDArray[np.float64], p_adj: npt.NDArray[np.float64], lfc: npt.NDArray[np.float64],
    scores: npt.NDArray[np.float32], pvals: npt.NDArray[np.float64],
    pvals_adj: npt.NDArray[np.float64], lfcs: npt.NDArray[np.float32],
) -> None: ...
def names_record(
    dtype: np.dtype[np.void], order: npt.NDArray[np.int64], k: int,
    genes: npt.NDArray[np.object_],
) -> npt.NDArray[np.void]: ...
def dense_counts(
    x: _Values, codes: _Codes, counts: npt.NDArray[np.int64] | None, look: bool,
) -> int: ...
def check_lines(indptr: _Indices, indices: _Indices, n_minor: int) -> tuple[bool, bool]: ...
def value_flags(data: _Values) -> int: ...
def simd_level() -> str: ...
def simd_route() -> dict[str, str | int | None]: ...
def simd_route_for(
    vendor: str, family: int, model: int, supported: str, asked: str | None = None,
) -> tuple[str, str]: ...
