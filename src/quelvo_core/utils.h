// quelvo_core.utils: column-type guessing, correlation, row splitting, biased-group
// flagging, object files and sample data.
#pragma once

#include "support/py.h"

#include <string>
#include <utility>

namespace qv {
void init_utils(py::module_& m);

// The same operations for callers in C++ (they behave exactly as the module functions).

// (categorical names, continuous names), two NumPy text arrays.
std::pair<py::object, py::object> guess_cont_cat_col(py::handle data, py::handle names_col);
// The module's `guess_cont_cat_col` (looked up at each call) for a data frame and its own
// column labels, with the guessed names mapped back to those labels in column order:
// (categorical labels, continuous labels). The guess names columns by their text, so a
// frame labelled by numbers gets its numbers back, not their text.
std::pair<py::list, py::list> guess_column_labels(py::handle frame);
// Absolute / signed Pearson correlation of two columns; 0.0 for a constant column or NaN.
double abscorrcoef(py::handle x, py::handle y);
double safecorrcoef(py::handle x, py::handle y);
// Refuses shares that cannot be split, before any work: not a sequence (TypeError), fewer
// than three (IndexError), a test share that leaves nothing to split further
// (ZeroDivisionError), a share that is not a fraction of the rows (train in [0, 1],
// validation in (0, 1), test in [0, 1)), validation and test shares that leave no rows for
// training, or shares that add up to more than 1 (ValueError); `name` is the caller's argument.
void check_split_shares(py::handle shares, const std::string& name);
// (train positions, validation positions, test positions), three tuples of ints.
py::tuple split_dataset(py::handle df, py::handle splits, py::handle random_seed);
// Whether `f` is the module's own `split_dataset` (which reads only the length of its table).
bool is_own_split_dataset(py::handle f);
// The labels flagged as biased, most biased first.
py::list flag_biased_groups(py::handle metric_group, py::handle cutoff);
}  // namespace qv
