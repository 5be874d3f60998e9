// Vectorised quicksorts of unsigned words (x86-simd-sort), chosen once per process by what the
// CPU offers and how it runs them. A sort that has no vector route here returns false and leaves
// the words alone; the caller then takes the radix passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace norq::simd {

enum class Level { none, avx2, avx512 };

const char* level_name(Level l) noexcept;  // "none", "avx2" or "avx512"

// A route and why it was taken (static text).
struct Choice {
  Level level;
  const char* reason;
};

// The route for a CPU, by its CPUID vendor string, family and model (base and extended parts
// combined, as the OS shows them) and the widest level it supports: avx512 where it supports
// AVX-512 and is not of a kind that runs it slowly, else none. The AVX2 route is taken only when
// asked for.
Choice choose(std::string_view vendor, unsigned family, unsigned model, Level supported) noexcept;

// The level of a name as NORQ_SIMD takes it ("none", "avx2" or "avx512"); false for any other.
bool level_of(std::string_view name, Level& level) noexcept;

// The route for a CPU (as choose() takes it) with NORQ_SIMD set to `asked` ("" for unset): the
// level asked for, as far as the CPU supports it, where `asked` names one; else the table's.
struct Route {
  Choice table;     // choose()'s answer
  Level level;      // the route taken
  bool understood;  // whether `asked` names a level
};
Route route_for(std::string_view vendor, unsigned family, unsigned model, Level supported,
                std::string_view asked) noexcept;

// This process's CPU and route, found at the first call.
struct Decision {
  char vendor[13];   // CPUID's vendor string
  unsigned family, model;
  Level supported;   // the widest level the CPU and the OS support
  char asked[16];    // NORQ_SIMD as set (its first 15 bytes), "" when unset
  Route route;
};
const Decision& decision() noexcept;

// The route the sorts and word passes take: decision().route.level.
Level level() noexcept;

// Ascending sort of x[0, n) in place; false (nothing done) where no vector route is faster than
// the radix passes: level() none, or 64-bit words without AVX-512.
bool sort(std::uint32_t* x, std::size_t n) noexcept;
bool sort(std::uint64_t* x, std::size_t n) noexcept;

}  // namespace norq::simd
