// Ranks, rank sums and tie sums of Mann-Whitney tests, with the implicit zeros of a sparse column
// ranked as one block, plus the two sorts the test drivers feed them with.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/radix_sort.hpp"
#include "core/result.hpp"
#include "core/view.hpp"

namespace norq {

// The zero position when there are no implicit zeros.
inline constexpr std::size_t kNoZeroPos = SIZE_MAX;

struct RankSums {
  double rank_sum;
  double tie_sum;
  std::size_t zero_pos;
};

namespace detail {

// t^3 stays below 2^128 up to here; both tie terms fall back to doubles beyond (no real sample
// gets there: it would take 2^42 values).
inline constexpr std::uint64_t kTieExactLimit = std::uint64_t{1} << 42;

// t (t t - 1), the tie term of rank_sum_and_ties. Exact integer arithmetic rounded once, so it
// equals the 64-bit formula wherever that one does not wrap (t <= 2642245) and stays right above.
inline double tie_term_merge(std::size_t t) {
  const auto tt = static_cast<std::uint64_t>(t);
  if (tt < kTieExactLimit) {
    const radix::u128 w = tt;
    return static_cast<double>(w * (w * w - 1));
  }
  const double d = static_cast<double>(t);
  return d * (d * d - 1.0);
}

// t^3 - t the way accumulate_rank_and_tie_sums_from_argsort forms it: the exact cube rounded to a
// double, minus t. Differs from tie_term_merge in the last bits for large t.
inline double tie_term_walk(std::size_t t) {
  const auto tt = static_cast<std::uint64_t>(t);
  const double d = static_cast<double>(t);
  if (tt < kTieExactLimit) {
    const radix::u128 w = tt;
    return static_cast<double>(w * w * w) - d;
  }
  return d * d * d - d;
}

// rank_sum_and_ties over a[0, na) and b[0, nb), read through indexable A and B (raw pointers for
// contiguous samples keep the stride multiply out of the merge's dependency chain).
template <class T, class A, class B>
RankSums merge_rank_sums(A a, std::size_t na, B b, std::size_t nb, std::size_t n_zeros) {
  std::size_t i = 0, j = 0;
  std::size_t f = 0;  // values ranked so far, zero block included
  std::size_t z = n_zeros;
  std::size_t p = kNoZeroPos;
  bool p_set = false;
  double rank_sum = 0.0, tie_sum = 0.0;

  auto place_zero_block = [&](T x) {
    if (z > 0 && x > T(0)) {
      p = f;
      p_set = true;
      f += z;
      z = 0;
    }
  };
  // One run: kb of its t values from b. The sums start at +0.0 and never fall below, so adding a
  // zero term (kb = 0, or t = 1 for the tie sum) leaves them as they are.
  auto add_run = [&](std::size_t t, std::size_t kb) {
    const double avg_rank = static_cast<double>(t + 1) * 0.5 + static_cast<double>(f);
    rank_sum += static_cast<double>(kb) * avg_rank;
    if (t > 1) tie_sum += tie_term_merge(t);
    f += t;
  };

  while (i < na && j < nb) {
    const T va = a[i], vb = b[j];
    // The smaller value, by a select (minss) rather than a branch: with continuous data which
    // side goes next is a coin toss. A NaN va is sorted out below.
    T x = vb < va ? vb : va;
    std::size_t ka = va == x, kb = vb == x;
    if (ka + kb == 0) [[unlikely]] {
      if (vb == vb) {  // only va is NaN: vb goes
        x = vb;
        kb = 1;
      } else {
        ka = 1;  // both NaN
      }
    }
    if (x == x) {
      place_zero_block(x);
      if ((i + ka < na && a[i + ka] == x) || (j + kb < nb && b[j + kb] == x)) {
        while (i + ka < na && a[i + ka] == x) ++ka;
        while (j + kb < nb && b[j + kb] == x) ++kb;
      }
    }
    add_run(ka + kb, kb);
    i += ka;
    j += kb;
  }
  // The rest of one sample, run by run; only b's runs count in the rank sum.
  auto drain = [&](auto s, std::size_t ns, std::size_t k, bool is_b) {
    while (k < ns) {
      const T x = s[k];
      std::size_t t = 1;
      if (x == x) {
        place_zero_block(x);
        while (k + t < ns && s[k + t] == x) ++t;
      }
      add_run(t, is_b ? t : 0);
      k += t;
    }
  };
  drain(a, na, i, false);
  drain(b, nb, j, true);

  const std::size_t zero_pos = p_set ? p : (z > 0 ? f : kNoZeroPos);
  return {rank_sum, tie_sum, zero_pos};
}

}  // namespace detail

// Rank sum of b's values and tie sum of the pooled values of a and b, each sorted ascending, with
// n_zeros implicit zeros ranked as one block just before the first value greater than 0. The
// block's own tie term and rank contribution are left to the caller; zero_pos locates it.
//
// NaN has no place in sorted samples; a NaN facing a NaN is ranked as a run of its own so that
// the walk always ends.
template <class T>
RankSums rank_sum_and_ties(Vec<const T> a, Vec<const T> b, std::size_t n_zeros) {
  if (a.contiguous() && b.contiguous())
    return detail::merge_rank_sums<T>(a.ptr, a.len, b.ptr, b.len, n_zeros);
  return detail::merge_rank_sums<T>(a, a.len, b, b.len, n_zeros);
}

// Run-length table of one sorted sample: its distinct values, how many values lie below each, and
// the exact tie sum of its runs. Built once per column, it lets short samples be ranked against
// the long one by search instead of a pass over it.
template <class T>
struct RunTable {
  std::vector<T> values;           // distinct values, ascending (-0.0 and +0.0 are one value)
  std::vector<std::size_t> below;  // below[d]: values < values[d]; below[distinct] = n
  radix::u128 ties = 0;            // sum of t (t t - 1) over the runs, exact
  std::size_t n = 0;
  std::size_t not_positive = 0;  // values that are not > 0
  bool usable = false;           // false for a sample holding NaN or a run beyond exact terms

  // a[0, n) sorted ascending by sort key (NaNs, if any, at the ends). Keeps capacity.
  void build(const T* a, std::size_t len) {
    values.clear();
    below.clear();
    ties = 0;
    n = len;
    not_positive = 0;
    usable = len == 0 || (a[0] == a[0] && a[len - 1] == a[len - 1]);
    if (!usable) return;
    std::size_t k = 0;
    while (k < len) {
      const T x = a[k];
      std::size_t e = k + 1;
      while (e < len && a[e] == x) ++e;
      const std::size_t t = e - k;
      if (static_cast<std::uint64_t>(t) >= detail::kTieExactLimit) usable = false;
      const radix::u128 w = t;
      ties += w * (w * w - 1);
      values.push_back(x);
      below.push_back(k);
      if (!(x > T(0))) not_positive = e;
      k = e;
    }
    below.push_back(len);
  }
  std::size_t distinct() const { return values.size(); }
};

namespace detail {

// First d in [0, n) with !(v[d] < x). Branch-free halving: the probes of searches for different
// values do not depend on each other, so the searches of one sample overlap in the pipeline.
template <class T>
inline std::size_t lower_bound_branchless(const T* v, std::size_t n, T x) {
  if (n == 0) return 0;
  std::size_t base = 0, len = n;
  while (len > 1) {
    const std::size_t half = len / 2;
    // A multiply, not a select: GCC turns the select back into an unpredictable branch.
    base += static_cast<std::size_t>(v[base + half - 1] < x) * half;
    len -= half;
  }
  return base + static_cast<std::size_t>(v[base] < x);
}

inline radix::u128 tie_term_exact(std::size_t t) {
  const radix::u128 w = t;
  return w * (w * w - 1);
}

}  // namespace detail

// rank_sum_and_ties of the table's sample a and b[0, nb) (sorted ascending), found by searching
// each run of b in a's runs. Gives the merge's results bit for bit: the rank sum adds the same
// terms in the same order (runs without b add +0.0 in the merge), and the tie sum is exact in
// integers and equals the merge's sum of doubles while that sum stays below 2^53. Elsewhere
// (NaN, larger tie sums) it returns nothing and the caller merges.
template <class T>
std::optional<RankSums> rank_sum_and_ties_by_search(const RunTable<T>& a, const T* b,
                                                    std::size_t nb, std::size_t n_zeros) {
  constexpr radix::u128 kExactDoubles = radix::u128{1} << 53;
  if (!a.usable || (nb > 0 && (b[0] != b[0] || b[nb - 1] != b[nb - 1]))) return std::nullopt;
  const T* v = a.values.data();
  const std::size_t nd = a.distinct();
  radix::u128 ties = a.ties;
  double rank_sum = 0.0;
  std::size_t not_positive = a.not_positive;
  std::size_t j = 0;
  while (j < nb) {
    const T x = b[j];
    std::size_t kb = 1;
    while (j + kb < nb && b[j + kb] == x) ++kb;
    if (static_cast<std::uint64_t>(kb) >= detail::kTieExactLimit) return std::nullopt;
    const std::size_t d = detail::lower_bound_branchless(v, nd, x);
    const bool match = d < nd && v[d] == x;
    const std::size_t ka = match ? a.below[d + 1] - a.below[d] : 0;
    const bool positive = x > T(0);
    const std::size_t f = a.below[d] + j + (positive ? n_zeros : 0);
    const std::size_t t = ka + kb;
    rank_sum +=
        static_cast<double>(kb) * (static_cast<double>(t + 1) * 0.5 + static_cast<double>(f));
    ties += detail::tie_term_exact(t);
    ties -= detail::tie_term_exact(ka);
    if (!positive) not_positive += kb;
    j += kb;
  }
  if (ties > kExactDoubles) return std::nullopt;
  const std::size_t zero_pos = n_zeros > 0 ? not_positive : kNoZeroPos;
  return RankSums{rank_sum, static_cast<double>(ties), zero_pos};
}

// rank_sum_and_ties of the table's sample a and b[0, nb) (sorted ascending, no NaN), merging b
// with a's runs instead of its values: the same runs in the same order with the same terms, so
// the same sums bit for bit, in a pass over a's distinct values rather than all of them.
template <class T>
RankSums rank_sum_and_ties_by_runs(const RunTable<T>& a, const T* b, std::size_t nb,
                                   std::size_t n_zeros) {
  const T* v = a.values.data();
  const std::size_t nd = a.distinct();
  std::size_t d = 0, j = 0, f = 0, z = n_zeros, p = kNoZeroPos;
  bool p_set = false;
  double rank_sum = 0.0, tie_sum = 0.0;
  while (d < nd || j < nb) {
    const bool from_a = j >= nb || (d < nd && !(b[j] < v[d]));
    const T x = from_a ? v[d] : b[j];
    std::size_t ka = 0, kb = 0;
    if (from_a) {
      ka = a.below[d + 1] - a.below[d];
      ++d;
    }
    while (j + kb < nb && b[j + kb] == x) ++kb;
    if (z > 0 && x > T(0)) {
      p = f;
      p_set = true;
      f += z;
      z = 0;
    }
    const std::size_t t = ka + kb;
    const double avg_rank = static_cast<double>(t + 1) * 0.5 + static_cast<double>(f);
    rank_sum += static_cast<double>(kb) * avg_rank;
    if (t > 1) tie_sum += detail::tie_term_merge(t);
    f += t;
    j += kb;
  }
  return {rank_sum, tie_sum, p_set ? p : (z > 0 ? f : kNoZeroPos)};
}

// rank_sum_and_ties of the table's sample a = a_values[0, n) and b[0, nb), sorted ascending,
// by the cheapest route that gives the merge's results: a search per run of b when b is short
// against a's runs, a merge with a's runs otherwise, and the plain merge where NaN is about.
template <class T>
RankSums rank_sum_and_ties_with_table(const RunTable<T>& a, const T* a_values, const T* b,
                                      std::size_t nb, std::size_t n_zeros) {
  const bool b_clean = nb == 0 || (b[0] == b[0] && b[nb - 1] == b[nb - 1]);
  if (!a.usable || !b_clean)
    return rank_sum_and_ties<T>(Vec<const T>{a_values, a.n, 1}, Vec<const T>{b, nb, 1}, n_zeros);
  const std::size_t probes = static_cast<std::size_t>(std::bit_width(a.distinct())) + 2;
  if (nb * probes < a.distinct() + nb)
    if (auto r = rank_sum_and_ties_by_search(a, b, nb, n_zeros)) return *r;
  return rank_sum_and_ties_by_runs(a, b, nb, n_zeros);
}

// Walks values in the ascending order given by `order` and adds the average rank of every value
// to rank_sums[group_of_value[index]], and the tie terms of its runs to tie_sum; n_zeros implicit
// zeros take the ranks before the first value greater than 0 (their own contribution is left to
// the caller). Returns the zero position. Adds nothing when it fails.
template <class T>
Result<std::size_t> accumulate_rank_and_tie_sums_from_argsort(Vec<const T> values,
                                                              Vec<const std::size_t> order,
                                                              Vec<const std::size_t> group_of_value,
                                                              Vec<double> rank_sums,
                                                              double& tie_sum,
                                                              std::size_t n_zeros) {
  const std::size_t n = values.len;
  if (order.len != n) return error("Argsort indices not compatible with values to index");
  if (group_of_value.len != order.len)
    return error("Group indices not compatible with values to index");
  if (n == 0) return n_zeros > 0 ? std::size_t{0} : kNoZeroPos;
  std::size_t max_index = 0;
  for (std::size_t k = 0; k < n; ++k) max_index = std::max(max_index, order[k]);
  if (max_index >= n)
    return error(str("Out of bounds error: ", n, " values but indices up to ", max_index));
  std::size_t max_group = 0;
  for (std::size_t k = 0; k < n; ++k) max_group = std::max(max_group, group_of_value[k]);
  if (max_group >= rank_sums.len)
    return error(str("Out of bounds error: ", rank_sums.len, " groups but indices up to ",
                     max_group));

  // Every index is checked; unchecked access from here on.
  constexpr std::size_t kWalkPrefetch = 16;
  std::size_t f = 0;
  std::size_t z = n_zeros;
  std::size_t p = kNoZeroPos;
  bool p_set = false;
  double ties = tie_sum;
  std::size_t k = 0;
  while (k < n) {
    // The sorted order gathers from all over both arrays; fetch ahead.
    if (k + kWalkPrefetch < n) {
      __builtin_prefetch(&values[order[k + kWalkPrefetch]]);
      __builtin_prefetch(&group_of_value[order[k + kWalkPrefetch]]);
    }
    const T x = values[order[k]];
    if (z > 0 && x > T(0)) {
      f += z;
      z = 0;
      p = k;
      p_set = true;
    }
    std::size_t e = k + 1;
    if (x == x)  // a NaN is a run of its own
      while (e < n && values[order[e]] == x) ++e;
    const std::size_t t = e - k;
    const double rank = static_cast<double>(t + 1) * 0.5 + static_cast<double>(f);
    for (std::size_t m = k; m < e; ++m) rank_sums[group_of_value[order[m]]] += rank;
    f += t;
    // A run of one adds 0.0, which only matters to a -0.0 sum; that is settled once below.
    if (t > 1) ties += detail::tie_term_walk(t);
    k = e;
  }
  tie_sum = ties + 0.0;
  return p_set ? p : (z > 0 ? n : kNoZeroPos);
}

// Buffer-reusing argsort for drivers that sort many columns.
using radix::ArgsortScratch;
using radix::argsort_into;

// The indices 0..n-1 in the order that sorts values ascending; equal values keep ascending index
// order. NaNs gather at the ends.
template <class T>
radix::IndexVector argsort(Vec<const T> values) {
  return radix::argsort(values);
}

// Sorts every column of a matrix whose columns are contiguous, in place and without allocating.
template <class T>
Status sort_along_axis_0_inplace(Mat<T> x) {
  if (x.cols == 0) return {};
  if (x.rs != 1 && x.rows > 1) return error("Columns must be contiguous data");
  if (x.rows <= 1) return {};
  for (std::size_t j = 0; j < x.cols; ++j)
    radix::sort_inplace(x.ptr + static_cast<std::ptrdiff_t>(j) * x.cs, x.rows);
  return {};
}

}  // namespace norq
