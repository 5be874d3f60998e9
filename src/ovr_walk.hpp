// The one-versus-rest walk over a column's sorted (key, group) words, in integers: a value's rank
// is the mean of its run's first and last place, so twice a group's rank sum is the sum over its
// values of (run start + run end + 1), an integer, and a run's tie term t^3 - t is one too.
// Integers make the walk's additions independent of each other's rounding, and where they stay
// exact in doubles (ovr_walk_fits) the sums equal those of a walk that adds ranks one by one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/radix_sort.hpp"
#include "core/simd_words.hpp"

namespace norq {

// Integers below this are exact in a double, and so is any sum of them that stays below it.
inline constexpr std::uint64_t kExactDoubles = std::uint64_t{1} << 53;

// Per group: twice the rank sum, as an integer, and the number of values.
struct OvrTally {
  std::uint64_t twice_rank_sum;
  std::uint64_t count;
};

// Whether ovr_walk serves a column of len sorted values ranked among n: its integers cannot wrap
// (a tie sum is below len^3), and twice a rank sum, below (2 n + 2) len, is exact in a double,
// so a walk that adds ranks one by one in doubles gives the same rank sums.
inline bool ovr_walk_fits(std::size_t n, std::size_t len) {
  return len <= (std::size_t{1} << 21) && n < (std::size_t{1} << 40) &&
         (2 * n + 2) * len < kExactDoubles;
}

// Where a column's twice rank sums stay below kPackedOne and its values number below
// kPackedCounts, the walk packs a group's count and sum into one integer, and adds each value
// once instead of twice.
inline constexpr std::uint64_t kPackedOne = std::uint64_t{1} << 44;
inline constexpr std::uint64_t kPackedCounts = std::uint64_t{1} << 20;

// Adds every value of the sorted words w[0, len) (layout: words::Layout) to tally[code], code <
// groups: the values from w[split] on (a run boundary) are ranked after a block of `gap` other
// values (a column's zeros) placed before them. Returns the sum of t^3 - t over the runs of
// equal keys. Needs ovr_walk_fits(n, len) for the n values ranked in all. ranks: scratch for
// 32-bit words.
template <class W, class L>
std::uint64_t ovr_walk(const W* w, const L& layout_ref, std::size_t len, std::size_t split,
                       std::size_t gap, OvrTally* tally, std::size_t groups,
                       radix::detail::Buffer<std::uint32_t>& ranks) {
  // A copy the tallies' stores cannot alias, so that it stays in registers.
  const L layout = layout_ref;
  std::uint64_t ties = 0;
  const std::uint64_t shift = 2 * static_cast<std::uint64_t>(gap);
  if constexpr (std::is_same_v<W, std::uint32_t>) {
    // Where the CPU has AVX-512, every value's twice rank and the tie sum come from vector
    // passes with no branch, and the loops below only add them up: the walk run by run
    // mispredicts at the end of every run and at the end of its loop over the run's values.
    std::uint32_t* r = len > 0 ? ranks.get(len) : nullptr;
    if (len > 0 && simd::twice_ranks(w, len, layout.code_bits(), r, ties)) {
      if (len < kPackedCounts && (2 * (len + gap) + 2) * len < kPackedOne) {
        // A group's count rides above its rank sum, which stays below kPackedOne: one add per
        // value instead of two.
        for (std::size_t q = 0; q < split; ++q)
          tally[layout.code(w[q])].twice_rank_sum += r[q] + kPackedOne;
        for (std::size_t q = split; q < len; ++q)
          tally[layout.code(w[q])].twice_rank_sum += r[q] + shift + kPackedOne;
        for (std::size_t g = 0; g < groups; ++g) {
          const std::uint64_t packed = tally[g].twice_rank_sum;
          tally[g] = {packed % kPackedOne, packed / kPackedOne};
        }
        return ties;
      }
      for (std::size_t q = 0; q < split; ++q) {
        OvrTally& at = tally[layout.code(w[q])];
        at.twice_rank_sum += r[q];
        ++at.count;
      }
      for (std::size_t q = split; q < len; ++q) {
        OvrTally& at = tally[layout.code(w[q])];
        at.twice_rank_sum += r[q] + shift;
        ++at.count;
      }
      return ties;
    }
  }
  for (std::size_t k = 0; k < len;) {
    const W first = w[k];
    std::size_t e = k + 1;
    while (e < len && layout.same_key(w[e], first)) ++e;
    const std::uint64_t t = e - k;
    const std::uint64_t twice_rank = k + e + 1 + (k >= split ? shift : 0);
    for (std::size_t q = k; q < e; ++q) {
      OvrTally& at = tally[layout.code(w[q])];
      at.twice_rank_sum += twice_rank;
      ++at.count;
    }
    ties += t * t * t - t;
    k = e;
  }
  return ties;
}

// The first of the sorted words w[0, len) whose key is above `key`, or len.
template <class W, class L, class K>
std::size_t first_key_above(const W* w, const L& layout, std::size_t len, K key) {
  return static_cast<std::size_t>(
      std::partition_point(w, w + len, [&](W x) { return !(layout.key(x) > key); }) - w);
}

}  // namespace norq
