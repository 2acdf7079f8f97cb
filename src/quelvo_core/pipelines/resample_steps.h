// The resampling of segments in quelvo_core.pipelines.steps: `resample_group` and the
// `execute` bodies of the three resample steps. Each takes the bound arguments of its
// function, or (self, log, pipeline) of `Step.execute`.
#pragma once

#include "support/args.h"

namespace qv::resample_steps {

py::object resample_group(Bound& a);
py::object execute_biased(Bound& a);
py::object execute_unbiased(Bound& a);
py::object execute_custom(Bound& a);

}  // namespace qv::resample_steps
