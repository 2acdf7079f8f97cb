// quelvo_core.pipelines.debias_pipeline: the pipeline that runs identification and repair as
// its children on a store chained to its data pipeline's store, then refits the model on the
// repaired data and measures the repair; its threshold report and segment look-ups.
#pragma once

#include "support/args.h"

namespace qv {

void init_pipelines_debias_pipeline(py::module_& m);

namespace debias {

// The extra keywords a pipeline constructor hands to the base constructor, checked before
// anything is built: the base takes `name`, `inherit_store`, `project` and `record_to_db`,
// while `parent_pipeline` is always set by the caller. Raises the TypeError the base call
// would raise, for an unknown keyword and for a value of the wrong kind.
void check_base_keywords(const py::dict& kwargs);

// The segment look-ups, on `pipeline.store`.
py::object segment_all_labels(py::handle pipeline);
py::object segment_by_label(py::handle pipeline, py::handle name);

// The repaired dataset made by the last run of `debias_pipeline` that made one; a null
// object when it made none (or never ran).
py::object last_run_repaired_dataset(py::handle debias_pipeline);

}  // namespace debias
}  // namespace qv
