// The per-instruction-set entry points behind norq::simd::sort. Each is defined in a translation
// unit of its own whose vector code is compiled for that instruction set alone, and may only be
// called once the CPU is known to have it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace norq::simd {

void sort_avx2(std::uint32_t* x, std::size_t n) noexcept;
void sort_avx512(std::uint32_t* x, std::size_t n) noexcept;
void sort_avx512(std::uint64_t* x, std::size_t n) noexcept;

}  // namespace norq::simd
