// Column-compressed restructuring: a column chunk transposed to CSR, per-column value sorting,
// column sums and the per-group sums behind the one-versus-rest fold change. Every number read
// from an index array is checked before it is used as a position.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/prefetch.hpp"
#include "core/radix_sort.hpp"
#include "core/result.hpp"
#include "core/view.hpp"
#include "groups.hpp"
#include "math.hpp"
#include "sparse/types.hpp"

namespace norq::sparse {

namespace detail {

[[noreturn]] inline void fail_negative_index(long long value, std::size_t len) {
  fail(str("index out of bounds: the len is ", len, " but the index is ", value));
}

// v as a position below `len`; anything else (negative included) is an internal failure.
template <class I>
inline std::size_t index_below(I v, std::size_t len) {
  if (v < 0) [[unlikely]]
    fail_negative_index(static_cast<long long>(v), len);
  const auto u = static_cast<std::make_unsigned_t<I>>(v);
  if (u >= len) [[unlikely]]
    fail_index(static_cast<std::size_t>(u), len);
  return static_cast<std::size_t>(u);
}

// index_below(v[i], len) for every i in order, failing as the first failure there would. Most
// inputs pass: a contiguous one is first checked in a loop without a branch per element.
template <class I>
inline void indices_below(Vec<const I> v, std::size_t len) {
  if (v.contiguous()) {
    using U = std::make_unsigned_t<I>;
    constexpr auto kMax = static_cast<U>(std::numeric_limits<I>::max());
    // As unsigned, a negative index is above every non-negative one, and at or above `limit`.
    const U limit = len > kMax ? kMax + 1 : static_cast<U>(len);
    if (!any_streamed(v.ptr, v.len, [limit](I x) { return static_cast<U>(x) >= limit; })) return;
  }
  for (std::size_t i = 0; i < v.len; ++i) index_below(v[i], len);
}

// Whether r[0, n) ascends (ties allowed); a vectorised loop without a branch per element.
template <class I>
inline bool ascending(const I* r, std::size_t n) {
  unsigned descents = 0;
  for (std::size_t i = 1; i < n; ++i) descents |= r[i] < r[i - 1];
  return descents == 0;
}

// v as an offset into an array of `len` elements (one past the end allowed).
template <class I>
inline std::size_t offset_within(I v, std::size_t len) {
  if (v < 0) [[unlikely]]
    fail_negative_index(static_cast<long long>(v), len);
  const auto u = static_cast<std::make_unsigned_t<I>>(v);
  if (u > len) [[unlikely]]
    fail("assertion failed: end <= axis_len");
  return static_cast<std::size_t>(u);
}

// A count or offset about to be stored in the index type.
template <class I>
inline I to_index_type(std::size_t v) {
  if (v > static_cast<std::make_unsigned_t<I>>(std::numeric_limits<I>::max())) [[unlikely]]
    fail(str("integer conversion failed: ", v, " does not fit the index type"));
  return static_cast<I>(v);
}

// Line `j` of a compressed matrix: positions [first, second) of its entries, which all lie in
// arrays of `nnz` elements. A short or decreasing indptr is an internal failure.
template <class I>
inline std::pair<std::size_t, std::size_t> line_range(Vec<const I> indptr, std::size_t j,
                                                      std::size_t nnz) {
  if (j >= indptr.len || j + 1 >= indptr.len) [[unlikely]]
    fail_index(j + 1, indptr.len);
  const std::size_t s = offset_within(indptr[j], nnz);
  const std::size_t e = offset_within(indptr[j + 1], nnz);
  if (e < s) [[unlikely]]
    fail("assertion failed: start <= end");
  return {s, e};
}

// line_range where it succeeds; nothing where it would fail.
template <class I>
inline std::optional<std::pair<std::size_t, std::size_t>> line_range_if_sound(Vec<const I> indptr,
                                                                              std::size_t j,
                                                                              std::size_t nnz) {
  if (j >= indptr.len || j + 1 >= indptr.len) return std::nullopt;
  const I a = indptr[j], b = indptr[j + 1];
  if (a < 0 || b < 0) return std::nullopt;
  const auto s = static_cast<std::size_t>(static_cast<std::make_unsigned_t<I>>(a));
  const auto e = static_cast<std::size_t>(static_cast<std::make_unsigned_t<I>>(b));
  if (s > nnz || e > nnz || e < s) return std::nullopt;
  return std::pair{s, e};
}

// Writes counts (already prefix-summed, every entry <= the last) into an index-type indptr.
template <class I, class C>
std::vector<I> indptr_from_counts(const std::vector<C>& counts) {
  std::vector<I> out(counts.size());
  if (!counts.empty()) to_index_type<I>(static_cast<std::size_t>(counts.back()));
  for (std::size_t i = 0; i < counts.size(); ++i) out[i] = static_cast<I>(counts[i]);
  return out;
}

// The middle step of every counting-sort transposition: per-line counts (line i counted at
// i + 1) become offsets, and the output gets its indptr and entry arrays at their final size.
template <class Owned, class C>
Owned allocate_from_counts(std::vector<C>& counts) {
  using D = typename decltype(Owned::data)::value_type;
  using I = typename decltype(Owned::indices)::value_type;
  for (std::size_t i = 1; i < counts.size(); ++i) counts[i] += counts[i - 1];
  const auto nnz = static_cast<std::size_t>(counts.back());
  Owned out;
  out.indptr = indptr_from_counts<I>(counts);
  out.data.assign(nnz, D(0));
  out.indices.assign(nnz, I(0));
  return out;
}

// Drivers take chunk_lb <= chunk_ub on trust from their callers; a reversed range is refused
// before anything is allocated.
inline Status check_chunk_bounds(std::size_t chunk_lb, std::size_t chunk_ub) {
  if (chunk_lb > chunk_ub)
    return error(str("Chunking error: lower bound (", chunk_lb,
                     ") is greater than upper bound (", chunk_ub, ")."));
  return {};
}

}  // namespace detail

// Columns [start, end) of a CSC view as an owned CSR matrix of shape (n_rows, end - start),
// column numbers relative to start. A counting-sort transposition: each output row lists its
// columns ascending, so the input's row order inside a column does not matter.
template <class D, class I>
Result<OwnedCSRMatrix<D, I>> contig_cols_into_csr(const CSCMatrix<D, I>& m, std::size_t start,
                                                  std::size_t end) {
  const std::size_t n_rows = m.shape.n_rows;
  check(n_rows < SIZE_MAX, "matrix size overflows");
  std::vector<std::size_t> counts(n_rows + 1, 0);
  if (start >= m.indptr.len) fail_index(start, m.indptr.len);
  if (end >= m.indptr.len) fail_index(end, m.indptr.len);
  check(start <= end, "assertion failed: start <= end");
  const std::size_t w = end - start;

  // The counting pass walks [indptr[start], indptr[end]) at once and the scatter pass column by
  // column; a non-decreasing indptr makes the two walks visit the same entries.
  const std::size_t nnz_in = std::min(m.indices.len, m.data.len);
  const std::size_t first = detail::offset_within(m.indptr[start], nnz_in);
  std::size_t prev = first;
  for (std::size_t c = start; c < end; ++c) {
    const std::size_t next_off = detail::offset_within(m.indptr[c + 1], nnz_in);
    check(prev <= next_off, "assertion failed: start <= end");
    prev = next_off;
  }
  const std::size_t last = prev;

  for (std::size_t p = first; p < last; ++p)
    ++counts[detail::index_below(m.indices[p], n_rows) + 1];
  auto out = detail::allocate_from_counts<OwnedCSRMatrix<D, I>>(counts);
  std::vector<std::size_t>& next = counts;  // counts are not needed past this point
  for (std::size_t c = start; c < end; ++c) {
    const std::size_t s = static_cast<std::size_t>(m.indptr[c]);
    const std::size_t e = static_cast<std::size_t>(m.indptr[c + 1]);
    if (s == e) continue;
    const I col = detail::to_index_type<I>(c - start);
    for (std::size_t p = s; p < e; ++p) {
      const std::size_t q = next[static_cast<std::size_t>(m.indices[p])]++;
      out.data[q] = m.data[p];
      out.indices[q] = col;
    }
  }
  out.shape = {n_rows, w};
  return out;
}

// Sorts the stored values of every column ascending (stable). Row numbers are left where they
// are, so afterwards the matrix is read through shape, indptr and data only.
template <class D, class I>
Status sort_columns_inplace(OwnedCSCMatrix<D, I>& m) {
  const Vec<D> data = vec_of(m.data);
  const Vec<const I> indptr = vec_of(std::as_const(m.indptr));
  std::vector<D> scratch;
  for (std::size_t j = 0; j < m.shape.n_cols; ++j) {
    const auto [s, e] = detail::line_range(indptr, j, data.len);
    const Vec<D> run = data.slice(s, e);
    if (run.len > 1 && !run.contiguous()) return error("CSC matrix data should be col-contig");
    radix::sort_stable(run.ptr, run.len, scratch);
  }
  return {};
}

// Per-column sums in D precision, of expm1(v) instead of v when asked (the single-precision
// expm1 for float data). Implicit zeros add nothing either way.
template <class D, class I>
std::vector<D> sum_axis0(const OwnedCSCMatrix<D, I>& m, bool expm1_first) {
  const Vec<const D> data = vec_of(m.data);
  const Vec<const I> indptr = vec_of(m.indptr);
  std::vector<D> out(m.shape.n_cols, D(0));
  Expm1Memo<D> expm1;
  for (std::size_t j = 0; j < m.shape.n_cols; ++j) {
    const auto [s, e] = detail::line_range(indptr, j, data.len);
    D acc = D(0);
    if (expm1_first) {
      for (std::size_t p = s; p < e; ++p) acc += expm1(data[p]);
    } else {
      for (std::size_t p = s; p < e; ++p) acc += data[p];
    }
    out[j] = acc;
  }
  return out;
}

// Fold changes of a chunk whose rows are cells coded by grpc.encoded_groups. Values go through
// float (and single-precision expm1 for per-cell back-transformation) before entering 64-bit
// per-group sums, so float and double data give the same sums.
template <class D, class I>
Result<Matrix<double>> csc_fold_change(const OwnedCSCMatrix<D, I>& m, const GroupContainer& grpc,
                                       bool is_log1p, bool exp_post_agg) {
  const std::size_t G = grpc.n_groups(), w = m.shape.n_cols;
  const Vec<const std::size_t> groups = grpc.encoded_groups;
  const Vec<const I> indptr = vec_of(m.indptr);
  const std::size_t nnz = std::min(m.data.size(), m.indices.size());
  const bool transform = is_log1p && !exp_post_agg;
  Expm1Memo<float> expm1_single;
  Matrix<double> S(G, w);
  for (std::size_t j = 0; j < w; ++j) {
    const auto [s, e] = detail::line_range(indptr, j, nnz);
    for (std::size_t p = s; p < e; ++p) {
      const std::size_t g = groups[detail::index_below(m.indices[p], groups.len)];
      check(g < G, kIndexBelowDim);
      float v = static_cast<float>(m.data[p]);
      if (transform) v = expm1_single(v);
      S.buf[g * w + j] += static_cast<double>(v);
    }
  }
  return fold_change_from_summed_expr(std::move(S), grpc, is_log1p && exp_post_agg);
}

}  // namespace norq::sparse
