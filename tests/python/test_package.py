import importlib
import pickle
import subprocess
import sys

import pytest

SUBMODULES = [
    "biasparams", "decisiontree", "eda_decisiontree", "dataset", "simple_dataset", "dataset_loader",
    "metrics", "model", "pipeline", "pipelines", "store", "transforms", "utils", "project",
    "db", "db.events", "db.serializer", "db.models", "db.migrate", "db.handlers",
    "pipelines.steps", "pipelines.data_pipeline", "pipelines.identify_pipeline",
    "pipelines.identify_pipeline_auto", "pipelines.infer_protected_pipeline", "pipelines.eda_pipeline",
    "pipelines.repair_pipeline", "pipelines.debias_pipeline", "pipelines.evaluate_debias_pipeline",
    "saas", "saas.serialize",
]


@pytest.mark.parametrize("name", SUBMODULES)
def test_submodule_is_registered_and_importable(name):
    import quelvo_core

    full = "quelvo_core." + name
    assert full in sys.modules
    mod = importlib.import_module(full)
    assert mod is sys.modules[full]
    parent_name, _, leaf = full.rpartition(".")
    assert getattr(sys.modules[parent_name], leaf) is mod


def test_package_identity():
    import quelvo_core

    assert quelvo_core.__doc__ == "\nQUELVO CORE\n"
    assert quelvo_core.__version__ == "1.2.4"
    assert quelvo_core.sys is sys


def test_factories_module_loads_only_on_import():
    code = (
        "import sys, quelvo_core\n"
        "assert 'quelvo_core.db.factories' not in sys.modules\n"
        "import quelvo_core.db.factories as f\n"
        "assert sys.modules['quelvo_core.db.factories'] is f\n"
        "assert quelvo_core.db.factories is f\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_module_functions_pickle_by_reference():
    # Native functions carry exact names and pickle as module globals.
    import quelvo_core  # noqa: F401

    mods = [m for m in sys.modules.values() if getattr(m, "__name__", "").startswith("quelvo_core")]
    for mod in mods:
        for value in list(vars(mod).values()):
            if type(value).__name__ == "_NativeFunction":
                assert pickle.loads(pickle.dumps(value)) is value


EXPECTED_ALL = [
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
    "DebiasPipelineKPIsStep", "DataPipelineKPIsStep", "get_current_project", "get_all_projects",
    "set_current_project", "TargetLeakageStep", "DemographicLeakageStep", "IdentifyFeatureLeakPipeline",
    "IdentifyFeatureLeakPipelineAuto", "InferProtectedDataPipeline", "__version__", "get_current_project",
    "get_all_projects", "set_current_project", "Project", "quelvo_login", "quelvo_logout", "individual_fairness",
    "individual_fairness_cf",
]


def test_public_names_in_order():
    import quelvo_core

    assert quelvo_core.__all__ == EXPECTED_ALL
    for name in set(EXPECTED_ALL):
        assert hasattr(quelvo_core, name), name


def test_star_import_binds_public_names_only():
    namespace = {}
    exec("from quelvo_core import *", namespace)
    names = set(namespace) - {"__builtins__"}
    assert names == set(EXPECTED_ALL)
    assert not {"register_db_handlers", "IS_INTERACTIVE", "sys"} & names


def _run(code):
    return subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout


def test_script_import_prints_nothing():
    assert _run("import quelvo_core; assert quelvo_core.IS_INTERACTIVE is False") == ""


def test_interactive_import_prints_the_banner_once():
    out = _run("import sys; sys.ps1 = '>>> '\nimport quelvo_core\nimport quelvo_core\n"
               "assert quelvo_core.IS_INTERACTIVE is True")
    lines = out.split("\n")
    assert lines[0] == "Thanks for trying out the QUELVO toolkit!"
    assert lines[1] == "" and lines[3] == ""
    assert lines[2].startswith("Visit our getting started documentation at ")
    assert lines[4].startswith("Visit our Slack channel at ") and lines[4].endswith(" for support or feedback.")
    assert lines[5:] == ["", ""]
    # The addresses are the package's own documentation, never a third party's site.
    for line in (lines[2], lines[4]):
        assert "README.md" in line.split(" at ", 1)[1]


def test_db_package_defines_no_documentation():
    import quelvo_core.db

    assert quelvo_core.db.__doc__ is None


@pytest.mark.parametrize("path,expected", [
    ("accuracy", "(pred=None, label=None, **kwargs) -> dict"),
    ("Store.get", "(self, name: str, default: Any) -> Any"),
    ("predictions_changed", "(predi, predf, positive_outcome_label, negative_outcome_label)"),
    ("DataPipeline.get_model", "(self) -> quelvo_core.model.Model"),
    ("Step.execute", "(self, log: logging.Logger, pipeline: 'Pipeline', **kwargs) -> None"),
])
def test_native_functions_show_their_signatures(path, expected):
    import inspect

    import quelvo_core

    obj = quelvo_core
    for part in path.split("."):
        obj = getattr(obj, part)
    assert str(inspect.signature(obj)) == expected


def native_functions():
    """Every native function and method of the package's modules and their classes."""
    import quelvo_core

    native = type(quelvo_core.accuracy)
    seen = {}
    for name in SUBMODULES:
        module = importlib.import_module("quelvo_core." + name)
        for owner in [module] + [v for v in vars(module).values() if isinstance(v, type)]:
            for value in vars(owner).values():
                fn = getattr(value, "__func__", value)  # static and class methods
                if isinstance(fn, native):
                    seen[id(fn)] = fn
    return list(seen.values())


def test_signatures_carry_the_declared_annotations():
    import inspect
    import pydoc

    import quelvo_core

    annotated = [fn for fn in native_functions() if vars(fn).get("__annotations__")]
    assert len(annotated) > 10
    for fn in annotated:
        sig = inspect.signature(fn)
        shown = {name: p.annotation for name, p in sig.parameters.items() if p.annotation is not p.empty}
        if sig.return_annotation is not sig.empty:
            shown["return"] = sig.return_annotation
        assert shown == fn.__annotations__, fn.__qualname__
    assert inspect.signature(quelvo_core.metric_diff).return_annotation is dict
    assert "accuracy(pred=None, label=None, **kwargs) -> dict" in pydoc.render_doc(quelvo_core.accuracy, renderer=pydoc.plaintext)


def test_bound_native_methods_drop_self():
    import inspect

    import quelvo_core

    assert str(inspect.signature(quelvo_core.Store().get)) == "(name: str, default: Any) -> Any"
