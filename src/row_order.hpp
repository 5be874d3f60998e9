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

// What the table's columns are formed from: groups x genes arrays, C-contiguous, and per group
// the sizes of the two sides. `counts` (codes x genes, or null) holds the cells with a non-zero
// value per code; a tested group's code is tested[g]. One-versus-reference: ref_code >= 0 and
// `ref_cells` the reference's cells; one-versus-rest: `all_counts` (per gene) the sum of counts
// over every code.
struct Sources {
  const double *U, *z, *p, *p_adj, *lfc;
  std::size_t groups, genes;
  const double *n_group, *n_other;
  const std::int64_t* counts = nullptr;
  std::size_t codes = 0;
  const std::int64_t* tested = nullptr;
  std::int64_t ref_code = -1;
  double ref_cells = 0.0;
  const std::int64_t* all_counts = nullptr;
};

// Rows [a, b) of the tidy table: row r is group group_of_row[r] and flat position flat[r]
// (group * genes + gene) of the sources. Into column c of `block` (columns x rows, row-major,
// `rows` wide): U, auroc, z, p, p_adj, lfc and, with counts, pct_group and pct_reference, each
// formed by the same operations as NumPy forms them; gene[r] the gene. False, with nothing
// written past the row, at the first row whose group or position lies outside the sources.
template <class G>
bool frame_rows(const Sources& s, const std::int64_t* flat, const std::int32_t* group_of_row,
                std::size_t a, std::size_t b, double* block, std::size_t rows, G* gene_out) {
  for (std::size_t r = a; r < b; ++r) {
    const std::int64_t g = group_of_row[r];
    if (g < 0 || static_cast<std::size_t>(g) >= s.groups) return false;
    const std::int64_t gene = flat[r] - g * static_cast<std::int64_t>(s.genes);
    if (gene < 0 || static_cast<std::size_t>(gene) >= s.genes) return false;
    const std::size_t at = static_cast<std::size_t>(flat[r]);
    double* col = block + r;
    col[0] = s.U[at];
    col[rows] = s.U[at] / (s.n_group[g] * s.n_other[g]);
    col[2 * rows] = s.z[at];
    col[3 * rows] = s.p[at];
    col[4 * rows] = s.p_adj[at];
    col[5 * rows] = s.lfc[at];
    if (s.counts != nullptr) {
      const std::int64_t code = s.tested[g];
      const std::size_t gene_u = static_cast<std::size_t>(gene);
      const std::int64_t in_group = s.counts[static_cast<std::size_t>(code) * s.genes + gene_u];
      col[6 * rows] = static_cast<double>(in_group) / s.n_group[g];
      col[7 * rows] =
          s.ref_code >= 0
              ? static_cast<double>(s.counts[static_cast<std::size_t>(s.ref_code) * s.genes +
                                             gene_u]) /
                    s.ref_cells
              : static_cast<double>(s.all_counts[gene_u] - in_group) / s.n_other[g];
    }
    gene_out[r] = static_cast<G>(gene);
  }
  return true;
}

// Groups [g0, g1) of scanpy's layout: each group's first k genes in `order` (groups x genes,
// positions within the group's row; null: the rows are in rank order already), gene j of group
// g into element j * groups + g of each output (k x groups, row-major): z and lfc as float32, p
// and p_adj as they are. False, with nothing written past the group, where an order names a
// position outside the row.
template <class O>
bool uns_rows(const Sources& s, const O* order, std::size_t k, std::size_t g0, std::size_t g1,
              float* scores, double* pvals, double* pvals_adj, float* lfcs) {
  constexpr std::size_t kBlock = 32;  // groups whose rows are read side by side
  const auto position = [&](std::size_t g, std::size_t j) {
    return order != nullptr ? static_cast<std::uint64_t>(order[g * s.genes + j]) : j;
  };
  for (std::size_t b0 = g0; b0 < g1; b0 += kBlock) {
    const std::size_t b1 = std::min(g1, b0 + kBlock);
    for (std::size_t g = b0; g < b1; ++g)
      for (std::size_t j = 0; j < k; ++j)
        if (position(g, j) >= s.genes) return false;
    for (std::size_t j = 0; j < k; ++j) {
      const std::size_t to = j * s.groups;
      for (std::size_t g = b0; g < b1; ++g) {
        const std::size_t at = g * s.genes + static_cast<std::size_t>(position(g, j));
        scores[to + g] = static_cast<float>(s.z[at]);
        pvals[to + g] = s.p[at];
        pvals_adj[to + g] = s.p_adj[at];
        lfcs[to + g] = static_cast<float>(s.lfc[at]);
      }
    }
  }
  return true;
}

}  // namespace norq::rows
