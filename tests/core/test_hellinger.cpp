/*
 * Tests a Mersenne Twister generator that must reproduce NumPy's legacy draws, a NumPy-style
 * pairwise sum, and Hellinger distances between categorical count vectors, with a permutation null
 * distribution drawn from that generator. Reference seeds, shuffles, sums and null values come
 * from an included table of the ShuffleCase, SumCase and NullCase records declared here, and every
 * value is compared bit for bit. The generator state is exposed through key and pos and can be
 * restored with load. It is compared after each run, which fixes how many words a routine consumes
 * as well as the values it returns.
 */
#include "core/legacy_random.h"
#include "core/stats/hellinger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

namespace st = qv::core::stats;
using qv::core::Mt19937;

namespace {

// One shuffle reference: the seed, the draws discarded first, the array length, the expected
// permutation, and the generator position and first and last key words afterwards.
struct ShuffleCase {
    std::uint32_t seed;
    int draws_before;
    int n;
    std::vector<int> shuffled;
    int pos_after;
    std::uint32_t key0_after, key623_after;
};
// A list of values and the exact sum numpy_sum must return for it.
struct SumCase {
    std::vector<double> values;
    double sum;
};
// One null-distribution reference: the seed, the category count k, the sample codes, lc, the
// expected distances and the generator position after the draws.
struct NullCase {
    std::uint32_t seed;
    int k;
    std::vector<std::int32_t> codes;
    std::int64_t lc;
    std::vector<double> null;
    int pos_after;
};

#include "hellinger_table.inc"

TEST(LegacyMt19937, ReferenceOutputsOfTheDefaultSeed) {
    Mt19937 g;
    // 5489 is the MT19937 default seed; its first five 32-bit outputs must match these values.
    g.seed(5489u);
    const std::uint32_t expected[] = {3499211612u, 581869302u, 3890346734u, 3586334585u, 545404204u};
    for (std::uint32_t e : expected) EXPECT_EQ(g.next32(), e);
}

TEST(LegacyMt19937, ShufflesAsNumPyDoes) {
    for (const auto& c : SHUFFLE_CASES) {
        Mt19937 g;
        g.seed(c.seed);
        for (int i = 0; i < c.draws_before; ++i) g.next32();
        std::vector<int> x(static_cast<size_t>(c.n));
        std::iota(x.begin(), x.end(), 0);
        // Fisher-Yates from the top: each position i swaps with the index g.interval(i) returns,
        // in the same order NumPy's shuffle uses.
        for (int i = c.n - 1; i >= 1; --i) std::swap(x[static_cast<size_t>(i)], x[g.interval(static_cast<std::uint32_t>(i))]);
        EXPECT_EQ(x, c.shuffled) << "seed " << c.seed << " n " << c.n;
        EXPECT_EQ(g.pos(), c.pos_after);
        EXPECT_EQ(g.key()[0], c.key0_after);
        // Checking the first and last key words along with pos pins down how many words the
        // shuffle consumed.
        EXPECT_EQ(g.key()[Mt19937::N - 1], c.key623_after);
    }
}

TEST(LegacyMt19937, ALoadedStateContinuesWhereItWasRead) {
    Mt19937 a;
    a.seed(42u);
    // 700 draws pass the 624-word state once, so load must restore a position after a refill.
    for (int i = 0; i < 700; ++i) a.next32();  // past one refill
    Mt19937 b;
    b.load(a.key(), a.pos());
    for (int i = 0; i < 1500; ++i) ASSERT_EQ(a.next32(), b.next32()) << i;
    // interval(0) returns 0 without consuming a word, so the two positions still match after it.
    EXPECT_EQ(a.interval(0), 0u);  // no draw for an interval of one value
    EXPECT_EQ(a.pos(), b.pos());
}

TEST(NumpySum, PairwiseSummationBitForBit) {
    // The sums are compared with EXPECT_EQ, so the summation order must match exactly.
    for (const auto& c : SUM_CASES)
        EXPECT_EQ(st::numpy_sum(c.values.data(), static_cast<std::int64_t>(c.values.size())), c.sum)
            << c.values.size() << " values";
}

TEST(HellingerCounts, KnownDistances) {
    const std::int32_t order2[] = {0, 1}, order4[] = {0, 1, 2, 3};
    // [0, 0, 0, 1] against [0, 1, 1, 1], either way round
    const std::int64_t a[] = {3, 1}, b[] = {1, 3};
    // Shares 3/4, 1/4 against 1/4, 3/4: sqrt(1 - 2 * sqrt(3/16)) = sqrt(1 - sqrt(3)/2) is about
    // 0.366, and the result is the same with the samples swapped.
    EXPECT_EQ(st::hellinger_counts(a, 4, b, 4, order2, 2), 0.3660254037844386);
    EXPECT_EQ(st::hellinger_counts(b, 4, a, 4, order2, 2), 0.3660254037844386);
    // no value in common
    const std::int64_t c[] = {2, 2, 0, 0}, d[] = {0, 0, 2, 2};
    EXPECT_EQ(st::hellinger_counts(c, 4, d, 4, order4, 4), 1.0);
    // identical shares, and no members at all
    EXPECT_EQ(st::hellinger_counts(a, 4, a, 4, order2, 2), 0.0);
    // Empty inputs with null pointers give 0.
    EXPECT_EQ(st::hellinger_counts(nullptr, 0, nullptr, 0, nullptr, 0), 0.0);
    // eight values, four of each, against [0, 0, 0, 1]
    const std::int64_t e[] = {4, 4};
    // Shares 1/2, 1/2 against 3/4, 1/4: sqrt(1 - sqrt(3/8) - sqrt(1/8)) is about 0.1846, so sample
    // sizes matter only through the shares.
    EXPECT_EQ(st::hellinger_counts(e, 8, a, 4, order2, 2), 0.18459191128251448);
}

TEST(HellingerNull, DrawsAndDistancesAsNumPy) {
    for (const auto& c : NULL_CASES) {
        std::vector<std::int64_t> counts(static_cast<size_t>(c.k), 0);
        for (auto v : c.codes) counts[static_cast<size_t>(v)] += 1;
        std::vector<std::int32_t> order(static_cast<size_t>(c.k));
        std::iota(order.begin(), order.end(), 0);  // small integers: the set yields them in order
        st::NullSetup s;
        s.codes = c.codes.data();
        s.lp = static_cast<std::int64_t>(c.codes.size());
        s.lc = c.lc;
        s.counts = counts.data();
        s.k = c.k;
        Mt19937 g;
        g.seed(c.seed);
        std::vector<double> out(c.null.size());
        // The callback is given the number of categories present (k in the wide-cell test below)
        // and returns the order in which categories are visited; here that is always the identity.
        st::hellinger_null(g, s, [&](int) { return order.data(); }, static_cast<std::int64_t>(out.size()), out.data());
        EXPECT_EQ(out, c.null) << "seed " << c.seed;
        // pos_after fixes how many words the null run consumed.
        EXPECT_EQ(g.pos(), c.pos_after);
    }
}

TEST(HellingerNull, EqualSizesGiveZerosAndStillDraw) {
    const std::int32_t codes[] = {0, 0, 0, 1};
    const std::int64_t counts[] = {3, 1};
    const std::int32_t order[] = {0, 1};
    st::NullSetup s;
    s.codes = codes;
    s.lp = 4;
    // With lc equal to lp, each draw takes the whole sample, so its shares equal the population's
    // and every distance is 0.
    s.lc = 4;
    s.counts = counts;
    s.k = 2;
    Mt19937 g, reference;
    g.seed(1u);
    reference.seed(1u);
    std::vector<double> out(1000, -1.0);
    st::hellinger_null(g, s, [&](int) { return order; }, 1000, out.data());
    for (double v : out) ASSERT_EQ(v, 0.0);
    // The reference replays the interval draws for i = 3, 2, 1, a full shuffle of four codes, once
    // per null value, which shows the null still draws when its result is fixed.
    for (int rep = 0; rep < 1000; ++rep)
        for (std::uint32_t i = 3; i >= 1; --i) reference.interval(i);
    EXPECT_EQ(g.pos(), reference.pos());
    // Matching the next output as well confirms that the whole state agrees, not only the
    // position.
    EXPECT_EQ(g.next32(), reference.next32());
}

TEST(HellingerNull, ManyCategoriesUseWideCells) {
    // 300 categories do not fit the one-byte cells
    const int k = 300;
    // 600 codes, with each of the 300 categories appearing twice.
    std::vector<std::int32_t> codes(600);
    for (int i = 0; i < 600; ++i) codes[static_cast<size_t>(i)] = i % k;
    std::vector<std::int64_t> counts(k, 2);
    std::vector<std::int32_t> order(k);
    std::iota(order.begin(), order.end(), 0);
    st::NullSetup s;
    s.codes = codes.data();
    s.lp = 600;
    s.lc = 600;  // every value selected: each subset is the whole sample
    s.counts = counts.data();
    s.k = k;
    Mt19937 g;
    g.seed(3u);
    std::vector<double> out(5, -1.0);
    st::hellinger_null(g, s, [&](int present) {
        // Every category is present, so the callback is asked for all k.
        EXPECT_EQ(present, k);
        return order.data();
    }, 5, out.data());
    for (double v : out) EXPECT_EQ(v, 0.0);
}

}  // namespace
