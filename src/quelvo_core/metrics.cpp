// quelvo_core.metrics: accuracy and fairness metrics, overall, per protected group and as
// privileged-minus-unprivileged differences.
//
// Every metric takes its inputs as keywords from one set (pred, label, protected, data,
// privileged, unprivileged, positive_outcome_label, negative_outcome_label), ignores the ones it
// does not use and returns {its own name: value}. The metric steps call these functions once per
// segment, metric and group, so one-dimensional numeric arrays are counted by the native kernels
// in core/metric_counts; anything else (object arrays, lists, series, odd dtypes or scalars) takes
// the same formulas through NumPy. Both give the same values and the same result types.
#include "quelvo_core/metrics.h"

#include "core/array_view.h"
#include "core/metric_counts.h"
#include "support/checks.h"
#include "support/classdef.h"
#include "support/modules.h"
#include "support/numeric.h"

#include <cmath>
#include <optional>

namespace qv {

namespace {

using core::Column;
using core::Counts;
using core::DType;
using core::Scalar;

// The enumerator order is the index into ModuleState::functions, so the seven kinds and the seven
// stored function objects must stay in the same order.
enum class Kind { Accuracy, TruePos, TrueNeg, DemographicParity, EqualOddsTpr, EqualOddsTnr, EqualOpportunity };

// Gives both the public function name and the key of its one-entry result dict; known_metric and
// wrapped_value rely on the two being the same string.
const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Accuracy: return "accuracy";
        case Kind::TruePos: return "true_pos_rate";
        case Kind::TrueNeg: return "true_neg_rate";
        case Kind::DemographicParity: return "demographic_parity";
        case Kind::EqualOddsTpr: return "equal_odds_tpr";
        case Kind::EqualOddsTnr: return "equal_odds_tnr";
        case Kind::EqualOpportunity: return "equal_opportunity";
    }
    return "";
}

// Cached NumPy objects plus the metric function objects as first defined. Comparing a module
// attribute with these by identity is how the code notices that a metric has been replaced.
struct ModuleState {
    py::object module;
    py::object float64, int64, nan;
    py::object functions[7];  // the metric function objects, indexed by Kind
};

// Set once by init_metrics. Every helper below dereferences it without a check, so none may run
// before the module is initialised.
ModuleState* state = nullptr;

py::object fn_of(Kind k) { return state->functions[static_cast<int>(k)]; }

// ---------------------------------------------------------------------------------------------
// Conversion at the boundary

void run_counts(const core::CountRequest& req, Counts& a, Counts& b) {
    // The counts come out the same either way. Only arrays of at least GIL_RELEASE_THRESHOLD rows
    // let other Python threads run during the kernel. `a` receives the counts of all rows, or of
    // the privileged rows when a group is set; `b` receives the unprivileged rows.
    if (req.pred.size >= core::GIL_RELEASE_THRESHOLD) {
        py::gil_scoped_release release;
        core::count_groups(req, a, b);
    } else {
        core::count_groups(req, a, b);
    }
}

// ---------------------------------------------------------------------------------------------
// Python-level building blocks of the formulas (the NumPy path)

py::object eq(py::handle a, py::handle b) {
    // Python `==`: elementwise for NumPy arrays and Series, which gives the boolean masks used
    // below.
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Python `&`; on two boolean arrays it is the elementwise AND that combines two conditions.
py::object both(py::handle a, py::handle b) {
    PyObject* r = PyNumber_And(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A null result means a Python exception is pending. Throwing error_already_set hands that
// exception on to the caller unchanged.
py::object binop(PyObject* (*op)(PyObject*, PyObject*), py::handle a, py::handle b) {
    PyObject* r = op(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// `o[key]` in Python terms; used both with boolean masks (group rows) and with integer index
// arrays (neighbour rows).
py::object subscript(py::handle o, py::handle key) {
    PyObject* r = PyObject_GetItem(o.ptr(), key.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}


// Native results are wrapped in NumPy scalar types so they carry the same type as the values the
// NumPy path produces.
py::object np_int(std::int64_t v) { return state->int64(py::int_(v)); }
py::object np_float(double v) { return state->float64(py::float_(v)); }

// The interpreter's built-in sum over a boolean array: a NumPy integer, or 0 when empty.
py::object count_of(std::int64_t count, std::int64_t rows) { return rows == 0 ? py::object(py::int_(0)) : np_int(count); }

// Built-in `sum`, counted natively for one-dimensional boolean arrays (same value and type).
py::object py_count(py::handle x) {
    // Only an exact ndarray with a Bool column is counted here; subclasses and other dtypes keep
    // the interpreter's sum.
    if (is_exact_ndarray(x)) {
        auto col = numeric_column(x);
        if (col && col->dtype == DType::Bool) {
            const char* p = static_cast<const char*>(col->data);
            std::int64_t c = 0;
            // The stride is in bytes, because p is a char pointer. A contiguous bool array steps
            // 1, and a view such as arr[::2] steps 2.
            for (std::ptrdiff_t i = 0; i < col->size; ++i) c += p[i * col->stride] != 0;
            // An empty array returns the Python int 0, as sum() of an empty sequence does.
            return count_of(c, col->size);
        }
    }
    return builtins().attr("sum")(x);
}

// `num / den` when `den != 0`, else NaN.
py::object rate_py(py::handle num, py::handle den) {
    // The zero test goes through Python comparison, so it works for Python and NumPy integers
    // alike. For example, num 3 and den 4 give 0.75; den 0 gives NaN.
    if (truthy(binop([](PyObject* a, PyObject* b) { return PyObject_RichCompare(a, b, Py_NE); }, den, py::int_(0))))
        return binop(PyNumber_TrueDivide, num, den);
    return state->nan;
}

// Plain double division, not rounded. For example, 3 of 4 gives float64(0.75); a zero denominator
// gives NaN instead of dividing.
py::object rate_native(std::int64_t num, std::int64_t den) {
    if (den != 0) return np_float(static_cast<double>(num) / static_cast<double>(den));
    return state->nan;
}

// Every metric returns a dict of this shape: {its name: value}.
py::dict one(const char* key, py::handle value) {
    py::dict d;
    d[key] = value;
    return d;
}

// ---------------------------------------------------------------------------------------------
// Checking the arguments, before any work

// The length of a one-dimensional array argument (a NumPy array, a pandas Series or Index,
// an extension array). None is a missing argument: ValueError, or TypeError for the group
// forms.
Py_ssize_t array_length(const std::string& name, py::handle v, bool none_is_type_error = false) {
    // A None argument is treated as missing. The group forms report it as a TypeError; every other
    // caller gets ValueError.
    if (v.is_none()) {
        if (none_is_type_error) raise_type_error("'" + name + "' must be a one-dimensional array, not None");
        raise_value_error("'" + name + "' must not be empty");
    }
    // The first dimension of the array as checked by check_array for one dimension, so this is the
    // row count.
    return check_array(v, name, 1)[0];
}

// pred and label of a basic metric.
void check_pred_label(py::handle pred, py::handle label) {
    // pred is checked first, so a bad pred is reported before label is looked at. label must then
    // have the same length as pred.
    Py_ssize_t n = array_length("pred", pred);
    check_same_length("label", array_length("label", label), "pred", n);
}

// ---------------------------------------------------------------------------------------------
// The basic metrics

// The value of a basic metric from the counts of its rows (native path).
py::object value_from_counts(Kind k, const Counts& c) {
    // Reads only the counts that flags_of asked for, plus c.n. Accuracy is rounded to two decimals
    // to match round(mean, 2) on the NumPy path; the rates are not rounded. Accuracy divides by
    // c.n unguarded, so callers must skip this path when n is 0. Example: eq 7, n 9 gives 0.777…,
    // which rounds to 0.78.
    switch (k) {
        case Kind::Accuracy: return np_float(core::round2(static_cast<double>(c.eq) / static_cast<double>(c.n)));
        case Kind::TruePos:
        case Kind::EqualOddsTpr:
        case Kind::EqualOpportunity: return rate_native(c.eq_l_pos, c.l_pos);
        case Kind::TrueNeg:
        case Kind::EqualOddsTnr: return rate_native(c.eq_l_neg, c.l_neg);
        case Kind::DemographicParity: return rate_native(c.p_pos, c.n);
    }
    return py::none();
}

// Tells the kernel which counts to gather. A kind that needs a count it does not request here
// would read an unfilled field in value_from_counts.
unsigned flags_of(Kind k) {
    switch (k) {
        case Kind::Accuracy: return core::COUNT_EQ;
        case Kind::TruePos:
        case Kind::EqualOddsTpr:
        case Kind::EqualOpportunity: return core::COUNT_EQ | core::COUNT_L_POS;
        case Kind::TrueNeg:
        case Kind::EqualOddsTnr: return core::COUNT_EQ | core::COUNT_L_NEG;
        case Kind::DemographicParity: return core::COUNT_P_POS;
    }
    return 0;
}

// Demographic parity looks only at the predictions, so for it prepare neither converts nor checks
// label.
bool uses_label(Kind k) { return k != Kind::DemographicParity; }
bool uses_pos(Kind k) {
    return k == Kind::TruePos || k == Kind::EqualOddsTpr || k == Kind::EqualOpportunity || k == Kind::DemographicParity;
}
bool uses_neg(Kind k) { return k == Kind::TrueNeg || k == Kind::EqualOddsTnr; }

// Fills a count request for metric `k` over pred/label with the outcome labels; false when the
// inputs are not for the native path.
bool prepare(Kind k, py::handle pred, py::handle label, py::handle pos, py::handle neg, core::CountRequest& req) {
    // A pred that is not a numeric column makes the caller take the NumPy path; nothing here
    // raises.
    auto p = numeric_column(pred);
    if (!p) return false;
    req.pred = *p;
    if (uses_label(k)) {
        auto l = numeric_column(label);
        // A label of another length is left to the NumPy formulas, which handle the mismatch as
        // NumPy does.
        if (!l || l->size != p->size) return false;
        req.label = *l;
    }
    if (uses_pos(k)) {
        // The favourable label is compared with pred for demographic parity, but with label for
        // the rates. It must therefore be converted against the column it will meet.
        auto s = k == Kind::DemographicParity ? scalar_for(pos, {&req.pred}) : scalar_for(pos, {&req.label});
        if (!s) return false;
        req.pos = *s;
    }
    if (uses_neg(k)) {
        auto s = scalar_for(neg, {&req.label});
        if (!s) return false;
        req.neg = *s;
    }
    // This is set last, and only when every needed input converted.
    req.flags = flags_of(k);
    return true;
}

// Example: pred [1,0,1,1], label [1,1,0,1], outcome 1. Three rows have label 1; of these, rows 0
// and 3 are predicted correctly, so the result is 2/3.
py::object true_rate_py(py::handle pred, py::handle label, py::handle outcome) {
    py::object correct = py_count(both(eq(pred, label), eq(label, outcome)));
    py::object all = py_count(eq(label, outcome));
    return rate_py(correct, all);
}

// No group is set in the request, so the whole-array counts land in `a`; `b` stays unused.
py::object true_pos_value(py::handle pred, py::handle label, py::handle pos) {
    core::CountRequest req;
    if (prepare(Kind::TruePos, pred, label, pos, py::none(), req)) {
        Counts a, b;
        run_counts(req, a, b);
        return value_from_counts(Kind::TruePos, a);
    }
    return true_rate_py(pred, label, pos);
}

py::object true_neg_value(py::handle pred, py::handle label, py::handle neg) {
    core::CountRequest req;
    if (prepare(Kind::TrueNeg, pred, label, py::none(), neg, req)) {
        Counts a, b;
        run_counts(req, a, b);
        return value_from_counts(Kind::TrueNeg, a);
    }
    return true_rate_py(pred, label, neg);
}

// The value the module's current `true_pos_rate` / `true_neg_rate` gives (looked up at each call,
// so a replaced function is honoured).
py::object wrapped_value(Kind inner, py::handle pred, py::handle label, const char* outcome_kw, py::handle outcome) {
    // The module attribute is read at every call. If it is still the original function, the value
    // is computed directly; otherwise the replacement is called with keywords and its result is
    // indexed by the inner name, e.g. result["true_pos_rate"].
    py::object fn = state->module.attr(kind_name(inner));
    if (fn.is(fn_of(inner)))
        return inner == Kind::TruePos ? true_pos_value(pred, label, outcome) : true_neg_value(pred, label, outcome);
    py::dict kw;
    kw["pred"] = pred;
    kw["label"] = label;
    kw[outcome_kw] = outcome;
    return subscript(fn(**kw), py::str(kind_name(inner)));
}

py::object accuracy_value(py::handle pred_in, py::handle label_in) {
    // Plain sequences are welcome here, but not a missing argument, a text or a single value.
    py::object asarray = state->module.attr("np").attr("asarray");
    py::object converted[2];
    const char* names[2] = {"pred", "label"};
    py::handle given[2] = {pred_in, label_in};
    for (int i = 0; i < 2; ++i) {
        if (given[i].is_none()) raise_value_error(std::string("'") + names[i] + "' must not be empty");
        converted[i] = asarray(given[i]);
        // A scalar or a string converts to a 0-d array. Such inputs are rejected here, before any
        // length check.
        if (py::reinterpret_borrow<py::array>(converted[i]).ndim() == 0)
            raise_type_error(std::string("'") + names[i] + "' must be a sequence of labels, not " + type_name(given[i]));
    }
    py::object pred = converted[0], label = converted[1];
    check_pred_label(pred, label);
    core::CountRequest req;
    // Empty inputs skip the native path, whose accuracy divides by n. NumPy's mean of an empty
    // array gives the documented NaN instead.
    if (prepare(Kind::Accuracy, pred, label, py::none(), py::none(), req) && req.pred.size > 0) {
        Counts a, b;
        run_counts(req, a, b);
        return value_from_counts(Kind::Accuracy, a);
    }
    // Elementwise equality, then its mean and round(…, 2). This matches the native path's value,
    // e.g. 0.78 for 7 of 9.
    py::object value = eq(pred, label).attr("mean")();
    return builtins().attr("round")(value, 2);
}

py::object demographic_parity_value(py::handle pred, py::handle pos) {
    core::CountRequest req;
    if (prepare(Kind::DemographicParity, pred, py::none(), pos, py::none(), req)) {
        Counts a, b;
        run_counts(req, a, b);
        return value_from_counts(Kind::DemographicParity, a);
    }
    // The share of rows predicted with pos. For example, pred [1,0,1] with pos 1 gives 2/3; an
    // empty pred gives NaN through rate_py.
    py::object count = py_count(eq(pred, pos));
    Py_ssize_t n = PyObject_Length(pred.ptr());
    if (n < 0) throw py::error_already_set();
    return rate_py(count, py::int_(n));
}

// ---------------------------------------------------------------------------------------------
// Group comparison

std::optional<Kind> known_metric(py::handle metric, py::handle name) {
    // Only the original function objects qualify, matched by identity. Any other callable, even
    // one with a metric's name, goes the general path.
    for (int i = 0; i < 7; ++i) {
        if (!metric.is(state->functions[i])) continue;
        Kind k = static_cast<Kind>(i);
        // A renamed function object no longer finds its value under its name: leave that to
        // the general path, which fails the same way the look-up does.
        if (!PyUnicode_Check(name.ptr()) || name.cast<std::string>() != kind_name(k)) return std::nullopt;
        // These metrics delegate to the module's current true_pos_rate or true_neg_rate. If that
        // has been replaced, native counting would bypass the replacement, so the general path is
        // taken.
        if (k == Kind::EqualOddsTpr || k == Kind::EqualOpportunity)
            if (!py::object(state->module.attr("true_pos_rate")).is(fn_of(Kind::TruePos))) return std::nullopt;
        if (k == Kind::EqualOddsTnr)
            if (!py::object(state->module.attr("true_neg_rate")).is(fn_of(Kind::TrueNeg))) return std::nullopt;
        return k;
    }
    return std::nullopt;
}

// Both group values of a basic metric in one native pass; false when the inputs need NumPy.
bool group_values_native(Kind k, py::handle pred, py::handle label, py::handle protected_, py::handle data,
                         py::handle privileged, py::handle unprivileged, py::handle pos, py::handle neg,
                         py::object& res_priv, py::object& res_unpriv) {
    core::CountRequest req;
    // The general path slices `label` (and `data`) for every metric, so they must slice cleanly.
    auto l = numeric_column(label);
    if (!l) return false;
    if (!prepare(k, pred, label, pos, neg, req)) return false;
    // A length mismatch is left to the general path, which raises or slices as NumPy does.
    if (l->size != req.pred.size) return false;
    auto g = numeric_column(protected_);
    if (!g || g->size != req.pred.size) return false;
    // data is only sliced, never counted. It must be an exact ndarray whose first dimension
    // matches pred, or the general path handles it.
    if (!data.is_none()) {
        if (!is_exact_ndarray(data)) return false;
        auto d = py::reinterpret_borrow<py::array>(data);
        if (d.ndim() < 1 || d.shape(0) != req.pred.size) return false;
    }
    req.group = *g;
    // Both group values must convert against the protected column's dtype; otherwise the NumPy
    // masks decide group membership.
    auto a = scalar_for(privileged, {&req.group});
    auto b = scalar_for(unprivileged, {&req.group});
    if (!a || !b) return false;
    req.group_a = *a;
    req.group_b = *b;
    Counts ca, cb;
    run_counts(req, ca, cb);
    // NumPy's mean of an empty array warns; let NumPy do it.
    if (k == Kind::Accuracy && (ca.n == 0 || cb.n == 0)) return false;
    res_priv = value_from_counts(k, ca);
    res_unpriv = value_from_counts(k, cb);
    return true;
}

// The metric receives only its group's rows of pred, label and data, plus both outcome labels.
// protected and the group values are not passed on.
py::object group_value_py(py::handle metric, py::handle name, py::handle pred, py::handle label, py::handle data,
                          py::handle mask, py::handle pos, py::handle neg) {
    py::dict kw;
    kw["pred"] = subscript(pred, mask);
    kw["label"] = subscript(label, mask);
    if (!data.is_none()) kw["data"] = subscript(data, mask);
    kw["positive_outcome_label"] = pos;
    kw["negative_outcome_label"] = neg;
    py::object result = py::reinterpret_borrow<py::object>(metric)(**kw);
    // The value is looked up under the metric's __name__; a function that returns another key
    // fails here with the lookup error.
    return subscript(result, name);
}

// (name, privileged value, unprivileged value); name is None for the counterfactual metric.
struct GroupResult {
    // name is the metric's __name__; priv and unpriv are the values on each group's rows.
    py::object name, priv, unpriv;
    // When set, priv and unpriv are left unfilled and callers return NaN without reading them.
    bool counterfactual = false;
};

GroupResult group_values(Bound& a) {
    py::object metric = a["metric"];
    GroupResult r;
    // A missing __name__ yields None, which the string check below rejects.
    r.name = py::getattr(metric, "__name__", py::none());
    // The metric's name keys its result: without one there is no metric (the interpreter's
    // AttributeError, with the argument named).
    if (!PyCallable_Check(metric.ptr()) || !PyUnicode_Check(r.name.ptr()))
        raise_attribute_error("'metric' must be a metric function with a __name__, not " + type_name(metric));
    // Recognised by name alone, so any callable named individual_fairness_cf returns NaN without
    // its arrays being checked.
    if (r.name.equal(py::str("individual_fairness_cf"))) {
        r.counterfactual = true;
        return r;
    }
    py::object pred = a["pred"], label = a["label"], protected_ = a["protected"], data = a["data"];
    // Every array is cut into the two groups' rows: all must be arrays of one length.
    Py_ssize_t n = array_length("pred", pred, true);
    check_same_length("label", array_length("label", label, true), "pred", n);
    check_same_length("protected", array_length("protected", protected_, true), "pred", n);
    if (!data.is_none()) {
        // A failed length leaves a Python error pending; it is cleared so that only the TypeError
        // below is raised. Strings are rejected even though they have a length.
        Py_ssize_t rows = PyObject_Length(data.ptr());
        if (rows < 0 || PyUnicode_Check(data.ptr()) || !py::hasattr(data, "__array__")) {
            PyErr_Clear();
            raise_type_error("'data' must be a NumPy array or a pandas DataFrame of feature rows, not " + type_name(data));
        }
        check_same_length("data", rows, "pred", n);
    }
    py::object privileged = a["privileged"], unprivileged = a["unprivileged"];
    py::object pos = a["positive_outcome_label"], neg = a["negative_outcome_label"];

    // Tried only for the original metric objects. When the native pass returns false, the general
    // path below recomputes everything.
    if (auto k = known_metric(metric, r.name)) {
        if (group_values_native(*k, pred, label, protected_, data, privileged, unprivileged, pos, neg, r.priv,
                                r.unpriv))
            return r;
    }
    // Rows whose protected value equals neither privileged nor unprivileged fall into neither mask
    // and are not used.
    py::object mask_priv = eq(protected_, privileged);
    r.priv = group_value_py(metric, r.name, pred, label, data, mask_priv, pos, neg);
    py::object mask_unpriv = eq(protected_, unprivileged);
    r.unpriv = group_value_py(metric, r.name, pred, label, data, mask_unpriv, pos, neg);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Individual fairness

// The feature rows and the arrays aligned with them, one entry per row.
void check_neighbour_inputs(py::handle data, std::initializer_list<std::pair<const char*, py::handle>> aligned) {
    // data must be a two-dimensional array; each aligned array must have one entry per row of
    // data.
    if (data.is_none()) raise_value_error("'data' must not be empty");
    Py_ssize_t rows = check_array(data, "data", 2)[0];
    for (const auto& [name, array] : aligned) check_same_length(name, array_length(name, array), "data", rows);
}

// The neighbour search asks for 10 neighbours, so a data set with fewer rows gets NaN without
// being searched.
bool too_few_rows(py::handle data) {
    if (data.is_none()) return false;
    Py_ssize_t n = PyObject_Length(data.ptr());
    // An unsized data is not treated as too small; the error is cleared so that the later calls
    // raise their own.
    if (n < 0) {
        PyErr_Clear();
        return false;
    }
    return n < 10;
}

// Indices of the 10 nearest rows of each row in the standardised feature space.
py::object neighbour_indices(py::handle data) {
    // The scaler is fitted on data itself. The queries are those same rows, so a row's own index
    // is normally among its neighbours.
    py::object scaler = state->module.attr("StandardScaler")().attr("fit")(data);
    py::object data_scaled = scaler.attr("transform")(data);
    py::object nbrs = state->module.attr("NearestNeighbors")(py::arg("n_neighbors") = 10,
                                                               py::arg("algorithm") = "ball_tree")
                          .attr("fit")(data_scaled);
    py::tuple res = nbrs.attr("kneighbors")(data_scaled);
    // kneighbors returns (distances, indices); only the indices are used.
    return res[1];
}

// A two-dimensional int64 matrix in native order: pointer, rows, cols, strides in elements.
struct IndexMatrix {
    // Strides are counted in elements, not bytes, so data[r*row_stride + c*col_stride] reads row
    // r, column c.
    const std::int64_t* data = nullptr;
    std::ptrdiff_t rows = 0, cols = 0, row_stride = 0, col_stride = 0;
};

std::optional<IndexMatrix> index_matrix(py::handle o) {
    if (!is_exact_ndarray(o)) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(o);
    if (a.ndim() != 2) return std::nullopt;
    // Only native-order int64 qualifies, since the buffer is read directly as std::int64_t.
    if (native_elements(a) != core::DType::I64) return std::nullopt;
    // A misaligned buffer cannot be read through an int64 pointer, so it goes the NumPy path.
    if (reinterpret_cast<std::uintptr_t>(a.data()) % alignof(std::int64_t) != 0) return std::nullopt;
    IndexMatrix m;
    m.data = static_cast<const std::int64_t*>(a.data());
    m.rows = a.shape(0);
    m.cols = a.shape(1);
    // Byte strides are divided by 8, the size of an int64 element, to get element strides.
    m.row_stride = a.strides(0) / 8;
    m.col_stride = a.strides(1) / 8;
    return m;
}

py::object individual_fairness_impl(py::handle data, py::handle pred) {
    check_neighbour_inputs(data, {{"pred", pred}});
    if (too_few_rows(data)) return state->nan;
    py::object indices = neighbour_indices(data);
    Py_ssize_t n = PyObject_Length(data.ptr());
    if (n < 0) throw py::error_already_set();
    py::object np = state->module.attr("np");
    // One float64 slot per row; each slot receives that row's distance from its neighbours' mean
    // prediction.
    py::array_t<double> consistency = np.attr("zeros")(n);

    bool done = false;
    auto col = numeric_column(pred);
    auto idx = index_matrix(indices);
    // The kernel uses the first 5 neighbour columns, so it needs at least 5 columns and exactly
    // one row of indices per data row.
    if (col && idx && idx->rows == n && idx->cols >= 5) {
        double* out = consistency.mutable_data();
        // Small inputs keep the GIL, as run_counts does below its threshold.
        if (n >= 4096) {
            py::gil_scoped_release release;
            // The kernel can still decline; done then stays false and the loop below fills every
            // slot.
            done = core::neighbour_consistency(*col, idx->data, n, idx->cols, idx->row_stride, idx->col_stride, 5, out);
        } else {
            done = core::neighbour_consistency(*col, idx->data, n, idx->cols, idx->row_stride, idx->col_stride, 5, out);
        }
    }
    if (!done) {
        py::object mean = np.attr("mean"), abs = np.attr("abs");
        py::object first5 = py::reinterpret_steal<py::object>(PySlice_New(py::int_(0).ptr(), py::int_(5).ptr(), nullptr));
        // For each row: |pred[i] - mean(pred of its first 5 neighbours)|. Example: pred[i] 1 with
        // neighbour predictions [1,1,0,1,0], mean 0.6, gives 0.4.
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::int_ pi(i);
            py::object neighbours = subscript(subscript(indices, pi), first5);
            py::object m = mean(subscript(pred, neighbours));
            py::object v = abs(binop(PyNumber_Subtract, subscript(pred, pi), m));
            if (PyObject_SetItem(consistency.ptr(), pi.ptr(), v.ptr()) < 0) throw py::error_already_set();
        }
    }
    // One minus the mean distance. For example, a mean of 0.25 gives 0.75, then rounded to two
    // decimals.
    py::object group = binop(PyNumber_Subtract, py::int_(1), consistency.attr("mean")());
    return builtins().attr("round")(group, 2);
}

py::object individual_fairness_cf_impl(Bound& a) {
    py::object pred = a["pred"], data = a["data"], protected_ = a["protected"];
    py::object privileged = a["privileged"], unprivileged = a["unprivileged"];
    py::object pos = a["positive_outcome_label"], neg = a["negative_outcome_label"];
    check_neighbour_inputs(data, {{"pred", pred}, {"protected", protected_}});
    if (too_few_rows(data)) return state->nan;
    py::object indices = neighbour_indices(data);

    // Stays empty unless the native kernel runs and succeeds; an empty value selects the NumPy
    // loop.
    std::optional<py::object> cf;
    auto p = numeric_column(pred);
    auto g = numeric_column(protected_);
    auto idx = index_matrix(indices);
    if (p && g && idx) {
        // pos and neg are converted against pred; privileged and unprivileged against protected.
        auto s_pos = scalar_for(pos, {&*p});
        auto s_neg = scalar_for(neg, {&*p});
        auto s_priv = scalar_for(privileged, {&*g});
        auto s_unpriv = scalar_for(unprivileged, {&*g});
        if (s_pos && s_neg && s_priv && s_unpriv) {
            core::CounterfactualCounts c;
            bool ok;
            {
                // Released unconditionally here: the kernel touches only native buffers.
                py::gil_scoped_release release;
                ok = core::counterfactual_neighbours(*p, *g, *s_pos, *s_neg, *s_priv, *s_unpriv, idx->data, idx->rows,
                                                     idx->cols, idx->row_stride, idx->col_stride, c);
            }
            // counted over selected becomes a Python float, the same type the NumPy path gets from
            // dividing two Python ints.
            if (ok)
                cf = c.selected == 0 ? state->nan
                                     : py::object(py::float_(static_cast<double>(c.counted) /
                                                             static_cast<double>(c.selected)));
        }
    }
    if (!cf) {
        // The mask picks the unprivileged rows predicted unfavourable; indexing the neighbour
        // matrix with it gives one row of 10 neighbour indices per such row.
        py::object unpriv_fem = subscript(indices, both(eq(pred, neg), eq(protected_, unprivileged)));
        long long counted = 0;
        for (py::handle row : unpriv_fem) {
            // For one selected row, the number of its neighbours that are privileged and predicted
            // favourable. The row counts if there is at least one.
            py::object has = py_count(both(eq(subscript(protected_, row), privileged), eq(subscript(pred, row), pos)));
            if (truthy(binop([](PyObject* x, PyObject* y) { return PyObject_RichCompare(x, y, Py_GT); }, has, py::int_(0))))
                ++counted;
        }
        Py_ssize_t selected = PyObject_Length(unpriv_fem.ptr());
        if (selected < 0) throw py::error_already_set();
        // Example: 4 selected rows, 3 of which have such a neighbour, give 0.75. With no selected
        // rows the result is NaN.
        cf = selected == 0 ? state->nan
                           : binop(PyNumber_TrueDivide, py::int_(counted), py::int_(selected));
    }
    return builtins().attr("round")(*cf, 2);
}

// Documentation texts of the metric functions.
#define QV_METRIC_ARGS                                                                  \
    ":param pred: predicted labels, a NumPy array\n"                                   \
    ":param label: true labels, a NumPy array aligned with pred\n"
#define QV_IGNORED_ARGS ":param kwargs: further metric arguments (protected, data, ...), accepted and ignored\n"
const char* const ACCURACY_DOC =
    "Accuracy: the share of rows whose prediction equals the true label.\n\n"
    ":param pred: predicted labels, an array or a sequence\n"
    ":param label: true labels, aligned with pred\n" QV_IGNORED_ARGS
    ":return: {\"accuracy\": the share rounded to two decimals}; NaN for empty inputs\n";
const char* const TRUE_POS_RATE_DOC =
    "True positive rate: the share of the rows whose true label is the favourable outcome that are\n"
    "predicted with it.\n\n" QV_METRIC_ARGS
    ":param positive_outcome_label: the label value of the favourable outcome\n" QV_IGNORED_ARGS
    ":return: {\"true_pos_rate\": the rate}; NaN when no row has the favourable label\n";
const char* const TRUE_NEG_RATE_DOC =
    "True negative rate: the share of the rows whose true label is the unfavourable outcome that are\n"
    "predicted with it.\n\n" QV_METRIC_ARGS
    ":param negative_outcome_label: the label value of the unfavourable outcome\n" QV_IGNORED_ARGS
    ":return: {\"true_neg_rate\": the rate}; NaN when no row has the unfavourable label\n";
const char* const DEMOGRAPHIC_PARITY_DOC =
    "Demographic parity: the share of rows predicted with the favourable outcome; compared between\n"
    "the groups by metric_diff and metric_protected.\n\n"
    ":param pred: predicted labels, a NumPy array\n"
    ":param positive_outcome_label: the label value of the favourable outcome\n" QV_IGNORED_ARGS
    ":return: {\"demographic_parity\": the share}; NaN for an empty pred\n";
const char* const EQUAL_ODDS_TPR_DOC =
    "The true positive rate, as the first half of the equal odds criterion (equal true positive and\n"
    "true negative rates in both groups); compared between the groups by metric_diff and\n"
    "metric_protected.\n\n" QV_METRIC_ARGS
    ":param positive_outcome_label: the label value of the favourable outcome\n" QV_IGNORED_ARGS
    ":return: {\"equal_odds_tpr\": the rate}; NaN when no row has the favourable label\n";
const char* const EQUAL_ODDS_TNR_DOC =
    "The true negative rate, as the second half of the equal odds criterion (equal true positive and\n"
    "true negative rates in both groups); compared between the groups by metric_diff and\n"
    "metric_protected.\n\n" QV_METRIC_ARGS
    ":param negative_outcome_label: the label value of the unfavourable outcome\n" QV_IGNORED_ARGS
    ":return: {\"equal_odds_tnr\": the rate}; NaN when no row has the unfavourable label\n";
const char* const EQUAL_OPPORTUNITY_DOC =
    "The true positive rate, as the equal opportunity criterion (equal true positive rates in both\n"
    "groups); compared between the groups by metric_diff and metric_protected.\n\n" QV_METRIC_ARGS
    ":param positive_outcome_label: the label value of the favourable outcome\n" QV_IGNORED_ARGS
    ":return: {\"equal_opportunity\": the rate}; NaN when no row has the favourable label\n";
#define QV_GROUP_ARGS                                                                                      \
    ":param metric: a metric function: accuracy, true_pos_rate, ... or any function that takes these\n"   \
    "    keyword arguments (absorbing those it does not use) and returns {its own __name__: value}\n"     \
    ":param pred: predicted labels, a NumPy array\n"                                                     \
    ":param label: true labels, a NumPy array aligned with pred\n"                                       \
    ":param protected: the protected attribute of each row, a NumPy array aligned with pred\n"           \
    ":param data: feature rows aligned with pred, handed to the metric for each group; optional\n"       \
    ":param privileged: the protected value of the privileged group\n"                                   \
    ":param unprivileged: the protected value of the unprivileged group\n"                               \
    ":param positive_outcome_label: the label value of the favourable outcome\n"                         \
    ":param negative_outcome_label: the label value of the unfavourable outcome\n"                       \
    ":param args, kwargs: further arguments, accepted and ignored\n"
// The difference is a plain subtraction in metric_diff, with no ratio anywhere, which is why an
// unprivileged value of 0 leaves the privileged value.
const char* const METRIC_DIFF_DOC =
    "Bias of a metric: its value on the privileged group minus its value on the unprivileged group.\n\n"
    "The groups are the rows whose protected value equals privileged, and those whose value equals\n"
    "unprivileged; the metric is computed on each group's rows.\n\n" QV_GROUP_ARGS
    ":return: {metric name: privileged value - unprivileged value}, a plain difference: an unprivileged\n"
    "    value of 0 gives the privileged value itself; NaN when either value is NaN, and always for\n"
    "    individual_fairness_cf\n";
const char* const METRIC_PROTECTED_DOC =
    "A metric on each group: its value on the privileged and on the unprivileged group.\n\n"
    "The groups are the rows whose protected value equals privileged, and those whose value equals\n"
    "unprivileged; the metric is computed on each group's rows.\n\n" QV_GROUP_ARGS
    ":return: {metric name: (\"privileged\", privileged value, \"unprivileged\", unprivileged value)};\n"
    "    NaN values for individual_fairness_cf\n";
const char* const PREDICTIONS_CHANGED_DOC =
    "Count how the predictions for the same rows changed, e.g. before and after a repair.\n\n"
    ":param predi: the initial predictions, a NumPy array\n"
    ":param predf: the final predictions, a NumPy array aligned with predi\n"
    ":param positive_outcome_label: the label value of the favourable outcome\n"
    ":param negative_outcome_label: the label value of the unfavourable outcome\n"
    ":return: a dict of five counts: pos_outcome_changed (favourable became unfavourable),\n"
    "    neg_outcome_changed (unfavourable became favourable), all_outcome_changed (both), and\n"
    "    count_all_pos_changed and count_all_neg_changed (the net change in the number of favourable\n"
    "    and of unfavourable predictions)\n";
const char* const INDIVIDUAL_FAIRNESS_DOC =
    "Individual fairness as consistency: similar rows should get similar predictions.\n\n"
    "The score is 1 minus the mean, over all rows, of the absolute difference between a row's\n"
    "prediction and the mean prediction of its five nearest rows (itself included) in the\n"
    "standardised feature space.\n\n"
    ":param data: the feature rows, an array or a DataFrame\n"
    ":param pred: the numeric predictions, aligned with the rows of data\n"
    ":param args, kwargs: further metric arguments, accepted and ignored\n"
    ":return: {\"individual_fairness\": the score rounded to two decimals}; 1 means fully consistent;\n"
    "    NaN when data has fewer than 10 rows\n";
const char* const INDIVIDUAL_FAIRNESS_CF_DOC =
    "Counterfactual fairness: of the unprivileged rows predicted with the unfavourable outcome, the\n"
    "share that have, among their 10 nearest rows in the standardised feature space, a privileged\n"
    "row predicted with the favourable outcome.\n\n"
    ":param pred: the predictions, a NumPy array aligned with the rows of data\n"
    ":param data: the feature rows, an array or a DataFrame\n"
    ":param protected: the protected attribute of each row, a NumPy array aligned with pred\n"
    ":param privileged: the protected value of the privileged group\n"
    ":param unprivileged: the protected value of the unprivileged group\n"
    ":param positive_outcome_label: the label value of the favourable outcome\n"
    ":param negative_outcome_label: the label value of the unfavourable outcome\n"
    ":param args, kwargs: further metric arguments, accepted and ignored\n"
    ":return: {\"individual_fairness_cf\": the share rounded to two decimals}; NaN when no unprivileged\n"
    "    row is predicted with the unfavourable outcome, and when data has fewer than 10 rows\n";
#undef QV_METRIC_ARGS
#undef QV_IGNORED_ARGS
#undef QV_GROUP_ARGS

// Sets the function's return annotation to dict, replacing any __annotations__ it had.
void annotate_dict(py::handle fn) {
    py::dict ann;
    ann["return"] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
    fn.attr("__annotations__") = ann;
}

// The metrics of one prediction against its labels, each kept for the group metrics.
void define_rate_metrics(py::module_& m) {
    // Each parameter with a none() default reaches the body as None when omitted, where checks
    // such as array_length turn it into an error naming the argument.
    static const Signature accuracy_sig("accuracy", {{"pred", none()}, {"label", none()}}, false, true);
    static const Signature tpr_sig("true_pos_rate", {{"pred", none()}, {"label", none()}, {"positive_outcome_label", none()}},
                                   false, true);
    static const Signature tnr_sig("true_neg_rate", {{"pred", none()}, {"label", none()}, {"negative_outcome_label", none()}},
                                   false, true);
    static const Signature dp_sig("demographic_parity", {{"pred", none()}, {"positive_outcome_label", none()}}, false, true);
    static const Signature eo_tpr_sig("equal_odds_tpr",
                                      {{"pred", none()}, {"label", none()}, {"positive_outcome_label", none()}}, false, true);
    static const Signature eo_tnr_sig("equal_odds_tnr",
                                      {{"pred", none()}, {"label", none()}, {"negative_outcome_label", none()}}, false, true);
    static const Signature eopp_sig("equal_opportunity",
                                    {{"pred", none()}, {"label", none()}, {"positive_outcome_label", none()}}, false, true);

    // Records each function object under its Kind. known_metric and wrapped_value later compare
    // module attributes against these by identity.
    auto set_fn = [&](Kind k, py::object fn) {
        annotate_dict(fn);
        state->functions[static_cast<int>(k)] = fn;
    };

    // No length check up front here: accuracy_value converts sequences first, then checks.
    set_fn(Kind::Accuracy, def(m, "accuracy", accuracy_sig, [](Bound& a) -> py::object {
               return one("accuracy", accuracy_value(a["pred"], a["label"]));
           }, ACCURACY_DOC));
    set_fn(Kind::TruePos, def(m, "true_pos_rate", tpr_sig, [](Bound& a) -> py::object {
               check_pred_label(a["pred"], a["label"]);
               return one("true_pos_rate", true_pos_value(a["pred"], a["label"], a["positive_outcome_label"]));
           }, TRUE_POS_RATE_DOC));
    set_fn(Kind::TrueNeg, def(m, "true_neg_rate", tnr_sig, [](Bound& a) -> py::object {
               check_pred_label(a["pred"], a["label"]);
               return one("true_neg_rate", true_neg_value(a["pred"], a["label"], a["negative_outcome_label"]));
           }, TRUE_NEG_RATE_DOC));
    set_fn(Kind::DemographicParity, def(m, "demographic_parity", dp_sig, [](Bound& a) -> py::object {
               // Only pred is checked; a label passed to demographic parity is ignored.
               array_length("pred", a["pred"]);
               return one("demographic_parity", demographic_parity_value(a["pred"], a["positive_outcome_label"]));
           }, DEMOGRAPHIC_PARITY_DOC));
    // These go through wrapped_value, so a replaced true_pos_rate or true_neg_rate on the module
    // supplies their values.
    set_fn(Kind::EqualOddsTpr, def(m, "equal_odds_tpr", eo_tpr_sig, [](Bound& a) -> py::object {
               check_pred_label(a["pred"], a["label"]);
               return one("equal_odds_tpr", wrapped_value(Kind::TruePos, a["pred"], a["label"], "positive_outcome_label",
                                                          a["positive_outcome_label"]));
           }, EQUAL_ODDS_TPR_DOC));
    set_fn(Kind::EqualOddsTnr, def(m, "equal_odds_tnr", eo_tnr_sig, [](Bound& a) -> py::object {
               check_pred_label(a["pred"], a["label"]);
               return one("equal_odds_tnr", wrapped_value(Kind::TrueNeg, a["pred"], a["label"], "negative_outcome_label",
                                                          a["negative_outcome_label"]));
           }, EQUAL_ODDS_TNR_DOC));
    set_fn(Kind::EqualOpportunity, def(m, "equal_opportunity", eopp_sig, [](Bound& a) -> py::object {
               check_pred_label(a["pred"], a["label"]);
               return one("equal_opportunity", wrapped_value(Kind::TruePos, a["pred"], a["label"],
                                                             "positive_outcome_label", a["positive_outcome_label"]));
           }, EQUAL_OPPORTUNITY_DOC));
}

void define_metric_labels(py::module_& m) {
    // Display names keyed by function name; the individual fairness metrics have no entry.
    py::dict labels;
    labels["accuracy"] = "Accuracy";
    labels["true_pos_rate"] = "True Positive Rate";
    labels["true_neg_rate"] = "True Negative Rate";
    labels["demographic_parity"] = "Demographic Parity";
    labels["equal_odds_tpr"] = "Equal Odds TPR";
    labels["equal_odds_tnr"] = "Equal Odds TNR";
    labels["equal_opportunity"] = "Equal Opportunity";
    m.attr("METRIC_LABELS") = labels;
}

// A metric's privileged and unprivileged values, and their difference.
void define_group_metrics(py::module_& m) {
    static const Signature diff_sig("metric_diff",
                                    {{"metric", none()}, {"pred", none()}, {"label", none()}, {"protected", none()},
                                     {"data", none()}, {"privileged", none()}, {"unprivileged", none()},
                                     {"positive_outcome_label", none()}, {"negative_outcome_label", none()}},
                                    true, true);
    annotate_dict(def(m, "metric_diff", diff_sig, [](Bound& a) -> py::object {
        GroupResult r = group_values(a);
        // The counterfactual metric has no per-group form here, so its difference is always NaN.
        if (r.counterfactual) return one("individual_fairness_cf", state->nan);
        // Privileged minus unprivileged; NaN only when either value is NaN.
        py::dict d;
        // For example, 0.8 − 0.6 gives 0.2. A NaN on either side gives NaN, and the key is the
        // metric's own __name__.
        d[r.name] = binop(PyNumber_Subtract, r.priv, r.unpriv);
        return d;
    }, METRIC_DIFF_DOC));

    // Here metric carries no none() default, unlike metric_diff; a None metric still fails in
    // group_values with the AttributeError.
    static const Signature protected_sig("metric_protected",
                                         {{"metric"}, {"pred", none()}, {"label", none()}, {"protected", none()},
                                          {"data", none()}, {"privileged", none()}, {"unprivileged", none()},
                                          {"positive_outcome_label", none()}, {"negative_outcome_label", none()}},
                                         true, true);
    annotate_dict(def(m, "metric_protected", protected_sig, [](Bound& a) -> py::object {
        GroupResult r = group_values(a);
        if (r.counterfactual)
            return one("individual_fairness_cf", py::make_tuple("privileged", state->nan, "unprivileged", state->nan));
        py::dict d;
        d[r.name] = py::make_tuple("privileged", r.priv, "unprivileged", r.unpriv);
        return d;
    }, METRIC_PROTECTED_DOC));
}

py::object predictions_changed(Bound& a) {
    // Unlike the other metrics, none of these parameters carries a none() default in changed_sig.
    py::object predi = a["predi"], predf = a["predf"];
    py::object pos = a["positive_outcome_label"], neg = a["negative_outcome_label"];
    Py_ssize_t n = array_length("predi", predi);
    check_same_length("predf", array_length("predf", predf), "predi", n);
    py::dict d;
    auto ci = numeric_column(predi);
    auto cf = numeric_column(predf);
    if (ci && cf && ci->size == cf->size) {
        // Each outcome label must convert against both columns, since both predi and predf are
        // compared with it.
        auto s_pos = scalar_for(pos, {&*ci, &*cf});
        auto s_neg = scalar_for(neg, {&*ci, &*cf});
        if (s_pos && s_neg) {
            core::CountRequest req;
            // predi is placed in the pred slot and predf in the label slot, so the cross count
            // p_pos_l_neg means favourable before and unfavourable after.
            req.pred = *ci;
            req.label = *cf;
            req.pos = *s_pos;
            req.neg = *s_neg;
            req.flags = core::COUNT_CROSS | core::COUNT_P_POS | core::COUNT_P_NEG | core::COUNT_L_POS |
                        core::COUNT_L_NEG;
            Counts c, unused;
            run_counts(req, c, unused);
            const std::int64_t n = c.n;
            d["pos_outcome_changed"] = count_of(c.p_pos_l_neg, n);
            d["neg_outcome_changed"] = count_of(c.p_neg_l_pos, n);
            d["all_outcome_changed"] = count_of(c.p_pos_l_neg + c.p_neg_l_pos, n);
            // Example: predi [1,1,0,0] and predf [0,1,1,1] with pos 1, neg 0 give
            // pos_outcome_changed 1 and neg_outcome_changed 2. count_all_pos_changed is 3 − 2 = 1
            // and count_all_neg_changed is 1 − 2 = −1.
            d["count_all_pos_changed"] = count_of(c.l_pos - c.p_pos, n);
            d["count_all_neg_changed"] = count_of(c.l_neg - c.p_neg, n);
            return d;
        }
    }
    // Each count is a sum over an elementwise mask, giving the same values as the native counts
    // above.
    py::object pos_changed = py_count(both(eq(predi, pos), eq(predf, neg)));
    py::object neg_changed = py_count(both(eq(predi, neg), eq(predf, pos)));
    py::object total_changed = binop(PyNumber_Add, pos_changed, neg_changed);
    py::object all_pos_changed = binop(PyNumber_Subtract, py_count(eq(predf, pos)), py_count(eq(predi, pos)));
    py::object all_neg_changed = binop(PyNumber_Subtract, py_count(eq(predf, neg)), py_count(eq(predi, neg)));
    d["pos_outcome_changed"] = pos_changed;
    d["neg_outcome_changed"] = neg_changed;
    d["all_outcome_changed"] = total_changed;
    d["count_all_pos_changed"] = all_pos_changed;
    d["count_all_neg_changed"] = all_neg_changed;
    return d;
}

void define_predictions_changed(py::module_& m) {
    static const Signature changed_sig("predictions_changed", {{"predi"}, {"predf"}, {"positive_outcome_label"},
                                                               {"negative_outcome_label"}});
    def(m, "predictions_changed", changed_sig, predictions_changed, PREDICTIONS_CHANGED_DOC);
}

void define_individual_fairness(py::module_& m) {
    // Both arguments default to None and are checked in individual_fairness_impl.
    static const Signature if_sig("individual_fairness", {{"data", none()}, {"pred", none()}}, true, true);
    annotate_dict(def(m, "individual_fairness", if_sig, [](Bound& a) -> py::object {
        return one("individual_fairness", individual_fairness_impl(a["data"], a["pred"]));
    }, INDIVIDUAL_FAIRNESS_DOC));

    static const Signature cf_sig("individual_fairness_cf",
                                  {{"pred", none()}, {"data", none()}, {"protected", none()}, {"privileged", none()},
                                   {"unprivileged", none()}, {"positive_outcome_label", none()},
                                   {"negative_outcome_label", none()}},
                                  true, true);
    // The same function that group_values recognises by name and answers with NaN.
    annotate_dict(def(m, "individual_fairness_cf", cf_sig, [](Bound& a) -> py::object {
        return one("individual_fairness_cf", individual_fairness_cf_impl(a));
    }, INDIVIDUAL_FAIRNESS_CF_DOC));
}

}  // namespace

void init_metrics(py::module_& m) {
    state = new ModuleState();  // lives as long as the process, like the module
    // The module object is kept so that helpers can read its current attributes (np, the metric
    // functions, the scikit-learn classes) at call time.
    state->module = m;
    py::object np = py::module_::import("numpy");
    state->float64 = np.attr("float64");
    state->int64 = np.attr("int64");
    // NaN is kept as the NumPy object itself and returned as is wherever a metric has no value.
    state->nan = np.attr("nan");

    // np, NearestNeighbors and StandardScaler are stored on the module and looked up from there at
    // each call, so replacing them there changes what the metrics use.
    m.attr("np") = np;
    m.attr("NearestNeighbors") = py::module_::import("sklearn.neighbors").attr("NearestNeighbors");
    m.attr("StandardScaler") = py::module_::import("sklearn.preprocessing").attr("StandardScaler");
    // Must run before define_group_metrics's functions are called: known_metric compares against
    // the function objects stored here.
    define_rate_metrics(m);
    define_metric_labels(m);
    define_group_metrics(m);
    define_predictions_changed(m);
    define_individual_fairness(m);
}

}  // namespace qv
