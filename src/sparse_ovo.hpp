// Sparse one-versus-reference Mann-Whitney test: each selected group against the reference
// group, per gene of a column chunk, ranking stored values around the block of implicit zeros.
#pragma once

#include <algorithm>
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
#include "core/result.hpp"
#include "core/view.hpp"
#include "groups.hpp"
#include "math.hpp"
#include "ovo_words.hpp"
#include "ranking.hpp"
#include "sparse/csc.hpp"
#include "sparse/csc_words.hpp"
#include "sparse/csr.hpp"
#include "sparse/csr_words.hpp"
#include "sparse/gather.hpp"
#include "sparse/types.hpp"
#include "stats.hpp"

namespace norq {

namespace sparse::detail {

// A zero count held as a double, as an unsigned size: negative and NaN give 0, values beyond
// the range give the largest size, fractions are cut.
inline std::size_t saturating_size(double z) {
  if (!(z > 0.0)) return 0;
  if (z >= static_cast<double>(std::numeric_limits<std::size_t>::max()))
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(z);
}

struct GeneStats {
  double p, U, z;
};

// One gene's test from the merged ranking of the stored values: the targets' zeros all take the
// zero block's average rank zpos + (z + 1) / 2 (with no zeros ztgt is 0 and the unset zero
// position drops out), and the block's tie term joins the stored values' ones.
inline Result<GeneStats> ovo_gene_stats(const RankSums& r, double z, double ztgt, double off,
                                        double n_ref, double n_tgt, double mu, double contin,
                                        bool tie_correct, std::string_view alternative) {
  const double zpos = static_cast<double>(r.zero_pos);
  const double U = ((zpos + (z + 1.0) * 0.5) * ztgt + r.rank_sum) - off;
  const double tie_sum = tie_correct ? ((z * z) * z - z) + r.tie_sum : 0.0;
  NORQ_TRY(pv, compute_pvalue(n_ref, n_tgt, n_ref + n_tgt, tie_sum, U, mu, contin, alternative));
  return GeneStats{pv.p, U, pv.z};
}

}  // namespace sparse::detail

// Tests `targets` against `controls` gene by gene and writes p-values, U statistics and
// z-scores to p_out, u_out, z_out[0, w). Both matrices have their column values sorted
// (sort_columns_inplace); the zeros of both groups form one tied block whose size comes from
// the column lengths.
template <class D, class I>
Status single_group_sparse_ovo_mwu_kernel(const sparse::OwnedCSCMatrix<D, I>& controls,
                                          sparse::OwnedCSCMatrix<D, I> targets,
                                          bool use_continuity, bool tie_correct,
                                          std::string_view alternative, Vec<double> p_out,
                                          Vec<double> u_out, Vec<double> z_out) {
  const std::size_t w = controls.shape.n_cols;
  if (w != targets.shape.n_cols)
    return error(str("Uneven number of columns in controls (", w, ") and targets (",
                     targets.shape.n_cols, ")."));
  if (w == 0) return {};

  const double n_ref = static_cast<double>(controls.shape.n_rows);
  const double n_tgt = static_cast<double>(targets.shape.n_rows);
  const double mu = (n_ref * n_tgt) * 0.5;
  const double off = ((1.0 + n_tgt) * n_tgt) * 0.5;
  const double contin = use_continuity ? 0.5 : 0.0;

  const Vec<const D> a_data = vec_of(controls.data), b_data = vec_of(targets.data);
  const Vec<const I> a_ptr = vec_of(controls.indptr), b_ptr = vec_of(targets.indptr);
  std::vector<double> zref(w), ztgt(w);
  for (std::size_t j = 0; j < w; ++j) {
    const auto [as, ae] = sparse::detail::line_range(a_ptr, j, a_data.len);
    const auto [bs, be] = sparse::detail::line_range(b_ptr, j, b_data.len);
    zref[j] = n_ref - static_cast<double>(ae - as);
    ztgt[j] = n_tgt - static_cast<double>(be - bs);
  }

  for (std::size_t j = 0; j < w; ++j) {
    const auto [as, ae] = sparse::detail::line_range(a_ptr, j, a_data.len);
    const auto [bs, be] = sparse::detail::line_range(b_ptr, j, b_data.len);
    const double z = zref[j] + ztgt[j];
    const RankSums r = rank_sum_and_ties<D>(a_data.slice(as, ae), b_data.slice(bs, be),
                                            sparse::detail::saturating_size(z));
    NORQ_TRY(st, sparse::detail::ovo_gene_stats(r, z, ztgt[j], off, n_ref, n_tgt, mu, contin,
                                                tie_correct, alternative));
    p_out.at(j) = st.p;
    u_out.at(j) = st.U;
    z_out.at(j) = st.z;
  }
  return {};
}

namespace sparse::detail {

inline void fill_row(Matrix<double>& M, std::size_t g, double v) {
  const Vec<double> row = M.view().row(g);
  for (std::size_t j = 0; j < row.len; ++j) row[j] = v;
}

template <class D>
void set_sum_row(Matrix<D>& S, std::size_t g, const std::vector<D>& sums) {
  const Vec<D> row = S.view().row(g);
  check(row.len == sums.size(), "assertion failed: sums cover the chunk");
  for (std::size_t j = 0; j < row.len; ++j) row[j] = sums[j];
}

// Gene by gene, every tested group against the reference matrix R. T holds the tested groups'
// cells (rows t.start[i] .. t.start[i + 1] for group t.codes[i]), so each column lists the
// groups' entries one group after the other. A gene's values are ranked in one sort and one walk
// over (key, group) words; a gene holding NaN, or a group whose tie sum leaves exact doubles,
// takes the merge of the sorted values against the reference's runs instead. The fold-change
// sums are the groups' values added in ascending order, as sort_columns_inplace and sum_axis0
// give them; the reference's row is written when ref_row is set. Results equal the
// group-by-group kernel's; the caller made sure nothing can fail.
template <class D, class I>
void ovo_by_gene(const OwnedCSCMatrix<D, I>& R, OwnedCSCMatrix<D, I>& T, const TestedGroups& t,
                 std::optional<std::size_t> ref_row, bool sum_flag, bool use_continuity,
                 bool tie_correct, std::string_view alternative, Matrix<double>& P,
                 Matrix<double>& U, Matrix<double>& Z, Matrix<D>& S) {
  using Word = typename ReferenceWalk<D>::P;
  const std::size_t w = R.shape.n_cols, n_tested = t.codes.size();
  check(T.shape.n_cols == w, "assertion failed: groups cover the chunk");
  const double n_ref = static_cast<double>(R.shape.n_rows);
  const double contin = use_continuity ? 0.5 : 0.0;
  std::vector<double> n_tgt(n_tested), mu(n_tested), off(n_tested);
  for (std::size_t i = 0; i < n_tested; ++i) {
    n_tgt[i] = static_cast<double>(t.start[i + 1] - t.start[i]);
    mu[i] = (n_ref * n_tgt[i]) * 0.5;
    off[i] = ((1.0 + n_tgt[i]) * n_tgt[i]) * 0.5;
  }
  const Vec<const I> a_ptr = vec_of(R.indptr), b_ptr = vec_of(std::as_const(T.indptr));
  const std::size_t b_nnz = std::min(T.data.size(), T.indices.size());
  // Buffers sized once by the longest gene.
  std::size_t longest = 0, longest_ref = 0;
  for (std::size_t j = 0; j < w; ++j) {
    const auto [as, ae] = line_range(a_ptr, j, R.data.size());
    const auto [bs, be] = line_range(b_ptr, j, b_nnz);
    longest = std::max(longest, (ae - as) + (be - bs));
    longest_ref = std::max(longest_ref, ae - as);
  }
  std::vector<Word, radix::UninitAllocator<Word>> words(longest);
  std::vector<D> sorted_ref(longest_ref);
  std::vector<std::size_t> ends(n_tested), n_zeros(n_tested);
  const std::vector<std::size_t> no_zero_run;
  ReferenceWalk<D> walk(n_tested, sum_flag);
  RunTable<D> table;
  Expm1Memo<D> expm1;

  for (std::size_t j = 0; j < w; ++j) {
    const auto [as, ae] = line_range(a_ptr, j, R.data.size());
    const auto [bs, be] = line_range(b_ptr, j, b_nnz);
    const D* a = R.data.data() + as;
    const std::size_t na = ae - as;
    const double zref = n_ref - static_cast<double>(na);
    // Rows ascend within a column, so group i's entries end before the first row of group i + 1.
    for (std::size_t i = 0, p = bs; i < n_tested; ++i) {
      while (p < be && static_cast<std::size_t>(T.indices[p]) < t.start[i + 1]) ++p;
      ends[i] = p;
    }
    bool has_nan = false;
    std::size_t len = 0;
    for (std::size_t k = 0; k < na; ++k) {
      has_nan = has_nan || a[k] != a[k];
      words[len++] = ReferenceWalk<D>::word(a[k], ReferenceWalk<D>::kRef);
    }
    for (std::size_t i = 0, p = bs; i < n_tested; ++i) {
      for (; p < ends[i]; ++p) {
        const D v = T.data[p];
        has_nan = has_nan || v != v;
        words[len++] = ReferenceWalk<D>::word(v, ReferenceWalk<D>::code(i));
      }
      const double ztgt = n_tgt[i] - static_cast<double>(ends[i] - (i == 0 ? bs : ends[i - 1]));
      n_zeros[i] = saturating_size(zref + ztgt);
    }
    if (!has_nan) walk.rank(words.data(), len, no_zero_run, n_zeros);

    // The merge route of the groups the walk cannot serve: the sorted reference's runs, built
    // once per gene when needed.
    bool table_built = false;
    auto merge = [&](D* b, std::size_t nb, std::size_t n_zeros_i) {
      if (!table_built) {
        std::copy(a, a + na, sorted_ref.begin());
        radix::sort_inplace(sorted_ref.data(), na);
        table.build(sorted_ref.data(), na);
        table_built = true;
      }
      // Equal values are interchangeable here (ranks tie, sums of +0.0 and -0.0 agree), so the
      // in-place sort serves where sort_columns_inplace's stable one is not needed.
      radix::sort_inplace(b, nb);
      return rank_sum_and_ties_with_table(table, sorted_ref.data(), b, nb, n_zeros_i);
    };
    for (std::size_t i = 0; i < n_tested; ++i) {
      const std::size_t p0 = i == 0 ? bs : ends[i - 1];
      D* b = T.data.data() + p0;
      const std::size_t nb = ends[i] - p0;
      const double ztgt = n_tgt[i] - static_cast<double>(nb);
      const double z = zref + ztgt;
      std::optional<RankSums> r;
      if (!has_nan) r = walk.result(i);
      if (!r) r = merge(b, nb, n_zeros[i]);
      D acc = D(0);
      if (!has_nan) {
        acc = walk.group_sum(i);
      } else if (sum_flag) {
        for (std::size_t k = 0; k < nb; ++k) acc += expm1(b[k]);
      } else {
        for (std::size_t k = 0; k < nb; ++k) acc += b[k];
      }
      const std::size_t g = t.codes[i];
      S.buf[g * w + j] = acc;
      const auto st = ovo_gene_stats(*r, z, ztgt, off[i], n_ref, n_tgt[i], mu[i], contin,
                                     tie_correct, alternative);
      check(st.has_value(), "assertion failed: alternative checked");
      P.buf[g * w + j] = st->p;
      U.buf[g * w + j] = st->U;
      Z.buf[g * w + j] = st->z;
    }
    if (ref_row) {
      D acc = D(0);
      if (!has_nan) {
        acc = walk.ref_sum();
      } else {
        std::copy(a, a + na, sorted_ref.begin());
        radix::sort_inplace(sorted_ref.data(), na);
        for (std::size_t k = 0; k < na; ++k) acc += sum_flag ? expm1(sorted_ref[k]) : sorted_ref[k];
      }
      S.buf[*ref_row * w + j] = acc;
    }
  }
}

// The chunk's result from the tests and the groups' sums in D precision.
template <class D>
Result<ChunkResult> ovo_result(Matrix<double> P, Matrix<double> U, Matrix<double> Z, Matrix<D> S,
                               const GroupContainer& grpc, bool exp_post_agg) {
  Matrix<double> S64(S.rows, S.cols);
  for (std::size_t i = 0; i < S.buf.size(); ++i) S64.buf[i] = static_cast<double>(S.buf[i]);
  S = Matrix<D>();
  NORQ_TRY(F, fold_change_from_summed_expr(std::move(S64), grpc, exp_post_agg));
  return ChunkResult{std::move(P), std::move(U), std::move(Z), std::move(F)};
}

// The pipeline shared by both matrix forms once the chunk is reachable: `cut(rows)` returns the
// CSC matrix of the given cells over the chunk's columns.
template <class D, class I, class Cut>
Result<ChunkResult> ovo_over_chunk(const Cut& cut, const GroupContainer& grpc, bool is_log1p,
                                   bool use_continuity, bool tie_correct, bool exp_post_agg,
                                   std::string_view alternative) {
  if (grpc.encoded_ref_group < 0)
    return error(
        str("Encoded ref group can not be negative. Received ", grpc.encoded_ref_group, "."));
  const auto ref = static_cast<std::size_t>(grpc.encoded_ref_group);
  NORQ_TRY(R, cut(grpc.rows_of(ref)));

  const std::size_t G = grpc.n_groups(), w = R.shape.n_cols;
  Matrix<D> S(G, w);
  Matrix<double> P(G, w), U(G, w), Z(G, w);
  const bool sum_flag = is_log1p && !exp_post_agg;
  auto tested = tested_groups_if_sound(grpc, ref, alternative);
  // One cut numbers all tested rows in the index type; a count beyond it takes the group loop.
  if (tested &&
      tested->rows.size() > static_cast<std::make_unsigned_t<I>>(std::numeric_limits<I>::max()))
    tested.reset();
  if (tested) {
    std::optional<std::size_t> ref_row;
    if (ref < grpc.n_selected_groups) {
      fill_row(P, ref, 1.0);
      fill_row(U, ref, -1.0);
      fill_row(Z, ref, 0.0);
      ref_row = ref;
    }
    NORQ_TRY(T, cut(vec_of(std::as_const(tested->rows))));
    ovo_by_gene(R, T, *tested, ref_row, sum_flag, use_continuity, tie_correct, alternative, P, U, Z,
                S);
  } else {
    // Sorted once, then lent to every group's test.
    NORQ_CHECK(sort_columns_inplace(R));
  }
  for (std::size_t g = 0; !tested && g < grpc.n_selected_groups; ++g) {
    if (g == ref) {
      fill_row(P, g, 1.0);
      fill_row(U, g, -1.0);
      fill_row(Z, g, 0.0);
      set_sum_row(S, g, sum_axis0(R, sum_flag));
      continue;
    }
    NORQ_TRY(T, cut(grpc.rows_of(g)));
    NORQ_CHECK(sort_columns_inplace(T));
    // Summed after sorting: each column's values are added in ascending order.
    set_sum_row(S, g, sum_axis0(T, sum_flag));
    NORQ_CHECK(single_group_sparse_ovo_mwu_kernel(R, std::move(T), use_continuity, tie_correct,
                                                  alternative, P.view().row(g), U.view().row(g),
                                                  Z.view().row(g)));
  }

  return ovo_result(std::move(P), std::move(U), std::move(Z), std::move(S), grpc,
                    is_log1p && exp_post_agg);
}

// One-versus-reference over the w columns of a chunk from (key, group) words, with no cut of the
// chunk: produce(rows, codes, column) hands column(j, words, len) the words of each column j's
// values in the cells rows[k] (code codes[k]: the reference's cells first, then each tested
// group's), as csr_words_by_column does. Nothing where the cut route has to decide: a container
// or alternative it reports, more rows than the index type I numbers, or input the producer does
// not take; the cut route then gives the results and faults.
template <class D, class I, class Produce>
std::optional<Result<ChunkResult>> ovo_by_words(std::size_t w, const GroupContainer& grpc,
                                                bool is_log1p, bool use_continuity,
                                                bool tie_correct, bool exp_post_agg,
                                                std::string_view alternative, Produce&& produce) {
  using Word = typename ReferenceWalk<D>::P;
  constexpr auto kMaxI = static_cast<std::make_unsigned_t<I>>(std::numeric_limits<I>::max());
  if (grpc.encoded_ref_group < 0) return std::nullopt;
  const auto ref = static_cast<std::size_t>(grpc.encoded_ref_group);
  const Vec<const std::size_t> ref_rows = grpc.rows_of(ref);
  const auto tested = tested_groups_if_sound(grpc, ref, alternative);
  if (!tested || ref_rows.len > kMaxI || tested->rows.size() > kMaxI) return std::nullopt;
  const std::size_t n_tested = tested->codes.size();
  if (n_tested >= (std::size_t{1} << ReferenceWalk<D>::kCodeBits / 2)) return std::nullopt;

  // The reference's cells first, then each tested group's, with their codes in the walk.
  std::vector<std::size_t> rows(ref_rows.len + tested->rows.size()), codes(rows.size());
  for (std::size_t k = 0; k < ref_rows.len; ++k) {
    rows[k] = ref_rows[k];
    codes[k] = ReferenceWalk<D>::kRef;
  }
  for (std::size_t i = 0; i < n_tested; ++i)
    for (std::size_t r = tested->start[i]; r < tested->start[i + 1]; ++r) {
      rows[ref_rows.len + r] = tested->rows[r];
      codes[ref_rows.len + r] = ReferenceWalk<D>::code(i);
    }

  const std::size_t G = grpc.n_groups();
  // Sized at the first column, once the rows have been read: nothing is sized by the chunk's
  // width before the matrix has been checked against it.
  Matrix<D> S;
  Matrix<double> P, U, Z;
  bool sized = false;
  const bool sum_flag = is_log1p && !exp_post_agg;
  const bool ref_row = ref < grpc.n_selected_groups;
  const auto size_results = [&] {
    S = Matrix<D>(G, w);
    P = Matrix<double>(G, w);
    U = Matrix<double>(G, w);
    Z = Matrix<double>(G, w);
    if (ref_row) {
      fill_row(P, ref, 1.0);
      fill_row(U, ref, -1.0);
      fill_row(Z, ref, 0.0);
    }
    sized = true;
  };
  const double n_ref = static_cast<double>(ref_rows.len);
  const double contin = use_continuity ? 0.5 : 0.0;
  std::vector<double> n_tgt(n_tested), mu(n_tested), off(n_tested);
  // The most cells of one test (the reference's and a group's), at most kCountingValues: with a
  // column's stored values, a bound on the values any test ranks, its implicit zeros included.
  std::size_t most_cells = 0;
  for (std::size_t i = 0; i < n_tested; ++i) {
    most_cells = std::max(most_cells, tested->start[i + 1] - tested->start[i]);
    n_tgt[i] = static_cast<double>(tested->start[i + 1] - tested->start[i]);
    mu[i] = (n_ref * n_tgt[i]) * 0.5;
    off[i] = ((1.0 + n_tgt[i]) * n_tgt[i]) * 0.5;
  }
  most_cells = std::min(ref_rows.len + most_cells, ReferenceWalk<D>::kCountingValues);
  ReferenceWalk<D> walk(n_tested, sum_flag);
  radix::detail::Buffer<D> ref_values, values;
  std::vector<std::size_t> stored(n_tested + 1), n_zeros(n_tested);
  std::vector<std::size_t> split(batch::kSplit * (n_tested + 1));
  const std::vector<std::size_t> no_zero_run;
  RunTable<D> table;
  const auto column = [&](std::size_t j, Word* words, std::size_t len) -> Status {
    constexpr Word kCodeMask = (Word(1) << ReferenceWalk<D>::kCodeBits) - 1;
    if (!sized) size_results();
    double zref = 0.0;
    // Each test's implicit zeros, from the values stored per code.
    const auto find_zeros = [&] {
      zref = n_ref - static_cast<double>(stored[ReferenceWalk<D>::kRef]);
      for (std::size_t i = 0; i < n_tested; ++i)
        n_zeros[i] = saturating_size(
            zref + (n_tgt[i] - static_cast<double>(stored[ReferenceWalk<D>::code(i)])));
    };
    if (len < ReferenceWalk<D>::kCountingValues - most_cells) {
      // The walk counts them: faster than a pass of its own.
      walk.rank_counting(words, len, n_zeros, [&] {
        for (std::size_t c = 0; c <= n_tested; ++c) stored[c] = walk.stored(c);
        find_zeros();
      });
    } else {
      std::fill(split.begin(), split.end(), std::size_t{0});
      batch::histogram_split(
          len, [&](std::size_t k) { return static_cast<std::size_t>(words[k] & kCodeMask); },
          split.data(), n_tested + 1);
      for (std::size_t c = 0; c <= n_tested; ++c) {
        stored[c] = 0;
        for (std::size_t t = 0; t < batch::kSplit; ++t) stored[c] += split[t * (n_tested + 1) + c];
      }
      find_zeros();
      walk.rank(words, len, no_zero_run, n_zeros);
    }
    // The values of one code, from the words (which still hold them all, in some order), into
    // out[0, stored[code]).
    const auto values_of = [&](std::size_t code, D* out) {
      std::size_t m = 0;
      for (std::size_t k = 0; k < len; ++k)
        if (static_cast<std::size_t>(words[k] & kCodeMask) == code) {
          check(m < stored[code], "assertion failed: words match their counts");
          out[m++] = radix::key_value<D>(
              static_cast<radix::KeyOf<D>>(words[k] >> ReferenceWalk<D>::kCodeBits));
        }
      radix::sort_inplace(out, m);
      return m;
    };
    bool table_built = false;
    for (std::size_t i = 0; i < n_tested; ++i) {
      std::optional<RankSums> r = walk.result(i);
      if (!r) {  // the tie sum leaves exact doubles: the merge against the reference's runs
        D* a = ref_values.get(stored[ReferenceWalk<D>::kRef]);
        if (!table_built) {
          table.build(a, values_of(ReferenceWalk<D>::kRef, a));
          table_built = true;
        }
        D* b = values.get(stored[ReferenceWalk<D>::code(i)]);
        const std::size_t nb = values_of(ReferenceWalk<D>::code(i), b);
        r = rank_sum_and_ties_with_table(table, a, b, nb, n_zeros[i]);
      }
      const double ztgt = n_tgt[i] - static_cast<double>(stored[ReferenceWalk<D>::code(i)]);
      const auto st = ovo_gene_stats(*r, zref + ztgt, ztgt, off[i], n_ref, n_tgt[i], mu[i], contin,
                                     tie_correct, alternative);
      check(st.has_value(), "assertion failed: alternative checked");
      const std::size_t g = tested->codes[i];
      P.buf[g * w + j] = st->p;
      U.buf[g * w + j] = st->U;
      Z.buf[g * w + j] = st->z;
      S.buf[g * w + j] = walk.group_sum(i);
    }
    if (ref_row) S.buf[ref * w + j] = walk.ref_sum();
    return {};
  };
  const auto done = produce(vec_of(std::as_const(rows)), vec_of(std::as_const(codes)), column);
  if (!done) return std::nullopt;
  if (!*done) return Result<ChunkResult>(error(std::move(done->error())));
  if (!sized) size_results();  // an empty chunk
  return ovo_result(std::move(P), std::move(U), std::move(Z), std::move(S), grpc,
                    is_log1p && exp_post_agg);
}

// One-versus-reference over a CSR chunk straight from the rows (csr_words_by_column).
template <class D, class I>
std::optional<Result<ChunkResult>> csr_ovo_by_words(const CSRMatrix<D, I>& x, std::size_t start,
                                                    std::size_t end, const GroupContainer& grpc,
                                                    bool is_log1p, bool use_continuity,
                                                    bool tie_correct, bool exp_post_agg,
                                                    std::string_view alternative) {
  constexpr auto kMaxI = static_cast<std::make_unsigned_t<I>>(std::numeric_limits<I>::max());
  // Chunk bounds the index type cannot hold are reported by the cut route, in its order.
  if (end > kMaxI) return std::nullopt;
  return ovo_by_words<D, I>(
      end - start, grpc, is_log1p, use_continuity, tie_correct, exp_post_agg, alternative,
      [&](Vec<const std::size_t> rows, Vec<const std::size_t> codes, auto& column) {
        return csr_words_by_column(x, start, end, rows, codes, column);
      });
}

// One-versus-reference over a CSC chunk checked by check_csc_chunk, its `stored` entries read
// through a table of the selected cells' codes (csc_words_by_column).
template <class D, class I>
std::optional<Result<ChunkResult>> csc_ovo_by_words(const CSCMatrix<D, I>& x, std::size_t start,
                                                    std::size_t end, std::size_t stored,
                                                    const GroupContainer& grpc, bool is_log1p,
                                                    bool use_continuity, bool tie_correct,
                                                    bool exp_post_agg,
                                                    std::string_view alternative) {
  return ovo_by_words<D, I>(
      end - start, grpc, is_log1p, use_continuity, tie_correct, exp_post_agg, alternative,
      [&](Vec<const std::size_t> rows, Vec<const std::size_t> codes, auto& column) {
        return csc_words_by_column(x, start, end, stored, rows, codes, column);
      });
}

}  // namespace sparse::detail

// One-versus-reference over columns [chunk_lb, chunk_ub) of a CSC matrix: the chunk is checked
// once; its columns' words then come through a table of the selected cells' codes, or, for input
// that route does not take, each cut selects its cells' entries through a row lookup.
template <class D, class I>
Result<ChunkResult> csc_ovo_mwu_kernel_over_contiguous_col_chunk(
    const sparse::CSCMatrix<D, I>& x, std::size_t chunk_lb, std::size_t chunk_ub,
    const GroupContainer& grpc, bool is_log1p, bool use_continuity, bool tie_correct,
    bool exp_post_agg, std::string alternative) {
  NORQ_CHECK(sparse::detail::check_chunk_bounds(chunk_lb, chunk_ub));
  const auto [first, last] = sparse::check_csc_chunk(x, chunk_lb, chunk_ub);
  if (auto done = sparse::detail::csc_ovo_by_words(x, chunk_lb, chunk_ub, last - first, grpc,
                                                   is_log1p, use_continuity, tie_correct,
                                                   exp_post_agg, alternative))
    return std::move(*done);
  const auto cut = [&](Vec<const std::size_t> rows) -> Result<sparse::OwnedCSCMatrix<D, I>> {
    return sparse::gather_rows_of_csc_chunk(x, chunk_lb, chunk_ub, rows, last - first);
  };
  return sparse::detail::ovo_over_chunk<D, I>(cut, grpc, is_log1p, use_continuity, tie_correct,
                                              exp_post_agg, alternative);
}

// One-versus-reference over columns [chunk_lb, chunk_ub) of a CSR matrix: each column's words
// come straight from the rows; input that route does not take has every group's rows cut and
// transposed from the caller's matrix.
template <class D, class I>
Result<ChunkResult> csr_ovo_mwu_kernel_over_contiguous_col_chunk(
    const sparse::CSRMatrix<D, I>& x, std::size_t chunk_lb, std::size_t chunk_ub,
    const GroupContainer& grpc, bool is_log1p, bool use_continuity, bool tie_correct,
    bool exp_post_agg, std::string alternative) {
  NORQ_CHECK(sparse::detail::check_chunk_bounds(chunk_lb, chunk_ub));
  if (auto done =
          sparse::detail::csr_ovo_by_words(x, chunk_lb, chunk_ub, grpc, is_log1p, use_continuity,
                                           tie_correct, exp_post_agg, alternative))
    return std::move(*done);
  const auto cut = [&](Vec<const std::size_t> rows) {
    return sparse::index_rows_contig_cols_into_csc(x, chunk_lb, chunk_ub, rows);
  };
  return sparse::detail::ovo_over_chunk<D, I>(cut, grpc, is_log1p, use_continuity, tie_correct,
                                              exp_post_agg, alternative);
}

}  // namespace norq
