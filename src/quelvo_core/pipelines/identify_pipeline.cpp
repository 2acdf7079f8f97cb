// quelvo_core.pipelines.identify_pipeline: bias source and feature leak identification on
// cluster and feature-level segments of a data pipeline's training rows.
#include "quelvo_core/pipelines/identify_pipeline.h"

#include "quelvo_core/pipeline.h"
#include "quelvo_core/pipelines/data_pipeline.h"
#include "quelvo_core/pipelines/identify_shared.h"
#include "support/modules.h"

namespace qv {

namespace {

// Strong reference to the built IdentifyBiasSources class. It is set once by define_bias_sources
// and passed to init_bias_sources, so the base constructor is looked up in the MRO after this
// class. It stays null until module init has run.
PyObject* g_bias_sources = nullptr;  // the classes, for super()
PyObject* g_feature_leak = nullptr;
// Default `group_def` lists, made once and shared by every pipeline built without one.
PyObject* g_bias_sources_groups = nullptr;
// These lists are given as `group_def` by reference, not copied. Each GetGroupLabelStep built
// without a `group_def` of its own holds the same list object as every other such step.
PyObject* g_feature_leak_groups = nullptr;

const char* const BIAS_SOURCES_DOC =
    "\n    Pipeline segments the training dataset\n"
    "    and evaluates each segment for bias\n    ";
const char* const BIAS_SOURCES_INIT_DOC =
    "\n"
    "        :param pipeline: A pipeline with a dataset in the store that can be used\n"
    "        to compute segment labels and identify bised groups\n"
    "        :type pipeline: Pipeline object\n"
    "        :param identify_model: The model used to identify biased groups\n"
    "        :type identify_model: Model object\n"
    "        :param nr_groups: The number of groups (clusters) the training rows are split into\n"
    "        :type nr_groups: int\n"
    "        ";
const char* const ALGORITHM_DOC =
    "The pipeline's own model is the identify model, the wrong one to show for this pipeline:\n"
    "        the model of the parent pipeline is shown instead";
const char* const FEATURE_LEAK_DOC =
    "\n    Pipeline evaluates the training dataset for feature leakage:\n"
    "        - target leaking into a feature used by the model\n"
    "        - demographics leaked into a feature used by the model\n"
    "        - option for the user to segment the data prior to checking for leakage\n\n"
    "    :param pipeline: A pipeline with a dataset in the store\n"
    "    :type pipeline: Pipeline object\n"
    "    :param issue_metric: The metric used to define the issue\n"
    "    :type issue_metric: string, Default = np.corrcoeff\n"
    "    :param nr_groups: The number of groups (clusters) the training rows are split into\n"
    "    :type nr_groups: int\n    ";

// Borrowing adds a reference for the returned object. The global keeps its own reference, so the
// shared list outlives every pipeline that uses it.
py::object shared(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }

// GetGroupLabelStep with the constructor's arguments; a false `group_def` gives the class's
// shared default list.
py::object group_step(Bound& a, PyObject* shared_default) {
    py::object group_def = pipeline_args::given(a["group_def"]) ? a["group_def"] : shared(shared_default);
    // `nr_groups` and `cluster_labels` are forwarded unchecked, None included.
    return identify::step("GetGroupLabelStep")(py::arg("group_def") = group_def, py::arg("nr_groups") = a["nr_groups"],
                                               py::arg("cluster_labels") = a["cluster_labels"]);
}

// ---------------------------------------------------------------------------------------------
// IdentifyBiasSources

py::object bias_sources_init(Bound& a) {
    // The lambda delays building GetGroupLabelStep until init_bias_sources needs a default step
    // list. If the caller gives steps, it is never called. The 1000 becomes the group threshold of
    // ProfilerStep and ProtectedStatsStep. The extra keywords go on to Pipeline.__init__.
    identify::init_bias_sources(
        g_bias_sources, a, [&] { return group_step(a, g_bias_sources_groups); }, py::int_(1000), a.var_kwargs);
    return py::none();
}

// Takes over the parent pipeline's model, for what is recorded and shown, once the run is
// allowed; the identify model stays with the segment-fitting step.
py::object bias_sources_run(Bound& a) {
    py::object self = a["self"];
    return run_pipeline(self, [&] {
        py::object parent = self.attr("parent");
        // With no parent, a falsy parent, or a parent without `model`, the run keeps the identify
        // model and logs nothing and raises no event.
        if (!truthy(parent) || !py::hasattr(parent, "model")) return;
        self.attr("log").attr("info")("Using parent model");
        // FitSegmentStep got the identify model object when it was built at construction.
        // Rebinding self.model here changes what the pipeline records and shows, not what that
        // step fits.
        py::setattr(self, "model", parent.attr("model"));
        py::module_ pipeline_module = require_module("quelvo_core.pipeline");
        // The event is raised after the swap, so it reports the pipeline with the parent's model
        // already set.
        pipeline_module.attr("handle_event")(pipeline_module.attr("Events").attr("PIPELINE_MODIFIED"), self);
    });
}

py::object bias_sources_algorithm(Bound& a) {
    py::object self = a["self"];
    return algorithm_walk(self, [&]() -> py::object {
        py::object parent = self.attr("parent");
        // Without a parent the callback yields None rather than a class name taken from this
        // pipeline's own model.
        if (!truthy(parent)) return py::none();
        return parent.attr("get_algorithm_class_name")();
    });
}

void define_bias_sources(py::module_& m, py::handle base) {
    const char* cls = "IdentifyBiasSources";
    // Static, so it is built on the first call and reused. Callers see these defaults: cutoff 0.4
    // and random_seed 4, with nr_groups, cluster_labels and group_def at None.
    static const Signature init_sig(
        "IdentifyBiasSources.__init__",
        {Param("self"), Param("pipeline", none()), Param("identify_model", none()), Param("train_model_segment", false),
         Param("nr_groups", none()), Param("cluster_labels", none()), Param("group_def", none()),
         Param("steps", none()), Param("store", none()), Param("fit_metrics", none()), Param("bias_metric", none()),
         Param("cutoff", 0.4), Param("random_seed", 4)},
        false, true);
    ClassDef cd(m, cls);
    // Base and metaclass both come from the Pipeline class, so the new type is made by its base's
    // metaclass. TYPE "identify" is the same value IdentifyBiasSourcesAuto uses.
    cd.base(base).metaclass(py::type::handle_of(base)).doc(BIAS_SOURCES_DOC).attr("TYPE", py::str("identify"));
    cd.method("__init__", init_sig, bias_sources_init, BIAS_SOURCES_INIT_DOC);
    cd.method("get_algorithm_class_name", Signature("IdentifyBiasSources.get_algorithm_class_name", {Param("self")}),
              bias_sources_algorithm, ALGORITHM_DOC);
    identify::add_bias_sources_methods(cd, cls);
    // Only this class overrides run. The auto and feature leak classes keep the inherited one.
    cd.method("run", Signature("IdentifyBiasSources.run", {Param("self")}), bias_sources_run);
    // `inc_ref` gives the global its own reference, so super() in the constructor still finds the
    // class whatever later happens to the module attribute.
    g_bias_sources = cd.build().inc_ref().ptr();
    // Runs after build because annotate reads the built class's `__dict__`.
    identify::annotate(py::handle(g_bias_sources));
}

// ---------------------------------------------------------------------------------------------
// IdentifyFeatureLeakPipeline

py::object feature_leak_init(Bound& a) {
    // Unlike the bias source constructor, no group threshold or keyword dict is passed. The tag
    // "IdentifyDataLeakage" is added after the base constructor has run.
    identify::init_feature_leak(
        g_feature_leak, a, [&] { return group_step(a, g_feature_leak_groups); }, "IdentifyDataLeakage");
    return py::none();
}

void define_feature_leak(py::module_& m, py::handle base) {
    const char* cls = "IdentifyFeatureLeakPipeline";
    static const Signature init_sig(
        "IdentifyFeatureLeakPipeline.__init__",
        {Param("self"), Param("pipeline", none()), Param("nr_groups", none()), Param("cluster_labels", none()),
         Param("group_def", none()), Param("steps", none()), Param("store", none()), Param("issue_metric", none()),
         Param("random_seed", 4)},
        false, true);
    ClassDef cd(m, cls);
    cd.base(base).metaclass(py::type::handle_of(base)).doc(FEATURE_LEAK_DOC).attr("TYPE",
                                                                                 py::str("identify-feature-leak"));
    // No separate constructor docstring is given. The parameters are described in the class
    // docstring.
    cd.method("__init__", init_sig, feature_leak_init);
    identify::add_feature_leak_methods(cd, cls);
    g_feature_leak = cd.build().inc_ref().ptr();
    identify::annotate(py::handle(g_feature_leak));
}

// Builds a new Python list holding one str per word.
py::object word_list(std::initializer_list<const char*> words) {
    py::list l;
    for (const char* w : words) l.append(py::str(w));
    return l;
}

}  // namespace

void init_pipelines_identify_pipeline(py::module_& m) {
    // Importing the steps module here makes a failing import fail module init rather than the
    // first construction.
    require_module("quelvo_core.pipelines.steps");
    py::object base = pipeline_class();
    // `release` leaves an owned reference in each global, made before the classes so the lists
    // exist whenever a constructor can run.
    g_bias_sources_groups = word_list({"unsupervised", "feature_level"}).release().ptr();
    g_feature_leak_groups = word_list({"cluster_level", "feature_level"}).release().ptr();
    define_bias_sources(m, base);
    define_feature_leak(m, base);
}

}  // namespace qv
