// quelvo_core.pipelines.steps: every step class of the pipelines, with its settings, and
// the steps that fit the model, compute its metrics, the data pipeline's KPIs and the
// binned dataset.
#pragma once

#include "support/py.h"

namespace qv {
void init_pipelines_steps(py::module_& m);
}  // namespace qv
