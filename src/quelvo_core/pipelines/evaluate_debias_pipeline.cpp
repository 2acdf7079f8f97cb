/*
 * Defines the Python class EvaluateDebiasPipeline, a Pipeline subclass built from C++ through
 * ClassDef, which reruns a debias pipeline's identification on the dataset that pipeline's last
 * run repaired. The constructor validates its arguments and fills data_pipeline and
 * identify_pipeline from the debias pipeline when they are not given. It presets the result keys
 * of the store, then hands over to Pipeline.__init__ with the debias pipeline as parent.
 * evaluate_sources_bias runs an unrecorded DataPipeline and DebiasPipeline over the repaired data
 * and moves their results into this pipeline's store. The getters pair those results ("after")
 * with the debias pipeline's own ("before"); the module init must run before any instance is
 * built, since it sets the class pointer that __init__ passes to super().
 */
#include "quelvo_core/pipelines/evaluate_debias_pipeline.h"

#include "quelvo_core/pipeline.h"
#include "quelvo_core/pipelines/data_pipeline.h"
#include "quelvo_core/pipelines/debias_pipeline.h"
#include "support/checks.h"
#include "support/classdef.h"
#include "support/modules.h"

#include <string>

namespace qv {

namespace {

// Null until init_pipelines_evaluate_debias_pipeline finishes building the class; init
// dereferences it through super(), so no instance can be constructed earlier.
PyObject* g_evaluate_pipeline = nullptr;  // the class, for super()

const char* const CLASS_DOC =
    "Pipeline evaluates the results of the debias process from the DebiasPipeline.\n\n"
    "    It runs the identification of the debias pipeline again, on the repaired dataset that the\n"
    "    debias pipeline's last run made, and keeps the results beside those from before the repair.\n    ";
const char* const INIT_DOC =
    "\n"
    "        :param data_pipeline: the data pipeline of the debias run; None: the debias pipeline's\n"
    "        :param debias_pipeline: the DebiasPipeline whose repair is evaluated; must be given\n"
    "        :param identify_pipeline: the identification to run again; None: the debias pipeline's\n"
    "        :param steps: the steps to run; None or empty: EvaluateSourcesBiasStep()\n"
    "        :param store: a Store to use instead of a new one\n"
    "        :param random_seed: kept as the attribute random_seed\n"
    "        :param kwargs: name, project, record_to_db: handed to Pipeline\n\n"
    "        After a run, the get_..._before_repair and get_..._after_repair methods return the results\n"
    "        of the two identifications side by side.\n"
    "        ";
const char* const AUTO_DEBIAS_DOC = "Default place to generate \"Quelvolab\" default Debiase Pipeline";

// Store keys preset by the constructor: the identification results (lists until a run hands
// the real ones over), then the metric dicts.
const char* const LIST_KEYS[] = {"segment_labels",          "all_segment_labels",     "repaired_datasets",
                                 "profiler_dataframe_clean", "profiler_dataframe_top5", "sampling_dataframe_clean",
                                 "proxy_dataframe_clean",    "corr_dataframe_clean",    "issues_dataframe_final",
                                 "issues_summary"};
// Preset to empty dicts; a run keys their entries by this pipeline's name. compared_pred_metrics
// is not in HANDED_OVER, so a run leaves its preset value in place.
const char* const DICT_KEYS[] = {"computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"};
// What a run hands over from the new debias pipeline's store, in this order.
const char* const HANDED_OVER[] = {
    "segment_labels",          "all_segment_labels",     "repaired_datasets",     "profiler_dataframe_clean",
    "profiler_dataframe_top5", "sampling_dataframe_clean", "proxy_dataframe_clean", "corr_dataframe_clean",
    "issues_dataframe_final",  "issues_summary",          "computed_metrics",      "diff_metrics",
    "protected_metrics"};
// Dicts keyed by pipeline name: a run moves the new debias pipeline's entry under this pipeline's
// name.
const char* const METRIC_DICTS[] = {"computed_metrics", "diff_metrics", "protected_metrics"};

// After repair: the evaluation's own results; before repair: the debias run's.
py::object after_key(py::handle self, const char* key) { return run_result(self, key); }
// Reads the same key from the debias pipeline's results, which come from the identification run
// before the repair.
py::object before_key(py::handle self, const char* key) { return run_result(self.attr("debias_pipeline"), key); }

// What the evaluation keeps no copy of: the data and bias parameters are those of the debias run.
py::object not_kept(py::handle self, const char* key) {
    // Passes store_input a message that points the caller to the debias pipeline's getters, since
    // this store holds no copy of these inputs.
    return store_input(self, key,
                       "the evaluation keeps none: ask the debias pipeline (its get_dataset(), "
                       "get_repaired_dataset() and get_debias_params_all())");
}

// ---------------------------------------------------------------------------------------
// Construction

py::object init(Bound& a) {
    // Bound holds the arguments as matched to init_sig; unnamed extra keywords are kept in
    // var_kwargs.
    py::object self = a["self"], debias_pipeline = a["debias_pipeline"];
    using pipeline_args::given;
    // The signature defaults debias_pipeline to None, so this check is what makes the argument
    // required.
    if (!given(debias_pipeline)) raise_value_error("The debias_pipeline parameter cannot be None");
    // Accepts any object that has the listed attributes, not only a DebiasPipeline instance.
    check_kind(debias_pipeline, "debias_pipeline", "a DebiasPipeline",
               {"data_pipeline", "identify_pipeline", "get_model", "store", "metrics"});
    // All checks run before the first setattr, so a rejected argument leaves self without any of
    // the attributes below.
    if (given(a["data_pipeline"])) pipeline_args::check_data_pipeline(a["data_pipeline"], "data_pipeline");
    pipeline_args::check_child(a["identify_pipeline"], "identify_pipeline", pipeline_args::Child::IDENTIFY);
    pipeline_args::check_steps(a["steps"]);
    pipeline_args::check_store(a["store"]);
    check_seed_or_none(a["random_seed"], "random_seed");
    debias::check_base_keywords(a.var_kwargs);

    py::setattr(self, "debias_pipeline", debias_pipeline);
    py::object data_pipeline = a["data_pipeline"];
    // Falls back to the debias pipeline's own data pipeline, so by default the evaluation reuses
    // the metrics and loader of the run it evaluates.
    py::setattr(self, "data_pipeline", given(data_pipeline) ? data_pipeline : debias_pipeline.attr("data_pipeline"));
    py::object identify = a["identify_pipeline"];
    py::setattr(self, "identify_pipeline", given(identify) ? identify : debias_pipeline.attr("identify_pipeline"));
    py::setattr(self, "random_seed", a["random_seed"]);

    py::object store = a["store"];
    // Without a store argument each evaluation gets a new, empty Store.
    if (!given(store)) store = require_module("quelvo_core.store").attr("Store")();
    py::object steps = a["steps"];
    if (!given(steps)) {
        py::list l;
        // The default step list has exactly one element, a new EvaluateSourcesBiasStep.
        l.append(require_module("quelvo_core.pipelines.debias_pipeline").attr("EvaluateSourcesBiasStep")());
        steps = l;
    }
    // Presets the result keys so the getters have a value to read before any run has stored real
    // results.
    for (const char* key : LIST_KEYS) store.attr("set_default")(key, py::list());
    for (const char* key : DICT_KEYS) store.attr("set_default")(key, py::dict());

    py::dict kwargs = a.var_kwargs;
    // These three entries overwrite any keys of the same name that came in through kwargs.
    kwargs["steps"] = steps;
    kwargs["store"] = store;
    kwargs["parent_pipeline"] = debias_pipeline;
    // super(cls, self) continues the method lookup after this class, reaching Pipeline.__init__
    // (or any class between the two in the MRO).
    builtins().attr("super")(py::handle(g_evaluate_pipeline), self).attr("__init__")(**kwargs);
    return py::none();
}

// ---------------------------------------------------------------------------------------
// The evaluation run

// A new, unrecorded pipeline of the same class and settings as `pipeline`, with copies of its
// steps (child pipelines copied the same way), that has never run: the identification to run
// again without taking over the object that holds the results from before the repair.
py::object fresh_copy(py::handle pipeline) {
    // Objects that are not Pipeline instances come back unchanged as a new reference, not as a
    // copy.
    py::object pipeline_cls = pipeline_class();
    if (!is_instance(pipeline, pipeline_cls)) return py::reinterpret_borrow<py::object>(pipeline);
    py::handle copy_fn = attr_cached("copy", "copy");
    // copy.copy is shallow, so the attributes reset below are replaced rather than mutated.
    // Mutating them would change the original pipeline.
    py::object copy = copy_fn(pipeline);
    py::object steps = pipeline.attr("steps");
    if (!steps.is_none()) {
        py::list copied;
        for (py::handle element : steps)
            copied.append(is_instance(element, pipeline_cls) ? fresh_copy(element) : copy_fn(element));
        py::setattr(copy, "steps", copied);
    }
    // A new Store keeps the copy's results apart from the original's, which hold the results from
    // before the repair.
    py::setattr(copy, "store", require_module("quelvo_core.store").attr("Store")());
    py::setattr(copy, "state", require_module("quelvo_core.pipeline").attr("PipelineState").attr("IDLE"));
    // The id of -1, no parent and record_to_db false make the copy look like a pipeline that was
    // never saved.
    py::setattr(copy, "id", py::int_(-1));
    py::setattr(copy, "parent_id", py::none());
    py::setattr(copy, "start_date", py::none());
    py::setattr(copy, "record_to_db", py::bool_(false));
    py::setattr(copy, "child_pipelines", py::list());
    py::setattr(copy, "deleted", py::bool_(false));
    return copy;
}

// Removes the steps of class `step_cls` from the pipeline's step list.
void drop_steps(py::handle pipeline, const char* step_cls) {
    py::object steps = pipeline.attr("steps");
    if (steps.is_none()) return;
    // The class is looked up by name in quelvo_core.pipelines.steps, so an unknown name raises
    // there before the step list changes.
    py::object cls = require_module("quelvo_core.pipelines.steps").attr(step_cls);
    py::list kept;
    for (py::handle element : steps)
        if (!is_instance(element, cls)) kept.append(element);
    // Replaces the list instead of editing it in place, so a list the pipeline shares with another
    // object is left as it was.
    py::setattr(pipeline, "steps", kept);
}

}  // namespace

// Takes the evaluation pipeline as the bound argument "pipeline" and returns None; all results are
// written into that pipeline's store.
py::object evaluate_sources_bias(Bound& a) {
    py::object pipeline = a["pipeline"];
    py::object debias_pipeline = pipeline.attr("debias_pipeline");
    py::object data_pipeline = pipeline.attr("data_pipeline");

    // An empty object means the debias pipeline's last run made no repaired dataset, and the run
    // then stops with IndexError before building anything.
    py::object repaired = debias::last_run_repaired_dataset(debias_pipeline);
    if (!repaired)
        raise(PyExc_IndexError, "The debias pipeline " + qv::str(debias_pipeline.attr("name")) +
                                    " has no repaired dataset made by its last run to evaluate");

    // Both internal pipelines work for this evaluation only: unrecorded, under the evaluation's
    // project, with no KPI step, so they report to no project and never become a final pipeline.
    py::module_ pipelines = require_module("quelvo_core.pipelines");
    // The new data pipeline takes the bias params from the debias run's data store and the model
    // from the debias pipeline, so only the dataset differs from the run before the repair.
    py::object new_data_pipeline = pipelines.attr("DataPipeline")(
        py::arg("dataset") = repaired, py::arg("bias_params") = data_pipeline.attr("store").attr("bias_params"),
        py::arg("model") = debias_pipeline.attr("get_model")(), py::arg("metrics") = data_pipeline.attr("metrics"),
        py::arg("dataset_loader") = data_pipeline.attr("dataset_loader"), py::arg("record_to_db") = false,
        py::arg("project") = pipeline.attr("project"));
    // init_steps must come first: the KPI step can only be removed once it is in the step list.
    new_data_pipeline.attr("init_steps")();
    drop_steps(new_data_pipeline, "DataPipelineKPIsStep");
    new_data_pipeline.attr("run")();

    py::object identify = pipeline.attr("identify_pipeline");
    py::object new_debias_pipeline = pipelines.attr("DebiasPipeline")(
        py::arg("data_pipeline") = new_data_pipeline, py::arg("metrics") = debias_pipeline.attr("metrics"),
        py::arg("identify_pipeline") = identify.is_none() ? identify : fresh_copy(identify),
        py::arg("record_to_db") = false, py::arg("project") = pipeline.attr("project"));
    drop_steps(new_debias_pipeline, "DebiasPipelineKPIsStep");
    py::object debias_store = debias_pipeline.attr("store");
    // The encoder is shared only when the debias store has one, so the new run encodes with the
    // same encoder as the original run.
    if (py::hasattr(debias_store, "encoder"))
        py::setattr(new_debias_pipeline.attr("store"), "encoder", debias_store.attr("encoder"));
    new_debias_pipeline.attr("run")();

    // Everything is read before anything is written, so a failure leaves the store as it was.
    py::object source = new_debias_pipeline.attr("store");
    std::vector<py::object> values;
    for (const char* key : HANDED_OVER) values.push_back(source.attr(key));
    py::object new_name = new_debias_pipeline.attr("name");
    std::vector<py::object> entries;
    // Each metric entry is looked up under the new pipeline's name. A missing entry raises here,
    // while nothing has been written yet.
    for (const char* key : METRIC_DICTS) entries.push_back(source.attr(key)[new_name]);

    py::object ps = pipeline.attr("store");
    // Keeps the repaired dataset and the bias params actually used, next to the results handed
    // over below.
    py::setattr(ps, "dataset", repaired);
    py::setattr(ps, "bias_params", new_data_pipeline.attr("store").attr("bias_params"));
    // The assignments follow the order of HANDED_OVER, which is the order in which values were
    // filled.
    for (size_t i = 0; i < std::size(HANDED_OVER); ++i) py::setattr(ps, HANDED_OVER[i], values[i]);
    py::object name = pipeline.attr("name");
    // The metric dicts now in this store are the same objects as in the new debias store. For
    // example, {"X": m} from a pipeline named X becomes {"E": m} for an evaluation named E: the
    // entry is added under E, then removed under X.
    for (size_t i = 0; i < std::size(METRIC_DICTS); ++i) {
        py::object metrics = ps.attr(METRIC_DICTS[i]);
        metrics[name] = entries[i];
        metrics.attr("__delitem__")(new_name);
    }
    return py::none();
}

// Re-exports the base classes under this module, then builds the class and stores it for init's
// super() call.
void init_pipelines_evaluate_debias_pipeline(py::module_& m) {
    m.attr("__doc__") = py::none();
    py::module_ pipeline_module = require_module("quelvo_core.pipeline");
    m.attr("Pipeline") = pipeline_module.attr("Pipeline");
    m.attr("Step") = pipeline_module.attr("Step");
    m.attr("Store") = require_module("quelvo_core.store").attr("Store");
    m.attr("DataPipeline") = require_module("quelvo_core.pipelines.data_pipeline").attr("DataPipeline");
    py::module_ debias_module = require_module("quelvo_core.pipelines.debias_pipeline");
    m.attr("DebiasPipeline") = debias_module.attr("DebiasPipeline");
    m.attr("EvaluateSourcesBiasStep") = debias_module.attr("EvaluateSourcesBiasStep");

    py::object base = pipeline_class();
    // random_seed defaults to 4 and no other parameter has a non-None default; init reads extra
    // keywords from var_kwargs.
    static const Signature init_sig(
        "EvaluateDebiasPipeline.__init__",
        {Param("self"), Param("data_pipeline", none()), Param("debias_pipeline", none()),
         Param("identify_pipeline", none()), Param("steps", none()), Param("store", none()), Param("random_seed", 4)},
        false, true);
    // Every getter takes only self, so each gets a signature named after its method.
    auto sig = [](const char* name) {
        return Signature(std::string("EvaluateDebiasPipeline.") + name, {Param("self")});
    };
    // init_steps is a no-op, so the step list set by the constructor is never rebuilt; auto_debias
    // is also a no-op.
    auto nothing = [](Bound&) -> py::object { return py::none(); };
    auto after = [](const char* key) { return [key](Bound& a) -> py::object { return after_key(a["self"], key); }; };
    auto before = [](const char* key) {
        return [key](Bound& a) -> py::object { return before_key(a["self"], key); };
    };

    ClassDef cd(m, "EvaluateDebiasPipeline");
    // Uses the base class's metaclass, since a subclass's metaclass must derive from the metaclass
    // of its base.
    cd.base(base)
        .metaclass(py::type::handle_of(base))
        .doc(CLASS_DOC)
        .attr("TYPE", py::str("evaluate-debias"))
        .method("__init__", init_sig, init, INIT_DOC)
        .method("init_steps", sig("init_steps"), nothing)
        .method("get_debias_params_all", sig("get_debias_params_all"),
                [](Bound& a) { return not_kept(a["self"], "bias_params"); },
                "used to return all bias params artefacts in project")
        .method("get_dataset", sig("get_dataset"), [](Bound& a) { return not_kept(a["self"], "dataset"); })
        .method("auto_debias", sig("auto_debias"), nothing, AUTO_DEBIAS_DOC);
    // Each pair gives two getters, 12 in all. For example, {"profiler",
    // "profiler_dataframe_clean"} gives get_profiler_after_repair, which reads this store, and
    // get_profiler_before_repair, which reads the debias pipeline's store.
    const char* pairs[][2] = {{"issues_list", "issues_dataframe_final"},
                              {"corr_summary", "corr_dataframe_clean"},
                              {"proxy_summary", "proxy_dataframe_clean"},
                              {"profiler", "profiler_dataframe_clean"},
                              {"profiler_top5", "profiler_dataframe_top5"},
                              {"issues_summary", "issues_summary"}};
    for (const auto& pair : pairs) {
        std::string method = std::string("get_") + pair[0] + "_after_repair";
        cd.method(method.c_str(), sig(method.c_str()), after(pair[1]));
        method = std::string("get_") + pair[0] + "_before_repair";
        cd.method(method.c_str(), sig(method.c_str()), before(pair[1]));
    }
    // These getters read only the results after the repair; segment_all_labels and
    // segment_by_label in debias get this pipeline as self.
    cd.method("get_identify_segment_labels", sig("get_identify_segment_labels"), after("segment_labels"),
              " Return segment labels from the Identify method ran on the repaired dataset")
        .method("get_identify_segment_all_labels", sig("get_identify_segment_all_labels"),
                [](Bound& a) { return debias::segment_all_labels(a["self"]); },
                " Return all segment labels from the Identify method ran on the repaired dataset")
        .method("get_identify_segment_by_label",
                Signature("EvaluateDebiasPipeline.get_identify_segment_by_label", {Param("self"), Param("name")}),
                [](Bound& a) { return debias::segment_by_label(a["self"], a["name"]); },
                " Returns the rows in the dataset that were flagged by the Identify         method ran on the "
                "repaired dataset based on segment label ");
    // The extra reference keeps the class alive for the raw pointer, which is never released.
    g_evaluate_pipeline = cd.build().inc_ref().ptr();
}

}  // namespace qv
