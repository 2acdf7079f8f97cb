// The `execute` bodies of the segmentation steps of quelvo_core.pipelines.steps:
// group labels, segment fitting, ranking of biased segments and nearest neighbours.
// Each takes the bound arguments (self, log, pipeline) of `Step.execute`.
#pragma once

#include "support/args.h"

namespace qv::segment_steps {

// The settings of GetGroupLabelStep, checked when it is made: `nr_groups` None or a whole number
// >= 0, `cluster_labels` None or one label per row (a 1-D sequence), `group_def` None or a
// collection (not a text) of the words "unsupervised", "feature_level" and "cluster_level".
void check_group_settings(py::handle nr_groups, py::handle cluster_labels, py::handle group_def);

py::object execute_get_group_label(Bound& a);
py::object execute_fit_segment(Bound& a);
py::object execute_rank_biased_segments(Bound& a);
py::object execute_nearest_neighbors(Bound& a);

// array[rows] along the first axis: copied natively for arrays of fixed-size items with one
// or two dimensions, through NumPy's indexing otherwise (object items included).
py::object select_rows(py::handle array, const py::array_t<int64_t>& rows);

// Label of the segment of every training row, written when a segmenting step finds none.
inline constexpr const char* ALL_ROWS_SEGMENT = "All";

// Writes the segments that one run of a segmenting step made (`run_map`: label to row mask;
// `created`: their labels in the order the step lists them) into the running pipeline's store.
// A run that made none writes the single segment "All": a plain list of true values, one per
// training row of the store's dataset. The map is merged into the map that the store itself
// holds (a label made again takes its new mask and keeps its place) and the label list extends
// the store's own list in place. A map or list held only by a store up the chain is left
// alone: it belongs to another pipeline, possibly over other training rows.
void write_run_segments(py::handle store, py::dict run_map, py::list created);

}  // namespace qv::segment_steps
