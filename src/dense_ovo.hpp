// Dense one-versus-reference Mann-Whitney tests: the per-gene kernel on sorted columns and the
// driver over a column chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chunk_result.hpp"
#include "core/result.hpp"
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

// Gene by gene, every tested group against the reference chunk `controls`. `targets` holds the
// tested groups' rows end to end (rows t.start[i] .. t.start[i + 1] for group t.codes[i]). A
// gene's values other than zeros are ranked in one sort and one walk over (key, group) words,
// with each group's zeros counted into one run; a gene holding NaN, or a group whose tie sum
// leaves exact doubles, takes the merge against the sorted reference's runs. Results equal
// dense_ovo_kernel's for every group; the caller made sure nothing can fail.
template <class T>
void dense_ovo_by_gene(Matrix<T>& controls, Matrix<T>& targets, const TestedGroups& t,
                       bool use_continuity, bool tie_correct, std::string_view alternative,
                       ChunkResult& out) {
  using Word = typename ReferenceWalk<T>::P;
  const std::size_t W = controls.cols, n_ref_rows = controls.rows, n_tested = t.codes.size();
  const double n_ref = static_cast<double>(n_ref_rows);
  const double contin = use_continuity ? 0.5 : 0.0;
  std::vector<double> n_tgt(n_tested), n(n_tested), mu(n_tested), offset(n_tested);
  for (std::size_t i = 0; i < n_tested; ++i) {
    n_tgt[i] = static_cast<double>(t.start[i + 1] - t.start[i]);
    n[i] = n_ref + n_tgt[i];
    mu[i] = (n_ref * n_tgt[i]) * 0.5;
    offset[i] = ((n_tgt[i] + 1.0) * n_tgt[i]) * 0.5;
  }
  const std::size_t longest = n_ref_rows + targets.rows;
  std::vector<Word, radix::UninitAllocator<Word>> words(longest);
  std::vector<std::size_t> zero_run(n_tested + 1);
  const std::vector<std::size_t> no_block;
  ReferenceWalk<T> walk(n_tested, false);
  RunTable<T> table;
  const radix::KeyOf<T> zero_key = radix::sort_key(T(0));
  for (std::size_t j = 0; j < W; ++j) {
    T* a = controls.buf.data() + j * n_ref_rows;
    T* column = targets.buf.data() + j * targets.rows;
    std::fill(zero_run.begin(), zero_run.end(), std::size_t{0});
    std::size_t len = 0;
    bool has_nan = false;
    // Branch-free: a zero's word is overwritten by the next value.
    const auto put = [&](T v, std::size_t code) {
      const Word word = ReferenceWalk<T>::word(v, code);
      const bool zero = radix::sort_key(v) == zero_key;
      zero_run[code] += zero;
      has_nan = has_nan || v != v;
      words[len] = word;
      len += !zero;
    };
    for (std::size_t k = 0; k < n_ref_rows; ++k) put(a[k], ReferenceWalk<T>::kRef);
    for (std::size_t i = 0; i < n_tested; ++i)
      for (std::size_t r = t.start[i]; r < t.start[i + 1]; ++r)
        put(column[r], ReferenceWalk<T>::code(i));
    if (!has_nan) walk.rank(words.data(), len, zero_run, no_block);

    bool table_built = false;
    for (std::size_t i = 0; i < n_tested; ++i) {
      std::optional<RankSums> rs;
      if (!has_nan) rs = walk.result(i);
      if (!rs) {
        if (!table_built) {
          radix::sort_inplace(a, n_ref_rows);
          table.build(a, n_ref_rows);
          table_built = true;
        }
        T* b = column + t.start[i];
        const std::size_t nb = t.start[i + 1] - t.start[i];
        radix::sort_inplace(b, nb);
        rs = rank_sum_and_ties_with_table(table, a, b, nb, 0);
      }
      const double U = rs->rank_sum - offset[i];
      const auto pv = compute_pvalue(n_ref, n_tgt[i], n[i], tie_correct ? rs->tie_sum : 0.0, U,
                                     mu[i], contin, alternative);
      check(pv.has_value(), "assertion failed: alternative checked");
      const std::size_t at = t.codes[i] * W + j;
      out.P.buf[at] = pv->p;
      out.U.buf[at] = U;
      out.Z.buf[at] = pv->z;
    }
  }
}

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
  NORQ_TRY(controls, chunk_and_fortranize<T>(x, chunk_lb, chunk_ub, ref_rows));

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
    NORQ_TRY(targets,
             chunk_and_fortranize<T>(x, chunk_lb, chunk_ub, vec_of(std::as_const(tested->rows))));
    detail::dense_ovo_by_gene(controls, targets, *tested, use_continuity, tie_correct, alternative,
                              out);
  }
  // The group loop lends the reference, sorted once, to every group's test.
  if (!tested) NORQ_CHECK(sort_along_axis_0_inplace<T>(controls.view()));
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
