"""Stored objects whose thread or process counts (n_jobs, n_threads, nthread) are beyond what
this machine is given load all the same, their counts lowered to the cap.

scikit-learn, joblib and XGBoost take any count, and a model fitted on a server of many
processors keeps its count when it is saved; the libraries start as many threads or processes
as a positive count says at each call. Loading holds every count to the cap (the processors
this process may use, never fewer than 8): an integer above it is lowered to it in the loaded
object, the stored bytes are left as they are, and the object answers as plain unpickling's
does. Counts within the cap, None and negative counts (all processors but some) load as they
are; what is not a count is refused.
"""
import copyreg
import json
import os
import pickle
import warnings

import numpy as np
import pytest
from joblib import parallel_config
from sklearn.compose import ColumnTransformer
from sklearn.ensemble import BaggingClassifier, ExtraTreesClassifier, HistGradientBoostingClassifier, RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.neighbors import KNeighborsClassifier
from sklearn.pipeline import FeatureUnion
from sklearn.preprocessing import MinMaxScaler, StandardScaler
from test_stored_state import as_row, crafted, run_in_worker

from quelvo_core.db import models

pytestmark = pytest.mark.xdist_group("stored-workers")

RNG = np.random.default_rng(9)
X = RNG.normal(size=(80, 4))
Y = (X[:, 0] + X[:, 1] > 0).astype(int)
THREE = np.digitize(X[:, 2], [-0.4, 0.4])


def worker_cap():
    """The most threads or processes a loaded object asks for here: the processors this process
    may run on, but never fewer than 8."""
    processors = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return max(processors, 8)


def _quiet(make):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # deprecation warnings of n_jobs where it no longer counts
        return make()


def _xgboost(**params):
    xgb = pytest.importorskip("xgboost")
    return xgb.XGBClassifier(n_estimators=3, max_depth=2, **dict({"n_jobs": 1}, **params)).fit(X, THREE)


def _booster_threads(model):
    """The thread count of a classifier's booster, as its configuration holds it."""
    return int(json.loads(model.get_booster().save_config())["learner"]["generic_param"]["nthread"])


def _predictions(model):
    return [model.predict(X), model.predict_proba(X)]


def _transformed(model):
    return [model.transform(X)]


# name: (fitted on one thread, the field that holds the count, what it answers). The count is set
# on the fitted object afterwards, as if it had been fitted with it (an XGBoost classifier's in
# its booster's configuration too).
OBJECTS = {
    "random forest": (lambda: RandomForestClassifier(n_estimators=3, max_depth=3, random_state=0, n_jobs=1).fit(X, Y),
                      "n_jobs", _predictions),
    "bagging": (lambda: BaggingClassifier(n_estimators=2, random_state=0, n_jobs=1).fit(X, THREE), "n_jobs",
                _predictions),
    "neighbours in a KD tree": (lambda: KNeighborsClassifier(3, algorithm="kd_tree", n_jobs=1).fit(X, THREE),
                                "n_jobs", _predictions),
    "neighbours by brute force": (lambda: KNeighborsClassifier(3, algorithm="brute", n_jobs=1).fit(X, Y), "n_jobs",
                                  _predictions),
    "logistic regression": (lambda: _quiet(lambda: LogisticRegression().fit(X, THREE)), "n_jobs", _predictions),
    "feature union": (lambda: FeatureUnion([("standard", StandardScaler()), ("min max", MinMaxScaler())]).fit(X),
                      "n_jobs", _transformed),
    "column transformer": (lambda: ColumnTransformer([("standard", StandardScaler(), [0, 1]),
                                                      ("min max", MinMaxScaler(), [2, 3])]).fit(X),
                           "n_jobs", _transformed),
    "histogram boosting's bin mapper": (
        lambda: HistGradientBoostingClassifier(max_iter=3, random_state=0).fit(X, Y)._bin_mapper, "n_threads",
        _transformed),
    "XGBoost classifier": (_xgboost, "n_jobs", _predictions),
    "XGBoost classifier, nthread among its parameters": (lambda: _xgboost(n_jobs=None, nthread=1), "nthread",
                                                         _predictions),
}
COUNTS = {"16": 16, "32": 32, "a million": 10**6, "one beyond the cap": worker_cap() + 1}


def with_count(obj, field, count):
    """(object, swap) that writes a fitted object with its count set to `count` (see crafted)."""
    if type(obj).__module__.startswith("xgboost"):
        return xgboost_with_count(obj, field, count)
    made = pickle.loads(pickle.dumps(obj, protocol=4))
    setattr(made, field, count)
    return made, lambda o: None


def xgboost_with_count(model, field, count):
    """An XGBoost classifier as fitted with `count` threads: its own n_jobs, or the nthread of
    its parameters, and its booster's configuration. Written into the booster's document:
    XGBoost 1.7 starts as many threads as its booster is set to when it pickles it."""
    from test_stored_xgboost import decode, encode

    booster = model.get_booster()
    state = dict(booster.__getstate__())
    doc = decode(bytes(state["handle"]))
    generic = doc["Config"]["learner"]["generic_param"]
    for name in ("nthread", "n_jobs"):
        if name in generic:
            generic[name] = str(count)
    state["handle"] = bytearray(encode(doc))
    own = dict(model.__dict__)
    if field == "nthread":
        own["kwargs"] = dict(own["kwargs"], nthread=count)
    else:
        own[field] = count

    def swap(o):
        if o is booster:
            return copyreg.__newobj__, (type(o),), state
        if o is model:
            return copyreg.__newobj__, (type(o),), own

    return model, swap


def row_of(made):
    return crafted(*made)


def count_of(obj, field):
    if field == "nthread":
        return obj.kwargs["nthread"]
    return getattr(obj, field)


def answers(obj, use):
    # threads where the library would start processes (none left behind): the answers are the
    # same for any count
    with parallel_config(backend="threading"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return use(obj)


@pytest.fixture(scope="module")
def fitted():
    made = {}
    for name, (make, _, _) in OBJECTS.items():
        try:
            made[name] = make()
        except pytest.skip.Exception:
            made[name] = None
    return made


def _fitted_or_skip(fitted, name):
    if fitted[name] is None:
        pytest.skip("XGBoost is not installed")
    return fitted[name]


@pytest.mark.parametrize("count", sorted(COUNTS))
@pytest.mark.parametrize("name", sorted(OBJECTS))
def test_counts_beyond_the_cap_load_lowered_to_it(name, count, fitted):
    original = _fitted_or_skip(fitted, name)
    _, field, use = OBJECTS[name]
    asked = COUNTS[count]
    row = row_of(with_count(original, field, asked))
    back = models.restricted_loads(row)
    assert count_of(back, field) == min(asked, worker_cap())
    if type(back).__module__.startswith("xgboost"):  # its booster predicts on as many threads
        assert _booster_threads(back) == min(asked, worker_cap())
    # plain unpickling of the row would start the count asked for: the model as fitted answers
    assert_same_answers(answers(back, use), answers(pickle.loads(pickle.dumps(original, protocol=4)), use))
    if not type(back).__module__.startswith("xgboost"):  # nothing else differs from plain unpickling's
        unused = models.restricted_loads(row)  # (a search counts its calls in its tree)
        setattr(unused, field, asked)
        assert pickle.dumps(unused, protocol=4) == pickle.dumps(pickle.loads(row), protocol=4)


def assert_same_answers(got, expected):
    """Labels alike; probabilities alike but for the last bit, since a forest adds up its trees'
    in the order its threads finish."""
    for a, b in zip(got, expected):
        if a.dtype.kind == "f":
            np.testing.assert_allclose(a, b, rtol=1e-12, atol=0)
        else:
            np.testing.assert_array_equal(a, b)


@pytest.fixture(scope="module")
def stored_outcomes(fitted):
    """How each object with a million threads loads as a stored pipeline row through the project
    look-up, in a worker process."""
    names = [name for name in sorted(OBJECTS) if fitted[name] is not None]
    rows = [as_row(with_count(fitted[name], OBJECTS[name][1], 10**6))[1] for name in names]
    return dict(zip(names, run_in_worker(rows, "row")))


@pytest.mark.parametrize("name", sorted(OBJECTS))
def test_stored_rows_beyond_the_cap_are_found_by_the_look_ups(name, fitted, stored_outcomes):
    _fitted_or_skip(fitted, name)
    outcome = stored_outcomes[name]
    assert (outcome["outcome"], outcome["message"]) == ("loaded", ""), outcome


def test_a_forest_of_many_estimators_on_many_threads_predicts_with_its_trees():
    """A forest that counts more estimators than it holds, on as many threads: it predicts
    through the trees it holds, on at most the cap's threads."""
    forest = ExtraTreesClassifier(n_estimators=2, max_depth=2, random_state=0, n_jobs=1).fit(X, Y)
    many, _ = with_count(forest, "n_jobs", 10**5)
    many.n_estimators = 10**5
    back = models.restricted_loads(pickle.dumps(many, protocol=4))
    assert (back.n_jobs, back.n_estimators) == (worker_cap(), 10**5)
    assert_same_answers(_predictions(back), _predictions(forest))


# value: the count that loads (the same object)
KEPT = {"None": None, "every processor": -1, "all processors but one": -2, "zero": 0, "one": 1, "four": 4,
        "NumPy's four": np.int64(4), "the cap": "cap", "all processors but 2**70": -2**70, "True": True}
# values that are not counts
REFUSED = {"a float": 16.0, "text": "16", "NumPy's float": np.float64(2.0), "NumPy's truth value": np.True_,
           "a list": [16]}


@pytest.mark.parametrize("value", sorted(KEPT))
def test_counts_within_the_cap_load_as_they_are(value):
    count = worker_cap() if KEPT[value] == "cap" else KEPT[value]
    back = models.restricted_loads(row_of(with_count(OBJECTS["neighbours by brute force"][0](), "n_jobs", count)))
    assert type(back.n_jobs) is type(count) and back.n_jobs == count


@pytest.mark.parametrize("value", sorted(REFUSED))
def test_what_is_not_a_count_is_refused(value):
    row = row_of(with_count(OBJECTS["neighbours by brute force"][0](), "n_jobs", REFUSED[value]))
    with pytest.raises(pickle.UnpicklingError, match="KNeighborsClassifier has an inconsistent 'n_jobs': it is not a "
                                                     r"count of threads or processes to start \(an integer or None\)"):
        models.restricted_loads(row)


@pytest.mark.parametrize("value", ["a float", "text"])
def test_what_is_not_a_count_among_xgboost_parameters_is_refused(value, fitted):
    original = _fitted_or_skip(fitted, "XGBoost classifier, nthread among its parameters")
    own = dict(original.__dict__, kwargs={"nthread": REFUSED[value]})  # as a row may hold it
    with pytest.raises(pickle.UnpicklingError, match="XGBClassifier has an inconsistent 'kwargs': its 'nthread' is "
                                                     "not a count of threads to start"):
        models.restricted_loads(crafted(original, lambda o: (copyreg.__newobj__, (type(o),), own) if o is original
                                        else None))


# How much a forest working on several processes reports: joblib works out which results to
# report in the thread that collects them, and a value it cannot work with there leaves predict
# waiting for ever.
VERBOSITY_KEPT = {"False": False, "True": True, "zero": 0, "three": 3, "NumPy's two": np.int64(2)}
VERBOSITY_REFUSED = {"None": None, "NaN": float("nan"), "a float": 2.5, "text": "x", "negative": -1, "beyond 32 bits": 2**40}


def _forest_of_two_processes(verbose):
    forest = ExtraTreesClassifier(n_estimators=4, n_jobs=2, random_state=0).fit(X, Y)
    forest.verbose = verbose
    return forest


@pytest.mark.parametrize("value", sorted(VERBOSITY_KEPT))
def test_verbosity_that_scikit_learn_takes_loads(value):
    back = models.restricted_loads(pickle.dumps(_forest_of_two_processes(VERBOSITY_KEPT[value])))
    assert back.verbose is VERBOSITY_KEPT[value] or back.verbose == VERBOSITY_KEPT[value]
    with parallel_config(backend="threading"):
        assert back.predict(X).shape == Y.shape


@pytest.mark.parametrize("value", sorted(VERBOSITY_REFUSED))
def test_verbosity_that_would_leave_predict_waiting_is_refused(value):
    with pytest.raises(pickle.UnpicklingError, match="ExtraTreesClassifier has an inconsistent 'verbose': it is not a "
                                                     "bool nor a count from 0 of what to report"):
        models.restricted_loads(pickle.dumps(_forest_of_two_processes(VERBOSITY_REFUSED[value])))


# --- a pipeline run with a model of many threads --------------------------------------------------


def test_a_pipeline_run_with_a_model_of_many_threads_is_found_by_the_project(run_fresh):
    # The package's own recording handlers store the data pipeline at creation; its run's KPI
    # update compares the run with the project's initial pipeline, which it loads back.
    out = run_fresh(
        """
        import json, logging, os, pickle
        import numpy as np
        import quelvo_core as q
        from sklearn.ensemble import RandomForestClassifier
        from quelvo_core.db import models

        skipped = []

        class Keep(logging.Handler):
            def emit(self, record):
                if record.levelno >= logging.WARNING:
                    skipped.append(record.getMessage())

        logging.getLogger("quelvo_core.project").addHandler(Keep())
        df = q.load_sample("adult").sample(400, random_state=1)
        bp = q.BiasParams("sex", "Male", "Female", ">50K", "<=50K")
        loader = q.dataset_loader_from_pandas(df, label="income-per-year", bias_params=bp,
                                              transforms=[q.ConvertUnknownToNaN, q.Dropna, q.EncodeLabels])
        dp = q.DataPipeline(loader, model=q.Model(RandomForestClassifier(n_estimators=5, max_depth=4, n_jobs=16,
                                                                         random_state=0)))
        dp.run()
        project = q.get_current_project()
        with models.get_session() as s:
            row = bytes(s.get(models.PipelineRecord, dp.id).raw_pipeline)
        by_id, everything = project.get_data_pipeline(dp.id), project.get_all_data_pipelines()
        initial = project.get_initial_pipeline()
        with models.get_session() as s:
            unchanged = bytes(s.get(models.PipelineRecord, dp.id).raw_pipeline) == row
        x = dp.store.dataset.x_valid
        after_run = pickle.loads(pickle.dumps(dp))  # the pipeline as its run left it, stored again
        with models.get_session() as s:
            s.get(models.PipelineRecord, dp.id).raw_pipeline = pickle.dumps(dp)
            s.commit()
        fitted = project.get_data_pipeline(dp.id)
        print(json.dumps({
            "state": str(dp.state),
            "by_id": None if by_id is None else [by_id.id == dp.id, by_id.model.model_architecture.n_jobs],
            "all": [p.id for p in everything] == [dp.id],
            "initial": initial is not None and initial.id == dp.id,
            "data_runs": len(project.kpis["data_pipeline_kpis"]),
            "skipped": skipped,
            "row_unchanged": unchanged,
            "own_model": dp.model.model_architecture.n_jobs,
            "fitted": None if fitted is None else [
                fitted.model.model_architecture.n_jobs,
                bool(np.allclose(fitted.model.model_architecture.predict_proba(x),
                                 after_run.model.model_architecture.predict_proba(x), rtol=1e-12, atol=0))],
            "cap": max(len(os.sched_getaffinity(0)), 8),
        }))
        """
    )
    got = json.loads(out.strip().splitlines()[-1])
    cap = got.pop("cap")
    assert got == {
        "state": "PipelineState.COMPLETE",
        "by_id": [True, min(16, cap)],
        "all": True,
        "initial": True,
        "data_runs": 1,
        "skipped": [],
        "row_unchanged": True,
        "own_model": 16,
        "fitted": [min(16, cap), True],
    }
