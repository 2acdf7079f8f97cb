// Argument checks shared by every binding unit. Each names the argument in single quotes and
// says what it must be, with the value that was given:
//   "'ratio' must be a number in [0, inf), not -1"
//   "'min_samples' must be a whole number >= 1, not -5"
// A value of the wrong kind raises TypeError, a value of the right kind out of range
// ValueError. Nothing here converts or stores anything: the caller keeps the value it was
// given and uses the returned number only where it needs one.
#pragma once

#include "support/py.h"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// The name of `v`'s type, as the interpreter prints it ("str", "DataFrame").
std::string type_name(py::handle v);

// Which ends of a number range belong to it.
enum class Ends { CLOSED, OPEN_LOW, OPEN_HIGH, OPEN };

// A real number (Python or NumPy; bools refused) within [lo, hi], the ends as `ends` says; an
// infinite end is never included. NaN is out of every range.
double check_number(py::handle v, const std::string& name, double lo, double hi, Ends ends = Ends::CLOSED);

// A real number of any value, NaN and the infinities included (Python or NumPy; bools refused):
// TypeError "'class0_prior' must be a real number, not str".
double check_real(py::handle v, const std::string& name);

// A whole number (an int, a NumPy integer, or a float with no fractional part; bools refused)
// within [lo, hi]; the limits of long long leave that side open ("a whole number <= 5"). With no
// bound at all ("'max_depth' must be a whole number, not 2.5"), a value beyond 64 bits is
// refused as such.
long long check_whole_number(py::handle v, const std::string& name,
                             long long lo = std::numeric_limits<long long>::min(),
                             long long hi = std::numeric_limits<long long>::max());

// A threshold that scores are compared with: every real number has a meaning, the infinities
// too (above or below every score), so only what no comparison can use is refused: a
// non-number (TypeError "'threshold' must be a number, not NoneType") and NaN, which compares
// false with everything (ValueError "'threshold' must be a number, not nan").
double check_threshold(py::handle v, const std::string& name);

// A random seed as NumPy and scikit-learn take it: a whole number in [0, 2**32 - 1], given as an
// integer (a float such as 4.0 is refused: neither library takes it).
long long check_seed(py::handle v, const std::string& name);

// A seed that may also be None, which leaves the draws unseeded (nullopt):
// "'random_seed' must be None or a whole number in [0, 4294967295], not -5".
std::optional<long long> check_seed_or_none(py::handle v, const std::string& name);

// Two arrays of one row count: "'y' has 3 rows but 'x' has 4; they must have one row each".
void check_same_length(const std::string& name, Py_ssize_t n, const std::string& other, Py_ssize_t n_other);

// An argument of the kind `what` names ("a DataPipeline", "a Model"), told by the attributes
// that the code using it reads: "'data_pipeline' must be a DataPipeline, not str" (TypeError,
// or `error_type` where reading the missing attribute has always raised AttributeError).
void check_kind(py::handle v, const std::string& name, const std::string& what,
                std::initializer_list<const char*> attributes, py::handle error_type = PyExc_TypeError);

// The shape of an array argument with `ndim` dimensions (1 or 2): a NumPy array, a pandas
// Series or DataFrame, or another object with `__array__` and `ndim`. Not an array: TypeError
// "'pred' must be a one-dimensional NumPy array or pandas Series, not list"; another number
// of dimensions: ValueError "'pred' must be one-dimensional, not 2-dimensional".
std::vector<Py_ssize_t> check_array(py::handle v, const std::string& name, int ndim);

// A one-dimensional boolean mask: a NumPy boolean array, a pandas Series of booleans or a list
// of booleans; an empty one holds no value and passes whatever its type. Returned as a NumPy
// array. Anything else is refused, `what` being the words after "must be": TypeError "'mask'
// must be a boolean array, not an array of int64" (0/1 integers, floats, texts, objects), or
// "..., not NoneType" for what is no sequence of values at all; ValueError "..., not an array of
// shape (4, 1)" for more dimensions.
py::object check_bool_mask(py::handle v, const std::string& name, const std::string& what);

// A list of column names: any iterable but a text, which would be read letter by letter:
// "'cat_col' must be a list of column names, not str" (TypeError).
void check_name_list(py::handle v, const std::string& name);

// Column labels (a pandas Index or any iterable) without repeats:
// "'data' has duplicate column names: 'a', 'b'".
void check_unique_labels(py::handle labels, const std::string& name);

// An instance of `type`: TypeError "'x' must be a pandas DataFrame, not ndarray", `what` being
// the words after "must be".
void check_instance(py::handle v, py::handle type, const std::string& name, const std::string& what);

// A callable: TypeError "'distance_metric' must be a function of two samples ..., not int".
void check_callable(py::handle v, const std::string& name, const std::string& what);

// A collection of callables: TypeError "'metrics' must be a list of metric functions, not str",
// "...; item 1 is int, not a function"; `what` is "a list of metric functions".
void check_callables(py::handle v, const std::string& name, const std::string& what);

// A collection of names or values (a list, tuple, array, Index, ...: iterable and sized, not a
// text, which would be taken letter by letter): TypeError "'categorical' must be a list of
// column names, not str".
void check_collection(py::handle v, const std::string& name, const std::string& what);

// The entries of `names` that `known` (a pandas Index or any container) lacks, as the text
// "'zz', 'yy'"; empty when every entry is known. The caller raises, with the type its
// interface fixes.
std::string unknown_labels(py::handle names, py::handle known);

}  // namespace qv
