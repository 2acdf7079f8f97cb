"""Stored trees, tree ensembles, gradient boosting and neighbour estimators hand their compiled
code only what it can take.

scikit-learn's trees, boosting predictors and neighbour searches are compiled without bounds
checks: each crafted row below holds a fitted estimator of the list with one count or index
changed so that those would read or write outside their arrays, or allocate from a number.
Each is loaded in a worker process, through restricted_loads and as a stored pipeline row
through the project look-up, so that a crash fails the test: both must refuse it with an
UnpicklingError that names the type and the field. Every listed estimator, fitted on small
data, loads as plain unpickling loads it and predicts alike.
"""
import copy
import pickle

import numpy as np
import pandas as pd
import pytest
from scipy import sparse
from scipy.spatial import distance
from sklearn.dummy import DummyClassifier
from sklearn.ensemble import (AdaBoostClassifier, BaggingClassifier, ExtraTreesClassifier,
                              GradientBoostingClassifier, HistGradientBoostingClassifier, RandomForestClassifier)
from sklearn.neighbors import BallTree, KDTree, KNeighborsClassifier, NearestNeighbors
from sklearn.preprocessing import FunctionTransformer
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor, ExtraTreeClassifier, ExtraTreeRegressor
from test_stored_state import assert_refused_cleanly, made_rows, refusal_outcomes, with_state

import quelvo_core as qc
from quelvo_core.db import models

pytestmark = pytest.mark.xdist_group("stored-sklearn-trees")

RNG = np.random.default_rng(5)
X = RNG.normal(size=(60, 4))
BINARY = (X[:, 0] + X[:, 1] > 0).astype(int)
THREE = np.digitize(X[:, 2], [-0.4, 0.4])
WITH_CATEGORIES = np.column_stack([X[:, :3], RNG.integers(0, 5, 60)])


def fit(estimator, x=X, y=BINARY):
    return estimator.fit(x, y)


def changed(estimator, **fields):
    """A copy of a fitted estimator with some of its attributes set (None deletes one)."""
    made = copy.deepcopy(estimator)
    for name, value in fields.items():
        if value is None:
            delattr(made, name)
        else:
            setattr(made, name, value)
    return made


def plain(obj):
    """(object, swap) that pickles `obj` as it is."""
    return obj, lambda o: None


# --- trees and forests --------------------------------------------------------------------------


def trees_sharing_nodes():
    """Two trees of one forest whose second takes the first's nodes with a max_depth below
    their depth: decision paths are sized by max_depth, so the second would write past its
    buffer."""
    forest = fit(RandomForestClassifier(n_estimators=2, max_depth=4, random_state=0))
    first, second = (e.tree_ for e in forest.estimators_)
    cls, args, state = first.__reduce__()

    def swap(o):
        if o is first:
            return cls, args, state
        if o is second:
            return cls, args, dict(state, max_depth=1)

    return forest, swap


def forest_holding(estimator):
    forest = fit(RandomForestClassifier(n_estimators=2, max_depth=3, random_state=0))
    return changed(forest, estimators_=[estimator, forest.estimators_[1]])


def tree_nodes_named_in_another_order():
    """A forest whose first tree's nodes give the names of two fields of one type to each other's
    places, each holding what the other does: the fields read by name are sound, but the tree
    casts nodes of another layout to its own field by field in order, and would follow the counts
    of samples as children."""
    forest = fit(RandomForestClassifier(n_estimators=2, max_depth=3, random_state=0))

    def reorder(state):
        nodes, layout = state["nodes"], state["nodes"].dtype
        names = list(layout.names)
        first, second = names.index("left_child"), names.index("n_node_samples")
        names[first], names[second] = names[second], names[first]
        held = nodes.copy()
        held["left_child"], held["n_node_samples"] = nodes["n_node_samples"], nodes["left_child"]
        renamed = np.dtype({"names": names, "formats": [layout.fields[n][0] for n in layout.names],
                            "offsets": [layout.fields[n][1] for n in layout.names], "itemsize": layout.itemsize})
        return dict(state, nodes=held.view(renamed))

    return forest, with_state(forest.estimators_[0].tree_, reorder)[1]


# rows the crafted forests and bagging draw for each estimator: far beyond the 60 fitted
DRAWN = 4 * 10**8


# --- gradient boosting ----------------------------------------------------------------------------


def boosting(y=BINARY, **params):
    return fit(GradientBoostingClassifier(n_estimators=3, max_depth=2, random_state=0, **params), y=y)


def stages_wider_than_predictions(**fields):
    """Binary boosting whose stages hold two trees each: its prediction writes a second column
    of a one-column array."""
    gb = boosting()
    return changed(gb, estimators_=np.hstack([gb.estimators_, gb.estimators_]), **fields)


def stage_reading_beyond():
    """A later stage's tree tests a feature that the inputs (checked by the first tree) lack."""
    gb = boosting()
    more = RNG.normal(size=(60, 4))
    wide = fit(DecisionTreeRegressor(max_depth=2, random_state=0), np.hstack([X, more]), more[:, 2])
    stages = gb.estimators_.copy()
    stages[1, 0] = wide
    return changed(gb, estimators_=stages)


def multiclass_init_of_two_classes():
    gb = boosting(y=THREE)
    two = fit(DummyClassifier(), y=BINARY)
    return changed(gb, init_=two)


def starting_classifiers():
    """Each kind of classifier that can start gradient boosting of several classes, unfitted."""
    from sklearn.calibration import CalibratedClassifierCV
    from sklearn.linear_model import LogisticRegression
    from sklearn.naive_bayes import GaussianNB
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler
    from sklearn.svm import SVC

    return {"logistic regression": LogisticRegression(), "a forest": RandomForestClassifier(n_estimators=2, random_state=0),
            "a pipeline": make_pipeline(StandardScaler(), LogisticRegression()),
            "SVC": SVC(probability=True, random_state=0), "naive Bayes": GaussianNB(),
            "neighbours": KNeighborsClassifier(3), "histogram boosting": HistGradientBoostingClassifier(max_iter=2),
            "a calibrated classifier": CalibratedClassifierCV(LogisticRegression(), cv=2),
            "a tree": DecisionTreeClassifier(max_depth=2), "AdaBoost": AdaBoostClassifier(n_estimators=2, random_state=0),
            "bagging": BaggingClassifier(n_estimators=2, random_state=0),
            "gradient boosting": GradientBoostingClassifier(n_estimators=2, random_state=0)}


def forests_drawing_beyond_the_rows():
    """Forests that draw more rows than they are fitted on, where scikit-learn takes such a
    max_samples (1.9 does, 1.4 does not)."""
    try:
        RandomForestClassifier(n_estimators=1, max_samples=2.0).fit(X, BINARY)
    except ValueError:
        return {}
    return {"random forest drawing more rows than fitted": (
                RandomForestClassifier(n_estimators=3, max_samples=200, random_state=0), X, BINARY),
            "extra trees drawing a multiple of the rows": (
                ExtraTreesClassifier(n_estimators=3, bootstrap=True, max_samples=2.5, random_state=0), X, THREE)}


# --- histogram gradient boosting ---------------------------------------------------------------------


def histogram(categorical=False, **params):
    if categorical:
        return fit(HistGradientBoostingClassifier(max_iter=3, categorical_features=[3], random_state=0, **params),
                   x=WITH_CATEGORIES)
    return fit(HistGradientBoostingClassifier(max_iter=3, random_state=0, **params))


def with_predictor(estimator, change):
    """A copy of `estimator` whose first predictor is changed by change(predictor)."""
    made = copy.deepcopy(estimator)
    change(made._predictors[0][0])
    return made


def split(field, value, node=0, **bitsets):
    def change(predictor):
        nodes = predictor.nodes.copy()
        nodes[field][node] = value
        predictor.nodes = nodes
        for name, rows in bitsets.items():
            setattr(predictor, name, np.zeros((rows, 8), dtype=np.uint32))

    return change


def categorical_split(bitset):
    def change(predictor):
        split("is_categorical", 1)(predictor)
        split("bitset_idx", bitset)(predictor)

    return change


def preprocessor_with(step, transformer=None, columns=None):
    hgb = histogram(categorical=True)
    made = copy.deepcopy(hgb)
    steps = made._preprocessor.transformers_
    name, old, old_columns = steps[step]
    steps[step] = (name, old if transformer is None else transformer, old_columns if columns is None else columns)
    return made


def preprocessor_selecting(columns):
    """The preprocessor of boosting with categories, selecting columns of a frame by name as
    `columns` says."""
    pre = copy.deepcopy(histogram(categorical=True)._preprocessor)
    pre._transformer_to_input_indices = dict(pre._transformer_to_input_indices, **columns)
    return pre


def bin_mapper_one_threshold_short():
    hgb = histogram()
    mapper = copy.deepcopy(hgb._bin_mapper)
    mapper.bin_thresholds_ = mapper.bin_thresholds_[:-1]
    return mapper


def bagging_with_features(change):
    bagging = fit(BaggingClassifier(n_estimators=2, max_features=2, random_state=0))
    return changed(bagging, estimators_features_=change(bagging.estimators_features_))


# --- neighbours ------------------------------------------------------------------------------------------


def neighbours(algorithm="brute", **params):
    return fit(KNeighborsClassifier(n_neighbors=3, algorithm=algorithm, **params), y=THREE)


def ball_tree_with(position, field, value):
    knn = neighbours("ball_tree")

    def change(state):
        nodes = state[2].copy()
        nodes[field][position] = value
        return state[:2] + (nodes,) + state[3:]

    return knn, with_state(knn._tree, change)[1]


def searched_in_more_points(estimator, tree):
    """A neighbour estimator fitted on X whose search tree was built on 4000 other points: its
    searches would give positions beyond the points fitted."""
    made = fit(estimator, y=THREE) if isinstance(estimator, KNeighborsClassifier) else estimator.fit(X)
    return plain(changed(made, _tree=tree(np.random.default_rng(5).normal(size=(4000, 4)))))


def ball_tree_overlapping():
    """Neighbours in a ball tree of three levels whose second leaf's range starts where the first's
    does: the two share points, and none covers the rest."""
    knn = neighbours("ball_tree", leaf_size=10)
    assert knn._tree.get_arrays()[2].shape[0] >= 3

    def change(state):
        nodes = state[2].copy()
        nodes["idx_start"][2] = nodes["idx_start"][1]
        return state[:2] + (nodes,) + state[3:]

    return knn, with_state(knn._tree, change)[1]


def metric_with(metric, change, algorithm="ball_tree", **params):
    """Neighbours in a ball (or KD) tree whose distance metric's state is changed by `change`."""
    knn = neighbours(algorithm, metric=metric, **params)
    return knn, with_state(knn._tree.__getstate__()[11], change)[1]


def with_field_more(array, more="u1"):
    """A copy of `array` whose elements hold a field more after theirs (its value as the first
    field where it has none)."""
    fields = array.dtype.descr if array.dtype.names else [("value", array.dtype.str)]
    made = np.zeros(array.shape, fields + [("more", more)])
    for name in array.dtype.names or ("value",):
        made[name] = array[name] if array.dtype.names else array
    return made


def tree_array_with_field_more(algorithm, position, more="u1"):
    """Neighbours in a tree whose array at `position` of its state has a field more: the check of
    the buffer's format that the tree's typed memoryview makes reads past the struct it expects."""
    knn = neighbours(algorithm)

    def change(state):
        return state[:position] + (with_field_more(state[position], more),) + state[position + 1:]

    return knn, with_state(knn._tree, change)[1]


def metric_item(position, value):
    """A change of a distance metric's state that puts `value` at `position`."""
    return lambda state: state[:position] + (value,) + state[position + 1:]


def with_nan(values, position=1):
    made = np.array(values, dtype=float)
    made.flat[position] = np.nan
    return made


def nearest(**params):
    return fit(NearestNeighbors(n_neighbors=3, **params))


def points_with_nan(estimator, sparse_points=False):
    """A fitted neighbour estimator whose points hold NaN in a column: every distance a search
    by brute force measures to them is NaN."""
    points = estimator._fit_X.copy()
    points[:, 1] = np.nan
    return changed(estimator, _fit_X=sparse.csr_matrix(points) if sparse_points else points)


# (crafted object and how it is written, what the refusal names). Counts of threads and processes
# beyond the cap load, lowered to it: test_stored_workers.py.
CASES = {
    # trees
    "tree whose max_depth is below the depth of nodes another tree shares": (
        trees_sharing_nodes, "Tree has an inconsistent 'nodes': its max_depth is 1 while its deepest node is at depth"),
    "tree estimator without n_features_in_": (
        lambda: plain(changed(fit(DecisionTreeClassifier(max_depth=3)), n_features_in_=None)),
        "DecisionTreeClassifier has an inconsistent 'n_features_in_': it is missing"),
    "tree reading features beyond its estimator's": (
        lambda: plain(changed(fit(ExtraTreeRegressor(max_depth=3), y=X[:, 0]), n_features_in_=1)),
        "ExtraTreeRegressor has an inconsistent 'tree_': it reads 4 features of inputs of 1"),
    "tree estimator counting outputs its tree does not have": (
        lambda: plain(changed(fit(DecisionTreeRegressor(max_depth=2), y=X[:, 0]), n_outputs_=10**9)),
        "DecisionTreeRegressor has an inconsistent 'n_outputs_': it is not the 1 outputs of its tree"),
    "forest counting outputs it does not have": (
        lambda: plain(changed(fit(RandomForestClassifier(n_estimators=2, max_depth=2)), n_outputs_=10**9)),
        "RandomForestClassifier has an inconsistent 'n_outputs_': it does not count the outputs of classes_"),
    "forest counting classes it does not have": (
        lambda: plain(changed(fit(RandomForestClassifier(n_estimators=2, max_depth=2)), n_classes_=10**9)),
        "RandomForestClassifier has an inconsistent 'n_classes_': it does not count the classes in classes_"),
    "forest holding something other than trees": (
        lambda: plain(forest_holding(neighbours())),
        "RandomForestClassifier has an inconsistent 'estimators_': estimator 0 is not a tree"),
    "tree nodes whose fields are named in another order": (
        tree_nodes_named_in_another_order,
        "Tree has an inconsistent 'nodes': its elements are not laid out as the library's NODE_DTYPE"),
    "forest drawing far more rows than it was fitted on": (  # estimators_samples_ draws them for each tree
        lambda: plain(changed(fit(RandomForestClassifier(n_estimators=2, max_depth=2, random_state=0)),
                              _n_samples_bootstrap=DRAWN)),
        "RandomForestClassifier has an inconsistent '_n_samples_bootstrap': it is not the 60 rows fitted"),
    "forest asked to draw far more rows than its row may declare": (
        lambda: plain(changed(fit(ExtraTreesClassifier(n_estimators=2, max_depth=2, bootstrap=True, random_state=0)),
                              max_samples=DRAWN, _n_samples_bootstrap=DRAWN)),
        "ExtraTreesClassifier has an inconsistent '_n_samples_bootstrap': it declares 1200000000 elements or bytes"),
    # gradient boosting
    "boosting stages wider than its predictions": (
        lambda: plain(stages_wider_than_predictions()),
        "GradientBoostingClassifier has an inconsistent 'n_trees_per_iteration_': it is not the 2 trees of each stage"),
    "boosting whose loss predicts one column for stages of two": (
        lambda: plain(stages_wider_than_predictions(n_trees_per_iteration_=2)),
        "GradientBoostingClassifier has an inconsistent '_loss': it predicts other than the 2 columns of each stage"),
    "boosting stage tree reading beyond the input": (
        lambda: plain(stage_reading_beyond()),
        "GradientBoostingClassifier has an inconsistent 'estimators_': estimator 1 is not a regression tree of 4"),
    "boosting of three classes started by a model of two": (
        lambda: plain(multiclass_init_of_two_classes()),
        "GradientBoostingClassifier has an inconsistent 'init_': its probabilities do not have the 3 columns"),
    # histogram gradient boosting
    "predictor split on categories by a bitset far beyond": (
        lambda: plain(with_predictor(histogram(categorical=True), categorical_split(10**9))),
        "TreePredictor has an inconsistent 'nodes': node 0 splits on categories by the bitset 1000000000"),
    "predictor child far beyond": (
        lambda: plain(with_predictor(histogram(), split("left", 10**9))),
        "TreePredictor has an inconsistent 'nodes': node 0 has the children 1000000000"),
    "predictor bitsets of too few words": (
        lambda: plain(with_predictor(histogram(), lambda p: setattr(p, "raw_left_cat_bitsets",
                                                                    np.zeros((1, 2), np.uint32)))),
        "TreePredictor has an inconsistent 'raw_left_cat_bitsets': its rows are not bitsets of 8 words"),
    "predictor feature beyond the estimator's": (
        lambda: plain(with_predictor(histogram(), split("feature_idx", 10**9))),
        "HistGradientBoostingClassifier has an inconsistent '_predictors': node 0 tests the feature 1000000000"),
    "predictor split on categories of a numeric feature": (
        lambda: plain(with_predictor(histogram(), split("is_categorical", 1, raw_left_cat_bitsets=1,
                                                        binned_left_cat_bitsets=1))),
        "HistGradientBoostingClassifier has an inconsistent '_predictors': node 0 splits on the categories of the "
        "feature"),
    "boosting iteration of fewer predictors than it adds up": (
        lambda: plain(changed(histogram(), n_trees_per_iteration_=2, _baseline_prediction=np.zeros((1, 2)))),
        "HistGradientBoostingClassifier has an inconsistent '_predictors': an iteration does not hold 2 predictors"),
    "boosting stored while being fitted": (
        lambda: plain(changed(histogram(), _in_fit=True)),
        "HistGradientBoostingClassifier has an inconsistent '_in_fit'"),
    "preprocessor passing fewer columns than the predictors read": (
        lambda: plain(preprocessor_with(1, columns=np.zeros(4, dtype=bool))),
        "HistGradientBoostingClassifier has an inconsistent '_preprocessor': its steps do not take each feature once"),
    "preprocessor passing the input through another function": (
        lambda: plain(preprocessor_with(1, transformer=FunctionTransformer(np.log1p).fit(X[:, :3]))),
        "HistGradientBoostingClassifier has an inconsistent '_preprocessor': its step 'numerical' does not pass"),
    "boosting without its bin mapper": (
        lambda: plain(changed(histogram(categorical=True), _bin_mapper=None)),
        "HistGradientBoostingClassifier has an inconsistent '_bin_mapper': it is not a fitted bin mapper"),
    "preprocessor selecting fewer columns of a frame by name": (
        lambda: plain(changed(histogram(categorical=True), _preprocessor=preprocessor_selecting({"numerical": [0]}))),
        "HistGradientBoostingClassifier has an inconsistent '_preprocessor': the columns it selects by name"),
    "bin mapper with a feature without thresholds": (
        lambda: plain(bin_mapper_one_threshold_short()),
        "_BinMapper has an inconsistent 'bin_thresholds_': it does not hold thresholds for each of the 4 features"),
    # AdaBoost and bagging
    "AdaBoost counting classes it does not have": (
        lambda: plain(changed(fit(AdaBoostClassifier(n_estimators=2)), n_classes_=10**9)),
        "AdaBoostClassifier has an inconsistent 'n_classes_'"),
    "bagging counting classes it does not have": (
        lambda: plain(changed(fit(BaggingClassifier(n_estimators=2)), n_classes_=10**9)),
        "BaggingClassifier has an inconsistent 'n_classes_'"),
    "AdaBoost weights of extra axes": (  # NumPy would spread the votes over the extra axes
        lambda: plain(changed(fit(AdaBoostClassifier(n_estimators=2)), estimator_weights_=np.ones((1000, 1, 1)))),
        "AdaBoostClassifier has an inconsistent 'estimator_weights_': it is an array (1000, 1, 1) of kind 'f', where "
        "fitting makes an array (any,) of numbers"),
    "bagging estimator given far more features than it has": (
        lambda: plain(bagging_with_features(lambda features: [np.zeros(10**5, dtype=np.int64)] * len(features))),
        "BaggingClassifier has an inconsistent 'estimators_features_': item 0: it is an array (100000,) of kind "
        "'i', where fitting makes an array (2,) of integers"),
    "bagging drawing far more rows than it was fitted on": (
        lambda: plain(changed(fit(BaggingClassifier(n_estimators=2, max_samples=30, random_state=0)),
                              _max_samples=DRAWN)),
        "BaggingClassifier has an inconsistent '_max_samples': it is not the count of rows that max_samples asks for"),
    "bagging without the features of an estimator": (
        lambda: plain(bagging_with_features(lambda features: features[:1])),
        "BaggingClassifier has an inconsistent 'estimators_features_': it is a list of 1 items, where fitting makes a "
        "list of 2"),
    # neighbours
    "neighbours' points narrower than their queries": (
        lambda: plain(changed(neighbours(), _fit_X=np.ascontiguousarray(X[:, :2]))),
        "KNeighborsClassifier has an inconsistent '_fit_X': its shape (60, 2) does not hold points of the 4"),
    "neighbours' count of points beyond their points": (
        lambda: plain(changed(neighbours(), n_samples_fit_=10**6)),
        "KNeighborsClassifier has an inconsistent 'n_samples_fit_'"),
    "neighbour label beyond the classes": (
        lambda: plain(changed(neighbours(), _y=np.r_[10**6, neighbours()._y[1:]])),
        "KNeighborsClassifier has an inconsistent '_y': position 0 holds 1000000, outside 0 to 2"),
    "neighbours counted beyond the points": (
        lambda: plain(changed(neighbours(), n_neighbors=10**9)),
        "KNeighborsClassifier has an inconsistent 'n_neighbors'"),
    "neighbours fitted by an unknown method": (
        lambda: plain(changed(neighbours(), _fit_method="graph")),
        "KNeighborsClassifier has an inconsistent '_fit_method'"),
    "neighbours of outputs neither one nor several": (
        lambda: plain(changed(neighbours(), outputs_2d_=0)),
        "KNeighborsClassifier has an inconsistent 'outputs_2d_'"),
    "neighbours searched with another tree than fitted": (
        lambda: plain(changed(neighbours("ball_tree"), _tree=neighbours("kd_tree")._tree)),
        "KNeighborsClassifier has an inconsistent '_tree': it is not what the fitting method searches"),
    "nearest neighbours without n_features_in_": (
        lambda: plain(changed(fit(NearestNeighbors(n_neighbors=2)), n_features_in_=None)),
        "NearestNeighbors has an inconsistent 'n_features_in_'"),
    "neighbours given a norm of fewer points": (  # the Euclidean search reads one per point
        lambda: plain(changed(neighbours(weights="distance"),
                              effective_metric_params_={"Y_norm_squared": np.zeros(1)})),
        "KNeighborsClassifier has an inconsistent 'effective_metric_params_': it passes the distance 'Y_norm_squared', "
        "which no distance takes from a stored estimator"),
    "neighbours' Mahalanobis matrix of fewer features": (  # SciPy reads it as 4 by 4
        lambda: plain(changed(neighbours(metric="mahalanobis", metric_params={"VI": np.eye(4)}),
                              effective_metric_params_={"VI": np.eye(2)})),
        "KNeighborsClassifier has an inconsistent 'effective_metric_params_': 'VI': it is an array (2, 2) of kind "
        "'f', where fitting makes an array (4, 4) of numbers or None"),
    "neighbours measuring distances by an outer product": (  # a matrix per pair of points
        lambda: plain(changed(neighbours(metric=distance.cityblock), metric=np.outer, effective_metric_=np.outer)),
        "KNeighborsClassifier has an inconsistent 'metric': it is 'numpy.outer', which a stored object may not call"),
    "neighbours searched in a ball tree of more points": (
        lambda: searched_in_more_points(KNeighborsClassifier(3, algorithm="ball_tree"), BallTree),
        "KNeighborsClassifier has an inconsistent '_tree': it holds points of the shape (4000, 4), not the 60 "
        "points of 4 features fitted"),
    "nearest neighbours searched in a KD tree of more points": (
        lambda: searched_in_more_points(NearestNeighbors(n_neighbors=3, algorithm="kd_tree"), KDTree),
        "NearestNeighbors has an inconsistent '_tree': it holds points of the shape (4000, 4), not the 60 points"),
    "ball tree node ranges overlapping": (
        ball_tree_overlapping,
        "BallTree has an inconsistent 'node_data': node 0 covers the positions 0 to 60 while its children cover 0 "
        "to 30 and 0 to 60, not the two parts of it"),
    "ball tree node beyond its points": (
        lambda: ball_tree_with(0, "idx_end", 10**6),
        "BallTree has an inconsistent 'node_data': node 0 covers the positions 0 to 1000000"),
    "ball tree weights of other dimensions": (
        lambda: metric_with("seuclidean", lambda s: (s[0], np.ones(2)) + s[2:], metric_params={"V": np.ones(4)}),
        "BallTree has an inconsistent 'dist_metric': SEuclideanDistance64 has weights for other dimensions"),
    "distance matrix not square": (
        lambda: metric_with("mahalanobis", lambda s: s[:2] + (np.ones((4, 2)),) + s[3:],
                            metric_params={"VI": np.eye(4)}),
        "MahalanobisDistance64 has an inconsistent 'mat': it is not square"),
    # arrays of another layout than the trees' and distances' typed memoryviews read
    "ball tree nodes of a field more": (
        lambda: tree_array_with_field_more("ball_tree", 2),
        "BallTree has an inconsistent 'node_data': its elements are [('idx_start', '<i8'), ('idx_end', '<i8'), "
        "('is_leaf', '<i8'), ('radius', '<f8'), ('more', 'u1')], not the [('idx_start', '<i8')"),
    "KD tree nodes of a field more": (
        lambda: tree_array_with_field_more("kd_tree", 2, more="S3"),
        "KDTree has an inconsistent 'node_data': its elements are [('idx_start', '<i8'), ('idx_end', '<i8'), "
        "('is_leaf', '<i8'), ('radius', '<f8'), ('more', 'S3')], not the"),
    "ball tree points of a field more": (
        lambda: tree_array_with_field_more("ball_tree", 0),
        "BallTree has an inconsistent 'data': its elements are [('value', '<f8'), ('more', 'u1')], not the float64 "
        "that the library reads"),
    "KD tree positions of a field more": (
        lambda: tree_array_with_field_more("kd_tree", 1),
        "KDTree has an inconsistent 'idx_array': its elements are [('value', '<i8'), ('more', 'u1')], not the int64"),
    "distance weights of a field more": (
        lambda: metric_with("minkowski", metric_item(1, with_field_more(np.ones(4))), p=3,
                            metric_params={"w": np.ones(4)}),
        "MinkowskiDistance64 has an inconsistent 'vec': its elements are [('value', '<f8'), ('more', 'u1')]"),
    "distance matrix of a field more": (
        lambda: metric_with("mahalanobis", metric_item(2, with_field_more(np.eye(4))), metric_params={"VI": np.eye(4)}),
        "MahalanobisDistance64 has an inconsistent 'mat': its elements are [('value', '<f8'), ('more', 'u1')]"),
    # distances that are NaN: a search by brute force answers neighbours at position -1, which the
    # graphs of neighbours write before their matrix
    "neighbours' Minkowski order NaN": (
        lambda: plain(changed(neighbours(p=3), p=np.nan, effective_metric_params_={"p": np.nan, "w": None})),
        "KNeighborsClassifier has an inconsistent 'p': it is nan, where fitting takes None or a number above 0"),
    "nearest neighbours' Minkowski order NaN among the distance's keywords": (
        lambda: plain(changed(nearest(algorithm="brute", p=3), effective_metric_params_={"p": np.nan, "w": None})),
        "NearestNeighbors has an inconsistent 'effective_metric_params_': 'p': it is NaN, which makes every distance "
        "NaN"),
    "neighbours' variance NaN": (
        lambda: plain(changed(neighbours(metric="seuclidean", metric_params={"V": np.ones(4)}),
                              metric_params={"V": with_nan(np.ones(4))},
                              effective_metric_params_={"V": with_nan(np.ones(4))})),
        "KNeighborsClassifier has an inconsistent 'metric_params': 'V': position 1 holds NaN, which makes every "
        "distance NaN"),
    "nearest neighbours' variance NaN": (
        lambda: plain(changed(nearest(algorithm="brute", metric="seuclidean", metric_params={"V": np.ones(4)}),
                              effective_metric_params_={"V": list(with_nan(np.ones(4)))})),
        "NearestNeighbors has an inconsistent 'effective_metric_params_': 'V': position 1 holds NaN"),
    "neighbours' Mahalanobis matrix NaN": (
        lambda: plain(changed(neighbours(metric="mahalanobis", metric_params={"VI": np.eye(4)}),
                              effective_metric_params_={"VI": with_nan(np.eye(4), 5)})),
        "KNeighborsClassifier has an inconsistent 'effective_metric_params_': 'VI': position 5 holds NaN"),
    "neighbours' Minkowski weight NaN": (
        lambda: plain(changed(neighbours(p=3, metric_params={"w": np.ones(4)}), metric_params={"w": with_nan(np.ones(4))})),
        "KNeighborsClassifier has an inconsistent 'metric_params': 'w': position 1 holds NaN"),
    "neighbours' points NaN": (
        lambda: plain(points_with_nan(neighbours(p=3))),
        "KNeighborsClassifier has an inconsistent '_fit_X': position 1 holds NaN, where fitting takes finite points"),
    "nearest neighbours' sparse points NaN": (
        lambda: plain(points_with_nan(nearest(algorithm="brute", metric="manhattan"), sparse_points=True)),
        "NearestNeighbors has an inconsistent '_fit_X': position 1 holds NaN"),
    "nearest neighbours' points NaN, measured as if by nan_euclidean": (
        lambda: plain(changed(points_with_nan(nearest(algorithm="brute", metric="nan_euclidean")),
                              effective_metric_="manhattan")),
        "NearestNeighbors has an inconsistent '_fit_X': position 1 holds NaN"),
    "ball tree Minkowski order NaN": (
        lambda: metric_with("minkowski", metric_item(0, np.nan), p=3),
        "MinkowskiDistance64 has an inconsistent 'p': it is nan, where its construction takes a finite number above 0"),
    "KD tree Minkowski order NaN": (
        lambda: metric_with("minkowski", metric_item(0, np.nan), algorithm="kd_tree", p=3),
        "MinkowskiDistance64 has an inconsistent 'p': it is nan"),
    "ball tree Minkowski weight NaN": (
        lambda: metric_with("minkowski", metric_item(1, with_nan(np.ones(4))), p=3, metric_params={"w": np.ones(4)}),
        "MinkowskiDistance64 has an inconsistent 'vec': position 1 holds NaN, where its construction takes finite "
        "weights from 0"),
    "ball tree variance NaN": (
        lambda: metric_with("seuclidean", metric_item(1, with_nan(np.ones(4))), metric_params={"V": np.ones(4)}),
        "SEuclideanDistance64 has an inconsistent 'vec': position 1 holds NaN, which makes every distance NaN"),
    "ball tree Mahalanobis matrix NaN": (
        lambda: metric_with("mahalanobis", metric_item(2, with_nan(np.eye(4))), metric_params={"VI": np.eye(4)}),
        "MahalanobisDistance64 has an inconsistent 'mat': position 1 holds NaN"),
    "ball tree SciPy distance of an order NaN": (
        lambda: metric_with(distance.minkowski, metric_item(4, {"p": np.nan}), p=None, metric_params={"p": 3}),
        "PyFuncDistance64 has an inconsistent 'kwargs': 'p': it is NaN, which makes every distance NaN"),
}


@pytest.fixture(scope="module")
def outcomes():
    return refusal_outcomes(made_rows(CASES))


@pytest.mark.parametrize("case", sorted(CASES))
def test_crafted_state_is_refused_cleanly(case, outcomes):
    assert_refused_cleanly(outcomes[case], CASES[case][1])


# --- legitimate estimators ------------------------------------------------------------------------------


def frame_with_categories():
    frame = pd.DataFrame(X[:, :3], columns=["a", "b", "c"])
    frame["d"] = pd.Categorical(RNG.choice(["x", "y", "z"], 60))
    return frame


SPHERE = np.column_stack([RNG.uniform(-1.5, 1.5, 60), RNG.uniform(-3, 3, 60)])
FLAGS = (X > 0).astype(float)

# name: (unfitted estimator, inputs, targets)
ESTIMATORS = {
    "decision tree": (DecisionTreeClassifier(max_depth=4), X, THREE),
    "decision tree regressor": (DecisionTreeRegressor(max_depth=4), X, X[:, 0]),
    "decision tree of two outputs": (DecisionTreeClassifier(max_depth=4), X, np.column_stack([BINARY, THREE])),
    "decision tree regressor of two outputs": (DecisionTreeRegressor(max_depth=4), X, X[:, :2]),
    "extra tree": (ExtraTreeClassifier(max_depth=4, random_state=0), X, BINARY),
    "extra tree regressor": (ExtraTreeRegressor(max_depth=4, random_state=0), X, X[:, 1]),
    "random forest": (RandomForestClassifier(n_estimators=3, max_depth=4, random_state=0, n_jobs=2), X, BINARY),
    "random forest on every processor": (RandomForestClassifier(n_estimators=3, max_depth=4, random_state=0, n_jobs=-1),
                                         X, BINARY),
    "random forest of three classes": (RandomForestClassifier(n_estimators=3, random_state=0, oob_score=True,
                                                              bootstrap=True), X, THREE),
    "extra trees": (ExtraTreesClassifier(n_estimators=3, max_depth=4, random_state=0), X, THREE),
    "random forest drawing a count of the rows": (RandomForestClassifier(n_estimators=3, max_samples=30,
                                                                         random_state=0), X, THREE),
    "random forest drawing a fraction of the rows": (RandomForestClassifier(
        n_estimators=4, max_samples=0.5, oob_score=True, class_weight="balanced_subsample", random_state=0), X, BINARY),
    "random forest without bootstrap": (RandomForestClassifier(n_estimators=3, bootstrap=False, random_state=0),
                                        X, THREE),
    "extra trees drawing with replacement": (ExtraTreesClassifier(n_estimators=3, bootstrap=True, max_samples=0.7,
                                                                  random_state=0), X, BINARY),
    **forests_drawing_beyond_the_rows(),
    "random forest of two outputs": (RandomForestClassifier(n_estimators=3, random_state=0), X,
                                     np.column_stack([THREE, BINARY])),
    "gradient boosting": (GradientBoostingClassifier(n_estimators=3, max_depth=2, random_state=0), X, BINARY),
    "gradient boosting of three classes": (GradientBoostingClassifier(n_estimators=3, max_depth=2, subsample=0.8,
                                                                      random_state=0), X, THREE),
    "gradient boosting, exponential loss": (GradientBoostingClassifier(n_estimators=3, loss="exponential",
                                                                       random_state=0), X, BINARY),
    "gradient boosting from zeros": (GradientBoostingClassifier(n_estimators=3, init="zero", random_state=0), X, THREE),
    "gradient boosting from a forest": (GradientBoostingClassifier(
        n_estimators=3, init=RandomForestClassifier(n_estimators=2, random_state=0), random_state=0), X, BINARY),
    **{"gradient boosting of three classes from " + name: (GradientBoostingClassifier(
        n_estimators=3, max_depth=2, init=init, random_state=0), X, THREE) for name, init in starting_classifiers().items()},
    "histogram boosting": (HistGradientBoostingClassifier(max_iter=4, random_state=0), X, BINARY),
    "histogram boosting of three classes": (HistGradientBoostingClassifier(max_iter=4, early_stopping=True,
                                                                           validation_fraction=0.2,
                                                                           random_state=0), X, THREE),
    "histogram boosting with categories": (HistGradientBoostingClassifier(max_iter=4, categorical_features=[3],
                                                                          random_state=0), WITH_CATEGORIES, THREE),
    "histogram boosting with categories of a frame": (HistGradientBoostingClassifier(
        max_iter=4, categorical_features="from_dtype", random_state=0), frame_with_categories(), BINARY),
    "AdaBoost": (AdaBoostClassifier(n_estimators=3, random_state=0), X, THREE),
    "bagging": (BaggingClassifier(n_estimators=3, max_features=2, random_state=0), X, THREE),
    "bagging of neighbours": (BaggingClassifier(KNeighborsClassifier(3), n_estimators=2, random_state=0), X, BINARY),
    "bagging without replacement": (BaggingClassifier(n_estimators=3, bootstrap=False, max_samples=0.5,
                                                      random_state=0), X, THREE),
    "bagging drawing a count of the rows and features": (BaggingClassifier(
        n_estimators=3, max_samples=30, max_features=3, bootstrap_features=True, random_state=0), X, BINARY),
    "neighbours": (KNeighborsClassifier(3), X, THREE),
    "neighbours, weighted by distance": (KNeighborsClassifier(3, weights="distance"), X, BINARY),
    "neighbours by brute force": (KNeighborsClassifier(3, algorithm="brute"), X, THREE),
    "neighbours by brute force on four threads": (KNeighborsClassifier(3, algorithm="brute", n_jobs=4), X, THREE),
    "neighbours by weighted distances": (KNeighborsClassifier(3, algorithm="brute", metric="minkowski", p=3,
                                                              metric_params={"w": [1, 2, 1, 1]}), X, THREE),
    "neighbours by Mahalanobis distance by brute force": (KNeighborsClassifier(3, algorithm="brute", metric="mahalanobis",
                                                                               metric_params={"VI": np.linalg.inv(np.cov(X.T))}),
                                                          X, THREE),
    "neighbours' votes weighted by a NumPy function": (KNeighborsClassifier(3, weights=np.exp), X, THREE),
    "neighbours of two outputs": (KNeighborsClassifier(3), X, np.column_stack([THREE, BINARY])),
    "neighbours of sparse points": (KNeighborsClassifier(3, algorithm="brute"), sparse.csr_matrix(FLAGS), BINARY),
    "neighbours of a precomputed distance": (KNeighborsClassifier(3, metric="precomputed"),
                                             distance.cdist(X, X), THREE),
    "neighbours in a KD tree": (KNeighborsClassifier(3, algorithm="kd_tree", n_jobs=-1), X, THREE),
    "neighbours in a ball tree": (KNeighborsClassifier(3, algorithm="ball_tree"), X, THREE),
    "nearest neighbours": (NearestNeighbors(n_neighbors=3), X, None),
    "nearest neighbours by brute force": (NearestNeighbors(n_neighbors=3, algorithm="brute"), X, None),
    "nearest neighbours in a ball tree": (NearestNeighbors(n_neighbors=3, algorithm="ball_tree"), X, None),
    "neighbours of a distance function": (KNeighborsClassifier(3, algorithm="ball_tree", metric=distance.cityblock),
                                          X, THREE),
}
for _algorithm, _metrics in [("kd_tree", ["manhattan", "chebyshev", "minkowski"]),
                             ("ball_tree", ["minkowski", "seuclidean", "mahalanobis", "haversine", "canberra",
                                            "braycurtis", "hamming", "jaccard", "dice", "rogerstanimoto",
                                            "russellrao", "sokalsneath"])]:
    for _metric in _metrics:
        _params = {"minkowski": {"p": 3}, "seuclidean": {"metric_params": {"V": np.ones(4) * 2}},
                   "mahalanobis": {"metric_params": {"VI": np.eye(4)}}}.get(_metric, {})
        _x = SPHERE if _metric == "haversine" else FLAGS if _metric in ("jaccard", "dice", "rogerstanimoto",
                                                                        "russellrao", "sokalsneath") else X
        ESTIMATORS["neighbours by %s in a %s" % (_metric, _algorithm)] = (
            KNeighborsClassifier(3, algorithm=_algorithm, metric=_metric, **_params), _x, THREE)



def missing_where_taken():
    """Points with missing values where scikit-learn fits an estimator measuring with nan_euclidean
    on them (from 1.5), else the points without."""
    points = X.copy()
    points[::4, 1] = np.nan
    try:
        KNeighborsClassifier(1, metric="nan_euclidean").fit(points, THREE)
    except ValueError:
        return X
    return points


ESTIMATORS.update({
    # SciPy's distances convert the lists they are given
    "neighbours in a ball tree by a SciPy distance weighted by a list": (
        KNeighborsClassifier(3, algorithm="ball_tree", metric=distance.minkowski, p=None,
                             metric_params={"p": 3, "w": [1, 2, 1, 1]}),
        X, THREE),
    "neighbours by Minkowski distance of order 1.5 in a KD tree": (KNeighborsClassifier(3, algorithm="kd_tree", p=1.5),
                                                                    X, THREE),
    "nearest neighbours by Minkowski distance of infinite order": (NearestNeighbors(n_neighbors=3, p=np.inf), X, None),
    "neighbours by Minkowski distance of order below 1 by brute force": (
        KNeighborsClassifier(3, algorithm="brute", p=0.5), X, THREE),
    "neighbours by Minkowski distance weighing a feature 0 in a ball tree": (
        KNeighborsClassifier(3, algorithm="ball_tree", p=3, metric_params={"w": [1, 0, 2, 1]}), X, THREE),
    "nearest neighbours by a standardised distance of a variance 0": (
        NearestNeighbors(n_neighbors=3, algorithm="brute", metric="seuclidean", metric_params={"V": [1.0, 0.0, 2.0, 1.0]}),
        X, None),
    "neighbours of float32 points": (KNeighborsClassifier(3, algorithm="brute", p=3), X.astype(np.float32), THREE),
    "neighbours by nan_euclidean": (KNeighborsClassifier(3, algorithm="brute", metric="nan_euclidean"),
                                    missing_where_taken(), THREE),
})


def uses(estimator, x):
    """What a fitted estimator gives for inputs: its predictions, probabilities, neighbours."""
    query = x[:7]
    if hasattr(estimator, "predict"):
        out = [estimator.predict(query)]
        if hasattr(estimator, "predict_proba"):
            proba = estimator.predict_proba(query)
            out += proba if isinstance(proba, list) else [proba]  # one array per output
        return out
    return list(estimator.kneighbors(query))


@pytest.fixture(scope="module")
def fitted():
    made = {}
    for name, (estimator, x, y) in ESTIMATORS.items():
        made[name] = (estimator.fit(x) if y is None else estimator.fit(x, y)), x
    return made


@pytest.mark.parametrize("name", sorted(ESTIMATORS))
def test_fitted_estimator_loads_as_plain_unpickling(name, fitted):
    estimator, x = fitted[name]
    data = pickle.dumps(estimator, protocol=4)
    pickle.loads(data)  # instances made after a first one share its table of attribute names
    back, plain_back = models.restricted_loads(data), pickle.loads(data)
    assert pickle.dumps(back, protocol=4) == pickle.dumps(plain_back, protocol=4)
    for got, expected in zip(uses(back, x), uses(plain_back, x)):
        np.testing.assert_array_equal(got, expected)


def test_fitted_estimators_load_as_a_stored_row(fitted, db):
    holder = qc.Pipeline(name="estimators", project=qc.project.Project("trees", _id=1), record_to_db=False)
    holder.store.held = {name: estimator for name, (estimator, _) in fitted.items()}
    with db.get_session() as session:
        record = db.PipelineRecord(name="estimators", raw_pipeline=pickle.dumps(holder, protocol=4))
        session.add(record)
        session.commit()
        row_id = record.id
    loaded = qc.project.get_current_project().get_data_pipeline(row_id)
    assert loaded is not None
    for name, (estimator, x) in fitted.items():
        for got, expected in zip(uses(loaded.store.held[name], x), uses(estimator, x)):
            np.testing.assert_array_equal(got, expected, err_msg=name)
