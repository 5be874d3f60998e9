// Sparse one-versus-rest Mann-Whitney test: every group against all other included cells, per
// gene of a column chunk, with one sort of the stored values per gene and the implicit zeros
// ranked as one block derived from counts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chunk_result.hpp"
#include "core/radix_sort.hpp"
#include "core/result.hpp"
#include "core/view.hpp"
#include "groups.hpp"
#include "ranking.hpp"
#include "sparse/csc.hpp"
#include "sparse/csr.hpp"
#include "sparse/types.hpp"
#include "stats.hpp"

namespace norq {

// G x m p-values, U statistics and z-scores, row-major.
struct SparseOvrStats {
  Matrix<double> P, U, Z;
};

// Tests every group g (rows r with encoded_groups[r] == g) against all other rows of m, per
// column. Only stored entries are sorted; a column's n - nnz implicit zeros take one tied block
// of ranks placed before the first positive stored value.
template <class D, class I>
Result<SparseOvrStats> sparse_ovr_mwu_kernel(const sparse::OwnedCSCMatrix<D, I>& m,
                                             const GroupContainer& grpc, bool use_continuity,
                                             bool tie_correct, std::string alternative) {
  namespace sd = sparse::detail;
  const std::size_t n = m.shape.n_rows, n_cols = m.shape.n_cols, G = grpc.n_groups();
  const Vec<const D> data = vec_of(m.data);
  const Vec<const I> indices = vec_of(m.indices), indptr = vec_of(m.indptr);
  const std::size_t nnz = std::min(data.len, indices.len);

  // Zero counts saturate: a matrix with duplicate entries may store more entries than rows.
  std::vector<std::size_t> zeros(n_cols);
  std::size_t longest = 0;
  for (std::size_t j = 0; j < n_cols; ++j) {
    const auto [s, e] = sd::line_range(indptr, j, nnz);
    const std::size_t len = e - s;
    zeros[j] = len < n ? n - len : 0;
    longest = std::max(longest, len);
  }

  const double nd = static_cast<double>(n);
  const RestConstants k(grpc.counts, nd);
  const double contin = use_continuity ? 0.5 : 0.0;

  SparseOvrStats out{Matrix<double>(G, n_cols), Matrix<double>(G, n_cols),
                     Matrix<double>(G, n_cols)};
  // Per-column working data, sized once for the longest column and reused.
  std::vector<double> rank_sums(G);
  std::vector<std::size_t> stored_per_group(G);
  std::vector<std::size_t> codes(longest);
  radix::IndexVector order;
  order.reserve(longest);
  radix::ArgsortScratch scratch;
  const Vec<const std::size_t> groups = grpc.encoded_groups;

  for (std::size_t j = 0; j < n_cols; ++j) {
    // indptr[j, j + 1] were checked above.
    const auto s = static_cast<std::size_t>(indptr[j]), e = static_cast<std::size_t>(indptr[j + 1]);
    const std::size_t len = e - s;
    const Vec<const D> values = data.slice(s, e);
    radix::argsort_into(values, order, scratch);

    std::size_t max_code = 0;
    for (std::size_t i = 0; i < len; ++i) {
      const std::size_t code = groups[sd::index_below(indices[s + i], groups.len)];
      codes[i] = code;
      max_code = std::max(max_code, code);
    }
    const Vec<const std::size_t> code_view{codes.data(), len, 1};
    const Vec<const std::size_t> order_view = vec_of(std::as_const(order));

    std::fill(rank_sums.begin(), rank_sums.end(), 0.0);
    double tie_sum = 0.0;
    const std::size_t z = zeros[j];
    NORQ_TRY(p0, accumulate_rank_and_tie_sums_from_argsort<D>(values, order_view, code_view,
                                                              vec_of(rank_sums), tie_sum, z));

    // The ranking above rejects codes >= G; this guards the unchecked counting below.
    check(len == 0 || max_code < G, kIndexBelowDim);
    std::fill(stored_per_group.begin(), stored_per_group.end(), std::size_t{0});
    for (std::size_t i = 0; i < len; ++i) ++stored_per_group[codes[i]];

    if (z > 0) {
      // Ranks p0 + 1 .. p0 + z, average p0 + (z + 1) / 2; twice the average is formed as an
      // exact integer and rounded once, so no step can wrap.
      const double doubled_mid =
          static_cast<double>(static_cast<radix::u128>(p0) * 2 + static_cast<radix::u128>(z) + 1);
      for (std::size_t g = 0; g < G; ++g) {
        // Stays a double: inconsistent counts give a negative share, never a wrapped one.
        const double zeros_in_group = k.n_tgt[g] - static_cast<double>(stored_per_group[g]);
        rank_sums[g] += zeros_in_group * doubled_mid * 0.5;
      }
      // Formed as a dense run's tie term is, so a zero block and a run of zeros agree bit for bit.
      tie_sum += norq::detail::tie_term_walk(z);
    }

    const double tie_used = tie_correct ? tie_sum : 0.0;
    for (std::size_t g = 0; g < G; ++g) {
      const double U = rank_sums[g] - k.offset[g];
      out.U.buf[g * n_cols + j] = U;
      NORQ_TRY(pv, compute_pvalue(k.n_ref[g], k.n_tgt[g], nd, tie_used, U, k.mu[g], contin,
                                  alternative));
      out.P.buf[g * n_cols + j] = pv.p;
      out.Z.buf[g * n_cols + j] = pv.z;
    }
  }
  return out;
}

namespace sparse::detail {

// Statistics and fold changes of a chunk whose rows are the included cells.
template <class D, class I>
Result<ChunkResult> ovr_on_chunk(const OwnedCSCMatrix<D, I>& chunk, const GroupContainer& grpc,
                                 bool is_log1p, bool use_continuity, bool tie_correct,
                                 bool exp_post_agg, std::string alternative) {
  NORQ_TRY(stats, sparse_ovr_mwu_kernel(chunk, grpc, use_continuity, tie_correct,
                                        std::move(alternative)));
  NORQ_TRY(F, csc_fold_change(chunk, grpc, is_log1p, exp_post_agg));
  return ChunkResult{std::move(stats.P), std::move(stats.U), std::move(stats.Z), std::move(F)};
}

}  // namespace sparse::detail

// One-versus-rest over columns [chunk_lb, chunk_ub) of a CSC matrix: the chunk is transposed
// once, then the included cells are selected from it.
template <class D, class I>
Result<ChunkResult> csc_ovr_mwu_kernel_over_contiguous_col_chunk(
    const sparse::CSCMatrix<D, I>& x, std::size_t chunk_lb, std::size_t chunk_ub,
    const GroupContainer& grpc, bool is_log1p, bool use_continuity, bool tie_correct,
    bool exp_post_agg, std::string alternative) {
  NORQ_CHECK(sparse::detail::check_chunk_bounds(chunk_lb, chunk_ub));
  sparse::OwnedCSCMatrix<D, I> chunk;
  {
    // The transposed chunk is dropped as soon as the cells are selected.
    NORQ_TRY(csr, sparse::contig_cols_into_csr(x, chunk_lb, chunk_ub));
    NORQ_TRY(selected, sparse::index_rows_into_csc(csr, grpc.included_cell_indices));
    chunk = std::move(selected);
  }
  return sparse::detail::ovr_on_chunk(chunk, grpc, is_log1p, use_continuity, tie_correct,
                                      exp_post_agg, std::move(alternative));
}

// One-versus-rest over columns [chunk_lb, chunk_ub) of a CSR matrix: rows and columns are cut
// in one pass.
template <class D, class I>
Result<ChunkResult> csr_ovr_mwu_kernel_over_contiguous_col_chunk(
    const sparse::CSRMatrix<D, I>& x, std::size_t chunk_lb, std::size_t chunk_ub,
    const GroupContainer& grpc, bool is_log1p, bool use_continuity, bool tie_correct,
    bool exp_post_agg, std::string alternative) {
  NORQ_CHECK(sparse::detail::check_chunk_bounds(chunk_lb, chunk_ub));
  NORQ_TRY(chunk, sparse::index_rows_contig_cols_into_csc(x, chunk_lb, chunk_ub,
                                                          grpc.included_cell_indices));
  return sparse::detail::ovr_on_chunk(chunk, grpc, is_log1p, use_continuity, tie_correct,
                                      exp_post_agg, std::move(alternative));
}

}  // namespace norq
