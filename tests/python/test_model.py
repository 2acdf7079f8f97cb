import pickle
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression

import quelvo_core.model as model_mod
from quelvo_core.model import (
    DefaultLogisticRegression,
    DefaultRandomForestClassifier,
    DefaultXGBoostClassifier,
    Model,
)


@pytest.fixture(scope="module")
def xy():
    rng = np.random.default_rng(0)
    x = rng.random((60, 3))
    y = (x[:, 0] + 0.2 * x[:, 1] > 0.6).astype(int)
    return x, y


class FakeEstimator:
    """Records calls; `fit` returns a separate fitted object, as some libraries do."""

    def __init__(self):
        self.calls = []

    def fit(self, x, y):
        self.calls.append(("fit", x, y))
        return FittedFake()


class FittedFake:
    def predict(self, x):
        return ("predicted", x)


class Falsy:
    def __bool__(self):
        return False

    def fit(self, x, y):
        return self


class Unsized:
    def __len__(self):
        raise AttributeError("not fitted")


def test_module_surface():
    assert model_mod.__doc__ == "\nQUELVO Core data model representations\n"
    assert model_mod.RandomForestClassifier is RandomForestClassifier
    assert model_mod.LogisticRegression is LogisticRegression
    assert Model.__doc__ == "User supplied dataset model"
    assert Model.__bases__ == (object,)
    assert [Model.NAME, DefaultRandomForestClassifier.NAME, DefaultXGBoostClassifier.NAME,
            DefaultLogisticRegression.NAME] == [None, "RandomForest", "XGBoost", "LogisticRegression"]
    for cls in (DefaultRandomForestClassifier, DefaultXGBoostClassifier, DefaultLogisticRegression):
        assert issubclass(cls, Model)


def test_model_from_fitted_estimator_alone(xy):
    x, y = xy
    est = LogisticRegression().fit(x, y)
    m = Model(model_fitted=est)
    assert m.model_architecture is est and m.model_fitted is est
    assert m.has_model_fit_run is False
    np.testing.assert_array_equal(m.predict(x), est.predict(x))
    assert m.fit(x, y) is None
    assert m.model_fitted is est and m.has_model_fit_run is True


def test_model_from_unfitted_estimator_alone(xy):
    x, y = xy
    est = FakeEstimator()
    m = Model(est)
    assert m.model_fitted is None
    with pytest.raises(AttributeError):
        m.predict(x)
    m.fit(x=x, y=y)
    assert est.calls == [("fit", x, y)]
    assert isinstance(m.model_fitted, FittedFake)
    assert m.predict(x) == ("predicted", x)
    with pytest.raises(AttributeError):
        m.fit(x, y).predict(x)


def test_model_from_both_and_refit(xy):
    x, y = xy
    arch, given = FakeEstimator(), FittedFake()
    m = Model(arch, given, unused=1)
    assert m.model_architecture is arch and m.model_fitted is given
    assert vars(m) == {"model_fitted": given, "model_architecture": arch, "_model_fit_run": False}
    m.fit(x, y)
    assert m.model_fitted is not given and isinstance(m.model_fitted, FittedFake)


def test_model_arguments_are_tested_with_identity_not_truth(xy):
    # A false-testing estimator is still an estimator.
    falsy = Falsy()
    assert Model(falsy).model_architecture is falsy
    m = Model(model_architecture=None, model_fitted=falsy)
    assert m.model_architecture is falsy
    # An estimator whose truth test raises (len() before fitting) is accepted as is.
    unsized = Unsized()
    assert Model(unsized).model_architecture is unsized
    # The same for a real unfitted ensemble.
    forest = RandomForestClassifier()
    assert Model(forest).model_architecture is forest


@pytest.mark.parametrize("args,kwargs", [((), {}), ((None, None), {}), ((), {"other": 1})])
def test_model_needs_an_estimator(args, kwargs):
    with pytest.raises(ValueError, match="^model_architecture or model_fitted must be provided$"):
        Model(*args, **kwargs)


def test_model_argument_errors():
    with pytest.raises(TypeError):
        Model(1, 2, 3)
    with pytest.raises(TypeError):
        DefaultLogisticRegression(1)


def test_failed_fit_keeps_former_state():
    class Failing:
        def fit(self, x, y):
            raise RuntimeError("bad data")

    given = FittedFake()
    m = Model(Failing(), given)
    with pytest.raises(RuntimeError, match="bad data"):
        m.fit(1, 2)
    assert m.model_fitted is given and m.has_model_fit_run is False


def test_has_model_fit_run_is_read_only():
    m = Model(FakeEstimator())
    with pytest.raises(AttributeError):
        m.has_model_fit_run = True


@pytest.mark.parametrize(
    "cls,est_type,settings",
    [
        (DefaultRandomForestClassifier, RandomForestClassifier,
         dict(n_estimators=100, min_samples_leaf=3, max_features=0.5, max_depth=30, n_jobs=-1,
              oob_score=False, random_state=4)),
        (DefaultLogisticRegression, LogisticRegression, dict(random_state=4, max_iter=1000)),
        pytest.param(
            DefaultXGBoostClassifier, None,
            dict(use_label_encoder=False, eval_metric="logloss", random_state=4, verbosity=0, silent=True),
            # without the optional package see test_without_xgboost_only_its_default_fails
            marks=pytest.mark.skipif(model_mod.XGBClassifier is None, reason="xgboost is not installed")),
    ],
)
def test_defaults(cls, est_type, settings, xy):
    x, y = xy
    m = cls(n_estimators=10, max_iter=5)  # keywords are ignored
    est = m.model_architecture
    assert type(est) is (est_type or model_mod.XGBClassifier)
    params = est.get_params()
    assert {key: params[key] for key in settings} == settings
    if "n_jobs" in params and cls is not DefaultLogisticRegression:
        est.set_params(n_jobs=1)  # keep the test quick on a busy machine
    assert m.model_fitted is None and m.has_model_fit_run is False
    with pytest.raises(AttributeError):
        m.predict(x)
    m.fit(x, y)
    assert m.has_model_fit_run is True
    assert m.model_fitted is est
    assert m.predict(x).shape == (len(x),)

    restored = pickle.loads(pickle.dumps(m))
    assert type(restored) is cls
    assert set(vars(restored)) == {"model_architecture", "model_fitted", "_model_fit_run"}
    assert restored.has_model_fit_run is True
    np.testing.assert_array_equal(restored.predict(x), m.predict(x))


def test_default_looks_up_estimator_class_at_construction(monkeypatch):
    made = []

    class Stub:
        def __init__(self, **kw):
            made.append(kw)

    monkeypatch.setattr(model_mod, "LogisticRegression", Stub)
    m = DefaultLogisticRegression()
    assert isinstance(m.model_architecture, Stub)
    assert made == [{"random_state": 4, "max_iter": 1000}]


def test_pickled_plain_model_keeps_attributes(xy):
    x, y = xy
    m = Model(LogisticRegression())
    m.fit(x, y)
    restored = pickle.loads(pickle.dumps(m))
    assert type(restored) is Model
    assert restored.has_model_fit_run is True
    assert restored.model_fitted is restored.model_architecture
    np.testing.assert_array_equal(restored.predict(x), m.predict(x))


def test_without_xgboost_only_its_default_fails():
    code = r"""
import sys
sys.modules["xgboost"] = None  # makes `import xgboost` raise ImportError
import quelvo_core.model as mm
assert mm.XGBClassifier is None
assert mm.RandomForestClassifier is not None and mm.LogisticRegression is not None
mm.DefaultRandomForestClassifier(); mm.DefaultLogisticRegression()
try:
    mm.DefaultXGBoostClassifier()
except ImportError as e:
    assert "'xgboost'" in str(e) and e.name == "xgboost", e
    print(e)
else:
    raise SystemExit("no ImportError")
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    message = out.stdout.strip().splitlines()[-1]
    # the commands that install the extra: the same in the message and in the README
    commands = re.compile(r"pip install '[^']*\[xgboost\]'")
    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
    assert sorted(commands.findall(message)) == sorted(commands.findall(readme)) == [
        "pip install '.[xgboost]'", "pip install 'quelvo_core[xgboost]'"], message
