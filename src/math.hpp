// Fold changes from per-group sums, column-chunk extraction and scatter-add.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <vector>

#include "core/prefetch.hpp"
#include "core/result.hpp"
#include "core/view.hpp"
#include "groups.hpp"

namespace norq {

inline constexpr double kFoldChangeEpsilon = 1e-9;

// expm1 through a small direct-mapped memo keyed by the argument's bits. Log-transformed counts
// take few distinct values, so most calls are look-ups; results are those of std::expm1 exactly.
template <class T>
class Expm1Memo {
 public:
  Expm1Memo() {
    keys_.fill(Bits{0});  // every slot starts out holding expm1(+0) = +0
    values_.fill(T(0));
  }
  T operator()(T v) {
    const auto bits = std::bit_cast<Bits>(v);
    const std::size_t slot = static_cast<std::size_t>((bits * kMix) >> (sizeof(Bits) * 8 - kSlotBits));
    if (keys_[slot] != bits) {
      keys_[slot] = bits;
      values_[slot] = std::expm1(v);
    }
    return values_[slot];
  }

 private:
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  static constexpr int kSlotBits = 9;
  static constexpr Bits kMix = static_cast<Bits>(sizeof(T) == 4 ? 0x9E3779B1ull : 0x9E3779B97F4A7C15ull);
  std::array<Bits, std::size_t{1} << kSlotBits> keys_;
  std::array<T, std::size_t{1} << kSlotBits> values_;
};

// Fold changes (mean of group + eps) / (mean of comparison set + eps) from the G x W matrix of
// per-group sums. The comparison set is the reference group, or the rest of the cells when
// encoded_ref_group is -1. `summed` is consumed. The operation order fixes the last bits.
inline Result<Matrix<double>> fold_change_from_summed_expr(Matrix<double> summed,
                                                           const GroupContainer& grpc,
                                                           bool exp_post_agg) {
  const std::size_t G = grpc.counts.len;
  const std::size_t s_rows = summed.rows, W = summed.cols;
  // The count column broadcasts against the sums like NumPy would; drivers always pass G rows.
  std::size_t rows = G;
  if (s_rows != G) {
    if (s_rows == 1)
      rows = G;
    else if (G == 1)
      rows = s_rows;
    else
      fail(str("incompatible shapes: ", s_rows, " summed rows but ", G, " groups"));
  }
  const Mat<const double> S = summed.view();
  const auto s = [&](std::size_t g, std::size_t j) { return S(s_rows == 1 ? 0 : g, j); };
  const auto c = [&](std::size_t g) { return static_cast<double>(grpc.counts[G == 1 ? 0 : g]); };
  const auto tf = [&](double v) { return exp_post_agg ? std::expm1(v) : v; };

  Matrix<double> F(rows, W);
  if (grpc.encoded_ref_group == -1) {
    double n = 0.0;
    for (std::size_t g = 0; g < G; ++g) n += static_cast<double>(grpc.counts[g]);
    std::vector<double> total(W, 0.0);
    for (std::size_t r = 0; r < s_rows; ++r)
      for (std::size_t j = 0; j < W; ++j) total[j] += S(r, j);
    for (std::size_t g = 0; g < rows; ++g) {
      const double cg = c(g), rest = n - cg;
      for (std::size_t j = 0; j < W; ++j) {
        const double mean = s(g, j) / cg;
        const double rest_mean = (total[j] - s(g, j)) / rest;
        F.buf[g * W + j] =
            (tf(mean) + kFoldChangeEpsilon) / (tf(rest_mean) + kFoldChangeEpsilon);
      }
    }
    return F;
  }
  if (grpc.encoded_ref_group < 0)
    return error(
        str("Encoded ref group can not be negative. Received ", grpc.encoded_ref_group, "."));
  const std::size_t k = static_cast<std::size_t>(grpc.encoded_ref_group);
  check(k < rows, kIndexBelowDim);
  std::vector<double> ref_term(W);
  for (std::size_t j = 0; j < W; ++j) ref_term[j] = tf(s(k, j) / c(k)) + kFoldChangeEpsilon;
  for (std::size_t g = 0; g < rows; ++g) {
    const double cg = c(g);
    for (std::size_t j = 0; j < W; ++j)
      F.buf[g * W + j] = (tf(s(g, j) / cg) + kFoldChangeEpsilon) / ref_term[j];
  }
  return F;
}

// Sums the N x W matrix x per group (row r belongs to encoded_groups[r]) in 64-bit floats,
// back-transforming log1p values per cell when the fold change is not taken after averaging.
template <class T>
Result<Matrix<double>> dense_fold_change(Mat<const T> x, const GroupContainer& grpc, bool is_log1p,
                                         bool exp_post_agg) {
  const std::size_t G = grpc.counts.len, N = x.rows, W = x.cols;
  Matrix<double> S(G, W);
  const Vec<const std::size_t> groups = grpc.encoded_groups;
  if (groups.empty()) {
    if (N > 0) return error("Non null number of cells but no groups indicated.");
  } else {
    std::size_t max_group = 0;
    for (std::size_t i = 0; i < groups.len; ++i) max_group = std::max(max_group, groups[i]);
    if (max_group >= G)
      return error(str("Encoded groups max to ", max_group, " but only ", G,
                       " distinct groups recorded."));
    // Reaching row groups.len would read past the codes.
    if (groups.len < N) fail_index(groups.len, groups.len);
    const bool per_cell_expm1 = is_log1p && !exp_post_agg;
    Expm1Memo<double> expm1;
    // Each sum accumulates its cells in increasing row order either way; the loop order only
    // follows the memory layout.
    // Adding a zero (of either sign) cannot change a sum that starts at +0: with expm1 per cell
    // the zeros, most expression values, are skipped; without it every value is added, so the
    // loop has no branch to mispredict.
    const auto add = [&](std::size_t r, std::size_t j) {
      const double v = static_cast<double>(x(r, j));
      if (!per_cell_expm1)
        S.buf[groups[r] * W + j] += v;
      else if (v != 0.0)
        S.buf[groups[r] * W + j] += expm1(v);
    };
    if (x.cs == 1 && W > 0 && !per_cell_expm1) {
      // Rows laid out contiguously: a row adds to its group's sums as one vector loop.
      for (std::size_t r = 0; r < N; ++r) {
        if (r + kRowsAhead < N) prefetch_row(&x(r + kRowsAhead, 0), W);
        const T* row = &x(r, 0);
        double* s = S.buf.data() + groups[r] * W;
        for (std::size_t j = 0; j < W; ++j) s[j] += static_cast<double>(row[j]);
      }
    } else if (std::abs(x.rs) <= std::abs(x.cs)) {
      for (std::size_t j = 0; j < W; ++j)
        for (std::size_t r = 0; r < N; ++r) add(r, j);
    } else {
      for (std::size_t r = 0; r < N; ++r) {
        if (x.cs == 1 && W > 0 && r + kRowsAhead < N) prefetch_row(&x(r + kRowsAhead, 0), W);
        for (std::size_t j = 0; j < W; ++j) add(r, j);
      }
    }
  }
  return fold_change_from_summed_expr(std::move(S), grpc, is_log1p && exp_post_agg);
}

// The checks of chunk_and_fortranize before it allocates, in its order.
template <class T>
Status check_chunk_columns(Mat<const T> x, std::size_t chunk_lb, std::size_t chunk_ub,
                           std::optional<Vec<const std::size_t>> rows) {
  if (chunk_ub > x.cols)
    return error(str("Chunk upper bound ", chunk_ub, " is larger than the number of columns ",
                     x.cols));
  if (rows && !rows->empty()) {
    std::size_t max_row = 0;
    for (std::size_t i = 0; i < rows->len; ++i) max_row = std::max(max_row, (*rows)[i]);
    if (max_row >= x.rows)
      return error(str("Indices are out of bounds: ", max_row, " is bigger than ", x.rows));
  }
  check(chunk_lb <= chunk_ub, "chunk lower bound exceeds the upper bound");
  return {};
}

// Columns a tile of copy_columns reads at once from a source of column stride cs: a row-major
// source is read a few cache lines at a time while every result column is still written
// contiguously; any other layout keeps tiles of a line, so that the columns it reads at once stay
// few enough for the hardware to follow.
template <class T>
std::size_t copy_tile_width(std::ptrdiff_t cs) {
  return (cs == 1 ? 256 : 64) / sizeof(T);
}

// Columns of T in one cache line: a tile of them takes one line of each row of a row-major source.
template <class T>
constexpr std::size_t line_columns() {
  return 64 / sizeof(T);
}

// The end of the tile of columns that starts at column j < ub of x: the rest of the cache line
// that holds x(0, j), so that tiles read whole lines of a row-major source and none twice (every
// row's, where rows lie a multiple of 64 bytes apart). NumPy's large arrays start 16 bytes into a
// line, where tiles of line_columns from the chunk's first column spanned two lines of each row,
// which was slower.
template <class T>
std::size_t tile_end(Mat<const T> x, std::size_t j, std::size_t ub) {
  std::size_t into = 0;
  if (x.cs == 1) into = reinterpret_cast<std::uintptr_t>(&x(0, j)) % 64 / sizeof(T);
  return std::min(ub, j + line_columns<T>() - into);
}

// Copies columns [lb, ub) of rows sel[0, n) of x (rows 0 .. n - 1 where sel is null), checked by
// check_chunk_columns, into dst column-major: column j - lb at dst[(j - lb) * n].
template <class T>
void copy_columns(Mat<const T> x, std::size_t lb, std::size_t ub, const std::size_t* sel,
                  std::size_t n, T* dst) {
  const std::size_t W = ub - lb, tile_width = copy_tile_width<T>(x.cs);
  for (std::size_t i0 = 0; i0 < W; i0 += tile_width) {
    const std::size_t tile = std::min(tile_width, W - i0);
    T* out = dst + i0 * n;
    for (std::size_t k = 0; k < n; ++k) {
      if (x.cs == 1 && k + kRowsAhead < n)
        prefetch_row(&x(sel ? sel[k + kRowsAhead] : k + kRowsAhead, lb + i0), tile);
      const T* src = &x(sel ? sel[k] : k, lb + i0);
      for (std::size_t i = 0; i < tile; ++i) out[i * n + k] = src[static_cast<std::ptrdiff_t>(i) * x.cs];
    }
  }
}

// Copies columns [chunk_lb, chunk_ub) of the selected rows (all rows when none are given) into a
// new column-major matrix, so that every gene's values are contiguous.
template <class T>
Result<Matrix<T>> chunk_and_fortranize(Mat<const T> x, std::size_t chunk_lb, std::size_t chunk_ub,
                                       std::optional<Vec<const std::size_t>> rows) {
  NORQ_CHECK(check_chunk_columns(x, chunk_lb, chunk_ub, rows));
  const std::size_t n = rows ? rows->len : x.rows, W = chunk_ub - chunk_lb;
  Matrix<T> out(n, W, Order::ColMajor);
  if (rows && !rows->contiguous()) return error("Group indices must be mem-contiguous");
  copy_columns(x, chunk_lb, chunk_ub, rows ? rows->ptr : nullptr, n, out.buf.data());
  return out;
}

// x[indices[k]] += y[k] for every k, in order, in float arithmetic; every check runs before the
// first write.
inline Status add_at_vec(Vec<float> x, Vec<const float> y, Vec<const std::size_t> indices) {
  if (indices.empty()) {
    if (!y.empty()) return error("Indices is empty but not values.");
    return {};
  }
  std::size_t max_index = 0;
  for (std::size_t k = 0; k < indices.len; ++k) max_index = std::max(max_index, indices[k]);
  if (max_index >= x.len)
    return error(str("Out-of-bound error: ", max_index, " is not smaller than ", x.len));
  if (indices.len != y.len)
    return error(str("Values and indices have different sizes: ", y.len, " and ", indices.len));
  for (std::size_t k = 0; k < indices.len; ++k) {
    float& target = x[indices[k]];
    target = y[k] + target;
  }
  return {};
}

}  // namespace norq
