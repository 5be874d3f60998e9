// AVX-512 (F, BW, VL, DQ) passes around the sorts, sixteen values at a time (see
// core/simd_words.hpp): dense columns' words, the zeros' dropped by compress; sparse columns'
// words and codes, the rows' codes gathered; ranks of sorted words by prefix scans. Only called
// on a CPU with those features (see words_dispatch.cpp).

// GCC 12 warns of the undefined vectors its own intrinsics start from (see
// x86_simd_sort_prelude.hpp); the pragmas have to precede the header the warnings name.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/simd_words.hpp"
#include "simd/isa.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw,popcnt")

namespace norq::simd {

namespace {

// The lanes of positions i .. i + 15 below len.
inline __mmask16 lanes(std::size_t len, std::size_t i) {
  return static_cast<__mmask16>(len - i >= 16 ? 0xffff : (1u << (len - i)) - 1);
}

// Asks for the cache line 2 KiB past p, for the passes that are the first to read a column's
// entries from memory: the hardware's prefetchers stop at every 4 KiB page. (Integer arithmetic:
// the address may lie past the array, which a prefetch never faults on.) The front end's counts
// and the engine both run faster with it than without.
inline void ahead(const void* p) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p) + 2048),
               _MM_HINT_T0);
}

// The bound rows are checked against, compared as unsigned (a negative row is out of range
// too): n_rows, and at most 2^31, above every int32 row.
inline __m512i row_limit(std::size_t n_rows) {
  return _mm512_set1_epi32(static_cast<int>(
      static_cast<std::uint32_t>(std::min<std::size_t>(n_rows, std::size_t{1} << 31))));
}

// The byte table's codes of the rows in lanes m, gathered four bytes each (the caller makes
// sure the three after each row's code may be read); other lanes 0.
inline __m512i gather_bytes(__mmask16 m, __m512i rows, const std::uint8_t* table) {
  return _mm512_and_si512(_mm512_mask_i32gather_epi32(_mm512_setzero_si512(), m, rows, table, 1),
                          _mm512_set1_epi32(0xff));
}

// radix::sort_key of each float: +0.0 and -0.0 both 0x80000000, other values with the sign
// flipped, or all bits of a negative one.
inline __m512i sort_keys(__m512 x) {
  const __m512i u = _mm512_castps_si512(x), sign = _mm512_set1_epi32(INT32_MIN);
  const __mmask16 zero = _mm512_testn_epi32_mask(u, _mm512_set1_epi32(0x7fffffff));
  const __m512i flip = _mm512_or_si512(_mm512_srai_epi32(u, 31), sign);
  return _mm512_mask_mov_epi32(_mm512_xor_si512(u, flip), zero, sign);
}

// The words key << 32 | code of lanes 0-7 and 8-15.
inline __m512i low_words(__m512i key, __m512i code) {
  return _mm512_or_si512(_mm512_slli_epi64(_mm512_cvtepu32_epi64(_mm512_castsi512_si256(key)), 32),
                         _mm512_cvtepu32_epi64(_mm512_castsi512_si256(code)));
}
inline __m512i high_words(__m512i key, __m512i code) {
  return _mm512_or_si512(
      _mm512_slli_epi64(_mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(key, 1)), 32),
      _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(code, 1)));
}

// The words of x[i, i + 16) under mask m (lanes past the end clear) to out + k; returns k
// plus the words written. Full stores where the caller knows 16 words fit from out + k on.
template <bool kFull>
inline std::size_t block(const float* x, const std::uint8_t* codes, __m512i code, std::size_t i,
                         __mmask16 m, std::uint64_t* out, std::size_t k, __mmask16& nan) {
  const __m512 v = _mm512_maskz_loadu_ps(m, x + i);
  // Neither +0.0 nor -0.0.
  const __mmask16 keep =
      _mm512_mask_test_epi32_mask(m, _mm512_castps_si512(v), _mm512_set1_epi32(0x7fffffff));
  const __m512i key = sort_keys(v);
  nan |= _mm512_mask_cmp_ps_mask(m, v, v, _CMP_UNORD_Q);
  __m512i c = code;
  if (codes != nullptr) c = _mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(m, codes + i));
  const __m512i lo = low_words(key, c), hi = high_words(key, c);
  const auto keep_lo = static_cast<__mmask8>(keep), keep_hi = static_cast<__mmask8>(keep >> 8);
  if constexpr (kFull) {
    _mm512_storeu_si512(out + k, _mm512_maskz_compress_epi64(keep_lo, lo));
    k += static_cast<std::size_t>(__builtin_popcount(keep_lo));
    _mm512_storeu_si512(out + k, _mm512_maskz_compress_epi64(keep_hi, hi));
  } else {
    _mm512_mask_compressstoreu_epi64(out + k, keep_lo, lo);
    k += static_cast<std::size_t>(__builtin_popcount(keep_lo));
    _mm512_mask_compressstoreu_epi64(out + k, keep_hi, hi);
  }
  return k + static_cast<std::size_t>(__builtin_popcount(keep_hi));
}

}  // namespace

std::size_t nonzero_words_avx512(const float* x, std::size_t n, const std::uint8_t* codes,
                                 std::uint32_t code, std::uint64_t* out, bool& nan) noexcept {
  const __m512i c = _mm512_set1_epi32(static_cast<int>(code));
  __mmask16 any_nan = 0;
  std::size_t i = 0, k = 0;
  // k <= i: the 16 words a full block stores from out + k end at or before out + i + 16 <= n.
  for (; i + 16 <= n; i += 16) k = block<true>(x, codes, c, i, 0xffff, out, k, any_nan);
  if (i < n) {
    k = block<false>(x, codes, c, i, lanes(n, i), out, k, any_nan);
  }
  if (any_nan != 0) nan = true;
  return k;
}

std::size_t sparse_words_avx512(const float* v, const std::int32_t* rows, std::size_t len,
                                const std::uint8_t* code_of_row, std::size_t n_rows,
                                std::uint64_t* words, std::uint8_t* codes, std::uint32_t& max_code,
                                bool& nan) noexcept {
  const __m512i limit = row_limit(n_rows);
  __m512i top = _mm512_setzero_si512();
  __mmask16 any_nan = 0;
  for (std::size_t i = 0; i < len; i += 16) {
    const __mmask16 m = lanes(len, i);
    const __m512i r = _mm512_maskz_loadu_epi32(m, rows + i);
    if (_mm512_mask_cmpge_epu32_mask(m, r, limit) != 0) return kNoRoute;
    // Four bytes from each row's code on: code_of_row's three spare bytes cover the last row.
    const __m512i c = gather_bytes(m, r, code_of_row);
    top = _mm512_max_epu32(top, c);
    const __m512 x = _mm512_maskz_loadu_ps(m, v + i);
    any_nan |= _mm512_mask_cmp_ps_mask(m, x, x, _CMP_UNORD_Q);
    const __m512i key = sort_keys(x);
    const __m512i lo = low_words(key, c), hi = high_words(key, c);
    _mm512_mask_storeu_epi64(words + i, static_cast<__mmask8>(m), lo);
    _mm512_mask_storeu_epi64(words + i + 8, static_cast<__mmask8>(m >> 8), hi);
    _mm_mask_storeu_epi8(codes + i, m, _mm512_cvtepi32_epi8(c));
  }
  max_code = static_cast<std::uint32_t>(_mm512_reduce_max_epu32(top));
  if (any_nan != 0) nan = true;
  return len;
}

bool key_range_avx512(const float* v, const std::int32_t* rows, std::size_t len, std::uint32_t& lo,
                      std::uint32_t& hi, bool& ascending) noexcept {
  __m512i small = _mm512_set1_epi32(-1), large = _mm512_setzero_si512();
  __m512i prev_rows = _mm512_set1_epi32(INT32_MIN);
  __mmask16 any_nan = 0, descents = 0;
  for (std::size_t i = 0; i < len; i += 16) {
    const __mmask16 m = lanes(len, i);
    ahead(v + i);
    if (rows != nullptr) ahead(rows + i);
    const __m512 x = _mm512_maskz_loadu_ps(m, v + i);
    any_nan |= _mm512_mask_cmp_ps_mask(m, x, x, _CMP_UNORD_Q);
    const __m512i key = sort_keys(x);
    small = _mm512_mask_min_epu32(small, m, small, key);
    large = _mm512_mask_max_epu32(large, m, large, key);
    if (rows != nullptr) {
      // Lane i against the row before it, from the block before for lane 0 (signed, as rows
      // are: a negative one fails later, wherever it stands).
      const __m512i r = _mm512_maskz_loadu_epi32(m, rows + i);
      descents |= _mm512_mask_cmplt_epi32_mask(m, r, _mm512_alignr_epi32(r, prev_rows, 15));
      prev_rows = r;
    }
  }
  lo = static_cast<std::uint32_t>(_mm512_reduce_min_epu32(small));
  hi = static_cast<std::uint32_t>(_mm512_reduce_max_epu32(large));
  if (rows != nullptr) ascending = descents == 0;
  return any_nan == 0;
}

std::size_t sparse_words32_avx512(const float* v, const std::int32_t* rows, std::size_t len,
                                  const std::uint8_t* code_of_row, std::size_t n_rows,
                                  std::uint32_t lo, int code_bits, std::uint32_t* words,
                                  std::uint8_t* codes, std::uint32_t& max_code) noexcept {
  const __m512i limit = row_limit(n_rows);
  const __m512i base = _mm512_set1_epi32(static_cast<int>(lo));
  const __m128i shift = _mm_cvtsi32_si128(code_bits);
  __m512i top = _mm512_setzero_si512();
  for (std::size_t i = 0; i < len; i += 16) {
    const __mmask16 m = lanes(len, i);
    const __m512i r = _mm512_maskz_loadu_epi32(m, rows + i);
    if (_mm512_mask_cmpge_epu32_mask(m, r, limit) != 0) return kNoRoute;
    const __m512i c = gather_bytes(m, r, code_of_row);
    top = _mm512_max_epu32(top, c);
    const __m512i key = sort_keys(_mm512_maskz_loadu_ps(m, v + i));
    const __m512i word = _mm512_or_si512(_mm512_sll_epi32(_mm512_sub_epi32(key, base), shift), c);
    _mm512_mask_storeu_epi32(words + i, m, word);
    _mm_mask_storeu_epi8(codes + i, m, _mm512_cvtepi32_epi8(c));
  }
  max_code = static_cast<std::uint32_t>(_mm512_reduce_max_epu32(top));
  return len;
}

bool twice_ranks_avx512(const std::uint32_t* w, std::size_t len, int shift, std::uint32_t* r,
                        std::uint64_t& ties) noexcept {
  const __m128i by = _mm_cvtsi32_si128(shift);
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i none = _mm512_set1_epi32(-1), zero = _mm512_setzero_si512();
  const std::size_t last = (len - 1) / 16 * 16;  // the last block's start
  // Backwards: each value's run end, the first place after it where the key changes (or len),
  // a suffix minimum of the places where runs end, carried from the block after.
  __m512i after = _mm512_set1_epi32(static_cast<int>(len)), next_keys = zero;
  for (std::size_t b = last + 16; b > 0;) {
    b -= 16;
    const __mmask16 m = lanes(len, b);
    const __m512i key = _mm512_srl_epi32(_mm512_maskz_loadu_epi32(m, w + b), by);
    // Lane i: the key after it, from the next block for lane 15.
    __mmask16 end = _mm512_mask_cmpneq_epi32_mask(m, key, _mm512_alignr_epi32(next_keys, key, 1));
    if (b == last) end |= static_cast<__mmask16>(1u << (len - 1 - b));  // the last value
    __m512i e = _mm512_mask_mov_epi32(
        none, end, _mm512_add_epi32(lane, _mm512_set1_epi32(static_cast<int>(b + 1))));
    // Lane i takes the minimum of lanes i .. 15.
    e = _mm512_min_epu32(e, _mm512_alignr_epi32(none, e, 1));
    e = _mm512_min_epu32(e, _mm512_alignr_epi32(none, e, 2));
    e = _mm512_min_epu32(e, _mm512_alignr_epi32(none, e, 4));
    e = _mm512_min_epu32(e, _mm512_alignr_epi32(none, e, 8));
    e = _mm512_min_epu32(e, after);
    _mm512_mask_storeu_epi32(r + b, m, e);
    after = _mm512_permutexvar_epi32(zero, e);
    next_keys = key;
  }
  // Forwards: each run's start, a prefix maximum of the places where runs start; then start +
  // end + 1, and t^2 per value (t <= len <= 2^21), whose sum over a run of t values, less t, is
  // t^3 - t.
  __m512i before = zero, prev_keys = zero, sum = zero;
  for (std::size_t b = 0; b < len; b += 16) {
    const __mmask16 m = lanes(len, b);
    const __m512i key = _mm512_srl_epi32(_mm512_maskz_loadu_epi32(m, w + b), by);
    // Lane i: the key before it, from the block before for lane 0.
    __mmask16 start =
        _mm512_mask_cmpneq_epi32_mask(m, key, _mm512_alignr_epi32(key, prev_keys, 15));
    if (b == 0) start |= 1;
    __m512i s = _mm512_maskz_mov_epi32(
        start, _mm512_add_epi32(lane, _mm512_set1_epi32(static_cast<int>(b))));
    // Lane i takes the maximum of lanes 0 .. i.
    s = _mm512_max_epu32(s, _mm512_alignr_epi32(s, zero, 15));
    s = _mm512_max_epu32(s, _mm512_alignr_epi32(s, zero, 14));
    s = _mm512_max_epu32(s, _mm512_alignr_epi32(s, zero, 12));
    s = _mm512_max_epu32(s, _mm512_alignr_epi32(s, zero, 8));
    s = _mm512_max_epu32(s, before);
    const __m512i e = _mm512_maskz_loadu_epi32(m, r + b);
    _mm512_mask_storeu_epi32(r + b, m,
                             _mm512_add_epi32(_mm512_add_epi32(s, e), _mm512_set1_epi32(1)));
    // The even lanes' squares, then the odd lanes': one multiply each, 64-bit products. (With
    // the packed walk, faster than two 64-bit multiplies of widened halves and a walk that adds
    // counts apart.)
    const __m512i t = _mm512_maskz_sub_epi32(m, e, s);
    const __m512i t_odd = _mm512_srli_epi64(t, 32);
    sum = _mm512_add_epi64(
        sum, _mm512_add_epi64(_mm512_mul_epu32(t, t), _mm512_mul_epu32(t_odd, t_odd)));
    before = _mm512_permutexvar_epi32(_mm512_set1_epi32(15), s);
    prev_keys = key;
  }
  ties = static_cast<std::uint64_t>(_mm512_reduce_add_epi64(sum)) - len;
  return true;
}

std::size_t gather_codes_avx512(const std::int32_t* rows, std::size_t len,
                                const std::uint8_t* code_of_row, std::size_t n_rows,
                                std::uint8_t* codes, std::uint32_t& max_code) noexcept {
  const __m512i limit = row_limit(n_rows);
  // A gather reads four bytes from a row's code on: the last three rows' codes are read one by
  // one instead, so that nothing past the table is touched.
  const __m512i whole = row_limit(n_rows < 3 ? 0 : n_rows - 3);
  __m512i top = _mm512_setzero_si512();
  std::uint32_t top_tail = 0;
  for (std::size_t i = 0; i < len; i += 16) {
    const __mmask16 m = lanes(len, i);
    ahead(rows + i);
    const __m512i r = _mm512_maskz_loadu_epi32(m, rows + i);
    if (_mm512_mask_cmpge_epu32_mask(m, r, limit) != 0) return kNoRoute;
    const __mmask16 safe = _mm512_mask_cmplt_epu32_mask(m, r, whole);
    const __m512i c = gather_bytes(safe, r, code_of_row);
    top = _mm512_max_epu32(top, c);
    _mm_mask_storeu_epi8(codes + i, m, _mm512_cvtepi32_epi8(c));
    for (unsigned rest = m & ~safe; rest != 0; rest &= rest - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(rest));
      codes[at] = code_of_row[static_cast<std::uint32_t>(rows[at])];
      top_tail = std::max<std::uint32_t>(top_tail, codes[at]);
    }
  }
  max_code = std::max(static_cast<std::uint32_t>(_mm512_reduce_max_epu32(top)), top_tail);
  return len;
}

std::size_t selected_words_avx512(const float* v, const std::int32_t* rows, std::size_t len,
                                  const std::uint8_t* code_of_row, std::size_t n_rows,
                                  std::uint8_t none, std::uint64_t* words, std::uint8_t* codes,
                                  bool& nan) noexcept {
  const __m512i limit = row_limit(n_rows);
  const __m512i skip = _mm512_set1_epi32(none);
  __mmask16 any_nan = 0;
  std::size_t k = 0;
  for (std::size_t i = 0; i < len; i += 16) {
    const __mmask16 m = lanes(len, i);
    ahead(v + i);
    ahead(rows + i);
    const __m512i r = _mm512_maskz_loadu_epi32(m, rows + i);
    if (_mm512_mask_cmpge_epu32_mask(m, r, limit) != 0) return kNoRoute;
    const __m512i c = gather_bytes(m, r, code_of_row);
    const __mmask16 keep = _mm512_mask_cmpneq_epi32_mask(m, c, skip);
    const __m512 x = _mm512_maskz_loadu_ps(keep, v + i);
    any_nan |= _mm512_mask_cmp_ps_mask(keep, x, x, _CMP_UNORD_Q);
    const __m512i key = sort_keys(x);
    // Compressed in registers and stored under a mask: nothing is written past word k - 1.
    const auto keep_lo = static_cast<__mmask8>(keep), keep_hi = static_cast<__mmask8>(keep >> 8);
    const int n_lo = __builtin_popcount(keep_lo), n_hi = __builtin_popcount(keep_hi);
    _mm512_mask_storeu_epi64(words + k, static_cast<__mmask8>((1u << n_lo) - 1),
                             _mm512_maskz_compress_epi64(keep_lo, low_words(key, c)));
    _mm512_mask_storeu_epi64(words + k + n_lo, static_cast<__mmask8>((1u << n_hi) - 1),
                             _mm512_maskz_compress_epi64(keep_hi, high_words(key, c)));
    _mm_mask_storeu_epi8(codes + k, static_cast<__mmask16>((1u << (n_lo + n_hi)) - 1),
                         _mm512_cvtepi32_epi8(_mm512_maskz_compress_epi32(keep, c)));
    k += static_cast<std::size_t>(n_lo + n_hi);
  }
  if (any_nan != 0) nan = true;
  return k;
}

}  // namespace norq::simd

#pragma GCC pop_options
