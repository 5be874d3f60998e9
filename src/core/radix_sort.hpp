// Radix sorting of float and double values: a stable argsort, a stable values-only sort and an
// in-place values-only sort. All of them order by an unsigned key that preserves the
// floating-point order, so the comparison never becomes inconsistent, NaN included.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/batch.hpp"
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

// Leaves elements uninitialised when a vector grows: sort outputs are written in full anyway, and
// zero-filling a fresh buffer first would touch every page twice.
template <class T>
struct UninitAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
};

// The index vector an argsort fills.
using IndexVector = std::vector<std::size_t, UninitAllocator<std::size_t>>;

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

// The value of a sort key: the inverse of sort_key, except that -0.0 comes back as +0.0.
template <class T>
inline T key_value(KeyOf<T> k) noexcept {
  using K = KeyOf<T>;
  constexpr int kTop = static_cast<int>(sizeof(K)) * 8 - 1;
  // The top bit of a key is set exactly for values with the sign bit clear.
  return std::bit_cast<T>(
      static_cast<K>(k ^ (static_cast<K>((k >> kTop) - K(1)) | (K(1) << kTop))));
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

// Sort key of a packed word: key << kIndexBits | index.
template <class P, int kKeyBits>
struct WordKey {
  using Key = std::conditional_t<(kKeyBits > 32), std::uint64_t, std::uint32_t>;
  static constexpr int kIndexBits = static_cast<int>(sizeof(P)) * 8 - kKeyBits;
  Key operator()(P w) const noexcept { return static_cast<Key>(w >> kIndexBits); }
};

// Sort key of a value.
template <class T>
struct ValueKey {
  using Key = KeyOf<T>;
  Key operator()(T v) const noexcept { return sort_key(v); }
};

// Stable insertion sort of x[0, m) by key.
template <class E, class KeyFn>
inline void insertion_sort(E* x, std::size_t m, KeyFn key) noexcept {
  for (std::size_t i = 1; i < m; ++i) {
    const E v = x[i];
    const auto k = key(v);
    std::size_t j = i;
    while (j > 0 && k < key(x[j - 1])) {
      x[j] = x[j - 1];
      --j;
    }
    x[j] = v;
  }
}

// Tuning, from measurements of small to large columns of float32 and float64 values, continuous
// and tie-heavy (log1p counts, mostly zeros).
inline constexpr std::size_t kSmallRun = 32;          // insertion sort at or below this
inline constexpr std::size_t kWideDigits = 4096;       // 11-bit digits from here, 8-bit below
inline constexpr std::size_t kMsdFirst = 1u << 17;     // 32-bit keys: top digit first from here
inline constexpr std::size_t kArgsortShort = 256;      // argsort: comparison sort at or below
inline constexpr std::size_t kArgsortCompare = 1024;   // ... up to here if no value dominates
inline constexpr std::size_t kShortStable = 128;       // sort_stable: stack words at or below
inline constexpr std::size_t kShortInplace = 512;      // sort_inplace: stack keys at or below
inline constexpr std::size_t kWideInplace = 16384;     // sort_inplace: 11-bit digits from here
inline constexpr std::size_t kStackBytes = 32768;      // sort_inplace: stack scratch for runs
inline constexpr std::size_t kShortFloats = 96;        // sort_inplace, float: stack keys at or below
inline constexpr std::size_t kStackFloats = kStackBytes / 8;  // float stack LSD: at or below

// One stable counting-sort pass of x[0, m) into y by digit(x[i]); count[0, radix) holds the
// digit histogram on entry and the bucket ends on exit.
template <class E, class Digit>
inline void scatter(const E* x, E* y, std::size_t m, std::uint32_t* count, std::size_t radix,
                    Digit digit) noexcept {
  std::uint32_t sum = 0;
  for (std::size_t d = 0; d < radix; ++d) {
    const std::uint32_t c = count[d];
    count[d] = sum;
    sum += c;
  }
  std::size_t i = 0;
  for (; i + batch::kLoads <= m; i += batch::kLoads) {
    E v[batch::kLoads];
    std::size_t d[batch::kLoads];
    batch::each([&](auto j) {
      v[j] = x[i + j];
      d[j] = digit(v[j]);
    });
    batch::each([&](auto j) { batch::pin(d[j]); });
    batch::each([&](auto j) { y[count[d[j]]++] = v[j]; });
  }
  for (; i < m; ++i) {
    const E v = x[i];
    y[count[digit(v)]++] = v;
  }
}

// LSD passes over kN digits of kD bits from the key's bit 0, ping-ponging between x and y;
// hist[p] is the histogram of digit p. Digits shared by all elements are skipped. Returns the
// buffer holding the result.
template <int kD, int kN, class E, class KeyFn>
E* lsd_with_hist(E* x, E* y, std::size_t m, std::uint32_t (*hist)[std::size_t{1} << kD],
                 KeyFn key) noexcept {
  constexpr std::size_t kR = std::size_t{1} << kD;
  for (int p = 0; p < kN; ++p) {
    const int shift = p * kD;
    auto digit = [&](const E& v) { return static_cast<std::size_t>((key(v) >> shift) & (kR - 1)); };
    if (hist[p][digit(x[0])] == m) continue;
    scatter(x, y, m, hist[p], kR, digit);
    std::swap(x, y);
  }
  return x;
}

template <int kD, int kN, class E, class KeyFn>
E* lsd(E* x, E* y, std::size_t m, KeyFn key) noexcept {
  constexpr std::size_t kR = std::size_t{1} << kD;
  std::uint32_t hist[kN][kR] = {};
  std::size_t i = 0;
  for (; i + batch::kLoads <= m; i += batch::kLoads) {
    decltype(key(x[0])) k[batch::kLoads];
    batch::each([&](auto j) {
      k[j] = key(x[i + j]);
      batch::pin(k[j]);
    });
    batch::each([&](auto j) {
      for (int p = 0; p < kN; ++p) ++hist[p][(k[j] >> (p * kD)) & (kR - 1)];
    });
  }
  for (; i < m; ++i) {
    const auto k = key(x[i]);
    for (int p = 0; p < kN; ++p) ++hist[p][(k >> (p * kD)) & (kR - 1)];
  }
  return lsd_with_hist<kD, kN>(x, y, m, hist, key);
}

template <class E, class KeyFn>
E* sort_bits(E* x, E* y, std::size_t m, int bits, KeyFn key) noexcept;

// Stable scatter of x[0, m) into y by the key digit [shift, shift + kD), whose histogram is
// count, then each bucket sorted on the bits below. Returns y, which holds the result.
template <int kD, class E, class KeyFn>
E* msd_split_with_count(E* x, E* y, std::size_t m, int shift, std::uint32_t* count,
                        KeyFn key) noexcept {
  constexpr std::size_t kR = std::size_t{1} << kD;
  scatter(x, y, m, count, kR, [&](const E& v) {
    return static_cast<std::size_t>((key(v) >> shift) & (kR - 1));
  });
  std::size_t start = 0;  // count[d] is now the end of bucket d
  for (std::size_t d = 0; d < kR; ++d) {
    const std::size_t stop = count[d];
    const std::size_t len = stop - start;
    if (len > 1 && shift > 0) {
      const E* r = sort_bits(y + start, x + start, len, shift, key);
      if (r != y + start) std::copy(r, r + len, y + start);
    }
    start = stop;
  }
  return y;
}

template <int kD, class E, class KeyFn>
E* msd_split(E* x, E* y, std::size_t m, int bits, KeyFn key) noexcept {
  constexpr std::size_t kR = std::size_t{1} << kD;
  const int shift = bits - kD;
  std::uint32_t count[kR] = {};
  batch::histogram(
      m, [&](std::size_t i) { return static_cast<std::size_t>((key(x[i]) >> shift) & (kR - 1)); },
      count);
  return msd_split_with_count<kD>(x, y, m, shift, count, key);
}

// Stable sort of x[0, m) by key bits [0, bits), the keys differing in bit bits - 1 and equal
// above it; y[0, m) is scratch. Returns the buffer (x or y) that holds the result.
//
// Keys spanning a few digits take LSD passes; wider ones are split by their top digit first
// (stable MSD scatter), which leaves short runs for the LSD passes and lets a long run of one
// value (the zeros of a gene) stop after one read.
template <class E, class KeyFn>
E* sort_tight(E* x, E* y, std::size_t m, int bits, KeyFn key) noexcept {
  if (m <= kSmallRun) {
    insertion_sort(x, m, key);
    return x;
  }
  if (m >= kWideDigits)
    return bits <= 22 ? lsd<11, 2>(x, y, m, key) : msd_split<11>(x, y, m, bits, key);
  if (bits <= 16) return lsd<8, 2>(x, y, m, key);
  if (bits <= 24) return lsd<8, 3>(x, y, m, key);
  return msd_split<8>(x, y, m, bits, key);
}

// As sort_tight, for keys equal above bit bits but possibly sharing more leading bits.
template <class E, class KeyFn>
E* sort_bits(E* x, E* y, std::size_t m, int bits, KeyFn key) noexcept {
  // The LSD passes skip shared digits by themselves; the separate scan pays off when the keys
  // span more digits, or when they may all be one value (its histogram would be one long
  // chain of increments of a single counter).
  const bool lsd_covers = bits <= (m >= kWideDigits ? 22 : 16);
  if (m > kSmallRun && (!lsd_covers || key(x[0]) == key(x[m - 1]))) {
    const auto k0 = key(x[0]);
    std::remove_const_t<decltype(k0)> diff = 0;
    for (std::size_t i = 0; i < m; ++i) diff |= key(x[i]) ^ k0;
    if (diff == 0) return x;  // one value throughout
    bits = static_cast<int>(std::bit_width(diff));
  }
  return sort_tight(x, y, m, bits, key);
}

// Width of the first MSD digit for keys of kKeyBits over n elements.
template <int kKeyBits>
constexpr int top_digit_bits(std::size_t n) {
  return kKeyBits == 64 && n >= kWideDigits ? 12 : 10;
}

// Stable sort of x[0, n) by its whole key, n > kSmallRun, given the histogram `top` of the key's
// top kTop bits and its largest count. Returns the buffer (x or y) that holds the result.
//
// The top digit goes first: it isolates a dominant value (the zeros of a gene) and leaves
// cache-sized buckets. For 32-bit keys spread over many top digits and fitting the cache, three
// LSD passes do better.
template <int kKeyBits, int kTop, class E, class KeyFn>
E* sort_from_top(E* x, E* y, std::size_t n, std::uint32_t* top, std::uint32_t largest,
                 KeyFn key) noexcept {
  if constexpr (kKeyBits == 32 && kTop == 10) {
    if (n < kMsdFirst && largest < n / 4) {
      std::uint32_t hist[3][2048];
      std::fill(&hist[0][0], &hist[2][0], 0u);
      std::copy(top, top + 1024, hist[2]);
      batch::histogram(
          n, [&](std::size_t i) { return static_cast<std::size_t>(key(x[i]) & 2047); }, hist[0]);
      batch::histogram(
          n, [&](std::size_t i) { return static_cast<std::size_t>((key(x[i]) >> 11) & 2047); },
          hist[1]);
      return lsd_with_hist<11, 3>(x, y, n, hist, key);
    }
  }
  return msd_split_with_count<kTop>(x, y, n, kKeyBits - kTop, top, key);
}

// Stable sort of x[0, m) by key(x[i]) < 2^bits in two LSD passes of half the bits (three of 8
// bits for short inputs), fewer than the top digit and the passes below it take. nullptr where
// that does not pay: keys of more than 26 bits (digits of up to 13 bits keep the histograms at
// 64 kB on the stack), or of more than 24 over few elements, whose histograms would outweigh
// them. Otherwise returns the buffer holding the result.
template <class E, class KeyFn>
E* sort_span(E* x, E* y, std::size_t m, int bits, KeyFn key) noexcept {
  if (bits <= 16) return lsd<8, 2>(x, y, m, key);
  if (m < kWideDigits) return bits <= 24 ? lsd<8, 3>(x, y, m, key) : nullptr;
  if (bits <= 22) return lsd<11, 2>(x, y, m, key);
  if (bits <= 24) return lsd<12, 2>(x, y, m, key);
  return bits <= 26 ? lsd<13, 2>(x, y, m, key) : nullptr;
}

template <class T, class P>
inline void unpack_indices(const P* packed, std::size_t* out, std::size_t n) noexcept {
  constexpr int kIndexBits = static_cast<int>(sizeof(P) - sizeof(KeyOf<T>)) * 8;
  constexpr P kMask = (P(1) << kIndexBits) - 1;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::size_t>(packed[i] & kMask);
}

// Stable sort of a short x[0, n) on the stack: (key, position) words are unique, so a
// comparison sort of them is stable; the values are then gathered from a copy.
template <class T>
void sort_short_stable(T* x, std::size_t n) noexcept {
  using P = typename FloatTraits<T>::Packed;
  constexpr int kIndexBits = static_cast<int>(sizeof(P) - sizeof(KeyOf<T>)) * 8;
  P words[kShortStable];
  T copy[kShortStable];
  for (std::size_t i = 0; i < n; ++i) {
    copy[i] = x[i];
    words[i] = (static_cast<P>(sort_key(x[i])) << kIndexBits) | static_cast<P>(i);
  }
  std::sort(words, words + n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = copy[static_cast<std::size_t>(words[i] & ((P(1) << kIndexBits) - 1))];
}

// In-place permutation of x[0, m) into buckets of the digit [shift, shift + kD), whose
// histogram is count. Each round swaps every unplaced element straight to the next free slot of
// its bucket; unlike chasing one cycle at a time, the swaps of a round are independent of each
// other, so the loads overlap.
template <int kD, class T>
void permute_inplace(T* x, const std::uint32_t* count, int shift) noexcept {
  constexpr std::size_t kR = std::size_t{1} << kD;
  auto digit = [shift](T v) { return static_cast<std::size_t>((sort_key(v) >> shift) & (kR - 1)); };
  std::uint32_t head[kR], end[kR];
  using Bucket = std::conditional_t<(kD > 8), std::uint16_t, std::uint8_t>;
  Bucket todo[kR];
  std::size_t n_todo = 0;
  std::uint32_t sum = 0;
  for (std::size_t d = 0; d < kR; ++d) {
    head[d] = sum;
    sum += count[d];
    end[d] = sum;
    if (count[d] != 0) todo[n_todo++] = static_cast<Bucket>(d);
  }
  while (n_todo > 1) {
    std::size_t keep = 0;
    for (std::size_t t = 0; t < n_todo; ++t) {
      const std::size_t d = todo[t];
      for (std::size_t i = head[d], e = end[d]; i < e; ++i) std::swap(x[i], x[head[digit(x[i])]++]);
      if (head[d] != end[d]) todo[keep++] = static_cast<Bucket>(d);
    }
    n_todo = keep;
  }
}

// Sorts a short x[0, m) through a copy of its order-preserving bit patterns on the stack: the
// integer comparisons are cheap, and the mapping is one-to-one (-0.0 just before +0.0), so every
// value comes back with its bits.
template <class T>
void sort_short_inplace(T* x, std::size_t m) noexcept {
  using K = KeyOf<T>;
  constexpr int kTop = static_cast<int>(sizeof(K)) * 8 - 1;
  K keys[kShortInplace];
  for (std::size_t i = 0; i < m; ++i) {
    const K u = std::bit_cast<K>(x[i]);
    keys[i] = u ^ (static_cast<K>(K(0) - (u >> kTop)) | (K(1) << kTop));
  }
  std::sort(keys, keys + m);
  for (std::size_t i = 0; i < m; ++i) {
    const K k = keys[i];
    // The top bit of a key is set exactly for values with the sign bit clear.
    x[i] = std::bit_cast<T>(k ^ (static_cast<K>((k >> kTop) - K(1)) | (K(1) << kTop)));
  }
}

// Sorts float x[0, m), m <= kStackFloats, as their one-to-one order-preserving bit patterns
// (-0.0 just before +0.0) by LSD passes of 8-bit digits, digits shared by all values skipped,
// between two buffers on the stack (kStackBytes in all). At these sizes this beats splitting by
// the top digit first, and converting once beats a key per access.
[[gnu::noinline]] inline void sort_floats_through_stack(float* x, std::size_t m) noexcept {
  std::uint32_t keys[kStackFloats], scratch[kStackFloats];
  for (std::size_t i = 0; i < m; ++i) {
    const auto u = std::bit_cast<std::uint32_t>(x[i]);
    keys[i] = u ^ ((0u - (u >> 31)) | 0x80000000u);
  }
  const std::uint32_t* r = lsd<8, 4>(keys, scratch, m, [](std::uint32_t k) { return k; });
  // The top bit of a pattern is set exactly for values with the sign bit clear.
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint32_t k = r[i];
    x[i] = std::bit_cast<float>(k ^ (((k >> 31) - 1u) | 0x80000000u));
  }
}

// Sorts x[0, m), m * sizeof(T) <= kStackBytes, by the copying radix passes through a scratch
// buffer on the stack: no heap allocation, and far fewer cache misses than permuting in place.
// Kept out of line so that only this frame, not the recursion above it, holds the buffer.
template <class T>
[[gnu::noinline]] void sort_through_stack(T* x, std::size_t m, int bits) noexcept {
  T scratch[kStackBytes / sizeof(T)];
  const T* r = sort_bits(x, scratch, m, bits, ValueKey<T>{});
  if (r != x) std::copy(r, r + m, x);
}

// In-place MSD radix sort of x[0, m) by key bits [0, bits), higher bits being equal. Each level
// takes the top digit of the bits in which the keys actually differ, so a run of one value ends
// after one scan.
template <class T>
void msd_inplace(T* x, std::size_t m, int bits) noexcept {
  if (m <= (std::is_same_v<T, float> ? kShortFloats : kShortInplace)) {
    sort_short_inplace(x, m);
    return;
  }
  if (m <= kStackBytes / sizeof(T)) {
    if constexpr (std::is_same_v<T, float>) {
      if (m <= kStackFloats) {
        sort_floats_through_stack(x, m);
        return;
      }
    }
    sort_through_stack(x, m, bits);
    return;
  }
  const auto k0 = sort_key(x[0]);
  KeyOf<T> diff = 0;
  for (std::size_t i = 0; i < m; ++i) diff |= sort_key(x[i]) ^ k0;
  if (diff == 0) return;
  bits = static_cast<int>(std::bit_width(diff));
  auto level = [&]<int kD>() {
    constexpr std::size_t kR = std::size_t{1} << kD;
    const int shift = bits > kD ? bits - kD : 0;
    std::uint32_t count[kR] = {};
    const auto digit = [&](std::size_t i) {
      return static_cast<std::size_t>((sort_key(x[i]) >> shift) & (kR - 1));
    };
    batch::histogram(m, digit, count);
    permute_inplace<kD>(x, count, shift);
    if (shift == 0) return;
    std::size_t start = 0;
    for (std::size_t d = 0; d < kR; ++d) {
      if (count[d] > 1) msd_inplace(x + start, count[d], shift);
      start += count[d];
    }
  };
  if (m >= kWideInplace)
    level.template operator()<11>();
  else
    level.template operator()<8>();
}

}  // namespace detail

// Sorts words x[0, m) that carry a value's sort key in their top bits and anything below (a group
// code, say) by the key, with y[0, m) as scratch; returns the buffer holding the result. Words
// of equal key keep their order in the radix passes; short inputs are sorted as whole words.
template <class T, class P>
const P* sort_words_by_key(P* x, P* y, std::size_t m) noexcept {
  constexpr int kKeyBits = static_cast<int>(sizeof(KeyOf<T>)) * 8;
  using WordKey = detail::WordKey<P, kKeyBits>;
  if (m <= detail::kSmallRun) {
    detail::insertion_sort(x, m, WordKey{});
    return x;
  }
  if (m <= detail::kArgsortShort || m > std::numeric_limits<std::uint32_t>::max()) {
    std::sort(x, x + m);
    return x;
  }
  // Keys spanning few bits (values within a small factor of each other) take LSD passes over
  // their offsets from the smallest key, unless one value dominates: the top digit isolates it
  // in one pass, while every LSD pass would chain its increments of one counter. A dominant
  // value shows as many neighbours of equal key (more than a quarter of the words decides).
  const auto by_span = [&]() -> const P* {
    auto lo = WordKey{}(x[0]), hi = lo;
    std::size_t alike = 0;
    for (std::size_t i = 1; i < m; ++i) {
      const auto k = WordKey{}(x[i]);
      lo = std::min(lo, k);
      hi = std::max(hi, k);
      alike += k == WordKey{}(x[i - 1]) ? 1 : 0;
    }
    if (alike > m / 4) return nullptr;
    // sort_span takes at most 26 bits, so the offsets it reads fit 32 bits.
    return detail::sort_span(x, y, m, static_cast<int>(std::bit_width(hi - lo)), [lo](P w) {
      return static_cast<std::uint32_t>(WordKey{}(w) - lo);
    });
  };
  auto run = [&]<int kTop>() -> const P* {
    constexpr std::size_t kR = std::size_t{1} << kTop;
    std::uint32_t top[kR] = {};
    const auto count_top = [&] {
      const auto digit = [&](std::size_t i) {
        return static_cast<std::size_t>(WordKey{}(x[i]) >> (kKeyBits - kTop));
      };
      batch::histogram(m, digit, top);
      return *std::max_element(top, top + kR);
    };
    const bool short_input = m <= detail::kArgsortCompare;
    std::uint32_t largest = short_input ? count_top() : 0;
    if (short_input && largest < m / 4) {
      std::sort(x, x + m);
      return x;
    }
    if (const P* r = by_span()) return r;
    if (!short_input) largest = count_top();
    return detail::sort_from_top<kKeyBits, kTop>(x, y, m, top, largest, WordKey{});
  };
  return detail::top_digit_bits<kKeyBits>(m) == 12 ? run.template operator()<12>()
                                                   : run.template operator()<10>();
}

// Buffers reused by argsort_into across calls (the columns of one chunk, say).
struct ArgsortScratch {
  detail::Buffer<std::uint64_t> words64;
  detail::Buffer<u128> words128_a, words128_b;
};

// out = the indices 0..n-1 of values ordered by ascending value, equal values (-0.0 == +0.0) in
// ascending index order. NaNs gather at either end. out's capacity is reused.
template <class T>
void argsort_into(Vec<const T> values, IndexVector& out, ArgsortScratch& scratch) {
  using P = typename FloatTraits<T>::Packed;
  using K = KeyOf<T>;
  constexpr int kKeyBits = static_cast<int>(sizeof(K)) * 8;
  constexpr int kIndexBits = static_cast<int>(sizeof(P)) * 8 - kKeyBits;
  static_assert(kIndexBits >= 32);

  const std::size_t n = values.len;
  out.resize(n);
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    // Beyond 32-bit indices and counters: comparison sort on the keys instead.
    std::iota(out.begin(), out.end(), std::size_t{0});
    std::stable_sort(out.begin(), out.end(), [&](std::size_t i, std::size_t j) {
      return sort_key(values[i]) < sort_key(values[j]);
    });
    return;
  }
  P* a;
  P* b;
  if constexpr (std::is_same_v<P, std::size_t>) {
    a = out.data();  // the output doubles as one of the two ping-pong buffers
    b = scratch.words64.get(n);
  } else {
    a = scratch.words128_a.get(n);
    b = scratch.words128_b.get(n);
  }
  using WordKey = detail::WordKey<P, kKeyBits>;
  auto word = [](K k, std::size_t i) { return (static_cast<P>(k) << kIndexBits) | static_cast<P>(i); };
  auto each_value = [&](auto&& fn) {
    if (values.stride == 1) {
      for (std::size_t i = 0; i < n; ++i) fn(i, values.ptr[i]);
    } else {
      for (std::size_t i = 0; i < n; ++i) fn(i, values[i]);
    }
  };
  // Words are unique (the index is part of them), so ordering words orders values stably.
  if (n <= detail::kArgsortShort) {
    each_value([&](std::size_t i, T v) { a[i] = word(sort_key(v), i); });
    if (n <= detail::kSmallRun)
      detail::insertion_sort(a, n, WordKey{});
    else
      std::sort(a, a + n);
    detail::unpack_indices<T>(a, out.data(), n);
    return;
  }

  // Packs the values whose key is not `skip` into x[0, m) (all of them when none is skipped) and
  // sorts them, with y[0, m) as scratch. Returns the buffer holding the result.
  auto sort_packed = [&](P* x, P* y, std::size_t m, auto&& skip) -> const P* {
    auto run = [&]<int kTop>() -> const P* {
      std::uint32_t top[std::size_t{1} << kTop] = {};
      std::size_t w = 0;
      P sink = 0;
      each_value([&](std::size_t i, T v) {
        const K k = sort_key(v);
        // Branch-free: a skipped value's word goes to a sink, so mixed columns do not mispredict.
        const bool skipped = skip(k, i);
        top[k >> (kKeyBits - kTop)] += !skipped;
        *(skipped ? &sink : x + w) = word(k, i);
        w += !skipped;
      });
      if (m <= detail::kArgsortShort) {
        std::sort(x, x + m);
        return x;
      }
      const std::uint32_t largest = *std::max_element(top, top + (std::size_t{1} << kTop));
      // Short samples without a dominant value: a comparison sort beats the radix passes.
      if (m <= detail::kArgsortCompare && largest < m / 4) {
        std::sort(x, x + m);
        return x;
      }
      return detail::sort_from_top<kKeyBits, kTop>(x, y, m, top, largest, WordKey{});
    };
    return detail::top_digit_bits<kKeyBits>(m) == 12 ? run.template operator()<12>()
                                                      : run.template operator()<10>();
  };

  // Expression columns are mostly exact zeros. Their indices, already in order, go straight to
  // their final place; only the other values are packed and sorted.
  const K zero_key = sort_key(T(0));
  std::size_t n_zero = 0, n_below = 0;
  each_value([&](std::size_t, T v) {
    const K k = sort_key(v);
    n_zero += k == zero_key;
    n_below += k < zero_key;
  });
  if (2 * n_zero >= n) {  // the other values then fill at most half of the scratch
    const std::size_t m = n - n_zero;
    // The other values take at most half the scratch (float) or the two scratch buffers (double).
    P* x = std::is_same_v<P, std::size_t> ? b : a;
    P* y = std::is_same_v<P, std::size_t> ? b + m : b;
    std::size_t* zeros = out.data() + n_below;
    std::size_t z = 0, sink = 0;
    const P* sorted = sort_packed(x, y, m, [&](K k, std::size_t i) {
      const bool zero = k == zero_key;
      *(zero ? zeros + z : &sink) = i;
      z += zero;
      return zero;
    });
    detail::unpack_indices<T>(sorted, out.data(), n_below);
    detail::unpack_indices<T>(sorted + n_below, out.data() + n_below + n_zero, m - n_below);
    return;
  }
  const P* sorted = sort_packed(a, b, n, [](K, std::size_t) { return false; });
  detail::unpack_indices<T>(sorted, out.data(), n);
}

template <class T>
IndexVector argsort(Vec<const T> values) {
  IndexVector out;
  ArgsortScratch scratch;
  argsort_into(values, out, scratch);
  return out;
}

// Stable ascending sort of data[0, n) by key: -0.0 and +0.0 keep their relative order and every
// value keeps its bits. scratch grows to n values and is reused across calls.
template <class T>
void sort_stable(T* data, std::size_t n, std::vector<T>& scratch) {
  using K = KeyOf<T>;
  if (n <= detail::kSmallRun) {
    detail::insertion_sort(data, n, detail::ValueKey<T>{});
    return;
  }
  if (n <= detail::kShortStable) {
    detail::sort_short_stable(data, n);
    return;
  }
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    std::stable_sort(data, data + n, [](T x, T y) { return sort_key(x) < sort_key(y); });
    return;
  }
  if (scratch.size() < n) scratch.resize(n);
  constexpr int kKeyBits = static_cast<int>(sizeof(K)) * 8;
  auto run = [&]<int kTop>() {
    std::uint32_t top[std::size_t{1} << kTop] = {};
    const auto digit = [&](std::size_t i) {
      return static_cast<std::size_t>(sort_key(data[i]) >> (kKeyBits - kTop));
    };
    batch::histogram(n, digit, top);
    const std::uint32_t largest = *std::max_element(top, top + (std::size_t{1} << kTop));
    return detail::sort_from_top<kKeyBits, kTop>(data, scratch.data(), n, top, largest,
                                                 detail::ValueKey<T>{});
  };
  const T* r = detail::top_digit_bits<kKeyBits>(n) == 12 ? run.template operator()<12>()
                                                         : run.template operator()<10>();
  if (r != data) std::copy(r, r + n, data);
}

// Ascending sort of data[0, n) in place, without allocation; equal values (-0.0, +0.0) may
// end up in any order. Bits of every value are kept.
template <class T>
void sort_inplace(T* data, std::size_t n) noexcept {
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    std::sort(data, data + n, [](T x, T y) { return sort_key(x) < sort_key(y); });
    return;
  }
  constexpr int kKeyBits = static_cast<int>(sizeof(KeyOf<T>)) * 8;
  if (n > detail::kSmallRun) {
    // Expression columns are mostly exact zeros: sort only the other values, then open the gap
    // for the zeros between the negative and the positive ones.
    const KeyOf<T> zero_key = sort_key(T(0));
    std::size_t n_zero = 0, n_below = 0, n_negative_zero = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const KeyOf<T> k = sort_key(data[i]);
      n_zero += k == zero_key;
      n_below += k < zero_key;
      n_negative_zero += k == zero_key && std::signbit(data[i]);
    }
    if (2 * n_zero >= n) {
      std::size_t m = 0;
      for (std::size_t i = 0; i < n; ++i) {  // branch-free: zeros and others alternate at random
        data[m] = data[i];
        m += sort_key(data[i]) != zero_key;
      }
      detail::msd_inplace(data, m, kKeyBits);
      std::copy_backward(data + n_below, data + m, data + n);
      std::fill_n(data + n_below, n_negative_zero, T(-0.0));
      std::fill_n(data + n_below + n_negative_zero, n_zero - n_negative_zero, T(0.0));
      return;
    }
  }
  detail::msd_inplace(data, n, kKeyBits);
}

}  // namespace norq::radix
