// scikit-learn's part of the list, second half: the linear models, support vector machines,
// naive Bayes, multi-layer perceptrons, discriminant analysis (and the estimates of covariance it
// may be given), calibration and dummy classifier that a model wrapper is likely to hold, and the
// preprocessing, pipelines and column transformers they carry.
//
// What each of them does with its fitted state when it predicts or transforms was read in the
// library's sources (Python, Cython and the C of libsvm) of every supported version. Most hand
// their arrays only to NumPy and SciPy, which check every index but broadcast shapes: an array
// with an extra axis is multiplied out rather than refused. So every array, count and setting
// that their methods read is held to the form that fitting gives it, in the table of its class
// (list_sklearn_forms.cpp), and what they call when used is one of a few reviewed functions;
// their rows say what remains and why it is safe. Three hand stored values to code that trusts
// them, and are checked field by field besides: the support vector machines (libsvm builds its
// model from counts it is given, out of arrays it takes as typed buffers), the one-hot encoder
// (its codes become the column indices of a sparse matrix that SciPy writes out unchecked) and
// the label binarizer (a binary search over its classes gives such indices). The estimates of
// covariance hand theirs to LAPACK, which loops for ever on some that are not finite. Every
// estimator here also keeps the names its class defines: a method or a class-level setting
// replaced by stored state would choose the code that runs, and skip its checks.
#include "quelvo_core/db/loaded_state.h"
#include "quelvo_core/db/list_sklearn.h"
#include "quelvo_core/db/stored_list.h"

#include <cmath>

namespace qv::stored {

namespace {

// The kinds of contents checks of this file, for Ctx::seen.
enum Walk : int { CATEGORIES_IN_ORDER = 201, CODES_IN_RANGE, LABELS_OF_ONE_KIND };

// --- shared -------------------------------------------------------------------------------------

// The estimators whose fitted state reaches only NumPy and SciPy: each array, count and setting
// that their methods read has the form that fitting gives it (list_sklearn_forms.cpp).
void model_after(Ctx& c, py::handle obj) {
    keeps_class_names(obj, true);
    fitted_forms(c, obj);
}

std::int64_t length_of(py::handle array, const std::string& who, const std::string& field) {
    return shape_of_array(array, 1, who, field)[0];
}

// A list or tuple, item by item.
std::vector<py::object> items_of(py::handle seq, const std::string& who, const std::string& field) {
    if (!PyList_Check(seq.ptr()) && !PyTuple_Check(seq.ptr())) inconsistent(who, field, "it is not a list");
    std::vector<py::object> out;
    for (py::handle h : seq) out.push_back(py::reinterpret_borrow<py::object>(h));
    return out;
}

std::string dtype_kind(py::handle array) { return text_attr(array.attr("dtype"), "kind"); }

// Whether an array's kind of values (NumPy's one-letter code) is one of `kinds`.
bool kind_in(py::handle array, const std::string& kinds) {
    const std::string kind = dtype_kind(array);
    return kind.size() == 1 && kinds.find(kind) != std::string::npos;
}

// A one-dimensional array of integers whose values all lie in [0, end), walked once.
void codes_below(Ctx& c, py::handle array, std::int64_t end, const std::string& who, const std::string& field) {
    if (c.seen(array, CODES_IN_RANGE, end)) return;
    expect_empty(core::check_values_in(ints_of(array, who, field).view(), 0, end), who, field);
}

// --- support vector machines --------------------------------------------------------------------

// A flag that code tests for truth: a bool of Python or NumPy.
bool flag_of(py::handle o, const std::string& who, const std::string& field) {
    if (!PyBool_Check(o.ptr()) && !is_instance(o, attr_cached("numpy", "bool_")))
        inconsistent(who, field, "it is not a flag");
    return truthy(o);
}

// Whether libsvm is asked to read the probability arrays: by a setting that is there and not
// off (text and None are refused by the Cython signature before anything is read).
bool asks_probabilities(py::handle obj) {
    for (const char* name : {"probability", "_effective_probability"}) {
        py::object v = own_attr(obj, name);
        if (!v || PyUnicode_Check(v.ptr()) || v.is_none()) continue;
        const bool is_flag = PyBool_Check(v.ptr()) || is_instance(v, attr_cached("numpy", "bool_"));
        const std::optional<std::int64_t> i = is_flag ? std::optional<std::int64_t>(truthy(v)) : as_int(v);
        if (!i || *i != 0) return true;
    }
    return false;
}

// What the kernel compares the input with: the support vectors, or, for a precomputed kernel
// or a function (which only a module the user trusts may give), columns of a matrix that
// support_ points into: the input itself, or what the function makes of the input and the
// training rows kept beside it.
enum class Kernel { Vectors, Precomputed, Function };

Kernel kernel_of(py::handle obj, bool sparse, const std::string& who) {
    py::object kernel = own_attr(obj, "kernel");
    if (kernel && PyUnicode_Check(kernel.ptr())) {
        const bool precomputed = kernel.cast<std::string>() == "precomputed";
        expect(!(sparse && precomputed), who, "kernel",
               "libsvm reads a precomputed kernel of sparse input by its values");
        return precomputed ? Kernel::Precomputed : Kernel::Vectors;
    }
    const Called kind = kernel ? called_at_use(kernel, 0, who, "kernel") : Called::None;
    expect((kind == Called::Own || kind == Called::Trusted) && !sparse, who, "kernel",
           "it is neither the name of a kernel nor a function that dense input may be given to");
    return Kernel::Function;
}

// The arrays that libsvm's bindings take as typed buffers hold native 64-bit floats or 32-bit
// integers, one after another, as fitting writes them. Cython checks what it is given by parsing
// the array's type, and that parsing ends the process on a structured type whose first field is
// a 64-bit float and has more fields after it.
void libsvm_buffer(py::handle array, bool floats, const std::string& who, const std::string& field) {
    const bool ok = laid_out_as(array, attr_cached("numpy", floats ? "float64" : "int32")) &&
                    (py::reinterpret_borrow<py::array>(array).flags() & py::array::c_style);
    expect(ok, who, field, [&] {
        return std::string("it is not an array of native ") + (floats ? "64-bit floats" : "32-bit integers") +
               " in one block, which libsvm reads (it holds " +
               (is_ndarray(array) ? py::str(array.attr("dtype")).cast<std::string>() : name_of(array)) + ")";
    });
}

void libsvm_buffers(py::handle holder, std::initializer_list<const char*> fields, bool floats,
                    const std::string& who, const char* within = nullptr) {
    for (const char* name : fields) {
        py::object array = need_attr(holder, name, who);
        libsvm_buffer(array, floats, who, within ? std::string(within) + "." + name : std::string(name));
    }
}

struct LibsvmSizes {
    std::int64_t classes = 0, vectors = 0, pairs = 0;
};

// _n_support: how many support vectors of each class follow one another, which sets the
// number of classes and of their pairs.
LibsvmSizes libsvm_sizes(py::handle obj, std::int64_t vectors, const std::string& who) {
    Ints counts = ints_of(need_attr(obj, "_n_support", who), who, "_n_support");
    LibsvmSizes s;
    s.classes = static_cast<std::int64_t>(counts.size());
    expect(s.classes >= 2 && s.classes <= 46341, who, "_n_support",
           "it counts the support vectors of " + std::to_string(s.classes) + " classes");
    expect_empty(core::check_counts(counts.view(), vectors), who, "_n_support");
    s.vectors = vectors;
    s.pairs = s.classes * (s.classes - 1) / 2;
    return s;
}

// One value per pair of classes; the probability arrays may also be empty when libsvm is
// not asked to read them.
void pair_arrays(py::handle obj, const LibsvmSizes& s, bool probabilities, const std::string& who) {
    const std::int64_t intercepts = length_of(need_attr(obj, "_intercept_", who), who, "_intercept_");
    expect(intercepts == s.pairs, who, "_intercept_",
           "it holds " + std::to_string(intercepts) + " values for " + std::to_string(s.pairs) + " pairs of classes");
    for (const char* name : {"_probA", "_probB"}) {
        const std::int64_t n = length_of(need_attr(obj, name, who), who, name);
        expect(n == s.pairs || (n == 0 && !probabilities), who, name,
               "it holds " + std::to_string(n) + " values for " + std::to_string(s.pairs) + " pairs of classes");
    }
}

// A kernel function is given the input and the training rows kept beside it, and libsvm reads
// the columns of what it gives by support_: it keeps the rows that fitting saw.
void kept_training_rows(py::handle obj, std::int64_t rows, const std::string& who) {
    py::object kept = need_attr(obj, "_BaseLibSVM__Xfit", who);
    std::optional<std::int64_t> held;
    if (py::hasattr(kept, "shape")) {
        const std::vector<std::int64_t> dims = shape_of(kept);
        if (!dims.empty()) held = dims[0];
    } else if (is_list_or_tuple(kept)) {
        held = static_cast<std::int64_t>(py::len(kept));
    }
    expect(held == rows, who, "_BaseLibSVM__Xfit", [&] {
        return "it keeps " + (held ? std::to_string(*held) : std::string("no")) + " training rows for the " +
               std::to_string(rows) + " that shape_fit_ counts, whose columns support_ points into";
    });
}

// Dense fits: support_vectors_ holds a row per support vector (none for a precomputed kernel or
// a function, whose columns support_ points into instead) and _dual_coef_ a row per class but
// one.
LibsvmSizes dense_libsvm(Ctx& c, py::handle obj, Kernel kernel, const std::string& who) {
    libsvm_buffers(obj, {"support_"}, false, who);
    libsvm_buffers(obj, {"support_vectors_", "_dual_coef_"}, true, who);
    py::object support = need_attr(obj, "support_", who);
    const std::int64_t vectors = length_of(support, who, "support_");
    const LibsvmSizes s = libsvm_sizes(obj, vectors, who);
    const std::vector<std::int64_t> rows =
        shape_of_array(need_attr(obj, "support_vectors_", who), 2, who, "support_vectors_");
    const std::vector<std::int64_t> dual = shape_of_array(need_attr(obj, "_dual_coef_", who), 2, who, "_dual_coef_");
    expect(dual == std::vector<std::int64_t>{s.classes - 1, vectors}, who, "_dual_coef_",
           "its shape is not " + shape_text({s.classes - 1, vectors}));
    pair_arrays(obj, s, false, who);
    if (kernel == Kernel::Vectors) {
        expect(rows[0] == vectors, who, "support_vectors_",
               "it holds " + std::to_string(rows[0]) + " rows for " + std::to_string(vectors) + " support vectors");
        return s;
    }
    py::object fit = own_attr(obj, "shape_fit_");
    std::optional<std::int64_t> columns;
    if (fit && PyTuple_Check(fit.ptr()) && py::len(fit) >= 1) columns = as_int(py::tuple(fit)[0]);
    expect(columns.has_value(), who, "shape_fit_", "it does not start with the number of training rows");
    codes_below(c, support, *columns, who, "support_");
    if (kernel == Kernel::Function) kept_training_rows(obj, *columns, who);
    return s;
}

bool is_csr(py::handle o) {
    return is_instance(o, attr_cached("scipy.sparse", "csr_matrix")) ||
           is_instance(o, attr_cached("scipy.sparse", "csr_array"));
}

// Sparse fits: libsvm takes the support vectors from the rows of support_vectors_ and copies
// the coefficients out of the values of _dual_coef_, a row per class but one.
LibsvmSizes sparse_libsvm(py::handle obj, const std::string& who) {
    py::object vectors_matrix = need_attr(obj, "support_vectors_", who), dual = need_attr(obj, "_dual_coef_", who);
    py::object offsets = own_attr(vectors_matrix, "indptr"), values_held = own_attr(dual, "data");
    expect(is_csr(vectors_matrix) && offsets, who, "support_vectors_", "it is not a sparse matrix of rows");
    expect(is_csr(dual) && values_held, who, "_dual_coef_", "it is not a sparse matrix of rows");
    libsvm_buffers(vectors_matrix, {"data"}, true, who, "support_vectors_");
    libsvm_buffers(vectors_matrix, {"indices", "indptr"}, false, who, "support_vectors_");
    libsvm_buffers(dual, {"data"}, true, who, "_dual_coef_");
    if (own_attr(obj, "class_weight_")) libsvm_buffers(obj, {"class_weight_"}, true, who);
    const std::int64_t vectors = length_of(offsets, who, "support_vectors_") - 1;
    expect(length_of(need_attr(obj, "support_", who), who, "support_") == vectors, who, "support_",
           "it does not hold one index per support vector");
    const LibsvmSizes s = libsvm_sizes(obj, vectors, who);
    const std::int64_t values = length_of(values_held, who, "_dual_coef_");
    expect(values == (s.classes - 1) * vectors, who, "_dual_coef_",
           "it holds " + std::to_string(values) + " values for " + std::to_string(s.classes - 1) + " rows of " +
               std::to_string(vectors));
    pair_arrays(obj, s, asks_probabilities(obj), who);
    return s;
}

// SVC and NuSVC: every prediction builds a libsvm model from these fields, and libsvm reads
// them by the counts it is given.
void svc_after(Ctx& c, py::handle obj) {
    const std::string& who = name_of(obj);
    keeps_class_names(obj, true);
    Sizes sizes;
    fitted_forms(c, obj, sizes);
    static const char* const fitted[] = {"_sparse",     "support_", "support_vectors_", "_n_support", "_dual_coef_",
                                         "_intercept_", "_probA",   "_probB",           "shape_fit_"};
    bool any = false;
    for (const char* name : fitted) any = any || own_attr(obj, name);
    if (!any) return;  // not fitted: it refuses to predict
    for (const char* name : fitted) need_attr(obj, name, who);
    const bool sparse = flag_of(need_attr(obj, "_sparse", who), who, "_sparse");
    const Kernel kernel = kernel_of(obj, sparse, who);
    libsvm_buffers(obj, {"_n_support"}, false, who);
    libsvm_buffers(obj, {"_intercept_", "_probA", "_probB"}, true, who);
    const LibsvmSizes s = sparse ? sparse_libsvm(obj, who) : dense_libsvm(c, obj, kernel, who);
    // predictions pick among classes_ by libsvm's labels, and decision_function makes a column
    // per class of classes_
    auto classes = sizes.get('C');
    expect(!classes || *classes == s.classes, who, "classes_",
           [&] { return "it holds " + std::to_string(*classes) + " classes for the " + std::to_string(s.classes) +
                        " that _n_support counts"; });
}

// --- one-hot encoder ----------------------------------------------------------------------------

// Numeric categories are binary-searched for the input's values: in order, as NumPy sorts
// them, each known value finds its own position. Other kinds are looked up by equality.
// Returns how many categories there are.
std::int64_t categories_in_order(Ctx& c, py::handle cats, const std::string& who, const std::string& field) {
    const std::int64_t n = length_of(cats, who, field);
    expect(!kind_in(cats, "c"), who, field, "it holds complex numbers, which have no order to search");
    if (!kind_in(cats, "biuf") || c.seen(cats, CATEGORIES_IN_ORDER)) return n;
    const std::string kind = dtype_kind(cats);
    std::string problem;
    if (kind == "f") {
        auto v = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(cats);
        problem = core::check_ascending(core::View<double>{v.data(), n, 1});
    } else if (kind == "u" && py::int_(cats.attr("dtype").attr("itemsize")).cast<int>() == 8) {
        auto v = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>::ensure(cats);
        problem = core::check_ascending(core::View<std::uint64_t>{v.data(), n, 1});
    } else {
        problem = core::check_ascending(ints_of(cats, who, field).view());
    }
    expect_empty(problem, who, field);
    return n;
}

// An item of a list or array that is None or an integer.
std::optional<std::int64_t> none_or_int(py::handle o, const std::string& who, const std::string& field) {
    if (o.is_none()) return std::nullopt;
    return int_of(o, who, field);
}

// What the encoder holds of one feature: how many categories, how many columns it gives, the
// code it drops, and how it groups infrequent categories (None when it groups none).
struct OneHotFeature {
    std::int64_t categories = 0, out = 0;
    std::optional<std::int64_t> drop;
    py::object infrequent, mapping;  // None when the feature groups nothing
};

// What OneHotEncoder.transform makes the column of a feature's value: its category's code,
// mapped through the grouping of infrequent categories (an unknown value may take the first
// infrequent code), lowered by one above the dropped code. Each must fall among the feature's
// own `out` columns, since SciPy writes the sparse matrix these make without checking them.
void one_hot_codes(Ctx& c, const OneHotFeature& f, std::size_t i, const std::string& who) {
    const std::string at = " of feature " + std::to_string(i);
    const std::int64_t grouped = f.out + (f.drop ? 1 : 0);
    if (!f.mapping.is_none()) {
        codes_below(c, f.mapping, grouped, who, "_default_to_infrequent_mappings");
    } else {
        expect(f.categories <= grouped, who, "_n_features_outs",
               std::to_string(f.out) + " columns" + at + " for its " + std::to_string(f.categories) + " categories");
        if (!f.infrequent.is_none() && length_of(f.infrequent, who, "_infrequent_indices") > 0) {
            const std::int64_t first = int_of(f.infrequent[py::int_(0)], who, "_infrequent_indices");
            expect(first >= 0 && first < grouped, who, "_infrequent_indices",
                   "its first code" + at + " is not one of its columns");
        }
    }
    if (f.drop)
        expect(*f.drop >= 0 && *f.drop < grouped, who, "_drop_idx_after_grouping",
               "it drops the code " + std::to_string(*f.drop) + at + ", not one of its " + std::to_string(grouped));
}

// One of the encoder's lists of an entry per feature.
std::vector<py::object> per_feature(py::handle obj, const char* name, std::size_t n, const std::string& who) {
    std::vector<py::object> items = items_of(need_attr(obj, name, who), who, name);
    expect(items.size() == n, who, name, "it does not hold one entry per feature");
    return items;
}

std::vector<OneHotFeature> one_hot_features(Ctx& c, py::handle obj, const std::vector<py::object>& cats,
                                            const std::string& who) {
    const std::size_t n = cats.size();
    std::vector<OneHotFeature> features(n);
    std::vector<py::object> outs = per_feature(obj, "_n_features_outs", n, who);
    py::object drops = need_attr(obj, "_drop_idx_after_grouping", who);
    expect(drops.is_none() || length_of(drops, who, "_drop_idx_after_grouping") == static_cast<std::int64_t>(n), who,
           "_drop_idx_after_grouping", "it does not hold one entry per feature");
    py::object enabled = own_attr(obj, "_infrequent_enabled");
    std::vector<py::object> infrequent(n, py::none()), mappings(n, py::none());
    if (enabled && truthy(enabled)) {
        infrequent = per_feature(obj, "_infrequent_indices", n, who);
        mappings = per_feature(obj, "_default_to_infrequent_mappings", n, who);
    }
    py::list drop_items = drops.is_none() ? py::list() : py::list(drops.attr("tolist")());
    for (std::size_t i = 0; i < n; ++i) {
        OneHotFeature& f = features[i];
        f.categories = categories_in_order(c, cats[i], who, "categories_");
        f.out = int_of(outs[i], who, "_n_features_outs");
        expect(f.out >= 0 && f.out <= f.categories, who, "_n_features_outs",
               std::to_string(f.out) + " columns for the " + std::to_string(f.categories) + " categories of feature " +
                   std::to_string(i));
        if (!drops.is_none()) f.drop = none_or_int(drop_items[i], who, "_drop_idx_after_grouping");
        f.infrequent = infrequent[i];
        f.mapping = mappings[i];
        if (!f.mapping.is_none()) length_of(f.mapping, who, "_default_to_infrequent_mappings");
    }
    return features;
}

void one_hot_after(Ctx& c, py::handle obj) {
    const std::string& who = name_of(obj);
    keeps_class_names(obj, true);
    fitted_forms(c, obj);
    py::object categories = own_attr(obj, "categories_");
    if (!categories) return;  // not fitted: it refuses to transform
    std::vector<py::object> cats = items_of(categories, who, "categories_");
    std::vector<OneHotFeature> features = one_hot_features(c, obj, cats, who);
    for (std::size_t i = 0; i < features.size(); ++i) one_hot_codes(c, features[i], i, who);
}

// --- labels ---------------------------------------------------------------------------------------

// What a label of an object array is, for ordering: text, bytes, a number (NaN is no number:
// it is ordered against nothing), or something else.
enum class LabelKind { Text, Bytes, Number, Other };

LabelKind label_kind(py::handle v) {
    if (PyUnicode_Check(v.ptr())) return LabelKind::Text;
    if (PyBytes_Check(v.ptr())) return LabelKind::Bytes;
    if (PyLong_Check(v.ptr()) || is_instance(v, attr_cached("numpy", "integer")) ||
        is_instance(v, attr_cached("numpy", "bool_")))
        return LabelKind::Number;
    if (PyFloat_Check(v.ptr()) || is_instance(v, attr_cached("numpy", "floating"))) {
        const double d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return std::isnan(d) ? LabelKind::Other : LabelKind::Number;
    }
    return LabelKind::Other;
}

// label_binarize sorts the classes and binary-searches the sorted ones for each label: that
// finds a label's own column only when the classes have one consistent order, as texts among
// themselves and numbers among themselves do. NumPy's own kinds of arrays always do.
void label_binarizer_after(Ctx& c, py::handle obj) {
    const std::string& who = name_of(obj);
    keeps_class_names(obj, true);
    fitted_forms(c, obj);
    py::object classes = own_attr(obj, "classes_");
    if (!classes) return;  // not fitted: it refuses to transform
    length_of(classes, who, "classes_");
    if (!kind_in(classes, "O") || c.seen(classes, LABELS_OF_ONE_KIND)) return;
    std::optional<LabelKind> first;
    for (py::handle v : classes) {
        const LabelKind k = label_kind(v);
        expect(k != LabelKind::Other && (!first || *first == k), who, "classes_",
               "its labels are not all texts, all bytes or all numbers, which alone have one order");
        first = k;
    }
}

// --- isotonic calibration -------------------------------------------------------------------------

// Its __setstate__ builds the interpolation from X_thresholds_ and y_thresholds_ (one value of
// each per threshold); the interpolation itself is never stored.
void isotonic_state(Ctx&, py::handle obj, py::handle state) {
    const std::string& who = name_of(obj);
    if (!PyDict_Check(state.ptr())) inconsistent(who, "state", "it is not a dict");
    py::dict d = py::reinterpret_borrow<py::dict>(state);
    expect(!d.contains("f_"), who, "f_", "it is made from the thresholds as the object loads, never stored");
    expect(!d.contains("out_of_bounds") || PyUnicode_Check(py::object(d["out_of_bounds"]).ptr()), who,
           "out_of_bounds", "it is not text");
    if (!d.contains("X_thresholds_") && !d.contains("y_thresholds_")) return;
    std::int64_t n[2] = {0, 0};
    const char* names[2] = {"X_thresholds_", "y_thresholds_"};
    for (int i = 0; i < 2; ++i) {
        expect(d.contains(names[i]), who, names[i], "it is missing");
        py::object a = d[names[i]];
        n[i] = length_of(a, who, names[i]);
        expect(kind_in(a, "iuf"), who, names[i], "it does not hold numbers");
    }
    expect(n[0] == n[1] && n[0] >= 1, who, "y_thresholds_",
           "it holds " + std::to_string(n[1]) + " values for " + std::to_string(n[0]) + " thresholds");
}

// --- the list -----------------------------------------------------------------------------------

constexpr const char* LINEAR =
    "NumPy and SciPy multiply the input by its coefficients: classes_, coef_ (dense, or sparse with its indices "
    "checked as it loads) and intercept_ have their fitted forms; the rest is numbers";
constexpr const char* NAIVE_BAYES =
    "NumPy and SciPy combine the input with its per-class log probabilities and counts, of their fitted forms "
    "(classes by features), and its threshold is a number; the rest is numbers";
constexpr const char* COVARIANCE =
    "the estimates of covariance that a discriminant analysis is given: NumPy and SciPy compare the input with its "
    "location and its precision (the inverse of its covariance, which SciPy computes when it is not stored), of "
    "their fitted forms and finite; the rest is numbers";
constexpr const char* SCALER = "NumPy scales the input in place (sparse input through NumPy's take) by its arrays, "
                               "each one per feature or None; the rest is numbers";
constexpr const char* SGD_LOSS =
    "holds at most one number, which its constructor converts; the estimator makes a new one whenever it fits";
constexpr const char* OPTIMIZER =
    "lists of arrays that only fitting again reads, adding the network's own to them (NumPy checks their shapes "
    "then)";
constexpr const char* HOLDS_ESTIMATORS =
    "holds its estimators by design, each checked by its own row, and hands them the data in turn";

const Listed sklearn[] = {
    {.names = "sklearn.linear_model._logistic:LogisticRegression", .roles = MADE, .reason = LINEAR,
     .after = model_after},
    {.names = "sklearn.linear_model._ridge:RidgeClassifier", .roles = MADE, .reason = LINEAR, .after = model_after},
    {.names = "sklearn.linear_model._stochastic_gradient:SGDClassifier", .roles = MADE, .reason = LINEAR,
     .after = model_after},
    {.names = "sklearn.linear_model._perceptron:Perceptron", .roles = MADE, .reason = LINEAR, .after = model_after},
    {.names = "sklearn.svm._classes:LinearSVC", .roles = MADE,
     .reason = "liblinear only fits it; NumPy and SciPy multiply the input by its coefficients, which have their "
               "fitted forms (classes_, coef_, intercept_); the rest is numbers",
     .after = model_after},
    {.names = "sklearn.linear_model._sgd_fast:SquaredHinge", .roles = CALLED, .reason = SGD_LOSS},
    {.names = "sklearn.linear_model._sgd_fast:ModifiedHuber", .roles = CALLED, .reason = SGD_LOSS},
    {.names = "sklearn.linear_model._sgd_fast:Log", .roles = CALLED, .reason = SGD_LOSS},
    {.names = "sklearn.linear_model._sgd_fast:SquaredLoss", .roles = CALLED, .reason = SGD_LOSS},
    {.names = "sklearn.linear_model._sgd_fast:Huber", .roles = CALLED, .reason = SGD_LOSS},
    {.names = "sklearn.linear_model._sgd_fast:EpsilonInsensitive", .roles = CALLED, .reason = SGD_LOSS},
    {.names = "sklearn.linear_model._sgd_fast:SquaredEpsilonInsensitive", .roles = CALLED, .reason = SGD_LOSS},
    {.names = "sklearn._loss._loss:CyHuberLoss", .roles = CALLED, .reason = SGD_LOSS},
    {.names = "sklearn.discriminant_analysis:LinearDiscriminantAnalysis", .roles = MADE,
     .reason = "NumPy arithmetic on its means, scalings and coefficients, of their fitted forms (scalings and the "
               "components it keeps and names at most one per feature); the rest is numbers",
     .after = model_after},
    {.names = "sklearn.covariance._empirical_covariance:EmpiricalCovariance", .roles = MADE, .reason = COVARIANCE,
     .after = model_after},
    {.names = "sklearn.covariance._shrunk_covariance:ShrunkCovariance", .roles = MADE, .reason = COVARIANCE,
     .after = model_after},
    {.names = "sklearn.covariance._shrunk_covariance:LedoitWolf", .roles = MADE, .reason = COVARIANCE,
     .after = model_after},
    {.names = "sklearn.covariance._shrunk_covariance:OAS", .roles = MADE, .reason = COVARIANCE, .after = model_after},
    {.names = "sklearn.naive_bayes:GaussianNB", .roles = MADE,
     .reason = "NumPy arithmetic on its per-class means and variances (classes by features) and priors, of their "
               "fitted forms; the rest is numbers",
     .after = model_after},
    {.names = "sklearn.naive_bayes:BernoulliNB", .roles = MADE, .reason = NAIVE_BAYES, .after = model_after},
    {.names = "sklearn.naive_bayes:MultinomialNB", .roles = MADE, .reason = NAIVE_BAYES, .after = model_after},
    {.names = "sklearn.naive_bayes:ComplementNB", .roles = MADE, .reason = NAIVE_BAYES, .after = model_after},
    {.names = "sklearn.naive_bayes:CategoricalNB", .roles = MADE,
     .reason = "NumPy indexes its per-feature log probabilities (classes by that feature's counted categories) by "
               "the input's categories and checks every index",
     .after = model_after},
    {.names = "sklearn.svm._classes:SVC", .roles = MADE, .after = svc_after},
    {.names = "sklearn.svm._classes:NuSVC", .roles = MADE, .after = svc_after},
    {.names = "sklearn.neural_network._multilayer_perceptron:MLPClassifier", .roles = MADE,
     .reason = "NumPy and SciPy multiply through its layers: coefs_ chained from the features to n_outputs_, an "
               "intercept per unit, n_layers_ counting them; activations are names looked up in a dict",
     .after = model_after},
    {.names = "sklearn.neural_network._stochastic_optimizers:AdamOptimizer", .roles = MADE,
     .reason = OPTIMIZER, .after = model_after},
    {.names = "sklearn.neural_network._stochastic_optimizers:SGDOptimizer", .roles = MADE,
     .reason = OPTIMIZER, .after = model_after},
    {.names = "sklearn.dummy:DummyClassifier", .roles = MADE,
     .reason = "NumPy picks among its classes and priors, one of each per counted output with its classes' count, "
               "and tiles a constant that is one of them; draws come from NumPy's generators, checked as loaded",
     .after = model_after},
    {.names = "sklearn.calibration:CalibratedClassifierCV", .roles = MADE,
     .reason = "holds its calibrated classifiers by design, each checked by its own row, and adds their "
               "probabilities in place into a column per class of its classes_",
     .after = model_after},
    {.names = "sklearn.calibration:_CalibratedClassifier", .roles = MADE,
     .reason = "holds an estimator and its calibrators (one per class, or one), each checked by its own row; NumPy "
               "places their outputs by class and checks every index",
     .after = model_after},
    {.names = "sklearn.calibration:_SigmoidCalibration", .roles = MADE,
     .reason = "two numbers (not arrays, which NumPy would broadcast against the scores)", .after = model_after},
    {.names = "sklearn.calibration:_TemperatureScaling", .roles = MADE,
     .reason = "one number (not an array, which NumPy would broadcast against the scores)", .after = model_after},
    {.names = "sklearn.isotonic:IsotonicRegression", .roles = MADE, .state = isotonic_state, .after = model_after},
    {.names = "sklearn.frozen._frozen:FrozenEstimator", .roles = MADE, .reason = HOLDS_ESTIMATORS,
     .after = model_after},
    {.names = "sklearn.pipeline:Pipeline", .roles = MADE, .reason = HOLDS_ESTIMATORS, .after = model_after},
    {.names = "sklearn.pipeline:FeatureUnion", .roles = MADE,
     .reason = "holds its transformers by design, each checked by its own row; NumPy and SciPy stack their "
               "outputs, weighted by numbers, on at most the cap of worker processes",
     .after = model_after},
    {.names = "sklearn.compose._column_transformer:ColumnTransformer", .roles = MADE,
     .reason = "holds its transformers by design, each checked by its own row, and the columns it gives them, which "
               "pandas and NumPy select checking every position; their outputs are weighted by numbers and made on "
               "at most the cap of worker processes",
     .after = model_after},
    {.names = "sklearn.preprocessing._data:StandardScaler", .roles = MADE, .reason = SCALER, .after = model_after},
    {.names = "sklearn.preprocessing._data:MinMaxScaler", .roles = MADE, .reason = SCALER, .after = model_after},
    {.names = "sklearn.preprocessing._data:RobustScaler", .roles = MADE, .reason = SCALER, .after = model_after},
    {.names = "sklearn.preprocessing._data:MaxAbsScaler", .roles = MADE, .reason = SCALER, .after = model_after},
    {.names = "sklearn.preprocessing._discretization:KBinsDiscretizer", .roles = MADE,
     .reason = "NumPy searches its bin edges (one array per feature, one more than its bins) and converts to a "
               "plain type; its one-hot encoder is checked by its own row",
     .after = model_after},
    {.names = "sklearn.preprocessing._encoders:OneHotEncoder", .roles = MADE, .after = one_hot_after},
    {.names = "sklearn.preprocessing._encoders:OrdinalEncoder", .roles = MADE,
     .reason = "its codes come from NumPy's searches of its categories (one array per feature) and Python's "
               "dictionaries, converted to a plain type and handed back as values; NumPy checks every index",
     .after = model_after},
    {.names = "sklearn.preprocessing._function_transformer:FunctionTransformer", .roles = MADE,
     .reason = "calls on the input only this package's functions, functions of a trusted module, NumPy's "
               "element-wise functions of one input (without keywords) or check_array with the keywords estimators "
               "store; the names it makes for features come from the row's budget",
     .after = model_after},
    {.names = "sklearn.preprocessing._label:LabelEncoder", .roles = MADE,
     .reason = "NumPy searches its classes (one array) and checks every index; its codes are handed back as values",
     .after = model_after},
    {.names = "sklearn.preprocessing._label:LabelBinarizer", .roles = MADE, .after = label_binarizer_after},
    {.names = "sklearn.impute._base:SimpleImputer", .roles = MADE,
     .reason = "NumPy fills the input from its statistics (one per feature), compared with one missing value and "
               "converted to plain types; NumPy checks every index",
     .after = model_after},
    {.names = "sklearn.impute._base:MissingIndicator", .roles = MADE,
     .reason = "NumPy and SciPy select the input's columns by its features (positions among its features, in "
               "order), compared with one missing value; NumPy checks every index",
     .after = model_after},
};

}  // namespace

std::span<const Listed> sklearn_model_list() { return sklearn; }

}  // namespace qv::stored
