/*
 * Tests per-segment statistics against values from NumPy and from hand-built references.
 * pairwise_sum, add_reduce and numpy_mean follow NumPy's summation order, and their chunk argument
 * of 0 means one run over all values. pearson returns a Correlation carrying an overflow flag, and
 * pearson_exact works from integer sums. column_facts records, for each column, whether it is
 * taken as whole numbers and its largest magnitude. segment_means, segment_correlations and
 * segment_group_statistics consume those facts along with byte masks passed in Segments, and write
 * outputs segment by segment with the column index inside each segment.
 */
#include "core/pearson.h"
#include "core/segment_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace qv::core;

namespace {

const double nan_v = std::numeric_limits<double>::quiet_NaN();

// Values of widely spread magnitudes, exactly representable, so summation order shows.
std::vector<double> spread(std::ptrdiff_t n) {
    std::vector<double> a(static_cast<size_t>(n));
    for (std::ptrdiff_t i = 0; i < n; ++i)
        a[static_cast<size_t>(i)] = std::ldexp(static_cast<double>((i * 7919) % 2001 - 1000), -static_cast<int>(i % 40));
    return a;
}

// Integers up to 2^59 in size: their float64 sums round.
std::vector<std::int64_t> big_ints(std::ptrdiff_t n) {
    std::vector<std::int64_t> a(static_cast<size_t>(n));
    // Multipliers cycle from 2^0 to 2^49, so magnitudes reach about 1000 * 2^49; doubles above
    // 2^53 cannot hold every integer, so sums of these values round.
    for (std::int64_t i = 0; i < n; ++i) a[static_cast<size_t>(i)] = ((i * 7919) % 2001 - 1000) * (std::int64_t{1} << (i % 50));
    return a;
}

template <class T>
Matrix matrix(const std::vector<T>& data, std::ptrdiff_t rows, std::ptrdiff_t cols, DType dtype) {
    // Wraps a row-major vector as a Matrix without copying it. Strides are in bytes and a row
    // spans cols elements, so the vector must outlive the Matrix.
    Matrix m;
    m.data = reinterpret_cast<const char*>(data.data());
    m.rows = rows;
    m.cols = cols;
    m.row_stride = cols * static_cast<std::ptrdiff_t>(sizeof(T));
    m.col_stride = sizeof(T);
    m.dtype = dtype;
    return m;
}

}  // namespace

// Expected values below were produced by NumPy (np.add.reduce, np.mean, np.corrcoef) on the
// same sequences; NumPy 2.3 and 2.4 agree on every one.

TEST(PairwiseSum, EightPartialSumsAbsorbDifferentlyThanATurnByTurnSum) {
    std::vector<double> a(16, 1.0);
    a[0] = 1e16;
    // Added in turn each 1.0 would vanish against 1e16; in pairs of partial sums 14 of them stay.
    EXPECT_EQ(pairwise_sum(a.data(), 16), 1e16 + 14);
    // Five values are summed in turn. Each 1.0 added to 1e16 rounds away, because neighbouring
    // doubles near 1e16 are 2 apart.
    EXPECT_EQ(pairwise_sum(a.data(), 5), 1e16);
}

TEST(PairwiseSum, MatchesNumpyAddReduce) {
    struct Case {
        std::ptrdiff_t n;
        double sum, mean;
    };
    // Lengths run from 5 up to 20005, which covers a short run as well as runs longer than 8192;
    // each case is reduced in one run and compared bit for bit.
    for (const Case& c : {Case{5, -0x1.8f60000000000p+7, -0x1.3f80000000000p+5},
                          Case{100, -0x1.b89f705f5c940p+9, -0x1.19ffa414124a4p+3},
                          Case{1000, -0x1.cace20da6a268p+10, -0x1.d5d1070485462p+0},
                          Case{20005, -0x1.396c9f7546002p+12, -0x1.00b169c1bffdap-2}}) {
        auto a = spread(c.n);
        EXPECT_EQ(add_reduce(a.data(), c.n, 0), c.sum) << c.n;
        EXPECT_EQ(numpy_mean(a.data(), c.n, 0), c.mean) << c.n;
    }
}

TEST(AddReduce, CastValuesAreReducedInBufferSizedChunks) {
    auto ints = big_ints(20005);
    std::vector<double> a(ints.begin(), ints.end());
    // np.mean of the int64 array, and np.mean of the same values as float64.
    EXPECT_EQ(numpy_mean(a.data(), 20005, 8192), 0x1.e5d8fa335e96cp+46);
    EXPECT_EQ(numpy_mean(a.data(), 20005, 0), 0x1.e5d8fa335e968p+46);
    // An empty input gives NaN even when a chunk size is set.
    EXPECT_TRUE(std::isnan(numpy_mean(a.data(), 0, 8192)));
}

TEST(Pearson, AgreesWithNumpy) {
    auto x = spread(1000);
    std::vector<double> y(1000);
    // y cycles through values 0 to 6, so neither side is constant and the correlation is defined.
    for (int i = 0; i < 1000; ++i) y[static_cast<size_t>(i)] = (i * 31) % 7;
    Correlation c = pearson(x.data(), y.data(), 1000);
    EXPECT_FALSE(c.overflow);
    EXPECT_NEAR(c.value, 0x1.5eeab04b1092ep-5, 1e-15);
}

TEST(Pearson, UndefinedCasesAreNaN) {
    const double one[] = {2.0}, two[] = {1.0, 3.0}, flat[] = {4.0, 4.0}, with_nan[] = {1.0, nan_v},
                 with_inf[] = {1.0, std::numeric_limits<double>::infinity()};
    // One row or zero rows leaves no spread to divide by, so both cases give NaN.
    EXPECT_TRUE(std::isnan(pearson(one, one, 1).value));
    EXPECT_TRUE(std::isnan(pearson(one, one, 0).value));
    // A constant side makes the correlation undefined whichever argument it is.
    EXPECT_TRUE(std::isnan(pearson(two, flat, 2).value));
    EXPECT_TRUE(std::isnan(pearson(flat, two, 2).value));
    // A NaN or an infinity in the input gives NaN, and that case must not raise the overflow flag.
    for (const double* bad : {with_nan, with_inf}) {
        Correlation c = pearson(two, bad, 2);
        EXPECT_TRUE(std::isnan(c.value));
        EXPECT_FALSE(c.overflow);
    }
}

TEST(Pearson, ConstantColumnWithInexactMeanIsNotNaN) {
    // NumPy's mean of three 0.1 is not 0.1, so the deviations are not zero: NumPy gives a tiny
    // number (-7.85e-17), not NaN.
    const double a[] = {0.1, 0.1, 0.1}, b[] = {0.0, 1.0, 1.0};
    Correlation c = pearson(a, b, 3);
    EXPECT_FALSE(std::isnan(c.value));
    // The tolerance is loose next to the tiny value; what matters is that the result is a number
    // and not NaN.
    EXPECT_NEAR(c.value, -7.850462293418876e-17, 1e-12);
}

TEST(Pearson, ClipsAndFlagsOverflow) {
    const double a[] = {1.0, 2.0, 3.0}, b[] = {2.0, 4.0, 6.0}, c[] = {3.0, 2.0, 1.0};
    // Perfectly linear pairs must give exactly 1.0 and -1.0, the ends of the range the result is
    // clipped to.
    EXPECT_EQ(pearson(a, b, 3).value, 1.0);
    EXPECT_EQ(pearson(a, c, 3).value, -1.0);
    const double huge[] = {1e308, 1e308, -1e308};
    // The deviations of these values are near 1e308, and their squares exceed the largest double
    // (about 1.8e308), so overflow is flagged.
    Correlation o = pearson(huge, a, 3);
    EXPECT_TRUE(o.overflow);
}

TEST(PearsonExact, AgreesWithTheFloatPath) {
    std::vector<double> x(500), z(500);
    std::int64_t sx = 0, sz = 0, sxx = 0, szz = 0, sxz = 0;
    for (int i = 0; i < 500; ++i) {
        // xi runs from -300 to 699 and zi from 0 to 2, so every integer sum stays small and exact.
        const std::int64_t xi = (i * 7919) % 1000 - 300, zi = (i * 31) % 3;
        x[static_cast<size_t>(i)] = static_cast<double>(xi);
        z[static_cast<size_t>(i)] = static_cast<double>(zi);
        sx += xi;
        sz += zi;
        sxx += xi * xi;
        szz += zi * zi;
        sxz += xi * zi;
    }
    // The arguments of pearson_exact are n, then the sums of x, z, x*x, z*z and x*z.
    EXPECT_NEAR(pearson_exact(500, sx, sz, sxx, szz, sxz), pearson(x.data(), z.data(), 500).value, 1e-15);
    // n = 1 gives NaN. In the next case 4*16 - 8*8 = 0, so x has no spread. The pair (1, 2) with
    // itself has sums 3, 5 and 5 and gives exactly 1.
    EXPECT_TRUE(std::isnan(pearson_exact(1, 3, 1, 9, 1, 3)));
    EXPECT_TRUE(std::isnan(pearson_exact(4, 8, 1, 16, 1, 2)));  // a constant (2, 2, 2, 2)
    EXPECT_EQ(pearson_exact(2, 3, 3, 5, 5, 5), 1.0);            // (1, 2) with itself
}

TEST(ColumnFacts, WholeNumbersAndLargestMagnitude) {
    const std::vector<double> data = {1.0, -2.5, 3.0, 7.0, -4.0, nan_v, 2.0, 1.0, 0.0};  // 3 x 3
    // Data is row-major, so column 0 is 1, 7, 2; column 1 is -2.5, -4, 1; column 2 is 3, NaN, 0.
    auto facts = column_facts(matrix(data, 3, 3, DType::F64), 3);
    EXPECT_TRUE(facts[0].integral);
    EXPECT_EQ(facts[0].max_abs, 7.0);
    EXPECT_FALSE(facts[1].integral);  // -2.5
    EXPECT_FALSE(facts[2].integral);  // NaN
    const std::vector<std::int64_t> ints = {std::numeric_limits<std::int64_t>::min(), 5};
    auto int_facts = column_facts(matrix(ints, 2, 1, DType::I64), 1);
    EXPECT_FALSE(int_facts[0].integral);  // beyond what the integer sums take
}

// Masks over n rows selecting the given rows.
std::vector<std::uint8_t> mask_of(std::ptrdiff_t n, std::initializer_list<std::int64_t> rows) {
    // Each listed row must be below n; a repeated row only sets the same byte again.
    std::vector<std::uint8_t> m(static_cast<size_t>(n), 0);
    for (auto r : rows) m[static_cast<size_t>(r)] = 1;
    return m;
}

TEST(SegmentMeans, NumpyMeansOfEverySegment) {
    // Column 0: small integers (summed exactly); column 1: integers whose float64 sums round.
    const std::ptrdiff_t n = 20005;
    auto big = big_ints(n);
    std::vector<std::int64_t> data(static_cast<size_t>(2 * n));
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        data[static_cast<size_t>(2 * i)] = i % 7;
        data[static_cast<size_t>(2 * i + 1)] = big[static_cast<size_t>(i)];
    }
    Matrix m = matrix(data, n, 2, DType::I64);
    auto facts = column_facts(m, 2);
    EXPECT_TRUE(facts[0].integral);
    // Three segments: every row, rows 3, 4 and 10, and no rows.
    std::vector<std::uint8_t> all(static_cast<size_t>(n), 1), some = mask_of(n, {3, 4, 10}), none = mask_of(n, {});
    const std::uint8_t* masks[] = {all.data(), some.data(), none.data()};
    double means[6];
    std::int64_t sizes[3];
    // means is written as means[segment * 2 + column], so three segments of two columns give six
    // means; sizes gets one count per segment.
    segment_means(m, facts.data(), 2, Segments{masks, 3}, 8192, means, sizes);
    EXPECT_EQ(sizes[0], n);
    EXPECT_EQ(sizes[1], 3);
    EXPECT_EQ(sizes[2], 0);
    std::int64_t s0 = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) s0 += i % 7;
    // Column 0 is summed exactly as integers and divided once, so the reference is the int64 sum
    // divided by n.
    EXPECT_EQ(means[0], static_cast<double>(s0) / static_cast<double>(n));
    EXPECT_EQ(means[1], 0x1.e5d8fa335e96cp+46);  // np.mean, in chunks of 8192
    // Rows 3, 4 and 10 hold 3 % 7, 4 % 7 and 10 % 7, which are 3, 4 and 3.
    EXPECT_EQ(means[2], (3.0 + 4.0 + 3.0) / 3.0);
    // Three rounded values summed in order give the reference for the wide column on this short
    // segment.
    EXPECT_EQ(means[3], (static_cast<double>(big[3]) + static_cast<double>(big[4]) + static_cast<double>(big[10])) / 3.0);
    // The empty segment has size 0 and a NaN mean for every column.
    EXPECT_TRUE(std::isnan(means[4]) && std::isnan(means[5]));
}

TEST(SegmentMeans, Float64ColumnsAreReducedInOneRun) {
    const std::ptrdiff_t n = 20005;
    auto a = spread(n);
    auto facts = column_facts(a.data(), n);
    std::vector<std::uint8_t> all(static_cast<size_t>(n), 1);
    const std::uint8_t* masks[] = {all.data()};
    double mean;
    std::int64_t size;
    segment_means(matrix(a, n, 1, DType::F64), &facts, 1, Segments{masks, 1}, 8192, &mean, &size);
    // This equals numpy_mean of spread(20005) with chunk 0 from the earlier test even though 8192
    // is passed, so a float64 column is not split by that argument.
    EXPECT_EQ(mean, -0x1.00b169c1bffdap-2);
}

TEST(SegmentMeans, Float64ColumnsInBufferChunksAsBeforeNumPy23) {
    // NumPy before 2.3 reduced float64 values in chunks of its buffer size as well.
    const std::ptrdiff_t n = 20005;
    std::vector<double> a(static_cast<size_t>(n));
    // Products of sin and exp are not exact, so the order in which they are summed changes the
    // result.
    for (std::ptrdiff_t i = 0; i < n; ++i) a[static_cast<size_t>(i)] = std::sin(static_cast<double>(i)) * std::exp(static_cast<double>(i % 37) / 3.0);
    auto facts = column_facts(a.data(), n);
    std::vector<std::uint8_t> all(static_cast<size_t>(n), 1);
    const std::uint8_t* masks[] = {all.data()};
    double one_run, chunked;
    std::int64_t size;
    segment_means(matrix(a, n, 1, DType::F64), &facts, 1, Segments{masks, 1}, 8192, &one_run, &size);
    // The trailing 8192 asks for float64 values in 8192-sized chunks; without it the column is
    // reduced in one run.
    segment_means(matrix(a, n, 1, DType::F64), &facts, 1, Segments{masks, 1}, 8192, &chunked, &size, 8192);
    EXPECT_EQ(one_run, add_reduce(a.data(), n, 0) / static_cast<double>(n));
    EXPECT_EQ(chunked, add_reduce(a.data(), n, 8192) / static_cast<double>(n));
    // Checks that this data actually tells the two summation orders apart.
    EXPECT_NE(chunked, one_run);
}

TEST(SegmentMeans, ManyFeaturesAndNarrowTypes) {
    // 20 int32 features: two groups of lanes; every segment against a plain sum.
    const std::ptrdiff_t n = 1000, p = 20;
    std::vector<std::int32_t> data(static_cast<size_t>(n * p));
    for (std::ptrdiff_t i = 0; i < n * p; ++i) data[static_cast<size_t>(i)] = static_cast<std::int32_t>((i * 7919) % 201 - 100);
    Matrix m = matrix(data, n, p, DType::I32);
    auto facts = column_facts(m, p);
    std::vector<std::vector<std::uint8_t>> owned;
    std::vector<const std::uint8_t*> masks;
    for (int s = 0; s < 5; ++s) {
        owned.emplace_back(static_cast<size_t>(n));
        // Segment s holds the rows where r*31 + s is divisible by s + 2; for s = 0 that is every
        // even row, 500 of them.
        for (std::ptrdiff_t r = 0; r < n; ++r) owned.back()[static_cast<size_t>(r)] = (r * 31 + s) % (s + 2) == 0;
        masks.push_back(owned.back().data());
    }
    std::vector<double> means(static_cast<size_t>(5 * p));
    std::vector<std::int64_t> sizes(5);
    segment_means(m, facts.data(), p, Segments{masks.data(), 5}, 8192, means.data(), sizes.data());
    for (int s = 0; s < 5; ++s) {
        for (std::ptrdiff_t j = 0; j < p; ++j) {
            std::int64_t sum = 0, count = 0;
            for (std::ptrdiff_t r = 0; r < n; ++r)
                if (owned[static_cast<size_t>(s)][static_cast<size_t>(r)]) sum += data[static_cast<size_t>(r * p + j)], ++count;
            EXPECT_EQ(sizes[static_cast<size_t>(s)], count);
            // Small int32 sums are exact, so each mean must equal sum / count bit for bit.
            EXPECT_EQ(means[static_cast<size_t>(s * p + j)], static_cast<double>(sum) / static_cast<double>(count));
        }
    }
}

TEST(SegmentCorrelations, ExactAndFloatPathsAgreeWithPearson) {
    // Column 0 whole numbers, column 1 fractions, column 2 constant; z whole numbers.
    const std::ptrdiff_t n = 300;
    std::vector<double> data(static_cast<size_t>(3 * n)), z(static_cast<size_t>(n));
    std::vector<std::uint8_t> mask(static_cast<size_t>(n));
    std::vector<std::int64_t> rows;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        data[static_cast<size_t>(3 * i)] = static_cast<double>((i * 37) % 11);
        data[static_cast<size_t>(3 * i + 1)] = std::ldexp(static_cast<double>((i * 13) % 17), -static_cast<int>(i % 5));
        data[static_cast<size_t>(3 * i + 2)] = 5.0;
        z[static_cast<size_t>(i)] = static_cast<double>((i * 7) % 2);
        // Even rows plus row 1 give 150 + 1 = 151 rows, and rows lists them in ascending order for
        // gathering.
        mask[static_cast<size_t>(i)] = i % 2 == 0 || i == 1;
        if (mask[static_cast<size_t>(i)]) rows.push_back(i);
    }
    Matrix m = matrix(data, n, 3, DType::F64);
    auto facts = column_facts(m, 3);
    auto z_facts = column_facts(z.data(), n);
    const std::uint8_t* masks[] = {mask.data()};
    Correlation out[3];
    std::int64_t size;
    // Column 0 holds whole numbers and column 1 fractions; both results are compared with pearson
    // on the gathered rows.
    segment_correlations(m, facts.data(), 3, z.data(), z_facts, Segments{masks, 1}, out, &size);
    const auto k = static_cast<std::ptrdiff_t>(rows.size());
    EXPECT_EQ(size, k);
    std::vector<double> col(static_cast<size_t>(k)), zr(static_cast<size_t>(k));
    for (std::ptrdiff_t i = 0; i < k; ++i) zr[static_cast<size_t>(i)] = z[static_cast<size_t>(rows[static_cast<size_t>(i)])];
    for (int j = 0; j < 2; ++j) {
        gather_column(m, j, rows.data(), k, col.data());
        EXPECT_NEAR(out[j].value, pearson(col.data(), zr.data(), k).value, 1e-14) << j;
    }
    // Column 2 is 5.0 on every row, so its correlation is NaN.
    EXPECT_TRUE(std::isnan(out[2].value));
    // Identical columns give identical values.
    std::vector<double> twin(static_cast<size_t>(2 * n));
    for (std::ptrdiff_t i = 0; i < n; ++i)
        twin[static_cast<size_t>(2 * i)] = twin[static_cast<size_t>(2 * i + 1)] = data[static_cast<size_t>(3 * i + 1)];
    Matrix t = matrix(twin, n, 2, DType::F64);
    auto t_facts = column_facts(t, 2);
    segment_correlations(t, t_facts.data(), 2, z.data(), z_facts, Segments{masks, 1}, out, &size);
    // Equal columns at different positions must give bit-identical values.
    EXPECT_EQ(out[0].value, out[1].value);
}

TEST(SegmentCorrelations, ColumnsEqualOnTheSegmentGetEqualValues) {
    // Column 1 holds column 0's whole numbers on the segment's rows and a fraction on the one
    // row outside it, so only column 0 is summed as integers over the whole matrix.
    const std::ptrdiff_t n = 200;
    std::vector<double> data(static_cast<size_t>(2 * n)), z(static_cast<size_t>(n)), y(static_cast<size_t>(n));
    std::vector<std::uint8_t> pos(static_cast<size_t>(n)), neg(static_cast<size_t>(n)), priv(static_cast<size_t>(n)),
        unpriv(static_cast<size_t>(n)), mask(static_cast<size_t>(n), 1);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const auto k = static_cast<size_t>(i);
        data[2 * k] = data[2 * k + 1] = static_cast<double>((i * 37) % 5);
        z[k] = static_cast<double>((i * 7 + i / 3) % 2);
        y[k] = static_cast<double>((i * 37 + i / 5) % 5 > 1);
        pos[k] = y[k] == 1.0;
        neg[k] = y[k] == 0.0;
        priv[k] = z[k] == 1.0;
        unpriv[k] = z[k] == 0.0;
    }
    data[static_cast<size_t>(2 * n - 1)] = 0.5;
    mask[static_cast<size_t>(n - 1)] = 0;
    Matrix m = matrix(data, n, 2, DType::F64);
    auto facts = column_facts(m, 2);
    // These asserts keep the premise: one column is taken as whole numbers and the other is not,
    // yet their results must match exactly.
    ASSERT_TRUE(facts[0].integral);
    ASSERT_FALSE(facts[1].integral);
    const std::uint8_t* masks[] = {mask.data()};
    Correlation out[2];
    std::int64_t size;
    segment_correlations(m, facts.data(), 2, z.data(), column_facts(z.data(), n), Segments{masks, 1}, out, &size);
    EXPECT_EQ(out[0].value, out[1].value);
    SegmentGroupStats stats;
    // The function takes the outcome y and the group z, each with its facts, plus per-row group
    // codes built from the four flag arrays.
    segment_group_statistics(m, facts.data(), 2, y.data(), column_facts(y.data(), n), z.data(),
                             column_facts(z.data(), n), group_codes(GroupFlags{pos.data(), neg.data(), priv.data(),
                                                                               unpriv.data()}, n),
                             Segments{masks, 1}, &stats);
    // proxy correlates each column with z, while corr_priv and corr_unpriv correlate it with y
    // inside each group; all three must agree across the twin columns.
    EXPECT_EQ(stats.proxy[0].value, stats.proxy[1].value);
    EXPECT_EQ(stats.corr_priv[0].value, stats.corr_priv[1].value);
    EXPECT_EQ(stats.corr_unpriv[0].value, stats.corr_unpriv[1].value);
}

TEST(SegmentCorrelations, WideReadsUpToTheLastRow) {
    // int64 features read as vectors; the last rows of the array end the wide reads.
    const std::ptrdiff_t n = 50, p = 3;
    std::vector<std::int64_t> data(static_cast<size_t>(n * p));
    std::vector<double> z(static_cast<size_t>(n));
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        for (std::ptrdiff_t j = 0; j < p; ++j) data[static_cast<size_t>(i * p + j)] = (i * (j + 3)) % 7;
        z[static_cast<size_t>(i)] = static_cast<double>(i % 3);
    }
    Matrix m = matrix(data, n, p, DType::I64);
    auto facts = column_facts(m, p);
    // The tail segment ends on row 49, the last row of the array, so wide reads must stop at the
    // array's end.
    std::vector<std::uint8_t> all(static_cast<size_t>(n), 1), tail = mask_of(n, {45, 47, 48, 49});
    const std::uint8_t* masks[] = {all.data(), tail.data()};
    Correlation out[6];
    std::int64_t sizes[2];
    // out holds p correlations per segment, so out[p + j] is the tail segment's column j.
    segment_correlations(m, facts.data(), p, z.data(), column_facts(z.data(), n), Segments{masks, 2}, out, sizes);
    std::vector<double> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
    for (std::ptrdiff_t j = 0; j < p; ++j) {
        // A null row list gathers all n rows.
        gather_column(m, j, nullptr, n, a.data());
        EXPECT_NEAR(out[j].value, pearson(a.data(), z.data(), n).value, 1e-15);
        std::vector<std::int64_t> rows = {45, 47, 48, 49};
        gather_column(m, j, rows.data(), 4, a.data());
        for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = z[static_cast<size_t>(rows[static_cast<size_t>(i)])];
        EXPECT_NEAR(out[p + j].value, pearson(a.data(), b.data(), 4).value, 1e-15);
    }
}

TEST(GroupStatistics, CellCountsCorrelationsAndGroupRows) {
    const std::uint8_t pos[] = {1, 0, 1, 1, 0, 1}, neg[] = {0, 1, 0, 0, 1, 0}, priv[] = {1, 1, 0, 0, 1, 0},
                       unpriv[] = {0, 0, 1, 1, 0, 0};
    GroupCodes codes = group_codes(GroupFlags{pos, neg, priv, unpriv}, 6);
    std::vector<std::int64_t> p, u;
    // group_rows splits the listed rows into privileged and unprivileged rows; row 5 is in neither
    // group and is dropped.
    group_rows(codes, {0, 1, 2, 4, 5}, p, u);
    EXPECT_EQ(p, (std::vector<std::int64_t>{0, 1, 4}));
    EXPECT_EQ(u, (std::vector<std::int64_t>{2}));

    const std::vector<double> x = {1, 2, 3, 4, 5, 6}, y = {1, 0, 1, 1, 0, 1}, prot = {1, 1, 0, 0, 1, 0};
    Matrix m = matrix(x, 6, 1, DType::F64);
    auto facts = column_facts(m, 1);
    auto segment = mask_of(6, {0, 1, 2, 4, 5});
    const std::uint8_t* masks[] = {segment.data()};
    SegmentGroupStats stats;
    segment_group_statistics(m, facts.data(), 1, y.data(), column_facts(y.data(), 6), prot.data(),
                             column_facts(prot.data(), 6), codes, Segments{masks, 1}, &stats);
    // Row 0 is privileged positive, rows 1 and 4 are privileged negative and row 2 is unprivileged
    // positive. Row 5 counts toward the size of 5 but joins no cell.
    EXPECT_EQ(stats.size, 5);
    EXPECT_EQ(stats.counts.priv_pos, 1);
    EXPECT_EQ(stats.counts.priv_neg, 2);
    EXPECT_EQ(stats.counts.unpriv_pos, 1);
    EXPECT_EQ(stats.counts.unpriv_neg, 0);
    // rows 0, 1, 4 against y: (1, 2, 5) with (1, 0, 0); row 2 alone: undefined.
    const double xp[] = {1, 2, 5}, yp[] = {1, 0, 0};
    EXPECT_NEAR(stats.corr_priv[0].value, pearson(xp, yp, 3).value, 1e-15);
    EXPECT_TRUE(std::isnan(stats.corr_unpriv[0].value));
    const double xs[] = {1, 2, 3, 5, 6}, ps[] = {1, 1, 0, 1, 0};
    // proxy uses all five segment rows, including row 5, which is in no group.
    EXPECT_NEAR(stats.proxy[0].value, pearson(xs, ps, 5).value, 1e-15);
}

TEST(GroupStatistics, FractionsTakeTheGatheredPath) {
    const std::uint8_t pos[] = {1, 0, 1, 0, 1, 0}, neg[] = {0, 1, 0, 1, 0, 1}, priv[] = {1, 1, 1, 0, 0, 0},
                       unpriv[] = {0, 0, 0, 1, 1, 1};
    GroupCodes codes = group_codes(GroupFlags{pos, neg, priv, unpriv}, 6);
    // Fractional x makes the column not whole-numbered. Privileged rows are 0 to 2 and
    // unprivileged rows 3 to 5, so contiguous slices give the references.
    const std::vector<double> x = {0.5, 1.25, 3.0, 0.1, 0.7, 0.2}, y = {1, 0, 1, 0, 1, 0}, prot = {1, 1, 1, 0, 0, 0};
    Matrix m = matrix(x, 6, 1, DType::F64);
    auto facts = column_facts(m, 1);
    std::vector<std::uint8_t> all(6, 1);
    const std::uint8_t* masks[] = {all.data()};
    SegmentGroupStats stats;
    segment_group_statistics(m, facts.data(), 1, y.data(), column_facts(y.data(), 6), prot.data(),
                             column_facts(prot.data(), 6), codes, Segments{masks, 1}, &stats);
    EXPECT_NEAR(stats.proxy[0].value, pearson(x.data(), prot.data(), 6).value, 1e-15);
    EXPECT_NEAR(stats.corr_priv[0].value, pearson(x.data(), y.data(), 3).value, 1e-15);
    EXPECT_NEAR(stats.corr_unpriv[0].value, pearson(x.data() + 3, y.data() + 3, 3).value, 1e-15);
    // Each row sits in exactly one cell, so the four counts add up to 6.
    EXPECT_EQ(stats.counts.priv_pos + stats.counts.priv_neg + stats.counts.unpriv_pos + stats.counts.unpriv_neg, 6);
}

TEST(GroupStatistics, EqualGroupAndOutcomeValuesCountRowsTwice) {
    const std::uint8_t yes[] = {1, 1, 1}, no[] = {0, 0, 0};
    // Every row is flagged positive, negative and privileged, so it counts in both privileged
    // cells and in neither unprivileged one.
    GroupCodes codes = group_codes(GroupFlags{yes, yes, yes, no}, 3);
    const std::vector<double> x = {0.5, 1.5, 2.5}, y = {1, 1, 1};
    Matrix m = matrix(x, 3, 1, DType::F64);
    auto facts = column_facts(m, 1);
    std::vector<std::uint8_t> all(3, 1);
    const std::uint8_t* masks[] = {all.data()};
    SegmentGroupStats stats;
    segment_group_statistics(m, facts.data(), 1, y.data(), column_facts(y.data(), 3), y.data(), column_facts(y.data(), 3),
                             codes, Segments{masks, 1}, &stats);
    EXPECT_EQ(stats.counts.priv_pos, 3);
    EXPECT_EQ(stats.counts.priv_neg, 3);
    EXPECT_EQ(stats.counts.unpriv_pos + stats.counts.unpriv_neg, 0);
    EXPECT_TRUE(std::isnan(stats.corr_priv[0].value));  // a constant label
}
