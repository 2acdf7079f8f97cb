// Quantiles with the same arithmetic as NumPy's default ("linear") method, so cut values
// agree bit for bit with np.quantile / np.median on the same data.
#pragma once

#include <cstdint>
#include <vector>

namespace qv::core {

// Quantile at level `q` (0 <= q <= 1) of `n` sorted values, NaN-free.
// Follows np.quantile(a, q): virtual index (n - 1) * q, neighbours by floor, and the
// two-sided linear interpolation of NumPy's _lerp.
double quantile_linear_sorted(const double* sorted, std::int64_t n, double q);

// np.median of `n` sorted, NaN-free values (mean of the two middle values for even n).
double median_sorted(const double* sorted, std::int64_t n);

// The quantile levels of the issue-tree search: step * i for i = 1 .. floor(1 / step) - 1.
std::vector<double> quantile_levels(double step);

// Candidate cuts of the issue-tree search on `n` sorted NaN-free values: the quantiles at
// `levels`, sorted and without duplicates (np.unique); the median alone when there is no level.
// Empty when n == 0.
std::vector<double> issue_tree_cuts(const double* sorted, std::int64_t n, const std::vector<double>& levels);

}  // namespace qv::core
