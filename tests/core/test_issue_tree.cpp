/*
 * Tests the numerics of the issue tree: NumPy-compatible linear quantiles and median on sorted
 * data, quantile levels and the cuts derived from them, a guarded Pearson correlation, per-block
 * moments merged into the left and right sides of each cut, block assignment, skew shares, and a
 * stable sort that carries positions. A local two-pass pearson serves as the reference for the
 * library's correlations. The moment test calls assign_blocks, block_moments and cut_sides in that
 * order and checks each side of each cut against a correlation computed directly over the rows on
 * that side.
 */
#include "core/issue_tree.h"
#include "core/quantile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>

using namespace qv::core;

namespace {

// Straightforward two-pass Pearson coefficient over a whole sample.
double pearson(const std::vector<double>& x, const std::vector<double>& y) {
    const double n = static_cast<double>(x.size());
    const double mx = std::accumulate(x.begin(), x.end(), 0.0) / n;
    const double my = std::accumulate(y.begin(), y.end(), 0.0) / n;
    // The means are taken first and the sums are centred on them, so a large common offset does
    // not cancel away as it would in a one-pass formula.
    double sxx = 0, syy = 0, sxy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sxx += (x[i] - mx) * (x[i] - mx);
        syy += (y[i] - my) * (y[i] - my);
        sxy += (x[i] - mx) * (y[i] - my);
    }
    return sxy / std::sqrt(sxx * syy);
}

}  // namespace

TEST(Quantile, LinearInterpolationMatchesNumpy) {
    // Values from np.quantile / np.median on the same inputs.
    const std::vector<double> a{1, 2, 10};
    EXPECT_EQ(quantile_linear_sorted(a.data(), 3, 0.5), 2.0);
    // Sorted 1, 2, 10: the position 2 * 0.25 = 0.5 falls halfway between 1 and 2.
    EXPECT_EQ(quantile_linear_sorted(a.data(), 3, 0.25), 1.5);
    EXPECT_EQ(quantile_linear_sorted(a.data(), 3, 1.0), 10.0);
    EXPECT_EQ(quantile_linear_sorted(a.data(), 3, 0.0), 1.0);
    const std::vector<double> b{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // 0.6000000000000001 is the third level of quantile_levels(0.2); 9 times it interpolates to a
    // result that must be exactly 5.4.
    EXPECT_EQ(quantile_linear_sorted(b.data(), 10, 0.6000000000000001), 5.4);  // np.quantile gives 5.4
    // For an even count the median averages the two middle values, 4 and 5.
    EXPECT_EQ(median_sorted(b.data(), 10), 4.5);
    EXPECT_EQ(median_sorted(a.data(), 3), 2.0);
    const std::vector<double> one{7};
    EXPECT_EQ(quantile_linear_sorted(one.data(), 1, 0.3), 7.0);
}

TEST(Quantile, LevelsAndCuts) {
    // The levels are multiples of the step below 1, and 3 * 0.2 comes out as 0.6000000000000001 in
    // doubles.
    EXPECT_EQ(quantile_levels(0.2), (std::vector<double>{0.2, 0.4, 0.6000000000000001, 0.8}));
    EXPECT_EQ(quantile_levels(0.01).size(), 99u);
    EXPECT_TRUE(quantile_levels(2.0 / 3.0).empty());
    EXPECT_EQ(quantile_levels(0.5), (std::vector<double>{0.5}));

    const std::vector<double> v{1, 1, 2, 2};
    // 1, 1, 2, 2 has its median at 1.5, the only cut.
    EXPECT_EQ(issue_tree_cuts(v.data(), 4, quantile_levels(0.5)), (std::vector<double>{1.5}));
    const std::vector<double> w{1, 2, 10};
    // Even with no levels, 1, 2, 10 yields one cut, its median 2.0.
    EXPECT_EQ(issue_tree_cuts(w.data(), 3, quantile_levels(2.0 / 3.0)), (std::vector<double>{2.0}));
    const std::vector<double> ties{3, 3, 3, 3, 3, 4};
    // The positions 5q for q = 0.2 to 0.8 are 1 to 4, all on a 3, so the four equal cuts collapse
    // into one.
    EXPECT_EQ(issue_tree_cuts(ties.data(), 6, quantile_levels(0.2)), (std::vector<double>{3.0}));
    // Zero values give no cuts.
    EXPECT_TRUE(issue_tree_cuts(v.data(), 0, quantile_levels(0.5)).empty());
}

TEST(Moments, CorrelationConventions) {
    const std::vector<double> x{1, 2, 3, 4}, y{2, 4, 5, 9}, c{5, 5, 5, 5};
    EXPECT_NEAR(safe_corrcoef(x.data(), y.data(), nullptr, 4), pearson(x, y), 1e-15);
    // Zero variance in either input gives 0 rather than the NaN of 0/0.
    EXPECT_EQ(safe_corrcoef(c.data(), y.data(), nullptr, 4), 0.0);  // constant x
    EXPECT_EQ(safe_corrcoef(x.data(), c.data(), nullptr, 4), 0.0);  // constant y
    EXPECT_EQ(safe_corrcoef(x.data(), y.data(), nullptr, 1), 0.0);  // one row
    EXPECT_EQ(safe_corrcoef(x.data(), y.data(), nullptr, 0), 0.0);  // no row
    const std::vector<double> xn{1, std::nan(""), 3, 4};
    // A NaN or infinite value anywhere also gives 0.
    EXPECT_EQ(safe_corrcoef(xn.data(), y.data(), nullptr, 4), 0.0);
    const std::vector<double> xi{1, std::numeric_limits<double>::infinity(), 3, 4};
    EXPECT_EQ(safe_corrcoef(xi.data(), y.data(), nullptr, 4), 0.0);
    const std::vector<double> neg{4, 3, 2, 1};
    // An exact anti-correlation must come out as exactly -1.
    EXPECT_EQ(safe_corrcoef(neg.data(), x.data(), nullptr, 4), -1.0);
    const std::vector<std::int64_t> rows{0, 2, 3};
    // rows selects indices 0, 2 and 3, and n counts the selected rows, not the array length.
    EXPECT_NEAR(safe_corrcoef(x.data(), y.data(), rows.data(), 3), pearson({1, 3, 4}, {2, 5, 9}), 1e-15);
}

TEST(Moments, MergedBlocksAgreeWithDirectSides) {
    std::mt19937_64 gen(7);
    // A mean of 1e6 with spread 3 makes naive sum-of-squares formulas lose precision, so the
    // merged moments must stay accurate under a large offset.
    std::normal_distribution<double> nd(1e6, 3.0);  // large offset, small spread
    const std::int64_t n = 5000;
    std::vector<double> split(n), x(n), y(n);
    std::vector<std::int64_t> rows(n);
    std::vector<std::uint8_t> group(n);
    for (std::int64_t i = 0; i < n; ++i) {
        split[i] = static_cast<double>(gen() % 50);
        x[i] = nd(gen);
        y[i] = 0.3 * x[i] + nd(gen);
        rows[i] = i;
        // Bit 0 marks membership in group 0 and bit 1 in group 1, so values 1 to 3 mean group 0,
        // group 1 or both.
        group[i] = static_cast<std::uint8_t>(1 + gen() % 3);  // 1, 2 or both
    }
    // Split values are integers, so no row lies between the cuts 10.0 and 10.5, which leaves that
    // block empty.
    const std::vector<double> cuts{3.0, 10.0, 10.5, 30.0, 48.0};
    std::vector<std::int32_t> blk(n);
    assign_blocks(split.data(), n, cuts, blk.data());
    auto bm = block_moments(static_cast<std::int32_t>(cuts.size() + 1), blk.data(), group.data(), 2, {x.data()},
                            y.data(), rows.data(), n);
    std::vector<Moments> left, right;
    // The left and right results are indexed by cut * 2 + group.
    cut_sides(bm, static_cast<std::int32_t>(cuts.size() + 1), 2, 1, left, right);
    for (size_t k = 0; k < cuts.size(); ++k) {
        for (int g = 0; g < 2; ++g) {
            std::vector<std::int64_t> l, r;
            for (std::int64_t i = 0; i < n; ++i) {
                if (!((group[i] >> g) & 1)) continue;
                (split[i] <= cuts[k] ? l : r).push_back(i);
            }
            // Each side's merged correlation must agree with a direct computation over that side's
            // rows to within 1e-13.
            EXPECT_NEAR(signed_corr(left[k * 2 + g]), safe_corrcoef(x.data(), y.data(), l.data(), l.size()), 1e-13);
            EXPECT_NEAR(signed_corr(right[k * 2 + g]), safe_corrcoef(x.data(), y.data(), r.data(), r.size()), 1e-13);
            EXPECT_EQ(left[k * 2 + g].n, static_cast<std::int64_t>(l.size()));
        }
    }
}

TEST(Blocks, AssignmentPutsTiesLeftAndNanNowhere) {
    const std::vector<double> v{1.0, 2.0, 2.5, std::nan(""), 9.0};
    const std::vector<double> cuts{2.0, 2.5};
    std::vector<std::int32_t> b(v.size());
    assign_blocks(v.data(), static_cast<std::int64_t>(v.size()), cuts, b.data());
    // A block id counts the cuts strictly below the value: 2.0 equals the first cut and stays in
    // block 0, 2.5 equals the second and goes to block 1, 9.0 passes both, and NaN gets -1.
    EXPECT_EQ(b, (std::vector<std::int32_t>{0, 0, 1, -1, 2}));
}

TEST(Skew, SharesAndEmptyGroups) {
    SkewCounts c;
    // Three of the four unprivileged rows carry 1, and there are no privileged rows, giving 0.75.
    for (int i = 0; i < 3; ++i) add_skew_row(c, 2, 1);
    add_skew_row(c, 2, 0);
    EXPECT_EQ(skew_of(c), 0.75);  // no privileged rows
    add_skew_row(c, 1, 1);
    // One privileged row carrying 1 gives |3/4 - 1| = 0.25.
    EXPECT_EQ(skew_of(c), 0.25);
    EXPECT_EQ(skew_of(SkewCounts{}), 0.0);
    SkewCounts both;
    add_skew_row(both, 3, 1);  // privileged and unprivileged values equal
    // A row in both groups adds equally to both shares, so they cancel.
    EXPECT_EQ(skew_of(both), 0.0);
}

TEST(Sort, ValuesWithPositionsIsStableAndOrdered) {
    for (std::size_t n : {std::size_t{9}, std::size_t{5000}}) {
        std::mt19937_64 gen(n);
        std::vector<double> v(n);
        std::vector<std::int32_t> p(n);
        // The pool includes both signed zeros, both infinities and extreme magnitudes, and each
        // position is unique, so the stability of the sort shows in p.
        const double pool[] = {-3.5, -0.0, 0.0, 2.0, 2.0, 1e300, -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::infinity(), 7.25, -1e-300};
        for (std::size_t i = 0; i < n; ++i) {
            v[i] = pool[gen() % 10];
            p[i] = static_cast<std::int32_t>(3 * i);
        }
        std::vector<std::pair<double, std::int32_t>> expected;
        // The reference turns -0.0 into 0.0 so the two zeros tie; ties then order by position,
        // which rises with input order, the same result a stable sort gives.
        for (std::size_t i = 0; i < n; ++i) expected.emplace_back(v[i] == 0.0 ? 0.0 : v[i], p[i]);
        std::sort(expected.begin(), expected.end());
        // Sorts v ascending and permutes p in step with it.
        sort_with_positions(v, p);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(v[i], expected[i].first) << "n=" << n << " i=" << i;
            EXPECT_EQ(p[i], expected[i].second) << "n=" << n << " i=" << i;
        }
    }
}
