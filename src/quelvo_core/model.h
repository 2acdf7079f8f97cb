// quelvo_core.model
#pragma once

#include "support/py.h"

namespace qv {
void init_model(py::module_& m);

// A working copy of a model wrapper (same class and attributes) whose estimator is a fresh,
// unfitted clone of the wrapper's estimator (scikit-learn's `clone`; an object that is no
// estimator is deep-copied), so fitting the copy never changes the original wrapper.
py::object unfitted_model_copy(py::handle model);

// A model wrapper as pipelines and steps use it: an object with `fit`, `predict` and
// `model_fitted`; otherwise "'model' must be a Model (...), not str", a TypeError unless the
// caller's interface fixes another type.
void check_model(py::handle model, const std::string& name, py::handle error_type = PyExc_TypeError);
}  // namespace qv
