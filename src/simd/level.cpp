// The sorts' instruction set, detected once per process.
#include <cstdlib>
#include <string_view>

#include "core/simd_sort.hpp"

namespace norq::simd {

namespace {

Level detect() noexcept {
  Level best = Level::none;
#ifdef NORQ_X86_SIMD_SORT
  __builtin_cpu_init();
  // What the sorts' translation units are compiled for (their `#pragma GCC target`); libgcc
  // sets the vector features only where the OS saves the vector registers too.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) best = Level::avx2;
  if (best == Level::avx2 && __builtin_cpu_supports("avx512f") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512bw"))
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

const char* level_name(Level l) noexcept {
  switch (l) {
    case Level::avx512:
      return "avx512";
    case Level::avx2:
      return "avx2";
    case Level::none:
      break;
  }
  return "none";
}

}  // namespace norq::simd
