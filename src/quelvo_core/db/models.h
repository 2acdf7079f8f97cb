// quelvo_core.db.models
#pragma once

#include "support/py.h"

namespace qv {
void init_db_models(py::module_& m);

// The calling thread's database session (creates the engine and migrates on first use).
py::object models_get_session();
// Loads a stored pipeline's pickle through the restricted unpickler.
py::object models_restricted_loads(py::handle data);
// Adds a new PipelineRecord of `pipeline` to `session`, with `raw` (its pickle, or None) as the
// stored object, and the record of its dataset loader when it has one; returns the record.
py::object new_pipeline_record(py::handle session, py::handle pipeline, py::handle raw);
}  // namespace qv
