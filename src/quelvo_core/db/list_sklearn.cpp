// scikit-learn's part of the list, first half: trees and their ensembles (gradient boosting
// included), neighbours with their trees and distances, and the losses that boosting holds.
// The linear models, support vector machines, naive Bayes, multi-layer perceptrons and the
// preprocessing that models carry are in list_sklearn_models.cpp.
#include "quelvo_core/db/loaded_state.h"
#include "quelvo_core/db/list_sklearn.h"
#include "quelvo_core/db/stored_list.h"

#include <functional>
#include <limits>

namespace qv::stored {

namespace {

// Tree(n_features, n_classes, n_outputs): n_classes has one positive count per output.
void tree_arguments(Ctx& c, py::handle callee, const py::tuple& args) {
    const std::string who = type_name(callee);
    expect_args(arity(args) == 3, callee, "(n_features, n_classes, n_outputs)");
    std::int64_t n_features = int_of(args[0], who, "n_features");
    std::int64_t n_outputs = int_of(args[2], who, "n_outputs");
    expect(n_features >= 1, who, "n_features", "it is " + std::to_string(n_features));
    Ints classes = ints_of(args[1], who, "n_classes");
    expect(n_outputs >= 1 && classes.array.size() == n_outputs, who, "n_outputs",
           "it is " + std::to_string(n_outputs) + " for " + std::to_string(classes.array.size()) + " class counts");
    std::int64_t widest = 1;
    core::View<std::int64_t> v = classes.view();
    for (std::ptrdiff_t i = 0; i < v.size; ++i) {
        expect(v[i] >= 1, who, "n_classes", "output " + std::to_string(i) + " has " + std::to_string(v[i]) + " classes");
        widest = std::max(widest, v[i]);
    }
    c.take(core::bounded_product({n_outputs, widest}, c.budget.left()).value_or(-1), who, "n_classes");
    c.take(n_features, who, "n_features");
}

// Tree state: {max_depth, node_count, nodes, values}
void tree_state(Ctx& c, py::handle obj, py::handle state) {
    const std::string who = name_of(obj);
    if (!PyDict_Check(state.ptr())) inconsistent(who, "state", "it is not a dict");
    py::dict d = py::reinterpret_borrow<py::dict>(state);
    for (const char* key : {"max_depth", "node_count", "nodes", "values"})
        expect(d.contains(key), who, key, "it is missing");
    py::object nodes = d["nodes"], values = d["values"];
    const std::int64_t count = shape_of_array(nodes, 1, who, "nodes")[0];
    expect(int_of(d["node_count"], who, "node_count") == count, who, "node_count",
           "it differs from the " + std::to_string(count) + " nodes");
    std::vector<std::int64_t> expected{count, py::int_(obj.attr("n_outputs")).cast<std::int64_t>(),
                                       py::int_(obj.attr("max_n_classes")).cast<std::int64_t>()};
    expect(is_ndarray(values) && shape_of(values) == expected, who, "values",
           "its shape is not " + shape_text(expected));
    const std::int64_t n_features = py::int_(obj.attr("n_features")).cast<std::int64_t>();
    const std::int64_t max_depth = int_of(d["max_depth"], who, "max_depth");
    if (c.seen(nodes, 1, n_features * 4096 + std::min<std::int64_t>(max_depth, 4095))) return;
    std::vector<Ints> copies;
    auto f = int_fields(c, nodes, {"left_child", "right_child", "feature"}, who, "nodes", copies);
    expect_empty(core::check_tree_nodes(f[0], f[1], f[2], n_features, max_depth), who, "nodes");
}

// The distance a ball or KD tree measures with: the sizes of its weights and matrix are
// those of the tree's points.
void metric_fits(py::handle metric, std::int64_t dims, const std::string& who) {
    const std::string name = text_attr(py::type::handle_of(metric), "__name__");
    py::tuple s = metric.attr("__getstate__")();
    std::vector<std::int64_t> vec = shape_of(s[1]), mat = shape_of(s[2]);
    auto starts = [&](const char* prefix) { return name.rfind(prefix, 0) == 0; };
    if (starts("SEuclidean") || starts("WMinkowski"))
        expect(vec == std::vector<std::int64_t>{dims}, who, "dist_metric", name + " has weights for other dimensions");
    if (starts("Minkowski"))
        expect(vec.size() == 1 && (vec[0] == 0 || vec[0] == dims), who, "dist_metric",
               name + " has weights for other dimensions");
    if (starts("Mahalanobis"))
        expect(mat == std::vector<std::int64_t>{dims, dims}, who, "dist_metric", name + " has a matrix of another size");
    if (starts("Haversine")) expect(dims == 2, who, "dist_metric", name + " measures points of 2 dimensions");
}

// A distance metric's state: (p, weights, matrix[, function, keywords])
void metric_state(Ctx&, py::handle obj, py::handle state) {
    const std::string who = name_of(obj);
    if (!PyTuple_Check(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) < 3)
        inconsistent(who, "state", "it is not a tuple of at least 3 items");
    py::tuple s = py::reinterpret_borrow<py::tuple>(state);
    shape_of_array(s[1], 1, who, "vec");
    std::vector<std::int64_t> mat = shape_of_array(s[2], 2, who, "mat");
    if (text_attr(py::type::handle_of(obj), "__name__").rfind("Mahalanobis", 0) == 0)
        expect(mat[0] == mat[1], who, "mat", "it is not square");
}

// A ball or KD tree's state: (data, idx_array, node_data, node_bounds, leaf_size, n_levels,
// n_nodes, n_trims, n_leaves, n_splits, n_calls, dist_metric[, sample_weight])
void binary_tree_state(Ctx& c, py::handle obj, py::handle state) {
    const std::string who = name_of(obj);
    if (!PyTuple_Check(state.ptr())) inconsistent(who, "state", "it is not a tuple");
    py::tuple s = py::reinterpret_borrow<py::tuple>(state);
    expect(s.size() == 12 || s.size() == 13, who, "state", "it has " + std::to_string(s.size()) + " items");
    const std::vector<std::int64_t> data = shape_of_array(s[0], 2, who, "data");
    const std::int64_t n_points = data[0], dims = data[1];
    expect(n_points >= 1 && dims >= 1, who, "data", "it is empty");
    Ints index = ints_of(s[1], who, "idx_array");
    expect(index.array.size() == n_points, who, "idx_array",
           "it has " + std::to_string(index.array.size()) + " entries for " + std::to_string(n_points) + " points");
    if (!c.seen(s[1], 2)) expect_empty(core::check_permutation(index.view()), who, "idx_array");
    py::handle node_data = s[2];
    const std::int64_t node_count = shape_of_array(node_data, 1, who, "node_data")[0];
    const std::int64_t n_nodes = int_of(s[6], who, "n_nodes"), n_levels = int_of(s[5], who, "n_levels");
    expect(n_levels >= 1 && n_levels < 62 && n_nodes == (std::int64_t{1} << n_levels) - 1, who, "n_nodes",
           std::to_string(n_nodes) + " nodes do not make " + std::to_string(n_levels) + " full levels");
    expect(node_count == n_nodes, who, "node_data", "it does not hold " + std::to_string(n_nodes) + " nodes");
    if (!c.seen(node_data, 3, n_points)) {
        std::vector<Ints> copies;
        auto f = int_fields(c, node_data, {"idx_start", "idx_end", "is_leaf"}, who, "node_data", copies);
        expect_empty(core::check_binary_tree_nodes(f[0], f[1], f[2], n_points), who, "node_data");
    }
    const std::int64_t bounds = is_instance(obj, attr_cached("sklearn.neighbors", "KDTree")) ? 2 : 1;
    std::vector<std::int64_t> expected{bounds, n_nodes, dims};
    expect(is_ndarray(s[3]) && shape_of(s[3]) == expected, who, "node_bounds",
           "its shape is not " + shape_text(expected));
    expect(int_of(s[4], who, "leaf_size") >= 1, who, "leaf_size", "it is below 1");
    expect(is_instance(s[11], attr_cached("sklearn.metrics._dist_metrics", "DistanceMetric")), who, "dist_metric",
           "it is not a distance metric");
    metric_fits(s[11], dims, who);
    if (s.size() == 13 && !s[12].is_none())
        expect(is_ndarray(s[12]) && shape_of(s[12]) == std::vector<std::int64_t>{n_points}, who, "sample_weight",
               "it does not hold one weight per point");
}

// newObj(cls): an empty neighbour tree or distance metric, given its state afterwards.
void new_obj_arguments(Ctx&, py::handle callee, const py::tuple& args) {
    bool ok = arity(args) == 1 && PyType_Check(args[0].ptr()) &&
              (PyObject_IsSubclass(args[0].ptr(), attr_cached("sklearn.metrics._dist_metrics", "DistanceMetric").ptr()) == 1 ||
               args[0].ptr() == attr_cached("sklearn.neighbors", "BallTree").ptr() ||
               args[0].ptr() == attr_cached("sklearn.neighbors", "KDTree").ptr());
    expect_args(ok, callee, "a neighbour tree or distance metric class");
}

// The structure of a gradient-boosting predictor's nodes (children after their parent,
// leaves marked) and, once the estimator is known, the features they test.
void predictor_nodes(Ctx& c, py::handle nodes, std::int64_t n_features, const std::string& who) {
    shape_of_array(nodes, 1, who, "nodes");
    if (c.seen(nodes, 4, n_features)) return;
    Ints leaf = field_ints(nodes, "is_leaf", who, "nodes");
    Ints left = field_ints(nodes, "left", who, "nodes", true), right = field_ints(nodes, "right", who, "nodes", true),
         feature = field_ints(nodes, "feature_idx", who, "nodes");
    // the library's leaves point nowhere: mark them as the checks expect
    py::array_t<std::int64_t> l = left.array, r = right.array;
    auto lm = l.mutable_unchecked<1>();
    auto rm = r.mutable_unchecked<1>();
    core::View<std::int64_t> is_leaf = leaf.view();
    for (py::ssize_t i = 0; i < l.shape(0); ++i)
        if (is_leaf[i]) lm(i) = rm(i) = -1;
    expect_empty(core::check_tree_nodes(left.view(), right.view(), feature.view(), n_features, l.shape(0)), who,
                 "nodes");
}

void predictor_after(Ctx& c, py::handle obj) {
    predictor_nodes(c, obj.attr("nodes"), std::numeric_limits<std::int64_t>::max() / 8, name_of(obj));
}

std::optional<std::int64_t> own_int(py::handle obj, const char* name) {
    py::object v = own_attr(obj, name);
    if (!v) return std::nullopt;
    return as_int(v);
}

void for_each_estimator(py::handle held, const std::function<void(std::size_t, py::handle)>& f) {
    py::object flat = py::reinterpret_borrow<py::object>(held);
    if (is_ndarray(held)) flat = held.attr("ravel")().attr("tolist")();
    if (!PyList_Check(flat.ptr()) && !PyTuple_Check(flat.ptr())) return;
    std::size_t i = 0;
    for (py::handle e : flat) f(i++, e);
}

}  // namespace

void estimator_after(Ctx& c, py::handle obj) {
    auto n_features = own_int(obj, "n_features_in_");
    if (!n_features) return;
    const std::string who = name_of(obj);
    py::dict d = obj.attr("__dict__");
    py::handle tree_type = attr_cached("sklearn.tree._tree", "Tree");
    if (d.contains("tree_") && is_instance(d["tree_"], tree_type)) {
        py::object tree = d["tree_"];
        expect(py::int_(tree.attr("node_count")).cast<std::int64_t>() >= 1, who, "tree_", "it has no nodes");
        expect(py::int_(tree.attr("n_features")).cast<std::int64_t>() <= *n_features, who, "tree_",
               "it reads more features than the estimator's " + std::to_string(*n_features));
    }
    if (d.contains("estimators_")) {
        py::object features = d.contains("estimators_features_") ? py::object(d["estimators_features_"]) : py::none();
        for_each_estimator(d["estimators_"], [&](std::size_t i, py::handle e) {
            auto inner = own_int(e, "n_features_in_");
            if (!inner) return;
            std::int64_t given = *n_features;
            if (!features.is_none()) {
                py::object f = py::reinterpret_borrow<py::object>(features)[py::int_(i)];
                given = static_cast<std::int64_t>(py::len(f));
            }
            expect(*inner <= given, who, "estimators_",
                   "estimator " + std::to_string(i) + " reads " + std::to_string(*inner) + " features of " +
                       std::to_string(given));
        });
    }
    if (d.contains("_predictors")) {
        for_each_estimator(d["_predictors"], [&](std::size_t, py::handle row) {
            for_each_estimator(row, [&](std::size_t, py::handle p) {
                if (py::hasattr(p, "nodes")) predictor_nodes(c, p.attr("nodes"), *n_features, who);
            });
        });
    }
}

namespace {

constexpr const char* LOSS = "holds at most one number; the estimator hands it arrays of the shapes it makes";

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
    {.names = "sklearn._loss._loss:CyHalfBinomialLoss", .roles = CALLED | PASSED, .reason = LOSS},
    {.names = "sklearn._loss._loss:CyHalfMultinomialLoss", .roles = CALLED | PASSED, .reason = LOSS},
    {.names = "sklearn._loss._loss:CyHalfSquaredError", .roles = CALLED | PASSED, .reason = LOSS},
    {.names = "sklearn._loss._loss:CyExponentialLoss", .roles = CALLED | PASSED, .reason = LOSS},
    {.names = "sklearn._loss._loss:__pyx_unpickle_CyHalfMultinomialLoss", .roles = CALLED, .args = pyx_arguments},
    {.names = "sklearn._loss._loss:__pyx_unpickle_CyHalfBinomialLoss", .roles = CALLED, .args = pyx_arguments},
    {.names = "sklearn._loss.link:Interval", .roles = MADE, .reason = "two numbers and two flags"},
    {.names = "sklearn._loss.link:LogitLink", .roles = MADE, .reason = "holds nothing of its own"},
    {.names = "sklearn._loss.link:MultinomialLogit", .roles = MADE, .reason = "holds nothing of its own"},
    {.names = "sklearn._loss.link:IdentityLink", .roles = MADE, .reason = "holds nothing of its own"},
    {.names = "sklearn._loss.loss:HalfBinomialLoss", .roles = MADE, .after = estimator_after},
    {.names = "sklearn._loss.loss:HalfMultinomialLoss", .roles = MADE, .after = estimator_after},
    {.names = "sklearn._loss.loss:ExponentialLoss", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.linear_model._sgd_fast:Hinge", .roles = CALLED, .reason = LOSS},
    {.names = "sklearn.utils.validation:check_array", .roles = VALUE,
     .reason = "a function kept as a value; called only when the estimator transforms data"},
    {.names = "sklearn.tree._classes:DecisionTreeClassifier", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.tree._classes:DecisionTreeRegressor", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.tree._classes:ExtraTreeClassifier", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.tree._classes:ExtraTreeRegressor", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.ensemble._forest:RandomForestClassifier", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.ensemble._forest:ExtraTreesClassifier", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.ensemble._gb:GradientBoostingClassifier", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.ensemble._hist_gradient_boosting.gradient_boosting:HistGradientBoostingClassifier",
     .roles = MADE, .after = estimator_after},
    {.names = "sklearn.ensemble._hist_gradient_boosting.predictor:TreePredictor", .roles = MADE,
     .after = predictor_after},
    {.names = "sklearn.ensemble._hist_gradient_boosting.binning:_BinMapper", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.ensemble._weight_boosting:AdaBoostClassifier", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.ensemble._bagging:BaggingClassifier", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.neighbors._classification:KNeighborsClassifier", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.neighbors._unsupervised:NearestNeighbors", .roles = MADE, .after = estimator_after},
};

}  // namespace

std::span<const Listed> sklearn_tree_list() { return sklearn; }

}  // namespace qv::stored
