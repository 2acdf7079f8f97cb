// quelvo_core.simple_dataset
#pragma once

#include "support/py.h"

namespace qv {
void init_simple_dataset(py::module_& m);

// pandas' to_numeric that hands back the column as it was when it does not convert (what
// `to_numeric(errors="ignore")` did before pandas deprecated it).
py::object numeric_or_unchanged(py::object column);
// The frame with every column passed through numeric_or_unchanged (DataFrame.apply).
py::object numeric_columns(py::handle frame);
}  // namespace qv
