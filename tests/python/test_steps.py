import logging
import math
import pickle
import types
import weakref

import numpy as np
import pytest

import quelvo_core
import quelvo_core.pipelines as pipelines
from quelvo_core.biasparams import BiasParams
from quelvo_core.dataset import Dataset
from quelvo_core.pipeline import Step
from quelvo_core.pipelines import steps
from quelvo_core.store import Store
from stubs import RecordingProject

LOGGER = "quelvo_core.test.steps"

BP = BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)


class FakeModel:
    """Records fits and predicts; predicts from a fixed array or a function of x."""

    NAME = "Fake"

    def __init__(self, fitted=None, prediction=None):
        self.model_fitted = fitted
        self.model_architecture = "arch"
        self.fits = []
        self.predicts = 0
        self.prediction = prediction

    def fit(self, x, y):
        self.fits.append((x, y))
        self.model_fitted = "fitted"

    def predict(self, x):
        self.predicts += 1
        if callable(self.prediction):
            return self.prediction(x)
        return self.prediction


def make_pipeline(model=None, store=None, name="TestPipeline", project=None, **extra):
    store = store if store is not None else Store()
    ns = types.SimpleNamespace(store=store, name=name, model=model, id=-1,
                               project=project if project is not None else RecordingProject(), **extra)
    if model is not None:
        ns.get_model = lambda: model
    return ns


def make_dataset(x_train, x_valid, features, cont, cat=None, y_train=None, y_valid=None):
    x_train = np.asarray(x_train)
    x_valid = np.asarray(x_valid)
    y_train = np.zeros(len(x_train), dtype=np.int64) if y_train is None else np.asarray(y_train)
    y_valid = np.zeros(len(x_valid), dtype=np.int64) if y_valid is None else np.asarray(y_valid)
    col = {"features_col": np.array(features), "cat_col": cat if cat is not None else [], "cont_col": cont}
    return Dataset(x_train=x_train, y_train=y_train, protected_train=np.zeros(len(x_train), dtype=np.int64),
                   x_valid=x_valid, y_valid=y_valid, protected_valid=np.zeros(len(x_valid), dtype=np.int64),
                   col=col, name="source")


@pytest.fixture
def log():
    return logging.getLogger(LOGGER)


# ----------------------------------------------------------------------------------------
# Declarations


ALL_STEPS = [
    "FitModelStep", "CalculateMetricsStep", "GetGroupLabelStep", "FitSegmentStep", "RankBiasedSegmentsStep",
    "ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep", "ResampleCustomSegmentsStep",
    "FitRepairedModelStep", "CalculateRepairedMetricsStep", "CalculatePipelineChangeStatsStep", "BinningStep",
    "NearestNeighborsStep", "ProfilerStep", "ProtectedStatsStep", "DataPipelineKPIsStep", "DebiasPipelineKPIsStep",
    "TargetLeakageStep", "DemographicLeakageStep", "GetTreeSegmentLabelStep",
]

# class, constructor arguments, attributes in the order the constructor sets them
DEFAULTS = [
    ("FitModelStep", (1, 2), [("x", 1), ("y", 2), ("refit", True)]),
    ("GetGroupLabelStep", (), [("nr_groups", None), ("cluster_labels", None), ("group_def", None)]),
    ("RankBiasedSegmentsStep", (), [("cutoff", 0.4)]),
    ("ResampleBiasedSegmentsStep", (), [("ratio_resample", 1), ("feature_list", None)]),
    ("ResampleUnbiasedSegmentsStep", (), [("ratio_resample", 1), ("feature_list", None)]),
    ("ResampleCustomSegmentsStep", (), [("ratio_resample", 1), ("segment_masks", None)]),
    ("FitRepairedModelStep", (), [("refit", True), ("repaired_dataset_index", None), ("repaired_dataset_id", None)]),
    ("CalculateRepairedMetricsStep", (),
     [("step_metrics", None), ("pred", None), ("repaired_dataset_index", None), ("repaired_dataset_id", None)]),
    ("NearestNeighborsStep", (), [("nr_neighbors", 10), ("scale_data", True)]),
    ("ProfilerStep", (), [("descriptive_metric", np.mean), ("index_threshold", 20),
                          ("limited_features_threshold", 0.2), ("group_threshold", 1000)]),
    ("ProtectedStatsStep", (), [("group_threshold", 1000), ("sampling_threshold", 80), ("skew_threshold", 0.2),
                                ("correlation_threshold", 0.2), ("proxy_threshold", 0.5),
                                ("limited_features_threshold", 0.2)]),
    ("DataPipelineKPIsStep", (), [("type", "data pipeline")]),
    ("DebiasPipelineKPIsStep", (), [("type", "debias pipeline")]),
    ("TargetLeakageStep", (), [("group_threshold", 1000), ("issue_threshold", 0.9), ("issue_metric", np.corrcoef)]),
    ("DemographicLeakageStep", (), [("group_threshold", 1000), ("issue_threshold", 0.9),
                                    ("issue_metric", np.corrcoef)]),
    ("GetTreeSegmentLabelStep", (), [("proxy_threshold", 0.5), ("skew_threshold", 0.2),
                                     ("correlation_threshold", 0.2), ("max_tree_depth", 5),
                                     ("group_threshold", 1000)]),
]


@pytest.mark.parametrize("name,args,attrs", DEFAULTS, ids=[d[0] for d in DEFAULTS])
def test_constructor_stores_settings_in_order(name, args, attrs):
    step = getattr(steps, name)(*args)
    assert list(vars(step)) == [a for a, _ in attrs]
    for attr, expected in attrs:
        value = getattr(step, attr)
        assert value is expected or value == expected
        assert type(value) is type(expected)


def test_every_step_class_is_a_step_in_module_order():
    classes = [getattr(steps, n) for n in ALL_STEPS]
    for cls in classes:
        assert cls.__bases__ == (Step,)
        assert cls.__module__ == "quelvo_core.pipelines.steps"
        assert set(vars(cls)) - {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__",
                                 "__abstractmethods__", "_abc_impl", "__slotnames__"} == {"__init__", "execute"}
    assert issubclass(type(steps.FitModelStep), type(Step))
    assert repr(steps.BinningStep()) == "<Step: BinningStep>"


def test_docstrings():
    assert steps.FitModelStep.__doc__ == "Step for training the model"
    assert steps.GetGroupLabelStep.__doc__ == "Step for generating cluster labels"
    assert steps.GetTreeSegmentLabelStep.__doc__ == "Step for generating cluster labels"
    assert steps.FitRepairedModelStep.__doc__ == "Fit the model to a repaired dataset in the pipeline store."
    assert steps.make_binned_dataset.__doc__ == " create a binned dataset"


def test_values_given_are_kept_as_the_same_objects():
    x, y, metrics, masks = np.arange(4), np.arange(4) % 2, [len], {"a": [True]}
    assert steps.FitModelStep(x, y).x is x
    cms = steps.CalculateMetricsStep(x=x, metrics=metrics)
    assert cms.metrics is metrics and cms.x is x
    assert steps.ResampleCustomSegmentsStep(segment_masks=masks).segment_masks is masks
    quantiles = [0.5]
    assert steps.BinningStep(binning_quantiles=quantiles).binning_quantiles is quantiles


@pytest.mark.parametrize("arg", [None, []])
def test_binning_quantiles_fallback_is_a_fresh_list(arg):
    a, b = steps.BinningStep(binning_quantiles=arg), steps.BinningStep()
    assert a.binning_quantiles == [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]
    assert type(a.binning_quantiles[0]) is int
    assert a.binning_quantiles is not b.binning_quantiles


def test_list_fallbacks_of_fit_segment_and_change_stats():
    model = quelvo_core.model.DefaultLogisticRegression()
    fs = steps.FitSegmentStep(model, fit_metrics=[])
    assert fs.fit_metrics == [steps.accuracy]
    assert fs.bias_metric is steps.true_pos_rate and fs.train_model_segment is False
    assert fs.fit_metrics is not steps.FitSegmentStep(model).fit_metrics
    cs = steps.CalculatePipelineChangeStatsStep()
    assert cs.metrics == [steps.predictions_changed] and cs.baseline_pipeline is None
    # An array, which has no truth value, is a list given.
    quantiles = np.array([0.1, 0.2])
    assert steps.BinningStep(binning_quantiles=quantiles).binning_quantiles is quantiles
    assert steps.FitSegmentStep(model, fit_metrics=np.array([steps.accuracy])).fit_metrics[0] is steps.accuracy


def test_calculate_metrics_default_list_is_shared():
    a, b = steps.CalculateMetricsStep(), steps.CalculateMetricsStep()
    assert a.metrics is b.metrics
    assert a.metrics == [quelvo_core.metrics.true_pos_rate]
    # None given is kept as it is.
    assert steps.CalculateMetricsStep(metrics=None).metrics is None


@pytest.mark.parametrize("call,message", [
    (lambda: steps.FitModelStep(1), "FitModelStep.__init__() missing 1 required positional argument: 'y'"),
    (lambda: steps.FitSegmentStep(), "FitSegmentStep.__init__() missing 1 required positional argument: 'model'"),
    (lambda: steps.DataPipelineKPIsStep(1),
     "DataPipelineKPIsStep.__init__() takes 1 positional argument but 2 were given"),
    (lambda: steps.NearestNeighborsStep(nr_neighbors=3),
     "NearestNeighborsStep.__init__() got an unexpected keyword argument 'nr_neighbors'"),
    (lambda: steps.BinningStep().execute(None, None, extra=1),
     "BinningStep.execute() got an unexpected keyword argument 'extra'"),
    (lambda: steps.DataPipelineKPIsStep().execute(None, None, extra=1),
     "DataPipelineKPIsStep.execute() got an unexpected keyword argument 'extra'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


NaN, INF = float("nan"), float("inf")
MODEL_WORDS = "a Model (an object with fit, predict and model_fitted, such as DefaultRandomForestClassifier()), not "
COUNT_WORDS = "must be a whole number >= 0, not "
SIZE_WORDS = "must be a whole number, not "


@pytest.mark.parametrize("make,error,message", [
    (lambda: steps.FitModelStep(np.zeros((4, 2)), np.zeros(3)), ValueError,
     "'y' has 3 rows but 'x' has 4 rows; they must have one row each"),
    (lambda: steps.CalculateMetricsStep(metrics="accuracy"), TypeError,
     "'metrics' must be a list of metric functions, not str"),
    (lambda: steps.CalculateMetricsStep(metrics=[steps.accuracy, 5]), TypeError,
     "'metrics' must be a list of metric functions; item 1 is int, not a function"),
    (lambda: steps.CalculateMetricsStep(x=np.zeros((4, 2)), pred=np.zeros(4), label=np.zeros(3)), ValueError,
     "'label' has 3 rows but 'x' has 4 rows; they must have one row each"),
    (lambda: steps.CalculateMetricsStep(bias_params={"privileged": 1}), TypeError,
     "'bias_params' must be a BiasParams, not dict"),
    (lambda: steps.GetGroupLabelStep(nr_groups=-1), ValueError, "'nr_groups' " + COUNT_WORDS + "-1"),
    (lambda: steps.GetGroupLabelStep(nr_groups=2.5), ValueError, "'nr_groups' " + COUNT_WORDS + "2.5"),
    (lambda: steps.GetGroupLabelStep(group_def="unsupervised"), TypeError,
     "'group_def' must be a list of words such as 'unsupervised' and 'feature_level', not str"),
    (lambda: steps.GetGroupLabelStep(group_def=["feature_level", "feature_levels"]), ValueError,
     "'group_def' holds 'feature_levels', which names no kind of segment: the words are 'unsupervised' (k-means "
     "clusters, or the cluster_labels given) and 'feature_level' (one segment per level of each categorical feature)"),
    (lambda: steps.GetGroupLabelStep(cluster_labels=5), TypeError,
     "'cluster_labels' must be a sequence of one cluster label per training row, not int"),
    (lambda: steps.GetGroupLabelStep(cluster_labels=np.zeros((3, 2))), ValueError,
     "'cluster_labels' must be a sequence of one cluster label per training row, not one of shape (3, 2)"),
    (lambda: steps.FitSegmentStep("model"), TypeError, "'model' must be " + MODEL_WORDS + "str"),
    (lambda: steps.FitSegmentStep(quelvo_core.model.DefaultLogisticRegression(), fit_metrics=[len, "x"]), TypeError,
     "'fit_metrics' must be a list of metric functions; item 1 is str, not a function"),
    (lambda: steps.FitSegmentStep(quelvo_core.model.DefaultLogisticRegression(), bias_metric=None), TypeError,
     "'bias_metric' must be a metric function, not NoneType"),
    (lambda: steps.RankBiasedSegmentsStep(cutoff=NaN), ValueError, "'cutoff' must be a finite number, not nan"),
    (lambda: steps.RankBiasedSegmentsStep(cutoff=INF), ValueError, "'cutoff' must be a finite number, not inf"),
    (lambda: steps.RankBiasedSegmentsStep(cutoff="0.4"), TypeError, "'cutoff' must be a finite number, not str"),
    (lambda: steps.BinningStep([0.5, 1.5]), ValueError, "'binning_quantiles' must be a number in [0, 1], not 1.5"),
    (lambda: steps.BinningStep([-0.1, 0.5]), ValueError, "'binning_quantiles' must be a number in [0, 1], not -0.1"),
    (lambda: steps.BinningStep("0.5"), TypeError,
     "'binning_quantiles' must be a list of quantile fractions in [0, 1], not str"),
    (lambda: steps.NearestNeighborsStep(n_neighbors=0), ValueError,
     "'n_neighbors' must be a whole number >= 1, not 0"),
    (lambda: steps.ProfilerStep(descriptive_metric=None), TypeError,
     "'descriptive_metric' must be a statistic of a column, such as np.mean, not NoneType"),
    (lambda: steps.ProfilerStep(index_threshold="20"), TypeError, "'index_threshold' must be a number, not str"),
    (lambda: steps.ProfilerStep(limited_features_threshold=NaN), ValueError,
     "'limited_features_threshold' must be a number, not nan"),
    (lambda: steps.ProfilerStep(group_threshold=10.5), ValueError, "'group_threshold' must be a whole number, not 10.5"),
    (lambda: steps.ProtectedStatsStep(sampling_threshold=NaN), ValueError,
     "'sampling_threshold' must be a number, not nan"),
    (lambda: steps.ProtectedStatsStep(skew_threshold=None), TypeError, "'skew_threshold' must be a number, not NoneType"),
    (lambda: steps.ProtectedStatsStep(group_threshold="1000"), TypeError,
     "'group_threshold' must be a whole number, not str"),
    (lambda: steps.TargetLeakageStep(issue_metric=5), TypeError,
     "'issue_metric' must be a function of two columns whose result [0][1] is their measure, such as np.corrcoef, "
     "not int"),
    (lambda: steps.TargetLeakageStep(issue_threshold=NaN), ValueError, "'issue_threshold' must be a number, not nan"),
    (lambda: steps.DemographicLeakageStep(group_threshold=INF), ValueError,
     "'group_threshold' must be a whole number, not inf"),
    (lambda: steps.GetTreeSegmentLabelStep(proxy_threshold=NaN), ValueError, "'proxy_threshold' must be a number, not nan"),
    (lambda: steps.GetTreeSegmentLabelStep(max_tree_depth=2.5), ValueError,
     "'max_tree_depth' must be a whole number, not 2.5"),
    (lambda: steps.GetTreeSegmentLabelStep(group_threshold=True), TypeError,
     "'group_threshold' must be a whole number, not bool"),
])
def test_settings_no_run_could_use_are_refused(make, error, message):
    with pytest.raises(error) as info:
        make()
    assert str(info.value) == message


@pytest.mark.parametrize("make,attribute,value", [
    # segment sizes of 0 or below: no segment is too small
    *[(lambda size=size, cls=cls: cls(group_threshold=size), "group_threshold", size)
      for size in (0, -1, -1000)
      for cls in (steps.ProfilerStep, steps.ProtectedStatsStep, steps.TargetLeakageStep, steps.DemographicLeakageStep,
                  steps.GetTreeSegmentLabelStep)],
    # any finite share: a negative one counts from the end, 0 flags nothing, 1 or more every positive segment
    *[(lambda cutoff=cutoff: steps.RankBiasedSegmentsStep(cutoff=cutoff), "cutoff", cutoff)
      for cutoff in (-1, -0.5, 0, 1, 2.5)],
    # no kind of segment asked for, and the word of the feature leak pipeline that asks for none
    *[(lambda words=words: steps.GetGroupLabelStep(group_def=words), "group_def", words)
      for words in ([], ["cluster_level"], ("unsupervised", "feature_level", "cluster_level"))],
    (lambda: steps.GetGroupLabelStep(cluster_labels=[]), "cluster_labels", []),
])
def test_edge_values_with_a_defined_result_are_kept(make, attribute, value):
    assert getattr(make(), attribute) == value


def test_settings_the_runs_handle_are_kept():
    # a share of 1 or more flags every positive segment; 0 clusters fails the run that would cluster
    assert steps.RankBiasedSegmentsStep(cutoff=2).cutoff == 2
    assert steps.RankBiasedSegmentsStep(cutoff=-0.1).cutoff == -0.1  # counts from the end, as flag_biased_groups
    assert steps.GetGroupLabelStep(nr_groups=0).nr_groups == 0
    # None where a list of metrics goes is kept as it is given; a step made without group words fails its run
    assert steps.CalculateMetricsStep(metrics=None).metrics is None
    assert steps.GetGroupLabelStep().group_def is None
    assert steps.ProtectedStatsStep(sampling_threshold=150).sampling_threshold == 150


def test_nearest_neighbors_keeps_its_count_as_nr_neighbors():
    step = steps.NearestNeighborsStep(n_neighbors=5)
    assert step.nr_neighbors == 5 and not hasattr(step, "n_neighbors")


def test_steps_are_ordinary_objects(tmp_path):
    class MyBinning(steps.BinningStep):
        pass

    step = MyBinning([0.5])
    step.note = "free attribute"
    assert weakref.ref(step)() is step
    assert isinstance(step, Step)
    fs = steps.FitSegmentStep(quelvo_core.model.DefaultLogisticRegression())
    clone = pickle.loads(pickle.dumps(fs))
    assert type(clone) is steps.FitSegmentStep
    assert clone.bias_metric is steps.true_pos_rate and clone.fit_metrics == [steps.accuracy]
    prof = pickle.loads(pickle.dumps(steps.ProfilerStep()))
    assert prof.descriptive_metric is np.mean


def test_module_names_and_package_exports():
    for name in ["np", "pd", "KMeans", "entropy", "NearestNeighbors", "StandardScaler", "Step", "Dataset", "Model",
                 "metric_diff", "metric_protected", "flag_biased_groups", "split_dataset", "SkewIssueDecisionTree",
                 "ProxyIssueDecisionTree", "CorrelationIssueDecisionTree", "Logger", "Callable", "List"]:
        assert hasattr(steps, name), name
    for name in ["GetTreeSegmentLabelStep", "generate_cluster_labels"]:
        assert hasattr(steps, name)
        assert not hasattr(pipelines, name)
    assert pipelines.BinningStep is steps.BinningStep is quelvo_core.BinningStep
    assert pipelines.make_binned_dataset is steps.make_binned_dataset


def test_execute_with_extra_keywords_accepted_where_declared(log):
    model = FakeModel(fitted="yes")
    steps.FitModelStep(1, 2, refit=False).execute(log, make_pipeline(model), anything=1)
    assert model.fits == []


def test_generate_cluster_labels_is_kmeans():
    from sklearn.cluster import KMeans

    rng = np.random.default_rng(0)
    data = rng.normal(size=(60, 3))
    expected = KMeans(n_clusters=4, random_state=7).fit(data).labels_
    np.testing.assert_array_equal(steps.generate_cluster_labels(data, seed=7, nr_groups=4, other=1), expected)
    assert len(set(steps.generate_cluster_labels(data))) == 10


# ----------------------------------------------------------------------------------------
# FitModelStep


@pytest.mark.parametrize("fitted,refit,line,fits", [
    (None, False, "Fitting model", 1),
    (None, True, "Fitting model", 1),
    ("estimator", True, "Refitting model", 1),
    ("estimator", False, None, 0),
    ("estimator", 1, "Refitting model", 1),
    ("estimator", "yes", "Refitting model", 1),
    ("estimator", 0, None, 0),
    ("estimator", None, None, 0),
    ("estimator", "", None, 0),
])
def test_fit_model_step(caplog, log, fitted, refit, line, fits):
    x, y = np.ones((3, 2)), np.array([0, 1, 0])
    model = FakeModel(fitted=fitted)
    store = Store()
    store.marker = 1
    with caplog.at_level(logging.INFO, logger=LOGGER):
        steps.FitModelStep(x, y, refit=refit).execute(log, make_pipeline(model, store))
    assert [r.getMessage() for r in caplog.records] == ([line] if line else [])
    assert len(model.fits) == fits
    if fits:
        assert model.fits[0][0] is x and model.fits[0][1] is y
    assert store._db == {"marker": 1}


def test_fit_model_step_truth_of_the_estimator_decides(log):
    class Falsy:
        def __bool__(self):
            return False

    model = FakeModel(fitted=Falsy())
    steps.FitModelStep(1, 2, refit=False).execute(log, make_pipeline(model))
    assert len(model.fits) == 1


def test_fit_model_step_fits_once_then_keeps_model(caplog, log):
    model = FakeModel()
    step = steps.FitModelStep(1, 2, refit=False)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        step.execute(log, make_pipeline(model))
        step.execute(log, make_pipeline(model))
    assert [r.getMessage() for r in caplog.records] == ["Fitting model"]
    assert len(model.fits) == 1


def test_fit_model_step_needs_get_model(log):
    with pytest.raises(AttributeError):
        steps.FitModelStep(1, 2).execute(log, make_pipeline(None))


# ----------------------------------------------------------------------------------------
# CalculateMetricsStep


def named_metric(name, value=None):
    def metric(pred=None, label=None, **kwargs):
        return {name: value if value is not None else float(np.mean(np.asarray(pred) == np.asarray(label)))}

    metric.__name__ = name
    return metric


def metrics_store():
    store = Store()
    for key in ["computed_metrics", "protected_metrics", "diff_metrics"]:
        setattr(store, key, {})
    return store


@pytest.mark.parametrize("name,lists", [
    ("accuracy", ("computed", "protected")),
    ("true_pos_rate", ("computed", "protected")),
    ("true_neg_rate", ("computed", "protected")),
    ("equal_opportunity", ("protected", "diff")),
    ("equal_odds_tpr", ("protected", "diff")),
    ("equal_odds_tnr", ("protected", "diff")),
    ("individual_fairness_cf", ("computed",)),
    ("demographic_parity", ("computed", "protected", "diff")),
    ("my_metric", ("computed", "protected", "diff")),
])
def test_metric_enters_lists_by_name(log, recording_group_metrics, name, lists):
    store = metrics_store()
    pred = np.array([1, 0, 1])
    step = steps.CalculateMetricsStep(x=np.zeros((3, 1)), pred=pred, label=np.array([1, 1, 1]),
                                      protected=np.array([1, 0, 1]), bias_params=BP, metrics=[named_metric(name)])
    step.execute(log, make_pipeline(None, store, name="MyPipe"))
    got = tuple(k for k, key in [("computed", "computed_metrics"), ("protected", "protected_metrics"),
                                 ("diff", "diff_metrics")] if getattr(store, key)["MyPipe"])
    assert got == lists
    for _, metric_name, kwargs in recording_group_metrics:
        assert metric_name == name
        assert set(kwargs) == {"pred", "label", "protected", "data", "positive_outcome_label",
                               "negative_outcome_label", "privileged", "unprivileged"}
        assert kwargs["pred"] is pred and kwargs["data"] is step.x and kwargs["protected"] is step.protected
        assert (kwargs["privileged"], kwargs["unprivileged"]) == (1, 0)
        assert (kwargs["positive_outcome_label"], kwargs["negative_outcome_label"]) == (1, 0)


def test_metric_lists_with_real_group_metrics(caplog, log):
    store = metrics_store()
    pred = np.array([1, 0, 1, 1, 0, 0])
    label = np.array([1, 1, 1, 1, 1, 0])
    protected = np.array([1, 1, 1, 0, 0, 0])
    step = steps.CalculateMetricsStep(x=np.zeros((6, 2)), pred=pred, label=label, protected=protected,
                                      bias_params=BP,
                                      metrics=[quelvo_core.metrics.true_pos_rate, quelvo_core.metrics.equal_opportunity,
                                               quelvo_core.metrics.true_pos_rate])
    with caplog.at_level(logging.INFO, logger=LOGGER):
        step.execute(log, make_pipeline(None, store, name="Data-1"))
    assert [r.getMessage() for r in caplog.records] == ["Computed metrics for the initial dataset"]
    tpr = 3 / 5
    assert store.computed_metrics == {"Data-1": [{"true_pos_rate": tpr}, {"true_pos_rate": tpr}]}
    prot = store.protected_metrics["Data-1"]
    assert len(prot) == 3 and prot[0] == prot[2]
    assert prot[0] == {"true_pos_rate": ("privileged", 2 / 3, "unprivileged", 0.5)}
    assert list(store.diff_metrics["Data-1"][0]) == ["equal_opportunity"]


def test_empty_metric_list_still_predicts_and_stores(log):
    store = metrics_store()
    model = FakeModel(prediction=np.array([1]))
    steps.CalculateMetricsStep(x=np.zeros((1, 1)), label=np.array([1]), protected=np.array([1]), bias_params=BP,
                               metrics=[]).execute(log, make_pipeline(model, store, name="P"))
    assert model.predicts == 1
    assert store.computed_metrics == {"P": []} and store.protected_metrics == {"P": []}
    assert store.diff_metrics == {"P": []}


def test_prediction_is_made_afresh_at_every_run(log, recording_group_metrics):
    # A model refitted between runs is measured as it now stands.
    store = metrics_store()
    model = FakeModel(prediction=np.array([0, 0]))
    step = steps.CalculateMetricsStep(x=np.zeros((2, 1)), label=np.array([1, 1]), protected=np.array([1, 0]),
                                      bias_params=BP, metrics=[named_metric("accuracy")])
    pipeline = make_pipeline(model, store, name="P")
    step.execute(log, pipeline)
    assert store.computed_metrics["P"] == [{"accuracy": 0.0}]
    model.prediction = np.array([1, 1])
    step.execute(log, pipeline)
    assert store.computed_metrics["P"] == [{"accuracy": 1.0}]
    assert model.predicts == 2
    assert step.pred is None


def test_prediction_given_at_construction_is_used_and_model_never_read(log, recording_group_metrics):
    store = metrics_store()
    pred = np.array([], dtype=np.int64)
    step = steps.CalculateMetricsStep(x=np.zeros((0, 1)), pred=pred, label=pred, protected=pred, bias_params=BP,
                                      metrics=[named_metric("demographic_parity", 0.3)])
    step.execute(log, make_pipeline(None, store, name="P"))
    assert step.pred is pred
    assert recording_group_metrics[0][2]["pred"] is pred


def test_metric_lists_go_to_the_dicts_up_the_store_chain(log, recording_group_metrics):
    parent = metrics_store()
    parent.computed_metrics["Other"] = ["kept"]
    child = Store(parent)
    step = steps.CalculateMetricsStep(x=np.zeros((1, 1)), pred=np.array([1]), label=np.array([1]),
                                      protected=np.array([1]), bias_params=BP, metrics=[named_metric("x")])
    step.execute(log, make_pipeline(None, child, name="Debias"))
    assert parent.computed_metrics == {"Other": ["kept"], "Debias": [{"x": 1.0}]}
    assert "computed_metrics" not in child._db


def test_failing_metric_leaves_earlier_lists(log, recording_group_metrics):
    store = metrics_store()
    store.computed_metrics["P"] = ["earlier"]

    def broken(**kwargs):
        raise RuntimeError("broken metric")

    step = steps.CalculateMetricsStep(x=np.zeros((1, 1)), pred=np.array([1]), label=np.array([1]),
                                      protected=np.array([1]), bias_params=BP, metrics=[broken])
    with pytest.raises(RuntimeError):
        step.execute(log, make_pipeline(None, store, name="P"))
    assert store.computed_metrics["P"] == ["earlier"]


@pytest.mark.parametrize("missing,stored", [
    ("computed_metrics", []),
    ("protected_metrics", ["computed_metrics"]),
    ("diff_metrics", ["computed_metrics", "protected_metrics"]),
])
def test_missing_metric_dict(log, recording_group_metrics, missing, stored):
    store = metrics_store()
    delattr(store, missing)
    step = steps.CalculateMetricsStep(x=np.zeros((1, 1)), pred=np.array([1]), label=np.array([1]),
                                      protected=np.array([1]), bias_params=BP, metrics=[named_metric("x")])
    with pytest.raises(AttributeError) as info:
        step.execute(log, make_pipeline(None, store, name="P"))
    assert info.value.args == (missing,)
    assert [k for k in ["computed_metrics", "protected_metrics", "diff_metrics"]
            if k != missing and getattr(store, k)] == stored


def test_no_bias_params_fails_at_the_first_metric(log):
    step = steps.CalculateMetricsStep(x=np.zeros((1, 1)), pred=np.array([1]), label=np.array([1]),
                                      protected=np.array([1]), metrics=[named_metric("x")])
    with pytest.raises(AttributeError):
        step.execute(log, make_pipeline(None, metrics_store(), name="P"))


# ----------------------------------------------------------------------------------------
# DataPipelineKPIsStep


def kpi_dataset(n_priv_pos, n_priv_fn, n_unpriv_pos, n_unpriv_fn, extra_negatives=3):
    """Validation rows with the given positive and false-negative counts per group, the
    prediction of every row in the first column of x_valid."""
    rows = []
    for protected, pos, fn in [(1, n_priv_pos, n_priv_fn), (0, n_unpriv_pos, n_unpriv_fn)]:
        rows += [(0, 1, protected)] * fn + [(1, 1, protected)] * (pos - fn)
        rows += [(0, 0, protected)] * extra_negatives
    pred = np.array([r[0] for r in rows], dtype=np.int64)
    x_valid = pred.reshape(-1, 1).astype(np.float64)
    return Dataset(x_train=np.zeros((2, 1)), y_train=np.array([0, 1]), protected_train=np.array([0, 1]),
                   x_valid=x_valid, y_valid=np.array([r[1] for r in rows], dtype=np.int64),
                   protected_valid=np.array([r[2] for r in rows], dtype=np.int64),
                   col={"features_col": np.array(["p"]), "cat_col": [], "cont_col": None})


def kpi_pipeline(dataset, tags=("data pipeline",), model=None, kpis=None, parent=None, **extra):
    store = Store(parent)
    store.tags = list(tags)
    if kpis is not None:
        store.kpis = kpis
    if dataset is not None:
        store.dataset = dataset
    store.bias_params = BP
    model = model if model is not None else FakeModel(fitted="yes", prediction=lambda x: x[:, 0].astype(np.int64))
    return make_pipeline(model, store, name="Data-7", **extra)


def test_kpis_worked_example(log):
    pipeline = kpi_pipeline(kpi_dataset(10, 2, 10, 5), kpis={})
    steps.DataPipelineKPIsStep().execute(log, pipeline)
    expected = {
        "percentage_fn_privileged": 20.0, "percentage_fn_unprivileged": 50.0,
        "diff_priv_unpriv_due_mislabel": 30.0, "nr_customers_mislabeled_due_bias": 1.5,
        "additional_good_customers_potential_gain": 15.0, "decrease_in_diff_priv_unpriv_due_mislabel": 0,
        "decrease_in_nr_customers_mislabeled_due_bias": 0, "percentage_capture_additional_good_customers": 0,
    }
    kpis = pipeline.store.kpis
    assert list(kpis) == ["nr_pipelines_run", "types_pipeline_run"] + list(expected)
    assert kpis["nr_pipelines_run"] == 1 and kpis["types_pipeline_run"] == ["data pipeline"]
    assert {k: kpis[k] for k in expected} == expected
    [call] = pipeline.project.kpi_calls
    assert call["nr_pipelines_run"] == 1 and call["types_pipeline_run"] is pipeline.store.tags
    sent = call["data_pipeline_kpis"]
    assert list(sent) == ["pipeline_id", "pipeline_name", "nr_issues_tested", "nr_issues_found"] + list(expected)
    assert sent["pipeline_id"] == -1 and sent["pipeline_name"] == "Data-7"
    assert sent["nr_issues_tested"] == 0 and sent["nr_issues_found"] == 0
    assert {k: sent[k] for k in expected} == expected


def test_kpis_clamp_derived_figures_to_integer_zero(log):
    pipeline = kpi_pipeline(kpi_dataset(10, 5, 10, 2), kpis={})
    steps.DataPipelineKPIsStep().execute(log, pipeline)
    kpis = pipeline.store.kpis
    assert kpis["percentage_fn_privileged"] == 50.0 and kpis["percentage_fn_unprivileged"] == 20.0
    for key in ["diff_priv_unpriv_due_mislabel", "nr_customers_mislabeled_due_bias",
                "additional_good_customers_potential_gain"]:
        assert kpis[key] == 0 and type(kpis[key]) is int


@pytest.mark.parametrize("counts,nan_keys", [
    ((10, 2, 0, 0), ["percentage_fn_unprivileged", "diff_priv_unpriv_due_mislabel",
                     "nr_customers_mislabeled_due_bias", "additional_good_customers_potential_gain"]),
    ((0, 0, 10, 5), ["percentage_fn_privileged", "diff_priv_unpriv_due_mislabel",
                     "nr_customers_mislabeled_due_bias", "additional_good_customers_potential_gain"]),
])
def test_kpis_group_without_positives_gives_nan(log, counts, nan_keys):
    pipeline = kpi_pipeline(kpi_dataset(*counts), kpis={})
    steps.DataPipelineKPIsStep().execute(log, pipeline)
    kpis = pipeline.store.kpis
    for key in nan_keys:
        assert math.isnan(kpis[key]), key
    assert len(pipeline.project.kpi_calls) == 1


def test_kpis_empty_validation_split_gives_nan_not_zero_division(log):
    pipeline = kpi_pipeline(kpi_dataset(0, 0, 0, 0, extra_negatives=0), kpis={})
    steps.DataPipelineKPIsStep().execute(log, pipeline)
    assert math.isnan(pipeline.store.kpis["percentage_fn_privileged"])
    assert math.isnan(pipeline.store.kpis["additional_good_customers_potential_gain"])


def test_kpis_without_dataset(caplog, log):
    pipeline = kpi_pipeline(None, kpis={"old": 1})
    with caplog.at_level(logging.INFO, logger=LOGGER):
        steps.DataPipelineKPIsStep().execute(log, pipeline)
    [record] = caplog.records
    assert record.levelno == logging.ERROR and record.exc_info is not None
    assert record.getMessage() == "There is no dataset available for the baseline pipeline"
    assert pipeline.store.kpis == {"old": 1, "nr_pipelines_run": 1, "types_pipeline_run": ["data pipeline"]}
    assert pipeline.project.kpi_calls == []


def test_kpis_without_model(caplog, log):
    pipeline = kpi_pipeline(kpi_dataset(3, 1, 3, 1), kpis={})
    del pipeline.get_model
    with caplog.at_level(logging.INFO, logger=LOGGER):
        steps.DataPipelineKPIsStep().execute(log, pipeline)
    [record] = caplog.records
    assert record.getMessage() == "There is no model available for the baseline pipeline"
    assert record.levelno == logging.ERROR and record.exc_info is not None
    assert pipeline.project.kpi_calls == []


def test_kpis_fit_an_unfitted_model_once(caplog, log):
    model = FakeModel(prediction=lambda x: x[:, 0].astype(np.int64))
    dataset = kpi_dataset(3, 1, 3, 1)
    pipeline = kpi_pipeline(dataset, model=model, kpis={})
    with caplog.at_level(logging.INFO, logger=LOGGER):
        steps.DataPipelineKPIsStep().execute(log, pipeline)
        steps.DataPipelineKPIsStep().execute(log, pipeline)
    assert [r.getMessage() for r in caplog.records] == ["Fitting model on the baseline pipeline dataset"]
    assert len(model.fits) == 1 and model.fits[0][0] is dataset.x_train


def test_kpis_tags_repeat_and_dict_made_when_missing(log):
    pipeline = kpi_pipeline(kpi_dataset(3, 1, 3, 1), tags=["data pipeline", "data pipeline", "other"])
    steps.DataPipelineKPIsStep().execute(log, pipeline)
    assert pipeline.store._db["kpis"]["types_pipeline_run"] == ["data pipeline", "other"]  # first-seen order
    assert pipeline.project.kpi_calls[0]["types_pipeline_run"] == ["data pipeline", "data pipeline", "other"]


def test_kpis_write_into_the_dict_up_the_chain_and_overwrite(log):
    parent = Store()
    parent.kpis = {"nr_pipelines_run": 5, "kept": True}
    pipeline = kpi_pipeline(kpi_dataset(10, 2, 10, 5), parent=parent)
    steps.DataPipelineKPIsStep().execute(log, pipeline)
    steps.DataPipelineKPIsStep().execute(log, pipeline)
    assert "kpis" not in pipeline.store._db
    assert parent.kpis["nr_pipelines_run"] == 1 and parent.kpis["kept"] is True
    assert len(pipeline.project.kpi_calls) == 2


def test_kpis_without_tags_fail_before_writing(log):
    pipeline = kpi_pipeline(kpi_dataset(1, 0, 1, 0), kpis={})
    del pipeline.store.tags
    with pytest.raises(AttributeError) as info:
        steps.DataPipelineKPIsStep().execute(log, pipeline)
    assert info.value.args == ("tags",)
    assert pipeline.store.kpis == {}


COUNT_CASES = {
    "int64": (np.int64, np.int64, np.int64, dict(pos=1, neg=0, priv=1, unpriv=0)),
    "int32 labels, numpy scalars": (np.int32, np.int32, np.int32,
                                    dict(pos=np.int64(1), neg=np.int64(0), priv=np.int64(1), unpriv=np.int64(0))),
    "float labels, int values": (np.float64, np.float64, np.float64, dict(pos=1, neg=0, priv=1, unpriv=0)),
    "int labels, float values": (np.int64, np.int64, np.int64, dict(pos=1.0, neg=0.0, priv=1.0, unpriv=0.0)),
    "fractional value matches nothing": (np.int64, np.int64, np.int64, dict(pos=1, neg=0.5, priv=1, unpriv=0)),
    "float32": (np.float32, np.float32, np.float32, dict(pos=1, neg=0, priv=1, unpriv=0)),
    "bool values": (np.int64, np.int64, np.int64, dict(pos=True, neg=False, priv=True, unpriv=False)),
    "text labels": (str, str, str, dict(pos="1", neg="0", priv="1", unpriv="0")),
    "object": (object, object, object, dict(pos=1, neg=0, priv=1, unpriv=0)),
}


@pytest.mark.parametrize("case", list(COUNT_CASES))
def test_kpi_counts_equal_numpy_counts(log, case):
    pred_t, label_t, prot_t, values = COUNT_CASES[case]
    rng = np.random.default_rng(3)
    n = 500
    pred = rng.integers(0, 3, n).astype(pred_t)
    label = rng.integers(0, 2, n).astype(label_t)
    prot = rng.integers(0, 3, n).astype(prot_t)
    bp = BiasParams(protected="g", privileged=values["priv"], unprivileged=values["unpriv"],
                    positive_outcome_label=values["pos"], negative_outcome_label=values["neg"])

    def count(*tests):
        mask = np.ones(n, dtype=bool)
        for arr, v in tests:
            mask &= arr == v
        return int(mask.sum())

    m_p = count((pred, bp.negative_outcome_label), (label, bp.positive_outcome_label), (prot, bp.privileged))
    a_p = count((label, bp.positive_outcome_label), (prot, bp.privileged))
    m_u = count((pred, bp.negative_outcome_label), (label, bp.positive_outcome_label), (prot, bp.unprivileged))
    a_u = count((label, bp.positive_outcome_label), (prot, bp.unprivileged))
    assert a_p and a_u

    dataset = Dataset(x_train=np.zeros((1, 1)), y_train=np.zeros(1), protected_train=np.zeros(1),
                      x_valid=np.zeros((n, 1)), y_valid=label, protected_valid=prot,
                      col={"features_col": np.array(["a"]), "cat_col": [], "cont_col": None})
    pipeline = kpi_pipeline(dataset, model=FakeModel(fitted="yes", prediction=pred), kpis={})
    pipeline.store.bias_params = bp
    steps.DataPipelineKPIsStep().execute(log, pipeline)
    kpis = pipeline.store.kpis
    assert kpis["percentage_fn_privileged"] == 100 * m_p / a_p
    assert kpis["percentage_fn_unprivileged"] == 100 * m_u / a_u
    diff = 100 * m_u / a_u - 100 * m_p / a_p
    assert kpis["diff_priv_unpriv_due_mislabel"] == (diff if diff >= 0 else 0)


# ----------------------------------------------------------------------------------------
# Binning


def reference_binning(x_train, x_valid, features, cont, quantiles):
    """The binning as NumPy computes it, column by column."""
    bt = np.empty(np.shape(x_train))
    bv = np.empty(np.shape(x_valid))
    thresholds = {}
    for i, name in enumerate(features):
        if name not in cont:
            bt[:, i] = x_train[:, i]
            bv[:, i] = x_valid[:, i]
        else:
            t = np.quantile(x_train[:, i], quantiles, axis=0)
            thresholds[name] = t
            bt[:, i] = np.digitize(x_train[:, i], t, right=True)
            bv[:, i] = np.digitize(x_valid[:, i], t, right=True)
    return bt, bv, thresholds


def run_binning(log, dataset, quantiles=None, store=None):
    store = store if store is not None else Store()
    store.dataset = dataset
    steps.BinningStep(binning_quantiles=quantiles).execute(log, make_pipeline(None, store))
    return store


def random_columns(dtype, n, seed):
    rng = np.random.default_rng(seed)
    cols = [
        rng.normal(50, 20, n),                   # continuous
        rng.integers(0, 5, n),                   # categorical codes
        np.round(rng.exponential(3, n), 1),      # many ties
        np.where(rng.random(n) < 0.8, 0, rng.integers(1, 1000, n)),  # one value fills most rows
        rng.normal(0, 1e-3, n) * 1e11,           # large magnitudes
    ]
    return np.column_stack(cols).astype(dtype)


RANDOM_FRACTIONS = sorted(np.random.default_rng(11).random(40).tolist())


@pytest.mark.parametrize("dtype", [np.float64, np.int64, np.float32, np.int32])
@pytest.mark.parametrize("quantiles", [None, [0.25, 0.5, 0.75, 1.0], [0.9, 0.5, 0.1], [0.0, 0.33, 0.67, 0.999],
                                       [0, 1], RANDOM_FRACTIONS], ids=["default", "quartiles", "decreasing",
                                                                       "thirds", "integers", "random"])
@pytest.mark.parametrize("n_train", [1, 2, 7, 1000])
def test_binning_equals_numpy(log, dtype, quantiles, n_train):
    features = ["a", "b", "c", "d", "e"]
    cont = ["a", "c", "d", "e", "not-a-feature"]
    x_train = random_columns(dtype, n_train, 1)
    x_valid = random_columns(dtype, 300, 2)
    store = run_binning(log, make_dataset(x_train, x_valid, features, cont, cat=["b"]), quantiles)
    q = quantiles or [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]
    bt, bv, thresholds = reference_binning(x_train, x_valid, features, cont, q)
    binned = store.binned_dataset
    assert binned.x_train.dtype == np.float64 and binned.x_valid.dtype == np.float64
    np.testing.assert_array_equal(binned.x_train, bt)
    np.testing.assert_array_equal(binned.x_valid, bv)
    assert list(store.feature_thresholds) == list(thresholds)
    for name, t in thresholds.items():
        got = store.feature_thresholds[name]
        assert got.dtype == t.dtype
        np.testing.assert_array_equal(got, t)


def test_binning_default_bins_and_dataset(log):
    x_train = np.arange(1, 101, dtype=np.float64).reshape(-1, 1)
    x_valid = np.array([[-5.0], [1.0], [1.5], [90.1], [90.2], [1000.0]])
    dataset = make_dataset(x_train, x_valid, ["v"], ["v"])
    history_before = list(dataset.history)
    store = run_binning(log, dataset)
    binned = store.binned_dataset
    assert np.count_nonzero(binned.x_train[:, 0] == 0) == 1          # only the minimum
    assert binned.x_train[-1, 0] == 10 and binned.x_train.max() == 10
    assert binned.x_valid[:, 0].tolist() == [0, 0, 1, 9, 10, 10]
    assert binned.y_train is dataset.y_train and binned.protected_valid is dataset.protected_valid
    assert binned.col is dataset.col and binned.name is None
    assert binned.history[:-1] == history_before and len(binned.history) == len(history_before) + 1
    assert binned.history[-1][0] == binned.id
    assert dataset.history == history_before
    np.testing.assert_array_equal(dataset.x_train, x_train)


def test_binning_single_value_column(log):
    store = run_binning(log, make_dataset(np.full((5, 1), 3.0), np.array([[3.0], [4.0], [2.0]]), ["v"], ["v"]))
    assert store.feature_thresholds["v"].tolist() == [3.0] * 10
    assert store.binned_dataset.x_train[:, 0].tolist() == [0] * 5
    assert store.binned_dataset.x_valid[:, 0].tolist() == [0, 10, 0]


def test_binning_without_continuous_columns(caplog, log):
    store = Store()
    store.binned_dataset = "earlier"
    x = np.array([[1, 2], [3, 4]])
    with caplog.at_level(logging.INFO, logger=LOGGER):
        run_binning(log, make_dataset(x, x, ["a", "b"], None), store=store)
    assert [r.getMessage() for r in caplog.records] == ["Nothing to bin, all columns have continuous data"]
    assert store.binned_dataset == "earlier" and "feature_thresholds" not in store._db

    caplog.clear()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        run_binning(log, make_dataset(x, x, ["a", "b"], []), store=store)
    assert caplog.records == []
    assert store.feature_thresholds == {}
    np.testing.assert_array_equal(store.binned_dataset.x_train, x.astype(np.float64))


@pytest.mark.parametrize("where", ["train", "valid"])
def test_binning_nan_in_continuous_column_names_it(log, where):
    x_train = np.array([[1.0, np.nan], [2.0, 3.0]])
    x_valid = np.array([[1.0, 2.0], [2.0, 3.0]])
    if where == "valid":
        x_train, x_valid = x_valid, x_train
    store = Store()
    store.feature_thresholds = "earlier"
    with pytest.raises(ValueError, match="'hours'"):
        run_binning(log, make_dataset(x_train, x_valid, ["age", "hours"], ["age", "hours"]), store=store)
    assert store.feature_thresholds == "earlier"
    # NaN in a copied column is copied as it is.
    store = run_binning(log, make_dataset(x_train, x_valid, ["age", "hours"], ["age"]))
    assert np.isnan(store.binned_dataset.x_train).sum() + np.isnan(store.binned_dataset.x_valid).sum() == 1


def test_binning_nan_in_object_column(log):
    x = np.array([[1.0], [None]], dtype=object)
    with pytest.raises(ValueError, match="'v'"):
        run_binning(log, make_dataset(x, x, ["v"], ["v"]))


@pytest.mark.parametrize("features", [["a"], ["a", "b", "c"]])
def test_binning_feature_names_must_match_columns(log, features):
    x = np.ones((3, 2))
    with pytest.raises(ValueError, match="features_col"):
        run_binning(log, make_dataset(x, x, features, ["a"]))


def test_binning_valid_columns_must_match(log):
    with pytest.raises(ValueError, match="x_valid"):
        run_binning(log, make_dataset(np.ones((3, 2)), np.ones((3, 3)), ["a", "b"], ["a"]))


@pytest.mark.parametrize("quantiles,exc", [
    ([0.1, 0.9, 0.5], "bins must be monotonically increasing or decreasing"),
])
def test_binning_bad_quantiles(log, quantiles, exc):
    x = np.arange(20, dtype=np.float64).reshape(-1, 1)
    with pytest.raises(ValueError, match=exc):
        run_binning(log, make_dataset(x, x, ["v"], ["v"]), quantiles)


def test_binning_missing_inputs(log):
    with pytest.raises(AttributeError):
        steps.BinningStep().execute(log, make_pipeline(None, Store()))
    dataset = make_dataset(np.ones((2, 1)), np.ones((2, 1)), ["a"], ["a"])
    del dataset.col["cont_col"]
    with pytest.raises(KeyError):
        run_binning(log, dataset)


def test_binning_strided_arrays(log):
    base = random_columns(np.float64, 400, 5)
    x_train = base[::2, ::-1]          # strided rows, reversed columns
    x_valid = np.asfortranarray(base[1::2])
    features = ["a", "b", "c", "d", "e"]
    store = run_binning(log, make_dataset(x_train, x_valid, features, ["a", "c", "e"]))
    bt, bv, _ = reference_binning(x_train, x_valid, features, ["a", "c", "e"], steps.BinningStep().binning_quantiles)
    np.testing.assert_array_equal(store.binned_dataset.x_train, bt)
    np.testing.assert_array_equal(store.binned_dataset.x_valid, bv)


def test_make_binned_and_repaired_dataset():
    parent = make_dataset(np.ones((2, 1)), np.ones((2, 1)), ["a"], ["a"])
    args = (np.zeros((2, 1)), np.array([0, 1]), np.array([1, 0]), np.zeros((1, 1)), np.array([1]), np.array([0]),
            parent.col, "named")
    for make in [steps.make_binned_dataset, steps.make_repaired_dataset]:
        ds = make(parent, *args)
        assert ds.x_train is args[0] and ds.protected_valid is args[5] and ds.col is parent.col
        assert ds.name == "named" and ds.history[:-1] == parent.history
        assert len(parent.history) == 1
    with pytest.raises(TypeError):
        steps.make_binned_dataset(parent, *args[:-1])
    ds = steps.make_binned_dataset(parent_dataset=parent, x_train_b=args[0], y_train_b=args[1],
                                   protected_train_b=args[2], x_valid_b=args[3], y_valid_b=args[4],
                                   protected_valid_b=args[5], col=parent.col, name=None)
    assert ds.name is None
