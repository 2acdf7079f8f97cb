// The bias issue detection steps of quelvo_core.pipelines.steps: the feature profile
// (ProfilerStep), the privileged/unprivileged statistics with their issue table and summary
// (ProtectedStatsStep), and target and demographic leakage (TargetLeakageStep,
// DemographicLeakageStep). Each `execute_*` takes the bound arguments (self, log, pipeline)
// of `Step.execute`; the texts are the classes' docstrings.
#pragma once

#include "support/args.h"

namespace qv::issue_steps {

extern const char* const PROTECTED_STATS_DOC;
extern const char* const TARGET_LEAKAGE_DOC;
extern const char* const DEMOGRAPHIC_LEAKAGE_DOC;

py::object execute_profiler(Bound& a);
py::object execute_protected_stats(Bound& a);
py::object execute_target_leakage(Bound& a);
py::object execute_demographic_leakage(Bound& a);

}  // namespace qv::issue_steps
