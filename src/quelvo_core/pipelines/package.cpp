// quelvo_core.pipelines: gathers the public pipeline classes, step classes and step functions
// of its modules under the package's own names.
#include "quelvo_core/pipelines/package.h"

#include "support/modules.h"

namespace qv {

namespace {

// The package's public names, in order. Each is bound as soon as the module that defines it
// has loaded; the modules load in the order in which the package entry lists them.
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
    for (const std::string& name : startup_modules("quelvo_core.pipelines")) {
        py::module_ sub = require_module(name);
        // A module that declares nothing yet leaves its name unbound; `from ... import *`
        // then fails loudly on it instead of binding something else.
        bind_defined_names(m, sub, ALL);
    }
    py::list all;
    for (const char* name : ALL) all.append(py::str(name));
    m.attr("__all__") = all;
}

}  // namespace qv
