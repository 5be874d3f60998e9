// Per-group orders of the result table, each row of a groups x genes array on its own: a stable
// argsort of float64 keys (the genes ranked by z) and Benjamini-Hochberg adjusted p-values.
// Native, so that threads sharing the rows never wait on the interpreter lock. No Python here.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace norq::rows {

// How a row's keys are read: as they are, negated, or as -|key|.
enum class Key { ascending = 0, descending = 1, by_magnitude = 2 };

// An unsigned integer in the order of the doubles: -0.0 and 0.0 alike, NaN after everything.
inline std::uint64_t orderable(double v) {
  if (std::isnan(v)) return std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t b = std::bit_cast<std::uint64_t>(v + 0.0);  // + 0.0 turns -0.0 into 0.0
  return (b >> 63) ? ~b : b | (std::uint64_t{1} << 63);
}

inline double keyed(double v, Key how) {
  switch (how) {
    case Key::descending: return -v;
    case Key::by_magnitude: return -std::fabs(v);
    default: return v;
  }
}

// Buffers of one row's sort, reused from row to row.
class RowSort {
 public:
  // order[0, n): the positions of x[0, n) by keyed(x, how), ascending; equal keys keep their
  // order. A least-significant-digit radix sort, bytes whose digit every key shares skipped.
  template <class Out>
  void argsort(const double* x, std::size_t n, Key how, Out* order) {
    if (keys_.size() < n) {
      keys_.resize(n), spare_keys_.resize(n), at_.resize(n), spare_at_.resize(n);
    }
    std::array<std::array<std::uint32_t, 256>, 8> count{};
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t k = orderable(keyed(x[i], how));
      keys_[i] = k;
      at_[i] = static_cast<std::uint32_t>(i);
      for (int d = 0; d < 8; ++d) ++count[d][(k >> (8 * d)) & 0xff];
    }
    std::uint64_t* keys = keys_.data();
    std::uint64_t* spare_keys = spare_keys_.data();
    std::uint32_t* at = at_.data();
    std::uint32_t* spare_at = spare_at_.data();
    for (int d = 0; d < 8; ++d) {
      auto& c = count[d];
      if (n == 0 || c[(keys[0] >> (8 * d)) & 0xff] == n) continue;
      std::uint32_t start = 0;
      for (auto& b : c) {
        const std::uint32_t here = b;
        b = start;
        start += here;
      }
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t to = c[(keys[i] >> (8 * d)) & 0xff]++;
        spare_keys[to] = keys[i];
        spare_at[to] = at[i];
      }
      std::swap(keys, spare_keys);
      std::swap(at, spare_at);
    }
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<Out>(at[i]);
  }

  // Benjamini-Hochberg adjusted p-values of p[0, n) into q[0, n), a missing p-value (NaN)
  // counting as 1: p / (rank / n), the running minimum from the largest p down, at most 1. The
  // same operations as the formula in NumPy, so the same doubles.
  void benjamini_hochberg(const double* p, std::size_t n, double* q) {
    if (filled_.size() < n) filled_.resize(n), order_.resize(n);
    for (std::size_t i = 0; i < n; ++i) filled_[i] = std::isnan(p[i]) ? 1.0 : p[i];
    argsort(filled_.data(), n, Key::ascending, order_.data());
    double least = std::numeric_limits<double>::infinity();
    const double m = static_cast<double>(n);
    for (std::size_t r = n; r-- > 0;) {
      const std::uint32_t i = order_[r];
      least = std::min(least, filled_[i] / (static_cast<double>(r + 1) / m));
      q[i] = std::min(least, 1.0);
    }
  }

 private:
  std::vector<std::uint64_t> keys_, spare_keys_;
  std::vector<std::uint32_t> at_, spare_at_, order_;
  std::vector<double> filled_;
};

}  // namespace norq::rows
