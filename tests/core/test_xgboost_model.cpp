/*
 * Builds XGBoost model documents in UBJSON byte by byte, and checks two things: that
 * check_xgboost_model accepts the shapes XGBoost writes, and that it refuses each crafted
 * inconsistency with a message naming it. Small encoders (big_endian, length, text, ints, object,
 * array) produce the bytes. Tree and Model keep each part of a model as plain fields, and their
 * doc() methods assemble those encoders into one document, so a test sets a field and then
 * renders. problem() renders a Model and checks it against a SizeBudget equal to the document's
 * own length unless a budget is passed. Parameterized suites apply tables of named changes
 * (Crafted, DumpWork) to a default two-tree model, and a last test drives UbjsonReader directly.
 */
#include "core/parallel.h"
#include "core/stored_state.h"
#include "core/ubjson.h"
#include "core/xgboost_model.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace qv::core;

namespace {

using Ints = std::vector<std::int64_t>;
// The largest 32-bit signed integer; the trees here use it as the root's parent and as the split
// feature of a deleted node, and the checker's messages quote it back.
constexpr std::int64_t MARKER = 2147483647;

// --- UBJSON as XGBoost writes it -------------------------------------------------------------

std::string big_endian(std::int64_t v, int bytes) {
    std::string out;
    // Writes the low `bytes` bytes of v, most significant first. The cast to unsigned keeps the
    // shift defined for negative v, so big_endian(-1, 4) gives four 0xff bytes and big_endian(258,
    // 2) gives 0x01 then 0x02.
    for (int k = bytes - 1; k >= 0; --k) out += static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * k)) & 0xff);
    return out;
}
// A UBJSON count: the int64 marker 'L' and eight bytes, so every length and key length here uses
// the widest form.
std::string length(std::size_t n) { return "L" + big_endian(static_cast<std::int64_t>(n), 8); }
// A UBJSON string: 'S', its length, then the raw bytes with no escaping, so zero and control bytes
// pass through as they are.
std::string text(const std::string& s) { return "S" + length(s.size()) + s; }
// Same bytes as length() but from a signed value; tree ids and version entries go through it.
std::string integer(std::int64_t v) { return "L" + big_endian(v, 8); }
// A typed array of integers: 'l' (32 bits), 'L' (64 bits) or 'U' (8 bits).
std::string ints(const Ints& v, char type = 'l') {
    // Element width follows the marker, and any type other than 'l' or 'L' is written one byte
    // wide, as 'U' needs.
    const int bytes = type == 'l' ? 4 : type == 'L' ? 8 : 1;
    // The typed container form: '[', '$' with the element type, and '#' with the count, with no
    // closing ']' because the count ends it. For example, ints({1, 2}) is "[$l#", the count 2 as
    // 'L' and eight bytes, then 00 00 00 01 00 00 00 02.
    std::string out = std::string("[$") + type + "#" + length(v.size());
    for (std::int64_t x : v) out += big_endian(x, bytes);
    return out;
}
// An array of integers each with its own marker, as XGBoost writes tree_info.
std::string plain_ints(const Ints& v) {
    // Count-only form: '#' and a count but no '$', so each element carries its own 'L' marker, and
    // no ']' follows.
    std::string out = "[#" + length(v.size());
    for (std::int64_t x : v) out += integer(x);
    return out;
}
// A float32 array ('d') whose values are all 0.0 as four zero bytes each, so only the count n
// differs between tests.
std::string floats(std::size_t n) { return "[$d#" + length(n) + std::string(4 * n, '\0'); }
std::string object(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string out = "{";
    // Keys take no 'S' marker inside an object, only their length and bytes. Members are written
    // in the given order and duplicates are kept, which the duplicate-key test relies on.
    for (const auto& [k, v] : members) out += length(k.size()) + k + v;
    // Unlike the typed forms, objects and plain arrays end with an explicit closing marker.
    return out + "}";
}
std::string array(const std::vector<std::string>& items) {
    std::string out = "[";
    // Items are already-encoded values, concatenated with no count.
    for (const auto& v : items) out += v;
    return out + "]";
}

// --- a model, part by part, as XGBoost 3.x writes a classifier's ----------------------------------

// A tree of five nodes: 0 splits into 1 and 2 on feature 0, 1 into 3 and 4 on feature 1.
struct Tree {
    // Written as the tree's "id"; the checker expects tree k at position k (see "tree id out of
    // place").
    std::int64_t id = 0;
    // tree_param values are texts, as XGBoost stores them, so tests can put malformed numbers such
    // as "5 " or "0" here.
    std::string num_nodes = "5", num_deleted = "0", num_feature = "2", size_leaf_vector = "1";
    // Per-node arrays indexed by node: -1 means no child, the root's parent is MARKER, and split
    // holds the feature tested. Node 0 splits into 1 and 2, node 1 into 3 and 4, and the rest are
    // leaves.
    Ints left{1, 3, -1, -1, -1}, right{2, 4, -1, -1, -1}, parent{MARKER, 0, 0, 1, 1}, split{0, 1, 0, 0, 0};
    // Length of default_left, loss_changes, split_conditions and sum_hessian, kept apart from
    // num_nodes so a test can shorten them alone.
    std::size_t stats = 5;  // entries of the arrays of numbers
    // Kept apart from stats because vector leaves need a row per node (3 x 5 = 15).
    std::size_t base_weights = 5;
    std::optional<std::size_t> leaf_weights;  // of a tree of vector leaves
    // Present by default with every node numeric (0); resetting it writes a tree without
    // split_type and without the four category arrays.
    std::optional<Ints> split_type = Ints{0, 0, 0, 0, 0};
    // Category tables: categories concatenates the categories of all categorical nodes,
    // category_nodes lists those nodes, and segments and sizes give each node's start and count
    // within categories.
    Ints categories, category_nodes, segments, sizes;

    std::string doc() const {
        // Required members, in key order. default_left holds stats one-byte zeros, and tree_param
        // nests the four counts as texts.
        std::vector<std::pair<std::string, std::string>> m{
            {"base_weights", floats(base_weights)},
            {"default_left", ints(Ints(stats, 0), 'U')},
            {"id", integer(id)},
            {"left_children", ints(left)},
            {"loss_changes", floats(stats)},
            {"parents", ints(parent)},
            {"right_children", ints(right)},
            {"split_conditions", floats(stats)},
            {"split_indices", ints(split)},
            {"sum_hessian", floats(stats)},
            {"tree_param", object({{"num_deleted", text(num_deleted)}, {"num_feature", text(num_feature)},
                                   {"num_nodes", text(num_nodes)}, {"size_leaf_vector", text(size_leaf_vector)}})}};
        // Only trees of vector leaves carry leaf_weights.
        if (leaf_weights) m.push_back({"leaf_weights", floats(*leaf_weights)});
        // The four category tables are written only together with split_type, even when empty.
        // segments and sizes are 64-bit arrays, while the other two are 32-bit.
        if (split_type) {
            m.push_back({"split_type", ints(*split_type, 'U')});
            m.push_back({"categories", ints(categories)});
            m.push_back({"categories_nodes", ints(category_nodes)});
            m.push_back({"categories_segments", ints(segments, 'L')});
            m.push_back({"categories_sizes", ints(sizes, 'L')});
        }
        return object(m);
    }
    // Leaves of three values each, as a model of three outputs trained with multi_output_tree
    // (XGBoost 3.x) writes them: a row of base weights for each node, and each leaf's row of
    // leaf_weights in its right child (leaves 2, 3 and 4 in rows 0, 1 and 2).
    void vector_leaves() {
        size_leaf_vector.assign(1, '3');  // (not "3": GCC 12 warns of an overlap that is not there)
        // A row of three base weights for each of the five nodes.
        base_weights = 15;
        // Three leaves (nodes 2, 3 and 4) times three values each.
        leaf_weights = 9;
        // Only nodes 0 and 1 keep true right children. The values 0, 1 and 2 at the leaves are row
        // numbers, not nodes, and the checker refuses a row below 0 or at or beyond 3.
        right = {2, 4, 0, 1, 2};
        // The root's parent here is -1 instead of MARKER, which the checker accepts for these
        // trees.
        parent[0] = -1;
    }
    // Node 1 splits on categories {1, 4} of feature 1.
    void categorical() {
        // Node 1's entry becomes 1, the categorical split type; every other node stays numeric.
        split_type = Ints{0, 1, 0, 0, 0};
        categories = {1, 4};
        category_nodes = {1};
        // Node 1's run starts at position 0 of categories and takes 2 entries, so both categories
        // belong to it.
        segments = {0};
        sizes = {2};
    }
};

// A default five-node tree with only its id set; models list tree(k) at position k.
Tree tree(std::int64_t id) {
    Tree t;
    t.id = id;
    return t;
}

struct Model {
    // "gblinear" and "dart" select their own forms in gradient_booster(); any other name, unknown
    // ones included, is written in gbtree's form under that name.
    std::string booster = "gbtree";
    // Learner parameters as texts. The bracketed base_score holds one number per output, so three
    // outputs write three numbers.
    std::string num_feature = "2", num_class = "0", num_target = "1", base_score = "[5E-1]";
    std::vector<Tree> trees = {tree(0), tree(1)};
    // Texts kept apart from trees, so tests can declare counts that disagree with the trees
    // written.
    std::string num_trees = "2", num_parallel_tree = "1";
    // The output each tree adds to, one entry per tree.
    Ints tree_info{0, 0};
    // iteration_indptr: the start of each round within trees, ending at the tree count, so {0, 1,
    // 2} is two rounds of one tree each.
    std::optional<Ints> rounds = Ints{0, 1, 2};
    // An empty re-coding table: no encoded features, and empty segments and sorted indices.
    std::optional<std::string> cats = object({{"enc", array({})}, {"feature_segments", ints({})}, {"sorted_idx", ints({})}});
    // Length of dart's weight_drop; the checker wants one weight per tree.
    std::size_t weight_drop = 2;  // dart
    // With 2 features and 1 output, the checker wants (2 + 1) x 1 = 3 weights.
    std::size_t weights = 3;      // gblinear
    // When config_booster and config_name are empty, the configuration repeats booster; setting
    // either one makes Config disagree with the model.
    std::string nthread = "0", config_booster, config_name, multi_strategy = "one_output_per_tree";
    // Written as arrays of texts, empty by default.
    std::vector<std::string> feature_names, feature_types;
    std::string objective_name, objective_classes;  // the objective and its count of classes, when not as usual
    std::vector<std::pair<std::string, std::string>> attributes;  // texts, as XGBoost keeps them

    // Renders each tree, then wraps them with the tree counts, tree_info and the optional rounds
    // and category tables, under the given booster name.
    std::string gbtree(const std::string& name) const {
        std::vector<std::string> all;
        for (const Tree& t : trees) all.push_back(t.doc());
        std::vector<std::pair<std::string, std::string>> m{
            {"gbtree_model_param", object({{"num_parallel_tree", text(num_parallel_tree)}, {"num_trees", text(num_trees)}})},
            {"tree_info", plain_ints(tree_info)},
            {"trees", array(all)}};
        // Rounds and re-coding tables are left out once reset, as older() does.
        if (rounds) m.push_back({"iteration_indptr", plain_ints(*rounds)});
        if (cats) m.push_back({"cats", *cats});
        return object({{"model", object(m)}, {"name", text(name)}});
    }
    // gblinear writes one round of weights and no trees; dart nests a whole gbtree document and
    // adds weight_drop.
    std::string gradient_booster() const {
        if (booster == "gblinear")
            return object({{"model", object({{"boosted_rounds", integer(1)}, {"weights", floats(weights)}})},
                           {"name", text("gblinear")}});
        if (booster == "dart")
            return object({{"gbtree", gbtree("gbtree")}, {"name", text("dart")}, {"weight_drop", floats(weight_drop)}});
        // Anything else is written as a tree booster carrying that name.
        return gbtree(booster);
    }
    // Wraps each attribute value as a UBJSON string, since attributes are kept as texts.
    std::string texts_of(const std::vector<std::pair<std::string, std::string>>& members) const {
        std::vector<std::pair<std::string, std::string>> m;
        for (const auto& [k, v] : members) m.push_back({k, text(v)});
        return object(m);
    }
    std::string texts(const std::vector<std::string>& v) const {
        std::vector<std::string> items;
        for (const auto& s : v) items.push_back(text(s));
        return array(items);
    }
    // binary:logistic for one output, multi:softprob with its count of classes for several
    std::string objective() const {
        // An explicit objective_name overrides the choice by num_class, for tests of a mismatched
        // objective.
        if (!objective_name.empty()) return object({{"name", text(objective_name)}});
        // num_class "0" and "1" both mean one output here.
        if (num_class == "0" || num_class == "1") return object({{"name", text("binary:logistic")}});
        // When objective_classes is set, the objective's num_class can differ from the learner's.
        return object({{"name", text("multi:softprob")},
                       {"softmax_multiclass_param", object({{"num_class", text(objective_classes.empty() ? num_class : objective_classes)}})}});
    }
    std::string doc() const {
        // The name the configuration reports; it falls back to the model's own booster, so both
        // agree unless a test sets config_booster.
        const std::string& named = config_booster.empty() ? booster : config_booster;
        // Config repeats the thread count, the booster and the multi-output strategy, and the
        // checker compares these with the model part.
        const std::string config = object({{"learner", object({
            {"generic_param", object({{"n_jobs", text("0")}, {"nthread", text(nthread)}})},
            {"gradient_booster", object({{"name", text(config_name.empty() ? named : config_name)}})},
            {"learner_train_param", object({{"booster", text(named)}, {"multi_strategy", text(multi_strategy)}})}})}});
        // The learner holds attributes, feature names and types, the booster, the learner
        // parameters and the objective, in key order.
        const std::string learner = object({
            {"attributes", texts_of(attributes)},
            {"feature_names", texts(feature_names)},
            {"feature_types", texts(feature_types)},
            {"gradient_booster", gradient_booster()},
            {"learner_model_param", object({{"base_score", text(base_score)}, {"boost_from_average", text("1")},
                                            {"num_class", text(num_class)}, {"num_feature", text(num_feature)},
                                            {"num_target", text(num_target)}})},
            {"objective", objective()}});
        // Top level: Config and Model, with the version written as plain integers inside Model.
        return object({{"Config", config}, {"Model", object({{"learner", learner}, {"version", plain_ints({3, 2, 0})}})}});
    }
    // As XGBoost 1.7 writes it: no rounds nor categories for re-coding, a plain base_score, no
    // vector leaves.
    void older() {
        // Drops iteration_indptr, so the checker must derive rounds from the tree count and
        // num_parallel_tree alone.
        rounds.reset();
        // Drops the cats table entirely.
        cats.reset();
        // A single number without brackets.
        base_score = "5E-1";
        // Each tree's size_leaf_vector becomes 0 instead of 1.
        for (Tree& t : trees) t.size_leaf_vector.assign(1, '0');
    }
};

// Three classes, one round: a tree for each.
Model three_classes() {
    Model m;
    m.num_class = "3";
    // One base score per class.
    m.base_score = "[1E-1,2.5E-1,-3E-1]";
    m.trees = {tree(0), tree(1), tree(2)};
    m.num_trees = "3";
    // Each tree adds to its own output, and rounds {0, 3} makes the three trees one round.
    m.tree_info = {0, 1, 2};
    m.rounds = Ints{0, 3};
    return m;
}

// Three outputs, two rounds of one tree of vector leaves each (XGBoost 3.x's multi_output_tree).
Model vector_leaves() {
    // Starts from three classes for num_class and base_score, then replaces the trees with two
    // trees of vector leaves.
    Model m = three_classes();
    m.multi_strategy = "multi_output_tree";
    m.trees = {tree(0), tree(1)};
    for (Tree& t : m.trees) t.vector_leaves();
    m.num_trees = "2";
    // Each vector-leaf tree adds to output 0 only; {0, 1} is refused.
    m.tree_info = {0, 0};
    // One tree per round, not one per output: {0, 2} is refused.
    m.rounds = Ints{0, 1, 2};
    return m;
}

// A chain of `depth` splits: the split of level k (node 0, then node 2k - 1) has the next split
// 2k + 1 and the leaf 2k + 2 as children; the last split two leaves.
Tree chain(std::int64_t depth) {
    Tree t;
    // A chain of depth splits has depth + 1 leaves, so it has 2 * depth + 1 nodes. chain(2) gives
    // n = 5 and reproduces the default tree's shape.
    const std::int64_t n = 2 * depth + 1;
    t.num_nodes = std::to_string(n);
    t.left.assign(n, -1);
    t.right.assign(n, -1);
    // Every parent starts as MARKER, and only the root keeps it.
    t.parent.assign(n, MARKER);
    t.split.assign(n, 0);
    for (std::int64_t k = 0; k < depth; ++k) {
        // Level 0 is the root; level k > 0 is the left child 2k - 1 made at level k - 1. For
        // example, k = 1 makes node 1 split into 3 and 4.
        const std::int64_t at = k == 0 ? 0 : 2 * k - 1;
        t.left[at] = 2 * k + 1;
        t.right[at] = 2 * k + 2;
        t.parent[2 * k + 1] = t.parent[2 * k + 2] = at;
    }
    // The number arrays and base weights grow with the node count.
    t.stats = t.base_weights = static_cast<std::size_t>(n);
    // All splits numeric, with one split type per node.
    t.split_type = Ints(n, 0);
    return t;
}

// A chain of `levels` splits (as chain() makes it) whose last split's left child is the root of
// a complete tree of `complete` levels of splits: node j of that tree (j = 0 its root) has the
// children 2j + 1 and 2j + 2, numbered after the chain's nodes.
Tree chain_ending_in_a_complete_tree(std::int64_t levels, std::int64_t complete) {
    Tree t = chain(levels);
    // start is the left child of the chain's last split (node 2 * levels - 1). A complete tree of
    // `complete` split levels has 2^(complete + 1) - 1 nodes, and all of them but its root are
    // added.
    const std::int64_t start = 2 * levels - 1, added = (std::int64_t{2} << complete) - 2;
    // For levels = 2 and complete = 1: start = 3, added = 2 and n = 7, and node 3 then splits into
    // the new nodes 5 and 6.
    const std::int64_t n = 2 * levels + 1 + added;
    t.num_nodes = std::to_string(n);
    // resize keeps the chain's entries and fills the new nodes as leaves with MARKER parents until
    // the loop links them.
    t.left.resize(n, -1);
    t.right.resize(n, -1);
    t.parent.resize(n, MARKER);
    t.split.resize(n, 0);
    // One pass per split of the complete tree, 2^complete - 1 of them.
    for (std::int64_t j = 0; j < (std::int64_t{1} << complete) - 1; ++j) {
        // Node j of the complete tree sits at start for j = 0 and at start + 1 + j otherwise, and
        // l = start + 2 + 2j keeps its children in order. For complete = 2, j = 1 sits at start +
        // 2 with the children start + 4 and start + 5.
        const std::int64_t at = j == 0 ? start : start + 1 + j, l = start + 2 + 2 * j;
        t.left[at] = l;
        t.right[at] = l + 1;
        t.parent[l] = t.parent[l + 1] = at;
    }
    t.stats = t.base_weights = static_cast<std::size_t>(n);
    t.split_type = Ints(n, 0);
    return t;
}

std::string problem(const Model& m, std::size_t budget_of = 0) {
    const std::string doc = m.doc();
    // Zero means the document's own length, so a model passes only if the sizes it declares fit in
    // that many bytes, unless a larger budget is passed.
    SizeBudget budget(budget_of ? budget_of : doc.size());
    // An empty string means the model passed; otherwise the text names a problem together with the
    // path of its member.
    return check_xgboost_model(doc, budget);
}

}  // namespace

// Each model here is shaped as XGBoost writes it and must come back with an empty message.
TEST(XGBoostModel, ModelsAsXGBoostWritesThemPass) {
    Model plain;
    EXPECT_EQ(problem(plain), "");
    Model older;
    older.older();
    EXPECT_EQ(problem(older), "");
    Model named;
    named.feature_names = {"a", "b"};
    named.feature_types = {"float", "c"};
    EXPECT_EQ(problem(named), "");
    Model categorical;
    categorical.trees[1].categorical();
    EXPECT_EQ(problem(categorical), "");
    Model multiclass;  // three outputs, a round of three trees, and a forest of two trees per output
    multiclass.num_class = "3";
    multiclass.base_score = "[1E-1,2.5E-1,-3E-1]";
    multiclass.trees = {tree(0), tree(1), tree(2), tree(3), tree(4), tree(5)};
    multiclass.num_trees = "6";
    // Two parallel trees per output, so one round holds six trees and tree_info pairs them per
    // output.
    multiclass.num_parallel_tree = "2";
    multiclass.tree_info = {0, 0, 1, 1, 2, 2};
    multiclass.rounds = Ints{0, 6};
    EXPECT_EQ(problem(multiclass), "");
    Model dart;
    dart.booster = "dart";
    EXPECT_EQ(problem(dart), "");
    Model linear;
    linear.booster = "gblinear";
    EXPECT_EQ(problem(linear), "");
    Model none;
    none.trees.clear();
    none.num_trees = "0";
    none.tree_info.clear();
    // With no trees, iteration_indptr {0} means zero rounds.
    none.rounds = Ints{0};
    EXPECT_EQ(problem(none), "");
    none.attributes = {{"best_iteration", "-1"}, {"best_ntree_limit", "0"}};  // as XGBoost 1.7 writes them
    EXPECT_EQ(problem(none), "");
    Model three = three_classes();
    EXPECT_EQ(problem(three), "");
    Model early;  // stopped early at its first round
    early.attributes = {{"best_iteration", "0"}, {"best_ntree_limit", "1"}, {"best_score", "0.25"}};
    EXPECT_EQ(problem(early), "");
    Model last;
    last.attributes = {{"best_iteration", "1"}, {"best_ntree_limit", "2"}, {"scikit_learn", "{}"}};
    EXPECT_EQ(problem(last), "");
    Model deep;  // as deep as a stored tree may be
    // chain(1550) has 3101 nodes and its deepest leaves lie at depth 1550; "deep chain" goes one
    // level further and is refused.
    deep.trees[1] = chain(1550);
    // chain() leaves the id at 0, so it is set to match position 1.
    deep.trees[1].id = 1;
    EXPECT_EQ(problem(deep), "");
    Model vectors = vector_leaves();
    EXPECT_EQ(problem(vectors), "");
    // Four vector-leaf trees with num_parallel_tree 2 make two rounds of two trees, each adding to
    // output 0.
    vectors.trees = {tree(0), tree(1), tree(2), tree(3)};  // rounds of two trees each
    for (Tree& t : vectors.trees) t.vector_leaves();
    vectors.num_trees = "4";
    vectors.num_parallel_tree = "2";
    vectors.tree_info = {0, 0, 0, 0};
    vectors.rounds = Ints{0, 2, 4};
    EXPECT_EQ(problem(vectors), "");
    Model one_output;  // multi_output_tree with one output: trees of one value per leaf
    one_output.multi_strategy = "multi_output_tree";
    EXPECT_EQ(problem(one_output), "");
    Model sliced;  // XGBoost 1.x slicing a model keeps the trees up to its best round as they were
    sliced.older();
    // In this form without rounds, a best_ntree_limit of 60 over two trees still passes.
    sliced.attributes = {{"best_ntree_limit", "60"}};
    EXPECT_EQ(problem(sliced), "");
    Model reloaded;  // gblinear loaded from XGBoost 1.x's binary format counts no rounds, and predicts with every weight
    reloaded.older();
    reloaded.booster = "gblinear";
    // A best_iteration beyond gblinear's single round passes.
    reloaded.attributes = {{"best_iteration", "2"}, {"best_ntree_limit", "0"}};
    EXPECT_EQ(problem(reloaded), "");
}

TEST(XGBoostModel, WhatModelsHold) {
    // check_xgboost_model fills the optional XgboostModel with the booster and the counts it
    // derived.
    const std::string doc = three_classes().doc();
    SizeBudget budget(doc.size());
    XgboostModel found;
    EXPECT_EQ(check_xgboost_model(doc, budget, &found), "");
    EXPECT_EQ(found.booster, "gbtree");
    // Three trees in one round, one tree per output: 1 round, parallel 1, 3 outputs.
    EXPECT_EQ(found.rounds, 1);
    EXPECT_EQ(found.parallel, 1);
    EXPECT_EQ(found.outputs, 3);
    // the best round that XGBoost 1.x pickles beside a model, and the trees up to it
    EXPECT_EQ(check_best_round(found, 0), "");
    // Best rounds run from 0 to rounds - 1, so both 1 and -1 are refused for a one-round model.
    EXPECT_EQ(check_best_round(found, 1), "it is 1, not a round of the 1 rounds of the model");
    EXPECT_EQ(check_best_round(found, -1), "it is -1, not a round of the 1 rounds of the model");
    EXPECT_EQ(check_best_round(XgboostModel{"gbtree", 0, 1, 1}, -1), "");
    // Tree limits run from 0 up to the round count inclusive: 0 and 1 pass, while 2 and -1 are
    // refused.
    EXPECT_EQ(check_best_tree_limit(found, 1), "");
    EXPECT_EQ(check_best_tree_limit(found, 0), "");
    EXPECT_EQ(check_best_tree_limit(found, 2), "it is 2, not a count of trees from 0 to the 1 of the model's rounds");
    EXPECT_NE(check_best_tree_limit(found, -1), "");
    const XgboostModel linear{"gblinear", 0, 1, 1};  // which predicts with every weight, whatever the range
    // For this gblinear model, even 2 and 60 pass.
    EXPECT_EQ(check_best_round(linear, 2), "");
    EXPECT_EQ(check_best_tree_limit(linear, 60), "");
}

TEST(XGBoostModel, NodesThatPruningDeletedAreReachedByNone) {
    // pruning turned node 1 into a leaf: nodes 3 and 4 stay, deleted, with their old parent
    Model m;
    Tree& t = m.trees[0];
    t.left = {1, -1, -1, -1, -1};
    t.right = {2, -1, -1, -1, -1};
    // Node 1 now has no children, and nodes 3 and 4 carry MARKER as their split feature, which
    // marks them deleted, while keeping parent 1.
    t.split = {0, 1, 0, MARKER, MARKER};
    // num_deleted must equal the count of nodes marked deleted.
    t.num_deleted = "2";
    EXPECT_EQ(problem(m), "");
    t.num_deleted = "1";
    EXPECT_NE(problem(m).find("num_deleted: it is 1 while 2 nodes are deleted"), std::string::npos);
    t.num_deleted = "2";
    // Deleted nodes' parents are followed as well, so two deleted nodes naming each other are
    // refused.
    t.parent = {MARKER, 0, 0, 4, 3};  // each deleted node the parent of the other
    EXPECT_NE(problem(m).find("lead round in a circle"), std::string::npos);
    // A deleted node's parent must still be a node of the tree, and 70 lies beyond the five.
    t.parent = {MARKER, 0, 0, 1, 70};
    EXPECT_NE(problem(m).find("the deleted node 4 has the parent 70"), std::string::npos);
    t.parent = {MARKER, 0, 0, 1, 1};
    // Node 4 is unreached but has an ordinary split feature, so it is neither in the tree nor
    // deleted.
    t.split = {0, 1, 0, MARKER, 0};  // unreached and not deleted
    EXPECT_NE(problem(m).find("node 4 is reached from no node and is not a deleted node"), std::string::npos);
}

// One crafted model per kind of inconsistency, and what the refusal says.
struct Crafted {
    const char* name;
    // Edits the default Model before it is rendered. expected is a substring the refusal must
    // contain; in RECODING, an empty one means the model must pass.
    std::function<void(Model&)> change;
    const char* expected;
};

// Lets GoogleTest print a case by its name instead of its bytes.
void PrintTo(const Crafted& c, std::ostream* out) { *out << c.name; }

template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    // GoogleTest parameter names may hold only letters, digits and underscores, so every other
    // character becomes '_': "parent far beyond" names the case parent_far_beyond.
    std::string name = info.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

class XGBoostModelRefuses : public ::testing::TestWithParam<Crafted> {};

TEST_P(XGBoostModelRefuses, WhatLoadingOrPredictionWouldTrust) {
    Model m;
    // Each case starts from the default two-tree model and applies only its own change.
    GetParam().change(m);
    const std::string why = problem(m);
    // Substring match, so expected may be any fragment of the message; the full message is printed
    // on failure.
    EXPECT_NE(why.find(GetParam().expected), std::string::npos) << why;
}

// Each entry changes one thing in the default model, and its expected text names the member path
// and the offending value.
const Crafted CRAFTED[] = {
    {"parent far beyond", [](Model& m) { m.trees[0].parent[3] = 1000000000; },
     "trees/0/parents: node 3 has the parent 1000000000, not node 1 whose child it is"},
    {"parent negative", [](Model& m) { m.trees[1].parent[4] = -5; }, "trees/1/parents: node 4 has the parent -5"},
    {"root with a parent", [](Model& m) { m.trees[0].parent[0] = 3; }, "the root has the parent 3, not none"},
    {"child beyond the nodes", [](Model& m) { m.trees[0].left[1] = 5; },
     "trees/0/left_children: node 1 has the children 5 and 4, neither -1 and -1 nor nodes other than the root among 5"},
    {"child back to the root", [](Model& m) { m.trees[0].right[1] = 0; }, "node 1 has the children 3 and 0"},
    {"child reached twice", [](Model& m) { m.trees[0].right[1] = 2; }, "node 2 is reached twice"},
    {"cycle", [](Model& m) { m.trees[0].left[3] = 1; m.trees[0].right[3] = 2; }, "node 1 is reached twice"},
    {"one child only", [](Model& m) { m.trees[0].left[1] = -1; }, "node 1 has the children -1 and 4"},
    {"split beyond the features", [](Model& m) { m.trees[0].split[1] = 2; }, "node 1 tests the feature 2, not one of the 2"},
    {"split negative", [](Model& m) { m.trees[0].split[0] = -1; }, "node 0 tests the feature -1"},
    {"live node marked deleted", [](Model& m) { m.trees[0].split[1] = MARKER; }, "node 1 tests the feature 2147483647"},
    {"arrays shorter than the nodes", [](Model& m) { m.trees[0].parent.pop_back(); },
     "trees/0/parents: it has 4 entries, not 5"},
    {"numbers shorter than the nodes", [](Model& m) { m.trees[0].stats = 4; },
     "trees/0/split_conditions: it has 4 entries, not 5"},
    {"no nodes", [](Model& m) { m.trees[0].num_nodes = "0"; }, "num_nodes: it holds '0', not a whole number from 1"},
    {"node count not a number", [](Model& m) { m.trees[0].num_nodes = "5 "; }, "num_nodes: it holds '5 '"},
    {"tree id out of place", [](Model& m) { m.trees[1].id = 0; }, "trees/1/id: tree 1 has the id 0"},
    {"tree of other features", [](Model& m) { m.trees[0].num_feature = "9"; }, "tree_param/num_feature: it holds '9'"},
    {"vector leaves", [](Model& m) { m.trees[0].size_leaf_vector = "3"; }, "size_leaf_vector: it holds '3'"},
    {"category negative", [](Model& m) { m.trees[0].categorical(); m.trees[0].categories[1] = -1; },
     "trees/0/categories: node 1: position 1 holds -1, outside 0 to 2147483646"},
    {"categorical node unlisted", [](Model& m) { m.trees[0].categorical(); m.trees[0].category_nodes = {2}; },
     "categories_nodes: it does not list node 1, whose split is categorical"},
    {"categorical node listed twice", [](Model& m) {
         // Segments and sizes are made consistent with two listings of one category each, so only
         // the repeated listing of node 1 remains to be refused.
         m.trees[0].categorical();
         m.trees[0].category_nodes = {1, 1};
         m.trees[0].segments = {0, 1};
         m.trees[0].sizes = {1, 1};
     }, "categories_nodes: it lists the node 1, whose split is not categorical"},
    {"categorical leaf", [](Model& m) { m.trees[0].categorical(); (*m.trees[0].split_type)[3] = 1; },
     "split_type: node 3 has the split type 1"},
    {"split type unknown", [](Model& m) { (*m.trees[0].split_type)[0] = 2; }, "node 0 has the split type 2"},
    {"category run beyond", [](Model& m) { m.trees[0].categorical(); m.trees[0].sizes = {3}; },
     "categories_segments: the categories of node 1 take 3 from 0, not at least one from 0 among 2"},
    {"category run empty", [](Model& m) { m.trees[0].categorical(); m.trees[0].sizes = {0}; }, "take 0 from 0"},
    {"category runs apart", [](Model& m) { m.trees[0].categorical(); m.trees[0].segments = {1}; m.trees[0].sizes = {1}; },
     "take 1 from 1, not at least one from 0"},
    {"categories left over", [](Model& m) { m.trees[0].categorical(); m.trees[0].sizes = {1}; },
     "categories: it holds 2 categories while the nodes take 1"},
    {"segments missing", [](Model& m) { m.trees[0].categorical(); m.trees[0].segments.clear(); },
     "categories_segments: it has 0 entries, not 1"},
    {"tree count beyond the trees", [](Model& m) { m.num_trees = "50"; }, "trees: it holds 2 trees, not num_trees 50"},
    {"output beyond the outputs", [](Model& m) { m.tree_info[1] = 1; }, "tree_info: position 1 holds 1, outside 0 to 0"},
    {"outputs of fewer trees", [](Model& m) { m.tree_info.pop_back(); }, "tree_info: it has 1 entries, not 2"},
    {"rounds going back", [](Model& m) { m.rounds = Ints{0, 2, 1, 2}; }, "round 2 starts before the round before it"},
    {"rounds beyond the trees", [](Model& m) { m.rounds = Ints{0, 1, 7}; }, "iteration_indptr: it does not run from 0 to the 2"},
    {"no parallel trees", [](Model& m) { m.num_parallel_tree = "0"; }, "num_parallel_tree: it holds '0', not a whole number from 1 to 2"},
    {"parallel trees beyond the trees", [](Model& m) { m.num_parallel_tree = "3"; }, "num_parallel_tree: it holds '3'"},
    {"classes without trees of their own", [](Model& m) { m.num_class = "2"; m.base_score = "[5E-1,5E-1,5E-1]"; },
     "base_score: it holds 3 numbers for 2 outputs"},
    {"base score not finite", [](Model& m) { m.base_score = "[nan]"; }, "base_score: it holds '[nan]', not finite numbers"},
    {"base score not a number", [](Model& m) { m.base_score = "5E-1x"; }, "it holds '5E-1x', not finite numbers"},
    {"several targets", [](Model& m) { m.num_target = "2"; }, "num_target: a classifier's model has one target, not 2"},
    {"negative features", [](Model& m) { m.num_feature = "-1"; }, "num_feature: it holds '-1', not a whole number from 0"},
    {"feature names of other features", [](Model& m) { m.feature_names = {"a", "b", "c"}; },
     "feature_names: it has 3 entries for 2 features"},
    {"dart weights of fewer trees", [](Model& m) { m.booster = "dart"; m.weight_drop = 1; },
     "weight_drop: it holds 1 weights for 2 trees"},
    {"linear weights of fewer features", [](Model& m) { m.booster = "gblinear"; m.weights = 2; },
     "weights: it holds 2 weights, not (2 features + 1) x 1 outputs"},
    {"booster unknown", [](Model& m) { m.booster = "gbforest"; m.config_booster = "gbforest"; },
     "gradient_booster/name: it names the booster 'gbforest', not gbtree, dart nor gblinear"},
    {"booster other than configured", [](Model& m) { m.config_booster = "gblinear"; },
     "Config/learner/learner_train_param/booster: it names 'gblinear' while the model is gbtree"},
    {"configured gradient booster other", [](Model& m) { m.config_name = "dart"; },
     "Config/learner/gradient_booster/name: it names 'dart' while the model is gbtree"},
    {"strategy unknown", [](Model& m) { m.multi_strategy = "multi_output_forest"; },
     "Config/learner/learner_train_param/multi_strategy: it is 'multi_output_forest', not one_output_per_tree nor "
     "multi_output_tree"},
    {"vector leaves of fewer outputs", [](Model& m) { m = vector_leaves(); m.trees[1].size_leaf_vector = "2"; },
     "trees/1/tree_param/size_leaf_vector: it holds '2', not a whole number from 3 to 3"},
    {"scalar leaves among vector leaves", [](Model& m) { m = vector_leaves(); m.trees[1] = tree(1); },
     "trees/1/tree_param/size_leaf_vector: it holds '1', not a whole number from 3 to 3"},
    {"leaf values beyond their rows", [](Model& m) { m = vector_leaves(); m.trees[0].right[4] = 3; },
     "trees/0/right_children: the leaf 4 keeps its values in row 3, not one of the 3 rows of leaf_weights"},
    {"leaf values before their rows", [](Model& m) { m = vector_leaves(); m.trees[0].right[2] = -1; },
     "the leaf 2 keeps its values in row -1"},
    {"leaf values not whole rows", [](Model& m) { m = vector_leaves(); m.trees[0].leaf_weights = 8; },
     "trees/0/leaf_weights: it has 8 entries, not rows of 3 values"},
    {"leaf values missing", [](Model& m) { m = vector_leaves(); m.trees[0].leaf_weights.reset(); },
     "trees/0/leaf_weights: it is missing"},
    {"base weights not a row for each node", [](Model& m) { m = vector_leaves(); m.trees[1].base_weights = 14; },
     "trees/1/base_weights: it has 14 entries, not a row of weights for each of 5 nodes"},
    {"vector leaves as rounds of each output", [](Model& m) { m = vector_leaves(); m.tree_info = {0, 1}; },
     "tree_info: position 1 holds 1, outside 0 to 0"},
    {"vector leaves as whole rounds of three outputs", [](Model& m) { m = vector_leaves(); m.rounds = Ints{0, 2}; },
     "iteration_indptr: round 1 starts at tree 2, not 1"},
    {"deleted node among vector leaves", [](Model& m) {
         // Node 1 becomes a leaf with row 1, and nodes 3 and 4 are marked deleted; vector-leaf
         // trees must keep num_deleted at 0.
         m = vector_leaves();  // pruning turned node 1 into a leaf of row 1
         Tree& t = m.trees[0];
         t.left = {1, -1, -1, -1, -1};
         t.right = {2, 1, 0, -1, -1};
         t.split = {0, 1, 0, MARKER, MARKER};
         t.num_deleted = "2";
     }, "trees/0/tree_param/num_deleted: it holds '2', not a whole number from 0 to 0"},
    {"categorical split among vector leaves", [](Model& m) { m = vector_leaves(); m.trees[0].categorical(); },
     "trees/0/split_type: node 1 has the split type 1"},
    {"vector leaves without split types", [](Model& m) { m = vector_leaves(); m.trees[1].split_type.reset(); },
     "trees/1/split_type: it is missing"},
    {"dart of vector leaves", [](Model& m) { m = vector_leaves(); m.booster = "dart"; },
     "trees/0/tree_param/size_leaf_vector: dart predicts with no trees of vector leaves"},
    {"threads beyond 32 bits", [](Model& m) { m.nthread = "2147483648"; },
     "nthread: it holds '2147483648', not a whole number from -2147483648 to 2147483647"},
    {"name with control bytes", [](Model& m) { m.booster = std::string("gb\0\n", 4); m.config_booster = m.booster; },
     "it names the booster 'gb\\x00\\x0a'"},
    {"best round beyond the rounds", [](Model& m) { m.attributes = {{"best_iteration", "2"}}; },
     "Model/learner/attributes/best_iteration: it holds '2', not a whole number from 0 to 1"},
    {"best round far beyond", [](Model& m) { m.attributes = {{"best_iteration", "2147483647"}}; },
     "best_iteration: it holds '2147483647', not a whole number from 0 to 1"},
    {"best round far below", [](Model& m) { m.attributes = {{"best_iteration", "-2147483648"}}; },
     "best_iteration: it holds '-2147483648', not a whole number from 0 to 1"},
    {"best round before the first", [](Model& m) { m.attributes = {{"best_iteration", "-1"}}; },
     "best_iteration: it holds '-1', not a whole number from 0 to 1"},
    {"best round not a number", [](Model& m) { m.attributes = {{"best_iteration", "1.5"}}; },
     "best_iteration: it holds '1.5'"},
    {"parallel trees raised within the trees", [](Model& m) { m.num_parallel_tree = "2"; },
     "iteration_indptr: round 1 starts at tree 1, not 2"},
    {"parallel trees raised, best round kept", [](Model& m) {
         // Without iteration_indptr, two parallel trees per round over two trees leave a single
         // round, so best_iteration 1 lies beyond it.
         m.older();
         m.num_parallel_tree = "2";
         m.attributes = {{"best_iteration", "1"}};
     }, "best_iteration: it holds '1', not a whole number from 0 to 0"},
    {"trees not whole rounds", [](Model& m) { m = three_classes(); m.num_parallel_tree = "2"; m.rounds.reset(); },
     "num_parallel_tree: the 3 trees are not whole rounds of 2 trees for each of 3 outputs"},
    {"outputs out of their order", [](Model& m) { m = three_classes(); m.tree_info = {0, 2, 1}; },
     "tree_info: tree 1 adds to output 2, not 1 as rounds of 1 trees for each of 3 outputs have it"},
    {"classes beyond the outputs the trees serve", [](Model& m) {
         // Two classes and no rounds: tree_info {0, 0} does not alternate outputs 0 then 1, as one
         // tree per class per round requires.
         m.num_class = "2";
         m.base_score = "[5E-1,5E-1]";
         m.rounds.reset();
     }, "tree_info: tree 1 adds to output 0, not 1"},
    {"objective of other classes", [](Model& m) { m = three_classes(); m.objective_classes = "6000000"; },
     "objective/softmax_multiclass_param/num_class: it holds '6000000' while the model has 3 outputs"},
    {"binary objective of several outputs", [](Model& m) { m = three_classes(); m.objective_name = "binary:logistic"; },
     "objective/name: the objective 'binary:logistic' makes one output, not the 3 of num_class"},
    {"classes far beyond the row", [](Model& m) {
         // With no trees, the space that six million classes declare exceeds a budget of the
         // document's length.
         m.older();
         m.trees.clear();
         m.num_trees = "0";
         m.tree_info.clear();
         m.num_class = "6000000";
     }, "num_class: it declares 24576000000 elements or bytes"},
    {"deep chain", [](Model& m) { m.trees[0] = chain(1551); },
     "trees/0/left_children: node 3102 lies at depth 1551, deeper than the 1550 levels a stored tree may have"},
    {"right child not after the left", [](Model& m) {
         Tree& t = m.trees[0];  // node 1's children swapped: prediction would go to node 5, beyond the tree
         // Left 4 and right 3, while the right child must be the left child + 1.
         t.left[1] = 4;
         t.right[1] = 3;
     }, "trees/0/right_children: node 1 has the children 4 and 3, not a node and the one after it"},
    {"right child a node further on", [](Model& m) {
         Tree& t = m.trees[0];  // 0 splits into 1 and 3, 3 into 2 and 4 (2 would take 0 to a leaf)
         // Node 0's children are 1 and 3, so the right is not the left + 1, even though every node
         // is reached once.
         t.left = {1, -1, -1, 2, -1};
         t.right = {3, -1, -1, 4, -1};
         t.parent = {MARKER, 0, 3, 0, 3};
         t.split = {0, 0, 0, 1, 0};
     }, "trees/0/right_children: node 0 has the children 1 and 3, not a node and the one after it"},
    {"re-coding of other features", [](Model& m) {
         // One encoded feature with no categories, but feature_segments {0, 0} covers only one
         // feature of the two.
         m.cats = object({{"enc", array({object({{"offsets", ints({})}, {"values", ints({}, 'U')}})})},
                          {"feature_segments", ints({0, 0})}, {"sorted_idx", ints({})}});
     }, "feature_segments: it does not run from 0 to the 0 categories in one entry per feature and one more"},
};

// The categories kept for re-coding input: feature 0 numeric, feature 1 three texts "x", "yz", "w".
std::string recoding(const Ints& segments, const Ints& sorted, const Ints& offsets, std::size_t bytes) {
    // Every text byte is 'x', and only offsets say where each category ends, so {0, 1, 3, 4} over
    // 4 bytes gives categories of 1, 2 and 1 bytes.
    return object({{"enc", array({object({{"offsets", ints({})}, {"values", ints({}, 'U')}}),
                                  object({{"offsets", ints(offsets)}, {"values", ints(Ints(bytes, 'x'), 'U')}})})},
                   {"feature_segments", ints(segments)}, {"sorted_idx", ints(sorted)}});
}

// As written: segments {0, 0, 3} give feature 0 no categories and feature 1 three, and sorted_idx
// orders rows 0 to 2 of feature 1.
const Crafted RECODING[] = {
    {"as written", [](Model& m) { m.cats = recoding({0, 0, 3}, {2, 0, 1}, {0, 1, 3, 4}, 4); }, ""},
    {"sorted beyond", [](Model& m) { m.cats = recoding({0, 0, 3}, {2, 0, 100}, {0, 1, 3, 4}, 4); },
     "sorted_idx: feature 1: position 2 holds 100, not one of the 3"},
    {"sorted twice", [](Model& m) { m.cats = recoding({0, 0, 3}, {2, 0, 0}, {0, 1, 3, 4}, 4); }, "sorted_idx: feature 1: the row 0 is held twice"},
    {"segments going back", [](Model& m) { m.cats = recoding({0, 5, 3}, {2, 0, 1}, {0, 1, 3, 4}, 4); },
     "feature_segments: feature 1 ends before it starts"},
    {"offsets beyond the bytes", [](Model& m) { m.cats = recoding({0, 0, 3}, {2, 0, 1}, {0, 1, 3, 9}, 4); },
     "enc/1/offsets: it does not run from 0 to the 4 bytes of 3 categories"},
    {"offsets going back", [](Model& m) { m.cats = recoding({0, 0, 3}, {2, 0, 1}, {0, 3, 1, 4}, 4); },
     "offsets: category 1 ends before it starts"},
    {"numbers of fewer categories", [](Model& m) {
         // Feature 1 is encoded as numbers, two 64-bit values, while the segments give it three
         // categories.
         m.cats = object({{"enc", array({object({{"offsets", ints({})}, {"values", ints({}, 'U')}}),
                                         object({{"type", integer(15)}, {"values", ints({1, 5}, 'L')}})})},
                          {"feature_segments", ints({0, 0, 3})}, {"sorted_idx", ints({0, 1, 2})}});
     }, "enc/1/values: it holds 2 categories, not 3"},
};

// Each CRAFTED entry becomes its own test, named after it.
INSTANTIATE_TEST_SUITE_P(Crafted, XGBoostModelRefuses, ::testing::ValuesIn(CRAFTED), case_name<Crafted>);

class XGBoostRecoding : public ::testing::TestWithParam<Crafted> {};

TEST_P(XGBoostRecoding, RunsWithinTheirCategories) {
    Model m;
    GetParam().change(m);
    const std::string why = problem(m);
    // An empty expected text means the re-coding table is valid and the model must pass.
    if (std::string(GetParam().expected).empty())
        EXPECT_EQ(why, "");
    else
        EXPECT_NE(why.find(GetParam().expected), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(Crafted, XGBoostRecoding, ::testing::ValuesIn(RECODING), case_name<Crafted>);

TEST(XGBoostModel, SizesBeyondTheBytesTakeFromTheBudget) {
    Model wide;  // a feature count that no prediction buffer should be sized by
    wide.num_feature = "100000000";
    // Trees must declare the same num_feature as the learner, so each tree's count is changed with
    // it.
    for (Tree& t : wide.trees) t.num_feature = wide.num_feature;
    // The declared feature count exceeds a budget of the document's length.
    EXPECT_NE(problem(wide).find("num_feature: it declares 12531564544"), std::string::npos);
    Model hashed;  // a small model of many features (hashed ones): up to 2**21 of them, whatever its length
    // 2^21 features pass with a budget of only the document's length.
    hashed.num_feature = "2097152";
    for (Tree& t : hashed.trees) t.num_feature = hashed.num_feature;
    EXPECT_EQ(problem(hashed), "");
    Model named;  // each declared feature beyond them is named when its importances are given
    named.num_feature = "2197152";
    for (Tree& t : named.trees) t.num_feature = named.num_feature;
    // Slightly more than 2^21 features is charged against the budget and refused at the document's
    // length.
    EXPECT_NE(problem(named).find("num_feature: it declares 12800000 elements or bytes"), std::string::npos);
    // A budget of 12505 bytes covers it.
    EXPECT_EQ(problem(named, 12505), "");  // and its output's 4 kB
    Model large;  // a category whose bit table loading would allocate
    large.trees[0].categorical();
    // A category near a billion is refused at the document's length and accepted with a budget of
    // 1 << 20 bytes.
    large.trees[0].categories = {1, 1000000000};
    EXPECT_NE(problem(large).find("categories: it declares 125000004"), std::string::npos);
    EXPECT_EQ(problem(large, std::size_t{1} << 20), "");  // a long enough row may hold it
}

// XGBoost's dumps copy each node's text again at every level above it: a model may hold trees
// whose dumps copy as much text as one chain of splits of the deepest a tree may be, and a
// multiple of its length more.
struct DumpWork {
    const char* name;
    std::function<void(Model&)> change;
    // Whether the model must pass; a failing case must be refused with the dump-work message.
    bool passes;
    std::size_t budget = 0;  // of the row, for a model whose bit tables of categories take more
};

void PrintTo(const DumpWork& c, std::ostream* out) { *out << c.name; }

// A chain of `levels` splits, each on one category, `category`.
Tree categorical_chain(std::int64_t levels, std::int64_t category) {
    // Builds the chain first, then turns each of its splits categorical.
    Tree t = chain(levels);
    for (std::int64_t k = 0; k < levels; ++k) {
        // Same split numbering as chain().
        const std::int64_t at = k == 0 ? 0 : 2 * k - 1;
        (*t.split_type)[static_cast<std::size_t>(at)] = 1;
        // Node at takes a run of one category starting at k, so the node of level k finds its
        // category at position k.
        t.category_nodes.push_back(at);
        t.segments.push_back(k);
        t.sizes.push_back(1);
        t.categories.push_back(category);
    }
    return t;
}

// Chain shapes near the dump limit: single chains, chains ending in complete trees, two chains,
// long or escaped feature names, and large categories.
const DumpWork DUMP_WORK[] = {
    {"chain as deep as a tree may be", [](Model& m) { m.trees[0] = chain(1550); }, true},
    {"chain ending in a complete tree within",
     [](Model& m) { m.trees[0] = chain_ending_in_a_complete_tree(940, 10); }, true},
    {"chain ending in a complete tree beyond",
     [](Model& m) { m.trees[0] = chain_ending_in_a_complete_tree(965, 10); }, false},
    {"chain ending in a complete tree of many levels",
     [](Model& m) { m.trees[0] = chain_ending_in_a_complete_tree(985, 15); }, false},
    {"chain in both trees", [](Model& m) {
         m.trees = {chain(1300), chain(1300)};  // each within, not both
         // Ids must match positions.
         m.trees[1].id = 1;
     }, false},
    {"chain of short names", [](Model& m) {
         m.trees[0] = chain(1000);
         m.feature_names = {"a", "b"};
     }, true},
    {"chain of long names", [](Model& m) {  // each split names feature 0 in 20,000 bytes
         m.trees[0] = chain(1000);
         m.feature_names = {std::string(20000, 'x'), "b"};
     }, false},
    {"chain of names escaped", [](Model& m) {  // ... or 3,500 bytes that XGBoost 3.x escapes in 21,000
         m.trees[0] = chain(1000);
         m.feature_names = {std::string(3500, '\x01'), "b"};
     }, false},
    {"chain of small categories", [](Model& m) { m.trees[0] = categorical_chain(1000, 1000); }, true},
    {"chain of large categories", [](Model& m) { m.trees[0] = categorical_chain(1000, 1 << 22); }, false,
     std::size_t{1} << 30},
};

class XGBoostDumpWork : public ::testing::TestWithParam<DumpWork> {};

TEST_P(XGBoostDumpWork, StaysWithinWhatAModelMayTake) {
    Model m;
    GetParam().change(m);
    // problem() treats a budget of zero as the document's length.
    const std::string why = problem(m, GetParam().budget);
    // A failing case must be refused for dump work, not for some other problem.
    if (GetParam().passes)
        EXPECT_EQ(why, "");
    else
        EXPECT_NE(why.find(": XGBoost's dumps of the trees up to this one would copy more than the "),
                  std::string::npos)
            << why;
}

// Each DumpWork entry becomes a test named after it.
INSTANTIATE_TEST_SUITE_P(Shapes, XGBoostDumpWork, ::testing::ValuesIn(DUMP_WORK), case_name<DumpWork>);

// A model saved on a machine of more processors than this one asks for more threads than the
// cap: it loads all the same (the loaded booster is set to the cap).
TEST(XGBoostModel, ThreadCountsOfAnyMachinePass) {
    // worker_cap() + 1 lies beyond the cap, and such a model must still load.
    const std::string beyond_cap = std::to_string(qv::core::worker_cap() + 1);
    // Every 32-bit signed count passes, negatives and zero included.
    for (const std::string& asked : {std::string("-1"), std::string("0"), std::string("8"),
                                     std::to_string(qv::core::worker_cap()), beyond_cap, std::string("100000"),
                                     std::string("2147483647"), std::string("-2147483648")}) {
        Model m;
        m.nthread = asked;
        EXPECT_EQ(problem(m), "") << asked;
    }
    // not what XGBoost reads as a count (beyond 32 bits: "threads beyond 32 bits" above)
    for (const std::string& asked : {std::string("-2147483649"), std::string("8.5"), std::string("")}) {
        Model m;
        m.nthread = asked;
        EXPECT_NE(problem(m).find("nthread: it holds '" + asked + "', not a whole number"), std::string::npos)
            << asked;
    }
}

TEST(XGBoostModel, DocumentsThatAreNotModels) {
    Model m;
    std::string doc = m.doc();
    SizeBudget budget(doc.size());
    // Without its last byte, the closing brace, the document ends early.
    EXPECT_NE(check_xgboost_model(doc.substr(0, doc.size() - 1), budget).find("ends early"), std::string::npos);
    // A bare integer at the root is not an object.
    EXPECT_NE(check_xgboost_model(integer(3), budget).find(": it is not an object"), std::string::npos);
    // Config and Model are present but empty, and the message names Model/learner as missing.
    EXPECT_NE(check_xgboost_model(object({{"Config", object({})}, {"Model", object({})}}), budget)
                  .find("Model/learner: it is missing"),
              std::string::npos);
    // a key that appears twice: a parser may keep either
    const std::string twice = object({{"Config", object({})}, {"Config", object({})}, {"Model", object({})}});
    // object() writes both keys, so the reader sees the duplicate.
    EXPECT_NE(check_xgboost_model(twice, budget).find("Config: the key appears twice"), std::string::npos);
    // a tree without the tables of categorical splits, as older versions write it
    m.trees[0].split_type.reset();
    // Without split_type the category tables are left out too, and the tree still passes.
    EXPECT_EQ(problem(m), "");
}

TEST(XGBoostModel, ReaderFollowsTypedAndPlainContainers) {
    std::string why;
    // Members cover a typed array, a count-only array, a string, a mixed array, and a plain array
    // with an 'N' no-op between two integers.
    const std::string doc = object({{"a", ints({1, -2, 3})}, {"b", plain_ints({4, 5})}, {"c", text("xy")},
                                    {"d", array({integer(7), text("z")})}, {"e", "[" + integer(1) + "N" + integer(2) + "]"}});
    // open() returns a reader that tests false, and fills why, when the bytes are not valid
    // UBJSON.
    auto reader = UbjsonReader::open(doc, why);
    ASSERT_TRUE(reader) << why;
    std::vector<std::pair<std::string, UbjsonValue>> members;
    // items() walks an object's members in order; next() fills key and value and returns false at
    // the end.
    auto items = reader->items(reader->root());
    std::string_view key;
    UbjsonValue value;
    while (items.next(key, value)) members.emplace_back(std::string(key), value);
    ASSERT_EQ(members.size(), 5u);
    EXPECT_EQ(reader->integers(members[0].second), (Ints{1, -2, 3}));
    EXPECT_EQ(reader->integers(members[1].second), (Ints{4, 5}));
    EXPECT_EQ(reader->text(members[2].second), "xy");
    // integers() tests false for an array that holds a string, while count() still counts its 2
    // items.
    EXPECT_FALSE(reader->integers(members[3].second));
    EXPECT_EQ(reader->count(members[3].second), 2u);
    EXPECT_EQ(reader->integers(members[4].second), (Ints{1, 2}));  // the no-op between them is skipped
    // integer() on a string tests false too.
    EXPECT_FALSE(reader->integer(members[2].second));
    // 'X' is no UBJSON type marker, so opening fails with a message saying so.
    EXPECT_FALSE(UbjsonReader::open("[X]", why));
    EXPECT_NE(why.find("unknown type marker"), std::string::npos);
}
