// quelvo_core.pipeline
#pragma once

#include "support/py.h"

namespace qv {
void init_pipeline(py::module_& m);

// `pipeline.parent` as the base class resolves it (the live parent pipeline, or None).
py::object pipeline_parent(py::handle pipeline);
}  // namespace qv
