/*
 * Computes quantiles and medians of already sorted values with NumPy's linear arithmetic, and from
 * them the candidate cuts of the issue-tree search. issue_tree_cuts takes the levels made by
 * quantile_levels, asks quantile_linear_sorted for each one, and falls back to median_sorted when
 * there is no level.
 */
#include "core/quantile.h"

#include <algorithm>
#include <cmath>

namespace qv::core {

double quantile_linear_sorted(const double* sorted, std::int64_t n, double q) {
    if (n <= 0) return std::nan("");
    const double virtual_index = static_cast<double>(n - 1) * q;
    double previous = std::floor(virtual_index);
    std::int64_t prev_i, next_i;
    // At q = 1 both neighbours are the last element and gamma becomes n, so the gamma >= 0.5
    // branch gives b minus a zero difference.
    if (virtual_index >= static_cast<double>(n - 1)) {
        // NumPy marks both neighbours as the last element (index -1); the weight is then
        // computed against -1, exactly as below.
        previous = -1.0;
        prev_i = next_i = n - 1;
    } else if (virtual_index < 0) {
        previous = 0.0;
        prev_i = next_i = 0;
    } else {
        prev_i = static_cast<std::int64_t>(previous);
        next_i = prev_i + 1;
    }
    const double gamma = virtual_index - previous;
    const double a = sorted[prev_i];
    const double b = sorted[next_i];
    const double diff = b - a;
    // The interpolation runs from the nearer neighbour: a = 1, b = 3, gamma = 0.75 gives 3 - 2 *
    // 0.25 = 2.5.
    if (gamma >= 0.5) return b - diff * (1.0 - gamma);
    return a + diff * gamma;
}

double median_sorted(const double* sorted, std::int64_t n) {
    if (n <= 0) return std::nan("");
    const std::int64_t h = n / 2;
    if (n % 2 == 1) return sorted[h];
    return (sorted[h - 1] + sorted[h]) / 2.0;
}

std::vector<double> quantile_levels(double step) {
    std::vector<double> levels;
    // The negated test also returns no levels for a NaN step.
    if (!(step > 0)) return levels;
    const double count = std::floor(1.0 / step);
    // A step of 0.25 gives count 4 and levels 0.25, 0.5, 0.75; a step of 0.3 gives count 3 and
    // levels 0.3, 0.6.
    for (std::int64_t i = 1; static_cast<double>(i) < count; ++i) levels.push_back(step * static_cast<double>(i));
    return levels;
}

std::vector<double> issue_tree_cuts(const double* sorted, std::int64_t n, const std::vector<double>& levels) {
    std::vector<double> cuts;
    if (n <= 0) return cuts;
    if (levels.empty()) {
        cuts.push_back(median_sorted(sorted, n));
        return cuts;
    }
    cuts.reserve(levels.size());
    bool any_nan = false;  // infinite values can give NaN; np.unique keeps one, last
    for (double q : levels) {
        const double c = quantile_linear_sorted(sorted, n, q);
        // NaN cuts are kept out of the sort and unique, and a single NaN is appended after them.
        if (std::isnan(c)) any_nan = true;
        else cuts.push_back(c);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    if (any_nan) cuts.push_back(std::nan(""));
    return cuts;
}

}  // namespace qv::core
