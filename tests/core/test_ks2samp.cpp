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
