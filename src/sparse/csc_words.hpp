// A column chunk of a CSC view handed out column by column as (sort key, code) words of selected
// cells, found through a table of one code per row: no cut of each group's cells, and no sort
// to bring the cells of a group together.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/batch.hpp"
#include "core/radix_sort.hpp"
#include "core/result.hpp"
#include "core/simd_words.hpp"
#include "core/view.hpp"
#include "sparse/csr_words.hpp"
#include "sparse/types.hpp"

namespace norq::sparse {

// Calls column(c, words, len) for c = 0 .. end - start - 1 in turn, with the words of the stored
// values of column start + c in rows rows[0, n) (code codes[k] for row rows[k], each below the
// code field's range), ordered by code and within a code in storage order, as
// csr_words_by_column lists them when the rows of each code come together: a sort by key that
// keeps that order leaves each run of equal values with the words of each code together, lowest
// code first, as the one-versus-reference walk needs. column returns a Status; the first error
// ends the walk and is returned. Nothing, before or after some columns were handed out, where
// the caller's cut route has to decide: a selected row outside the matrix, a row selected twice,
// NaN. Columns [start, end) were checked by check_csc_chunk; `stored` is their number of entries.
template <class D, class I, class Column>
std::optional<Status> csc_words_by_column(const CSCMatrix<D, I>& x, std::size_t start,
                                          std::size_t end, std::size_t stored,
                                          Vec<const std::size_t> rows,
                                          Vec<const std::size_t> codes, Column&& column) {
  using P = typename radix::FloatTraits<D>::Packed;
  const std::size_t n_rows = x.shape.n_rows;
  if (codes.len < rows.len) return std::nullopt;
  std::size_t max_code = 0;
  for (std::size_t k = 0; k < rows.len; ++k) {
    if (rows[k] >= n_rows) return std::nullopt;
    max_code = std::max(max_code, codes[k]);
  }
  std::size_t longest = 0;
  for (std::size_t c = start; c < end; ++c)
    longest = std::max(longest, static_cast<std::size_t>(x.indptr[c + 1] - x.indptr[c]));
  std::vector<P, radix::UninitAllocator<P>> words(std::min(longest, stored)), found(words.size());
  std::vector<std::size_t> offset(max_code + 2);

  // Codes in the narrowest type that also holds "not selected": the table is read once per
  // stored value, in row order within a column, and a small one stays in cache.
  const auto walk = [&](auto none) -> std::optional<Status> {
    using C = decltype(none);
    // Three spare entries: the vector pass reads four bytes from any row's code on.
    std::vector<C> code_of(n_rows + 3, none);
    for (std::size_t k = 0; k < rows.len; ++k) {
      if (code_of[rows[k]] != none) return std::nullopt;
      code_of[rows[k]] = static_cast<C>(codes[k]);
    }
    std::vector<C> found_code(words.size());
    for (std::size_t c = start; c < end; ++c) {
      const auto s = static_cast<std::size_t>(x.indptr[c]);
      const auto e = static_cast<std::size_t>(x.indptr[c + 1]);
      std::size_t len = simd::kNoRoute;
      bool has_nan = false, grouped = true;
      if constexpr (std::is_same_v<D, float> && std::is_same_v<I, std::int32_t> &&
                    std::is_same_v<C, std::uint8_t> && std::is_same_v<P, std::uint64_t>) {
        if (x.data.contiguous() && x.indices.contiguous()) {
          len = simd::selected_words(x.data.ptr + s, x.indices.ptr + s, e - s, code_of.data(),
                                     n_rows, none, found.data(), found_code.data(), has_nan);
          if (len != simd::kNoRoute)
            grouped = std::is_sorted(found_code.begin(), found_code.begin() + len);
        }
      }
      if (len == simd::kNoRoute) {
        len = 0;
        C last = 0;
        for (std::size_t p = s; p < e; ++p) {
          const C code = code_of[static_cast<std::size_t>(x.indices[p])];
          if (code == none) continue;
          const D v = x.data[p];
          has_nan = has_nan || v != v;
          grouped = grouped && code >= last;
          last = code;
          found[len] = key_word(v, code);
          found_code[len++] = code;
        }
      }
      if (has_nan) return std::nullopt;
      // Grouped by code, each code's words in the order found: as found already where the
      // cells come group by group.
      P* out = found.data();
      if (!grouped) {
        std::fill(offset.begin(), offset.end(), std::size_t{0});
        batch::histogram(
            len, [&](std::size_t i) { return static_cast<std::size_t>(found_code[i]) + 1; },
            offset.data());
        for (std::size_t k = 1; k < offset.size(); ++k) offset[k] += offset[k - 1];
        for (std::size_t i = 0; i < len; ++i) words[offset[found_code[i]]++] = found[i];
        out = words.data();
      }
      if (Status st = column(c - start, out, len); !st) return st;
    }
    return Status{};
  };
  if (max_code < std::numeric_limits<std::uint8_t>::max())
    return walk(std::numeric_limits<std::uint8_t>::max());
  if (max_code < std::numeric_limits<std::uint32_t>::max())
    return walk(std::numeric_limits<std::uint32_t>::max());
  return std::nullopt;
}

}  // namespace norq::sparse
