// quelvo_core.dataset
#pragma once

#include "support/py.h"

#include <string>

namespace qv {
void init_dataset(py::module_& m);

// Refuses parts that cannot make one dataset, before any of them is made read-only: arrays
// that are not NumPy arrays (features two-dimensional, labels and protected values one-
// dimensional), labels or protected values not one per feature row, feature matrices whose
// columns are not those `col['features_col']` names, a `col` that names no features. The
// argument names are the dataset fields followed by `suffix` ("x_train_r"). A `col`,
// `x_train` or `x_valid` of None is left for the constructor to refuse.
void check_dataset_parts(py::handle x_train, py::handle y_train, py::handle protected_train, py::handle x_valid,
                         py::handle y_valid, py::handle protected_valid, py::handle col, const std::string& suffix);
}  // namespace qv
