import re
import subprocess
import sys

import pytest

ALL = [
    "DataPipeline", "DebiasPipeline", "IdentifyBiasSources", "IdentifyBiasSourcesAuto", "RepairResamplePipeline",
    "FitModelStep", "CalculateMetricsStep", "GetGroupLabelStep", "FitSegmentStep", "RankBiasedSegmentsStep",
    "ResampleBiasedSegmentsStep", "resample_group", "make_repaired_dataset", "ResampleUnbiasedSegmentsStep",
    "ResampleCustomSegmentsStep", "FitRepairedModelStep", "CalculateRepairedMetricsStep",
    "CalculatePipelineChangeStatsStep", "BinningStep", "make_binned_dataset", "NearestNeighborsStep", "ProfilerStep",
    "ProtectedStatsStep", "EvaluateSourcesBiasStep", "EvaluateDebiasPipeline", "DebiasPipelineKPIsStep",
    "DataPipelineKPIsStep", "TargetLeakageStep", "DemographicLeakageStep", "IdentifyFeatureLeakPipeline",
    "IdentifyFeatureLeakPipelineAuto", "InferProtectedDataPipeline", "BiasEDAPipeline",
]


def test_all_lists_the_names_in_order(qc):
    pipelines = qc.pipelines
    assert pipelines.__all__ == ALL and len(set(ALL)) == 33
    for name in ALL:
        assert getattr(pipelines, name) is getattr(qc, name), name
    assert pipelines.__doc__ is None


def test_star_import_binds_exactly_the_public_names():
    code = "ns = {}\nexec('from quelvo_core.pipelines import *', ns)\nprint(sorted(k for k in ns if k != '__builtins__'))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert eval(out) == sorted(ALL)


@pytest.mark.parametrize("module, name", [
    ("data_pipeline", "DataPipeline"), ("debias_pipeline", "DebiasPipeline"),
    ("debias_pipeline", "EvaluateSourcesBiasStep"), ("identify_pipeline", "IdentifyBiasSources"),
    ("identify_pipeline", "IdentifyFeatureLeakPipeline"), ("identify_pipeline_auto", "IdentifyBiasSourcesAuto"),
    ("identify_pipeline_auto", "IdentifyFeatureLeakPipelineAuto"), ("repair_pipeline", "RepairResamplePipeline"),
    ("evaluate_debias_pipeline", "EvaluateDebiasPipeline"), ("eda_pipeline", "BiasEDAPipeline"),
    ("infer_protected_pipeline", "InferProtectedDataPipeline"), ("steps", "BinningStep"),
])
def test_names_are_the_modules_own_objects(qc, module, name):
    mod = getattr(qc.pipelines, module)
    assert getattr(qc.pipelines, name) is getattr(mod, name)
    assert getattr(mod, name).__module__ == "quelvo_core.pipelines." + module


@pytest.mark.parametrize("module, name", [
    ("steps", "GetTreeSegmentLabelStep"), ("steps", "generate_cluster_labels"),
    ("infer_protected_pipeline", "ProtectedInferenceStep"), ("eda_pipeline", "GetEDASegmentsStep"),
])
def test_unexported_names_live_in_their_modules_only(qc, module, name):
    assert hasattr(getattr(qc.pipelines, module), name)
    with pytest.raises(AttributeError):
        getattr(qc.pipelines, name)


@pytest.mark.parametrize("name, type_, prefix", [
    ("DataPipeline", "data", "DataPipeline"), ("DebiasPipeline", "debias", "DebiasPipeline"),
    ("IdentifyBiasSources", "identify", "IdentifyPipeline"), ("IdentifyBiasSourcesAuto", "identify", "IdentifyPipeline"),
    ("IdentifyFeatureLeakPipeline", "identify-feature-leak", "IdentifyFeatureLeakPipeline"),
    ("IdentifyFeatureLeakPipelineAuto", "identify-feature-leak-auto", "IdentifyFeatureLeakAutoPipeline"),
    ("RepairResamplePipeline", "repair", "RepairPipeline"),
    ("EvaluateDebiasPipeline", "evaluate-debias", "EvaluateDebiasPipeline"),
    ("BiasEDAPipeline", "EDA", "EdaPipeline"), ("InferProtectedDataPipeline", "infer-protected", "InferProtectedPipeline"),
])
def test_pipeline_classes_and_their_types(qc, name, type_, prefix):
    cls = getattr(qc, name)
    assert issubclass(cls, qc.Pipeline) and cls.TYPE == type_
    assert re.fullmatch(prefix + r"\d{4}", qc.Pipeline.default_pipeline_name(cls.__new__(cls)))


def test_inference_pipeline_is_a_data_pipeline(qc):
    assert issubclass(qc.InferProtectedDataPipeline, qc.DataPipeline)


@pytest.mark.parametrize("module, name", [
    ("debias_pipeline", "EvaluateSourcesBiasStep"), ("infer_protected_pipeline", "ProtectedInferenceStep"),
    ("eda_pipeline", "GetEDASegmentsStep"),
])
def test_step_classes_of_pipeline_modules(qc, module, name):
    cls = getattr(getattr(qc.pipelines, module), name)
    assert issubclass(cls, qc.Step) and type(cls).__name__ == "ABCMeta"
