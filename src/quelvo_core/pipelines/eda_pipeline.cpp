// quelvo_core.pipelines.eda_pipeline: `BiasEDAPipeline`, the exploratory pipeline that searches a
// SimpleDataset for segments whose target distribution differs from that of all rows, and its one
// step `GetEDASegmentsStep`, which grows the exploratory tree on the chosen features and stores
// the tree's demographic summary as `eda_summary`. The distances it compares targets with live
// beside them (eda_distances.cpp).
//
// A pipeline owns its random state: construction seeds a generator of its own, a run lends that
// state to NumPy's process-wide legacy generator (where the Hellinger test draws) and takes it
// back afterwards, and the caller's own state is put back in place.
#include "quelvo_core/pipelines/eda_pipeline.h"

#include "quelvo_core/pipeline.h"
#include "quelvo_core/pipelines/data_pipeline.h"
#include "quelvo_core/pipelines/eda_distances.h"
#include "quelvo_core/simple_dataset.h"
#include "support/checks.h"
#include "support/classdef.h"
#include "support/modules.h"

namespace qv {

namespace {

PyObject* g_eda_pipeline = nullptr;  // the class, for super()
PyObject* g_step_cls = nullptr;      // GetEDASegmentsStep

// The search settings that the pipeline hands to its step.
#define QV_SEARCH_FEATURES \
    "    :param sensitive_features: the features the tree may split on; None or empty: every feature\n"
#define QV_SEARCH_METRIC \
    "    :param distance_metric: the test of two target samples, f(all rows, segment rows) -> (distance,\n" \
    "        p-value)"
#define QV_SEARCH_SETTINGS                                                                              \
    "    :param significance_threshold: the p-value below which a segment counts as differing\n"      \
    "    :param min_samples: the fewest rows of a segment; 0 or below: no limit\n"                   \
    "    :param simplify_segments: merge nested segments that do not differ from the segment holding\n" \
    "        them\n"
const char* const STEP_INIT_DOC =
    "\n"
    "    Grow the exploratory tree on the sensitive features of the store's SimpleDataset; execute\n"
    "    writes its demographic summary to the store's eda_summary.\n\n" QV_SEARCH_FEATURES QV_SEARCH_METRIC
    "\n" QV_SEARCH_SETTINGS "    ";
const char* const PIPELINE_INIT_DOC =
    "\n"
    "    Search a SimpleDataset for segments whose target distribution differs significantly from that\n"
    "    of all rows; after a run, get_EDA_summary() returns the table of those segments. The test of a\n"
    "    categorical target (hellinger_distance) shuffles the rows 1000 times for every comparison, so\n"
    "    it is slow on large tables.\n\n"
    "    :param dataset: the SimpleDataset to explore; must be given\n"
    "    :param store: a Store to use instead of a new one\n" QV_SEARCH_FEATURES QV_SEARCH_METRIC
    "; None: hellinger_distance for a\n"
    "        categorical target, ks_2samp otherwise\n" QV_SEARCH_SETTINGS
    "    :param random_seed: the seed of the pipeline's random draws\n"
    "    :param kwargs: name, project, record_to_db: handed to Pipeline\n"
    "    ";
#undef QV_SEARCH_FEATURES
#undef QV_SEARCH_METRIC
#undef QV_SEARCH_SETTINGS

const char* const STEP_SETTINGS[] = {"sensitive_features", "distance_metric", "significance_threshold", "min_samples",
                                     "simplify_segments"};

const Default KS_2SAMP = Default::attr("scipy.stats", "ks_2samp");
py::object ks_2samp() { return KS_2SAMP.make(); }

const char* const METRIC_WORDS = "a function of two samples that returns (distance, p-value)";

// The settings of the search, as the step and the pipeline take them. A missing sensitive
// feature is not known here: the run finds it. A `min_samples` of 0 or below puts no size limit
// on the segments; a p-value is compared with any `significance_threshold` (at 1 or more every
// split differs, at 0 or below none), only NaN compares with nothing.
void check_search_settings(py::handle sensitive_features, const char* features_name, py::handle significance_threshold,
                           py::handle min_samples) {
    if (!sensitive_features.is_none()) {
        check_collection(sensitive_features, features_name, "a list of feature names");
        check_unique_labels(sensitive_features, features_name);
    }
    check_threshold(significance_threshold, "significance_threshold");
    check_whole_number(min_samples, "min_samples");
}

// What the search needs of a dataset to find anything: rows, and features to split them on.
void check_searchable(py::handle target, py::handle names) {
    if (py::len(target) == 0)
        raise_value_error("'dataset' has no rows: the exploratory search needs at least one row to explore");
    if (py::len(names) == 0)
        raise_value_error("'sensitive_features' names no feature and the dataset has none: the exploratory search "
                          "needs at least one feature to split the rows on");
}

// ---------------------------------------------------------------------------------------
// GetEDASegmentsStep

py::object step_init(Bound& a) {
    py::object self = a["self"];
    check_search_settings(a["sensitive_features"], "sensitive_features", a["significance_threshold"], a["min_samples"]);
    check_callable(a["distance_metric"], "distance_metric", METRIC_WORDS);
    for (const char* name : STEP_SETTINGS) py::setattr(self, name, a[name]);
    return py::none();
}

// The table of the sensitive features over every row of the dataset (training, validation,
// test), each column made numeric when all its values read as numbers. Columns are converted as
// they are added, so the table is never held twice; names that repeat (columns sharing a label)
// take the table as a whole, as they would be assigned to it.
py::object feature_table(py::handle dataset, py::handle names) {
    PyObject* copied = PySequence_List(names.ptr());
    if (!copied) throw py::error_already_set();
    py::list listed = py::reinterpret_steal<py::list>(copied);
    if (listed.size() == 0 || py::len(builtins().attr("set")(listed)) != listed.size()) {
        py::object table = pd().attr("DataFrame")(py::arg("columns") = listed);
        for (py::handle name : listed) table[name] = dataset.attr("get_feature_column")(name);
        return numeric_columns(table);
    }
    py::object table = pd().attr("DataFrame")();
    for (py::handle name : listed)
        table[name] = numeric_or_unchanged(pd().attr("Series")(dataset.attr("get_feature_column")(name)));
    return table;
}

// The sensitive features that `listed` names too, in the order of the sensitive features.
py::list listed_features(py::handle names, py::handle listed) {
    py::object wanted = builtins().attr("set")(listed);
    py::set seen;
    py::list out;
    for (py::handle name : names) {
        if (contains(wanted, name) && !contains(seen, name)) {
            seen.add(name);
            out.append(name);
        }
    }
    return out;
}

void search_segments(py::handle self, py::handle log, py::handle pipeline) {
    py::object dataset = pipeline.attr("store").attr("dataset");
    py::object given = self.attr("sensitive_features");  // None or empty: every feature (an array has no truth value)
    if (given.is_none() || py::len(given) == 0) py::setattr(self, "sensitive_features", dataset.attr("feature_names"));
    py::object names = self.attr("sensitive_features");
    py::object y = dataset.attr("get_target_column")();
    check_searchable(y, names);

    py::object x = feature_table(dataset, names);
    py::dict config;
    config["categorical"] = listed_features(names, dataset.attr("get_categorical_features")());
    config["continuous"] = listed_features(names, dataset.attr("get_continuous_features")());
    config["threshold"] = self.attr("significance_threshold");
    config["distance_metric"] = self.attr("distance_metric");
    config["min_samples"] = self.attr("min_samples");

    log.attr("info")("Running target distribution segment analysis.");
    py::object tree = require_module("quelvo_core.eda_decisiontree").attr("QuelvoEDADecisionTree")(x, y, **config);
    log.attr("info")("Getting segments with differing target distributions.");
    py::setattr(pipeline.attr("store"), "eda_summary",
                tree.attr("get_demographic_summary")(self.attr("simplify_segments")));
}

py::object step_execute(Bound& a) {
    search_segments(a["self"], a["log"], a["pipeline"]);
    return py::none();
}

// ---------------------------------------------------------------------------------------
// BiasEDAPipeline

py::object copy_of(py::handle list) {
    py::object copy = py::getattr(list, "copy", py::none());
    return copy.is_none() ? attr_cached("copy", "copy")(list) : copy();
}

// The dataset: none is a ValueError (with the pipeline's own message), an object that is no
// SimpleDataset (a data frame has no truth value to test, or it lacks what the pipeline and its
// step use of a dataset) a TypeError.
void check_dataset(py::handle dataset) {
    if (dataset.is_none()) raise_value_error("A BiasEDAPipeline object needs a Dataset.");
    if (is_instance(dataset, require_module("quelvo_core.simple_dataset").attr("SimpleDatasetBuilder")))
        raise_type_error("'dataset' must be a SimpleDataset, not SimpleDatasetBuilder: call the builder's build() "
                         "to make one");
    const std::string words = "a SimpleDataset (build one with SimpleDatasetBuilder.from_dataframe(frame).build())";
    int present = PyObject_IsTrue(dataset.ptr());
    if (present < 0) {
        PyErr_Clear();
        raise_type_error("'dataset' must be " + words + ", not " + type_name(dataset));
    }
    if (present == 0) raise_value_error("A BiasEDAPipeline object needs a Dataset.");
    check_kind(dataset, "dataset", words,
               {"feature_names", "target_categorical", "get_feature_column", "get_target_column",
                "get_categorical_features", "get_continuous_features"});
}

py::object pipeline_init(Bound& a) {
    py::object self = a["self"], dataset = a["dataset"];
    check_dataset(dataset);
    py::object store_cls = require_module("quelvo_core.store").attr("Store");
    py::object store = a["store"];
    if (!store.is_none()) check_instance(store, store_cls, "store", "a Store");
    if (!a["random_seed"].is_none()) check_seed(a["random_seed"], "random_seed");
    py::object features = a["sensitive_features"];
    if (!features.is_none()) check_collection(features, "sensitive_features", "a list of feature names");
    const bool features_given = !features.is_none() && py::len(features) > 0;
    py::object chosen = copy_of(features_given ? features : py::object(dataset.attr("feature_names")));
    check_search_settings(chosen, features_given ? "sensitive_features" : "dataset.feature_names",
                          a["significance_threshold"], a["min_samples"]);
    check_searchable(dataset.attr("get_target_column")(), chosen);
    py::object metric = a["distance_metric"];  // None, or another false value: chosen from the dataset
    if (pipeline_args::given(metric)) check_callable(metric, "distance_metric", METRIC_WORDS);
    check_pipeline_keywords(a.var_kwargs);

    if (store.is_none()) store = store_cls();
    py::setattr(store, "dataset", dataset);

    // The pipeline's own generator, seeded as np.random.seed would seed the global one.
    py::setattr(self, "_random_state", np().attr("random").attr("RandomState")(a["random_seed"]));

    py::setattr(self, "sensitive_features", chosen);
    if (!truthy(metric))
        metric = truthy(dataset.attr("target_categorical"))
                     ? py::object(require_module("quelvo_core.pipelines.eda_pipeline").attr("hellinger_distance"))
                     : ks_2samp();
    py::setattr(self, "distance_metric", metric);
    for (const char* name : {"significance_threshold", "min_samples", "simplify_segments"}) py::setattr(self, name, a[name]);

    py::dict kwargs = a.var_kwargs;
    kwargs["store"] = store;
    builtins().attr("super")(py::handle(g_eda_pipeline), self).attr("__init__")(**kwargs);
    self.attr("add_tag")("Bias EDA pipeline");
    return py::none();
}

py::object pipeline_init_steps(Bound& a) {
    py::object self = a["self"];
    py::dict settings;
    for (const char* name : STEP_SETTINGS) settings[name] = self.attr(name);
    py::list steps;
    steps.append(py::handle(g_step_cls)(**settings));
    py::setattr(self, "steps", steps);
    return py::none();
}

// Lends the pipeline's random state to NumPy's global legacy generator for the length of a run.
class LentRandomState {
public:
    explicit LentRandomState(py::handle pipeline) : pipeline_(py::reinterpret_borrow<py::object>(pipeline)) {}
    ~LentRandomState() {
        if (!lent_) return;
        // Runs while an error may be on its way out: it must neither raise nor lose that error.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        try {
            give_back();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("restoring NumPy's random state after a BiasEDAPipeline run");
        }
        PyErr_Restore(type, value, tb);
    }

    void lend() {
        own_ = py::getattr(pipeline_, "_random_state", py::none());
        if (own_.is_none()) return;  // a pipeline restored from an older record: the global state serves
        py::object random = np().attr("random");
        callers_ = random.attr("get_state")();
        random.attr("set_state")(own_.attr("get_state")());
        lent_ = true;
    }

    void give_back() {
        if (!lent_) return;
        lent_ = false;
        py::object random = np().attr("random");
        own_.attr("set_state")(random.attr("get_state")());
        random.attr("set_state")(callers_);
    }

private:
    py::object pipeline_, own_, callers_;
    bool lent_ = false;
};

py::object pipeline_run(Bound& a) {
    py::object self = a["self"];
    LentRandomState state(self);
    run_pipeline(self, [&] { state.lend(); });
    state.give_back();
    return py::none();
}

// A copy of the stored summary; without one, the error says why there is none.
py::object get_summary(Bound& a) { return run_result(a["self"], "eda_summary").attr("copy")(); }

}  // namespace

void init_pipelines_eda_pipeline(py::module_& m) {
    init_eda_distances(m);

    py::module_ pipeline_module = require_module("quelvo_core.pipeline");
    py::object pipeline = pipeline_class(), step = step_class();
    // The module's imports, bound as its own names.
    m.attr("Pipeline") = pipeline;
    m.attr("Step") = step;
    m.attr("Store") = pipeline_module.attr("Store");
    m.attr("SimpleDataset") = require_module("quelvo_core.simple_dataset").attr("SimpleDataset");
    m.attr("QuelvoEDADecisionTree") = require_module("quelvo_core.eda_decisiontree").attr("QuelvoEDADecisionTree");
    m.attr("ks_2samp") = ks_2samp();

    static const Signature step_init_sig("GetEDASegmentsStep.__init__",
                                         {Param("self"), Param("sensitive_features", none()),
                                          Param("distance_metric", KS_2SAMP), Param("significance_threshold", 0.05),
                                          Param("min_samples", 1), Param("simplify_segments", true)});
    static const Signature execute_sig("GetEDASegmentsStep.execute", {Param("self"), Param("log"), Param("pipeline")},
                                       false, true);
    py::object step_cls = ClassDef(m, "GetEDASegmentsStep")
                              .base(step)
                              .metaclass(py::type::handle_of(step))
                              .doc("Step for finding EDA clusters")
                              .method("__init__", step_init_sig, step_init, STEP_INIT_DOC)
                              .method("execute", execute_sig, step_execute)
                              .build();
    g_step_cls = step_cls.inc_ref().ptr();

    static const Signature init_sig(
        "BiasEDAPipeline.__init__",
        {Param("self"), Param("dataset", none()), Param("store", none()), Param("sensitive_features", none()),
         Param("distance_metric", none()), Param("significance_threshold", 0.05), Param("min_samples", 1),
         Param("simplify_segments", true), Param("random_seed", 13)},
        false, true);
    auto sig = [](const char* name) { return Signature(std::string("BiasEDAPipeline.") + name, {Param("self")}); };
    py::object cls =
        ClassDef(m, "BiasEDAPipeline")
            .base(pipeline)
            .metaclass(py::type::handle_of(pipeline))
            .doc("The Bias Exploratory Data Analysis (EDA) Pipeline")
            .attr("TYPE", py::str("EDA"))
            .method("__init__", init_sig, pipeline_init, PIPELINE_INIT_DOC)
            .method("init_steps", sig("init_steps"), pipeline_init_steps)
            .method("run", sig("run"), pipeline_run, "Run this pipeline, executing each step in turn")
            .method("get_EDA_summary", sig("get_EDA_summary"), get_summary)
            .build();
    g_eda_pipeline = cls.inc_ref().ptr();

    // Declared types, for documentation and introspection only.
    py::handle typing = import_cached("typing");
    py::object list_of_str = typing.attr("List")[builtins().attr("str")];
    py::object flt = builtins().attr("float");
    py::list metric_args;
    metric_args.append(typing.attr("List")[flt]);
    metric_args.append(typing.attr("List")[flt]);
    py::object metric_type = typing.attr("Callable")[py::make_tuple(metric_args, typing.attr("Tuple")[py::make_tuple(flt, flt)])];
    py::dict step_ann;
    step_ann["sensitive_features"] = list_of_str;
    step_ann["distance_metric"] = metric_type;
    step_ann["significance_threshold"] = flt;
    step_ann["min_samples"] = builtins().attr("int");
    step_ann["simplify_segments"] = builtins().attr("bool");
    step_cls.attr("__dict__")["__init__"].attr("__dict__")["__annotations__"] = step_ann;
    py::dict init_ann = step_ann.attr("copy")();
    init_ann["dataset"] = m.attr("SimpleDataset");
    init_ann["store"] = m.attr("Store");
    cls.attr("__dict__")["__init__"].attr("__dict__")["__annotations__"] = init_ann;
    py::dict summary_ann;
    summary_ann["return"] = pd().attr("DataFrame");
    cls.attr("__dict__")["get_EDA_summary"].attr("__dict__")["__annotations__"] = summary_ann;
}

}  // namespace qv
