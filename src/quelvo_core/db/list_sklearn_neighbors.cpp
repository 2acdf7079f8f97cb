// scikit-learn's neighbour estimators, the ball and KD trees they search and the distances those
// trees measure with: the checks of the rows in list_sklearn.cpp.
#include "quelvo_core/db/list_sklearn.h"
#include "quelvo_core/db/loaded_state.h"

#include <cmath>
#include <limits>

namespace qv::stored {

namespace {

py::handle metrics(const char* name) { return attr_cached("sklearn.metrics._dist_metrics", name); }

bool named(py::handle obj, const char* prefix) {
    return text_attr(py::type::handle_of(obj), "__name__").rfind(prefix, 0) == 0;
}

// --- the arrays that the compiled state reads ---------------------------------------------------

// NumPy's type `name` (float64, intp) as a dtype.
py::dtype numpy_type(const char* name) {
    return py::dtype::from_args(py::reinterpret_borrow<py::object>(attr_cached("numpy", name)));
}

// An array whose elements are of exactly the type `type` (the same fields in the same order,
// of the same types and byte order at the same offsets, and the same item size), or None where
// `none` allows it. The trees' and distances' compiled __setstate__ take these arrays as typed
// memoryviews, and the check of the buffer's format that makes one reads past the end of the
// struct it expects when the elements hold a field more after its fields, and crashes.
void of_type(py::handle array, py::handle type, const std::string& who, const char* field, bool none = false) {
    if (none && array.is_none()) return;
    expect(is_ndarray(array), who, field, "it is not an array");
    expect(laid_out_as(array, type), who, field, [&] {
        return "its elements are " + qv::str(array.attr(interned("dtype"))) + ", not the " + qv::str(type) +
               " that the library reads";
    });
}

core::FloatDomain domain_of(FloatRule rule) {
    switch (rule) {
        case FINITE: return {};
        case FINITE_OR_NAN: return {.nan = true};
        case NOT_NAN: return {.infinite = true};
        case WEIGHTS: return {.low = 0.0};
    }
    return {};
}

// A single number (a Python or NumPy number, or an array of no dimensions) as a double, a
// Python integer beyond doubles as the infinity of its sign; nothing for what is no number.
std::optional<double> number_of(py::handle v) {
    const bool integer = PyLong_Check(v.ptr());
    const double d = integer ? PyLong_AsDouble(v.ptr()) : PyFloat_AsDouble(v.ptr());
    if (d != -1.0 || !PyErr_Occurred()) return d;
    PyErr_Clear();
    if (!integer) return std::nullopt;
    const double infinity = std::numeric_limits<double>::infinity();
    return PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_GT) == 1 ? infinity : -infinity;
}

bool is_nan(py::handle v) {
    auto d = number_of(v);
    return d && std::isnan(*d);
}

// The problem with the values of a floating array in `domain`: float32 and float64 read where
// they are when they lie in order at aligned places, else converted to float64.
std::string floats_problem(const py::array& a, const core::FloatDomain& domain) {
    using api = py::detail::npy_api;
    constexpr int IN_PLACE = api::NPY_ARRAY_C_CONTIGUOUS_ | api::NPY_ARRAY_ALIGNED_;
    const bool in_place = (a.flags() & IN_PLACE) == IN_PLACE;
    if (in_place && py::array_t<float>::check_(a))
        return core::check_floats(core::View<float>{static_cast<const float*>(a.data()), a.size(), 1}, domain);
    if (in_place && py::array_t<double>::check_(a))
        return core::check_floats(core::View<double>{static_cast<const double*>(a.data()), a.size(), 1}, domain);
    PyObject* made = api::get().PyArray_FromAny_(a.ptr(), py::dtype::of<double>().release().ptr(), 0, 0,
                                                 IN_PLACE | api::NPY_ARRAY_FORCECAST_ | api::NPY_ARRAY_ENSUREARRAY_,
                                                 nullptr);
    if (!made) throw py::error_already_set();
    auto d = py::reinterpret_steal<py::array>(made);
    return core::check_floats(core::View<double>{static_cast<const double*>(d.data()), d.size(), 1}, domain);
}

}  // namespace

void floats_within(Ctx& c, py::handle value, FloatRule rule, const std::string& who, const std::string& field,
                   const std::string& part, const char* why) {
    if (!is_ndarray(value) || shape_of(value).empty()) {
        expect(rule == FINITE_OR_NAN || !is_nan(value), who, field, [&] { return part + "it is NaN, " + why; });
        return;
    }
    auto a = py::reinterpret_borrow<py::array>(value);
    if (a.dtype().kind() != 'f' || c.seen(value, walk::FLOATS, rule)) return;
    const std::string problem = floats_problem(a, domain_of(rule));
    if (!problem.empty()) inconsistent(who, field, part + problem + ", " + why);
}

namespace {

// --- distances --------------------------------------------------------------------------------------

// The p of a distance metric's state, which its distances (Minkowski's: pow(|x - y|, p) and
// pow(d, 1 / p)) and the KD tree's bounds of every metric read unchecked: a finite number above
// 0 for a Minkowski distance (what its construction takes), and for every other metric the one
// that its construction gives it: 1 for Manhattan, infinity for Chebyshev (whose bounds the KD
// tree takes as maxima), 2 for the rest.
void metric_order(py::handle obj, py::handle p, const std::string& who) {
    auto number = number_of(p);
    expect(number.has_value(), who, "p", "it is not a number");
    const double v = *number;
    if (named(obj, "Minkowski")) {
        expect(std::isfinite(v) && v > 0, who, "p",
               [&] { return "it is " + qv::repr(p) + ", where its construction takes a finite number above 0"; });
        return;
    }
    const double given = named(obj, "Manhattan")   ? 1.0
                         : named(obj, "Chebyshev") ? std::numeric_limits<double>::infinity()
                                                   : 2.0;
    expect(v == given, who, "p", [&] {
        return "it is " + qv::repr(p) + ", where its construction gives " + qv::repr(py::float_(given));
    });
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
// as the arrays made of them (scikit-learn's distances and SciPy's convert them). Any other
// keyword is refused, saying `unknown` of it.
//
// None of them holds NaN: an order p, a weight, a variance or an entry of a matrix that is NaN
// makes every distance NaN, and scikit-learn's compiled searches by brute force then answer
// neighbours at position -1, which the graphs of neighbours write before their matrix.
template <std::size_t N>
void distance_keywords(Ctx& c, py::handle params, const DistanceKeyword (&known)[N], std::optional<std::int64_t> width,
                       const std::string& who, const char* field, const char* unknown) {
    for (auto entry : py::reinterpret_borrow<py::dict>(params)) {
        const char* forms = nullptr;
        for (const DistanceKeyword& k : known)
            if (text_is(entry.first, k.name)) forms = k.forms;
        expect(forms != nullptr, who, field,
               [&] { return "it passes the distance " + qv::repr(entry.first) + ", " + unknown; });
        Sizes sizes;
        if (width) sizes.set('F', *width, false);
        const std::string part = qv::repr(entry.first) + ": ";
        py::object value = as_array(entry.second);
        has_form(value, forms, sizes, who, field, part);
        if (!value.is_none()) floats_within(c, value, NOT_NAN, who, field, part, "which makes every distance NaN");
    }
}

}  // namespace

// A distance metric's state: (p, weights, matrix), and for a distance given as a function
// (function, keywords) besides, which its __setstate__ reads unchecked: the weights and the
// matrix as float64 arrays, which its distances read as what its construction gives them
// (metric_order; a Minkowski distance's weights, finite and from 0, and a standardised
// distance's variances and a Mahalanobis matrix, numbers). What reads the weights and the
// matrix checks their sizes against its points (ball and KD trees: metric_fits), but a matrix
// is read as square. A distance given as a function is called on two points with its
// keywords: one of SciPy's distances (with only the keywords they take: a number, weights or
// a matrix) or the user's own.
void metric_state(Ctx& c, py::handle obj, py::handle state) {
    const std::string& who = name_of(obj);
    static const char* const items[] = {"p", "vec", "mat", "func", "kwargs"};
    const bool function = named(obj, "PyFunc");
    py::tuple s = tuple_state(state, items, function ? 5 : 3, who);
    shape_of_array(s[1], 1, who, "vec");
    std::vector<std::int64_t> mat = shape_of_array(s[2], 2, who, "mat");
    of_type(s[1], numpy_type("float64"), who, "vec");
    of_type(s[2], numpy_type("float64"), who, "mat");
    if (named(obj, "Mahalanobis")) expect(mat[0] == mat[1], who, "mat", "it is not square");
    metric_order(obj, s[0], who);
    if (named(obj, "Minkowski"))
        floats_within(c, s[1], WEIGHTS, who, "vec", "", "where its construction takes finite weights from 0");
    if (named(obj, "SEuclidean"))
        floats_within(c, s[1], NOT_NAN, who, "vec", "", "which makes every distance NaN");
    if (named(obj, "Mahalanobis"))
        floats_within(c, s[2], NOT_NAN, who, "mat", "", "which makes every distance NaN");
    if (!function) return;
    const Called kind = called_at_use(s[3], DISTANCE, who, "func");
    if (kind == Called::Own || kind == Called::Trusted || s[4].is_none()) return;
    expect(PyDict_Check(s[4].ptr()), who, "kwargs", "it is not a dict of keywords");
    static const DistanceKeyword known[] = {{"p", "real | none"},
                                            {"w", "num(*) | none"},
                                            {"V", "num(*) | num(*, *) | none"},
                                            {"VI", "num(*, *) | none"},
                                            {"base", "real | none"}};
    distance_keywords(c, s[4], known, std::nullopt, who, "kwargs", "which SciPy's distances do not take");
}

// A ball or KD tree's state: (data, idx_array, node_data, node_bounds, leaf_size, n_levels,
// n_nodes, n_trims, n_leaves, n_splits, n_calls, dist_metric, sample_weight), all of which its
// __setstate__ reads unchecked, the arrays as typed memoryviews of the types that it writes
// (float64 points, bounds and weights, intp positions, and nodes of its module's NodeData).
// Its searches follow the nodes' ranges of index positions and read the points those give,
// unchecked.
void binary_tree_state(Ctx& c, py::handle obj, py::handle state) {
    const std::string& who = name_of(obj);
    static const char* const items[] = {"data",    "idx_array", "node_data", "node_bounds", "leaf_size",
                                        "n_levels", "n_nodes",  "n_trims",   "n_leaves",    "n_splits",
                                        "n_calls",  "dist_metric", "sample_weight"};
    py::tuple s = tuple_state(state, items, 13, who);
    expect(s.size() == 13, who, "state", "it has " + std::to_string(s.size()) + " items, not 13");
    const bool kd = is_instance(obj, attr_cached("sklearn.neighbors", "KDTree"));
    of_type(s[0], numpy_type("float64"), who, "data");
    of_type(s[1], numpy_type("intp"), who, "idx_array");
    of_type(s[2], attr_cached(kd ? "sklearn.neighbors._kd_tree" : "sklearn.neighbors._ball_tree", "NodeData"), who,
            "node_data");
    of_type(s[3], numpy_type("float64"), who, "node_bounds");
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
    const std::int64_t bounds = kd ? 2 : 1;
    std::vector<std::int64_t> expected{bounds, n_nodes, dims};
    expect(is_ndarray(s[3]) && shape_of(s[3]) == expected, who, "node_bounds",
           "its shape is not " + shape_text(expected));
    expect(int_of(s[4], who, "leaf_size") >= 1, who, "leaf_size", "it is below 1");
    expect(is_instance(s[11], metrics("DistanceMetric")), who, "dist_metric", "it is not a distance metric");
    metric_fits(s[11], dims, who);
    if (!s[12].is_none())
        expect(is_ndarray(s[12]) && shape_of(s[12]) == std::vector<std::int64_t>{n_points}, who, "sample_weight",
               "it does not hold one weight per point");
    of_type(s[12], numpy_type("float64"), who, "sample_weight", true);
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
// query has, which the estimator checks against n_features_in_. Searched by brute force, their
// values are finite, as fitting checks them (NaN only where the estimator measures with
// 'nan_euclidean', which no compiled reduction computes): a NaN makes the distances to it NaN,
// and where NaN distances outnumber the others the compiled searches answer neighbours at
// position -1, which the graphs of neighbours write before their matrix. (The trees' searches
// start from neighbour 0 instead, and answer positions among their points whatever they hold.)
std::int64_t fitted_points(Ctx& c, py::handle obj, bool brute, const std::string& who) {
    py::object points = own_attr(obj, "_fit_X");
    if (!points) points = py::none();
    const bool sparse = truthy(attr_cached("scipy.sparse", "issparse")(points));
    std::vector<std::int64_t> shape = sparse ? shape_of(points) : shape_of_array(points, 2, who, "_fit_X");
    const std::int64_t width = required_width(obj, who);
    expect(shape.size() == 2 && shape[1] == width, who, "_fit_X",
           "its shape " + shape_text(shape) + " does not hold points of the " + std::to_string(width) + " features");
    expect(own_int(obj, "n_samples_fit_") == shape[0], who, "n_samples_fit_",
           "it is not the " + std::to_string(shape[0]) + " points of _fit_X");
    if (!brute) return shape[0];
    const bool nan_metric =
        text_is(own_attr(obj, "metric"), "nan_euclidean") && text_is(own_attr(obj, "effective_metric_"), "nan_euclidean");
    floats_within(c, sparse ? need_attr(points, "data", who) : points, nan_metric ? FINITE_OR_NAN : FINITE, who,
                  "_fit_X", "", "where fitting takes finite points (and NaN for the metric 'nan_euclidean')");
    return shape[0];
}

// The order of the Minkowski distance that the estimator's own methods measure with (a
// classifier's probabilities, by a compiled reduction): None, or a number above 0, infinity
// included, as its parameter validation takes. A NaN makes every distance NaN.
void minkowski_order(py::handle obj, const std::string& who) {
    py::object p = own_attr(obj, "p");
    if (!p || p.is_none()) return;
    auto number = number_of(p);
    expect(number && *number > 0, who, "p",
           [&] { return "it is " + qv::repr(p) + ", where fitting takes None or a number above 0"; });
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
void neighbour_distance(Ctx& c, py::handle obj, const char* metric_field, const char* params_field,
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
    distance_keywords(c, params, known, width, who, params_field, "which no distance takes from a stored estimator");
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
    minkowski_order(obj, who);
    neighbour_distance(c, obj, "metric", "metric_params", width, who);
    neighbour_distance(c, obj, "effective_metric_", "effective_metric_params_", width, who);
    py::object method = own_attr(obj, "_fit_method");
    if (!method) return;
    const std::int64_t points = fitted_points(c, obj, text_is(method, "brute"), who);
    search_tree(obj, method, points, who);
    neighbour_labels(c, obj, points, who);
}

}  // namespace qv::stored
