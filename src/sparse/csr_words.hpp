// A column chunk of CSR rows handed out column by column as (sort key, code) words, without a
// transposed copy of the chunk: the chunk's columns are taken in slices of a bounded number of
// stored values, each row read from a cursor that moves on from slice to slice. A slice's
// entries go first to a few hundred buckets of consecutive columns, a few cache lines at a time,
// then a bucket at a time to their columns in a buffer that stays in the cache for the columns'
// sorts. Faster than storing every entry straight into its column's run: a write stream per
// column, read back from memory.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/batch.hpp"
#include "core/page_buffer.hpp"
#include "core/radix_sort.hpp"
#include "core/result.hpp"
#include "core/view.hpp"
#include "sparse/csc.hpp"
#include "sparse/csr.hpp"
#include "sparse/types.hpp"

namespace norq::sparse {

// Stored values per slice of columns: at least kSliceEntries, and kSliceRowEntries per row. Each
// slice reads every row from its cursor, and a row that gives a slice only a few values pays a
// cache miss or two (and, among a million rows, a TLB miss) for them. Fewer or more values per
// row, and one slice of the whole chunk, were slower.
inline constexpr std::size_t kSliceEntries = std::size_t{1} << 21;
inline constexpr std::size_t kSliceRowEntries = 64;
// Stored values per bucket of a slice's columns, at least (a longer column has one of its own):
// the columns of a bucket are put in order in a buffer that stays in the second-level cache with
// the sorts that follow. Larger slices take larger buckets, so that their write streams stay
// about kMaxBuckets.
inline constexpr std::size_t kBucketEntries = std::size_t{1} << 16;
inline constexpr std::size_t kMaxBuckets = 256;

// Word of a value: its sort key above the code.
template <class D>
typename radix::FloatTraits<D>::Packed key_word(D v, std::size_t code) {
  using P = typename radix::FloatTraits<D>::Packed;
  constexpr int kCodeBits = static_cast<int>(sizeof(P) - sizeof(radix::KeyOf<D>)) * 8;
  return (static_cast<P>(radix::sort_key(v)) << kCodeBits) | static_cast<P>(code);
}

// Stores into many write streams (runs of a buffer) a block of four cache lines at a time: a
// stream's words gather in a block of its own here and go to the buffer whole, past the caches,
// so that no store waits for its line to be read first, and the streams' lines do not crowd the
// caches. A stream's first block may start before its run, over the end of the runs before it;
// close() writes every stream's words past its last whole block afterwards, one by one, and so
// mends those ends: faster than a store of each word. Blocks of four lines rather than one: the
// put that fills a block, whose branch the CPU cannot foresee, comes a quarter as often.
template <class P>
class LineStreams {
 public:
  static constexpr std::size_t kLineWords = 64 / sizeof(P);
  static constexpr std::size_t kWords = 4 * kLineWords;  // a block
  static_assert(kLineWords * sizeof(P) == 64);

  // Streams s = 0 .. bounds.size() - 2 over out[bounds[s], bounds[s + 1]), out on a line
  // boundary.
  void open(P* out, const std::vector<std::size_t>& bounds) {
    out_ = out;
    first_.assign(bounds.begin(), bounds.end() - 1);
    next_.assign(bounds.begin(), bounds.end() - 1);
    // One spare line, so that the staging blocks can start on a line boundary.
    lines_.assign(first_.size() * kWords + kLineWords, P{0});
    stage_ = reinterpret_cast<P*>((reinterpret_cast<std::uintptr_t>(lines_.data()) + 63) &
                                  ~std::uintptr_t{63});
  }
  [[gnu::always_inline]] void put(std::size_t s, P word) {
    const std::size_t q = next_[s]++;
    P* block = stage_ + s * kWords;
    block[q % kWords] = word;
    if ((q + 1) % kWords == 0) write_block(out_ + (q + 1 - kWords), block);
  }
  // Writes every stream's words past its last whole block.
  void close() {
#if defined(__SSE2__)
    _mm_sfence();  // the whole blocks first
#endif
    for (std::size_t s = 0; s < first_.size(); ++s) {
      const std::size_t end = next_[s];
      for (std::size_t q = std::max(first_[s], end - end % kWords); q < end; ++q)
        out_[q] = stage_[s * kWords + q % kWords];
    }
  }

 private:
  static void write_block(P* to, const P* block) {
#if defined(__SSE2__)
    for (std::size_t i = 0; i < kWords * sizeof(P) / 16; ++i)
      _mm_stream_si128(reinterpret_cast<__m128i*>(to) + i,
                       _mm_load_si128(reinterpret_cast<const __m128i*>(block) + i));
#else
    std::copy(block, block + kWords, to);
#endif
  }

  P* out_ = nullptr;
  P* stage_ = nullptr;
  std::vector<std::size_t> first_, next_;
  std::vector<P> lines_;
};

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
  constexpr int kCodeBits = static_cast<int>(sizeof(P) - sizeof(radix::KeyOf<D>)) * 8;
  constexpr std::size_t kAhead = 16;  // rows between a prefetch and its use
  // Values of a row prefetched ahead: about a slice's part of it (half of that was slower).
  constexpr std::size_t kAheadEntries = 64;
  // Words of a bucket prefetched ahead as it is put in order: faster than without.
  constexpr std::size_t kAheadBucket = 256;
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
    // which fails on it (or, for whole rows, declines). The checks are flags or-ed together, not
    // chains of branches, which slow this pass down.
    std::size_t last = 0;  // the batch before's last column + 1 - start; 0: none
    unsigned descents = 0;
    for (; i + batch::kLoads <= hi; i += batch::kLoads) {
      // The row's indices ahead: the count waits on them otherwise.
      __builtin_prefetch(row + i + 128);
      std::size_t b[batch::kLoads];
      unsigned outside_chunk = 0;
      batch::each([&](auto j) {
        // As unsigned, a column below start (or negative) lies far above the chunk's width.
        const std::size_t off = static_cast<std::size_t>(row[i + j]) - start;
        outside_chunk |= static_cast<unsigned>(off >= w);
        b[j] = off + 1;
        batch::pin(b[j]);
      });
      if (outside_chunk != 0) break;
      batch::each([&](auto j) {
        descents |= static_cast<unsigned>((j > 0 ? b[j - 1] : last) > b[j]);
        ++counts[b[j]];
      });
      last = b[batch::kLoads - 1];
    }
    if (descents != 0) ascending = false;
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
  PageBuffer<P> words(std::min(total, std::max({kSliceEntries, longest, kSliceRowEntries * n})));
  P* const out = words.data();
  const std::size_t capacity = words.size();
  LineStreams<P> streams;
  // A bucket's words in column order.
  radix::detail::Buffer<P> bucket_words;
  // A word's place in its bucket rides in its code field, above the largest code.
  std::size_t top_code = 0;
  for (std::size_t k = 0; k < n; ++k) top_code = std::max(top_code, codes[k]);
  const int code_bits = static_cast<int>(std::bit_width(top_code));
  const std::size_t bucket_cols = kCodeBits - code_bits >= 31
                                      ? std::size_t{1} << 31
                                      : std::size_t{1} << (kCodeBits - code_bits);
  std::vector<std::uint32_t> bucket_of;  // per column of the slice
  std::vector<P> tag;                    // per column of the slice: its place, shifted
  std::vector<std::size_t> bucket_start, bucket_col, place_end;
  const D* data = x.data.ptr;
  const std::ptrdiff_t data_stride = x.data.stride;
  std::size_t c0 = 0;
  while (c0 < w) {
    // Columns [c0, c1) hold at most the buffer's worth of entries (a longer column on its own).
    std::size_t c1 = c0, filled = 0;
    while (c1 < w && (c1 == c0 || filled + counts[c1 + 1] <= capacity)) filled += counts[++c1];
    // Buckets of consecutive columns, each of at most bucket_entries words (a longer column on
    // its own) and bucket_cols columns, and no more than about kMaxBuckets of them.
    bucket_of.resize(c1 - c0);
    tag.resize(c1 - c0);
    bucket_start.clear();
    bucket_col.clear();
    const std::size_t bucket_entries = std::max(kBucketEntries, filled / kMaxBuckets);
    std::size_t in_bucket = 0, cols_in = 0, at = 0;
    for (std::size_t c = c0; c < c1; ++c) {
      const std::size_t len = counts[c + 1];
      if (c == c0 || cols_in == bucket_cols || in_bucket + len > bucket_entries) {
        bucket_start.push_back(at);
        bucket_col.push_back(c);
        in_bucket = cols_in = 0;
      }
      bucket_of[c - c0] = static_cast<std::uint32_t>(bucket_start.size() - 1);
      tag[c - c0] = static_cast<P>(cols_in) << code_bits;
      ++cols_in;
      in_bucket += len;
      at += len;
    }
    bucket_start.push_back(at);
    bucket_col.push_back(c1);
    streams.open(out, bucket_start);
    const auto c1_i = static_cast<I>(start + c1);
    bool has_nan = false;
    for (std::size_t k = 0; k < n; ++k) {
      // The rows ahead are about to be read from wherever their cursors point.
      if (k + kAhead < n) {
        const auto [q, e] = bounds[k + kAhead];
        const std::size_t stop = std::min(e, q + kAheadEntries);
        for (std::size_t o = q; o < stop + 16; o += 16) {
          __builtin_prefetch(cols + o);
          __builtin_prefetch(data + static_cast<std::ptrdiff_t>(o) * data_stride);
        }
      }
      // Locals: the words are integers too, so the cursor would be reloaded after every store.
      std::size_t p = bounds[k].first;
      const std::size_t e = bounds[k].second, code = codes[k];
      const std::uint32_t* bucket = bucket_of.data();
      const P* place = tag.data();
      const std::size_t base = start + c0;
      // Whole batches while the batch's last column is in the slice (the row ascends).
      for (; p + batch::kLoads <= e && cols[p + batch::kLoads - 1] < c1_i; p += batch::kLoads) {
        std::size_t b[batch::kLoads];
        P word[batch::kLoads];
        batch::each([&](auto j) {
          const D v = data[static_cast<std::ptrdiff_t>(p + j) * data_stride];
          has_nan = has_nan || v != v;
          const std::size_t c = static_cast<std::size_t>(cols[p + j]) - base;
          word[j] = key_word(v, code) | place[c];
          b[j] = bucket[c];
          batch::pin(b[j]);
        });
        batch::each([&](auto j) { streams.put(b[j], word[j]); });
      }
      for (; p < e && cols[p] < c1_i; ++p) {
        const D v = data[static_cast<std::ptrdiff_t>(p) * data_stride];
        has_nan = has_nan || v != v;
        const std::size_t c = static_cast<std::size_t>(cols[p]) - base;
        streams.put(bucket[c], key_word(v, code) | place[c]);
      }
      bounds[k].first = p;
    }
    streams.close();
    if (has_nan) return std::nullopt;
    for (std::size_t b = 0; b + 1 < bucket_start.size(); ++b) {
      const std::size_t from = bucket_start[b], to = bucket_start[b + 1];
      const std::size_t first = bucket_col[b], end_col = bucket_col[b + 1];
      // Sized for a bucket of kBucketEntries from the first on, where the slice holds that many.
      P* const in_order = bucket_words.get(std::max(to - from, std::min(filled, kBucketEntries)));
      if (end_col - first == 1) {
        // Copied all the same: the column's reads then find it in the cache, which is faster
        // than reading it where it lies.
        std::copy(out + from, out + to, in_order);
      } else {
        // Each word to its column's run, its place taken out of the code field.
        place_end.resize(end_col - first);
        std::size_t run = 0;
        for (std::size_t c = first; c < end_col; ++c) {
          place_end[c - first] = run;
          run += counts[c + 1];
        }
        std::size_t* const next = place_end.data();
        const P place_mask = static_cast<P>(bucket_cols - 1) << code_bits;
        for (std::size_t q = from; q < to; ++q) {
          // The bucket comes from memory (the streams' stores went past the caches).
          if (q % LineStreams<P>::kLineWords == 0) __builtin_prefetch(out + q + kAheadBucket);
          const P word = out[q];
          const P place = word & place_mask;
          in_order[next[static_cast<std::size_t>(place >> code_bits)]++] = word ^ place;
        }
      }
      std::size_t col_from = 0;
      for (std::size_t c = first; c < end_col; ++c) {
        const std::size_t len = counts[c + 1];
        if (Status st = column(c, in_order + col_from, len); !st) return st;
        col_from += len;
      }
    }
    c0 = c1;
  }
  return Status{};
}

}  // namespace norq::sparse
