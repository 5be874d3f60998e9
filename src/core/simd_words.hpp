// The word pass of mostly-zero dense columns, vectorised: the (sort key, code) words of a
// column's values other than zeros, in order, chosen once per process as the sorts are.
#pragma once

#include <cstddef>
#include <cstdint>

namespace norq::simd {

// What nonzero_words returns where it has no vector route (no AVX-512): the caller loops.
inline constexpr std::size_t kNoRoute = static_cast<std::size_t>(-1);

// Writes to out[0, k) the words (radix::sort_key(x[i]) << 32) | code_i of the x[i], i < n, whose
// sort key is not that of 0 (neither +0.0 nor -0.0), in order, and returns k; code_i is codes[i]
// where codes is given, else `code`. Sets nan where some x[i] is NaN and leaves it alone
// otherwise. out holds n words.
std::size_t nonzero_words(const float* x, std::size_t n, const std::uint8_t* codes,
                          std::uint32_t code, std::uint64_t* out, bool& nan) noexcept;

}  // namespace norq::simd
