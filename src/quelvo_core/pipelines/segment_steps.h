// The `execute` bodies of the segmentation steps of quelvo_core.pipelines.steps:
// group labels, segment fitting, ranking of biased segments and nearest neighbours.
// Each takes the bound arguments (self, log, pipeline) of `Step.execute`.
#pragma once

#include "support/args.h"

namespace qv::segment_steps {

py::object execute_get_group_label(Bound& a);
py::object execute_fit_segment(Bound& a);
py::object execute_rank_biased_segments(Bound& a);
py::object execute_nearest_neighbors(Bound& a);

// array[rows] along the first axis: copied natively for arrays of fixed-size items with one
// or two dimensions, through NumPy's indexing otherwise (object items included).
py::object select_rows(py::handle array, const py::array_t<int64_t>& rows);

}  // namespace qv::segment_steps
