"""What a stored row can make a listed estimator or transformer do when it is used: every listed
class fitted legitimately, the places of its pickled state that a row could set, the changes
tried at each, and what loading and using each changed row gives in a worker process. Shared by
test_stored_use.py (a sample of the changes) and bench/bench_stored_use.py (all of them).

The places are found by walking each fitted instance as pickle writes it. An object of a listed
class is written through its reduce value (a callable, its arguments and a state); the walk goes
through the arguments and the state, the lists, tuples, dicts and object arrays they hold, and
on into the listed objects held there (trees, ball trees, distance metrics, losses, random
states, sparse matrices, and the NumPy, pandas, SciPy and standard-library objects held). Each
array, integer, sparse matrix and callable met is a place; so is each field of a state (each
key of a state dict or of a dict held there, each item of a tuple state), whatever it holds,
each object held there (all but numbers, texts and None), to be held many times instead, and
each object's whole state, to be left out (the object then made as its reduce value makes it,
and given nothing: a booster without its model, a tree without its nodes). A change writes the
object that holds the place with its own reduce value, that place changed (and the objects that
hold it with theirs, as walked, so that it is met where it was found).
"""
import builtins
import copy
import functools
import pickle
import re
import threading
import warnings
import zlib
from dataclasses import dataclass

import numpy as np
import pandas as pd
import scipy.sparse as sp
from sklearn.base import BaseEstimator
from threadpoolctl import threadpool_limits

from quelvo_core.db import models
from row_workers import LeftBehind, Stopped, crafted, run_in_worker
from xgboost_documents import decode, encode, semantic_changes

# --- data ------------------------------------------------------------------------------------------


def _data(seed, n):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    labels = {2: (x[:, 0] + x[:, 1] > 0).astype(int), 3: np.digitize(x[:, 2], [-0.4, 0.4])}
    return x, labels, rng.integers(0, 4, size=(n, 4)), x[:, 0] + 0.5 * x[:, 1]


# fitted on 60 rows of 4 features; used on 100 other rows, with their labels (for score)
X, LABELS, COUNTS, TARGET = _data(3, 60)
USE_X, USE_LABELS, USE_COUNTS, USE_TARGET = _data(4, 100)


@dataclass
class Variant:
    """A legitimate fitted instance of a listed class and what it is used on."""
    cls: str  # the listed class, "module:qualname"
    name: str  # the class's name, and the settings or data that make this variant's fitted form
    obj: object
    x: object
    y: object


def fitted(make, settings="", classes=(2,), counts=False, sparse=False, then=None):
    """Variants of make() fitted on the normal rows (or counts), dense or as CSR, for each number
    of classes; then(fitted) gives the instance kept, when given (a sparsified model, ...)."""
    def variants():
        made = []
        for k in classes:
            x, use = (COUNTS, USE_COUNTS) if counts else (X, USE_X)
            if sparse:
                x, use = sp.csr_matrix(x), sp.csr_matrix(use)
            obj = make().fit(x, LABELS[k])
            obj = then(obj) if then else obj
            made.append((", ".join(filter(None, [settings, "%d classes" % k if k != 2 else ""])), obj, use,
                         USE_LABELS[k]))
        return made
    return variants


def regressor(make, settings=""):
    return lambda: [(settings, make().fit(X, TARGET), USE_X, USE_TARGET)]


def transformer(make, settings="", x=X, use=USE_X):
    return lambda: [(settings, make().fit(x), use, USE_LABELS[2])]


# --- every listed estimator and transformer, fitted ---------------------------------------------------


def _trees():
    from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor, ExtraTreeClassifier, ExtraTreeRegressor

    return {
        "sklearn.tree._classes:DecisionTreeClassifier": [
            fitted(lambda: DecisionTreeClassifier(max_depth=3, random_state=0), classes=(2, 3))],
        "sklearn.tree._classes:DecisionTreeRegressor": [
            regressor(lambda: DecisionTreeRegressor(max_depth=3, random_state=0))],
        "sklearn.tree._classes:ExtraTreeClassifier": [
            fitted(lambda: ExtraTreeClassifier(max_depth=3, random_state=0), classes=(2, 3))],
        "sklearn.tree._classes:ExtraTreeRegressor": [
            regressor(lambda: ExtraTreeRegressor(max_depth=3, random_state=0))],
    }


def _histogram(categorical):
    from sklearn.ensemble import HistGradientBoostingClassifier

    if not categorical:
        return fitted(lambda: HistGradientBoostingClassifier(max_iter=3, random_state=0), classes=(2, 3))
    x, use = np.column_stack([X[:, :3], COUNTS[:, 0]]), np.column_stack([USE_X[:, :3], USE_COUNTS[:, 0]])
    return lambda: [("a categorical feature", HistGradientBoostingClassifier(
        max_iter=3, categorical_features=[3], random_state=0).fit(x, LABELS[2]), use, USE_LABELS[2])]


def _bin_mapper():
    from sklearn.ensemble._hist_gradient_boosting.binning import _BinMapper

    return [("", _BinMapper(n_bins=8, random_state=0).fit(X), USE_X, USE_LABELS[2]),
            ("a categorical feature", _BinMapper(n_bins=8, is_categorical=np.array([False, False, False, True]),
                                                 known_categories=[None, None, None, np.arange(4.0)],
                                                 random_state=0).fit(np.column_stack([X[:, :3], COUNTS[:, 0]])),
             np.column_stack([USE_X[:, :3], USE_COUNTS[:, 0]]), USE_LABELS[2])]


def _ensembles():
    from sklearn.ensemble import (AdaBoostClassifier, BaggingClassifier, ExtraTreesClassifier,
                                  GradientBoostingClassifier, RandomForestClassifier)
    from sklearn.linear_model import LogisticRegression

    return {
        "sklearn.ensemble._forest:RandomForestClassifier": [
            fitted(lambda: RandomForestClassifier(n_estimators=2, max_depth=3, n_jobs=1, random_state=0),
                   classes=(2, 3)),
            fitted(lambda: RandomForestClassifier(n_estimators=2, max_depth=3, max_samples=0.5, random_state=0),
                   "half the rows drawn")],
        "sklearn.ensemble._forest:ExtraTreesClassifier": [
            fitted(lambda: ExtraTreesClassifier(n_estimators=2, max_depth=3, random_state=0),
                   then=lambda made: made.set_params(n_jobs=-1))],  # as stored by a model fitted with all cores
        "sklearn.ensemble._gb:GradientBoostingClassifier": [
            fitted(lambda: GradientBoostingClassifier(n_estimators=3, max_depth=2, random_state=0), classes=(2, 3)),
            fitted(lambda: GradientBoostingClassifier(n_estimators=3, max_depth=2, init=LogisticRegression(),
                                                      random_state=0), "started by a logistic regression",
                   classes=(3,))],
        "sklearn.ensemble._hist_gradient_boosting.gradient_boosting:HistGradientBoostingClassifier": [
            _histogram(False), _histogram(True)],
        "sklearn.ensemble._hist_gradient_boosting.binning:_BinMapper": [_bin_mapper],
        "sklearn.ensemble._weight_boosting:AdaBoostClassifier": [
            fitted(lambda: AdaBoostClassifier(n_estimators=3, random_state=0), classes=(2, 3))],
        "sklearn.ensemble._bagging:BaggingClassifier": [
            fitted(lambda: BaggingClassifier(n_estimators=2, n_jobs=1, random_state=0)),
            fitted(lambda: BaggingClassifier(n_estimators=2, max_features=2, bootstrap_features=True, random_state=0),
                   "features drawn"),
            fitted(lambda: BaggingClassifier(n_estimators=2, max_samples=30, bootstrap=False, random_state=0),
                   "30 rows drawn without replacement")],
    }


def _neighbours():
    from scipy.spatial import distance
    from sklearn.neighbors import KNeighborsClassifier, NearestNeighbors

    knn = [fitted(lambda a=a: KNeighborsClassifier(n_neighbors=3, algorithm=a, n_jobs=1), a)
           for a in ("ball_tree", "kd_tree", "brute")]
    knn += [fitted(lambda: KNeighborsClassifier(n_neighbors=3, weights="distance"), "distance weights", classes=(3,)),
            fitted(lambda: KNeighborsClassifier(n_neighbors=3, weights=np.exp), "weights numpy.exp"),
            fitted(lambda: KNeighborsClassifier(n_neighbors=3, algorithm="ball_tree", metric="mahalanobis",
                                                metric_params={"VI": np.eye(4)}), "mahalanobis"),
            fitted(lambda: KNeighborsClassifier(n_neighbors=3, algorithm="ball_tree", metric=distance.euclidean),
                   "metric scipy euclidean"),
            fitted(lambda: KNeighborsClassifier(n_neighbors=3, algorithm="kd_tree", p=1.5), "kd_tree p=1.5")]
    nn = [transformer(lambda a=a: NearestNeighbors(n_neighbors=3, algorithm=a, n_jobs=-1), a)
          for a in ("ball_tree", "kd_tree", "brute")]
    nn.append(transformer(lambda: NearestNeighbors(n_neighbors=3, algorithm="kd_tree", metric="minkowski", p=1),
                          "minkowski p=1"))
    nn.append(transformer(lambda: NearestNeighbors(n_neighbors=3, algorithm="brute", metric="seuclidean",
                                                   metric_params={"V": [1.0, 0.0, 2.0, 1.0]}), "seuclidean, a variance 0"))
    return {"sklearn.neighbors._classification:KNeighborsClassifier": knn,
            "sklearn.neighbors._unsupervised:NearestNeighbors": nn}


def _sparsified(model):
    return model.sparsify()


def _linear():
    from sklearn.linear_model import LogisticRegression, Perceptron, RidgeClassifier, SGDClassifier
    from sklearn.svm import LinearSVC

    sgd = [fitted(lambda loss=loss: SGDClassifier(loss=loss, max_iter=20, random_state=0), "loss " + loss)
           for loss in sorted(SGDClassifier.loss_functions)]
    sgd.append(fitted(lambda: SGDClassifier(max_iter=20, n_jobs=1, random_state=0), "sparsified", classes=(2, 3),
                      then=_sparsified))
    return {
        "sklearn.linear_model._logistic:LogisticRegression": [
            fitted(lambda: LogisticRegression(n_jobs=1), classes=(2, 3)),
            fitted(lambda: LogisticRegression(fit_intercept=False), "fit_intercept=False"),
            fitted(LogisticRegression, "sparsified", classes=(2, 3), then=_sparsified),
            fitted(LogisticRegression, "fitted on CSR", sparse=True)],
        "sklearn.linear_model._ridge:RidgeClassifier": [
            fitted(RidgeClassifier, classes=(2, 3)), fitted(lambda: RidgeClassifier(fit_intercept=False),
                                                           "fit_intercept=False")],
        "sklearn.linear_model._stochastic_gradient:SGDClassifier": sgd,
        "sklearn.linear_model._perceptron:Perceptron": [fitted(lambda: Perceptron(max_iter=20), classes=(2, 3))],
        "sklearn.svm._classes:LinearSVC": [fitted(LinearSVC, classes=(2, 3)),
                                           fitted(LinearSVC, "sparsified", then=_sparsified)],
    }


def _bayes_and_others():
    from sklearn.covariance import OAS
    from sklearn.discriminant_analysis import LinearDiscriminantAnalysis
    from sklearn.dummy import DummyClassifier
    from sklearn.naive_bayes import BernoulliNB, CategoricalNB, ComplementNB, GaussianNB, MultinomialNB
    from sklearn.neural_network import MLPClassifier

    return {
        "sklearn.discriminant_analysis:LinearDiscriminantAnalysis": [
            fitted(LinearDiscriminantAnalysis, classes=(2, 3)),
            fitted(lambda: LinearDiscriminantAnalysis(solver="lsqr", shrinkage="auto"), "lsqr", classes=(3,)),
            fitted(lambda: LinearDiscriminantAnalysis(solver="eigen", store_covariance=True), "eigen"),
            fitted(lambda: LinearDiscriminantAnalysis(solver="lsqr", covariance_estimator=OAS(store_precision=False)),
                   "lsqr, given OAS", classes=(3,))],
        "sklearn.naive_bayes:GaussianNB": [fitted(GaussianNB, classes=(2, 3))],
        "sklearn.naive_bayes:BernoulliNB": [fitted(BernoulliNB, classes=(2, 3))],
        "sklearn.naive_bayes:MultinomialNB": [fitted(MultinomialNB, classes=(2, 3), counts=True)],
        "sklearn.naive_bayes:ComplementNB": [fitted(ComplementNB, classes=(2, 3), counts=True)],
        "sklearn.naive_bayes:CategoricalNB": [fitted(CategoricalNB, classes=(2, 3), counts=True)],
        "sklearn.neural_network._multilayer_perceptron:MLPClassifier": [
            fitted(lambda: MLPClassifier(hidden_layer_sizes=(4,), max_iter=30, random_state=0), classes=(2, 3)),
            fitted(lambda: MLPClassifier(hidden_layer_sizes=(3, 2), solver="sgd", max_iter=30, random_state=0),
                   "sgd, two layers")],
        "sklearn.dummy:DummyClassifier": [
            fitted(lambda: DummyClassifier(strategy="stratified", random_state=0), "stratified", classes=(2, 3)),
            fitted(DummyClassifier, "prior")],
    }


def _covariance():
    from sklearn.covariance import OAS, EmpiricalCovariance, LedoitWolf, ShrunkCovariance

    made = {}
    for cls, module in ((EmpiricalCovariance, "_empirical_covariance"), (ShrunkCovariance, "_shrunk_covariance"),
                        (LedoitWolf, "_shrunk_covariance"), (OAS, "_shrunk_covariance")):
        made["sklearn.covariance.%s:%s" % (module, cls.__name__)] = [
            transformer(cls), transformer(lambda cls=cls: cls(store_precision=False), "store_precision=False")]
    return made


def _svms():
    from sklearn.svm import SVC, NuSVC

    kernel, use = X @ X.T, USE_X @ X.T

    def precomputed():
        return [("precomputed", SVC(kernel="precomputed").fit(kernel, LABELS[2]), use, USE_LABELS[2])]

    return {"sklearn.svm._classes:SVC": [
        fitted(SVC, classes=(2, 3)), fitted(lambda: SVC(probability=True, random_state=0), "probability", classes=(3,)),
        precomputed, fitted(lambda: SVC(kernel="linear"), "fitted on CSR", sparse=True),
        fitted(lambda: SVC(probability=True, random_state=0), "probability, fitted on CSR", sparse=True)],
        "sklearn.svm._classes:NuSVC": [fitted(NuSVC, classes=(2, 3))]}


def _calibration():
    from sklearn.calibration import CalibratedClassifierCV, _SigmoidCalibration
    from sklearn.isotonic import IsotonicRegression
    from sklearn.naive_bayes import GaussianNB
    from sklearn.svm import LinearSVC

    scores, use = X[:, 0] + X[:, 1], USE_X[:, 0] + USE_X[:, 1]
    made = {
        "sklearn.calibration:CalibratedClassifierCV": [
            fitted(lambda: CalibratedClassifierCV(LinearSVC(), cv=2), "sigmoid", classes=(2, 3)),
            fitted(lambda: CalibratedClassifierCV(GaussianNB(), cv=2, method="isotonic"), "isotonic")],
        "sklearn.calibration:_SigmoidCalibration": [
            lambda: [("", _SigmoidCalibration().fit(scores, LABELS[2]), use, USE_LABELS[2])]],
        "sklearn.isotonic:IsotonicRegression": [
            lambda: [("", IsotonicRegression(out_of_bounds="clip").fit(scores, TARGET), use, USE_TARGET)]],
    }
    made["sklearn.calibration:_TemperatureScaling"] = [_temperature]  # these two: in later scikit-learn only
    made["sklearn.frozen._frozen:FrozenEstimator"] = [_frozen]
    return made


def _temperature():
    from sklearn.calibration import CalibratedClassifierCV, _TemperatureScaling
    from sklearn.linear_model import LogisticRegression

    model = LogisticRegression().fit(X, LABELS[3])
    scaled = _TemperatureScaling().fit(model.predict_proba(X), LABELS[3])
    calibrated = CalibratedClassifierCV(LogisticRegression(), cv=2, method="temperature").fit(X, LABELS[3])
    return [("", scaled, model.predict_proba(USE_X), USE_LABELS[3]),
            ("as CalibratedClassifierCV calibrator", calibrated, USE_X, USE_LABELS[3])]


def _frozen():
    from sklearn.frozen import FrozenEstimator
    from sklearn.linear_model import LogisticRegression

    return [("", FrozenEstimator(LogisticRegression().fit(X, LABELS[2])), USE_X, USE_LABELS[2])]


def _frame(x, labels):
    names = np.array(["u", "v", "w"])[labels]
    return pd.DataFrame({"a": x[:, 0], "b": x[:, 1], "c": names, "d": x[:, 3]})


def _compositions():
    from sklearn.compose import ColumnTransformer
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import FeatureUnion, Pipeline
    from sklearn.preprocessing import MinMaxScaler, OneHotEncoder, StandardScaler

    def union(**options):
        return FeatureUnion([("min max", MinMaxScaler()), ("standard", StandardScaler())], **options)

    def frame_columns():
        made = ColumnTransformer([("n", StandardScaler(), ["a", "b"]), ("c", OneHotEncoder(), ["c"])],
                                 remainder="passthrough", n_jobs=1).fit(_frame(X, LABELS[3]))
        return [("a data frame", made, _frame(USE_X, USE_LABELS[3]), USE_LABELS[2])]

    def frame_named():
        import sklearn
        from sklearn.utils.fixes import parse_version

        if parse_version(sklearn.__version__) < parse_version("1.6"):  # names made by a template from 1.6
            return []
        made = ColumnTransformer([("n", StandardScaler(), ["a", "b"]), ("c", OneHotEncoder(), ["c"])],
                                 verbose_feature_names_out="{feature_name}-{transformer_name}").fit(_frame(X, LABELS[3]))
        return [("names by a template", made, _frame(USE_X, USE_LABELS[3]), USE_LABELS[2])]

    return {
        "sklearn.pipeline:Pipeline": [
            fitted(lambda: Pipeline([("union", union()), ("model", LogisticRegression())]), "a classifier last"),
            transformer(lambda: Pipeline([("standard", StandardScaler()), ("min max", MinMaxScaler())]),
                        "transformers")],
        "sklearn.pipeline:FeatureUnion": [transformer(lambda: union(n_jobs=1))],
        "sklearn.compose._column_transformer:ColumnTransformer": [
            frame_columns, frame_named,
            transformer(lambda: ColumnTransformer([("s", StandardScaler(), [0, 1]), ("m", MinMaxScaler(), slice(2, 4))]),
                        "positions and a slice")],
    }


def _preprocessing():
    from sklearn.impute import MissingIndicator, SimpleImputer
    from sklearn.preprocessing import (FunctionTransformer, KBinsDiscretizer, MaxAbsScaler, MinMaxScaler,
                                       OneHotEncoder, OrdinalEncoder, RobustScaler, StandardScaler)

    holes, use_holes = X.copy(), USE_X.copy()
    holes[::7, 1] = use_holes[::9, 1] = np.nan
    return {
        "sklearn.preprocessing._data:StandardScaler": [transformer(StandardScaler),
                                                      transformer(lambda: StandardScaler(with_mean=False), "CSR",
                                                                  sp.csr_matrix(X), sp.csr_matrix(USE_X))],
        "sklearn.preprocessing._data:MinMaxScaler": [transformer(MinMaxScaler)],
        "sklearn.preprocessing._data:RobustScaler": [transformer(RobustScaler)],
        "sklearn.preprocessing._data:MaxAbsScaler": [transformer(MaxAbsScaler, "CSR", sp.csr_matrix(X),
                                                                 sp.csr_matrix(USE_X))],
        "sklearn.preprocessing._discretization:KBinsDiscretizer": [
            transformer(lambda: KBinsDiscretizer(n_bins=3, strategy="uniform"), "one-hot"),
            transformer(lambda: KBinsDiscretizer(n_bins=3, encode="ordinal", strategy="kmeans"), "ordinal")],
        "sklearn.preprocessing._encoders:OneHotEncoder": [
            transformer(OneHotEncoder, "", COUNTS, USE_COUNTS),
            transformer(lambda: OneHotEncoder(drop="first", sparse_output=False), "drop first", COUNTS, USE_COUNTS),
            transformer(lambda: OneHotEncoder(max_categories=2, handle_unknown="infrequent_if_exist"),
                        "infrequent", COUNTS, USE_COUNTS + 1)],
        "sklearn.preprocessing._encoders:OrdinalEncoder": [
            transformer(OrdinalEncoder, "", COUNTS, USE_COUNTS),
            transformer(lambda: OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=-1), "unknown -1",
                        COUNTS, USE_COUNTS + 1)],
        "sklearn.preprocessing._function_transformer:FunctionTransformer": [
            transformer(lambda: FunctionTransformer(np.log1p, inverse_func=np.expm1), "numpy.log1p",
                        np.abs(X), np.abs(USE_X)),
            transformer(lambda: FunctionTransformer(np.round, kw_args={"decimals": 2}), "numpy.round, kw_args"),
            transformer(lambda: FunctionTransformer(functools.partial(np.round, decimals=1), validate=True),
                        "a partial, validated")],
        "sklearn.impute._base:SimpleImputer": [transformer(SimpleImputer, "", holes, use_holes),
                                               transformer(lambda: SimpleImputer(add_indicator=True), "indicator",
                                                           holes, use_holes)],
        "sklearn.impute._base:MissingIndicator": [transformer(MissingIndicator, "", holes, use_holes),
                                                  transformer(lambda: MissingIndicator(features="all"), "all",
                                                              holes, use_holes)],
    }


def _labels():
    from sklearn.preprocessing import LabelBinarizer, LabelEncoder

    names = {k: np.array(["u", "v", "w"])[LABELS[k]] for k in (2, 3)}
    use = {k: np.array(["u", "v", "w"])[USE_LABELS[k]] for k in (2, 3)}
    return {
        "sklearn.preprocessing._label:LabelEncoder": [
            lambda: [("", LabelEncoder().fit(names[3]), use[3], None)]],
        "sklearn.preprocessing._label:LabelBinarizer": [
            lambda: [("texts", LabelBinarizer().fit(names[3].astype(object)), use[3].astype(object), None),
                     ("two numbers", LabelBinarizer().fit(LABELS[2]), USE_LABELS[2], None),
                     ("sparse output", LabelBinarizer(sparse_output=True).fit(LABELS[3]), USE_LABELS[3], None)]],
    }


def _boosted(**settings):
    from xgboost import XGBClassifier  # listed, so installed, when it is asked for

    return XGBClassifier(**{"n_estimators": 3, "max_depth": 2, "n_jobs": 1, **settings})


def _early_stopped():
    """Stopped early on the last 20 rows: its booster keeps its best round."""
    model = _boosted(n_estimators=30, early_stopping_rounds=2)
    model.fit(X[:40], LABELS[3][:40], eval_set=[(X[40:], LABELS[3][40:])], verbose=False)
    return [("early stopped, 3 classes", model, USE_X, USE_LABELS[3])]


def _vector_leaves():
    """Trees whose leaves hold a value for each of three classes: one tree a round serves them all
    (XGBoost 3.x; 1.x trains none)."""
    import xgboost

    if xgboost.__version__.startswith("1."):
        return []
    return fitted(lambda: _boosted(tree_method="hist", multi_strategy="multi_output_tree"), "vector leaves",
                  classes=(3,))()


def _hashed():
    """Fitted on 2**20 sparse columns, as hashed features give them, the rows' four in the first."""
    wide = [sp.csr_matrix((x.ravel(), (np.repeat(np.arange(len(x)), 4), np.tile(np.arange(4), len(x)))),
                          shape=(len(x), 2**20)) for x in (X, USE_X)]
    return [("2**20 hashed features", _boosted().fit(wide[0], LABELS[2]), wide[1], USE_LABELS[2])]


def _xgboost():
    return {"xgboost.sklearn:XGBClassifier": [
        fitted(_boosted, classes=(2, 3)),
        fitted(lambda: _boosted(booster="dart", rate_drop=0.3), "dart", classes=(2, 3)),
        _early_stopped, _vector_leaves, fitted(lambda: _boosted(booster="gblinear", max_depth=None), "gblinear"), _hashed]}


def fits():
    """{listed class: [function giving [(settings, fitted instance, rows to use it on, their labels)]]}:
    each function is called only when its class is listed here (its library installed)."""
    table = {}
    for part in (_trees, _ensembles, _neighbours, _linear, _bayes_and_others, _covariance, _svms, _calibration,
                 _compositions, _preprocessing, _labels, _xgboost):
        table.update(part())
    return table


def listed_estimators(names=None):
    """The listed estimator and transformer classes installed here, by their first listed name;
    only those whose class is named in `names` ("GaussianNB", ...), when given."""
    found = []
    for row in models._stored_list():
        obj = row["object"]
        if isinstance(obj, type) and (issubclass(obj, BaseEstimator) or obj.__module__ == "xgboost.sklearn"):
            found.append(row["names"][0])
    return [cls for cls in found if names is None or cls.split(":")[1] in names]


def variants(classes=None):
    """The variants of every listed estimator class (or of `classes`), in the table's order."""
    table, made = fits(), []
    for cls in listed_estimators():
        if cls not in table or (classes is not None and cls not in classes):
            continue
        for make in table[cls]:
            with warnings.catch_warnings(), threadpool_limits(1):  # one thread: quick on a busy machine
                warnings.simplefilter("ignore")  # convergence and deprecation warnings of small fits
                for settings, obj, x, y in make():
                    name = cls.split(":")[1] + (" (%s)" % settings if settings else "")
                    made.append(Variant(cls, name, obj, x, y))
    return made


# --- the places of a fitted instance's pickled state -----------------------------------------------------


# names of the items of tuple states and of constructor arguments, by the reduce callable
TUPLE_NAMES = {
    "sklearn.neighbors._ball_tree.newObj": ("data", "idx_array", "node_data", "node_bounds", "leaf_size", "n_levels",
                                            "n_nodes", "n_trims", "n_leaves", "n_splits", "n_calls", "dist_metric",
                                            "sample_weight"),
    "sklearn.metrics._dist_metrics.newObj": ("p", "vec", "mat", "func", "kwargs"),
    "functools.partial": ("func", "args", "keywords", "dict"),
}
TUPLE_NAMES["sklearn.neighbors._kd_tree.newObj"] = TUPLE_NAMES["sklearn.neighbors._ball_tree.newObj"]
ARG_NAMES = {"sklearn.tree._tree.Tree": ("n_features", "n_classes", "n_outputs"), "functools.partial": ("func",)}

# where a callable is called with keywords stored beside it: the callable's field, the keywords'
# (in a dict state or in a tuple state of named items)
KEYWORDS = {"func": "kw_args", "inverse_func": "inv_kw_args", "metric": "metric_params",
            "effective_metric_": "effective_metric_params_"}
TUPLE_KEYWORDS = {"func": ("kwargs", "keywords")}

PARTS = {1: "args", 2: "state", 3: "items", 4: "entries"}


def _reduced(obj):
    """obj's reduce value as pickle writes it at protocol 4, as a list of five (items listed)."""
    value = obj.__reduce_ex__(4)
    if isinstance(value, str):
        return None
    value = list(value) + [None] * (5 - len(value))
    for k in (3, 4):
        if value[k] is not None:
            value[k] = list(value[k])
    return value


def _qualname(fn):
    return "%s.%s" % (getattr(fn, "__module__", ""), getattr(fn, "__qualname__", getattr(fn, "__name__", "")))


@dataclass
class Owner:
    """An object written through its own reduce value, and the owners that hold it, outermost first."""
    obj: object
    reduced: list
    label: str
    chain: tuple


@dataclass
class Place:
    owner: Owner
    steps: tuple  # from the reduce value: its part (1 args, 2 state...), then keys and indexes
    label: str  # e.g. RandomForestClassifier.estimators_[0].tree_.nodes
    kind: str  # array, count, float, sparse, callable, field (of a state or a dict), held (an object, to
    # repeat), state (an object's whole state, to leave out) or model (an XGBoost booster's document, its
    # values changed)
    value: object


@functools.lru_cache(maxsize=None)
def _listed_classes():
    return {row["object"] for row in models._stored_list() if isinstance(row["object"], type)}


def places(root, name):
    """Every place of root's pickled state that a stored row could set, walked from root (each
    object once): each field of a state (a key of a state dict or of a dict held there, an item
    of a tuple state), each object held there, then what it holds, and each object's whole state.
    Each float is a place too; texts and bytes are changed only as fields, and dtypes and NumPy
    scalars are not walked into: the tests of stored state try their own crafted states."""
    listed, found, seen = _listed_classes(), [], set()

    def owner_of(obj, label, chain):
        reduced = _reduced(obj)
        if reduced is None or id(obj) in seen:
            return
        seen.add(id(obj))
        owner = Owner(obj, reduced, label, chain)
        if reduced[2] is not None:
            found.append(Place(owner, (2,), label, "state", reduced[2]))
        if sp.issparse(obj):
            found.append(Place(owner, (2,), label, "sparse", obj))
        callee = _qualname(reduced[0])
        for part in (1, 2, 3, 4):
            value = reduced[part]
            if part == 1:
                names = ARG_NAMES.get(callee, ())
                # the first argument of copyreg.__newobj__ is the object's own class, which pickle checks
                for i, item in enumerate(value or ()) if callee != "copyreg.__newobj__" else ():
                    visit(item, owner, (1, i), "%s<%s>" % (label, names[i] if i < len(names) else "arg %d" % i))
            elif part == 2 and type(value) is tuple:
                names = TUPLE_NAMES.get(callee, ())
                for i, item in enumerate(value):
                    field(item, owner, (2, i), "%s.%s" % (label, names[i] if i < len(names) else "state[%d]" % i))
            elif part == 2 and type(value) is dict:
                for key, item in value.items():
                    field(item, owner, (2, key), "%s.%s" % (label, key))
            elif part == 4 and value is not None:  # a dict's entries, each a (key, value) pair: its value
                for i, (key, item) in enumerate(value):
                    visit(item, owner, (4, i, 1), "%s[%r]" % (label, key))
            elif value is not None:
                visit(value, owner, (part,), "%s<%s>" % (label, PARTS[part]))

    def field(value, owner, steps, label):
        found.append(Place(owner, steps, label, "field", value))
        if isinstance(value, bytearray) and steps[-1] == "handle" and value[:2] == b"{L":  # an XGBoost model
            found.append(Place(owner, steps, label, "model", value))
        visit(value, owner, steps, label)

    def visit(value, owner, steps, label):
        if isinstance(value, (float, np.floating)):
            found.append(Place(owner, steps, label, "float", value))
            return
        if value is None or isinstance(value, (bool, np.bool_, str, bytes, bytearray, complex)):
            return
        if isinstance(value, (int, np.integer)):
            found.append(Place(owner, steps, label, "count", value))
            return
        found.append(Place(owner, steps, label, "held", value))
        if isinstance(value, np.ndarray):
            found.append(Place(owner, steps, label, "array", value))
            if value.dtype == object:
                for index in np.ndindex(value.shape):
                    visit(value[index], owner, steps + (index,), "%s[%s]" % (label, ", ".join(map(str, index))))
        elif type(value) in (list, tuple):
            for i, item in enumerate(value):
                visit(item, owner, steps + (i,), "%s[%d]" % (label, i))
        elif type(value) is dict:
            for key, item in value.items():
                field(item, owner, steps + (key,), "%s[%r]" % (label, key))
        else:
            if callable(value) and not isinstance(value, type) and (
                    type(value) not in listed or type(value) is functools.partial):  # not a listed object's __call__
                found.append(Place(owner, steps, label, "callable", value))
            if type(value) in listed and not isinstance(value, (np.dtype, np.generic)):
                owner_of(value, label, owner.chain + (owner,))

    owner_of(root, name, ())
    return found


# --- the changes tried at each place ------------------------------------------------------------------


def _as(a, dtype):
    try:
        return a.astype(dtype)
    except (TypeError, ValueError):
        return np.zeros(a.shape, dtype)


def _other_dtypes(dtype):
    if dtype == np.float64:
        return np.int64, np.float32
    if dtype == np.int64:
        return np.float64, np.int32
    return tuple(t for t in (np.float64, np.int64) if t != dtype)


def _with_field(a, fmt):
    """The structured array a with a field of format fmt appended after its own, which keep their
    names, types and offsets."""
    fields = a.dtype.fields
    names = list(a.dtype.names)
    dtype = np.dtype({"names": names + ["appended"], "formats": [fields[n][0] for n in names] + [fmt],
                      "offsets": [fields[n][1] for n in names] + [a.dtype.itemsize],
                      "itemsize": a.dtype.itemsize + np.dtype(fmt).itemsize})
    made = np.zeros(a.shape, dtype)
    for n in names:
        made[n] = a[n]
    return made


def _layout_changes(a):
    """(how, array) for each change of how a's items lie in memory, the values kept: what
    compiled code that reads the array where it lies takes on trust."""
    made = []
    if a.dtype.names:
        made += [("a field of %s appended" % np.dtype(fmt).name, _with_field(a, fmt)) for fmt in ("<i8", "u1")]
    if a.dtype != object and a.dtype.itemsize > 1:
        made.append(("its byte order swapped", a.astype(a.dtype.newbyteorder())))
    if a.ndim >= 2 and a.size > 1:
        made.append(("Fortran order", np.asfortranarray(a)))
    return made


def _float_items(a):
    """(how, array) for each non-finite value set at a float array's first item."""
    if a.dtype.kind not in "fc" or not a.size:
        return []
    made = []
    for how, value in (("NaN", np.nan), ("infinite", np.inf)):
        changed = a.copy()
        changed.flat[0] = value
        made.append(("%s at its first item" % how, changed))
    return made


def array_changes(a):
    """(how, array) for each change of the array a."""
    made = [("an extra leading axis", a[np.newaxis]), ("an extra trailing axis", a[..., np.newaxis])]
    if a.ndim:
        made += [("first dimension x1000", np.repeat(a, 1000, axis=0)), ("empty", a[:0])]
    made += [("dtype " + np.dtype(t).name, _as(a, t)) for t in _other_dtypes(a.dtype)]
    if a.dtype != object:
        made.append(("object dtype", _as(a, object)))
    return made + _layout_changes(a) + _float_items(a)


# a float's changes: not a number, either infinity, and the ends of the domains of scales and exponents
FLOATS = (("NaN", np.nan), ("inf", np.inf), ("-inf", -np.inf), ("-1.0", -1.0), ("0.0", 0.0))


def float_changes(x):
    """(how, number) for each change of the float x, of x's type."""
    return [(how, type(x)(value)) for how, value in FLOATS]


def count_changes(n):
    """(how, number) for each change of the integer n: of n's type where it holds the number."""
    made = []
    for how, value in (("0", 0), ("-1", -1), ("2**31", 2**31), ("10**9", 10**9)):
        try:
            same = type(n)(value)
        except (OverflowError, ValueError):
            same = value
        made.append((how, same if same == value else value))
    return made


def sparse_changes(state):
    """(how, state) for each change of the index arrays of a sparse matrix's state."""
    data = state["data"]
    if "indptr" in state:
        indices, indptr = state["indices"], state["indptr"]
        made = [("indptr decreasing", dict(state, indptr=indptr[::-1].copy())),
                ("indices decreasing", dict(state, indices=indices[::-1].copy()))]
        if len(indices):
            beyond = indices.copy()
            beyond[0] = 10**9
            made.append(("an index beyond the shape", dict(state, indices=beyond)))
        made.append(("no stored values", dict(state, data=data[:0], indices=indices[:0])))
        if len(indptr) > 1:
            huge = np.zeros_like(indptr)
            huge[len(indptr) // 2] = 10**9
            made.append(("no stored values, indptr with a huge middle value",
                         dict(state, data=data[:0], indices=indices[:0], indptr=huge)))
        return made
    if "coords" in state or "row" in state:  # COO: its coordinates, one array per axis
        coords = tuple(state["coords"]) if "coords" in state else (state["row"], state["col"])

        def with_coords(new, **more):
            named = {"coords": tuple(new)} if "coords" in state else {"row": new[0], "col": new[1]}
            return dict(state, **named, **more)

        made = [("indices decreasing", with_coords([c[::-1].copy() for c in coords]))]
        if len(data):
            beyond = [c.copy() for c in coords]
            beyond[-1][0] = 10**9
            made.append(("an index beyond the shape", with_coords(beyond)))
        made += [("no stored values", dict(state, data=data[:0])),
                 ("no stored values, indices kept", with_coords([c[:0] for c in coords]))]
        return made
    return []


SIZED = (("numpy.repeat, repeats=10**6, axis=0", np.repeat, {"repeats": 10**6, "axis": 0}),
         ("numpy.ones_like, shape=(60000, 60000)", np.ones_like, {"shape": (60000, 60000)}))
CALLABLES = (("numpy.repeat", np.repeat), ("numpy.ones_like", np.ones_like), ("numpy.full", np.full),
             ("builtins.print", builtins.print)) + tuple(
    ("partial(%s)" % how, functools.partial(fn, **keywords)) for how, fn, keywords in SIZED)


def model_changes(model):
    """(how, document) for each change of an XGBoost model's values that XGBoost's own API can
    write (xgboost_documents.semantic_changes)."""
    original, made = decode(bytes(model)), []
    for how, change in semantic_changes(original):
        doc = copy.deepcopy(original)
        change(doc)
        made.append((how, doc))
    return made


def other_types(value):
    """(how, value) for each value of another type tried in a field that holds `value`."""
    if isinstance(value, np.ndarray):
        return [("an int", 7), ("a list of its items", value.tolist()), ("a dict", {"a": 1})]
    if isinstance(value, (bool, np.bool_, int, float, np.number)):
        return [("a text", "1"), ("an array", np.arange(3))]
    if isinstance(value, (str, bytes)):
        return [("an int", 7), ("a list of it", [value])]
    if value is None:
        return [("an int", 7), ("a text", "x")]
    if type(value) in (list, tuple):
        return [("an int", 7), ("a dict", {"a": 1})]
    if type(value) is dict:
        return [("an int", 7), ("a list", [1, 2])]
    return [("an int", 7), ("a text", "x"), ("a dict", {})]


def repeats(value):
    """(how, value) for each way of holding `value` many times where it was held once. The
    pickle writes it once and then refers to it through its memo, as it does to each inner list:
    six levels of lists of 10 are a few hundred bytes of the row, and hold it a million times."""
    nested = value
    for _ in range(6):
        nested = [nested] * 10
    return [("repeated 10 times in a list", [value] * 10), ("repeated 1000 times in a tuple", (value,) * 1000),
            ("repeated 10**6 times: 6 levels of lists of 10", nested)]


def _without(holder, key):
    """The dict or tuple holder without its field key."""
    if type(holder) is tuple:
        return holder[:key] + holder[key + 1:]
    return {k: v for k, v in holder.items() if k != key}


def _renamed(holder, key):
    """The dict holder with its key renamed, in its place."""
    return {("%s_x" % k if k == key else k): v for k, v in holder.items()}


def _replaced(container, steps, change):
    """container with the item at steps replaced by change(item), copying only what is on the way."""
    if not steps:
        return change(container)
    key, rest = steps[0], steps[1:]
    if isinstance(container, np.ndarray):
        made = container.copy()
        made[key] = _replaced(container[key], rest, change)
        return made
    if type(container) is tuple:
        return container[:key] + (_replaced(container[key], rest, change),) + container[key + 1:]
    made = type(container)(container)
    made[key] = _replaced(container[key], rest, change)
    return made


def _holder(place):
    """The dict or tuple that holds a place, in its owner's reduce value."""
    container = place.owner.reduced
    for step in place.steps[:-1]:
        container = container[step]
    return container


def _keywords_beside(place):
    """The steps to the keywords stored beside a callable place, or None."""
    *where, key = place.steps
    if where == [2] and type(place.owner.reduced[2]) is tuple:
        names = TUPLE_NAMES.get(_qualname(place.owner.reduced[0]), ())
        partners = TUPLE_KEYWORDS.get(names[key], ()) if key < len(names) else ()
        found = [names.index(p) for p in partners if p in names and names.index(p) < len(place.owner.reduced[2])]
        return (2, found[0]) if found else None
    partner = KEYWORDS.get(key) if isinstance(key, str) else None
    if partner is None:
        return None
    container = _holder(place)
    return tuple(where) + (partner,) if isinstance(container, dict) and partner in container else None


def _field_edits(place):
    """(how, change) for a field removed and, a key, renamed."""
    *where, key = place.steps

    def editing(edit):
        return lambda reduced: _replaced(reduced, tuple(where), lambda holder: edit(holder, key))

    made = [("removed", editing(_without))]
    if type(_holder(place)) is dict:
        made.append(("renamed (its key + '_x')", editing(_renamed)))
    return made


def changes_at(place):
    """(how, change) for each change tried at a place: change(reduced) gives the owner's changed
    reduce value."""
    def setting(value, steps=place.steps):
        return lambda reduced: _replaced(reduced, steps, lambda _: value)

    if place.kind == "array":
        return [(how, setting(a)) for how, a in array_changes(place.value)]
    if place.kind == "count":
        return [(how, setting(n)) for how, n in count_changes(place.value)]
    if place.kind == "float":
        return [(how, setting(x)) for how, x in float_changes(place.value)]
    if place.kind == "sparse":
        return [(how, setting(state)) for how, state in sparse_changes(place.owner.reduced[2])]
    if place.kind == "field":
        values = ([] if place.value is None else [("None", None)]) + other_types(place.value)
        return _field_edits(place) + [(how, setting(v)) for how, v in values]
    if place.kind == "held":
        return [(how, setting(v)) for how, v in repeats(place.value)]
    if place.kind == "state":  # the object made as its reduce value makes it, and given nothing
        return [("its state left out", setting(None))]
    if place.kind == "model":
        return [(how, setting(bytearray(encode(doc)))) for how, doc in model_changes(place.value)]
    made = [("replaced by " + how, setting(fn)) for how, fn in CALLABLES]
    beside = _keywords_beside(place)
    if beside is not None:
        for how, fn, keywords in SIZED:
            def both(reduced, fn=fn, keywords=keywords):
                return _replaced(setting(fn)(reduced), beside, lambda _: keywords)
            made.append(("replaced by " + how + " (its stored keywords)", both))
    return made


@dataclass
class Case:
    variant: Variant
    label: str  # the place, or "" for the legitimate instance
    kind: str  # the place's kind, or "legitimate"
    how: str
    owner: Owner = None
    change: object = None

    def row(self):
        """The pickle of the variant's instance with this case's change."""
        if self.owner is None:
            return pickle.dumps(self.variant.obj, protocol=4)
        rewrites = {id(o.obj): o.reduced for o in self.owner.chain}
        rewrites[id(self.owner.obj)] = self.change(self.owner.reduced)

        def swap(o):
            reduced = rewrites.get(id(o))
            if reduced is None:
                return None
            return tuple(reduced[:3]) + tuple(None if r is None else iter(r) for r in reduced[3:])

        return crafted(self.variant.obj, swap)

    def work(self):
        """What the worker takes: the row, the rows to use it on, and whether to compare with plain loading."""
        return {"row": self.row(), "x": self.variant.x, "y": self.variant.y, "plain": self.owner is None}


def cases_of(variant):
    """The legitimate case of a variant, then every change at every place."""
    made = [Case(variant, "", "legitimate", "as fitted")]
    for place in places(variant.obj, type(variant.obj).__name__):
        for how, change in changes_at(place):
            made.append(Case(variant, place.label, place.kind, how, place.owner, change))
    return made


# --- samples ------------------------------------------------------------------------------------------


def attribute(case):
    """The attribute of a case, whatever the item of a list or array: estimators_[*].tree_.nodes."""
    return re.sub(r"\[[0-9, ]+\]", "[*]", case.label)


def _stable(text):
    return zlib.crc32(text.encode())


# in the sample, per class: how many of its fields, and of the objects it holds, have every change tried
WHOLE = {"field": 3, "held": 2}
# the classes (by module) whose every change the sample tries: XGBoost's, whose booster holds a
# handle into native code that its state alone fills, in the sets that have the library; on
# their first EVERY_CHANGE_VARIANTS variants, and on the others every change of the booster
EVERY_CHANGE = ("xgboost.",)
EVERY_CHANGE_VARIANTS = 2
BOOSTER = "._Booster"


def _every_change(case, variants):
    """Whether the sample takes every change of the case's kind: those of the classes of
    EVERY_CHANGE, on their first variants (`variants`: the names met per class, in order) and at
    their booster."""
    cls = case.variant.cls
    if not cls.startswith(EVERY_CHANGE):
        return False
    names = variants.setdefault(cls, [])
    if case.variant.name not in names:
        names.append(case.variant.name)
    return names.index(case.variant.name) < EVERY_CHANGE_VARIANTS or BOOSTER in case.label


def sample(cases):
    """A deterministic sample of cases: every legitimate one, every change of a sparse matrix or a
    callable (a few per class) and every change of the classes of EVERY_CHANGE (see
    _every_change); for each other class, one change of each other attribute, picked among them by
    a hash of the attribute, except fields and objects held: every change of a few of them
    (WHOLE), picked by a hash; and then one case of each way of changing that the class offers
    and the picks missed."""
    picked, by_attribute, by_how, variants = [], {}, {}, {}
    for case in cases:
        if case.owner is None or case.kind in ("sparse", "callable") or _every_change(case, variants):
            picked.append(case)
            continue
        by_attribute.setdefault((case.variant.cls, attribute(case), case.kind), []).append(case)
        by_how.setdefault((case.variant.cls, case.how), []).append(case)
    chosen, whole = {id(c) for c in picked}, {}
    for key in sorted(by_attribute, key=lambda k: _stable(repr(k))):
        cls, _, kind = key
        if kind not in WHOLE:
            chosen.add(id(by_attribute[key][_stable(repr(key)) % len(by_attribute[key])]))
        elif whole.setdefault((cls, kind), 0) < WHOLE[kind]:
            whole[cls, kind] += 1
            hows = {}
            for case in by_attribute[key]:
                hows.setdefault(case.how, []).append(case)
            chosen.update(id(group[_stable(repr(key) + how) % len(group)]) for how, group in hows.items())
    for key, group in by_how.items():
        if not any(id(c) in chosen for c in group):
            chosen.add(id(group[_stable(repr(key)) % len(group)]))
    return [c for c in cases if id(c) in chosen]


def quick_sample(cases):
    """A few cases per class, in seconds: the legitimate instance of its first variant and one
    change, picked by a hash of the class."""
    picked, changed, first = [], {}, {}
    for case in cases:
        cls = case.variant.cls
        if case.owner is None and first.setdefault(cls, case.variant) is case.variant:
            picked.append(case)
        elif case.owner is not None:
            changed.setdefault(cls, []).append(case)
    chosen = {id(c) for c in picked} | {id(group[_stable(cls) % len(group)]) for cls, group in changed.items()}
    return [c for c in cases if id(c) in chosen]


# --- outcomes -----------------------------------------------------------------------------------------


FAILURES = ("crash", "hang", "memory", "error")


def run(cases, workers=2, timeout=20.0, memory_mb=2048, per_class=False):
    """The outcome of each case (in order), run in `workers` worker processes at a time: each
    given a share of the classes (the largest first, to the least loaded), or, per_class, each
    class in a worker process of its own (fewer rows in memory at once); the classes of
    EVERY_CHANGE count as one class per variant. Raises LeftBehind, once every case has its
    outcome, when a process that a worker started outlived it."""
    classes = {}
    for i, case in enumerate(cases):  # the classes whose every change is tried: each variant apart
        cls = case.variant.cls
        classes.setdefault((cls, case.variant.name) if cls.startswith(EVERY_CHANGE) else cls, []).append(i)
    if per_class:
        units = list(classes.values())
    else:
        units = [[] for _ in range(max(1, workers))]
        for indexes in sorted(classes.values(), key=len, reverse=True):
            min(units, key=len).extend(indexes)
    outcomes, pending, errors, left, lock = [None] * len(cases), [u for u in units if u], [], [], threading.Lock()
    stop = threading.Event()

    def work():
        while True:
            with lock:
                if not pending or errors or stop.is_set():
                    return
                unit = pending.pop(0)
            try:
                done = run_in_worker([cases[i].work() for i in unit], "use", timeout, memory_mb, stop=stop)
            except LeftBehind as error:  # reported once every case has run
                done = error.outcomes
                left.extend(error.processes)
            except Stopped:
                return
            except BaseException as error:  # raised again by the caller's thread
                errors.append(error)
                return
            for i, outcome in zip(unit, done):
                outcomes[i] = outcome

    threads = [threading.Thread(target=work) for _ in range(max(1, workers))]
    for t in threads:
        t.start()
    try:
        for t in threads:
            t.join()
    except BaseException:  # interrupted: the threads end their workers, and then stop
        stop.set()
        for t in threads:
            t.join()
        raise
    if errors:
        raise errors[0]
    if left:
        raise LeftBehind(left, outcomes)
    return outcomes


# what joblib raises when a process of its pool died: a crash, though the use raised it as an exception
POOL_DIED = ("TerminatedWorkerError", "BrokenProcessPool")


def _pool_died(outcome):
    return sorted(use for use, r in outcome.get("uses", {}).items() if r in POOL_DIED)


def verdict(outcome):
    """refused, exception (some use raised a Python exception) or worked; or what failed."""
    kind = outcome["outcome"]
    if kind == "used" and _pool_died(outcome):
        return "crash"
    if kind == "used":
        return "exception" if any(r not in ("ok", "absent") for r in outcome["uses"].values()) else "worked"
    return kind


def described(outcome):
    kind = outcome["outcome"]
    where = " at " + outcome["at"] if outcome.get("at") else ""
    if kind == "used" and _pool_died(outcome):
        return "crash of a process of joblib's pool at %s" % ", ".join(_pool_died(outcome))
    if kind == "crash":
        code = outcome.get("code")
        return "crash (%s)%s" % ("signal %d" % -code if code is not None and code < 0 else "exit %s" % code, where)
    if kind == "hang":
        return "hang%s" % where
    if kind == "memory":
        return "MemoryError%s" % where
    if kind == "error":
        return "%s at load (not an UnpicklingError): %s" % (outcome["type"], outcome["message"][:200])
    return kind


def failure(case, outcome):
    """The line that reports a failed case, or None: a crash, hang or MemoryError, a load error
    that is not an UnpicklingError; and for a legitimate instance, a refusal or a use that
    differs from plain unpickling."""
    kind = verdict(outcome)
    if case.owner is None:
        if kind == "refused":
            return "%s: legitimate instance refused: %s" % (case.variant.name, outcome["message"])
        if kind in ("exception", "worked") and outcome["uses"] != outcome["plain"]:
            differ = sorted(k for k in outcome["uses"] if outcome["uses"][k] != outcome["plain"].get(k))
            return "%s: legitimate instance used unlike plain unpickling: %s" % (
                case.variant.name, ", ".join("%s %s, plainly %s" % (k, outcome["uses"][k], outcome["plain"].get(k))
                                             for k in differ))
    if kind not in FAILURES:
        return None
    return "%s: %s: %s: %s" % (case.variant.name, case.label or "legitimate instance", case.how, described(outcome))
