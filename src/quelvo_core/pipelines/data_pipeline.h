// quelvo_core.pipelines.data_pipeline: the baseline pipeline that fits the user's model
// and computes its metrics, KPIs and binned dataset.
#pragma once

#include "support/classdef.h"

namespace qv {

// Logged at WARNING by the pipelines that are handed a model that is fitted already.
inline constexpr const char* FITTED_MODEL_LEAK_WARNING =
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used to "
    "train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in "
    "test - which can skew your results";

void init_pipelines_data_pipeline(py::module_& m);

// Adds `get_model_architecture`, `get_model_fit` and `get_model` to a pipeline class whose
// `model` attribute holds its model wrapper; each returns the object itself.
void add_model_accessors(ClassDef& cd, const char* cls);

// Checks of the arguments pipeline constructors share, made before anything is built or
// recorded; each refuses with TypeError naming the argument. A value that tests false is
// "not given" to the constructors and passes.
namespace pipeline_args {
// A setting of a step or pipeline that counts as given: true in a truth test, or an object
// without one (an array), which a default must not replace.
bool given(py::handle v);
void check_metrics(py::handle metrics);                           // a list of metric functions
void check_store(py::handle store);                               // a Store
void check_data_pipeline(py::handle pipeline, const char* name);  // a DataPipeline: get_model, store
void check_element(py::handle element, const char* name);         // a Pipeline, or a step with execute
// A child of a debias or evaluation run: an element of the part it is given for, not a data,
// debias, evaluation or exploratory pipeline, nor one of the other part (a feature leak
// pipeline identifies no bias sources for the debias KPIs).
enum class Child { IDENTIFY, REPAIR };
void check_child(py::handle element, const char* name, Child part);
void check_steps(py::handle steps);                               // None, or a list of such elements
}  // namespace pipeline_args

}  // namespace qv
