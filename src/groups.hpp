// The plain group-container record the kernels read: views and two integers, no Python.
#pragma once

#include <cstddef>
#include <vector>

#include "core/view.hpp"

namespace norq {

struct GroupContainer {
  std::size_t n_selected_groups = 0;
  Vec<const std::size_t> encoded_groups;
  Vec<const std::size_t> counts;
  Vec<const std::size_t> indices;
  Vec<const std::size_t> included_cell_indices;
  Vec<const std::size_t> indptr;
  std::ptrdiff_t encoded_ref_group = -1;

  // Number of group codes; every per-group result has this many rows.
  std::size_t n_groups() const { return counts.len; }

  // Rows of group q: indices[indptr[q] .. indptr[q + 1]), empty when the end is below the start.
  Vec<const std::size_t> rows_of(std::size_t q) const {
    if (q >= indptr.len || q + 1 >= indptr.len) fail_index(q + 1, indptr.len);
    return indices.slice(indptr[q], indptr[q + 1]);
  }
};

// Per-group sizes and null-hypothesis constants of a one-versus-rest test over n cells.
struct RestConstants {
  std::vector<double> n_tgt, n_ref, mu, offset;

  RestConstants(Vec<const std::size_t> counts, double n)
      : n_tgt(counts.len), n_ref(counts.len), mu(counts.len), offset(counts.len) {
    for (std::size_t g = 0; g < counts.len; ++g) {
      n_tgt[g] = static_cast<double>(counts[g]);
      n_ref[g] = n - n_tgt[g];
      mu[g] = (n_ref[g] * n_tgt[g]) * 0.5;
      offset[g] = (n_tgt[g] * (n_tgt[g] + 1.0)) * 0.5;
    }
  }
};

}  // namespace norq
