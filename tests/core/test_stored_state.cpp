/*
 * Tests the checks that stored model state must pass. Each check takes Views of the stored arrays
 * plus the sizes they must fit. It returns an empty string when the data holds together, or a
 * message about the first problem found. Tests compare either the whole message or, through
 * rfind(message, 0) == 0, only its opening words. Most tests start from a valid case, spoil one
 * field at a time, and expect a particular refusal. The cases cover tree and predictor node
 * tables, permutations, covers of items, structured fields, float domains, counts, offsets, runs,
 * a Mersenne Twister key, size budgets and UBJSON documents.
 */
#include "core/stored_state.h"
#include "core/ubjson.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace qv::core;

namespace {

// The View holds only the vector's data pointer, so the vector must outlive it. A temporary as in
// view({0, 1}) lives until the end of the full expression, which covers the single check call it
// is passed to.
View<std::int64_t> view(const std::vector<std::int64_t>& v) {
    return View<std::int64_t>{v.data(), static_cast<std::ptrdiff_t>(v.size()), 1};
}

// A tree of five nodes as scikit-learn builds it: 0 splits into 1 and 4, 1 into 2 and 3.
struct Tree {
    // Leaves have children -1 and feature -2. Nodes 2 and 3 lie two splits below the root, so the
    // deepest depth is 2.
    std::vector<std::int64_t> left{1, 2, -1, -1, -1}, right{4, 3, -1, -1, -1}, feature{0, 1, -2, -2, -2};
    // The defaults, two features and max_depth 2, are exactly what the unspoiled tree needs.
    std::string check(std::int64_t n_features = 2, std::int64_t max_depth = 2) const {
        return check_tree_nodes(view(left), view(right), view(feature), n_features, max_depth);
    }
};

}  // namespace

TEST(StoredState, TreeNodesAsTheLibraryLaysThemOut) {
    EXPECT_EQ(Tree().check(), "");
    EXPECT_EQ(Tree().check(2, 5), "");  // a max_depth above the deepest node is harmless
    std::vector<std::int64_t> one{-1}, leaf_feature{-2};
    // A lone leaf with max_depth 0 is a valid tree.
    EXPECT_EQ(check_tree_nodes(view(one), view(one), view(leaf_feature), 1, 0), "");

    struct Case {
        const char* what;
        void (*spoil)(Tree&);
        std::int64_t max_depth;
        const char* message;
    };
    // Children must be two -1 or two distinct nodes after the parent. That is why a child of 0
    // under node 1 fails, as does a -1 paired with a node. The orphan case passes max_depth 1
    // because node 1 becomes a leaf and depth 1 becomes the deepest.
    const Case cases[] = {
        {"child far beyond", [](Tree& t) { t.left[0] = 1000000000; }, 2,
         "node 0 has the children 1000000000 and 4, not two leaves (-1) nor two nodes after it among 5"},
        {"negative child", [](Tree& t) { t.right[1] = -5; }, 2, "node 1 has the children 2 and -5"},
        {"back to the root", [](Tree& t) { t.left[1] = 0; }, 2, "node 1 has the children 0 and 3"},
        {"one child", [](Tree& t) { t.left[1] = -1; }, 2, "node 1 has the children -1 and 3"},
        {"twice the same child", [](Tree& t) { t.right[1] = 2; }, 2, "node 1 has the children 2 and 2"},
        {"shared child", [](Tree& t) { t.right[0] = 3; }, 2, "node 3 is the child of two nodes"},
        {"feature beyond", [](Tree& t) { t.feature[1] = 1000000; }, 2,
         "node 1 tests the feature 1000000, not one of its 2 features"},
        {"negative feature", [](Tree& t) { t.feature[0] = -2; }, 2, "node 0 tests the feature -2"},
        {"orphan", [](Tree& t) { t.left[1] = t.right[1] = -1; }, 1, "node 2 is the child of no node"},
        {"shallow max_depth", [](Tree&) {}, 1, "its max_depth is 1 while its deepest node is at depth 2"},
        {"huge max_depth", [](Tree&) {}, 1000000, "its max_depth is 1000000"},
    };
    for (const Case& c : cases) {
        Tree t;
        c.spoil(t);
        // Every case uses two features, so only the spoiled field or max_depth can cause the
        // refusal.
        std::string r = t.check(2, c.max_depth);
        // rfind(message, 0) == 0 holds only when r starts with the message, so trailing detail may
        // vary.
        EXPECT_EQ(r.rfind(c.message, 0), 0u) << c.what << ": " << r;
    }
    std::vector<std::int64_t> none;
    // An empty table is refused, unlike the lone leaf.
    EXPECT_EQ(check_tree_nodes(view(none), view(none), view(none), 1, 0), "it has no nodes");
}

namespace {

// A histogram gradient-boosting predictor of five nodes as scikit-learn builds it: 0 splits on
// the categories of feature 1 (bitset 0) into 1 and 2, 2 splits on feature 0 into 3 and 4. The
// leaves' other fields hold what the library leaves there (zeros).
struct Predictor {
    // Leaves have is_leaf 1 and zeros elsewhere. Only node 0 is categorical and it uses bitset 0,
    // so one bitset suffices.
    std::vector<std::int64_t> is_leaf{0, 1, 0, 1, 1}, left{1, 0, 3, 0, 0}, right{2, 0, 4, 0, 0}, feature{1, 0, 0, 0, 0},
        categorical{1, 0, 0, 0, 0}, bitset{0, 0, 0, 0, 0};
    PredictorNodes nodes() const {
        return {view(is_leaf), view(left), view(right), view(feature), view(categorical), view(bitset)};
    }
};

}  // namespace

TEST(StoredState, PredictorNodesAsTheLibraryLaysThemOut) {
    // Two features and one bitset make the unspoiled predictor valid.
    EXPECT_EQ(check_predictor_nodes(Predictor().nodes(), 2, 1), "");
    struct Case {
        const char* what;
        void (*spoil)(Predictor&);
        std::int64_t n_bitsets;
        const char* message;
    };
    // Marking node 1 as a split exposes its zero children. Pointing node 2's right child at 1 is
    // refused as a child not after its parent, and making node 2 a leaf leaves nodes 3 and 4
    // unreached.
    const Case cases[] = {
        {"bitset far beyond", [](Predictor& p) { p.bitset[0] = 1000000000; }, 1,
         "node 0 splits on categories by the bitset 1000000000, not one of its 1 bitsets"},
        {"no bitsets at all", [](Predictor&) {}, 0, "node 0 splits on categories by the bitset 0, not one of its 0"},
        {"negative bitset", [](Predictor& p) { p.bitset[0] = -1; }, 1, "node 0 splits on categories by the bitset -1"},
        {"child far beyond", [](Predictor& p) { p.right[2] = 1000000000; }, 1,
         "node 2 has the children 3 and 1000000000, not two nodes after it among 5"},
        {"split with a leaf's children", [](Predictor& p) { p.is_leaf[1] = 0; }, 1, "node 1 has the children 0 and 0"},
        {"feature beyond", [](Predictor& p) { p.feature[2] = 7; }, 1,
         "node 2 tests the feature 7, not one of its 2 features"},
        {"orphan", [](Predictor& p) { p.is_leaf[2] = 1; }, 1, "node 3 is the child of no node"},
        {"shared child", [](Predictor& p) { p.right[2] = 1; }, 1, "node 2 has the children 3 and 1"},
    };
    for (const Case& c : cases) {
        Predictor p;
        c.spoil(p);
        std::string r = check_predictor_nodes(p.nodes(), 2, c.n_bitsets);
        EXPECT_EQ(r.rfind(c.message, 0), 0u) << c.what << ": " << r;
    }
    // a bitset beyond is harmless on a node that splits on numbers, or on a leaf
    Predictor numeric;
    numeric.categorical[0] = 0;
    numeric.bitset[0] = numeric.bitset[3] = 1000000000;
    numeric.categorical[3] = 1;
    // Bitsets are checked only on categorical splits. A huge bitset passes on a numeric split and
    // on a leaf marked categorical, even with zero bitsets available.
    EXPECT_EQ(check_predictor_nodes(numeric.nodes(), 2, 0), "");
    Predictor short_field;
    short_field.bitset.pop_back();
    // Fields of unequal length are refused before any node is judged.
    EXPECT_EQ(check_predictor_nodes(short_field.nodes(), 2, 1), "its node fields differ in length");
}

TEST(StoredState, CategoricalSplitsTestCategoricalFeatures) {
    // The second view flags which features are categorical. Node 0 splits on the categories of
    // feature 1, so only {0, 1} passes.
    EXPECT_EQ(check_categorical_splits(Predictor().nodes(), view({0, 1})), "");
    const std::string on_numbers = "node 0 splits on the categories of the feature 1, which is not one of the";
    EXPECT_EQ(check_categorical_splits(Predictor().nodes(), view({1, 0})).rfind(on_numbers, 0), 0u);
    EXPECT_EQ(check_categorical_splits(Predictor().nodes(), view({0})).rfind(on_numbers, 0), 0u);
    // A flag list too short to reach feature 1 gets the same refusal as flag 0.
    EXPECT_EQ(check_categorical_splits(Predictor().nodes(), view({})).rfind(on_numbers, 0), 0u);
    Predictor negative;
    negative.feature[0] = -3;
    // A negative feature on a categorical split is refused even when every flag is set.
    EXPECT_NE(check_categorical_splits(negative.nodes(), view({1, 1})), "");
    // splits on numbers need no categorical feature
    Predictor numeric;
    numeric.categorical[0] = 0;
    EXPECT_EQ(check_categorical_splits(numeric.nodes(), view({})), "");
}

TEST(StoredState, Permutations) {
    // Each entry must lie in [0, n) and appear once; an empty permutation passes.
    EXPECT_EQ(check_permutation(view({2, 0, 1})), "");
    EXPECT_EQ(check_permutation(view({})), "");
    EXPECT_EQ(check_permutation(view({2, 0, 1000000000})), "position 2 holds 1000000000, not one of the 3 rows");
    EXPECT_EQ(check_permutation(view({0, -1})), "position 1 holds -1, not one of the 2 rows");
    EXPECT_EQ(check_permutation(view({1, 1, 0})), "the row 1 is held twice");
}

// The nodes of a ball or KD tree, what the check says of them ("" when they hold together, "*"
// for any refusal).
struct BallNodesCase {
    const char* name;
    std::vector<std::int64_t> start, end, leaf;
    // The number of points the node ranges must fit.
    std::int64_t points;
    // The value "*" accepts any refusal.
    const char* expected;
};

TEST(StoredState, BallTreeNodes) {
    // Node i covers positions start to end of the points. In these cases the children of node i
    // sit at 2i+1 and 2i+2, and they must split its range into two adjacent parts.
    const BallNodesCase cases[] = {
        // three nodes over four points: the root splits them in two leaves
        {"root and two leaves", {0, 0, 2}, {4, 2, 4}, {0, 1, 1}, 4, ""},
        {"fewer points", {0, 0, 2}, {4, 2, 4}, {0, 1, 1}, 3,
         "node 0 covers the positions 0 to 4, not a range within its 3 points"},
        {"inner node without children", {0, 0, 2}, {4, 2, 4}, {0, 0, 1}, 4,
         "node 1 is no leaf but has no children among its 3 nodes"},
        {"range reversed", {0, 3, 2}, {4, 2, 4}, {0, 1, 1}, 4, "*"},
        // the nodes the root reaches partition the points
        {"children overlapping", {0, 0, 1}, {4, 2, 4}, {0, 1, 1}, 4,
         "node 0 covers the positions 0 to 4 while its children cover 0 to 2 and 1 to 4, not the two parts of it"},
        {"root short of the points", {0, 0, 2}, {3, 2, 3}, {0, 1, 1}, 4,
         "the root covers the positions 0 to 3, not all its 4 points"},
        {"children apart", {0, 0, 2}, {4, 1, 4}, {0, 1, 1}, 4, "*"},
        // a leaf above the last level: the nodes below it, which no search reaches, hold anything
        {"leaf above the last level", {0, 0, 3, 0, 0, 3, 4}, {5, 3, 5, 0, 0, 4, 5}, {0, 1, 0, 1, 1, 1, 1}, 5, ""},
    };
    for (const BallNodesCase& c : cases) {
        const std::string said = check_binary_tree_nodes(view(c.start), view(c.end), view(c.leaf), c.points);
        if (std::string(c.expected) == "*")
            EXPECT_NE(said, "") << c.name;
        else
            EXPECT_EQ(said, c.expected) << c.name;
    }
}

TEST(StoredState, BlocksCoverEveryItemOnce) {
    // ItemCover(n) tracks which of n items the blocks hold. add_range(start, stop, step) and
    // add_items report at once an item out of range or held twice, and finish reports any item no
    // block holds. Here 0, 2 and then 1, 3, 4 cover all five items.
    ItemCover ok(5);
    EXPECT_EQ(ok.add_range(0, 4, 2), "");
    EXPECT_EQ(ok.add_items(view({1, 3, 4})), "");
    EXPECT_EQ(ok.finish(), "");

    ItemCover beyond(3);
    // The range 0 to 5 reaches item 3 first among those outside the 3 items.
    EXPECT_EQ(beyond.add_range(0, 5, 1), "a block holds the item 3, not one of the 3 items");
    ItemCover twice(3);
    EXPECT_EQ(twice.add_items(view({0, 1})), "");
    EXPECT_EQ(twice.add_range(1, 3, 1), "the item 1 is held by two blocks");
    ItemCover gap(3);
    EXPECT_EQ(gap.add_items(view({0, 2})), "");
    EXPECT_EQ(gap.finish(), "no block holds the item 1");
    ItemCover negative(3);
    EXPECT_NE(negative.add_items(view({-1})), "");
    // Both a negative item and a step of 0 are refused.
    EXPECT_NE(negative.add_range(0, 3, 0), "");
    // a range far beyond the items ends at the first item outside them
    ItemCover huge(2);
    // Even a stop of 2^62 is reported at item 2, the first outside the two items.
    EXPECT_EQ(huge.add_range(0, std::int64_t{1} << 62, 1), "a block holds the item 2, not one of the 2 items");
}

TEST(StoredState, StructuredFields) {
    // Each field is name, byte offset, byte size and whether it holds object references. The last
    // argument is the element size, so 'b' at offset 4 with size 8 ends exactly at byte 12.
    EXPECT_EQ(check_fields({{"a", 0, 4, false}, {"b", 4, 8, false}}, 12), "");
    // plain fields may share bytes (a union), object references may not
    EXPECT_EQ(check_fields({{"a", 0, 8, false}, {"b", 0, 8, false}}, 8), "");
    EXPECT_EQ(check_fields({{"a", 1000000, 8, false}}, 8),
              "the field 'a' takes the bytes 1000000 to 1000008, beyond the 8 bytes of its element");
    // Offset 4 plus size 8 ends at 12, past the 8-byte element. The next line checks that a
    // negative offset is refused as well.
    EXPECT_NE(check_fields({{"a", 4, 8, false}}, 8), "");
    EXPECT_NE(check_fields({{"a", -4, 4, false}}, 8), "");
    // 'o' takes bytes 0 to 8 and 'b' takes 4 to 8, so the reference bytes overlap.
    EXPECT_EQ(check_fields({{"o", 0, 8, true}, {"b", 4, 4, false}}, 8),
              "the field 'o' holds object references in bytes that the field 'b' also takes");
}

TEST(StoredState, ValuesInRange) {
    // The low bound is inclusive and the high bound exclusive, so -1 and 3 allow -1 to 2.
    EXPECT_EQ(check_values_in(view({-1, 0, 2}), -1, 3), "");
    EXPECT_EQ(check_values_in(view({0, 1000000}), -1, 3), "position 1 holds 1000000, outside -1 to 2");
}

TEST(StoredState, FloatsInTheirDomain) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // A default FloatDomain allows finite values only. .infinite and .nan widen it, and .low sets
    // a lower bound that -inf also falls under.
    const FloatDomain finite, numbers{.infinite = true}, with_nan{.nan = true}, weights{.low = 0.0};
    struct Case {
        std::vector<double> values;
        FloatDomain domain;
        const char* message;
    };
    const Case cases[] = {
        {{-1.5, 0.0, 1e30}, finite, ""},
        {{}, finite, ""},
        {{0.0, nan}, finite, "position 1 holds NaN"},
        {{2.0, inf}, finite, "position 1 holds inf"},
        {{-inf}, finite, "position 0 holds -inf"},
        {{inf, -inf, 3.0}, numbers, ""},
        {{inf, nan}, numbers, "position 1 holds NaN"},
        {{nan, 1.0, nan}, with_nan, ""},
        {{nan, inf}, with_nan, "position 1 holds inf"},
        {{0.0, 2.5}, weights, ""},
        {{1.0, -0.5}, weights, "position 1 holds -0.5, below 0"},
        {{-inf}, FloatDomain{.infinite = true, .low = 0.0}, "position 0 holds -inf, below 0"},
        {{nan}, weights, "position 0 holds NaN"},
    };
    for (const Case& c : cases) {
        const View<double> doubles{c.values.data(), static_cast<std::ptrdiff_t>(c.values.size()), 1};
        EXPECT_EQ(check_floats(doubles, c.domain), c.message);
        // Each case runs again narrowed to float and must give the same message; every value here,
        // 1e30 included, stays finite as a float.
        const std::vector<float> narrow(c.values.begin(), c.values.end());
        EXPECT_EQ(check_floats(View<float>{narrow.data(), doubles.size, 1}, c.domain), c.message);
    }
    // a strided view reads every other value
    const std::vector<double> strided{1.0, nan, 2.0};
    // Length 2 with stride 2 reads 1.0 and 2.0 and skips the NaN between them.
    EXPECT_EQ(check_floats(View<double>{strided.data(), 2, 2}, finite), "");
    EXPECT_EQ(check_floats(View<double>{nullptr, 0, 1}, finite), "");
    // the extremes of doubles, a subnormal among them, are finite
    const std::vector<double> extremes{-1e308, 0.0, 5e-324, 1e308};
    EXPECT_EQ(check_floats(View<double>{extremes.data(), 4, 1}, finite), "");
    // long arrays are read block by block: the position is the array's, the block after one
    // whose values the domain allows is read too
    std::vector<double> long_one(10000, 0.5);
    long_one[20] = nan;
    long_one[9000] = inf;
    const View<double> all{long_one.data(), 10000, 1};
    EXPECT_EQ(check_floats(all, finite), "position 20 holds NaN");
    // With NaN allowed, the first refusal is the inf far past the NaN, reported by its index in
    // the whole array.
    EXPECT_EQ(check_floats(all, with_nan), "position 9000 holds inf");
    EXPECT_EQ(check_floats(all, FloatDomain{.nan = true, .infinite = true}), "");
}

TEST(StoredState, CountsOfConsecutiveGroups) {
    // Counts must be non-negative, each must fit in what is left of the total, and together they
    // must equal it: 3 + 0 + 2 = 5.
    EXPECT_EQ(check_counts(view({3, 0, 2}), 5), "");
    EXPECT_EQ(check_counts(view({}), 0), "");
    // a negative count that a larger one makes up for still sends a reader before the start
    EXPECT_EQ(check_counts(view({-100000000, 100000005}), 5),
              "position 0 counts -100000000 items while 5 of the 5 are left");
    // After the first 3, only 2 of the 5 are left, so the second 3 is refused.
    EXPECT_EQ(check_counts(view({3, 3}), 5), "position 1 counts 3 items while 2 of the 5 are left");
    EXPECT_EQ(check_counts(view({1, 2}), 5), "the counts add up to 3, not 5");
    // counts whose sum would overflow are refused before they are added
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    // Two int64 maxima would overflow if added.
    EXPECT_NE(check_counts(view({big, big}), big), "");
}

TEST(StoredState, ValuesInOrder) {
    const std::string below = "position 1 holds a value below the one before it: they are not in order";
    // Equal neighbours pass, so the order checked is non-decreasing.
    EXPECT_EQ(check_ascending(view({-3, -3, 0, 7})), "");
    EXPECT_EQ(check_ascending(view({})), "");
    EXPECT_EQ(check_ascending(view({30, 10, 20})), below);
    // beyond the precision of doubles, as integer categories may be
    const std::int64_t top = std::int64_t{1} << 53;
    // 2^53 + 1 and 2^53 become the same double, so the order must be judged in the integer type.
    EXPECT_NE(check_ascending(view({top + 1, top})), "");
    const std::uint64_t half = std::uint64_t{1} << 63;
    const std::vector<std::uint64_t> wide{1, half, half + 1}, back{half + 1, half};
    // Values at or above 2^63 would turn negative if read as int64.
    EXPECT_EQ(check_ascending(View<std::uint64_t>{wide.data(), 3, 1}), "");
    EXPECT_NE(check_ascending(View<std::uint64_t>{back.data(), 2, 1}), "");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto doubles = [](const std::vector<double>& v) {
        return View<double>{v.data(), static_cast<std::ptrdiff_t>(v.size()), 1};
    };
    // NaN may only follow every number. A NaN before a number is refused at the NaN's position: 0
    // in nan_first, 1 in after_nan.
    const std::vector<double> sorted{-1.5, 0.0, 2.0, nan, nan}, nan_first{nan, 1.0}, after_nan{1.0, nan, 0.5},
        down{2.0, 1.0, nan};
    EXPECT_EQ(check_ascending(doubles(sorted)), "");
    EXPECT_EQ(check_ascending(doubles(nan_first)), "position 0 holds NaN before a number: they are not in order");
    EXPECT_EQ(check_ascending(doubles(after_nan)), "position 1 holds NaN before a number: they are not in order");
    EXPECT_EQ(check_ascending(doubles(down)), below);
    // a strided view reads every other value
    const std::vector<double> strided{1.0, 9.0, 2.0, -9.0, 3.0};
    EXPECT_EQ(check_ascending(View<double>{strided.data(), 3, 2}), "");
}

TEST(StoredState, RunsOfPositions) {
    // Runs are given as starts and lengths within n positions, each starting at or after the end
    // of the one before: 0 to 2 and 4 to 6 fit in 10.
    EXPECT_EQ(check_runs(view({0, 4}), view({2, 6}), 10), "");
    EXPECT_EQ(check_runs(view({}), view({}), 0), "");
    EXPECT_EQ(check_runs(view({3}), view({0}), 3), "");  // an empty run at the end
    EXPECT_EQ(check_runs(view({1}), view({2147483647}), 10),
              "run 0 (start 1, length 2147483647) does not lie within the 10 positions after the run before");
    // Start and length lists of different sizes are refused before any run is read.
    EXPECT_EQ(check_runs(view({0, 4}), view({2}), 10), "it has 1 lengths for 2 runs");
    EXPECT_NE(check_runs(view({0, 1}), view({2, 1}), 10), "");  // overlapping
    EXPECT_NE(check_runs(view({4, 0}), view({1, 1}), 10), "");  // out of order
    EXPECT_NE(check_runs(view({-1}), view({1}), 10), "");
    EXPECT_NE(check_runs(view({0}), view({-1}), 10), "");
    // 2^62 + 2^62 is 2^63, beyond int64.
    EXPECT_NE(check_runs(view({std::int64_t{1} << 62}), view({std::int64_t{1} << 62}), 10), "");
}

TEST(StoredState, OffsetsOfCompressedSparseMatrices) {
    // Offsets must number rows + 1, start at 0, never decrease, and end at or below the stored
    // count: {0,2,2,5} gives rows of 2, 0 and 3 entries.
    EXPECT_EQ(check_offsets(view({0, 2, 2, 5}), 3, 5), "");
    EXPECT_EQ(check_offsets(view({0, 1}), 1, 4), "");  // entries beyond the last offset are dropped
    EXPECT_EQ(check_offsets(view({0, 0, 0}), 2, 0), "");  // no stored values
    EXPECT_EQ(check_offsets(view({0}), 0, 0), "");
    // no stored values, but offsets that send a kernel a billion entries into the first row
    EXPECT_EQ(check_offsets(view({0, 1000000000, 0, 0, 0}), 4, 0),
              "position 2 holds 0, below the 1000000000 before it");
    EXPECT_EQ(check_offsets(view({0, 3, 1, 4}), 3, 4), "position 2 holds 1, below the 3 before it");
    EXPECT_EQ(check_offsets(view({0, 2, 6}), 2, 5), "it ends at 6, beyond the 5 stored entries");
    EXPECT_EQ(check_offsets(view({2, 2, 2}), 2, 5), "it starts at 2, not 0");
    // Three rows or columns need four offsets, and {0, 1} has two.
    EXPECT_EQ(check_offsets(view({0, 1}), 3, 1), "it holds 2 offsets where 3 rows or columns need 4");
    EXPECT_NE(check_offsets(view({0, -5, 0}), 2, 0), "");
    // a strided view reads every other value
    const std::vector<std::int64_t> strided{0, 9, 1, -9, 3};
    // Stride 2 reads 0, 1, 3.
    EXPECT_EQ(check_offsets(View<std::int64_t>{strided.data(), 3, 2}, 2, 3), "");
}

TEST(StoredState, MersenneTwisterKeys) {
    // The key must hold 624 words, each an unsigned 32-bit value.
    std::vector<std::int64_t> key(624, 0);
    const std::string zero = "it is the all-zero state";
    EXPECT_EQ(check_mt19937_key(view(key)).rfind(zero, 0), 0u);
    key[0] = 0x7fffffff;  // the low bits of word 0 are never read by the recurrence
    EXPECT_EQ(check_mt19937_key(view(key)).rfind(zero, 0), 0u);
    key[0] = 0x80000000;  // as NumPy's seeding sets it
    EXPECT_EQ(check_mt19937_key(view(key)), "");
    key[0] = 0;
    key[623] = 1;
    EXPECT_EQ(check_mt19937_key(view(key)), "");
    key[5] = std::int64_t{1} << 32;
    // 2^32 is one past the 32-bit range, and the following -1 falls below it.
    EXPECT_EQ(check_mt19937_key(view(key)), "word 5 is 4294967296, not within 32 bits");
    key[5] = -1;
    EXPECT_NE(check_mt19937_key(view(key)), "");
    EXPECT_EQ(check_mt19937_key(view({1, 2, 3})), "it holds 3 words, not 624");
}

TEST(StoredState, DeclaredSizes) {
    // bounded_product returns the product of non-negative factors while it stays within the limit,
    // and nullopt otherwise. An empty list gives 1.
    EXPECT_EQ(bounded_product({3, 4}, 100), 12);
    EXPECT_EQ(bounded_product({}, 100), 1);
    // A zero factor gives 0 even though the other factors' product would overflow.
    EXPECT_EQ(bounded_product({0, std::int64_t{1} << 62, std::int64_t{1} << 62}, 100), 0);
    // 2^40 times 2^40 is 2^80, past both the limit and int64.
    EXPECT_EQ(bounded_product({std::int64_t{1} << 40, std::int64_t{1} << 40}, std::int64_t{1} << 62), std::nullopt);
    EXPECT_EQ(bounded_product({11, 10}, 100), std::nullopt);
    EXPECT_EQ(bounded_product({-1}, 100), std::nullopt);

    // A budget from few bytes starts at FLOOR, and a large one at bytes times MULTIPLE. take
    // subtracts a non-negative request only when it fits, returning whether it did.
    SizeBudget small(300);  // a few bytes still allow a modest size
    EXPECT_EQ(small.left(), SizeBudget::FLOOR);
    EXPECT_FALSE(small.take(std::int64_t{4} * 100000000));
    EXPECT_TRUE(small.take(1000));
    // The refused request took nothing, so only the 1000 is gone.
    EXPECT_EQ(small.left(), SizeBudget::FLOOR - 1000);
    EXPECT_FALSE(small.take(-1));
    SizeBudget large(std::size_t{1} << 24);
    EXPECT_EQ(large.left(), (std::int64_t{1} << 24) * SizeBudget::MULTIPLE);
}

namespace {

// Wraps check_ubjson, which returns "" for a well-formed document or a message about the first
// problem.
std::string ubjson_problem(const std::string& data) { return qv::core::check_ubjson(data); }

}  // namespace

TEST(StoredState, UbjsonDocumentsAsXGBoostWritesThem) {
    using namespace std::string_literals;
    // {"version": [1, 7, 0], "name": "x", "w": [1.5 as f32 x2]}
    const std::string doc = "{L\x00\x00\x00\x00\x00\x00\x00\x07version[#L\x00\x00\x00\x00\x00\x00\x00\x03i\x01i\x07i\x00"
                            "i\x04nameSi\x01xi\x01w[$d#i\x02\x3f\xc0\x00\x00\x3f\xc0\x00\x00}"s;
    // The well-formed document must pass, as must the short array on the next line.
    EXPECT_EQ(ubjson_problem(doc), "");
    EXPECT_EQ(ubjson_problem("[TFZNi\x05]"s), "");
    // a key whose length runs far past the end, as one changed byte makes it
    std::string long_key = doc;
    long_key[5] = '\x01';
    EXPECT_NE(ubjson_problem(long_key).find("runs past the end"), std::string::npos);
    // counts beyond the bytes, typed runs beyond the bytes, nesting, unknown markers, trailing bytes
    EXPECT_NE(ubjson_problem("[#L\x7f\xff\xff\xff\xff\xff\xff\xff"s).find("count runs past"), std::string::npos);
    EXPECT_NE(ubjson_problem("[$D#i\x02\x00\x00"s).find("count runs past"), std::string::npos);
    // Two hundred nested arrays are refused with a message about nesting.
    EXPECT_NE(ubjson_problem(std::string(200, '[') + std::string(200, ']')).find("nest"), std::string::npos);
    EXPECT_NE(ubjson_problem("[X]"s).find("unknown type marker"), std::string::npos);
    EXPECT_NE(ubjson_problem("{}}"s).find("bytes follow"), std::string::npos);
    EXPECT_NE(ubjson_problem("{i\x02" "ab"s).find("ends early"), std::string::npos);
    EXPECT_NE(ubjson_problem("Si\xff"s).find("negative"), std::string::npos);
    // Empty input is reported as ending early.
    EXPECT_NE(ubjson_problem(""s).find("ends early"), std::string::npos);
}
