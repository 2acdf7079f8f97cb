"""How stored rows are loaded, beyond each class's own checks: the list of what they may be made
of, the cost of the checker against plain unpickling on pickles built to make it slow or
large, first loads from many threads at once, and how failures are reported."""
import json
import os
import pickle
import sys
import tempfile

import numpy as np
import pytest

import quelvo_core as qc
from quelvo_core.db import models
from row_workers import end_worker, start_worker, worker_env
from test_stored_state import run_in_worker, stored_rows  # noqa: F401 (fixture)

HERE = os.path.dirname(os.path.abspath(__file__))
pytestmark = pytest.mark.xdist_group("stored-state")


def run_script(script, *args, timeout=300):
    """The last line of what `script` (in this folder) prints, as JSON, run in a worker process
    of its own; fails when it does not end well within `timeout` seconds or leaves a process
    behind."""
    with tempfile.TemporaryDirectory(prefix="quelvo-loading-") as folder:
        out, err = os.path.join(folder, "out"), os.path.join(folder, "err")
        with open(out, "wb") as stdout, open(err, "wb") as stderr:
            proc, mark = start_worker([sys.executable, os.path.join(HERE, script), *args], worker_env(folder),
                                      stdout=stdout, stderr=stderr, cwd=folder)
        left = end_worker(proc, mark, wait=timeout)
        with open(out, "rb") as stdout, open(err, "rb") as stderr:
            printed, complaints = stdout.read().decode(), stderr.read().decode()
    assert proc.returncode == 0, complaints[-3000:] or "ended with %s" % proc.returncode
    assert not left, "processes outlived %s: %s" % (script, left)
    return json.loads(printed.strip().splitlines()[-1])


# --- the list --------------------------------------------------------------------------------------


def test_every_listed_global_has_its_checks_or_a_reason():
    rows = models._stored_list()
    missing = [row["names"] for row in rows if not row["checks"] and not (row["reason"] or "").strip()]
    assert not missing, missing


def test_listed_classes_are_named_as_the_installed_libraries_pickle_them():
    """A class that resolves here is listed under the name its own pickles give it, so the
    libraries' own pickles of it find it."""
    wrong = []
    for row in models._stored_list():
        obj = row["object"]
        if isinstance(obj, type) and "%s:%s" % (obj.__module__, obj.__qualname__) not in row["names"]:
            wrong.append((row["names"], obj.__module__, obj.__qualname__))
    assert not wrong, wrong


def test_a_class_off_the_list_is_refused_by_name():
    from sklearn.cluster import KMeans
    from sklearn.decomposition import PCA

    for obj in (KMeans(n_clusters=2), PCA()):
        cls = type(obj)
        with pytest.raises(pickle.UnpicklingError) as info:
            models.restricted_loads(pickle.dumps(obj))
        assert "'%s.%s'" % (cls.__module__, cls.__qualname__) in str(info.value)


# --- what a failure looks like -----------------------------------------------------------------------


@pytest.mark.parametrize("data, cause", [
    (b"\x80\x02X\x02\x00\x00\x00\xff\xfe.", UnicodeDecodeError),  # text that is not UTF-8
    (b"\x80\x02cdatetime\ndate\n(K\x00K\x01K\x01tR.", ValueError),  # date(0, 1, 1)
    (b"\x80\x02Ffoo\n.", ValueError),  # a float opcode without a number
])
def test_every_failure_while_loading_is_an_unpickling_error_with_its_cause(data, cause):
    with pytest.raises(pickle.UnpicklingError) as info:
        models.restricted_loads(data)
    assert isinstance(info.value.__cause__, cause) or cause.__name__ in str(info.value)


def test_refusals_name_the_global_whole():
    name = "Project\x00evil"
    with pytest.raises(pickle.UnpicklingError) as info:
        models.restricted_loads(b"\x80\x02cquelvo_core.project\n" + name.encode() + b"\n)R.")
    assert "quelvo_core.project.Project\x00evil" in str(info.value)


def test_the_instance_opcodes_call_through_the_checks():
    # OBJ and INST call their class as REDUCE does (crafted sizes are refused in test_stored_state)
    assert models.restricted_loads(b"(cbuiltins\nbytearray\nC\x02abo.") == bytearray(b"ab")
    assert models.restricted_loads(b"(C\x02abibuiltins\nbytearray\n.") == bytearray(b"ab")


# --- cost against plain unpickling -------------------------------------------------------------------


def _tuple_to_many_calls():
    # a tuple of a million items in the memo, handed to 30,000 calls of a listed class
    calls = b"".join(b"h\x01h\x00R0" for _ in range(30000))
    return b"\x80\x02(" + b"N" * 1_000_000 + b"tq\x00ccollections\nOrderedDict\nq\x01" + calls + b"N."


def _long_text_as_many_keys():
    # a 2 MB text in the memo, used as the key of 300,000 dicts
    text = b"k" * 2_000_000
    return b"\x80\x02X" + len(text).to_bytes(4, "little") + text + b"q\x00" + b"}h\x00Ns0" * 300_000 + b"N."


def _partial_on_a_big_tuple():
    # partial objects made from a memoised tuple of a million items, 100 times
    partials = b"".join(b"h\x01h\x00R0" for _ in range(100))
    return (b"\x80\x02(cnumpy\nmean\n" + b"N" * 1_000_000 + b"tq\x00cfunctools\npartial\nq\x01" + partials + b"N.")


def _empty_tuples():
    # ten million empty tuples in one list: one byte each
    return b"\x80\x02(" + b")" * 10_000_000 + b"l."


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="memory is read from /proc")
@pytest.mark.parametrize("make", [_tuple_to_many_calls, _long_text_as_many_keys, _partial_on_a_big_tuple,
                                  _empty_tuples])
def test_the_checker_costs_a_few_times_plain_unpickling(make, tmp_path):
    path = tmp_path / "row.pkl"
    path.write_bytes(make())
    report = run_script("cost_worker.py", str(path))
    plain, restricted = report["plain"], report["restricted"]
    # generous bounds, as ratios to plain unpickling in the same process (with a floor for
    # loads too quick to time), on the loading thread's processor time: tests running beside
    # this one stretch wall times unevenly
    assert restricted["cpu_seconds"] <= 10 * max(plain["cpu_seconds"], 0.1), report
    assert restricted["peak_mb"] <= 3 * max(plain["peak_mb"], 50), report


# --- values shared through the memo -----------------------------------------------------------------
# A pickle may hand one value on many times through its memo: a few bytes a reference make an
# object that does the work of a huge one when it is used. What loads is weighed as if nothing in
# it were shared.


def _data():
    x = np.random.default_rng(5).normal(size=(60, 4))
    return x, (x[:, 0] + x[:, 1] > 0).astype(int)


def _nested(level, inner, levels):
    for _ in range(levels):
        inner = level(inner)
    return inner


def _steps_shared(levels):
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import StandardScaler

    return _nested(lambda inner: Pipeline([("s", inner)] * 10), StandardScaler().fit(_data()[0]), levels)


def _union_shared():
    from sklearn.pipeline import FeatureUnion
    from sklearn.preprocessing import StandardScaler

    return _nested(lambda inner: FeatureUnion([("f", inner)] * 10), StandardScaler().fit(_data()[0]), 6)


def _forest(trees):
    from sklearn.ensemble import RandomForestClassifier

    forest = RandomForestClassifier(n_estimators=1, random_state=0).fit(*_data())
    forest.estimators_ = forest.estimators_ * trees
    forest.n_estimators = trees
    return forest


def _bagging_of_forests():
    from sklearn.ensemble import BaggingClassifier, RandomForestClassifier

    bagging = BaggingClassifier(RandomForestClassifier(n_estimators=1), n_estimators=1, random_state=0).fit(*_data())
    forest = bagging.estimators_[0]
    forest.estimators_ = forest.estimators_ * 3000
    bagging.estimators_ = [forest] * 3000
    bagging.estimators_features_ = bagging.estimators_features_ * 3000
    return bagging


def _calibration_nested():
    from sklearn.calibration import CalibratedClassifierCV
    from sklearn.linear_model import LogisticRegression

    def level(inner):
        calibrated = CalibratedClassifierCV(LogisticRegression(), cv=2).fit(*_data())
        one = calibrated.calibrated_classifiers_[0]
        one.estimator = inner
        calibrated.calibrated_classifiers_ = [one] * 10
        return calibrated
    return _nested(level, LogisticRegression().fit(*_data()), 6)


def _boosting_nested():
    from sklearn.ensemble import AdaBoostClassifier

    def level(inner):
        boosted = AdaBoostClassifier(n_estimators=1).fit(*_data())
        boosted.estimators_ = [inner] * 100
        boosted.estimator_weights_ = np.ones(100)
        boosted.estimator_errors_ = np.zeros(100)
        return boosted
    return _nested(level, AdaBoostClassifier(n_estimators=1).fit(*_data()), 3)


def _categories_of_one_long_text():
    from sklearn.preprocessing import OneHotEncoder

    encoder = OneHotEncoder().fit(np.array([["a"], ["b"]], dtype=object))
    encoder.categories_ = [np.array(["x" * 1_000_000] * 10_000, dtype=object)]
    return encoder


SHARED_HEAVILY = {
    "pipeline whose steps are one tuple ten times, six deep": (lambda: _steps_shared(6), "Pipeline", "steps"),
    "pipeline whose steps are one tuple ten times, five deep": (lambda: _steps_shared(5), "Pipeline", "steps"),
    "feature union of one part ten times, six deep": (_union_shared, "FeatureUnion", "transformer_list"),
    "forest holding one tree 100,000 times": (lambda: _forest(100_000), "RandomForestClassifier", "estimators_"),
    "bagging of one forest 3,000 times, of one tree 3,000 times": (_bagging_of_forests, "RandomForestClassifier", "estimators_"),
    "calibration nested six deep, ten references a level": (_calibration_nested, "CalibratedClassifierCV", "calibrated_classifiers_"),
    "boosting nested three deep, 100 references a level": (_boosting_nested, "AdaBoostClassifier", "estimators_"),
    "one-hot categories of one 1 MB text 10,000 times": (_categories_of_one_long_text, "_reconstruct", "state"),
}


@pytest.fixture(scope="module")
def heavy_outcomes():
    """How each heavily shared object loads alone, and held in a stored pipeline's store."""
    holder = qc.Pipeline(name="holder", project=qc.project.Project("p", _id=1), record_to_db=False)
    names, rows = sorted(SHARED_HEAVILY), []
    for name in names:
        obj = SHARED_HEAVILY[name][0]()
        holder.store.held = obj
        rows += [pickle.dumps(obj, protocol=4), pickle.dumps(holder, protocol=4)]
    done = run_in_worker(rows, "loads")
    rows_done = run_in_worker(rows[1::2], "row")
    return {name: (done[2 * i], rows_done[i]) for i, name in enumerate(names)}


@pytest.mark.parametrize("case", sorted(SHARED_HEAVILY))
def test_values_shared_many_times_weigh_wherever_they_are_held(case, heavy_outcomes):
    _, cls, field = SHARED_HEAVILY[case]
    direct, row = heavy_outcomes[case]
    weighed = "values when each value it shares is counted wherever it is held: more than a stored pipeline may hold"
    assert direct["outcome"] == "refused", direct
    assert weighed in direct["message"], direct["message"]
    assert "%s' has an inconsistent '%s'" % (cls, field) in direct["message"], direct["message"]
    assert row["outcome"] == "skipped", row
    assert weighed in row["message"], row["message"]


def test_values_shared_a_few_times_load_and_predict_as_plainly_loaded():
    forest = _forest(50)
    steps = _steps_shared(2)
    x = _data()[0]
    for obj, use in ((forest, "predict_proba"), (steps, "transform")):
        loaded = models.restricted_loads(pickle.dumps(obj))
        np.testing.assert_array_equal(getattr(loaded, use)(x), getattr(pickle.loads(pickle.dumps(obj)), use)(x))


# --- first loads from threads ---------------------------------------------------------------------


def test_first_loads_from_eight_threads_get_every_row(stored_rows, tmp_path):  # noqa: F811
    path = tmp_path / "rows.pkl"
    path.write_bytes(pickle.dumps(list(stored_rows.values())))
    for _ in range(3):  # fresh processes: the first load of each makes its catalogue
        report = run_script("threads_worker.py", str(path), "8")
        assert report["problems"] == [], "\n".join(report["problems"][:20])


# --- modules the user trusts ------------------------------------------------------------------------

TRUSTED = "quelvo_trusted_steps"
# A module of the user's own steps that, as modules do, imports others.
TRUSTED_SOURCE = '''
import enum
import os
from os import system


class Step:
    class Options:
        pass

    def __init__(self, n):
        self.n = n


class Kind(enum.Enum):
    ONE = 1


def helper(x):
    return x
'''


@pytest.fixture(scope="module")
def trusted_module(tmp_path_factory):
    """The folder holding the trusted module, and the module (imported here too)."""
    folder = tmp_path_factory.mktemp("trusted")
    (folder / (TRUSTED + ".py")).write_text(TRUSTED_SOURCE)
    sys.path.insert(0, str(folder))
    try:
        yield folder, __import__(TRUSTED)
    finally:
        sys.path.remove(str(folder))
        sys.modules.pop(TRUSTED, None)


def global_call(module, name, *args):
    """A pickle that calls module.name(*args), naming it as protocol 4 names globals."""
    def text(t):
        t = t.encode()
        return b"\x8c" + bytes([len(t)]) + t
    return b"\x80\x04" + text(module) + text(name) + b"\x93(" + b"".join(text(a) for a in args) + b"tR."


def test_a_trusted_module_covers_only_what_it_defines(trusted_module, tmp_path):
    folder, module = trusted_module
    ran = tmp_path / "ran"
    command = "touch " + str(ran)
    # (name within the module, arguments): what it imports, and its special names
    refused = [("os.system", command), ("system", command), ("__builtins__.get", "open"),
               ("__spec__.loader.load_module", "os")]
    # what it defines, classes nested in its classes too (which protocol 4 names whole)
    legitimate = [module.Step(3), module.helper, module.Kind.ONE, module.Kind]
    cases = [global_call(TRUSTED, name, arg) for name, arg in refused]
    cases += [pickle.dumps(legitimate, protocol=2), pickle.dumps(legitimate + [module.Step.Options()], protocol=4)]
    outcomes = run_in_worker(cases, trusted=[TRUSTED], paths=[folder])
    for (name, _), outcome in zip(refused, outcomes):
        assert outcome["outcome"] == "refused", (name, outcome)
        assert "Refusing to load global '%s.%s'" % (TRUSTED, name) in outcome["message"], outcome
    assert not ran.exists(), "a command named through a trusted module ran while loading"
    assert [o["outcome"] for o in outcomes[len(refused):]] == ["loaded", "loaded"], outcomes
