#include "core/stats/ks2samp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace ks = qv::core::stats;

namespace {

struct CountsCase {
    const char* route;
    std::vector<std::int64_t> counts1, counts2;
    double statistic, pvalue;
};
struct SfCase {
    const char* route;
    double d, n, sf;
};
struct SmirnovCase {
    std::int64_t n;
    double d, sf;
};

#include "ks2samp_table.inc"

const std::map<std::string, ks::KsRoute> ROUTES = {
    {"ExactZero", ks::KsRoute::ExactZero},
    {"ExactSquare", ks::KsRoute::ExactSquare},
    {"ExactInside", ks::KsRoute::ExactInside},
    {"BelowSupport", ks::KsRoute::BelowSupport},
    {"AboveSupport", ks::KsRoute::AboveSupport},
    {"RubenGambinoLow", ks::KsRoute::RubenGambinoLow},
    {"RubenGambinoHigh", ks::KsRoute::RubenGambinoHigh},
    {"SmirnovHalf", ks::KsRoute::SmirnovHalf},
    {"Durbin", ks::KsRoute::Durbin},
    {"Pomeranz", ks::KsRoute::Pomeranz},
    {"Smirnov", ks::KsRoute::Smirnov},
    {"Zero", ks::KsRoute::Zero},
    {"PelzGood", ks::KsRoute::PelzGood},
};

// SciPy's value to 1e-12 relative; below the smallest normal double values carry fewer digits.
void expect_close(double got, double want, const std::string& what, double rel = 1e-12) {
    if (got == want) return;
    EXPECT_NEAR(got, want, std::max(std::fabs(want) * rel, 1e-320)) << what;
}

}  // namespace

TEST(Ks2Samp, CountsAgreeWithScipyOnEveryRoute) {
    std::map<std::string, int> seen;
    for (const CountsCase& c : COUNTS_CASES) {
        const std::string what = std::string(c.route) + " n1=" + std::to_string(c.counts1.size());
        ks::KsResult r = ks::ks_2samp_counts(c.counts1.data(), c.counts2.data(), static_cast<int>(c.counts1.size()));
        EXPECT_EQ(r.statistic, c.statistic) << what;
        ++seen[c.route];
        if (std::string(c.route) == "fallback") {
            // an exact probability just above 1 falls back to the asymptotic route
            EXPECT_FALSE(r.exact());
            EXPECT_EQ(r.pvalue, c.pvalue);
            continue;
        }
        EXPECT_EQ(r.route, ROUTES.at(c.route)) << what;
        if (r.exact() || r.route == ks::KsRoute::BelowSupport || r.route == ks::KsRoute::RubenGambinoLow ||
            r.route == ks::KsRoute::RubenGambinoHigh || r.route == ks::KsRoute::Zero)
            EXPECT_EQ(r.pvalue, c.pvalue) << what;  // the same arithmetic as SciPy's
        else
            expect_close(r.pvalue, c.pvalue, what, r.route == ks::KsRoute::Pomeranz && c.pvalue < 1e-3 ? 5e-12 : 1e-12);
    }
    for (const char* route : {"ExactZero", "ExactSquare", "ExactInside", "fallback", "BelowSupport", "RubenGambinoLow",
                              "RubenGambinoHigh", "SmirnovHalf", "Durbin", "Pomeranz", "Smirnov", "PelzGood"})
        EXPECT_GT(seen[route], 0) << route;
}

TEST(Ks2Samp, KstwoSfAgreesWithScipyOnEveryRoute) {
    for (const SfCase& c : SF_CASES) expect_close(ks::kstwo_sf(c.d, c.n), c.sf, std::string(c.route) + " d=" + std::to_string(c.d));
    EXPECT_TRUE(std::isnan(ks::kstwo_sf(0.3, 0.0)));  // n below 1
    EXPECT_TRUE(std::isnan(ks::kstwo_sf(0.3, 2.5)));  // n not whole
    EXPECT_TRUE(std::isnan(ks::kstwo_sf(std::nan(""), 20.0)));
}

TEST(Ks2Samp, SmirnovAgreesWithScipy) {
    for (const SmirnovCase& c : SMIRNOV_CASES)
        expect_close(ks::smirnov(c.n, c.d), c.sf, "n=" + std::to_string(c.n) + " d=" + std::to_string(c.d));
    EXPECT_EQ(ks::smirnov(7, 0.0), 1.0);
    EXPECT_EQ(ks::smirnov(7, 1.0), 0.0);
    EXPECT_TRUE(std::isnan(ks::smirnov(7, 1.5)));
    EXPECT_TRUE(std::isnan(ks::smirnov(0, 0.5)));
}

TEST(Ks2Samp, SamplesOfDoublesWithTiesAndNaN) {
    // {1, 2, 2, 3} against {2, 2, 4}: F1 - F2 at 1, 2, 3, 4 is 1/4, 3/4 - 2/3, 1 - 2/3, 0
    const double a[] = {3.0, 2.0, 1.0, 2.0}, b[] = {2.0, 4.0, 2.0};
    ks::KsResult r = ks::ks_2samp(a, 4, b, 3);
    // exact route: 1/3 rounded to a multiple of 1/12
    EXPECT_EQ(r.statistic, 4.0 / 12.0);
    EXPECT_TRUE(r.exact());
    // the same samples as counts over the values 1, 2, 3, 4
    const std::int64_t c1[] = {1, 2, 1, 0}, c2[] = {0, 2, 0, 1};
    ks::KsResult rc = ks::ks_2samp_counts(c1, c2, 4);
    EXPECT_EQ(rc.statistic, r.statistic);
    EXPECT_EQ(rc.pvalue, r.pvalue);
    // identical samples: D = 0, p = 1
    r = ks::ks_2samp(a, 4, a, 4);
    EXPECT_EQ(r.statistic, 0.0);
    EXPECT_EQ(r.pvalue, 1.0);
    // a NaN propagates
    const double n[] = {1.0, std::nan("")};
    r = ks::ks_2samp(n, 2, b, 3);
    EXPECT_TRUE(std::isnan(r.statistic) && std::isnan(r.pvalue));
    EXPECT_EQ(r.route, ks::KsRoute::Undefined);
    // an empty sample is refused
    EXPECT_THROW(ks::ks_2samp(a, 0, b, 3), std::invalid_argument);
    const std::int64_t zero[] = {0, 0};
    EXPECT_THROW(ks::ks_2samp_counts(zero, c2, 2), std::invalid_argument);
}

TEST(Ks2Samp, StatisticFromCumulativeCounts) {
    // D = clip(-min(F1 - F2), 0, 1) when it beats max(F1 - F2)
    const std::int64_t lo[] = {0, 1, 2}, hi[] = {2, 2, 2};
    EXPECT_EQ(ks::ks_statistic_cumulative(lo, 2, hi, 2, 3), 1.0);
    EXPECT_EQ(ks::ks_statistic_cumulative(hi, 2, lo, 2, 3), 1.0);
    const std::int64_t a[] = {1, 3}, b[] = {2, 4};
    EXPECT_EQ(ks::ks_statistic_cumulative(a, 3, b, 4, 2), -(1.0 / 3.0 - 2.0 / 4.0));
    // the p-value of a statistic: exact below 10000 rows, rounded to a multiple of 1/lcm
    ks::KsResult r = ks::ks_2samp_pvalue(0.3333333333333333, 3, 7);
    EXPECT_EQ(r.statistic, 7.0 / 21.0);
    EXPECT_EQ(r.route, ks::KsRoute::ExactInside);
    r = ks::ks_2samp_pvalue(0.01, 20000, 30000);
    EXPECT_EQ(r.statistic, 0.01);
    EXPECT_FALSE(r.exact());
}

TEST(Ks2Samp, ExceedsDecidesAsTheExactPValueDoes) {
    // sizes and statistics on every kind of route, among them exact ones whose path table
    // underflows (p-values far below the smallest normal double, and moderate ones from long
    // tables), against thresholds far from and right at the p-value
    struct Case {
        std::int64_t n1, n2;
        double d;
    };
    const Case cases[] = {
        {7360, 2180, 0.51607997606701228}, {3020, 320, 0.19474337748344372}, {2960, 2830, 0.012916626874224069},
        {2500, 900, 0.16}, {4000, 1500, 0.3}, {9990, 9980, 0.02}, {130, 110, 0.076923076923076927},
        {700, 700, 0.1}, {20000, 3000, 0.03}, {325610, 130, 0.7}, {50000, 40000, 0.004}, {12, 7, 0.0},
        {300000, 20000, 0.012}, {200000, 30000, 0.02}, {320000, 150, 0.16}, {15000, 60, 0.45},
    };
    for (const Case& c : cases) {
        const double p = ks::ks_2samp_pvalue(c.d, c.n1, c.n2).pvalue;
        const double thresholds[] = {0.05, 0.01, 0.0, 1e-300, p, std::nextafter(p, 0.0), std::nextafter(p, 1.0),
                                     p * (1 + 1e-12), p * (1 - 1e-12)};
        for (double t : thresholds)
            EXPECT_EQ(ks::ks_2samp_pvalue_exceeds(c.d, c.n1, c.n2, t), p > t)
                << c.n1 << " " << c.n2 << " d=" << c.d << " p=" << p << " threshold=" << t;
        EXPECT_EQ(ks::ks_2samp_pvalue_exceeds(c.d, c.n2, c.n1, 0.05), p > 0.05);
    }
    EXPECT_FALSE(ks::ks_2samp_pvalue_exceeds(0.3, 100, 80, std::nan("")));
    EXPECT_THROW(ks::ks_2samp_pvalue_exceeds(0.3, 0, 80, 0.05), std::invalid_argument);
}
