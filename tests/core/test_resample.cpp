/*
 * Tests the per-row cell codes used for resampling and the helpers around them. cell_codes gives
 * each row one bit for each (label, group) pair it matches, and pack_cell_codes builds the same
 * codes from four masks. The split functions turn codes plus a row selection into per-cell
 * position lists. target_size is checked as a*(1-ratio)+b*ratio evaluated in double and truncated,
 * and compose_rows maps sample positions back to training rows.
 */
#include "core/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace qv::core;

namespace {

// Builds a Match that compares in the integer domain against v; float_match below does the same in
// the float domain.
Match int_match(std::int64_t v) {
    Match m;
    m.domain = Match::Int;
    m.i = v;
    return m;
}

Match float_match(double v) {
    Match m;
    m.domain = Match::Float;
    m.d = v;
    return m;
}

// Positive label 1, negative label 0, privileged group 1, unprivileged group 0; as (label, group),
// these put bit 1 on (1,0), bit 2 on (1,1), bit 4 on (0,0) and bit 8 on (0,1).
CellTests tests_1_0() { return CellTests{int_match(1), int_match(0), int_match(1), int_match(0)}; }

// The third make_column argument, 8, matches sizeof(int64); out gets one code per label row, so
// both vectors must have the same length.
std::vector<std::uint8_t> codes_of(const std::vector<std::int64_t>& label, const std::vector<std::int64_t>& group,
                                   const CellTests& t) {
    std::vector<std::uint8_t> out(label.size());
    cell_codes(make_column(label.data(), static_cast<std::ptrdiff_t>(label.size()), 8, DType::I64),
               make_column(group.data(), static_cast<std::ptrdiff_t>(group.size()), 8, DType::I64), t, out.data());
    return out;
}

}  // namespace

TEST(CellCodes, EachRowInItsCellAndOthersInNone) {
    // label:  1  1  0  0  2  1
    // group:  0  1  0  1  1  5
    auto codes = codes_of({1, 1, 0, 0, 2, 1}, {0, 1, 0, 1, 1, 5}, tests_1_0());
    // Row 4 has label 2, which is neither test label, and row 5 has group 5, which is neither test
    // group, so both get 0.
    EXPECT_EQ(codes, (std::vector<std::uint8_t>{1, 2, 4, 8, 0, 0}));
}

TEST(CellCodes, EqualGroupValuesPutARowInTwoCellsAsNumPyMasksDo) {
    CellTests t{int_match(1), int_match(0), int_match(7), int_match(7)};
    // Group 7 passes both group tests, so each row gets its privileged and its unprivileged bit:
    // 1|2 = 3 and 4|8 = 12.
    auto codes = codes_of({1, 0}, {7, 7}, t);
    EXPECT_EQ(codes, (std::vector<std::uint8_t>{1 | 2, 4 | 8}));
}

TEST(CellCodes, FloatLabelsWithNanAndLongColumns) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::ptrdiff_t n = 10000;  // several blocks
    std::vector<double> label(static_cast<size_t>(n));
    std::vector<std::int32_t> group(static_cast<size_t>(n));
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        // Every third label is NaN, which equals neither 1.0 nor 0.0, so those rows must code 0.
        label[static_cast<size_t>(i)] = i % 3 == 0 ? 1.0 : (i % 3 == 1 ? 0.0 : nan);
        group[static_cast<size_t>(i)] = static_cast<std::int32_t>(i % 2);
    }
    std::vector<std::uint8_t> out(static_cast<size_t>(n));
    CellTests t{float_match(1.0), float_match(0.0), int_match(1), int_match(0)};
    // The group column is int32 with width 4, so the two columns differ in type while the group
    // tests stay integer.
    cell_codes(make_column(label.data(), n, 8, DType::F64), make_column(group.data(), n, 4, DType::I32), t,
               out.data());
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const bool priv = i % 2 == 1;
        std::uint8_t expected = 0;
        if (i % 3 == 0) expected = priv ? 2 : 1;
        if (i % 3 == 1) expected = priv ? 8 : 4;
        ASSERT_EQ(out[static_cast<size_t>(i)], expected) << i;
    }
}

TEST(PackCellCodes, FromFourMasks) {
    // Mask k sets bit 1<<k and any nonzero byte counts: row 0 has m0 and m3 set, giving 1|8 = 9,
    // and m3's 2 on row 2 gives 8.
    const std::uint8_t m0[] = {1, 0, 0}, m1[] = {0, 1, 0}, m2[] = {0, 0, 0}, m3[] = {1, 0, 2};
    std::array<View<std::uint8_t>, CELLS> masks{View<std::uint8_t>{m0, 3, 1}, View<std::uint8_t>{m1, 3, 1},
                                                View<std::uint8_t>{m2, 3, 1}, View<std::uint8_t>{m3, 3, 1}};
    std::uint8_t out[3];
    pack_cell_codes(masks, out);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 3), (std::vector<std::uint8_t>{9, 2, 8}));
}

TEST(SplitCells, PositionsCountTheSegmentsOwnRows) {
    const std::uint8_t codes[] = {1, 2, 1, 4, 8, 0, 1};
    const std::uint8_t mask[] = {0, 1, 1, 0, 1, 1, 1};
    SegmentCells cells;
    // The mask picks rows 1, 2, 4, 5 and 6. Positions index that list rather than the table, so
    // row 6 (code 1) is position 4, and row 5 (code 0) stays in rows but joins no cell.
    split_cells(codes, View<std::uint8_t>{mask, 7, 1}, cells);
    EXPECT_EQ(cells.rows, (std::vector<std::int64_t>{1, 2, 4, 5, 6}));
    EXPECT_EQ(cells.positions[UNPRIVILEGED_POS], (std::vector<std::int64_t>{1, 4}));
    EXPECT_EQ(cells.positions[PRIVILEGED_POS], (std::vector<std::int64_t>{0}));
    EXPECT_TRUE(cells.positions[UNPRIVILEGED_NEG].empty());
    EXPECT_EQ(cells.positions[PRIVILEGED_NEG], (std::vector<std::int64_t>{2}));
}

TEST(SplitCells, StridedMaskAllRowsAndRowLists) {
    const std::uint8_t codes[] = {4, 1, 2};
    const std::uint8_t mask[] = {1, 9, 0, 9, 1, 9};  // every other byte
    SegmentCells strided;
    // With a stride of 2 only bytes 1, 0, 1 are read; the 9s would select rows if they were read.
    split_cells(codes, View<std::uint8_t>{mask, 3, 2}, strided);
    EXPECT_EQ(strided.rows, (std::vector<std::int64_t>{0, 2}));
    EXPECT_EQ(strided.positions[UNPRIVILEGED_NEG], (std::vector<std::int64_t>{0}));
    EXPECT_EQ(strided.positions[PRIVILEGED_POS], (std::vector<std::int64_t>{1}));

    SegmentCells all;
    // For the whole table rows stays empty, and the positions are the row numbers themselves.
    split_all_cells(codes, 3, all);
    EXPECT_TRUE(all.rows.empty());
    EXPECT_EQ(all.positions[UNPRIVILEGED_POS], (std::vector<std::int64_t>{1}));

    const std::int64_t rows[] = {2, 2, 0};
    SegmentCells listed;
    // Listed rows keep their order and their duplicates: row 2 appears twice, giving
    // privileged-positive positions 0 and 1.
    ASSERT_TRUE(split_cells_at(codes, 3, rows, 3, listed));
    EXPECT_EQ(listed.rows, (std::vector<std::int64_t>{2, 2, 0}));
    EXPECT_EQ(listed.positions[PRIVILEGED_POS], (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(listed.positions[UNPRIVILEGED_NEG], (std::vector<std::int64_t>{2}));
    const std::int64_t bad[] = {0, 3};
    SegmentCells untouched;
    // Row 3 is past the three codes, so the call returns false and the output gets no rows.
    EXPECT_FALSE(split_cells_at(codes, 3, bad, 2, untouched));
    EXPECT_TRUE(untouched.rows.empty());
}

TEST(TargetSize, TruncatesTheDoubleFormulaEvaluatedInOrder) {
    struct Case {
        std::int64_t a, b;
        double ratio;
        std::int64_t expected;
    };
    // The first three sums fall within one unit in the last place of an integer: a fused
    // multiply-add in either product would round them across it.
    const Case cases[] = {
        {2, 77, 0.6, 46},  {43, 73, 0.7, 64}, {46, 66, 0.05, 46}, {8, 3, 0.5, 5},  {3, 8, 1.0, 8},
        {3, 8, 0.0, 3},    {3, 8, 2.0, 13},   {3, 8, -1.0, -2},   {0, 4, 0.0, 0},  {6, 2, 0.5, 4},
    };
    // Worked cases: 8*0.5+3*0.5 = 5.5 gives 5, 3*(1-2)+8*2 = 13, and 3*2-8 = -2. For 2, 77, 0.6
    // the sum is 47 in decimal, but the double sum falls below it, so the result is 46.
    for (const Case& c : cases) {
        TargetSize t = target_size(c.a, c.b, c.ratio);
        EXPECT_TRUE(t.fits);
        EXPECT_EQ(t.value, c.expected) << c.a << " " << c.b << " " << c.ratio;
    }
}

TEST(TargetSize, NonFiniteAndHugeSumsDoNotFit) {
    EXPECT_FALSE(target_size(1, 2, std::numeric_limits<double>::quiet_NaN()).fits);
    EXPECT_FALSE(target_size(1, 2, std::numeric_limits<double>::infinity()).fits);
    // A ratio of 1e19 gives about 1e19, above the int64 maximum near 9.22e18. So fits is false,
    // while exact still holds the double sum.
    TargetSize huge = target_size(1, 2, 1e19);
    EXPECT_FALSE(huge.fits);
    EXPECT_DOUBLE_EQ(huge.exact, 1.0 * (1.0 - 1e19) + 2.0 * 1e19);
}

TEST(ComposeRows, MapsSamplePositionsToTrainingRows) {
    const std::int64_t rows[] = {10, 20, 30};
    const std::int64_t sample[] = {2, 0, 2, 1};
    std::int64_t out[4];
    // out[i] = rows[sample[i]], so samples 2, 0, 2, 1 pick 30, 10, 30, 20; repeated positions are
    // allowed.
    ASSERT_TRUE(compose_rows(rows, 3, sample, 4, out));
    EXPECT_EQ(std::vector<std::int64_t>(out, out + 4), (std::vector<std::int64_t>{30, 10, 30, 20}));
    const std::int64_t bad[] = {3};
    // Position 3 is out of range for three rows, so compose_rows reports failure.
    EXPECT_FALSE(compose_rows(rows, 3, bad, 1, out));
}
