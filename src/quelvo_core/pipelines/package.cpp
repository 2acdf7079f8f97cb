// quelvo_core.pipelines: gathers the public pipeline classes, step classes and step functions
// of its modules under the package's own names.
#include "quelvo_core/pipelines/package.h"

#include "support/modules.h"

#include <vector>

namespace qv {

namespace {

struct Import {
    const char* module;
    std::vector<const char*> names;
};

// The package's imports, in the order they run.
const std::vector<Import>& imports() {
    static const std::vector<Import> list = {
        {"data_pipeline", {"DataPipeline"}},
        {"debias_pipeline", {"DebiasPipeline", "EvaluateSourcesBiasStep"}},
        {"identify_pipeline", {"IdentifyBiasSources", "IdentifyFeatureLeakPipeline"}},
        {"identify_pipeline_auto", {"IdentifyBiasSourcesAuto", "IdentifyFeatureLeakPipelineAuto"}},
        {"repair_pipeline", {"RepairResamplePipeline"}},
        {"evaluate_debias_pipeline", {"EvaluateDebiasPipeline"}},
        {"eda_pipeline", {"BiasEDAPipeline"}},
        {"infer_protected_pipeline", {"InferProtectedDataPipeline"}},
        {"steps",
         {"CalculateMetricsStep", "FitModelStep", "FitSegmentStep", "GetGroupLabelStep", "RankBiasedSegmentsStep",
          "CalculateRepairedMetricsStep", "FitRepairedModelStep", "ResampleBiasedSegmentsStep",
          "ResampleCustomSegmentsStep", "ResampleUnbiasedSegmentsStep", "make_repaired_dataset", "resample_group",
          "CalculatePipelineChangeStatsStep", "BinningStep", "make_binned_dataset", "NearestNeighborsStep",
          "DebiasPipelineKPIsStep", "DataPipelineKPIsStep", "ProfilerStep", "ProtectedStatsStep",
          "TargetLeakageStep", "DemographicLeakageStep"}},
    };
    return list;
}

const char* const ALL[] = {
    "DataPipeline", "DebiasPipeline", "IdentifyBiasSources", "IdentifyBiasSourcesAuto", "RepairResamplePipeline",
    "FitModelStep", "CalculateMetricsStep", "GetGroupLabelStep", "FitSegmentStep", "RankBiasedSegmentsStep",
    "ResampleBiasedSegmentsStep", "resample_group", "make_repaired_dataset", "ResampleUnbiasedSegmentsStep",
    "ResampleCustomSegmentsStep", "FitRepairedModelStep", "CalculateRepairedMetricsStep",
    "CalculatePipelineChangeStatsStep", "BinningStep", "make_binned_dataset", "NearestNeighborsStep", "ProfilerStep",
    "ProtectedStatsStep", "EvaluateSourcesBiasStep", "EvaluateDebiasPipeline", "DebiasPipelineKPIsStep",
    "DataPipelineKPIsStep", "TargetLeakageStep", "DemographicLeakageStep", "IdentifyFeatureLeakPipeline",
    "IdentifyFeatureLeakPipelineAuto", "InferProtectedDataPipeline", "BiasEDAPipeline",
};

}  // namespace

void init_pipelines(py::module_& m) {
    m.attr("__doc__") = py::none();
    const std::string prefix = "quelvo_core.pipelines.";
    for (const auto& imp : imports()) {
        py::module_ sub = require_module(prefix + imp.module);
        for (const char* name : imp.names) {
            // A module that declares nothing yet leaves its name unbound; `from ... import *`
            // then fails loudly on it instead of binding something else.
            if (py::hasattr(sub, name)) m.attr(name) = sub.attr(name);
        }
    }
    py::list all;
    for (const char* name : ALL) all.append(py::str(name));
    m.attr("__all__") = all;
}

}  // namespace qv
