/*
 * Tests the kernels that split a column into levels and pick out rows. level_codes turns a column
 * into its sorted distinct values plus, for each row, the index of that row's value among them.
 * code_mask turns those codes back into a 0/1 mask for one level, and flatnonzero lists the
 * positions of the mask's non-zero bytes. gather_rows and gather_items then copy the chosen rows
 * of a matrix or vector into packed output. Columns are read through a View of pointer, length and
 * element stride, and the gather calls take raw byte pointers with separate byte strides, so
 * contiguous, transposed and strided data go through the same calls.
 */
#include "core/segments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

using qv::core::View;

TEST(LevelCodes, SortedDistinctValuesWithRowCodes) {
    const double col[] = {3.0, 1.0, 3.0, -1.0, 1.0};
    // The View is pointer, count and stride in elements. Codes index the sorted levels, so 3.0 is
    // the largest of the three distinct values and gets code 2.
    auto lc = qv::core::level_codes(View<double>{col, 5, 1});
    ASSERT_EQ(lc.levels, (std::vector<double>{-1.0, 1.0, 3.0}));
    EXPECT_EQ(lc.codes, (std::vector<int32_t>{2, 1, 2, 0, 1}));
    EXPECT_FALSE(lc.has_nan);
}

TEST(LevelCodes, NanIsOneLevelAtTheEnd) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Both NaNs fall into a single level placed after every number, so they share code 2 while 0.5
    // and 2.0 keep codes 0 and 1.
    const double col[] = {nan, 2.0, nan, 0.5};
    auto lc = qv::core::level_codes(View<double>{col, 4, 1});
    ASSERT_EQ(lc.levels.size(), 3u);
    EXPECT_EQ(lc.levels[0], 0.5);
    EXPECT_EQ(lc.levels[1], 2.0);
    EXPECT_TRUE(std::isnan(lc.levels[2]));
    EXPECT_TRUE(lc.has_nan);
    EXPECT_EQ(lc.codes, (std::vector<int32_t>{2, 1, 2, 0}));
}

TEST(LevelCodes, StridedColumnOfAMatrix) {
    // 3 rows x 2 columns, row-major; take column 1.
    const int64_t m[] = {10, 7, 11, 5, 12, 7};
    // Starting at m + 1 with stride 2 reads 7, 5, 7, the second column; 5 sorts first, so the
    // codes are 1, 0, 1.
    auto lc = qv::core::level_codes(View<int64_t>{m + 1, 3, 2});
    EXPECT_EQ(lc.levels, (std::vector<int64_t>{5, 7}));
    EXPECT_EQ(lc.codes, (std::vector<int32_t>{1, 0, 1}));
}

// Integer columns narrow and wide, extremes included: the sorted distinct values and each
// row's position among them.
TEST(LevelCodes, IntegerColumnsOfAnySpan) {
    // The spans from min to max run from zero up to the whole int64 range, and hi - lo itself
    // would overflow int64.
    const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    const std::vector<std::vector<int64_t>> cases = {
        {4, -3, 4, 0, -3, 9}, {7, 7, 7}, {0, 100000, 5, 100000}, {hi, lo, 0, hi}, {lo, lo + 1, lo}, {hi - 1, hi}};
    for (const auto& col : cases) {
        // The reference result is built independently: sort, drop duplicates, then take each
        // value's lower_bound position. For example, {4,-3,4,0,-3,9} gives levels {-3,0,4,9} and
        // codes {2,0,2,1,0,3}.
        std::vector<int64_t> levels(col);
        std::sort(levels.begin(), levels.end());
        levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
        std::vector<int32_t> codes;
        for (int64_t v : col)
            codes.push_back(static_cast<int32_t>(std::lower_bound(levels.begin(), levels.end(), v) - levels.begin()));
        auto lc = qv::core::level_codes(View<int64_t>{col.data(), static_cast<std::ptrdiff_t>(col.size()), 1});
        EXPECT_EQ(lc.levels, levels);
        EXPECT_EQ(lc.codes, codes);
        EXPECT_FALSE(lc.has_nan);
    }
    // A 32-bit column checks that the levels keep the view's element type.
    const int32_t small[] = {-2, 3, -2, 1};
    auto lc = qv::core::level_codes(View<int32_t>{small, 4, 1});
    EXPECT_EQ(lc.levels, (std::vector<int32_t>{-2, 1, 3}));
    EXPECT_EQ(lc.codes, (std::vector<int32_t>{0, 2, 0, 1}));
}

TEST(LevelCodes, EmptyColumn) {
    // A null pointer with length zero must give empty levels and codes.
    auto lc = qv::core::level_codes(View<double>{nullptr, 0, 1});
    EXPECT_TRUE(lc.levels.empty());
    EXPECT_TRUE(lc.codes.empty());
}

TEST(CodeMask, MarksRowsOfOneCodeAndNeverForNan) {
    std::vector<int32_t> codes = {0, 1, 0, 2};
    uint8_t out[4];
    // The third argument says whether the chosen code is the NaN level. With it set, nothing is
    // marked, even though code 2 occurs at row 3.
    qv::core::code_mask(codes, 0, false, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{1, 0, 1, 0}));
    qv::core::code_mask(codes, 2, true, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(Flatnonzero, PositionsOfTrueEntries) {
    const uint8_t mask[] = {0, 1, 1, 0, 1, 0};
    EXPECT_EQ(qv::core::flatnonzero(View<uint8_t>{mask, 6, 1}), (std::vector<int64_t>{1, 2, 4}));
    // Length 3 with stride 2 reads bytes 0, 2 and 4, which hold 0, 1, 1, so the positions are view
    // indices 1 and 2, not byte offsets.
    EXPECT_EQ(qv::core::flatnonzero(View<uint8_t>{mask, 3, 2}), (std::vector<int64_t>{1, 2}));
}

TEST(GatherRows, ContiguousAndStridedMatrices) {
    const double m[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};  // 3x3 row-major
    const int64_t rows[] = {2, 0};
    double out[6];
    // The arguments are base, byte stride between rows, byte stride between columns, column count,
    // item size, row indices, row count and output. Output rows are packed in the order of the
    // index list, so row 2 comes first.
    qv::core::gather_rows(reinterpret_cast<const char*>(m), 3 * sizeof(double), sizeof(double), 3, sizeof(double),
                          rows, 2, reinterpret_cast<char*>(out));
    EXPECT_EQ(std::vector<double>(out, out + 6), (std::vector<double>{6, 7, 8, 0, 1, 2}));
    // The same matrix read column-major (a transposed view).
    qv::core::gather_rows(reinterpret_cast<const char*>(m), sizeof(double), 3 * sizeof(double), 3, sizeof(double),
                          rows, 2, reinterpret_cast<char*>(out));
    // Swapping the two strides reads column j of the stored matrix as row j, so row 2 becomes 2,
    // 5, 8.
    EXPECT_EQ(std::vector<double>(out, out + 6), (std::vector<double>{2, 5, 8, 0, 3, 6}));
}

TEST(GatherRows, ColumnMajorRowsAcrossBlocksAndOddItemSizes) {
    // 3000 rows x 3 columns of 3-byte items, column-major; rows drawn past several copy blocks.
    const std::ptrdiff_t n = 3000, cols = 3, item = 3;
    std::vector<char> m(static_cast<size_t>(n * cols * item));
    // Every byte gets i*7 mod 251, so a byte copied from the wrong place shows up in the
    // comparison.
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<char>(i * 7 % 251);
    std::vector<int64_t> rows;
    // Since 1237 shares no factor with 3000, the 2500 indices k*1237 mod 3000 are all distinct and
    // jump across the rows.
    for (int64_t k = 0; k < 2500; ++k) rows.push_back((k * 1237) % n);
    std::vector<char> out(rows.size() * cols * item);
    // The row stride is one item and the column stride is n items, so each output row is assembled
    // from three 3-byte items lying n*3 bytes apart.
    qv::core::gather_rows(m.data(), item, n * item, cols, item, rows.data(), static_cast<std::ptrdiff_t>(rows.size()),
                          out.data());
    // Output item (k, j) must equal the source item at column j, row rows[k], compared byte by
    // byte.
    for (size_t k = 0; k < rows.size(); ++k)
        for (std::ptrdiff_t j = 0; j < cols; ++j)
            for (std::ptrdiff_t b = 0; b < item; ++b)
                ASSERT_EQ(out[(k * cols + j) * item + b], m[(j * n + rows[k]) * item + b]) << k << " " << j;
}

TEST(GatherItems, PicksEntriesInOrder) {
    const int32_t v[] = {5, 6, 7, 8};
    const int64_t rows[] = {3, 3, 1};
    int32_t out[3];
    // The arguments are base, byte stride between entries, item size, indices, count and output.
    // The repeated index 3 is copied each time.
    qv::core::gather_items(reinterpret_cast<const char*>(v), sizeof(int32_t), sizeof(int32_t), rows, 3,
                           reinterpret_cast<char*>(out));
    EXPECT_EQ(std::vector<int32_t>(out, out + 3), (std::vector<int32_t>{8, 8, 6}));
    const double d[] = {0.5, 1.5, 2.5, 3.5};  // every other entry: a strided column
    double dout[2];
    const int64_t picks[] = {1, 0};
    // A stride of two doubles makes the view 0.5, 2.5, so pick 1 is 2.5.
    qv::core::gather_items(reinterpret_cast<const char*>(d), 2 * sizeof(double), sizeof(double), picks, 2,
                           reinterpret_cast<char*>(dout));
    EXPECT_EQ(std::vector<double>(dout, dout + 2), (std::vector<double>{2.5, 0.5}));
}

TEST(Flatnonzero, LongMasksWordByWord) {
    // Any non-zero byte counts as true; lengths that are not a multiple of 8 end in a tail.
    std::vector<uint8_t> mask(1003);
    std::vector<int64_t> expected;
    for (size_t i = 0; i < mask.size(); ++i) {
        // The bytes 1 and 0x80 are scattered through the mask, so any set bit in any byte must
        // count as true. The expected list is built from the same bytes.
        mask[i] = (i * 7919) % 5 == 0 ? 0 : static_cast<uint8_t>(((i * 31) % 3 == 0) * (i % 2 ? 0x80 : 1));
        // Every odd position above 900 is 0xff, filling the tail past the last whole word.
        if (i > 900 && i % 2) mask[i] = 0xff;
        if (mask[i]) expected.push_back(static_cast<int64_t>(i));
    }
    EXPECT_EQ(qv::core::flatnonzero(View<uint8_t>{mask.data(), 1003, 1}), expected);
    std::vector<uint8_t> zeros(64);
    // Sixty-four zero bytes, a whole number of words, must give no positions.
    EXPECT_TRUE(qv::core::flatnonzero(View<uint8_t>{zeros.data(), 64, 1}).empty());
}
