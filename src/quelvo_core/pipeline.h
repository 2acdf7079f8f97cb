// quelvo_core.pipeline
#pragma once

#include "support/py.h"

#include <functional>

namespace qv {
void init_pipeline(py::module_& m);

// `pipeline.parent` as the base class resolves it (the live parent pipeline, or None).
py::object pipeline_parent(py::handle pipeline);

// `Pipeline.run` with a hook: `on_permitted` runs once the project allows the run, before
// `init_steps`; a refused run never calls it. What the hook raises reaches the caller.
py::object run_pipeline(py::handle pipeline, const std::function<void()>& on_permitted);

// Runs `lookup` as this pipeline's stage of the walk that asks parents for their algorithm: a
// pipeline reached again while it is being asked answers None instead of asking again.
py::object algorithm_walk(py::handle pipeline, const std::function<py::object()>& lookup);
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
