// The per-instruction-set entry points behind norq::simd's sorts and word passes. Each is defined
// in a translation unit of its own whose vector code is compiled for that instruction set alone,
// and may only be called once the CPU is known to have it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace norq::simd {

void sort_avx2(std::uint32_t* x, std::size_t n) noexcept;
void sort_avx512(std::uint32_t* x, std::size_t n) noexcept;
void sort_avx512(std::uint64_t* x, std::size_t n) noexcept;
std::size_t nonzero_words_avx512(const float* x, std::size_t n, const std::uint8_t* codes,
                                 std::uint32_t code, std::uint64_t* out, bool& nan) noexcept;
std::size_t sparse_words_avx512(const float* v, const std::int32_t* rows, std::size_t len,
                                const std::uint8_t* code_of_row, std::size_t n_rows,
                                std::uint64_t* words, std::uint8_t* codes, std::uint32_t& max_code,
                                bool& nan) noexcept;
bool key_range_avx512(const float* v, const std::int32_t* rows, std::size_t len, std::uint32_t& lo,
                      std::uint32_t& hi, bool& ascending) noexcept;
std::size_t sparse_words32_avx512(const float* v, const std::int32_t* rows, std::size_t len,
                                  const std::uint8_t* code_of_row, std::size_t n_rows,
                                  std::uint32_t lo, int code_bits, std::uint32_t* words,
                                  std::uint8_t* codes, std::uint32_t& max_code) noexcept;
bool twice_ranks_avx512(const std::uint32_t* w, std::size_t len, int shift, std::uint32_t* r,
                        std::uint64_t& ties) noexcept;
std::size_t gather_codes_avx512(const std::int32_t* rows, std::size_t len,
                                const std::uint8_t* code_of_row, std::size_t n_rows,
                                std::uint8_t* codes, std::uint32_t& max_code) noexcept;
std::size_t selected_words_avx512(const float* v, const std::int32_t* rows, std::size_t len,
                                  const std::uint8_t* code_of_row, std::size_t n_rows,
                                  std::uint8_t none, std::uint64_t* words, std::uint8_t* codes,
                                  bool& nan) noexcept;

}  // namespace norq::simd
