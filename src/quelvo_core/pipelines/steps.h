// quelvo_core.pipelines.steps: every step class of the pipelines, with its settings, and
// the steps that fit the model, compute its metrics, the data pipeline's KPIs and the
// binned dataset.
#pragma once

#include "support/py.h"

#include <functional>
#include <utility>
#include <vector>

namespace qv {
void init_pipelines_steps(py::module_& m);

// The three metric lists of one prediction, as the metric steps store them: plain results,
// per-group results and privileged-minus-unprivileged differences, each metric entered in the
// lists its name belongs to. `bias_params` is read afresh for every metric call.
struct MetricLists {
    py::list computed, protected_, diff;
};
MetricLists metric_lists(py::handle metrics, py::handle pred, py::handle label, py::handle protected_,
                         py::handle data, const std::function<py::object()>& bias_params);

// The five false-negative figures of a prediction on validation rows, in KPI order:
// percentage_fn_privileged, percentage_fn_unprivileged, then diff_priv_unpriv_due_mislabel,
// nr_customers_mislabeled_due_bias and additional_good_customers_potential_gain (each the
// integer 0 when below 0; a group without positive rows gives NaN).
std::vector<std::pair<const char*, py::object>> false_negative_figures(py::handle pred, py::handle y_valid,
                                                                       py::handle protected_valid,
                                                                       py::handle bias_params);
}  // namespace qv
