// The `execute` bodies of the steps that measure a repair (quelvo_core.pipelines.steps):
// refit on the repaired data, metrics after repair, prediction changes and the debias KPIs,
// with what a debias run tells them about the repaired dataset it made.
#pragma once

#include "support/args.h"

namespace qv::debias_steps {

py::object execute_fit_repaired_model(Bound& a);
py::object execute_calculate_repaired_metrics(Bound& a);
py::object execute_pipeline_change_stats(Bound& a);
py::object execute_debias_kpis(Bound& a);

// While a debias pipeline runs, its steps work only on what this run made: the repaired
// dataset appended during the run (not one an earlier run left in the shared list) and the
// segment labels added during the run. A RunScope marks one run of `pipeline`; it ends with
// the scope. The pipeline and store must outlive the scope.
class RunScope {
public:
    // `has_repair`: the run has a repair child, so a run that made no repaired dataset has
    // nothing to measure.
    RunScope(py::handle pipeline, py::handle store, bool has_repair);
    ~RunScope();
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

    // The repaired dataset appended to the store's list since the scope began (the newest
    // one when several were), or None.
    py::object made_dataset() const;

private:
    PyObject* key_;
};

// `model`, the model of `pipeline`, fitted on `x` and `y`, returned. A model that the pipeline
// shares with its data pipeline stays as the data pipeline left it: a copy is fitted instead
// and becomes the pipeline's `model`.
py::object fit_pipeline_model(py::handle pipeline, py::handle model, py::handle x, py::handle y);

// The dataset of `datasets` whose `id` equals `id`, newest first; a null object when none does.
py::object find_dataset_by_id(py::handle datasets, py::handle id);

// The KPI dict a debias pipeline writes into: the store's own `kpis`, made when the store
// would otherwise write into the data pipeline's dict (reached through the store chain) or
// holds none at all. A store that is the data pipeline's own store is used as it is.
py::object own_kpis(py::handle store, py::handle data_pipeline);

}  // namespace qv::debias_steps
