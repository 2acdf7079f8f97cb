/*
 * Computes NumPy-compatible linear quantiles and right-closed bin numbers over strided views, and
 * tallies the four false-negative group counts. Quantiles sort a copy of the input and then
 * interpolate each requested fraction through lerp. Bin numbers need a direction from
 * monotonicity, which the caller passes to digitize_right to choose the matching binary search.
 * count_false_negatives reads its three columns through NumColumn::equals, so integer and floating
 * columns are compared by the EqValue rules.
 */
#include "core/binning.h"

#include <algorithm>
#include <cmath>

namespace qv::core {

bool has_nan(const View<double>& values) {
    for (std::ptrdiff_t i = 0; i < values.size; ++i)
        if (std::isnan(values[i])) return true;
    return false;
}

namespace {

template <typename T>
std::vector<T> sorted_copy(const View<T>& values) {
    std::vector<T> s(static_cast<std::size_t>(values.size));
    if (values.contiguous()) {
        std::copy(values.data, values.data + values.size, s.begin());
    } else {
        // A strided view is copied element by element, since operator[] scales each index by the
        // stride.
        for (std::ptrdiff_t i = 0; i < values.size; ++i) s[static_cast<std::size_t>(i)] = values[i];
    }
    std::sort(s.begin(), s.end());
    return s;
}

// NumPy's `_lerp`: the difference is taken in the element type, then scaled in double.
template <typename T>
double lerp(T a, T b, double t) {
    // Narrowing b - a back to T before widening keeps the subtraction in the element type, so for
    // int64 the difference is an exact integer before it is scaled.
    double diff = static_cast<double>(static_cast<T>(b - a));
    // Example: a = 1, b = 3, t = 0.75 gives diff = 2 and 3 - 2 * 0.25 = 2.5.
    if (t >= 0.5) return static_cast<double>(b) - diff * (1.0 - t);
    return static_cast<double>(a) + diff * t;
}

template <typename T>
void quantiles_impl(const View<T>& values, const double* q, std::size_t nq, double* out) {
    std::vector<T> s = sorted_copy(values);
    const std::ptrdiff_t n = values.size;
    const double last = static_cast<double>(n - 1);
    for (std::size_t j = 0; j < nq; ++j) {
        double virtual_index = last * q[j];
        std::ptrdiff_t prev, next;
        double prev_as_index;  // the index NumPy subtracts to get the weight (-1 stands for the last)
        // Fractions at or past the end clamp to the last element. Because both neighbours are that
        // one element, diff is 0 and the result is that element whatever gamma is. With n = 1
        // every fraction lands here.
        if (virtual_index >= last) {
            prev = next = n - 1;
            prev_as_index = -1.0;
        } else if (virtual_index < 0) {
            prev = next = 0;
            prev_as_index = 0.0;
        } else {
            // Example: n = 5, q = 0.3 gives virtual index 4 * 0.3 = 1.2, so prev = 1, next = 2 and
            // gamma = 0.2.
            prev_as_index = std::floor(virtual_index);
            prev = static_cast<std::ptrdiff_t>(prev_as_index);
            next = prev + 1;
        }
        double gamma = virtual_index - prev_as_index;
        out[j] = lerp<T>(s[static_cast<std::size_t>(prev)], s[static_cast<std::size_t>(next)], gamma);
    }
}

template <typename T>
void digitize_impl(const View<T>& x, const double* bins, std::size_t nb, int direction, double* out,
                   std::ptrdiff_t out_stride) {
    const double* end = bins + nb;
    if (direction >= 0) {
        for (std::ptrdiff_t i = 0; i < x.size; ++i) {
            double v = static_cast<double>(x[i]);
            // lower_bound stops at the first threshold not below v, so its offset is the count of
            // thresholds strictly below v. Example: bins {1, 2, 3} and v = 2 give 1.
            out[i * out_stride] = static_cast<double>(std::lower_bound(bins, end, v) - bins);
        }
    } else {
        // Count of thresholds at or above the value; they come first in a non-increasing list.
        for (std::ptrdiff_t i = 0; i < x.size; ++i) {
            double v = static_cast<double>(x[i]);
            // partition_point needs every threshold >= v to come before any smaller one, which a
            // non-increasing list guarantees. Example: bins {3, 2, 1} and v = 2 give 2.
            auto it = std::partition_point(bins, end, [v](double b) { return b >= v; });
            out[i * out_stride] = static_cast<double>(it - bins);
        }
    }
}

}  // namespace

void quantiles_linear(const View<double>& values, const double* q, std::size_t nq, double* out) {
    quantiles_impl(values, q, nq, out);
}
void quantiles_linear(const View<std::int64_t>& values, const double* q, std::size_t nq, double* out) {
    quantiles_impl(values, q, nq, out);
}

int monotonicity(const double* bins, std::size_t nb) {
    if (nb == 0) return 1;
    // Leading equal thresholds fix no direction, so they are skipped until the first pair that
    // differs.
    std::size_t i = 1;
    while (i < nb && bins[i] == bins[i - 1]) ++i;
    if (i == nb) return 1;
    double last = bins[i - 1], next = bins[i];
    // The first differing pair fixes the direction. Later pairs may be equal but must never step
    // the other way.
    if (last < next) {
        for (++i; i < nb; ++i) {
            last = next;
            next = bins[i];
            if (last > next) return 0;
        }
        return 1;
    }
    for (++i; i < nb; ++i) {
        last = next;
        next = bins[i];
        if (last < next) return 0;
    }
    return -1;
}

void digitize_right(const View<double>& x, const double* bins, std::size_t nb, int direction, double* out,
                    std::ptrdiff_t out_stride) {
    digitize_impl(x, bins, nb, direction, out, out_stride);
}
void digitize_right(const View<std::int64_t>& x, const double* bins, std::size_t nb, int direction, double* out,
                    std::ptrdiff_t out_stride) {
    digitize_impl(x, bins, nb, direction, out, out_stride);
}

FalseNegativeCounts count_false_negatives(const NumColumn& pred, const NumColumn& label, const NumColumn& protected_,
                                          const EqValue& negative, const EqValue& positive, const EqValue& privileged,
                                          const EqValue& unprivileged) {
    FalseNegativeCounts c;
    const std::ptrdiff_t n = label.size;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        // Rows whose label is not the positive value add to none of the four counts.
        if (!label.equals(i, positive)) continue;
        bool priv = protected_.equals(i, privileged);
        bool unpriv = protected_.equals(i, unprivileged);
        if (!priv && !unpriv) continue;
        bool fn = pred.equals(i, negative);
        // When privileged and unprivileged both match a row's value, the row is counted in both
        // groups.
        if (priv) {
            ++c.actual_positive_privileged;
            if (fn) ++c.mislabeled_privileged_fn;
        }
        if (unpriv) {
            ++c.actual_positive_unprivileged;
            if (fn) ++c.mislabeled_unprivileged_fn;
        }
    }
    return c;
}

}  // namespace qv::core
