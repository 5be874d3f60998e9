// AVX2 quicksort of 32-bit words. Only called on a CPU with AVX2 (see dispatch.cpp).
#include "simd/isa.hpp"
#include "simd/x86_simd_sort_prelude.hpp"

#pragma GCC push_options
#pragma GCC target("avx2,popcnt")
#include "simd/x86_simd_sort.hpp"

void norq::simd::sort_avx2(std::uint32_t* x, std::size_t n) noexcept {
  avx2_qsort<std::uint32_t>(x, n, false, false);
}
#pragma GCC pop_options
