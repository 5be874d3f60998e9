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

}  // namespace norq
