"""What a public signature shows as a default is the default the callable uses.

Every public class and function of the package (the names of the export lists, and the public
names each module defines) and every public method of those classes is called twice for each
parameter that shows a default: once leaving the parameter out, once giving it the default that
`inspect.signature` shows, with the same other arguments. Both calls must end alike: the same
result or the same error, the same state of the object made or called on, the same printed text.
A new callable or parameter is checked without being listed here; only a callable that cannot
run on the arguments below needs a line in CONTEXT or INSTANCES.
"""
import contextlib
import datetime
import functools
import inspect
import io
import logging
import os
import random
import re
import sys
import uuid

import numpy as np
import pandas as pd
import pytest

import quelvo_core
from conftest import restore_database, use_database
from stubs import StubProject

NATIVE = type(quelvo_core.accuracy)
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
# A pipeline's default name: its type and four random digits, drawn again while another live
# pipeline holds it.
PIPELINE_NAME = re.compile(r"^(.*pipeline)\d{4}$", re.IGNORECASE)

# ---------------------------------------------------------------------------------------------
# The public callables


def public_objects():
    """(name, object) of every public class and function of the package's modules, once each."""
    found = {}
    for module_name in sorted(n for n in sys.modules if n == "quelvo_core" or n.startswith("quelvo_core.")):
        module = sys.modules[module_name]
        names = getattr(module, "__all__", None)
        if names is None:
            names = [n for n, v in vars(module).items()
                     if not n.startswith("_") and getattr(v, "__module__", None) == module_name]
        for name in names:
            obj = getattr(module, name)
            if callable(obj) and getattr(obj, "__module__", "").startswith("quelvo_core"):
                found.setdefault(id(obj), (obj.__qualname__, obj))
    return sorted(found.values(), key=lambda item: item[0])


PUBLIC = public_objects()


def native_function(member):
    fn = getattr(member, "__func__", member)  # static and class methods
    return fn if isinstance(fn, NATIVE) else None


def checked_callables():
    """(name, owner class or None, member name or None, callable) for every callable whose
    signature is declared by the package (classes built by the standard library, such as data
    classes, named tuples and enumerations, show the library's own defaults)."""
    out = []
    for name, obj in PUBLIC:
        if not isinstance(obj, type):
            if isinstance(obj, NATIVE):
                out.append((name, None, None, obj))
            continue
        if not inspect.isabstract(obj) and isinstance(obj.__init__, NATIVE):
            out.append((name, obj, None, obj))
        for member_name, member in vars(obj).items():
            if not member_name.startswith("_") and native_function(member):
                out.append((name + "." + member_name, obj, member_name, member))
    return out


def defaulted_parameters(fn):
    """The parameters that show a default, except private ones and the bound `self`/`cls`."""
    sig = inspect.signature(getattr(fn, "__func__", fn))
    return [p for p in sig.parameters.values()
            if p.default is not p.empty and not p.name.startswith("_")
            and p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]


CASES = [(name, owner, member, fn, p.name) for name, owner, member, fn in checked_callables()
         for p in defaulted_parameters(fn)]

# ---------------------------------------------------------------------------------------------
# Arguments


BP = quelvo_core.BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1,
                            negative_outcome_label=0)


def table(rows=120):
    rng = np.random.default_rng(5)
    sex = rng.integers(0, 2, rows)
    return pd.DataFrame({"sex": sex, "age": rng.normal(40, 10, rows).round(1), "job": rng.integers(0, 3, rows),
                         "label": (rng.random(rows) < 0.3 + 0.3 * sex).astype(np.int64)})


def loader_args(t):
    return {"data": t, "label": "label", "names_col": list(t.columns), "bias_params": BP,
            "cat_col": ["sex", "job"], "cont_col": ["age", "label"]}


@functools.lru_cache(maxsize=None)
def fixtures():
    """Objects the calls share, made once: arguments that are only read."""
    t = table()
    loader = quelvo_core.DatasetLoader(**loader_args(t))
    dataset = loader.get_initial_dataset()
    quiet = {"project": StubProject(), "record_to_db": False}
    data = quelvo_core.DataPipeline(dataset_loader=loader, model=quelvo_core.DefaultLogisticRegression(),
                                    metrics=[quelvo_core.accuracy], **quiet)
    data.run()
    identify = quelvo_core.IdentifyBiasSources(pipeline=data, nr_groups=2, **quiet)
    repair = quelvo_core.RepairResamplePipeline(pipeline=data, **quiet)
    debias = quelvo_core.DebiasPipeline(data_pipeline=data, identify_pipeline=identify, repair_pipeline=repair,
                                        **quiet)
    debias.run()
    simple = quelvo_core.SimpleDatasetBuilder.from_dataframe(t, target_feature="label").build()
    pred = dataset.y_valid.copy()
    pred[::3] = 1 - pred[::3]
    metric_args = {"pred": pred, "label": dataset.y_valid, "protected": dataset.protected_valid,
                   "data": dataset.x_valid, "privileged": 1, "unprivileged": 0, "positive_outcome_label": 1,
                   "negative_outcome_label": 0}
    csv = os.path.join(os.environ["XDG_DATA_HOME"], "signatures-table.csv")  # the test process's own folder
    t.to_csv(csv, index=False)
    columns = {"cat_col": ["sex", "job", "label"], "cont_col": ["age"]}
    encoded, encoder = quelvo_core.EncodeLabels.encode(data=t, **columns)
    return dict(table=t, loader=loader, dataset=dataset, quiet=quiet, data=data, debias=debias, simple=simple,
                metric_args=metric_args, columns=columns, encoded=encoded, encoder=encoder, csv=csv)


# Values of required parameters, by parameter name.
REQUIRED = {
    "x": lambda f: f["table"][["sex", "age", "job"]],
    "y": lambda f: f["table"]["label"].to_numpy(),
    "model": lambda f: quelvo_core.DefaultLogisticRegression(),
    "data": lambda f: f["table"][["age", "job"]].to_numpy(),
    "name": lambda f: "signatures",
    "metric": lambda f: quelvo_core.true_pos_rate,
    "debias_pipeline": lambda f: f["debias"],
    "parent_dist": lambda f: f["table"]["age"].to_numpy(),
    "dist2": lambda f: f["table"]["age"].to_numpy()[:30],
    "distance_statistic": lambda f: quelvo_core.pipelines.eda_pipeline.calculate_hellinger_distance,
}


def pipeline_args(**extra):
    return lambda f: {**f["quiet"], **{k: v(f) for k, v in extra.items()}}


# Further arguments of callables that need more than their required ones to do their work.
# Each parameter given here is also left out, and given its shown default, in its turn.
CONTEXT = {
    "Pipeline": pipeline_args(),
    "DataPipeline": pipeline_args(dataset_loader=lambda f: f["loader"]),
    "InferProtectedDataPipeline": pipeline_args(dataset_loader=lambda f: f["loader"], infer_feature=lambda f: "sex",
                                                linked_feature=lambda f: "job",
                                                feature_prob_lookup=lambda f: {0: (0.5, 0.5), 1: (0.4, 0.6),
                                                                               2: (0.7, 0.3)}),
    "IdentifyBiasSources": pipeline_args(pipeline=lambda f: f["data"]),
    "IdentifyBiasSourcesAuto": pipeline_args(pipeline=lambda f: f["data"]),
    "IdentifyFeatureLeakPipeline": pipeline_args(pipeline=lambda f: f["data"]),
    "IdentifyFeatureLeakPipelineAuto": pipeline_args(pipeline=lambda f: f["data"]),
    "RepairResamplePipeline": pipeline_args(pipeline=lambda f: f["data"]),
    "DebiasPipeline": pipeline_args(data_pipeline=lambda f: f["data"]),
    "EvaluateDebiasPipeline": pipeline_args(data_pipeline=lambda f: f["data"], debias_pipeline=lambda f: f["debias"]),
    "BiasEDAPipeline": pipeline_args(dataset=lambda f: f["simple"]),
    "IdentifyBiasSources.from_debias_pipeline": lambda f: dict(f["quiet"]),
    "IdentifyBiasSourcesAuto.from_debias_pipeline": lambda f: dict(f["quiet"]),
    "Model": lambda f: {"model_architecture": quelvo_core.DefaultLogisticRegression().model_architecture},
    "Dataset": lambda f: {k: getattr(f["dataset"], k) for k in
                          ["x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid", "col"]},
    "DatasetLoader": lambda f: loader_args(f["table"]),
    "dataset_loader_from_pandas": lambda f: loader_args(f["table"]),
    "dataset_loader_from_csv": lambda f: {**{k: v for k, v in loader_args(f["table"]).items() if k != "data"},
                                          "filepath": f["csv"]},
    "ConvertUnknownToNaN.encode": lambda f: {"data": f["table"]},
    "Dropna.encode": lambda f: {"data": f["table"]},
    "EncodeLabels.encode": lambda f: {"data": f["table"], **f["columns"]},
    "EncodeLabels.decode": lambda f: {"encoder": f["encoder"], "data": f["encoded"], **f["columns"]},
    "guess_cont_cat_col": lambda f: {"data": f["table"], "names_col": list(f["table"].columns)},
    "Project.update_kpis": lambda f: {"types_pipeline_run": ["data pipeline"], "nr_pipelines_run": 1,
                                      "nr_issues_found": 0, "nr_issues_tested": 0},
}
for _metric in ["accuracy", "true_pos_rate", "true_neg_rate", "demographic_parity", "equal_opportunity",
                "equal_odds_tpr", "equal_odds_tnr", "individual_fairness", "individual_fairness_cf"]:
    CONTEXT[_metric] = lambda f: dict(f["metric_args"])
for _metric in ["metric_diff", "metric_protected"]:
    CONTEXT[_metric] = lambda f: {**f["metric_args"], "metric": quelvo_core.true_pos_rate}


def tree_args(f):
    return {"x": REQUIRED["x"](f), "y": REQUIRED["y"](f)}


def eda_tree(f):
    return quelvo_core.QuelvoEDADecisionTree(**tree_args(f), categorical=["sex", "job"], continuous=["age"],
                                             distance_metric=quelvo_core.pipelines.eda_pipeline.ks_2samp,
                                             threshold=0.5, min_samples=10)


# Objects whose methods are called, where the class itself cannot be made from the arguments
# above (abstract bases) or needs more to call its methods on.
INSTANCES = {
    "BaseDecisionTree": lambda f: quelvo_core.ProxyIssueDecisionTree(**tree_args(f)),
    "BaseEDADecisionTree": eda_tree,
    "QuelvoEDADecisionTree": eda_tree,
    "SimpleDatasetBuilder": lambda f: (quelvo_core.SimpleDatasetBuilder()
                                       .add_feature_data(f["table"][["sex", "age", "job"]].to_numpy())
                                       .add_target_data(f["table"]["label"].to_numpy())),
}


def arguments(name, fn, f):
    """Values for the required parameters of `fn` (a function, a class, or a method taken from
    its class) and the further arguments of CONTEXT."""
    args = {}
    for p in inspect.signature(fn).parameters.values():
        if p.default is p.empty and p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY) and p.name != "self":
            assert p.name in REQUIRED, f"{name}: give required parameter {p.name!r} a value in REQUIRED"
            args[p.name] = REQUIRED[p.name](f)
    args.update(CONTEXT.get(name, lambda f: {})(f))
    return args


def instance_of(owner, f):
    make = INSTANCES.get(owner.__qualname__)
    if make is not None:
        return make(f)
    return owner(**arguments(owner.__qualname__, owner, f))


# ---------------------------------------------------------------------------------------------
# Outcomes and their comparison


def outcome(call):
    """('returned', value, printed text) or ('raised', error type, message), on seeded generators."""
    random.seed(0)
    np.random.seed(0)
    printed = io.StringIO()
    try:
        with contextlib.redirect_stdout(printed):
            value = call()
    except Exception as e:  # the error itself is the outcome
        return ("raised", type(e), str(e))
    return ("returned", value, printed.getvalue())


def difference(a, b, path="", seen=None):
    """Where `a` and `b` first differ (a path such as `[1]['store']['_db']`), or None when they
    hold the same values, followed through containers and attributes. Ids (each object made
    gets its own: uuids, record ids) and default pipeline names count as the same, loggers by
    name, times always, and native state that offers no comparison by its type."""
    seen = set() if seen is None else seen
    if a is b or (id(a), id(b)) in seen:
        return None
    if type(a) is not type(b):
        return f"{path}: {type(a).__name__} != {type(b).__name__}"
    seen.add((id(a), id(b)))

    def each(pairs):
        return next((d for d in (difference(x, y, p, seen) for p, x, y in pairs) if d is not None), None)

    if isinstance(a, float):
        equal = a == b or (a != a and b != b)
    elif isinstance(a, str):
        random_names = PIPELINE_NAME.match(a), PIPELINE_NAME.match(b)
        equal = a == b or bool(UUID.match(a) and UUID.match(b)) or \
            bool(all(random_names) and random_names[0].group(1) == random_names[1].group(1))
    elif isinstance(a, uuid.UUID):
        equal = True
    elif isinstance(a, np.ndarray):
        if a.shape != b.shape or a.dtype != b.dtype:
            return f"{path}: {a.dtype}{a.shape} != {b.dtype}{b.shape}"
        return each((f"{path}[{k}]", x, y) for k, (x, y) in enumerate(zip(a.flat, b.flat)))
    elif isinstance(a, (pd.DataFrame, pd.Series, pd.Index)):
        equal = a.equals(b) and (isinstance(a, pd.Index) or a.index.equals(b.index))
    elif isinstance(a, (list, tuple)):
        if len(a) != len(b):
            return f"{path}: {len(a)} != {len(b)} items"
        return each((f"{path}[{k}]", x, y) for k, (x, y) in enumerate(zip(a, b)))
    elif isinstance(a, dict):
        return difference(list(a), list(b), path + ".keys()", seen) or \
            each((f"{path}[{k!r}]", a[k], b[k2]) for k, k2 in zip(a, b))
    elif isinstance(a, logging.Logger):
        return difference(a.name, b.name, path + ".name", seen)
    elif isinstance(a, np.random.RandomState):
        return difference(a.get_state(), b.get_state(), path + ".get_state()", seen)
    elif isinstance(a, np.random.Generator):
        return difference(a.bit_generator.state, b.bit_generator.state, path + ".state", seen)
    elif isinstance(a, datetime.datetime):
        equal = True  # the time something was made
    elif not isinstance(a, type) and hasattr(a, "__dict__") and not callable(a):
        state = [{k: v for k, v in vars(o).items() if k != "id"} for o in (a, b)]
        return difference(state[0], state[1], path, seen)
    elif type(a).__eq__ is object.__eq__ and not callable(a):
        equal = True  # opaque native state (a tree's rows): compared through what it gives
    else:
        try:
            equal = bool(a == b)
        except Exception:
            equal = False
    return None if equal else f"{path}: {a!r} != {b!r}"


def mutable_values(value, depth=3):
    """The lists, dicts and sets reachable from `value` (its attributes and items), a few levels deep."""
    if isinstance(value, (list, dict, set)):
        yield value
    if depth == 0:
        return
    if isinstance(value, dict):
        children = list(value.values())
    elif isinstance(value, (list, tuple, set)):
        children = list(value)
    elif hasattr(value, "__dict__") and not isinstance(value, type) and not callable(value):
        children = list(vars(value).values())
    else:
        children = []
    for child in children:
        yield from mutable_values(child, depth - 1)


@pytest.fixture(scope="module")
def own_database(tmp_path_factory):
    """A database of the module's own: the calls record projects and pipelines."""
    from quelvo_core.db import models

    saved = use_database(models, "sqlite:///" + str(tmp_path_factory.mktemp("signatures") / "quelvo.db"))
    yield
    restore_database(models, saved)


# Mutable defaults shared by every call on purpose, as a Python default is: the steps built
# without metrics all hold one [true_pos_rate] list, which nothing changes.
SHARED_DEFAULTS = {"CalculateMetricsStep"}


@pytest.mark.parametrize("name,owner,member,fn,param", CASES, ids=[c[0] + "-" + c[4] for c in CASES])
def test_the_shown_default_is_the_default_used(own_database, name, owner, member, fn, param):
    f = fixtures()
    shown = inspect.signature(getattr(fn, "__func__", fn)).parameters[param].default
    on_instance = member is not None and not isinstance(vars(owner)[member], (staticmethod, classmethod))
    target = getattr(owner, member) if member is not None else fn
    args = arguments(name, target, f)

    def call(given):
        kwargs = {k: v for k, v in args.items() if k != param}
        kwargs.update(given)
        if not on_instance:
            return target(**kwargs)
        instance = instance_of(owner, f)
        return getattr(instance, member)(**kwargs), instance

    full = outcome(lambda: call({param: args[param]} if param in args else {}))
    assert full[0] == "returned", f"{name} fails on the arguments of this test: {full[1:]}"
    left_out = outcome(lambda: call({}))
    given = outcome(lambda: call({param: shown}))
    where = difference(left_out, given)
    assert where is None, f"{name}({param}={shown!r}) differs from leaving {param!r} out at {where}"
    if isinstance(shown, (list, dict, set)) and left_out[0] == "returned" and name not in SHARED_DEFAULTS:
        # A default that callers may change is made anew for every call, never shared.
        again = outcome(lambda: call({}))
        defaults = [[v for v in mutable_values(o[1]) if difference(v, shown) is None] for o in (left_out, again)]
        assert defaults[0] and not {id(v) for v in defaults[0]} & {id(v) for v in defaults[1]}, \
            f"{name}: every call that leaves {param!r} out must get a new {shown!r}"


def test_the_walk_reaches_export_lists_and_module_only_names():
    names = {c[0] for c in CASES}
    for expected in ["CalculateMetricsStep", "GetEDASegmentsStep", "SimpleDatasetBuilder.add_train_test_valid_splits",
                     "SimpleDatasetBuilder.from_dataframe", "ProxyIssueDecisionTree", "accuracy"]:
        assert expected in names


@pytest.mark.parametrize("path,expected", [
    ("CalculateMetricsStep", "metrics: List = [true_pos_rate]"),
    ("FitSegmentStep", "bias_metric=true_pos_rate"),
    ("ProfilerStep", "descriptive_metric=mean"),
    ("TargetLeakageStep", "issue_metric=corrcoef"),
    ("DemographicLeakageStep", "issue_metric=corrcoef"),
    ("pipelines.eda_pipeline.GetEDASegmentsStep", "= ks_2samp,"),
    ("SimpleDatasetBuilder.add_train_test_valid_splits", "train_valid_test_splits=(0.6, 0.2, 0.2)"),
    ("SimpleDatasetBuilder.from_dataframe", "train_valid_test_splits=(0.6, 0.2, 0.2)"),
    ("SkewIssueDecisionTree", "mask=array([], dtype=float64)"),
])
def test_help_shows_defaults_as_written(path, expected):
    import pydoc

    obj = functools.reduce(getattr, path.split("."), quelvo_core)
    assert expected in str(inspect.signature(obj))
    assert expected in pydoc.render_doc(obj, renderer=pydoc.plaintext)


def test_default_objects_are_the_objects_themselves():
    from quelvo_core.pipelines import steps
    from quelvo_core.pipelines.eda_pipeline import GetEDASegmentsStep, ks_2samp

    def default(fn, name):
        return inspect.signature(fn).parameters[name].default

    assert default(steps.FitSegmentStep, "bias_metric") is quelvo_core.true_pos_rate
    assert default(steps.ProfilerStep, "descriptive_metric") is np.mean
    assert default(steps.TargetLeakageStep, "issue_metric") is np.corrcoef
    assert default(GetEDASegmentsStep, "distance_metric") is ks_2samp
    assert default(steps.CalculateMetricsStep, "metrics") == [quelvo_core.true_pos_rate]
    # A parameter shows its default as written, and otherwise as the interpreter shows it.
    parameter = inspect.signature(steps.CalculateMetricsStep).parameters["metrics"]
    assert str(parameter.replace(default=[1, "a"], annotation=inspect.Parameter.empty)) == "metrics=[1, 'a']"
    assert str(parameter.replace(default=(np.mean,))) == "metrics: List = (mean,)"
    assert str(parameter.replace(default=inspect.Parameter.empty)) == "metrics: List"


@pytest.mark.parametrize("name,obj", PUBLIC, ids=[name for name, _ in PUBLIC])
def test_every_public_class_and_function_has_a_docstring(name, obj):
    assert (obj.__doc__ or "").strip(), f"{name} has no docstring"
