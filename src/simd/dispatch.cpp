// The sorts, through the instruction set level() chose.

#include "core/simd_sort.hpp"
#include "simd/isa.hpp"

namespace norq::simd {

#ifdef NORQ_X86_SIMD_SORT
bool sort(std::uint32_t* x, std::size_t n) noexcept {
  switch (level()) {
    case Level::avx512:
      sort_avx512(x, n);
      return true;
    case Level::avx2:
      sort_avx2(x, n);
      return true;
    case Level::none:
      break;
  }
  return false;
}

bool sort(std::uint64_t* x, std::size_t n) noexcept {
  // AVX2's 64-bit quicksort is slower than the radix passes.
  if (level() != Level::avx512) return false;
  sort_avx512(x, n);
  return true;
}
#else
bool sort(std::uint32_t*, std::size_t) noexcept { return false; }
bool sort(std::uint64_t*, std::size_t) noexcept { return false; }
#endif

}  // namespace norq::simd
