// Per-group tallies the front end reports beside the tests: for every (group code, gene), the
// cells with a non-zero value and the float64 sum of their values. One pass over the stored
// values in storage order, so that each sum adds its terms in the order of the rows, as NumPy's
// bincount did here before. No Python here.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "core/batch.hpp"
#include "core/prefetch.hpp"
#include "core/result.hpp"
#include "core/simd_words.hpp"
#include "core/view.hpp"

namespace norq::tally {

// Per-code tables, codes x width, row-major and contiguous; an absent table has a null pointer.
struct Tables {
  std::int64_t* counts = nullptr;
  double* sums = nullptr;
  std::size_t n_codes = 0, width = 0;
};

// Compressed storage cut to a run of segments (CSR rows or CSC columns): segment s holds
// minor[ptr[s] - ptr[0], ptr[s + 1] - ptr[0]) and the values beside them. Every view is
// contiguous.
template <class T, class I>
struct Segments {
  Vec<const I> ptr;     // segments + 1 positions, as stored (not shifted to 0)
  Vec<const I> minor;   // column numbers (rows) or row numbers (columns)
  // As many as minor; or none (a null pointer) where no value is stored as zero, for counts
  // only: every entry then counts, and the values are not read.
  Vec<const T> values;
};

namespace detail {

inline constexpr const char* kCodeRange = "tally: a group code is not below the table's rows";
inline constexpr const char* kMinorRange = "tally: a stored index lies outside the matrix";

// The positions must not decrease and must cover exactly the `entries` given.
template <class I>
std::size_t checked_segments(Vec<const I> ptr, std::size_t entries) {
  check(ptr.len >= 1, "tally: no segment positions");
  for (std::size_t s = 0; s + 1 < ptr.len; ++s)
    check(ptr.ptr[s] <= ptr.ptr[s + 1], "tally: segment positions decrease");
  check(ptr.ptr[0] >= 0 &&
            static_cast<std::uint64_t>(ptr.ptr[ptr.len - 1] - ptr.ptr[0]) == entries,
        "tally: segment positions do not cover the entries given");
  return ptr.len - 1;
}

template <class T, class I>
std::size_t segment_count(const Segments<T, I>& m) {
  check(m.ptr.len >= 1, "tally: no segment positions");
  check(m.values.ptr == nullptr || m.minor.len == m.values.len,
        "tally: indices and values differ in length");
  return checked_segments(m.ptr, m.minor.len);
}

// The tables' pointers travel as restrict-qualified copies: a store into int64 counts could
// otherwise alias the size_t fields of `Tables`, and every add would reload them.
template <bool kCounts, bool kSums, class T>
inline void add(std::int64_t* __restrict counts, double* __restrict sums, std::size_t at, T v,
                bool expm1, double scale = 1.0) {
  if constexpr (kCounts) counts[at] += v != T(0);
  if constexpr (kSums) {
    const double w = static_cast<double>(v);
    sums[at] += expm1 ? std::expm1(w * scale) : w;
  }
}

// Asks for the cache lines of the n contiguous values at p. GCC deletes a loop of
// __builtin_prefetch whose trip count it reads from memory, as a loop without effects; the asm
// keeps each request.
template <class T>
inline void prefetch_lines(const T* p, std::size_t n) {
  const char* b = reinterpret_cast<const char*>(p);
  for (std::size_t o = 0; o < n * sizeof(T); o += 64) {
#if defined(__x86_64__)
    asm volatile("prefetcht0 %0" : : "m"(b[o]));
#else
    __builtin_prefetch(b + o);
#endif
  }
}

// Where each CSR row's entries lie, as positions in the entries given. `Runs`: rows one after
// another, from indptr as stored. `Spans`: any part of each row, from positions that
// tally_row_spans checks to lie within the entries; a table column is then the matrix column
// less `first`. `ahead(s, ...)` asks for the entries of a row to come: a row's span of a gene
// chunk lies apart from the last row's, where the hardware's prefetchers do not follow.
template <class I>
struct Runs {
  const I* ptr;
  I base;
  static constexpr std::int64_t first = 0;
  void operator()(std::size_t s, I& k, I& end) const {
    k = ptr[s] - base;
    end = ptr[s + 1] - base;
  }
  template <class T>
  void ahead(std::size_t, std::size_t, const I*, const T*) const {}
};

template <class I>
struct Spans {
  const I* starts;
  const I* ends;
  std::size_t n;
  std::int64_t first;
  void operator()(std::size_t s, I& k, I& end) const {
    k = starts[s];
    end = ends[s];
  }
  template <class T>
  void ahead(std::size_t s, std::size_t rows, const I* minor, const T* values) const {
    const std::size_t r = s + rows;
    if (r >= n) return;
    const auto len = static_cast<std::size_t>(ends[r] - starts[r]);
    prefetch_lines(minor + starts[r], len);
    if (values != nullptr) prefetch_lines(values + starts[r], len);
  }
};

// The table column of a stored column number: out of range (at least `width`) where the
// number lies outside the tables' columns.
template <class I>
inline std::size_t table_column(I minor, std::int64_t first) {
  return static_cast<std::size_t>(static_cast<std::int64_t>(minor) - first);
}

using batch::each;
using batch::pin;
inline constexpr std::size_t kBatch = batch::kLoads;

// Segments are table rows' cells: CSR rows, each of one code, entries naming columns.
// Without kValues, every entry counts as non-zero and no value is read.
template <bool kCounts, bool kSums, bool kValues, class T, class I, class C, class Rows>
void by_rows(const Rows& rows, Vec<const I> minor_v, Vec<const T> values_v, std::size_t n,
             const C* codes, const Tables& t, bool expm1, double scale) {
  const I* minor = minor_v.ptr;
  const T* values = values_v.ptr;
  const std::int64_t first = rows.first;
  std::int64_t* const counts = t.counts;
  double* const sums = t.sums;
  const std::size_t width = t.width, n_codes = t.n_codes;
  for (std::size_t s = 0; s < n; ++s) {
    const std::size_t code = codes[s];
    check(code < n_codes, kCodeRange);
    const std::size_t row_at = code * width;
    rows.ahead(s, kRowsAhead, minor, kValues ? values : static_cast<const T*>(nullptr));
    I k, end;
    rows(s, k, end);
    for (; end - k >= static_cast<I>(kBatch); k += kBatch) {
      std::size_t col[kBatch];
      T v[kBatch];
      bool bad = false;
      each([&](auto j) {
        col[j] = table_column(minor[k + j], first);
        v[j] = kValues ? values[k + j] : T(1);
        bad |= col[j] >= width;
      });
      if (bad) [[unlikely]]
        fail(kMinorRange);
      each([&](auto j) {
        add<kCounts, kSums>(counts, sums, row_at + col[j], v[j], expm1, scale);
      });
    }
    for (; k < end; ++k) {
      const std::size_t col = table_column(minor[k], first);
      if (col >= width) [[unlikely]]
        fail(kMinorRange);
      add<kCounts, kSums>(counts, sums, row_at + col, kValues ? values[k] : T(1), expm1, scale);
    }
  }
}

// Counts alone, where rows hold several entries per table cell, go first into 16-bit counters:
// a quarter of the table's size, they stay in the core's own cache where the int64 table would
// not (31 codes x 4,000 genes: 248 kB against 992 kB), and rows take less time per entry. A
// row adds at most one to a counter while its columns ascend strictly, and the counters are
// added into the table every kNarrowRows rows, so none can wrap; the rest of a row whose columns
// do not ascend goes straight to the table.
inline constexpr std::size_t kNarrowRows = 65535;
inline constexpr std::size_t kNarrowEntriesPerCell = 4;

template <bool kValues, class T, class I, class C, class Rows>
void narrow_counts_by_rows(const Rows& rows, Vec<const I> minor_v, Vec<const T> values_v,
                           std::size_t s0, std::size_t s1, const C* codes,
                           std::uint16_t* __restrict narrow, const Tables& t) {
  const I* minor = minor_v.ptr;
  const T* values = values_v.ptr;
  const std::int64_t first = rows.first;
  std::int64_t* const counts = t.counts;
  const std::size_t width = t.width, n_codes = t.n_codes;
  const auto counted = [](T v) { return kValues ? static_cast<std::uint16_t>(v != T(0)) : 1; };
  for (std::size_t s = s0; s < s1; ++s) {
    const std::size_t code = codes[s];
    check(code < n_codes, kCodeRange);
    std::uint16_t* const row = narrow + code * width;
    rows.ahead(s, kRowsAhead, minor, kValues ? values : static_cast<const T*>(nullptr));
    I k, end;
    rows(s, k, end);
    // One past the last column counted; 0 before the first, so every column ascends from it.
    std::size_t above = 0;
    for (; end - k >= static_cast<I>(kBatch); k += kBatch) {
      std::size_t col[kBatch];
      T v[kBatch];
      bool bad = false, ascending = true;
      each([&](auto j) {
        col[j] = table_column(minor[k + j], first);
        v[j] = kValues ? values[k + j] : T(1);
        bad |= col[j] >= width;
        if constexpr (j == 0)
          ascending &= col[0] + 1 > above;
        else
          ascending &= col[j] > col[j - 1];
      });
      if (bad) [[unlikely]]
        fail(kMinorRange);
      if (!ascending) [[unlikely]]
        break;
      each([&](auto j) { row[col[j]] += counted(v[j]); });
      above = col[kBatch - 1] + 1;
    }
    for (; k < end; ++k) {
      const std::size_t col = table_column(minor[k], first);
      if (col >= width) [[unlikely]]
        fail(kMinorRange);
      if (col + 1 <= above) break;
      row[col] += counted(kValues ? values[k] : T(1));
      above = col + 1;
    }
    for (; k < end; ++k) {
      const std::size_t col = table_column(minor[k], first);
      if (col >= width) [[unlikely]]
        fail(kMinorRange);
      counts[code * width + col] += kValues ? values[k] != T(0) : 1;
    }
  }
}

template <bool kValues, class T, class I, class C, class Rows>
void counts_by_rows(const Rows& rows, Vec<const I> minor, Vec<const T> values, std::size_t n,
                    std::size_t entries, const C* codes, const Tables& t) {
  const std::size_t cells = t.n_codes * t.width;
  if (entries < kNarrowEntriesPerCell * cells) {
    by_rows<true, false, kValues>(rows, minor, values, n, codes, t, false, 1.0);
    return;
  }
  std::vector<std::uint16_t> narrow(cells);
  for (std::size_t s0 = 0; s0 < n; s0 += kNarrowRows) {
    if (s0 > 0) std::fill(narrow.begin(), narrow.end(), std::uint16_t{0});
    narrow_counts_by_rows<kValues>(rows, minor, values, s0, std::min(n, s0 + kNarrowRows), codes,
                                   narrow.data(), t);
    for (std::size_t i = 0; i < cells; ++i) t.counts[i] += narrow[i];
  }
}

// Segments are table columns: CSC columns, entries naming cells whose code is looked up.
// Where cells come group by group (kHeld), one table cell takes entry after entry, and added in
// memory each would wait for the last one's store: the cell in use is held in registers instead
// and written back when the code changes, its sum still adding the terms in row order. Where
// codes change from cell to cell, that branch would mispredict, and entries go straight to
// memory.
//
// Otherwise a column whose entries outnumber the codes is tallied in a column of its own, which
// stays in the core's first cache, and added into the tables at its end: in the tables, a
// column's cells lie a table row apart, each in a cache line of its own. Its sums start from the
// table's and add the same terms in the same order.
inline constexpr std::size_t kLocalCodes = 1024;

template <bool kCounts, bool kSums, bool kValues, bool kHeld, class T, class I, class C>
void by_columns(const Segments<T, I>& m, std::size_t n, const C* codes, std::size_t n_cells,
                const Tables& t, bool expm1) {
  using U = std::make_unsigned_t<I>;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const I* ptr = m.ptr.ptr;
  const I* minor = m.minor.ptr;
  const T* values = m.values.ptr;
  const I base = ptr[0];
  const std::size_t width = t.width, n_codes = t.n_codes;
  std::vector<std::int64_t> local_counts;
  std::vector<double> local_sums;
  if (!kHeld && n_codes <= kLocalCodes) {
    if constexpr (kCounts) local_counts.resize(n_codes);
    if constexpr (kSums) local_sums.resize(n_codes);
  }
  for (std::size_t s = 0; s < n; ++s) {
    std::size_t cell = kNone;
    std::int64_t count = 0;
    double sum = 0.0;
    // Where this column's entries go: table cell code * stride + offset.
    std::int64_t* counts = t.counts;
    double* sums = t.sums;
    std::size_t stride = width, offset = s;
    const bool local = !kHeld && n_codes <= kLocalCodes &&
                       static_cast<std::size_t>(ptr[s + 1] - ptr[s]) >= n_codes;
    if (local) {
      if constexpr (kCounts) std::fill(local_counts.begin(), local_counts.end(), 0);
      if constexpr (kSums)
        for (std::size_t c = 0; c < n_codes; ++c) local_sums[c] = t.sums[c * width + s];
      counts = local_counts.data();
      sums = local_sums.data();
      stride = 1;
      offset = 0;
    }
    const auto put = [&](std::size_t at, T v) {
      if constexpr (!kHeld) {
        add<kCounts, kSums>(counts, sums, at, v, expm1);
        return;
      }
      if (at != cell) {
        if (cell != kNone) {
          if constexpr (kCounts) counts[cell] += count;
          if constexpr (kSums) sums[cell] = sum;
        }
        cell = at;
        count = 0;
        if constexpr (kSums) sum = sums[at];
      }
      if constexpr (kCounts) count += v != T(0);
      if constexpr (kSums) {
        const double w = static_cast<double>(v);
        sum += expm1 ? std::expm1(w) : w;
      }
    };
    I k = ptr[s] - base;
    const I end = ptr[s + 1] - base;
    for (; end - k >= static_cast<I>(kBatch); k += kBatch) {
      std::size_t row[kBatch], at[kBatch];
      T v[kBatch];
      bool bad = false;
      each([&](auto j) {
        row[j] = static_cast<U>(minor[k + j]);
        v[j] = kValues ? values[k + j] : T(1);
        bad |= row[j] >= n_cells;
      });
      if (bad) [[unlikely]]
        fail(kMinorRange);
      each([&](auto j) { pin(row[j]); });
      each([&](auto j) {
        at[j] = codes[row[j]];
        bad |= at[j] >= n_codes;
      });
      if (bad) [[unlikely]]
        fail(kCodeRange);
      each([&](auto j) { put(at[j] * stride + offset, v[j]); });
    }
    for (; k < end; ++k) {
      const std::size_t row = static_cast<U>(minor[k]);
      if (row >= n_cells) [[unlikely]]
        fail(kMinorRange);
      const std::size_t code = codes[row];
      if (code >= n_codes) [[unlikely]]
        fail(kCodeRange);
      put(code * stride + offset, kValues ? values[k] : T(1));
    }
    if (kHeld && cell != kNone) {
      if constexpr (kCounts) counts[cell] += count;
      if constexpr (kSums) sums[cell] = sum;
    }
    if (local) {
      for (std::size_t c = 0; c < n_codes; ++c) {
        if constexpr (kCounts) t.counts[c * width + s] += local_counts[c];
        if constexpr (kSums) t.sums[c * width + s] = local_sums[c];
      }
    }
  }
}

// by_columns<kCounts, kSums, true, true> (stored values, cells group by group) two columns at a
// time, their entries taken in turn: each column's sum, held in a register, is a chain of
// additions in row order, and two columns' chains overlap where one alone waits on each
// addition. The tables get the same terms in the same order. A row or code out of range
// fails as in by_columns, at the first in column order, though over tables added to further.
template <bool kCounts, bool kSums, class T, class I, class C>
void held_column_pairs(const Segments<T, I>& m, std::size_t n, const C* codes, std::size_t n_cells,
                       const Tables& t, bool expm1) {
  using U = std::make_unsigned_t<I>;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const I* ptr = m.ptr.ptr;
  const I* minor = m.minor.ptr;
  const T* values = m.values.ptr;
  const I base = ptr[0];
  const std::size_t width = t.width, n_codes = t.n_codes;
  std::int64_t* const counts = t.counts;
  double* const sums = t.sums;
  struct Held {
    std::size_t cell = kNone;
    std::int64_t count = 0;
    double sum = 0.0;
  };
  const auto flush = [&](const Held& h) {
    if (h.cell == kNone) return;
    if constexpr (kCounts) counts[h.cell] += h.count;
    if constexpr (kSums) sums[h.cell] = h.sum;
  };
  // Entry k of table column s into h; false, with nothing added, where its row or code is out
  // of range.
  const auto put = [&](Held& h, std::size_t s, std::size_t k) {
    const std::size_t row = static_cast<U>(minor[k]);
    if (row >= n_cells) [[unlikely]]
      return false;
    const std::size_t code = codes[row];
    if (code >= n_codes) [[unlikely]]
      return false;
    const std::size_t at = code * width + s;
    const T v = values[k];
    if (at != h.cell) {
      flush(h);
      h.cell = at;
      h.count = 0;
      if constexpr (kSums) h.sum = sums[at];
    }
    if constexpr (kCounts) h.count += v != T(0);
    if constexpr (kSums) {
      const double w = static_cast<double>(v);
      h.sum += expm1 ? std::expm1(w) : w;
    }
    return true;
  };
  const auto fail_at_first_fault = [&](std::size_t s) {
    for (auto k = static_cast<std::size_t>(ptr[s] - base);
         k < static_cast<std::size_t>(ptr[s + 1] - base); ++k) {
      const std::size_t row = static_cast<U>(minor[k]);
      if (row >= n_cells) fail(kMinorRange);
      if (codes[row] >= n_codes) fail(kCodeRange);
    }
  };
  for (std::size_t s = 0; s < n; s += 2) {
    const bool two = s + 1 < n;
    auto ka = static_cast<std::size_t>(ptr[s] - base);
    const auto ea = static_cast<std::size_t>(ptr[s + 1] - base);
    std::size_t kb = ea;
    const std::size_t eb = two ? static_cast<std::size_t>(ptr[s + 2] - base) : ea;
    Held a, b;
    bool sound = true;
    for (; ka < ea && kb < eb; ++ka, ++kb) {
      sound &= put(a, s, ka);
      sound &= put(b, s + 1, kb);
    }
    for (; ka < ea; ++ka) sound &= put(a, s, ka);
    for (; kb < eb; ++kb) sound &= put(b, s + 1, kb);
    if (!sound) [[unlikely]] {
      fail_at_first_fault(s);
      if (two) fail_at_first_fault(s + 1);
    }
    flush(a);
    flush(b);
  }
}

// Whether codes[0, n) change at most once in four cells: cells stored group by group.
template <class C>
bool long_runs(const C* codes, std::size_t n) {
  std::size_t changes = 0;
  for (std::size_t i = 1; i < n; ++i) changes += codes[i] != codes[i - 1] ? 1 : 0;
  return changes * 4 <= n;
}

// Counts every CSC column's entries per code (no values read, codes in a byte, 32-bit rows):
// each column's codes gathered sixteen at a time where the CPU has AVX-512, then counted in a
// column of their own. False where this does not serve, with the tables untouched (known at the
// first column), or where it finds a row or code out of range: the loop of by_columns then
// fails on it, as it would have, over tables as partly added to as a failure leaves them.
// Faster than that loop.
template <class T, class I, class C>
bool counts_by_gathered_codes(const Segments<T, I>& m, std::size_t n, const C* codes,
                              std::size_t n_cells, const Tables& t) {
  if constexpr (std::is_same_v<I, std::int32_t> && std::is_same_v<C, std::uint8_t>) {
    const std::size_t n_codes = t.n_codes, width = t.width;
    std::vector<std::int64_t> local(n_codes);
    std::vector<std::uint8_t> found;
    const I base = m.ptr.ptr[0];
    for (std::size_t s = 0; s < n; ++s) {
      const auto b = static_cast<std::size_t>(m.ptr.ptr[s] - base);
      const auto len = static_cast<std::size_t>(m.ptr.ptr[s + 1] - m.ptr.ptr[s]);
      if (found.size() < len) found.resize(len);
      std::uint32_t top = 0;
      if (simd::gather_codes(m.minor.ptr + b, len, codes, n_cells, found.data(), top) ==
              simd::kNoRoute ||
          (len > 0 && top >= n_codes))
        return false;
      std::fill(local.begin(), local.end(), 0);
      for (std::size_t q = 0; q < len; ++q) ++local[found[q]];
      for (std::size_t c = 0; c < n_codes; ++c) t.counts[c * width + s] += local[c];
    }
    return true;
  } else {
    (void)m, (void)n, (void)codes, (void)n_cells, (void)t;
    return false;
  }
}

template <class F>
void with_tables(const Tables& t, F&& f) {
  if (t.counts && t.sums)
    f.template operator()<true, true>();
  else if (t.counts)
    f.template operator()<true, false>();
  else if (t.sums)
    f.template operator()<false, true>();
}

template <class T, class I, class C, class Rows>
void tally_rows_of(const Rows& rows, Vec<const I> minor, Vec<const T> values, std::size_t n,
                   std::size_t entries, const C* codes, const Tables& t, bool expm1,
                   double scale) {
  if (values.ptr == nullptr) {
    check(t.sums == nullptr, "tally: sums need the values");
    if (t.counts) counts_by_rows<false>(rows, minor, values, n, entries, codes, t);
    return;
  }
  with_tables(t, [&]<bool kCounts, bool kSums>() {
    if constexpr (kCounts && !kSums)
      counts_by_rows<true>(rows, minor, values, n, entries, codes, t);
    else
      by_rows<kCounts, kSums, true>(rows, minor, values, n, codes, t, expm1, scale);
  });
}

}  // namespace detail

// Adds the stored values of CSR rows into the tables: `codes[s]` is the code of row s of the
// run, and every column number must be below the tables' width. With `expm1`, sums take
// expm1 of each value.
template <class T, class I, class C>
void tally_rows(const Segments<T, I>& m, Vec<const C> codes, const Tables& t, bool expm1) {
  const std::size_t n = detail::segment_count(m);
  check(codes.len == n && codes.contiguous(), "tally: one code per row expected");
  detail::tally_rows_of(detail::Runs<I>{m.ptr.ptr, m.ptr.ptr[0]}, m.minor, m.values, n,
                        m.minor.len, codes.ptr, t, expm1, 1.0);
}

// Adds entries [starts[s], ends[s]) of each CSR row s, positions in `minor` and `values`, into
// the tables, whose column j takes matrix column first + j; every column number of the spans
// must lie among those. With `expm1`, sums take expm1 of each value times `scale`.
template <class T, class I, class C>
void tally_row_spans(Vec<const I> starts, Vec<const I> ends, Vec<const I> minor,
                     Vec<const T> values, std::int64_t first, Vec<const C> codes,
                     const Tables& t, bool expm1, double scale) {
  const std::size_t n = starts.len;
  check(ends.len == n && codes.len == n && starts.contiguous() && ends.contiguous() &&
            codes.contiguous(),
        "tally: one start, end and code per row expected");
  check(values.ptr == nullptr || values.len == minor.len,
        "tally: indices and values differ in length");
  std::size_t entries = 0;
  for (std::size_t s = 0; s < n; ++s) {
    check(starts.ptr[s] >= 0 && starts.ptr[s] <= ends.ptr[s] &&
              static_cast<std::uint64_t>(ends.ptr[s]) <= minor.len,
          "tally: a row's span lies outside the entries given");
    entries += static_cast<std::size_t>(ends.ptr[s] - starts.ptr[s]);
  }
  detail::tally_rows_of(detail::Spans<I>{starts.ptr, ends.ptr, n, first}, minor, values, n,
                        entries, codes.ptr, t, expm1, scale);
}

// For each bound b of the ascending `bounds` and each CSR row s of a run, the position of the
// row's first entry whose column is at least the bound (the row's end where none is), into
// out[b * rows + s]: the spans of gene chunks in every row, for tally_row_spans, in one pass
// over the entries in storage order. Rows' columns must ascend.
template <class I>
void split_rows(Vec<const I> ptr, Vec<const I> minor, Vec<const std::int64_t> bounds, I* out,
                std::size_t out_rows, std::size_t row0) {
  const std::size_t n = detail::checked_segments(ptr, minor.len);
  for (std::size_t b = 1; b < bounds.len; ++b)
    check(bounds.ptr[b - 1] <= bounds.ptr[b], "tally: bounds must ascend");
  check(row0 + n <= out_rows, "tally: rows beyond the splits' table");
  const I base = ptr.ptr[0];
  const std::size_t nb = bounds.len;
  for (std::size_t s = 0; s < n; ++s) {
    const I end = ptr.ptr[s + 1];
    std::size_t b = 0;
    for (I k = ptr.ptr[s]; k < end && b < nb; ++k)
      while (b < nb && static_cast<std::int64_t>(minor.ptr[k - base]) >= bounds.ptr[b])
        out[b++ * out_rows + row0 + s] = k;
    for (; b < nb; ++b) out[b * out_rows + row0 + s] = end;
  }
}

// Adds the stored values of CSC columns into the tables, segment s into table column s:
// `codes` holds the code of every cell, and every row number must index it.
template <class T, class I, class C>
void tally_columns(const Segments<T, I>& m, Vec<const C> codes, const Tables& t, bool expm1) {
  const std::size_t n = detail::segment_count(m);
  check(n == t.width, "tally: one table column per matrix column expected");
  check(codes.contiguous(), "tally: codes must be contiguous");
  const bool held = detail::long_runs(codes.ptr, codes.len);
  if (m.values.ptr == nullptr) {
    check(t.sums == nullptr, "tally: sums need the values");
    if (!t.counts) return;
    if (held)
      detail::by_columns<true, false, false, true>(m, n, codes.ptr, codes.len, t, false);
    else if (!detail::counts_by_gathered_codes(m, n, codes.ptr, codes.len, t))
      detail::by_columns<true, false, false, false>(m, n, codes.ptr, codes.len, t, false);
    return;
  }
  detail::with_tables(t, [&]<bool kCounts, bool kSums>() {
    if (held)
      detail::held_column_pairs<kCounts, kSums>(m, n, codes.ptr, codes.len, t, expm1);
    else
      detail::by_columns<kCounts, kSums, true, false>(m, n, codes.ptr, codes.len, t, expm1);
  });
}

// What the front end needs to know of stored entries before it hands them on as they are.
struct LineCheck {
  bool ascending = true;  // every line's indices ascend strictly (no duplicates)
  bool inside = true;     // every index lies in [0, n_minor)
};

// Checks a run of compressed lines (CSR rows or CSC columns), positions `ptr` as stored and the
// entries between the first and the last in `minor`. One pass over the indices; where every
// line ascends, its ends bound it.
template <class I>
LineCheck check_lines(Vec<const I> ptr, Vec<const I> minor, std::size_t n_minor) {
  check(minor.contiguous(), "tally: indices must be contiguous");
  const std::size_t n = detail::checked_segments(ptr, minor.len);
  using U = std::make_unsigned_t<I>;
  const I* idx = minor.ptr;
  const I base = ptr.ptr[0];
  unsigned drops = 0;
  for (std::size_t s = 0; s < n; ++s) {
    const auto b = static_cast<std::size_t>(ptr.ptr[s] - base);
    const auto e = static_cast<std::size_t>(ptr.ptr[s + 1] - base);
    unsigned d = 0;
    for (std::size_t i = b + 1; i < e; ++i) d |= idx[i] <= idx[i - 1] ? 1u : 0u;
    drops |= d;
  }
  LineCheck out;
  out.ascending = drops == 0;
  // A negative index is a large unsigned one.
  const auto in = [&](I v) { return static_cast<std::uint64_t>(static_cast<U>(v)) < n_minor; };
  if (out.ascending) {
    for (std::size_t s = 0; s < n; ++s) {
      const auto b = static_cast<std::size_t>(ptr.ptr[s] - base);
      const auto e = static_cast<std::size_t>(ptr.ptr[s + 1] - base);
      if (b < e) out.inside = out.inside && in(idx[b]) && in(idx[e - 1]);
    }
  } else {
    unsigned out_of = 0;
    for (std::size_t i = 0; i < minor.len; ++i) out_of |= in(idx[i]) ? 0u : 1u;
    out.inside = out_of == 0;
  }
  return out;
}

// What a run of values holds, as bits or-ed over all of them: the front end refuses non-finite
// values, drops stored zeros and warns of negative values, from one pass.
inline constexpr unsigned kZero = 1, kNonFinite = 2, kNegative = 4;

template <class T>
unsigned flags_of(T v) {
  return (v == T(0) ? kZero : 0u) |
         (!(std::abs(v) <= std::numeric_limits<T>::max()) ? kNonFinite : 0u) |
         (v < T(0) ? kNegative : 0u);
}

// In one pass over the array for its first read from memory, read ahead as any_streamed does,
// in 16-byte vectors whose comparisons leave lane masks to or together: written with flags_of
// per value, the bool-to-bit conversions cost far more for float64.
template <class T>
unsigned value_flags(Vec<const T> values) {
  check(values.contiguous(), "tally: values must be contiguous");
  using S = std::conditional_t<sizeof(T) == 4, std::int32_t, std::int64_t>;
  typedef T V __attribute__((vector_size(16)));
  typedef S M __attribute__((vector_size(16)));
  constexpr std::size_t kLanes = 16 / sizeof(T), kLine = 64 / sizeof(T), kBlock = 4 * kLine,
                        kAhead = 2048 / sizeof(T);
  const T* p = values.ptr;
  const std::size_t n = values.len;
  const V zero{};
  const V most = zero + std::numeric_limits<T>::max();
  const M magnitude = M{} + std::numeric_limits<S>::max();   // every bit but the sign
  M zeros{}, nonfinite{}, negative{};
  std::size_t i = 0;
  for (; i + kBlock + kAhead <= n; i += kBlock) {
    for (std::size_t l = 0; l < kBlock; l += kLine) __builtin_prefetch(p + i + kAhead + l);
    for (std::size_t j = 0; j < kBlock; j += kLanes) {
      V v;
      std::memcpy(&v, p + i + j, sizeof v);
      const V m = reinterpret_cast<V>(reinterpret_cast<M>(v) & magnitude);
      zeros |= v == zero;
      nonfinite |= ~(m <= most);
      negative |= v < zero;
    }
  }
  unsigned out = 0;
  for (std::size_t k = 0; k < kLanes; ++k)
    out |= (zeros[k] ? kZero : 0u) | (nonfinite[k] ? kNonFinite : 0u) |
           (negative[k] ? kNegative : 0u);
  for (; i < n; ++i) out |= flags_of(p[i]);
  return out;
}

// Counts the non-zero values of a dense cells x width matrix per code and column (without
// kCounts, counts nothing); with kLook, returns kNonFinite if any value read is a NaN or an
// infinity (the look slows the counts down noticeably, so it is asked for only where the
// test's results would not show such values).
template <bool kCounts, bool kLook, class T, class C>
unsigned count_dense(Mat<const T> x, Vec<const C> codes, const Tables& t) {
  check(codes.len == x.rows && codes.contiguous(), "tally: one code per row expected");
  check(!kCounts || (x.cols == t.width && t.counts != nullptr),
        "tally: table and matrix differ in width");
  if (x.rows == 0 || x.cols == 0) return 0;
  const auto bad = [](T v) { return !(std::abs(v) <= std::numeric_limits<T>::max()) ? 1u : 0u; };
  unsigned seen = 0;
  const bool by_row = x.cs == 1 || (x.rs != 1 && std::abs(x.cs) <= std::abs(x.rs));
  if (by_row) {
    for (std::size_t r = 0; r < x.rows; ++r) {
      const std::size_t code = codes.ptr[r];
      check(code < t.n_codes || !kCounts, detail::kCodeRange);
      std::int64_t* out = kCounts ? t.counts + code * t.width : nullptr;
      const T* in = &x(r, 0);
      unsigned row = 0;
      // A contiguous row vectorises.
      if (x.cs == 1) {
        if (r + kRowsAhead < x.rows) prefetch_row(&x(r + kRowsAhead, 0), x.cols);
        for (std::size_t j = 0; j < x.cols; ++j) {
          if constexpr (kCounts) out[j] += in[j] != T(0);
          if constexpr (kLook) row |= bad(in[j]);
        }
      } else {
        for (std::size_t j = 0; j < x.cols; ++j) {
          const T v = in[static_cast<std::ptrdiff_t>(j) * x.cs];
          if constexpr (kCounts) out[j] += v != T(0);
          if constexpr (kLook) row |= bad(v);
        }
      }
      seen |= row;
    }
    return seen != 0 ? kNonFinite : 0u;
  }
  if constexpr (kCounts)
    for (std::size_t r = 0; r < x.rows; ++r) check(codes.ptr[r] < t.n_codes, detail::kCodeRange);
  for (std::size_t j = 0; j < x.cols; ++j) {
    unsigned col = 0;
    for (std::size_t r = 0; r < x.rows; ++r) {
      const T v = x(r, j);
      if constexpr (kCounts) t.counts[codes.ptr[r] * t.width + j] += v != T(0);
      if constexpr (kLook) col |= bad(v);
    }
    seen |= col;
  }
  return seen != 0 ? kNonFinite : 0u;
}

}  // namespace norq::tally
