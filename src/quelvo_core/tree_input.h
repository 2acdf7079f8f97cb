// What the constructors of both tree families share: their default mask, and the checks of the
// table and the target they are given, before any work.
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

// A table with no rows: ValueError "'x' must not be empty". A target whose length differs
// from the table's number of rows: ValueError "'y' must have one value per row of 'x' ...".
inline void check_tree_input(py::handle x, py::handle y) {
    const size_t rows = py::len(x);
    if (rows == 0) raise_value_error("'x' must not be empty");
    const size_t values = py::len(y);
    if (values != rows)
        raise_value_error("'y' must have one value per row of 'x' (" + std::to_string(rows) + " rows, " +
                          std::to_string(values) + " values)");
}

}  // namespace qv
