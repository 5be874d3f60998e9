// Dense one-versus-rest test over a column chunk: one sort per gene serves every group.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "chunk_result.hpp"
#include "core/radix_sort.hpp"
#include "core/result.hpp"
#include "core/view.hpp"
#include "groups.hpp"
#include "math.hpp"
#include "ranking.hpp"
#include "stats.hpp"

namespace norq {

template <class T>
Result<ChunkResult> dense_ovr_kernel(Mat<const T> x, std::size_t chunk_lb, std::size_t chunk_ub,
                                     const GroupContainer& grpc, bool is_log1p,
                                     bool use_continuity, bool tie_correct, bool exp_post_agg,
                                     std::string alternative) {
  NORQ_TRY(chunk, chunk_and_fortranize<T>(x, chunk_lb, chunk_ub, grpc.included_cell_indices));
  const std::size_t G = grpc.n_groups(), m = chunk.cols, n = chunk.rows;
  ChunkResult out{Matrix<double>(G, m), Matrix<double>(G, m), Matrix<double>(G, m), {}};
  Matrix<double> rank_sums(G, m);
  std::vector<double> tie_sums(m, 0.0);

  // Scratch reused by every column of the call.
  radix::IndexVector order;
  radix::ArgsortScratch scratch;
  for (std::size_t j = 0; j < m; ++j) {
    const Vec<const T> column{chunk.buf.data() + j * n, n, 1};
    radix::argsort_into(column, order, scratch);
    NORQ_TRY(zero_pos,
             accumulate_rank_and_tie_sums_from_argsort<T>(column, vec_of(order),
                                                          grpc.encoded_groups,
                                                          rank_sums.view().col(j), tie_sums[j], 0));
    (void)zero_pos;
  }

  const RestConstants k(grpc.counts, static_cast<double>(n));
  const double contin = use_continuity ? 0.5 : 0.0;
  for (std::size_t g = 0; g < G; ++g) {
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t at = g * m + j;
      const double U = rank_sums.buf[at] - k.offset[g];
      out.U.buf[at] = U;
      NORQ_TRY(pz, compute_pvalue(k.n_ref[g], k.n_tgt[g], static_cast<double>(n),
                                  tie_correct ? tie_sums[j] : 0.0, U, k.mu[g], contin,
                                  alternative));
      out.P.buf[at] = pz.p;
      out.Z.buf[at] = pz.z;
    }
  }
  NORQ_TRY(fold, dense_fold_change<T>(chunk.view(), grpc, is_log1p, exp_post_agg));
  out.F = std::move(fold);
  return out;
}

}  // namespace norq
