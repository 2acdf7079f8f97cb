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
#include <limits>
#include <string>

namespace qv {

// The name of `v`'s type, as the interpreter prints it ("str", "DataFrame").
std::string type_name(py::handle v);

// Which ends of a number range belong to it.
enum class Ends { CLOSED, OPEN_LOW, OPEN_HIGH, OPEN };

// A real number (Python or NumPy; bools refused) within [lo, hi], the ends as `ends` says; an
// infinite end is never included. NaN is out of every range.
double check_number(py::handle v, const std::string& name, double lo, double hi, Ends ends = Ends::CLOSED);

// A whole number (an int, a NumPy integer, or a float with no fractional part; bools refused)
// within [lo, hi].
long long check_whole_number(py::handle v, const std::string& name, long long lo,
                             long long hi = std::numeric_limits<long long>::max());

// A random seed as NumPy and scikit-learn take it: a whole number in [0, 2**32 - 1].
long long check_seed(py::handle v, const std::string& name);

// Two arrays of one row count: "'y' has 3 rows but 'x' has 4; they must have one row each".
void check_same_length(const std::string& name, Py_ssize_t n, const std::string& other, Py_ssize_t n_other);

// Column labels (a pandas Index or any iterable) without repeats:
// "'data' has duplicate column names: 'a', 'b'".
void check_unique_labels(py::handle labels, const std::string& name);

}  // namespace qv
