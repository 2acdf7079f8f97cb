// What the four identification pipelines (quelvo_core.pipelines.identify_pipeline and
// identify_pipeline_auto) share: their store, the base constructor call, the fitted-model
// warning, the accessors of their store entries and `from_debias_pipeline`.
#pragma once

#include "support/args.h"
#include "support/classdef.h"

#include <functional>

namespace qv::identify {

// A step class of quelvo_core.pipelines.steps, looked up when the steps are built.
py::object step(const char* name);

// The arguments of the constructors, checked before anything is made or written: the parent
// pipeline (AttributeError for one without a store), the store, the random seed, the steps, the
// keywords handed on to Pipeline.__init__ (`base_kwargs`; the feature leak pipelines hand on
// their extra keywords) and, for the bias source pipelines, the identify model (AttributeError
// for one without model_fitted) and metric functions, for the feature leak pipelines the issue
// metric.
void check_bias_sources(Bound& a, const py::dict& base_kwargs);
void check_feature_leak(Bound& a);

// The identification model: `identify_model` when given (pipeline_args::given: an array counts),
// else a new default random forest.
// Returns whether the model is fitted, read here so a model without `model_fitted` fails
// before the pipeline is recorded.
bool choose_model(py::handle self, py::handle identify_model);

// Metric functions: `fit_metrics` when given, else a new [accuracy]; `bias_metric` when given,
// else true_pos_rate.
void choose_metrics(py::handle self, py::handle fit_metrics, py::handle bias_metric);

// The pipeline's store: `store` when truthy (unchained, even with a parent pipeline); else a
// new store whose parent is the parent pipeline's store; else a new store without parent.
// The chain then holds the three metric dicts (set_default).
py::object prepare_store(py::handle store, py::handle parent_pipeline);

// `super(cls, self).__init__(steps=..., store=..., parent_pipeline=..., **kwargs)`; a keyword
// the caller gave twice raises TypeError as the interpreter's call does.
void base_init(PyObject* cls, py::handle self, py::handle steps, py::handle store, py::handle parent_pipeline,
               py::dict kwargs);

// The warning logged after construction by the pipelines given a fitted identify model.
void warn_if_fitted(py::handle self, bool fitted);

// The constructors. `segmenting_step` makes the first default step, once the attributes it
// reads are set; it is not called when the caller gives steps of its own.
//  Bias source pipelines: model, metrics, seed, then the segmenting step followed by
//  FitSegmentStep, RankBiasedSegmentsStep, ProfilerStep and ProtectedStatsStep (the last two
//  with `group_threshold`), the store, the base constructor (with `base_kwargs`) and the
//  fitted-model warning.
void init_bias_sources(PyObject* cls, Bound& a, const std::function<py::object()>& segmenting_step,
                       py::handle group_threshold, py::dict base_kwargs);
//  Feature leak pipelines: issue metric, seed, then the segmenting step followed by
//  TargetLeakageStep and DemographicLeakageStep, the store, the base constructor and `tag`.
void init_feature_leak(PyObject* cls, Bound& a, const std::function<py::object()>& segmenting_step, const char* tag);

// Accessors, each reading the store chain at the time of the call; a missing entry raises
// AttributeError that names it and says why it is missing (run_result, store_input).
void add_debias_params_accessors(ClassDef& cd, const char* cls);
void add_result_accessor(ClassDef& cd, const char* cls, const char* method, const char* key);
void add_dataset_accessor(ClassDef& cd, const char* cls);
void add_issues_all(ClassDef& cd, const char* cls);
// auto_debias: does nothing.
void add_auto_debias(ClassDef& cd, const char* cls);
// Declared types of the built class's constructor parameters (and of `from_debias_pipeline`,
// when the class has it), for help() and inspect.
void annotate(py::handle cls);
// The class method `from_debias_pipeline(debias_pipeline, identify_model=None, **kwargs)`:
// a pipeline of the calling class on the debias pipeline's newest repaired dataset. Without
// `identify_model` each pipeline gets a new default model. A debias pipeline that has made no
// repaired dataset yet raises IndexError saying so.
void add_from_debias_pipeline(ClassDef& cd, const char* cls);
// The methods every bias source pipeline has: from_debias_pipeline, the bias parameter
// accessors, get_issues, get_profile, get_dataset and auto_debias.
void add_bias_sources_methods(ClassDef& cd, const char* cls);
// The methods every feature leak pipeline has: the bias parameter accessors, get_profile,
// get_dataset, get_issues_all and get_issues.
void add_feature_leak_methods(ClassDef& cd, const char* cls);

}  // namespace qv::identify
