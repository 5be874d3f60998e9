# Type stubs for the compiled module.
from typing import Protocol, TypeAlias

import numpy as np
import numpy.typing as npt

__all__ = [
    "sort_along_axis_0_inplace_norq",
    "rank_sum_and_ties_norq",
    "argsort_norq",
    "compute_pvalue_norq",
    "chunk_and_fortranize_norq",
    "add_at_vec_norq",
    "dense_fold_change_norq",
    "fold_change_from_summed_expr_norq",
    "searchsorted_left_norq",
    "dense_ovo_over_contiguous_col_chunk_norq",
    "dense_ovo_kernel_norq",
    "dense_ovr_over_contiguous_col_chunk_norq",
    "csc_ovo_mwu_kernel_over_contiguous_col_chunk_norq",
    "csr_ovo_mwu_kernel_over_contiguous_col_chunk_norq",
    "csc_ovr_mwu_kernel_over_contiguous_col_chunk_norq",
    "csr_ovr_mwu_kernel_over_contiguous_col_chunk_norq",
    "erfc_norq",
]

_Values: TypeAlias = npt.NDArray[np.float32] | npt.NDArray[np.float64]
_Indices: TypeAlias = npt.NDArray[np.int32] | npt.NDArray[np.int64]
_Cells: TypeAlias = npt.NDArray[np.uintp]
_Matrix: TypeAlias = npt.NDArray[np.float64]
# (P, U, Z, F): p-values, U statistics, z-scores and fold changes, each (groups, genes in chunk).
_ChunkResult: TypeAlias = tuple[_Matrix, _Matrix, _Matrix, _Matrix]

class _GroupContainer(Protocol):
    """The groups of a test, read by attribute (a named tuple, for instance)."""

    @property
    def n_selected_groups(self) -> int: ...
    @property
    def encoded_groups(self) -> _Cells: ...
    @property
    def counts(self) -> _Cells: ...
    @property
    def indices(self) -> _Cells: ...
    @property
    def included_cell_indices(self) -> _Cells: ...
    @property
    def indptr(self) -> _Cells: ...
    @property
    def encoded_ref_group(self) -> int: ...

class _SparseMatrix(Protocol):
    """A SciPy-style CSR or CSC matrix, read by attribute."""

    @property
    def data(self) -> _Values: ...
    @property
    def indices(self) -> _Indices: ...
    @property
    def indptr(self) -> _Indices: ...
    @property
    def shape(self) -> tuple[int, int]: ...

def sort_along_axis_0_inplace_norq(x: npt.NDArray[np.float32]) -> None: ...
def rank_sum_and_ties_norq(
    controls: npt.NDArray[np.float32], target: npt.NDArray[np.float32]
) -> tuple[float, float]: ...
def argsort_norq(x: npt.NDArray[np.float32]) -> npt.NDArray[np.uintp]: ...
def compute_pvalue_norq(
    n_ref: int, n_tgt: int, n: int, tie_sum: float, U: float, mu: float, contin_corr: float,
    alternative: str,
) -> tuple[float, float]: ...
def chunk_and_fortranize_norq(
    x: npt.NDArray[np.float32], chunk_lb: int, chunk_ub: int, indices: _Cells | None
) -> npt.NDArray[np.float32]: ...
def add_at_vec_norq(
    x: npt.NDArray[np.float32], y: npt.NDArray[np.float32], indices: _Cells
) -> None: ...
def dense_fold_change_norq(
    x: _Matrix, grpc: _GroupContainer, is_log1p: bool, exp_post_agg: bool
) -> _Matrix: ...
def fold_change_from_summed_expr_norq(
    summed_x: _Matrix, grpc: _GroupContainer, exp_post_agg: bool
) -> _Matrix: ...
def searchsorted_left_norq(sorted_array: npt.NDArray[np.int32], value: int) -> int: ...
def dense_ovo_kernel_norq(
    sorted_controls: npt.NDArray[np.float32], sorted_tgt: npt.NDArray[np.float32],
    use_continuity: bool, tie_correct: bool, alternative: str,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]: ...
def dense_ovo_over_contiguous_col_chunk_norq(
    x: _Values, chunk_lb: int, chunk_ub: int, grpc: _GroupContainer, is_log1p: bool,
    use_continuity: bool, tie_correct: bool, exp_post_agg: bool, alternative: str,
) -> _ChunkResult: ...
def dense_ovr_over_contiguous_col_chunk_norq(
    x: _Values, chunk_lb: int, chunk_ub: int, grpc: _GroupContainer, is_log1p: bool,
    use_continuity: bool, tie_correct: bool, exp_post_agg: bool, alternative: str,
) -> _ChunkResult: ...
def csc_ovo_mwu_kernel_over_contiguous_col_chunk_norq(
    x: _SparseMatrix, chunk_lb: int, chunk_ub: int, grpc: _GroupContainer, is_log1p: bool,
    use_continuity: bool, tie_correct: bool, exp_post_agg: bool, alternative: str,
) -> _ChunkResult: ...
def csr_ovo_mwu_kernel_over_contiguous_col_chunk_norq(
    x: _SparseMatrix, chunk_lb: int, chunk_ub: int, grpc: _GroupContainer, is_log1p: bool,
    use_continuity: bool, tie_correct: bool, exp_post_agg: bool, alternative: str,
) -> _ChunkResult: ...
def csc_ovr_mwu_kernel_over_contiguous_col_chunk_norq(
    x: _SparseMatrix, chunk_lb: int, chunk_ub: int, grpc: _GroupContainer, is_log1p: bool,
    use_continuity: bool, tie_correct: bool, exp_post_agg: bool, alternative: str,
) -> _ChunkResult: ...
def csr_ovr_mwu_kernel_over_contiguous_col_chunk_norq(
    x: _SparseMatrix, chunk_lb: int, chunk_ub: int, grpc: _GroupContainer, is_log1p: bool,
    use_continuity: bool, tie_correct: bool, exp_post_agg: bool, alternative: str,
) -> _ChunkResult: ...
def erfc_norq(x: float) -> float: ...
