// Quantile thresholds and bin numbers of numeric columns, and the group counts of the
// data pipeline's KPIs. The results equal those of NumPy's `quantile` (linear method),
// `digitize(..., right=True)` and element-wise equality tests.
#pragma once

#include "core/array_view.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::core {

// True when any value is NaN.
bool has_nan(const View<double>& values);

// Quantiles of `values` at the fractions `q` (each within [0, 1], none NaN) by linear
// interpolation between the sorted values, with NumPy's rounding: for a fraction q the
// virtual index is (n - 1) * q, and the interpolation weight t of the two neighbours a, b
// gives a + (b - a) * t when t < 0.5, else b - (b - a) * (1 - t). `values` must be
// non-empty and free of NaN. Writes one threshold per fraction into `out`.
void quantiles_linear(const View<double>& values, const double* q, std::size_t nq, double* out);
void quantiles_linear(const View<std::int64_t>& values, const double* q, std::size_t nq, double* out);

// Direction of a threshold list: 1 non-decreasing (all equal and empty included),
// -1 non-increasing, 0 neither. Thresholds must be free of NaN.
int monotonicity(const double* bins, std::size_t nb);

// Bin numbers with the right edge closed: for non-decreasing thresholds the count of
// thresholds strictly below the value, for non-increasing ones the count of thresholds at
// or above it. `direction` comes from `monotonicity` and must not be 0. Results are written
// as doubles to `out` (stride in elements).
void digitize_right(const View<double>& x, const double* bins, std::size_t nb, int direction, double* out,
                    std::ptrdiff_t out_stride);
void digitize_right(const View<std::int64_t>& x, const double* bins, std::size_t nb, int direction, double* out,
                    std::ptrdiff_t out_stride);

// A value that array elements are compared with for equality. An integer value compares
// exactly with integer elements and as a double with floating elements; a double value
// compares as a double with every element.
struct EqValue {
    bool is_int = true;
    std::int64_t i = 0;
    double d = 0.0;
    static EqValue of_int(std::int64_t v) { EqValue e; e.is_int = true; e.i = v; e.d = static_cast<double>(v); return e; }
    static EqValue of_double(double v) { EqValue e; e.is_int = false; e.d = v; return e; }
};

// A 1-D numeric column of one of the element types that the counts read natively.
struct NumColumn {
    enum Type { I64, I32, F64 } type = F64;
    const void* data = nullptr;
    std::ptrdiff_t size = 0;
    std::ptrdiff_t stride = 1;  // in elements

    bool equals(std::ptrdiff_t i, const EqValue& v) const {
        switch (type) {
            case I64: {
                std::int64_t x = static_cast<const std::int64_t*>(data)[i * stride];
                return v.is_int ? x == v.i : static_cast<double>(x) == v.d;
            }
            case I32: {
                std::int64_t x = static_cast<const std::int32_t*>(data)[i * stride];
                return v.is_int ? x == v.i : static_cast<double>(x) == v.d;
            }
            case F64:
            default: return static_cast<const double*>(data)[i * stride] == v.d;
        }
    }
};

// The four validation-row counts of a data pipeline's KPIs.
struct FalseNegativeCounts {
    std::int64_t mislabeled_privileged_fn = 0;      // pred == negative, label == positive, protected == privileged
    std::int64_t actual_positive_privileged = 0;    // label == positive, protected == privileged
    std::int64_t mislabeled_unprivileged_fn = 0;    // pred == negative, label == positive, protected == unprivileged
    std::int64_t actual_positive_unprivileged = 0;  // label == positive, protected == unprivileged
};

// Counts over the rows of three equally long columns.
FalseNegativeCounts count_false_negatives(const NumColumn& pred, const NumColumn& label, const NumColumn& protected_,
                                          const EqValue& negative, const EqValue& positive, const EqValue& privileged,
                                          const EqValue& unprivileged);

}  // namespace qv::core
