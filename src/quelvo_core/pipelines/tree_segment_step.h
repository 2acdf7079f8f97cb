// The `execute` body of GetTreeSegmentLabelStep (quelvo_core.pipelines.steps): segments of the
// training rows found by the bias-issue trees, one proxy and one correlation tree per feature and
// one skew tree over the whole table, merged into the store's segment map.
#pragma once

#include "support/args.h"

namespace qv::tree_segment_step {

// Takes the bound arguments (self, log, pipeline) of `Step.execute`.
py::object execute(Bound& a);

}  // namespace qv::tree_segment_step
