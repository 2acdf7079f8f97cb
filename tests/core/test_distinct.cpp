/*
 * Tests count_distinct, which counts distinct values in a byte-strided column of a given numeric
 * kind, together with half_to_float and largest_count_below_ratio. The local count wrapper passes
 * the element size as the stride and an optional cap; the tests show that once the distinct count
 * exceeds a cap c, the function stops and returns c + 1. Floating kinds count every NaN as one
 * value and treat the two signed zeros as equal, and 64-bit integers are compared without passing
 * through doubles.
 */
#include "core/distinct.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using qv::core::count_distinct;
using qv::core::NumKind;

namespace {
template <typename T>
std::int64_t count(const std::vector<T>& v, NumKind k, std::int64_t cap = -1) {
    // The stride is in bytes, so sizeof(T) steps through consecutive elements; tests that expect a
    // full count leave the cap at its default of -1.
    return count_distinct(v.data(), static_cast<std::int64_t>(v.size()), sizeof(T), k, cap);
}
}  // namespace

TEST(CountDistinct, NanIsOneValueAndSignedZerosAreEqual) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> v{0.0, -0.0, nan, -nan, 1.5, 1.5, std::numeric_limits<double>::infinity()};
    EXPECT_EQ(count(v, NumKind::F64), 4);  // 0, NaN, 1.5, inf
    std::vector<float> f{-0.0f, 0.0f, std::nanf(""), 2.0f};
    EXPECT_EQ(count(f, NumKind::F32), 3);
}

TEST(CountDistinct, IntegerWidthsAndSigns) {
    std::vector<std::int8_t> i8{-1, -1, 0, 127, -128};
    EXPECT_EQ(count(i8, NumKind::I8), 4);
    std::vector<std::uint64_t> u64{0, ~0ULL, ~0ULL, 1};
    EXPECT_EQ(count(u64, NumKind::U64), 3);
    std::vector<std::int64_t> big{(1LL << 53) + 1, (1LL << 53), (1LL << 53) + 1};
    EXPECT_EQ(count(big, NumKind::I64), 2);  // no loss through doubles
}

TEST(CountDistinct, StopsAfterCap) {
    std::vector<std::int32_t> v(1000);
    for (int i = 0; i < 1000; ++i) v[i] = i;
    // With cap 5 over 1000 distinct values the count stops at 6, one past the cap; a cap above the
    // true count returns the true count, 1000.
    EXPECT_EQ(count(v, NumKind::I32, 5), 6);
    EXPECT_EQ(count(v, NumKind::I32, 2000), 1000);
    std::vector<std::int32_t> few(1000, 7);
    // One value repeated 1000 times with cap 1 gives 1: reaching the cap without passing it does
    // not change the result.
    EXPECT_EQ(count(few, NumKind::I32, 1), 1);
}

TEST(CountDistinct, StridedColumnOfRowMajorMatrix) {
    // 4 rows x 2 columns, row-major: column 1 holds 9, 9, 8, 9
    std::vector<double> m{1, 9, 2, 9, 3, 8, 4, 9};
    // A stride of 16 bytes walks one column of the 4x2 matrix; starting at offset 1 reads column
    // 1, which has two distinct values.
    EXPECT_EQ(count_distinct(m.data() + 1, 4, 2 * sizeof(double), NumKind::F64), 2);
    EXPECT_EQ(count_distinct(m.data(), 4, 2 * sizeof(double), NumKind::F64), 4);
    // Zero rows give zero, whatever the stride.
    EXPECT_EQ(count_distinct(m.data(), 0, 8, NumKind::F64), 0);
}

TEST(CountDistinct, HalfPrecision) {
    // 0x3C00 = 1.0, 0x8000 = -0.0, 0x0000 = 0.0, 0x7E00 = NaN, 0x0001 = smallest subnormal
    std::vector<std::uint16_t> h{0x3C00, 0x8000, 0x0000, 0x7E00, 0x7E01, 0x0001, 0x3C00};
    // Seven inputs give 4 distinct values: the repeated 1.0 counts once and the two signed zeros
    // count once.
    EXPECT_EQ(count(h, NumKind::F16), 4);
    EXPECT_EQ(qv::core::half_to_float(0x3C00), 1.0f);
    EXPECT_EQ(qv::core::half_to_float(0xC000), -2.0f);
    EXPECT_EQ(qv::core::half_to_float(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(qv::core::half_to_float(0x7BFF), 65504.0f);
    EXPECT_TRUE(std::isinf(qv::core::half_to_float(0x7C00)));
}

TEST(CountDistinct, ManyValuesGrowTheTable) {
    std::vector<double> v;
    // i % 4321 * 0.5 produces 4321 distinct values, each repeated about 23 times across 100000
    // rows.
    for (int i = 0; i < 100000; ++i) v.push_back(i % 4321 * 0.5);
    EXPECT_EQ(count(v, NumKind::F64), 4321);
}

TEST(RatioCap, LargestCountStrictlyBelow) {
    // 1/1001 < 0.001 but 1/1000 is not
    EXPECT_EQ(qv::core::largest_count_below_ratio(1000, 0.001), 0);
    EXPECT_EQ(qv::core::largest_count_below_ratio(1001, 0.001), 1);
    // 2/2000 equals 0.001, which is not strictly below it, so the answer stays 1.
    EXPECT_EQ(qv::core::largest_count_below_ratio(2000, 0.001), 1);
    EXPECT_EQ(qv::core::largest_count_below_ratio(2001, 0.001), 2);
    // Five rows are too few for even one: 1/5 is far above the ratio.
    EXPECT_EQ(qv::core::largest_count_below_ratio(5, 0.001), 0);
    // For each n, c must be the largest count whose share is strictly below the ratio: c / n <
    // 0.001 while (c + 1) / n >= 0.001.
    for (std::int64_t n : {1, 7, 999, 1000, 1001, 123457, 10000000}) {
        std::int64_t c = qv::core::largest_count_below_ratio(n, 0.001);
        EXPECT_LT(static_cast<double>(c) / n, 0.001);
        EXPECT_GE(static_cast<double>(c + 1) / n, 0.001);
    }
}
