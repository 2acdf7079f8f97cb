"""Stored linear models, support vector machines, naive Bayes, perceptrons, calibration and the
preprocessing they carry load as plain unpickling loads them, and predict and transform alike;
crafted ones whose state scikit-learn's compiled code (libsvm, SciPy's sparse matrices built from
an encoder's codes) would read out of bounds are refused cleanly with an UnpicklingError that
names the type and the field, in a worker process, loaded directly and as a stored row.
"""
import importlib.util
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import quelvo_core as qc
from quelvo_core.db import models
from test_stored_sklearn_trees import plain
from test_stored_state import (assert_refused_cleanly, crafted, made_rows, refusal_outcomes, run_in_worker,
                               with_state)

pytestmark = pytest.mark.xdist_group("stored-sklearn-models")


def _data(seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(60, 3))
    y = (x[:, 0] > 0).astype(int) + (x[:, 1] > 0)
    return x, y, rng.integers(0, 4, size=(60, 3))


X, Y, COUNTS = _data()


def _quiet(fit):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # convergence and deprecation warnings of small fits
        return fit()


# --- every listed class, fitted ------------------------------------------------------------------------


def _linear():
    from sklearn.linear_model import LogisticRegression, Perceptron, RidgeClassifier, SGDClassifier
    from sklearn.svm import LinearSVC

    two = (Y > 0).astype(int)
    made = {"logistic regression": (LogisticRegression().fit(X, Y), X, "predict_proba predict_log_proba"),
            "logistic regression of two classes": (LogisticRegression(fit_intercept=False).fit(X, two), X,
                                                   "predict_proba decision_function"),
            "logistic regression sparsified": (LogisticRegression().fit(X, Y).sparsify(), X, "predict_proba"),
            "logistic regression on four processes": (LogisticRegression(n_jobs=4).fit(X, Y), X, "predict"),
            "ridge classifier": (RidgeClassifier().fit(X, Y), X, "predict"),
            "ridge classifier of two classes": (RidgeClassifier().fit(X, two), X, "predict decision_function"),
            "ridge classifier of two labels at once": (RidgeClassifier(fit_intercept=False)
                                                       .fit(X, np.column_stack([two, 1 - two])), X, "predict"),
            "perceptron": (Perceptron().fit(X, Y), X, "predict"),
            "logistic regression of float32 input": (LogisticRegression().fit(X.astype(np.float32), Y),
                                                     X.astype(np.float32), "predict_proba"),
            "linear svc": (LinearSVC().fit(X, Y), X, "decision_function"),
            "linear svc of crammer and singer": (LinearSVC(multi_class="crammer_singer").fit(X, Y), X,
                                                 "decision_function"),
            "linear svc without intercept": (LinearSVC(fit_intercept=False).fit(X, two), X, "decision_function")}
    made["sgd averaged, stopped early"] = (SGDClassifier(average=True, early_stopping=True, max_iter=20,
                                                         random_state=0).fit(X, Y), X, "decision_function")
    for loss in SGDClassifier.loss_functions:  # each loss object the library pickles
        made["sgd " + loss] = (SGDClassifier(loss=loss, max_iter=20, random_state=0).fit(X, Y), X, "predict")
    return made


def _bayes_and_others():
    from sklearn.covariance import OAS, EmpiricalCovariance, LedoitWolf, ShrunkCovariance
    from sklearn.discriminant_analysis import LinearDiscriminantAnalysis
    from sklearn.dummy import DummyClassifier
    from sklearn.naive_bayes import BernoulliNB, CategoricalNB, ComplementNB, GaussianNB, MultinomialNB
    from sklearn.neural_network import MLPClassifier

    outputs = np.column_stack([Y, Y > 0])
    return {"discriminant analysis": (LinearDiscriminantAnalysis().fit(X, Y), X, "predict_proba transform names"),
            "discriminant analysis by eigenvectors": (LinearDiscriminantAnalysis(solver="eigen").fit(X, Y), X,
                                                      "predict_proba transform"),
            "discriminant analysis by least squares": (LinearDiscriminantAnalysis(solver="lsqr").fit(X, Y), X,
                                                       "predict_proba"),
            "discriminant analysis given an estimate of covariance": (
                LinearDiscriminantAnalysis(solver="lsqr", covariance_estimator=OAS()).fit(X, Y), X, "predict_proba"),
            "discriminant analysis given a shrunk covariance without its precision": (
                LinearDiscriminantAnalysis(solver="eigen", covariance_estimator=ShrunkCovariance(store_precision=False))
                .fit(X, Y), X, "predict_proba transform"),
            "empirical covariance without its precision": (EmpiricalCovariance(store_precision=False).fit(X), X,
                                                           "mahalanobis score"),
            "ledoit-wolf covariance": (LedoitWolf().fit(X), X, "mahalanobis score"),
            "gaussian nb": (GaussianNB().fit(X, Y), X, "predict_proba"),
            "gaussian nb of given priors": (GaussianNB(priors=[0, 1, 0]).fit(X, Y), X, "predict_proba"),
            "bernoulli nb": (BernoulliNB().fit(X, Y), X, "predict_proba"),
            "multinomial nb": (MultinomialNB().fit(COUNTS, Y), COUNTS, "predict_proba"),
            "complement nb": (ComplementNB().fit(COUNTS, Y), COUNTS, "predict_proba"),
            "categorical nb": (CategoricalNB().fit(COUNTS, Y), COUNTS, "predict_proba"),
            "mlp adam": (MLPClassifier(hidden_layer_sizes=(4,), max_iter=30, random_state=0).fit(X, Y), X,
                         "predict_proba"),
            "mlp sgd": (MLPClassifier(hidden_layer_sizes=(4,), solver="sgd", max_iter=30, random_state=0).fit(X, Y),
                        X, "predict"),
            "mlp of two classes and two layers": (MLPClassifier(hidden_layer_sizes=(4, 3), solver="lbfgs", max_iter=30,
                                                                random_state=0).fit(X, Y > 0), X, "predict_proba"),
            "dummy": (DummyClassifier(strategy="stratified", random_state=0).fit(X, Y), X, "predict_proba"),
            "dummy uniform": (DummyClassifier(strategy="uniform", random_state=0).fit(X, Y), X, "predict_proba"),
            "dummy prior of two outputs": (DummyClassifier(strategy="prior").fit(X, outputs), X,
                                           "predict predict_proba"),
            "dummy constant": (DummyClassifier(strategy="constant", constant=2).fit(X, Y), X, "predict predict_proba"),
            "dummy constants of two outputs": (DummyClassifier(strategy="constant", constant=[1, True])
                                               .fit(X, outputs), X, "predict")}


def _svms():
    from sklearn.svm import SVC, NuSVC

    sparse, kernel = sp.csr_matrix(X), X @ X.T
    return {"svc": (SVC().fit(X, Y), X, "predict decision_function"),
            "svc probability": (SVC(probability=True, random_state=0).fit(X, Y), X, "predict_proba"),
            "svc precomputed": (SVC(kernel="precomputed").fit(kernel, Y), kernel, "predict decision_function"),
            "svc sparse": (SVC(kernel="linear").fit(sparse, Y), sparse, "predict decision_function"),
            "svc sparse probability": (SVC(probability=True, random_state=0).fit(sparse, Y), sparse,
                                       "predict predict_proba"),
            "svc polynomial with probabilities, deciding one against one": (
                SVC(kernel="poly", degree=2, probability=True, decision_function_shape="ovo", random_state=0)
                .fit(X, Y), X, "predict_proba decision_function"),
            "svc of balanced class weights, sparse": (SVC(kernel="sigmoid", class_weight="balanced").fit(sparse, Y),
                                                      sparse, "predict decision_function"),
            "nu svc": (NuSVC().fit(X, Y), X, "predict"),
            "nu svc sparse with probabilities": (NuSVC(probability=True, random_state=0).fit(sparse, Y), sparse,
                                                 "predict_proba")}


def _calibrated():
    from sklearn.calibration import CalibratedClassifierCV
    from sklearn.linear_model import LogisticRegression
    from sklearn.naive_bayes import GaussianNB
    from sklearn.svm import LinearSVC

    made = {"calibrated sigmoid": (CalibratedClassifierCV(LinearSVC(), cv=2).fit(X, Y), X, "predict_proba"),
            "calibrated isotonic": (CalibratedClassifierCV(GaussianNB(), cv=2, method="isotonic").fit(X, Y), X,
                                    "predict_proba"),
            "calibrated isotonic, one classifier": (CalibratedClassifierCV(LogisticRegression(), cv=2,
                                                                           method="isotonic", ensemble=False)
                                                    .fit(X, Y), X, "predict_proba")}
    if importlib.util.find_spec("sklearn.frozen"):
        from sklearn.frozen import FrozenEstimator

        frozen = FrozenEstimator(LogisticRegression().fit(X, Y))
        made["calibrated frozen"] = (CalibratedClassifierCV(frozen).fit(X, Y), X, "predict_proba")
        try:
            made["calibrated temperature"] = (CalibratedClassifierCV(LogisticRegression(), cv=2, method="temperature")
                                              .fit(X, Y), X, "predict_proba")
        except ValueError:  # the method came after the frozen estimator
            pass
    return made


def _preprocessing():
    from sklearn.impute import MissingIndicator, SimpleImputer
    from sklearn.preprocessing import (FunctionTransformer, KBinsDiscretizer, MaxAbsScaler, MinMaxScaler,
                                       OneHotEncoder, OrdinalEncoder, RobustScaler, StandardScaler)

    holes = X.copy()
    holes[::7, 1] = np.nan
    words = np.array(["u", "v", "w"], dtype=object)[COUNTS % 3]
    words_missing = words.copy()
    words_missing[::6, 0] = np.nan
    counted = pd.DataFrame({"a": pd.array([1, None, 3] * 20, dtype="Int64")})
    return {"standard scaler": (StandardScaler().fit(X), X, "transform inverse names"),
            "standard scaler keeping the data": (StandardScaler(with_mean=False, with_std=False).fit(X), X,
                                                 "transform names"),
            "min max scaler": (MinMaxScaler(clip=True).fit(X), X, "transform inverse"),
            "robust scaler": (RobustScaler().fit(X), X, "transform inverse"),
            "robust scaler without centring": (RobustScaler(with_centering=False).fit(X), X, "transform"),
            "max abs scaler": (MaxAbsScaler().fit(X), sp.csr_matrix(X), "transform"),
            "bins one-hot": (KBinsDiscretizer(n_bins=3).fit(X), X, "transform names"),
            "bins ordinal": (KBinsDiscretizer(n_bins=3, encode="ordinal", dtype=np.float32).fit(X), X,
                             "transform inverse"),
            "bins by quantiles, one-hot dense": (KBinsDiscretizer(n_bins=4, strategy="quantile", encode="onehot-dense")
                                                 .fit(X), X, "transform inverse names"),
            "one-hot": (OneHotEncoder().fit(COUNTS), COUNTS, "transform"),
            "one-hot of words and NaN": (OneHotEncoder(handle_unknown="ignore").fit(words_missing), words_missing,
                                         "transform names"),
            "one-hot drop first": (OneHotEncoder(drop="first", sparse_output=False).fit(COUNTS), COUNTS, "transform"),
            "one-hot infrequent": (OneHotEncoder(max_categories=2, handle_unknown="infrequent_if_exist",
                                                 sparse_output=False).fit(COUNTS), COUNTS + 1, "transform"),
            "ordinal": (OrdinalEncoder().fit(COUNTS), COUNTS, "transform inverse"),
            "ordinal of words to integers": (OrdinalEncoder(dtype=np.int32).fit(words), words, "transform"),
            "function": (FunctionTransformer(np.log1p).fit(np.abs(X)), np.abs(X), "transform"),
            "function and its inverse": (FunctionTransformer(np.log1p, inverse_func=np.expm1, validate=True,
                                                             feature_names_out="one-to-one").fit(np.abs(X)),
                                         np.abs(X), "transform inverse names"),
            "function rounding to stored decimals": (FunctionTransformer(np.round, kw_args={"decimals": 2}).fit(X), X,
                                                     "transform"),
            "function clipping, held by a partial": (
                FunctionTransformer(__import__("functools").partial(np.clip, a_min=-1.0, a_max=np.float64(1.0))).fit(X),
                X, "transform"),
            "imputer": (SimpleImputer(add_indicator=True).fit(holes), holes, "transform names"),
            "imputer of the commonest word": (SimpleImputer(missing_values="u", strategy="most_frequent").fit(words),
                                              words, "transform"),
            "imputer of pandas' missing value": (SimpleImputer(missing_values=pd.NA, strategy="most_frequent")
                                                 .fit(counted), counted, "transform"),
            "missing indicator": (MissingIndicator(features="all").fit(holes), holes, "transform"),
            "missing indicator of sparse input": (MissingIndicator(sparse=True).fit(sp.csr_matrix(holes)),
                                                  sp.csr_matrix(holes), "transform"),
            "missing indicator of the features missing": (MissingIndicator().fit(holes), holes, "transform names")}


def _labels_and_compositions():
    from sklearn.compose import ColumnTransformer
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import FeatureUnion, Pipeline
    from sklearn.preprocessing import LabelBinarizer, LabelEncoder, MinMaxScaler, OneHotEncoder, StandardScaler

    names = np.array(["u", "v", "w"])[Y]
    frame = pd.DataFrame({"a": X[:, 0], "b": X[:, 1], "c": names})
    union = FeatureUnion([("min max", MinMaxScaler()), ("standard", StandardScaler())],
                         transformer_weights={"min max": 2, "standard": 0.5})
    several = np.column_stack([Y > 0, Y > 1, Y == 0]).astype(int)
    made = {"label encoder": (LabelEncoder().fit(names), names, "transform"),
            "label binarizer": (LabelBinarizer().fit(names.astype(object)), names.astype(object), "transform"),
            "label binarizer numbers": (LabelBinarizer().fit(Y), Y, "transform"),
            "label binarizer of several labels, sparse": (LabelBinarizer(sparse_output=True).fit(several), several,
                                                          "transform inverse"),
            "pipeline": (Pipeline([("union", union), ("model", LogisticRegression())]).fit(X, Y), X, "predict_proba"),
            "column transformer": (ColumnTransformer([("n", StandardScaler(), ["a"]), ("c", OneHotEncoder(), ["c"])],
                                                     remainder="passthrough").fit(frame), frame, "transform"),
            # (set once fitted, and not transforming: both would start the worker processes)
            "feature union on every processor": (FeatureUnion([("n", StandardScaler())]).fit(X).set_params(n_jobs=-1),
                                                 X, "names"),
            "column transformer on four processes": (ColumnTransformer([("n", StandardScaler(), [0, 1])]).fit(X)
                                                     .set_params(n_jobs=4), X, "names")}
    if importlib.util.find_spec("sklearn.frozen"):  # templates of names came with it
        made["column transformer naming by a template"] = (
            ColumnTransformer([("n", StandardScaler(), ["a"]), ("c", OneHotEncoder(), ["c"])],
                              verbose_feature_names_out="{feature_name}-{transformer_name!r}").fit(frame), frame,
            "transform names")
    return made


@pytest.fixture(scope="module")
def fitted():
    made = {}
    for part in (_linear, _bayes_and_others, _svms, _calibrated, _preprocessing, _labels_and_compositions):
        made.update(_quiet(part))
    return made


def _outputs(obj, x, uses):
    """What the object gives for `x` by each of `uses`: methods given x, 'inverse' (its inverse
    transform of its transform) and 'names' (its names of output features)."""
    out = []
    for use in uses.split():
        if use == "names":
            value = obj.get_feature_names_out()
        elif use == "inverse":
            value = obj.inverse_transform(obj.transform(x))
        else:
            value = getattr(obj, use)(x)
        for each in value if isinstance(value, list) else [value]:  # a list: one array per output
            out.append(each.toarray() if sp.issparse(each) else np.asarray(each))
    return out


def alike(a, b):
    """Whether two objects loaded from one pickle hold the same state, attribute by attribute
    (SciPy's check of a sparse matrix as it loads gives its index arrays dtypes of their own,
    which a pickle of the whole object would show)."""
    if type(a) is not type(b) or vars(a).keys() != vars(b).keys():
        return False
    return all(pickle.dumps(v, protocol=4) == pickle.dumps(vars(b)[k], protocol=4) for k, v in vars(a).items())


def test_every_fitted_class_loads_and_works_alike(fitted):
    for name, (obj, x, uses) in fitted.items():
        for protocol in (2, 5):
            data = pickle.dumps(obj, protocol=protocol)
            pickle.loads(data)  # see test_rows_of_every_kind_load: later loads compare alike
            plain, back = pickle.loads(data), models.restricted_loads(data)
            assert alike(back, plain), (name, protocol)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                for mine, theirs in zip(_outputs(back, x, uses), _outputs(plain, x, uses)):
                    np.testing.assert_array_equal(mine, theirs, err_msg=name)


def test_every_fitted_class_loads_as_a_stored_row(fitted):
    holder = qc.Pipeline(name="holder", project=qc.project.Project("p", _id=1), record_to_db=False)
    holder.store.held = {name: obj for name, (obj, _, _) in fitted.items()}
    [outcome] = run_in_worker([pickle.dumps(holder, protocol=4)], "row")
    assert outcome["outcome"] == "loaded", outcome


# --- crafted state ----------------------------------------------------------------------------------


def _svc(**options):
    from sklearn.svm import SVC

    x = sp.csr_matrix(X) if options.pop("sparse", False) else X @ X.T if options.get("kernel") == "precomputed" else X
    return _quiet(lambda: SVC(**options).fit(x, Y))


def svc_with(change, **options):
    return with_state(_svc(**options), change)


def svc_matrix_with(field, change, **options):
    """(SVC fitted on sparse input, swap) that writes its sparse matrix `field` with its state changed."""
    svc = _svc(sparse=True, **options)
    return svc, with_state(getattr(svc, field), change)[1]


def trailing_field(a):
    """`a` as the first field of a structured type with a field after it."""
    made = np.zeros(a.shape, dtype=[("value", a.dtype), ("after", "<i4")])
    made["value"] = a
    return made


def shifted_counts(s):
    counts = s["_n_support"].copy()
    counts[0] -= 10**8
    counts[1] += 10**8
    return dict(s, _n_support=counts)


def one_hot_with(change, **options):
    from sklearn.preprocessing import OneHotEncoder

    return with_state(OneHotEncoder(**options).fit(COUNTS), change)


def grouped_codes(s):
    mappings = [np.array([0, 10**9, 1, 1])] + s["_default_to_infrequent_mappings"][1:]
    return dict(s, _default_to_infrequent_mappings=mappings)


def categories_with(first):
    return lambda s: dict(s, categories_=[first] + s["categories_"][1:])


def isotonic_with(change):
    from sklearn.isotonic import IsotonicRegression

    return with_state(IsotonicRegression().fit(X[:, 0], X[:, 1]), change)


def logistic_with(change):
    from sklearn.linear_model import LogisticRegression

    return with_state(LogisticRegression().fit(X, Y), change)


def binarizer_with(classes):
    from sklearn.preprocessing import LabelBinarizer

    return with_state(LabelBinarizer().fit(Y), lambda s: dict(s, classes_=classes))


def fitted_with(make, **fields):
    """(estimator, swap) that writes the estimator that make() fits with some fields of its state
    set."""
    return with_state(_quiet(make), lambda s: dict(s, **fields))


def _gaussian_nb():
    from sklearn.naive_bayes import GaussianNB

    return GaussianNB().fit(X, Y)


def _logistic():
    from sklearn.linear_model import LogisticRegression

    return LogisticRegression().fit(X, Y)


def _function(func, **options):
    from sklearn.preprocessing import FunctionTransformer

    return lambda: FunctionTransformer(func, **options).fit(X)


def _union():
    from sklearn.pipeline import FeatureUnion
    from sklearn.preprocessing import StandardScaler

    return FeatureUnion([("standard", StandardScaler())]).fit(X)


def _fitted(module, name, *args, data=X, **options):
    """A function that fits module.name(**options) on `data` (and Y, or args[0] when given)."""
    cls = getattr(__import__(module, fromlist=[name]), name)
    return lambda: cls(**options).fit(data, *(args or (Y,)))


def _columns(**options):
    from sklearn.compose import ColumnTransformer
    from sklearn.preprocessing import StandardScaler

    frame = pd.DataFrame({"a" * 20000: X[:, 0], "b": X[:, 1]})  # a long name, as a stored frame may have
    return ColumnTransformer([("s", StandardScaler(), list(frame.columns))], **options).fit(frame)


def named_by_ones(s):
    """A column transformer's state that names its features by numpy.ones(transformer's name,
    feature's name) and names its transformer 10**10."""
    [(name, trans, columns)] = [t for t in s["transformers_"] if t[0] != "remainder"]
    return dict(s, verbose_feature_names_out=np.ones, transformers_=[(10**10, trans, columns)],
                _transformer_to_input_indices={10**10: s["_transformer_to_input_indices"][name]})


def _imputer():
    from sklearn.impute import SimpleImputer

    holes = X.copy()
    holes[::7, 1] = np.nan
    return SimpleImputer().fit(holes)


SVC_NAME = "sklearn.svm._classes.SVC has an inconsistent "
COLUMNS = "sklearn.compose._column_transformer.ColumnTransformer has an inconsistent 'verbose_feature_names_out': "
NOT_FLOATS = "it is not an array of native 64-bit floats in one block, which libsvm reads"
ONE_HOT = "sklearn.preprocessing._encoders.OneHotEncoder has an inconsistent "

# (crafted object and how it is written, what the refusal names)
CASES = {
    "svc counts before the first vector": (lambda: svc_with(shifted_counts),
                                           SVC_NAME + "'_n_support': position 0 counts -99999"),
    "svc counts of no class": (lambda: svc_with(lambda s: dict(s, _n_support=s["_n_support"][:0],
                                                                support_vectors_=s["support_vectors_"][:0])),
                               SVC_NAME + "'_n_support': it counts the support vectors of 0 classes"),
    "svc no vectors for its indices": (  # scikit-learn compares the counts only with vectors that hold values
        lambda: svc_with(lambda s: dict(s, support_vectors_=s["support_vectors_"][:0])),
        SVC_NAME + "'support_vectors_': it holds 0 rows for"),
    "svc coefficients of fewer classes": (lambda: svc_with(lambda s: dict(s, _dual_coef_=s["_dual_coef_"][:1])),
                                          SVC_NAME + "'_dual_coef_': its shape is not (2, "),
    "svc intercepts of fewer pairs": (lambda: svc_with(lambda s: dict(s, _intercept_=s["_intercept_"][:1])),
                                      SVC_NAME + "'_intercept_': it holds 1 values for 3 pairs of classes"),
    "svc probabilities of fewer pairs": (
        lambda: svc_with(lambda s: dict(s, _probA=s["_probA"][:1]), probability=True, random_state=0),
        SVC_NAME + "'_probA': it holds 1 values for 3 pairs of classes"),
    "svc precomputed column beyond": (
        lambda: svc_with(lambda s: dict(s, support_=np.full_like(s["support_"], 10**9)), kernel="precomputed"),
        SVC_NAME + "'support_': position 0 holds 1000000000, outside 0 to 59"),
    "svc sparse without probabilities": (
        lambda: svc_with(lambda s: dict(s, _probA=s["_probA"][:0], _probB=s["_probB"][:0]), sparse=True,
                         probability=True, random_state=0),
        SVC_NAME + "'_probA': it holds 0 values for 3 pairs of classes"),
    "svc sparse coefficients short": (
        lambda: svc_with(lambda s: dict(s, _dual_coef_=sp.csr_matrix(np.ones((2, 1)))), sparse=True),
        SVC_NAME + "'_dual_coef_': it holds 2 values for 2 rows of"),
    # Cython's check of the type of a typed buffer ends the process on a structured type whose
    # first field is what it expects and has another after it
    "svc support vectors of a structured type": (
        lambda: svc_with(lambda s: dict(s, support_vectors_=trailing_field(s["support_vectors_"]))),
        SVC_NAME + "'support_vectors_': " + NOT_FLOATS),
    "svc probabilities of a structured type": (
        lambda: svc_with(lambda s: dict(s, _probB=trailing_field(s["_probB"])), probability=True, random_state=0),
        SVC_NAME + "'_probB': " + NOT_FLOATS),
    "svc sparse coefficients of a structured type": (
        lambda: svc_matrix_with("_dual_coef_", lambda s: dict(s, data=trailing_field(s["data"]))),
        SVC_NAME + "'_dual_coef_.data': " + NOT_FLOATS),
    "svc sparse precomputed": (lambda: svc_with(lambda s: dict(s, kernel="precomputed"), sparse=True),
                               SVC_NAME + "'kernel': libsvm reads a precomputed kernel of sparse input"),
    "svc kernel function": (lambda: svc_with(lambda s: dict(s, kernel=np.dot)),
                            SVC_NAME + "'kernel': it is 'numpy.dot', which a stored object may not call when it is"),
    "svc implementation replaced": (lambda: svc_with(lambda s: dict(s, _impl="one_class")),
                                    SVC_NAME + "'_impl': its class defines it"),
    "svc field missing": (lambda: svc_with(lambda s: {k: v for k, v in s.items() if k != "_intercept_"}),
                          SVC_NAME + "'_intercept_': it is missing"),
    "svc sparse flag not a flag": (lambda: svc_with(lambda s: dict(s, _sparse=1)),
                                   SVC_NAME + "'_sparse': it is not a flag"),
    "one-hot categories out of order": (lambda: one_hot_with(categories_with(np.array([3, 1, 2, 0]))),
                                        ONE_HOT + "'categories_': position 1 holds a value below"),
    "one-hot categories with NaN first": (lambda: one_hot_with(categories_with(np.array([np.nan, 0.0, 1, 2]))),
                                          ONE_HOT + "'categories_': position 0 holds NaN before a number"),
    "one-hot complex categories": (lambda: one_hot_with(categories_with(np.arange(4) + 0j)),
                                   ONE_HOT + "'categories_': it holds complex numbers"),
    "one-hot fewer columns than categories": (
        lambda: one_hot_with(lambda s: dict(s, _n_features_outs=s["_n_features_outs"][:-1] + [1])),
        ONE_HOT + "'_n_features_outs': 1 columns of feature 2 for its 4 categories"),
    "one-hot more columns than categories": (
        lambda: one_hot_with(lambda s: dict(s, _n_features_outs=[10**9] + s["_n_features_outs"][1:])),
        ONE_HOT + "'_n_features_outs': 1000000000 columns for the 4 categories of feature 0"),
    "one-hot grouped code beyond": (
        lambda: one_hot_with(grouped_codes, max_categories=3, handle_unknown="infrequent_if_exist"),
        ONE_HOT + "'_default_to_infrequent_mappings': position 1 holds 1000000000, outside 0 to 2"),
    "one-hot dropped code below": (
        lambda: one_hot_with(lambda s: dict(s, _drop_idx_after_grouping=np.array([-10**9, 0, 0], dtype=object)),
                             drop="first"),
        ONE_HOT + "'_drop_idx_after_grouping': it drops the code -1000000000 of feature 0"),
    "one-hot first infrequent code beyond": (
        lambda: one_hot_with(lambda s: dict(s, _default_to_infrequent_mappings=[None] * 3, _n_features_outs=[4] * 3,
                                            _infrequent_indices=[np.array([10**9])] * 3),
                             max_categories=3, handle_unknown="infrequent_if_exist"),
        ONE_HOT + "'_infrequent_indices': its first code of feature 0 is not one of its columns"),
    "label binarizer classes of no order": (
        lambda: binarizer_with(np.array([5.0, np.nan, 1.0, 2.0], dtype=object)),
        "sklearn.preprocessing._label.LabelBinarizer has an inconsistent 'classes_': its labels are not all"),
    "isotonic thresholds unpaired": (
        lambda: isotonic_with(lambda s: dict(s, y_thresholds_=s["y_thresholds_"][:2])),
        "sklearn.isotonic.IsotonicRegression has an inconsistent 'y_thresholds_': it holds 2 values for"),
    "isotonic interpolation stored": (lambda: isotonic_with(lambda s: dict(s, f_=np.dot)),
                                      "sklearn.isotonic.IsotonicRegression has an inconsistent 'f_'"),
    # fitted arrays of other forms, which NumPy would broadcast against the input
    "gaussian nb means and variances of extra axes": (
        lambda: fitted_with(_gaussian_nb, theta_=np.zeros((3, 1000, 1, 1)), var_=np.ones((3, 1000, 1, 1, 1))),
        "sklearn.naive_bayes.GaussianNB has an inconsistent 'theta_': it is an array (3, 1000, 1, 1) of kind 'f', "
        "where fitting makes an array (3, 3) of numbers"),
    "logistic regression intercepts of extra axes": (
        lambda: fitted_with(_logistic, intercept_=np.zeros((2000, 1, 1))),
        "LogisticRegression has an inconsistent 'intercept_': it is an array (2000, 1, 1) of kind 'f', where fitting "
        "makes an array (3,) of numbers or a number"),
    "logistic regression coefficients of another width": (
        lambda: fitted_with(_logistic, coef_=np.zeros((3, 1000))),
        "LogisticRegression has an inconsistent 'coef_': it is an array (3, 1000) of kind 'f', where fitting makes "
        "an array (3, 3) of numbers or a sparse matrix (3, 3)"),
    "discriminant analysis scalings wider than its features": (
        lambda: fitted_with(_fitted("sklearn.discriminant_analysis", "LinearDiscriminantAnalysis"),
                            scalings_=np.zeros((3, 1000))),
        "LinearDiscriminantAnalysis has an inconsistent 'scalings_': it is an array (3, 1000) of kind 'f', where "
        "fitting makes an array (3, at most 3) of numbers"),
    "discriminant analysis naming components it does not have": (
        lambda: fitted_with(_fitted("sklearn.discriminant_analysis", "LinearDiscriminantAnalysis"),
                            _n_features_out=10**9),
        "LinearDiscriminantAnalysis has an inconsistent '_n_features_out': it is the integer 1000000000, where "
        "fitting makes the count at most 3"),
    "perceptron layer of extra axes": (
        lambda: fitted_with(_fitted("sklearn.neural_network", "MLPClassifier", hidden_layer_sizes=(4,), max_iter=5),
                            intercepts_=[np.zeros((1000, 4)), np.zeros(3)]),
        "MLPClassifier has an inconsistent 'intercepts_': item 0: it is an array (1000, 4) of kind 'f', where fitting "
        "makes an array (4,) of numbers"),
    "bernoulli nb threshold of extra axes": (
        lambda: fitted_with(_fitted("sklearn.naive_bayes", "BernoulliNB"), binarize=np.zeros((1000, 1, 1))),
        "BernoulliNB has an inconsistent 'binarize': it is an array (1000, 1, 1) of kind 'f', where fitting makes a "
        "number or None"),
    "categorical nb table of more categories": (
        lambda: fitted_with(_fitted("sklearn.naive_bayes", "CategoricalNB", data=COUNTS),
                            feature_log_prob_=[np.zeros((3, 10**4))] * 3),
        "CategoricalNB has an inconsistent 'feature_log_prob_': item 0: it is an array (3, 10000) of kind 'f', where "
        "fitting makes an array (3, 4) of numbers"),
    "dummy counting classes it does not have": (
        lambda: fitted_with(_fitted("sklearn.dummy", "DummyClassifier", strategy="uniform"), n_classes_=10**9),
        "DummyClassifier has an inconsistent 'n_classes_': it is the integer 1000000000, where fitting makes the "
        "count 3"),
    "dummy constant of another class": (
        lambda: fitted_with(_fitted("sklearn.dummy", "DummyClassifier", strategy="constant", constant=1),
                            constant="x" * 10**5),
        "DummyClassifier has an inconsistent 'constant': it is not one of the classes of output 0"),
    "sigmoid calibration of extra axes": (
        lambda: with_state(_quiet(_fitted("sklearn.calibration", "CalibratedClassifierCV", cv=2))
                           .calibrated_classifiers_[0].calibrators[0], lambda s: dict(s, a_=np.ones((1000, 1)))),
        "_SigmoidCalibration has an inconsistent 'a_': it is an array (1000, 1) of kind 'f', where fitting makes a "
        "number"),
    "imputer missing value of extra axes": (
        lambda: with_state(_imputer(), lambda s: dict(s, missing_values=np.zeros((1000, 1, 1)))),
        "SimpleImputer has an inconsistent 'missing_values': it is an array (1000, 1, 1) of kind 'f', where fitting "
        "makes a single value"),
    "imputer converting to a sub-array type": (
        lambda: with_state(_imputer(), lambda s: dict(s, _fit_dtype=np.dtype(("f8", (1000,))))),
        "SimpleImputer has an inconsistent '_fit_dtype'"),
    "ordinal encoder converting to a sub-array type": (
        lambda: fitted_with(_fitted("sklearn.preprocessing", "OrdinalEncoder", None), dtype=np.dtype(("f8", (1000,)))),
        "OrdinalEncoder has an inconsistent 'dtype': it is a 'numpy.dtypes.VoidDType'"),
    "missing indicator of features it does not have": (
        lambda: fitted_with(_fitted("sklearn.impute", "MissingIndicator", None, features="all"),
                            features_=np.arange(10**5)),
        "MissingIndicator has an inconsistent 'features_': it is an array (100000,) of kind 'i', where fitting makes "
        "an array (at most 3,) of integers"),
    # functions called on the input, with keywords that size what they make
    "function transformer repeating its input": (
        lambda: plain(_function(np.repeat, kw_args={"repeats": 10**6})()),
        "FunctionTransformer has an inconsistent 'func': it is 'numpy.repeat', which a stored object may not call"),
    "function transformer making ones of a stored shape": (
        lambda: plain(_function(np.ones_like, kw_args={"shape": (60000, 60000)})()),
        "FunctionTransformer has an inconsistent 'func': it is 'numpy.ones_like', which a stored object may not call"),
    "function transformer passing keywords to an element-wise function": (
        lambda: plain(_function(np.log1p, kw_args={"dtype": np.dtype(("f8", (1000,)))})()),
        "FunctionTransformer has an inconsistent 'kw_args': it passes keywords to a library function"),
    "function transformer converting to a sub-array type": (
        lambda: plain(_function(__import__("sklearn").utils.validation.check_array,
                                kw_args={"dtype": np.dtype(("f8", (1000,)))})()),
        "FunctionTransformer has an inconsistent 'kw_args': it passes check_array 'dtype'"),
    "function transformer's partial converting to a sub-array type": (
        lambda: plain(_function(__import__("functools").partial(__import__("sklearn").utils.validation.check_array,
                                                                  dtype=np.dtype(("f8", (1000,)))))()),
        "functools.partial has an inconsistent 'keywords': it holds arguments for "
        "'sklearn.utils.validation.check_array'"),
    "function transformer clipping to stored arrays": (  # NumPy broadcasts the input against the bounds
        lambda: plain(_function(np.clip, kw_args={"a_min": np.zeros((1000, 1, 1)), "a_max": None})()),
        "FunctionTransformer has an inconsistent 'kw_args': it passes 'a_min' as an array (1000, 1, 1)"),
    "function transformer's partial rounding to stored arrays": (
        lambda: plain(_function(__import__("functools").partial(np.round, decimals=np.zeros((1000, 1))))()),
        "functools.partial has an inconsistent 'keywords': it holds arguments for 'numpy.round'"),
    "function transformer naming a billion features": (
        lambda: fitted_with(_function(np.log1p), n_features_in_=10**9),
        "FunctionTransformer has an inconsistent 'n_features_in_': it declares 1000000000"),
    # (a union's and a column transformer's counts of processes beyond the cap load, lowered to it:
    # test_stored_workers.py)
    # names of features made from what the row holds (scikit-learn 1.6 on)
    "column transformer naming by a template of a wide field": (
        lambda: fitted_with(_columns, verbose_feature_names_out="{feature_name:>1000000000}"),
        COLUMNS + "its field {feature_name} has the format spec '>1000000000'"),
    "column transformer naming by a template repeating a name": (
        lambda: fitted_with(_columns, verbose_feature_names_out="{feature_name}" * 100000),
        COLUMNS + "it uses {feature_name} more than once"),
    "column transformer naming by numpy.ones": (
        lambda: with_state(_quiet(_columns), named_by_ones),
        COLUMNS + "it is 'numpy.ones', which a stored object may not call"),
    # SciPy's eigen solver, told not to check, loops for ever on a NaN in some versions
    "empirical covariance without its precision, of a NaN": (
        lambda: fitted_with(_fitted("sklearn.covariance", "EmpiricalCovariance", None, store_precision=False),
                            covariance_=np.where(np.eye(3) == 1, np.nan, 0.0)),
        "EmpiricalCovariance has an inconsistent 'covariance_': position 0 holds NaN"),
    "feature union weight of extra axes": (
        lambda: fitted_with(_union, transformer_weights={"standard": np.ones((1000, 1, 1))}),
        "FeatureUnion has an inconsistent 'transformer_weights': the weight of 'standard' is an array (1000, 1, 1)"),
    "logistic regression method replaced": (
        lambda: logistic_with(lambda s: dict(s, decision_function=np.dot)),
        "sklearn.linear_model._logistic.LogisticRegression has an inconsistent 'decision_function': its class"),
}


@pytest.fixture(scope="module")
def crafted_outcomes():
    return refusal_outcomes(made_rows(CASES))


@pytest.mark.parametrize("case", sorted(CASES))
def test_crafted_state_is_refused_cleanly(case, crafted_outcomes):
    assert_refused_cleanly(crafted_outcomes[case], CASES[case][1])


# --- functions called when used ----------------------------------------------------------------------


def _scaled(x, factor=2.0):
    return x / factor


def _closer_counts_more(distances):
    return 1.0 / (1.0 + distances)


def _linear_kernel(a, b):
    return a @ b.T


def test_functions_of_a_trusted_module_are_called_with_their_keywords(monkeypatch):
    """The user's own functions (of a module the user trusts) may be called with any keywords:
    they are the user's code; a library function may not take stored keywords. An SVC's kernel
    function is given the training rows it keeps."""
    from sklearn.neighbors import KNeighborsClassifier
    from sklearn.preprocessing import FunctionTransformer
    from sklearn.svm import SVC

    function = FunctionTransformer(_scaled, kw_args={"factor": 4.0}).fit(X)
    neighbours = KNeighborsClassifier(3, weights=_closer_counts_more).fit(X, Y)
    svc = SVC(kernel=_linear_kernel).fit(X, Y)
    rows = [pickle.dumps(obj, protocol=4) for obj in (function, neighbours, svc)]
    monkeypatch.setattr(models, "TRUSTED_PICKLE_MODULES", [__name__])
    back_function, back_neighbours, back_svc = (models.restricted_loads(row) for row in rows)
    np.testing.assert_array_equal(back_function.transform(X), X / 4.0)
    np.testing.assert_array_equal(back_neighbours.predict_proba(X), neighbours.predict_proba(X))
    np.testing.assert_array_equal(back_svc.decision_function(X), pickle.loads(rows[2]).decision_function(X))
    # libsvm reads the kernel's columns by support_, one per training row kept: a row that keeps
    # fewer would have it read past them
    cut = crafted(*with_state(svc, lambda s: dict(s, _BaseLibSVM__Xfit=s["_BaseLibSVM__Xfit"][:1])))
    with pytest.raises(pickle.UnpicklingError, match="'_BaseLibSVM__Xfit': it keeps 1 training rows for the 60"):
        models.restricted_loads(cut)
    with pytest.raises(pickle.UnpicklingError, match="FunctionTransformer has an inconsistent 'kw_args'"):
        models.restricted_loads(pickle.dumps(FunctionTransformer(np.log1p, kw_args={"where": True}).fit(X)))
