// quelvo_core.pipelines.evaluate_debias_pipeline: runs the identification of a debias pipeline
// again on the repaired dataset of its last run and keeps the results beside those from
// before the repair.
#pragma once

#include "support/args.h"

namespace qv {

void init_pipelines_evaluate_debias_pipeline(py::module_& m);

// EvaluateSourcesBiasStep.execute(self, log, pipeline), on an evaluation pipeline.
py::object evaluate_sources_bias(Bound& a);

}  // namespace qv
