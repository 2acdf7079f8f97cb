/*
 * Builds and equips the four identification pipeline classes through shared constructors and
 * methods. A constructor first checks every argument, then sets model, metrics and seed on self.
 * It builds a default step list, calling the caller's segmenting step first, only when no steps
 * were given. It then prepares a store chained to the parent pipeline's store and calls the base
 * constructor through super() with the class pointer its caller supplies. Attributes are set
 * before the steps are built, because FitSegmentStep and the leakage steps receive them as
 * arguments. The accessors read the store at call time, and from_debias_pipeline builds a pipeline
 * of the calling class on a child store holding the newest repaired dataset.
 */
#include "quelvo_core/pipelines/identify_shared.h"

#include "quelvo_core/pipeline.h"
#include "quelvo_core/pipelines/data_pipeline.h"
#include "quelvo_core/model.h"
#include "support/checks.h"
#include "support/modules.h"

namespace qv::identify {

namespace {

const char* const BY_KEY_DOC = "used to return bias params artefacts logged by Name";
const char* const ALL_DOC = "used to return all bias params artefacts in project";
const char* const AUTO_DEBIAS_DOC = "Default place to generate \"Quelvolab\" default Debiase Pipeline";
const char* const FROM_DEBIAS_DOC =
    "Create a new identify pipeline from a debias pipeline\n\n"
    "        :param debias_pipeline: The debias pipeline\n"
    "        :type debias_pipeline: DebiasPipeline instance\n"
    "        :param kwargs: Additional keyword arguments for creating the Identify pipeline.\n"
    "        ";

// The test is on the handle pointer, not truthiness. A null handle gives a Store without parent;
// any other object, even None, is passed as `parent_store`.
py::object new_store(py::handle parent) {
    py::object cls = require_module("quelvo_core.store").attr("Store");
    return parent ? cls(py::arg("parent_store") = parent) : cls();
}

Signature self_only(const char* cls, const char* method) {
    return Signature(std::string(cls) + "." + method, {Param("self")});
}

// Reproduces the interpreter's message using the callee's `__qualname__`, for example
// "X.__init__() got multiple values for keyword argument 'store'".
[[noreturn]] void given_twice(py::handle callee, const char* key) {
    raise_type_error(qv::str(callee.attr("__qualname__")) + "() got multiple values for keyword argument '" + key +
                     "'");
}

}  // namespace

// Looked up anew on each call, so construction uses whatever class the steps module holds at that
// moment.
py::object step(const char* name) { return require_module("quelvo_core.pipelines.steps").attr(name); }

namespace {

using pipeline_args::given;

// The checks run in a fixed order and the first failure raises. Because the constructors call this
// first, a bad argument leaves nothing set on self.
void check_common(Bound& a, const py::dict& base_kwargs) {
    py::object pipeline = a["pipeline"];
    // a parent without a store fails as reading its store would
    if (!pipeline.is_none() && !is_instance(pipeline, pipeline_class()) && !py::hasattr(pipeline, "store"))
        raise_attribute_error("'pipeline' must be a pipeline whose store holds the dataset, such as a DataPipeline, "
                              "not " + type_name(pipeline));
    if (!a["store"].is_none())
        check_instance(a["store"], require_module("quelvo_core.store").attr("Store"), "store", "a Store");
    if (!a["random_seed"].is_none()) check_seed(a["random_seed"], "random_seed");
    // Called even when `steps` is None, leaving that case to check_steps.
    pipeline_args::check_steps(a["steps"]);
    check_pipeline_keywords(base_kwargs);
}

// What gives an identification pipeline its dataset and bias parameters.
const char* const INPUT_HINT =
    "make the pipeline on a DataPipeline (pipeline=...), whose store holds the dataset and its bias_params";

// Reads `key` from the pipeline's store. When it is missing, the error carries INPUT_HINT on how
// to give the pipeline a dataset.
py::object input(py::handle self, const char* key) { return store_input(self, key, INPUT_HINT); }

}  // namespace

void check_bias_sources(Bound& a, const py::dict& base_kwargs) {
    check_common(a, base_kwargs);
    // a model without model_fitted fails as reading it would
    if (given(a["identify_model"])) check_model(a["identify_model"], "identify_model", PyExc_AttributeError);
    if (given(a["fit_metrics"])) check_callables(a["fit_metrics"], "fit_metrics", "a list of metric functions");
    if (given(a["bias_metric"])) check_callable(a["bias_metric"], "bias_metric", "a metric function");
}

// The extra keywords are checked as the base keywords because init_feature_leak hands exactly
// `a.var_kwargs` to Pipeline.__init__.
void check_feature_leak(Bound& a) {
    check_common(a, a.var_kwargs);
    if (given(a["issue_metric"]))
        check_callable(a["issue_metric"], "issue_metric",
                       "a function of two columns whose result [0][1] is their measure, such as np.corrcoef");
}

bool choose_model(py::handle self, py::handle identify_model) {
    // Borrowing keeps the caller's own model object, so caller and pipeline share it. The default
    // random forest is new on each call and never shared between pipelines.
    py::object model = given(identify_model)
                           ? py::reinterpret_borrow<py::object>(identify_model)
                           : require_module("quelvo_core.model").attr("DefaultRandomForestClassifier")();
    const bool fitted = truthy(model.attr("model_fitted"));
    py::setattr(self, "model", model);
    return fitted;
}

void choose_metrics(py::handle self, py::handle fit_metrics, py::handle bias_metric) {
    py::module_ metrics = require_module("quelvo_core.metrics");
    py::object fit = py::reinterpret_borrow<py::object>(fit_metrics);
    // A new one-item list each time, so pipelines built without `fit_metrics` never share the
    // list.
    if (!given(fit)) {
        py::list l;
        l.append(metrics.attr("accuracy"));
        fit = l;
    }
    py::setattr(self, "fit_metrics", fit);
    py::setattr(self, "bias_metric",
                given(bias_metric) ? py::reinterpret_borrow<py::object>(bias_metric)
                                    : py::object(metrics.attr("true_pos_rate")));
}

py::object prepare_store(py::handle store, py::handle parent_pipeline) {
    py::object chosen;
    // The test is truthiness, so a falsy `store` is treated as not given. A given store is used
    // unchained even when a parent pipeline exists.
    if (truthy(store))
        chosen = py::reinterpret_borrow<py::object>(store);
    else if (truthy(parent_pipeline))
        chosen = new_store(parent_pipeline.attr("store"));
    else
        chosen = new_store(py::handle());
    // Each key gets its own new dict only where absent. A store that already holds
    // `computed_metrics` keeps it, while a missing `diff_metrics` becomes {}.
    for (const char* key : {"computed_metrics", "protected_metrics", "diff_metrics"})
        chosen.attr("set_default")(key, py::dict());
    return chosen;
}

void base_init(PyObject* cls, py::handle self, py::handle steps, py::handle store, py::handle parent_pipeline,
               py::dict kwargs) {
    // The class is given explicitly so the lookup starts after the concrete identify class in
    // `self`'s MRO, which also holds for subclasses.
    py::object super_init = builtins().attr("super")(py::handle(cls), self).attr("__init__");
    // Checked before writing, since the assignments below would otherwise silently replace the
    // caller's value for these keys.
    for (const char* key : {"steps", "store", "parent_pipeline"})
        if (kwargs.contains(key)) given_twice(super_init, key);
    // `kwargs` is the caller's dict object, so these entries are written into it as well.
    kwargs["steps"] = steps;
    kwargs["store"] = store;
    kwargs["parent_pipeline"] = parent_pipeline;
    super_init(**kwargs);
}

void warn_if_fitted(py::handle self, bool fitted) {
    if (fitted) self.attr("log").attr("warning")(FITTED_MODEL_LEAK_WARNING);
}

void init_bias_sources(PyObject* cls, Bound& a, const std::function<py::object()>& segmenting_step,
                       py::handle group_threshold, py::dict base_kwargs) {
    py::object self = a["self"];
    // Order matters: checks first, then the model, because FitSegmentStep below is built with
    // `self.model`; then the metrics, because it also gets `fit_metrics` and `bias_metric`.
    check_bias_sources(a, base_kwargs);
    const bool fitted = choose_model(self, a["identify_model"]);
    choose_metrics(self, a["fit_metrics"], a["bias_metric"]);
    py::setattr(self, "random_seed", a["random_seed"]);
    py::object steps = a["steps"];
    // An empty step list is falsy too, so it gets the default steps just as None does.
    if (!truthy(steps)) {
        py::list built;
        // Called exactly once and first, so the segmenting step heads the list. The lambdas
        // capture `a` by reference, which holds because they run inside this call.
        built.append(segmenting_step());
        built.append(step("FitSegmentStep")(py::arg("model") = self.attr("model"),
                                            py::arg("fit_metrics") = self.attr("fit_metrics"),
                                            py::arg("bias_metric") = self.attr("bias_metric"),
                                            py::arg("train_model_segment") = a["train_model_segment"]));
        built.append(step("RankBiasedSegmentsStep")(py::arg("cutoff") = a["cutoff"]));
        // `group_threshold` is the only caller-chosen value among these steps. For example,
        // IdentifyBiasSources passes 1000 and IdentifyBiasSourcesAuto passes its
        // `min_cluster_size`.
        built.append(step("ProfilerStep")(py::arg("descriptive_metric") = np().attr("mean"),
                                          py::arg("index_threshold") = 20,
                                          py::arg("limited_features_threshold") = 0.2,
                                          py::arg("group_threshold") = group_threshold));
        built.append(step("ProtectedStatsStep")(
            py::arg("sampling_threshold") = 80, py::arg("skew_threshold") = 0.2,
            py::arg("limited_features_threshold") = 0.2, py::arg("correlation_threshold") = 0.2,
            py::arg("proxy_threshold") = 0.5, py::arg("group_threshold") = group_threshold));
        steps = built;
    }
    // The parent pipeline is both the store's parent and, below, the base constructor's
    // `parent_pipeline`.
    py::object store = prepare_store(a["store"], a["pipeline"]);
    base_init(cls, self, steps, store, a["pipeline"], base_kwargs);
    // Logged only after the base constructor, once the pipeline is fully built.
    warn_if_fitted(self, fitted);
}

void init_feature_leak(PyObject* cls, Bound& a, const std::function<py::object()>& segmenting_step, const char* tag) {
    py::object self = a["self"];
    check_feature_leak(a);
    // Set before the steps are built, so both leakage steps receive the same metric object.
    py::setattr(self, "issue_metric",
                given(a["issue_metric"]) ? a["issue_metric"] : py::object(np().attr("corrcoef")));
    py::setattr(self, "random_seed", a["random_seed"]);
    py::object steps = a["steps"];
    if (!truthy(steps)) {
        py::list built;
        built.append(segmenting_step());
        for (const char* name : {"TargetLeakageStep", "DemographicLeakageStep"})
            built.append(step(name)(py::arg("issue_metric") = self.attr("issue_metric"),
                                    py::arg("issue_threshold") = 0.9, py::arg("group_threshold") = 1000));
        steps = built;
    }
    py::object store = prepare_store(a["store"], a["pipeline"]);
    base_init(cls, self, steps, store, a["pipeline"], a.var_kwargs);
    // Tagged after the base constructor has run.
    self.attr("add_tag")(tag);
}

void add_debias_params_accessors(ClassDef& cd, const char* cls) {
    cd.method(
        "get_debias_params_by_key",
        Signature(std::string(cls) + ".get_debias_params_by_key", {Param("self"), Param("key")}),
        [](Bound& a) -> py::object {
            // Reading `bias_params` raises the hinted AttributeError when the store has none,
            // before the key is looked up.
            py::object params = input(a["self"], "bias_params");
            // getattr by a Python object key. A non-str key raises TypeError, which is re-raised
            // below because only AttributeError is turned into None.
            PyObject* v = PyObject_GetAttr(params.ptr(), a["key"].ptr());
            // The new reference from PyObject_GetAttr is taken over, not borrowed.
            if (v) return py::reinterpret_steal<py::object>(v);
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            // Only a missing attribute becomes None. For example, an absent key "foo" returns
            // None, while other errors from the lookup propagate.
            PyErr_Clear();
            return py::none();
        },
        BY_KEY_DOC);
    cd.method(
        "get_debias_params_all", self_only(cls, "get_debias_params_all"),
        [](Bound& a) -> py::object { return input(a["self"], "bias_params"); }, ALL_DOC);
}

void add_result_accessor(ClassDef& cd, const char* cls, const char* method, const char* key) {
    // Copied into the lambda so the method does not depend on the lifetime of the caller's `key`
    // pointer.
    std::string k(key);
    cd.method(method, self_only(cls, method), [k](Bound& a) -> py::object { return run_result(a["self"], k.c_str()); });
}

void add_dataset_accessor(ClassDef& cd, const char* cls) {
    cd.method("get_dataset", self_only(cls, "get_dataset"),
              [](Bound& a) -> py::object { return input(a["self"], "dataset"); });
}

void add_issues_all(ClassDef& cd, const char* cls) {
    cd.method("get_issues_all", self_only(cls, "get_issues_all"), [](Bound& a) -> py::object {
        // Read first: a missing target result raises before the demographic one is read. The
        // result is (target, demographic).
        py::object target = run_result(a["self"], "target_leakage_data");
        return py::make_tuple(target, run_result(a["self"], "demographic_leakage_data"));
    });
}

void add_auto_debias(ClassDef& cd, const char* cls) {
    cd.method(
        "auto_debias", self_only(cls, "auto_debias"), [](Bound&) -> py::object { return py::none(); },
        AUTO_DEBIAS_DOC);
}

void annotate(py::handle cls) {
    // Maps parameter names to types. A class gets only the entries its signatures name; for
    // example, IdentifyFeatureLeakPipeline's `__init__` gets no `identify_model` annotation.
    py::handle typing_list = attr_cached("typing", "List"), callable = attr_cached("typing", "Callable");
    py::object pipeline = pipeline_class(), model = require_module("quelvo_core.model").attr("Model");
    py::object builtin = py::reinterpret_borrow<py::object>(builtins());
    py::dict types;
    types["pipeline"] = pipeline;
    types["identify_model"] = model;
    types["train_model_segment"] = builtin.attr("bool");
    types["nr_groups"] = builtin.attr("int");
    types["group_def"] = typing_list[builtin.attr("str")];
    // Steps are annotated as a list whose items may be pipelines or step objects.
    types["steps"] = typing_list[attr_cached("typing", "Union")[py::make_tuple(pipeline, step_class())]];
    types["store"] = require_module("quelvo_core.store").attr("Store");
    types["fit_metrics"] = typing_list[callable];
    types["bias_metric"] = callable;
    types["issue_metric"] = callable;
    types["cutoff"] = builtin.attr("float");
    types["name"] = builtin.attr("str");
    types["random_seed"] = builtin.attr("int");
    types["min_cluster_size"] = builtin.attr("int");
    auto declare = [&](py::handle fn) {
        py::dict ann;
        for (py::handle param : fn.attr("__signature__").attr("parameters"))
            if (types.contains(param)) ann[param] = types[param];
        fn.attr("__dict__")["__annotations__"] = ann;
    };
    py::dict members = cls.attr("__dict__");
    declare(members["__init__"]);
    // Only classes equipped by add_bias_sources_methods have it. `__func__` reaches the function
    // inside the classmethod object stored in `__dict__`.
    if (members.contains("from_debias_pipeline")) {
        py::object fn = members["from_debias_pipeline"].attr("__func__");
        declare(fn);
        // Added as a string, since `debias_pipeline` is not among the known names in `types`.
        fn.attr("__annotations__")["debias_pipeline"] = py::str("DebiasPipeline");
    }
}

void add_from_debias_pipeline(ClassDef& cd, const char* cls) {
    Signature sig(std::string(cls) + ".from_debias_pipeline",
                  {Param("cls"), Param("debias_pipeline"), Param("identify_model", none())}, false, true);
    cd.class_method(
        "from_debias_pipeline", sig,
        [](Bound& a) -> py::object {
            py::object klass = a["cls"], debias = a["debias_pipeline"];
            // Requires `store` and `data_pipeline` attributes; a debias pipeline lacking either
            // raises AttributeError.
            check_kind(debias, "debias_pipeline", "a DebiasPipeline", {"store", "data_pipeline"}, PyExc_AttributeError);
            py::object repaired = debias.attr("store").attr("repaired_datasets");
            // Checked before any store is made. The message uses the debias pipeline's `name` when
            // it has one.
            if (py::len(repaired) == 0)
                raise(PyExc_IndexError, qv::str(py::getattr(debias, "name", py::str("the debias pipeline"))) +
                                            " has made no repaired dataset yet: run it, with a repair pipeline, "
                                            "before making an identification pipeline from it");
            // The repaired dataset goes on a new child store, so the debias pipeline's own store
            // is not written to.
            py::object store = new_store(debias.attr("store"));
            // Index -1 picks the most recently added repaired dataset.
            py::setattr(store, "dataset", repaired[py::int_(-1)]);
            py::dict kwargs = a.var_kwargs;
            // `identify_model` is a named parameter, so it can never be in `kwargs`; only these
            // two need the duplicate check.
            for (const char* key : {"pipeline", "store"})
                if (kwargs.contains(key)) given_twice(klass, key);
            // The parent is the debias pipeline's data pipeline. The given store is truthy, so
            // prepare_store uses it as is, without chaining it again.
            kwargs["pipeline"] = debias.attr("data_pipeline");
            kwargs["identify_model"] = a["identify_model"];
            kwargs["store"] = store;
            // `klass` is the class the method was called on. For example,
            // IdentifyBiasSourcesAuto.from_debias_pipeline builds an IdentifyBiasSourcesAuto.
            return klass(**kwargs);
        },
        FROM_DEBIAS_DOC);
}

void add_bias_sources_methods(ClassDef& cd, const char* cls) {
    // Bias source classes get from_debias_pipeline and auto_debias, which the feature leak classes
    // do not.
    add_from_debias_pipeline(cd, cls);
    add_debias_params_accessors(cd, cls);
    add_result_accessor(cd, cls, "get_issues", "issues_summary");
    add_result_accessor(cd, cls, "get_profile", "profiler_dataframe_top5");
    add_dataset_accessor(cd, cls);
    add_auto_debias(cd, cls);
}

void add_feature_leak_methods(ClassDef& cd, const char* cls) {
    add_debias_params_accessors(cd, cls);
    add_result_accessor(cd, cls, "get_profile", "profiler_dataframe_top5");
    add_dataset_accessor(cd, cls);
    // Only the feature leak classes get get_issues_all, reading the two leakage results their
    // steps produce.
    add_issues_all(cd, cls);
    add_result_accessor(cd, cls, "get_issues", "issues_summary");
}

}  // namespace qv::identify
