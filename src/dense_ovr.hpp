// Dense one-versus-rest test over a column chunk: one sort per gene serves every group.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "chunk_result.hpp"
#include "core/radix_sort.hpp"
#include "core/result.hpp"
#include "core/simd_words.hpp"
#include "core/view.hpp"
#include "core/word_sort.hpp"
#include "groups.hpp"
#include "math.hpp"
#include "ovr_walk.hpp"
#include "ranking.hpp"
#include "stats.hpp"

namespace norq {

namespace detail {

// One-versus-rest ranking of dense columns that are mostly exact zeros: the zeros are counted per
// group and ranked as one run, and only the other values are sorted, as words that carry each
// value's sort key above its group code, so the walk reads them in order. The per-group sums of
// the fold change are gathered from those words before the sort. Results equal the argsort
// walk's bit for bit: every rank sum stays a multiple of 0.5 below 2^52 (n <= 2^26), so adding a
// run's rank once per cell or as count x rank gives the same double.
template <class T>
class DenseOvrColumns {
 public:
  // Whether the ranking and the fold change of the call cannot fail and stay exact this way.
  static bool applies(const GroupContainer& grpc, std::size_t n, std::size_t m) {
    if (m == 0 || n == 0 || n > (std::size_t{1} << 26) || grpc.encoded_groups.len != n)
      return false;
    std::size_t max_code = 0;
    for (std::size_t i = 0; i < n; ++i) max_code = std::max(max_code, grpc.encoded_groups[i]);
    return max_code < grpc.n_groups() && max_code <= kMaxPackedCode;
  }

  DenseOvrColumns(std::size_t n, std::size_t m, const GroupContainer& grpc, bool per_cell_expm1)
      : sums(grpc.n_groups(), m),
        n_(n),
        m_(m),
        groups_(grpc.encoded_groups),
        per_cell_expm1_(per_cell_expm1),
        zeros_(grpc.n_groups()),
        cells_(grpc.n_groups()),
        tally_(grpc.n_groups()),
        fold_column_(grpc.n_groups()) {
    for (std::size_t i = 0; i < n; ++i) ++cells_[groups_[i]];
    // applies() checked every code against the groups.
    if (grpc.n_groups() <= 256) byte_groups_.assign(groups_.ptr, groups_.ptr + n);
  }

  // Adds column j's rank sums to column j of rank_sums and its tie sum to tie_sum, and its
  // values to the fold change's sums. Returns false, with only the sums added, for a column
  // holding NaN, which the argsort walk ranks by its place in the stable order.
  bool rank(const T* column, std::size_t j, Matrix<double>& rank_sums, double& tie_sum) {
    P* a = words_a_.get(n_);
    bool has_nan = false;
    // Nothing is added up per group here: consecutive cells of one group would chain their
    // additions through memory, at every cell of a mostly zero column.
    const std::size_t n_other = byte_groups_.empty()
                                    ? compact(column, groups_.ptr, n_, a, has_nan)
                                    : compact(column, byte_groups_.data(), n_, a, has_nan);
    const std::size_t n_zero = n_ - n_other;
    // Each group's zeros are its cells less its other values. The fold change's sums come from
    // the other values' words, still in row order: adding a zero cannot change a sum that
    // starts at +0, and a key gives its value back bit for bit.
    std::copy(cells_.begin(), cells_.end(), zeros_.begin());
    // The column's sums in a contiguous copy while they are added (see SparseOvrColumns).
    const std::size_t G = zeros_.size();
    for (std::size_t g = 0; g < G; ++g) fold_column_[g] = sums.buf[g * m_ + j];
    constexpr P kCodeMask = (P(1) << kCodeBits) - 1;
    for (std::size_t q = 0; q < n_other; ++q) {
      const auto g = static_cast<std::size_t>(a[q] & kCodeMask);
      --zeros_[g];
      const double v = static_cast<double>(radix::key_value<T>(static_cast<K>(a[q] >> kCodeBits)));
      double& sum = fold_column_[g];
      if (!per_cell_expm1_)
        sum += v;
      else if (v != 0.0)  // expm1 is spared a -0.0 too
        sum += expm1_(v);
    }
    for (std::size_t g = 0; g < G; ++g) sums.buf[g * m_ + j] = fold_column_[g];
    if (has_nan) return false;
    sorter_.sort(a, n_other, G - 1, [&](const auto* w, const auto& layout) {
      walk_sorted(w, layout, n_other, n_zero, rank_sums.buf.data() + j, tie_sum);
    });
    return true;
  }

  Matrix<double> sums;  // per-group sums for the fold change, G x m

 private:
  // Ranks the sorted words w[0, n_other) of a column's other values and its n_zero zeros (one
  // run, where zeros go) into rs[g * m] and tie_sum. Every rank sum here is exact (n <= 2^26),
  // and so is a tie sum below 2^53, so the order in which they are added up does not show.
  template <class W, class L>
  void walk_sorted(const W* w, const L& layout, std::size_t n_other, std::size_t n_zero, double* rs,
                   double& tie_sum) {
    const std::size_t G = zeros_.size();
    if (ovr_walk_fits(n_, n_other)) {
      const std::size_t split = first_key_above(w, layout, n_other, radix::sort_key(T(0)));
      std::fill(tally_.begin(), tally_.end(), OvrTally{0, 0});
      const radix::u128 z = n_zero;
      const radix::u128 ties =
          ovr_walk(w, layout, n_other, split, n_zero, tally_.data(), tally_.size(), ranks_) +
          z * z * z - z;
      if (ties < kExactDoubles) {
        // The zeros' run takes places split + 1 .. split + n_zero.
        const std::uint64_t twice_zero_rank = 2 * split + n_zero + 1;
        for (std::size_t g = 0; g < G; ++g)
          rs[g * m_] +=
              static_cast<double>(tally_[g].twice_rank_sum + zeros_[g] * twice_zero_rank) * 0.5;
        tie_sum += static_cast<double>(ties);
        return;
      }
    }
    // Run by run, as the argsort walk adds ranks and tie terms.
    const K zero_key = radix::sort_key(T(0));
    std::size_t f = 0, k = 0;
    double ties = tie_sum;
    bool zeros_done = n_zero == 0;
    auto zero_run = [&] {
      const double rank = static_cast<double>(n_zero + 1) * 0.5 + static_cast<double>(f);
      for (std::size_t g = 0; g < G; ++g)
        if (zeros_[g]) rs[g * m_] += static_cast<double>(zeros_[g]) * rank;
      f += n_zero;
      if (n_zero > 1) ties += tie_term_walk(n_zero);
      zeros_done = true;
    };
    while (k < n_other) {
      const W first = w[k];
      if (!zeros_done && layout.key(first) > zero_key) zero_run();
      std::size_t e = k + 1;
      while (e < n_other && layout.same_key(w[e], first)) ++e;
      const std::size_t t = e - k;
      const double rank = static_cast<double>(t + 1) * 0.5 + static_cast<double>(f);
      for (std::size_t q = k; q < e; ++q) rs[layout.code(w[q]) * m_] += rank;
      f += t;
      if (t > 1) ties += tie_term_walk(t);
      k = e;
    }
    if (!zeros_done) zero_run();
    tie_sum = ties + 0.0;
  }

  using P = typename radix::FloatTraits<T>::Packed;
  using K = radix::KeyOf<T>;
  static constexpr int kCodeBits = static_cast<int>(sizeof(P) - sizeof(K)) * 8;
  static constexpr std::size_t kMaxPackedCode = (std::size_t{1} << (kCodeBits - 1)) * 2 - 1;

  // Writes the words of column[0, n) that are not zero to a[0, return value), in row order, and
  // sets has_nan where one of them is NaN: sixteen at a time where the CPU has AVX-512 (faster
  // than the loop below), else in locals, which the words' stores cannot alias, so that they
  // stay in registers.
  template <class C>
  static std::size_t compact(const T* column, const C* groups, std::size_t n, P* a, bool& has_nan) {
    if constexpr (std::is_same_v<T, float> && std::is_same_v<P, std::uint64_t> &&
                  std::is_same_v<C, std::uint8_t>) {
      const std::size_t k = simd::nonzero_words(column, n, groups, 0, a, has_nan);
      if (k != simd::kNoRoute) return k;
    }
    const K zero_key = radix::sort_key(T(0));
    std::size_t n_other = 0;
    bool nan = false;
    for (std::size_t i = 0; i < n; ++i) {
      const T x = column[i];
      const K key = radix::sort_key(x);
      // Branch-free: a zero's word is overwritten by the next value.
      a[n_other] = (static_cast<P>(key) << kCodeBits) | static_cast<P>(groups[i]);
      n_other += key != zero_key;
      nan = nan || x != x;
    }
    has_nan = has_nan || nan;
    return n_other;
  }

  std::size_t n_, m_;
  Vec<const std::size_t> groups_;
  bool per_cell_expm1_;
  std::vector<std::size_t> zeros_;
  std::vector<std::size_t> cells_;         // each group's cells
  std::vector<std::uint8_t> byte_groups_;  // the codes in a byte each, where they fit one
  std::vector<OvrTally> tally_;
  std::vector<double> fold_column_;
  radix::detail::Buffer<P> words_a_;
  radix::detail::Buffer<std::uint32_t> ranks_;  // see ovr_walk()
  words::Sorter<T> sorter_;
  Expm1Memo<double> expm1_;
};

}  // namespace detail

template <class T>
Result<ChunkResult> dense_ovr_kernel(Mat<const T> x, std::size_t chunk_lb, std::size_t chunk_ub,
                                     const GroupContainer& grpc, bool is_log1p,
                                     bool use_continuity, bool tie_correct, bool exp_post_agg,
                                     std::string alternative) {
  const Vec<const std::size_t> rows = grpc.included_cell_indices;
  NORQ_CHECK(check_chunk_columns<T>(x, chunk_lb, chunk_ub, rows));
  const std::size_t G = grpc.n_groups(), m = chunk_ub - chunk_lb, n = rows.len;
  const bool tiled = rows.contiguous() && detail::DenseOvrColumns<T>::applies(grpc, n, m);
  // Where every column can be ranked from the words, the chunk is copied a tile of columns at a
  // time into one buffer and each tile ranked while it is in cache: no copy of the whole chunk,
  // whose fresh pages would each fault and be zeroed. A tile takes a cache line of each row of a
  // row-major source: faster than tiles of half a line, or a copy of the whole chunk.
  Matrix<T> chunk;
  std::vector<T, radix::UninitAllocator<T>> tile;
  const std::size_t tile_width = tiled ? std::min(m, line_columns<T>()) : m;
  if (tiled) {
    tile.resize(n * tile_width);
  } else {
    auto copied = chunk_and_fortranize<T>(x, chunk_lb, chunk_ub, rows);
    if (!copied) return error(std::move(copied.error()));
    chunk = std::move(*copied);
  }
  ChunkResult out{Matrix<double>(G, m), Matrix<double>(G, m), Matrix<double>(G, m), {}};
  Matrix<double> rank_sums(G, m);
  std::vector<double> tie_sums(m, 0.0);

  // Scratch reused by every column of the call.
  radix::IndexVector order;
  radix::ArgsortScratch scratch;
  std::optional<detail::DenseOvrColumns<T>> fast;
  if (detail::DenseOvrColumns<T>::applies(grpc, n, m))
    fast.emplace(n, m, grpc, is_log1p && !exp_post_agg);
  for (std::size_t j0 = 0, w = 0; j0 < m; j0 += w) {
    w = tiled ? tile_end(x, chunk_lb + j0, chunk_ub) - (chunk_lb + j0) : m;
    const T* cols = chunk.buf.data() + j0 * n;
    if (tiled) {
      copy_columns(x, chunk_lb + j0, chunk_lb + j0 + w, rows.ptr, n, tile.data());
      cols = tile.data();
    }
    for (std::size_t j = j0; j < j0 + w; ++j) {
      const Vec<const T> column{cols + (j - j0) * n, n, 1};
      if (fast && fast->rank(column.ptr, j, rank_sums, tie_sums[j])) continue;
      radix::argsort_into(column, order, scratch);
      NORQ_TRY(zero_pos, accumulate_rank_and_tie_sums_from_argsort<T>(
                             column, vec_of(order), grpc.encoded_groups, rank_sums.view().col(j),
                             tie_sums[j], 0));
      (void)zero_pos;
    }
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
  if (fast) {
    // The sums were gathered while ranking, in the order dense_fold_change adds them.
    NORQ_TRY(fold,
             fold_change_from_summed_expr(std::move(fast->sums), grpc, is_log1p && exp_post_agg));
    out.F = std::move(fold);
  } else {
    NORQ_TRY(fold, dense_fold_change<T>(chunk.view(), grpc, is_log1p, exp_post_agg));
    out.F = std::move(fold);
  }
  return out;
}

}  // namespace norq
