// Sparse one-versus-rest Mann-Whitney test: every group against all other included cells, per
// gene of a column chunk, with one sort of the stored values per gene and the implicit zeros
// ranked as one block derived from counts.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "chunk_result.hpp"
#include "core/batch.hpp"
#include "core/radix_sort.hpp"
#include "core/result.hpp"
#include "core/simd_words.hpp"
#include "core/view.hpp"
#include "core/word_sort.hpp"
#include "groups.hpp"
#include "math.hpp"
#include "ovr_walk.hpp"
#include "ranking.hpp"
#include "sparse/csc.hpp"
#include "sparse/csr.hpp"
#include "sparse/csr_words.hpp"
#include "sparse/gather.hpp"
#include "sparse/types.hpp"
#include "stats.hpp"

namespace norq {

// G x m p-values, U statistics and z-scores, row-major.
struct SparseOvrStats {
  Matrix<double> P, U, Z;
};

// The one-versus-rest test of a chunk, one column at a time: each column's stored values are
// ranked around the block of its implicit zeros, and every group's statistics and fold-change
// sum follow. Buffers are sized by the longest column seen and reused.
template <class D>
class SparseOvrColumns {
 public:
  SparseOvrColumns(std::size_t n, std::size_t n_cols, const GroupContainer& grpc,
                   bool use_continuity, bool tie_correct, std::string alternative,
                   bool fold_transform)
      : n_(n),
        n_cols_(n_cols),
        G_(grpc.n_groups()),
        groups_(grpc.encoded_groups),
        k_(grpc.counts, static_cast<double>(n)),
        contin_(use_continuity ? 0.5 : 0.0),
        tie_correct_(tie_correct),
        fold_transform_(fold_transform),
        alternative_(std::move(alternative)),
        stats{Matrix<double>(G_, n_cols), Matrix<double>(G_, n_cols), Matrix<double>(G_, n_cols)},
        sums(G_, n_cols),
        rank_sums_(G_),
        stored_per_group_(G_),
        tally_(G_),
        fold_column_(G_) {}

  // Column j: values[i] stored for chunk row rows[i], i < len, rows ascending; the other rows of
  // the n are implicit zeros. Fails as the ranking of accumulate_rank_and_tie_sums_from_argsort
  // and compute_pvalue would, at the first faulty entry or group.
  template <class R>
  Status column(std::size_t j, const D* values, const R* rows, std::size_t len) {
    return *column_in_order(j, values, rows, len, false);
  }

  // column() for rows that may not ascend: nothing, with nothing added, where they do not. The
  // vector pass that finds the keys' range checks their order as it goes, so that they are
  // read once more, not twice.
  template <class R>
  std::optional<Status> column_if_ascending(std::size_t j, const D* values, const R* rows,
                                            std::size_t len) {
    return column_in_order(j, values, rows, len, true);
  }

  // column() and column_if_ascending(): with check_order, nothing where the rows descend.
  template <class R>
  std::optional<Status> column_in_order(std::size_t j, const D* values, const R* rows,
                                        std::size_t len, bool check_order) {
    namespace sd = sparse::detail;
    // Zero counts saturate: a matrix with duplicate entries may store more entries than rows.
    const std::size_t z = len < n_ ? n_ - len : 0;
    if (codes_.size() < len) codes_.resize(len);
    P* words = words_a_.get(len);
    std::size_t max_code = 0;
    bool has_nan = false;
    // One pass over the entries: group codes, sort words and fold-change sums.
    std::fill(stored_per_group_.begin(), stored_per_group_.end(), std::size_t{0});
    double* fold = open_fold_sums(j);
    int code_bits = 0;
    K lo = 0;
    const Pass narrowed =
        narrow_pass(values, rows, len, fold, max_code, code_bits, lo, check_order);
    if (narrowed == Pass::rows_descend ||
        (narrowed == Pass::not_served && check_order && !sd::ascending(rows, len)))
      return std::nullopt;
    if (narrowed == Pass::served) {
      close_fold_sums(j);
      if (max_code >= G_)
        return error(str("Out of bounds error: ", G_, " groups but indices up to ", max_code));
      return ranked_column(j, len, [&](std::size_t zeros, double& tie_sum) {
        return sorter_.sort_narrowed(len, code_bits, lo, [&](const auto* w, const auto& layout) {
          return walk_sorted(w, layout, len, zeros, tie_sum);
        });
      });
    }
    const auto pass = [&](auto&& code_of_row) {
      for (std::size_t i = 0; i < len; ++i) {
        const D v = values[i];
        const std::size_t code = code_of_row(sd::index_below(rows[i], groups_.len));
        codes_[i] = code;
        max_code = std::max(max_code, code);
        has_nan = has_nan || v != v;
        words[i] = word(v, code);
        if (code < G_) fold[code] += static_cast<double>(fold_value(v));
      }
    };
    if (!vector_pass(values, rows, len, words, fold, max_code, has_nan)) {
      if (!byte_codes_.empty())
        pass([b = byte_codes_.data()](std::size_t r) { return static_cast<std::size_t>(b[r]); });
      else
        pass([this](std::size_t r) { return groups_[r]; });
    }
    close_fold_sums(j);
    if (len > 0 && max_code >= G_)
      return error(str("Out of bounds error: ", G_, " groups but indices up to ", max_code));

    if (!has_nan && max_code <= kMaxPackedCode) return packed_column(j, words, len);
    // NaN ranks by its place in the stable order; the argsort walk keeps it.
    std::fill(rank_sums_.begin(), rank_sums_.end(), 0.0);
    batch::histogram(len, [&](std::size_t i) { return codes_[i]; }, stored_per_group_.data());
    double tie_sum = 0.0;
    radix::argsort_into(Vec<const D>{values, len, 1}, order_, scratch_);
    const Vec<const std::size_t> code_view{codes_.data(), len, 1};
    NORQ_TRY(p0, accumulate_rank_and_tie_sums_from_argsort<D>(
                     Vec<const D>{values, len, 1}, vec_of(std::as_const(order_)), code_view,
                     vec_of(rank_sums_), tie_sum, z));
    return finish(j, p0, z, tie_sum);
  }

  using P = typename radix::FloatTraits<D>::Packed;
  using K = radix::KeyOf<D>;
  static constexpr int kCodeBits = static_cast<int>(sizeof(P) - sizeof(K)) * 8;
  static constexpr std::size_t kMaxPackedCode = (std::size_t{1} << (kCodeBits - 1)) * 2 - 1;

  // What narrow_pass() did: formed the column's words, or not (rows_ascend: not, but it found
  // the rows in order), or found rows that descend (nothing done).
  enum class Pass { served, not_served, rows_ascend, rows_descend };

  static P word(D v, std::size_t code) { return sparse::key_word(v, code); }

  // Looks the rows' group codes up in a copy of one byte each from here on, when every code
  // fits one: a cache-sized table instead of the container's eight-byte codes, which pays once
  // the columns to come hold about as many values as there are rows.
  // Three spare bytes at the end let the vector pass read four bytes from any row's code on.
  void compact_codes() {
    byte_codes_.assign(groups_.len + 3, 0);
    for (std::size_t r = 0; r < groups_.len; ++r) {
      if (groups_[r] > std::numeric_limits<std::uint8_t>::max()) {
        byte_codes_.clear();
        return;
      }
      byte_codes_[r] = static_cast<std::uint8_t>(groups_[r]);
    }
  }

  // The pass of column() where the gene's words narrow to 32 bits (see words::Sorter), with
  // AVX-512, codes of a byte and no NaN: the keys' range first (with check_order, and the rows'
  // order), then the narrowed words, codes and the largest code sixteen values at a time, then
  // the fold sums in order. Nothing is added where it does not serve (or a row is out of range,
  // which the loop names) or the rows descend. Faster than vector_pass().
  template <class R>
  Pass narrow_pass(const D* values, const R* rows, std::size_t len, double* fold,
                   std::size_t& max_code, int& code_bits, K& lo, bool check_order) {
    if constexpr (std::is_same_v<D, float> && std::is_same_v<R, std::int32_t> &&
                  std::is_same_v<K, std::uint32_t>) {
      if (byte_codes_.empty() || len < 2 || G_ == 0) return Pass::not_served;
      K hi = 0;
      bool ascending = true;
      if (!simd::key_range(values, check_order ? rows : nullptr, len, lo, hi, ascending))
        return Pass::not_served;
      if (!ascending) return Pass::rows_descend;
      code_bits = static_cast<int>(std::bit_width(G_ - 1));
      if (std::bit_width(static_cast<K>(hi - lo)) + code_bits > 32)
        return check_order ? Pass::rows_ascend : Pass::not_served;
      std::uint8_t* code = code_bytes_.get(len);
      std::uint32_t top = 0;
      if (simd::sparse_words32(values, rows, len, byte_codes_.data(), groups_.len, lo, code_bits,
                               sorter_.narrowed(len), code, top) == simd::kNoRoute)
        return Pass::not_served;
      max_code = top;
      add_fold_sums(fold, values, code, len, top);
      return Pass::served;
    } else {
      (void)values, (void)rows, (void)len, (void)fold, (void)max_code, (void)code_bits, (void)lo,
          (void)check_order;
      return Pass::not_served;
    }
  }

  // The fold sums of the len values with byte codes, in order; nothing where a code is out of
  // range (the column then fails, and its sums are not looked at).
  void add_fold_sums(double* fold, const D* values, const std::uint8_t* code, std::size_t len,
                     std::size_t top) {
    if (len == 0 || top >= G_) return;
    if (fold_transform_)
      for (std::size_t i = 0; i < len; ++i)
        fold[code[i]] += static_cast<double>(fold_value(values[i]));
    else
      for (std::size_t i = 0; i < len; ++i) fold[code[i]] += static_cast<double>(values[i]);
  }

  // The pass of column() with words, codes, the largest code and NaN found sixteen values at a
  // time, where the CPU has AVX-512 and the codes fit a byte, and the fold sums then added in
  // order; false, with nothing added, where it does not serve (or a row is out of range, which
  // the loop then names). Faster than the loop.
  template <class R>
  bool vector_pass(const D* values, const R* rows, std::size_t len, P* words, double* fold,
                   std::size_t& max_code, bool& has_nan) {
    if constexpr (std::is_same_v<D, float> && std::is_same_v<R, std::int32_t> &&
                  std::is_same_v<P, std::uint64_t>) {
      if (byte_codes_.empty()) return false;
      std::uint8_t* code = code_bytes_.get(len);
      std::uint32_t top = 0;
      if (simd::sparse_words(values, rows, len, byte_codes_.data(), groups_.len, words, code, top,
                             has_nan) == simd::kNoRoute)
        return false;
      max_code = top;
      add_fold_sums(fold, values, code, len, top);
      // The argsort walk, which takes a column with NaN, reads the codes from codes_.
      if (has_nan) std::copy(code, code + len, codes_.begin());
      return true;
    } else {
      (void)values, (void)rows, (void)len, (void)words, (void)fold, (void)max_code, (void)has_nan;
      return false;
    }
  }

  // Column j from the words of its len stored values (no NaN, every code below G), in any
  // order; the fold-change sums were added by the caller. The words are sorted in place.
  Status packed_column(std::size_t j, P* words, std::size_t len) {
    return ranked_column(j, len, [&](std::size_t z, double& tie_sum) {
      return rank_packed(words, len, z, tie_sum);
    });
  }

  // Adds the values of column j's words, in their order, to the fold change's sums. A word's
  // key gives its value back (-0.0 as +0.0, which adds the same to a sum that starts at +0.0).
  void add_fold_sums(std::size_t j, const P* words, std::size_t len) {
    constexpr P kCodeMask = (P(1) << kCodeBits) - 1;
    double* fold = open_fold_sums(j);
    for (std::size_t i = 0; i < len; ++i) {
      const D v = radix::key_value<D>(static_cast<K>(words[i] >> kCodeBits));
      fold[static_cast<std::size_t>(words[i] & kCodeMask)] += static_cast<double>(fold_value(v));
    }
    close_fold_sums(j);
  }

  // Column j of the per-group sums of the fold change (G x m, group g's at g * m + j), copied
  // into one contiguous run for the adds of a column: in the table a column's sums lie a row of
  // m doubles apart, for m a multiple of 512 all in one set of the first-level cache, where
  // they evicted each other at every add.
  double* open_fold_sums(std::size_t j) {
    for (std::size_t g = 0; g < G_; ++g) fold_column_[g] = sums.buf[g * n_cols_ + j];
    return fold_column_.data();
  }
  void close_fold_sums(std::size_t j) {
    for (std::size_t g = 0; g < G_; ++g) sums.buf[g * n_cols_ + j] = fold_column_[g];
  }
  float fold_value(D v) {
    // The fold change's sums go through float, as csc_fold_change forms them.
    float f = static_cast<float>(v);
    return fold_transform_ ? expm1_(f) : f;
  }

 private:
  // Column j of len stored values, ranked by rank(zeros, tie_sum), which returns the zeros'
  // place (see walk_sorted).
  template <class Rank>
  Status ranked_column(std::size_t j, std::size_t len, Rank&& rank) {
    const std::size_t z = len < n_ ? n_ - len : 0;
    std::fill(rank_sums_.begin(), rank_sums_.end(), 0.0);
    std::fill(stored_per_group_.begin(), stored_per_group_.end(), std::size_t{0});
    double tie_sum = 0.0;
    const std::size_t p0 = rank(z, tie_sum);
    return finish(j, p0, z, tie_sum);
  }

  // The zero block's share of every group's rank sum and of the tie sum, then the tests.
  Status finish(std::size_t j, std::size_t p0, std::size_t z, double tie_sum) {
    if (z > 0) {
      // Ranks p0 + 1 .. p0 + z, average p0 + (z + 1) / 2; twice the average is formed as an
      // exact integer and rounded once, so no step can wrap.
      const double doubled_mid =
          static_cast<double>(static_cast<radix::u128>(p0) * 2 + static_cast<radix::u128>(z) + 1);
      for (std::size_t g = 0; g < G_; ++g) {
        // Stays a double: inconsistent counts give a negative share, never a wrapped one.
        const double zeros_in_group = k_.n_tgt[g] - static_cast<double>(stored_per_group_[g]);
        rank_sums_[g] += zeros_in_group * doubled_mid * 0.5;
      }
      // Formed as a dense run's tie term is, so a zero block and a run of zeros agree bit for bit.
      tie_sum += norq::detail::tie_term_walk(z);
    }

    const double tie_used = tie_correct_ ? tie_sum : 0.0;
    const double nd = static_cast<double>(n_);
    for (std::size_t g = 0; g < G_; ++g) {
      const double U = rank_sums_[g] - k_.offset[g];
      stats.U.buf[g * n_cols_ + j] = U;
      NORQ_TRY(pv, compute_pvalue(k_.n_ref[g], k_.n_tgt[g], nd, tie_used, U, k_.mu[g], contin_,
                                  alternative_));
      stats.P.buf[g * n_cols_ + j] = pv.p;
      stats.Z.buf[g * n_cols_ + j] = pv.z;
    }
    return {};
  }

  // The walk of accumulate_rank_and_tie_sums_from_argsort over words that carry each value's
  // sort key above its group code: the walk reads them in order instead of gathering values and
  // codes through an argsort. Equal keys are equal values here (no NaN), and within a run every
  // entry adds the same rank, so the order inside a run does not matter.
  std::size_t rank_packed(P* a, std::size_t len, std::size_t z, double& tie_sum) {
    return sorter_.sort(a, len, G_ > 0 ? G_ - 1 : 0, [&](const auto* w, const auto& layout) {
      return walk_sorted(w, layout, len, z, tie_sum);
    });
  }

  template <class W, class L>
  std::size_t walk_sorted(const W* w, const L& layout, std::size_t len, std::size_t z,
                          double& tie_sum) {
    if (ovr_walk_fits(n_, len)) {
      const std::size_t split = first_key_above(w, layout, len, radix::sort_key(D(0)));
      std::fill(tally_.begin(), tally_.end(), OvrTally{0, 0});
      const std::uint64_t ties =
          ovr_walk(w, layout, len, split, z, tally_.data(), tally_.size(), ranks_);
      // Beyond exact doubles the runs' tie terms are added one by one, rounding as they go.
      if (ties < kExactDoubles) {
        for (std::size_t g = 0; g < G_; ++g) {
          rank_sums_[g] = static_cast<double>(tally_[g].twice_rank_sum) * 0.5;
          stored_per_group_[g] = static_cast<std::size_t>(tally_[g].count);
        }
        tie_sum = static_cast<double>(ties);
        return z == 0 ? kNoZeroPos : split;
      }
    }
    return walk_runs(w, layout, len, z, tie_sum);
  }

  // Calls f(start, length) for each run of equal keys of the sorted words w[0, len).
  template <class W, class L, class F>
  static void for_each_run(const W* w, const L& layout, std::size_t len, F&& f) {
    for (std::size_t k = 0; k < len;) {
      std::size_t e = k + 1;
      while (e < len && layout.same_key(w[e], w[k])) ++e;
      f(k, e - k);
      k = e;
    }
  }

  // The walk run by run, in doubles, for columns beyond ovr_walk's integers.
  template <class W, class L>
  std::size_t walk_runs(const W* w, const L& layout, std::size_t len, std::size_t z,
                        double& tie_sum) {
    const K zero_key = radix::sort_key(D(0));
    std::size_t f = 0, left = z, p = kNoZeroPos;
    bool p_set = false;
    double ties = 0.0;
    for_each_run(w, layout, len, [&](std::size_t k, std::size_t t) {
      if (left > 0 && layout.key(w[k]) > zero_key) {
        f += left;
        left = 0;
        p = k;
        p_set = true;
      }
      const double rank = static_cast<double>(t + 1) * 0.5 + static_cast<double>(f);
      for (std::size_t m = k; m < k + t; ++m) {
        const std::size_t g = layout.code(w[m]);
        rank_sums_[g] += rank;
        ++stored_per_group_[g];
      }
      f += t;
      if (t > 1) ties += norq::detail::tie_term_walk(t);
    });
    tie_sum = ties + 0.0;
    return p_set ? p : (left > 0 ? len : kNoZeroPos);
  }

  std::size_t n_, n_cols_, G_;
  Vec<const std::size_t> groups_;
  RestConstants k_;
  double contin_;
  bool tie_correct_, fold_transform_;
  std::string alternative_;

 public:
  SparseOvrStats stats;
  Matrix<double> sums;  // per-group sums for the fold change, G x m

 private:
  std::vector<double> rank_sums_;
  std::vector<std::size_t> stored_per_group_, codes_;
  std::vector<OvrTally> tally_;
  std::vector<double> fold_column_;       // see open_fold_sums()
  std::vector<std::uint8_t> byte_codes_;  // see compact_codes()
  radix::detail::Buffer<P> words_a_;
  radix::detail::Buffer<std::uint8_t> code_bytes_;  // see vector_pass()
  radix::detail::Buffer<std::uint32_t> ranks_;      // see ovr_walk()
  words::Sorter<D> sorter_;
  radix::IndexVector order_;
  radix::ArgsortScratch scratch_;
  Expm1Memo<float> expm1_;
};

// Tests every group g (rows r with encoded_groups[r] == g) against all other rows of m, per
// column. Only stored entries are sorted; a column's n - nnz implicit zeros take one tied block
// of ranks placed before the first positive stored value.
template <class D, class I>
Result<SparseOvrStats> sparse_ovr_mwu_kernel(const sparse::OwnedCSCMatrix<D, I>& m,
                                             const GroupContainer& grpc, bool use_continuity,
                                             bool tie_correct, std::string alternative) {
  const std::size_t n_cols = m.shape.n_cols;
  const Vec<const I> indptr = vec_of(m.indptr);
  const std::size_t nnz = std::min(m.data.size(), m.indices.size());
  for (std::size_t j = 0; j < n_cols; ++j) sparse::detail::line_range(indptr, j, nnz);
  SparseOvrColumns<D> k(m.shape.n_rows, n_cols, grpc, use_continuity, tie_correct,
                        std::move(alternative), false);
  for (std::size_t j = 0; j < n_cols; ++j) {
    const auto s = static_cast<std::size_t>(indptr[j]), e = static_cast<std::size_t>(indptr[j + 1]);
    NORQ_CHECK(k.column(j, m.data.data() + s, m.indices.data() + s, e - s));
  }
  return std::move(k.stats);
}

namespace sparse::detail {

// Statistics and fold changes of a chunk whose rows are the included cells, column by column;
// `column(j, ranker)` hands column j to the ranker. stored: the chunk's stored values.
template <class D, class Feed>
Result<ChunkResult> ovr_by_column(std::size_t n, std::size_t n_cols, std::size_t stored,
                                  const Feed& column, const GroupContainer& grpc, bool is_log1p,
                                  bool use_continuity, bool tie_correct, bool exp_post_agg,
                                  std::string alternative) {
  SparseOvrColumns<D> k(n, n_cols, grpc, use_continuity, tie_correct, std::move(alternative),
                        is_log1p && !exp_post_agg);
  if (stored >= n) k.compact_codes();
  for (std::size_t j = 0; j < n_cols; ++j) NORQ_CHECK(column(j, k));
  NORQ_TRY(F, fold_change_from_summed_expr(std::move(k.sums), grpc, is_log1p && exp_post_agg));
  return ChunkResult{std::move(k.stats.P), std::move(k.stats.U), std::move(k.stats.Z),
                     std::move(F)};
}

// The same for a chunk held as an owned CSC matrix (rows ascending within each column).
template <class D, class I>
Result<ChunkResult> ovr_on_chunk(const OwnedCSCMatrix<D, I>& chunk, const GroupContainer& grpc,
                                 bool is_log1p, bool use_continuity, bool tie_correct,
                                 bool exp_post_agg, std::string alternative) {
  const Vec<const I> indptr = vec_of(chunk.indptr);
  const std::size_t nnz = std::min(chunk.data.size(), chunk.indices.size());
  for (std::size_t j = 0; j < chunk.shape.n_cols; ++j) line_range(indptr, j, nnz);
  const auto column = [&](std::size_t j, SparseOvrColumns<D>& k) {
    const auto s = static_cast<std::size_t>(indptr[j]), e = static_cast<std::size_t>(indptr[j + 1]);
    return k.column(j, chunk.data.data() + s, chunk.indices.data() + s, e - s);
  };
  return ovr_by_column<D>(chunk.shape.n_rows, chunk.shape.n_cols, nnz, column, grpc, is_log1p,
                          use_continuity, tie_correct, exp_post_agg, std::move(alternative));
}

// CSR one-versus-rest without a whole transposed chunk: each column's (key, group) words come
// straight from the rows (csr_words_by_column). Nothing when the input is not in the form this
// needs (see there, and a group code the ranking would reject); the caller then cuts the chunk
// whole, which also reports every fault.
template <class D, class I>
std::optional<Result<ChunkResult>> csr_ovr_by_slices(const CSRMatrix<D, I>& x, std::size_t start,
                                                     std::size_t end, const GroupContainer& grpc,
                                                     bool is_log1p, bool use_continuity,
                                                     bool tie_correct, bool exp_post_agg,
                                                     std::string& alternative) {
  const Vec<const std::size_t> rows = grpc.included_cell_indices, groups = grpc.encoded_groups;
  const std::size_t n = rows.len, G = grpc.n_groups();
  if (groups.len < n || G == 0 || G - 1 > SparseOvrColumns<D>::kMaxPackedCode) return std::nullopt;
  for (std::size_t k = 0; k < n; ++k)
    if (groups[k] >= G) return std::nullopt;

  // Made at the first column, once the rows have been read: nothing is sized by the chunk's
  // width before the matrix has been checked against it.
  std::optional<SparseOvrColumns<D>> ranker;
  // Each column's words list its cells in order, so the fold sums are added in that order.
  const auto column = [&](std::size_t c, typename SparseOvrColumns<D>::P* words, std::size_t len) {
    if (!ranker)
      ranker.emplace(n, end - start, grpc, use_continuity, tie_correct, alternative,
                     is_log1p && !exp_post_agg);
    ranker->add_fold_sums(c, words, len);
    return ranker->packed_column(c, words, len);
  };
  const auto done = csr_words_by_column(x, start, end, rows, groups, column);
  if (!done) return std::nullopt;
  if (!*done) return Result<ChunkResult>(error(std::move(done->error())));
  if (!ranker)  // an empty chunk
    ranker.emplace(n, end - start, grpc, use_continuity, tie_correct, alternative,
                   is_log1p && !exp_post_agg);
  auto F = fold_change_from_summed_expr(std::move(ranker->sums), grpc, is_log1p && exp_post_agg);
  if (!F) return Result<ChunkResult>(error(std::move(F.error())));
  return Result<ChunkResult>(ChunkResult{std::move(ranker->stats.P), std::move(ranker->stats.U),
                                         std::move(ranker->stats.Z), std::move(*F)});
}

}  // namespace sparse::detail

// One-versus-rest over columns [chunk_lb, chunk_ub) of a CSC matrix: each column's entries of
// included cells are found through a row lookup and ranked at once; nothing is transposed.
template <class D, class I>
Result<ChunkResult> csc_ovr_mwu_kernel_over_contiguous_col_chunk(
    const sparse::CSCMatrix<D, I>& x, std::size_t chunk_lb, std::size_t chunk_ub,
    const GroupContainer& grpc, bool is_log1p, bool use_continuity, bool tie_correct,
    bool exp_post_agg, std::string alternative) {
  NORQ_CHECK(sparse::detail::check_chunk_bounds(chunk_lb, chunk_ub));
  const auto [first, last] = sparse::check_csc_chunk(x, chunk_lb, chunk_ub);
  const Vec<const std::size_t> rows = grpc.included_cell_indices;
  sparse::check_selected_rows(rows, x.shape.n_rows);
  const sparse::RowLookup lookup(rows, x.shape.n_rows, last - first);
  // Repeated cells, or more result rows than the index type numbers, go through a whole chunk.
  if (!lookup.distinct() ||
      rows.len > static_cast<std::make_unsigned_t<I>>(std::numeric_limits<I>::max())) {
    const auto chunk = sparse::gather_rows_of_csc_chunk(x, chunk_lb, chunk_ub, rows, last - first);
    return sparse::detail::ovr_on_chunk(chunk, grpc, is_log1p, use_continuity, tie_correct,
                                        exp_post_agg, std::move(alternative));
  }
  sparse::ColumnGather<D> gather;
  const bool direct = lookup.identity() && x.data.contiguous() && x.indices.contiguous();
  const auto column = [&](std::size_t j, SparseOvrColumns<D>& k) {
    if (direct) {
      // Every cell is included in order: a column whose rows ascend is read where it lies.
      const auto s = static_cast<std::size_t>(x.indptr[chunk_lb + j]);
      const auto e = static_cast<std::size_t>(x.indptr[chunk_lb + j + 1]);
      if (auto done = k.column_if_ascending(j, x.data.ptr + s, x.indices.ptr + s, e - s))
        return std::move(*done);
    }
    gather.gather(x, chunk_lb + j, lookup);
    return k.column(j, gather.values.data(), gather.rows.data(), gather.values.size());
  };
  return sparse::detail::ovr_by_column<D>(rows.len, chunk_ub - chunk_lb, last - first, column,
                                          grpc, is_log1p, use_continuity, tie_correct,
                                          exp_post_agg, std::move(alternative));
}

// One-versus-rest over columns [chunk_lb, chunk_ub) of a CSR matrix: slices of the chunk go
// straight into sort words; input that form does not fit is cut whole in one pass.
template <class D, class I>
Result<ChunkResult> csr_ovr_mwu_kernel_over_contiguous_col_chunk(
    const sparse::CSRMatrix<D, I>& x, std::size_t chunk_lb, std::size_t chunk_ub,
    const GroupContainer& grpc, bool is_log1p, bool use_continuity, bool tie_correct,
    bool exp_post_agg, std::string alternative) {
  NORQ_CHECK(sparse::detail::check_chunk_bounds(chunk_lb, chunk_ub));
  if (auto done =
          sparse::detail::csr_ovr_by_slices(x, chunk_lb, chunk_ub, grpc, is_log1p, use_continuity,
                                            tie_correct, exp_post_agg, alternative))
    return std::move(*done);
  NORQ_TRY(chunk, sparse::index_rows_contig_cols_into_csc(x, chunk_lb, chunk_ub,
                                                          grpc.included_cell_indices));
  return sparse::detail::ovr_on_chunk(chunk, grpc, is_log1p, use_continuity, tie_correct,
                                      exp_post_agg, std::move(alternative));
}

}  // namespace norq
