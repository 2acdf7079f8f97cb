// scikit-learn's part of the list, first half: trees and their ensembles (gradient boosting
// included), neighbours with their trees and distances (checked in list_sklearn_neighbors.cpp),
// and the losses that boosting holds. The linear models, support vector machines, naive
// Bayes, multi-layer perceptrons and the preprocessing that models carry are in
// list_sklearn_models.cpp.
//
// scikit-learn compiles its trees, boosting predictors and neighbour searches without bounds
// checks: they read the input at the features their nodes name, follow the children their
// nodes name and write to as many columns as they hold trees. It checks an input against the
// estimator's n_features_in_ (and nothing when that is missing), and ensembles hand their
// input to what they hold without checking it again. The checks here hold each of those
// counts and indices to what its reader is given.
#include "quelvo_core/db/list_sklearn.h"
#include "quelvo_core/db/loaded_state.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <utility>

namespace qv::stored {

bool text_is(py::handle o, const char* t) {
    return o && PyUnicode_Check(o.ptr()) && PyUnicode_CompareWithASCIIString(o.ptr(), t) == 0;
}

std::optional<std::int64_t> own_int(py::handle obj, const char* name) {
    py::object v = own_attr(obj, name);
    if (!v) return std::nullopt;
    return as_int(v);
}

std::int64_t required_width(py::handle obj, const std::string& who) {
    auto n = own_int(obj, "n_features_in_");
    expect(n && *n >= 1, who, "n_features_in_", "it is missing or below 1, so no input would be checked against it");
    return *n;
}

namespace {

std::string num(std::int64_t v) { return std::to_string(v); }

}  // namespace

bool laid_out_as(py::handle array, py::handle dtype) {
    return is_ndarray(array) && equal(array.attr(interned("dtype")), dtype);
}

namespace {

bool is_type(py::handle obj, py::handle type) { return py::type::handle_of(obj).is(type); }

py::handle tree_class() { return attr_cached("sklearn.tree._tree", "Tree"); }

std::int64_t tree_width(py::handle tree) { return py::int_(tree.attr(interned("n_features"))).cast<std::int64_t>(); }

// Whether `array`'s contents were already found sound for each (kind, parameter); records them
// all. A check made of parts that each depend on one parameter need run only when one is new.
bool seen_all(Ctx& c, py::handle array, std::initializer_list<std::pair<int, std::int64_t>> keys) {
    bool all = true;
    for (const auto& [kind, param] : keys) all = c.seen(array, kind, param) && all;
    return all;
}

// An object's address as such a parameter; the object is kept alive for the load, so that no
// other object takes its address.
std::int64_t address_of(Ctx& c, py::handle obj) {
    c.seen(obj, walk::KEPT);
    return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(obj.ptr()));
}

py::handle hist_common(const char* name) {
    return attr_cached("sklearn.ensemble._hist_gradient_boosting.common", name);
}

// --- trees ---------------------------------------------------------------------------------------

// Tree(n_features, n_classes, n_outputs): n_classes has one positive count per output.
void tree_arguments(Ctx& c, py::handle callee, const py::tuple& args) {
    const std::string& who = type_name(callee);
    expect_args(arity(args) == 3, callee, "(n_features, n_classes, n_outputs)");
    std::int64_t n_features = int_of(args[0], who, "n_features");
    std::int64_t n_outputs = int_of(args[2], who, "n_outputs");
    expect(n_features >= 1, who, "n_features", [&] { return "it is " + num(n_features); });
    Ints classes = ints_of(args[1], who, "n_classes");
    expect(n_outputs >= 1 && classes.size() == n_outputs, who, "n_outputs",
           [&] { return "it is " + num(n_outputs) + " for " + num(classes.size()) + " class counts"; });
    std::int64_t widest = 1;
    core::View<std::int64_t> v = classes.view();
    for (std::ptrdiff_t i = 0; i < v.size; ++i) {
        expect(v[i] >= 1, who, "n_classes", [&] { return "output " + num(i) + " has " + num(v[i]) + " classes"; });
        widest = std::max(widest, v[i]);
    }
    c.take(core::bounded_product({n_outputs, widest}, c.budget.left()).value_or(-1), who, "n_classes");
    c.take(n_features, who, "n_features");
}

// Tree state: {max_depth, node_count, nodes, values}. Its compiled methods follow the nodes'
// children, read the input at their features and size the buffers of decision paths by
// max_depth. Its __setstate__ copies nodes of the library's NODE_DTYPE as they are, and casts
// nodes of other layouts whose fields have the same names and types to it field by field in
// order, not by name: the fields read here by name are the ones the tree keeps only when the
// layout is its own.
void tree_state(Ctx& c, py::handle obj, py::handle state) {
    const std::string& who = name_of(obj);
    py::object max_depth_held = need_item(state, "max_depth", who), node_count = need_item(state, "node_count", who),
               nodes = need_item(state, "nodes", who), values = need_item(state, "values", who);
    const std::int64_t count = shape_of_array(nodes, 1, who, "nodes")[0];
    expect(laid_out_as(nodes, attr_cached("sklearn.tree._tree", "NODE_DTYPE")), who, "nodes",
           "its elements are not laid out as the library's NODE_DTYPE (the same fields in the same order, types, "
           "byte order and offsets, and node size)");
    expect(int_of(node_count, who, "node_count") == count, who, "node_count",
           [&] { return "it differs from the " + num(count) + " nodes"; });
    std::vector<std::int64_t> expected{count, py::int_(obj.attr(interned("n_outputs"))).cast<std::int64_t>(),
                                       py::int_(obj.attr(interned("max_n_classes"))).cast<std::int64_t>()};
    expect(is_ndarray(values) && shape_of(values) == expected, who, "values",
           [&] { return "its shape is not " + shape_text(expected); });
    expect(laid_out_as(values, attr_cached("numpy", "float64")), who, "values",
           "it does not hold native 64-bit floats, which the tree copies as they are");
    const std::int64_t n_features = tree_width(obj);
    const std::int64_t max_depth = int_of(max_depth_held, who, "max_depth");
    if (seen_all(c, nodes, {{walk::TREE_FEATURES, n_features}, {walk::TREE_DEPTH, max_depth}})) return;
    Ints left = field_ints(nodes, "left_child", who, "nodes"), right = field_ints(nodes, "right_child", who, "nodes"),
         feature = field_ints(nodes, "feature", who, "nodes");
    expect_empty(core::check_tree_nodes(left.view(), right.view(), feature.view(), n_features, max_depth), who,
                 "nodes");
}

// n_classes_ counts the classes of classes_, one count and one array of classes per output,
// and n_outputs_ counts the outputs: predictions allocate a column per counted class and per
// counted output.
bool counts(py::handle count, py::handle classes) {
    auto n = as_int(count);
    return n && is_ndarray(classes) && shape_of(classes) == std::vector<std::int64_t>{*n};
}

void classes_agree(py::handle obj, const std::string& who) {
    py::object classes = own_attr(obj, "classes_"), count = own_attr(obj, "n_classes_");
    if (!classes) return;
    const bool per_output = PyList_Check(classes.ptr());
    if (py::object outputs = own_attr(obj, "n_outputs_"))
        expect(as_int(outputs) == (per_output ? static_cast<std::int64_t>(py::len(classes)) : 1), who, "n_outputs_",
               "it does not count the outputs of classes_");
    if (!count) return;
    bool ok = !per_output && counts(count, classes);
    const bool counts_per_output = PyList_Check(count.ptr()) || (is_ndarray(count) && shape_of(count).size() == 1);
    if (per_output && counts_per_output && py::len(count) == py::len(classes)) {
        ok = true;
        for (std::size_t k = 0; k < py::len(classes); ++k)
            ok = ok && counts(count[py::int_(k)], classes[py::int_(k)]);
    }
    expect(ok, who, "n_classes_", "it does not count the classes in classes_");
}

// A decision tree estimator: its tree reads each input at its nodes' features, and the
// estimator checks its inputs (those that an ensemble hands it unchecked too) against
// n_features_in_.
void tree_estimator_after(Ctx& c, py::handle obj) {
    const std::string& who = name_of(obj);
    fitted_forms(c, obj);
    classes_agree(obj, who);
    py::object tree = own_attr(obj, "tree_");
    if (!tree) return;
    expect(is_type(tree, tree_class()), who, "tree_", "it is not a tree");
    const std::int64_t width = required_width(obj, who), reads = tree_width(tree);
    expect(reads <= width, who, "tree_",
           [&] { return "it reads " + num(reads) + " features of inputs of " + num(width); });
    const std::int64_t outputs = py::int_(tree.attr(interned("n_outputs"))).cast<std::int64_t>();
    expect(own_int(obj, "n_outputs_") == outputs, who, "n_outputs_",
           [&] { return "it is not the " + num(outputs) + " outputs of its tree"; });
}

bool is_tree_estimator(py::handle e) {
    for (const char* name :
         {"DecisionTreeClassifier", "DecisionTreeRegressor", "ExtraTreeClassifier", "ExtraTreeRegressor"})
        if (is_type(e, attr_cached("sklearn.tree", name))) return true;
    return false;
}

// --- the rows that forests and bagging draw ------------------------------------------------------------

// The rows that an ensemble draws from the fitted ones for each of its estimators (a forest's
// _n_samples_bootstrap, bagging's _max_samples), as fitting sets them from max_samples: all the
// fitted rows for None, the count asked for, else that fraction of the rows or of the sum of
// their weights (_sample_weight, which scikit-learn keeps from 1.8 on, when it also takes
// counts and fractions beyond the rows). `least` is the fewest a fit draws.
std::int64_t drawn_rows(py::handle obj, const char* field, std::int64_t rows, std::int64_t least,
                        const std::string& who) {
    auto drawn = own_int(obj, field);
    expect(drawn && *drawn >= least, who, field, "it is not a count of rows to draw");
    py::object asked = own_attr(obj, "max_samples");
    if (!asked || asked.is_none()) {
        expect(*drawn == rows, who, field, [&] { return "it is not the " + num(rows) + " rows fitted"; });
    } else if (auto count = as_int(asked)) {
        expect(*drawn == *count, who, field, "it is not the count of rows that max_samples asks for");
    } else {
        expect(PyFloat_Check(asked.ptr()), who, "max_samples", "it is neither None, a count nor a fraction");
        double weight = static_cast<double>(rows);
        py::object weights = own_attr(obj, "_sample_weight");
        if (weights && !weights.is_none())
            weight = std::max(weight, py::float_(weights.attr(interned("sum"))()).cast<double>());
        const double most = std::max(1.0, asked.cast<double>() * weight) + 1.0;
        expect(std::isfinite(most) && static_cast<double>(*drawn) <= most, who, field,
               "it is more than the fraction of the rows that max_samples asks for");
    }
    return *drawn;
}

constexpr std::int64_t most_words = std::numeric_limits<std::int64_t>::max();

// estimators_samples_ draws the rows of each estimator again, unchecked, each time it is read,
// into a list of an array per estimator: what the list keeps (`estimators` arrays of `kept`
// words of 8 bytes) and what drawing one array takes besides (at most `drawing` words) are
// charged to the row's budget.
void draws_charged(Ctx& c, std::int64_t estimators, std::int64_t kept, std::int64_t drawing, const std::string& who,
                   const char* field) {
    auto all = core::bounded_product({estimators, kept}, most_words);
    c.take(all && *all <= most_words - drawing ? *all + drawing : -1, who, field);
}

std::int64_t fitted_rows(py::handle obj, const std::string& who) {
    auto rows = own_int(obj, "_n_samples");
    expect(rows && *rows >= 1, who, "_n_samples", "it is not a count of fitted rows");
    return *rows;
}

// A forest draws its trees' rows (with replacement) when it bootstraps, else takes all of them.
void forest_draws(Ctx& c, py::handle obj, std::int64_t trees, const std::string& who) {
    if (!own_attr(obj, "_n_samples")) return;
    const std::int64_t rows = fitted_rows(obj, who);
    py::object bootstrap = own_attr(obj, "bootstrap");
    const bool draws = bootstrap && truthy(bootstrap);
    py::object drawn_held = own_attr(obj, "_n_samples_bootstrap");
    expect(draws || !drawn_held || drawn_held.is_none(), who, "_n_samples_bootstrap",
           "a forest that does not bootstrap draws no rows");
    const std::int64_t each = draws ? drawn_rows(obj, "_n_samples_bootstrap", rows, 1, who) : rows;
    // 32-bit row indices, two to a word, drawn as 64-bit ones first (scikit-learn 1.8 on); a
    // draw by the rows' weights also makes tables of as many as the rows, which _sample_weight
    // holds
    draws_charged(c, trees, each / 2 + each % 2, each < most_words / 2 ? 2 * each : most_words, who,
                  draws ? "_n_samples_bootstrap" : "_n_samples");
}

// A forest hands its input to its trees' own methods without checking it: each is a decision
// tree estimator, which checks the input's width itself.
void forest_after(Ctx& c, py::handle obj) {
    const std::string& who = name_of(obj);
    fitted_forms(c, obj);
    classes_agree(obj, who);
    py::object trees = own_attr(obj, "estimators_");
    if (!trees) return;
    expect(PyList_Check(trees.ptr()), who, "estimators_", "it is not a list");
    forest_draws(c, obj, static_cast<std::int64_t>(py::len(trees)), who);
    if (c.seen(trees, walk::FOREST)) return;
    std::int64_t i = 0;
    for (py::handle e : trees) {
        expect(is_tree_estimator(e), who, "estimators_", [&] { return "estimator " + num(i) + " is not a tree"; });
        ++i;
    }
}

// --- gradient boosting ------------------------------------------------------------------------------

// The stages' regression trees, whose nodes the compiled prediction reads directly, on inputs
// that the estimator and its first tree check against their n_features_in_.
void stage_trees(Ctx& c, py::handle stages, std::int64_t width, const std::string& who) {
    expect(text_attr(stages.attr(interned("dtype")), "kind") == "O", who, "estimators_", "it does not hold estimators");
    if (c.seen(stages, walk::STAGES, width)) return;
    py::list all = stages.attr(interned("ravel"))().attr(interned("tolist"))();
    std::int64_t i = 0;
    for (py::handle e : all) {
        py::object tree = own_attr(e, "tree_");
        bool ok = is_type(e, attr_cached("sklearn.tree", "DecisionTreeRegressor")) && tree &&
                  is_type(tree, tree_class()) && own_int(e, "n_features_in_") == width && tree_width(tree) <= width;
        expect(ok, who, "estimators_",
               "estimator " + num(i++) + " is not a regression tree of " + num(width) + " features");
    }
}

// The loss says how many columns the first raw predictions have (one for two classes, the
// positive class's; one per class otherwise), to which the stages add a column per tree.
void stage_loss(py::handle obj, std::int64_t per_stage, const std::string& who) {
    py::object loss = own_attr(obj, "_loss");
    if (!loss) return;
    auto loss_class = [](const char* name) { return attr_cached("sklearn._loss.loss", name); };
    bool ok = per_stage > 1
                  ? is_type(loss, loss_class("HalfMultinomialLoss"))
                  : is_type(loss, loss_class("HalfBinomialLoss")) || is_type(loss, loss_class("ExponentialLoss"));
    expect(ok && !own_attr(loss, "is_multiclass"), who, "_loss",
           "it predicts other than the " + num(per_stage) + " columns of each stage");
}

// --- the columns of a classifier's probabilities ------------------------------------------------------

// The length of a one-dimensional array, or nothing.
std::optional<std::int64_t> length_1d(py::handle o) {
    if (!o || !is_ndarray(o)) return std::nullopt;
    const std::vector<std::int64_t> shape = shape_of(o);
    if (shape.size() != 1) return std::nullopt;
    return shape[0];
}

std::optional<std::int64_t> probability_columns(py::handle e);

// How many columns predict_proba gives for a classifier of one output of each kind listed that
// has it, from what the classifier's own checks hold (which ran when it was loaded).
using Columns = std::optional<std::int64_t> (*)(py::handle e);

// A column per class of classes_: naive Bayes has a row of its tables per class, a linear
// model a row of coefficients per class (one for two), a perceptron an output per class (one
// for two), libsvm a probability per class that _n_support counts; forests, bagging, AdaBoost
// (by its estimators' votes), calibration and neighbours allocate a column per class they count.
std::optional<std::int64_t> per_class(py::handle e) { return length_1d(own_attr(e, "classes_")); }

// a probability per class of the one output (for several, a list of arrays)
std::optional<std::int64_t> dummy_columns(py::handle e) {
    return own_int(e, "n_outputs_") == 1 ? per_class(e) : std::nullopt;
}

// With SAMME.R (scikit-learn before 1.6), the estimators' own probabilities, added up.
std::optional<std::int64_t> adaboost_columns(py::handle e) {
    auto classes = per_class(e);
    py::object estimators = own_attr(e, "estimators_");
    if (!text_is(own_attr(e, "algorithm"), "SAMME.R") || !classes) return classes;
    if (!estimators || !PyList_Check(estimators.ptr())) return std::nullopt;
    for (py::handle each : estimators)
        if (probability_columns(each) != classes) return std::nullopt;
    return classes;
}

// The tree's values for the output, cut to n_classes_.
std::optional<std::int64_t> tree_columns(py::handle e) {
    auto classes = own_int(e, "n_classes_");
    py::object tree = own_attr(e, "tree_");
    if (!classes || *classes < 0 || own_int(e, "n_outputs_") != 1 || !tree || !is_type(tree, tree_class()))
        return std::nullopt;
    return std::min(*classes, py::int_(tree.attr(interned("max_n_classes"))).cast<std::int64_t>());
}

// The loss's probabilities of the raw predictions, a column per tree of an iteration
// (multinomial) or two of one column (binomial and exponential).
std::optional<std::int64_t> loss_columns(py::handle e, std::optional<std::int64_t> per_iteration) {
    py::object loss = own_attr(e, "_loss");
    auto loss_class = [](const char* name) { return attr_cached("sklearn._loss.loss", name); };
    if (!loss || !per_iteration) return std::nullopt;
    if (is_type(loss, loss_class("HalfMultinomialLoss"))) return per_iteration;
    if (is_type(loss, loss_class("HalfBinomialLoss")) || is_type(loss, loss_class("ExponentialLoss")))
        return std::optional<std::int64_t>(2);
    return std::nullopt;
}

// gradient boosting: the stages' trees (its own checks hold its first predictions to them)
std::optional<std::int64_t> boosting_columns(py::handle e) {
    py::object stages = own_attr(e, "estimators_");
    if (!stages || !is_ndarray(stages) || shape_of(stages).size() != 2) return std::nullopt;
    return loss_columns(e, shape_of(stages)[1]);
}

std::optional<std::int64_t> histogram_columns(py::handle e) {
    return loss_columns(e, own_int(e, "n_trees_per_iteration_"));
}

// a pipeline: its final step's
std::optional<std::int64_t> pipeline_columns(py::handle e) {
    py::object steps = own_attr(e, "steps");
    if (!steps || !is_list_or_tuple(steps) || py::len(steps) == 0) return std::nullopt;
    py::object last = steps[py::int_(py::len(steps) - 1)];
    if (!is_tuple_of(last, 2)) return std::nullopt;
    return probability_columns(last[py::int_(1)]);
}

struct ProbabilityKind {
    const char* module;
    const char* name;
    Columns columns;
};

const ProbabilityKind PROBABILITIES[] = {
    {"sklearn.linear_model", "LogisticRegression", per_class},
    {"sklearn.linear_model", "SGDClassifier", per_class},
    {"sklearn.discriminant_analysis", "LinearDiscriminantAnalysis", per_class},
    {"sklearn.naive_bayes", "GaussianNB", per_class},
    {"sklearn.naive_bayes", "BernoulliNB", per_class},
    {"sklearn.naive_bayes", "MultinomialNB", per_class},
    {"sklearn.naive_bayes", "ComplementNB", per_class},
    {"sklearn.naive_bayes", "CategoricalNB", per_class},
    {"sklearn.svm", "SVC", per_class},
    {"sklearn.svm", "NuSVC", per_class},
    {"sklearn.neural_network", "MLPClassifier", per_class},
    {"sklearn.neighbors", "KNeighborsClassifier", per_class},
    {"sklearn.calibration", "CalibratedClassifierCV", per_class},
    {"sklearn.ensemble", "RandomForestClassifier", per_class},
    {"sklearn.ensemble", "ExtraTreesClassifier", per_class},
    {"sklearn.ensemble", "BaggingClassifier", per_class},
    {"sklearn.ensemble", "AdaBoostClassifier", adaboost_columns},
    {"sklearn.ensemble", "GradientBoostingClassifier", boosting_columns},
    {"sklearn.ensemble", "HistGradientBoostingClassifier", histogram_columns},
    {"sklearn.tree", "DecisionTreeClassifier", tree_columns},
    {"sklearn.tree", "ExtraTreeClassifier", tree_columns},
    {"sklearn.dummy", "DummyClassifier", dummy_columns},
    {"sklearn.pipeline", "Pipeline", pipeline_columns},
};

// The columns of a classifier's probabilities, or nothing when they cannot be shown (a kind
// without probabilities, or of several outputs).
std::optional<std::int64_t> probability_columns(py::handle e) {
    for (const ProbabilityKind& kind : PROBABILITIES)
        if (is_type(e, attr_cached(kind.module, kind.name))) return kind.columns(e);
    return std::nullopt;
}

// With several classes, the first raw predictions are the init estimator's probabilities (or
// zeros), to which the compiled prediction adds a column per tree of a stage, unchecked.
void stage_init(py::handle obj, std::int64_t per_stage, const std::string& who) {
    py::object init = own_attr(obj, "init_");
    if (!init || per_stage == 1 || text_is(init, "zero")) return;
    expect(probability_columns(init) == per_stage, who, "init_",
           "its probabilities do not have the " + num(per_stage) + " columns of each stage");
}

void boosting_after(Ctx& c, py::handle obj) {
    const std::string& who = name_of(obj);
    fitted_forms(c, obj);
    classes_agree(obj, who);
    py::object stages = own_attr(obj, "estimators_");
    if (!stages) return;
    const std::int64_t width = required_width(obj, who);
    const std::int64_t per_stage = shape_of_array(stages, 2, who, "estimators_")[1];
    expect(per_stage >= 1 && own_int(obj, "n_trees_per_iteration_") == per_stage, who, "n_trees_per_iteration_",
           "it is not the " + num(per_stage) + " trees of each stage");
    stage_trees(c, stages, width, who);
    stage_loss(obj, per_stage, who);
    stage_init(obj, per_stage, who);
}

// --- histogram gradient boosting ----------------------------------------------------------------------

// A predictor's bitsets of categories, raw and binned: rows of 8 words of the library's
// X_BITSET_INNER_DTYPE (a bit for each of the values 0-255 of a category), as many as its
// categorical splits may name. Returns the rows that both have.
std::int64_t bitset_rows(py::handle predictor, const std::string& who) {
    std::int64_t rows = std::numeric_limits<std::int64_t>::max();
    for (const char* field : {"raw_left_cat_bitsets", "binned_left_cat_bitsets"}) {
        py::object bitsets = own_attr(predictor, field);
        if (!bitsets) bitsets = py::none();
        std::vector<std::int64_t> shape = shape_of_array(bitsets, 2, who, field);
        expect(shape[1] == 8 && laid_out_as(bitsets, hist_common("X_BITSET_INNER_DTYPE")), who, field,
               "its rows are not bitsets of 8 words");
        rows = std::min(rows, shape[0]);
    }
    return rows;
}

struct PredictorFields {
    Ints is_leaf, left, right, feature, categorical, bitset;
    core::PredictorNodes nodes() const {
        return {is_leaf.view(), left.view(), right.view(), feature.view(), categorical.view(), bitset.view()};
    }
};

PredictorFields predictor_fields(py::handle nodes, const std::string& who, const char* field) {
    auto f = [&](const char* name) { return field_ints(nodes, name, who, field); };
    return {f("is_leaf"), f("left"), f("right"), f("feature_idx"), f("is_categorical"), f("bitset_idx")};
}

// The nodes, which the compiled prediction reads through a view of the library's
// PREDICTOR_RECORD_DTYPE (the predictor's __setstate__ casts those of other layouts to it).
py::object predictor_nodes(py::handle predictor, const std::string& who) {
    py::object nodes = own_attr(predictor, "nodes");
    if (!nodes) nodes = py::none();
    shape_of_array(nodes, 1, who, "nodes");
    expect(laid_out_as(nodes, hist_common("PREDICTOR_RECORD_DTYPE")), who, "nodes",
           "its elements are not laid out as the library's PREDICTOR_RECORD_DTYPE");
    return nodes;
}

// A predictor on its own: its splits lead to later nodes and to bitsets it holds.
void predictor_after(Ctx& c, py::handle obj) {
    const std::string& who = name_of(obj);
    py::object nodes = predictor_nodes(obj, who);
    const std::int64_t rows = bitset_rows(obj, who);
    if (c.seen(nodes, walk::PREDICTOR_BITSETS, rows)) return;
    expect_empty(core::check_predictor_nodes(predictor_fields(nodes, who, "nodes").nodes(),
                                             std::numeric_limits<std::int64_t>::max(), rows),
                 who, "nodes");
}

// A fitted bin mapper: its compiled binning takes a list of thresholds (an array of numbers)
// and a categorical flag (a byte, as fitting writes them) for each feature of the input,
// which it checks against n_bins_non_missing_ only.
void bin_mapper_after(Ctx&, py::handle obj) {
    py::object bins = own_attr(obj, "n_bins_non_missing_");
    if (!bins) return;
    const std::string& who = name_of(obj);
    workers_bounded(obj, "n_threads", who);
    const std::int64_t n = shape_of_array(bins, 1, who, "n_bins_non_missing_")[0];
    py::object thresholds = own_attr(obj, "bin_thresholds_"), categorical = own_attr(obj, "is_categorical_");
    expect(thresholds && PyList_Check(thresholds.ptr()) && static_cast<std::int64_t>(py::len(thresholds)) == n, who,
           "bin_thresholds_", "it does not hold thresholds for each of the " + num(n) + " features");
    Sizes any;
    std::int64_t i = 0;
    for (py::handle each : thresholds) has_form(each, "num(*)", any, who, "bin_thresholds_", "item " + num(i++) + ": ");
    expect(categorical && shape_of_array(categorical, 1, who, "is_categorical_")[0] == n &&
               laid_out_as(categorical, attr_cached("numpy", "uint8")),
           who, "is_categorical_", "it does not flag each of the " + num(n) + " features by a byte");
}

// A step (name, transformer, columns) of the preprocessor that the estimator makes: a
// transformer of the given class on the columns that a mask of the estimator's features selects.
Ints step_mask(py::handle step, const char* name, py::handle cls, std::int64_t width, const std::string& who) {
    bool ok = is_tuple_of(step, 3) && text_is(step[py::int_(0)], name) && is_type(step[py::int_(1)], cls);
    py::object columns = ok ? py::object(step[py::int_(2)]) : py::none();
    ok = ok && is_ndarray(columns) && text_attr(columns.attr(interned("dtype")), "kind") == "b" &&
         shape_of(columns) == std::vector<std::int64_t>{width};
    expect(ok, who, "_preprocessor", std::string("its step '") + name + "' is not the one the estimator makes");
    return ints_of(columns, who, "_preprocessor");
}

// Whether a function transformer passes its input through check_array, which keeps its columns.
bool checks_array(py::handle transformer) {
    py::object func = own_attr(transformer, "func"), kw = own_attr(transformer, "kw_args");
    return func && is_instance(func, attr_cached("functools", "partial")) &&
           py::object(func.attr(interned("func"))).is(attr_cached("sklearn.utils.validation", "check_array")) &&
           py::len(func.attr(interned("args"))) == 0 && (!kw || kw.is_none() || (PyDict_Check(kw.ptr()) && py::len(kw) == 0));
}

// The columns that the preprocessor selects by name for a step, from a frame.
std::int64_t named_columns(py::handle indices, const char* name) {
    py::object columns = PyDict_Check(indices.ptr()) ? py::reinterpret_borrow<py::dict>(indices).attr(interned("get"))(name)
                                                     : py::object(py::none());
    return PyList_Check(columns.ptr()) ? static_cast<std::int64_t>(py::len(columns)) : -1;
}

// The estimator trusts its preprocessor to check the input, and its predictors read what the
// preprocessor makes at their features: it must make as many columns as the estimator has
// features. The one the estimator makes encodes the categorical features with an ordinal
// encoder and passes the others through check_array, each keeping its columns, and drops the
// rest.
void preprocessor_fits(py::handle obj, std::int64_t width, const std::string& who) {
    py::object pre = own_attr(obj, "_preprocessor");
    if (!pre || pre.is_none()) return;
    auto sk = [](const char* module, const char* name) { return attr_cached(module, name); };
    py::object steps =
        is_type(pre, sk("sklearn.compose", "ColumnTransformer")) ? own_attr(pre, "transformers_") : py::object();
    const std::size_t n = steps && PyList_Check(steps.ptr()) ? py::len(steps) : 0;
    expect(n == 2 || n == 3, who, "_preprocessor", "it is not the column transformer the estimator makes");
    py::list s = py::reinterpret_borrow<py::list>(steps);
    Ints encoded = step_mask(s[0], "encoder", sk("sklearn.preprocessing", "OrdinalEncoder"), width, who);
    Ints passed = step_mask(s[1], "numerical", sk("sklearn.preprocessing", "FunctionTransformer"), width, who);
    expect(checks_array(s[1][py::int_(1)]), who, "_preprocessor",
           "its step 'numerical' does not pass through check_array");
    expect(n == 2 || (is_tuple_of(s[2], 3) && text_is(s[2][py::int_(1)], "drop")), who, "_preprocessor",
           "it keeps columns beyond its two steps");
    std::int64_t categorical = 0;
    for (std::ptrdiff_t i = 0; i < width; ++i) {
        expect((encoded.view()[i] != 0) != (passed.view()[i] != 0), who, "_preprocessor",
               "its steps do not take each feature once");
        categorical += encoded.view()[i] != 0;
    }
    py::object indices = own_attr(pre, "_transformer_to_input_indices");
    expect(!indices || (named_columns(indices, "encoder") == categorical &&
                        named_columns(indices, "numerical") == width - categorical),
           who, "_preprocessor", "the columns it selects by name are not those of its steps");
}

// What the predictors of an estimator read: the features of its inputs, their bitsets, and the
// known categories of the features that its bin mapper flags as categorical (looked up by the
// feature's rank among those, unchecked).
struct PredictorInputs {
    std::int64_t width;
    py::object flags;  // the bin mapper's is_categorical_
    Ints categorical;
};

void predictor_reads(Ctx& c, py::handle predictor, const PredictorInputs& in, const std::string& who) {
    expect(is_type(predictor, attr_cached("sklearn.ensemble._hist_gradient_boosting.predictor", "TreePredictor")), who,
           "_predictors", "it holds something other than tree predictors");
    py::object nodes = predictor_nodes(predictor, who);
    const std::int64_t rows = bitset_rows(predictor, who);
    if (seen_all(c, nodes, {{walk::PREDICTOR_FEATURES, in.width}, {walk::PREDICTOR_BITSETS, rows},
                            {walk::PREDICTOR_CATEGORIES, address_of(c, in.flags)}}))
        return;
    PredictorFields fields = predictor_fields(nodes, who, "_predictors");
    expect_empty(core::check_predictor_nodes(fields.nodes(), in.width, rows), who, "_predictors");
    expect_empty(core::check_categorical_splits(fields.nodes(), in.categorical.view()), who, "_predictors");
}

PredictorInputs predictor_inputs(py::handle obj, const std::string& who) {
    py::object mapper = own_attr(obj, "_bin_mapper");
    py::handle mapper_class = attr_cached("sklearn.ensemble._hist_gradient_boosting.binning", "_BinMapper");
    py::object flags = mapper && is_type(mapper, mapper_class) ? own_attr(mapper, "is_categorical_") : py::object();
    expect(flags && is_ndarray(flags), who, "_bin_mapper", "it is not a fitted bin mapper");
    return {required_width(obj, who), flags, ints_of(flags, who, "_bin_mapper")};
}

// A fitted estimator predicts through its preprocessor (or checks its input itself) with each
// predictor of each iteration adding to a column of its own.
void histogram_boosting_after(Ctx& c, py::handle obj) {
    fitted_forms(c, obj);
    py::object predictors = own_attr(obj, "_predictors");
    if (!predictors) return;
    const std::string& who = name_of(obj);
    expect(!own_attr(obj, "_in_fit"), who, "_in_fit",
           "a stored estimator is not being fitted (it would predict on its input as binned)");
    PredictorInputs in = predictor_inputs(obj, who);
    preprocessor_fits(obj, in.width, who);
    auto per_iteration = own_int(obj, "n_trees_per_iteration_");
    expect(per_iteration && *per_iteration >= 1, who, "n_trees_per_iteration_", "it is not a positive count");
    expect(PyList_Check(predictors.ptr()), who, "_predictors", "it is not a list");
    if (seen_all(c, predictors, {{walk::PREDICTORS_SHAPE, *per_iteration}, {walk::PREDICTORS_FEATURES, in.width},
                                 {walk::PREDICTORS_CATEGORIES, address_of(c, in.flags)}}))
        return;
    for (py::handle iteration : predictors) {
        expect(PyList_Check(iteration.ptr()) && static_cast<std::int64_t>(py::len(iteration)) == *per_iteration, who,
               "_predictors", "an iteration does not hold " + num(*per_iteration) + " predictors");
        for (py::handle p : iteration) predictor_reads(c, p, in, who);
    }
}

// --- AdaBoost and bagging ---------------------------------------------------------------------------

// They hand their input to their estimators' own methods, which check it; they allocate a
// column per counted class, AdaBoost weighs each estimator's votes by a weight of its own,
// bagging gives each estimator some of the input's features and predicts through n_jobs
// worker processes (fitted forms: list_sklearn_forms.cpp).
void ensemble_after(Ctx& c, py::handle obj) {
    fitted_forms(c, obj);
    classes_agree(obj, name_of(obj));
    estimator_after(c, obj);
}

// Bagging draws each estimator's rows (with replacement when it bootstraps, else at most all
// of them) from the seeds it kept of its last fit.
void bagging_after(Ctx& c, py::handle obj) {
    ensemble_after(c, obj);
    py::object seeds = own_attr(obj, "_seeds");
    if (!seeds || !own_attr(obj, "_n_samples")) return;
    const std::string& who = name_of(obj);
    const std::int64_t rows = fitted_rows(obj, who);
    const std::int64_t drawn = drawn_rows(obj, "_max_samples", rows, 0, who);
    py::object bootstrap = own_attr(obj, "bootstrap");
    const bool replaced = bootstrap && truthy(bootstrap);
    expect(replaced || drawn <= rows, who, "_max_samples",
           [&] { return "it draws more than the " + num(rows) + " rows fitted without replacement"; });
    // 64-bit row indices; without replacement, a permutation of all the fitted rows when it
    // draws between 1% and 99% of them (the indices are a view of it), and while it draws, at
    // most as many again (a set of the rows drawn, a table of their weights)
    const std::int64_t each = replaced ? drawn : rows;
    draws_charged(c, shape_of_array(seeds, 1, who, "_seeds")[0], each, each, who, "_max_samples");
}

void for_each_estimator(py::handle held, const std::function<void(std::size_t, py::handle)>& f) {
    py::object flat = py::reinterpret_borrow<py::object>(held);
    if (is_ndarray(held)) flat = held.attr(interned("ravel"))().attr(interned("tolist"))();
    if (!PyList_Check(flat.ptr()) && !PyTuple_Check(flat.ptr())) return;
    std::size_t i = 0;
    for (py::handle e : flat) f(i++, e);
}

}  // namespace

void estimator_after(Ctx&, py::handle obj) {
    auto n_features = own_int(obj, "n_features_in_");
    if (!n_features) return;
    const std::string& who = name_of(obj);
    py::dict d = obj.attr(interned("__dict__"));
    if (d.contains("tree_") && is_instance(d["tree_"], tree_class())) {
        py::object tree = d["tree_"];
        expect(py::int_(tree.attr(interned("node_count"))).cast<std::int64_t>() >= 1, who, "tree_", "it has no nodes");
        expect(tree_width(tree) <= *n_features, who, "tree_",
               "it reads more features than the estimator's " + num(*n_features));
    }
    if (d.contains("estimators_")) {
        py::object features = d.contains("estimators_features_") ? py::object(d["estimators_features_"]) : py::none();
        for_each_estimator(d["estimators_"], [&](std::size_t i, py::handle e) {
            auto inner = own_int(e, "n_features_in_");
            if (!inner) return;
            std::int64_t given = *n_features;
            if (!features.is_none()) {
                bool ok = PySequence_Check(features.ptr()) && i < py::len(features);
                py::object f = ok ? py::object(features[py::int_(i)]) : py::object(py::none());
                expect(ok && (is_ndarray(f) || PyList_Check(f.ptr())), who, "estimators_features_",
                       "it does not hold the features of estimator " + num(static_cast<std::int64_t>(i)));
                given = static_cast<std::int64_t>(py::len(f));
            }
            expect(*inner <= given, who, "estimators_",
                   "estimator " + num(static_cast<std::int64_t>(i)) + " reads " + num(*inner) + " features of " +
                       num(given));
        });
    }
}

namespace {

constexpr const char* CY_LOSS = "holds at most one number; the estimator hands it arrays of the shapes it makes";
constexpr const char* LOSS =
    "a compiled loss, its link and numbers: fitting, the compiled loss's only use, makes a new loss; predictions go "
    "through the link, in NumPy and SciPy's ufuncs";
constexpr const char* NOTHING = "holds nothing of its own";

const Listed sklearn[] = {
    {.names = "sklearn.tree._tree:Tree", .roles = CALLED | STATE | NEEDS_STATE, .args = tree_arguments,
     .state = tree_state},
    {.names = "sklearn.neighbors._ball_tree:BallTree", .roles = PASSED, .state = binary_tree_state},
    {.names = "sklearn.neighbors._kd_tree:KDTree", .roles = PASSED, .state = binary_tree_state},
    {.names = "sklearn.neighbors._ball_tree:newObj", .roles = CALLED | STATE | NEEDS_STATE, .args = new_obj_arguments},
    {.names = "sklearn.neighbors._kd_tree:newObj", .roles = CALLED | STATE | NEEDS_STATE, .args = new_obj_arguments},
    {.names = "sklearn.metrics._dist_metrics:newObj", .roles = CALLED | STATE | NEEDS_STATE, .args = new_obj_arguments},
    {.names = "sklearn.metrics._dist_metrics:EuclideanDistance64", .roles = PASSED, .state = metric_state},
    {.names = "sklearn.metrics._dist_metrics:SEuclideanDistance64", .roles = PASSED, .state = metric_state},
    {.names = "sklearn.metrics._dist_metrics:ManhattanDistance64", .roles = PASSED, .state = metric_state},
    {.names = "sklearn.metrics._dist_metrics:ChebyshevDistance64", .roles = PASSED, .state = metric_state},
    {.names = "sklearn.metrics._dist_metrics:MinkowskiDistance64", .roles = PASSED, .state = metric_state},
    {.names = "sklearn.metrics._dist_metrics:MahalanobisDistance64", .roles = PASSED, .state = metric_state},
    {.names = "sklearn.metrics._dist_metrics:HaversineDistance64", .roles = PASSED, .state = metric_state},
    {.names = "sklearn.metrics._dist_metrics:HammingDistance64", .roles = PASSED, .state = metric_state},
    {.names = "sklearn.metrics._dist_metrics:CanberraDistance64", .roles = PASSED, .state = metric_state},
    {.names = "sklearn.metrics._dist_metrics:BrayCurtisDistance64", .roles = PASSED, .state = metric_state},
    {.names = "sklearn.metrics._dist_metrics:JaccardDistance64", .roles = PASSED, .state = metric_state},
    {.names = "sklearn.metrics._dist_metrics:DiceDistance64", .roles = PASSED, .state = metric_state},
    {.names = "sklearn.metrics._dist_metrics:RogersTanimotoDistance64", .roles = PASSED, .state = metric_state},
    {.names = "sklearn.metrics._dist_metrics:RussellRaoDistance64", .roles = PASSED, .state = metric_state},
    {.names = "sklearn.metrics._dist_metrics:SokalMichenerDistance64", .roles = PASSED, .state = metric_state},
    {.names = "sklearn.metrics._dist_metrics:SokalSneathDistance64", .roles = PASSED, .state = metric_state},
    // keeps the distance function the user gave it, by design, and calls it on two points: one
    // of SciPy's distances or the user's own (metric_state)
    {.names = "sklearn.metrics._dist_metrics:PyFuncDistance64", .roles = PASSED, .state = metric_state},
    {.names = "sklearn._loss._loss:CyHalfBinomialLoss", .roles = CALLED | PASSED, .reason = CY_LOSS},
    {.names = "sklearn._loss._loss:CyHalfMultinomialLoss", .roles = CALLED | PASSED, .reason = CY_LOSS},
    {.names = "sklearn._loss._loss:CyHalfSquaredError", .roles = CALLED | PASSED, .reason = CY_LOSS},
    {.names = "sklearn._loss._loss:CyExponentialLoss", .roles = CALLED | PASSED, .reason = CY_LOSS},
    {.names = "sklearn._loss._loss:__pyx_unpickle_CyHalfMultinomialLoss", .roles = CALLED, .args = pyx_arguments},
    {.names = "sklearn._loss._loss:__pyx_unpickle_CyHalfBinomialLoss", .roles = CALLED, .args = pyx_arguments},
    {.names = "sklearn._loss._loss:__pyx_unpickle_CyExponentialLoss", .roles = CALLED, .args = pyx_arguments},
    {.names = "sklearn._loss.link:Interval", .roles = MADE, .reason = "two numbers and two flags"},
    {.names = "sklearn._loss.link:LogitLink", .roles = MADE, .reason = NOTHING},
    {.names = "sklearn._loss.link:HalfLogitLink", .roles = MADE, .reason = NOTHING},
    {.names = "sklearn._loss.link:MultinomialLogit", .roles = MADE, .reason = NOTHING},
    {.names = "sklearn._loss.link:IdentityLink", .roles = MADE, .reason = NOTHING},
    {.names = "sklearn._loss.loss:HalfBinomialLoss", .roles = MADE, .reason = LOSS},
    {.names = "sklearn._loss.loss:HalfMultinomialLoss", .roles = MADE, .reason = LOSS},
    {.names = "sklearn._loss.loss:ExponentialLoss", .roles = MADE, .reason = LOSS},
    {.names = "sklearn.linear_model._sgd_fast:Hinge", .roles = CALLED, .reason = CY_LOSS},
    {.names = "sklearn.utils.validation:check_array", .roles = VALUE,
     .reason = "a function kept as a value; called only when the estimator transforms data"},
    {.names = "sklearn.tree._classes:DecisionTreeClassifier", .roles = MADE, .after = tree_estimator_after},
    {.names = "sklearn.tree._classes:DecisionTreeRegressor", .roles = MADE, .after = tree_estimator_after},
    {.names = "sklearn.tree._classes:ExtraTreeClassifier", .roles = MADE, .after = tree_estimator_after},
    {.names = "sklearn.tree._classes:ExtraTreeRegressor", .roles = MADE, .after = tree_estimator_after},
    {.names = "sklearn.ensemble._forest:RandomForestClassifier", .roles = MADE, .after = forest_after},
    {.names = "sklearn.ensemble._forest:ExtraTreesClassifier", .roles = MADE, .after = forest_after},
    {.names = "sklearn.ensemble._gb:GradientBoostingClassifier", .roles = MADE, .after = boosting_after},
    {.names = "sklearn.ensemble._hist_gradient_boosting.gradient_boosting:HistGradientBoostingClassifier",
     .roles = MADE, .after = histogram_boosting_after},
    {.names = "sklearn.ensemble._hist_gradient_boosting.predictor:TreePredictor", .roles = MADE,
     .after = predictor_after},
    {.names = "sklearn.ensemble._hist_gradient_boosting.binning:_BinMapper", .roles = MADE, .after = bin_mapper_after},
    {.names = "sklearn.ensemble._weight_boosting:AdaBoostClassifier", .roles = MADE, .after = ensemble_after},
    {.names = "sklearn.ensemble._bagging:BaggingClassifier", .roles = MADE, .after = bagging_after},
    {.names = "sklearn.neighbors._classification:KNeighborsClassifier", .roles = MADE, .after = neighbours_after},
    {.names = "sklearn.neighbors._unsupervised:NearestNeighbors", .roles = MADE, .after = neighbours_after},
};

}  // namespace

std::span<const Listed> sklearn_tree_list() { return sklearn; }

}  // namespace qv::stored
