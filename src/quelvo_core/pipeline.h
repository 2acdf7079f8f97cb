// quelvo_core.pipeline
#pragma once

#include "support/py.h"

namespace qv {
void init_pipeline(py::module_& m);

// `pipeline.parent` as the base class resolves it (the live parent pipeline, or None).
py::object pipeline_parent(py::handle pipeline);
}  // namespace qv

namespace qv {
// Declares class `name` on module `m`, deriving from `base` (a pipeline or step class), with
// its documentation text and, for pipelines, its `TYPE`. Classes of pipeline modules whose
// behaviour lives elsewhere start out as such declarations.
py::object declare_class(py::module_& m, const char* name, py::handle base, const char* doc,
                         const char* type = nullptr);
// The base classes of the module `quelvo_core.pipeline`.
py::object pipeline_class();
py::object step_class();
}  // namespace qv
