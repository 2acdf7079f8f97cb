#include "quelvo_core/pipelines/segment_steps.h"

namespace qv::segment_steps {

py::object execute_get_group_label(Bound&) { raise_not_implemented("GetGroupLabelStep.execute"); }
py::object execute_fit_segment(Bound&) { raise_not_implemented("FitSegmentStep.execute"); }
py::object execute_rank_biased_segments(Bound&) { raise_not_implemented("RankBiasedSegmentsStep.execute"); }
py::object execute_nearest_neighbors(Bound&) { raise_not_implemented("NearestNeighborsStep.execute"); }

}  // namespace qv::segment_steps
