#include "core/xgboost_model.h"

#include "core/ubjson.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace qv::core {

namespace {

constexpr std::int64_t INT32_TOP = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t NO_NODE = -1;
// How XGBoost writes the root's parent and the split index of a deleted node: its "none"
// marker without the bit that it keeps beside it.
constexpr std::int64_t MARKER = INT32_TOP;

// The deepest tree loaded. XGBoost's dumps (get_dump in each of its formats,
// trees_to_dataframe) walk a tree by recursion, one call per level (two for JSON), and so do
// 3.x's prediction when it measures each tree's depth and the booster's SHAP values
// (pred_contribs), each tree on a thread of OpenMP's. A JSON dump takes about 1.2 kB of stack a
// level on XGBoost 3.2 (0.7 kB on 1.7), its text 0.65 kB (0.3 kB), Graphviz 0.55 kB (0.35 kB),
// SHAP values 0.16 kB, the depth 23 bytes: with a stack of 8 MB (the usual limit, and OpenMP's
// threads' under it) a JSON dump overflows at about 6,800 levels on 3.2, and with the 2 MB that
// OpenMP's threads get where the stack is unlimited, at about 1,690. Exact fits of one feature
// of 1,500 distinct values grow trees of 1,499 levels; unbounded fits on 100,000 rows about 50.
constexpr std::int64_t MAX_DEPTH = 1550;
// What use allocates for each declared feature: XGBoost's scikit-learn classifier names every
// feature ("f0", "f1", ...) when it gives their importances, a Python text and two list slots
// (80 bytes a feature on XGBoost 3.2, 118 on 1.7); its dumps name each feature once (40 and
// 60 bytes), and leaves (apply) take 4 bytes a feature on each thread.
constexpr std::int64_t FEATURE_BYTES = 128;
// ... of which a model may declare, beyond its row's budget, as many as take 256 MiB (2**21
// features): a model of a few trees fitted on the 2**20 columns of hashed features is a few kB.
constexpr std::int64_t FREE_FEATURE_BYTES = std::int64_t{256} << 20;
// ... and for each declared output: one prediction per output of each row predicted, 4 bytes,
// charged for a batch of a thousand rows.
constexpr std::int64_t OUTPUT_BYTES = 4 * 1024;

// The work of XGBoost's dumps of a model, in bytes of text copied. Each level of their
// recursion builds its node's text from its children's by filling in a template, which copies
// the whole text of the subtree below a few times: a node's text is copied once at its own
// level and again at every level above it. Its text is at most LINE_BYTES (a JSON split with
// its statistics, a Graphviz node with its two edges) and its split feature's name, indented
// by INDENT_BYTES a level (JSON indents a split's line and its closing bracket by two spaces a
// level, text by a tab); a categorical split writes each of its categories (in up to CATEGORY_BYTES),
// and first tests every bit of its table (CATEGORY_BIT_WORK each, once).
constexpr std::int64_t LINE_BYTES = 200;
constexpr std::int64_t INDENT_BYTES = 4;
constexpr std::int64_t CATEGORY_BYTES = 12;
constexpr std::int64_t CATEGORY_BIT_WORK = 4;
constexpr std::int64_t node_work(std::int64_t depth, std::int64_t text) {
    return (depth + 1) * (INDENT_BYTES * depth + LINE_BYTES + text);
}
// The work of a chain of `levels` splits (each split's other child a leaf), named "f0".
constexpr std::int64_t chain_work(std::int64_t levels) {
    std::int64_t work = node_work(levels, 0);
    for (std::int64_t k = 0; k < levels; ++k) work += node_work(k, 2) + node_work(k + 1, 0);
    return work;
}
// What the dumps of a model may do: as much as for one chain of splits as deep as a tree may
// be (1.0e10 bytes: 0.7 s for a text dump on XGBoost 1.7 and 1.3 s on 3.2, 3 s for JSON on 1.7
// and about 20 s on 3.2, which dumps deep trees as JSON 15 times slower than as text), and
// WORK_PER_BYTE for each byte of the model. Legitimate models of unbounded trees take about
// 180 a byte (0.1 s a MB as JSON), of trees of depth 6 about 30.
constexpr std::int64_t WORK_FLOOR = chain_work(MAX_DEPTH);
constexpr std::int64_t WORK_PER_BYTE = 500;

std::string num(std::int64_t v) { return std::to_string(v); }

// The lowest best round of a model of `rounds` rounds: -1 for none, as XGBoost 1.7 writes it.
std::int64_t lowest_best_round(std::int64_t rounds) { return rounds == 0 ? -1 : 0; }
// The most trees up to the best round (best_ntree_limit): every round's trees of one output.
std::int64_t most_trees_to_best(const XgboostModel& model) { return model.rounds * model.parallel; }

// Text of the document in a message: printable characters as they are, others escaped.
std::string quoted(std::string_view text) {
    static const char* hex = "0123456789abcdef";
    std::string out = "'";
    for (char ch : text.substr(0, 40)) {
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0x20 && b < 0x7f && ch != '\\') {
            out += ch;
        } else {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out + (text.size() > 40 ? "...'" : "'");
}

struct Problem {
    std::string what;
};

// A value of the document and the path that leads to it.
struct Field {
    UbjsonValue value;
    std::string path;
};

std::string path_of(const Field& parent, std::string_view name) {
    return parent.path.empty() ? std::string(name) : parent.path + "/" + std::string(name);
}

[[noreturn]] void fail(const Field& f, const std::string& why) { throw Problem{f.path + ": " + why}; }
[[noreturn]] void fail_in(const Field& parent, std::string_view name, const std::string& why) {
    throw Problem{path_of(parent, name) + ": " + why};
}

// The members `names` of an object, found in one pass over it; a name given twice is refused,
// since which of the two a parser keeps is its own choice.
class Members {
public:
    Members(const UbjsonReader& r, const Field& object, std::initializer_list<std::string_view> names)
        : object_(object) {
        if (object.value.type != '{') fail(object, "it is not an object");
        for (std::string_view name : names) found_.emplace_back(name, std::nullopt);
        auto items = r.items(object.value);
        std::string_view key;
        UbjsonValue value;
        while (items.next(key, value))
            for (auto& [name, at] : found_) {
                if (key != name) continue;
                if (at) fail_in(object, name, "the key appears twice");
                at = value;
            }
    }
    std::optional<Field> maybe(std::string_view name) const {
        for (const auto& [n, at] : found_)
            if (n == name && at) return Field{*at, path_of(object_, name)};
        return std::nullopt;
    }
    Field need(std::string_view name) const {
        auto f = maybe(name);
        if (!f) fail_in(object_, name, "it is missing");
        return *f;
    }

private:
    Field object_;
    std::vector<std::pair<std::string_view, std::optional<UbjsonValue>>> found_;
};

using Ints = std::vector<std::int64_t>;

View<std::int64_t> view(const Ints& v, std::size_t begin, std::size_t end) {
    return View<std::int64_t>{v.data() + begin, static_cast<std::ptrdiff_t>(end - begin), 1};
}

// The first position whose value is below the one before it, or the size when none is.
std::size_t first_step_back(const Ints& v) {
    for (std::size_t i = 1; i < v.size(); ++i)
        if (v[i] < v[i - 1]) return i;
    return v.size();
}

// The node arrays of one tree that its walks follow.
struct TreeNodes {
    Ints left, right, parent, split;
};

// How a tree marks its leaves. A leaf has no left child; its right child is -1 too, except in
// a tree of vector leaves (XGBoost 3.x's multi_output_tree), which keeps there the row of the
// leaf's values among the `rows` rows of its leaf_weights.
struct Leaves {
    bool vectors = false;
    std::int64_t rows = 0;
};

constexpr std::int32_t UNREACHED = -1;

// The depth of each node that a tree reaches from its root (UNREACHED for the others),
// checking what the walks of loading and prediction follow: children, parents and the
// features that splits test.
std::vector<std::int32_t> node_depths(const Field& tree, const TreeNodes& t, std::int64_t num_feature,
                                      const Leaves& leaves) {
    const auto n = static_cast<std::int64_t>(t.left.size());
    std::vector<std::int32_t> depths(static_cast<std::size_t>(n), UNREACHED);
    if (t.parent[0] != MARKER && t.parent[0] != NO_NODE)
        fail_in(tree, "parents", "the root has the parent " + num(t.parent[0]) + ", not none");
    depths[0] = 0;
    std::vector<std::int64_t> todo{0};
    while (!todo.empty()) {
        const std::int64_t i = todo.back();
        todo.pop_back();
        const auto at = static_cast<std::size_t>(i);
        const std::int64_t depth = depths[at];
        if (depth > MAX_DEPTH)
            fail_in(tree, "left_children",
                    "node " + num(i) + " lies at depth " + num(depth) + ", deeper than the " + num(MAX_DEPTH) +
                        " levels a stored tree may have");
        const std::int64_t l = t.left[at], r = t.right[at], s = t.split[at];
        if (l == NO_NODE && (r == NO_NODE || leaves.vectors)) {
            if (leaves.vectors && (r < 0 || r >= leaves.rows))
                fail_in(tree, "right_children",
                        "the leaf " + num(i) + " keeps its values in row " + num(r) + ", not one of the " +
                            num(leaves.rows) + " rows of leaf_weights");
            if (s < 0 || s >= std::max<std::int64_t>(num_feature, 1))
                fail_in(tree, "split_indices", "the leaf " + num(i) + " holds the split index " + num(s));
            continue;
        }
        if (s < 0 || s >= num_feature)
            fail_in(tree, "split_indices",
                    "node " + num(i) + " tests the feature " + num(s) + ", not one of the " + num(num_feature));
        for (std::int64_t c : {l, r}) {
            if (c <= 0 || c >= n)
                fail_in(tree, c == l ? "left_children" : "right_children",
                        "node " + num(i) + " has the children " + num(l) + " and " + num(r) +
                            ", neither -1 and -1 nor nodes other than the root among " + num(n));
            if (depths[static_cast<std::size_t>(c)] != UNREACHED)
                fail_in(tree, c == l ? "left_children" : "right_children", "node " + num(c) + " is reached twice");
            if (t.parent[static_cast<std::size_t>(c)] != i)
                fail_in(tree, "parents",
                        "node " + num(c) + " has the parent " + num(t.parent[static_cast<std::size_t>(c)]) +
                            ", not node " + num(i) + " whose child it is");
            depths[static_cast<std::size_t>(c)] = static_cast<std::int32_t>(depth + 1);
            todo.push_back(c);
        }
        // prediction goes on to the left child, or to the node after it for the right one
        if (r != l + 1)
            fail_in(tree, "right_children",
                    "node " + num(i) + " has the children " + num(l) + " and " + num(r) +
                        ", not a node and the one after it");
    }
    return depths;
}

// The nodes that no node reaches are those that pruning deleted, as many as the tree says;
// the chain of parents of each (which loading follows one step) ends at a reached node.
void deleted_nodes(const Field& tree, const TreeNodes& t, const std::vector<std::int32_t>& depths,
                   std::int64_t num_deleted) {
    const auto n = static_cast<std::int64_t>(t.left.size());
    std::int64_t count = 0;
    std::vector<char> state(depths.size());  // 1: leads to a reached node, 2: on the chain being followed
    for (std::size_t j = 0; j < depths.size(); ++j) state[j] = depths[j] != UNREACHED;
    std::vector<std::int64_t> chain;
    for (std::int64_t j = 0; j < n; ++j) {
        const auto at = static_cast<std::size_t>(j);
        if (depths[at] != UNREACHED) continue;
        if (t.split[at] != MARKER || t.left[at] != NO_NODE || t.right[at] != NO_NODE)
            fail_in(tree, "left_children", "node " + num(j) + " is reached from no node and is not a deleted node");
        ++count;
        chain.clear();
        std::int64_t k = j;
        while (state[static_cast<std::size_t>(k)] == 0) {
            state[static_cast<std::size_t>(k)] = 2;
            chain.push_back(k);
            k = t.parent[static_cast<std::size_t>(k)];
            if (k < 0 || k >= n)
                fail_in(tree, "parents", "the deleted node " + num(chain.back()) + " has the parent " + num(k));
        }
        if (state[static_cast<std::size_t>(k)] == 2)
            fail_in(tree, "parents", "the parents of the deleted node " + num(j) + " lead round in a circle");
        for (std::int64_t q : chain) state[static_cast<std::size_t>(q)] = 1;
    }
    if (count != num_deleted)
        fail_in(tree, "tree_param/num_deleted",
                "it is " + num(num_deleted) + " while " + num(count) + " nodes are deleted");
}

class ModelCheck {
public:
    ModelCheck(const UbjsonReader& r, SizeBudget& budget, std::size_t length)
        : r_(r), budget_(budget), document_length_(length),
          work_left_(WORK_FLOOR + WORK_PER_BYTE * static_cast<std::int64_t>(length)) {}

    XgboostModel run() {
        const Field root{r_.root(), ""};
        Members top(r_, root, {"Config", "Model"});
        Members learner(r_, Members(r_, top.need("Model"), {"learner"}).need("learner"),
                        {"learner_model_param", "gradient_booster", "feature_names", "feature_types", "objective",
                         "attributes"});
        vector_leaves_ = strategy(top.need("Config"));
        model_parameters(learner.need("learner_model_param"));
        for (std::string_view name : {"feature_names", "feature_types"}) {
            auto f = learner.maybe(name);
            if (!f) continue;
            const std::uint64_t n = length(*f);
            if (n != 0 && n != static_cast<std::uint64_t>(num_feature_))
                fail(*f, "it has " + std::to_string(n) + " entries for " + num(num_feature_) + " features");
            if (name == "feature_names") names_of(*f);
        }
        gradient_booster(learner.need("gradient_booster"));
        if (auto objective = learner.maybe("objective")) objective_outputs(*objective);
        if (auto attributes = learner.maybe("attributes")) stored_attributes(*attributes);
        configuration(top.need("Config"), model_.booster);
        return model_;
    }

private:
    // --- values -----------------------------------------------------------------------------------

    std::int64_t integer(const Field& f) const {
        auto v = r_.integer(f.value);
        if (!v) fail(f, "it is not an integer");
        return *v;
    }
    Ints integers(const Field& f) const {
        auto v = r_.integers(f.value);
        if (!v) fail(f, "it is not an array of integers");
        return std::move(*v);
    }
    Ints integers(const Field& f, std::size_t n) const {
        Ints v = integers(f);
        if (v.size() != n) fail(f, "it has " + std::to_string(v.size()) + " entries, not " + std::to_string(n));
        return v;
    }
    std::uint64_t length(const Field& f) const {
        auto n = r_.count(f.value);
        if (!n) fail(f, "it is not an array");
        return *n;
    }
    std::string_view text(const Field& f) const {
        auto t = r_.text(f.value);
        if (!t) fail(f, "it is not a text");
        return *t;
    }
    // A whole number written as text, as XGBoost keeps its parameters, from `low` to `high`.
    std::int64_t number(const Field& f, std::int64_t low, std::int64_t high) const {
        const std::string_view t = text(f);
        std::int64_t v = 0;
        auto [end, err] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (err != std::errc() || end != t.data() + t.size() || v < low || v > high)
            fail(f, "it holds " + quoted(t) + ", not a whole number from " + num(low) + " to " + num(high));
        return v;
    }
    // Finite numbers written as text: one, or several in brackets separated by commas.
    std::size_t finite_numbers(const Field& f) const {
        std::string_view t = text(f);
        const bool list = t.size() >= 2 && t.front() == '[' && t.back() == ']';
        std::string_view rest = list ? t.substr(1, t.size() - 2) : t;
        std::size_t count = 0;
        while (true) {
            const std::size_t comma = list ? rest.find(',') : std::string_view::npos;
            const std::string_view one = rest.substr(0, comma);
            double v = 0;
            auto [end, err] = std::from_chars(one.data(), one.data() + one.size(), v);
            if (err != std::errc() || end != one.data() + one.size() || !std::isfinite(v))
                fail(f, "it holds " + quoted(t) + ", not finite numbers");
            ++count;
            if (comma == std::string_view::npos) return count;
            rest.remove_prefix(comma + 1);
        }
    }
    void take(const Field& f, std::int64_t n) {
        if (!budget_.take(n))
            fail(f, "it declares " + num(n) +
                        " elements or bytes, more than a stored model of this length may declare");
    }

    // --- the learner ------------------------------------------------------------------------------

    void model_parameters(const Field& f) {
        Members p(r_, f, {"num_feature", "num_class", "num_target", "base_score"});
        const Field features = p.need("num_feature");
        num_feature_ = number(features, 0, INT32_TOP);
        take(features, std::max<std::int64_t>(0, num_feature_ * FEATURE_BYTES - FREE_FEATURE_BYTES));
        const Field classes = p.need("num_class");
        model_.outputs = std::max<std::int64_t>(1, number(classes, 0, INT32_TOP));
        take(classes, model_.outputs * OUTPUT_BYTES);
        if (auto targets = p.maybe("num_target"); targets && number(*targets, 0, INT32_TOP) != 1)
            fail(*targets, "a classifier's model has one target, not " + std::string(text(*targets)));
        if (auto score = p.maybe("base_score")) {
            const std::size_t n = finite_numbers(*score);
            if (n != 1 && n != static_cast<std::size_t>(model_.outputs))
                fail(*score, "it holds " + std::to_string(n) + " numbers for " + num(model_.outputs) + " outputs");
        }
    }

    void gradient_booster(const Field& f) {
        Members g(r_, f, {"name", "model", "gbtree", "weight_drop"});
        const Field name = g.need("name");
        const std::string_view booster = text(name);
        model_.booster = booster;
        if (booster == "gbtree") {
            trees(g.need("model"));
        } else if (booster == "dart") {
            Members inner(r_, g.need("gbtree"), {"name", "model"});
            if (text(inner.need("name")) != "gbtree") fail(inner.need("name"), "dart holds a gbtree");
            const std::int64_t n = trees(inner.need("model"));
            const Field weights = g.need("weight_drop");
            if (length(weights) != static_cast<std::uint64_t>(n))
                fail(weights, "it holds " + std::to_string(length(weights)) + " weights for " + num(n) + " trees");
        } else if (booster == "gblinear") {
            linear(g.need("model"));
        } else {
            fail(name, "it names the booster " + quoted(booster) + ", not gbtree, dart nor gblinear");
        }
    }

    void linear(const Field& f) {
        Members m(r_, f, {"weights", "boosted_rounds"});
        const Field weights = m.need("weights");
        const std::int64_t expected = (num_feature_ + 1) * model_.outputs;
        if (length(weights) != static_cast<std::uint64_t>(expected))
            fail(weights, "it holds " + std::to_string(length(weights)) + " weights, not (" + num(num_feature_) +
                              " features + 1) x " + num(model_.outputs) + " outputs");
        if (auto rounds = m.maybe("boosted_rounds")) {
            model_.rounds = integer(*rounds);
            if (model_.rounds < 0 || model_.rounds > INT32_TOP) fail(*rounds, "it is not a count of rounds");
        }
    }

    // The outputs that the objective turns into predictions: one per class for the multi-class
    // objectives (which keep their own count of classes), one for every other.
    void objective_outputs(const Field& f) {
        Members o(r_, f, {"name", "softmax_multiclass_param"});
        const Field name = o.need("name");
        const std::string_view objective = text(name);
        if (objective.substr(0, 6) != "multi:") {
            if (model_.outputs != 1)
                fail(name, "the objective " + quoted(objective) + " makes one output, not the " + num(model_.outputs) +
                               " of num_class");
            return;
        }
        if (auto param = o.maybe("softmax_multiclass_param")) {
            const Field classes = Members(r_, *param, {"num_class"}).need("num_class");
            if (number(classes, 0, INT32_TOP) != model_.outputs)
                fail(classes, "it holds " + quoted(text(classes)) + " while the model has " + num(model_.outputs) +
                                  " outputs");
        }
    }

    // The best round of early stopping, which XGBoost's Python side reads from the model's
    // attributes (3.x: a booster's best_iteration; 1.x: a booster loading a model): predictions
    // take the rounds up to it, a range that XGBoost follows over dart's trees unchecked, and
    // that gblinear leaves aside (it predicts with every weight). The trees up to that round
    // that XGBoost 1.x keeps beside it (best_ntree_limit) are read by nothing but a booster
    // loading the model, into its attribute of that name; slicing a model keeps them as they
    // were.
    void stored_attributes(const Field& f) {
        Members a(r_, f, {"best_iteration"});
        if (auto best = a.maybe("best_iteration"); best && model_.booster != "gblinear")
            number(*best, lowest_best_round(model_.rounds), model_.rounds - 1);
    }

    // What XGBoost's dumps write for the name of each feature that the model names (3.x escapes
    // a quote, a backslash or a control byte in up to 6 bytes; 1.x writes them as they are).
    void names_of(const Field& f) {
        auto items = r_.items(f.value);
        std::string_view key;
        UbjsonValue value;
        for (std::size_t i = 0; items.next(key, value); ++i) {
            std::int64_t bytes = 0;
            for (char ch : text(Field{value, path_of(f, std::to_string(i))}))
                bytes += static_cast<unsigned char>(ch) < 0x20 ? 6 : ch == '"' || ch == '\\' ? 2 : 1;
            name_bytes_.push_back(bytes);
        }
    }
    // ... or of a feature it does not name: "f" and its number.
    std::int64_t name_bytes(std::int64_t feature) const {
        if (!name_bytes_.empty()) return name_bytes_[static_cast<std::size_t>(feature)];
        std::int64_t bytes = 2;
        for (std::int64_t rest = feature; rest >= 10; rest /= 10) ++bytes;
        return bytes;
    }

    // --- trees -----------------------------------------------------------------------------------

    // The trees of a gbtree model; their number.
    std::int64_t trees(const Field& f) {
        Members m(r_, f, {"gbtree_model_param", "trees", "tree_info", "iteration_indptr", "cats"});
        Members param(r_, m.need("gbtree_model_param"), {"num_trees", "num_parallel_tree", "size_leaf_vector"});
        const std::int64_t n = number(param.need("num_trees"), 0, INT32_TOP);
        const Field parallel = param.need("num_parallel_tree");
        model_.parallel = number(parallel, 1, std::max<std::int64_t>(n, 1));
        if (auto leaf = param.maybe("size_leaf_vector")) number(*leaf, 0, 1);
        const Field all = m.need("trees");
        if (length(all) != static_cast<std::uint64_t>(n))
            fail(all, "it holds " + std::to_string(length(all)) + " trees, not num_trees " + num(n));
        // each round adds num_parallel_tree trees to each output, one output after another; or,
        // of vector leaves, num_parallel_tree trees to every output at once
        const std::int64_t groups = vector_leaves_ ? 1 : model_.outputs;
        const std::int64_t per_round = model_.parallel * groups;
        if (n % per_round != 0)
            fail(parallel, "the " + num(n) + " trees are not whole rounds of " + num(model_.parallel) +
                               " trees for each of " + num(groups) + " outputs");
        model_.rounds = n / per_round;
        const Field info = m.need("tree_info");  // the output each tree adds to
        const Ints outputs = integers(info, static_cast<std::size_t>(n));
        if (auto bad = check_values_in(view(outputs, 0, outputs.size()), 0, groups); !bad.empty())
            fail(info, bad);
        for (std::int64_t i = 0; i < n; ++i)
            if (outputs[static_cast<std::size_t>(i)] != i % per_round / model_.parallel)
                fail(info, "tree " + num(i) + " adds to output " + num(outputs[static_cast<std::size_t>(i)]) +
                               ", not " + num(i % per_round / model_.parallel) + " as rounds of " +
                               num(model_.parallel) + " trees for each of " + num(groups) + " outputs have it");
        if (auto rounds = m.maybe("iteration_indptr")) iterations(*rounds, per_round);
        auto items = r_.items(all.value);
        std::string_view key;
        UbjsonValue tree_value;
        for (std::int64_t i = 0; items.next(key, tree_value); ++i) tree(Field{tree_value, path_of(all, num(i))}, i);
        if (auto cats = m.maybe("cats")) recoding(*cats);
        return n;
    }

    // Where each boosting round's trees start, and where the last ends: every `per_round` trees.
    void iterations(const Field& f, std::int64_t per_round) const {
        const Ints at = integers(f);
        const std::int64_t n = model_.rounds * per_round;
        if (at.empty() || at.front() != 0 || at.back() != n)
            fail(f, "it does not run from 0 to the " + num(n) + " trees");
        if (auto i = first_step_back(at); i < at.size())
            fail(f, "round " + std::to_string(i) + " starts before the round before it");
        for (std::size_t r = 0; r < at.size(); ++r)
            if (at[r] != static_cast<std::int64_t>(r) * per_round)
                fail(f, "round " + std::to_string(r) + " starts at tree " + num(at[r]) + ", not " +
                            num(static_cast<std::int64_t>(r) * per_round));
    }

    void tree(const Field& f, std::int64_t index) {
        Members m(r_, f,
                  {"id", "tree_param", "left_children", "right_children", "parents", "split_indices",
                   "split_conditions", "default_left", "base_weights", "leaf_weights", "loss_changes", "sum_hessian",
                   "split_type", "categories", "categories_nodes", "categories_segments", "categories_sizes"});
        const Field id = m.need("id");
        if (integer(id) != index) fail(id, "tree " + num(index) + " has the id " + num(integer(id)));
        Members param(r_, m.need("tree_param"), {"num_nodes", "num_deleted", "num_feature", "size_leaf_vector"});
        const std::int64_t n = number(param.need("num_nodes"), 1, INT32_TOP);
        number(param.need("num_feature"), num_feature_, num_feature_);
        const auto size = static_cast<std::size_t>(n);
        for (std::string_view name : {"split_conditions", "default_left", "loss_changes", "sum_hessian"}) {
            const std::uint64_t entries = length(m.need(name));
            if (entries != size) fail(m.need(name), "it has " + std::to_string(entries) + " entries, not " + num(n));
        }
        const Leaves leaves = leaves_of(m, param.need("size_leaf_vector"), n);
        // a tree of vector leaves has no deleted nodes: XGBoost prunes none, and saving it reads
        // a row of leaf_weights for every node without children
        const std::int64_t deleted = number(param.need("num_deleted"), 0, leaves.vectors ? 0 : n - 1);
        const TreeNodes t{integers(m.need("left_children"), size), integers(m.need("right_children"), size),
                          integers(m.need("parents"), size), integers(m.need("split_indices"), size)};
        const std::vector<std::int32_t> depths = node_depths(f, t, num_feature_, leaves);
        deleted_nodes(f, t, depths, deleted);
        auto types = m.maybe("split_type");
        // 3.x gives a tree of vector leaves only the split types it is saved with, which its
        // dumps read for every split
        if (leaves.vectors && !types) fail_in(f, "split_type", "it is missing");
        const std::int64_t categories = types ? categorical_splits(f, m, integers(*types, size), t, depths, leaves) : 0;
        dump_work(f, t, depths, categories);
    }

    // How a tree's leaves are written. A tree of vector leaves (size_leaf_vector above 1, which
    // XGBoost 3.x writes for the trees of a multi_output_tree model of several outputs) keeps a
    // value for every output in each row of leaf_weights, and each node's weights in rows of
    // base_weights; every other tree one base weight per node (a leaf's value).
    Leaves leaves_of(const Members& m, const Field& size_leaf_vector, std::int64_t n) const {
        const std::int64_t wide = vector_leaves_ ? model_.outputs : 1;
        const std::int64_t values = number(size_leaf_vector, wide > 1 ? wide : 0, wide);
        const Field base = m.need("base_weights");
        const std::uint64_t weights = length(base);
        if (values <= 1) {
            if (weights != static_cast<std::uint64_t>(n))
                fail(base, "it has " + std::to_string(weights) + " entries, not " + num(n));
            return {};
        }
        if (model_.booster != "gbtree")
            fail(size_leaf_vector, "dart predicts with no trees of vector leaves (XGBoost trains none)");
        // saving the tree reads a node's base weights as row `node` of as many rows as nodes
        if (weights == 0 || weights % static_cast<std::uint64_t>(n) != 0)
            fail(base, "it has " + std::to_string(weights) + " entries, not a row of weights for each of " + num(n) +
                           " nodes");
        // prediction takes a leaf's row of `values` values (the tree's leaves in rows of that many)
        const Field leaf = m.need("leaf_weights");
        const std::uint64_t entries = length(leaf);
        if (entries == 0 || entries % static_cast<std::uint64_t>(values) != 0)
            fail(leaf, "it has " + std::to_string(entries) + " entries, not rows of " + num(values) + " values");
        return {true, static_cast<std::int64_t>(entries / static_cast<std::uint64_t>(values))};
    }

    // The categories of categorical splits: "categories_nodes" lists in order the nodes whose
    // split_type is 1; each takes the next run of "categories", which loading turns into a bit
    // table as long as its largest category. Trees of vector leaves have none (XGBoost trains
    // none). What the dumps do for them: they test each bit of a table once, and write each of
    // a node's categories in its text.
    std::int64_t categorical_splits(const Field& tree, const Members& m, const Ints& types, const TreeNodes& t,
                                    const std::vector<std::int32_t>& depths, const Leaves& leaves) {
        const Field nodes_field = m.need("categories_nodes");
        const Ints nodes = integers(nodes_field);
        const Ints segments = integers(m.need("categories_segments"), nodes.size());
        const Ints sizes = integers(m.need("categories_sizes"), nodes.size());
        const Field categories_field = m.need("categories");
        const Ints categories = integers(categories_field);
        std::size_t k = 0;
        for (std::size_t j = 0; j < types.size(); ++j) {
            if (types[j] == 0) continue;
            if (types[j] != 1 || depths[j] == UNREACHED || t.left[j] == NO_NODE || leaves.vectors)
                fail_in(tree, "split_type", "node " + std::to_string(j) + " has the split type " + num(types[j]));
            if (k >= nodes.size() || nodes[k] != static_cast<std::int64_t>(j))
                fail(nodes_field, "it does not list node " + std::to_string(j) +
                                      ", whose split is categorical, in its place");
            ++k;
        }
        if (k != nodes.size())
            fail(nodes_field, "it lists the node " + num(nodes[k]) + ", whose split is not categorical");
        std::int64_t next = 0, work = 0;
        const auto total = static_cast<std::int64_t>(categories.size());
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (segments[i] != next || sizes[i] < 1 || sizes[i] > total - next)
                fail_in(tree, "categories_segments",
                        "the categories of node " + num(nodes[i]) + " take " + num(sizes[i]) + " from " +
                            num(segments[i]) + ", not at least one from " + num(next) + " among " + num(total));
            const auto begin = static_cast<std::size_t>(next), end = begin + static_cast<std::size_t>(sizes[i]);
            if (auto bad = check_values_in(view(categories, begin, end), 0, INT32_TOP); !bad.empty())
                fail(categories_field, "node " + num(nodes[i]) + ": " + bad);
            const std::int64_t top = *std::max_element(categories.begin() + begin, categories.begin() + end);
            take(categories_field, (top / 32 + 1) * 4);  // the node's bit table
            const std::int64_t depth = depths[static_cast<std::size_t>(nodes[i])];
            work += (top / 32 + 1) * 32 * CATEGORY_BIT_WORK + (depth + 1) * CATEGORY_BYTES * sizes[i];
            next += sizes[i];
        }
        if (next != total)
            fail(categories_field, "it holds " + num(total) + " categories while the nodes take " + num(next));
        return work;
    }

    // What XGBoost's dumps of a tree take (node_work for each node, with its split feature's
    // name, and what `categories` take), from what is left for the model's.
    void dump_work(const Field& tree, const TreeNodes& t, const std::vector<std::int32_t>& depths,
                   std::int64_t categories) {
        std::int64_t work = categories;
        for (std::size_t j = 0; j < depths.size() && work <= work_left_; ++j)
            if (depths[j] != UNREACHED)
                work += node_work(depths[j], t.left[j] == NO_NODE ? 0 : name_bytes(t.split[j]));
        if (work > work_left_)
            fail(tree, "XGBoost's dumps of the trees up to this one would copy more than the " +
                           num(WORK_FLOOR + WORK_PER_BYTE * static_cast<std::int64_t>(document_length_)) +
                           " bytes of text that those of a model of " + std::to_string(document_length_) +
                           " bytes may");
        work_left_ -= work;
    }

    // The categories that 3.x keeps to re-code its input: per feature a run of "sorted_idx"
    // ("feature_segments" says where it starts) and the feature's categories ("enc").
    void recoding(const Field& f) {
        Members m(r_, f, {"enc", "feature_segments", "sorted_idx"});
        const Field enc = m.need("enc"), segments_field = m.need("feature_segments");
        const Field sorted_field = m.need("sorted_idx");
        const Ints segments = integers(segments_field), sorted = integers(sorted_field);
        const std::uint64_t features = length(enc);
        if (segments.empty() && features == 0 && sorted.empty()) return;
        if (features != static_cast<std::uint64_t>(num_feature_) || segments.size() != features + 1 ||
            segments.front() != 0 || segments.back() != static_cast<std::int64_t>(sorted.size()))
            fail(segments_field, "it does not run from 0 to the " + std::to_string(sorted.size()) +
                                     " categories in one entry per feature and one more");
        if (auto i = first_step_back(segments); i < segments.size())
            fail(segments_field, "feature " + std::to_string(i - 1) + " ends before it starts");
        auto items = r_.items(enc.value);
        std::string_view key;
        UbjsonValue value;
        for (std::size_t i = 0; items.next(key, value); ++i) {
            const auto begin = static_cast<std::size_t>(segments[i]), end = static_cast<std::size_t>(segments[i + 1]);
            // the feature's run of "sorted_idx" orders its own categories
            if (auto bad = check_permutation(view(sorted, begin, end)); !bad.empty())
                fail(sorted_field, "feature " + std::to_string(i) + ": " + bad);
            categories_of(Field{value, path_of(enc, std::to_string(i))}, static_cast<std::int64_t>(end - begin));
        }
    }

    // A feature's `n` categories: texts (offsets into their bytes) or numbers.
    void categories_of(const Field& f, std::int64_t n) const {
        Members e(r_, f, {"offsets", "values", "type"});
        const Field values = e.need("values");
        const std::uint64_t count = length(values);
        auto offsets_field = e.maybe("offsets");
        if (!offsets_field) {
            integer(e.need("type"));
            if (count != static_cast<std::uint64_t>(n))
                fail(values, "it holds " + std::to_string(count) + " categories, not " + num(n));
            return;
        }
        const Ints offsets = integers(*offsets_field);
        if (n == 0 && offsets.empty()) return;
        if (offsets.size() != static_cast<std::size_t>(n) + 1 || offsets.front() != 0 ||
            offsets.back() != static_cast<std::int64_t>(count))
            fail(*offsets_field, "it does not run from 0 to the " + std::to_string(count) + " bytes of " + num(n) +
                                     " categories");
        if (auto i = first_step_back(offsets); i < offsets.size())
            fail(*offsets_field, "category " + std::to_string(i - 1) + " ends before it starts");
    }

    // --- the configuration ------------------------------------------------------------------------

    Members learner_config(const Field& config) const {
        return Members(r_, Members(r_, config, {"learner"}).need("learner"),
                       {"generic_param", "learner_train_param", "gradient_booster"});
    }

    // Whether the trees hold a value for every output in each leaf (multi_output_tree, XGBoost
    // 3.x), or one output each (one_output_per_tree, and every model of XGBoost 1.x): XGBoost's
    // prediction and its rounds of trees follow what the configuration says.
    bool strategy(const Field& config) const {
        Members train(r_, learner_config(config).need("learner_train_param"), {"multi_strategy"});
        auto named = train.maybe("multi_strategy");
        if (!named || text(*named) == "one_output_per_tree") return false;
        if (text(*named) == "multi_output_tree") return true;
        fail(*named, "it is " + quoted(text(*named)) + ", not one_output_per_tree nor multi_output_tree");
    }

    void configuration(const Field& f, const std::string& booster) const {
        Members learner = learner_config(f);
        Members generic(r_, learner.need("generic_param"), {"nthread", "n_jobs"});
        for (std::string_view name : {"nthread", "n_jobs"})
            if (auto threads = generic.maybe(name))
                number(*threads, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
        const Field named = Members(r_, learner.need("learner_train_param"), {"booster"}).need("booster");
        if (text(named) != booster) fail(named, "it names " + quoted(text(named)) + " while the model is " + booster);
        const Field name = Members(r_, learner.need("gradient_booster"), {"name"}).need("name");
        if (text(name) != booster) fail(name, "it names " + quoted(text(name)) + " while the model is " + booster);
    }

    const UbjsonReader& r_;
    SizeBudget& budget_;
    std::int64_t num_feature_ = 0;
    bool vector_leaves_ = false;
    // the bytes that XGBoost's dumps write for each feature's name, when the model names them
    Ints name_bytes_;
    std::size_t document_length_;
    // what the dumps of the model may still do, in bytes of text copied
    std::int64_t work_left_;
    XgboostModel model_;
};

}  // namespace

std::string check_xgboost_model(std::string_view document, SizeBudget& budget, XgboostModel* model) {
    std::string problem;
    auto reader = UbjsonReader::open(document, problem);
    if (!reader) return problem;
    try {
        XgboostModel found = ModelCheck(*reader, budget, document.size()).run();
        if (model) *model = found;
    } catch (const Problem& p) {
        return p.what;
    }
    return {};
}

std::string check_best_round(const XgboostModel& model, std::int64_t best_iteration) {
    if (model.booster == "gblinear") return {};
    if (best_iteration >= lowest_best_round(model.rounds) && best_iteration < model.rounds) return {};
    return "it is " + num(best_iteration) + ", not a round of the " + num(model.rounds) + " rounds of the model";
}

std::string check_best_tree_limit(const XgboostModel& model, std::int64_t best_ntree_limit) {
    if (model.booster == "gblinear") return {};
    const std::int64_t top = most_trees_to_best(model);
    if (best_ntree_limit >= 0 && best_ntree_limit <= top) return {};
    return "it is " + num(best_ntree_limit) + ", not a count of trees from 0 to the " + num(top) +
           " of the model's rounds";
}

}  // namespace qv::core
