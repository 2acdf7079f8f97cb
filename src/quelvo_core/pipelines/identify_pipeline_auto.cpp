// quelvo_core.pipelines.identify_pipeline_auto: bias source and feature leak identification on
// the segments that the bias-issue trees find in a data pipeline's training rows.
#include "quelvo_core/pipelines/identify_pipeline_auto.h"

#include "quelvo_core/pipeline.h"
#include "quelvo_core/pipelines/identify_shared.h"
#include "support/checks.h"
#include "support/modules.h"

namespace qv {

namespace {

// Strong references to the built classes, set in the define functions and passed to the shared
// constructors so super() starts after the right class.
PyObject* g_bias_sources_auto = nullptr;  // the classes, for super()
PyObject* g_feature_leak_auto = nullptr;

const char* const BIAS_SOURCES_AUTO_DOC =
    "Pipeline automatically segments the training dataset and evaluates each segment for bias\n    ";
const char* const BIAS_SOURCES_AUTO_INIT_DOC =
    "\n"
    "        :param pipeline: A pipeline with a dataset in the store that can be used\n"
    "        to compute segment labels and identify bised groups\n"
    "        :type pipeline: Pipeline object\n"
    "        :param identify_model: The model used to identify biased groups\n"
    "        :type identify_model: Model object\n"
    "        ";
const char* const FEATURE_LEAK_AUTO_DOC =
    "Pipeline evaluates the training dataset for feature leakage:\n"
    "        - target leaking into a feature used by the model\n"
    "        - demographics leaked into a feature used by the model\n"
    "        - The data is segmented automatically using tree search\n    ";
const char* const FEATURE_LEAK_AUTO_INIT_DOC =
    "\n"
    "        :param pipeline: A pipeline with a dataset in the store\n"
    "        :type pipeline: Pipeline object\n"
    "        :param issue_metric: The metric used to define the issue\n"
    "        :type issue_metric: string, Default = np.corrcoeff\n"
    "        ";

// Only the proxy and group thresholds vary by caller; skew 0.2, correlation 0.2 and depth 5 are
// fixed. IdentifyBiasSourcesAuto passes 0.5 and `min_cluster_size`.
// IdentifyFeatureLeakPipelineAuto passes 0.6 and 1000.
py::object tree_step(py::handle proxy_threshold, py::handle group_threshold) {
    return identify::step("GetTreeSegmentLabelStep")(
        py::arg("proxy_threshold") = proxy_threshold, py::arg("skew_threshold") = 0.2,
        py::arg("correlation_threshold") = 0.2, py::arg("group_threshold") = group_threshold,
        py::arg("max_tree_depth") = 5);
}

// ---------------------------------------------------------------------------------------------
// IdentifyBiasSourcesAuto

py::object bias_sources_init(Bound& a) {
    // 0 or below: no segment is too small (the trees grow without a size limit, the profile and
    // the statistics keep every segment)
    py::object min_cluster_size = a["min_cluster_size"];
    // Checked first, because one value feeds three steps. For example, `min_cluster_size`=500
    // gives the tree step group_threshold 500 and also ProfilerStep and ProtectedStatsStep
    // group_threshold 500.
    check_whole_number(min_cluster_size, "min_cluster_size");
    // Copying a py::dict shares the object, so `name` is written into `a.var_kwargs` itself. Being
    // a named parameter here, it would otherwise not reach Pipeline.__init__. It is always added,
    // None included, and then checked with the other base keywords.
    py::dict kwargs = a.var_kwargs;
    kwargs["name"] = a["name"];
    identify::init_bias_sources(
        g_bias_sources_auto, a, [&] { return tree_step(py::float_(0.5), min_cluster_size); }, min_cluster_size,
        kwargs);
    return py::none();
}

void define_bias_sources_auto(py::module_& m, py::handle base) {
    const char* cls = "IdentifyBiasSourcesAuto";
    // Adds `name` and `min_cluster_size` (default 1000) to the manual class's parameters. It has
    // no `nr_groups`, `cluster_labels` or `group_def`, as the trees choose the segments.
    static const Signature init_sig(
        "IdentifyBiasSourcesAuto.__init__",
        {Param("self"), Param("pipeline", none()), Param("identify_model", none()), Param("train_model_segment", false),
         Param("steps", none()), Param("store", none()), Param("fit_metrics", none()), Param("bias_metric", none()),
         Param("cutoff", 0.4), Param("name", none()), Param("random_seed", 4), Param("min_cluster_size", 1000)},
        false, true);
    ClassDef cd(m, cls);
    cd.base(base).metaclass(py::type::handle_of(base)).doc(BIAS_SOURCES_AUTO_DOC).attr("TYPE", py::str("identify"));
    cd.method("__init__", init_sig, bias_sources_init, BIAS_SOURCES_AUTO_INIT_DOC);
    identify::add_bias_sources_methods(cd, cls);
    // No run override here, so at run time the pipeline keeps its identify model rather than
    // taking the parent's.
    g_bias_sources_auto = cd.build().inc_ref().ptr();
    identify::annotate(py::handle(g_bias_sources_auto));
}

// ---------------------------------------------------------------------------------------------
// IdentifyFeatureLeakPipelineAuto

py::object feature_leak_init(Bound& a) {
    // The lambda captures nothing: the tree step always gets proxy threshold 0.6 and group
    // threshold 1000, whatever the caller passes.
    identify::init_feature_leak(
        g_feature_leak_auto, a, [] { return tree_step(py::float_(0.6), py::int_(1000)); }, "IdentifyDataLeakageAuto");
    return py::none();
}

void define_feature_leak_auto(py::module_& m, py::handle base) {
    const char* cls = "IdentifyFeatureLeakPipelineAuto";
    // No segmenting parameters at all; only the parent pipeline, steps, store, issue metric and
    // seed.
    static const Signature init_sig("IdentifyFeatureLeakPipelineAuto.__init__",
                                    {Param("self"), Param("pipeline", none()), Param("steps", none()),
                                     Param("store", none()), Param("issue_metric", none()), Param("random_seed", 4)},
                                    false, true);
    ClassDef cd(m, cls);
    // TYPE "identify-feature-leak-auto" tells this class apart from the manual feature leak
    // pipeline.
    cd.base(base).metaclass(py::type::handle_of(base)).doc(FEATURE_LEAK_AUTO_DOC).attr(
        "TYPE", py::str("identify-feature-leak-auto"));
    cd.method("__init__", init_sig, feature_leak_init, FEATURE_LEAK_AUTO_INIT_DOC);
    identify::add_feature_leak_methods(cd, cls);
    g_feature_leak_auto = cd.build().inc_ref().ptr();
    identify::annotate(py::handle(g_feature_leak_auto));
}

}  // namespace

void init_pipelines_identify_pipeline_auto(py::module_& m) {
    require_module("quelvo_core.pipelines.steps");
    // Both classes derive from the same Pipeline class and take its metaclass.
    py::object base = pipeline_class();
    define_bias_sources_auto(m, base);
    define_feature_leak_auto(m, base);
}

}  // namespace qv
