// AVX-512 (Skylake-X level) quicksorts of 32- and 64-bit words. Only called on a CPU with
// AVX-512 F, DQ, VL and BW (see dispatch.cpp).
#include "simd/isa.hpp"
#include "simd/x86_simd_sort_prelude.hpp"

#define NORQ_XSS_AVX512
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw,popcnt")
#include "simd/x86_simd_sort.hpp"

void norq::simd::sort_avx512(std::uint32_t* x, std::size_t n) noexcept {
  avx512_qsort<std::uint32_t>(x, n, false, false);
}

void norq::simd::sort_avx512(std::uint64_t* x, std::size_t n) noexcept {
  avx512_qsort<std::uint64_t>(x, n, false, false);
}
#pragma GCC pop_options
