// Dense one-versus-reference Mann-Whitney tests: the per-gene kernel on sorted columns and the
// driver over a column chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "chunk_result.hpp"
#include "core/result.hpp"
#include "core/simd_words.hpp"
#include "core/view.hpp"
#include "groups.hpp"
#include "math.hpp"
#include "ovo_words.hpp"
#include "ranking.hpp"
#include "stats.hpp"

namespace norq {

// Tests column j of targets against column j of controls for every column j of controls, both
// sorted ascending per column, and writes p-value, U statistic and z-score of the targets to
// element j of the outputs. Stops at the first error of compute_pvalue, leaving the earlier
// columns written.
template <class T>
Status dense_ovo_kernel(Mat<const T> controls, Mat<const T> targets, bool use_continuity,
                        bool tie_correct, std::string_view alternative, Vec<double> p_out,
                        Vec<double> u_out, Vec<double> z_out) {
  // The operation order of these constants fixes the last bits of the results.
  const double n_ref = static_cast<double>(controls.rows);
  const double n_tgt = static_cast<double>(targets.rows);
  const double n = n_ref + n_tgt;
  const double mu = (n_ref * n_tgt) * 0.5;
  const double offset = ((n_tgt + 1.0) * n_tgt) * 0.5;
  const double contin = use_continuity ? 0.5 : 0.0;

  for (std::size_t j = 0; j < controls.cols; ++j) {
    const Vec<const T> tgt = targets.col(j);  // fewer target columns: "index < dim" failure
    const RankSums rs = rank_sum_and_ties(controls.col(j), tgt, 0);
    const double U = rs.rank_sum - offset;
    NORQ_TRY(pv, compute_pvalue(n_ref, n_tgt, n, tie_correct ? rs.tie_sum : 0.0, U, mu, contin,
                                alternative));
    p_out.at(j) = pv.p;
    u_out.at(j) = U;
    z_out.at(j) = pv.z;
  }
  return {};
}

// Whether every tested group's rows can be cut from x: in range, and contiguous when there are
// two or more (chunk_and_fortranize's own conditions).
inline bool dense_rows_sound(const GroupContainer& grpc, const TestedGroups& t,
                             std::size_t n_rows) {
  for (std::size_t i = 0; i + 1 < t.start.size(); ++i)
    if (t.start[i + 1] - t.start[i] > 1 && !grpc.indices.contiguous()) return false;
  for (const std::size_t r : t.rows)
    if (r >= n_rows) return false;
  return true;
}

namespace detail {

// Gene by gene, every tested group against the reference. A gene's values other than zeros are
// ranked in one sort and one walk over (key, group) words, with each group's zeros counted into
// one run; a gene holding NaN, or a group whose tie sum leaves exact doubles, takes the merge
// against the sorted reference's runs. Results equal dense_ovo_kernel's for every group; the
// caller made sure nothing can fail.
template <class T>
class DenseOvoByGene {
 public:
  // n_ref_rows reference rows; the tested groups' rows end to end, rows t.start[i] ..
  // t.start[i + 1] for group t.codes[i]; results into out, of W genes.
  DenseOvoByGene(const TestedGroups& t, std::size_t n_ref_rows, bool use_continuity,
                 bool tie_correct, std::string_view alternative, ChunkResult& out)
      : t_(t),
        n_ref_rows_(n_ref_rows),
        n_target_rows_(t.rows.size()),
        n_tested_(t.codes.size()),
        tie_correct_(tie_correct),
        alternative_(alternative),
        out_(out),
        n_ref_(static_cast<double>(n_ref_rows)),
        contin_(use_continuity ? 0.5 : 0.0),
        n_tgt_(n_tested_),
        n_(n_tested_),
        mu_(n_tested_),
        offset_(n_tested_),
        words_(n_ref_rows + n_target_rows_),
        zero_run_(n_tested_ + 1),
        walk_(n_tested_, false) {
    for (std::size_t i = 0; i < n_tested_; ++i) {
      n_tgt_[i] = static_cast<double>(t.start[i + 1] - t.start[i]);
      n_[i] = n_ref_ + n_tgt_[i];
      mu_[i] = (n_ref_ * n_tgt_[i]) * 0.5;
      offset_[i] = ((n_tgt_[i] + 1.0) * n_tgt_[i]) * 0.5;
    }
  }

  // Genes j0 .. j0 + w - 1 of the results: the reference's values of gene j0 + j at
  // controls[j * n_ref_rows], the tested groups' at targets[j * target rows] (both reordered).
  void genes(T* controls, T* targets, std::size_t w, std::size_t j0) {
    using Word = typename ReferenceWalk<T>::P;
    const std::size_t W = out_.P.cols;
    const radix::KeyOf<T> zero_key = radix::sort_key(T(0));
    const TestedGroups& t = t_;
    for (std::size_t j = 0; j < w; ++j) {
      T* a = controls + j * n_ref_rows_;
      T* column = targets + j * n_target_rows_;
      std::fill(zero_run_.begin(), zero_run_.end(), std::size_t{0});
      std::size_t len = 0;
      bool has_nan = false;
      Word* words = words_.data();
      std::size_t* zero_run = zero_run_.data();
      // Branch-free: a zero's word is overwritten by the next value.
      const auto put = [&](T v, std::size_t code) {
        const Word word = ReferenceWalk<T>::word(v, code);
        const bool zero = radix::sort_key(v) == zero_key;
        zero_run[code] += zero;
        has_nan = has_nan || v != v;
        words[len] = word;
        len += !zero;
      };
      // Where the vector pass serves, one group's values at a time; its zeros are the values
      // it dropped.
      const auto span = [&](const T* v, std::size_t n, std::size_t code) {
        if constexpr (std::is_same_v<T, float> && std::is_same_v<Word, std::uint64_t>) {
          if (code <= std::numeric_limits<std::uint32_t>::max()) {
            const std::size_t k = simd::nonzero_words(
                v, n, nullptr, static_cast<std::uint32_t>(code), words + len, has_nan);
            if (k != simd::kNoRoute) {
              zero_run[code] += n - k;
              len += k;
              return;
            }
          }
        }
        for (std::size_t r = 0; r < n; ++r) put(v[r], code);
      };
      span(a, n_ref_rows_, ReferenceWalk<T>::kRef);
      for (std::size_t i = 0; i < n_tested_; ++i)
        span(column + t.start[i], t.start[i + 1] - t.start[i], ReferenceWalk<T>::code(i));
      if (!has_nan) walk_.rank(words, len, zero_run_, no_block_);

      bool table_built = false;
      for (std::size_t i = 0; i < n_tested_; ++i) {
        std::optional<RankSums> rs;
        if (!has_nan) rs = walk_.result(i);
        if (!rs) {
          if (!table_built) {
            radix::sort_inplace(a, n_ref_rows_);
            table_.build(a, n_ref_rows_);
            table_built = true;
          }
          T* b = column + t.start[i];
          const std::size_t nb = t.start[i + 1] - t.start[i];
          radix::sort_inplace(b, nb);
          rs = rank_sum_and_ties_with_table(table_, a, b, nb, 0);
        }
        const double U = rs->rank_sum - offset_[i];
        const auto pv = compute_pvalue(n_ref_, n_tgt_[i], n_[i], tie_correct_ ? rs->tie_sum : 0.0,
                                       U, mu_[i], contin_, alternative_);
        check(pv.has_value(), "assertion failed: alternative checked");
        const std::size_t at = t.codes[i] * W + j0 + j;
        out_.P.buf[at] = pv->p;
        out_.U.buf[at] = U;
        out_.Z.buf[at] = pv->z;
      }
    }
  }

  std::size_t target_rows() const { return n_target_rows_; }

 private:
  const TestedGroups& t_;
  std::size_t n_ref_rows_, n_target_rows_, n_tested_;
  bool tie_correct_;
  std::string_view alternative_;
  ChunkResult& out_;
  double n_ref_, contin_;
  std::vector<double> n_tgt_, n_, mu_, offset_;
  std::vector<typename ReferenceWalk<T>::P, radix::UninitAllocator<typename ReferenceWalk<T>::P>>
      words_;
  std::vector<std::size_t> zero_run_;
  const std::vector<std::size_t> no_block_;
  ReferenceWalk<T> walk_;
  RunTable<T> table_;
};

}  // namespace detail

// Tests groups 0 .. n_selected_groups - 1 against the reference group for columns
// [chunk_lb, chunk_ub) of x. The reference chunk is extracted and sorted once; the groups' chunks
// one at a time. Fold changes use every row of x, grouped by encoded_groups.
template <class T>
Result<ChunkResult> dense_ovo_over_contiguous_col_chunk(Mat<const T> x, std::size_t chunk_lb,
                                                        std::size_t chunk_ub,
                                                        const GroupContainer& grpc, bool is_log1p,
                                                        bool use_continuity, bool tie_correct,
                                                        bool exp_post_agg,
                                                        std::string alternative) {
  if (chunk_lb >= chunk_ub)
    return error(str("Chunking error: lower bound (", chunk_lb,
                     ") is not smaller than upper bound (", chunk_ub, ")."));
  if (grpc.encoded_ref_group < 0)
    return error(
        str("Encoded ref group can not be negative. Received ", grpc.encoded_ref_group, "."));
  const auto ref = static_cast<std::size_t>(grpc.encoded_ref_group);
  const Vec<const std::size_t> ref_rows = grpc.rows_of(ref);
  // chunk_and_fortranize's faults of the reference's chunk, before anything else.
  NORQ_CHECK(check_chunk_columns<T>(x, chunk_lb, chunk_ub, ref_rows));
  if (!ref_rows.contiguous()) return error("Group indices must be mem-contiguous");

  const std::size_t G = grpc.n_groups(), W = chunk_ub - chunk_lb;
  ChunkResult out{Matrix<double>(G, W), Matrix<double>(G, W), Matrix<double>(G, W), {}};
  auto tested = tested_groups_if_sound(grpc, ref, alternative);
  if (tested && !dense_rows_sound(grpc, *tested, x.rows)) tested.reset();
  if (tested) {
    if (ref < grpc.n_selected_groups) {
      const Vec<double> p = out.P.view().row(ref), u = out.U.view().row(ref);
      for (std::size_t j = 0; j < W; ++j) {
        p[j] = 1.0;
        u[j] = -1.0;
      }
    }
    // A tile of columns at a time, a cache line of each row of a row-major source, into buffers
    // reused by every tile (as the one-versus-rest kernel does).
    detail::DenseOvoByGene<T> by_gene(*tested, ref_rows.len, use_continuity, tie_correct,
                                      alternative, out);
    const std::size_t tile = std::min(W, line_columns<T>()), nt = by_gene.target_rows();
    std::vector<T, radix::UninitAllocator<T>> controls(ref_rows.len * tile), targets(nt * tile);
    for (std::size_t j0 = 0, w = 0; j0 < W; j0 += w) {
      w = tile_end(x, chunk_lb + j0, chunk_ub) - (chunk_lb + j0);
      copy_columns(x, chunk_lb + j0, chunk_lb + j0 + w, ref_rows.ptr, ref_rows.len,
                   controls.data());
      copy_columns(x, chunk_lb + j0, chunk_lb + j0 + w, tested->rows.data(), nt, targets.data());
      by_gene.genes(controls.data(), targets.data(), w, j0);
    }
  }
  // The group loop lends the reference, sorted once, to every group's test.
  Matrix<T> controls;
  if (!tested) {
    NORQ_TRY(whole, chunk_and_fortranize<T>(x, chunk_lb, chunk_ub, ref_rows));
    controls = std::move(whole);
    NORQ_CHECK(sort_along_axis_0_inplace<T>(controls.view()));
  }
  for (std::size_t q = 0; !tested && q < grpc.n_selected_groups; ++q) {
    if (q == ref) {
      const Vec<double> p = out.P.view().row(q), u = out.U.view().row(q);
      for (std::size_t j = 0; j < W; ++j) {
        p[j] = 1.0;
        u[j] = -1.0;
      }
      continue;
    }
    const Vec<const std::size_t> rows = grpc.rows_of(q);
    NORQ_TRY(targets, chunk_and_fortranize<T>(x, chunk_lb, chunk_ub, rows));
    NORQ_CHECK(sort_along_axis_0_inplace<T>(targets.view()));
    NORQ_CHECK(dense_ovo_kernel<T>(controls.view(), targets.view(), use_continuity, tie_correct,
                                   alternative, out.P.view().row(q), out.U.view().row(q),
                                   out.Z.view().row(q)));
  }
  NORQ_TRY(fold, dense_fold_change<T>(x.col_range(chunk_lb, chunk_ub), grpc, is_log1p,
                                      exp_post_agg));
  out.F = std::move(fold);
  return out;
}

}  // namespace norq
