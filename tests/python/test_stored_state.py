"""What loading a stored pipeline hands to the libraries' compiled code is checked first.

Each crafted row below holds an object of an allowed class whose state the library's compiled
code would trust (and crash on, hang on, read past or allocate from), or a call that would
allocate from a few bytes. Each is loaded in a worker process, through restricted_loads and as
a stored pipeline row through the project look-up, so that a crash fails the test instead of
ending the run: both must refuse it cleanly with an UnpicklingError that names the type and
the field. Stored rows of every pipeline kind keep loading, and random mutations of them never
crash, hang or exhaust the worker.
"""
import pickle
import pickletools
import random
import sys

import numpy as np
import pandas as pd
import pytest

import quelvo_core as qc
from quelvo_core.db import models
from row_workers import crafted, run_in_worker  # noqa: F401 (the other tests of stored rows import them from here)


# The crafted and stored rows are made, and loaded in worker processes, once per test process:
# all tests of this module go to one test process when the run is spread over several.
pytestmark = pytest.mark.xdist_group("stored-state")


# --- crafting ----------------------------------------------------------------------------------------


class Marker:
    """Stands where a crafted call is written."""


def call(*reduced):
    """(object, swap) that loading makes by calling reduced[0](*reduced[1])."""
    marker = Marker()
    return marker, lambda o: reduced if o is marker else None


def with_state(target, change):
    """(target, swap) that writes `target` with its own reduce value, its state changed by `change`."""
    def swap(o):
        if o is target:
            fn, args, state = o.__reduce__()[:3]
            return fn, args, change(state)
    return target, swap


def forest_with(field, node, value):
    from sklearn.ensemble import RandomForestClassifier

    rng = np.random.default_rng(0)
    x = rng.normal(size=(40, 3))
    rf = RandomForestClassifier(n_estimators=2, max_depth=3, random_state=0).fit(x, (x[:, 0] > 0).astype(int))

    def change(state):
        nodes = state["nodes"].copy()
        nodes[field][node] = value
        return dict(state, nodes=nodes)

    return rf, with_state(rf.estimators_[0].tree_, change)[1]


def method_replaced(obj, name, value):
    """(obj, swap) that writes `obj` with an attribute of its own hiding the method `name`."""
    return with_state(obj, lambda state: dict(state, **{name: value}))


def fitted_forest():
    from sklearn.ensemble import RandomForestClassifier

    x = np.random.default_rng(0).normal(size=(40, 3))
    return RandomForestClassifier(n_estimators=2, max_depth=3, random_state=0).fit(x, (x[:, 0] > 0).astype(int))


def neighbours_with(position, value):
    from sklearn.neighbors import NearestNeighbors

    nn = NearestNeighbors(n_neighbors=2, algorithm="kd_tree").fit(np.random.default_rng(1).normal(size=(30, 2)))

    def change(state):
        index = state[1].copy()
        index[position] = value
        return state[:1] + (index,) + state[2:]

    return nn, with_state(nn._tree, change)[1]


def sparsified_offsets_ahead():
    """A linear model whose coefficients, sparsified, hold no values but offsets that run a
    billion ahead of them: predicting follows them."""
    from sklearn.linear_model import LogisticRegression

    rng = np.random.default_rng(0)
    x = rng.normal(size=(60, 4))
    model = LogisticRegression().fit(x, rng.integers(0, 3, 60)).sparsify()
    coef = model.coef_
    fn, args, state = coef.__reduce_ex__(4)[:3]
    empty = dict(state, data=np.zeros(0), indices=np.zeros(0, np.int32), indptr=np.array([0, 10**9, 0, 0], np.int32))
    return model, lambda o: (fn, args, empty) if o is coef else None


def partial_of(func, *args, **keywords):
    return __import__("functools").partial(func, *args, **keywords), lambda o: None


def frame_with_block_beyond_columns():
    frame = pd.DataFrame({"a": [1, 2], "b": [3, 4]})
    block = frame._mgr.blocks[0]

    def swap(o):
        if o is block:
            fn, (values, _, ndim) = o.__reduce__()[:2]
            return fn, (values, np.array([0, 7]), ndim)

    return frame, swap


def structured(change):
    array = np.zeros(2, dtype=[("a", "<f8")])
    return array, with_state(array.dtype, change)[1]


def object_array_one_short():
    array = np.array(["a", None, "c"], dtype=object)
    reconstruct = array.__reduce__()[0]
    return array, lambda o: (reconstruct, (np.ndarray, (0,), b"b"),
                             (1, (3,), np.dtype("O"), False, ["a", None])) if o is array else None


def nested_object_arrays(levels, then=None):
    """NumPy object arrays of one item nested `levels` deep, each written as NumPy writes it
    (making them here would free them recursively), and then the crafted pickle `then`, in a
    tuple with them."""
    one = np.empty(1, dtype=object)
    one[0] = "innermost"
    inner = pickletools.optimize(pickle.dumps("innermost", protocol=3))[2:-1]
    head, tail = pickletools.optimize(pickle.dumps(one, protocol=3))[2:-1].split(inner)
    nested = head * levels + inner + tail * levels
    return b"\x80\x03" + nested + b"." if then is None else b"\x80\x04" + nested + then[2:-1] + b"\x86."


# a memoised tuple of 10,000 items handed to 150 calls
HANDED_OVER = b"\x80\x02ccollections\nOrderedDict\nq\x00(" + b"N" * 10000 + b"tq\x01" + b"h\x00h\x01R0" * 150 + b"N."
NESTED = "it nests values 501 levels deep, more than the 500 that stored pipelines may hold"


def booster(state=None, args=None):
    xgb = pytest.importorskip("xgboost")
    if args is not None:
        return call(xgb.core.Booster, args)
    made = xgb.Booster()
    return made, lambda o: (xgb.core.Booster.__new__, (xgb.core.Booster,), state) if o is made else None


# (crafted object and how it is written, what the refusal names)
CASES = {
    "tree child far beyond": (lambda: forest_with("left_child", 0, 10**9),
                              "sklearn.tree._tree.Tree has an inconsistent 'nodes': node 0 has the children 1000000000"),
    "tree child negative": (lambda: forest_with("right_child", 0, -5), "'nodes': node 0 has the children"),
    "tree child back to the root": (lambda: forest_with("left_child", 1, 0), "'nodes': node 1 has the children 0"),
    "tree feature beyond the input": (lambda: forest_with("feature", 0, 10**6),
                                      "'nodes': node 0 tests the feature 1000000, not one of its 3 features"),
    "neighbours index beyond the rows": (lambda: neighbours_with(3, 10**9),
                                         "KDTree has an inconsistent 'idx_array': position 3 holds 1000000000"),
    "block locations beyond the columns": (frame_with_block_beyond_columns,
                                           "BlockManager has an inconsistent 'mgr_locs': a block holds the item 7"),
    "structured field beyond the item": (
        lambda: structured(lambda s: s[:4] + ({"a": (np.dtype("f8"), 10**6)},) + s[5:]),
        "has an inconsistent 'fields': the field 'a' takes the bytes 1000000 to 1000008"),
    "structured field hiding references": (  # NumPy would read the element's bytes as pointers
        lambda: structured(lambda s: s[:4] + ({"a": (np.dtype("O"), 0)},) + s[5:7] + (16,)),
        "has an inconsistent 'flags'"),
    "object array one item short": (object_array_one_short,
                                    "numpy.ndarray has an inconsistent 'data': it holds 2 items for the shape (3,)"),
    "random generator beyond its words": (
        lambda: with_state(np.random.RandomState(13), lambda s: dict(s, state=dict(s["state"], pos=10**6))),
        "RandomState has an inconsistent 'pos': it is 1000000"),
    "categorical code beyond the categories": (
        lambda: with_state(pd.Categorical(["a", "b", "a"]), lambda s: s[:1] + (np.array([0, 1, 10**9]),) + s[2:]),
        "Categorical has an inconsistent 'codes': position 2 holds 1000000000"),
    "memo index far beyond": (lambda: b"Nr\x00\x00\x00\x10.", "at memo index 268435456 while it holds 0 values"),
    "bytes of a bare size": (lambda: call(bytearray, (3 * 10**9,)),
                             "builtins.bytearray has an inconsistent 'source': it is not bytes, nor text"),
    "bytes made by __new__ from a bare size": (  # NEWOBJ(bytes, (3 * 10**9,))
        lambda: b"\x80\x02cbuiltins\nbytes\n\x8a\x05\x00^\xd0\xb2\x00\x85\x81.",
        "builtins.bytes has an inconsistent 'source': it is not bytes, nor text"),
    "bytes of a bare size through the instance opcode": (  # OBJ(bytearray, 3 * 10**9)
        lambda: b"(cbuiltins\nbytearray\n\x8a\x05\x00^\xd0\xb2\x00o.",
        "builtins.bytearray has an inconsistent 'source': it is not bytes, nor text"),
    "generator maker handed another callable": (  # __generator_ctor(3 * 10**9, bytearray) calls bytearray
        lambda: b"\x80\x02cnumpy.random._pickle\n__generator_ctor\n\x8a\x05\x00^\xd0\xb2\x00cbuiltins\nbytearray\n\x86R.",
        "numpy.random._pickle.__generator_ctor has an inconsistent 'arguments': they are not a bit generator"),
    "range turned into a container": (lambda: call(__import__("collections").deque, (range(10**5),)),
                                      "collections.deque has an inconsistent 'iterable': it is not a list"),
    "size declared beyond the data": (lambda: call(set, ([pd.RangeIndex(10**12)],)),
                                      "RangeIndex has an inconsistent 'stop': it declares 1000000000000"),
    "series broadcast from a scalar": (lambda: call(pd.Series, (1.0, pd.RangeIndex(4 * 10**8))),
                                       "Series' from a stored pipeline: it may be kept as a value but not called"),
    "frame broadcast from nothing": (
        lambda: call(pd.DataFrame, (None, pd.RangeIndex(2 * 10**4), pd.RangeIndex(2 * 10**4), "f8")),
        "DataFrame' from a stored pipeline: it may be kept as a value but not called"),
    "booster from a file": (lambda: booster(args=(None, None, "/etc/hostname")),
                            "'xgboost.core.Booster' from a stored pipeline: it may be kept as a value but not called"),
    "booster from a path in its state": (lambda: booster(state={"handle": "/etc/hostname"}),
                                         "Booster has an inconsistent 'handle': it is not the model's own bytes"),
    "sparsified coefficients of no values whose offsets run ahead": (
        sparsified_offsets_ahead,
        "scipy.sparse._csr.csr_matrix has an inconsistent 'indptr': position 2 holds 0, below the 1000000000"),
    # partial objects hand what they hold to their function whenever a pipeline calls them
    "partial of a library function of stored sizes": (
        lambda: partial_of(np.full, (60000, 60000)),
        "functools.partial has an inconsistent 'args': it holds arguments for 'numpy.full'"),
    "partial of a library function of stored keywords": (
        lambda: partial_of(np.ones_like, shape=(60000, 60000)),
        "functools.partial has an inconsistent 'keywords': it holds arguments for 'numpy.ones_like'"),
    "partial of a metric of stored data": (
        lambda: partial_of(__import__("sklearn.metrics").metrics.pairwise_distances, np.zeros((3, 2)), np.zeros((3, 2)),
                           metric="euclidean"),
        "functools.partial has an inconsistent 'args': it holds arguments for "
        "'sklearn.metrics.pairwise.pairwise_distances'"),
    "partial of a frame of stored sizes": (
        lambda: partial_of(pd.DataFrame, None, pd.RangeIndex(2 * 10**4), pd.RangeIndex(2 * 10**4), "f8"),
        "functools.partial has an inconsistent 'args': it holds arguments for '%s.DataFrame'"
        % pd.DataFrame.__module__),
    "partial of check_array of another dtype than scikit-learn gives it": (
        lambda: partial_of(__import__("sklearn.utils.validation").utils.validation.check_array, dtype="S1000000000"),
        "functools.partial has an inconsistent 'keywords': it holds arguments for "
        "'sklearn.utils.validation.check_array'"),
    "partial of a partial of a library function": (
        lambda: partial_of(__import__("functools").partial(np.full), (60000, 60000)),
        "functools.partial has an inconsistent 'args': it holds arguments for 'numpy.full'"),
    # an attribute of the instance hiding a method: the input's check skipped, its width unchecked
    "estimator's input check replaced by state": (
        lambda: method_replaced(fitted_forest(), "_validate_X_predict", np.asarray),
        "RandomForestClassifier has an inconsistent '_validate_X_predict': its class defines it"),
    "frame's method replaced by state": (
        lambda: method_replaced(pd.DataFrame({"a": [1.0]}), "to_numpy", np.asarray),
        "DataFrame has an inconsistent 'to_numpy': its class defines it"),
    # freed one level per C call: the stack overflows, also when a later part is refused
    "object arrays nested 5,000 deep": (lambda: nested_object_arrays(5000), NESTED),
    "nested object arrays, then a part refused while loading": (
        lambda: nested_object_arrays(5000, crafted(*object_array_one_short())), NESTED),
    "integer written with 5,000 digits": (lambda: b"I" + b"7" * 5000 + b"\n.",
                                          "'builtins.int' has an inconsistent 'value': it is written with 5000 digits"),
    "calls handed more values than the row's length allows": (
        lambda: HANDED_OVER, "'collections.OrderedDict' has an inconsistent 'arguments': it is handed more values than "
                             "a stored pipeline of %d bytes may" % len(HANDED_OVER)),
}


def as_row(made):
    """The crafted pickle alone, and a pipeline whose store holds the crafted object."""
    if isinstance(made, bytes):
        return made, made
    obj, swap = made
    holder = qc.Pipeline(name="holder", project=qc.project.Project("p", _id=1), record_to_db=False)
    holder.store.held = obj
    return crafted(obj, swap), crafted(holder, swap)


def made_rows(cases):
    """The (pickle, row) of each case of a table {name: (make, expected)}: None where make skips
    (its library is not installed)."""
    made = {}
    for name, (make, *_) in cases.items():
        try:
            made[name] = as_row(make())
        except pytest.skip.Exception:
            made[name] = None
    return made


@pytest.fixture(scope="module")
def crafted_rows():
    return made_rows(CASES)


def refusal_outcomes(crafted):
    """How each crafted (pickle, row) of `crafted` loads (None: not made here): through
    restricted_loads, as a stored row and through RestrictedUnpickler over a file."""
    names = [n for n, data in crafted.items() if data is not None]
    direct = run_in_worker([crafted[n][0] for n in names], "loads")
    rows = run_in_worker([crafted[n][1] for n in names], "row")
    files = run_in_worker([crafted[n][0] for n in names], "file")
    return {n: (d, r, f) for n, d, r, f in zip(names, direct, rows, files)}


def assert_refused_cleanly(outcome, expected):
    direct, row, from_file = outcome
    assert direct["outcome"] == "refused", direct
    assert expected in direct["message"], direct["message"]
    assert from_file == direct, "RestrictedUnpickler(file).load() must refuse as restricted_loads does"
    assert row["outcome"] == "skipped", row
    assert "UnpicklingError: " + direct["message"] in row["message"], row["message"]


@pytest.fixture(scope="module")
def outcomes(crafted_rows):
    return refusal_outcomes(crafted_rows)


@pytest.mark.parametrize("case", sorted(CASES))
def test_crafted_state_is_refused_cleanly(case, crafted_rows, outcomes):
    if crafted_rows[case] is None:
        pytest.skip("the library is not installed")
    assert_refused_cleanly(outcomes[case], CASES[case][1])


# --- stored rows of every pipeline kind -------------------------------------------------------------


def _simple_dataset(n=200, seed=7):
    rng = np.random.default_rng(seed)
    group = rng.choice(["a", "b", "c"], n)
    age = rng.integers(2, 8, n) * 10
    y = (rng.random(n) < 0.2 + 0.6 * (group == "a")).astype(np.int64)
    x = np.column_stack([group, age]).astype(object)
    x[:, 1] = age
    cut = [0, int(n * 0.6), int(n * 0.8), n]
    parts = [(x[cut[i]:cut[i + 1]], y[cut[i]:cut[i + 1]]) for i in range(3)]
    return qc.SimpleDataset(x_train=parts[0][0], y_train=parts[0][1], x_valid=parts[1][0], y_valid=parts[1][1],
                            x_test=parts[2][0], y_test=parts[2][1], feature_names=["group", "age"],
                            categorical_features=["group"], continuous_features=["age"], target_categorical=True)


@pytest.fixture(scope="module")
def stored_rows(db):
    """The stored row of a pipeline of each kind, as the recording handlers write it: at
    creation, and again when an identification run starts (then with the fitted model)."""
    from sklearn.ensemble import RandomForestClassifier
    from sklearn.linear_model import LogisticRegression

    rng = np.random.default_rng(0)
    n = 300
    frame = pd.DataFrame({"age": rng.integers(18, 80, n), "hours": rng.normal(40, 5, n).round(1),
                          "relationship": rng.choice(["Husband", "Wife", "Own-child"], n),
                          "sex": rng.choice(["Male", "Female"], n), "income": rng.choice([">50K", "<=50K"], n)})
    bias_params = qc.BiasParams("sex", "Male", "Female", ">50K", "<=50K")
    loader = qc.dataset_loader_from_pandas(frame, label="income", bias_params=bias_params,
                                           transforms=[qc.EncodeLabels], random_seed=1)

    def forest():
        return qc.Model(RandomForestClassifier(n_estimators=3, max_depth=4, random_state=0, n_jobs=1))

    made = {}
    data = made["data"] = qc.DataPipeline(loader, model=forest(), metrics=[qc.accuracy, qc.true_pos_rate])
    data.run()
    for kind, cls in [("identify", qc.IdentifyBiasSources), ("identify auto", qc.IdentifyBiasSourcesAuto),
                      ("feature leak", qc.IdentifyFeatureLeakPipeline),
                      ("feature leak auto", qc.IdentifyFeatureLeakPipelineAuto)]:
        made[kind] = cls(data)
        made[kind].run()
    identify = qc.IdentifyBiasSources(data, identify_model=forest())
    made["repair"] = qc.RepairResamplePipeline(identify)
    made["debias"] = qc.DebiasPipeline(data, identify_pipeline=identify, repair_pipeline=made["repair"],
                                       metrics=[qc.accuracy])
    made["debias"].run()
    made["evaluation"] = qc.EvaluateDebiasPipeline(debias_pipeline=made["debias"])
    made["evaluation"].run()
    made["exploratory"] = qc.BiasEDAPipeline(_simple_dataset(), sensitive_features=["group"])
    made["exploratory"].run()
    made["inference"] = qc.InferProtectedDataPipeline(
        dataset_loader=loader, infer_feature="group", linked_feature="relationship",
        feature_prob_lookup={"Husband": (0.6, 0.001), "Wife": (0.001, 0.3), "Own-child": (0.3, 0.4)})
    made["inference"].run()
    other = qc.DataPipeline(loader, model=qc.Model(LogisticRegression()), metrics=[qc.accuracy])
    other.run()
    made["identify with a linear model"] = qc.IdentifyBiasSources(other)
    made["identify with a linear model"].run()
    if __import__("importlib").util.find_spec("xgboost"):
        boosted = qc.DataPipeline(loader, model=qc.DefaultXGBoostClassifier(), metrics=[qc.accuracy])
        boosted.model.model_architecture.set_params(n_jobs=1, n_estimators=3)
        boosted.run()
        made["identify with xgboost"] = qc.IdentifyBiasSources(boosted)
        made["identify with xgboost"].run()
    rows = {}
    with db.get_session() as session:
        for kind, pipeline in made.items():
            rows[kind] = session.get(db.PipelineRecord, pipeline.id).raw_pipeline
    assert all(rows.values())
    return rows


def test_rows_of_every_kind_load(stored_rows):
    for kind, raw in stored_rows.items():
        pickle.loads(raw)  # see test_pickles_written_by_other_versions_load: later loads compare alike
        back = models.restricted_loads(raw)
        plain = pickle.loads(raw)
        assert type(back) is type(plain), kind
        assert pickle.dumps(back, protocol=4) == pickle.dumps(plain, protocol=4), kind
        model = getattr(getattr(back, "model", None), "model_fitted", None)
        if model is not None and hasattr(model, "n_features_in_"):
            x = np.random.default_rng(1).normal(size=(5, model.n_features_in_))
            np.testing.assert_array_equal(model.predict(x), plain.model.model_fitted.predict(x))


MUTATIONS = 300


def mutated(rng, data):
    """One random change of a byte: set, flipped in one bit, one up or down, or removed."""
    data = bytearray(data)
    at = rng.randrange(len(data))
    how = rng.randrange(4)
    if how == 0:
        data[at] = rng.randrange(256)
    elif how == 1:
        data[at] ^= 1 << rng.randrange(8)
    elif how == 2:
        data[at] = (data[at] + rng.choice([-1, 1])) % 256
    else:
        del data[at]
    return bytes(data), "byte %d %s" % (at, ["set", "flipped", "stepped", "removed"][how])


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the worker caps its memory through /proc")
def test_mutated_rows_never_crash_hang_or_exhaust_the_loader(stored_rows):
    rng = random.Random(23)
    kinds = sorted(stored_rows)
    cases, names = [], []
    for k in range(MUTATIONS):
        kind = kinds[k % len(kinds)]
        data, how = mutated(rng, stored_rows[kind])
        cases.append(data)
        names.append("%s row, %s" % (kind, how))
    outcomes = run_in_worker(cases, "loads", timeout=20.0, memory_mb=1500)
    bad = ["%s: %s" % (names[i], o) for i, o in enumerate(outcomes) if o["outcome"] in ("crash", "hang", "memory")]
    assert not bad, "\n".join(bad)
    # the mutations reach the checks: some rows are refused, some still load
    seen = {o["outcome"] for o in outcomes}
    assert {"refused", "loaded"} <= seen
