/*
 * Tests the tree engine in four layers, each checked against a from-scratch recomputation. The KS,
 * skew and moments criteria are compared with direct statistics over explicit row lists. The
 * splitter's cut rules and best exploratory split are compared with a brute-force enumeration. The
 * builder is driven by a fixed-cut growth to check node ranges, row order and visiting order.
 * Whole exploratory trees are checked for per-node KS scores and for identical results with one or
 * four OpenMP threads. The helpers ks_of and skew_of_rows supply the reference values the
 * incremental criteria must match.
 */
#include "core/stats/ks2samp.h"
#include "core/tree/builder.h"
#include "core/tree/criterion.h"
#include "core/tree/exploratory.h"
#include "core/tree/splitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <cstdlib>
#include <random>
#include <string>

namespace t = qv::core::tree;
using qv::core::tree::Feature;

namespace {

// Returns the row indices 0..n-1, the identity row set used as a whole node or a whole population.
std::vector<std::int64_t> iota_rows(std::int64_t n) {
    std::vector<std::int64_t> r(static_cast<std::size_t>(n));
    std::iota(r.begin(), r.end(), 0);
    return r;
}

// ks_2samp's statistic of the population (every row) against the rows given.
double ks_of(const std::vector<std::int32_t>& y, int k, const std::vector<std::int64_t>& rows) {
    // Each label must lie in [0, k), since it indexes both count vectors; a holds the population's
    // class counts and b those of the given rows.
    std::vector<std::int64_t> a(static_cast<std::size_t>(k), 0), b(static_cast<std::size_t>(k), 0);
    for (auto v : y) ++a[static_cast<std::size_t>(v)];
    for (auto r : rows) ++b[static_cast<std::size_t>(y[static_cast<std::size_t>(r)])];
    return qv::core::stats::ks_2samp_counts(a.data(), b.data(), k).statistic;
}

// Reference skew of a row subset: each row's group bit and positive flag are folded into one
// SkewCounts, which is then scored.
double skew_of_rows(const std::vector<std::uint8_t>& g, const std::vector<std::uint8_t>& pos,
                    const std::vector<std::int64_t>& rows) {
    qv::core::SkewCounts c;
    for (auto r : rows) qv::core::add_skew_row(c, g[static_cast<std::size_t>(r)], pos[static_cast<std::size_t>(r)]);
    return qv::core::skew_of(c);
}

}  // namespace

// The criterion is incremental: reset puts every node row on the right, and each move shifts the
// next rows to the left, so each side must equal a fresh ks_of over exactly those rows.
TEST(TreeCriterion, KsSidesAreKs2sampStatistics) {
    std::mt19937 rng(1);
    std::vector<std::int32_t> y(50);
    // Labels 0..2 come from a fixed seed, so the expected statistics are the same on every run.
    for (auto& v : y) v = static_cast<std::int32_t>(rng() % 3);
    std::vector<std::int64_t> pop(3, 0);
    for (auto v : y) ++pop[static_cast<std::size_t>(v)];
    // pop holds the class counts of all 50 rows; each side is compared against this population,
    // not against the other side.
    t::KsCriterion c(y.data(), 3, pop.data());
    const std::vector<std::int64_t> node{1, 4, 6, 9, 12, 20, 33, 41, 42, 49};
    c.reset(node.data(), static_cast<std::int64_t>(node.size()));
    EXPECT_EQ(c.n_left, 0);
    // Exact equality is required, so the criterion must produce the same bits as ks_2samp_counts
    // on the same counts.
    EXPECT_EQ(c.right(), ks_of(y, 3, node));
    c.move(node.data(), 4);
    EXPECT_EQ(c.left(), ks_of(y, 3, {1, 4, 6, 9}));
    EXPECT_EQ(c.right(), ks_of(y, 3, {12, 20, 33, 41, 42, 49}));
    // After four rows have moved, clear_left returns them, restoring 0 left and all 10 right.
    c.clear_left();
    EXPECT_EQ(c.n_left, 0);
    EXPECT_EQ(c.n_right, 10);
    // the exploratory split score: 0.0 with a side under 2 rows, else the larger side distance
    c.move(node.data(), 1);
    // After clear_left and one move, the left side holds only node[0]: 1 row against 9, so the
    // score is 0.0.
    EXPECT_EQ(t::exploratory_score(c), 0.0);
    // Moves accumulate: this adds node[1], giving 2 left against 8 right, so both sides count.
    c.move(node.data() + 1, 1);
    EXPECT_EQ(t::exploratory_score(c), std::max(c.left(), c.right()));
}

// Row 6 has group bit 0, so it belongs to neither group and is not counted in either rate.
TEST(TreeCriterion, SkewSides) {
    // rows: group bits (1 privileged, 2 unprivileged) and positive flags
    const std::vector<std::uint8_t> g{1, 1, 2, 2, 2, 2, 0, 1}, pos{1, 0, 1, 1, 1, 0, 1, 1};
    t::SkewCriterion c(g.data(), pos.data());
    const auto rows = iota_rows(8);
    c.reset(rows.data(), 8);
    EXPECT_DOUBLE_EQ(c.right(), skew_of_rows(g, pos, rows));
    // Moves rows 0, 1 and 2 (groups 1, 1, 2) to the left; the remaining five rows form the right
    // side.
    c.move(rows.data(), 3);
    EXPECT_DOUBLE_EQ(c.left(), std::fabs(1.0 - 0.5));  // unprivileged 1/1, privileged 1/2
    EXPECT_DOUBLE_EQ(c.right(), skew_of_rows(g, pos, {3, 4, 5, 6, 7}));
}

TEST(TreeCriterion, MomentsScoreIsTheLargestAbsoluteCorrelation) {
    std::mt19937 rng(2);
    std::normal_distribution<double> nd;
    const int n = 40;
    std::vector<double> a(n), b(n), y(n);
    std::vector<std::uint8_t> g(n);
    for (int i = 0; i < n; ++i) {
        a[i] = nd(rng);
        b[i] = nd(rng);
        // y follows a with slope 1 on odd rows and -0.5 on even rows, and g splits rows by the
        // same parity, so the two groups' correlations differ and the correlation-tree score is
        // clearly nonzero.
        y[i] = a[i] * (i % 2 ? 1.0 : -0.5) + 0.3 * nd(rng);
        g[i] = static_cast<std::uint8_t>(i % 2 ? 1 : 2);
    }
    const auto rows = iota_rows(n);
    // Two columns and a null group pointer give the proxy form, which scores a side by the largest
    // absolute correlation of any column with y.
    t::MomentsCriterion proxy({a.data(), b.data()}, y.data(), nullptr);
    proxy.reset(rows.data(), n);
    // A null row list makes safe_corrcoef use the first n rows; since rows is the identity, that
    // is the node's full row set.
    const double ca = std::fabs(qv::core::safe_corrcoef(a.data(), y.data(), nullptr, n));
    const double cb = std::fabs(qv::core::safe_corrcoef(b.data(), y.data(), nullptr, n));
    EXPECT_NEAR(proxy.right(), std::max(ca, cb), 1e-14);
    proxy.move(rows.data(), 20);
    // After moving 20 rows, the left side is rows 0..19, which is why the reference uses the first
    // 20 rows.
    EXPECT_NEAR(proxy.left(), std::max(std::fabs(qv::core::safe_corrcoef(a.data(), y.data(), nullptr, 20)),
                                       std::fabs(qv::core::safe_corrcoef(b.data(), y.data(), nullptr, 20))),
                1e-14);
    EXPECT_THROW(proxy.right(), std::logic_error);  // the right side is swept mirrored
    // correlation tree: |corr among privileged - corr among unprivileged|
    t::MomentsCriterion corr({a.data()}, y.data(), g.data());
    corr.reset(rows.data(), n);
    std::vector<std::int64_t> priv, unpriv;
    for (int i = 0; i < n; ++i) (g[i] == 1 ? priv : unpriv).push_back(i);
    const double cp = qv::core::safe_corrcoef(a.data(), y.data(), priv.data(), static_cast<std::int64_t>(priv.size()));
    const double cu = qv::core::safe_corrcoef(a.data(), y.data(), unpriv.data(), static_cast<std::int64_t>(unpriv.size()));
    EXPECT_NEAR(corr.right(), std::fabs(cp - cu), 1e-14);
}

TEST(TreeSplitter, ExploratoryCutsFollowTheQuantileRule) {
    // values 1..10, min_samples 2: step 0.2, cuts 2.8, 4.6, 6.4, 8.2
    std::vector<double> v{10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    // A continuous column: values are given, there are no codes, and the code count is 0.
    Feature col{10, v.data(), nullptr, 0};
    auto rows = iota_rows(10);
    // The values are in descending order, so sorting reverses the rows: row 9 (value 1) comes
    // first.
    auto sorted = t::sorted_rows(col, rows.data(), 10);
    t::Cuts c = t::exploratory_cuts(col, {sorted.data(), 10, 10}, 2, 10);
    ASSERT_TRUE(c.splittable && c.from_quantiles);
    ASSERT_EQ(c.value.size(), 4u);
    EXPECT_NEAR(c.value[0], 2.8, 1e-12);
    EXPECT_NEAR(c.value[3], 8.2, 1e-12);
    // 1, 2, 2, 9 with min_samples 2: one quantile, so every distinct value (with its first row)
    std::vector<double> w{2, 9, 1, 2, std::nan("")};
    Feature col2{5, w.data(), nullptr, 0};
    auto rows2 = iota_rows(5);
    auto s2 = t::sorted_rows(col2, rows2.data(), 5);
    EXPECT_EQ(s2, (std::vector<std::int64_t>{2, 0, 3, 1, 4}));
    // 5 sorted rows, of which the first 4 are non-missing.
    c = t::exploratory_cuts(col2, {s2.data(), 5, 4}, 2, 4);
    EXPECT_FALSE(c.from_quantiles);
    EXPECT_EQ(c.value, (std::vector<double>{1, 2, 9}));
    // Each distinct value carries the first row at which it appears in sorted order, so value 2
    // takes row 0 rather than row 3.
    EXPECT_EQ(c.row, (std::vector<std::int64_t>{2, 0, 1}));
    // one value and a missing one count as two distinct values; one value alone does not
    std::vector<double> u{3, 3, std::nan("")};
    Feature col3{3, u.data(), nullptr, 0};
    auto s3 = t::sorted_rows(col3, rows2.data(), 3);
    // Rows 0 and 1 hold 3 and row 2 is NaN; with all 3 rows the column is splittable, but with
    // only the first 2 it holds a single value.
    EXPECT_TRUE(t::exploratory_cuts(col3, {s3.data(), 3, 2}, 2, 3).splittable);
    EXPECT_FALSE(t::exploratory_cuts(col3, {s3.data(), 2, 2}, 2, 2).splittable);
}

TEST(TreeSplitter, BestExploratorySplitEqualsBruteForce) {
    std::mt19937 rng(3);
    const int n = 60;
    std::vector<std::int32_t> y(n), codes(n);
    std::vector<double> x(n);
    for (int i = 0; i < n; ++i) {
        x[i] = static_cast<double>(rng() % 7);
        if (i % 11 == 0) x[i] = std::nan("");
        // When i is a multiple of 13, 4 is subtracted, which makes some codes negative; the next
        // line clamps every negative code to -1, the missing marker.
        codes[i] = static_cast<std::int32_t>(rng() % 4) - (i % 13 == 0 ? 4 : 0);  // some -1..-4: missing
        if (codes[i] < 0) codes[i] = -1;
        // y is 1 whenever x > 3 or code 2 holds, so both columns carry signal for the search to
        // find.
        y[i] = (x[i] > 3 || codes[i] == 2) ? 1 : static_cast<std::int32_t>(rng() % 2);
    }
    std::vector<std::int64_t> pop(2, 0);
    for (auto v : y) ++pop[static_cast<std::size_t>(v)];
    // Column 0 is categorical with 4 codes; column 1 is continuous.
    std::vector<Feature> cols{{n, nullptr, codes.data(), 4}, {n, x.data(), nullptr, 0}};
    std::vector<t::ColumnRole> roles{t::ColumnRole::Categorical, t::ColumnRole::Continuous};
    auto rows = iota_rows(n);
    auto sorted = t::sorted_rows(cols[1], rows.data(), n);
    std::int64_t nonmissing = 0;
    for (double v : x) nonmissing += std::isnan(v) ? 0 : 1;
    // The categorical column is never sorted, so its SortedRows entry is empty; only the
    // continuous column carries a sorted order and its non-missing count.
    std::vector<t::SortedRows> sr{{}, {sorted.data(), n, nonmissing}};
    t::KsCriterion crit(y.data(), 2, pop.data());
    t::SplitScratch scratch;
    t::Split best = t::best_exploratory_split(rows.data(), n, cols, roles, sr, 2, crit, scratch);

    // brute force: every value of the categorical column, every cut of the continuous one
    double want = -INFINITY;
    auto side_score = [&](const std::vector<std::int64_t>& l, const std::vector<std::int64_t>& r) {
        // Mirrors exploratory_score: 0.0 when either side has fewer than 2 rows, else the larger
        // side's KS distance.
        if (l.size() < 2 || r.size() < 2) return 0.0;
        return std::max(ks_of(y, 2, l), ks_of(y, 2, r));
    };
    for (std::int32_t c = 0; c < 4; ++c) {
        std::vector<std::int64_t> l, r;
        for (int i = 0; i < n; ++i) (codes[i] == c ? l : r).push_back(i);
        // A categorical split sends one code left and everything else right, including missing
        // codes; only splits with both sides non-empty are kept.
        if (!l.empty() && !r.empty()) want = std::max(want, side_score(l, r));
    }
    t::Cuts cuts = t::exploratory_cuts(cols[1], sr[1], 2, n);
    for (double cut : cuts.value) {
        std::vector<std::int64_t> l, r;
        for (int i = 0; i < n; ++i) {
            // A NaN value fails both comparisons, so rows with missing x join neither side.
            if (x[i] <= cut) l.push_back(i);
            else if (x[i] > cut) r.push_back(i);
        }
        if (!l.empty() && !r.empty()) want = std::max(want, side_score(l, r));
    }
    // The engine's best score must exactly equal the brute-force maximum over both columns.
    EXPECT_EQ(best.score, want);
    EXPECT_TRUE(best.kind == t::SplitKind::Equal || best.kind == t::SplitKind::Cut);
}

TEST(TreeSplitter, IssueCutAndLevelScores) {
    const std::vector<double> x{5, 1, 4, 2, 3, 6, std::nan(""), 7};
    const std::vector<std::uint8_t> g{1, 2, 1, 2, 1, 2, 1, 2}, pos{1, 1, 0, 1, 1, 0, 1, 0};
    Feature col{8, x.data(), nullptr, 0};
    auto rows = iota_rows(8);
    // Row 6 is NaN, so only 7 of the 8 sorted rows are non-missing.
    auto sorted = t::sorted_rows(col, rows.data(), 8);
    t::SkewCriterion skew(g.data(), pos.data());
    const std::vector<double> cuts{2.5, 4.5, std::nan("")};
    std::vector<std::int64_t> nleft;
    // min_side 0 and an nleft output: cut 2.5 leaves rows 1 and 3 (values 1, 2) on the left, cut
    // 4.5 adds rows 4 and 2 (values 3, 4), and the NaN cut leaves 0.
    auto s = t::issue_cut_scores(rows.data(), {sorted.data(), 8, 7}, col, cuts, skew, 0, &nleft);
    EXPECT_EQ(nleft, (std::vector<std::int64_t>{2, 4, 0}));
    // The right side {0, 2, 4, 5, 7} leaves out row 6, whose value is missing.
    EXPECT_DOUBLE_EQ(s[0], std::max(skew_of_rows(g, pos, {1, 3}), skew_of_rows(g, pos, {0, 2, 4, 5, 7})));
    EXPECT_DOUBLE_EQ(s[1], std::max(skew_of_rows(g, pos, {1, 2, 3, 4}), skew_of_rows(g, pos, {0, 5, 7})));
    EXPECT_EQ(s[2], 0.0);  // no value is <= or > a NaN cut
    // moments: the right side by the mirrored sweep; sides under min_side score 0.0
    const std::vector<double> y{1, 0, 1, 0, 1, 1, 0, 0};
    t::MomentsCriterion proxy({x.data()}, y.data(), nullptr);
    // min_side 2: cut 1.5 leaves only row 1 on the left, so that cut scores 0.0.
    auto m = t::issue_cut_scores(rows.data(), {sorted.data(), 8, 7}, col, {1.5, 4.5}, proxy, 2);
    EXPECT_EQ(m[0], 0.0);
    const std::vector<std::int64_t> l{1, 2, 3, 4}, r{0, 5, 7};
    const double want = std::max(std::fabs(qv::core::safe_corrcoef(x.data(), y.data(), l.data(), 4)),
                                 std::fabs(qv::core::safe_corrcoef(x.data(), y.data(), r.data(), 3)));
    EXPECT_NEAR(m[1], want, 1e-14);
    // levels: each level's rows alone
    const std::vector<std::int32_t> lv{0, 1, 0, 1, -1, 2, 2, 0};
    // Level -1 (row 4) belongs to no level; level 0 is rows {0, 2, 7} and level 2 is rows {5, 6},
    // whatever their x values.
    auto ls = t::issue_level_scores(rows.data(), 8, lv.data(), 3, skew);
    EXPECT_DOUBLE_EQ(ls[0], skew_of_rows(g, pos, {0, 2, 7}));
    EXPECT_DOUBLE_EQ(ls[2], skew_of_rows(g, pos, {5, 6}));
}

namespace {
// A growth that always proposes one cut (for the builder's own rules).
struct FixedCut : t::Growth {
    // The cut value every search returns, always on column 0.
    double cut;
    // Counts score calls; each scored node gets its visit index as its score, so the calls can be
    // ordered.
    int scored = 0;
    std::vector<std::int32_t> order;
    explicit FixedCut(double c) : cut(c) {}
    // Records every scored node, so the test can check the builder's visiting order.
    void score(t::Tree& tree, std::int32_t node) override {
        order.push_back(node);
        tree.score[static_cast<std::size_t>(node)] = static_cast<double>(scored++);
    }
    // Nodes with fewer than 2 rows are neither expanded nor searched.
    bool expand(const t::Tree& tree, std::int32_t node) override { return tree.count(node) >= 2; }
    bool searchable(const t::Tree& tree, std::int32_t node) override { return tree.count(node) >= 2; }
    t::Split search(t::Tree&, std::int32_t) override {
        t::Split s;
        s.kind = t::SplitKind::Cut;
        s.column = 0;
        s.value = cut;
        s.score = 1.0;
        return s;
    }
    // Nodes at depth 2 or deeper are stopped whatever split was found.
    bool stop(const t::Tree& tree, std::int32_t node, const t::Split&) override {
        return tree.depth[static_cast<std::size_t>(node)] >= 2;
    }
};
}  // namespace

TEST(TreeBuilder, PreOrderRangesAndCarriedOrders) {
    const std::vector<double> v{4, 1, 3, 2, std::nan(""), 5, 0, 6};
    std::vector<Feature> cols{{8, v.data(), nullptr, 0}};
    t::Tree tree;
    tree.rows = iota_rows(8);
    // The root covers rows [0, 8) and has parent -1.
    tree.add(0, 8, -1);
    // One carried sort order per column; the builder keeps it aligned with each node's row range
    // as nodes are partitioned.
    t::Orders orders{t::sorted_rows(cols[0], tree.rows.data(), 8)};
    FixedCut g(3.0);
    t::grow(tree, g, cols, orders, true);
    // root [0, 8): <= 3 -> {1, 2, 3, 6}, > 3 -> {0, 5, 7}, the missing row last
    ASSERT_EQ(tree.nchildren[0], 2);
    const std::int32_t c0 = tree.first_child[0];
    EXPECT_EQ(tree.count(c0), 4);
    EXPECT_EQ(tree.count(c0 + 1), 3);
    EXPECT_EQ(tree.rows[7], 4);
    // rows stay ascending within each node until it is split, and the carried order sorted by value
    for (std::int32_t nd = 0; nd < tree.size(); ++nd) {
        if (tree.nchildren[static_cast<std::size_t>(nd)] > 0) continue;
        for (std::int64_t i = tree.lo[static_cast<std::size_t>(nd)] + 1; i < tree.hi[static_cast<std::size_t>(nd)]; ++i) {
            EXPECT_LT(tree.rows[static_cast<std::size_t>(i) - 1], tree.rows[static_cast<std::size_t>(i)]);
            const double a = v[static_cast<std::size_t>(orders[0][static_cast<std::size_t>(i) - 1])];
            const double b = v[static_cast<std::size_t>(orders[0][static_cast<std::size_t>(i)])];
            EXPECT_TRUE(std::isnan(b) || a <= b);
        }
    }
    // pre-order: each first child's subtree is scored before its sibling
    for (std::size_t i = 1; i < g.order.size(); ++i) {
        const std::int32_t nd = g.order[i];
        EXPECT_TRUE(tree.parent[static_cast<std::size_t>(nd)] >= 0);
    }
    // Child c0 holds values 1, 2, 3, 0 and child c0+1 holds 4, 5, 6; cutting again at 3 leaves
    // both undivided, so the order is root, c0, c0+1.
    EXPECT_EQ(g.order[1], c0);
    EXPECT_EQ(g.order.back(), c0 + 1);
    // the child with {1, 2, 3, 6} is cut again at 3: every row goes left, so no children
    EXPECT_EQ(tree.nchildren[static_cast<std::size_t>(c0)], 0);
    EXPECT_TRUE(tree.split[static_cast<std::size_t>(c0)].searched);
}

TEST(TreeExploratory, GrowsWithKsScores) {
    std::mt19937 rng(4);
    const int n = 300;
    std::vector<double> x(n);
    std::vector<std::int32_t> y(n), codes(n);
    for (int i = 0; i < n; ++i) {
        x[i] = static_cast<double>(rng() % 1000) / 10.0;
        codes[i] = static_cast<std::int32_t>(rng() % 3);
        y[i] = (x[i] > 60 && codes[i] != 1) ? 1 : static_cast<std::int32_t>(rng() % 5 == 0);
    }
    std::vector<Feature> cols{{n, x.data(), nullptr, 0}, {n, nullptr, codes.data(), 3}};
    // The target is labels y with 2 classes over n rows; max_depth -1 sets no depth limit.
    t::Tree tree = t::grow_exploratory(cols, {t::ColumnRole::Continuous, t::ColumnRole::Categorical}, {y.data(), 2, n},
                                       {2, -1, true});
    ASSERT_GT(tree.size(), 3);
    // The root's rows are the whole population, so its KS distance to the population is 0.0 and
    // its significance is 1.0.
    EXPECT_EQ(tree.score[0], 0.0);
    EXPECT_EQ(tree.significance[0], 1.0);
    for (std::int32_t nd = 0; nd < tree.size(); ++nd) {
        std::vector<std::int64_t> rows(tree.begin(nd), tree.begin(nd) + tree.count(nd));
        ASSERT_FALSE(rows.empty());  // no split ever makes an empty child
        // Every node's score, split or leaf, is the KS statistic of its own rows against the
        // population.
        EXPECT_EQ(tree.score[static_cast<std::size_t>(nd)], ks_of(y, 2, rows));
        if (tree.nchildren[static_cast<std::size_t>(nd)] == 0) continue;
        EXPECT_EQ(tree.nchildren[static_cast<std::size_t>(nd)], 2);
        EXPECT_GE(tree.count(nd), 2);
    }
    // max_depth 1: only the root is split
    t::Tree shallow = t::grow_exploratory(cols, {t::ColumnRole::Continuous, t::ColumnRole::Categorical},
                                          {y.data(), 2, n}, {2, 1, true});
    // Depth 1 allows only the root's split: root plus two children.
    EXPECT_EQ(shallow.size(), 3);
    EXPECT_TRUE(shallow.split[1].searched);
}

TEST(TreeExploratory, LargeNodesSearchedOnThreadsGrowTheSameTree) {
    // nodes large enough to be searched and partitioned on worker threads give the tree one
    // thread grows: same nodes in the same order, same splits, scores and p-values
    std::mt19937 rng(11);
    const int n = 20000;
    std::vector<double> x1(n), x2(n);
    std::vector<std::int32_t> y(n), c1(n), c2(n);
    for (int i = 0; i < n; ++i) {
        x1[i] = static_cast<double>(rng() % 500) / 10.0;
        x2[i] = (rng() % 17 == 0) ? std::nan("") : static_cast<double>(rng() % 40);
        c1[i] = static_cast<std::int32_t>(rng() % 4);
        c2[i] = static_cast<std::int32_t>(rng() % 3);
        y[i] = static_cast<std::int32_t>((x1[i] > 30 && c1[i] != 2 ? 2 : 0) + (rng() % 3 == 0));
    }
    std::vector<Feature> cols{{n, x1.data(), nullptr, 0}, {n, nullptr, c1.data(), 4}, {n, x2.data(), nullptr, 0},
                              {n, nullptr, c2.data(), 3}};
    const std::vector<t::ColumnRole> roles{t::ColumnRole::Continuous, t::ColumnRole::Categorical,
                                           t::ColumnRole::Continuous, t::ColumnRole::Categorical};
    auto grow_with = [&](const char* threads) {
        // Keeps the caller's OMP_NUM_THREADS, so it can be restored, or removed if it was unset,
        // after growing.
        const char* was = std::getenv("OMP_NUM_THREADS");
        const std::string saved = was ? was : "";
        setenv("OMP_NUM_THREADS", threads, 1);
        // Four label classes, min_samples 1, and no depth limit, so the tree grows deep.
        t::Tree tree = t::grow_exploratory(cols, roles, {y.data(), 4, n}, {1, -1, true});
        if (was)
            setenv("OMP_NUM_THREADS", saved.c_str(), 1);
        else
            unsetenv("OMP_NUM_THREADS");
        return tree;
    };
    const t::Tree one = grow_with("1"), many = grow_with("4");
    // At least 100 nodes, so the comparison covers many splits and not just a few near the root.
    ASSERT_GT(one.size(), 100);
    ASSERT_EQ(one.size(), many.size());
    // Row order, node ranges, parents, scores and p-values must all match exactly, not just the
    // tree's shape.
    EXPECT_EQ(one.rows, many.rows);
    EXPECT_EQ(one.lo, many.lo);
    EXPECT_EQ(one.hi, many.hi);
    EXPECT_EQ(one.parent, many.parent);
    EXPECT_EQ(one.score, many.score);
    EXPECT_EQ(one.significance, many.significance);
    for (std::int32_t nd = 0; nd < one.size(); ++nd) {
        const t::Split &a = one.split[static_cast<std::size_t>(nd)], &b = many.split[static_cast<std::size_t>(nd)];
        EXPECT_EQ(a.kind, b.kind) << nd;
        EXPECT_EQ(a.column, b.column) << nd;
        EXPECT_EQ(a.score, b.score) << nd;
        EXPECT_EQ(a.value, b.value) << nd;
        EXPECT_EQ(a.code, b.code) << nd;
        EXPECT_EQ(a.row, b.row) << nd;
    }
}
