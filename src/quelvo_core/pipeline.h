// quelvo_core.pipeline
#pragma once

#include "support/py.h"

#include <functional>

namespace qv {
void init_pipeline(py::module_& m);

// The keywords that a subclass hands on to Pipeline.__init__, checked as that constructor checks
// them before it writes anything: `name` a text, `store` and `inherit_store` Stores, `project` a
// Project and `parent_pipeline` a Pipeline. A value that tests false is not given and passes
// (the constructor takes its default); a given value of another kind is refused with TypeError
// naming the argument: "'project' must be a Project, not int". Other keywords pass unchecked.
// Subclasses call it before they write anything themselves.
void check_pipeline_keywords(const py::dict& kwargs);
// A store handed to a pipeline: "'store' must be a Store, not dict" (TypeError).
void check_store_argument(py::handle store, const char* name);

// `pipeline.parent` as the base class resolves it (the live parent pipeline, or None).
py::object pipeline_parent(py::handle pipeline);

// `Pipeline.run` with a hook: `on_permitted` runs once the project allows the run, before
// `init_steps`; a refused run never calls it. What the hook raises reaches the caller.
py::object run_pipeline(py::handle pipeline, const std::function<void()>& on_permitted);

// The store entry `key` that a run of `pipeline` makes, read through its store chain, for the
// pipelines' result accessors. Without it, AttributeError names the entry first, as the store's
// own error does, and says why there is none:
//   "issues_summary: IdentifyPipeline0042 has not run yet; its run() makes it"
//   "eda_summary: none was made, the last run of EdaPipeline0007 failed with ValueError: ..."
py::object run_result(py::handle pipeline, const char* key);

// An entry that `pipeline` reads from its store chain but does not make (its dataset, its bias
// parameters). Without it, AttributeError "dataset: no store of X's chain holds one; " + `hint`.
py::object store_input(py::handle pipeline, const char* key, const std::string& hint);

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
