// Float64 sums, means and Pearson correlations that agree with NumPy's.
//
// `np.mean` and the averages inside `np.corrcoef` reduce with NumPy's pairwise summation; the
// functions here replay it step for step, so a mean is the very double NumPy returns. Pearson
// correlations follow the operation order of `np.corrcoef` (centre on the exact NumPy mean,
// scale the sums by 1 / (n - 1), divide by both standard deviations, clip to [-1, 1]); only the
// three sums of products are formed in another order than the BLAS call NumPy makes, so the
// values agree to about 1e-15, and the undefined cases (fewer than two values, a constant
// column, a value that is not finite) are NaN exactly where NumPy gives NaN.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::core {

// NumPy's pairwise summation of n contiguous doubles (the float64 add-reduce inner loop):
// fewer than 8 values are added in turn; up to 128 values go to eight interleaved partial
// sums that are then combined pairwise, the rest added in turn; longer runs are split in two
// at a multiple of 8 below the middle and the two halves summed recursively.
double pairwise_sum(const double* a, std::ptrdiff_t n);

// np.add.reduce over n doubles: the identity 0.0 plus the pairwise sum of each chunk of
// `chunk` values in turn. NumPy reduces in chunks of its buffer size when it casts the values
// from another type (integers, booleans); chunk <= 0 reduces all values in one run, as NumPy
// does for float64 input.
double add_reduce(const double* a, std::ptrdiff_t n, std::ptrdiff_t chunk);

// np.mean of n values (already converted to double): add_reduce(a, n, chunk) / n; NaN for n == 0.
double numpy_mean(const double* a, std::ptrdiff_t n, std::ptrdiff_t chunk);

// np.corrcoef(a, b)[0, 1] of two float64 sequences of length n.
struct Correlation {
    double value = 0.0;
    // True when finite input overflowed an intermediate sum: the value is then left to NumPy.
    bool overflow = false;
};
Correlation pearson(const double* a, const double* b, std::ptrdiff_t n);

// The same correlation from exact integer sums over n pairs of integer values: sa = sum a,
// saa = sum a^2, sab = sum a*b, ... The caller guarantees |sa|, |sb| < 2^53 (so NumPy's
// means are exact and a constant column has zero variance in NumPy too) and that the sums
// themselves did not overflow. NaN for n < 2 or a constant column.
double pearson_exact(std::int64_t n, std::int64_t sa, std::int64_t sb, std::int64_t saa, std::int64_t sbb,
                     std::int64_t sab);

}  // namespace qv::core
