/*
 * Tests the building blocks of the EDA tree: a two-sample Kolmogorov-Smirnov statistic computed
 * from per-bin count histograms and its use as a split score, quantile steps, points and
 * interpolation, candidate cuts for continuous and categorical columns, stable partitioning of
 * row-index arrays, and a POSIX-style shell word splitter. Row sets are int64 index arrays into
 * full-table columns, and NaN marks a missing continuous value. The candidate routines fill output
 * structs owned by the caller and reuse scratch buffers across calls. An optional Presorted input
 * carries a global value order together with a mark vector and a stamp counter that the call
 * updates.
 */
#include "core/eda_tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace ce = qv::core::eda;

TEST(EdaKs, StatisticFromHistograms) {
    // population {0,0,1,1}, sample {1,1}: cdf difference 0.5 at the value 0
    int64_t pop[] = {2, 2}, side[] = {0, 2};
    // The arguments are the population histogram and its total, the sample histogram and its
    // total, and the bin count. After bin 0 the cumulative shares are 2/4 and 0/2, a gap of 0.5.
    ce::KsResult r = ce::ks_from_counts(pop, 4, side, 2, 2);
    EXPECT_EQ(r.d, 0.5);
    EXPECT_TRUE(r.exact);
    // identical distributions
    r = ce::ks_from_counts(pop, 4, pop, 4, 2);
    EXPECT_EQ(r.d, 0.0);
    // a sample below the population: the negative side of the difference wins
    int64_t low[] = {3, 0, 0}, pop3[] = {1, 1, 1};
    r = ce::ks_from_counts(pop3, 3, low, 3, 3);
    // After bin 0 the population cdf is 1/3 and the sample cdf is 1, so the largest gap is 2/3.
    EXPECT_DOUBLE_EQ(r.d, 2.0 / 3.0);
}

TEST(EdaKs, ExactMethodRoundsToMultiplesOfOneOverLcm) {
    // n1 = 3, n2 = 7: d is rounded to h / 21
    int64_t pop[] = {1, 1, 1}, side[] = {3, 2, 2};
    ce::KsResult r = ce::ks_from_counts(pop, 3, side, 7, 3);
    // Population cdfs are 1/3 and 2/3, sample cdfs 3/7 and 5/7; the gaps are 2/21 and 1/21, and
    // the larger one is the raw statistic.
    double raw = std::max(3.0 / 7.0 - 1.0 / 3.0, 5.0 / 7.0 - 2.0 / 3.0);
    EXPECT_EQ(r.d_raw, raw);
    // The exact method snaps the raw value to the nearest multiple of 1/21, where 21 is the lcm of
    // the sizes 3 and 7.
    EXPECT_EQ(r.d, std::nearbyint(raw * 21.0) / 21.0);
    // above 10000 rows the asymptotic method keeps the raw value
    int64_t big[] = {6000, 6001}, s2[] = {1, 2};
    // 12001 population rows are over the 10000 limit, so the asymptotic method runs, exact is
    // false and d equals d_raw.
    r = ce::ks_from_counts(big, 12001, s2, 3, 2);
    EXPECT_FALSE(r.exact);
    EXPECT_EQ(r.d, r.d_raw);
}

TEST(EdaKs, SplitScoreNeedsTwoRowsPerSide) {
    int64_t cum[] = {2, 4}, left[] = {1, 0}, right[] = {1, 2};
    double dl, dr;
    // With only one row on the left side the split scores 0, and both side statistics are reported
    // as NaN.
    EXPECT_EQ(ce::ks_split_score(cum, 4, left, 1, right, 3, 2, &dl, &dr), 0.0);
    EXPECT_TRUE(std::isnan(dl) && std::isnan(dr));
    int64_t l2[] = {2, 0}, r2[] = {0, 2};
    // With two rows on each side: the left side holds both bin-0 rows, so its cdf after bin 0 is 1
    // against the parent's 2/4, giving dl = 0.5; the score is the larger of the two sides.
    double s = ce::ks_split_score(cum, 4, l2, 2, r2, 2, 2, &dl, &dr);
    EXPECT_EQ(s, std::max(dl, dr));
    EXPECT_EQ(dl, 0.5);
}

TEST(EdaQuantile, StepAndPoints) {
    struct Case {
        double min_samples;
        int64_t n;
        size_t points;
    } cases[] = {{1, 100, 99}, {2, 200, 99}, {2, 150, 74}, {1, 99, 97}, {1, 50, 49}, {2, 10, 4}, {2, 4, 1}, {2, 3, 0},
                 {0, 10, 99}, {-3, 10, 99}};
    // Each case gives min_samples, the node size and the expected number of points. A min_samples
    // of zero or below gives the same 99 points as 1 of 100 rows, and 2 of 3 rows gives none.
    for (auto& c : cases) {
        double step = ce::quantile_step(c.min_samples, c.n);
        EXPECT_EQ(ce::quantile_points(step).size(), c.points) << c.min_samples << " " << c.n;
    }
    auto pts = ce::quantile_points(0.2);
    ASSERT_EQ(pts.size(), 4u);
    // Points are multiples of the step; the third must equal 3 * 0.2 bit for bit.
    EXPECT_EQ(pts[2], 3 * 0.2);
}

TEST(EdaQuantile, LinearInterpolation) {
    std::vector<double> v(10);
    std::iota(v.begin(), v.end(), 1.0);
    // For the values 1 to 10 the position is 9q: q = 0.2 gives 1.8, which is 0.8 of the way from 2
    // to 3, or 2.8.
    const double expect[] = {2.8, 4.6, 6.4, 8.2};
    auto pts = ce::quantile_points(0.2);
    for (size_t i = 0; i < pts.size(); ++i) EXPECT_NEAR(ce::quantile_linear_sorted(v.data(), 10, pts[i]), expect[i], 1e-12);
    EXPECT_EQ(ce::quantile_linear_sorted(v.data(), 10, 1.0), 10.0);
    double one = 7.0;
    // A single value is returned for any level.
    EXPECT_EQ(ce::quantile_linear_sorted(&one, 1, 0.5), 7.0);
}

TEST(EdaCandidates, ContinuousFallsBackToDistinctValues) {
    // 1, 2, 2, 9 with min_samples 2: one quantile point (the median, 2), so all values are cuts
    double col[] = {2, 9, 1, 2};
    int32_t y[] = {0, 1, 0, 1};
    int64_t rows[] = {0, 1, 2, 3};
    std::vector<std::pair<double, int64_t>> scratch;
    ce::ContinuousCandidates out;
    // Cuts are the distinct values 1, 2 and 9; left_n counts the rows at or below each cut (1, 3,
    // 4); cut_row gives a row holding each cut (value 1 is at row 2); left_counts is cut-major
    // with one slot per class, so index 2 * 1 + c is cut 2, class c.
    ce::continuous_candidates(rows, 4, col, y, 2, 2, 4, scratch, out);
    ASSERT_TRUE(out.splittable);
    EXPECT_FALSE(out.from_quantiles);
    EXPECT_EQ(out.cuts, (std::vector<double>{1, 2, 9}));
    EXPECT_EQ(out.left_n, (std::vector<int64_t>{1, 3, 4}));
    EXPECT_EQ(out.cut_row[0], 2);
    EXPECT_EQ(out.left_counts[2 * 1 + 0], 2);  // rows <= 2 with target 0
    EXPECT_EQ(out.left_counts[2 * 1 + 1], 1);
}

TEST(EdaCandidates, ContinuousMissingValuesTakeNoPart) {
    double nan = std::nan("");
    double col[] = {nan, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    int64_t rows[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::vector<std::pair<double, int64_t>> scratch;
    ce::ContinuousCandidates out;
    // With y null and zero classes, only the cuts and the non-missing count matter; the NaN row is
    // left out, leaving 10 values and four quantile cuts.
    ce::continuous_candidates(rows, 11, col, nullptr, 0, 2, 10, scratch, out);
    ASSERT_TRUE(out.splittable);
    EXPECT_TRUE(out.from_quantiles);
    EXPECT_EQ(out.cuts.size(), 4u);
    EXPECT_EQ(out.nonmissing, 10);
    for (double c : out.cuts) EXPECT_FALSE(std::isnan(c));
    // one value and a missing one: still "splittable" (two distinct values), one cut
    double two[] = {nan, 4, 4};
    int64_t r3[] = {0, 1, 2};
    // The same out struct is reused, and each call replaces its earlier contents, as the single
    // cut below shows.
    ce::continuous_candidates(r3, 3, two, nullptr, 0, 2, 3, scratch, out);
    EXPECT_TRUE(out.splittable);
    EXPECT_EQ(out.cuts, std::vector<double>{4});
    double same[] = {4, 4};
    ce::continuous_candidates(r3, 2, same, nullptr, 0, 2, 2, scratch, out);
    // Two equal values and no missing one leave nothing to split.
    EXPECT_FALSE(out.splittable);
}

TEST(EdaCandidates, CategoricalFirstAppearanceInTableOrder) {
    int32_t codes[] = {2, 0, -1, 0, 2, 1};
    int32_t y[] = {0, 1, 1, 0, 1, 1};
    int64_t rows[] = {5, 3, 4, 2, 1};  // a permuted node without row 0
    std::vector<int32_t> slot(4, -1);
    ce::CategoricalCandidates out;
    // slot has four entries for the codes -1 to 2, starts at all -1 and must be left all -1, so
    // one vector can serve every node.
    ce::categorical_candidates(rows, 5, codes, y, 2, slot, out);
    // Categories come in order of their lowest row index, not the node's permuted order: code 0
    // first appears at row 1, -1 at row 2, 2 at row 4 and 1 at row 5.
    EXPECT_EQ(out.codes, (std::vector<int32_t>{0, -1, 2, 1}));
    EXPECT_EQ(out.first_row, (std::vector<int64_t>{1, 2, 4, 5}));
    EXPECT_EQ(out.size, (std::vector<int64_t>{2, 1, 1, 1}));
    EXPECT_EQ(out.counts[0], 1);  // code 0: targets 1 and 0
    EXPECT_EQ(out.counts[1], 1);
    EXPECT_EQ(out.node_counts, (std::vector<int64_t>{1, 4}));
    for (int32_t s : slot) EXPECT_EQ(s, -1);
}

TEST(EdaPartition, StableThreeWay) {
    double nan = std::nan("");
    double col[] = {5, nan, 1, 7, 3, nan, 9};
    int64_t rows[] = {0, 1, 2, 3, 4, 5, 6};
    std::vector<int64_t> scratch;
    // Rows at or below 4.0 come first (2, 4), then rows above it (0, 3, 6), then NaN rows (1, 5),
    // each group keeping its input order.
    ce::Partition3 p = ce::partition_cut(rows, 7, col, 4.0, scratch);
    EXPECT_EQ(p.first, 2);
    EXPECT_EQ(p.second, 3);
    EXPECT_EQ(p.rest, 2);
    EXPECT_EQ(std::vector<int64_t>(rows, rows + 7), (std::vector<int64_t>{2, 4, 0, 3, 6, 1, 5}));
    int32_t codes[] = {1, -1, 1, 0};
    int64_t r2[] = {3, 2, 1, 0};
    // Rows whose code equals 1 come first in their input order (2, 0), and the others keep theirs
    // (3, 1).
    p = ce::partition_equal(r2, 4, codes, 1, scratch);
    EXPECT_EQ(p.first, 2);
    EXPECT_EQ(std::vector<int64_t>(r2, r2 + 4), (std::vector<int64_t>{2, 0, 3, 1}));
}

TEST(EdaShellSplit, PosixRules) {
    struct Case {
        std::string in;
        std::vector<std::string> out;
    } cases[] = {
        {"a == \"b c\"", {"a", "==", "b c"}},
        {"  a\t==  b  ", {"a", "==", "b"}},
        {"a == \"\"", {"a", "==", ""}},
        {"a == 'it\"s'", {"a", "==", "it\"s"}},
        {"a == \"x\\\"y\\\\z\\n\"", {"a", "==", "x\"y\\z\\n"}},
        {"a\\ b == c", {"a b", "==", "c"}},
        {"pre\"mid\"post", {"premidpost"}},
        {"", {}},
    };
    // The expectations follow POSIX shell quoting: inside double quotes a backslash escapes only a
    // quote or a backslash, single quotes keep everything literally, and adjacent quoted and bare
    // parts join into one word.
    for (auto& c : cases) EXPECT_EQ(ce::shell_split(c.in), c.out) << c.in;
    // An unclosed quote of either kind, or a trailing backslash, must throw ShlexError.
    for (const char* bad : {"a == \"open", "a == 'open", "a \\"}) {
        EXPECT_THROW(ce::shell_split(bad), ce::ShlexError) << bad;
    }
    try {
        ce::shell_split("\"x");
    } catch (const ce::ShlexError& e) {
        // An unclosed double quote carries this fixed message.
        EXPECT_EQ(e.message, "No closing quotation");
    }
}

TEST(EdaCandidates, PresortedScanEqualsSort) {
    const int64_t n = 500;
    std::vector<double> col(n);
    std::vector<int32_t> y(n);
    unsigned s = 7;
    for (int64_t i = 0; i < n; ++i) {
        // Linear congruential steps make the column and the targets repeatable; about one value in
        // seven is NaN, and the rest fall in 0 to 39.
        s = s * 1103515245u + 12345u;
        col[i] = (s >> 16) % 7 == 0 ? std::nan("") : static_cast<double>((s >> 8) % 40);
        y[i] = static_cast<int32_t>((s >> 4) % 3);
    }
    std::vector<int64_t> order;
    for (int64_t r = 0; r < n; ++r)
        if (!std::isnan(col[r])) order.push_back(r);
    // The global order holds only non-missing rows, stably sorted by value, so equal values keep
    // row order as the plain sort does.
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return col[a] < col[b]; });
    std::vector<uint32_t> mark(n, 0);
    uint32_t stamp = 0;
    // The mark vector is sized to the whole table, and both it and the stamp are owned by the test
    // and reached through pointers.
    ce::Presorted pre{order.data(), static_cast<int64_t>(order.size()), &mark, &stamp};
    std::vector<int64_t> rows;
    // Every second row, taken from the end, so the node is a proper subset listed in descending
    // row order.
    for (int64_t r = n - 1; r >= 0; r -= 2) rows.push_back(r);  // a node in scrambled order
    std::vector<std::pair<double, int64_t>> scratch;
    ce::ContinuousCandidates a, b;
    ce::continuous_candidates(rows.data(), rows.size(), col.data(), y.data(), 3, 2, rows.size(), scratch, a);
    ce::continuous_candidates(rows.data(), rows.size(), col.data(), y.data(), 3, 2, rows.size(), scratch, b, &pre);
    EXPECT_GT(stamp, 0u);
    // The presorted scan must give exactly the same cuts, rows and counts as the sorting path.
    EXPECT_EQ(a.cuts, b.cuts);
    EXPECT_EQ(a.cut_row, b.cut_row);
    EXPECT_EQ(a.left_n, b.left_n);
    EXPECT_EQ(a.left_counts, b.left_counts);
    EXPECT_EQ(a.nonmissing_counts, b.nonmissing_counts);
}

TEST(EdaPartition, CarriedOrdersStaySorted) {
    double nan = std::nan("");
    double col[] = {3, nan, 1, 3, 0, 2};
    int64_t rows[] = {0, 1, 2, 3, 4, 5};
    // The sort puts NaN last and keeps equal values in row order: rows 0 and 3 both hold 3.
    ce::sort_rows_by_value(rows, 6, col);
    EXPECT_EQ(std::vector<int64_t>(rows, rows + 6), (std::vector<int64_t>{4, 2, 5, 0, 3, 1}));
    uint8_t side[] = {1, 2, 0, 1, 0, 1};
    std::vector<int64_t> scratch;
    // side gives each row index a group of 0, 1 or 2; rows are regrouped by side, stable within
    // each group, so this first split leaves the order unchanged.
    ce::partition_by_side(rows, 6, side, scratch);
    // each group keeps the value order
    EXPECT_EQ(std::vector<int64_t>(rows, rows + 6), (std::vector<int64_t>{4, 2, 5, 0, 3, 1}));
    uint8_t side2[] = {0, 0, 1, 2, 1, 0};
    ce::partition_by_side(rows, 6, side2, scratch);
    // Here rows with side 0 come first (5, 0, 1), then side 1 (4, 2), then side 2 (3).
    EXPECT_EQ(std::vector<int64_t>(rows, rows + 6), (std::vector<int64_t>{5, 0, 1, 4, 2, 3}));
}
