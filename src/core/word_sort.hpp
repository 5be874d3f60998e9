// Sorting of (sort key, code) words in the narrowest integer that holds them. A gene's values
// mostly span far fewer bits than a whole key (log-normalised counts: about 25 of a float's 32),
// and a few group codes take a few bits: key less the gene's smallest key, and code, then often
// fit 32 bits, which the vector quicksorts order faster than 64-bit words, and the walk reads
// half the bytes.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "core/radix_sort.hpp"
#include "core/simd_sort.hpp"

namespace norq::words {

// How a word W holds a value's sort key K and a code: the key less `lo` above `code_bits` bits
// of code (code_bits < the bits of W). Distinct (key, code) pairs give distinct words, ordered
// by key first, then by code.
template <class W, class K>
class Layout {
 public:
  Layout(int code_bits, K lo) : shift_(code_bits), lo_(lo), mask_((W(1) << code_bits) - 1) {}

  K key(W w) const { return static_cast<K>(lo_ + static_cast<K>(w >> shift_)); }
  std::size_t code(W w) const { return static_cast<std::size_t>(w & mask_); }
  bool same_key(W a, W b) const { return (a >> shift_) == (b >> shift_); }
  int code_bits() const { return shift_; }

 private:
  int shift_;
  K lo_;
  W mask_;
};

// Sorts words of values of type D, each its value's sort key above kCodeBits bits of code
// (radix::FloatTraits<D>::Packed, as sparse::key_word forms them), by key and code, and hands
// them to a walk in the narrowest form they fit. Buffers are kept between calls.
template <class D>
class Sorter {
 public:
  using P = typename radix::FloatTraits<D>::Packed;
  using K = radix::KeyOf<D>;
  static constexpr int kCodeBits = static_cast<int>(sizeof(P) - sizeof(K)) * 8;

  // Sorts x[0, n), whose codes are at most max_code, and returns walk(w, layout) on the sorted
  // words w[0, n) (w: const W*, layout: Layout<W, K>). x[0, n) holds the same words afterwards, in
  // some order.
  template <class Walk>
  decltype(auto) sort(P* x, std::size_t n, std::size_t max_code, Walk&& walk) {
    const simd::Level level = simd::level();
    const int code_bits = static_cast<int>(std::bit_width(max_code));
    if (level != simd::Level::none && n > 1 && code_bits < kCodeBits) {
      K lo = std::numeric_limits<K>::max(), hi = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const auto k = static_cast<K>(x[i] >> kCodeBits);
        lo = std::min(lo, k);
        hi = std::max(hi, k);
      }
      const int bits = static_cast<int>(std::bit_width(static_cast<K>(hi - lo))) + code_bits;
      if (bits <= 32) return narrow<std::uint32_t>(x, n, code_bits, lo, walk);
      if constexpr (sizeof(P) > sizeof(std::uint64_t)) {
        if (bits <= 64 && level == simd::Level::avx512)
          return narrow<std::uint64_t>(x, n, code_bits, lo, walk);
      } else {
        if (simd::sort(x, n)) return walk(static_cast<const P*>(x), Layout<P, K>(kCodeBits, 0));
      }
    }
    const P* r = radix::sort_words_by_key<D>(x, whole_.get(n), n);
    if (r != x) std::copy(r, r + n, x);
    return walk(static_cast<const P*>(x), Layout<P, K>(kCodeBits, 0));
  }

  // A buffer for n words narrowed by the caller, as the 32-bit route of sort() forms them: key
  // less the gene's smallest key lo, above code_bits bits of code. sort_narrowed sorts them.
  std::uint32_t* narrowed(std::size_t n) { return narrow32_.get(n); }

  // Sorts the n words of narrowed(n) and returns walk(w, layout) on them, as sort() would have
  // on the words they came from. Needs a vector route for 32-bit words (simd::level() not none).
  template <class Walk>
  decltype(auto) sort_narrowed(std::size_t n, int code_bits, K lo, Walk&& walk) {
    std::uint32_t* z = narrow32_.get(n);
    if (!simd::sort(z, n)) std::sort(z, z + n);  // not reached: the caller chose a vector route
    return walk(static_cast<const std::uint32_t*>(z), Layout<std::uint32_t, K>(code_bits, lo));
  }

 private:
  // Packs x[0, n) into words of type W and sorts them there; the caller checked that the
  // vector sort takes W and that the keys' span and the codes fit.
  template <class W, class Walk>
  decltype(auto) narrow(const P* x, std::size_t n, int code_bits, K lo, Walk& walk) {
    W* z;
    if constexpr (std::is_same_v<W, std::uint32_t>)
      z = narrow32_.get(n);
    else
      z = narrow64_.get(n);
    constexpr P kCodeMask = (P(1) << kCodeBits) - 1;
    for (std::size_t i = 0; i < n; ++i) {
      const auto k = static_cast<K>(x[i] >> kCodeBits);
      z[i] = (static_cast<W>(k - lo) << code_bits) | static_cast<W>(x[i] & kCodeMask);
    }
    if (!simd::sort(z, n)) std::sort(z, z + n);  // not reached: the caller chose a vector route
    return walk(static_cast<const W*>(z), Layout<W, K>(code_bits, lo));
  }

  radix::detail::Buffer<P> whole_;
  radix::detail::Buffer<std::uint32_t> narrow32_;
  radix::detail::Buffer<std::uint64_t> narrow64_;
};

}  // namespace norq::words
