// quelvo_core.utils: column-type guessing, correlation, row splitting, biased-group
// flagging, object files and sample data.
#pragma once

#include "support/py.h"

#include <string>
#include <utility>

namespace qv {
void init_utils(py::module_& m);

// The same operations for callers in C++ (they behave exactly as the module functions).

// Column names that NumPy can hold as one text each (texts or numbers; a tuple or a list would
// become a row of texts): TypeError "<lead> column names that are texts or numbers, not tuple
// (1, 2)", `lead` being for instance "'names_col' must hold".
void check_column_names(py::handle names, const std::string& lead);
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
// validation in (0, 1), test in [0, 1)), or validation and test shares that leave no rows for
// training (ValueError); `name` is the caller's argument. The train share is never read by
// the split (the train part is what the other two leave), so the three need not add up to 1.
void check_split_shares(py::handle shares, const std::string& name);
// Refuses a table of `n_rows` rows that the checked `shares` cannot cut into parts of at least
// one row each (ValueError naming `name`, the caller's argument for the table).
void check_split_rows(Py_ssize_t n_rows, py::handle shares, const std::string& name);
// The seed of a row split, as scikit-learn takes it: None, a whole number in [0, 2**32 - 1] or
// a NumPy RandomState of the caller's own (used as it is, its state advancing).
void check_split_seed(py::handle seed, const std::string& name);
// (train positions, validation positions, test positions), three tuples of ints.
py::tuple split_dataset(py::handle df, py::handle splits, py::handle random_seed);
// Whether `f` is the module's own `split_dataset` (which reads only the length of its table).
bool is_own_split_dataset(py::handle f);
// The labels flagged as biased, most biased first.
py::list flag_biased_groups(py::handle metric_group, py::handle cutoff);
// The share of the groups that may be flagged: any finite number (a negative one counts from
// the end of the ranking), as flag_biased_groups and the step that calls it take it.
void check_flag_cutoff(py::handle cutoff, const std::string& name);
}  // namespace qv
