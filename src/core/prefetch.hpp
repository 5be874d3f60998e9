// Software prefetch of strided rows: the rows of a column chunk of a wide row-major matrix lie a
// page or more apart, where the hardware prefetchers do not follow, so a loop over them stalls
// on every row unless it asks for the rows ahead.
#pragma once

#include <cstddef>

namespace norq {

// Rows between a prefetch and the row's use, in the loops that read one row slice at a time.
inline constexpr std::size_t kRowsAhead = 16;

// Asks for the cache lines of the n > 0 contiguous values at p.
template <class T>
void prefetch_row(const T* p, std::size_t n) {
  const char* b = reinterpret_cast<const char*>(p);
  const std::size_t bytes = n * sizeof(T);
  for (std::size_t o = 0; o < bytes; o += 64) __builtin_prefetch(b + o);
  __builtin_prefetch(b + bytes - 1);
}

// Whether pred(p[i]) holds for any i < n, in one pass over the array for its first read from
// memory: blocks of four cache lines, with the lines 2 KiB ahead asked for, as the hardware's
// prefetchers stop at every 4 KiB page (faster than a plain loop). pred should be cheap enough
// to vectorise.
template <class T, class Pred>
bool any_streamed(const T* p, std::size_t n, Pred&& pred) {
  constexpr std::size_t kLine = 64 / sizeof(T), kBlock = 4 * kLine, kAhead = 2048 / sizeof(T);
  unsigned any = 0;
  std::size_t i = 0;
  for (; i + kBlock + kAhead <= n; i += kBlock) {
    for (std::size_t l = 0; l < kBlock; l += kLine) __builtin_prefetch(p + i + kAhead + l);
    unsigned block = 0;
    for (std::size_t j = 0; j < kBlock; ++j) block |= pred(p[i + j]) ? 1u : 0u;
    any |= block;
  }
  for (; i < n; ++i) any |= pred(p[i]) ? 1u : 0u;
  return any != 0;
}

}  // namespace norq
