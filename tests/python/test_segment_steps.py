import logging
import math
import warnings

import numpy as np
import pytest

from quelvo_core import BiasParams, Store
from quelvo_core.dataset import Dataset
from quelvo_core.metrics import accuracy, metric_diff, metric_protected, true_pos_rate
from quelvo_core.model import DefaultLogisticRegression, Model
from quelvo_core.pipelines.steps import (
    FitSegmentStep,
    GetGroupLabelStep,
    NearestNeighborsStep,
    RankBiasedSegmentsStep,
    generate_cluster_labels,
)
from quelvo_core.utils import split_dataset
from stubs import FakePipeline


def tiny_dataset(x, cat_col, y=None):
    n = len(x)
    y = np.zeros(n) if y is None else y
    names = np.array([chr(ord("c") + i) for i in range(x.shape[1])])
    return Dataset(x_train=x, y_train=y, protected_train=np.zeros(n), x_valid=x.copy(), y_valid=y.copy(),
                   protected_valid=np.zeros(n), col={"features_col": names, "cat_col": cat_col, "cont_col": []})


def same(a, b):
    """Equality that takes NaN as equal to NaN, through tuples."""
    if isinstance(a, tuple) and isinstance(b, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return a == b


def make_dataset(n=60, seed=0):
    rng = np.random.default_rng(seed)
    sex = rng.integers(0, 2, n).astype(float)
    work = rng.integers(0, 3, n).astype(float)
    age = rng.normal(40, 10, n)
    x = np.column_stack([sex, work, age])
    y = ((age > 40) ^ (rng.random(n) < 0.2)).astype(int)
    protected = sex.astype(int)
    col = {"features_col": np.array(["sex", "workclass", "age"]), "cat_col": ["sex", "workclass"], "cont_col": ["age"]}
    return Dataset(
        x_train=x, y_train=y, protected_train=protected,
        x_valid=x.copy(), y_valid=y.copy(), protected_valid=protected.copy(), col=col,
    )


@pytest.fixture
def dataset():
    return make_dataset()


@pytest.fixture
def pipeline(dataset):
    p = FakePipeline()
    p.store.dataset = dataset
    p.store.bias_params = BiasParams(protected="sex", privileged=1, unprivileged=0,
                                     positive_outcome_label=1, negative_outcome_label=0)
    return p


def run(step, pipeline):
    step.execute(pipeline.log, pipeline)


# ---------------------------------------------------------------- group labels

def test_clusters_then_levels_with_tags_and_kmeans_seed(pipeline, dataset):
    run(GetGroupLabelStep(group_def=["unsupervised", "feature_level"]), pipeline)
    store = pipeline.store
    assert store.tags == ["IdentifyBiasSources - groups by unsupervised labels",
                          "IdentifyBiasSources - groups by feature levels"]
    assert store.segmentation_function == "kmeans"

    from sklearn.cluster import KMeans
    expected = KMeans(n_clusters=10, random_state=4).fit(dataset.x_train).labels_
    clusters = list(np.unique(expected))
    levels = ["0__sex", "1__sex", "0__workclass", "1__workclass", "2__workclass"]
    assert store.all_segment_labels == clusters + levels
    assert list(store.segment_labels) == clusters + levels
    for c in clusters:
        assert isinstance(c, np.integer)
        np.testing.assert_array_equal(store.segment_labels[c], expected == c)
    np.testing.assert_array_equal(store.segment_labels["2__workclass"], dataset.x_train[:, 1] == 2.0)
    assert store.segment_labels["1__sex"].dtype == bool


def test_levels_only_never_read_the_seed(dataset):
    class NoSeed(FakePipeline):
        @property
        def random_seed(self):
            raise AssertionError("seed read")

        @random_seed.setter
        def random_seed(self, value):
            pass

    p = NoSeed()
    p.store.dataset = dataset
    run(GetGroupLabelStep(group_def=["feature_level"]), p)
    assert p.store.tags == ["IdentifyBiasSources - groups by feature levels"]
    assert p.store.get("segmentation_function", None) is None
    assert p.store.all_segment_labels == ["0__sex", "1__sex", "0__workclass", "1__workclass", "2__workclass"]


@pytest.mark.parametrize("group_def", [[], ["cluster_level"]])
def test_no_segment_made_gives_the_segment_of_every_row(pipeline, dataset, group_def):
    # Later steps test this run's segments, never a map that some other pipeline left.
    run(GetGroupLabelStep(group_def=group_def), pipeline)
    store = pipeline.store
    assert store.segment_labels == {"All": [True] * len(dataset.y_train)}
    assert store.all_segment_labels == ["All"]
    for name in ("tags", "segmentation_function"):
        assert store.get(name, None) is None


def test_group_def_none_fails_before_anything(pipeline):
    with pytest.raises(TypeError):
        run(GetGroupLabelStep(), pipeline)
    assert pipeline.store.get("tags", None) is None


def test_user_cluster_labels(dataset):
    ds = tiny_dataset(np.zeros((3, 1)), [])
    p = FakePipeline(random_seed=None)
    p.store.dataset = ds
    run(GetGroupLabelStep(group_def=["unsupervised"], cluster_labels=["b", "a", "b"], nr_groups=99), p)
    assert p.store.segmentation_function == "user_provided"
    assert p.store.all_segment_labels == ["a", "b"]
    assert list(p.store.segment_labels) == ["a", "b"]
    np.testing.assert_array_equal(p.store.segment_labels["a"], [False, True, False])
    np.testing.assert_array_equal(p.store.segment_labels["b"], [True, False, True])


def test_no_user_cluster_label_makes_no_cluster_segment(pipeline, dataset):
    run(GetGroupLabelStep(group_def=["unsupervised"], cluster_labels=[]), pipeline)
    assert pipeline.store.segmentation_function == "user_provided"
    assert pipeline.store.all_segment_labels == ["All"]
    assert pipeline.store.segment_labels == {"All": [True] * len(dataset.y_train)}


def test_user_cluster_labels_of_wrong_length_are_refused(pipeline):
    with pytest.raises(ValueError, match="cluster_labels"):
        run(GetGroupLabelStep(group_def=["unsupervised"], cluster_labels=[0, 1]), pipeline)
    assert pipeline.store.get("segment_labels", None) is None


def test_negative_and_fractional_levels_give_integer_labels():
    x = np.array([[-1.0], [2.0], [2.0], [-1.0]])
    ds = tiny_dataset(x, ["c"])
    p = FakePipeline()
    p.store.dataset = ds
    run(GetGroupLabelStep(group_def=["feature_level"]), p)
    assert p.store.all_segment_labels == ["-1__c", "2__c"]


def test_two_levels_with_one_label_are_refused():
    x = np.array([[1.0], [1.5], [2.0]])
    ds = tiny_dataset(x, ["c"])
    p = FakePipeline()
    p.store.dataset = ds
    with pytest.raises(ValueError, match="1__c"):
        run(GetGroupLabelStep(group_def=["feature_level"]), p)
    assert p.store.get("segment_labels", None) is None


def test_nan_level_raises_value_error():
    x = np.array([[1.0], [np.nan]])
    ds = tiny_dataset(x, ["c"])
    p = FakePipeline()
    p.store.dataset = ds
    with pytest.raises(ValueError):
        run(GetGroupLabelStep(group_def=["feature_level"]), p)


def test_maps_of_other_pipelines_up_the_chain_are_left_alone(dataset):
    parent = Store()
    old_mask = np.ones(len(dataset.x_train), dtype=bool)
    parent_map = {"x": old_mask}
    parent_list = ["x"]
    parent.segment_labels = parent_map
    parent.all_segment_labels = parent_list
    p = FakePipeline(Store(parent))
    p.store.dataset = dataset
    run(GetGroupLabelStep(group_def=["feature_level"]), p)
    own = p.store._db
    levels = ["0__sex", "1__sex", "0__workclass", "1__workclass", "2__workclass"]
    assert list(own["segment_labels"]) == levels and own["all_segment_labels"] == levels
    assert parent_map == {"x": old_mask} and parent_list == ["x"]


def test_merges_into_the_stores_own_map_and_list(dataset):
    p = FakePipeline()
    p.store.dataset = dataset
    own_list = ["x"]
    p.store.segment_labels = {"x": "old", "1__sex": "old"}
    p.store.all_segment_labels = own_list
    run(GetGroupLabelStep(group_def=["feature_level"]), p)
    assert list(p.store.segment_labels)[:2] == ["x", "1__sex"]
    assert p.store.segment_labels["x"] == "old" and p.store.segment_labels["1__sex"].dtype == bool
    assert p.store.all_segment_labels is own_list and len(own_list) == 6


def test_two_runs_keep_each_label_once_in_the_map(pipeline):
    step = GetGroupLabelStep(group_def=["feature_level"])
    run(step, pipeline)
    run(step, pipeline)
    assert len(pipeline.store.segment_labels) == 5
    assert len(pipeline.store.all_segment_labels) == 10


def test_nr_groups_zero_fails_after_kmeans_written(pipeline):
    with pytest.raises(ValueError):
        run(GetGroupLabelStep(group_def=["unsupervised"], nr_groups=0), pipeline)
    assert pipeline.store.segmentation_function == "kmeans"
    assert pipeline.store.get("segment_labels", None) is None


@pytest.mark.parametrize("seed,error,message", [
    (-5, ValueError, "'random_seed' must be a whole number in [0, 4294967295], not -5"),
    ("4", TypeError, "'random_seed' must be a whole number in [0, 4294967295], not str"),
])
def test_a_bad_pipeline_seed_fails_before_anything_is_written(pipeline, seed, error, message):
    pipeline.random_seed = seed
    with pytest.raises(error) as err:
        run(GetGroupLabelStep(group_def=["unsupervised", "feature_level"]), pipeline)
    assert str(err.value) == message
    for name in ("tags", "segmentation_function", "segment_labels", "all_segment_labels"):
        assert pipeline.store.get(name, None) is None


@pytest.mark.parametrize("kwargs,error,message", [
    (dict(seed=-1), ValueError, "'seed' must be a whole number in [0, 4294967295], not -1"),
    (dict(nr_groups=0), ValueError, "'nr_groups' must be a whole number >= 1, not 0"),
    (dict(nr_groups="3"), TypeError, "'nr_groups' must be a whole number >= 1, not str"),
])
def test_generate_cluster_labels_refuses_bad_settings(dataset, kwargs, error, message):
    with pytest.raises(error) as err:
        generate_cluster_labels(dataset.x_train, **kwargs)
    assert str(err.value) == message


def test_generate_cluster_labels_passes_nr_groups(dataset):
    labels = generate_cluster_labels(dataset.x_train, seed=4, nr_groups=3, ignored=True)
    assert set(np.unique(labels)) <= {0, 1, 2}
    assert generate_cluster_labels.__module__ == "quelvo_core.pipelines.steps"


# -------------------------------------------------------------- segment fitting

class RecordingModel(Model):
    """A model wrapper that counts its fits."""

    fits = 0

    def fit(self, x, y):
        type(self).fits += 1
        return super().fit(x, y)


def segment_reference(dataset, mask, model_fitted, bias_params, metrics):
    """Scores one segment the plain way, for comparison."""
    x, y, p = dataset.x_train[mask], dataset.y_train[mask], dataset.protected_train[mask]
    tr, va, _ = split_dataset(x, [0.7, 0.3, 0.0], 4)
    pred = model_fitted.predict(x[list(va)])
    kw = dict(pred=pred, label=y[list(va)], protected=p[list(va)], data=x[list(va)],
              positive_outcome_label=bias_params.positive_outcome_label,
              negative_outcome_label=bias_params.negative_outcome_label,
              privileged=bias_params.privileged, unprivileged=bias_params.unprivileged)
    return tr, va, pred, kw


def test_fit_segment_scores_every_segment_like_the_reference(pipeline, dataset):
    run(GetGroupLabelStep(group_def=["feature_level"]), pipeline)
    model = DefaultLogisticRegression()
    model.fit(dataset.x_train, dataset.y_train)
    run(FitSegmentStep(model, fit_metrics=[accuracy, true_pos_rate]), pipeline)
    store = pipeline.store
    labels = list(store.segment_labels)
    assert list(store.segment_data) == labels
    for label in labels:
        tr, va, pred, kw = segment_reference(dataset, store.segment_labels[label], model.model_fitted,
                                             store.bias_params, None)
        got_tr, got_va, got_pred = store.segment_data[label]
        assert tuple(got_tr) == tuple(tr) and tuple(got_va) == tuple(va)
        np.testing.assert_array_equal(got_pred, pred)
        fit = store.segment_fit_metrics[label]
        assert list(fit) == ["accuracy", "true_pos_rate"]
        assert same(fit["accuracy"], (accuracy(**kw)["accuracy"], metric_protected(metric=accuracy, **kw)["accuracy"]))
        assert same(store.segment_bias_metrics[label], metric_diff(metric=true_pos_rate, **kw)["true_pos_rate"])
        assert same(store.segment_bias_metrics_protected[label],
                    metric_protected(metric=true_pos_rate, **kw)["true_pos_rate"])
        assert same(store.segment_bias_metrics_segment[label], true_pos_rate(**kw)["true_pos_rate"])


def test_known_models_predict_the_training_rows_once(pipeline, dataset, monkeypatch):
    from sklearn.linear_model import LogisticRegression

    run(GetGroupLabelStep(group_def=["feature_level"]), pipeline)
    model = DefaultLogisticRegression()
    model.fit(dataset.x_train, dataset.y_train)
    sizes = []
    original = LogisticRegression.predict

    def predict(self, x):
        sizes.append(len(x))
        return original(self, x)

    monkeypatch.setattr(LogisticRegression, "predict", predict)
    run(FitSegmentStep(model), pipeline)
    assert sizes == [len(dataset.x_train)]


def test_a_row_the_model_cannot_predict_fails_only_the_segments_that_hold_it(pipeline, dataset):
    # LogisticRegression refuses a missing value: predicting every training row at once would fail
    # every segment, the rows of the other segments included.
    x = dataset.x_train.copy()
    x[0, 2] = np.nan
    holed = Dataset(x_train=x, y_train=dataset.y_train, protected_train=dataset.protected_train,
                    x_valid=dataset.x_valid, y_valid=dataset.y_valid, protected_valid=dataset.protected_valid,
                    col=dataset.col)
    p = pipeline
    p.store.dataset = holed
    run(GetGroupLabelStep(group_def=["feature_level"]), p)
    model = DefaultLogisticRegression()
    model.fit(dataset.x_train, dataset.y_train)
    run(FitSegmentStep(model), p)
    store = p.store
    clean = [label for label, mask in store.segment_labels.items() if not mask[0]]
    assert clean and set(clean) <= set(store.segment_bias_metrics)
    for label in clean:
        _, _, pred, _ = segment_reference(holed, store.segment_labels[label], model.model_fitted,
                                          store.bias_params, None)
        np.testing.assert_array_equal(store.segment_data[label][2], pred)
    assert set(store.get("failed_fit_segment_labels", [])) <= set(store.segment_labels) - set(clean)


def test_other_models_predict_each_segment_on_its_own(pipeline, dataset):
    class BatchModel(Model):
        """Predicts 1 above the batch's own mean: a row's prediction depends on its batch."""

        batches = []

        def predict(self, x):
            type(self).batches.append(len(x))
            return (x[:, 2] > x[:, 2].mean()).astype(int)

    run(GetGroupLabelStep(group_def=["feature_level"]), pipeline)
    model = BatchModel(model_fitted="fitted")
    run(FitSegmentStep(model), pipeline)
    store = pipeline.store
    assert len(BatchModel.batches) == len(store.segment_labels)
    for label, (_, va, pred) in store.segment_data.items():
        rows = dataset.x_train[store.segment_labels[label]][list(va)]
        np.testing.assert_array_equal(pred, (rows[:, 2] > rows[:, 2].mean()).astype(int))


def test_unfitted_model_is_fitted_on_a_copy(pipeline, dataset):
    run(GetGroupLabelStep(group_def=["feature_level"]), pipeline)
    model = DefaultLogisticRegression()
    run(FitSegmentStep(model), pipeline)
    assert model.model_fitted is None
    assert set(pipeline.store.segment_bias_metrics) == set(pipeline.store.segment_labels)


def test_segment_refits_use_clones_and_leave_the_model_alone(pipeline, dataset):
    run(GetGroupLabelStep(group_def=["feature_level"]), pipeline)
    model = DefaultLogisticRegression()
    model.fit(dataset.x_train, dataset.y_train)
    fitted = model.model_fitted
    coef = fitted.coef_.copy()
    run(FitSegmentStep(model, train_model_segment=True), pipeline)
    assert model.model_fitted is fitted
    np.testing.assert_array_equal(fitted.coef_, coef)
    # The prediction of a segment comes from a model fitted on that segment's fitting rows.
    label = "1__workclass"
    mask = pipeline.store.segment_labels[label]
    x, y = dataset.x_train[mask], dataset.y_train[mask]
    tr, va, pred = pipeline.store.segment_data[label]
    from sklearn.base import clone
    own = clone(model.model_architecture).fit(x[list(tr)], y[list(tr)])
    np.testing.assert_array_equal(pred, own.predict(x[list(va)]))


def test_failing_refit_is_logged_and_not_scored(pipeline, dataset, caplog):
    class Picky(Model):
        def fit(self, x, y):
            if len(x) < 40:
                raise RuntimeError("too few rows")
            return super().fit(x, y)

    from sklearn.linear_model import LogisticRegression
    model = Picky(model_architecture=LogisticRegression())
    model.fit(dataset.x_train, dataset.y_train)
    run(GetGroupLabelStep(group_def=["feature_level"]), pipeline)
    with caplog.at_level(logging.WARNING):
        run(FitSegmentStep(model, train_model_segment=True), pipeline)
    failed = pipeline.store.failed_fit_segment_labels
    assert failed, "small segments must fail their refit"
    for label in failed:
        assert label not in pipeline.store.get("segment_data", {})
        assert any(repr(label) in r.getMessage() and r.levelno == logging.WARNING for r in caplog.records)


def test_keyboard_interrupt_in_refit_propagates(pipeline, dataset):
    class Interrupting(Model):
        def fit(self, x, y):
            if self.model_fitted is None and len(x) < len(dataset.x_train):
                raise KeyboardInterrupt
            return super().fit(x, y)

    from sklearn.linear_model import LogisticRegression
    model = Interrupting(model_architecture=LogisticRegression())
    model.fit(dataset.x_train, dataset.y_train)
    run(GetGroupLabelStep(group_def=["feature_level"]), pipeline)
    with pytest.raises(KeyboardInterrupt):
        run(FitSegmentStep(model, train_model_segment=True), pipeline)


def test_tiny_segments_fail_the_split_silently(pipeline, dataset, caplog):
    n = len(dataset.x_train)
    tiny = np.zeros(n, dtype=bool)
    tiny[:2] = True
    pipeline.store.segment_labels = {"tiny": tiny, 7: np.ones(n, dtype=bool)}
    model = DefaultLogisticRegression()
    model.fit(dataset.x_train, dataset.y_train)
    with caplog.at_level(logging.DEBUG):
        run(FitSegmentStep(model), pipeline)
    assert pipeline.store.failed_fit_segment_labels == ["tiny"]
    assert list(pipeline.store.segment_bias_metrics) == [7]
    assert not caplog.records


@pytest.mark.parametrize("complex_error", [False, True])
def test_a_segment_without_a_group_scores_nan_without_a_warning(pipeline, dataset, caplog, complex_error):
    pipeline.store.segment_labels = {"men": dataset.x_train[:, 0] == 1}
    model = DefaultLogisticRegression()
    model.fit(dataset.x_train, dataset.y_train)
    filters = list(warnings.filters)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if complex_error:
            # scikit-learn's threaded estimators can leave this filter behind; it is no policy
            # on floating-point events
            warnings.filterwarnings("error", category=np.exceptions.ComplexWarning)
        run(FitSegmentStep(model), pipeline)
    assert [str(w.message) for w in caught] == [] and warnings.filters == filters
    _, (_, men, _, women) = pipeline.store.segment_fit_metrics["men"]["accuracy"]
    assert 0 <= men <= 1 and math.isnan(women)
    # A policy that turns NumPy's warning into an error still gets the error: the segment fails.
    with warnings.catch_warnings(), caplog.at_level(logging.ERROR):
        warnings.simplefilter("error", RuntimeWarning)
        run(FitSegmentStep(model), pipeline)
    assert pipeline.store.failed_fit_segment_labels == ["men"]
    assert "Mean of empty slice" in caplog.text


def test_missing_bias_params_logs_each_segment(dataset, caplog):
    p = FakePipeline()
    p.store.dataset = dataset
    run(GetGroupLabelStep(group_def=["feature_level"]), p)
    model = DefaultLogisticRegression()
    model.fit(dataset.x_train, dataset.y_train)
    with caplog.at_level(logging.ERROR):
        run(FitSegmentStep(model), p)
    labels = list(p.store.segment_labels)
    assert p.store.failed_fit_segment_labels == labels
    assert all(v == {} for v in p.store.segment_fit_metrics.values())
    assert p.store.get("segment_bias_metrics", None) is None
    errors = [r for r in caplog.records if r.getMessage() == "Failed to calculate failed_fit_segment_labels"]
    assert len(errors) == len(labels) and all(r.exc_info for r in errors)


def test_empty_segment_map_writes_nothing(pipeline):
    pipeline.store.segment_labels = {}
    run(FitSegmentStep(DefaultLogisticRegression()), pipeline)
    for name in ("segment_data", "segment_fit_metrics", "segment_bias_metrics", "failed_fit_segment_labels"):
        assert pipeline.store.get(name, None) is None


def test_object_arrays_take_the_numpy_path(pipeline, dataset):
    obj = Dataset(x_train=dataset.x_train.astype(object), y_train=dataset.y_train.astype(object),
                  protected_train=dataset.protected_train.astype(object), x_valid=dataset.x_valid.copy(),
                  y_valid=dataset.y_valid.copy(), protected_valid=dataset.protected_valid.copy(), col=dataset.col)
    p = FakePipeline()
    p.store.dataset = obj
    p.store.bias_params = pipeline.store.bias_params
    run(GetGroupLabelStep(group_def=["feature_level"]), p)
    model = DefaultLogisticRegression()
    model.fit(dataset.x_train, dataset.y_train)
    run(FitSegmentStep(model), p)
    run(GetGroupLabelStep(group_def=["feature_level"]), pipeline)
    run(FitSegmentStep(model), pipeline)
    assert list(p.store.segment_labels) == list(pipeline.store.segment_labels)
    for label, (tr, va, pred) in pipeline.store.segment_data.items():
        np.testing.assert_array_equal(p.store.segment_data[label][2], pred)


# ---------------------------------------------------------------------- ranking

@pytest.mark.parametrize("scores,cutoff,expected", [
    ({i: float(i + 1) for i in range(10)}, 0.4, [9, 8, 7, 6]),
    ({i: float(i + 1) for i in range(7)}, 0.4, [6, 5]),
    ({"a": 1.0, "b": 2.0}, 0.4, []),
    ({"a": -1.0, "b": 0.0, "c": -2.0}, 1.0, []),
    ({"a": 0.5, "b": 0.5, "c": 0.1}, 0.34, ["a"]),
    ({**{i: float("nan") for i in range(6)}, "a": 0.3, "b": 0.2, "c": 0.1, "d": 0.05}, 0.5, ["a", "b"]),
    # a negative share counts from the end, as flag_biased_groups takes it: all but the last int(-k x cutoff)
    ({"a": 0.3, "b": 0.2, "c": 0.1, "d": 0.05}, -0.25, ["a", "b", "c"]),
    ({"a": 0.3, "b": 0.2, "c": 0.1, "d": 0.05}, -1, []),
    ({"a": 0.3, "b": 0.2}, 0, []),
    ({"a": 0.3, "b": -0.2}, 2, ["a"]),
])
def test_rank_flags_the_top_share(scores, cutoff, expected):
    p = FakePipeline()
    p.store.segment_bias_metrics = scores
    run(RankBiasedSegmentsStep(cutoff=cutoff), p)
    assert p.store.biased_segment_labels == expected
    assert p.store.thresholds == [("RankBiasedSegmentsStep", "cutoff", cutoff)]


def test_rank_without_scores_logs_and_keeps_the_record(caplog):
    parent = Store()
    parent.thresholds = []
    p = FakePipeline(Store(parent))
    with caplog.at_level(logging.ERROR):
        run(RankBiasedSegmentsStep(), p)
        run(RankBiasedSegmentsStep(), p)
    assert parent.thresholds == [("RankBiasedSegmentsStep", "cutoff", 0.4)] * 2
    assert "thresholds" not in p.store._db
    assert p.store.get("biased_segment_labels", None) is None
    msg = "There is no segment_bias_metrics in pipeline.store during the execution of the RankBiasedSegmentsStep"
    assert [r.getMessage() for r in caplog.records] == [msg, msg]
    assert all(r.exc_info for r in caplog.records)


# ----------------------------------------------------------- nearest neighbours

@pytest.mark.parametrize("scale", [True, False])
def test_nearest_neighbours_match_scikit_learn(pipeline, dataset, scale):
    from sklearn.neighbors import NearestNeighbors
    from sklearn.preprocessing import StandardScaler

    run(NearestNeighborsStep(n_neighbors=5, scale_data=scale), pipeline)
    data = dataset.x_train
    if scale:
        data = StandardScaler().fit(data).transform(data)
    dist, idx = NearestNeighbors(n_neighbors=5, algorithm="ball_tree").fit(data).kneighbors(data)
    nn = pipeline.store.nearest_neighbors
    assert list(nn) == ["indxs", "distances"]
    np.testing.assert_array_equal(nn["indxs"], idx)
    np.testing.assert_array_equal(nn["distances"], dist)
    assert pipeline.store.thresholds == [("NearestNeighborsStep", "scale_data", scale)]


def test_nearest_neighbours_without_dataset_logs_error(caplog):
    p = FakePipeline()
    with caplog.at_level(logging.ERROR):
        run(NearestNeighborsStep(), p)
    assert p.store.thresholds == [("NearestNeighborsStep", "scale_data", True)]
    assert [r.getMessage() for r in caplog.records] == [
        "No dataset available at pipeline.store.dataset                for NearestNeighborsStep"]
    assert p.store.get("nearest_neighbors", None) is None
