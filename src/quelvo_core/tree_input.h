// Checks shared by the constructors of both tree families: the table, target, mask and sizes
// a node is given and the column lists of its configuration, all before any work.
#pragma once

#include "support/py.h"

namespace qv {

// `x` a pandas DataFrame with rows and without repeated column labels; `y` one value per row:
// TypeError "'x' must be a pandas DataFrame, not ndarray", ValueError "'x' must not be empty",
// "'x' has duplicate column names: 'a'", "'y' must have one value per row of 'x' (4 rows, 3
// values)".
void check_tree_input(py::handle x, py::handle y);

// A node's own arguments. `mask`, unless it was not given (a null handle): empty for every row,
// else a boolean array with one element per row of `x` (`rows` of them); `min_samples` a whole
// number >= 0 (0: no size limit); `max_depth` a whole number >= -1 (-1 and 0: no depth limit).
void check_tree_node(py::handle mask, size_t rows, py::handle min_samples, py::handle max_depth);

// The column lists of a tree configuration (a dict of keyword arguments): `categorical` and
// `continuous`, where given, are collections, and a list that names a column at all names only
// columns of `x` (KeyError "'continuous' names columns that 'x' lacks: 'zz'"); `encoders`,
// where given and true, is a mapping.
void check_tree_columns(py::handle config, py::handle x);

}  // namespace qv
