/*
 * Builds the DebiasPipeline class and the EvaluateSourcesBiasStep step. The constructor takes a
 * data pipeline as parent and keeps the model that pipeline's get_model returns. When no store is
 * given, it makes one whose parent_store is the data pipeline's store, and it chooses its steps
 * from which child pipelines were given. A run goes through the base run inside a RunScope; when a
 * run actually started, it records the id of the repaired dataset made, which get_repaired_dataset
 * reads later. The other methods read the store: a pandas threshold report, segment masks, and run
 * results whose absence raises an explanatory AttributeError.
 */
#include "quelvo_core/pipelines/debias_pipeline.h"

#include "quelvo_core/pipeline.h"
#include "quelvo_core/pipelines/data_pipeline.h"
#include "quelvo_core/pipelines/debias_steps.h"
#include "quelvo_core/pipelines/evaluate_debias_pipeline.h"
#include "support/checks.h"
#include "support/classdef.h"
#include "support/modules.h"

#include <string>

namespace qv {

namespace {

// Set once the class is built; init and run pass it to super() so that the lookup continues after
// DebiasPipeline.
PyObject* g_debias_pipeline = nullptr;  // the class, for super()

const char* const CLASS_DOC = " The DebiasPipeline calculates metrics on the Repaired datasets";
const char* const STEP_DOC = " Apply an identify method on a repaired dataset";
const char* const INIT_DOC =
    "\n"
    "        Debias the dataset of a data pipeline, which must be given: run the identification pipeline\n"
    "        and the repair pipeline as children, refit the model on the repaired training rows, measure it\n"
    "        on the validation rows, compare its predictions with the data pipeline's and report the KPIs\n"
    "        of the run to the project. Results are read with get_issues_summary, get_thresholds,\n"
    "        get_diff_metrics, get_kpis and the other get_ methods.\n\n"
    "        :param data_pipeline: the DataPipeline whose dataset, model and store are the baseline; the\n"
    "            model is refitted on a copy, so the data pipeline's model stays as it was\n"
    "        :param metrics: the metric functions measured after repair; None: a new [true_pos_rate]\n"
    "        :param store: a Store to use; None: a new store that reads through to the data pipeline's\n"
    "        :param steps: the steps to run when neither child pipeline is given\n"
    "        :param identify_pipeline: the identification pipeline to run first (IdentifyBiasSources or\n"
    "            another identification pipeline); None: no identification\n"
    "        :param repair_pipeline: the repair pipeline to run (RepairResamplePipeline); None: no repair,\n"
    "            the model is fitted and measured on the data pipeline's dataset\n"
    "        :param random_seed: kept as the attribute random_seed\n"
    "        :param refit: without a repair pipeline, refit a model that is fitted already\n"
    "        :param kwargs: name, project, record_to_db: handed to Pipeline\n"
    "        ";
const char* const BY_LABEL_DOC =
    "\n        Returns the rows in the dataset that were flagged by an identify\n"
    "        method from the training dataset based on the segment label\n        ";
const char* const AUTO_DEBIAS_DOC = "Default place to generate \"Quelvolab\" default Debiase Pipeline";

// The report's definitions, in row order.
const char* const THRESHOLD_DEFINITIONS[][2] = {
    {"index_threshold",
     "%, used in profiler method: if a group indexes for a feature above this threshold relative to the average, "
     "then it is highlighted as such"},
    {"limited_features_threshold",
     "ratio, used in IdentifyBiasSources pipeline: if the true positive rate for unpriviledged class is lower than "
     "that for the priviledged class by more than this threshold, then issue detected"},
    {"group_threshold",
     "integer, used in IdentifyBiasSources pipeline: if the group volume is lower than this threshold, then any "
     "findings for this group are inconclusive"},
    {"sampling_threshold",
     "%, used in IdentifyBiasSources pipeline: if the % volume of unpriviledged class in this group is outside this "
     "threshold then issue found"},
    {"skew_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if the % volume positive unpriviledged out of total unpriviledged "
     "vs. its priviledge equivalent is outside this threshold of difference then issue found"},
    {"correlation_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and target for unpriviledged group "
     "vs. priviledged group outside this threshold then issue identified, see docs"},
    {"proxy_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and demographic outside this "
     "threshold then feature possible proxy for demographic, see docs"},
};

py::module_ steps_module() { return require_module("quelvo_core.pipelines.steps"); }

// Any error the store raises for a missing entry reaches the caller unchanged; segment_all_labels
// relies on that AttributeError.
py::object store_key(py::handle self, const char* key) { return self.attr("store").attr(key); }

// ---------------------------------------------------------------------------------------
// Construction

py::list default_metrics(py::handle given) {
    // A given list is returned as the same object, so later changes to it are seen by the
    // pipeline. None or an empty list yields a new [true_pos_rate].
    if (pipeline_args::given(given)) return py::reinterpret_borrow<py::list>(given);
    py::list l;
    l.append(require_module("quelvo_core.metrics").attr("true_pos_rate"));
    return l;
}

// The steps of the arrangement the children choose.
py::object arrangement(py::handle self, py::handle store, py::handle given_steps, py::handle refit) {
    // There are four arrangements. With both children: identify, repair, fit and measure the
    // repaired model, compare with the data pipeline, then KPIs (six steps). With identification
    // only: identify, fit, measure on the store's dataset, then KPIs (four). With repair only: the
    // repair followed by the same three measuring steps and no KPIs step (four). With neither,
    // given_steps is returned as passed, None included.
    py::object identify = self.attr("identify_pipeline"), repair = self.attr("repair_pipeline");
    py::module_ steps = steps_module();
    py::list chosen;
    auto measure_repair = [&] {
        chosen.append(steps.attr("FitRepairedModelStep")());
        chosen.append(steps.attr("CalculateRepairedMetricsStep")());
        chosen.append(steps.attr("CalculatePipelineChangeStatsStep")(py::arg("baseline_pipeline") =
                                                                        self.attr("data_pipeline")));
    };
    if (pipeline_args::given(identify) && pipeline_args::given(repair)) {
        chosen.append(identify);
        chosen.append(repair);
        measure_repair();
        chosen.append(steps.attr("DebiasPipelineKPIsStep")());
    } else if (pipeline_args::given(identify)) {
        // Only a store given by the caller can lack them; the data pipeline's store holds both.
        auto from_store = [&](const char* key) -> py::object {
            if (!py::hasattr(store, key))
                raise_attribute_error(std::string(key) +
                                      ": the store given to the DebiasPipeline holds none; without a repair pipeline "
                                      "the model is fitted and measured on the store's dataset with its bias_params: "
                                      "give a store that holds both, or none to use the data pipeline's");
            return store.attr(key);
        };
        // The dataset is read from the store now, at construction, so the fit and metrics steps
        // hold the arrays of that moment; refit is used only in this arrangement.
        py::object dataset = from_store("dataset");
        chosen.append(identify);
        chosen.append(steps.attr("FitModelStep")(dataset.attr("x_train"), dataset.attr("y_train"),
                                                 py::arg("refit") = refit));
        chosen.append(steps.attr("CalculateMetricsStep")(
            py::arg("x") = dataset.attr("x_valid"), py::arg("pred") = py::none(),
            py::arg("label") = dataset.attr("y_valid"), py::arg("protected") = dataset.attr("protected_valid"),
            py::arg("bias_params") = from_store("bias_params"), py::arg("metrics") = self.attr("metrics")));
        chosen.append(steps.attr("DebiasPipelineKPIsStep")());
    } else if (pipeline_args::given(repair)) {
        chosen.append(repair);
        measure_repair();
    } else {
        return py::reinterpret_borrow<py::object>(given_steps);
    }
    return chosen;
}

// Requires a data pipeline and checks each argument. It then sets the attributes, takes or makes
// the store, chooses the steps, and calls Pipeline.__init__ with the data pipeline as
// parent_pipeline.
py::object init(Bound& a) {
    py::object self = a["self"], data_pipeline = a["data_pipeline"];
    py::setattr(self, "metrics", default_metrics(a["metrics"]));
    // A falsy data_pipeline is refused here before the type check, so None gets this ValueError
    // rather than a TypeError.
    if (!pipeline_args::given(data_pipeline))
        raise_value_error("The DebiasPipeline needs a DataPipeline object that stores the dataset to be evaluated");
    pipeline_args::check_data_pipeline(data_pipeline, "data_pipeline");
    pipeline_args::check_metrics(a["metrics"]);
    pipeline_args::check_store(a["store"]);
    // Each child is checked against its own part. For example, a pipeline with TYPE "identify"
    // given as repair_pipeline is refused.
    pipeline_args::check_child(a["identify_pipeline"], "identify_pipeline", pipeline_args::Child::IDENTIFY);
    pipeline_args::check_child(a["repair_pipeline"], "repair_pipeline", pipeline_args::Child::REPAIR);
    pipeline_args::check_steps(a["steps"]);
    check_seed_or_none(a["random_seed"], "random_seed");
    // Refuses parent_pipeline, and any keyword other than name, inherit_store, project and
    // record_to_db, in the wording Python uses for such calls, because this constructor supplies
    // parent_pipeline itself.
    debias::check_base_keywords(a.var_kwargs);

    // DataPipeline.get_model returns its model attribute itself, so both pipelines hold one model
    // object.
    py::setattr(self, "model", data_pipeline.attr("get_model")());
    py::setattr(self, "random_seed", a["random_seed"]);
    py::setattr(self, "data_pipeline", data_pipeline);
    py::setattr(self, "identify_pipeline", a["identify_pipeline"]);
    py::setattr(self, "repair_pipeline", a["repair_pipeline"]);

    py::object store = a["store"];
    // Without a store, the new Store takes the data pipeline's store as parent_store.
    if (!pipeline_args::given(store))
        store = require_module("quelvo_core.store")
                    .attr("Store")(py::arg("parent_store") = data_pipeline.attr("store"));
    // Steps are chosen before the result containers are set; arrangement reads only dataset and
    // bias_params.
    py::object steps = arrangement(self, store, a["steps"], a["refit"]);

    // thresholds holds the records that get_thresholds unpacks as three fields: step name,
    // threshold name and value.
    for (const char* key : {"repaired_datasets", "thresholds"}) store.attr("set_default")(key, py::list());
    for (const char* key : {"computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"})
        store.attr("set_default")(key, py::dict());
    // The run's KPIs go to a dict of this store, never into the data pipeline's baseline.
    debias_steps::own_kpis(store, data_pipeline);

    py::dict kwargs = a.var_kwargs;
    kwargs["steps"] = steps;
    // Always the data pipeline; check_base_keywords has already refused a parent_pipeline from the
    // caller.
    kwargs["parent_pipeline"] = data_pipeline;
    kwargs["store"] = store;
    builtins().attr("super")(py::handle(g_debias_pipeline), self).attr("__init__")(**kwargs);

    py::object pipeline_cls = pipeline_class();
    // Runs after the base constructor, which gives self an id. Each child that is a Pipeline with
    // no truthy parent_id is tied to this pipeline; a child already tied elsewhere, a Step, or
    // None is left alone.
    for (const char* child : {"identify_pipeline", "repair_pipeline"}) {
        py::object c = self.attr(child);
        if (is_instance(c, pipeline_cls) && !truthy(c.attr("parent_id"))) py::setattr(c, "parent_id", self.attr("id"));
    }
    self.attr("add_tag")("debias pipeline");
    if (truthy(self.attr("model").attr("model_fitted"))) self.attr("log").attr("warning")(FITTED_MODEL_LEAK_WARNING);
    return py::none();
}

// ---------------------------------------------------------------------------------------
// Run: the base run, with the run marked so that its steps take only what it made.

py::object run(Bound& a) {
    // start_date is compared by identity before and after the base run. When a run started and
    // replaced it, _repaired_dataset_id becomes the id of the dataset made in that run, or None.
    // If start_date is unchanged, the id from an earlier run stays. If the run raises, the
    // exception passes out after the scope closes and nothing is recorded.
    py::object self = a["self"];
    py::object started_before = builtins().attr("getattr")(self, "start_date", py::none());
    py::object made;
    {
        // RunScope is told whether a repair pipeline was given, and made_dataset is read while the
        // scope is still open.
        debias_steps::RunScope scope(self, self.attr("store"), truthy(self.attr("repair_pipeline")));
        builtins().attr("super")(py::handle(g_debias_pipeline), self).attr("run")();
        made = scope.made_dataset();
    }
    py::object started = builtins().attr("getattr")(self, "start_date", py::none());
    if (started.ptr() != started_before.ptr())
        py::setattr(self, "_repaired_dataset_id", made.is_none() ? py::object(py::none()) : made.attr("id"));
    return py::none();
}

// Prefers the dataset whose id the last started run recorded. Otherwise it falls back to the first
// entry of repaired_datasets, and an empty list raises IndexError from the indexing.
py::object get_repaired_dataset(Bound& a) {
    py::object self = a["self"];
    py::object made = debias::last_run_repaired_dataset(self);
    if (made) return made;
    return store_key(self, "repaired_datasets")[py::int_(0)];
}

// ---------------------------------------------------------------------------------------
// Threshold report

bool is_reported(py::handle step_name, py::handle threshold) {
    // Only records from ProfilerStep or ProtectedStatsStep whose threshold is one of the seven
    // names in THRESHOLD_DEFINITIONS are reported. For example, ("ProfilerStep",
    // "index_threshold") is reported and ("OtherStep", "group_threshold") is not.
    if (!equal(step_name, py::str("ProfilerStep")) && !equal(step_name, py::str("ProtectedStatsStep"))) return false;
    for (const auto& row : THRESHOLD_DEFINITIONS)
        if (equal(threshold, py::str(row[0]))) return true;
    return false;
}

// Builds a frame of the reported (threshold, value) pairs and a definitions frame in
// THRESHOLD_DEFINITIONS order, then left-merges them on threshold so that each pair gains its
// definition and rows follow the pairs. For example, ("ProfilerStep", "index_threshold", 10) twice
// plus ("ProtectedStatsStep", "group_threshold", 30) give two rows. With nothing reported, the
// result has the columns and no rows.
py::object get_thresholds(Bound& a) {
    py::object all_thresholds = store_key(a["self"], "thresholds");
    // pandas options are process-wide, so each call sets max_colwidth to 200 for every later frame
    // shown.
    pd().attr("set_option")("max_colwidth", 200);
    // One row per distinct (name, value) pair, in the order the pairs were first recorded.
    py::list kept;
    for (py::handle record : all_thresholds) {
        // Each record is unpacked as exactly three fields.
        std::vector<py::object> fields = unpack(record, 3);
        if (is_reported(fields[0], fields[1])) kept.append(py::make_tuple(fields[1], fields[2]));
    }
    py::list thresholds_ls = distinct(kept);
    py::list names, definitions;
    for (const auto& row : THRESHOLD_DEFINITIONS) {
        names.append(py::str(row[0]));
        definitions.append(py::str(row[1]));
    }
    py::dict table;
    table["threshold"] = names;
    table["definition"] = definitions;
    py::object frame = pd().attr("DataFrame");
    py::object definitions_df = frame(table);
    py::object thresholds_df =
        frame(thresholds_ls, py::arg("columns") = py::make_tuple("threshold", "value"));
    py::list on;
    on.append(py::str("threshold"));
    return thresholds_df.attr("merge")(definitions_df, py::arg("how") = "left", py::arg("left_on") = on,
                                       py::arg("right_on") = on);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shared with the evaluation pipeline

namespace debias {

// Keys are checked in dict order, so the first bad keyword is the one named. Keywords that pass
// then go through check_pipeline_keywords for their types.
void check_base_keywords(const py::dict& kwargs) {
    for (auto item : kwargs) {
        std::string key = py::str(item.first).cast<std::string>();
        if (key == "parent_pipeline")
            raise_type_error("Pipeline.__init__() got multiple values for keyword argument 'parent_pipeline'");
        if (key != "name" && key != "inherit_store" && key != "project" && key != "record_to_db")
            raise_type_error("Pipeline.__init__() got an unexpected keyword argument '" + key + "'");
    }
    check_pipeline_keywords(kwargs);
}

// Only an AttributeError from the store becomes "there is no mask available for the segment"; any
// other error passes through.
py::object segment_all_labels(py::handle pipeline) {
    try {
        return store_key(pipeline, "all_segment_labels");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    raise_attribute_error("there is no mask available for the segment");
}

py::object segment_by_label(py::handle pipeline, py::handle name) {
    // This read of all_segment_labels sits outside the try, so a missing entry raises the store's
    // own AttributeError. An unknown name raises ValueError with two args: the name and the
    // message.
    if (!contains(store_key(pipeline, "all_segment_labels"), name))
        raise_args(PyExc_ValueError,
                   py::make_tuple(py::str(name), py::str(" not in the segments definedby the identify method")));
    try {
        py::object store = pipeline.attr("store");
        // The label's mask is wrapped in a one-element tuple, and that same index is applied to
        // x_train, y_train and protected_train, so all three are cut by the same rows.
        py::tuple mask = py::make_tuple(store.attr("segment_labels")[name]);
        py::object dataset = store.attr("dataset");
        py::object segment_x_train = dataset.attr("x_train")[mask];
        py::object segment_y_train = dataset.attr("y_train")[mask];
        py::object segment_protected_train = dataset.attr("protected_train")[mask];
        return py::make_tuple(segment_x_train, segment_y_train, segment_protected_train);
    } catch (py::error_already_set& e) {
        // An AttributeError from segment_labels, the dataset or its parts becomes "There is no
        // mask available for the segment"; other errors pass through.
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    raise_attribute_error("There is no mask available for the segment");
}

// Returns a null object, not None, when no run recorded an id (or recorded None) or the store has
// no repaired_datasets, so callers test the handle itself; otherwise the lookup by id decides.
py::object last_run_repaired_dataset(py::handle debias_pipeline) {
    py::object wanted = builtins().attr("getattr")(debias_pipeline, "_repaired_dataset_id", py::none());
    if (wanted.is_none()) return py::object();
    py::object datasets = debias_pipeline.attr("store").attr("get")("repaired_datasets", py::none());
    if (datasets.is_none()) return py::object();
    return debias_steps::find_dataset_by_id(datasets, wanted);
}

}  // namespace debias

void init_pipelines_debias_pipeline(py::module_& m) {
    // Clears the module docstring and re-exports the imported classes and functions as module
    // attributes.
    m.attr("__doc__") = py::none();
    // The module's imports, each also a name of the module.
    m.attr("pd") = pd();
    py::module_ pipeline_module = require_module("quelvo_core.pipeline");
    m.attr("Pipeline") = pipeline_module.attr("Pipeline");
    m.attr("Step") = pipeline_module.attr("Step");
    m.attr("Store") = require_module("quelvo_core.store").attr("Store");
    m.attr("Model") = require_module("quelvo_core.model").attr("Model");
    m.attr("true_pos_rate") = require_module("quelvo_core.metrics").attr("true_pos_rate");
    m.attr("DataPipeline") = require_module("quelvo_core.pipelines.data_pipeline").attr("DataPipeline");
    py::module_ steps = steps_module();
    for (const char* name :
         {"FitModelStep", "CalculateMetricsStep", "FitRepairedModelStep", "CalculateRepairedMetricsStep",
          "CalculatePipelineChangeStatsStep", "DebiasPipelineKPIsStep", "ResampleBiasedSegmentsStep",
          "ResampleUnbiasedSegmentsStep", "ResampleCustomSegmentsStep", "GetGroupLabelStep", "FitSegmentStep",
          "RankBiasedSegmentsStep", "ProfilerStep", "ProtectedStatsStep"})
        m.attr(name) = steps.attr(name);

    py::object base = pipeline_class();
    // random_seed defaults to 4 and refit to False. The rest default to None, which the checks in
    // init treat as not given.
    static const Signature init_sig(
        "DebiasPipeline.__init__",
        {Param("self"), Param("data_pipeline", none()), Param("metrics", none()), Param("store", none()),
         Param("steps", none()), Param("identify_pipeline", none()), Param("repair_pipeline", none()),
         Param("random_seed", 4), Param("refit", false)},
        false, true);
    auto sig = [](const char* name) { return Signature(std::string("DebiasPipeline.") + name, {Param("self")}); };
    // Getters for entries that a run makes go through run_result, whose AttributeError says
    // whether the pipeline has not run or its last run failed. input_getter serves entries the
    // pipeline reads but does not make, with a hint about the store.
    auto key_getter = [](const char* key) {
        return [key](Bound& a) -> py::object { return run_result(a["self"], key); };
    };
    auto input_getter = [](const char* key) {
        return [key](Bound& a) -> py::object {
            return store_input(a["self"], key, "the store given to the DebiasPipeline must hold it, or leave store "
                                               "out to read the data pipeline's");
        };
    };
    // Serves as init_steps, because the constructor has already chosen the steps.
    auto nothing = [](Bound&) -> py::object { return py::none(); };

    ClassDef cd(m, "DebiasPipeline");
    cd.base(base)
        .metaclass(py::type::handle_of(base))
        .doc(CLASS_DOC)
        .attr("TYPE", py::str("debias"))
        .method("__init__", init_sig, init, INIT_DOC)
        .method("init_steps", sig("init_steps"), nothing)
        .method("run", sig("run"), run, "Run this pipeline, executing each step in turn\n        ")
        .method("get_debias_params_by_key",
                Signature("DebiasPipeline.get_debias_params_by_key", {Param("self"), Param("key")}), nothing,
                "used to return bias params artefacts logged by Name")
        .method("get_debias_params_all", sig("get_debias_params_all"), input_getter("bias_params"),
                "used to return all bias params artefacts in project")
        .method("get_dataset", sig("get_dataset"), input_getter("dataset"))
        .method("get_repaired_dataset", sig("get_repaired_dataset"), get_repaired_dataset);
    add_model_accessors(cd, "DebiasPipeline");
    cd.method("auto_debias", sig("auto_debias"), nothing, AUTO_DEBIAS_DOC)
          .method("get_thresholds", sig("get_thresholds"), get_thresholds, "Returns a user friendly dataframe")
          .method("get_thresholds_json", sig("get_thresholds_json"),
                  [](Bound& a) -> py::object {
                      // Calls get_thresholds through self, so a subclass's report is the one
                      // serialised, in pandas' split orientation.
                      return a["self"].attr("get_thresholds")().attr("to_json")(py::arg("orient") = "split");
                  })
          .method("get_profiler", sig("get_profiler"), key_getter("profiler_dataframe_clean"))
          .method("get_profiler_top5", sig("get_profiler_top5"), key_getter("profiler_dataframe_top5"))
          .method("get_issues_summary", sig("get_issues_summary"), key_getter("issues_summary"))
          .method("get_issues_list", sig("get_issues_list"), key_getter("issues_dataframe_final"))
          .method("get_sampling_summary", sig("get_sampling_summary"), key_getter("sampling_dataframe_clean"))
          .method("get_proxy_summary", sig("get_proxy_summary"), key_getter("proxy_dataframe_clean"))
          .method("get_corr_summary", sig("get_corr_summary"), key_getter("corr_dataframe_clean"))
          .method("get_kpis", sig("get_kpis"), key_getter("kpis"))
          .method("get_identify_segment_all_labels", sig("get_identify_segment_all_labels"),
                  [](Bound& a) { return debias::segment_all_labels(a["self"]); })
          .method("get_identify_segment_by_label",
                  Signature("DebiasPipeline.get_identify_segment_by_label", {Param("self"), Param("name")}),
                  [](Bound& a) { return debias::segment_by_label(a["self"], a["name"]); }, BY_LABEL_DOC);
    // The built class is held with an extra reference for super() in init and run.
    g_debias_pipeline = cd.build().inc_ref().ptr();

    py::object step_base = step_class();
    // Built on the Step base with that base's metaclass, like the pipeline classes; its execute
    // takes log and pipeline and is carried out by evaluate_sources_bias.
    ClassDef(m, "EvaluateSourcesBiasStep")
        .base(step_base)
        .metaclass(py::type::handle_of(step_base))
        .doc(STEP_DOC)
        .method("execute",
                Signature("EvaluateSourcesBiasStep.execute", {Param("self"), Param("log"), Param("pipeline")}),
                evaluate_sources_bias)
        .build();
}

}  // namespace qv
