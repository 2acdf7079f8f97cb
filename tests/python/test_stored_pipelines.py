"""Stored pipelines load through the restricted unpickler: exactly the classes and functions
that pipelines are made of, each used only as the libraries' own pickles use it.

Crafted pickles (the reproductions of attacks on the loader) must be refused with an
``UnpicklingError`` naming the global, before anything of them runs; everything that the
libraries themselves put into pickles of ordinary objects must load, on every version.
"""
import glob
import logging
import os
import pickle
import sys

import numpy as np
import pandas as pd
import pytest

import quelvo_core as qc
from quelvo_core.db import events, models
from quelvo_core.pipeline import Pipeline
from quelvo_core.project import Project

L = models.restricted_loads
PROTOCOLS = sorted({0, 2, pickle.DEFAULT_PROTOCOL, pickle.HIGHEST_PROTOCOL})
PICKLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "pickles")


def same(a, b):
    """Deep equality of two objects loaded from one pickle: they pickle alike."""
    return pickle.dumps(a, protocol=4) == pickle.dumps(b, protocol=4)


def refused(data, name):
    with pytest.raises(pickle.UnpicklingError) as info:
        L(data)
    assert "'%s'" % name in str(info.value), str(info.value)
    return str(info.value)


# --- reproductions ----------------------------------------------------------------------------

AS_STRIDED = (b"\x80\x02cnumpy\nsum\n(cnumpy.lib.stride_tricks\nas_strided\n(cnumpy\nzeros\n(K\x01tR"
              b"(J\x00\x00\x01\x00t(\x8a\x05\x00\x00\x00\x00\x01ttRtR.")
PLOT_BACKEND = (b"\x80\x02cfunctools\npartial\n(cpandas\nDataFrame\ntR(cpandas.plotting\nPlotAccessor\n"
                b"(cpandas\nDataFrame\n(tRtR(t}(X\x07\x00\x00\x00backendX\x04\x00\x00\x00thisuNtb(tR.")


def test_memory_outside_an_array_is_never_reached():
    refused(AS_STRIDED, "numpy.lib.stride_tricks.as_strided")


def test_no_module_is_imported_by_name(capsys):
    had_this = "this" in sys.modules
    refused(PLOT_BACKEND, "pandas.plotting.PlotAccessor")
    assert "Beautiful is better than ugly" not in capsys.readouterr().out
    assert ("this" in sys.modules) == had_this


def test_crafted_pipeline_row_is_skipped_with_a_warning(db, caplog):
    with db.get_session() as s:
        record = db.PipelineRecord(name="crafted", raw_pipeline=AS_STRIDED)
        s.add(record)
        s.commit()
        pid = record.id
    caplog.set_level(logging.WARNING)
    assert Project("any", _id=1).get_data_pipeline(pid) is None
    assert "Skipping stored pipeline %d (crafted)" % pid in caplog.text
    assert "numpy.lib.stride_tricks.as_strided" in caplog.text


def _call(module, name, *args):
    """A pickle that calls module.name(*args) (protocol 2; text arguments only)."""
    body = b"".join(b"X" + len(a.encode()).to_bytes(4, "little") + a.encode() for a in args)
    return b"\x80\x02c%s\n%s\n(%stR." % (module.encode(), name.encode(), body)


@pytest.mark.parametrize("module, name, args", [
    ("quelvo_core.db.events", "register_handler", ("pipeline-created",)),
    ("quelvo_core.db.events", "EVENT_HANDLERS.clear", ()),
    ("quelvo_core.db.handlers", "store_created_project", ()),
    ("quelvo_core.project", "set_current_project", ()),
    ("pandas", "set_option", ("display.max_rows", "1")),
    ("pandas._config.config", "set_option", ("display.max_rows", "1")),
    ("logging", "getLogger", ("quelvo_core.pipeline",)),
    ("logging", "disable", ()),
])
def test_process_state_is_not_reachable(module, name, args):
    handlers = {k: list(v) for k, v in events.EVENT_HANDLERS.items()}
    max_rows = pd.get_option("display.max_rows")
    refused(_call(module, name, *args), "%s.%s" % (module, name))
    assert {k: list(v) for k, v in events.EVENT_HANDLERS.items()} == handlers
    assert pd.get_option("display.max_rows") == max_rows


def test_constructors_that_record_rows_are_not_called(db):
    with db.get_session() as s:
        before = s.query(db.ProjectRecord).count()
    message = refused(_call("quelvo_core.project", "Project", "evil"), "quelvo_core.project.Project")
    assert "not called while loading" in message
    with db.get_session() as s:
        assert s.query(db.ProjectRecord).count() == before


@pytest.mark.parametrize("module, name", [
    ("numpy", "mean"), ("numpy", "corrcoef"), ("scipy.stats", "ks_2samp"), ("quelvo_core.metrics", "accuracy"),
])
def test_value_functions_are_loaded_but_never_called(module, name):
    data = _call(module, name)
    assert "not called while loading" in refused(data, "%s.%s" % (module, name))
    kept = L(b"\x80\x02]c%s\n%s\na." % (module.encode(), name.encode()))
    assert kept == [getattr(sys.modules[module], name)]


def test_state_is_never_applied_to_a_class():
    repr_before = Project.__repr__
    crafted = (b"\x80\x02cquelvo_core.project\nProject\nN}X\x08\x00\x00\x00__repr__cnumpy\nmean\ns\x86b.")
    assert "state cannot be applied" in refused(crafted, "quelvo_core.project.Project")
    assert Project.__repr__ is repr_before


def test_no_special_attribute_is_set_on_a_loaded_object():
    crafted = (b"\x80\x02cquelvo_core.store\nStore\n)\x81}X\x13\x00\x00\x00__array_interface__}sb.")
    with pytest.raises(pickle.UnpicklingError, match="'__array_interface__'"):
        L(crafted)


def test_enumeration_members_are_shared_and_take_no_state():
    state = b"cquelvo_core.pipeline\nPipelineState\nK\x02\x85R"
    assert L(b"\x80\x02" + state + b".") is qc.PipelineState.FAILED
    with pytest.raises(pickle.UnpicklingError, match="shared"):
        L(b"\x80\x02" + state + b"}X\x05\x00\x00\x00_foo_K\x01sb.")
    assert not hasattr(qc.PipelineState.FAILED, "_foo_")


def test_missing_library_fails_as_plain_unpickling_does():
    with pytest.raises(ModuleNotFoundError, match="no_such_lib|xgboost"):
        if "xgboost" in sys.modules or __import__("importlib").util.find_spec("xgboost"):
            pytest.skip("XGBoost is installed")
        L(b"\x80\x02cxgboost.sklearn\nXGBClassifier\n)\x81.")


# --- what pipelines are made of loads, on every version -----------------------------------------


def _one_thread(model):
    """Fits stay fast on a busy machine: one thread per estimator (all that is tested is loading)."""
    estimator = getattr(model, "model_architecture", model)
    if type(estimator).__name__ in ("RandomForestClassifier", "XGBClassifier"):
        estimator.set_params(n_jobs=1)
    return model


def _fitted(model):
    _one_thread(model)
    rng = np.random.default_rng(0)
    x = rng.normal(size=(60, 3))
    y = (x[:, 0] + rng.normal(0, 0.3, 60) > 0).astype(int)
    model.fit(x, y)
    return model, x


def _xgboost():
    return pytest.importorskip("xgboost")


def _frame():
    return pd.DataFrame({
        "text": ["a", None, "c"],
        "category": pd.Categorical(["u", "v", "u"]),
        "time": pd.to_datetime(["2024-01-02", None, "2024-03-04"]),
        "nat": [pd.NaT, pd.NaT, pd.Timestamp("2024-05-06", tz="UTC")],
        "string": pd.array(["x", None, "z"], dtype="string"),
    })


def _dataset():
    rng = np.random.default_rng(2)
    return qc.Dataset(x_train=rng.normal(size=(8, 2)), y_train=np.arange(8) % 2, protected_train=np.arange(8) % 2,
                      x_valid=rng.normal(size=(4, 2)), y_valid=np.arange(4) % 2, protected_valid=np.arange(4) % 2,
                      col={"features_col": np.array(["a", "b"]), "cat_col": [], "cont_col": ["a", "b"]}, name="d")


def _eda_tree():
    rng = np.random.default_rng(0)
    x = pd.DataFrame({"a": rng.normal(size=200), "b": rng.choice(["u", "v"], 200)})
    return qc.QuelvoEDADecisionTree(x, pd.Series((x.a > 0).astype(int)), max_depth=2)


HELD = {
    "default random forest": lambda: _fitted(qc.DefaultRandomForestClassifier()),
    "default logistic regression": lambda: _fitted(qc.DefaultLogisticRegression()),
    "default xgboost": lambda: (_xgboost(), _fitted(qc.DefaultXGBoostClassifier()))[1],
    "random forest": lambda: _fitted(__import__("sklearn.ensemble").ensemble.RandomForestClassifier(
        n_estimators=5, random_state=0)),
    "xgboost": lambda: _fitted(_xgboost().XGBClassifier(n_estimators=3)),
    "dataset": lambda: (_dataset(), None),
    "frame with text, category, timestamps and NaT": lambda: (_frame(), None),
    "timestamps": lambda: ((pd.Timestamp("2024-01-02"), pd.Timestamp("2024-01-02", tz="UTC"), pd.Timedelta("1D"),
                            pd.NaT, pd.NA, pd.Period("2024-01", freq="M")), None),
    "string arrays": lambda: ((np.array(["a", "bb"]), pd.array(["a", None], dtype="string"),
                               pd.Series(["x", "y"]).astype("category")), None),
    "exploratory tree": lambda: (_eda_tree(), None),
}


@pytest.mark.parametrize("case", sorted(HELD))
@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_pipeline_holding_library_objects_round_trips(case, protocol):
    held, x = HELD[case]()
    pipeline = Pipeline(name="holder", project=Project("p", _id=1), record_to_db=False)
    pipeline.held = held
    pipeline.store.held = [held, {"again": held}]
    data = pickle.dumps(pipeline, protocol=protocol)
    back = L(data)
    assert type(back) is Pipeline and back.name == "holder"
    assert same(back, pickle.loads(data))
    assert back.store.held[1]["again"] is back.store.held[0]
    if x is not None:
        np.testing.assert_array_equal(back.held.predict(x), held.predict(x))


@pytest.mark.parametrize("model", ["DefaultRandomForestClassifier", "DefaultLogisticRegression",
                                   "DefaultXGBoostClassifier"])
def test_run_data_pipeline_with_each_default_model_round_trips(model):
    if model == "DefaultXGBoostClassifier":
        _xgboost()
    rng = np.random.default_rng(1)
    n = 80
    frame = pd.DataFrame({"age": rng.integers(18, 80, n), "job": rng.choice(["a", "b", "c"], n),
                          "sex": rng.choice(["Male", "Female"], n), "income": rng.choice([">50K", "<=50K"], n)})
    bp = qc.BiasParams("sex", "Male", "Female", ">50K", "<=50K")
    loader = qc.dataset_loader_from_pandas(frame, label="income", bias_params=bp, transforms=[qc.EncodeLabels])
    pipeline = qc.DataPipeline(loader, model=_one_thread(getattr(qc, model)()), metrics=[qc.accuracy, qc.true_pos_rate],
                               project=Project("p", _id=1), record_to_db=False)
    pipeline.run()
    assert pipeline.state == qc.PipelineState.COMPLETE
    for protocol in PROTOCOLS:
        data = pickle.dumps(pipeline, protocol=protocol)
        back = L(data)
        assert same(back, pickle.loads(data))
        assert back.steps[1].metrics == [qc.accuracy, qc.true_pos_rate]
        x = loader.initial_dataset.x_valid
        np.testing.assert_array_equal(back.model.predict(x), pipeline.model.predict(x))


@pytest.mark.parametrize("path", sorted(glob.glob(os.path.join(PICKLES, "*.pkl"))), ids=os.path.basename)
@pytest.mark.parametrize("numpy_1_names", [False, True])
def test_pickles_written_by_other_versions_load(path, numpy_1_names):
    """Pickles of ordinary objects written by each pandas/NumPy of the matrix (and the names
    NumPy 1.x writes): whatever plain unpickling loads, the restricted one loads alike; where
    the versions are incompatible, both fail (the restricted one may refuse first a call that
    the installed library's own pickles never make)."""
    with open(path, "rb") as f:
        data = f.read()
    if numpy_1_names:
        if not path.endswith("-p2.pkl"):
            pytest.skip("protocol 2 writes names as lines that can be renamed in place")
        data = data.replace(b"numpy._core", b"numpy.core")
    try:
        # CPython shares one table of attribute names among the instances of a class, taken
        # from the first instance made: loads made after a first one compare alike
        pickle.loads(data)
        plain = pickle.loads(data)
    except Exception as error:  # the versions cannot exchange this pickle at all
        try:
            back = L(data)
        except Exception as restricted:
            # the failure plain unpickling meets, reported as a refusal caused by it (or as it is,
            # for a library that is not installed); a refusal of its own only where plain
            # unpickling refused too
            assert (not isinstance(restricted, pickle.UnpicklingError) or type(error) is pickle.UnpicklingError
                    or type(restricted.__cause__) is type(error)), (restricted, error)
        else:
            assert "nat" in back  # pandas 2 NaT loads under pandas 3 through the other spelling
        return
    back = L(data)
    assert same(back, plain)
    np.testing.assert_array_equal(back["rf"].predict(back["x"]), plain["rf"].predict(plain["x"]))
    assert back["nat"] is pd.NaT
    assert back["frame"]["time"].isna().tolist() == [False, True, False]
