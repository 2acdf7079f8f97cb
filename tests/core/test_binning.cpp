/*
 * Tests the binning helpers on strided inputs: linear-interpolation quantiles, NaN detection, the
 * direction of a threshold list, right-closed digitizing in either direction, and false-negative
 * counts over typed NumColumn data matched against EqValue keys. Each test builds plain vectors,
 * wraps them as a View or NumColumn with an element stride, calls one routine and compares the
 * output array or struct. Quantile and digitize results go into buffers the caller sizes, so each
 * test allocates one slot per level or per input value before the call.
 */
#include "core/binning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace qv::core;

namespace {
// Wraps a vector as size / stride elements spaced stride apart; stride 2 over six values gives
// three elements at indices 0, 2 and 4, and integer division drops any trailing partial row.
View<double> view(const std::vector<double>& v, std::ptrdiff_t stride = 1) {
    return View<double>{v.data(), static_cast<std::ptrdiff_t>(v.size()) / stride, stride};
}
// Ten quantile levels, 0 through 0.9 in steps of 0.1.
const std::vector<double> DECILES = {0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
}  // namespace

TEST(Quantiles, LinearInterpolationBetweenSortedValues) {
    // Unsorted 1..5: (n - 1) * q = 4q, so q = 0.1 sits 0.4 of the way from 1 to 2.
    std::vector<double> v = {5, 3, 1, 4, 2};
    std::vector<double> q = {0.0, 0.1, 0.25, 0.5, 0.9, 1.0};
    std::vector<double> out(q.size());
    quantiles_linear(view(v), q.data(), q.size(), out.data());
    EXPECT_DOUBLE_EQ(out[0], 1.0);
    // For q = 0.25 the position 4 * 0.25 = 1 falls exactly on the second sorted value, 2.
    EXPECT_DOUBLE_EQ(out[1], 1.4);
    EXPECT_DOUBLE_EQ(out[2], 2.0);
    EXPECT_DOUBLE_EQ(out[3], 3.0);
    // For q = 0.9 the position is 3.6, so the result is 0.6 of the way from 4 to 5, which is 4.6;
    // with t >= 0.5 this takes the upper-neighbour form.
    EXPECT_DOUBLE_EQ(out[4], 4.6);
    EXPECT_DOUBLE_EQ(out[5], 5.0);
}

TEST(Quantiles, WeightFromTheUpperNeighbourAtOneHalfOrMore) {
    // t >= 0.5 is computed as b - (b - a) * (1 - t), which rounds differently from a + (b - a) * t.
    std::vector<double> v = {0.1, 0.7};
    double q = 0.7, out = 0;
    quantiles_linear(view(v), &q, 1, &out);
    // Sorted values are 0.1 and 0.7, so the position is 1 * 0.7 and t = 0.7; the expected value
    // uses the same formula, which lets EXPECT_EQ compare bit for bit.
    EXPECT_EQ(out, 0.7 - (0.7 - 0.1) * (1.0 - 0.7));
}

TEST(Quantiles, StridedColumnAndSingleValue) {
    // Column 1 of a 3x2 row-major array.
    std::vector<double> buf = {0, 7, 0, 7, 0, 7};
    std::vector<double> out(DECILES.size());
    // Offsetting the pointer by one with stride 2 picks elements 1, 3 and 5, all 7, so every
    // decile of this constant column is 7.
    quantiles_linear(View<double>{buf.data() + 1, 3, 2}, DECILES.data(), DECILES.size(), out.data());
    for (double t : out) EXPECT_EQ(t, 7.0);
}

TEST(Quantiles, IntegerValues) {
    std::vector<std::int64_t> v = {10, 0, 20};
    std::vector<double> q = {0.25, 0.75};
    std::vector<double> out(2);
    quantiles_linear(View<std::int64_t>{v.data(), 3, 1}, q.data(), 2, out.data());
    // Sorted 0, 10, 20 gives position 2q: 0.25 lands halfway between 0 and 10, and 0.75 halfway
    // between 10 and 20; integer inputs still yield double results.
    EXPECT_DOUBLE_EQ(out[0], 5.0);
    EXPECT_DOUBLE_EQ(out[1], 15.0);
}

TEST(Quantiles, DetectsNaN) {
    std::vector<double> v = {1, std::nan(""), 3};
    EXPECT_TRUE(has_nan(view(v)));
    v[1] = 2;
    EXPECT_FALSE(has_nan(view(v)));
}

TEST(Monotonicity, Directions) {
    struct Case { std::vector<double> bins; int expected; };
    // Expected 1 means non-decreasing, -1 non-increasing and 0 neither; empty, single and
    // all-equal lists count as increasing, and runs of equal values break neither direction.
    std::vector<Case> cases = {
        {{}, 1}, {{3}, 1}, {{2, 2, 2}, 1}, {{1, 2, 2, 3}, 1}, {{2, 2, 1, 1}, -1},
        {{3, 2, 1}, -1}, {{1, 3, 2}, 0}, {{3, 1, 2}, 0}, {{1, 1, 2, 1}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(monotonicity(c.bins.data(), c.bins.size()), c.expected);
}

TEST(Digitize, IncreasingCountsThresholdsStrictlyBelow) {
    std::vector<double> bins = {1, 2, 2, 2, 5};
    std::vector<double> x = {0, 1, 1.5, 2, 3, 5, 6};
    std::vector<double> out(x.size());
    // After the bins come the direction (1), the output pointer and the output stride. The result
    // counts thresholds strictly below x: 1.5 exceeds only the 1, giving 1; 2 exceeds only the 1,
    // giving 1; 3 exceeds 1, 2, 2, 2, giving 4; 5 is not below itself, also 4.
    digitize_right(view(x), bins.data(), bins.size(), 1, out.data(), 1);
    // A value equal to repeated thresholds j..k gets bin j; bins j+1..k stay empty.
    EXPECT_EQ(out, (std::vector<double>{0, 0, 1, 1, 4, 4, 5}));
}

TEST(Digitize, DecreasingCountsThresholdsAtOrAbove) {
    std::vector<double> bins = {5, 3, 3, 1};
    std::vector<double> x = {6, 5, 4, 3, 2, 1, 0};
    std::vector<double> out(x.size());
    // With direction -1 the result counts thresholds at or above x: 4 has only 5, giving 1; 3 has
    // 5, 3, 3, giving 3; 1 and 0 have all four.
    digitize_right(view(x), bins.data(), bins.size(), -1, out.data(), 1);
    EXPECT_EQ(out, (std::vector<double>{0, 1, 1, 3, 3, 4, 4}));
}

TEST(Digitize, StridedOutputAndIntegerInput) {
    std::vector<std::int64_t> x = {1, 2, 3};
    std::vector<double> bins = {1.5, 2.5};
    std::vector<double> out(6, -1);
    // The output starts at offset 1 with stride 2, so only the odd slots are written, and the -1
    // in the even slots shows that nothing else is touched.
    digitize_right(View<std::int64_t>{x.data(), 3, 1}, bins.data(), 2, 1, out.data() + 1, 2);
    EXPECT_EQ(out, (std::vector<double>{-1, 0, -1, 1, -1, 2}));
}

TEST(Counts, FalseNegativesPerGroup) {
    // label 1 positive, 0 negative; protected 1 privileged, 0 unprivileged, 2 neither.
    std::vector<std::int64_t> pred = {0, 1, 0, 0, 1, 0, 0, 2};
    std::vector<double> label = {1, 1, 0, 1, 1, 1, 1, 1};
    std::vector<std::int32_t> prot = {1, 1, 1, 0, 0, 0, 2, 0};
    NumColumn p{NumColumn::I64, pred.data(), 8, 1};
    NumColumn l{NumColumn::F64, label.data(), 8, 1};
    NumColumn g{NumColumn::I32, prot.data(), 8, 1};
    // Keys in order: prediction 0 as negative, label 1 as positive, group 1 as privileged, group 0
    // as unprivileged. Privileged rows 0 to 2 have two positive labels, one of them predicted 0;
    // unprivileged rows 3, 4, 5 and 7 are all positive, with rows 3 and 5 predicted 0; row 6 is in
    // neither group.
    auto c = count_false_negatives(p, l, g, EqValue::of_int(0), EqValue::of_int(1), EqValue::of_int(1),
                                   EqValue::of_int(0));
    EXPECT_EQ(c.mislabeled_privileged_fn, 1);
    EXPECT_EQ(c.actual_positive_privileged, 2);
    EXPECT_EQ(c.mislabeled_unprivileged_fn, 2);  // a prediction of 2 is not negative
    EXPECT_EQ(c.actual_positive_unprivileged, 4);
}

TEST(Counts, DoubleValueAgainstIntegerColumnAndNaN) {
    std::vector<std::int64_t> col = {1, 2, 3};
    NumColumn c{NumColumn::I64, col.data(), 3, 1};
    // An integer column matches a double key only when the key is a whole number equal to the
    // element.
    EXPECT_TRUE(c.equals(1, EqValue::of_double(2.0)));
    EXPECT_FALSE(c.equals(1, EqValue::of_double(2.5)));
    std::vector<double> f = {std::nan(""), 1.0};
    NumColumn fc{NumColumn::F64, f.data(), 2, 1};
    // NaN never compares equal, so a NaN key matches no element, not even a NaN.
    EXPECT_FALSE(fc.equals(0, EqValue::of_double(std::nan(""))));
    EXPECT_TRUE(fc.equals(1, EqValue::of_int(1)));
    // Integers beyond 2**53 compare exactly with integer elements.
    std::vector<std::int64_t> big = {(std::int64_t{1} << 53) + 1};
    NumColumn bc{NumColumn::I64, big.data(), 1, 1};
    // 2**53 and 2**53 + 1 are the same double, so only an integer comparison can tell them apart.
    EXPECT_FALSE(bc.equals(0, EqValue::of_int(std::int64_t{1} << 53)));
}
