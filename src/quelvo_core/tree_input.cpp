/*
 * Checks what a tree node is given, before any work is done. It covers the table and target, then
 * the mask and size limits, and separately the column lists of a tree configuration.
 * check_node_args runs check_tree_input first, so the table is known to be a non-empty pandas
 * DataFrame before the mask is measured against its length. Each check either raises a TypeError
 * or ValueError that names the argument, or returns nothing.
 */
#include "quelvo_core/tree_input.h"

#include "support/checks.h"

#include <string>

namespace qv {

void check_tree_input(py::handle x, py::handle y) {
    check_instance(x, attr_cached("pandas", "DataFrame"), "x", "a pandas DataFrame");
    const size_t rows = py::len(x);
    if (rows == 0) raise_value_error("'x' must not be empty");
    check_unique_labels(x.attr("columns"), "x");
    // Only the presence of __len__ is tested, so any sized object passes this step. What must
    // match is its length: 4 rows with 3 values raise the ValueError below.
    if (!PyObject_HasAttrString(y.ptr(), "__len__"))
        raise_type_error("'y' must be a one-dimensional array with one value per row of 'x', not " + type_name(y));
    const size_t values = py::len(y);
    if (values != rows)
        raise_value_error("'y' must have one value per row of 'x' (" + std::to_string(rows) + " rows, " +
                          std::to_string(values) + " values)");
}

namespace {

void check_tree_node(py::handle mask, size_t rows, py::handle min_samples, py::handle max_depth) {
    // An empty mask stands for every row.
    py::object m =
        check_bool_mask(mask, "mask", "a boolean array with one value per row of 'x' (or empty, for every row)");
    const size_t values = py::len(m);
    // values > 0 lets the empty default mask through as every row. A mask of 5 values against 4
    // rows is refused.
    if (values > 0 && values != rows)
        raise_value_error("'mask' must have one value per row of 'x' (" + std::to_string(rows) + " rows, " +
                          std::to_string(values) + " values)");
    check_whole_number(min_samples, "min_samples");
    check_whole_number(max_depth, "max_depth");
}

}  // namespace

void check_node_args(Bound& a) {
    check_tree_input(a["x"], a["y"]);
    check_tree_node(a["mask"], py::len(a["x"]), a["min_samples"], a["max_depth"]);
}

void check_tree_columns(py::handle config) {
    py::dict cfg = py::reinterpret_borrow<py::dict>(config);
    // A key that is absent is skipped, so a configuration without column lists passes.
    for (const char* key : {"categorical", "continuous"})
        if (cfg.contains(key)) check_collection(cfg[key], key, "a list of column names of 'x'");
    // A false encoders value, such as None or an empty dict, is not checked at all.
    if (cfg.contains("encoders") && truthy(cfg["encoders"]))
        check_instance(cfg["encoders"], attr_cached("collections.abc", "Mapping"), "encoders",
                       "a mapping of column names to fitted label encoders");
}

}  // namespace qv
