// The package entry: start-up of `import quelvo_core`, and the one list of its submodules.
#include "quelvo_core/biasparams.h"
#include "quelvo_core/dataset.h"
#include "quelvo_core/dataset_loader.h"
#include "quelvo_core/db/events.h"
#include "quelvo_core/db/factories.h"
#include "quelvo_core/db/handlers.h"
#include "quelvo_core/db/migrate.h"
#include "quelvo_core/db/models.h"
#include "quelvo_core/db/package.h"
#include "quelvo_core/db/serializer.h"
#include "quelvo_core/decisiontree.h"
#include "quelvo_core/eda_decisiontree.h"
#include "quelvo_core/metrics.h"
#include "quelvo_core/model.h"
#include "quelvo_core/pipeline.h"
#include "quelvo_core/pipelines/data_pipeline.h"
#include "quelvo_core/pipelines/debias_pipeline.h"
#include "quelvo_core/pipelines/eda_pipeline.h"
#include "quelvo_core/pipelines/evaluate_debias_pipeline.h"
#include "quelvo_core/pipelines/identify_pipeline.h"
#include "quelvo_core/pipelines/identify_pipeline_auto.h"
#include "quelvo_core/pipelines/infer_protected_pipeline.h"
#include "quelvo_core/pipelines/package.h"
#include "quelvo_core/pipelines/repair_pipeline.h"
#include "quelvo_core/pipelines/steps.h"
#include "quelvo_core/project.h"
#include "quelvo_core/saas/package.h"
#include "quelvo_core/saas/serialize.h"
#include "quelvo_core/simple_dataset.h"
#include "quelvo_core/store.h"
#include "quelvo_core/transforms.h"
#include "quelvo_core/utils.h"
#include "support/classdef.h"
#include "support/modules.h"

#ifndef QUELVO_VERSION
#error "QUELVO_VERSION comes from pyproject.toml through the build (CMakeLists.txt)"
#endif

using qv::attr_cached;

namespace {

// Every submodule, in load order: each one's init loads first what it needs, so this order
// is the order in which start-up reaches them. A package's modules follow it, in the order
// in which the package imports them.
const qv::Submodule SUBMODULES[] = {
    {"biasparams", qv::init_biasparams},
    {"decisiontree", qv::init_decisiontree},
    {"eda_decisiontree", qv::init_eda_decisiontree},
    {"dataset", qv::init_dataset},
    {"simple_dataset", qv::init_simple_dataset},
    {"dataset_loader", qv::init_dataset_loader},
    {"metrics", qv::init_metrics},
    {"model", qv::init_model},
    {"pipeline", qv::init_pipeline},
    {.name = "pipelines", .init = qv::init_pipelines, .package = true},
    {"pipelines.data_pipeline", qv::init_pipelines_data_pipeline},
    {"pipelines.debias_pipeline", qv::init_pipelines_debias_pipeline},
    {"pipelines.identify_pipeline", qv::init_pipelines_identify_pipeline},
    {"pipelines.identify_pipeline_auto", qv::init_pipelines_identify_pipeline_auto},
    {"pipelines.repair_pipeline", qv::init_pipelines_repair_pipeline},
    {"pipelines.evaluate_debias_pipeline", qv::init_pipelines_evaluate_debias_pipeline},
    {"pipelines.eda_pipeline", qv::init_pipelines_eda_pipeline},
    {"pipelines.infer_protected_pipeline", qv::init_pipelines_infer_protected_pipeline},
    {"pipelines.steps", qv::init_pipelines_steps},
    {"store", qv::init_store},
    {"transforms", qv::init_transforms},
    {"utils", qv::init_utils},
    {"project", qv::init_project},
    {.name = "db", .init = qv::init_db, .package = true},
    {"db.events", qv::init_db_events},
    {"db.serializer", qv::init_db_serializer},
    {"db.models", qv::init_db_models},
    {"db.migrate", qv::init_db_migrate},
    {"db.handlers", qv::init_db_handlers},
    {.name = "db.factories", .init = qv::init_db_factories, .lazy = true},
    {.name = "saas", .init = qv::init_saas, .package = true},
    {"saas.serialize", qv::init_saas_serialize},
};

// The public names, in order; three project functions stand twice, as they always have.
// Each is bound on the package as soon as the submodule that defines it has loaded.
const char* const PUBLIC_NAMES[] = {
    "BiasParams", "Dataset", "DatasetLoader", "dataset_loader_from_pandas", "ProxyIssueDecisionTree",
    "CorrelationIssueDecisionTree", "SkewIssueDecisionTree", "SimpleDataset", "SimpleDatasetBuilder",
    "QuelvoEDADecisionTree", "BiasEDAPipeline", "dataset_loader_from_csv", "split_dataset", "guess_cont_cat_col",
    "save_obj", "load_obj", "flag_biased_groups", "abscorrcoef", "safecorrcoef", "Dropna", "EncodeLabels",
    "ConvertUnknownToNaN", "Pipeline", "Step", "DataPipeline", "DebiasPipeline", "IdentifyBiasSources",
    "IdentifyBiasSourcesAuto", "RepairResamplePipeline", "ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep",
    "ResampleCustomSegmentsStep", "resample_group", "make_repaired_dataset", "Model", "DefaultRandomForestClassifier",
    "DefaultXGBoostClassifier", "DefaultLogisticRegression", "accuracy", "true_pos_rate", "true_neg_rate",
    "equal_opportunity", "demographic_parity", "equal_odds_tnr", "equal_odds_tpr", "metric_diff", "metric_protected",
    "Store", "FitModelStep", "CalculateMetricsStep", "FitSegmentStep", "GetGroupLabelStep", "RankBiasedSegmentsStep",
    "FitRepairedModelStep", "CalculateRepairedMetricsStep", "load_sample", "predictions_changed",
    "CalculatePipelineChangeStatsStep", "BinningStep", "make_binned_dataset", "NearestNeighborsStep", "ProfilerStep",
    "ProtectedStatsStep", "EvaluateSourcesBiasStep", "EvaluateDebiasPipeline", "PipelineState",
    "DebiasPipelineKPIsStep", "DataPipelineKPIsStep", "get_current_project", "get_all_projects", "set_current_project",
    "TargetLeakageStep", "DemographicLeakageStep", "IdentifyFeatureLeakPipeline", "IdentifyFeatureLeakPipelineAuto",
    "InferProtectedDataPipeline", "__version__", "get_current_project", "get_all_projects", "set_current_project",
    "Project", "quelvo_login", "quelvo_logout", "individual_fairness", "individual_fairness_cf",
};

// Bound on the package beside the public names, but not public.
const char* const INTERNAL_NAMES[] = {"register_db_handlers"};

// The welcome banner of interactive sessions. Both addresses are this package's own
// documentation: its README, installed beside the module.
std::string banner(py::module_& m) {
    py::object file = m.attr("__dict__").attr("get")("__file__");
    std::string docs = "the README.md of the quelvo_core package";
    if (!file.is_none()) {
        py::object path = attr_cached("pathlib", "Path")(file).attr("parent").attr("joinpath")("quelvo_core", "README.md");
        docs = py::str(path.attr("absolute")().attr("as_uri")()).cast<std::string>();
    }
    return "Thanks for trying out the QUELVO toolkit!\n\n"
           "Visit our getting started documentation at " + docs + "\n\n"
           "Visit our Slack channel at " + docs + "#support for support or feedback.\n";
}

}  // namespace

PYBIND11_MODULE(quelvo_core, m) {
    py::options options;
    options.disable_function_signatures();

    m.doc() = "\nQUELVO CORE\n";
    m.attr("sys") = py::module_::import("sys");
    qv::init_classdef_support(m);
    qv::init_module_registry(m, SUBMODULES);

    // Every submodule loads in the order of the list; the names each defines are bound on
    // the package at once, so every dotted module path (and every pickle naming one) resolves
    // after `import quelvo_core`.
    for (const std::string& name : qv::startup_modules()) {
        py::module_ sub = qv::require_module(name);
        qv::bind_defined_names(m, sub, PUBLIC_NAMES);
        qv::bind_defined_names(m, sub, INTERNAL_NAMES);
    }
    // One recording handler on each event of the bus.
    m.attr("register_db_handlers")();
    const bool interactive = py::hasattr(m.attr("sys"), "ps1");
    m.attr("IS_INTERACTIVE") = py::bool_(interactive);
    if (interactive) qv::builtins().attr("print")(banner(m));
    m.attr("__version__") = QUELVO_VERSION;
    py::list all;
    for (const char* name : PUBLIC_NAMES) all.append(name);
    m.attr("__all__") = all;
}
