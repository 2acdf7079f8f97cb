"""A field of stored state that a check of the loader reads may be missing, renamed, None or of
another type: loading refuses the row with an UnpicklingError that names the type and the
field, or loads it where the library copes, and never crashes. Each row is loaded in a worker
process (directly, from a file and as a stored pipeline row), so that a crash fails the test
instead of ending the run; a stored data pipeline whose model lacks a field is skipped by the
project's listing with a warning.
"""
import json
import pickle

import numpy as np
import pandas as pd
import pytest

from test_stored_state import call, made_rows, refusal_outcomes

pytestmark = pytest.mark.xdist_group("stored-fields")

RNG = np.random.default_rng(11)
X = RNG.normal(size=(60, 4))
TWO = (X[:, 0] + X[:, 1] > 0).astype(int)
THREE = np.digitize(X[:, 2], [-0.4, 0.4])

# How a field is changed, and what the change leaves there.
RENAMED = "renamed"
REMOVED = "removed"
WAYS = {REMOVED: None, RENAMED: None, "None": None, "an integer": 7, "text": "x", "a list": []}


def field_changed(state, field, how):
    """A dict state (or one held alone in a tuple, as Cython writes it) with `field` removed,
    renamed, or set to what WAYS gives."""
    if isinstance(state, tuple):
        return (field_changed(state[0], field, how),) + state[1:]
    made = dict(state)
    value = made.pop(field)
    if how == RENAMED:
        made[field + "_renamed"] = value
    elif how != REMOVED:
        made[field] = WAYS[how]
    return made


def state_changed(holder, target, change):
    """(holder, swap) that writes `target`, an object `holder` holds, with its own reduce value,
    its state changed by `change`."""
    def swap(o):
        if o is target:
            reduced = list(o.__reduce_ex__(4)) + [None] * 2
            return tuple(reduced[:2]) + (change(reduced[2]),) + tuple(reduced[3:5])
    return holder, swap


def with_field(holder, target, field, how):
    return state_changed(holder, target, lambda state: field_changed(state, field, how))


def held_field(make, held, field, how):
    """A maker of (holder, swap): make()'s object, the object held(holder) changed in its field."""
    def made():
        holder = make()
        return with_field(holder, held(holder), field, how)
    return made


def itself(obj):
    return obj


def array_of(series):
    return series.array


def dummy(y=TWO):
    from sklearn.dummy import DummyClassifier

    return DummyClassifier().fit(X, y)


def boosting(y=TWO):
    from sklearn.ensemble import GradientBoostingClassifier

    return GradientBoostingClassifier(n_estimators=2, max_depth=2, random_state=0).fit(X, y)


def intervals():
    return pd.arrays.IntervalArray.from_breaks([0, 1, 2, 3])


def neighbours(algorithm, **params):
    from sklearn.neighbors import KNeighborsClassifier

    return KNeighborsClassifier(n_neighbors=3, algorithm=algorithm, **params).fit(X, THREE)


def search_tree_state(algorithm, change):
    """Neighbours searching a ball or KD tree whose state is changed by `change`."""
    knn = neighbours(algorithm)
    return state_changed(knn, knn._tree, change)


def function_distance_state(change):
    """Neighbours in a ball tree measuring with a function of SciPy's, the metric's state changed."""
    from scipy.spatial import distance

    knn = neighbours("ball_tree", metric=distance.euclidean)
    return state_changed(knn, knn._tree.__getstate__()[11], change)


def missing(who, field):
    return "%s has an inconsistent '%s': it is missing" % (who, field)


# --- the fields first found crashing -------------------------------------------------------------------

# {case: (make (holder, swap), the refusal's text, or None where the row loads)}
STRATEGY = {}
for _how in (REMOVED, RENAMED, "None", "an integer"):
    _expected = {REMOVED: missing("sklearn.dummy.DummyClassifier", "_strategy"),
                 RENAMED: missing("sklearn.dummy.DummyClassifier", "_strategy"),
                 "None": "DummyClassifier has an inconsistent '_strategy': it is None, where fitting makes text",
                 "an integer": "DummyClassifier has an inconsistent '_strategy': it is the integer 7, where fitting "
                               "makes text"}[_how]
    STRATEGY["DummyClassifier, _strategy " + _how] = (held_field(dummy, itself, "_strategy", _how), _expected)
    STRATEGY["GradientBoostingClassifier's init_, _strategy " + _how] = (
        held_field(boosting, lambda b: b.init_, "_strategy", _how), _expected)
STRATEGY["GradientBoostingClassifier of 3 classes' init_, _strategy removed"] = (
    held_field(lambda: boosting(THREE), lambda b: b.init_, "_strategy", REMOVED),
    missing("sklearn.dummy.DummyClassifier", "_strategy"))

INTERVAL_DTYPE = {}
for _how in (REMOVED, RENAMED, "None", "an integer"):
    _expected = ("IntervalArray has an inconsistent '_dtype': " +
                 ("it is missing" if _how in (REMOVED, RENAMED) else "it is not a IntervalDtype"))
    INTERVAL_DTYPE["IntervalArray, _dtype " + _how] = (held_field(intervals, itself, "_dtype", _how), _expected)
    INTERVAL_DTYPE["Series of intervals, _dtype " + _how] = (
        held_field(lambda: pd.Series(intervals()), array_of, "_dtype", _how), _expected)


def nullable(dtype):
    return lambda: pd.Series([1, None, 3], dtype=dtype)


def cached_dtype(dtype):
    """An Int64 series whose array's cache holds `dtype` as its dtype."""
    series = nullable("Int64")()
    return state_changed(series, series.array, lambda state: dict(state, _cache={"dtype": dtype}))


# pandas' compiled properties take a nullable array's cache for a dict; a ball or KD tree's and a
# function distance's __setstate__ read their items by position
CRASHING = {}
for _dtype, _array in (("Int64", "IntegerArray"), ("Float64", "FloatingArray")):
    for _how in ("None", "an integer", "text", "a list"):
        CRASHING["%s, _cache %s" % (_array, _how)] = (held_field(nullable(_dtype), array_of, "_cache", _how),
                                                       "%s has an inconsistent '_cache': it is not a dict" % _array)
    for _how in (REMOVED, RENAMED):  # pandas computes its dtype again
        CRASHING["%s, _cache %s" % (_array, _how)] = (held_field(nullable(_dtype), array_of, "_cache", _how), None)
CRASHING["IntegerArray, its cached dtype another"] = (
    lambda: cached_dtype(pd.Int8Dtype()),
    "IntegerArray has an inconsistent '_cache': it holds 'dtype' other than its owner gives it")
for _algorithm, _tree in (("ball_tree", "BallTree"), ("kd_tree", "KDTree")):
    CRASHING[_tree + ", sample_weight removed"] = (
        lambda a=_algorithm: search_tree_state(a, lambda s: s[:12]), missing(_tree, "sample_weight"))
    CRASHING[_tree + ", sample_weight an integer"] = (
        lambda a=_algorithm: search_tree_state(a, lambda s: s[:12] + (7,)),
        _tree + " has an inconsistent 'sample_weight': it does not hold one weight per point")
    CRASHING[_tree + ", sample_weight None"] = (lambda a=_algorithm: search_tree_state(a, lambda s: s[:12] + (None,)),
                                                None)
CRASHING["PyFuncDistance, kwargs removed"] = (lambda: function_distance_state(lambda s: s[:4]),
                                              "PyFuncDistance64 has an inconsistent 'kwargs': it is missing")
CRASHING["PyFuncDistance, func and kwargs removed"] = (lambda: function_distance_state(lambda s: s[:3]),
                                                       "PyFuncDistance64 has an inconsistent 'func': it is missing")


# --- fields of another type that were refused without being named ----------------------------------------


def series_manager(change):
    """A series whose manager's state (its axes and blocks, as pandas writes them) is changed."""
    s = pd.Series([1.0, 2.0, 3.0])

    def inner(state):
        extra = dict(state[3])
        extra["0.14.1"] = change(dict(extra["0.14.1"]))
        return state[:3] + (extra,)
    return state_changed(s, s._mgr, inner)


def block_values(value):
    def change(d):
        return dict(d, blocks=[dict(d["blocks"][0], values=value)])
    return series_manager(change)


def structured_names(names):
    dtype = np.dtype([("a", "i4"), ("b", "f8")])
    return state_changed(dtype, dtype, lambda s: s[:3] + (names,) + s[4:])


NOT_ARRAY = "SingleBlockManager has an inconsistent 'blocks': a block's values are not an array"
UNNAMED = {
    "series manager, axes None": (lambda: series_manager(lambda d: dict(d, axes=None)),
                                  "SingleBlockManager has an inconsistent 'axes': they are not a list"),
    "series manager, an axis None": (lambda: series_manager(lambda d: dict(d, axes=[None])),
                                     "SingleBlockManager has an inconsistent 'axes': one is not an index"),
    "series manager, a block's values None": (lambda: block_values(None), NOT_ARRAY),
    "series manager, a block's values text": (lambda: block_values("x"), NOT_ARRAY),
    "structured dtype, a name a list": (lambda: structured_names((["a"], "b")),
                                        "has an inconsistent 'names': a name is not text"),
    # what no check of a field's form came first for: the error that reading it raises, named
    "index made from a key that is no UTF-8 text": (
        lambda: call(pd.core.indexes.base._new_Index, (pd.Index, {"\ud800": 1})),
        "pandas.core.indexes.base._new_Index has an inconsistent 'arguments': checking it raised RuntimeError"),
}

TABLES = {"_strategy": STRATEGY, "IntervalArray._dtype": INTERVAL_DTYPE, "crashing fields": CRASHING,
          "unnamed refusals": UNNAMED}
CASES = {"%s: %s" % (table, name): case for table, cases in TABLES.items() for name, case in cases.items()}


@pytest.fixture(scope="module")
def outcomes():
    return refusal_outcomes(made_rows(CASES))


@pytest.mark.parametrize("case", sorted(CASES))
def test_changed_field_is_refused_naming_it_or_loads(case, outcomes):
    direct, row, from_file = outcomes[case]
    expected = CASES[case][1]
    if expected is None:  # the library copes
        assert direct["outcome"] == "loaded", direct
        assert row["outcome"] == "loaded", row
        return
    assert direct["outcome"] == "refused", direct
    assert "Refusing to load a stored pipeline: " in direct["message"] and expected in direct["message"], direct
    assert from_file == direct
    assert row["outcome"] == "skipped", row
    assert "UnpicklingError: " + direct["message"] in row["message"], row["message"]


# --- the project's listing -------------------------------------------------------------------------------


LIST = """
import json, logging, pickle
from quelvo_core.db import models
from quelvo_core.project import Project

warnings = []

class Keep(logging.Handler):
    def emit(self, record):
        if record.levelno >= logging.WARNING:
            warnings.append(record.getMessage())

logging.getLogger("quelvo_core.project").addHandler(Keep())
project = Project("listing")
with open("rows.pkl", "rb") as f:
    rows = pickle.load(f)
with models.get_session() as s:
    for name, data in rows:
        s.add(models.PipelineRecord(name=name, raw_pipeline=data, project_id=project.id))
    s.commit()
print(json.dumps({"listed": [p.name for p in project.get_all_data_pipelines()], "warnings": warnings}))
"""


def data_pipeline_of_dummy():
    import quelvo_core as qc
    from quelvo_core.project import Project
    from sklearn.dummy import DummyClassifier

    rng = np.random.default_rng(1)
    n = 60
    frame = pd.DataFrame({"age": rng.integers(18, 80, n), "sex": rng.choice(["Male", "Female"], n),
                          "income": rng.choice([">50K", "<=50K"], n)})
    bp = qc.BiasParams("sex", "Male", "Female", ">50K", "<=50K")
    loader = qc.dataset_loader_from_pandas(frame, label="income", bias_params=bp, transforms=[qc.EncodeLabels])
    pipeline = qc.DataPipeline(loader, model=qc.Model(DummyClassifier()), name="intact", project=Project("p", _id=1),
                               record_to_db=False)
    pipeline.run()
    return pipeline


def test_data_pipeline_whose_model_lacks_a_field_is_skipped_by_the_listing(run_fresh, tmp_path):
    from row_workers import crafted

    pipeline = data_pipeline_of_dummy()
    fitted = pipeline.model.model_fitted
    assert "_strategy" in fitted.__dict__
    _, swap = with_field(pipeline, fitted, "_strategy", REMOVED)
    rows = [("intact", pickle.dumps(pipeline, protocol=4)), ("no strategy", crafted(pipeline, swap))]
    with open(tmp_path / "rows.pkl", "wb") as f:
        pickle.dump(rows, f)
    # a fresh interpreter: a crash fails the test rather than ending the run
    listed = json.loads(run_fresh(LIST).strip().splitlines()[-1])
    assert listed["listed"] == ["intact"]
    assert len(listed["warnings"]) == 1, listed
    warning = listed["warnings"][0]
    assert "(no strategy): it can no longer be loaded: UnpicklingError: " in warning, warning
    assert missing("sklearn.dummy.DummyClassifier", "_strategy") in warning, warning
