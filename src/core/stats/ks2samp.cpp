#include "core/stats/ks2samp.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <tuple>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <xmmintrin.h>
#define QV_KS_FLUSH_TO_ZERO 1
#endif

namespace qv::core::stats {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

double clip01(double p) { return p < 0.0 ? 0.0 : (p > 1.0 ? 1.0 : p); }  // keeps NaN

// ---------------------------------------------------------------------------------------
// Exact p-values (both sizes at most 10000). The arithmetic follows SciPy's operation by
// operation, so the results are SciPy's bits.

// Pr(D_{n,n} >= h / n): 2 * A0 * (1 - A1 * (1 - A2 * (...))).
double prob_outside_square(std::int64_t n, std::int64_t h) {
    double P = 0.0;
    auto k = static_cast<std::int64_t>(std::floor(static_cast<double>(n) / static_cast<double>(h)));
    while (k >= 0) {
        double p1 = 1.0;
        for (std::int64_t j = 0; j < h; ++j)
            p1 = static_cast<double>(n - k * h - j) * p1 / static_cast<double>(n + k * h + j + 1);
        P = p1 * (1.0 - P);
        --k;
    }
    return 2 * P;
}

// The share of lattice paths from (0, 0) to (m, n) that leave the band |x / m - y / n| < h / lcm,
// one column of the path-count table at a time, normalised as it goes (Viehmann's recursion).
//
// Each entry is (left * i + below * j) / (i + j): a chain of dependent divisions down a column.
// Entry j of column i needs only entries of column i - 1 at or above j + (its shift), so LANES
// columns run side by side, each a few entries behind the one before it: the chains are
// independent and the processor overlaps them. Every entry takes the very operations the
// column-by-column recursion does, so the result is the same to the bit.
double outer_prob_inside(std::int64_t m, std::int64_t n, std::int64_t g, std::int64_t h, KsWorkspace* work) {
    if (m < n) std::swap(m, n);
    const std::int64_t mg = m / g, ng = n / g;
    KsWorkspace own;
    KsWorkspace& ws = work ? *work : own;
    // every column's window [minj, minj + len) of rows inside the band; an empty one ends it
    ws.windows.resize(static_cast<std::size_t>(2 * (m + 1)));
    std::int64_t* minj = ws.windows.data();
    std::int64_t* len = minj + (m + 1);
    const std::int64_t maxj0 = std::min(static_cast<std::int64_t>(std::ceil(static_cast<double>(h) / static_cast<double>(mg))), n + 1);
    minj[0] = 0;
    len[0] = maxj0;
    for (std::int64_t i = 1; i <= m; ++i) {
        std::int64_t lo = std::max(static_cast<std::int64_t>(std::floor(static_cast<double>(ng * i - h) / static_cast<double>(mg))) + 1,
                                   std::int64_t{0});
        lo = std::min(lo, n);
        const std::int64_t hi = std::min(static_cast<std::int64_t>(std::ceil(static_cast<double>(ng * i + h) / static_cast<double>(mg))), n + 1);
        if (hi <= lo) return 1.0;
        minj[static_cast<std::size_t>(i)] = lo;
        len[static_cast<std::size_t>(i)] = hi - lo;
    }
    // LANES + 1 column buffers in a ring; past a column's length a buffer holds 1 (the paths
    // outside the band), as the entries the recursion reads there are
    constexpr int LANES = 8;
    const std::int64_t cap = std::min(2 * maxj0 + 2, n + 1) + 2;
    std::vector<double>& store = ws.columns;
    store.assign(static_cast<std::size_t>(cap * (LANES + 1)), 1.0);
    std::int64_t dirty[LANES + 1] = {};
    auto buffer = [&](int b) { return store.data() + static_cast<std::ptrdiff_t>(b) * cap; };
    std::fill(buffer(0), buffer(0) + maxj0, 0.0);
    dirty[0] = maxj0;
    int prev = 0;
    for (std::int64_t first = 1; first <= m; first += LANES) {
        const int lanes = static_cast<int>(std::min<std::int64_t>(LANES, m - first + 1));
        const double* src[LANES];
        double* dst[LANES];
        double val[LANES], di[LANES];
        std::int64_t col[LANES], shift[LANES], lo[LANES], n_[LANES], start[LANES];
        std::int64_t skew = 1;
        for (int s = 0; s < lanes; ++s) {
            const auto i = static_cast<std::size_t>(first + s);
            shift[s] = minj[i] - minj[i - 1];
            skew = std::max(skew, shift[s] + 1);
        }
        std::int64_t steps = 0, steady_end = std::numeric_limits<std::int64_t>::max();
        for (int s = 0; s < lanes; ++s) {
            const auto i = static_cast<std::size_t>(first + s);
            const int b = (prev + 1 + s) % (LANES + 1);
            double* d = buffer(b);
            if (dirty[b] > len[i]) std::fill(d + len[i], d + dirty[b], 1.0);
            dirty[b] = len[i];
            dst[s] = d;
            src[s] = s == 0 ? buffer(prev) : dst[s - 1];
            lo[s] = minj[i];
            n_[s] = len[i];
            col[s] = first + s;
            di[s] = static_cast<double>(col[s]);
            val[s] = minj[i] == 0 ? 0.0 : 1.0;
            start[s] = s * skew;
            steps = std::max(steps, start[s] + len[i]);
            steady_end = std::min(steady_end, start[s] + len[i]);
        }
        // at step t, lane s computes its entry t - start[s]
        auto one = [&](int s, std::int64_t jj) {
            const std::int64_t j = jj + lo[s];
            val[s] = (src[s][jj + shift[s]] * di[s] + val[s] * static_cast<double>(j)) /
                     static_cast<double>(col[s] + j);
            dst[s][jj] = val[s];
        };
        const std::int64_t steady_begin = start[lanes - 1];
        std::int64_t t = 0;
        if (lanes == LANES && steady_begin < steady_end) {
            for (; t < steady_begin; ++t)
                for (int s = 0; s < LANES; ++s)
                    if (t >= start[s]) one(s, t - start[s]);
            for (; t < steady_end; ++t)
                for (int s = 0; s < LANES; ++s) one(s, t - start[s]);
        }
        for (; t < steps; ++t)
            for (int s = 0; s < lanes; ++s) {
                const std::int64_t jj = t - start[s];
                if (jj >= 0 && jj < n_[s]) one(s, jj);
            }
        prev = (prev + lanes) % (LANES + 1);
    }
    return buffer(prev)[len[static_cast<std::size_t>(m)] - 1];
}

// outer_prob_inside with results below the smallest normal double flushed to zero: operands
// that small take the processor a slow path per operation (tens of times the cost), and far
// from the band's edges the table is full of them. `flushed` tells whether any result was
// flushed; when none was, the value is outer_prob_inside's to the bit (the same operations on
// the same normal numbers). When some were, every entry lies in [0, 1] and moves from the
// unflushed one by at most 7e-16 per step of its path from the origin (three roundings of a
// convex combination in each run, plus the flushed amount), so the two values differ by less
// than (m + n) * 1e-15.
double outer_prob_inside_flushed(std::int64_t m, std::int64_t n, std::int64_t g, std::int64_t h, KsWorkspace* work,
                                 bool& flushed) {
#ifdef QV_KS_FLUSH_TO_ZERO
    constexpr unsigned FTZ = 0x8000, DAZ = 0x0040, FLAGS = 0x003F, UNDERFLOW = 0x0010;
    const unsigned saved = _mm_getcsr();
    _mm_setcsr((saved | FTZ | DAZ) & ~FLAGS);
    double (*volatile run)(std::int64_t, std::int64_t, std::int64_t, std::int64_t, KsWorkspace*) = outer_prob_inside;
    const double p = run(m, n, g, h, work);
    flushed = (_mm_getcsr() & UNDERFLOW) != 0;
    _mm_setcsr(saved);
    return p;
#else
    flushed = false;
    return outer_prob_inside(m, n, g, h, work);
#endif
}

// ---------------------------------------------------------------------------------------
// The one-sided tail: Smirnov's sum (Birnbaum and Tingey)
//   Pr(D+_n >= x) = x * sum_{j=0}^{floor(n(1-x))} C(n, j) (x + j/n)^(j-1) (1 - x - j/n)^(n-j),
// each term taken as (x / p) times the binomial probability b(j; n, p) with p = x + j/n, in
// Loader's saddle-point form (Stirling remainders and deviance terms) in extended precision, so
// the terms keep their relative accuracy however large n is.

using ld = long double;

const ld LOG_SQRT_2PI = 0.918938533204672741780329736405617639861L;  // log(sqrt(2 pi))
constexpr int STIRLING_TABLE = 64;

// log(k!) - (k + 1/2) log k + k - log(sqrt(2 pi)).
ld stirling_remainder(std::int64_t k) {
    static const std::vector<ld> table = [] {
        std::vector<ld> t(STIRLING_TABLE + 1, 0.0L);
        for (int i = 1; i <= STIRLING_TABLE; ++i) {
            const ld x = i;
            t[static_cast<std::size_t>(i)] = std::lgamma(x + 1) - (x + 0.5L) * std::log(x) + x - LOG_SQRT_2PI;
        }
        return t;
    }();
    if (k <= STIRLING_TABLE) return table[static_cast<std::size_t>(k)];
    const ld x = static_cast<ld>(k), x2 = x * x;
    // 1/12x - 1/360x^3 + 1/1260x^5 - 1/1680x^7 + 1/1188x^9
    return (1.0L / 12 - (1.0L / 360 - (1.0L / 1260 - (1.0L / 1680 - 1.0L / 1188 / x2) / x2) / x2) / x2) / x;
}

// The deviance term x log(x / (x + d)) + d, for x > 0 and x + d > 0, with d given apart so no
// digits are lost when d is small against x.
ld deviance(ld x, ld d) {
    const ld t = d / x;
    if (std::fabs(t) < 0.125L) {
        // x (t - log1p(t)) = x sum_{k>=2} (-1)^k t^k / k
        ld term = t * t, sum = 0.0L;
        for (int k = 2; k < 200; ++k) {
            const ld add = term / k;
            sum += (k % 2 == 0) ? add : -add;
            if (std::fabs(add) <= std::fabs(sum) * 1e-21L) break;
            term *= t;
        }
        return x * sum;
    }
    return d - x * std::log1p(t);
}

// One term of the sum, j >= 1, n - j >= 1: (x / p) b(j; n, p), p = (nx + j) / n.
ld smirnov_term(std::int64_t n, std::int64_t j, ld nx, ld x) {
    const ld jj = static_cast<ld>(j), nj = static_cast<ld>(n - j), nn = static_cast<ld>(n);
    const ld m1 = nx + jj;        // n p
    const ld m2 = nn - nx - jj;   // n q
    if (m2 <= 0) return 0.0L;
    const ld lc = stirling_remainder(n) - stirling_remainder(j) - stirling_remainder(n - j) - deviance(jj, nx) -
                  deviance(nj, -nx);
    const ld b = std::exp(lc) * std::sqrt(nn / (2 * 3.14159265358979323846264338327950288L * jj * nj));
    return x * nn / m1 * b;
}

}  // namespace

double smirnov(std::int64_t n, double d) {
    if (std::isnan(d) || n <= 0 || d < 0.0 || d > 1.0) return NaN;
    if (n == 1) return 1.0 - d;
    if (d == 0.0) return 1.0;
    if (d == 1.0) return 0.0;
    const ld x = d, nn = static_cast<ld>(n), nx = nn * x;
    const auto last = static_cast<std::int64_t>(std::floor(nn - nx));  // floor(n (1 - x))
    // j = 0: (1 - x)^n
    ld sum = std::exp(nn * std::log1p(-x));
    // The terms rise to one peak and fall: add them from the largest outwards and stop where
    // they no longer count.
    std::int64_t peak = 1;
    ld best = -1.0L;
    {
        // the peak of the binomial-like terms lies where p is near 1/2 or at an end
        std::int64_t lo = 1, hi = std::min(last, n - 1);
        if (hi >= lo) {
            while (hi - lo > 2) {
                const std::int64_t a = lo + (hi - lo) / 3, b = hi - (hi - lo) / 3;
                if (smirnov_term(n, a, nx, x) < smirnov_term(n, b, nx, x))
                    lo = a + 1;
                else
                    hi = b;
            }
            for (std::int64_t j = lo; j <= hi; ++j) {
                const ld t = smirnov_term(n, j, nx, x);
                if (t > best) {
                    best = t;
                    peak = j;
                }
            }
        }
    }
    const std::int64_t top = std::min(last, n - 1);
    if (top >= 1) {
        ld part = 0.0L;
        const ld eps = 1e-22L;
        for (std::int64_t j = peak; j <= top; ++j) {
            const ld t = smirnov_term(n, j, nx, x);
            part += t;
            if (t <= part * eps) break;
        }
        for (std::int64_t j = peak - 1; j >= 1; --j) {
            const ld t = smirnov_term(n, j, nx, x);
            part += t;
            if (t <= part * eps) break;
        }
        sum += part;
    }
    return static_cast<double>(sum);
}

namespace {

// ---------------------------------------------------------------------------------------
// The two-sided one-sample distribution (SciPy's _kolmogn and its helpers, for the upper tail).

constexpr int E128 = 128;
const ld EP128 = std::ldexp(1.0L, E128);
const ld EM128 = std::ldexp(1.0L, -E128);

// Pr(D_n <= d) by the Durbin matrix, as Marsaglia, Tsang and Wang compute it.
double durbin_cdf(std::int64_t n, double d) {
    if (d >= 1.0) return 1.0;
    const double nd = static_cast<double>(n) * d;
    if (nd <= 0.5) return 0.0;
    const auto k = static_cast<std::int64_t>(std::ceil(nd));
    const double h = static_cast<double>(k) - nd;
    const std::int64_t m = 2 * k - 1;
    const auto M = static_cast<std::size_t>(m);
    std::vector<double> H(M * M, 0.0), v(M), w(M);
    double fac = 1.0;
    for (std::int64_t j = 1; j <= m; ++j) {
        v[static_cast<std::size_t>(j - 1)] = 1.0 - std::pow(h, static_cast<double>(j));
        w[static_cast<std::size_t>(j - 1)] = fac;
        fac /= static_cast<double>(j);
        v[static_cast<std::size_t>(j - 1)] *= fac;
    }
    const double tt = std::pow(std::max(2 * h - 1.0, 0.0), static_cast<double>(m)) - 2 * std::pow(h, static_cast<double>(m));
    v[M - 1] = (1.0 + tt) * fac;
    for (std::size_t i = 1; i < M; ++i)
        for (std::size_t r = i - 1; r < M; ++r) H[r * M + i] = w[r - (i - 1)];
    for (std::size_t r = 0; r < M; ++r) H[r * M] = v[r];
    for (std::size_t c = 0; c < M; ++c) H[(M - 1) * M + c] = v[M - 1 - c];

    auto matmul = [M](const std::vector<double>& a, const std::vector<double>& b, std::vector<double>& out) {
        std::fill(out.begin(), out.end(), 0.0);
        for (std::size_t i = 0; i < M; ++i) {
            double* o = &out[i * M];
            for (std::size_t l = 0; l < M; ++l) {
                const double s = a[i * M + l];
                if (s == 0.0) continue;
                const double* br = &b[l * M];
                for (std::size_t j = 0; j < M; ++j) o[j] += s * br[j];
            }
        }
    };
    std::vector<double> P(M * M, 0.0), tmp(M * M);
    for (std::size_t i = 0; i < M; ++i) P[i * M + i] = 1.0;
    std::int64_t nn = n, expnt = 0, hexpnt = 0;
    const std::size_t kk = static_cast<std::size_t>(k - 1) * M + static_cast<std::size_t>(k - 1);
    while (nn > 0) {
        if (nn % 2) {
            matmul(P, H, tmp);
            P.swap(tmp);
            expnt += hexpnt;
        }
        matmul(H, H, tmp);
        H.swap(tmp);
        hexpnt *= 2;
        if (std::fabs(H[kk]) > EP128) {
            for (double& e : H) e = static_cast<double>(e / EP128);
            hexpnt += E128;
        }
        nn /= 2;
    }
    ld p = P[kk];
    for (std::int64_t i = 1; i <= n; ++i) {
        p = static_cast<ld>(i) * p / static_cast<ld>(n);
        if (std::fabs(p) < EM128) {
            p *= EP128;
            expnt -= E128;
        }
    }
    if (expnt != 0) p = std::ldexp(p, static_cast<int>(expnt));
    return clip01(static_cast<double>(p));
}

// Pr(D_n <= d) by Pomeranz's recursion (row by row convolutions with Poisson-like weights).
// In double, as SciPy computes it: its rounding then stays close to SciPy's, which matters where
// 1 - cdf leaves few digits.
double pomeranz_cdf(std::int64_t n, double x) {
    using real = double;
    const double t = static_cast<double>(n) * x;
    const auto ll = static_cast<std::int64_t>(std::floor(t));
    const double f = 1.0 * (t - static_cast<double>(ll));
    const double g = std::min(f, 1.0 - f);
    const std::int64_t ceilf = f > 0 ? 1 : 0, roundf = f > 0.5 ? 1 : 0;
    const std::int64_t npwrs = 2 * (ll + 1);
    const auto NP = static_cast<std::size_t>(npwrs);
    std::vector<real> gpower(NP), twogpower(NP), onem2gpower(NP);
    gpower[0] = twogpower[0] = onem2gpower[0] = 1.0;
    const real g_over_n = static_cast<real>(g) / n, two_g_over_n = 2 * static_cast<real>(g) / n,
             one_minus_two_g_over_n = (1 - 2 * static_cast<real>(g)) / n;
    for (std::size_t m = 1; m < NP; ++m) {
        gpower[m] = gpower[m - 1] * g_over_n / static_cast<real>(m);
        twogpower[m] = twogpower[m - 1] * two_g_over_n / static_cast<real>(m);
        onem2gpower[m] = onem2gpower[m - 1] * one_minus_two_g_over_n / static_cast<real>(m);
    }
    auto j1j2 = [&](std::int64_t i) {
        std::int64_t j1, j2;
        if (i == 0) {
            j1 = -ll - ceilf - 1;
            j2 = ll + ceilf - 1;
        } else {
            const std::int64_t ip1div2 = (i + 1) / 2, ip1mod2 = (i + 1) % 2;
            if (ip1mod2 == 0) {
                if (ip1div2 == n + 1) {
                    j1 = n - ll - ceilf - 1;
                    j2 = n + ll + ceilf - 1;
                } else {
                    j1 = ip1div2 - 1 - ll - roundf - 1;
                    j2 = ip1div2 + ll - 1 + ceilf - 1;
                }
            } else {
                j1 = ip1div2 - 1 - ll - 1;
                j2 = ip1div2 + ll + roundf - 1;
            }
        }
        return std::pair<std::int64_t, std::int64_t>(std::max(j1 + 2, std::int64_t{0}), std::min(j2, n));
    };
    std::vector<real> V0(NP, 0.0), V1(NP, 0.0);
    V1[0] = 1;
    std::int64_t V0s = 0, V1s = 0, expnt = 0;
    auto [j1, j2] = j1j2(0);
    for (std::int64_t i = 1; i < 2 * n + 2; ++i) {
        const std::int64_t k1 = j1;
        V0.swap(V1);
        std::swap(V0s, V1s);
        std::fill(V1.begin(), V1.end(), 0.0L);
        std::tie(j1, j2) = j1j2(i);
        const std::vector<real>& pwrs = (i == 1 || i == 2 * n + 1) ? gpower : ((i % 2) ? twogpower : onem2gpower);
        const std::int64_t ln2 = j2 - k1 + 1;
        if (ln2 > 0) {
            // entries conv_start .. conv_start + conv_len - 1 of the full convolution of
            // V0[k1 - V0s : k1 - V0s + ln2] with pwrs[:ln2]
            const std::int64_t conv_start = j1 - k1, conv_len = j2 - j1 + 1;
            const std::int64_t base = k1 - V0s;
            real mx = 0.0;
            for (std::int64_t c = 0; c < conv_len; ++c) {
                const std::int64_t o = conv_start + c;
                real s = 0.0;
                for (std::int64_t a = std::max<std::int64_t>(0, o - (ln2 - 1)); a <= std::min(o, ln2 - 1); ++a) {
                    const std::int64_t idx = base + a;
                    if (idx < 0 || idx >= npwrs || o - a >= npwrs) continue;  // beyond either array
                    s += V0[static_cast<std::size_t>(idx)] * pwrs[static_cast<std::size_t>(o - a)];
                }
                V1[static_cast<std::size_t>(c)] = s;
                mx = std::max(mx, s);
            }
            if (0 < mx && mx < EM128) {
                for (auto& e : V1) e = static_cast<real>(e * EP128);
                expnt -= E128;
            }
            V1s = V0s + j1 - k1;
        }
    }
    // n! times the last entry; like SciPy, in double until a first rescaling, then extended
    double dans = V1[static_cast<std::size_t>(n - V1s)];
    ld ans = 0.0L;
    bool wide = false;
    for (std::int64_t m = 1; m <= n; ++m) {
        if (!wide && std::fabs(dans) > EP128) {
            wide = true;
            ans = dans;
        }
        if (wide) {
            if (std::fabs(ans) > EP128) {
                ans *= EM128;
                expnt += E128;
            }
            ans *= m;
        } else {
            dans *= static_cast<double>(m);
        }
    }
    if (!wide) ans = dans;
    if (expnt != 0) ans = std::ldexp(ans, static_cast<int>(expnt));
    return clip01(static_cast<double>(ans));
}

// Pr(D_n <= x) by the Pelz-Good series.
double pelz_good_cdf(std::int64_t n, double x) {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    const double PI = 3.14159265358979323846;
    const double PI2 = PI * PI, PI4 = PI2 * PI2, PI6 = PI4 * PI2;
    const double SQRT2PI = std::sqrt(2 * PI), SQRT3 = std::sqrt(3.0);
    const double z = std::sqrt(static_cast<double>(n)) * x;
    const double z2 = z * z, z3 = z2 * z, z4 = z2 * z2, z6 = z4 * z2;
    const double qlog = -PI2 / 8 / z2;
    if (qlog < -708) return 0.0;
    double q = std::exp(qlog);
    const double k1a = -z2, k1b = PI2 / 4;
    const double k2a = 6 * z6 + 2 * z4, k2b = (2 * z4 - 5 * z2) * PI2 / 4, k2c = PI4 * (1 - 2 * z2) / 16;
    const double k3d = PI6 * (5 - 30 * z2) / 64, k3c = PI4 * (-60 * z2 + 212 * z4) / 16,
                 k3b = PI2 * (135 * z4 - 96 * z6) / 4, k3a = -30 * z6 - 90 * std::pow(z, 8);
    double K[4] = {0, 0, 0, 0};
    const auto maxk = static_cast<std::int64_t>(std::ceil(16 * z / PI));
    for (std::int64_t k = maxk; k > 0; --k) {
        const double m = static_cast<double>(2 * k - 1);
        const double m2 = m * m, m4 = m2 * m2, m6 = m4 * m2;
        const double qpower = std::pow(q, static_cast<double>(8 * k));
        const double coeffs[4] = {1.0, k1a + k1b * m2, k2a + k2b * m2 + k2c * m4, k3a + k3b * m2 + k3c * m4 + k3d * m6};
        for (int i = 0; i < 4; ++i) K[i] = K[i] * qpower + coeffs[i];
    }
    const double den[4] = {z, 6 * z4, 72 * std::pow(z, 7), 6480 * std::pow(z, 10)};
    for (int i = 0; i < 4; ++i) K[i] = K[i] * q * SQRT2PI / den[i];
    q = std::exp(-PI2 / 2 / z2);
    const double sqrt3z = SQRT3 * z;
    ld k2extra = 0.0L, k3extra = 0.0L;
    for (std::int64_t k = maxk; k > 0; --k) {
        const double ks2 = static_cast<double>(k * k), kspi = PI * static_cast<double>(k);
        const double qp = std::pow(q, ks2);
        k2extra += static_cast<ld>(ks2) * qp;
        k3extra += static_cast<ld>((sqrt3z + kspi) * (sqrt3z - kspi)) * ks2 * qp;
    }
    K[2] += static_cast<double>(k2extra) * (PI2 * SQRT2PI / (-36 * z3));
    K[3] += static_cast<double>(k3extra) * (PI2 * SQRT2PI / (216 * z6));
    const double nd = static_cast<double>(n);
    for (int i = 0; i < 4; ++i) K[i] /= std::pow(nd, i / 2.0);
    return 0.0 + K[0] + K[1] + K[2] + K[3];
}

// log(n! / n^n) by Stirling's series.
double log_nfactorial_div_n_pow_n(std::int64_t n) {
    static const double coeffs[] = {-2.955065359477124183e-2, 6.4102564102564102564e-3, -1.9175269175269175269e-3,
                                    8.4175084175084175084e-4, -5.952380952380952381e-4, 7.9365079365079365079e-4,
                                    -2.7777777777777777778e-3, 8.3333333333333333333e-2};
    const double nd = static_cast<double>(n), rn = 1.0 / nd, t = rn / nd;
    double p = 0.0;
    for (double c : coeffs) p = p * t + c;
    return std::log(nd) / 2 - nd + std::log(2 * 3.14159265358979323846) / 2 + rn * p;
}

struct Tail {
    double p;
    KsRoute route;
};

// Pr(D_n >= x) for 0 < x < 1, n >= 1 (SciPy's _kolmogn with cdf=False).
Tail kolmogn_sf(std::int64_t n, double x) {
    const double nd = static_cast<double>(n);
    const double t = nd * x;
    if (t <= 1.0) {
        if (t <= 0.5) return {1.0, KsRoute::BelowSupport};
        double prob;
        if (n <= 140) {
            prob = 1.0;
            const double step = 1.0 / nd, base = 2 * t - 1;
            for (std::int64_t i = 1; i <= n; ++i) prob *= static_cast<double>(i) * step * base;
        } else {
            prob = std::exp(log_nfactorial_div_n_pow_n(n) + nd * std::log(2 * t - 1));
        }
        return {clip01(1.0 - prob), KsRoute::RubenGambinoLow};
    }
    if (t >= nd - 1) return {clip01(2 * std::pow(1.0 - x, nd)), KsRoute::RubenGambinoHigh};
    if (x >= 0.5) return {clip01(2 * smirnov(n, x)), KsRoute::SmirnovHalf};
    const double nxsquared = t * x;
    if (n <= 140) {
        if (nxsquared <= 0.754693) return {clip01(1.0 - durbin_cdf(n, x)), KsRoute::Durbin};
        if (nxsquared <= 4) return {clip01(1.0 - pomeranz_cdf(n, x)), KsRoute::Pomeranz};
        return {clip01(2 * smirnov(n, x)), KsRoute::Smirnov};
    }
    if (nxsquared >= 370.0) return {0.0, KsRoute::Zero};
    if (nxsquared >= 2.2) return {clip01(2 * smirnov(n, x)), KsRoute::Smirnov};
    if (n <= 100000 && nd * std::pow(x, 1.5) <= 1.4) return {clip01(1.0 - durbin_cdf(n, x)), KsRoute::Durbin};
    return {clip01(1.0 - pelz_good_cdf(n, x)), KsRoute::PelzGood};
}

// kstwo.sf(d, n), with the route taken.
Tail kstwo_tail(double d, double n) {
    if (std::isnan(d) || std::isnan(n) || !(n >= 1 && n == std::nearbyint(n))) return {NaN, KsRoute::Undefined};
    if (d <= 0.5 / n) return {1.0, KsRoute::BelowSupport};
    if (d >= 1.0) return {0.0, KsRoute::AboveSupport};
    return kolmogn_sf(static_cast<std::int64_t>(n), d);
}

}  // namespace

double kstwo_sf(double d, double n) { return kstwo_tail(d, n).p; }

double ks_statistic_cumulative(const std::int64_t* cum1, std::int64_t n1, const std::int64_t* cum2, std::int64_t n2,
                               int k) {
    // cdf1 - cdf2 at every pooled value; a value of neither sample repeats an earlier difference
    // (or 0.0 before the first), which never moves the extremes the pooled values reach.
    const double d1 = static_cast<double>(n1), d2 = static_cast<double>(n2);
    double lo = 0.0, hi = 0.0;
    for (int i = 0; i < k; ++i) {
        const double diff = static_cast<double>(cum1[i]) / d1 - static_cast<double>(cum2[i]) / d2;
        if (i == 0 || diff < lo) lo = diff;
        if (i == 0 || diff > hi) hi = diff;
    }
    // minS = clip(-min, 0, 1); D = minS if minS > maxS else maxS
    const double min_s = std::min(std::max(-lo, 0.0), 1.0);
    return min_s > hi ? min_s : hi;
}

double ks_2samp_statistic(double d, std::int64_t n1, std::int64_t n2) {
    if (std::max(n1, n2) > KS_MAX_EXACT_N || std::isnan(d)) return d;
    const std::int64_t lcm = (n1 / std::gcd(n1, n2)) * n2;
    return std::nearbyint(d * static_cast<double>(lcm)) * 1.0 / static_cast<double>(lcm);
}

KsResult ks_2samp_pvalue(double d, std::int64_t n1, std::int64_t n2) {
    if (n1 <= 0 || n2 <= 0) throw std::invalid_argument("Data passed to ks_2samp must not be empty");
    KsResult r;
    r.statistic = d;
    if (std::isnan(d)) {
        r.pvalue = NaN;
        r.route = KsRoute::Undefined;
        return r;
    }
    if (std::max(n1, n2) <= KS_MAX_EXACT_N) {
        const std::int64_t g = std::gcd(n1, n2);
        const std::int64_t lcm = (n1 / g) * n2;
        const auto h = static_cast<std::int64_t>(std::nearbyint(d * static_cast<double>(lcm)));
        d = static_cast<double>(h) * 1.0 / static_cast<double>(lcm);
        r.statistic = d;
        if (h == 0) {
            r.pvalue = 1.0;
            r.route = KsRoute::ExactZero;
            return r;
        }
        const double prob = n1 == n2 ? prob_outside_square(n1, h) : outer_prob_inside(n1, n2, g, h, nullptr);
        if (0 <= prob && prob <= 1) {
            r.pvalue = prob;
            r.route = n1 == n2 ? KsRoute::ExactSquare : KsRoute::ExactInside;
            return r;
        }
        // not a probability: the asymptotic value, with the rounded statistic
    }
    const double m = static_cast<double>(std::max(n1, n2)), n = static_cast<double>(std::min(n1, n2));
    const double en = m * n / (m + n);
    const Tail t = kstwo_tail(d, std::nearbyint(en));
    r.pvalue = clip01(t.p);
    r.route = t.route;
    return r;
}

bool ks_2samp_pvalue_exceeds(double d, std::int64_t n1, std::int64_t n2, double threshold, KsWorkspace* work) {
    if (n1 <= 0 || n2 <= 0) throw std::invalid_argument("Data passed to ks_2samp must not be empty");
    if (n1 != n2 && std::max(n1, n2) <= KS_MAX_EXACT_N && !std::isnan(d) && !std::isnan(threshold)) {
        const std::int64_t g = std::gcd(n1, n2);
        const std::int64_t lcm = (n1 / g) * n2;
        const auto h = static_cast<std::int64_t>(std::nearbyint(d * static_cast<double>(lcm)));
        if (h != 0) {
            bool flushed = false;
            const double p = outer_prob_inside_flushed(n1, n2, g, h, work, flushed);
            // the exact route keeps the value (it lies in [0, 1])
            if (!flushed && 0 <= p && p <= 1) return p > threshold;
            const double margin = 1e-14 * static_cast<double>(n1 + n2 + 1);
            if (p - margin > threshold) return true;
            if (p + margin <= threshold) return false;
        }
    }
    if (std::max(n1, n2) > KS_MAX_EXACT_N && !std::isnan(d) && threshold > 0) {
        // Where the asymptotic route takes twice Smirnov's one-sided tail, that tail is at most
        // exp(-2 n d^2) (Massart's bound, which holds for n d^2 >= ln(2) / 2, as it does on
        // every such route): a bound clearly below the threshold decides without the sum.
        const double m = static_cast<double>(std::max(n1, n2)), k = static_cast<double>(std::min(n1, n2));
        const double n = std::nearbyint(m * k / (m + k)), t = n * d, nx2 = t * d;
        const bool smirnov_route = d > 0.5 / n && d < 1.0 && t > 1.0 && t < n - 1 &&
                                   (d >= 0.5 || (n <= 140 ? nx2 > 4 : (nx2 >= 2.2 && nx2 < 370.0)));
        if (smirnov_route && 2 * std::exp(-2 * nx2) * (1 + 1e-9) < threshold) return false;
    }
    return ks_2samp_pvalue(d, n1, n2).pvalue > threshold;
}

KsResult ks_2samp_counts(const std::int64_t* counts1, const std::int64_t* counts2, int k) {
    std::vector<std::int64_t> c1(static_cast<std::size_t>(std::max(k, 0))), c2(c1.size());
    std::int64_t s1 = 0, s2 = 0;
    for (int i = 0; i < k; ++i) {
        c1[static_cast<std::size_t>(i)] = s1 += counts1[i];
        c2[static_cast<std::size_t>(i)] = s2 += counts2[i];
    }
    if (s1 <= 0 || s2 <= 0) throw std::invalid_argument("Data passed to ks_2samp must not be empty");
    return ks_2samp_pvalue(ks_statistic_cumulative(c1.data(), s1, c2.data(), s2, k), s1, s2);
}

KsResult ks_2samp(const double* a, std::int64_t n1, const double* b, std::int64_t n2) {
    if (n1 <= 0 || n2 <= 0) throw std::invalid_argument("Data passed to ks_2samp must not be empty");
    std::vector<double> x(a, a + n1), y(b, b + n2);
    for (double v : x)
        if (std::isnan(v)) return {NaN, NaN, KsRoute::Undefined};
    for (double v : y)
        if (std::isnan(v)) return {NaN, NaN, KsRoute::Undefined};
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    // cumulative counts at every distinct pooled value (searchsorted, side 'right')
    std::vector<std::int64_t> c1, c2;
    c1.reserve(x.size() + y.size());
    c2.reserve(x.size() + y.size());
    std::size_t i = 0, j = 0;
    while (i < x.size() || j < y.size()) {
        const double v = j >= y.size() || (i < x.size() && x[i] <= y[j]) ? x[i] : y[j];
        while (i < x.size() && x[i] <= v) ++i;
        while (j < y.size() && y[j] <= v) ++j;
        c1.push_back(static_cast<std::int64_t>(i));
        c2.push_back(static_cast<std::int64_t>(j));
    }
    const double d = ks_statistic_cumulative(c1.data(), n1, c2.data(), n2, static_cast<int>(c1.size()));
    return ks_2samp_pvalue(d, n1, n2);
}

}  // namespace qv::core::stats
