// The two-sample Kolmogorov-Smirnov test, computed as scipy.stats.ks_2samp(a, b) computes it
// with its default settings (two-sided alternative, method 'auto'):
//
// - the statistic D = max |F1 - F2| over the pooled values, bit for bit as ks_2samp gives it;
// - both sizes at most 10000: the exact p-value (equal sizes: the alternating formula over
//   paths outside the square, unequal sizes: the lattice-path recursion inside the band), D
//   rounded to a multiple of 1 / lcm(n1, n2); an exact p-value outside [0, 1] falls back to the
//   asymptotic one, with the rounded D;
// - otherwise the asymptotic p-value, kstwo.sf(D, round(n1 n2 / (n1 + n2))), along the same
//   route SciPy takes for that size and statistic (Ruben-Gambino, Smirnov's exact one-sided
//   sum, the Durbin matrix, Pomeranz's recursion or the Pelz-Good series).
//
// P-values agree with SciPy's to 1e-12 relative or better; the exact routes and the simple
// asymptotic routes (below the support, Ruben-Gambino) give SciPy's bits. Every function is
// pure and thread-safe.
//
//   qv::core::stats::KsResult r = qv::core::stats::ks_2samp(a, na, b, nb);
//   // r.statistic, r.pvalue, r.route
#pragma once

#include <cstdint>
#include <vector>

namespace qv::core::stats {

// How the p-value was computed (for tests and diagnostics).
enum class KsRoute : std::uint8_t {
    Undefined,       // NaN input: statistic and p-value are NaN
    ExactZero,       // exact route, D rounds to 0: p = 1
    ExactSquare,     // exact route, n1 == n2
    ExactInside,     // exact route, n1 != n2
    BelowSupport,    // asymptotic, D <= 0.5 / n: p = 1
    AboveSupport,    // asymptotic, D >= 1: p = 0
    RubenGambinoLow,   // asymptotic, n D <= 1
    RubenGambinoHigh,  // asymptotic, n D >= n - 1
    SmirnovHalf,     // asymptotic, D >= 0.5: twice Smirnov's one-sided tail
    Durbin,          // asymptotic, Durbin's matrix (Marsaglia-Tsang-Wang)
    Pomeranz,        // asymptotic, Pomeranz's recursion (n <= 140)
    Smirnov,         // asymptotic, twice Smirnov's one-sided tail
    Zero,            // asymptotic, n D^2 >= 370 (n > 140): p = 0
    PelzGood,        // asymptotic, the Pelz-Good series
};

struct KsResult {
    double statistic = 0.0;  // D as ks_2samp returns it
    double pvalue = 1.0;
    KsRoute route = KsRoute::ExactZero;
    // Whether the exact method gave the p-value (false also when it fell back).
    bool exact() const {
        return route == KsRoute::ExactZero || route == KsRoute::ExactSquare || route == KsRoute::ExactInside;
    }
};

// Sizes up to which ks_2samp's 'auto' method tries the exact p-value.
inline constexpr std::int64_t KS_MAX_EXACT_N = 10000;

// Samples of doubles in any order. A NaN in either sample gives a NaN statistic and p-value
// (ks_2samp's default nan_policy 'propagate'). Sizes must be positive: ks_2samp does not test
// empty samples (std::invalid_argument).
KsResult ks_2samp(const double* a, std::int64_t n1, const double* b, std::int64_t n2);

// Samples given as counts over the same k ordered values (counts1[i] of the first sample hold
// the i-th smallest value), e.g. the class codes of a target. Sizes (the sums) must be positive.
KsResult ks_2samp_counts(const std::int64_t* counts1, const std::int64_t* counts2, int k);

// The statistic alone, before the exact route's rounding, from cumulative counts over k
// ordered values (cum[i] = the sample's values <= the i-th value; cum[k - 1] = its size).
// This is the split score the exploratory tree sweeps with; ks_2samp_pvalue takes it on.
double ks_statistic_cumulative(const std::int64_t* cum1, std::int64_t n1, const std::int64_t* cum2, std::int64_t n2,
                               int k);

// The statistic as ks_2samp returns it, from the value before rounding: on the exact route
// (both sizes at most 10000) rounded to the nearest multiple of 1 / lcm(n1, n2).
double ks_2samp_statistic(double d, std::int64_t n1, std::int64_t n2);

// The test's result for samples of sizes n1, n2 (positive) whose statistic, before rounding,
// is `d` (as ks_statistic_cumulative gives it).
KsResult ks_2samp_pvalue(double d, std::int64_t n1, std::int64_t n2);

// Whether ks_2samp_pvalue(d, n1, n2).pvalue > threshold, decided sooner: where the exact
// p-value's table underflows, a flushed run decides unless it lands within its error bound of
// the threshold (then the exact p-value does); on the asymptotic routes through Smirnov's
// tail, a bound of the tail far enough below the threshold decides.
// `work` (optional) is working memory to reuse across calls, one per thread.
struct KsWorkspace {
    std::vector<std::int64_t> windows;
    std::vector<double> columns;
    // Sized for any exact route, so later calls allocate nothing.
    void reserve() {
        windows.reserve(static_cast<std::size_t>(2 * (KS_MAX_EXACT_N + 1)));
        columns.reserve(static_cast<std::size_t>((KS_MAX_EXACT_N + 4) * 9));
    }
};
bool ks_2samp_pvalue_exceeds(double d, std::int64_t n1, std::int64_t n2, double threshold, KsWorkspace* work = nullptr);

// Building blocks, each equal to the SciPy function named.
// scipy.stats.kstwo.sf(d, n): the two-sided one-sample distribution's upper tail.
double kstwo_sf(double d, double n);
// scipy.special.smirnov(n, d): the one-sided one-sample upper tail.
double smirnov(std::int64_t n, double d);

}  // namespace qv::core::stats
