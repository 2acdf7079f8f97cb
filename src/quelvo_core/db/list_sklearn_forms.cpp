// The fitted forms of scikit-learn's estimators and transformers, and what they may call when
// they are used.
//
// When an estimator predicts or a transformer transforms, NumPy and SciPy combine the input
// with the fitted arrays that the object holds (its coefficients, means, variances, scales,
// ...). They check that the shapes agree, but by broadcasting: an array with an extra axis,
// or a size that another array repeats, is not refused but multiplied out, and a few kilobytes
// of stored array make a prediction on a thousand rows ask for tens of gigabytes. So each
// array, count and setting that a class's methods read is held to exactly the form that
// fitting gives it, in the table of its class, read in the library's sources (1.4 to 1.9).
//
// A form is written in a tiny language:
//   none, real, int, flag, text        None; a number (or an array of no dimensions); an
//                                      integer; a truth value; text
//   scalar                             one value that NumPy does not broadcast: None, a number,
//                                      text, bytes, or pandas' missing value
//   dtype                              a NumPy type of numbers or objects, of no fields and no
//                                      sub-array (what NumPy converts whole inputs to)
//   real(..) num(..) int(..) bool(..) label(..) any(..)
//                                      a NumPy array of real numbers, of numbers, of integers, of
//                                      truth values, of labels (numbers, text, bytes, objects) or of
//                                      any kind, with exactly the dimensions listed
//   sparse(r, c)                       a SciPy sparse matrix or array of that shape
//   list(n)                            a list or tuple of n items
//   count(n)                           an integer from 0 that is n
// with alternatives separated by '|'. A dimension is a number, '*' (any size), an upper-case
// letter naming a size, which the first value meeting it sets and every later one must equal,
// or a lower-case letter: at most that size. The sizes:
//   F  the features that the estimator checks its input against (n_features_in_)
//   C  its classes (classes_)
//   K  the rows of a linear classifier's coefficients: 1 for two classes, else C
//   O  its outputs          E  its estimators (as fitting sized their weights)
//   T  trees per iteration  N  points or thresholds it holds, or the rows it was fitted on
//   M  a size of the class's own (the features each of a bagging's estimators is given), or of
//      one item of a list (a feature's categories or bins); W, U a layer's units before and in it
// An upper-case size met first by an array's dimension or a list's length is held by the row;
// one met first by a count (n_features_in_ with no array of features) is not, and names that
// get_feature_names_out makes for that many features come from the row's budget.
// A field that is missing is not checked: the estimator then raises AttributeError when it
// is used, or the field is one that its version does not have.
#include "quelvo_core/db/list_sklearn.h"
#include "quelvo_core/db/loaded_state.h"

#include "core/parallel.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace qv::stored {

// --- sizes -----------------------------------------------------------------------------------------

std::optional<std::int64_t> Sizes::get(char symbol) const {
    if (set_ >> index(symbol) & 1u) return values_[index(symbol)];
    if (symbol == 'K') {  // a linear classifier of two classes has one row of coefficients
        if (auto classes = get('C')) return *classes == 2 ? 1 : *classes;
    }
    return std::nullopt;
}

void Sizes::set(char symbol, std::int64_t value, bool by_array) {
    values_[index(symbol)] = value;
    set_ |= 1u << index(symbol);
    if (by_array) held_ |= 1u << index(symbol);
}

namespace {

std::string num(std::int64_t v) { return std::to_string(v); }

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
char upper(char c) { return static_cast<char>(c - 'a' + 'A'); }

// --- the language of forms ---------------------------------------------------------------------

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// One alternative of a form: its word and, when it has parentheses, its dimensions.
struct Form {
    std::string_view word;
    bool shaped = false;
    std::vector<std::string_view> dims;
};

Form parsed(std::string_view text) {
    Form f;
    text = trimmed(text);
    const std::size_t open = text.find('(');
    f.word = trimmed(text.substr(0, open));
    if (open == std::string_view::npos) return f;
    f.shaped = true;
    std::string_view inside = text.substr(open + 1, text.rfind(')') - open - 1);
    while (!inside.empty()) {
        const std::size_t comma = inside.find(',');
        f.dims.push_back(trimmed(inside.substr(0, comma)));
        inside = comma == std::string_view::npos ? std::string_view() : inside.substr(comma + 1);
    }
    return f;
}

std::vector<Form> alternatives(std::string_view forms) {
    std::vector<Form> out;
    while (true) {
        const std::size_t bar = forms.find('|');
        out.push_back(parsed(forms.substr(0, bar)));
        if (bar == std::string_view::npos) return out;
        forms = forms.substr(bar + 1);
    }
}

// Whether a size `actual` meets the dimension `dim`, setting the size it names when it is the
// first to meet it.
bool meets(std::string_view dim, std::int64_t actual, Sizes& sizes, bool by_array) {
    if (dim == "*") return actual >= 0;
    const char c = dim.size() == 1 ? dim[0] : '\0';
    if (is_upper(c)) {
        if (auto v = sizes.get(c)) return *v == actual;
        if (actual < 0) return false;
        sizes.set(c, actual, by_array);
        return true;
    }
    if (is_lower(c)) {
        auto v = sizes.get(upper(c));
        return actual >= 0 && (!v || actual <= *v);
    }
    std::int64_t literal = 0;
    for (char d : dim) literal = literal * 10 + (d - '0');
    return actual == literal;
}

// A dimension in words: its size, "at most" its size, or "any" while its size is unknown.
std::string dim_text(std::string_view dim, const Sizes& sizes) {
    const char c = dim.size() == 1 ? dim[0] : '\0';
    if (is_upper(c)) {
        if (auto v = sizes.get(c)) return num(*v);
    } else if (is_lower(c)) {
        if (auto v = sizes.get(upper(c))) return "at most " + num(*v);
    } else if (c != '*') {
        return std::string(dim);
    }
    return "any";
}

// A form in words: "an array (3, 4) of numbers", "a list of 3 items", "a number", ...
std::string form_text(const Form& f, const Sizes& sizes) {
    static const std::pair<std::string_view, const char*> words[] = {
        {"none", "None"},           {"real", "real numbers"}, {"num", "numbers"},         {"int", "integers"},
        {"bool", "truth values"},   {"label", "labels"},      {"any", "values"},          {"flag", "a truth value"},
        {"text", "text"},           {"scalar", "a single value"}, {"dtype", "a NumPy type of numbers or objects"}};
    std::string word(f.word);
    for (const auto& [w, text] : words)
        if (w == f.word) word = text;
    if (!f.shaped) {
        if (f.word == "real") return "a number";
        if (f.word == "int") return "an integer";
        return word;
    }
    std::string dims = f.dims.size() == 1 ? dim_text(f.dims[0], sizes) : "(";
    const bool any = f.dims.size() == 1 && f.dims[0] == "*";
    if (f.word == "count") return any ? "a count" : "the count " + dims;
    if (f.word == "list") return any ? "a list" : "a list of " + dims + " items";
    if (f.dims.size() != 1) {
        for (std::size_t i = 0; i < f.dims.size(); ++i) dims += (i ? ", " : "") + dim_text(f.dims[i], sizes);
        dims += ")";
    } else {
        dims = "(" + dims + ",)";
    }
    return f.word == "sparse" ? "a sparse matrix " + dims : "an array " + dims + " of " + word;
}

// The kinds of values (NumPy's one-letter codes) of the array words; nullptr for other words.
const char* kinds_of(std::string_view word) {
    static const std::pair<std::string_view, const char*> kinds[] = {
        {"real", "f"}, {"num", "biuf"}, {"int", "iu"}, {"bool", "b"}, {"label", "biufUSO"}, {"any", ""}};
    for (const auto& [w, k] : kinds)
        if (w == word) return k;
    return nullptr;
}

char kind_of(py::handle array) {
    const std::string k = text_attr(array.attr(interned("dtype")), "kind");
    return k.size() == 1 ? k[0] : '\0';
}

bool is_numpy_scalar(py::handle v, const char* type) { return is_instance(v, attr_cached("numpy", type)); }

bool is_real(py::handle v) {
    if (PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr())) return true;  // bools among them
    if (is_numpy_scalar(v, "integer") || is_numpy_scalar(v, "floating") || is_numpy_scalar(v, "bool_")) return true;
    if (!is_ndarray(v)) return false;
    const char k = kind_of(v);
    return shape_of(v).empty() && k != '\0' && std::string_view("biuf").find(k) != std::string_view::npos;
}

bool is_flag(py::handle v) { return PyBool_Check(v.ptr()) || is_numpy_scalar(v, "bool_"); }

// pandas' missing values, which compare as single values (their types are named where each
// version of pandas defines them).
bool pandas_missing(py::handle v) {
    if (name_of(v).rfind("pandas.", 0) != 0) return false;
    return v.is(attr_cached("pandas", "NA")) || v.is(attr_cached("pandas", "NaT"));
}

bool is_scalar(py::handle v) {
    PyObject* p = v.ptr();
    if (v.is_none() || PyFloat_Check(p) || PyLong_Check(p) || PyComplex_Check(p) || PyUnicode_Check(p) ||
        PyBytes_Check(p))
        return true;
    return (is_numpy_scalar(v, "generic") && !is_numpy_scalar(v, "void")) || pandas_missing(v);
}

// A NumPy type of numbers or objects with no fields and no sub-array: converting an input to
// it makes one element of a few bytes per value, as fitting's own types do (a sub-array type
// would make thousands).
bool is_plain_dtype(py::handle v) {
    py::object type;
    if (py::isinstance<py::dtype>(v)) {
        type = py::reinterpret_borrow<py::object>(v);
    } else if (PyType_Check(v.ptr()) || PyUnicode_Check(v.ptr())) {
        PyObject* made = PyObject_CallOneArg(attr_cached("numpy", "dtype").ptr(), v.ptr());
        if (!made) {
            PyErr_Clear();
            return false;
        }
        type = py::reinterpret_steal<py::object>(made);
    } else {
        return false;
    }
    const char kind = py::reinterpret_borrow<py::dtype>(type).kind();
    return std::string_view("biufcO").find(kind) != std::string_view::npos &&
           type.attr(interned("subdtype")).is_none() && type.attr(interned("names")).is_none();
}

bool is_sparse(py::handle v) { return truthy(attr_cached("scipy.sparse", "issparse")(v)); }

// Whether `value` has the form `f`, setting the sizes it meets first.
bool has(py::handle value, const Form& f, Sizes& sizes) {
    const std::string_view w = f.word;
    if (!f.shaped) {
        if (w == "none") return value.is_none();
        if (w == "real") return is_real(value);
        if (w == "int") return as_int(value).has_value();
        if (w == "flag") return is_flag(value);
        if (w == "text") return PyUnicode_Check(value.ptr());
        if (w == "scalar") return is_scalar(value);
        if (w == "dtype") return is_plain_dtype(value);
        return false;
    }
    if (w == "count") {
        auto v = as_int(value);
        return v && *v >= 0 && f.dims.size() == 1 && meets(f.dims[0], *v, sizes, false);
    }
    if (w == "list") {
        return is_list_or_tuple(value) && f.dims.size() == 1 &&
               meets(f.dims[0], static_cast<std::int64_t>(py::len(value)), sizes, true);
    }
    std::vector<std::int64_t> shape;
    if (w == "sparse") {
        if (!is_sparse(value)) return false;
        shape = shape_of(value);
    } else {
        const char* kinds = kinds_of(w);
        if (!kinds || !is_ndarray(value)) return false;
        const char k = kind_of(value);
        if (*kinds && (k == '\0' || std::string_view(kinds).find(k) == std::string_view::npos)) return false;
        shape = shape_of(value);
    }
    if (shape.size() != f.dims.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (!meets(f.dims[i], shape[i], sizes, true)) return false;
    return true;
}

std::string what_it_is(py::handle v) {
    if (v.is_none()) return "None";
    if (is_ndarray(v))
        return "an array " + shape_text(shape_of(v)) + " of kind '" + std::string(1, kind_of(v)) + "'";
    if (is_list_or_tuple(v)) return "a list of " + num(static_cast<std::int64_t>(py::len(v))) + " items";
    if (is_sparse(v)) return "a sparse matrix " + shape_text(shape_of(v));
    if (auto i = as_int(v)) return "the integer " + num(*i);
    if (PyUnicode_Check(v.ptr())) return "text";
    return "a '" + name_of(v) + "'";
}

}  // namespace

void has_form(py::handle value, const char* forms, Sizes& sizes, const std::string& who, const std::string& field,
              const std::string& part) {
    const std::vector<Form> all = alternatives(forms);
    for (const Form& f : all) {
        Sizes tried = sizes;
        if (has(value, f, tried)) {
            sizes = tried;
            return;
        }
    }
    std::string expected;
    for (std::size_t i = 0; i < all.size(); ++i) expected += (i ? " or " : "") + form_text(all[i], sizes);
    inconsistent(who, field, part + "it is " + what_it_is(value) + ", where fitting makes " + expected);
}

namespace {

// --- the tables ------------------------------------------------------------------------------------

// One field of a class and its form.
struct Fitted {
    const char* field;
    const char* form;
    const char* within = nullptr;  // the field is one of the object that this attribute holds
};

using More = void (*)(Ctx&, py::handle obj, Sizes&, const std::string& who);

struct ClassForms {
    const char* type;  // module.qualname
    std::span<const Fitted> fields;
    More more = nullptr;  // what the language cannot say: forms that vary item by item, ...
    // get_feature_names_out names each of its F features, unless it holds their names
    bool names_features = false;
};

// What every estimator and transformer checks its input against.
const Fitted COMMON[] = {{"n_features_in_", "count(F)"}, {"feature_names_in_", "label(F)"}};

// The counts of threads and processes that an object asks its library to start (held to the
// cap by workers_bounded).
const char* const WORKERS[] = {"n_jobs", "n_threads", "nthread"};

const Fitted LINEAR[] = {
    {"classes_", "label(C)"}, {"coef_", "num(K, F) | sparse(K, F)"}, {"intercept_", "num(K) | real"}};
// one-vs-all targets, of a column per class even for two (several labels at once)
const Fitted RIDGE[] = {{"classes_", "label(C)"},
                        {"classes_", "label(C)", "_label_binarizer"},
                        {"coef_", "num(K, F) | num(C, F) | num(F)"},
                        {"intercept_", "num(K) | num(C) | real"}};
const Fitted DISCRIMINANT[] = {
    {"classes_", "label(C)"},     {"priors_", "num(C)"},        {"means_", "num(C, F)"},
    {"xbar_", "num(F)"},          {"scalings_", "num(F, f)"},   {"coef_", "num(K, F)"},
    {"intercept_", "num(K)"},     {"covariance_", "num(F, F)"}, {"explained_variance_ratio_", "num(f)"},
    {"_max_components", "count(f)"}, {"_n_features_out", "count(f)"}};
const Fitted GAUSSIAN_NB[] = {{"classes_", "label(C)"},    {"theta_", "num(C, F)"},     {"var_", "num(C, F)"},
                              {"class_prior_", "num(C)"}, {"class_count_", "num(C)"}, {"epsilon_", "real"}};
const Fitted DISCRETE_NB[] = {{"classes_", "label(C)"},          {"feature_log_prob_", "num(C, F)"},
                              {"class_log_prior_", "num(C)"},    {"feature_count_", "num(C, F)"},
                              {"class_count_", "num(C)"},        {"feature_all_", "num(F)"},
                              {"binarize", "real | none"}};
const Fitted CATEGORICAL_NB[] = {{"classes_", "label(C)"},      {"class_count_", "num(C)"},
                                 {"class_log_prior_", "num(C)"}, {"n_categories_", "int(F)"},
                                 {"feature_log_prob_", "list(F)"}, {"category_count_", "list(F)"}};
const Fitted PERCEPTRON[] = {{"classes_", "label(C)"},   {"classes_", "label(C)", "_label_binarizer"},
                             {"n_outputs_", "count(O)"}, {"coefs_", "list(*)"},
                             {"intercepts_", "list(*)"}, {"n_layers_", "int"},
                             {"out_activation_", "text"}};
const Fitted DUMMY[] = {{"_strategy", "text"}, {"n_outputs_", "count(O)"}, {"sparse_output_", "flag"}};
const Fitted CALIBRATED_CV[] = {{"classes_", "label(C)"}, {"calibrated_classifiers_", "list(*)"}};
// a calibrator per class (one for two classes), or one for them all (temperature scaling)
const Fitted CALIBRATED[] = {{"classes", "label(C)"}, {"calibrators", "list(K) | list(1)"}, {"method", "text"}};
const Fitted SIGMOID[] = {{"a_", "real"}, {"b_", "real"}};
const Fitted TEMPERATURE[] = {{"beta_", "real"}};
const Fitted ISOTONIC[] = {
    {"X_thresholds_", "num(N)"}, {"y_thresholds_", "num(N)"}, {"X_min_", "real"}, {"X_max_", "real"}};
// an estimate of covariance: where the features lie, how they vary together, its inverse
const Fitted COVARIANCE[] = {{"location_", "real(F)"},
                             {"covariance_", "real(F, F)"},
                             {"precision_", "real(F, F) | none"},
                             {"shrinkage_", "real"},
                             {"shrinkage", "real"}};
const Fitted STANDARD[] = {{"mean_", "num(F) | none"}, {"scale_", "num(F) | none"}, {"var_", "num(F) | none"}};
const Fitted MIN_MAX[] = {{"min_", "num(F)"},      {"scale_", "num(F)"},     {"data_min_", "num(F)"},
                          {"data_max_", "num(F)"}, {"data_range_", "num(F)"}};
const Fitted ROBUST[] = {{"center_", "num(F) | none"}, {"scale_", "num(F) | none"}};
const Fitted MAX_ABS[] = {{"scale_", "num(F)"}, {"max_abs_", "num(F)"}};
const Fitted BINS[] = {{"n_bins_", "int(F)"}, {"bin_edges_", "any(F)"}, {"dtype", "dtype | none"}};
const Fitted ONE_HOT[] = {{"categories_", "list(F)"},
                          {"drop_idx_", "any(F) | none"},
                          {"_drop_idx_after_grouping", "any(F) | none"},
                          {"_n_features_outs", "list(F)"},
                          {"dtype", "dtype"}};
const Fitted ORDINAL[] = {{"categories_", "list(F)"}, {"dtype", "dtype"}};
const Fitted LABELS[] = {{"classes_", "label(C)"}};
const Fitted BINARIZER[] = {{"classes_", "label(C)"}, {"y_type_", "text"}, {"sparse_input_", "flag"}};
const Fitted IMPUTER[] = {{"statistics_", "any(F)"},
                          {"missing_values", "scalar"},
                          {"_fit_dtype", "dtype"},
                          {"_fill_dtype", "dtype"}};
const Fitted INDICATOR[] = {{"_n_features", "count(F)"}, {"features_", "int(f)"}, {"missing_values", "scalar"}};
const Fitted UNION[] = {{"transformer_list", "list(*)"}};
const Fitted COLUMNS[] = {{"_n_features", "count(F)"}, {"transformers_", "list(*)"}, {"sparse_threshold", "real"}};
const Fitted PIPELINE[] = {{"steps", "list(*)"}};
const Fitted SVM[] = {{"classes_", "label(C)"}, {"class_weight_", "num(C)"}, {"_gamma", "real"}};
const Fitted ADABOOST[] = {{"classes_", "label(C)"},
                           {"n_classes_", "count(C)"},
                           {"estimator_weights_", "num(E)"},
                           {"estimator_errors_", "num(E)"},
                           {"estimators_", "list(e)"}};
// the fitted rows N: their weights, drawn from; out-of-bag predictions, one per fitted row
const Fitted BAGGING[] = {{"classes_", "label(C)"},
                          {"n_classes_", "count(C)"},
                          {"estimators_", "list(E)"},
                          {"estimators_features_", "list(E)"},
                          {"_max_features", "count(M)"},
                          {"_seeds", "int(e)"},
                          {"_n_samples", "count(N)"},
                          {"_sample_weight", "num(N) | none"},
                          {"oob_decision_function_", "num(N, C)"}};
const Fitted FOREST[] = {{"_n_samples", "count(N)"},
                         {"_sample_weight", "num(N) | none"},
                         {"oob_decision_function_", "num(N, *) | num(N, *, *)"}};
const Fitted HISTOGRAM[] = {
    {"classes_", "label(C)"}, {"n_trees_per_iteration_", "count(T)"}, {"_baseline_prediction", "num(1, T)"}};
const Fitted NEIGHBOURS[] = {{"p", "real | none"}};

std::string item(std::int64_t i) { return "item " + num(i) + ": "; }

// --- what the language cannot say --------------------------------------------------------------

// transform keeps at most one column per class but one, and per feature.
void discriminant_more(Ctx&, py::handle obj, Sizes& sizes, const std::string& who) {
    auto components = own_int(obj, "_max_components");
    auto classes = sizes.get('C');
    expect(!components || !classes || *components <= std::max<std::int64_t>(*classes - 1, 0), who,
           "_max_components", [&] { return "it is " + num(*components) + " for " + num(*classes) + " classes"; });
}

// An estimate of covariance is finite, as fitting makes it from finite rows. SciPy inverts the
// covariance when the precision is not stored, with LAPACK's eigen solver told not to check
// what it is given (which loops for ever on a NaN in some versions), and SciPy's distances
// read the precision.
void covariance_more(Ctx& c, py::handle obj, Sizes&, const std::string& who) {
    for (const char* field : {"location_", "covariance_", "precision_"}) {
        py::object values = own_attr(obj, field);
        if (values) floats_within(c, values, FINITE, who, field, "", "where fitting makes finite numbers");
    }
}

// A table per feature: a row per class, a column per category of the feature.
void categorical_nb_more(Ctx&, py::handle obj, Sizes& sizes, const std::string& who) {
    py::object counts = own_attr(obj, "n_categories_");
    if (!counts) return;
    Ints categories = ints_of(counts, who, "n_categories_");
    for (const char* field : {"feature_log_prob_", "category_count_"}) {
        py::object tables = own_attr(obj, field);
        if (!tables) continue;
        std::int64_t i = 0;
        for (py::handle table : tables) {  // one per feature, as n_categories_
            Sizes each = sizes;
            each.set('M', categories.view()[i], false);
            has_form(table, "num(C, M)", each, who, field, item(i++));
        }
    }
}

// The layers take the input's F features to the outputs, each layer's coefficients from the
// width before it to its own, with an intercept per unit.
void perceptron_more(Ctx&, py::handle obj, Sizes& sizes, const std::string& who) {
    auto classes = sizes.get('C'), outputs = sizes.get('O');
    expect(!classes || !outputs || *outputs == *sizes.get('K') || *outputs == *classes, who, "n_outputs_",
           [&] { return "it is " + num(*outputs) + " for " + num(*classes) + " classes"; });
    py::object coefs = own_attr(obj, "coefs_"), intercepts = own_attr(obj, "intercepts_");
    if (!coefs) return;
    const auto layers = static_cast<std::int64_t>(py::len(coefs));
    expect(layers >= 1 && own_int(obj, "n_layers_") == layers + 1, who, "n_layers_",
           [&] { return "it does not count the " + num(layers) + " layers of coefs_ and the input"; });
    expect(intercepts && static_cast<std::int64_t>(py::len(intercepts)) == layers, who, "intercepts_",
           "it does not hold one array per layer of coefs_");
    std::optional<std::int64_t> width = sizes.get('F');
    for (std::int64_t i = 0; i < layers; ++i) {
        Sizes layer;  // W the units before the layer, U its own
        if (width) layer.set('W', *width, true);
        has_form(coefs[py::int_(i)], "num(W, U)", layer, who, "coefs_", item(i));
        has_form(intercepts[py::int_(i)], "num(U)", layer, who, "intercepts_", item(i));
        width = layer.get('U');
    }
    expect(!outputs || width == outputs, who, "coefs_", "its last layer does not make the n_outputs_");
}

// A list of `n` items of a sequence, or nothing when it is not one.
std::optional<py::list> items_of(py::handle seq, std::int64_t n) {
    py::object list = py::reinterpret_borrow<py::object>(seq);
    if (is_ndarray(seq)) {
        if (shape_of(seq).size() != 1) return std::nullopt;
        list = seq.attr(interned("tolist"))();
    }
    if (!is_list_or_tuple(list) || static_cast<std::int64_t>(py::len(list)) != n) return std::nullopt;
    return py::list(list);
}

// Whether `value` is one of `classes` (single values compared as Python compares them).
bool among(py::handle value, const py::list& classes) {
    for (py::handle c : classes)
        if (is_scalar(c) && equal(c, value)) return true;
    return false;
}

// The constant that a constant strategy predicts, one per output (tiled for every input row):
// one of the output's classes, as fitting checks.
void dummy_constant(py::handle obj, const std::vector<py::list>& classes, const std::string& who) {
    py::object constant = own_attr(obj, "constant");
    if (!constant) return;
    const auto outputs = static_cast<std::int64_t>(classes.size());
    std::optional<py::list> each = items_of(constant, outputs);
    if (!each && outputs == 1 && is_scalar(constant)) each = py::list(py::make_tuple(constant));
    expect(each.has_value(), who, "constant", "it is not one class per output");
    for (std::int64_t k = 0; k < outputs; ++k) {
        py::handle value = (*each)[static_cast<std::size_t>(k)];
        expect(is_scalar(value) && among(value, classes[static_cast<std::size_t>(k)]), who, "constant",
               [&] { return "it is not one of the classes of output " + num(k); });
    }
}

// Its classes, their count and their probabilities, for one output or as lists of one per output.
void dummy_more(Ctx&, py::handle obj, Sizes& sizes, const std::string& who) {
    auto outputs = sizes.get('O');
    py::object classes = own_attr(obj, "classes_");
    if (!outputs || !classes) return;
    if (*outputs != 1) has_form(classes, "list(O)", sizes, who, "classes_");  // as many outputs as it lists
    static const char* const fields[][2] = {
        {"classes_", "label(M)"}, {"n_classes_", "count(M)"}, {"class_prior_", "num(M)"}};
    std::vector<Sizes> each(static_cast<std::size_t>(*outputs));
    for (const auto& [field, form] : fields) {
        py::object value = own_attr(obj, field);
        if (!value) continue;
        if (*outputs == 1) {
            has_form(value, form, each[0], who, field);
            continue;
        }
        has_form(value, "list(O)", sizes, who, field);
        for (std::int64_t k = 0; k < *outputs; ++k)
            has_form(value[py::int_(k)], form, each[static_cast<std::size_t>(k)], who, field, item(k));
    }
    // a fitted classifier has its strategy (scikit-learn's predict reads it unchecked)
    if (!text_is(need_attr(obj, "_strategy", who), "constant")) return;
    std::vector<py::list> known;
    for (std::int64_t k = 0; k < *outputs; ++k) {
        py::object c = *outputs == 1 ? classes : py::object(classes[py::int_(k)]);
        known.push_back(py::list(c.attr(interned("tolist"))()));
    }
    dummy_constant(obj, known, who);
}

// Each feature's edges, one more than its bins.
void bins_more(Ctx&, py::handle obj, Sizes&, const std::string& who) {
    py::object edges = own_attr(obj, "bin_edges_"), bins = own_attr(obj, "n_bins_");
    if (!edges || !bins) return;
    Ints counts = ints_of(bins, who, "n_bins_");
    py::list each = edges.attr(interned("tolist"))();
    for (std::int64_t j = 0; j < counts.size(); ++j) {
        Sizes feature;
        feature.set('M', counts.view()[j] + 1, false);
        has_form(each[static_cast<std::size_t>(j)], "num(M)", feature, who, "bin_edges_", item(j));
    }
}

void ordinal_more(Ctx&, py::handle obj, Sizes&, const std::string& who) {
    py::object categories = own_attr(obj, "categories_");
    if (!categories) return;
    std::int64_t i = 0;
    for (py::handle each : categories) {
        Sizes any;
        has_form(each, "any(*)", any, who, "categories_", item(i++));
    }
}

void one_hot_more(Ctx& c, py::handle obj, Sizes& sizes, const std::string& who) {
    ordinal_more(c, obj, sizes, who);
    if (py::object combiner = own_attr(obj, "feature_name_combiner"))
        called_at_use(combiner, 0, who, "feature_name_combiner");
}

// The features it reports on: positions among the F features, in order.
void indicator_more(Ctx&, py::handle obj, Sizes& sizes, const std::string& who) {
    py::object features = own_attr(obj, "features_");
    auto width = sizes.get('F');
    if (!features || !width) return;
    Ints positions = ints_of(features, who, "features_");
    expect_empty(core::check_values_in(positions.view(), 0, *width), who, "features_");
    expect_empty(core::check_ascending(positions.view()), who, "features_");
}

// A weight multiplies a transformer's whole output: NumPy would broadcast that output against
// an array of weights.
void weights_more(Ctx&, py::handle obj, Sizes&, const std::string& who) {
    py::object weights = own_attr(obj, "transformer_weights");
    if (!weights || weights.is_none()) return;
    expect(PyDict_Check(weights.ptr()), who, "transformer_weights", "it is not a dict of weights");
    for (auto entry : py::reinterpret_borrow<py::dict>(weights))
        expect(is_real(entry.second), who, "transformer_weights", [&] {
            return "the weight of " + qv::repr(entry.first) + " is " + what_it_is(entry.second) + ", not a number";
        });
}

// The fields of a template that str.format fills: the name of each field and its format spec.
// Empty when str.format cannot read the template (it then raises where the template is used).
std::vector<std::pair<std::string, std::string>> template_fields(py::handle text) {
    std::vector<std::pair<std::string, std::string>> fields;
    try {
        for (py::handle part : attr_cached("_string", "formatter_parser")(text)) {
            py::tuple parsed = py::reinterpret_borrow<py::tuple>(part);  // literal, field, spec, conversion
            if (!parsed[1].is_none()) fields.emplace_back(parsed[1].cast<std::string>(), parsed[2].cast<std::string>());
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return {};
    }
    return fields;
}

// How a column transformer names its output features (scikit-learn 1.6 on): by a function that
// it calls with a transformer's name and each of that transformer's feature names (one that a
// stored object may call), by a template that str.format fills with the two, or as a flag says.
// A format spec would pad every name to the width it gives, and a name used many times would be
// copied as many times into every name: each of the two is used at most once, as it is.
void names_template(py::handle obj, const std::string& who) {
    const char* const field = "verbose_feature_names_out";
    py::object names = own_attr(obj, field);
    if (!names) return;
    if (!PyUnicode_Check(names.ptr())) {
        if (PyCallable_Check(names.ptr())) called_at_use(names, 0, who, field);
        return;
    }
    int used[2] = {0, 0};
    for (const auto& [name, spec] : template_fields(names)) {
        expect(spec.empty(), who, field, [&] { return "its field {" + name + "} has the format spec '" + spec + "'"; });
        const std::string root = name.substr(0, name.find_first_of(".["));
        for (int i = 0; i < 2; ++i) {
            const char* known = i ? "transformer_name" : "feature_name";
            expect(root != known || ++used[i] == 1, who, field,
                   [&] { return std::string("it uses {") + known + "} more than once"; });
        }
    }
}

void columns_more(Ctx& c, py::handle obj, Sizes& sizes, const std::string& who) {
    weights_more(c, obj, sizes, who);
    names_template(obj, who);
}

// A function that the transformer calls on its input with the keywords stored beside it.
void transformer_function(py::handle obj, const char* field, const char* keywords, const std::string& who) {
    py::object f = own_attr(obj, field);
    if (!f) return;
    stored_keywords(own_attr(obj, keywords), called_at_use(f, ELEMENTWISE | CHECK_ARRAY, who, field), who, keywords);
}

void function_more(Ctx&, py::handle obj, Sizes&, const std::string& who) {
    transformer_function(obj, "func", "kw_args", who);
    transformer_function(obj, "inverse_func", "inv_kw_args", who);
    if (py::object names = own_attr(obj, "feature_names_out")) called_at_use(names, 0, who, "feature_names_out");
}

// The features each estimator is given: _max_features of the F features, at most all of them.
void bagging_more(Ctx&, py::handle obj, Sizes& sizes, const std::string& who) {
    py::object features = own_attr(obj, "estimators_features_");
    auto width = sizes.get('F');
    if (!features || !width) return;
    std::int64_t i = 0;
    for (py::handle each : features) {
        has_form(each, "int(M)", sizes, who, "estimators_features_", item(i));
        expect(*sizes.get('M') <= *width, who, "estimators_features_",
               [&] { return item(i) + "it takes more than the " + num(*width) + " features"; });
        expect_empty(core::check_values_in(ints_of(each, who, "estimators_features_").view(), 0, *width), who,
                     "estimators_features_");
        ++i;
    }
}

const ClassForms CLASSES[] = {
    {"sklearn.linear_model._logistic.LogisticRegression", LINEAR},
    {"sklearn.linear_model._ridge.RidgeClassifier", RIDGE},
    {"sklearn.linear_model._stochastic_gradient.SGDClassifier", LINEAR},
    {"sklearn.linear_model._perceptron.Perceptron", LINEAR},
    {"sklearn.svm._classes.LinearSVC", LINEAR},
    {"sklearn.discriminant_analysis.LinearDiscriminantAnalysis", DISCRIMINANT, discriminant_more, true},
    {"sklearn.naive_bayes.GaussianNB", GAUSSIAN_NB},
    {"sklearn.covariance._empirical_covariance.EmpiricalCovariance", COVARIANCE, covariance_more},
    {"sklearn.covariance._shrunk_covariance.ShrunkCovariance", COVARIANCE, covariance_more},
    {"sklearn.covariance._shrunk_covariance.LedoitWolf", COVARIANCE, covariance_more},
    {"sklearn.covariance._shrunk_covariance.OAS", COVARIANCE, covariance_more},
    {"sklearn.naive_bayes.BernoulliNB", DISCRETE_NB},
    {"sklearn.naive_bayes.MultinomialNB", DISCRETE_NB},
    {"sklearn.naive_bayes.ComplementNB", DISCRETE_NB},
    {"sklearn.naive_bayes.CategoricalNB", CATEGORICAL_NB, categorical_nb_more},
    {"sklearn.svm._classes.SVC", SVM},
    {"sklearn.svm._classes.NuSVC", SVM},
    {"sklearn.neural_network._multilayer_perceptron.MLPClassifier", PERCEPTRON, perceptron_more},
    {"sklearn.dummy.DummyClassifier", DUMMY, dummy_more},
    {"sklearn.calibration.CalibratedClassifierCV", CALIBRATED_CV},
    {"sklearn.calibration._CalibratedClassifier", CALIBRATED},
    {"sklearn.calibration._SigmoidCalibration", SIGMOID},
    {"sklearn.calibration._TemperatureScaling", TEMPERATURE},
    {"sklearn.isotonic.IsotonicRegression", ISOTONIC},
    {"sklearn.pipeline.Pipeline", PIPELINE},
    {"sklearn.pipeline.FeatureUnion", UNION, weights_more},
    {"sklearn.compose._column_transformer.ColumnTransformer", COLUMNS, columns_more, true},
    {"sklearn.preprocessing._data.StandardScaler", STANDARD, nullptr, true},
    {"sklearn.preprocessing._data.MinMaxScaler", MIN_MAX, nullptr, true},
    {"sklearn.preprocessing._data.RobustScaler", ROBUST, nullptr, true},
    {"sklearn.preprocessing._data.MaxAbsScaler", MAX_ABS, nullptr, true},
    {"sklearn.preprocessing._discretization.KBinsDiscretizer", BINS, bins_more, true},
    {"sklearn.preprocessing._encoders.OneHotEncoder", ONE_HOT, one_hot_more, true},
    {"sklearn.preprocessing._encoders.OrdinalEncoder", ORDINAL, ordinal_more, true},
    {"sklearn.preprocessing._function_transformer.FunctionTransformer", {}, function_more, true},
    {"sklearn.preprocessing._label.LabelEncoder", LABELS},
    {"sklearn.preprocessing._label.LabelBinarizer", BINARIZER},
    {"sklearn.impute._base.SimpleImputer", IMPUTER, nullptr, true},
    {"sklearn.impute._base.MissingIndicator", INDICATOR, indicator_more, true},
    {"sklearn.ensemble._weight_boosting.AdaBoostClassifier", ADABOOST},
    {"sklearn.ensemble._bagging.BaggingClassifier", BAGGING, bagging_more},
    {"sklearn.ensemble._forest.RandomForestClassifier", FOREST},
    {"sklearn.ensemble._forest.ExtraTreesClassifier", FOREST},
    {"sklearn.ensemble._hist_gradient_boosting.gradient_boosting.HistGradientBoostingClassifier", HISTOGRAM},
    {"sklearn.neighbors._classification.KNeighborsClassifier", NEIGHBOURS},
    {"sklearn.neighbors._unsupervised.NearestNeighbors", NEIGHBOURS},
};

const ClassForms* forms_of(py::handle obj) {
    static const auto* by_type = [] {
        auto* made = new std::unordered_map<std::string_view, const ClassForms*>();
        for (const ClassForms& c : CLASSES) made->emplace(c.type, &c);
        return made;
    }();
    auto found = by_type->find(name_of(obj));
    return found == by_type->end() ? nullptr : found->second;
}

void field_form(py::handle obj, const Fitted& f, Sizes& sizes, const std::string& who) {
    py::object holder = f.within ? own_attr(obj, f.within) : py::reinterpret_borrow<py::object>(obj);
    py::object value = holder ? own_attr(holder, f.field) : py::object();
    if (!value) return;
    if (f.within)
        has_form(value, f.form, sizes, who, std::string(f.within) + "." + f.field);
    else
        has_form(value, f.form, sizes, who, f.field);
}

}  // namespace

bool workers_capped(py::handle dict, const char* key) {
    py::object count = item_of(dict, key);
    if (!count || count.is_none()) return true;
    // an integer of any size; a bool among them, which scikit-learn takes for 0 or 1
    if (!PyLong_Check(count.ptr()) && !is_instance(count, attr_cached("numpy", "integer"))) return false;
    py::object n = py::reinterpret_steal<py::object>(PyNumber_Index(count.ptr()));
    if (!n) throw py::error_already_set();
    py::int_ cap(core::worker_cap());
    const int above = PyObject_RichCompareBool(n.ptr(), cap.ptr(), Py_GT);
    if (above < 0) throw py::error_already_set();
    if (above && PyDict_SetItem(dict.ptr(), interned(key).ptr(), cap.ptr()) < 0) throw py::error_already_set();
    return true;
}

void workers_bounded(py::handle obj, const char* field, const std::string& who) {
    if (!own_attr(obj, field)) return;
    expect(workers_capped(obj.attr("__dict__"), field), who, field,
           "it is not a count of threads or processes to start (an integer or None)");
}

// How much an object reports as it works: a bool or a count from 0, as scikit-learn's
// parameters take it. joblib works out from it, in the thread that collects its workers' results,
// which results to report: any other value raises there, and the call that waits for the results
// then waits for ever.
void verbosity_bounded(py::handle obj, const std::string& who) {
    py::object verbose = own_attr(obj, "verbose");
    if (!verbose || PyBool_Check(verbose.ptr())) return;
    const auto n = as_int(verbose);
    expect(n && *n >= 0 && *n <= std::numeric_limits<std::int32_t>::max(), who, "verbose",
           "it is not a bool nor a count from 0 of what to report");
}

void fitted_forms(Ctx& c, py::handle obj, Sizes& sizes) {
    const std::string& who = name_of(obj);
    for (const char* field : WORKERS) workers_bounded(obj, field, who);
    verbosity_bounded(obj, who);
    for (const Fitted& f : COMMON) field_form(obj, f, sizes, who);
    const ClassForms* forms = forms_of(obj);
    if (!forms) return;
    for (const Fitted& f : forms->fields) field_form(obj, f, sizes, who);
    if (forms->more) forms->more(c, obj, sizes, who);
    // names made for features that no array of the object holds: as many as its input has
    auto features = sizes.get('F');
    if (forms->names_features && features && !sizes.held('F') && !own_attr(obj, "feature_names_in_"))
        c.take(*features, who, "n_features_in_");
}

void fitted_forms(Ctx& c, py::handle obj) {
    Sizes sizes;
    fitted_forms(c, obj, sizes);
}

// --- what is called at use -----------------------------------------------------------------------

namespace {

// A function of this package that loading may name (none of its database layer or dashboard
// client, nor those that read or write files or change the current project); its classes are
// not called: making one may record rows.
bool own_function(py::handle f) {
    return (PyFunction_Check(f.ptr()) || PyCFunction_Check(f.ptr())) && own_object(f);
}

// A function defined in a module that the user trusts, or an instance of a class defined there.
bool trusted_code(py::handle f) {
    if (PyType_Check(f.ptr()) || PyModule_Check(f.ptr()) || !PyCallable_Check(f.ptr())) return false;
    if (PyFunction_Check(f.ptr())) return trusted_object(f);
    if (PyCFunction_Check(f.ptr()) || is_partial(f)) return false;
    return trusted_object(py::type::handle_of(f));
}

// One of NumPy's element-wise functions of one input and one output: its output has the
// input's shape.
bool elementwise(py::handle f) {
    if (!is_instance(f, attr_cached("numpy", "ufunc"))) return false;
    return as_int(f.attr(interned("nin"))) == 1 && as_int(f.attr(interned("nout"))) == 1 &&
           f.attr(interned("signature")).is_none();
}

// The functions of `module` named (those this version has), kept for the process.
const std::vector<py::object>& functions_of(const char* module, std::initializer_list<const char*> names) {
    auto* found = new std::vector<py::object>();
    for (const char* name : names)
        if (py::object f = optional_attr(module, name)) found->push_back(f);
    return *found;
}

bool one_of(py::handle f, const std::vector<py::object>& functions) {
    return std::any_of(functions.begin(), functions.end(), [&](const py::object& known) { return known.is(f); });
}

// NumPy's rounding, clipping and replacing of what is not finite: their output has the
// input's shape as long as the numbers they are given with it are single numbers.
bool rounding(py::handle f) {
    static const auto& functions = functions_of("numpy", {"round", "around", "clip", "nan_to_num"});
    return one_of(f, functions);
}

// SciPy's distances between two points, which check the weights and matrices they are given
// against the points and give one number.
bool distance(py::handle f) {
    static const auto& functions = functions_of(
        "scipy.spatial.distance",
        {"braycurtis", "canberra", "chebyshev", "cityblock", "correlation", "cosine", "dice", "euclidean", "hamming",
         "jaccard", "jensenshannon", "kulczynski1", "mahalanobis", "minkowski", "rogerstanimoto", "russellrao",
         "seuclidean", "sokalmichener", "sokalsneath", "sqeuclidean", "yule"});
    return one_of(f, functions);
}

bool is_check_array(py::handle f) { return f.is(attr_cached("sklearn.utils.validation", "check_array")); }

std::string function_name(py::handle f) {
    const std::string module = text_attr(f, "__module__"), name = text_attr(f, "__qualname__");
    if (!name.empty()) return "'" + (module.empty() ? name : module + "." + name) + "'";
    return "a '" + name_of(f) + "'";
}

// What keywords stored for a function of `kind` would do wrong, or "".
std::string keywords_problem(const py::dict& all, Called kind) {
    if (kind == Called::Own || kind == Called::Trusted || all.empty()) return {};
    if (kind == Called::Rounding) {
        // the decimals, bounds and replacements they take, and whether to copy: single numbers
        static const char* const known[] = {"decimals", "a_min", "a_max", "min", "max", "copy", "nan", "posinf",
                                            "neginf"};
        for (auto entry : all) {
            bool ok = false;
            for (const char* key : known) ok = ok || text_is(entry.first, key);
            if (!ok || !(entry.second.is_none() || is_real(entry.second)))
                return "it passes " + qv::repr(entry.first) + " as " + what_it_is(entry.second) +
                       ", where only one number is taken";
        }
        return {};
    }
    if (kind != Called::CheckArray) return "it passes keywords to a library function, which could size what it makes";
    // what the estimators store: the types to convert to, and whether to refuse what is not finite
    for (auto entry : all) {
        const bool types = text_is(entry.first, "dtype"), finite = text_is(entry.first, "force_all_finite") ||
                                                                     text_is(entry.first, "ensure_all_finite");
        bool ok = finite && (is_flag(entry.second) || text_is(entry.second, "allow-nan"));
        if (types) {
            ok = text_is(entry.second, "numeric") || is_plain_dtype(entry.second);
            if (is_list_or_tuple(entry.second)) {
                ok = true;
                for (py::handle t : entry.second) ok = ok && is_plain_dtype(t);
            }
        }
        if (!ok)
            return "it passes check_array " + qv::repr(entry.first) + " as " + what_it_is(entry.second) +
                   ", which scikit-learn's estimators never store";
    }
    return {};
}

// A partial object where a function is called: its function is one that may be called there,
// and it holds what that function may be stored with.
Called partial_at_use(py::handle f, unsigned library, const std::string& who, const char* field) {
    py::object func = f.attr(interned("func"));
    expect(!is_partial(func), who, field, "it is a partial object of a partial object");
    const Called kind = called_at_use(func, library, who, field);
    expect(kind == Called::Own || kind == Called::Trusted || py::len(f.attr(interned("args"))) == 0, who, field,
           [&] { return "it binds arguments of " + function_name(func) + ", which takes them only from its caller"; });
    stored_keywords(f.attr(interned("keywords")), kind, who, field);
    return kind;
}

}  // namespace

bool is_partial(py::handle o) { return is_instance(o, attr_cached("functools", "partial")); }

Called called_at_use(py::handle f, unsigned library, const std::string& who, const char* field) {
    if (f.is_none()) return Called::None;
    if (PyUnicode_Check(f.ptr())) return Called::Text;
    if (is_partial(f)) return partial_at_use(f, library, who, field);
    if (own_function(f)) return Called::Own;
    if (trusted_code(f)) return Called::Trusted;
    if ((library & ELEMENTWISE) && elementwise(f)) return Called::Elementwise;
    if ((library & ELEMENTWISE) && rounding(f)) return Called::Rounding;
    if ((library & DISTANCE) && distance(f)) return Called::Distance;
    if ((library & CHECK_ARRAY) && is_check_array(f)) return Called::CheckArray;
    std::string allowed = "this package's functions, functions defined in a module the user trusts";
    if (library & ELEMENTWISE) allowed += ", NumPy's element-wise functions of one input, round, clip, nan_to_num";
    if (library & DISTANCE) allowed += ", SciPy's distances between two points";
    if (library & CHECK_ARRAY) allowed += ", scikit-learn's check_array";
    inconsistent(who, field, "it is " + function_name(f) + ", which a stored object may not call when it is used (" +
                                 allowed + " or a name)");
}

void stored_keywords(py::handle keywords, Called kind, const std::string& who, const char* field) {
    if (!keywords || keywords.is_none()) return;
    expect(PyDict_Check(keywords.ptr()), who, field, "it is not a dict of keywords");
    expect_empty(keywords_problem(py::reinterpret_borrow<py::dict>(keywords), kind), who, field);
}

bool reviewed_keywords(py::handle f, py::handle keywords) {
    if (!PyDict_Check(keywords.ptr())) return false;
    Called kind = Called::None;
    if (rounding(f)) kind = Called::Rounding;
    if (is_check_array(f)) kind = Called::CheckArray;
    return kind != Called::None && keywords_problem(py::reinterpret_borrow<py::dict>(keywords), kind).empty();
}

}  // namespace qv::stored
