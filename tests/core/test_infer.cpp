#include "core/infer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using qv::core::classify_records;
using qv::core::classify_rows;
using qv::core::code_values;
using qv::core::Codes;
using qv::core::LogModel;
using qv::core::NanCoding;
using qv::core::NumKind;
using qv::core::RawColumn;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

template <typename T>
RawColumn column(const std::vector<T>& v, NumKind kind) {
    return RawColumn{v.data(), static_cast<std::int64_t>(v.size()), static_cast<std::int64_t>(sizeof(T)), kind};
}

using Ids = std::vector<std::int64_t>;

// Codes of a training and a validation part read one after the other.
template <typename T>
Codes codes_of(const std::vector<T>& train, const std::vector<T>& valid, NumKind kind, NanCoding nan) {
    RawColumn parts[] = {column(train, kind), column(valid, kind)};
    return code_values(parts, 2, nan);
}

// The class of every row for log-likelihood tables and priors given as probabilities.
std::vector<int> classes(const Ids& values, const Ids* records, std::int64_t n_records,
                         const std::vector<double>& p0, const std::vector<double>& p1, double prior0 = 0.5,
                         double prior1 = 0.5) {
    std::vector<double> l0, l1;
    for (double p : p0) l0.push_back(std::log(p));
    for (double p : p1) l1.push_back(std::log(p));
    LogModel model{l0.data(), l1.data(), std::log(prior0), std::log(prior1)};
    std::vector<std::uint8_t> out(values.size(), 9);
    const auto n = static_cast<std::int64_t>(values.size());
    const auto n_values = static_cast<std::int64_t>(p0.size());
    if (records)
        classify_records(values.data(), records->data(), n, n_values, n_records, model, out.data());
    else
        classify_rows(values.data(), n, n_values, model, out.data());
    return std::vector<int>(out.begin(), out.end());
}

}  // namespace

TEST(CodeValues, FirstOccurrenceOrderAcrossParts) {
    Codes c = codes_of<double>({3.0, 1.0, 3.0, -0.0}, {0.0, 7.0, 1.0}, NumKind::F64, NanCoding::Shared);
    EXPECT_EQ(c.of_row, (Ids{0, 1, 0, 2, 2, 3, 1}));
    EXPECT_EQ(c.first_row, (Ids{0, 1, 3, 5}));
}

TEST(CodeValues, NanSharedOrApart) {
    std::vector<double> train{NaN, 2.0, NaN}, valid{2.0, -NaN};
    Codes shared = codes_of(train, valid, NumKind::F64, NanCoding::Shared);
    EXPECT_EQ(shared.of_row, (Ids{0, 1, 0, 1, 0}));
    EXPECT_EQ(shared.first_row, (Ids{0, 1}));
    Codes apart = codes_of(train, valid, NumKind::F64, NanCoding::Apart);
    EXPECT_EQ(apart.of_row, (Ids{0, 1, 2, 1, 3}));
    EXPECT_EQ(apart.first_row, (Ids{0, 1, 2, 4}));
}

TEST(CodeValues, IntegersKeepEveryBitAndStridesAreHonoured) {
    std::vector<std::int64_t> big{(1LL << 53) + 1, 1LL << 53, (1LL << 53) + 1};
    EXPECT_EQ(codes_of(big, {}, NumKind::I64, NanCoding::Apart).of_row, (Ids{0, 1, 0}));

    // Column 1 of a 3 x 2 row-major float32 matrix, and an empty part.
    std::vector<float> m{9.f, 5.f, 9.f, 6.f, 9.f, 5.f};
    RawColumn parts[] = {RawColumn{m.data() + 1, 3, 2 * sizeof(float), NumKind::F32},
                         RawColumn{nullptr, 0, sizeof(float), NumKind::F32}};
    Codes c = code_values(parts, 2, NanCoding::Shared);
    EXPECT_EQ(c.of_row, (Ids{0, 1, 0}));
    EXPECT_EQ(c.first_row, (Ids{0, 1}));
}

TEST(ClassifyRows, EachRowOnItsOwnValue) {
    // value 0: more likely under class 0; 1: under class 1; 2: tie; 3: zero under class 0 only;
    // 4: zero under both (both scores minus infinity: a tie).
    std::vector<double> p0{0.6, 0.2, 0.3, 0.0, 0.0}, p1{0.4, 0.7, 0.3, 0.5, 0.0};
    EXPECT_EQ(classes({0, 1, 2, 3, 4, 1}, nullptr, 0, p0, p1), (std::vector<int>{0, 1, 0, 1, 0, 1}));
    // Priors weigh in: a strong class-1 prior turns the tie and value 0.
    EXPECT_EQ(classes({0, 2}, nullptr, 0, p0, p1, 0.2, 0.8), (std::vector<int>{1, 1}));
}

TEST(ClassifyRecords, CountsEveryValueOfTheRecord) {
    // One record with values a, a, b: ln P(c) + 2 ln P(a|c) + ln P(b|c).
    // a: 0.5 / 0.4, b: 0.1 / 0.3  ->  class 0: 2 ln .5 + ln .1 = -3.69; class 1: 2 ln .4 + ln .3 = -3.04.
    std::vector<double> p0{0.5, 0.1}, p1{0.4, 0.3};
    Ids one{0, 0, 0};
    EXPECT_EQ(classes({0, 0, 1}, &one, 1, p0, p1), (std::vector<int>{1, 1, 1}));
    // Alone, a and b each decide differently.
    Ids apart{0, 1, 2};
    EXPECT_EQ(classes({0, 0, 1}, &apart, 3, p0, p1), (std::vector<int>{0, 0, 1}));
}

TEST(ClassifyRecords, RecordsInterleavedAcrossRows) {
    std::vector<double> p0{0.9, 0.1}, p1{0.1, 0.9};
    Ids values{0, 1, 1, 0, 0, 1, 1};
    Ids records{0, 1, 1, 0, 2, 2, 1};  // record 2 holds one of each value: a tie
    EXPECT_EQ(classes(values, &records, 3, p0, p1), (std::vector<int>{0, 1, 1, 0, 0, 0, 1}));
}

TEST(ClassifyRecords, ZeroLikelihoodsAndNan) {
    std::vector<double> l0{std::log(0.5), -INF, NaN}, l1{std::log(0.5), std::log(0.2), std::log(0.1)};
    LogModel model{l0.data(), l1.data(), std::log(0.5), std::log(0.5)};
    Ids values{0, 1, 0, 2};
    Ids records{0, 0, 1, 2};
    std::vector<std::uint8_t> out(4);
    classify_records(values.data(), records.data(), 4, 3, 3, model, out.data());
    // A zero likelihood under class 0 rules it out; a NaN score gives class 1.
    EXPECT_EQ(std::vector<int>(out.begin(), out.end()), (std::vector<int>{1, 1, 0, 1}));
}

TEST(ClassifyRecords, SumsInOrderOfFirstOccurrence) {
    // Floating-point addition is not associative: the scores add the terms of a record's
    // values in the order in which the values first occur in it.
    std::vector<double> l0{1e16, -1.0, -1e16}, l1{0.0, 0.0, 0.0};
    LogModel model{l0.data(), l1.data(), 0.0, 0.0};
    Ids records{0, 0, 0, 1, 1, 1};
    Ids values{0, 1, 2, 0, 2, 1};
    std::vector<std::uint8_t> out(6);
    classify_records(values.data(), records.data(), 6, 3, 2, model, out.data());
    // Record 0: (1e16 - 1) rounds to 1e16, minus 1e16 is 0: a tie, class 0.
    // Record 1: (1e16 - 1e16) - 1 = -1: class 1.
    EXPECT_EQ(std::vector<int>(out.begin(), out.end()), (std::vector<int>{0, 0, 0, 1, 1, 1}));
}
