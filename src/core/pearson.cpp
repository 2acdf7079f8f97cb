/*
 * Computes float64 sums, means and Pearson correlations by replaying NumPy's pairwise summation
 * order. `pairwise` takes a term callback, so raw values, squared deviations and cross products
 * are all summed with the same addition order. `add_reduce` chains pairwise sums over chunks and
 * `numpy_mean` divides that by n. `pearson` centres on those means before summing products, while
 * `pearson_exact` works from integer sums in 128-bit arithmetic.
 */
#include "core/pearson.h"

#include <cmath>
#include <limits>

namespace qv::core {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::ptrdiff_t BLOCK = 128;  // NumPy's PW_BLOCKSIZE

// The pairwise scheme over the values term(0) .. term(n - 1). The order of every addition is
// fixed by n alone (no reassociation), so equal inputs give equal sums wherever they live.
template <typename Term>
double pairwise(const Term& term, std::ptrdiff_t first, std::ptrdiff_t n) {
    if (n < 8) {
        double res = 0.0;
        for (std::ptrdiff_t i = 0; i < n; ++i) res += term(first + i);
        return res;
    }
    if (n <= BLOCK) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = term(first + j);
        std::ptrdiff_t i = 8;
        // Example n = 20: r starts with terms 0..7, the loop adds 8..15 (i < 16), and terms 16..19
        // are added one by one to the combined result.
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += term(first + i + j);
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += term(first + i);
        return res;
    }
    std::ptrdiff_t n2 = n / 2;
    // Example n = 300: n2 = 150 - 6 = 144, giving halves of 144 and 156; the 156 half splits again
    // into 72 and 84.
    n2 -= n2 % 8;
    return pairwise(term, first, n2) + pairwise(term, first + n2, n - n2);
}

double clip_unit(double v) {
    if (v > 1.0) return 1.0;
    if (v < -1.0) return -1.0;
    return v;  // NaN stays NaN
}

bool all_finite(const double* a, std::ptrdiff_t n) {
    for (std::ptrdiff_t i = 0; i < n; ++i)
        if (!std::isfinite(a[i])) return false;
    return true;
}

}  // namespace

double pairwise_sum(const double* a, std::ptrdiff_t n) {
    return pairwise([a](std::ptrdiff_t i) { return a[i]; }, 0, n);
}

double add_reduce(const double* a, std::ptrdiff_t n, std::ptrdiff_t chunk) {
    // With chunk <= 0 there is one chunk of all n values; for n == 0 the loop never runs and 0.0
    // is returned.
    if (chunk <= 0) chunk = n;
    double res = 0.0;
    for (std::ptrdiff_t start = 0; start < n; start += chunk) {
        // Only the last chunk can be shorter than chunk.
        const std::ptrdiff_t len = n - start < chunk ? n - start : chunk;
        res += pairwise_sum(a + start, len);
    }
    return res;
}

double numpy_mean(const double* a, std::ptrdiff_t n, std::ptrdiff_t chunk) {
    if (n == 0) return NaN;
    return add_reduce(a, n, chunk) / static_cast<double>(n);
}

Correlation pearson(const double* a, const double* b, std::ptrdiff_t n) {
    Correlation out;
    if (n < 2) {
        out.value = NaN;
        return out;
    }
    const double ma = add_reduce(a, n, 0) / static_cast<double>(n);
    const double mb = add_reduce(b, n, 0) / static_cast<double>(n);
    if (!std::isfinite(ma) || !std::isfinite(mb)) {
        // A value that is not finite makes its own deviation NaN, and with it the variance.
        out.value = NaN;
        // Overflow is reported only when every input is finite, so the infinite mean came from the
        // sum itself and not from an inf or NaN value.
        out.overflow = all_finite(a, n) && all_finite(b, n);
        return out;
    }
    auto da = [&](std::ptrdiff_t i) { return a[i] - ma; };
    auto db = [&](std::ptrdiff_t i) { return b[i] - mb; };
    const double saa = pairwise([&](std::ptrdiff_t i) { double d = da(i); return d * d; }, 0, n);
    const double sbb = pairwise([&](std::ptrdiff_t i) { double d = db(i); return d * d; }, 0, n);
    const double sab = pairwise([&](std::ptrdiff_t i) { return da(i) * db(i); }, 0, n);
    // The means were finite here, so any non-finite product sum overflowed.
    if (!std::isfinite(saa) || !std::isfinite(sbb) || !std::isfinite(sab)) {
        out.value = NaN;
        out.overflow = true;
        return out;
    }
    // np.cov scales by 1 / (n - 1); np.corrcoef divides by each standard deviation in turn.
    const double scale = 1.0 / static_cast<double>(n - 1);
    const double caa = saa * scale, cbb = sbb * scale, cab = sab * scale;
    // A zero variance makes the division NaN or an infinity; clip_unit turns an infinity into ±1
    // and leaves NaN as it is.
    out.value = clip_unit((cab / std::sqrt(caa)) / std::sqrt(cbb));
    return out;
}

double pearson_exact(std::int64_t n, std::int64_t sa, std::int64_t sb, std::int64_t saa, std::int64_t sbb,
                     std::int64_t sab) {
    if (n < 2) return NaN;
    using i128 = __int128;
    const i128 vn = n;
    // This is n² times the population variance, e.g. a = 1,2,3: 3·14 − 6² = 6; the 128-bit type
    // holds these products of 64-bit sums.
    const i128 var_a = vn * saa - static_cast<i128>(sa) * sa;
    const i128 var_b = vn * sbb - static_cast<i128>(sb) * sb;
    if (var_a == 0 || var_b == 0) return NaN;
    const i128 cov = vn * sab - static_cast<i128>(sa) * sb;
    const long double denom = std::sqrt(static_cast<long double>(var_a) * static_cast<long double>(var_b));
    return clip_unit(static_cast<double>(static_cast<long double>(cov) / denom));
}

}  // namespace qv::core
