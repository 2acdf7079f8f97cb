/*
 * Validates Python argument values and raises TypeError or ValueError in one wording, "'name' must
 * be <what>, not <given>": a value of the wrong kind is named by its type, a value out of range by
 * its repr. The number checks accept numbers.Real but refuse Python and NumPy bools, convert
 * through float, and test against bounds whose ends come from Ends; an infinite bound always
 * counts as open. The remaining checks test duck-typed shape (arrays, masks, collections,
 * callables, name lists) and look for repeated or unknown labels. Helpers in the anonymous
 * namespaces build the range wording and raise the errors.
 */
#include "support/checks.h"

#include <cmath>
#include <sstream>

namespace qv {

// Uses the bare __name__, with no module prefix.
std::string type_name(py::handle v) { return py::str(py::type::handle_of(v).attr("__name__")).cast<std::string>(); }

namespace {

bool is_bool(py::handle v) {
    // bool subclasses int, and so numbers.Real; without this test True would pass as the number 1.
    return PyBool_Check(v.ptr()) || is_instance(v, attr_cached("numpy", "bool_"));
}

std::string bound_text(double x) {
    // Finite bounds are printed by a default ostream, which shows up to six significant digits.
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    std::ostringstream out;
    out << x;
    return out.str();
}

// "in [0, 1)", ">= 1", "> 0", ...
std::string range_text(double lo, double hi, Ends ends) {
    // An infinite end counts as open whatever `ends` says, so lo=0, hi=inf gives ">= 0" with
    // closed ends and "> 0" with OPEN_LOW.
    bool lo_open = ends == Ends::OPEN_LOW || ends == Ends::OPEN || std::isinf(lo);
    bool hi_open = ends == Ends::OPEN_HIGH || ends == Ends::OPEN || std::isinf(hi);
    if (std::isinf(hi) && !std::isinf(lo)) return (lo_open ? "> " : ">= ") + bound_text(lo);
    if (std::isinf(lo) && !std::isinf(hi)) return (hi_open ? "< " : "<= ") + bound_text(hi);
    // Both bounds are finite here, e.g. "in [0, 1)"; number_text has already handled the case
    // where both are infinite.
    return std::string("in ") + (lo_open ? "(" : "[") + bound_text(lo) + ", " + bound_text(hi) + (hi_open ? ")" : "]");
}

bool inside(double x, double lo, double hi, Ends ends) {
    // NaN is never inside. Because an infinite bound is always open, an infinite x is never inside
    // either.
    if (std::isnan(x)) return false;
    bool lo_open = ends == Ends::OPEN_LOW || ends == Ends::OPEN || std::isinf(lo);
    bool hi_open = ends == Ends::OPEN_HIGH || ends == Ends::OPEN || std::isinf(hi);
    return (lo_open ? x > lo : x >= lo) && (hi_open ? x < hi : x <= hi);
}

// "'name' must be <what>, not <given>": the value given is named by `given`, its repr or its
// type's name, or words such as "an array of int64".
[[noreturn]] void refuse(py::handle error_type, const std::string& name, const std::string& what,
                         const std::string& given) {
    raise(error_type, "'" + name + "' must be " + what + ", not " + given);
}

[[noreturn]] void out_of_range(py::handle v, const std::string& name, const std::string& what) {
    refuse(PyExc_ValueError, name, what, qv::repr(v));
}

[[noreturn]] void wrong_kind(py::handle v, const std::string& name, const std::string& what,
                             py::handle error_type = PyExc_TypeError) {
    refuse(error_type, name, what, type_name(v));
}

// "a number in [0, 1]", "a finite number >= 0" (for an infinity outside an open infinite end:
// ">= 0, not inf" alone would read as a contradiction), "a finite number" (no bounds at all).
std::string number_text(double lo, double hi, Ends ends, bool finite) {
    // With no finite bound, the only values refused are NaN and the infinities, so the wording
    // asks for a finite number.
    if (std::isinf(lo) && std::isinf(hi)) return "a finite number";
    return std::string(finite ? "a finite number " : "a number ") + range_text(lo, hi, ends);
}

}  // namespace

double check_number(py::handle v, const std::string& name, double lo, double hi, Ends ends) {
    std::string what = number_text(lo, hi, ends, false);
    // Bools and anything that is not numbers.Real, such as str, None or complex, raise a TypeError
    // that names the type.
    if (is_bool(v) || !is_instance(v, attr_cached("numbers", "Real"))) wrong_kind(v, name, what);
    double x = py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
    // For x=inf with hi=inf and lo=0, the message becomes "a finite number >= 0, not inf". For
    // x=inf with hi=1 it stays "a number in [0, 1], not inf".
    if (std::isinf(x) && std::isinf(x > 0 ? hi : lo)) what = number_text(lo, hi, ends, true);
    if (!inside(x, lo, hi, ends)) out_of_range(v, name, what);
    return x;
}

double check_real(py::handle v, const std::string& name) {
    if (is_bool(v) || !is_instance(v, attr_cached("numbers", "Real"))) wrong_kind(v, name, "a real number");
    // Any real number passes, NaN and the infinities included.
    return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
}

namespace {

// check_whole_number, with `what` led by `lead` ("None or ") in its messages. `integral`
// refuses floats even without a fractional part (NumPy and scikit-learn take no float seed).
long long whole_number(py::handle v, const std::string& name, long long lo, long long hi, const std::string& lead,
                       bool integral = false) {
    constexpr long long MIN = std::numeric_limits<long long>::min(), MAX = std::numeric_limits<long long>::max();
    // For example, lo=0, hi=SEED_MAX gives "a whole number in [0, 4294967295]", and the full
    // 64-bit range gives plain "a whole number".
    std::string what = lead + "a whole number" +
                       (lo == MIN && hi == MAX ? ""
                        : hi == MAX            ? " >= " + std::to_string(lo)
                        : lo == MIN            ? " <= " + std::to_string(hi)
                                               : " in [" + std::to_string(lo) + ", " + std::to_string(hi) + "]");
    if (is_bool(v) || !is_instance(v, attr_cached("numbers", "Real"))) wrong_kind(v, name, what);
    py::object n;
    // Integral values go through __index__, so NumPy integers work and huge ints stay exact Python
    // ints.
    if (is_instance(v, attr_cached("numbers", "Integral"))) {
        n = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
        if (!n) throw py::error_already_set();
    } else {
        double x = py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
        // When `integral` is false, 3.0 passes as 3; 3.5, NaN and the infinities raise a
        // ValueError.
        if (integral || !std::isfinite(x) || x != std::floor(x)) out_of_range(v, name, what);
        n = py::int_(py::float_(x));
    }
    // compare as Python ints: no overflow for huge values
    if (n < py::int_(lo) || n > py::int_(hi)) out_of_range(v, name, lo == MIN && hi == MAX ? what + " of 64 bits" : what);
    return n.cast<long long>();
}

constexpr long long SEED_MAX = 4294967295LL;

}  // namespace

long long check_whole_number(py::handle v, const std::string& name, long long lo, long long hi) {
    return whole_number(v, name, lo, hi, "");
}

// A seed must be a true integer, so 3.0 is refused, in the range 0 to SEED_MAX.
long long check_seed(py::handle v, const std::string& name) { return whole_number(v, name, 0, SEED_MAX, "", true); }

std::optional<long long> check_seed_or_none(py::handle v, const std::string& name) {
    if (v.is_none()) return std::nullopt;
    // None passes as no seed; any other value is checked like check_seed, with "None or " leading
    // the wording.
    return whole_number(v, name, 0, SEED_MAX, "None or ", true);
}

// Any number except NaN passes, the infinities included.
double check_threshold(py::handle v, const std::string& name) {
    const std::string what = "a number";
    if (is_bool(v) || !is_instance(v, attr_cached("numbers", "Real"))) wrong_kind(v, name, what);
    double x = py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
    if (std::isnan(x)) out_of_range(v, name, what);
    return x;
}

void check_same_length(const std::string& name, Py_ssize_t n, const std::string& other, Py_ssize_t n_other) {
    if (n == n_other) return;
    // For example, "'X' has 3 rows but 'y' has 1 row; they must have one row each".
    auto rows = [](Py_ssize_t k) { return std::to_string(k) + (k == 1 ? " row" : " rows"); };
    raise_value_error("'" + name + "' has " + rows(n) + " but '" + other + "' has " + rows(n_other) +
                      "; they must have one row each");
}

void check_unique_labels(py::handle labels, const std::string& name) {
    // a pandas Index knows (and caches) whether its labels repeat
    if (py::hasattr(labels, "is_unique") && is_instance(labels, attr_cached("pandas", "Index")) &&
        truthy(labels.attr("is_unique")))
        return;
    // Each repeated label is listed once, in the order its first repeat is met, so a, b, a, a, b
    // reports 'a', 'b'. The labels must be hashable, since they go into sets.
    py::list seen_twice;
    py::set seen, reported;
    for (py::handle label : labels) {
        if (seen.contains(label)) {
            if (!reported.contains(label)) {
                seen_twice.append(label);
                reported.add(label);
            }
        } else {
            seen.add(label);
        }
    }
    if (seen_twice.empty()) return;
    std::ostringstream text;
    text << "'" << name << "' has duplicate column names: ";
    const char* separator = "";
    for (py::handle label : seen_twice) {
        text << separator << qv::repr(label);
        separator = ", ";
    }
    raise_value_error(text.str());
}

void check_kind(py::handle v, const std::string& name, const std::string& what,
                std::initializer_list<const char*> attributes, py::handle error_type) {
    // Duck typing: every listed attribute must be present, and the first one missing raises
    // `error_type`.
    for (const char* attribute : attributes)
        if (!py::hasattr(v, attribute)) wrong_kind(v, name, what, error_type);
}

std::vector<Py_ssize_t> check_array(py::handle v, const std::string& name, int ndim) {
    const char* dims = ndim == 1 ? "one" : "two";
    int given;
    if (is_ndarray(v)) {
        given = static_cast<int>(py::reinterpret_borrow<py::array>(v).ndim());
    } else {
        // Text is refused outright. Any other object with __array__, ndim and shape, such as a
        // pandas Series or DataFrame, is taken as an array.
        bool array_like = !PyUnicode_Check(v.ptr()) && !PyBytes_Check(v.ptr()) && py::hasattr(v, "__array__") &&
                          py::hasattr(v, "ndim") && py::hasattr(v, "shape");
        if (!array_like)
            raise_type_error("'" + name + "' must be a " + dims + "-dimensional NumPy array or pandas " +
                             (ndim == 1 ? "Series" : "DataFrame") + ", not " + type_name(v));
        given = v.attr("ndim").cast<int>();
    }
    // The wrong kind of object is a TypeError, but the wrong number of dimensions is a ValueError.
    if (given != ndim)
        raise_value_error("'" + name + "' must be " + dims + "-dimensional, not " + std::to_string(given) +
                          "-dimensional");
    std::vector<Py_ssize_t> shape;
    for (py::handle d : py::tuple(v.attr("shape"))) shape.push_back(d.cast<Py_ssize_t>());
    return shape;
}

py::object check_bool_mask(py::handle v, const std::string& name, const std::string& what) {
    PyObject* p = v.ptr();
    // The value must be sized and not text, before NumPy converts it.
    if (PyUnicode_Check(p) || PyBytes_Check(p) || !PyObject_HasAttrString(p, "__len__")) wrong_kind(v, name, what);
    py::object m;
    try {
        m = np().attr("asarray")(v);
    } catch (py::error_already_set& e) {
        // rows of different lengths make no array
        if (!e.matches(PyExc_ValueError)) throw;
        wrong_kind(v, name, what);
    }
    const int ndim = m.attr("ndim").cast<int>();
    // An unsized sequence type such as a dict or set becomes a 0-d object array.
    if (ndim == 0) wrong_kind(v, name, what);  // a dict, a set: a sized object but no sequence
    if (ndim != 1) refuse(PyExc_ValueError, name, what, "an array of shape " + qv::str(m.attr("shape")));
    // An empty array passes whatever its dtype, so an empty list is an empty mask. A non-empty one
    // must have bool dtype, so a list of 0 and 1 is refused.
    if (py::len(m) > 0 && !equal(m.attr("dtype").attr("kind"), py::str("b")))
        refuse(PyExc_TypeError, name, what, "an array of " + qv::str(m.attr("dtype")));
    // Returns the converted NumPy array, not the object that was given.
    return m;
}

void check_name_list(py::handle v, const std::string& name) {
    // A str, bytes or numpy.str_ is iterable but would give characters, so it is refused. An
    // ndarray must be 1-D, and the items of other iterables are not checked.
    bool text = PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || is_instance(v, attr_cached("numpy", "str_"));
    if (text || !py::hasattr(v, "__iter__") || (is_ndarray(v) && v.attr("ndim").cast<int>() != 1))
        wrong_kind(v, name, "a list of column names");
}

void check_instance(py::handle v, py::handle type, const std::string& name, const std::string& what) {
    if (!is_instance(v, type)) wrong_kind(v, name, what);
}

void check_callable(py::handle v, const std::string& name, const std::string& what) {
    if (!PyCallable_Check(v.ptr())) wrong_kind(v, name, what);
}

void check_collection(py::handle v, const std::string& name, const std::string& what) {
    PyObject* p = v.ptr();
    // A dict or set passes because it is sized and iterable; a generator fails because it has no
    // __len__.
    bool ok = !PyUnicode_Check(p) && !PyBytes_Check(p) && PyObject_HasAttrString(p, "__len__") &&
              PyObject_HasAttrString(p, "__iter__");
    if (!ok) wrong_kind(v, name, what);
}

void check_callables(py::handle v, const std::string& name, const std::string& what) {
    check_collection(v, name, what);
    Py_ssize_t i = 0;
    // The message gives the item's position counted from 0 and its type name.
    for (py::handle fn : v) {
        if (!PyCallable_Check(fn.ptr()))
            raise_type_error("'" + name + "' must be " + what + "; item " + std::to_string(i) + " is " + type_name(fn) +
                             ", not a function");
        ++i;
    }
}

// Returns the reprs, joined by commas, of the labels in `names` that are not in `known`, each once
// in first-seen order. The result is an empty string when every label is known.
std::string unknown_labels(py::handle names, py::handle known) {
    std::string text;
    py::set reported;
    for (py::handle label : names) {
        if (contains(known, label) || reported.contains(label)) continue;
        reported.add(label);
        if (!text.empty()) text += ", ";
        text += qv::repr(label);
    }
    return text;
}

}  // namespace qv
