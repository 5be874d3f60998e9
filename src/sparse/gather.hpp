// Selecting cells from a column chunk of a CSC view in one pass, through a lookup from row number
// to result row, instead of transposing the chunk to rows and back. Nothing here is sized by the
// declared row count unless the stored data back it. Every number read from an index array is
// checked before it is used as a position, and each failure reads as the one the two-step path
// (contig_cols_into_csr, then index_rows_into_csc) reports, in the same order.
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

// Checks columns [start, end) of a CSC view as contig_cols_into_csr does, failure for failure,
// and returns the positions [first, last) of their entries.
template <class D, class I>
std::pair<std::size_t, std::size_t> check_csc_chunk(const CSCMatrix<D, I>& m, std::size_t start,
                                                    std::size_t end) {
  const std::size_t n_rows = m.shape.n_rows;
  check(n_rows < SIZE_MAX, "matrix size overflows");
  if (start >= m.indptr.len) fail_index(start, m.indptr.len);
  if (end >= m.indptr.len) fail_index(end, m.indptr.len);
  check(start <= end, "assertion failed: start <= end");
  const std::size_t nnz_in = std::min(m.indices.len, m.data.len);
  const std::size_t first = detail::offset_within(m.indptr[start], nnz_in);
  std::size_t prev = first;
  for (std::size_t c = start; c < end; ++c) {
    const std::size_t next_off = detail::offset_within(m.indptr[c + 1], nnz_in);
    check(prev <= next_off, "assertion failed: start <= end");
    prev = next_off;
  }
  detail::indices_below(m.indices.slice(first, prev), n_rows);
  // Column numbers of the transposed chunk are stored in the index type.
  for (std::size_t c = start; c < end; ++c)
    if (m.indptr[c] != m.indptr[c + 1]) detail::to_index_type<I>(c - start);
  return {first, prev};
}

// Every selected row must exist; the first one that does not fails as the row lookup of
// index_rows_into_csc on the transposed chunk (n_rows + 1 offsets) would.
inline void check_selected_rows(Vec<const std::size_t> rows, std::size_t n_rows) {
  for (std::size_t k = 0; k < rows.len; ++k) {
    const std::size_t r = rows[k];
    if (r >= n_rows) fail_index(r + 1, n_rows + 1);
  }
}

// Result rows of each input row: the positions k with rows[k] == r, ascending. A table indexed by
// row number where the selection and the stored entries are not much smaller than the row count,
// a sorted list searched by row otherwise, and nothing at all for the identity selection.
class RowLookup {
 public:
  // rows[k] < n_rows for every k (check_selected_rows); `stored` entries will be looked up.
  RowLookup(Vec<const std::size_t> rows, std::size_t n_rows, std::size_t stored) {
    identity_ = rows.len == n_rows;
    for (std::size_t k = 0; identity_ && k < rows.len; ++k) identity_ = rows[k] == k;
    if (identity_) return;
    if (n_rows / 4 <= rows.len + stored + 16384) {
      head_.assign(n_rows, kNone);
      next_.resize(rows.len);
      for (std::size_t k = rows.len; k-- > 0;) {
        const std::size_t r = rows[k];
        distinct_ = distinct_ && head_[r] == kNone;
        next_[k] = head_[r];
        head_[r] = k;
      }
      return;
    }
    sorted_.resize(rows.len);
    for (std::size_t k = 0; k < rows.len; ++k) sorted_[k] = {rows[k], k};
    std::sort(sorted_.begin(), sorted_.end());
    for (std::size_t k = 1; k < sorted_.size(); ++k)
      distinct_ = distinct_ && sorted_[k].first != sorted_[k - 1].first;
  }

  // Whether no row is selected twice.
  bool distinct() const { return distinct_; }
  bool identity() const { return identity_; }

  // Calls f(k) for every result row k of input row r, ascending.
  template <class F>
  void each(std::size_t r, F&& f) const {
    if (identity_) {
      f(r);
    } else if (!head_.empty()) {
      for (std::size_t k = head_[r]; k != kNone; k = next_[k]) f(k);
    } else {
      auto it = std::lower_bound(sorted_.begin(), sorted_.end(), std::pair{r, std::size_t{0}});
      for (; it != sorted_.end() && it->first == r; ++it) f(it->second);
    }
  }

 private:
  static constexpr std::size_t kNone = SIZE_MAX;
  bool identity_ = false, distinct_ = true;
  std::vector<std::size_t> head_, next_;
  std::vector<std::pair<std::size_t, std::size_t>> sorted_;
};

// The selected cells' entries of one column, result rows ascending and entries of one row in
// storage order, as the two-step path lists them. Buffers keep their capacity across columns.
template <class D>
struct ColumnGather {
  std::vector<D> values;
  std::vector<std::size_t> rows;
  std::vector<std::pair<std::size_t, D>> pairs;

  // Column c of m; its entries' row numbers were checked by check_csc_chunk.
  template <class I>
  void gather(const CSCMatrix<D, I>& m, std::size_t c, const RowLookup& lookup) {
    values.clear();
    rows.clear();
    const auto s = static_cast<std::size_t>(m.indptr[c]);
    const auto e = static_cast<std::size_t>(m.indptr[c + 1]);
    bool ascending = true;
    std::size_t last = 0;
    for (std::size_t p = s; p < e; ++p) {
      const D v = m.data[p];
      lookup.each(static_cast<std::size_t>(m.indices[p]), [&](std::size_t k) {
        ascending = ascending && k >= last;
        last = k;
        values.push_back(v);
        rows.push_back(k);
      });
    }
    if (ascending) return;
    pairs.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) pairs[i] = {rows[i], values[i]};
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      rows[i] = pairs[i].first;
      values[i] = pairs[i].second;
    }
  }
};

// Rows rows[0, k) of columns [start, end) of a CSC view as an owned CSC matrix: what
// index_rows_into_csc gives on the chunk transposed by contig_cols_into_csr, failures included,
// in one pass. The chunk was checked by check_csc_chunk; `stored` is its number of entries.
template <class D, class I>
OwnedCSCMatrix<D, I> gather_rows_of_csc_chunk(const CSCMatrix<D, I>& m, std::size_t start,
                                              std::size_t end, Vec<const std::size_t> rows,
                                              std::size_t stored) {
  check_selected_rows(rows, m.shape.n_rows);
  const RowLookup lookup(rows, m.shape.n_rows, stored);
  OwnedCSCMatrix<D, I> out;
  out.shape = {rows.len, end - start};
  std::vector<std::size_t> indptr(end - start + 1, 0);
  ColumnGather<D> col;
  for (std::size_t c = start; c < end; ++c) {
    col.gather(m, c, lookup);
    out.data.insert(out.data.end(), col.values.begin(), col.values.end());
    for (const std::size_t k : col.rows) out.indices.push_back(static_cast<I>(k));
    indptr[c - start + 1] = out.data.size();
  }
  out.indptr = detail::indptr_from_counts<I>(indptr);
  // Result row numbers are stored in the index type; the first one that does not fit fails.
  constexpr auto kMaxRow = static_cast<std::make_unsigned_t<I>>(std::numeric_limits<I>::max());
  if (rows.len > 0 && rows.len - 1 > kMaxRow) {
    std::size_t worst = SIZE_MAX;
    for (std::size_t c = start; c < end; ++c) {
      col.gather(m, c, lookup);
      for (const std::size_t k : col.rows)
        if (k > kMaxRow) worst = std::min(worst, k);
    }
    if (worst != SIZE_MAX) detail::to_index_type<I>(worst);
  }
  return out;
}

}  // namespace norq::sparse
