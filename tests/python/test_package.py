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
