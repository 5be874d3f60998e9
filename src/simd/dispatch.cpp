// Picks the sorts' instruction set once per process.
#include <cstdlib>
#include <string_view>

#include "core/simd_sort.hpp"
#include "simd/isa.hpp"

namespace norq::simd {

namespace {

Level detect() noexcept {
  Level best = Level::none;
#ifdef NORQ_X86_SIMD_SORT
  __builtin_cpu_init();
  // libgcc sets these only where the OS saves the vector registers too.
  if (__builtin_cpu_supports("avx2")) best = Level::avx2;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw"))
    best = Level::avx512;
#endif
  // A cap for comparing the routes on one machine; it can only lower the level.
  if (const char* cap = std::getenv("NORQ_SIMD")) {
    const std::string_view c(cap);
    const Level most = c == "none" ? Level::none : c == "avx2" ? Level::avx2 : Level::avx512;
    if (most < best) best = most;
  }
  return best;
}

}  // namespace

Level level() noexcept {
  static const Level chosen = detect();
  return chosen;
}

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
