// Loops whose stores go where a loaded value says (histograms, scatters, tallies) run one element
// at a time on CPUs that do not start a load ahead of an earlier store whose address they cannot
// yet tell apart: each load waits for the last store's address, which waited for the last load.
// A histogram runs several times faster when a batch of indices is loaded first. These helpers
// load a batch first; `pin` keeps the compiler from sinking the loads back between the stores.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace norq::batch {

inline constexpr std::size_t kLoads = 8;

// Makes v live in a register here, so that the load it came from happens before this point.
template <class V>
inline void pin(V& v) {
  if constexpr (std::is_floating_point_v<V>)
    asm volatile("" : "+x"(v));
  else
    asm volatile("" : "+r"(v));
}

// f(j) for the compile-time constants j = 0 .. kLoads - 1, in order.
template <class F>
inline void each(F&& f) {
  [&]<std::size_t... J>(std::index_sequence<J...>) {
    (f(std::integral_constant<std::size_t, J>{}), ...);
  }(std::make_index_sequence<kLoads>{});
}

// ++count[bin(i)] for i = 0 .. m - 1, a batch of bins computed before their increments.
template <class Bin, class C>
inline void histogram(std::size_t m, Bin&& bin, C* count) {
  std::size_t i = 0;
  for (; i + kLoads <= m; i += kLoads) {
    std::size_t b[kLoads];
    each([&](auto j) {
      b[j] = bin(i + j);
      pin(b[j]);
    });
    each([&](auto j) { ++count[b[j]]; });
  }
  for (; i < m; ++i) ++count[bin(i)];
}

// As histogram, into kSplit tables of `stride` bins each, count[t * stride + b], element i into
// table i % kSplit; the caller adds the tables up. Where one bin repeats (cells stored group by
// group), each increment would wait on the last through memory; split, kSplit chains run side
// by side.
inline constexpr std::size_t kSplit = 4;

template <class Bin, class C>
inline void histogram_split(std::size_t m, Bin&& bin, C* count, std::size_t stride) {
  static_assert(kLoads % kSplit == 0);
  std::size_t i = 0;
  for (; i + kLoads <= m; i += kLoads) {
    std::size_t b[kLoads];
    each([&](auto j) {
      b[j] = bin(i + j) + (j % kSplit) * stride;
      pin(b[j]);
    });
    each([&](auto j) { ++count[b[j]]; });
  }
  for (; i < m; ++i) ++count[bin(i) + (i % kSplit) * stride];
}

}  // namespace norq::batch
