// A column chunk of CSR rows handed out column by column as (sort key, code) words, without a
// transposed copy of the chunk: the chunk's columns are taken in slices of a bounded number of
// stored values, each row read from a cursor that moves on from slice to slice, and every entry
// goes straight into its column's run of words, so one buffer serves every slice.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/batch.hpp"
#include "core/radix_sort.hpp"
#include "core/result.hpp"
#include "core/view.hpp"
#include "sparse/csc.hpp"
#include "sparse/csr.hpp"
#include "sparse/types.hpp"

namespace norq::sparse {

// Stored values per slice of columns: at least kSliceEntries, and kSliceRowEntries per row. Each
// slice reads every row from its cursor, and a row that gives a slice only a value or two pays a
// cache miss (and, among a million rows, a TLB miss) for them.
inline constexpr std::size_t kSliceEntries = std::size_t{1} << 21;
inline constexpr std::size_t kSliceRowEntries = 16;

// Word of a value: its sort key above the code.
template <class D>
typename radix::FloatTraits<D>::Packed key_word(D v, std::size_t code) {
  using P = typename radix::FloatTraits<D>::Packed;
  constexpr int kCodeBits = static_cast<int>(sizeof(P) - sizeof(radix::KeyOf<D>)) * 8;
  return (static_cast<P>(radix::sort_key(v)) << kCodeBits) | static_cast<P>(code);
}

// Calls column(c, words, len) for c = 0 .. end - start - 1 in turn, with the words of the stored
// values of column start + c in rows rows[0, n): code codes[k] for row rows[k] (each below the
// code field's range), listed in the order of k. column returns a Status; the first error ends
// the walk and is returned. Nothing, before or after some columns were handed out, when the
// input is not in the form this needs: a row whose columns do not ascend, NaN, no rows, more
// rows or stored values than the index type numbers. Faults of the matrix fail (InternalFailure)
// as the first pass of index_rows_contig_cols_into_csc over the same rows does, fault for fault.
template <class D, class I, class Column>
std::optional<Status> csr_words_by_column(const CSRMatrix<D, I>& x, std::size_t start,
                                          std::size_t end, Vec<const std::size_t> rows,
                                          Vec<const std::size_t> codes, Column&& column) {
  using P = typename radix::FloatTraits<D>::Packed;
  constexpr std::size_t kAhead = 16;  // rows between a prefetch and its use
  // Words between a store and the prefetch of its column's next line: the columns' write
  // streams are too many for the hardware to follow, and a line first met by a store stalls it.
  constexpr std::size_t kAheadWords = 8;
  constexpr auto kMaxI = static_cast<std::make_unsigned_t<I>>(std::numeric_limits<I>::max());
  const std::size_t n = rows.len, w = end - start;
  if (!x.indices.contiguous() || n == 0 || n - 1 > kMaxI || codes.len < n) return std::nullopt;

  const std::size_t nnz_in = std::min(x.indices.len, x.data.len);
  const I* cols = x.indices.ptr;
  // The bounds are taken into the index type after the first row is read, before anything is
  // sized by them.
  detail::line_range(x.indptr, rows[0], nnz_in);
  const I start_i = detail::to_index_type<I>(start), end_i = detail::to_index_type<I>(end);
  std::vector<std::pair<std::size_t, std::size_t>> bounds(n);
  std::vector<std::size_t> counts(w + 1, 0);
  std::size_t total = 0;
  bool ascending = true;
  // A chunk of every column: where a row lies wholly inside it, the halving searches would find
  // its ends whatever the order of its columns, and that is checked as the row is counted. A
  // row with a column outside the chunk leaves the decision to the cut route.
  const bool whole_rows = start == 0 && end >= x.shape.n_cols;
  bool outside = false;
  const auto count_row = [&](std::size_t k, std::size_t s, std::size_t lo, std::size_t hi) {
    const I* row = cols + s;
    bounds[k] = {s + lo, s + hi};
    std::size_t i = lo;
    // Batches of columns inside the chunk; a batch with one outside goes to the loop below,
    // which fails on it (or, for whole rows, declines).
    for (; i + batch::kLoads <= hi; i += batch::kLoads) {
      std::size_t b[batch::kLoads];
      bool inside = true;
      batch::each([&](auto j) {
        const I c = row[i + j];
        inside = inside && c >= start_i && static_cast<std::size_t>(c) - start < w;
        b[j] = static_cast<std::size_t>(c) - start + 1;
        batch::pin(b[j]);
      });
      if (!inside) break;
      ascending = ascending && (i == lo || row[i - 1] <= row[i]);
      batch::each([&](auto j) {
        if constexpr (j > 0) ascending = ascending && b[j - 1] <= b[j];
        ++counts[b[j]];
      });
    }
    for (; i < hi; ++i) {
      const I c = row[i];
      if (c < start_i || static_cast<std::size_t>(c) - start >= w) [[unlikely]] {
        if (whole_rows) {
          outside = true;
          return;
        }
        fail(str("index out of bounds: column ", c, " lies outside the chunk [", start, ", ", end,
                 ")"));
      }
      ++counts[static_cast<std::size_t>(c) - start + 1];
      ascending = ascending && (i == lo || row[i - 1] <= c);
    }
    total += hi - lo;
  };
  // Each row's part is found by halving searches (searchsorted_left's probes, step for step).
  // A batch of rows takes its steps in lockstep, so that the batch's probes, which mostly miss
  // the cache, are in flight together instead of one after another.
  constexpr std::size_t kBatch = 16;
  std::size_t line_start[kBatch], line_len[kBatch], size[kBatch], lo[kBatch], hi[kBatch];
  for (std::size_t k0 = 0; k0 < n; k0 += kBatch) {
    const std::size_t m = std::min(kBatch, n - k0);
    bool sound = true;
    for (std::size_t b = 0; b < m && sound; ++b) {
      const auto line = detail::line_range_if_sound(x.indptr, rows[k0 + b], nnz_in);
      sound = line.has_value();
      if (sound) {
        line_start[b] = line->first;
        line_len[b] = line->second - line->first;
      }
    }
    if (!sound) {
      // Row by row: a faulty line fails after the rows before it, as in the cut route.
      for (std::size_t k = k0; k < k0 + m && !outside; ++k) {
        const auto [s, e] = detail::line_range(x.indptr, rows[k], nnz_in);
        const Vec<const I> row{cols + s, e - s, 1};
        count_row(k, s, searchsorted_left(row, start_i), searchsorted_left(row, end_i));
      }
      if (outside) return std::nullopt;
      continue;
    }
    if (whole_rows) {
      for (std::size_t b = 0; b < m && !outside; ++b)
        count_row(k0 + b, line_start[b], 0, line_len[b]);
      if (outside) return std::nullopt;
      continue;
    }
    for (std::size_t b = 0; b < m; ++b) {
      lo[b] = hi[b] = 0;
      size[b] = line_len[b];
    }
    for (bool more = true; more;) {
      more = false;
      for (std::size_t b = 0; b < m; ++b) {
        if (size[b] <= 1) continue;
        const I* row = cols + line_start[b];
        const std::size_t half = size[b] / 2;
        lo[b] += row[lo[b] + half] < start_i ? half : 0;
        hi[b] += row[hi[b] + half] < end_i ? half : 0;
        size[b] -= half;
        more = true;
      }
    }
    for (std::size_t b = 0; b < m; ++b) {
      const I* row = cols + line_start[b];
      if (line_len[b] > 0) {
        lo[b] += row[lo[b]] < start_i ? 1 : 0;
        hi[b] += row[hi[b]] < end_i ? 1 : 0;
      }
      count_row(k0 + b, line_start[b], lo[b], hi[b]);
    }
  }
  if (!ascending || total > kMaxI) return std::nullopt;

  std::size_t longest = 0;
  for (std::size_t c = 0; c < w; ++c) longest = std::max(longest, counts[c + 1]);
  std::vector<P, radix::UninitAllocator<P>> words(
      std::min(total, std::max({kSliceEntries, longest, kSliceRowEntries * n})));
  std::vector<std::size_t> next;
  const D* data = x.data.ptr;
  const std::ptrdiff_t data_stride = x.data.stride;
  std::size_t c0 = 0;
  while (c0 < w) {
    // Columns [c0, c1) hold at most the buffer's worth of entries (a longer column on its own).
    std::size_t c1 = c0, filled = 0;
    while (c1 < w && (c1 == c0 || filled + counts[c1 + 1] <= words.size())) filled += counts[++c1];
    next.assign(c1 - c0 + 1, 0);
    for (std::size_t c = c0; c < c1; ++c) next[c - c0 + 1] = next[c - c0] + counts[c + 1];
    const auto c1_i = static_cast<I>(start + c1);
    P* const out = words.data();
    const std::size_t last = filled > 0 ? filled - 1 : 0;
    bool has_nan = false;
    for (std::size_t k = 0; k < n; ++k) {
      // The rows ahead are about to be read from wherever their cursors point.
      if (k + kAhead < n) {
        const std::size_t q = bounds[k + kAhead].first;
        __builtin_prefetch(cols + q);
        __builtin_prefetch(cols + q + 16);
        __builtin_prefetch(data + static_cast<std::ptrdiff_t>(q) * data_stride);
        __builtin_prefetch(data + static_cast<std::ptrdiff_t>(q + 16) * data_stride);
      }
      // Locals: the words are integers too, so the cursor would be reloaded after every store.
      std::size_t p = bounds[k].first;
      const std::size_t e = bounds[k].second, code = codes[k];
      std::size_t* slot = next.data();
      const std::size_t base = start + c0;
      // Whole batches while the batch's last column is in the slice (the row ascends).
      for (; p + batch::kLoads <= e && cols[p + batch::kLoads - 1] < c1_i; p += batch::kLoads) {
        std::size_t c[batch::kLoads];
        P word[batch::kLoads];
        batch::each([&](auto j) {
          const D v = data[static_cast<std::ptrdiff_t>(p + j) * data_stride];
          has_nan = has_nan || v != v;
          word[j] = key_word(v, code);
          c[j] = static_cast<std::size_t>(cols[p + j]) - base;
          batch::pin(c[j]);
        });
        batch::each([&](auto j) {
          const std::size_t q = slot[c[j]]++;
          out[q] = word[j];
          __builtin_prefetch(out + std::min(q + kAheadWords, last));
        });
      }
      for (; p < e && cols[p] < c1_i; ++p) {
        const D v = data[static_cast<std::ptrdiff_t>(p) * data_stride];
        has_nan = has_nan || v != v;
        const std::size_t q = slot[static_cast<std::size_t>(cols[p]) - base]++;
        out[q] = key_word(v, code);
        __builtin_prefetch(out + std::min(q + kAheadWords, last));
      }
      bounds[k].first = p;
    }
    if (has_nan) return std::nullopt;
    // next[c - c0] now ends column c; its start is where the previous column ended.
    std::size_t from = 0;
    for (std::size_t c = c0; c < c1; ++c) {
      const std::size_t to = next[c - c0];
      if (Status st = column(c, words.data() + from, to - from); !st) return st;
      from = to;
    }
    c0 = c1;
  }
  return Status{};
}

}  // namespace norq::sparse
