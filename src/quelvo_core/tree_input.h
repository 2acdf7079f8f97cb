// What the constructors of both tree families share: their default mask, their node arguments'
// documentation, and the checks of the table, target, mask and sizes a node is given and of the
// column lists of its configuration, all before any work.
#pragma once

#include "support/args.h"

namespace qv {

// The node arguments of both tree families, for their constructors' documentation.
#define QV_TREE_NODE_ARGS                                                                                     \
    "        :param x: the whole table, a pandas DataFrame\n"                                                  \
    "        :param y: the target of every row of x, aligned with its rows\n"                                    \
    "        :param mask: the node's rows, a boolean array over all rows of x; empty: every row\n"               \
    "        :param depth: the node's depth, 0 at the root\n"                                                  \
    "        :param min_samples: the fewest rows of a node that is grown and of a reported segment\n"          \
    "        :param max_depth: the greatest depth grown; -1: no limit\n"                                      \
    "        :param build: grow the tree below the node at once\n"                                            \
    "        :param segment_name: the node's name, its conditions joined by \" and \"; empty at the root\n"

// The default `mask` of both tree families: one empty array, made once and shared; an empty
// mask means every row.
inline py::object make_empty_mask() { return np().attr("array")(py::list()); }
inline Default empty_mask() { return Default::shared(make_empty_mask); }

// `x` a pandas DataFrame with rows and without repeated column labels; `y` one value per row:
// TypeError "'x' must be a pandas DataFrame, not ndarray", ValueError "'x' must not be empty",
// "'x' has duplicate column names: 'a'", "'y' must have one value per row of 'x' (4 rows, 3
// values)".
void check_tree_input(py::handle x, py::handle y);

// The arguments of a node that the caller makes (growth hands its children row sets of the
// tree's own table): `x` and `y` as check_tree_input takes them; `mask` empty for every row, else
// a boolean array with one element per row of `x`; `min_samples` and `max_depth` whole numbers,
// each meaning something at every value (0 or below: no size limit; 0 or below: no depth limit).
void check_node_args(Bound& a);

// The column lists and encoders of a tree configuration (a dict of keyword arguments):
// `categorical` and `continuous`, where given, are collections ("'continuous' must be a list of
// column names of 'x', not str"); `encoders`, where given and true, is a mapping. The names in
// the lists are not looked up: a tree tests columns of `x` for membership in them, so a name
// that `x` lacks is never split on (each family says where else it matters).
void check_tree_columns(py::handle config);

}  // namespace qv
