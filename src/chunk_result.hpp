// The four per-group matrices every chunk driver returns.
#pragma once

#include "core/view.hpp"

namespace norq {

// G x W matrices of p-values, U statistics, z-scores and fold changes, row-major.
struct ChunkResult {
  Matrix<double> P, U, Z, F;
};

}  // namespace norq
