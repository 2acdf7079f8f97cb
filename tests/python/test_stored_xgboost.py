"""What XGBoost trusts in a stored classifier's model is checked before XGBoost reads it.

A stored XGBClassifier holds a Booster whose state is its model as a UBJSON document. XGBoost's
loading and prediction follow the document's counts and node indices without bounds checks, and
its dumps copy each node's text again at every level above it. Each crafted model below is a
legitimately fitted one with one inconsistency written into its document, or a tree that its
dumps recurse through too deep or copy far more of than its length allows; each is loaded in a worker process, through restricted_loads, from a file and as a
stored pipeline row through the project look-up, and must be refused with an UnpicklingError that names the
Booster's 'handle' and where the document is wrong. So must a booster left without a model (its
handle None, missing, of another type or empty, or no state at all), alone and inside the
stored row of an identification pipeline. Legitimately fitted models of every kind (trees of
vector leaves, of 2**20 hashed features, or grown 1,499 levels deep among them) load and predict as
plain unpickling gives them (those saved with more threads than the cap
with their counts lowered to it), and random changes of single bytes inside the model's bytes
never crash, hang or exhaust the worker.
"""
import copyreg
import json
import os
import pickle
import pickletools
import random
import re
import sys
import tempfile

import numpy as np
import pandas as pd
import pytest
from scipy import sparse

from quelvo_core.db import models
from row_workers import crafted
from xgboost_documents import (decode, encode, model_of, set_attribute, set_classes, set_features,
                                set_parallel_trees, with_chain)
from test_stored_workers import worker_cap
from test_stored_state import (as_row, assert_refused_cleanly, refusal_outcomes, run_in_worker,  # noqa: F401
                               stored_rows)  # a fixture

xgb = pytest.importorskip("xgboost")

pytestmark = pytest.mark.xdist_group("stored-xgboost")

OLDER = xgb.__version__.startswith("1.")


# --- legitimately fitted models of every kind ------------------------------------------------------


def _data(n=300):
    rng = np.random.default_rng(0)
    x = np.column_stack([rng.normal(size=n), rng.integers(0, 6, n), rng.normal(size=n), rng.integers(0, 3, n)])
    noisy = (x[:, 0] + rng.normal(size=n) * 2 > 0).astype(int)  # whose trees pruning cuts back
    return x.astype(float), (x[:, 0] > 0).astype(int) + (x[:, 1] == 1), noisy


def _categorical_input(x):
    """Category columns of a frame; XGBoost 1.7 cannot read them under NumPy 2 (it still spells
    np.NaN), so there the same columns are given as codes with their feature types."""
    if OLDER:
        return x, {"feature_types": ["q", "c", "q", "c"]}
    frame = pd.DataFrame({"a": x[:, 0], "b": pd.Categorical(np.array(list("uvwxyz"))[x[:, 1].astype(int)]),
                          "c": x[:, 2], "d": pd.Categorical(x[:, 3].astype(int))})
    return frame, {}


EARLY_STOPPED = 200  # the rows that early-stopped models are fitted on; the others stop them


def _vector_leaves(x, y, noisy):
    """Trees whose leaves hold a value for each of three classes (XGBoost 3.x only)."""
    if OLDER:
        return None
    model = xgb.XGBClassifier(n_jobs=1, n_estimators=3, max_depth=3, tree_method="hist",
                              multi_strategy="multi_output_tree")
    return model.fit(x, y), x


def _sliced(x, y, noisy):
    """Stopped early, its booster then cut to its first two rounds of three trees: XGBoost 1.x
    keeps in the cut model the trees up to the best round of the whole (best_ntree_limit)."""
    model = xgb.XGBClassifier(n_jobs=1, n_estimators=60, max_depth=2, num_parallel_tree=3, early_stopping_rounds=3)
    model.fit(x[:EARLY_STOPPED], noisy[:EARLY_STOPPED], eval_set=[(x[EARLY_STOPPED:], noisy[EARLY_STOPPED:])],
              verbose=False)
    model._Booster = model.get_booster()[0:2]
    return model, x


def _binary_format_linear(x, y, noisy):
    """gblinear stopped early, saved in XGBoost 1.x's binary format and loaded back: it counts no
    boosted rounds and keeps its best round."""
    if not OLDER:
        return None
    model = xgb.XGBClassifier(n_jobs=1, n_estimators=20, booster="gblinear", early_stopping_rounds=3)
    target = (y > 0).astype(int)
    model.fit(x[:EARLY_STOPPED], target[:EARLY_STOPPED], eval_set=[(x[EARLY_STOPPED:], target[EARLY_STOPPED:])],
              verbose=False)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "model.bin")
        model.save_model(path)
        loaded = xgb.XGBClassifier()
        loaded.load_model(path)
    return loaded, x


def _hashed(x, y, noisy):
    """Three trees on 2**20 sparse columns, as hashed features give them: a row of a few kB."""
    rng = np.random.default_rng(0)
    rows, columns = np.repeat(np.arange(len(noisy)), 20), rng.integers(0, 2**20, 20 * len(noisy))
    data = sparse.csr_matrix((rng.normal(size=len(rows)), (rows, columns)), shape=(len(noisy), 2**20))
    return xgb.XGBClassifier(n_jobs=1, n_estimators=3, max_depth=3).fit(data, noisy), data


def _exact_deep(x, y, noisy):
    """One tree that the exact method grows on 1,500 distinct values of one feature whose classes
    alternate: a chain of splits 1,499 levels deep."""
    data = np.arange(1500, dtype=float).reshape(-1, 1)
    model = xgb.XGBClassifier(n_jobs=1, n_estimators=1, max_depth=2000, min_child_weight=0, tree_method="exact")
    return model.fit(data, np.arange(1500) % 2), data


# kind: (parameters, number of classes; 0 for the noisy target), or (a function of the data giving
# the fitted model and the rows to use it on, or None where this version of XGBoost fits none,)
KINDS = {
    "binary": (dict(n_estimators=3, max_depth=3), 2),
    "multiclass": (dict(n_estimators=3, max_depth=3), 3),
    "categorical": (dict(n_estimators=3, max_depth=3, tree_method="hist", enable_categorical=True, max_cat_to_onehot=1),
                    3),
    "categorical codes": (dict(n_estimators=2, max_depth=3, enable_categorical=True, tree_method="hist",
                               feature_types=["q", "c", "q", "c"]), 2),
    "dart": (dict(n_estimators=3, max_depth=3, booster="dart", rate_drop=0.3), 3),
    "gblinear": (dict(n_estimators=3, booster="gblinear"), 3),
    "parallel trees": (dict(n_estimators=2, max_depth=3, num_parallel_tree=3), 3),
    "pruned": (dict(n_estimators=2, max_depth=5, tree_method="exact", gamma=3.0), 0),
    "dart binary": (dict(n_estimators=3, max_depth=3, booster="dart", rate_drop=0.3), 2),
    # fitted on 200 rows, stopped early on the other 100 (EARLY_STOPPED)
    "early stopped": (dict(n_estimators=60, max_depth=4, early_stopping_rounds=3), 0),
    "unbounded lossguide": (dict(n_estimators=2, tree_method="hist", grow_policy="lossguide", max_depth=0,
                                 max_leaves=0, min_child_weight=0), 0),
    "deep depthwise": (dict(n_estimators=2, tree_method="hist", max_depth=200, min_child_weight=0), 0),
    "no rounds": (dict(n_estimators=0), 3),
    "vector leaves": (_vector_leaves,),
    "sliced after early stopping": (_sliced,),
    "gblinear from the binary format": (_binary_format_linear,),
    "hashed features": (_hashed,),
    "exact and deep": (_exact_deep,),
}


@pytest.fixture(scope="module")
def fitted():
    """{kind: (fitted model, rows to use it on)} of the kinds that this version of XGBoost fits."""
    x, y, noisy = _data()
    made = {}
    for kind, (params, *classes) in KINDS.items():
        if callable(params):
            got = params(x, y, noisy)
            if got is not None:
                made[kind] = got
            continue
        classes = classes[0]
        data, extra = _categorical_input(x) if kind == "categorical" else (x, {})
        target = y if classes == 3 else (y > 0).astype(int) if classes == 2 else noisy
        model = xgb.XGBClassifier(n_jobs=1, **params, **extra)
        if "early_stopping_rounds" in params:
            rows = slice(None, EARLY_STOPPED), slice(EARLY_STOPPED, None)
            model.fit(data[rows[0]], target[rows[0]], eval_set=[(data[rows[1]], target[rows[1]])], verbose=False)
        else:
            model.fit(data, target)
        made[kind] = (model, data)
    return made


@pytest.fixture(scope="module")
def stored_legit_rows(fitted):
    rows = [as_row((fitted[kind][0], lambda o: None))[1] for kind in sorted(fitted)]
    return dict(zip(sorted(fitted), run_in_worker(rows, "row")))


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_fitted_models_load_and_predict_as_plain_unpickling(kind, fitted, stored_legit_rows):
    if kind not in fitted:
        pytest.skip("this version of XGBoost fits no such model")
    model, data = fitted[kind]
    raw = pickle.dumps(model, protocol=4)
    assert encode(decode(bytes(model.get_booster().__getstate__()["handle"]))) == \
        bytes(model.get_booster().__getstate__()["handle"])  # the crafting below writes models as XGBoost does
    back, plain = models.restricted_loads(raw), pickle.loads(raw)
    np.testing.assert_array_equal(back.predict_proba(data), plain.predict_proba(data))
    np.testing.assert_array_equal(back.predict(data), plain.predict(data))
    for use in (lambda m: m.apply(data), lambda m: m.feature_importances_, lambda m: m.get_booster().get_dump()):
        assert_same_use(use, back, plain)
    assert stored_legit_rows[kind]["outcome"] == "loaded", stored_legit_rows[kind]


def assert_same_use(use, back, plain):
    """use(back) gives what use(plain) does, or raises the same type of exception."""
    outcomes = []
    for model in (back, plain):
        try:
            outcomes.append(("ok", use(model)))
        except Exception as error:  # gblinear has no leaves to apply, ...
            outcomes.append(("raised", type(error)))
    assert outcomes[0][0] == outcomes[1][0], outcomes
    if outcomes[0][0] == "ok":
        np.testing.assert_equal(outcomes[0][1], outcomes[1][1])
    else:
        assert outcomes[0] == outcomes[1]


def _depth(model):
    return max(len(re.match(r"\t*", line).group()) for tree in model.get_booster().get_dump()
               for line in tree.splitlines())


def test_the_models_fitted_are_of_the_kinds_named(fitted):
    """The early-stopped model stopped before its last round, the unbounded trees grew deeper than
    any bounded fit here, the model of no rounds has no trees, the exact tree is deeper than 1,000
    levels, the hashed model declares 2**20 features, the trees of vector leaves hold a value for
    each class, and the models of XGBoost 1.x keep best rounds beyond their rounds."""
    early = fitted["early stopped"][0]
    assert 0 < early.best_iteration < KINDS["early stopped"][0]["n_estimators"] - 1
    depth = {kind: _depth(fitted[kind][0]) for kind in ("unbounded lossguide", "deep depthwise")}
    assert min(depth.values()) > 5, depth
    assert fitted["no rounds"][0].get_booster().num_boosted_rounds() == 0
    assert _depth(fitted["exact and deep"][0]) == 1499
    assert fitted["hashed features"][0].get_booster().num_features() == 2**20
    if "vector leaves" in fitted:
        assert {t["tree_param"]["size_leaf_vector"] for t in model_of(document(fitted["vector leaves"][0]))["trees"]} \
            == {"3"}
    if OLDER:
        sliced = document(fitted["sliced after early stopping"][0])
        assert int(sliced["Model"]["learner"]["attributes"]["best_ntree_limit"]) > 2 * 3
        linear = fitted["gblinear from the binary format"][0].get_booster()
        assert linear.num_boosted_rounds() == 0 and int(linear.attr("best_iteration")) > 0


def document(model):
    return decode(bytes(model.get_booster().__getstate__()["handle"]))


@pytest.mark.parametrize("jobs", [-1, 4])
def test_models_saved_for_every_processor_or_a_usual_count_load_and_predict(jobs, fitted):
    """A model saved with n_jobs=-1 (every processor of the machine it was fitted on) or a usual
    count, in the classifier and in its booster's configuration, loads anywhere."""
    x, y, _ = _data()
    model = xgb.XGBClassifier(n_estimators=2, max_depth=2, n_jobs=jobs).fit(x, (y > 0).astype(int))
    raw = pickle.dumps(model, protocol=4)
    back, plain = models.restricted_loads(raw), pickle.loads(raw)
    assert back.n_jobs == jobs
    np.testing.assert_array_equal(back.predict_proba(x), plain.predict_proba(x))


# --- crafted models --------------------------------------------------------------------------------


def tree(doc, i=0):
    return model_of(doc)["trees"][i]


def categorical_tree(doc):
    return next(t for t in model_of(doc)["trees"] if t["categories_nodes"])


def deleted_node(doc):
    """(tree, node) of a node that pruning deleted."""
    return next((t, j) for t in model_of(doc)["trees"] for j, s in enumerate(t["split_indices"]) if s == 2**31 - 1)


def first_leaf(tree):
    return tree["left_children"].index(-1)


def circle_of_parents(doc):
    t, j = deleted_node(doc)
    t["parents"][j] = j


class Pickled:
    """A change of what XGBoost 1.x pickles beside a booster's model (its best round, the trees up
    to it): change(state) gives the booster's state."""

    def __init__(self, **values):
        self.values = values

    def __call__(self, state):
        return dict(state, **self.values)


def with_model(model, change):
    """(model, swap) that writes the model with its booster's document changed by change(doc), or
    its pickled state by a Pickled change."""
    booster = model.get_booster()
    state = dict(booster.__getstate__())
    if isinstance(change, Pickled):
        state = change(state)
    else:
        doc = decode(bytes(state["handle"]))
        change(doc)
        state["handle"] = bytearray(encode(doc))
    return model, lambda o: (copyreg.__newobj__, (type(o),), state) if o is booster else None


def with_classifier_state(model, change):
    state = change(dict(model.__dict__))
    return model, lambda o: (copyreg.__newobj__, (type(o),), state) if o is model else None


def set_item(container, key, value):
    container[key] = value


BOOSTER = "xgboost.core.Booster has an inconsistent 'handle': "
TREES = BOOSTER + "Model/learner/gradient_booster/model/trees/"

def objective_of(doc):
    return doc["Model"]["learner"]["objective"]


ATTRIBUTES = BOOSTER + "Model/learner/attributes/"
PICKLED = "xgboost.core.Booster has an inconsistent "

# name: (kind of model, change of its document (or of its pickled state: Pickled), what the
# refusal says: a text, or (XGBoost 2.x and later, 1.x) where they differ; or a crafted
# (object, swap))
CASES = {
    # the best round that predictions stop at, and the trees up to it
    "best round far beyond": ("dart", lambda d: set_attribute(d, "best_iteration", 2**31 - 1),
                              ATTRIBUTES + "best_iteration: it holds '2147483647', not a whole number from 0 to 2"),
    "best round far below": ("multiclass", lambda d: set_attribute(d, "best_iteration", -2**31),
                             ATTRIBUTES + "best_iteration: it holds '-2147483648', not a whole number from 0 to 2"),
    "best round just below": ("dart binary", lambda d: set_attribute(d, "best_iteration", -2),
                              ATTRIBUTES + "best_iteration: it holds '-2', not a whole number from 0 to 2"),
    "best round of a model of no rounds": ("no rounds", lambda d: set_attribute(d, "best_iteration", 0),
                                           ATTRIBUTES + "best_iteration: it holds '0', not a whole number from -1 "
                                                        "to -1"),
    "pickled best round far beyond": ("dart binary", Pickled(best_iteration=2**31 - 1),
                                      PICKLED + "'best_iteration': it is 2147483647, not a round of the 3 rounds"),
    "pickled best round below": ("dart", Pickled(best_iteration=-2),
                                 PICKLED + "'best_iteration': it is -2, not a round of the 3 rounds of the model"),
    "pickled best round a text": ("dart", Pickled(best_iteration="2"),
                                  PICKLED + "'best_iteration': it is not an integer within 64 bits"),
    "pickled trees to the best round beyond": ("dart", Pickled(best_ntree_limit=10**6),
                                               PICKLED + "'best_ntree_limit': it is 1000000, not a count of trees "
                                                         "from 0 to the 3 of the model's rounds"),
    # rounds, trees per round and outputs
    "parallel trees raised across outputs": ("dart", lambda d: set_parallel_trees(d, 3),
                                             "model/tree_info: tree 1 adds to output 1, not 0 as rounds of 3 trees "
                                             "for each of 3 outputs have it"),
    "parallel trees raised within the trees": ("dart binary", lambda d: set_parallel_trees(d, 3),
                                               ("model/iteration_indptr: round 1 starts at tree 1, not 3",
                                                "attributes/best_iteration: it holds '2', not a whole number from 0 "
                                                "to 0")),
    "classes raised above the trees' outputs": ("dart", lambda d: set_classes(d, 4),
                                                "num_parallel_tree: the 9 trees are not whole rounds of 1 trees for "
                                                "each of 4 outputs"),
    "classes declared far beyond": ("no rounds", lambda d: set_classes(d, 6000000),
                                    BOOSTER + "Model/learner/learner_model_param/num_class: it declares 24576000000 "
                                              "elements or bytes"),
    "features declared beyond what a small model may": (
        "binary", lambda d: set_features(d, 2**21 + 2**20),
        BOOSTER + "Model/learner/learner_model_param/num_feature: it declares 134217728 elements or bytes"),
    "features declared far beyond": ("binary", lambda d: set_features(d, 60000000),
                                     BOOSTER + "Model/learner/learner_model_param/num_feature: it declares "
                                               "7411564544 elements or bytes"),
    "objective of other classes": ("multiclass",
                                   lambda d: set_item(objective_of(d)["softmax_multiclass_param"], "num_class",
                                                      "6000000"),
                                   "objective/softmax_multiclass_param/num_class: it holds '6000000' while the model "
                                   "has 3 outputs"),
    "binary objective of several outputs": ("multiclass",
                                            lambda d: set_item(d["Model"]["learner"], "objective",
                                                               {"name": "binary:logistic"}),
                                            "objective/name: the objective 'binary:logistic' makes one output, not "
                                            "the 3 of num_class"),
    "classifier of more classes than its booster's": (
        "multiclass", lambda m: with_classifier_state(m, lambda s: dict(s, n_classes_=10**9)),
        "XGBClassifier has an inconsistent 'n_classes_': it is 1000000000 while its booster predicts 3 classes"),
    "classifier of two classes whose booster predicts three": (
        "multiclass", lambda m: with_classifier_state(m, lambda s: dict(s, n_classes_=2)),
        "XGBClassifier has an inconsistent 'n_classes_': it is 2 while its booster predicts 3 classes"),
    # trees deeper than XGBoost's recursive walks of a tree take, and trees within that depth whose
    # dumps copy their nodes' text again at each level above them far more than their length
    "chain of splits too deep": ("binary", lambda d: with_chain(d, 1551),
                                 TREES + "0/left_children: node 3102 lies at depth 1551, deeper than the 1550 levels "
                                         "a stored tree may have"),
    "chain of splits that overflows the stack": ("multiclass", lambda d: with_chain(d, 20000),
                                                 TREES + "0/left_children: node 3102 lies at depth 1551"),
    "chain ending in a complete tree whose dumps take minutes": (
        "binary", lambda d: with_chain(d, 985, 15), TREES + "0: XGBoost's dumps of the trees up to this one would "
                                                            "copy more than the "),
    "chain ending in a complete tree whose dumps copy just too much": (
        "multiclass", lambda d: with_chain(d, 965, 10), TREES + "0: XGBoost's dumps of the trees up to this one "
                                                                "would copy more than the "),
    # trees of vector leaves (XGBoost 3.x)
    "vector leaf beyond its values": ("vector leaves",
                                      lambda d: set_item(tree(d)["right_children"], first_leaf(tree(d)), 10**6),
                                      "keeps its values in row 1000000, not one of the"),
    "vector leaves of fewer values": ("vector leaves", lambda d: tree(d, 1)["leaf_weights"].pop(),
                                      TREES + "1/leaf_weights: it has"),
    "vector leaves read as one output per tree": (
        "vector leaves", lambda d: set_item(d["Config"]["learner"]["learner_train_param"], "multi_strategy",
                                            "one_output_per_tree"),
        BOOSTER + "Model/learner/gradient_booster/model/tree_info: tree 1 adds to output 0, not 1 as rounds of 1 "
                  "trees for each of 3 outputs have it"),
    # the nodes of trees
    "parent beyond the nodes": ("binary", lambda d: set_item(tree(d)["parents"], 3, 10**9),
                                TREES + "0/parents: node 3 has the parent 1000000000, not node"),
    "child beyond the nodes": ("binary", lambda d: set_item(tree(d)["left_children"], 0, 10**6),
                               TREES + "0/left_children: node 0 has the children 1000000 and"),
    "child back to the root": ("multiclass", lambda d: set_item(tree(d, 1)["left_children"], 0, 0),
                               TREES + "1/left_children: node 0 has the children 0 and"),
    "right child not after the left": ("binary", lambda d: (set_item(tree(d)["left_children"], 0, 2),
                                                           set_item(tree(d)["right_children"], 0, 1)),
                                       TREES + "0/right_children: node 0 has the children 2 and 1, not a node and "
                                               "the one after it"),
    "node reached twice": ("binary", lambda d: set_item(tree(d)["left_children"], 0, tree(d)["right_children"][0]),
                           "is reached twice"),
    "split beyond the features": ("binary", lambda d: set_item(tree(d)["split_indices"], 0, 4),
                                  TREES + "0/split_indices: node 0 tests the feature 4, not one of the 4"),
    "node arrays shorter than the nodes": ("binary", lambda d: tree(d)["parents"].pop(), TREES + "0/parents: it has"),
    "tree out of its place": ("multiclass", lambda d: set_item(tree(d, 1), "id", 0), TREES + "1/id: tree 1 has the id 0"),
    "deleted nodes' parents in a circle": ("pruned", circle_of_parents, "lead round in a circle"),
    "tree adding to no output": ("multiclass", lambda d: set_item(model_of(d)["tree_info"], 0, 3),
                                 BOOSTER + "Model/learner/gradient_booster/model/tree_info: position 0 holds 3, "
                                           "outside 0 to 2"),
    "tree count beyond the trees": ("binary", lambda d: set_item(model_of(d)["gbtree_model_param"], "num_trees", "30"),
                                    BOOSTER + "Model/learner/gradient_booster/model/trees: it holds 3 trees, not num_trees 30"),
    "no parallel trees": ("parallel trees",
                          lambda d: set_item(model_of(d)["gbtree_model_param"], "num_parallel_tree", "0"),
                          "gbtree_model_param/num_parallel_tree: it holds '0', not a whole number from 1"),
    "rounds going back": ("binary", lambda d: set_item(model_of(d)["iteration_indptr"], 1, 100),
                          "iteration_indptr: round 2 starts before the round before it"),
    "category negative": ("categorical", lambda d: set_item(categorical_tree(d)["categories"], 0, -1),
                          ": position 0 holds -1, outside 0 to 2147483646"),
    "categorical split unlisted": ("categorical codes",
                                   lambda d: set_item(categorical_tree(d)["categories_nodes"], 0, -1),
                                   "/categories_nodes: it does not list node"),
    "category run beyond": ("categorical", lambda d: set_item(categorical_tree(d)["categories_sizes"], 0, 1000),
                            "/categories_segments: the categories of node"),
    "category bit table beyond": ("categorical codes",
                                  lambda d: set_item(categorical_tree(d)["categories"], 0, 2**31 - 2),
                                  "/categories: it declares 268435456 elements or bytes"),
    "base score of other outputs": ("multiclass",
                                    lambda d: set_item(d["Model"]["learner"]["learner_model_param"], "base_score",
                                                       "[5E-1,5E-1]"),
                                    "learner_model_param/base_score: it holds 2 numbers for 3 outputs"),
    "several targets": ("binary", lambda d: set_item(d["Model"]["learner"]["learner_model_param"], "num_target", "2"),
                        "learner_model_param/num_target: a classifier's model has one target, not 2"),
    "dart weights of fewer trees": ("dart", lambda d: d["Model"]["learner"]["gradient_booster"]["weight_drop"].pop(),
                                    "gradient_booster/weight_drop: it holds 8 weights for 9 trees"),
    "linear weights of fewer features": ("gblinear", lambda d: model_of(d)["weights"].pop(),
                                         "model/weights: it holds 14 weights, not (4 features + 1) x 3 outputs"),
    "booster other than its model": ("binary",
                                     lambda d: set_item(d["Model"]["learner"]["gradient_booster"], "name", "gblinear"),
                                     "gradient_booster/model/weights: it is missing"),
    "threads beyond 32 bits": ("binary",
                               lambda d: set_item(d["Config"]["learner"]["generic_param"], "nthread", "2147483648"),
                               BOOSTER + "Config/learner/generic_param/nthread: it holds '2147483648', not a whole "
                                         "number"),
    "re-coded category beyond": ("categorical", lambda d: set_item(model_of(d)["cats"]["sorted_idx"], 0, 100),
                                 "cats/sorted_idx: feature 1: position 0 holds 100"),
}


def applies(name, model):
    """Whether the version installed writes what a case changes (rounds, re-coding and vector
    leaves: 3.x; a pickled best round: 1.x)."""
    if model is None:
        return False
    state = model.get_booster().__getstate__()
    doc = decode(bytes(state["handle"]))
    pickled = CASES[name][1]
    return not ((name == "rounds going back" and "iteration_indptr" not in model_of(doc)) or
                (name == "re-coded category beyond" and "cats" not in model_of(doc)) or
                (isinstance(pickled, Pickled) and not set(pickled.values) <= set(state)))


def expected(case):
    said = CASES[case][2]
    return said if isinstance(said, str) else said[1] if OLDER else said[0]


@pytest.fixture(scope="module")
def crafted_models(fitted):
    made = {}
    for name, (kind, change, _) in CASES.items():
        model = fitted[kind][0] if kind in fitted else None
        if not applies(name, model):
            made[name] = None
        elif name.startswith("classifier"):
            made[name] = as_row(change(model))
        else:
            made[name] = as_row(with_model(model, change))
    return made


@pytest.fixture(scope="module")
def crafted_outcomes(crafted_models):
    return refusal_outcomes(crafted_models)


@pytest.mark.parametrize("case", sorted(CASES))
def test_crafted_model_is_refused_cleanly(case, crafted_models, crafted_outcomes):
    if crafted_models[case] is None:
        pytest.skip("this version of XGBoost does not write what the case changes")
    assert_refused_cleanly(crafted_outcomes[case], expected(case))


# --- boosters without a model -----------------------------------------------------------------------


def boosters_written(change, written):
    """swap() that writes every booster with its own state changed by change(state), or with no
    state at all where change is None; each booster written is appended to `written`."""
    def swap(o):
        if type(o) is not xgb.Booster:
            return None
        written.append(o)
        if change is None:
            return copyreg.__newobj__, (xgb.Booster,)
        return copyreg.__newobj__, (xgb.Booster,), change(dict(o.__getstate__()))
    return swap


# name: (the change of a booster's state, or None for no state; what the refusal says). XGBoost's
# methods hand a booster's handle to native code, which reads through a null one (a crash at
# predict on XGBoost 3.x).
BOOSTER_STATES = {
    "handle None": (lambda s: dict(s, handle=None), BOOSTER + "it is None: the booster would hold no model"),
    "handle missing": (lambda s: {k: v for k, v in s.items() if k != "handle"}, BOOSTER + "it is missing"),
    "handle an int": (lambda s: dict(s, handle=7), BOOSTER + "it is not the model's own bytes"),
    "handle a text": (lambda s: dict(s, handle="model.json"), BOOSTER + "it is not the model's own bytes"),
    "handle read-only bytes": (lambda s: dict(s, handle=bytes(s["handle"])), BOOSTER + "it is not the model's own bytes"),
    "handle empty": (lambda s: dict(s, handle=bytearray()), BOOSTER + "the document ends early at byte 0"),
    "no state": (None, "it leaves an object made by 'xgboost.core.Booster' without the state its library always "
                       "gives it"),
}


@pytest.fixture(scope="module")
def boosters_without_model(fitted, stored_rows):
    """How each booster state loads: in a classifier alone, and in the stored row of an
    identification pipeline, which holds its data pipeline's fitted XGBoost model."""
    identify = pickle.loads(stored_rows["identify with xgboost"])
    made = {}
    for name, (change, _) in BOOSTER_STATES.items():
        alone, in_row = [], []
        made[name] = (crafted(fitted["binary"][0], boosters_written(change, alone)),
                      crafted(identify, boosters_written(change, in_row)))
        assert len(alone) == 1 and in_row, "the rows hold no booster to change"
    return refusal_outcomes(made)


@pytest.mark.parametrize("case", sorted(BOOSTER_STATES))
def test_a_booster_without_its_model_is_refused(case, boosters_without_model):
    assert_refused_cleanly(boosters_without_model[case], BOOSTER_STATES[case][1])


# --- thread counts of a machine of many processors ---------------------------------------------------

# name: (kind of model, the change as CASES gives it, the count it sets). Each asks for 100000
# threads, as a model saved on a machine of that many processors would: it loads with the count
# lowered to the cap, and predicts as it was fitted.
THREADS = {
    "threads beyond the cap": (
        "binary", lambda d: set_item(d["Config"]["learner"]["generic_param"], "nthread", "100000"), "booster"),
    "classifier threads beyond the cap": (
        "binary", lambda m: with_classifier_state(m, lambda s: dict(s, n_jobs=100000)), "n_jobs"),
    "classifier threads of its booster's parameters beyond the cap": (
        "binary", lambda m: with_classifier_state(m, lambda s: dict(s, kwargs={"nthread": 100000})), "kwargs"),
}


def thread_counts(model):
    """The thread counts of a classifier: its booster's, its own, and that of its parameters."""
    config = json.loads(model.get_booster().save_config())["learner"]["generic_param"]
    return {"booster": int(config["nthread"]), "n_jobs": model.n_jobs,
            "kwargs": (getattr(model, "kwargs", None) or {}).get("nthread")}


@pytest.fixture(scope="module")
def many_threads(fitted):
    made = {}
    for name, (kind, change, _) in THREADS.items():
        model = fitted[kind][0]
        made[name] = as_row(change(model) if name.startswith("classifier") else with_model(model, change))
    return made


@pytest.fixture(scope="module")
def many_threads_stored(many_threads):
    return dict(zip(sorted(THREADS), run_in_worker([many_threads[name][1] for name in sorted(THREADS)], "row")))


@pytest.mark.parametrize("case", sorted(THREADS))
def test_thread_counts_beyond_the_cap_load_lowered_to_it(case, fitted, many_threads, many_threads_stored):
    kind, _, count = THREADS[case]
    model, data = fitted[kind]
    back = models.restricted_loads(many_threads[case][0])
    expected = thread_counts(model)
    expected[count] = worker_cap()
    assert thread_counts(back) == expected
    np.testing.assert_array_equal(back.predict_proba(data), pickle.loads(pickle.dumps(model)).predict_proba(data))
    assert many_threads_stored[case]["outcome"] == "loaded", many_threads_stored[case]


# --- features declared ----------------------------------------------------------------------------


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the worker caps its memory through /proc")
def test_as_many_features_as_any_model_may_declare_are_used_within_the_memory_cap(fitted):
    """A small model may declare 2**21 features whatever its length: loaded in a worker whose
    memory is capped at 2 GB beyond its imports, its importances, leaves and dumps name or hold
    every one of them, and its predictions refuse rows of fewer features."""
    model, data = fitted["binary"]
    row = as_row(with_model(model, lambda d: set_features(d, 2**21)))[0]
    [outcome] = run_in_worker([{"row": row, "x": data, "y": (data[:, 0] > 0).astype(int)}], "use", memory_mb=2048)
    assert outcome["outcome"] == "used", outcome
    uses = outcome["uses"]
    assert {uses[name] for name in ("apply", "feature_importances_", "get_dump", "trees_to_dataframe")} == {"ok"}, uses
    assert uses["predict_proba"] == "ValueError", uses


# --- changed bytes ---------------------------------------------------------------------------------

MUTATIONS = 300


def model_bytes(raw):
    """Where the model's bytes lie in a pickle."""
    for op, arg, pos in pickletools.genops(raw):
        if op.name in ("BINBYTES", "BINBYTES8", "BYTEARRAY8") and bytes(arg[:2]) == b"{L":
            start = pos + 1 + (4 if op.name == "BINBYTES" else 8)
            return start, start + len(arg)
    raise AssertionError("no model in the pickle")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the worker caps its memory through /proc")
def test_changed_model_bytes_never_crash_hang_or_exhaust_the_loader(stored_rows, fitted):  # noqa: F811
    sources = {"stored row": stored_rows["identify with xgboost"]}
    sources.update({kind: pickle.dumps(fitted[kind][0], protocol=4)
                    for kind in ("categorical", "dart", "gblinear", "pruned", "vector leaves") if kind in fitted})
    kinds = sorted(sources)
    rng = random.Random(11)
    cases, names = [], []
    for k in range(MUTATIONS):
        kind = kinds[k % len(kinds)]
        start, end = model_bytes(sources[kind])
        data, at, how = bytearray(sources[kind]), rng.randrange(start, end), rng.randrange(3)
        data[at] = [rng.randrange(256), data[at] ^ (1 << rng.randrange(8)), (data[at] + rng.choice([-1, 1])) % 256][how]
        cases.append(bytes(data))
        names.append("%s, model byte %d %s" % (kind, at - start, ["set", "flipped", "stepped"][how]))
    outcomes = run_in_worker(cases, "loads", timeout=20.0, memory_mb=1500)
    bad = ["%s: %s" % (names[i], o) for i, o in enumerate(outcomes) if o["outcome"] in ("crash", "hang", "memory", "error")]
    assert not bad, "\n".join(bad)
    # the changes reach the checks: some models are refused, some still load
    assert {"refused", "loaded"} <= {o["outcome"] for o in outcomes}
