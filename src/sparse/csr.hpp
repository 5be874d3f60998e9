// Row selections that turn row-compressed data into per-group column-compressed matrices, and
// the left insertion-point search that locates a column chunk inside a row.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/view.hpp"
#include "sparse/csc.hpp"
#include "sparse/types.hpp"

namespace norq::sparse {

// Left insertion point of x in sorted[0, len) by halving; on ascending input, the number of
// elements below x. The probe sequence is fixed so that unsorted input gives a defined answer.
template <class I>
std::size_t searchsorted_left(Vec<const I> sorted, I x) {
  if (sorted.empty()) return 0;
  std::size_t base = 0, size = sorted.len;
  while (size > 1) {
    const std::size_t half = size / 2;
    if (sorted[base + half] < x) base += half;  // base + size <= len holds throughout
    size -= half;
  }
  return sorted[base] < x ? base + 1 : base;
}

// Rows rows[0, k) of an owned CSR matrix as an owned CSC matrix of shape (k, n_cols): row i of
// the result is input row rows[i]; rows may repeat and come in any order.
template <class D, class I>
Result<OwnedCSCMatrix<D, I>> index_rows_into_csc(const OwnedCSRMatrix<D, I>& m,
                                                 Vec<const std::size_t> rows) {
  const std::size_t n_cols = m.shape.n_cols;
  check(n_cols < SIZE_MAX, "matrix size overflows");
  std::vector<std::int64_t> counts(n_cols + 1, 0);
  const Vec<const I> indptr = vec_of(m.indptr);
  const std::size_t nnz_in = std::min(m.data.size(), m.indices.size());

  for (std::size_t k = 0; k < rows.len; ++k) {
    const auto [s, e] = detail::line_range(indptr, rows[k], nnz_in);
    for (std::size_t p = s; p < e; ++p) ++counts[detail::index_below(m.indices[p], n_cols) + 1];
  }
  auto out = detail::allocate_from_counts<OwnedCSCMatrix<D, I>>(counts);
  std::vector<std::int64_t>& next = counts;  // counts are not needed past this point
  // Every range and column number below was checked by the counting pass.
  for (std::size_t k = 0; k < rows.len; ++k) {
    const std::size_t r = rows[k];
    const auto s = static_cast<std::size_t>(indptr[r]), e = static_cast<std::size_t>(indptr[r + 1]);
    if (s == e) continue;
    const I row = detail::to_index_type<I>(k);
    for (std::size_t p = s; p < e; ++p) {
      const auto q = static_cast<std::size_t>(next[static_cast<std::size_t>(m.indices[p])]++);
      out.data[q] = m.data[p];
      out.indices[q] = row;
    }
  }
  out.shape = {rows.len, n_cols};
  return out;
}

// Rows rows[0, k) restricted to columns [start, end) of a CSR view, as an owned CSC matrix of
// shape (k, end - start) with column numbers relative to start. Each row's column numbers must
// ascend: the chunk is found by binary search, so rows are never scanned outside it. Columns
// from n_cols up to end are simply empty.
template <class D, class I>
Result<OwnedCSCMatrix<D, I>> index_rows_contig_cols_into_csc(const CSRMatrix<D, I>& m,
                                                             std::size_t start, std::size_t end,
                                                             Vec<const std::size_t> rows) {
  if (!m.indices.contiguous()) return error("CSR indices should a C-contiguous array.");
  check(start <= end, "assertion failed: start <= end");
  const std::size_t w = end - start;
  check(w < SIZE_MAX, "matrix size overflows");
  const std::size_t nnz_in = std::min(m.indices.len, m.data.len);
  // The bounds are taken into the index type while the first row is read; that happens before
  // anything is sized by them, so a chunk the index type cannot number fails at once.
  I start_i{}, end_i{};
  if (rows.len > 0) {
    detail::line_range(m.indptr, rows[0], nnz_in);
    start_i = detail::to_index_type<I>(start);
    end_i = detail::to_index_type<I>(end);
  }
  // Absolute positions [first, second) of row k's entries inside the chunk.
  std::vector<std::pair<std::size_t, std::size_t>> bounds(rows.len);
  std::vector<std::int64_t> counts(w + 1, 0);

  for (std::size_t k = 0; k < rows.len; ++k) {
    const auto [s, e] = detail::line_range(m.indptr, rows[k], nnz_in);
    const Vec<const I> cols = m.indices.slice(s, e);
    const std::size_t lo = searchsorted_left(cols, start_i);
    const std::size_t hi = searchsorted_left(cols, end_i);
    bounds[k] = {s + lo, s + hi};
    for (std::size_t i = lo; i < hi; ++i) {
      const I c = cols[i];
      // Possible only when the row's columns do not ascend.
      if (c < start_i || static_cast<std::size_t>(c) - start >= w) [[unlikely]]
        fail(str("index out of bounds: column ", c, " lies outside the chunk [", start, ", ", end,
                 ")"));
      ++counts[static_cast<std::size_t>(c) - start + 1];
    }
  }
  auto out = detail::allocate_from_counts<OwnedCSCMatrix<D, I>>(counts);
  std::vector<std::int64_t>& next = counts;  // counts are not needed past this point
  // Every position and column number below was checked by the first pass.
  for (std::size_t k = 0; k < rows.len; ++k) {
    const auto [p0, p1] = bounds[k];
    if (p0 >= p1) continue;
    if (k > static_cast<std::make_unsigned_t<I>>(std::numeric_limits<I>::max())) [[unlikely]]
      return error(str("Can't format row index into generic integer: ", k));
    const auto row = static_cast<I>(k);
    for (std::size_t p = p0; p < p1; ++p) {
      const std::size_t c = static_cast<std::size_t>(m.indices[p]) - start;
      const auto q = static_cast<std::size_t>(next[c]++);
      out.data[q] = m.data[p];
      out.indices[q] = row;
    }
  }
  out.shape = {rows.len, w};
  return out;
}

}  // namespace norq::sparse
