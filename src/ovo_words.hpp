// One-versus-reference ranking of all tested groups of a gene in one sort and one walk: the
// gene's values become (sort key, code) words, one code for the reference and one for each
// tested group, and a walk over the sorted words ranks every group against the reference at once.
// It replaces a sort per group and a merge (or search) per group against the reference's runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/radix_sort.hpp"
#include "core/word_sort.hpp"
#include "math.hpp"
#include "ranking.hpp"

namespace norq {

// Per group, what rank_sum_and_ties of the reference's values and the group's gives, bit for bit.
// Words carry code 0 for the reference and i + 1 for tested group i, so that within a run of
// equal values the reference's words come first and its count there is known before any group's.
//
// A group's rank sum is k_b ((t + 1) / 2 + f) summed over the runs; the merge adds these exact
// half-integers in doubles, so while twice the sum stays below 2^53 every partial sum is exact and
// the result is the exact value, which the walk counts in integers per value, without a branch:
// the group's own ranks among itself sum to n (n + 1) / 2, and each value adds the reference's
// values below its run plus half the reference's values in it. The tie sum t^3 - t of a run is
// the sum of 3 m (m - 1) for m = 1 .. t, added per value with m its place among the run's values
// of the two samples. Genes where twice a rank sum could reach 2^53 take the same per-run sums
// in doubles as the merge; tie sums beyond 2^53, and any gene holding NaN, are left to the
// caller's merge.
template <class D>
class ReferenceWalk {
 public:
  using P = typename radix::FloatTraits<D>::Packed;
  using K = radix::KeyOf<D>;
  static constexpr int kCodeBits = static_cast<int>(sizeof(P) - sizeof(K)) * 8;
  static constexpr std::size_t kRef = 0;  // the reference's code
  static std::size_t code(std::size_t i) { return i + 1; }  // tested group i's code

  // n tested groups; sum_flag: fold sums of expm1(v) instead of v (see group_sum()).
  ReferenceWalk(std::size_t n, bool sum_flag)
      : n_(n),
        sum_flag_(sum_flag),
        rank_sum_(n + 1),
        count_(n + 1),
        not_positive_(n + 1),
        twice_ref_below_(n + 1),
        run_(n + 1),
        ties_(n + 1),
        sums_(n + 1) {
    touched_.reserve(n);
  }

  static P word(D v, std::size_t code) {
    return (static_cast<P>(radix::sort_key(v)) << kCodeBits) | static_cast<P>(code);
  }

  // Ranks the gene whose values other than the zeros left out are words[0, len) (any order; no
  // NaN; left in some order). zero_run[c]: zeros of
  // code c left out of the words, ranked as one run where zeros go (empty: none). n_zeros[i]:
  // implicit zeros of group i's test, placed as one block before the first value greater than 0
  // (empty: none).
  void rank(P* words, std::size_t len, const std::vector<std::size_t>& zero_run,
            const std::vector<std::size_t>& n_zeros) {
    zero_run_ = zero_run.empty() ? nullptr : zero_run.data();
    n_zeros_ = n_zeros.empty() ? nullptr : n_zeros.data();
    // Twice a rank sum is at most B (2 B + 1) for B values in all, zeros included.
    std::size_t most = len;
    for (std::size_t c = 0; zero_run_ != nullptr && c <= n_; ++c) most += zero_run_[c];
    for (std::size_t i = 0; n_zeros_ != nullptr && i < n_; ++i)
      most = std::max(most, n_zeros_[i] > SIZE_MAX - len ? SIZE_MAX : len + n_zeros_[i]);
    sorter_.sort(words, len, n_, [&](const auto* sorted, const auto& layout) {
      if (most < (std::size_t{1} << 26))
        count_walk(sorted, layout, len, most, [] {});
      else
        run_walk(sorted, layout, len);
    });
  }

  // Values below which rank_counting serves.
  static constexpr std::size_t kCountingValues = std::size_t{1} << 21;

  // rank() with no zeros left out, where each test's implicit zeros follow from the values
  // stored per code, which the walk counts: once they are counted, zeros() fills n_zeros from
  // stored(), as rank() would have taken it. Every group's values, with its implicit zeros, must
  // number below kCountingValues. Spares the caller a pass over the words to count them.
  template <class Zeros>
  void rank_counting(P* words, std::size_t len, const std::vector<std::size_t>& n_zeros,
                     Zeros&& zeros) {
    zero_run_ = nullptr;
    n_zeros_ = nullptr;
    sorter_.sort(words, len, n_, [&](const auto* sorted, const auto& layout) {
      count_walk(sorted, layout, len, 0, [&] {
        zeros();
        n_zeros_ = n_zeros.empty() ? nullptr : n_zeros.data();
      });
    });
  }

  // Values of code c among the words of the last rank_counting().
  std::size_t stored(std::size_t c) const { return count_[c]; }

  // Group i's rank sum, tie sum and zero position against the reference; nothing where the
  // tie sum is beyond exact doubles.
  std::optional<RankSums> result(std::size_t i) const {
    constexpr radix::u128 kExactDoubles = radix::u128{1} << 53;
    const radix::u128 ties = ties_[kRef] + ties_[code(i)];
    if (ties > kExactDoubles) return std::nullopt;
    const bool block = n_zeros_ != nullptr && n_zeros_[i] > 0;
    return RankSums{rank_sum_[code(i)], static_cast<double>(ties),
                    block ? not_positive_[kRef] + not_positive_[code(i)] : kNoZeroPos};
  }

  // Sum of the values of group i (of the reference), added one by one in ascending order in D
  // precision, of expm1(v) with sum_flag: what sum_axis0 gives on the sorted values.
  D group_sum(std::size_t i) const { return sums_[code(i)]; }
  D ref_sum() const { return sums_[kRef]; }

 private:
  void clear() {
    std::fill(rank_sum_.begin(), rank_sum_.end(), 0.0);
    std::fill(count_.begin(), count_.end(), std::size_t{0});
    std::fill(not_positive_.begin(), not_positive_.end(), std::size_t{0});
    std::fill(twice_ref_below_.begin(), twice_ref_below_.end(), std::size_t{0});
    std::fill(ties_.begin(), ties_.end(), radix::u128{0});
    std::fill(sums_.begin(), sums_.end(), D(0));
  }

  // The zero run of zero_run_, with ref_below of the reference's values below it.
  void count_zero_run(std::size_t ref_below) {
    const std::size_t ka = zero_run_[kRef];
    const radix::u128 tie_a = norq::detail::tie_term_exact(ka);
    for (std::size_t c = 1; c <= n_; ++c) {
      const std::size_t kb = zero_run_[c];
      if (kb == 0) continue;
      twice_ref_below_[c] += kb * (2 * ref_below + ka);
      ties_[c] += norq::detail::tie_term_exact(ka + kb) - tie_a;
      count_[c] += kb;
      not_positive_[c] += kb;
    }
    ties_[kRef] += tie_a;
    count_[kRef] += ka;
    not_positive_[kRef] += ka;
  }

  // Tie sums: 64-bit while every sum of t^3 - t over the gene's values fits (fewer than
  // kCountingValues values), 128-bit beyond. counted() runs once the values are counted, before
  // the rank sums, which need n_zeros_.
  template <class W, class L, class Counted>
  void count_walk(const W* w, const L& layout, std::size_t len, std::size_t values,
                  Counted&& counted) {
    const bool narrow = values < kCountingValues;
    if (sum_flag_)
      narrow ? count_walk<true, std::uint64_t>(w, layout, len, counted)
             : count_walk<true, radix::u128>(w, layout, len, counted);
    else
      narrow ? count_walk<false, std::uint64_t>(w, layout, len, counted)
             : count_walk<false, radix::u128>(w, layout, len, counted);
  }

  // What count_walk adds up per code, side by side, so that one base address serves them all
  // and the loop keeps its state in registers: faster than an array of each.
  template <class Tie>
  struct CodeTally {
    Tie ties;                 // tie terms
    std::uint64_t counts;     // values (low half), values not above zero (high half)
    std::size_t twice_below;  // twice the reference's values below each value, summed
    D sum;                    // the values, in ascending order
  };

  template <bool kExpm1, class Tie, class W, class L, class Counted>
  void count_walk(const W* w, const L& layout, std::size_t len, Counted& counted) {
    clear();
    const K zero_key = radix::sort_key(D(0));
    // Counts of values and of values not above zero, both below 2^26.
    constexpr int kHalf = 32;
    std::vector<CodeTally<Tie>>& tallies = [this]() -> std::vector<CodeTally<Tie>>& {
      if constexpr (std::is_same_v<Tie, std::uint64_t>)
        return tallies64_;
      else
        return tallies128_;
    }();
    tallies.assign(n_ + 1, CodeTally<Tie>{0, 0, 0, D(0)});
    CodeTally<Tie>* const tally = tallies.data();
    // ref_below: the reference's values in earlier runs; ref_here: in this run so far (all of
    // them once a group's value is reached); same: the value's place among equal words.
    std::size_t ref_below = 0, ref_here = 0, same = 0;
    // Unlike every word, ~w[0] shares no key with w[0].
    W prev = len > 0 ? static_cast<W>(~w[0]) : W(0);
    // Words [from, to), each counted as `count`.
    const auto walk = [&](std::size_t from, std::size_t to, std::uint64_t count) {
      for (std::size_t k = from; k < to; ++k) {
        const W word = w[k];
        // Masks rather than branches: whether a value is the reference's, or starts a run, is
        // as good as random, and a branch on it would mispredict on a large share of the
        // values.
        const std::size_t new_run = -static_cast<std::size_t>(!layout.same_key(word, prev));
        ref_below += ref_here & new_run;
        ref_here &= ~new_run;
        same = word == prev ? same + 1 : 1;
        const std::size_t c = layout.code(word);
        const std::size_t is_ref = c == kRef;
        ref_here += is_ref;
        const std::size_t m = same + (ref_here & (is_ref - 1));
        CodeTally<Tie>& t = tally[c];
        t.ties += static_cast<Tie>(3 * m * (m - 1));
        t.twice_below += 2 * ref_below + ref_here;
        t.counts += count;
        const D v = radix::key_value<D>(layout.key(word));
        if constexpr (kExpm1)
          t.sum += expm1_(v);
        else
          t.sum += v;
        prev = word;
      }
    };
    // The values not above zero come first, then the zeros left out, then the rest.
    const std::size_t split = static_cast<std::size_t>(
        std::partition_point(w, w + len, [&](W x) { return !(layout.key(x) > zero_key); }) - w);
    walk(0, split, (std::uint64_t{1} << kHalf) + 1);
    if (zero_run_ != nullptr) {
      ref_below += ref_here;
      ref_here = 0;
      count_zero_run(ref_below);
      ref_below += zero_run_[kRef];
    }
    walk(split, len, 1);
    for (std::size_t c = 0; c <= n_; ++c) {
      count_[c] += static_cast<std::uint32_t>(tally[c].counts);
      not_positive_[c] += static_cast<std::size_t>(tally[c].counts >> kHalf);
      twice_ref_below_[c] += tally[c].twice_below;
      ties_[c] += tally[c].ties;
      sums_[c] = tally[c].sum;
    }
    counted();
    for (std::size_t i = 0; i < n_; ++i) {
      const std::size_t c = code(i), nb = count_[c];
      const std::size_t shift = n_zeros_ != nullptr ? n_zeros_[i] : 0;
      const std::size_t twice =
          nb * (nb + 1) + twice_ref_below_[c] + 2 * shift * (nb - not_positive_[c]);
      rank_sum_[c] = static_cast<double>(twice) * 0.5;
    }
  }

  // Run by run, the rank sums added in doubles as the merge adds them.
  template <class W, class L>
  void run_walk(const W* words, const L& layout, std::size_t len) {
    clear();
    const auto key_at = [&](std::size_t i) { return layout.key(words[i]); };
    const auto code_at = [&](std::size_t i) { return layout.code(words[i]); };
    ref_below_ = 0;
    const K zero_key = radix::sort_key(D(0));
    bool zeros_done = zero_run_ == nullptr;
    std::size_t k = 0;
    while (k < len || !zeros_done) {
      if (!zeros_done && (k == len || key_at(k) > zero_key)) {
        for (std::size_t c = 0; c <= n_; ++c) add(c, zero_run_[c]);
        close_run(false);
        zeros_done = true;
        continue;
      }
      const K key = key_at(k);
      const D v = radix::key_value<D>(key);
      const D term = sum_flag_ ? expm1_(v) : v;
      std::size_t e = k;
      for (; e < len && key_at(e) == key; ++e) {
        const std::size_t c = code_at(e);
        add(c, 1);
        sums_[c] += term;
      }
      close_run(key > zero_key);
      k = e;
    }
  }

  void add(std::size_t c, std::size_t count) {
    if (count == 0) return;
    if (c != kRef && run_[c] == 0) touched_.push_back(c);
    run_[c] += count;
  }

  // Ranks the run gathered by add(): run_[kRef] values of the reference, run_[c] of group c.
  // count_ holds each code's values below the run.
  void close_run(bool positive) {
    const std::size_t ka = run_[kRef];
    const radix::u128 tie_a = norq::detail::tie_term_exact(ka);
    for (const std::size_t c : touched_) {
      const std::size_t kb = run_[c], t = ka + kb;
      const std::size_t f =
          ref_below_ + count_[c] + (positive && n_zeros_ != nullptr ? n_zeros_[c - 1] : 0);
      rank_sum_[c] +=
          static_cast<double>(kb) * (static_cast<double>(t + 1) * 0.5 + static_cast<double>(f));
      ties_[c] += norq::detail::tie_term_exact(t) - tie_a;
      count_[c] += kb;
      if (!positive) not_positive_[c] += kb;
      run_[c] = 0;
    }
    touched_.clear();
    ties_[kRef] += tie_a;
    ref_below_ += ka;
    count_[kRef] += ka;
    if (!positive) not_positive_[kRef] += ka;
    run_[kRef] = 0;
  }

  std::size_t n_;
  bool sum_flag_;
  const std::size_t* zero_run_ = nullptr;
  const std::size_t* n_zeros_ = nullptr;
  // Per code (the reference's at kRef).
  std::vector<double> rank_sum_;
  std::vector<std::size_t> count_, not_positive_, twice_ref_below_, run_;
  std::vector<radix::u128> ties_;
  std::vector<CodeTally<std::uint64_t>> tallies64_;  // count_walk's
  std::vector<CodeTally<radix::u128>> tallies128_;
  std::vector<D> sums_;
  std::vector<std::size_t> touched_;
  std::size_t ref_below_ = 0;
  words::Sorter<D> sorter_;
  Expm1Memo<D> expm1_;
};

}  // namespace norq
