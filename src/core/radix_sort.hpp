// Radix sorting of float and double values: a stable argsort, a stable values-only sort and an
// in-place values-only sort. All of them order by an unsigned key that preserves the
// floating-point order, so the comparison never becomes inconsistent, NaN included.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/view.hpp"

namespace norq::radix {

__extension__ typedef unsigned __int128 u128;

template <class T>
struct FloatTraits;
template <>
struct FloatTraits<float> {
  using Key = std::uint32_t;
  using Packed = std::uint64_t;  // key << 32 | index
};
template <>
struct FloatTraits<double> {
  using Key = std::uint64_t;
  using Packed = u128;  // key << 64 | index
};

template <class T>
using KeyOf = typename FloatTraits<T>::Key;

// Unsigned key with x < y  =>  key(x) < key(y) and x == y  =>  key(x) == key(y): -0.0 and +0.0
// share the key of +0.0. NaNs with the sign bit clear sort after +inf, with it set before -inf.
template <class T>
inline KeyOf<T> sort_key(T x) noexcept {
  using K = KeyOf<T>;
  constexpr int kTop = static_cast<int>(sizeof(K)) * 8 - 1;
  K u = std::bit_cast<K>(x);
  // Integer test, so the result does not depend on the FPU's denormal mode.
  if (static_cast<K>(u << 1) == 0) u = 0;
  const K flip = static_cast<K>(K(0) - (u >> kTop)) | (K(1) << kTop);
  return u ^ flip;
}

namespace detail {

// Uninitialised buffer of trivial elements that only grows; keeps its memory between calls.
template <class P>
class Buffer {
 public:
  P* get(std::size_t n) {
    if (n > cap_) {
      data_.reset();
      data_.reset(new P[n]);
      cap_ = n;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<P[]> data_;
  std::size_t cap_ = 0;
};

// Stable insertion sort by key of data[0, n).
template <class T>
inline void insertion_sort_by_key(T* data, std::size_t n) noexcept {
  for (std::size_t i = 1; i < n; ++i) {
    const T v = data[i];
    const auto k = sort_key(v);
    std::size_t j = i;
    while (j > 0 && k < sort_key(data[j - 1])) {
      data[j] = data[j - 1];
      --j;
    }
    data[j] = v;
  }
}

template <class P>
inline void insertion_sort_packed(P* data, std::size_t n) noexcept {
  for (std::size_t i = 1; i < n; ++i) {
    const P v = data[i];
    std::size_t j = i;
    while (j > 0 && v < data[j - 1]) {
      data[j] = data[j - 1];
      --j;
    }
    data[j] = v;
  }
}

// One stable counting-sort pass of src[0, n) into dst by digit(src[i]); `count` holds the
// digit histogram and is turned into running offsets.
template <class P, class Digit>
inline void scatter(const P* src, P* dst, std::size_t n, std::uint32_t* count, std::size_t radix,
                    Digit digit) noexcept {
  std::uint32_t sum = 0;
  for (std::size_t d = 0; d < radix; ++d) {
    const std::uint32_t c = count[d];
    count[d] = sum;
    sum += c;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const P v = src[i];
    dst[count[digit(v)]++] = v;
  }
}

// LSD radix passes over packed (key, index) words held in a[0, n), ping-ponging with b. Digits
// of kDigitBits from the key's low end; hist[p] must hold the histogram of digit p. Passes
// whose digit is shared by all elements are skipped. Returns the buffer holding the result.
template <class P, int kKeyBits, int kDigitBits>
inline P* lsd_packed(P* a, P* b, std::size_t n, std::uint32_t* hist) noexcept {
  constexpr int kIndexBits = static_cast<int>(sizeof(P)) * 8 - kKeyBits;
  constexpr int kPasses = (kKeyBits + kDigitBits - 1) / kDigitBits;
  constexpr std::size_t kRadix = std::size_t{1} << kDigitBits;
  using Key = std::conditional_t<(kKeyBits > 32), std::uint64_t, std::uint32_t>;
  for (int p = 0; p < kPasses; ++p) {
    const int shift = p * kDigitBits;
    auto digit = [shift](P v) {
      return static_cast<std::size_t>((static_cast<Key>(v >> kIndexBits) >> shift) & (kRadix - 1));
    };
    std::uint32_t* count = hist + static_cast<std::size_t>(p) * kRadix;
    if (count[digit(a[0])] == n) continue;
    scatter(a, b, n, count, kRadix, digit);
    std::swap(a, b);
  }
  return a;
}

// Packs (key, index) of values[0, n) into out and fills the digit histograms of every pass.
template <class T, class P, int kDigitBits>
inline void pack_with_histograms(Vec<const T> values, P* out, std::uint32_t* hist) noexcept {
  using K = KeyOf<T>;
  constexpr int kKeyBits = static_cast<int>(sizeof(K)) * 8;
  constexpr int kIndexBits = static_cast<int>(sizeof(P)) * 8 - kKeyBits;
  constexpr int kPasses = (kKeyBits + kDigitBits - 1) / kDigitBits;
  constexpr std::size_t kRadix = std::size_t{1} << kDigitBits;
  std::fill(hist, hist + kPasses * kRadix, 0u);
  const std::size_t n = values.len;
  auto pack = [&](std::size_t i, T x) {
    const K k = sort_key(x);
    out[i] = (static_cast<P>(k) << kIndexBits) | static_cast<P>(i);
    for (int p = 0; p < kPasses; ++p)
      ++hist[static_cast<std::size_t>(p) * kRadix + ((k >> (p * kDigitBits)) & (kRadix - 1))];
  };
  if (values.stride == 1) {
    const T* v = values.ptr;
    for (std::size_t i = 0; i < n; ++i) pack(i, v[i]);
  } else {
    for (std::size_t i = 0; i < n; ++i) pack(i, values[i]);
  }
}

template <class T, class P>
inline void pack_only(Vec<const T> values, P* out) noexcept {
  constexpr int kIndexBits = static_cast<int>(sizeof(P) - sizeof(KeyOf<T>)) * 8;
  for (std::size_t i = 0; i < values.len; ++i)
    out[i] = (static_cast<P>(sort_key(values[i])) << kIndexBits) | static_cast<P>(i);
}

template <class T, class P>
inline void unpack_indices(const P* packed, std::size_t* out, std::size_t n) noexcept {
  constexpr int kIndexBits = static_cast<int>(sizeof(P) - sizeof(KeyOf<T>)) * 8;
  constexpr P kMask = (P(1) << kIndexBits) - 1;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::size_t>(packed[i] & kMask);
}

}  // namespace detail

// Below this many values a comparison sort of the packed words beats the radix passes.
inline constexpr std::size_t kArgsortSmall = 192;
// Values-only sorts switch to insertion sort below this many values.
inline constexpr std::size_t kInsertionSmall = 48;

// Buffers reused by argsort_into across calls (the columns of one chunk, say).
struct ArgsortScratch {
  detail::Buffer<std::uint64_t> words64;
  detail::Buffer<u128> words128_a, words128_b;
};

// out = the indices 0..n-1 of values ordered by ascending value, equal values (-0.0 == +0.0) in
// ascending index order. NaNs gather at either end. out's capacity is reused.
template <class T>
void argsort_into(Vec<const T> values, std::vector<std::size_t>& out, ArgsortScratch& scratch) {
  using P = typename FloatTraits<T>::Packed;
  using K = KeyOf<T>;
  constexpr int kKeyBits = static_cast<int>(sizeof(K)) * 8;
  constexpr int kIndexBits = static_cast<int>(sizeof(P)) * 8 - kKeyBits;
  constexpr int kDigitBits = 11;
  constexpr int kPasses = (kKeyBits + kDigitBits - 1) / kDigitBits;
  constexpr std::size_t kRadix = std::size_t{1} << kDigitBits;

  const std::size_t n = values.len;
  out.resize(n);
  if (n < 2) {
    if (n == 1) out[0] = 0;
    return;
  }
  static_assert(kIndexBits >= 32);
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    // Beyond 32-bit indices and counters: comparison sort on the keys instead.
    std::iota(out.begin(), out.end(), std::size_t{0});
    std::stable_sort(out.begin(), out.end(), [&](std::size_t i, std::size_t j) {
      return sort_key(values[i]) < sort_key(values[j]);
    });
    return;
  }

  // The packed words are unique, so any sort of them is stable in the values.
  P* a;
  P* b;
  if constexpr (std::is_same_v<P, std::size_t>) {
    a = out.data();  // the output doubles as one of the two ping-pong buffers
    b = scratch.words64.get(n);
  } else {
    a = scratch.words128_a.get(n);
    b = scratch.words128_b.get(n);
  }
  if (n <= kArgsortSmall) {
    detail::pack_only(values, a);
    if (n <= 16)
      detail::insertion_sort_packed(a, n);
    else
      std::sort(a, a + n);
    detail::unpack_indices<T>(a, out.data(), n);
    return;
  }
  std::uint32_t hist[kPasses * kRadix];
  detail::pack_with_histograms<T, P, kDigitBits>(values, a, hist);
  const P* sorted = detail::lsd_packed<P, kKeyBits, kDigitBits>(a, b, n, hist);
  detail::unpack_indices<T>(sorted, out.data(), n);
}

template <class T>
std::vector<std::size_t> argsort(Vec<const T> values) {
  std::vector<std::size_t> out;
  ArgsortScratch scratch;
  argsort_into(values, out, scratch);
  return out;
}

// Stable ascending sort of data[0, n) by key: -0.0 and +0.0 keep their relative order and every
// value keeps its bits. scratch grows to n values and is reused across calls.
template <class T>
void sort_stable(T* data, std::size_t n, std::vector<T>& scratch) {
  using K = KeyOf<T>;
  constexpr int kKeyBits = static_cast<int>(sizeof(K)) * 8;
  constexpr int kDigitBits = 11;
  constexpr int kPasses = (kKeyBits + kDigitBits - 1) / kDigitBits;
  constexpr std::size_t kRadix = std::size_t{1} << kDigitBits;
  if (n <= kInsertionSmall) {
    detail::insertion_sort_by_key(data, n);
    return;
  }
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    std::stable_sort(data, data + n, [](T x, T y) { return sort_key(x) < sort_key(y); });
    return;
  }
  if (scratch.size() < n) scratch.resize(n);
  std::uint32_t hist[kPasses * kRadix] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const K k = sort_key(data[i]);
    for (int p = 0; p < kPasses; ++p)
      ++hist[static_cast<std::size_t>(p) * kRadix + ((k >> (p * kDigitBits)) & (kRadix - 1))];
  }
  T* src = data;
  T* dst = scratch.data();
  for (int p = 0; p < kPasses; ++p) {
    const int shift = p * kDigitBits;
    auto digit = [shift](T v) {
      return static_cast<std::size_t>((sort_key(v) >> shift) & (kRadix - 1));
    };
    std::uint32_t* count = hist + static_cast<std::size_t>(p) * kRadix;
    if (count[digit(src[0])] == n) continue;
    detail::scatter(src, dst, n, count, kRadix, digit);
    std::swap(src, dst);
  }
  if (src != data) std::copy(src, src + n, data);
}

namespace detail {

// American-flag MSD radix sort of data[0, n) on the byte of the key at `shift`, in place.
template <class T>
void msd_inplace(T* data, std::size_t n, int shift) noexcept {
  using K = KeyOf<T>;
  constexpr std::size_t kRadix = 256;
  if (n <= kInsertionSmall) {
    insertion_sort_by_key(data, n);
    return;
  }
  std::size_t count[kRadix] = {};
  const K first = sort_key(data[0]);
  K diff = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const K k = sort_key(data[i]);
    diff |= k ^ first;
    ++count[(k >> shift) & (kRadix - 1)];
  }
  if (diff == 0) return;  // all keys equal
  // Jump straight to the highest byte in which the keys differ.
  const int top = (std::bit_width(diff) - 1) / 8 * 8;
  if (top < shift) {
    shift = top;
    std::fill(count, count + kRadix, std::size_t{0});
    for (std::size_t i = 0; i < n; ++i) ++count[(sort_key(data[i]) >> shift) & (kRadix - 1)];
  }
  std::size_t head[kRadix], end[kRadix];
  std::size_t sum = 0;
  for (std::size_t d = 0; d < kRadix; ++d) {
    head[d] = sum;
    sum += count[d];
    end[d] = sum;
  }
  for (std::size_t d = 0; d < kRadix; ++d) {
    while (head[d] < end[d]) {
      T v = data[head[d]];
      std::size_t dv = (sort_key(v) >> shift) & (kRadix - 1);
      while (dv != d) {
        std::swap(v, data[head[dv]++]);
        dv = (sort_key(v) >> shift) & (kRadix - 1);
      }
      data[head[d]++] = v;
    }
  }
  if (shift == 0) return;
  std::size_t start = 0;
  for (std::size_t d = 0; d < kRadix; ++d) {
    if (count[d] > 1) msd_inplace(data + start, count[d], shift - 8);
    start += count[d];
  }
}

}  // namespace detail

// Ascending sort of data[0, n) in place, without allocation; equal values (-0.0, +0.0) may
// end up in any order. Bits of every value are kept.
template <class T>
void sort_inplace(T* data, std::size_t n) noexcept {
  constexpr int kTopShift = static_cast<int>(sizeof(KeyOf<T>)) * 8 - 8;
  detail::msd_inplace(data, n, kTopShift);
}

}  // namespace norq::radix
