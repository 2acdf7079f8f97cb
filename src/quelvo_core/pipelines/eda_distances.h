// The distribution distances of quelvo_core.pipelines.eda_pipeline: `calculate_hellinger_distance`,
// `calculate_subset_distance_dist` and `hellinger_distance`, with the module constant `_SQRT2`.
#pragma once

#include "support/py.h"

namespace qv {
void init_eda_distances(py::module_& m);
}  // namespace qv
