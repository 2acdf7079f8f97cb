// The package entry: start-up of `import quelvo_core`.
#include "support/classdef.h"
#include "support/modules.h"

namespace {

// Submodules in start-up order, with the names each binds on the package.
struct Binding {
    const char* module;
    std::vector<const char*> names;
};

const std::vector<Binding>& bindings() {
    static const std::vector<Binding> b = {
        {"biasparams", {"BiasParams"}},
        {"decisiontree", {"ProxyIssueDecisionTree", "CorrelationIssueDecisionTree", "SkewIssueDecisionTree"}},
        {"eda_decisiontree", {"QuelvoEDADecisionTree"}},
        {"dataset", {"Dataset"}},
        {"simple_dataset", {"SimpleDataset", "SimpleDatasetBuilder"}},
        {"dataset_loader", {"DatasetLoader", "dataset_loader_from_csv", "dataset_loader_from_pandas"}},
        {"metrics",
         {"accuracy", "demographic_parity", "equal_odds_tnr", "equal_odds_tpr", "equal_opportunity", "metric_diff",
          "metric_protected", "true_neg_rate", "true_pos_rate", "predictions_changed", "individual_fairness",
          "individual_fairness_cf"}},
        {"model", {"DefaultLogisticRegression", "DefaultRandomForestClassifier", "DefaultXGBoostClassifier", "Model"}},
        {"pipeline", {"Pipeline", "Step", "PipelineState"}},
        {"pipelines",
         {"CalculateMetricsStep", "CalculateRepairedMetricsStep", "DataPipeline", "DebiasPipeline", "FitModelStep",
          "FitRepairedModelStep", "FitSegmentStep", "GetGroupLabelStep", "IdentifyBiasSources",
          "IdentifyBiasSourcesAuto", "RankBiasedSegmentsStep", "RepairResamplePipeline",
          "ResampleBiasedSegmentsStep", "ResampleCustomSegmentsStep", "ResampleUnbiasedSegmentsStep",
          "make_repaired_dataset", "resample_group", "CalculatePipelineChangeStatsStep", "BinningStep",
          "make_binned_dataset", "NearestNeighborsStep", "ProfilerStep", "ProtectedStatsStep",
          "EvaluateSourcesBiasStep", "EvaluateDebiasPipeline", "DebiasPipelineKPIsStep", "DataPipelineKPIsStep",
          "TargetLeakageStep", "DemographicLeakageStep", "IdentifyFeatureLeakPipeline",
          "IdentifyFeatureLeakPipelineAuto", "InferProtectedDataPipeline", "BiasEDAPipeline"}},
        {"store", {"Store"}},
        {"transforms", {"Dropna", "EncodeLabels", "ConvertUnknownToNaN"}},
        {"utils",
         {"flag_biased_groups", "guess_cont_cat_col", "load_obj", "save_obj", "split_dataset", "load_sample",
          "abscorrcoef", "safecorrcoef"}},
        {"project", {"get_current_project", "get_all_projects", "set_current_project", "Project"}},
        {"db.handlers", {"register_db_handlers"}},
        {"saas", {"quelvo_login", "quelvo_logout"}},
    };
    return b;
}

}  // namespace

PYBIND11_MODULE(quelvo_core, m) {
    py::options options;
    options.disable_function_signatures();

    m.doc() = "\nQUELVO CORE\n";
    m.attr("sys") = py::module_::import("sys");
    qv::init_classdef_support(m);
    qv::init_module_registry(m);

    for (const auto& b : bindings()) {
        py::module_ sub = qv::require_module(std::string(qv::PACKAGE) + "." + b.module);
        for (const char* name : b.names) {
            if (py::hasattr(sub, name)) m.attr(name) = sub.attr(name);
        }
    }
    // Submodules that no bound name pulled in are registered too, so every dotted
    // module path (and every pickle naming one) resolves after `import quelvo_core`.
    qv::require_all_modules();
    // One recording handler on each event of the bus.
    qv::require_module("quelvo_core.db.handlers").attr("register_db_handlers")();
    m.attr("__version__") = "1.2.4";
}
