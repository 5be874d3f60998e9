// The plain group-container record the kernels read: views and two integers, no Python.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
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

inline bool is_alternative(std::string_view alternative) {
  return alternative == "two-sided" || alternative == "less" || alternative == "greater";
}

// The groups a one-versus-reference call tests (codes below n_selected_groups other than the
// reference) with their rows laid end to end, so that one cut serves them all.
struct TestedGroups {
  std::vector<std::size_t> codes;
  std::vector<std::size_t> start;  // group i's rows are rows[start[i], start[i + 1])
  std::vector<std::size_t> rows;
};

// The tested groups when nothing in the group-by-group loop can fail on the container or the
// alternative; otherwise nothing, and the driver takes that loop, which reports each fault where
// it arises.
inline std::optional<TestedGroups> tested_groups_if_sound(const GroupContainer& grpc,
                                                          std::size_t ref,
                                                          std::string_view alternative) {
  const std::size_t S = grpc.n_selected_groups;
  if (!is_alternative(alternative) || S > grpc.n_groups()) return std::nullopt;
  if (S > 0 && (S >= grpc.indptr.len)) return std::nullopt;  // rows_of(S - 1) needs indptr[S]
  TestedGroups t;
  t.start.push_back(0);
  std::size_t total = 0;
  for (std::size_t q = 0; q < S; ++q) {
    if (q == ref) continue;
    const std::size_t lo = grpc.indptr[q], hi = grpc.indptr[q + 1];
    if (lo > grpc.indices.len || hi > grpc.indices.len) return std::nullopt;
    total += hi > lo ? hi - lo : 0;
  }
  t.rows.reserve(total);
  for (std::size_t q = 0; q < S; ++q) {
    if (q == ref) continue;
    const Vec<const std::size_t> rows = grpc.rows_of(q);
    for (std::size_t i = 0; i < rows.len; ++i) t.rows.push_back(rows[i]);
    t.codes.push_back(q);
    t.start.push_back(t.rows.size());
  }
  return t;
}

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
