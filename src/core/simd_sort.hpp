// Vectorised quicksorts of unsigned words (x86-simd-sort), chosen once per process by what the
// CPU offers. A sort that has no vector route here returns false and leaves the words alone; the
// caller then takes the radix passes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace norq::simd {

enum class Level { none, avx2, avx512 };

// The widest instruction set the sorts use: what the CPU and the OS support, capped by the
// environment variable NORQ_SIMD ("none", "avx2" or "avx512"; read once, at the first call).
Level level() noexcept;
const char* level_name(Level l) noexcept;  // "none", "avx2" or "avx512"

// Ascending sort of x[0, n) in place; false (nothing done) where no vector route is faster than
// the radix passes: no AVX2, or 64-bit words without AVX-512.
bool sort(std::uint32_t* x, std::size_t n) noexcept;
bool sort(std::uint64_t* x, std::size_t n) noexcept;

}  // namespace norq::simd
