// The word passes, through the instruction set level() chose: compiled into both modules (the
// front end's tallies gather codes too).

#include "core/simd_sort.hpp"
#include "core/simd_words.hpp"
#include "simd/isa.hpp"

namespace norq::simd {

#ifdef NORQ_X86_SIMD_SORT
// Sends each word pass to its AVX-512 kernel when level() reports avx512, and otherwise declines
// without writing to the caller's buffers or flags. Passes that return a size decline with
// kNoRoute and the bool ones with false, so a caller tests the result before reading any output
// and keeps another way to do the work, as csc_words_by_column does with its scalar loop. No state
// is held here: level() is asked on every call. Builds without NORQ_X86_SIMD_SORT get the same
// signatures with bodies that always decline, so call sites need no conditional code.
std::size_t nonzero_words(const float* x, std::size_t n, const std::uint8_t* codes,
                          std::uint32_t code, std::uint64_t* out, bool& nan) noexcept {
  if (level() != Level::avx512) return kNoRoute;
  return nonzero_words_avx512(x, n, codes, code, out, nan);
}

std::size_t sparse_words(const float* v, const std::int32_t* rows, std::size_t len,
                         const std::uint8_t* code_of_row, std::size_t n_rows, std::uint64_t* words,
                         std::uint8_t* codes, std::uint32_t& max_code, bool& nan) noexcept {
  if (level() != Level::avx512) return kNoRoute;
  return sparse_words_avx512(v, rows, len, code_of_row, n_rows, words, codes, max_code, nan);
}

bool key_range(const float* v, const std::int32_t* rows, std::size_t len, std::uint32_t& lo,
               std::uint32_t& hi, bool& ascending) noexcept {
  // The && keeps the kernel from running below avx512. False then leaves lo, hi and ascending as
  // the caller set them, and the caller cannot tell this from a false returned by the kernel.
  return level() == Level::avx512 && key_range_avx512(v, rows, len, lo, hi, ascending);
}

std::size_t sparse_words32(const float* v, const std::int32_t* rows, std::size_t len,
                           const std::uint8_t* code_of_row, std::size_t n_rows, std::uint32_t lo,
                           int code_bits, std::uint32_t* words, std::uint8_t* codes,
                           std::uint32_t& max_code) noexcept {
  if (level() != Level::avx512) return kNoRoute;
  return sparse_words32_avx512(v, rows, len, code_of_row, n_rows, lo, code_bits, words, codes,
                               max_code);
}

bool twice_ranks(const std::uint32_t* w, std::size_t len, int shift, std::uint32_t* r,
                 std::uint64_t& ties) noexcept {
  return level() == Level::avx512 && twice_ranks_avx512(w, len, shift, r, ties);
}

// code_of_row needs three spare entries past n_rows, since the vector pass reads four bytes from
// any row's code on. `none` marks unselected rows, so no real code may equal it:
// csc_words_by_column passes 255 and comes here only while its largest code is at most 254.
std::size_t selected_words(const float* v, const std::int32_t* rows, std::size_t len,
                           const std::uint8_t* code_of_row, std::size_t n_rows, std::uint8_t none,
                           std::uint64_t* words, std::uint8_t* codes, bool& nan) noexcept {
  // Declining needs a value of its own, because 0 is a valid length: a column may hold no selected
  // cell.
  if (level() != Level::avx512) return kNoRoute;
  return selected_words_avx512(v, rows, len, code_of_row, n_rows, none, words, codes, nan);
}

std::size_t gather_codes(const std::int32_t* rows, std::size_t len, const std::uint8_t* code_of_row,
                         std::size_t n_rows, std::uint8_t* codes,
                         std::uint32_t& max_code) noexcept {
  if (level() != Level::avx512) return kNoRoute;
  return gather_codes_avx512(rows, len, code_of_row, n_rows, codes, max_code);
}
#else
std::size_t nonzero_words(const float*, std::size_t, const std::uint8_t*, std::uint32_t,
                          std::uint64_t*, bool&) noexcept {
  return kNoRoute;
}
std::size_t sparse_words(const float*, const std::int32_t*, std::size_t, const std::uint8_t*,
                         std::size_t, std::uint64_t*, std::uint8_t*, std::uint32_t&,
                         bool&) noexcept {
  return kNoRoute;
}
bool key_range(const float*, const std::int32_t*, std::size_t, std::uint32_t&, std::uint32_t&,
               bool&) noexcept {
  return false;
}
std::size_t sparse_words32(const float*, const std::int32_t*, std::size_t, const std::uint8_t*,
                           std::size_t, std::uint32_t, int, std::uint32_t*, std::uint8_t*,
                           std::uint32_t&) noexcept {
  return kNoRoute;
}
bool twice_ranks(const std::uint32_t*, std::size_t, int, std::uint32_t*, std::uint64_t&) noexcept {
  return false;
}
// With this body csc_words_by_column takes its scalar loop for every column.
std::size_t selected_words(const float*, const std::int32_t*, std::size_t, const std::uint8_t*,
                           std::size_t, std::uint8_t, std::uint64_t*, std::uint8_t*,
                           bool&) noexcept {
  return kNoRoute;
}
std::size_t gather_codes(const std::int32_t*, std::size_t, const std::uint8_t*, std::size_t,
                         std::uint8_t*, std::uint32_t&) noexcept {
  return kNoRoute;
}
#endif

}  // namespace norq::simd
