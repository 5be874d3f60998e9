// The passes around the sorts, vectorised where the CPU allows (chosen once per process, as the
// sorts are): the (sort key, code) words of a dense column's values other than zeros and of a
// sparse column's stored values (each row's code looked up), the ranks of sorted words, and the
// codes of a column's rows. Each says where it has no vector route; the caller then loops.
#pragma once

#include <cstddef>
#include <cstdint>

namespace norq::simd {

// What the passes return where they have no vector route (no AVX-512): the caller loops.
inline constexpr std::size_t kNoRoute = static_cast<std::size_t>(-1);

// Writes to out[0, k) the words (radix::sort_key(x[i]) << 32) | code_i of the x[i], i < n, whose
// sort key is not that of 0 (neither +0.0 nor -0.0), in order, and returns k; code_i is codes[i]
// where codes is given, else `code`. Sets nan where some x[i] is NaN and leaves it alone
// otherwise. out holds n words.
std::size_t nonzero_words(const float* x, std::size_t n, const std::uint8_t* codes,
                          std::uint32_t code, std::uint64_t* out, bool& nan) noexcept;

// Writes to words[i] the word (radix::sort_key(v[i]) << 32) | code_of_row[rows[i]], and to
// codes[i] that code, for i < len; returns len, with the largest code in max_code (0 for none) and
// nan set where some v[i] is NaN (left alone otherwise). code_of_row holds n_rows codes and three
// bytes more, which are read and not used. kNoRoute, with words and codes in any state, where a
// row is negative or not below n_rows: the caller's loop then names it.
std::size_t sparse_words(const float* v, const std::int32_t* rows, std::size_t len,
                         const std::uint8_t* code_of_row, std::size_t n_rows, std::uint64_t* words,
                         std::uint8_t* codes, std::uint32_t& max_code, bool& nan) noexcept;

// The smallest and largest radix::sort_key of v[0, len) (len > 0) in lo and hi, and where rows
// is given, whether rows[0, len) ascend (ties allowed) in ascending; false, with all three in any
// state, where some v[i] is NaN or there is no vector route.
bool key_range(const float* v, const std::int32_t* rows, std::size_t len, std::uint32_t& lo,
               std::uint32_t& hi, bool& ascending) noexcept;

// sparse_words with each word narrowed into 32 bits, (sort_key(v[i]) - lo) << code_bits |
// code: every key is at least lo and the words fit (the caller checked, with key_range).
std::size_t sparse_words32(const float* v, const std::int32_t* rows, std::size_t len,
                           const std::uint8_t* code_of_row, std::size_t n_rows, std::uint32_t lo,
                           int code_bits, std::uint32_t* words, std::uint8_t* codes,
                           std::uint32_t& max_code) noexcept;

// Writes to words[0, k) and codes[0, k), in order, the word (radix::sort_key(v[i]) << 32) | c
// and the code c = code_of_row[rows[i]] of every i < len whose code is not `none`, and returns
// k; sets nan where one of those v[i] is NaN (left alone otherwise). code_of_row holds n_rows
// codes and three bytes more, which are read and not used. kNoRoute, with words and codes in any
// state, where a row is negative or not below n_rows.
std::size_t selected_words(const float* v, const std::int32_t* rows, std::size_t len,
                           const std::uint8_t* code_of_row, std::size_t n_rows, std::uint8_t none,
                           std::uint64_t* words, std::uint8_t* codes, bool& nan) noexcept;

// For the sorted 32-bit words w[0, len) (0 < len <= 2^21, so that the tie sum fits 64 bits)
// whose keys are w >> shift: twice each
// value's rank among them, run start + run end + 1 for the run of equal keys it is in, into
// r[0, len), and the sum over runs of t^3 - t (t: the run's length) in ties. False, with r and
// ties in any state, where there is no vector route.
bool twice_ranks(const std::uint32_t* w, std::size_t len, int shift, std::uint32_t* r,
                 std::uint64_t& ties) noexcept;

// The code code_of_row[rows[i]] of every i < len into codes[i], and the largest in max_code
// (0 for none). code_of_row holds n_rows codes (no spare bytes). kNoRoute, with codes in any
// state, where a row is negative or not below n_rows, or where there is no vector route.
std::size_t gather_codes(const std::int32_t* rows, std::size_t len, const std::uint8_t* code_of_row,
                         std::size_t n_rows, std::uint8_t* codes, std::uint32_t& max_code) noexcept;

}  // namespace norq::simd
