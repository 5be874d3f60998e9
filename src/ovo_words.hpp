// One-versus-reference ranking of all tested groups of a gene in one sort and one walk: the
// gene's values become (sort key, code) words, code i for tested group i and code n for the
// reference, and a walk over the sorted words ranks every group against the reference at once.
// It replaces a sort per group and a merge (or search) per group against the reference's runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/radix_sort.hpp"
#include "math.hpp"
#include "ranking.hpp"

namespace norq {

// Per group, what rank_sum_and_ties of the reference's values and the group's gives, bit for bit:
// rank sums add the same terms k_b ((t + 1) / 2 + f) in the same run order (runs without the
// group add +0.0 in the merge, which changes nothing), and the tie sum is exact in integers,
// which equals the merge's sum of doubles while it stays at or below 2^53. Beyond that, and
// for any gene holding NaN, the caller takes the merge.
template <class D>
class ReferenceWalk {
 public:
  using P = typename radix::FloatTraits<D>::Packed;
  using K = radix::KeyOf<D>;
  static constexpr int kCodeBits = static_cast<int>(sizeof(P) - sizeof(K)) * 8;

  // n tested groups; sum_flag: fold sums of expm1(v) instead of v (see sums()).
  ReferenceWalk(std::size_t n, bool sum_flag)
      : n_(n),
        sum_flag_(sum_flag),
        rank_sum_(n),
        below_(n),
        not_positive_(n),
        run_(n + 1),
        ties_(n),
        sums_(n + 1) {
    touched_.reserve(n);
  }

  static P word(D v, std::size_t code) {
    return (static_cast<P>(radix::sort_key(v)) << kCodeBits) | static_cast<P>(code);
  }

  // Ranks the gene whose values other than the zeros left out are words[0, len) (any order; no
  // NaN; sorted here, scratch[0, len) as a buffer). zero_run[c]: zeros of
  // code c left out of the words, ranked as one run where zeros go (empty: none). n_zeros[i]:
  // implicit zeros of group i's test, placed as one block before the first value greater than 0
  // (empty: none).
  void rank(P* words, P* scratch, std::size_t len,
            const std::vector<std::size_t>& zero_run, const std::vector<std::size_t>& n_zeros) {
    zero_run_ = zero_run.empty() ? nullptr : zero_run.data();
    n_zeros_ = n_zeros.empty() ? nullptr : n_zeros.data();
    walk(Wide{radix::sort_words_by_key<D>(words, scratch, len)}, len);
  }

  // Group i's rank sum, tie sum and zero position against the reference; nothing where the
  // tie sum is beyond exact doubles.
  std::optional<RankSums> result(std::size_t i) const {
    constexpr radix::u128 kExactDoubles = radix::u128{1} << 53;
    const radix::u128 ties = ref_ties_ + ties_[i];
    if (ties > kExactDoubles) return std::nullopt;
    const bool block = n_zeros_ != nullptr && n_zeros_[i] > 0;
    return RankSums{rank_sum_[i], static_cast<double>(ties),
                    block ? ref_not_positive_ + not_positive_[i] : kNoZeroPos};
  }

  // Sum of the values of code c (the reference at c = n), added one by one in ascending order
  // in D precision, of expm1(v) with sum_flag: what sum_axis0 gives on the sorted values.
  D sum(std::size_t c) const { return sums_[c]; }

 private:
  struct Wide {
    const P* w;
    K key(std::size_t i) const { return static_cast<K>(w[i] >> kCodeBits); }
    std::size_t code(std::size_t i) const {
      return static_cast<std::size_t>(w[i] & ((P(1) << kCodeBits) - 1));
    }
  };

  template <class Words>
  void walk(const Words& w, std::size_t len) {
    std::fill(rank_sum_.begin(), rank_sum_.end(), 0.0);
    std::fill(below_.begin(), below_.end(), std::size_t{0});
    std::fill(not_positive_.begin(), not_positive_.end(), std::size_t{0});
    std::fill(ties_.begin(), ties_.end(), radix::u128{0});
    std::fill(sums_.begin(), sums_.end(), D(0));
    ref_below_ = ref_not_positive_ = 0;
    ref_ties_ = 0;
    const K zero_key = radix::sort_key(D(0));
    bool zeros_done = zero_run_ == nullptr;
    std::size_t k = 0;
    while (k < len || !zeros_done) {
      if (!zeros_done && (k == len || w.key(k) > zero_key)) {
        for (std::size_t c = 0; c <= n_; ++c) add(c, zero_run_[c]);
        close_run(false);
        zeros_done = true;
        continue;
      }
      const K key = w.key(k);
      const D v = radix::key_value<D>(key);
      const D term = sum_flag_ ? expm1_(v) : v;
      std::size_t e = k;
      for (; e < len && w.key(e) == key; ++e) {
        const std::size_t c = w.code(e);
        add(c, 1);
        sums_[c] += term;
      }
      close_run(key > zero_key);
      k = e;
    }
  }

  void add(std::size_t c, std::size_t count) {
    if (count == 0) return;
    if (c < n_ && run_[c] == 0) touched_.push_back(c);
    run_[c] += count;
  }

  // Ranks the run gathered by add(): run_[n] values of the reference, run_[i] of group i.
  void close_run(bool positive) {
    const std::size_t ka = run_[n_];
    const radix::u128 tie_a = norq::detail::tie_term_exact(ka);
    for (const std::size_t i : touched_) {
      const std::size_t kb = run_[i], t = ka + kb;
      const std::size_t f =
          ref_below_ + below_[i] + (positive && n_zeros_ != nullptr ? n_zeros_[i] : 0);
      rank_sum_[i] +=
          static_cast<double>(kb) * (static_cast<double>(t + 1) * 0.5 + static_cast<double>(f));
      ties_[i] += norq::detail::tie_term_exact(t) - tie_a;
      below_[i] += kb;
      if (!positive) not_positive_[i] += kb;
      run_[i] = 0;
    }
    touched_.clear();
    ref_ties_ += tie_a;
    ref_below_ += ka;
    if (!positive) ref_not_positive_ += ka;
    run_[n_] = 0;
  }

  std::size_t n_;
  bool sum_flag_;
  const std::size_t* zero_run_ = nullptr;
  const std::size_t* n_zeros_ = nullptr;
  std::vector<double> rank_sum_;
  std::vector<std::size_t> below_, not_positive_, run_, touched_;
  std::vector<radix::u128> ties_;
  std::vector<D> sums_;
  std::size_t ref_below_ = 0, ref_not_positive_ = 0;
  radix::u128 ref_ties_ = 0;
  Expm1Memo<D> expm1_;
};

}  // namespace norq
