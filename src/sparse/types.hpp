// Compressed sparse matrices: borrowed views of the caller's arrays and owned, contiguous
// matrices built by the restructuring operations. D is the value type (float, double), I the
// index type (int32_t, int64_t).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/view.hpp"

namespace norq::sparse {

struct Shape {
  std::size_t n_rows = 0, n_cols = 0;
};

// View of a CSC (column-compressed) matrix: indices are row numbers.
template <class D = float, class I = std::int32_t>
struct CSCMatrix {
  Vec<const D> data;
  Vec<const I> indices;
  Vec<const I> indptr;
  Shape shape;
};

// View of a CSR (row-compressed) matrix: indices are column numbers.
template <class D = float, class I = std::int32_t>
struct CSRMatrix {
  Vec<const D> data;
  Vec<const I> indices;
  Vec<const I> indptr;
  Shape shape;
};

template <class D = float, class I = std::int32_t>
struct OwnedCSCMatrix {
  std::vector<D> data;
  std::vector<I> indices;
  std::vector<I> indptr;
  Shape shape;
};

template <class D = float, class I = std::int32_t>
struct OwnedCSRMatrix {
  std::vector<D> data;
  std::vector<I> indices;
  std::vector<I> indptr;
  Shape shape;
};

}  // namespace norq::sparse
