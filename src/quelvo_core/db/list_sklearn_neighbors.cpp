// scikit-learn's neighbour estimators, the ball and KD trees they search and the distances those
// trees measure with: the checks of the rows in list_sklearn.cpp.
#include "quelvo_core/db/list_sklearn.h"
#include "quelvo_core/db/loaded_state.h"

namespace qv::stored {

namespace {

py::handle metrics(const char* name) { return attr_cached("sklearn.metrics._dist_metrics", name); }

bool named(py::handle obj, const char* prefix) {
    return text_attr(py::type::handle_of(obj), "__name__").rfind(prefix, 0) == 0;
}

// The distance a ball or KD tree measures with: the sizes of its weights and matrix are
// those of the tree's points (the tree hands the metric its points' dimensions).
void metric_fits(py::handle metric, std::int64_t dims, const std::string& who) {
    const std::string name = text_attr(py::type::handle_of(metric), "__name__");
    py::tuple s = metric.attr("__getstate__")();
    std::vector<std::int64_t> vec = shape_of(s[1]), mat = shape_of(s[2]);
    if (named(metric, "SEuclidean"))
        expect(vec == std::vector<std::int64_t>{dims}, who, "dist_metric", name + " has weights for other dimensions");
    if (named(metric, "Minkowski"))
        expect(vec.size() == 1 && (vec[0] == 0 || vec[0] == dims), who, "dist_metric",
               name + " has weights for other dimensions");
    if (named(metric, "Mahalanobis"))
        expect(mat == std::vector<std::int64_t>{dims, dims}, who, "dist_metric",
               name + " has a matrix of another size");
    if (named(metric, "Haversine")) expect(dims == 2, who, "dist_metric", name + " measures points of 2 dimensions");
}

// The keywords a distance is given, as arrays (scikit-learn and SciPy convert lists).
py::object as_array(py::handle value) {
    if (!is_list_or_tuple(value)) return py::reinterpret_borrow<py::object>(value);
    PyObject* made = PyObject_CallOneArg(attr_cached("numpy", "asarray").ptr(), value.ptr());
    if (!made) {
        PyErr_Clear();
        return py::reinterpret_borrow<py::object>(value);
    }
    return py::reinterpret_steal<py::object>(made);
}

// A keyword that distances take, and the forms of its value (list_sklearn_forms.cpp).
struct DistanceKeyword {
    const char* name;
    const char* forms;
};

// The dict of keywords `params` that a distance is passed (the field `field` of `who`): each
// one of `known`, of its forms, F being the width of the points where it is known; lists taken
// as the arrays made of them where `lists_converted`. Any other keyword is refused, saying
// `unknown` of it.
template <std::size_t N>
void distance_keywords(py::handle params, const DistanceKeyword (&known)[N], std::optional<std::int64_t> width,
                       bool lists_converted, const std::string& who, const char* field, const char* unknown) {
    for (auto entry : py::reinterpret_borrow<py::dict>(params)) {
        const char* forms = nullptr;
        for (const DistanceKeyword& k : known)
            if (text_is(entry.first, k.name)) forms = k.forms;
        expect(forms != nullptr, who, field,
               [&] { return "it passes the distance " + qv::repr(entry.first) + ", " + unknown; });
        Sizes sizes;
        if (width) sizes.set('F', *width, false);
        has_form(lists_converted ? as_array(entry.second) : py::reinterpret_borrow<py::object>(entry.second), forms,
                 sizes, who, field, qv::repr(entry.first) + ": ");
    }
}

}  // namespace

// A distance metric's state: (p, weights, matrix), and for a distance given as a function
// (function, keywords) besides, which its __setstate__ reads unchecked. What reads the weights
// and the matrix checks their sizes against its points (ball and KD trees: metric_fits), but
// a matrix is read as square. A distance given as a function is called on two points with its
// keywords: one of SciPy's distances (with only the keywords they take: a number, weights or
// a matrix) or the user's own.
void metric_state(Ctx&, py::handle obj, py::handle state) {
    const std::string& who = name_of(obj);
    static const char* const items[] = {"p", "vec", "mat", "func", "kwargs"};
    const bool function = named(obj, "PyFunc");
    py::tuple s = tuple_state(state, items, function ? 5 : 3, who);
    shape_of_array(s[1], 1, who, "vec");
    std::vector<std::int64_t> mat = shape_of_array(s[2], 2, who, "mat");
    if (named(obj, "Mahalanobis")) expect(mat[0] == mat[1], who, "mat", "it is not square");
    if (!function) return;
    const Called kind = called_at_use(s[3], DISTANCE, who, "func");
    if (kind == Called::Own || kind == Called::Trusted || s[4].is_none()) return;
    expect(PyDict_Check(s[4].ptr()), who, "kwargs", "it is not a dict of keywords");
    static const DistanceKeyword known[] = {{"p", "real | none"},
                                            {"w", "num(*) | none"},
                                            {"V", "num(*) | num(*, *) | none"},
                                            {"VI", "num(*, *) | none"},
                                            {"base", "real | none"}};
    distance_keywords(s[4], known, std::nullopt, false, who, "kwargs", "which SciPy's distances do not take");
}

// A ball or KD tree's state: (data, idx_array, node_data, node_bounds, leaf_size, n_levels,
// n_nodes, n_trims, n_leaves, n_splits, n_calls, dist_metric, sample_weight), all of which its
// __setstate__ reads unchecked. Its searches follow the nodes' ranges of index positions and
// read the points those give, unchecked.
void binary_tree_state(Ctx& c, py::handle obj, py::handle state) {
    const std::string& who = name_of(obj);
    static const char* const items[] = {"data",    "idx_array", "node_data", "node_bounds", "leaf_size",
                                        "n_levels", "n_nodes",  "n_trims",   "n_leaves",    "n_splits",
                                        "n_calls",  "dist_metric", "sample_weight"};
    py::tuple s = tuple_state(state, items, 13, who);
    expect(s.size() == 13, who, "state", "it has " + std::to_string(s.size()) + " items, not 13");
    const std::vector<std::int64_t> data = shape_of_array(s[0], 2, who, "data");
    const std::int64_t n_points = data[0], dims = data[1];
    expect(n_points >= 1 && dims >= 1, who, "data", "it is empty");
    Ints index = ints_of(s[1], who, "idx_array");
    expect(index.size() == n_points, who, "idx_array",
           "it has " + std::to_string(index.size()) + " entries for " + std::to_string(n_points) + " points");
    if (!c.seen(s[1], walk::PERMUTATION)) expect_empty(core::check_permutation(index.view()), who, "idx_array");
    py::handle node_data = s[2];
    const std::int64_t node_count = shape_of_array(node_data, 1, who, "node_data")[0];
    const std::int64_t n_nodes = int_of(s[6], who, "n_nodes"), n_levels = int_of(s[5], who, "n_levels");
    expect(n_levels >= 1 && n_levels < 62 && n_nodes == (std::int64_t{1} << n_levels) - 1, who, "n_nodes",
           std::to_string(n_nodes) + " nodes do not make " + std::to_string(n_levels) + " full levels");
    expect(node_count == n_nodes, who, "node_data", "it does not hold " + std::to_string(n_nodes) + " nodes");
    if (!c.seen(node_data, walk::BALL_NODES, n_points)) {
        Ints start = field_ints(node_data, "idx_start", who, "node_data"),
             end = field_ints(node_data, "idx_end", who, "node_data"),
             leaf = field_ints(node_data, "is_leaf", who, "node_data");
        expect_empty(core::check_binary_tree_nodes(start.view(), end.view(), leaf.view(), n_points), who, "node_data");
    }
    const std::int64_t bounds = is_instance(obj, attr_cached("sklearn.neighbors", "KDTree")) ? 2 : 1;
    std::vector<std::int64_t> expected{bounds, n_nodes, dims};
    expect(is_ndarray(s[3]) && shape_of(s[3]) == expected, who, "node_bounds",
           "its shape is not " + shape_text(expected));
    expect(int_of(s[4], who, "leaf_size") >= 1, who, "leaf_size", "it is below 1");
    expect(is_instance(s[11], metrics("DistanceMetric")), who, "dist_metric", "it is not a distance metric");
    metric_fits(s[11], dims, who);
    if (!s[12].is_none())
        expect(is_ndarray(s[12]) && shape_of(s[12]) == std::vector<std::int64_t>{n_points}, who, "sample_weight",
               "it does not hold one weight per point");
}

// newObj(cls): an empty neighbour tree or distance metric, given its state afterwards.
void new_obj_arguments(Ctx&, py::handle callee, const py::tuple& args) {
    bool ok = arity(args) == 1 && PyType_Check(args[0].ptr()) &&
              (PyObject_IsSubclass(args[0].ptr(), metrics("DistanceMetric").ptr()) == 1 ||
               args[0].ptr() == attr_cached("sklearn.neighbors", "BallTree").ptr() ||
               args[0].ptr() == attr_cached("sklearn.neighbors", "KDTree").ptr());
    expect_args(ok, callee, "a neighbour tree or distance metric class");
}

namespace {

// The points a neighbour estimator was fitted on, (rows, columns) as a dense array or a sparse
// matrix: the compiled distance reductions read each of them with as many columns as the
// query has, which the estimator checks against n_features_in_.
std::int64_t fitted_points(py::handle obj, const std::string& who) {
    py::object points = own_attr(obj, "_fit_X");
    if (!points) points = py::none();
    const bool sparse = truthy(attr_cached("scipy.sparse", "issparse")(points));
    std::vector<std::int64_t> shape = sparse ? shape_of(points) : shape_of_array(points, 2, who, "_fit_X");
    const std::int64_t width = required_width(obj, who);
    expect(shape.size() == 2 && shape[1] == width, who, "_fit_X",
           "its shape " + shape_text(shape) + " does not hold points of the " + std::to_string(width) + " features");
    expect(own_int(obj, "n_samples_fit_") == shape[0], who, "n_samples_fit_",
           "it is not the " + std::to_string(shape[0]) + " points of _fit_X");
    return shape[0];
}

// The tree that the fitting method searches: a ball tree, a KD tree, or none for brute force.
// A tree holds the `points` fitted, of the estimator's width: the indices of neighbours that
// its searches give are positions among them, which the graphs of neighbours take as columns
// of a matrix of that many, unchecked.
void search_tree(py::handle obj, py::handle method, std::int64_t points, const std::string& who) {
    py::handle searched = text_is(method, "ball_tree") ? attr_cached("sklearn.neighbors", "BallTree")
                          : text_is(method, "kd_tree") ? attr_cached("sklearn.neighbors", "KDTree")
                                                       : py::handle();
    expect(searched || text_is(method, "brute"), who, "_fit_method", "it is not one of brute, ball_tree and kd_tree");
    py::object tree = own_attr(obj, "_tree");
    bool ok = searched ? tree && py::type::handle_of(tree).is(searched) : !tree || tree.is_none();
    expect(ok, who, "_tree", "it is not what the fitting method searches");
    if (!searched) return;
    py::tuple arrays = tree.attr("get_arrays")();  // data, idx_array, node_data, node_bounds
    const std::vector<std::int64_t> data = shape_of(arrays[0]);
    const std::int64_t width = required_width(obj, who);
    expect(data == std::vector<std::int64_t>{points, width}, who, "_tree", [&] {
        return "it holds points of the shape " + shape_text(data) + ", not the " + std::to_string(points) +
               " points of " + std::to_string(width) + " features fitted";
    });
}

// A classifier's labels: with one output, the compiled class-mode reduction counts the label
// of each of n_neighbors neighbours in a row of one count per class, unchecked; with several,
// a column of labels per output, each picking among that output's classes.
void neighbour_labels(Ctx& c, py::handle obj, std::int64_t points, const std::string& who) {
    py::object two = own_attr(obj, "outputs_2d_"), classes = own_attr(obj, "classes_");
    if (!classes) return;
    expect(two && PyBool_Check(two.ptr()), who, "outputs_2d_", "it is not a truth value");
    py::object labels = own_attr(obj, "_y");
    if (!labels) labels = py::none();
    Sizes sizes;
    sizes.set('N', points, true);
    if (truthy(two)) {
        has_form(classes, "list(O)", sizes, who, "classes_");
        has_form(labels, "int(N, O)", sizes, who, "_y");
        return;
    }
    const std::int64_t n_classes = shape_of_array(classes, 1, who, "classes_")[0];
    expect(shape_of_array(labels, 1, who, "_y")[0] == points, who, "_y", "it does not hold one label per point");
    if (!c.seen(labels, walk::LABELS, n_classes))
        expect_empty(core::check_values_in(ints_of(labels, who, "_y").view(), 0, n_classes), who, "_y");
    auto k = own_int(obj, "n_neighbors");
    expect(k && *k >= 1 && *k <= points, who, "n_neighbors",
           "it is not a count of neighbours among the " + std::to_string(points) + " points");
}

// The distance a search measures with: a name that scikit-learn looks up, or a function it calls
// on two points; and the keywords it passes that distance. scikit-learn's compiled distances and
// SciPy's check the weights and matrices of the keywords they take against the points, but not
// all of them: the Euclidean search reads a stored 'Y_norm_squared' per point without checking
// its length, and SciPy reads a Mahalanobis matrix as F by F. So a stored estimator passes only
// the keywords that scikit-learn's and SciPy's distances take, of the sizes of its points
// (a function of this package or of a trusted module checks its own).
void neighbour_distance(py::handle obj, const char* metric_field, const char* params_field,
                        std::optional<std::int64_t> width, const std::string& who) {
    py::object metric = own_attr(obj, metric_field);
    const Called kind = metric ? called_at_use(metric, DISTANCE, who, metric_field) : Called::Text;
    py::object params = own_attr(obj, params_field);
    if (!params || params.is_none()) return;
    expect(PyDict_Check(params.ptr()), who, params_field, "it is not a dict of keywords");
    if (kind == Called::Own || kind == Called::Trusted) return;
    // V: the variances of the standardised distance, or the covariance of the Mahalanobis one
    static const DistanceKeyword known[] = {{"p", "real | none"},
                                            {"w", "num(F) | none"},
                                            {"V", "num(F) | num(F, F) | none"},
                                            {"VI", "num(F, F) | none"},
                                            {"base", "real | none"}};
    distance_keywords(params, known, width, true, who, params_field, "which no distance takes from a stored estimator");
}

}  // namespace

// A fitted neighbour estimator: its points, labels and search tree agree with each other and
// with the features it checks its queries against; what it calls on points and distances is
// a name, a distance of SciPy's or the user's own.
void neighbours_after(Ctx& c, py::handle obj) {
    const std::string& who = name_of(obj);
    Sizes sizes;
    fitted_forms(c, obj, sizes);
    if (py::object weights = own_attr(obj, "weights")) called_at_use(weights, ELEMENTWISE, who, "weights");
    auto width = sizes.get('F');
    neighbour_distance(obj, "metric", "metric_params", width, who);
    neighbour_distance(obj, "effective_metric_", "effective_metric_params_", width, who);
    py::object method = own_attr(obj, "_fit_method");
    if (!method) return;
    const std::int64_t points = fitted_points(obj, who);
    search_tree(obj, method, points, who);
    neighbour_labels(c, obj, points, who);
}

}  // namespace qv::stored
