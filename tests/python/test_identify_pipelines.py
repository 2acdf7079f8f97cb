"""The four identification pipelines: construction, default steps, store chaining, run and accessors."""
import logging
import types

import numpy as np
import pandas as pd
import pytest

import quelvo_core
from quelvo_core import BiasParams, Store
from quelvo_core.dataset import Dataset
from quelvo_core.db import events
from quelvo_core.metrics import accuracy, true_neg_rate, true_pos_rate
from quelvo_core.model import DefaultLogisticRegression, DefaultRandomForestClassifier
from quelvo_core.pipeline import Pipeline, PipelineState, Step
from quelvo_core.pipelines import steps as S
from quelvo_core.pipelines.data_pipeline import DataPipeline
from quelvo_core.pipelines.identify_pipeline import IdentifyBiasSources, IdentifyFeatureLeakPipeline
from quelvo_core.pipelines.identify_pipeline_auto import IdentifyBiasSourcesAuto, IdentifyFeatureLeakPipelineAuto
from stubs import StubProject

E = events.Events
LEAK_WARNING = (
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used to "
    "train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in "
    "test - which can skew your results"
)
BP = BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
BIAS_CLASSES = [IdentifyBiasSources, IdentifyBiasSourcesAuto]
LEAK_CLASSES = [IdentifyFeatureLeakPipeline, IdentifyFeatureLeakPipelineAuto]
ALL_CLASSES = BIAS_CLASSES + LEAK_CLASSES


class FittedModel:
    NAME = "Fitted"
    model_fitted = "fitted estimator"
    model_architecture = "architecture"

    def fit(self, x, y):
        pass

    def predict(self, x):
        return np.zeros(len(x))


def small_dataset(n=300, seed=0):
    rng = np.random.default_rng(seed)

    def part(m):
        sex = rng.integers(0, 2, m)
        job = rng.integers(0, 3, m).astype(float)
        age = rng.normal(40, 10, m)
        y = ((age > 40) | ((job == 2) & (sex == 1))).astype(np.int64)
        return np.column_stack([age, job]), y, sex

    xt, yt, pt = part(n)
    xv, yv, pv = part(n // 2)
    col = {"features_col": np.array(["age", "job"]), "cat_col": ["job"], "cont_col": ["age"]}
    return Dataset(x_train=xt, y_train=yt, protected_train=pt, x_valid=xv, y_valid=yv, protected_valid=pv, col=col,
                   name="small")


def quiet(**kwargs):
    kwargs.setdefault("project", StubProject())
    kwargs.setdefault("record_to_db", False)
    return kwargs


@pytest.fixture
def data_pipeline():
    return DataPipeline(dataset=small_dataset(), bias_params=BP, model=DefaultLogisticRegression(), **quiet())


@pytest.fixture
def spy(monkeypatch):
    """Events raised through the pipeline module's bus, in order."""
    from quelvo_core import pipeline as pipeline_module

    seen = []
    original = pipeline_module.handle_event

    def handle_event(event, *args):
        seen.append(event)
        return original(event, *args)

    monkeypatch.setattr(pipeline_module, "handle_event", handle_event)
    return seen


# ---------------------------------------------------------------------------------------------
# Classes and default steps


@pytest.mark.parametrize("cls,module,type_,doc_start", [
    (IdentifyBiasSources, "identify_pipeline", "identify", "\n    Pipeline segments the training dataset\n"),
    (IdentifyFeatureLeakPipeline, "identify_pipeline", "identify-feature-leak",
     "\n    Pipeline evaluates the training dataset for feature leakage:\n"),
    (IdentifyBiasSourcesAuto, "identify_pipeline_auto", "identify",
     "Pipeline automatically segments the training dataset and evaluates each segment for bias\n    "),
    (IdentifyFeatureLeakPipelineAuto, "identify_pipeline_auto", "identify-feature-leak-auto",
     "Pipeline evaluates the training dataset for feature leakage:\n"),
])
def test_class_declarations(cls, module, type_, doc_start):
    assert cls.__module__ == "quelvo_core.pipelines." + module
    assert cls.__bases__ == (Pipeline,) and cls.TYPE == type_
    assert cls.__doc__.startswith(doc_start)
    assert getattr(quelvo_core, cls.__name__) is cls is getattr(quelvo_core.pipelines, cls.__name__)
    assert cls.get_debias_params_by_key.__doc__ == "used to return bias params artefacts logged by Name"
    assert cls.get_debias_params_all.__doc__ == "used to return all bias params artefacts in project"


def test_docstrings_that_users_read():
    assert IdentifyFeatureLeakPipelineAuto.__doc__ == (
        "Pipeline evaluates the training dataset for feature leakage:\n"
        "        - target leaking into a feature used by the model\n"
        "        - demographics leaked into a feature used by the model\n"
        "        - The data is segmented automatically using tree search\n    ")
    assert ":param identify_model: The model used to identify biased groups" in IdentifyBiasSourcesAuto.__init__.__doc__
    assert ":type issue_metric: string, Default = np.corrcoeff" in IdentifyFeatureLeakPipelineAuto.__init__.__doc__
    assert "Default = np.corrcoeff" in IdentifyFeatureLeakPipeline.__doc__
    assert IdentifyBiasSources.from_debias_pipeline.__doc__.startswith(
        "Create a new identify pipeline from a debias pipeline\n\n        :param debias_pipeline: The debias pipeline")


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_declared_parameter_types(cls):
    import inspect
    from quelvo_core.model import Model

    params = inspect.signature(cls).parameters
    assert params["pipeline"].annotation is Pipeline and params["store"].annotation is Store
    assert params["random_seed"].annotation is int and "Step" in str(params["steps"].annotation)
    if cls in BIAS_CLASSES:
        assert params["identify_model"].annotation is Model
        made = inspect.signature(cls.from_debias_pipeline).parameters
        assert made["debias_pipeline"].annotation == "DebiasPipeline" and made["identify_model"].annotation is Model


def settings(step, *names):
    return {n: getattr(step, n) for n in names}


def test_bias_sources_default_steps():
    model = DefaultLogisticRegression()
    p = IdentifyBiasSources(identify_model=model, train_model_segment=True, nr_groups=3, cluster_labels=[1, 2],
                            cutoff=0.3, **quiet())
    assert [type(s) for s in p.steps] == [S.GetGroupLabelStep, S.FitSegmentStep, S.RankBiasedSegmentsStep,
                                          S.ProfilerStep, S.ProtectedStatsStep]
    group, fit, rank, profiler, stats = p.steps
    assert group.group_def == ["unsupervised", "feature_level"] and group.nr_groups == 3
    assert group.cluster_labels == [1, 2]
    assert fit.model is model is p.model and fit.fit_metrics is p.fit_metrics == [accuracy]
    assert fit.bias_metric is true_pos_rate and fit.train_model_segment is True
    assert rank.cutoff == 0.3
    assert settings(profiler, "descriptive_metric", "index_threshold", "limited_features_threshold",
                    "group_threshold") == {"descriptive_metric": np.mean, "index_threshold": 20,
                                           "limited_features_threshold": 0.2, "group_threshold": 1000}
    assert settings(stats, "sampling_threshold", "skew_threshold", "limited_features_threshold",
                    "correlation_threshold", "proxy_threshold", "group_threshold") == {
        "sampling_threshold": 80, "skew_threshold": 0.2, "limited_features_threshold": 0.2,
        "correlation_threshold": 0.2, "proxy_threshold": 0.5, "group_threshold": 1000}


def test_bias_sources_auto_default_steps_and_min_cluster_size():
    p = IdentifyBiasSourcesAuto(min_cluster_size=500, cutoff=0.25, **quiet())
    assert [type(s) for s in p.steps] == [S.GetTreeSegmentLabelStep, S.FitSegmentStep, S.RankBiasedSegmentsStep,
                                          S.ProfilerStep, S.ProtectedStatsStep]
    tree, fit, rank, profiler, stats = p.steps
    assert settings(tree, "proxy_threshold", "skew_threshold", "correlation_threshold", "group_threshold",
                    "max_tree_depth") == {"proxy_threshold": 0.5, "skew_threshold": 0.2,
                                          "correlation_threshold": 0.2, "group_threshold": 500, "max_tree_depth": 5}
    assert profiler.group_threshold == stats.group_threshold == 500
    assert profiler.index_threshold == 20 and stats.proxy_threshold == 0.5 and stats.sampling_threshold == 80
    assert rank.cutoff == 0.25 and fit.model is p.model and fit.train_model_segment is False
    assert not hasattr(p, "min_cluster_size") and not hasattr(p, "cutoff")


@pytest.mark.parametrize("cls,tree_proxy", [(IdentifyFeatureLeakPipeline, None),
                                            (IdentifyFeatureLeakPipelineAuto, 0.6)])
def test_feature_leak_default_steps(cls, tree_proxy):
    metric = lambda a, b: 0.0  # noqa: E731
    p = cls(issue_metric=metric, **quiet())
    first, target, demographic = p.steps
    if tree_proxy is None:
        assert type(first) is S.GetGroupLabelStep and first.group_def == ["cluster_level", "feature_level"]
    else:
        assert type(first) is S.GetTreeSegmentLabelStep
        assert (first.proxy_threshold, first.group_threshold, first.max_tree_depth) == (0.6, 1000, 5)
    assert (type(target), type(demographic)) == (S.TargetLeakageStep, S.DemographicLeakageStep)
    for step in (target, demographic):
        assert step.issue_metric is metric is p.issue_metric
        assert (step.issue_threshold, step.group_threshold) == (0.9, 1000)
    default = cls(**quiet())
    assert default.issue_metric is np.corrcoef and default.steps[1].issue_metric is np.corrcoef
    assert default.random_seed == 4 and default.model is None


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_given_steps_are_kept_and_empty_ones_select_the_defaults(cls):
    mine = [S.RankBiasedSegmentsStep()]
    assert cls(steps=mine, **quiet()).steps is mine
    assert len(cls(steps=[], **quiet()).steps) in (3, 5)


def test_shared_default_group_lists():
    a, b = IdentifyBiasSources(**quiet()), IdentifyBiasSources(group_def=[], **quiet())
    assert a.steps[0].group_def is b.steps[0].group_def
    c, d = IdentifyFeatureLeakPipeline(**quiet()), IdentifyFeatureLeakPipeline(**quiet())
    assert c.steps[0].group_def is d.steps[0].group_def
    assert IdentifyBiasSources(group_def=["feature_level"], **quiet()).steps[0].group_def == ["feature_level"]


@pytest.mark.parametrize("cls", BIAS_CLASSES)
def test_models_and_metrics(cls, caplog):
    a, b = cls(**quiet()), cls(fit_metrics=[], bias_metric=None, **quiet())
    assert isinstance(a.model, DefaultRandomForestClassifier) and a.model is not b.model
    assert a.fit_metrics == [accuracy] and a.fit_metrics is not b.fit_metrics and b.bias_metric is true_pos_rate
    c = cls(fit_metrics=[true_neg_rate], bias_metric=true_neg_rate, random_seed=9, **quiet())
    assert c.fit_metrics == [true_neg_rate] and c.bias_metric is true_neg_rate and c.random_seed == 9
    with caplog.at_level(logging.WARNING):
        cls(identify_model=FittedModel(), name="Warned", **quiet())
    assert [r.getMessage() for r in caplog.records if r.name.endswith("Warned")] == [LEAK_WARNING]


@pytest.mark.parametrize("cls,prefix", [(IdentifyBiasSources, "IdentifyPipeline"),
                                        (IdentifyBiasSourcesAuto, "IdentifyPipeline"),
                                        (IdentifyFeatureLeakPipeline, "IdentifyFeatureLeakPipeline"),
                                        (IdentifyFeatureLeakPipelineAuto, "IdentifyFeatureLeakAutoPipeline")])
def test_names(cls, prefix):
    p = cls(**quiet())
    assert p.name.startswith(prefix) and len(p.name) == len(prefix) + 4 and p.name[-4:].isdigit()
    assert cls(name="Mine", **quiet()).name == "Mine"


# ---------------------------------------------------------------------------------------------
# Stores


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_store_under_a_data_pipeline(cls, data_pipeline):
    p = cls(data_pipeline, **quiet())
    assert p.store._parent_store is data_pipeline.store
    assert p.parent_id == data_pipeline.id and p.parent is data_pipeline
    for key in ("computed_metrics", "protected_metrics", "diff_metrics"):
        assert key not in p.store._db
        assert getattr(p.store, key) is getattr(data_pipeline.store, key)
    assert p.get_dataset() is data_pipeline.store.dataset
    assert p.get_debias_params_all() is BP
    assert p.get_debias_params_by_key("protected") == "sex"
    assert p.get_debias_params_by_key("no such field") is None


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_given_store_is_used_unchained(cls, data_pipeline):
    mine = Store()
    p = cls(data_pipeline, store=mine, **quiet())
    assert p.store is mine and mine._parent_store is None and p.parent_id == data_pipeline.id
    assert mine.computed_metrics == {} and mine.diff_metrics == {}
    with pytest.raises(AttributeError):
        p.get_dataset()


@pytest.mark.parametrize("cls,tag", [(IdentifyFeatureLeakPipeline, "IdentifyDataLeakage"),
                                     (IdentifyFeatureLeakPipelineAuto, "IdentifyDataLeakageAuto")])
def test_feature_leak_tags(cls, tag, data_pipeline):
    cls(data_pipeline, **quiet())
    assert data_pipeline.store.tags == ["data pipeline", tag]
    alone = cls(**quiet())
    assert alone.store.tags == [tag]


def missing(call, text):
    """The AttributeError of an accessor: the entry's name first, then why it is missing."""
    with pytest.raises(AttributeError) as info:
        call()
    assert str(info.value) == text


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_accessors_before_a_run_raise_the_store_error(cls, data_pipeline):
    p = cls(data_pipeline, **quiet())
    not_run = " has not run yet; its run() makes it"
    missing(p.get_issues, "issues_summary: " + p.name + not_run)
    missing(p.get_profile, "profiler_dataframe_top5: " + p.name + not_run)
    if cls in LEAK_CLASSES:
        missing(p.get_issues_all, "target_leakage_data: " + p.name + not_run)
        p.store.target_leakage_data, p.store.demographic_leakage_data = ["t"], ["d"]
        assert p.get_issues_all() == (["t"], ["d"])
    p.store.issues_summary = "summary"
    assert p.get_issues() == "summary"


def test_accessors_say_why_a_result_is_missing(data_pipeline, caplog):
    alone = IdentifyBiasSources(name="Alone", **quiet())
    hint = ("'s chain holds one; make the pipeline on a DataPipeline (pipeline=...), whose store holds the dataset "
            "and its ")
    missing(alone.get_dataset, "dataset: no store of Alone" + hint + "bias_params")
    missing(alone.get_debias_params_all, "bias_params: no store of Alone" + hint + "bias_params")
    with caplog.at_level(logging.ERROR):
        alone.run()
    reason = ("dataset: GetGroupLabelStep reads it from the store of Alone, where no store of the chain holds it; "
              "make Alone on a pipeline whose store holds it (a DataPipeline's holds the dataset and bias_params), "
              "or run it as a child of one")
    assert alone.state == PipelineState.FAILED and reason in caplog.text
    missing(alone.get_issues, "issues_summary: none was made, the last run of Alone failed with AttributeError: "
                              + reason)
    other_steps = IdentifyBiasSources(data_pipeline, steps=[Record()], name="Other", **quiet())
    other_steps.run()
    missing(other_steps.get_profile, "profiler_dataframe_top5: Other ran, but none of its steps made it")


@pytest.mark.parametrize("cls,kwargs,step,attribute,value", [
    # segments of any size: 0 or below puts no size limit on the trees, profile and statistics
    *[(IdentifyBiasSourcesAuto, dict(min_cluster_size=size), position, "group_threshold", size)
      for size in (0, -1) for position in (0, 3, 4)],
    # a negative share of segments counts from the end, as flag_biased_groups takes it
    (IdentifyBiasSources, dict(cutoff=-0.5), 2, "cutoff", -0.5),
    (IdentifyBiasSourcesAuto, dict(cutoff=0), 2, "cutoff", 0),
    # no kind of segment asked for; the feature leak pipeline's default word asks for none
    (IdentifyBiasSources, dict(group_def=["cluster_level"]), 0, "group_def", ["cluster_level"]),
    (IdentifyFeatureLeakPipeline, dict(group_def=("feature_level", "cluster_level")), 0, "group_def",
     ("feature_level", "cluster_level")),
])
def test_edge_values_with_a_defined_result_are_kept(data_pipeline, cls, kwargs, step, attribute, value):
    p = cls(data_pipeline, **quiet(**kwargs))
    assert getattr(p.steps[step], attribute) == value


# ---------------------------------------------------------------------------------------------
# Construction failures leave nothing behind


def test_failed_constructions_leave_no_row_and_no_registry_entry(db):
    from quelvo_core import pipeline as pipeline_module

    def counts():
        with db.get_session() as s:
            return s.query(db.PipelineRecord).count(), len(pipeline_module._pipelines_by_id)

    before = counts()
    with pytest.raises(AttributeError):
        IdentifyBiasSources(identify_model=object())  # a model without model_fitted
    with pytest.raises(AttributeError):
        IdentifyBiasSourcesAuto(identify_model="not a model")
    with pytest.raises(TypeError):
        IdentifyFeatureLeakPipeline(no_such_keyword=1)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'parent_pipeline'"):
        IdentifyFeatureLeakPipelineAuto(parent_pipeline=None)
    with pytest.raises(AttributeError):
        IdentifyBiasSources(pipeline="no store here")
    assert counts() == before


MODEL_WORDS = "a Model (an object with fit, predict and model_fitted, such as DefaultRandomForestClassifier()), not "
SEED_WORDS = "'random_seed' must be a whole number in [0, 4294967295], not "


@pytest.mark.parametrize("cls,kwargs,error,message", [
    (IdentifyBiasSources, dict(pipeline=pd.DataFrame({"a": [1]})), AttributeError,
     "'pipeline' must be a pipeline whose store holds the dataset, such as a DataPipeline, not DataFrame"),
    (IdentifyFeatureLeakPipeline, dict(store={}), TypeError, "'store' must be a Store, not dict"),
    (IdentifyBiasSources, dict(random_seed=-5), ValueError, SEED_WORDS + "-5"),
    (IdentifyBiasSourcesAuto, dict(random_seed=2 ** 32), ValueError, SEED_WORDS + "4294967296"),
    (IdentifyFeatureLeakPipeline, dict(random_seed="4"), TypeError, SEED_WORDS + "str"),
    (IdentifyFeatureLeakPipelineAuto, dict(random_seed=1.5), ValueError, SEED_WORDS + "1.5"),
    (IdentifyBiasSourcesAuto, dict(identify_model="not a model"), AttributeError,
     "'identify_model' must be " + MODEL_WORDS + "str"),
    (IdentifyBiasSources, dict(fit_metrics=[accuracy, 3]), TypeError,
     "'fit_metrics' must be a list of metric functions; item 1 is int, not a function"),
    (IdentifyBiasSources, dict(bias_metric="true_pos_rate"), TypeError,
     "'bias_metric' must be a metric function, not str"),
    (IdentifyBiasSources, dict(cutoff=float("nan")), ValueError, "'cutoff' must be a finite number, not nan"),
    (IdentifyBiasSourcesAuto, dict(cutoff=float("inf")), ValueError, "'cutoff' must be a finite number, not inf"),
    (IdentifyBiasSources, dict(nr_groups=-2), ValueError, "'nr_groups' must be a whole number >= 0, not -2"),
    (IdentifyFeatureLeakPipeline, dict(group_def="feature_level"), TypeError,
     "'group_def' must be a list of words such as 'unsupervised' and 'feature_level', not str"),
    (IdentifyBiasSources, dict(cluster_labels=np.zeros((2, 2))), ValueError,
     "'cluster_labels' must be a sequence of one cluster label per training row, not one of shape (2, 2)"),
    (IdentifyBiasSourcesAuto, dict(min_cluster_size=2.5), ValueError,
     "'min_cluster_size' must be a whole number, not 2.5"),
    (IdentifyBiasSources, dict(group_def=["unsupervised", "bogus"]), ValueError,
     "'group_def' holds 'bogus', which names no kind of segment: the words are 'unsupervised' (k-means clusters, "
     "or the cluster_labels given) and 'feature_level' (one segment per level of each categorical feature)"),
    (IdentifyFeatureLeakPipelineAuto, dict(steps="steps"), TypeError,
     "'steps' must be a list of Steps and Pipelines, not str"),
    (IdentifyBiasSources, dict(steps=[S.BinningStep(), "rank"]), TypeError,
     "'steps' must be a list of Steps and Pipelines; item 1 is str"),
    (IdentifyFeatureLeakPipelineAuto, dict(issue_metric="corr"), TypeError,
     "'issue_metric' must be a function of two columns whose result [0][1] is their measure, such as np.corrcoef, "
     "not str"),
    (IdentifyBiasSources, dict(name=5), TypeError, "'name' must be a text, not int"),
    (IdentifyBiasSourcesAuto, dict(name=["auto"]), TypeError, "'name' must be a text, not list"),
    (IdentifyFeatureLeakPipeline, dict(inherit_store="s"), TypeError, "'inherit_store' must be a Store, not str"),
    (IdentifyFeatureLeakPipelineAuto, dict(name=1.5), TypeError, "'name' must be a text, not float"),
])
def test_bad_arguments_are_refused_before_anything_is_recorded(db, cls, kwargs, error, message):
    from quelvo_core import pipeline as pipeline_module

    def counts():
        with db.get_session() as s:
            return s.query(db.PipelineRecord).count(), len(pipeline_module._pipelines_by_id)

    before = counts()
    with pytest.raises(error) as err:
        cls(project=StubProject(), **kwargs)
    assert str(err.value) == message
    assert counts() == before


# ---------------------------------------------------------------------------------------------
# Runs


class Record(Step):
    def execute(self, log, pipeline):
        pipeline.store.seen_model = pipeline.model


def test_run_takes_the_parent_model_once_allowed(data_pipeline, spy, caplog):
    p = IdentifyBiasSources(data_pipeline, steps=[Record()], name="Taker", **quiet())
    identify_model = p.model
    spy.clear()
    with caplog.at_level(logging.INFO):
        p.run()
    assert p.state == PipelineState.COMPLETE
    assert p.model is data_pipeline.model and p.store.seen_model is data_pipeline.model
    assert spy == [E.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, E.PIPELINE_MODIFIED, E.PIPELINE_FINISHED]
    messages = [r.getMessage() for r in caplog.records if r.name.endswith("Taker")]
    assert messages[:2] == ["Using parent model", "Starting pipeline"]
    assert identify_model is not p.model


def test_refused_run_takes_no_model_and_raises_no_event(data_pipeline, spy):
    p = IdentifyBiasSources(data_pipeline, steps=[Record()], project=StubProject(allowed=False), record_to_db=False)
    own = p.model
    spy.clear()
    p.run()
    assert p.model is own and p.state == PipelineState.IDLE
    assert spy == [E.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE]


def test_run_without_parent_keeps_the_identify_model(spy, caplog):
    p = IdentifyBiasSources(steps=[Record()], name="Orphan", **quiet())
    own = p.model
    with caplog.at_level(logging.INFO):
        p.run()
    assert p.model is own and E.PIPELINE_MODIFIED not in spy
    assert "Using parent model" not in [r.getMessage() for r in caplog.records]
    assert p.get_algorithm_class_name() is None


def test_algorithm_names(data_pipeline):
    assert IdentifyBiasSources(data_pipeline, **quiet()).get_algorithm_class_name() == "LogisticRegression"
    auto = IdentifyBiasSourcesAuto(data_pipeline, identify_model=FittedModel(), **quiet())
    assert auto.get_algorithm_class_name() == "Fitted"
    assert IdentifyFeatureLeakPipelineAuto(data_pipeline, **quiet()).get_algorithm_class_name() == \
        "LogisticRegression"


def test_algorithm_lookup_of_a_parent_loop_ends(db):
    a = IdentifyBiasSources(project=StubProject())
    b = IdentifyBiasSources(a, project=StubProject())
    a.parent_id = b.id
    assert a.get_algorithm_class_name() is None


@pytest.mark.parametrize("min_cluster_size", [0, -1])
def test_min_cluster_size_at_or_below_zero_keeps_every_segment(data_pipeline, min_cluster_size):
    # no tree node, profile or statistics segment is too small
    data_pipeline.run()
    p = IdentifyBiasSourcesAuto(data_pipeline, min_cluster_size=min_cluster_size, **quiet())
    p.run()
    assert p.state == PipelineState.COMPLETE
    store = p.store
    assert len(store.segment_labels) > 1
    assert set(store.sampling_dataframe_clean.segment) == set(store.segment_labels)
    assert set(store.profiler_dataframe_clean.segment) == set(store.segment_labels)


def test_auto_run_on_tree_segments(data_pipeline):
    data_pipeline.run()
    p = IdentifyBiasSourcesAuto(data_pipeline, min_cluster_size=40, **quiet())
    p.steps = p.steps[:3]
    p.run()
    assert p.state == PipelineState.COMPLETE
    store = p.store
    assert store.segmentation_function == "tree_segmentation"
    assert set(store.segment_bias_metrics) <= set(store.segment_labels)
    assert store.segment_bias_metrics and store.all_segment_labels == sorted(store.segment_labels)
    assert "segment_labels" not in data_pipeline.store._db
    assert data_pipeline.store.tags[-1] == "IdentifyBiasSources - group by tree segmentation"
    assert isinstance(store.biased_segment_labels, list)


# ---------------------------------------------------------------------------------------------
# from_debias_pipeline


def debias_on(data_pipeline, repaired):
    store = Store(data_pipeline.store)
    data_pipeline.store.repaired_datasets.extend(repaired)
    return types.SimpleNamespace(store=store, data_pipeline=data_pipeline)


@pytest.mark.parametrize("cls", BIAS_CLASSES)
def test_from_debias_pipeline(cls, data_pipeline):
    first, newest = small_dataset(seed=1), small_dataset(seed=2)
    debias = debias_on(data_pipeline, [first, newest])

    class Mine(cls):
        pass

    p = Mine.from_debias_pipeline(debias, **quiet(cutoff=0.2))
    assert type(p) is Mine and p.get_dataset() is newest
    assert p.store._parent_store is debias.store and p.parent_id == data_pipeline.id
    assert p.steps[2].cutoff == 0.2
    q = cls.from_debias_pipeline(debias, **quiet())
    assert isinstance(p.model, DefaultRandomForestClassifier) and q.model is not p.model
    model = DefaultLogisticRegression()
    assert cls.from_debias_pipeline(debias, model, **quiet()).model is model


@pytest.mark.parametrize("cls", BIAS_CLASSES)
def test_from_debias_pipeline_errors(cls, data_pipeline):
    with pytest.raises(IndexError, match="the debias pipeline has made no repaired dataset yet: run it, with a "
                                         "repair pipeline, before making an identification pipeline from it"):
        cls.from_debias_pipeline(debias_on(data_pipeline, []), **quiet())
    debias = debias_on(data_pipeline, [small_dataset()])
    for key in ("store", "pipeline"):
        with pytest.raises(TypeError, match=f"multiple values for keyword argument '{key}'"):
            cls.from_debias_pipeline(debias, **quiet(**{key: None}))
    with pytest.raises(AttributeError):
        cls.from_debias_pipeline(types.SimpleNamespace(store=debias.store), **quiet())


def test_from_debias_pipeline_tests_only_the_repaired_rows(data_pipeline):
    data_pipeline.run()
    repaired = small_dataset(n=200, seed=5)
    debias = debias_on(data_pipeline, [repaired])
    # what an earlier identification left in the debias pipeline's store: masks over other rows
    debias.store.segment_labels = {"old": np.ones(300, dtype=bool)}
    debias.store.all_segment_labels = ["old"]
    p = IdentifyBiasSourcesAuto.from_debias_pipeline(debias, min_cluster_size=30, **quiet())
    p.steps = p.steps[:3]
    p.run()
    assert p.state == PipelineState.COMPLETE
    assert "old" not in p.store.segment_labels and "old" not in p.store.all_segment_labels
    assert all(len(m) == 200 for m in p.store.segment_labels.values())


def test_feature_leak_run_without_level_segments_tests_every_row():
    dataset = small_dataset()
    dataset.col["cat_col"] = []
    dp = DataPipeline(dataset=dataset, bias_params=BP, model=DefaultLogisticRegression(), **quiet())
    dp.store.segment_labels = {"left by another pipeline": np.ones(3, dtype=bool)}
    p = IdentifyFeatureLeakPipeline(dp, **quiet())
    p.run()
    assert p.state == PipelineState.COMPLETE
    assert list(p.store.segment_labels) == ["All"] and p.store.all_segment_labels == ["All"]
    target, demographic = p.get_issues_all()
    assert {record[0] for record in target + demographic} == {"All"}
