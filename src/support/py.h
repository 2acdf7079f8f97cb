// Common Python-side helpers shared by every binding unit: cached imports,
// exceptions with exact messages and logging through Python's `logging`.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;

namespace qv {

// Imports `module` once per process and keeps it alive for the life of the process.
py::handle import_cached(const char* module);
// `module.attr` (dotted attribute paths allowed, e.g. ("sklearn.preprocessing", "LabelEncoder")),
// looked up once and cached.
py::handle attr_cached(const char* module, const char* attr);

// `name` (a string literal) as an interned str, made once: looking an attribute or a key up by
// it neither makes nor hashes a new str, and finds a class's attributes in its type cache.
py::handle interned(const char* name);

inline py::handle np() { return import_cached("numpy"); }
inline py::handle pd() { return import_cached("pandas"); }
inline py::handle builtins() { return import_cached("builtins"); }

// Raise a Python exception of `type` with the exact message `msg`.
[[noreturn]] void raise(py::handle type, const std::string& msg);
// Raise `type(*args)`: an exception with several arguments, e.g. ValueError("a", "b").
[[noreturn]] void raise_args(py::handle type, py::tuple args);
[[noreturn]] inline void raise_value_error(const std::string& msg) { raise(PyExc_ValueError, msg); }
[[noreturn]] inline void raise_type_error(const std::string& msg) { raise(PyExc_TypeError, msg); }
[[noreturn]] inline void raise_attribute_error(const std::string& msg) { raise(PyExc_AttributeError, msg); }
[[noreturn]] inline void raise_key_error(py::handle key) { raise_args(PyExc_KeyError, py::make_tuple(key)); }
[[noreturn]] inline void raise_not_implemented(const std::string& msg) { raise(PyExc_NotImplementedError, msg); }
[[noreturn]] inline void raise_runtime_error(const std::string& msg) { raise(PyExc_RuntimeError, msg); }
// A bare AssertionError, as a failed `assert` statement raises it.
[[noreturn]] void raise_assertion();

// True when the current Python exception (caught as error_already_set) is an instance of `type`.
bool matches(const py::error_already_set& e, py::handle type);

// Logging through Python's `logging` module.
enum LogLevel : int { LOG_DEBUG = 10, LOG_INFO = 20, LOG_WARNING = 30, LOG_ERROR = 40 };
py::object get_logger(const std::string& name);
bool log_enabled(py::handle logger, int level);
void log(py::handle logger, int level, const std::string& msg);
inline void log_info(py::handle logger, const std::string& msg) { log(logger, LOG_INFO, msg); }
inline void log_warning(py::handle logger, const std::string& msg) { log(logger, LOG_WARNING, msg); }
inline void log_debug(py::handle logger, const std::string& msg) { log(logger, LOG_DEBUG, msg); }
// logger.exception(msg): ERROR with the traceback of the exception being handled.
// Call it while `e` is the active error (inside the catch block).
void log_exception(py::handle logger, const std::string& msg, py::error_already_set& e);

// The interpreter's truth test (`bool(o)`), its `==` (`a == b` tested for truth) and its
// `x in container`; errors of the object's own methods propagate.
bool truthy(py::handle o);
bool equal(py::handle a, py::handle b);
bool contains(py::handle container, py::handle value);
// isinstance(obj, type) (false for a null handle: a missing value), and the two table types the
// package works with.
bool is_instance(py::handle obj, py::handle type);
inline bool is_frame(py::handle obj) { return is_instance(obj, attr_cached("pandas", "DataFrame")); }
inline bool is_ndarray(py::handle obj) { return is_instance(obj, attr_cached("numpy", "ndarray")); }
// Whether `o` is an int equal to `value` (bools and other numbers are not).
bool is_int_value(py::handle o, long long value);
// Unpacks an iterable into exactly `n` values, failing as the interpreter's own
// unpacking does ("cannot unpack non-iterable ...", "too many values to unpack ...").
std::vector<py::object> unpack(py::handle value, size_t n);

// Python's repr()/str() as std::string. Inside namespace qv call them qualified
// (qv::repr(x)): pybind11's own repr/str are also found by argument lookup.
std::string repr(py::handle o);
std::string str(py::handle o);

// Runs `body(value)` inside a Python `with` block over `manager`: `__enter__` first,
// `__exit__` always (with the exception's type, value and traceback when `body` throws,
// which is re-raised unless `__exit__` suppresses it).
py::object with_block(py::handle manager, const std::function<py::object(py::object)>& body);

// `warnings.warn(message, category)`.
void warn(const std::string& message, py::handle category = PyExc_UserWarning, int stacklevel = 2);

// True when the user's NumPy error handling (a "raise" or "call" mode) or warning filters (an
// "error" filter for RuntimeWarning, or for a class related to it but NumPy's ComplexWarning)
// can turn a floating-point event into an exception.
bool strict_float_policy();

// Runs `body` with the warnings of NumPy's mean of an empty array ("Mean of empty slice" and
// the invalid division it makes) silenced: the steps compute metrics on segments and groups
// that may hold no row, whose value is then NaN, and the user can do nothing about the
// warning. Under a strict floating-point policy nothing is silenced, so those events still
// become the user's exceptions.
py::object quiet_empty_means(const std::function<py::object()>& body);

// The distinct entries of `iterable`, each once, in the order of their first appearance: what
// `list(set(iterable))` holds, told apart by the same hashing and equality (the first of equal
// entries is kept), but in an order that does not change from one run to the next.
py::list distinct(py::handle iterable);

}  // namespace qv
