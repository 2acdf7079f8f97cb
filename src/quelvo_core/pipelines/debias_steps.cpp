#include "quelvo_core/pipelines/debias_steps.h"

#include "quelvo_core/model.h"
#include "quelvo_core/pipelines/steps.h"
#include "support/checks.h"
#include "support/modules.h"

#include <functional>
#include <unordered_map>

namespace qv::debias_steps {

namespace {

// ---------------------------------------------------------------------------------------
// What a running debias pipeline remembers about its store when the run began.

struct RunContext {
    py::object store;
    py::set datasets_before;    // ids of the repaired datasets already listed
    Py_ssize_t labels_before = 0;  // length of the segment label list
    bool has_repair = false;
};

std::unordered_map<PyObject*, RunContext>& contexts() {
    static auto* c = new std::unordered_map<PyObject*, RunContext>();
    return *c;
}

const RunContext* context_of(py::handle pipeline) {
    auto& c = contexts();
    auto it = c.find(pipeline.ptr());
    return it == c.end() ? nullptr : &it->second;
}

// A new list of the items of `items` (any iterable).
py::list as_list(py::handle items) {
    PyObject* l = PySequence_List(items.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

py::object attr_or_none(py::handle o, const char* name) {
    return builtins().attr("getattr")(o, name, py::none());
}

py::object newest_not_in(py::handle datasets, const py::set& before) {
    if (datasets.is_none()) return py::none();
    py::list all = as_list(datasets);
    for (Py_ssize_t i = py::len(all) - 1; i >= 0; --i) {
        py::object d = all[static_cast<size_t>(i)];
        if (!contains(before, attr_or_none(d, "id"))) return d;
    }
    return py::none();
}

py::object store_of(py::handle pipeline) { return pipeline.attr("store"); }

// `body()`; when it raises `error_type`, a null object after `msg` is logged at ERROR with the
// error's traceback.
py::object logged_on(py::handle log, py::handle error_type, const char* msg, const std::function<py::object()>& body) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (!e.matches(error_type)) throw;
        log_exception(log, msg, e);
        return py::object();
    }
}

[[noreturn]] void raise_index_error(const std::string& msg) { raise(PyExc_IndexError, msg); }

// The repaired dataset this run of a debias pipeline made, or the newest of the list outside
// such a run; IndexError when there is none.
py::object dataset_of_run(py::handle pipeline, py::handle datasets) {
    if (const RunContext* ctx = context_of(pipeline)) {
        py::object made = newest_not_in(datasets, ctx->datasets_before);
        if (made.is_none())
            raise_index_error("The run of " + qv::str(pipeline.attr("name")) + " made no repaired dataset");
        return made;
    }
    return datasets[py::int_(-1)];
}

// The repaired dataset a step measures, raising IndexError when there is none:
// the one with the step's `repaired_dataset_id`, else the one at its `repaired_dataset_index`
// (each counts only when set: not None, 0 or empty), else, in a running debias pipeline, the
// dataset this run made, else the newest of the list.
py::object choose_repaired_dataset(py::handle step, py::handle pipeline, py::handle datasets) {
    py::object wanted_id = step.attr("repaired_dataset_id");
    if (truthy(wanted_id)) {
        py::object found = find_dataset_by_id(datasets, wanted_id);
        if (!found) raise_index_error("There is no repaired dataset with the id " + qv::repr(wanted_id));
        return found;
    }
    py::object index = step.attr("repaired_dataset_index");
    if (truthy(index)) {
        // A position of the list (one it lacks counts as no dataset), never a slice or a key.
        if (PyBool_Check(index.ptr()) || !is_instance(index, attr_cached("numbers", "Integral")))
            raise_type_error("'repaired_dataset_index' must be a whole number, not " + type_name(index));
        return datasets[index];
    }
    return dataset_of_run(pipeline, datasets);
}

// Whether `model` is the model object of the pipeline's data pipeline. A debias pipeline's
// model starts out as that object, which stays as the data pipeline left it.
bool shares_data_pipeline_model(py::handle pipeline, py::handle model) {
    py::object data_pipeline = attr_or_none(pipeline, "data_pipeline");
    if (data_pipeline.is_none()) return false;
    py::object get_model = attr_or_none(data_pipeline, "get_model");
    return !get_model.is_none() && get_model().ptr() == model.ptr();
}

// Whose model `ready_model` makes ready: the running pipeline's own, which a fit may replace by
// a fitted copy, or a baseline's, which is only ever read.
enum class ModelOwner { Pipeline, Baseline };

// `owner.get_model()`, fitted on the training rows of `dataset` first when it has no fitted
// estimator (logging `fitting`); a baseline's model is left as it is and a fitted copy is used.
// When the owner, its model or the fit lack an attribute, logs `missing` with the error and
// returns a null object.
py::object ready_model(py::handle log, py::handle owner, ModelOwner kind, py::handle dataset, const char* fitting,
                       const char* missing) {
    return logged_on(log, PyExc_AttributeError, missing, [&] {
        py::object model = owner.attr("get_model")();
        if (truthy(model.attr("model_fitted"))) return model;
        log_info(log, fitting);
        py::object x = dataset.attr("x_train"), y = dataset.attr("y_train");
        if (kind == ModelOwner::Pipeline) return fit_pipeline_model(owner, model, x, y);
        py::object copy = unfitted_model_copy(model);
        copy.attr("fit")(x, y);
        return copy;
    });
}

// 100 x (baseline - value) / baseline; 0 for a baseline of 0.
py::object decrease(py::handle baseline, py::handle value) {
    double b = py::float_(py::reinterpret_borrow<py::object>(baseline)).cast<double>();
    if (b == 0.0) return py::int_(0);
    double v = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
    return py::float_((100.0 * (b - v)) / b);
}

// The distinct labels of the segment label list that the current run added (all of them
// outside a run, or when the list was replaced by a shorter one).
Py_ssize_t distinct_labels_of_run(py::handle pipeline, py::handle labels) {
    py::list all = as_list(labels);
    Py_ssize_t from = 0;
    if (const RunContext* ctx = context_of(pipeline))
        if (ctx->labels_before <= static_cast<Py_ssize_t>(py::len(all))) from = ctx->labels_before;
    py::set distinct;
    for (Py_ssize_t i = from; i < static_cast<Py_ssize_t>(py::len(all)); ++i) distinct.add(all[static_cast<size_t>(i)]);
    return static_cast<Py_ssize_t>(py::len(distinct));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// RunScope

RunScope::RunScope(py::handle pipeline, py::handle store, bool has_repair) : key_(pipeline.ptr()) {
    RunContext ctx;
    ctx.store = py::reinterpret_borrow<py::object>(store);
    py::object datasets = store.attr("get")("repaired_datasets", py::none());
    if (!datasets.is_none())
        for (py::handle d : datasets) ctx.datasets_before.add(attr_or_none(d, "id"));
    py::object labels = store.attr("get")("all_segment_labels", py::none());
    if (!labels.is_none()) ctx.labels_before = static_cast<Py_ssize_t>(py::len(labels));
    ctx.has_repair = has_repair;
    contexts()[key_] = std::move(ctx);
}

RunScope::~RunScope() { contexts().erase(key_); }

py::object RunScope::made_dataset() const {
    const RunContext& ctx = contexts().at(key_);
    return newest_not_in(ctx.store.attr("get")("repaired_datasets", py::none()), ctx.datasets_before);
}

py::object fit_pipeline_model(py::handle pipeline, py::handle model, py::handle x, py::handle y) {
    if (!shares_data_pipeline_model(pipeline, model)) {
        model.attr("fit")(x, y);
        return py::reinterpret_borrow<py::object>(model);
    }
    py::object copy = unfitted_model_copy(model);
    copy.attr("fit")(x, y);
    py::setattr(pipeline, "model", copy);
    return copy;
}

py::object find_dataset_by_id(py::handle datasets, py::handle id) {
    py::list all = as_list(datasets);
    for (Py_ssize_t i = py::len(all) - 1; i >= 0; --i) {
        py::object d = all[static_cast<size_t>(i)];
        if (equal(attr_or_none(d, "id"), id)) return d;
    }
    return py::object();
}

py::object own_kpis(py::handle store, py::handle data_pipeline) {
    py::object found = store.attr("get")("kpis", py::none());
    if (data_pipeline.is_none()) return found;
    py::object data_store = data_pipeline.attr("store");
    if (data_store.ptr() == store.ptr()) return found;
    py::object data_kpis = data_store.attr("get")("kpis", py::none());
    if (found.is_none() || found.ptr() == data_kpis.ptr()) {
        py::dict mine;
        py::setattr(store, "kpis", mine);
        return mine;
    }
    return found;
}

// ---------------------------------------------------------------------------------------
// FitRepairedModelStep

py::object execute_fit_repaired_model(Bound& a) {
    py::object self = a["self"], log = a["log"], pipeline = a["pipeline"];
    py::object datasets =
        logged_on(log, PyExc_AttributeError,
                  "No repaired datasets are available in the                pipeline store for the "
                  "FitRepairedModelStep",
                  [&] { return store_of(pipeline).attr("repaired_datasets"); });
    if (!datasets) return py::none();
    py::object dataset = logged_on(log, PyExc_IndexError, "There were no repaired datasets available",
                                   [&] { return choose_repaired_dataset(self, pipeline, datasets); });
    if (!dataset) return py::none();

    py::object model = pipeline.attr("get_model")();
    if (!truthy(model.attr("model_fitted"))) {
        log_info(log, "Fitting model");
    } else if (truthy(self.attr("refit"))) {
        log_info(log, "Refitting model");
    } else {
        return py::none();
    }
    fit_pipeline_model(pipeline, model, dataset.attr("x_train"), dataset.attr("y_train"));
    return py::none();
}

// ---------------------------------------------------------------------------------------
// CalculateRepairedMetricsStep

namespace {

// The pipeline's metric functions, or, with further step metrics, both lists joined without
// repeats (first appearance kept).
py::object metric_set(py::handle pipeline_metrics, py::handle step_metrics) {
    if (!truthy(step_metrics)) return py::reinterpret_borrow<py::object>(pipeline_metrics);
    py::list joined;
    for (py::handle source : {pipeline_metrics, step_metrics})
        for (py::handle fn : source)
            if (!contains(joined, fn)) joined.append(fn);
    return joined;
}

}  // namespace

py::object execute_calculate_repaired_metrics(Bound& a) {
    py::object self = a["self"], log = a["log"], pipeline = a["pipeline"];
    if (truthy(self.attr("step_metrics")))
        check_callables(self.attr("step_metrics"), "step_metrics", "a list of metric functions");
    const char* no_dataset = " There is no repaired dataset available for CalculateRepairedMetricsStep";
    py::object store = store_of(pipeline);
    py::object datasets =
        logged_on(log, PyExc_AttributeError, no_dataset, [&] { return store.attr("repaired_datasets"); });
    if (!datasets) return py::none();
    py::object dataset = logged_on(log, PyExc_IndexError, no_dataset,
                                   [&] { return choose_repaired_dataset(self, pipeline, datasets); });
    if (!dataset) return py::none();

    // Only a prediction handed in by the user is kept between runs; otherwise the model
    // predicts afresh, so a refitted model is measured as it now stands.
    py::object pred = self.attr("pred");
    if (pred.is_none()) pred = pipeline.attr("model").attr("predict")(dataset.attr("x_valid"));

    py::object metrics = metric_set(pipeline.attr("metrics"), self.attr("step_metrics"));
    MetricLists lists = metric_lists(metrics, pred, dataset.attr("y_valid"), dataset.attr("protected_valid"),
                                     store.attr("dataset").attr("x_valid"), [&] { return store.attr("bias_params"); });

    py::object name = pipeline.attr("name");
    store.attr("computed_metrics")[name] = lists.computed;
    store.attr("diff_metrics")[name] = lists.diff;
    store.attr("protected_metrics")[name] = lists.protected_;
    log_info(log, "Computed metrics for the repaired dataset");
    return py::none();
}

// ---------------------------------------------------------------------------------------
// CalculatePipelineChangeStatsStep

py::object execute_pipeline_change_stats(Bound& a) {
    py::object self = a["self"], log = a["log"], pipeline = a["pipeline"];
    check_callables(self.attr("metrics"), "metrics", "a list of comparison functions");
    py::object store = store_of(pipeline);
    py::object datasets = store.attr("repaired_datasets");
    py::object datasetf = logged_on(log, PyExc_IndexError,
                                    "There are no repaired datasets to compare to the initial dataset",
                                    [&] { return dataset_of_run(pipeline, datasets); });
    if (!datasetf) return py::none();

    py::object modelf = ready_model(log, pipeline, ModelOwner::Pipeline, datasetf,
                                    "Fitting model on the repaired dataset",
                                    "The pipeline does not have an available model");
    if (!modelf) return py::none();
    py::object predf = modelf.attr("predict")(datasetf.attr("x_valid"));

    py::object baseline = self.attr("baseline_pipeline");
    py::object dataseti = logged_on(log, PyExc_AttributeError,
                                    "There is no dataset available for the baseline pipeline",
                                    [&] { return baseline.attr("store").attr("dataset"); });
    if (!dataseti) return py::none();
    py::object modeli = ready_model(log, baseline, ModelOwner::Baseline, dataseti,
                                    "Fitting model on the baseline pipeline dataset",
                                    "There is no model available for the baseline pipeline");
    if (!modeli) return py::none();
    py::object predi = modeli.attr("predict")(dataseti.attr("x_valid"));

    if (py::len(predi) != py::len(predf))
        raise_index_error(
            "The length of the array with model predictions for the baseline pipeline validation dataset is "
            "different than the length of the array with model predictions for the pipeline validation dataset. "
            "The two arrays with predictions cannot be compared");

    for (py::handle compare : self.attr("metrics")) {
        py::object bias_params = store.attr("bias_params");
        py::object result = compare(py::arg("predi") = predi, py::arg("predf") = predf,
                                    py::arg("positive_outcome_label") = bias_params.attr("positive_outcome_label"),
                                    py::arg("negative_outcome_label") = bias_params.attr("negative_outcome_label"));
        py::setattr(store, "compared_pred_metrics", result);
        log.attr("info")("Compare pipeline predictions %s", result);
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------
// DebiasPipelineKPIsStep

py::object execute_debias_kpis(Bound& a) {
    py::object log = a["log"], pipeline = a["pipeline"];
    py::object store = store_of(pipeline);
    // Without an issue summary (no identification ran) there is nothing to report.
    if (!py::hasattr(store, "issues_summary")) return py::none();
    py::object summary = store.attr("issues_summary");

    long long nr_issues_found = 0;
    for (py::handle cell : summary["segments"]) nr_issues_found += static_cast<long long>(py::len(cell));
    py::object kinds_tested = store.attr("nr_issues_tested");
    py::object labels = pipeline.attr("get_identify_segment_all_labels")();
    py::object nr_issues_tested = kinds_tested * py::int_(distinct_labels_of_run(pipeline, labels));

    py::object data_pipeline = attr_or_none(pipeline, "data_pipeline");
    py::object kpis = data_pipeline.is_none() ? store.attr("kpis") : own_kpis(store, data_pipeline);
    py::object tags = store.attr("tags");
    py::object datasets = store.attr("repaired_datasets");

    // The dataset measured: the repaired dataset of this run (the newest one outside a debias
    // run); without one, the store's dataset, unless the run repaired and made nothing, which
    // leaves nothing to measure (the steps before this one have logged why).
    py::object evaluated;
    if (const RunContext* ctx = context_of(pipeline)) {
        evaluated = newest_not_in(datasets, ctx->datasets_before);
        if (evaluated.is_none() && ctx->has_repair) return py::none();
    } else if (truthy(datasets)) {
        evaluated = datasets[py::int_(-1)];
    }
    if (!evaluated || evaluated.is_none()) evaluated = store.attr("dataset");

    kpis["nr_issues_found"] = py::int_(nr_issues_found);
    kpis["nr_issues_tested"] = nr_issues_tested;
    kpis["nr_pipelines_run"] = py::int_(0);
    kpis["types_pipeline_run"] = distinct(tags);

    py::object model = ready_model(log, pipeline, ModelOwner::Pipeline, evaluated,
                                   "Fitting model on the repaired dataset",
                                   "The pipeline does not have an available model");
    if (!model) return py::none();
    py::object predf = model.attr("predict")(evaluated.attr("x_valid"));

    py::object baseline_run = pipeline.attr("data_pipeline");
    py::object baselines = baseline_run.attr("store").attr("kpis");
    const char* decreases[][2] = {
        {"diff_priv_unpriv_due_mislabel", "decrease_in_diff_priv_unpriv_due_mislabel"},
        {"nr_customers_mislabeled_due_bias", "decrease_in_nr_customers_mislabeled_due_bias"},
        {"additional_good_customers_potential_gain", "percentage_capture_additional_good_customers"},
    };
    py::object baseline_values[3];
    for (int i = 0; i < 3; ++i) {
        // The baselines are what the data pipeline's own run measured.
        if (!contains(baselines, py::str(decreases[i][0])))
            raise_key_error(py::str(std::string(decreases[i][0]) + ": the KPIs of " +
                                    qv::str(py::getattr(baseline_run, "name", py::str("the data pipeline"))) +
                                    " hold no baseline to compare the debias run with; run the data pipeline "
                                    "before the debias pipeline"));
        baseline_values[i] = baselines[decreases[i][0]];
    }

    auto figures = false_negative_figures(predf, evaluated.attr("y_valid"), evaluated.attr("protected_valid"),
                                          store.attr("bias_params"));
    for (auto& [key, value] : figures) kpis[key] = value;

    py::dict debias_kpis;
    debias_kpis["pipeline_id"] = pipeline.attr("id");
    debias_kpis["pipeline_name"] = pipeline.attr("name");
    debias_kpis["nr_issues_found"] = py::int_(nr_issues_found);
    debias_kpis["nr_issues_tested"] = nr_issues_tested;
    for (auto& [key, value] : figures) debias_kpis[key] = value;
    for (int i = 0; i < 3; ++i)
        debias_kpis[decreases[i][1]] = decrease(baseline_values[i], debias_kpis[decreases[i][0]]);
    for (int i = 0; i < 3; ++i) kpis[decreases[i][1]] = debias_kpis[decreases[i][1]];

    pipeline.attr("project").attr("update_kpis")(
        py::arg("types_pipeline_run") = tags, py::arg("nr_pipelines_run") = 0,
        py::arg("nr_issues_found") = nr_issues_found, py::arg("nr_issues_tested") = nr_issues_tested,
        py::arg("debias_pipeline_kpis") = debias_kpis, py::arg("pipeline_object") = pipeline);
    return py::none();
}

}  // namespace qv::debias_steps
