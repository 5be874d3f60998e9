// P-values of a Mann-Whitney U statistic by the normal approximation.
#pragma once

#include <cmath>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace norq {

inline constexpr double kSqrt2 = 1.4142135623730951;

// erfc(x / sqrt(2)): the two-sided tail probability of a standard normal variable at x.
inline double erfc(double x) { return std::erfc(x / kSqrt2); }

struct PValue {
  double p;
  double z;
};

// The operation order below fixes the last bits of the results; keep it as it is.
inline Result<PValue> compute_pvalue(double n_ref, double n_tgt, double n, double tie_sum,
                                     double U, double mu, double contin_corr,
                                     std::string_view alternative) {
  const double tc = 1.0 - tie_sum / ((n + 1.0) * ((n - 1.0) * n));
  // All values tied, or n of 0 or 1 (0/0): no information. The alternative is not examined.
  if (!(tc > 1e-9)) return PValue{1.0, 0.0};
  const double var = ((n_ref + n_tgt + 1.0) * (n_ref * n_tgt)) / 12.0 * tc;
  const double sigma = std::pow(var, 0.5);  // pow, not sqrt: pow(-inf, .5) is +inf, pow(-0, .5) is +0
  const double diff = U - mu;
  if (alternative == "less") {
    const double z = (diff + contin_corr) / sigma;
    return PValue{std::erfc(z / -kSqrt2) * 0.5, z};
  }
  if (alternative == "greater") {
    const double z = (diff - contin_corr) / sigma;
    return PValue{std::erfc(z / kSqrt2) * 0.5, z};
  }
  if (alternative == "two-sided") {
    // The sign of +0 is +1 and of -0 is -1; a NaN difference stays NaN even without continuity.
    const double sign = std::isnan(diff) ? diff : std::copysign(1.0, diff);
    const double z = (diff - sign * contin_corr) / sigma;
    return PValue{std::erfc(std::fabs(z) / kSqrt2), z};
  }
  return error(str("Invalid alternative: received ", alternative, "."));
}

}  // namespace norq
