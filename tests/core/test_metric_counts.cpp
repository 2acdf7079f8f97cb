/*
 * Tests for matching columns against scalars or other columns, and for the counters built on those
 * matches. Helpers wrap vectors as typed columns and turn the per-row match bytes into 0/1
 * vectors. The scalar cases check NumPy-style promotion, where a scalar flagged as an interpreter
 * value takes the column's dtype. Later tests compare count_groups on strided data with counts
 * tallied by hand, and check round2, neighbour consistency and counterfactual neighbour counts on
 * small inputs worked out by hand.
 */
#include "core/metric_counts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace qv::core;

namespace {

// Passes the vector's data, its length and sizeof(T) as the stride, so the column is contiguous;
// the DType given must describe T.
template <class T>
Column col(const std::vector<T>& v, DType t) {
    return make_column(v.data(), static_cast<std::ptrdiff_t>(v.size()), sizeof(T), t);
}

// The scalar is resolved against the column's dtype before matching, and the whole range [0, size)
// is matched. The bytes become ints so that a failed EXPECT_EQ prints readable values.
std::vector<int> matches(const Column& c, const Scalar& s) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(c.size));
    match_scalar(c, resolve(c.dtype, s), 0, c.size, out.data());
    return std::vector<int>(out.begin(), out.end());
}

}  // namespace

TEST(MetricCounts, ScalarMatchFollowsNumpyPromotion) {
    std::vector<float> f32{0.1f, 16777216.0f, 1.0f};
    const Column cf = col(f32, DType::F32);
    // The interpreter's float takes the float32 dtype: 0.1 == float32(0.1).
    EXPECT_EQ(matches(cf, Scalar::floating(0.1, true)), (std::vector<int>{1, 0, 0}));
    // A float64 scalar does not: float32(0.1) widened differs from 0.1.
    EXPECT_EQ(matches(cf, Scalar::floating(0.1, false)), (std::vector<int>{0, 0, 0}));
    // 16777217 rounds to 16777216 in float32.
    EXPECT_EQ(matches(cf, Scalar::integer(16777217, true)), (std::vector<int>{0, 1, 0}));
    // Without the flag the integer keeps its exact value, so it matches no float32 row, not even
    // 16777216.
    EXPECT_EQ(matches(cf, Scalar::integer(16777217, false)), (std::vector<int>{0, 0, 0}));

    std::vector<std::int8_t> i8{1, -1, 100};
    const Column ci = col(i8, DType::I8);
    // 300 lies outside int8's range, so no row can equal it.
    EXPECT_EQ(matches(ci, Scalar::integer(300, true)), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(matches(ci, Scalar::integer(-1, true)), (std::vector<int>{0, 1, 0}));
    // A whole float matches the int8 row of equal value; 1.5 on the next line matches none.
    EXPECT_EQ(matches(ci, Scalar::floating(1.0, true)), (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(matches(ci, Scalar::floating(1.5, true)), (std::vector<int>{0, 0, 0}));
    // A never() scalar matches no row, whatever the column holds.
    EXPECT_EQ(matches(ci, Scalar::never()), (std::vector<int>{0, 0, 0}));

    // int64 against a double: NumPy casts the column to double, so 2**53 + 1 equals 2**53.
    std::vector<std::int64_t> i64{(1LL << 53) + 1, 3};
    EXPECT_EQ(matches(col(i64, DType::I64), Scalar::floating(9007199254740992.0, false)), (std::vector<int>{1, 0}));
    // An unflagged integer 2**53 is compared exactly, so (2**53)+1 does not equal it even though
    // it does equal the double above.
    EXPECT_EQ(matches(col(i64, DType::I64), Scalar::integer(1LL << 53, false)), (std::vector<int>{0, 0}));

    std::vector<double> nan{std::nan(""), 1.0};
    // NaN equals nothing, not even a NaN row.
    EXPECT_EQ(matches(col(nan, DType::F64), Scalar::floating(std::nan(""), true)), (std::vector<int>{0, 0}));

    std::vector<std::uint8_t> b{0, 1, 2};  // any non-zero byte is True
    EXPECT_EQ(matches(col(b, DType::Bool), Scalar::integer(1, true)), (std::vector<int>{0, 1, 1}));
}

// For an I32 column a flagged int64 maximum is accepted, but for F64 it is refused, while the
// unflagged one is accepted. For F32, 1e300 is refused yet infinity is accepted.
TEST(MetricCounts, Resolvable) {
    EXPECT_TRUE(resolvable(DType::I32, Scalar::integer(std::numeric_limits<std::int64_t>::max(), true)));
    EXPECT_FALSE(resolvable(DType::F64, Scalar::integer(std::numeric_limits<std::int64_t>::max(), true)));
    EXPECT_TRUE(resolvable(DType::F64, Scalar::integer(std::numeric_limits<std::int64_t>::max(), false)));
    EXPECT_FALSE(resolvable(DType::F32, Scalar::floating(1e300, true)));
    EXPECT_TRUE(resolvable(DType::F32, Scalar::floating(INFINITY, true)));
}

TEST(MetricCounts, ColumnsOfMixedTypes) {
    std::vector<std::int16_t> a{1, 2, 3, -4};
    std::vector<double> b{1.0, 2.5, 3.0, -4.0};
    std::vector<std::uint8_t> out(4);
    // Row by row: 1 == 1.0 and 3 == 3.0 match, -4 == -4.0 matches, and 2 differs from 2.5.
    match_columns(col(a, DType::I16), col(b, DType::F64), 0, 4, out.data());
    EXPECT_EQ(std::vector<int>(out.begin(), out.end()), (std::vector<int>{1, 0, 1, 1}));
    std::vector<std::uint32_t> c{1, 3, 3, 4};
    // -4 against the uint32 value 4 does not match; rows 0 and 2 (1 and 3) do.
    match_columns(col(a, DType::I16), col(c, DType::U32), 0, 4, out.data());
    EXPECT_EQ(std::vector<int>(out.begin(), out.end()), (std::vector<int>{1, 0, 1, 0}));
}

TEST(MetricCounts, GroupCountsOverManyBlocksWithStrides) {
    const std::ptrdiff_t n = 5000;  // spans several internal blocks
    std::vector<std::int64_t> pred(n), label(n);
    std::vector<double> group(2 * n);  // read every second element
    Counts ea, eb;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        // Because 7 ≡ 1 (mod 3), pred is 1 exactly on rows with i % 3 == 0. Those are the group
        // 1.0 rows, so group A has only positive predictions and group B only negative ones.
        pred[i] = (i * 7) % 3 == 0;
        label[i] = (i * 5) % 4 < 2;
        group[2 * i] = i % 3 == 0 ? 1.0 : (i % 3 == 1 ? 0.0 : 2.0);
        // Rows whose group is 2.0 match neither group scalar and are left out of both expected
        // tallies.
        Counts* g = group[2 * i] == 1.0 ? &ea : (group[2 * i] == 0.0 ? &eb : nullptr);
        if (!g) continue;
        g->n++;
        g->eq += pred[i] == label[i];
        g->l_pos += label[i] == 1;
        g->eq_l_pos += pred[i] == label[i] && label[i] == 1;
        g->l_neg += label[i] == 0;
        g->eq_l_neg += pred[i] == label[i] && label[i] == 0;
        g->p_pos += pred[i] == 1;
        g->p_neg += pred[i] == 0;
        g->p_pos_l_neg += pred[i] == 1 && label[i] == 0;
        g->p_neg_l_pos += pred[i] == 0 && label[i] == 1;
    }
    CountRequest req;
    req.pred = col(pred, DType::I64);
    req.label = col(label, DType::I64);
    // A stride of two doubles reads group[0], group[2], … so the odd slots, left at 0.0, are never
    // seen.
    req.group = make_column(group.data(), n, 2 * sizeof(double), DType::F64);
    req.pos = Scalar::integer(1, true);
    req.neg = Scalar::integer(0, true);
    req.group_a = Scalar::integer(1, true);
    // Group A is given as a flagged integer and group B as a float64, so both resolve against the
    // F64 group column.
    req.group_b = Scalar::floating(0.0, false);
    // These flags ask for every counter compared below.
    req.flags = COUNT_EQ | COUNT_L_POS | COUNT_L_NEG | COUNT_P_POS | COUNT_P_NEG | COUNT_CROSS;
    Counts a, b;
    count_groups(req, a, b);
    for (auto [got, want] : {std::pair{a, ea}, std::pair{b, eb}}) {
        EXPECT_EQ(got.n, want.n);
        EXPECT_EQ(got.eq, want.eq);
        EXPECT_EQ(got.l_pos, want.l_pos);
        EXPECT_EQ(got.eq_l_pos, want.eq_l_pos);
        EXPECT_EQ(got.l_neg, want.l_neg);
        EXPECT_EQ(got.eq_l_neg, want.eq_l_neg);
        EXPECT_EQ(got.p_pos, want.p_pos);
        EXPECT_EQ(got.p_neg, want.p_neg);
        EXPECT_EQ(got.p_pos_l_neg, want.p_pos_l_neg);
        EXPECT_EQ(got.p_neg_l_pos, want.p_neg_l_pos);
    }

    // Without a group column every row counts in the first group.
    req.group = Column{};
    Counts all, unused;
    count_groups(req, all, unused);
    EXPECT_EQ(all.n, n);
    // The second group is never touched and keeps n == 0.
    EXPECT_EQ(unused.n, 0);
}

TEST(MetricCounts, RoundTwoDecimalsHalfToEven) {
    // 0.125 and 0.375 are exact in binary, so they are true ties. They round to the even
    // hundredth: 0.12 and 0.38.
    EXPECT_EQ(round2(0.125), 0.12);
    EXPECT_EQ(round2(0.375), 0.38);
    EXPECT_EQ(round2(2.0 / 3.0), 0.67);
    EXPECT_TRUE(std::isnan(round2(std::nan(""))));
}

TEST(MetricCounts, NeighbourConsistency) {
    std::vector<std::int64_t> pred{1, 0, 1, 1};
    // neighbours (first two used): row i -> {i, (i + 1) % 4}
    std::vector<std::int64_t> idx{0, 1, 9, 1, 2, 9, 2, 3, 9, 3, 0, 9};
    std::vector<double> out(4);
    // With the first two neighbours, row 0 sees predictions {1, 0} and gets 0.5, and row 1 sees
    // {0, 1} and gets 0.5. Rows 2 and 3 see {1, 1} and get 0.
    ASSERT_TRUE(neighbour_consistency(col(pred, DType::I64), idx.data(), 4, 3, 3, 1, 2, out.data()));
    EXPECT_EQ(out, (std::vector<double>{0.5, 0.5, 0.0, 0.0}));
    // An index outside the predictions is refused.
    EXPECT_FALSE(neighbour_consistency(col(pred, DType::I64), idx.data(), 4, 3, 3, 1, 3, out.data()));
    std::vector<float> f{1, 0, 1, 1};
    // A float32 prediction column is refused as well.
    EXPECT_FALSE(neighbour_consistency(col(f, DType::F32), idx.data(), 4, 3, 3, 1, 2, out.data()));
}

TEST(MetricCounts, CounterfactualNeighbours) {
    std::vector<std::int64_t> pred{0, 0, 1, 1, 0};
    std::vector<std::int64_t> prot{0, 0, 1, 0, 1};
    // rows 0 and 1 are unprivileged and unfavourable; row 0 has privileged favourable row 2 as a neighbour
    std::vector<std::int64_t> idx{0, 2, 1, 3, 2, 0, 3, 1, 4, 0};
    CounterfactualCounts c;
    ASSERT_TRUE(counterfactual_neighbours(col(pred, DType::I64), col(prot, DType::I64), Scalar::integer(1, true),
                                          Scalar::integer(0, true), Scalar::integer(1, true), Scalar::integer(0, true),
                                          idx.data(), 5, 2, 2, 1, c));
    // Rows 0 and 1 have prediction 0 and protected value 0, so both are selected. Only row 0 is
    // counted: its neighbour 2 has prediction 1 and protected value 1, while row 1's neighbour 3
    // has protected value 0.
    EXPECT_EQ(c.selected, 2);
    EXPECT_EQ(c.counted, 1);
}
