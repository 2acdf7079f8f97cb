import collections
import logging
import math
import pickle

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from quelvo_core import eda_decisiontree as edt
from quelvo_core.eda_decisiontree import (
    BaseEDADecisionTree,
    QuelvoBaseEDADecisionTree,
    QuelvoEDADecisionTree,
)


# ---------------------------------------------------------------------------------------
# A plain pandas/NumPy/SciPy reference of the tree, recursive, calling the metric in the
# documented order.

class Ref:
    def __init__(self, x, y, cat, cont, metric=stats.ks_2samp, min_samples=2, max_depth=-1):
        self.x, self.y, self.cat, self.cont = x, y, cat, cont
        self.metric, self.ms, self.md = metric, min_samples, max_depth

    def node(self, mask, depth=0, name="", build=True):
        d, p = self.metric(self.y, self.y[mask])[:2]
        node = dict(mask=mask, score=d, significance=p, name=name, children=[], split=(None, None))
        count = int(mask.sum())
        if not build or count < self.ms:
            return node
        best = self.find_best_split(mask)
        node["split"] = (best[1], best[2])
        stop = (self.ms > 0 and count < self.ms) or (self.md > 0 and depth >= self.md) or d == np.inf
        if stop or best[0] == -np.inf:
            return node
        col = self.x.columns[best[1]]
        column = self.x.iloc[:, best[1]]
        if col in self.cat:
            sides = [(column == best[2], "=="), (column != best[2], "!=")]
            shown = '"%s"' % best[2]
        elif col in self.cont:
            sides = [(column <= best[2], "<="), (column > best[2], ">")]
            shown = str(best[2])
        else:
            return node
        for cmp, sym in sides:
            cm = mask & cmp.to_numpy()
            cond = f"{col} {sym} {shown}"
            node["children"].append(
                self.node(cm, depth + 1, f"{name} and {cond}" if name else cond, cm.sum() >= self.ms)
            )
        return node

    def sides(self, ym, left, right):
        if right.sum() < 2 or left.sum() < 2:
            return 0.0
        running = 0.0
        for side in (left, right):
            d = self.metric(self.y, ym[side])[0]
            if not running > d:
                running = d
        return running

    def find_best_split(self, mask):
        xm, ym = self.x[mask], self.y[mask]
        count = int(mask.sum())
        best = (-np.inf, None, None)
        for i, col_name in enumerate(self.x.columns):
            col = xm.iloc[:, i]
            if col_name in self.cat:
                cands = pd.unique(col)
                if len(cands) > 1:
                    for v in cands:
                        left, right = (col == v).to_numpy(), (col != v).to_numpy()
                        if not left.any() or not right.any():
                            continue
                        s = self.sides(ym, left, right)
                        if s > best[0]:
                            best = (s, i, v)
            elif col_name in self.cont:
                vals = col.to_numpy(dtype=float)
                if len(pd.unique(vals)) > 1:
                    step = max(self.ms / count, 0.01)
                    pts = [k * step for k in range(1, int(np.floor(1 / step)))]
                    nn = vals[~np.isnan(vals)]
                    qs = np.unique(np.quantile(nn, pts)) if pts and len(nn) else np.array([])
                    # the fallback cuts are the column's own values (integers stay integers)
                    cuts = qs if len(qs) >= 2 else np.unique(col.to_numpy()[~np.isnan(vals)])
                    for c in cuts:
                        left, right = vals <= c, vals > c
                        if not left.any() or not right.any():
                            continue
                        s = self.sides(ym, left, right)
                        if s > best[0]:
                            best = (s, i, c)
        return best


def walk(node):
    stack = [node]
    while stack:
        n = stack.pop()
        yield n
        stack.extend(reversed(n.children))


def walk_ref(node):
    yield node
    for c in node["children"]:
        yield from walk_ref(c)


def make_case(kind, n=60, seed=0):
    rng = np.random.RandomState(seed)
    if kind == "mixed":
        x = pd.DataFrame({"a": rng.randint(0, 4, n), "b": rng.normal(size=n), "c": rng.choice(["u", "v", "w"], n)})
        y = (x.b + rng.normal(size=n) > 0).astype(int).to_numpy()
        return x, y, ["a", "c"], ["b"]
    if kind == "ties":
        x = pd.DataFrame({"b": rng.randint(0, 5, n), "d": rng.randint(0, 3, n).astype(float)})
        y = rng.randint(0, 3, n)
        return x, y, [], ["b", "d"]
    if kind == "nan":
        b = rng.normal(size=n)
        b[rng.rand(n) < 0.2] = np.nan
        a = rng.randint(0, 3, n).astype(float)
        a[rng.rand(n) < 0.2] = np.nan
        x = pd.DataFrame({"a": a, "b": b})
        y = (rng.rand(n) < 0.4).astype(int)
        return x, y, ["a"], ["b"]
    if kind == "int_labels_constant":
        x = pd.DataFrame({0: np.ones(n), 1: rng.normal(size=n), 2: rng.choice(["p", "q"], n)})
        y = np.round(rng.normal(size=n), 1)
        return x, y, [0, 2], [1]
    if kind == "bool_target":
        x = pd.DataFrame({"b": rng.normal(size=n), "c": rng.choice(["u", "v"], n)})
        y = rng.rand(n) < 0.5
        return x, y, ["c"], ["b"]
    if kind == "series_target_object_column":
        idx = rng.permutation(n) + 100
        c = rng.choice(["u", "v", None], n).astype(object)
        x = pd.DataFrame({"c": c, "b": rng.randint(0, 4, n)}, index=idx)
        y = pd.Series(rng.randint(0, 2, n), index=idx)
        return x, y, ["c"], ["b"]
    raise ValueError(kind)


CASES = ["mixed", "ties", "nan", "int_labels_constant", "bool_target", "series_target_object_column"]


def same(a, b):
    return (a is None and b is None) or a == b or (isinstance(a, float) and math.isnan(a) and math.isnan(b))


@pytest.mark.parametrize("kind", CASES)
def test_native_tree_equals_reference(kind):
    x, y, cat, cont = make_case(kind)
    tree = QuelvoEDADecisionTree(x, y, categorical=cat, continuous=cont)
    ref = Ref(x, y, cat, cont).node(np.ones(len(x), dtype=bool))
    nodes, refs = list(walk(tree)), list(walk_ref(ref))
    assert len(nodes) == len(refs)
    for nd, rf in zip(nodes, refs):
        assert nd.segment_name == rf["name"]
        assert np.array_equal(nd.mask, rf["mask"])
        # bit for bit: the node score is ks_2samp's statistic and p-value
        assert same(float(nd.score), float(rf["score"])) and same(float(nd.significance), float(rf["significance"]))
        assert nd.split_column == rf["split"][0]
        assert same(nd.split_item, rf["split"][1])


class Recorder:
    """A metric other than the default: calls go through Python and are recorded."""

    def __init__(self):
        self.calls = []

    def __call__(self, a, b):
        b = np.asarray(b)
        self.calls.append((len(a), len(b), tuple(b[:4].tolist())))
        return stats.ks_2samp(a, b)


@pytest.mark.parametrize("kind", CASES)
def test_python_metric_called_in_reference_order(kind):
    x, y, cat, cont = make_case(kind, n=40)
    rec, rec_ref = Recorder(), Recorder()
    tree = QuelvoEDADecisionTree(x, y, categorical=cat, continuous=cont, distance_metric=rec)
    Ref(x, y, cat, cont, metric=rec_ref).node(np.ones(len(x), dtype=bool))
    assert rec.calls == rec_ref.calls
    native = QuelvoEDADecisionTree(x, y, categorical=cat, continuous=cont)
    assert [n.segment_name for n in walk(tree)] == [n.segment_name for n in walk(native)]
    assert [float(n.score) for n in walk(tree)] == [float(n.score) for n in walk(native)]


def test_metric_drawing_from_global_generator_sees_same_draws():
    x, y, cat, cont = make_case("mixed", n=40)

    def noisy(a, b):
        r = stats.ks_2samp(a, b)
        return r[0] + np.random.rand() * 1e-3, r[1]

    np.random.seed(3)
    t1 = QuelvoEDADecisionTree(x, y, categorical=cat, continuous=cont, distance_metric=noisy, max_depth=3)
    np.random.seed(3)
    r = Ref(x, y, cat, cont, metric=noisy, max_depth=3).node(np.ones(len(x), dtype=bool))
    assert [n.score for n in walk(t1)] == [n["score"] for n in walk_ref(r)]
    assert [n.segment_name for n in walk(t1)] == [n["name"] for n in walk_ref(r)]


@pytest.mark.parametrize("n", [40, 12050])
def test_split_scores_equal_ks_2samp(n):
    # exact method below 10000 rows, asymptotic above
    rng = np.random.RandomState(1)
    x = pd.DataFrame({"b": rng.normal(size=n), "c": rng.choice(list("abcd"), n)})
    y = rng.randint(0, 3, n)
    tree = QuelvoEDADecisionTree(x, y, categorical=["c"], continuous=["b"], max_depth=1)
    for v in ["a", "b", "zz"]:
        col = x["c"].to_numpy()
        left, right = col == v, col != v
        s = tree.score_split_categorical(v, 1)
        if left.sum() < 2:
            assert s == 0.0
        else:
            expect = max(stats.ks_2samp(y, y[left]).statistic, stats.ks_2samp(y, y[right]).statistic)
            assert s == expect
    for cut in [np.quantile(x.b, 0.3), x.b.max()]:
        left, right = x.b.to_numpy() <= cut, x.b.to_numpy() > cut
        s = tree.score_split_continuous(cut, 0)
        if right.sum() < 2:
            assert s == 0.0
        else:
            assert s == max(stats.ks_2samp(y, y[left]).statistic, stats.ks_2samp(y, y[right]).statistic)
    for node in walk(tree):
        r = stats.ks_2samp(y, y[node.mask])
        assert node.score == r.statistic and node.significance == r.pvalue


def ks_sf_route(d, n):
    """Which way SciPy's kstwo.sf(d, n) computes its value (SciPy 1.17)."""
    if d <= 0.5 / n:
        return "below support"
    t, nxsquared = n * d, n * d * d
    if t <= 1:
        return "Ruben-Gambino low"
    if t >= n - 1:
        return "Ruben-Gambino high"
    if d >= 0.5:
        return "smirnov, d >= 0.5"
    if n <= 140:
        return "DMTW" if nxsquared <= 0.754693 else ("Pomeranz" if nxsquared <= 4 else "smirnov, small n")
    if nxsquared >= 370:
        return "zero"
    if nxsquared >= 2.2:
        return "smirnov"
    return "DMTW" if n * d ** 1.5 <= 1.4 else "Pelz-Good"


def test_asymptotic_pvalues_equal_ks_2samp_on_every_route():
    # above 10000 rows ks_2samp takes the asymptotic p-value, computed along one of several
    # routes by the effective size and the statistic: segments of many sizes and mixes hit each
    rng = np.random.RandomState(0)
    n = 12050
    y = rng.randint(0, 3, n)
    tree = QuelvoEDADecisionTree(pd.DataFrame({"a": np.zeros(n)}), y, categorical=[], continuous=["a"], build=False)
    by_class = [np.flatnonzero(y == k) for k in range(3)]
    routes = set()
    for m in [1, 2, 3, 8, 30, 100, 140, 141, 500, 3000, 6000, 11000, 12049]:
        for f0 in [0.0, 0.2, 1 / 3, 0.34, 0.36, 0.45, 0.6, 0.9, 1.0]:
            k0 = min(int(round(f0 * m)), len(by_class[0]))
            sizes = (k0, (m - k0) // 2, m - k0 - (m - k0) // 2)
            if any(k > len(rows) for k, rows in zip(sizes, by_class)):
                continue
            seg = np.zeros(n, dtype=bool)
            for k, rows in zip(sizes, by_class):
                seg[rng.choice(rows, k, replace=False)] = True
            r = stats.ks_2samp(y, y[seg])
            routes.add(ks_sf_route(r.statistic, np.round(n * m / (n + m))))
            d, p = tree.score_segment(seg)
            # the p-value is computed natively along SciPy's route: equal to 1e-12 relative
            assert d == r.statistic and p == pytest.approx(r.pvalue, rel=1e-12, abs=1e-320), (m, f0)
            assert type(p) is type(r.pvalue)
    assert routes == {"below support", "Ruben-Gambino low", "Ruben-Gambino high", "smirnov, d >= 0.5", "DMTW",
                      "Pomeranz", "smirnov, small n", "zero", "smirnov", "Pelz-Good"}


def ks_route(d, n1, n2):
    """Which way ks_2samp computes its p-value (SciPy 1.17)."""
    if max(n1, n2) <= 10000:
        return "exact zero" if d == 0 else "exact"
    return ks_sf_route(d, np.round(max(n1, n2) * min(n1, n2) / (n1 + n2)))


ASYMPTOTIC_ROUTES = {"below support", "Ruben-Gambino low", "Ruben-Gambino high", "smirnov, d >= 0.5", "DMTW",
                     "Pomeranz", "smirnov, small n", "zero", "smirnov", "Pelz-Good"}


@pytest.mark.parametrize("population,routes", [(3000, {"exact", "exact zero"}), (12050, ASYMPTOTIC_ROUTES),
                                               (60000, ASYMPTOTIC_ROUTES)])
def test_native_ks_pvalues_agree_with_ks_2samp_on_every_route(population, routes):
    # segments of every size and class mix against the population, and nested pairs of them
    # (the demographic summary's comparisons): the exact routes give SciPy's bits, every other
    # route agrees to 1e-12 relative, except where SciPy's own double-precision Pomeranz
    # recursion leaves fewer digits in 1 - cdf (p below 1e-3: 5e-12), and below the smallest
    # normal double, whose values carry fewer digits (1e-320 absolute)
    rng = np.random.RandomState(population)
    y = rng.randint(0, 3, population)
    tree = QuelvoEDADecisionTree(pd.DataFrame({"a": np.zeros(population)}), y, categorical=[], continuous=["a"],
                                 build=False)
    by_class = [rng.permutation(np.flatnonzero(y == k)) for k in range(3)]
    seen = collections.defaultdict(int)
    for case in range(400):
        m = population if case == 0 else int(np.exp(rng.uniform(0, np.log(population - 1))))
        share = rng.dirichlet(np.ones(3) * rng.choice([0.2, 1, 20]))
        sizes = np.minimum(rng.multinomial(m, share), [len(r) for r in by_class])
        if sizes.sum() == 0:
            continue
        seg = np.zeros(population, dtype=bool)
        for k, rows in zip(sizes, by_class):
            seg[rows[:k]] = True
        if case == 0:
            seg[:] = True
        r = stats.ks_2samp(y, y[seg])
        d, p = tree.score_segment(seg)
        route = ks_route(r.statistic, population, int(seg.sum()))
        seen[route] += 1
        assert d == r.statistic
        if route.startswith("exact"):
            assert p == r.pvalue
        elif route == "Pomeranz" and r.pvalue < 1e-3:
            assert p == pytest.approx(r.pvalue, rel=5e-12, abs=1e-320)
        else:
            assert p == pytest.approx(r.pvalue, rel=1e-12, abs=1e-320), (route, int(seg.sum()))
    assert routes <= set(seen)
    if population <= 10000:
        # nested pairs of segments below 10000 rows: the exact route between unequal sizes
        a = rng.normal(size=population)
        y = np.digitize(a + rng.normal(size=population), [-0.5, 0.5])
        small = QuelvoEDADecisionTree(pd.DataFrame({"a": a}), y, categorical=[], continuous=["a"], min_samples=40)
        summary = small.get_demographic_summary(merge_subsegments=False)
        masks = list(summary.segment_mask)
        kept = small.get_demographic_summary()
        expected_drop, pairs = set(), 0
        for idx_o, outer in enumerate(masks):
            for idx_i, inner in enumerate(masks):
                if idx_o != idx_i and not (inner & ~outer).any():
                    pairs += 1
                    if stats.ks_2samp(y[outer], y[inner]).pvalue > small.threshold:
                        expected_drop.add(idx_i)
        assert pairs > 20 and expected_drop
        assert list(kept.segment) == [s for k, s in enumerate(summary.segment) if k not in expected_drop]


# ---------------------------------------------------------------------------------------
# Class structure, hooks and errors

def test_classes_are_abstract_with_help_texts():
    assert BaseEDADecisionTree.__doc__.strip() == "Abstract decision tree"
    assert QuelvoBaseEDADecisionTree.__doc__.strip() == "Abstract decision tree for quelvo segmentation"
    x, y, _, _ = make_case("mixed")
    for cls in (BaseEDADecisionTree, QuelvoBaseEDADecisionTree):
        with pytest.raises(TypeError):
            cls(x, y)
    assert [n for n in vars(edt) if not n.startswith("__")] == [
        "BaseEDADecisionTree",
        "QuelvoBaseEDADecisionTree",
        "QuelvoEDADecisionTree",
    ]
    assert QuelvoBaseEDADecisionTree.find_best_split.__doc__.strip().startswith(
        "The best split maximizes the score. All possible values across columns are tried."
    )


class Minimal(BaseEDADecisionTree):
    """Subclass of the abstract node supplying the four hooks in Python."""

    log = []

    def __init__(self, *args, **kwargs):
        self.config = {"tag": kwargs.pop("tag", None)}
        super().__init__(*args, **kwargs)

    def is_categorical(self, acolumn):
        return acolumn == "c"

    def is_continuous(self, acolumn):
        return acolumn == "b"

    def calculate_score(self):
        Minimal.log.append(("score", self.segment_name))
        return (float(self.number_of_samples), 0.5)

    def find_best_split(self):
        Minimal.log.append(("split", self.segment_name))
        if self.depth == 0:
            return (1.0, 0, 0.0)
        if self.depth == 1:
            return (1.0, 1, "u")
        return (-np.inf, None, None)


def test_python_subclass_hooks_are_called_in_pre_order():
    x = pd.DataFrame({"b": [-1.0, -0.5, 0.5, 1.0, 2.0, -2.0], "c": ["u", "v", "u", "v", "u", "u"]})
    y = np.array([0, 1, 0, 1, 0, 1])
    Minimal.log = []
    root = Minimal(x, y, tag=1)
    assert Minimal.log == [
        ("score", ""), ("split", ""),
        ("score", "b <= 0.0"), ("split", "b <= 0.0"),
        ("score", 'b <= 0.0 and c == "u"'), ("split", 'b <= 0.0 and c == "u"'),
        ("score", 'b <= 0.0 and c != "u"'),  # one row: made and scored, not grown
        ("score", "b > 0.0"), ("split", "b > 0.0"),
        ("score", 'b > 0.0 and c == "u"'), ("split", 'b > 0.0 and c == "u"'),
        ("score", 'b > 0.0 and c != "u"'),  # one row: made and scored, not grown
    ]
    assert [type(n) for n in walk(root)] == [Minimal] * 7
    assert [c.number_of_samples for c in root.children] == [3, 3]
    # every entry of config reaches the children as a keyword argument
    assert all(n.config == {"tag": 1} for n in walk(root))
    # the base class does not accept nodes as valid segments
    assert root.get_segments() == {}
    assert root.is_valid_segment() is None


def test_overridden_split_scorer_disables_native_path_only_for_it():
    x, y, cat, cont = make_case("mixed", n=40)
    seen = []

    class T(QuelvoEDADecisionTree):
        def score_split_categorical(self, split_value, split_col_idx):
            seen.append((self.segment_name, split_value))
            return super().score_split_categorical(split_value, split_col_idx)

    tree = T(x, y, categorical=cat, continuous=cont)
    native = QuelvoEDADecisionTree(x, y, categorical=cat, continuous=cont)
    assert seen and all(isinstance(n, T) for n in walk(tree))
    assert [n.segment_name for n in walk(native)] == [n.segment_name for n in walk(tree)]
    assert [n.score for n in walk(native)] == [n.score for n in walk(tree)]
    # the calls for the root: every value of "a", then every value of "c", in order of appearance
    root_calls = [v for name, v in seen if name == ""]
    assert root_calls == list(pd.unique(x.a)) + list(pd.unique(x.c))


@pytest.mark.parametrize(
    "result, exc",
    [((1.0, 2.0, 3.0), ValueError), ((1.0,), ValueError), (None, TypeError)],
)
def test_calculate_score_result_must_be_a_pair(result, exc):
    class T(QuelvoEDADecisionTree):
        def calculate_score(self):
            return result

    x, y, cat, cont = make_case("mixed")
    with pytest.raises(exc):
        T(x, y, categorical=cat, continuous=cont)


def test_find_best_split_result_must_be_a_triple():
    class T(QuelvoEDADecisionTree):
        def find_best_split(self):
            return (1.0, 0)

    x, y, cat, cont = make_case("mixed")
    with pytest.raises(ValueError, match="not enough values to unpack"):
        T(x, y, categorical=cat, continuous=cont)
    T(x, y, categorical=cat, continuous=cont, build=False)  # no growth, no split search


def test_mask_without_length_is_a_type_error():
    x, y, cat, cont = make_case("mixed")
    with pytest.raises(TypeError):
        QuelvoEDADecisionTree(x, y, mask=None, categorical=cat, continuous=cont)


def test_metric_error_reaches_the_caller():
    def bad(a, b):
        raise RuntimeError("metric failed")

    x, y, cat, cont = make_case("mixed")
    with pytest.raises(RuntimeError, match="metric failed"):
        QuelvoEDADecisionTree(x, y, categorical=cat, continuous=cont, distance_metric=bad)


# ---------------------------------------------------------------------------------------
# Fields, configuration and growth rules

def test_fields_and_masks_made_when_read():
    x, y, cat, cont = make_case("mixed")
    tree = QuelvoEDADecisionTree(x, y, categorical=cat, continuous=cont, max_depth=2)
    assert tree.mask.dtype == bool and tree.mask.all()
    child = tree.children[0]
    assert child.depth == 1 and child.max_depth == 2 and child.min_samples == 2
    assert child.number_of_samples == child.mask.sum()
    assert child.number_of_features == 3
    pd.testing.assert_frame_equal(child.x_mask, x[child.mask])
    assert np.array_equal(child.y_mask, y[child.mask])
    assert child.x is x and child.y is y
    assert set(tree.config) >= {"continuous", "categorical", "distance_metric", "cat_sets", "threshold"}
    assert tree.config["cat_sets"] is child.config["cat_sets"]
    assert tree.config["distance_metric"] is stats.ks_2samp and tree.threshold == 0.05
    # masks of siblings partition the parent's rows
    a, b = tree.children
    assert not (a.mask & b.mask).any() and np.array_equal(a.mask | b.mask, tree.mask)
    for node in walk(tree):
        if node.depth == 2:
            assert node.children == []


def test_only_categorical_supplied_derives_continuous_and_unknown_options_pass_on():
    rng = np.random.RandomState(0)
    x = pd.DataFrame({"a": rng.randint(0, 4, 50), "b": rng.normal(size=50), "c": rng.randint(0, 9, 50)})
    y = rng.randint(0, 2, 50)
    tree = QuelvoEDADecisionTree(x, y, categorical=["a"], extra="kept", max_depth=1)
    assert sorted(tree.continuous) == ["b", "c"]
    assert sorted(tree.config["continuous"]) == ["b", "c"]
    assert all(n.config["extra"] == "kept" for n in walk(tree))
    assert tree.config["cat_sets"] == {"a": {0, 1, 2, 3}}


def test_given_cat_sets_are_used_unchanged_and_encoders_decode():
    x = pd.DataFrame({"region": [0, 1, 2, 2, 1, 0, 2, 2], "v": [1.0] * 8})
    y = np.array([0, 0, 1, 1, 0, 0, 1, 1])

    class Enc:
        labels = np.array(["east", "north", "west"])

        def inverse_transform(self, codes):
            return self.labels[np.asarray(codes)]

    given = {"region": {"x"}}
    t = QuelvoEDADecisionTree(x, y, categorical=["region"], continuous=["v"], cat_sets=given, max_depth=1)
    assert t.config["cat_sets"] is given
    t = QuelvoEDADecisionTree(x, y, categorical=["region"], continuous=["v"], encoders={"region": Enc()},
                              max_depth=1)
    assert t.config["cat_sets"] == {"region": {"east", "north", "west"}}
    shown = Enc.labels[t.split_item]
    assert t.children[0].segment_name == f'region == "{shown}"'
    assert t.children[1].segment_name == f'region != "{shown}"'
    plain = QuelvoEDADecisionTree(x, y, categorical=["region"], continuous=["v"], encoders=None, max_depth=1)
    assert plain.children[0].segment_name == f'region == "{plain.split_item}"'


def test_min_samples_and_max_depth_rules():
    x, y, cat, cont = make_case("mixed", n=30)
    tree = QuelvoEDADecisionTree(x, y, categorical=cat, continuous=cont, min_samples=5)
    for node in walk(tree):
        if node.number_of_samples < 5:
            assert node.children == [] and node.split_column is None
    root = QuelvoEDADecisionTree(x, y, categorical=cat, continuous=cont, max_depth=1)
    for child in root.children:
        # grown at the depth limit: the search ran, no children
        assert child.split_column is not None and child.children == []
    small = QuelvoEDADecisionTree(x.iloc[:1], y[:1], categorical=cat, continuous=cont)
    assert small.split_column is None and small.children == []


def test_growth_always_ends_and_never_makes_empty_children():
    # ties and missing values everywhere; every split has two non-empty sides
    rng = np.random.RandomState(5)
    n = 80
    b = rng.randint(0, 3, n).astype(float)
    b[rng.rand(n) < 0.3] = np.nan
    x = pd.DataFrame({"b": b, "c": rng.choice(["u", "v"], n)})
    y = rng.randint(0, 2, n)
    tree = QuelvoEDADecisionTree(x, y, categorical=["c"], continuous=["b"])
    for node in walk(tree):
        if node.children:
            assert all(c.number_of_samples > 0 for c in node.children)
        assert not (isinstance(node.split_item, float) and math.isnan(node.split_item))


def test_deep_tree_grows_reads_and_prints_without_recursion(capsys):
    # every value occurs once, so every split peels one row off: a chain far deeper than
    # the interpreter's recursion limit
    n = 2500

    class Cheap(QuelvoEDADecisionTree):
        def calculate_score(self):
            return (0.0, 0.0)

    x = pd.DataFrame({"c": np.arange(n)})
    y = np.arange(n) % 2
    tree = Cheap(x, y, categorical=["c"], continuous=[])
    depth = max(node.depth for node in walk(tree))
    assert depth == n - 1
    segs = tree.get_segments(simplify=False)
    assert len(segs) == n - 1  # the one-row leaves are below min_samples
    tree.tree_traversal()
    assert capsys.readouterr().out.count("\n") == 2 * n - 1


def test_regrowing_keeps_earlier_children_intact():
    x, y, cat, cont = make_case("mixed")
    tree = QuelvoEDADecisionTree(x, y, categorical=cat, continuous=cont, max_depth=2)
    old = tree.children
    masks = [c.mask.copy() for c in walk(old[0])]
    tree.build_decision_tree()
    assert tree.children is not old
    assert all(np.array_equal(m, c.mask) for m, c in zip(masks, walk(old[0])))
    assert [c.segment_name for c in tree.children] == [c.segment_name for c in old]


def test_debug_lines(caplog):
    x = pd.DataFrame({"income": [10.0, 20, 30, 40, 50, 60], "region": [1, 1, 2, 2, 1, 2]})
    y = np.array([0, 0, 0, 1, 1, 1])
    with caplog.at_level(logging.DEBUG, logger=""):
        tree = QuelvoEDADecisionTree(x, y, categorical=["region"], continuous=["income"], max_depth=1)
    msgs = [r.getMessage() for r in caplog.records if r.name == "root"]
    assert msgs[0] == "Expanding root with 6 samples and score = 0.0"
    assert "Testing split on continuous colummn income" in msgs
    assert "Quantile Step = 0.3333333333333333" in msgs
    assert any(m.startswith("income split values =  [") for m in msgs)
    assert " <= 26.666666666666664 = 2 , > 26.666666666666664 = 4" in msgs
    assert "Scoring for split at feature income at value 26.666666666666664 is 0.5" in msgs
    assert "Testing split on categorical colummn region" in msgs
    assert any(m.startswith("Best split is for feature ") for m in msgs)
    for c in tree.children:
        assert "Creating split " + c.segment_name in msgs


def test_tree_traversal_lines(capsys):
    x = pd.DataFrame({"v": [1.0, 2.0, 3.0, 4.0]})
    y = np.array([0, 0, 1, 1])
    leaf = QuelvoEDADecisionTree(x, y, continuous=["v"], categorical=[], build=False)
    leaf.tree_traversal()
    assert capsys.readouterr().out == " Leaf  with score = 0.0, significance = 1.0 and 4 samples\n"
    tree = QuelvoEDADecisionTree(x, y, continuous=["v"], categorical=[], max_depth=1)
    tree.tree_traversal(1)
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("\t Node with split at feature v (")
    assert out[1].startswith("\t\t Leaf v <= ")


def test_tree_pickles():
    x, y, cat, cont = make_case("mixed")
    tree = QuelvoEDADecisionTree(x, y, categorical=cat, continuous=cont, max_depth=2)
    back = pickle.loads(pickle.dumps(tree))
    assert [n.segment_name for n in walk(back)] == [n.segment_name for n in walk(tree)]
    assert all(np.array_equal(a.mask, b.mask) for a, b in zip(walk(back), walk(tree)))


# ---------------------------------------------------------------------------------------
# Segments and simplified names

def every_node_valid(a, b):
    """The default test with its p-value halved: below the largest threshold, 1.0, for every node
    (the root's own p-value is 1.0), while the distances that grow the tree stay as they are."""
    result = stats.ks_2samp(a, b)
    return result[0], result[1] / 2


def test_get_segments_keys():
    x, y, cat, cont = make_case("mixed", n=200)
    tree = QuelvoEDADecisionTree(x, y, categorical=cat, continuous=cont, threshold=1.0,
                                 distance_metric=every_node_valid)
    raw = tree.get_segments(simplify=False)
    assert list(raw)[0] == "all"
    valid = [n for n in walk(tree) if n.significance < 1.0 and n.number_of_samples >= 2]
    assert len(raw) == len({n.segment_name or "all" for n in valid})
    key, (mask, score, sig) = next(iter(raw.items()))
    assert mask.all() and score == tree.score and sig == tree.significance
    simple = tree.get_segments()
    assert len(simple) <= len(raw)


def simplifier(categorical, continuous, cat_sets):
    x = pd.DataFrame({"v": [1.0, 2.0]})
    node = QuelvoEDADecisionTree(x, np.array([0, 1]), categorical=["v"], continuous=[], build=False,
                                 cat_sets=cat_sets)
    node.categorical, node.continuous = categorical, continuous
    return node.simplify_segment_name


@pytest.mark.parametrize(
    "name, cat_sets, expected",
    [
        ('c == "a" and c != "b" and c != "d"', {}, 'c == "a"'),
        ('c != "a" and c != "b" and c != "c"', {"c": {"a", "b", "c", "d"}}, 'c == "d"'),
        ('c != "a" and c != "b"', {"c": {"a", "b", "c", "d"}}, 'not c in ["a", "b"]'),
        ('c != "a" and c != "b" and c != "c"', {"c": {"a", "b", "c", "d", "e"}}, 'c in ["d", "e"]'),
        ('c != "a"', {"c": {"a", "b"}}, 'c == "b"'),
        ('c != "1"', {"c": {1, 2}}, 'c != "1"'),
        ("v <= 50.5 and v > 20.5 and v <= 40.0", {}, "20.5 < v <= 40.0"),
        ("v <= 35", {}, "v <= 35.0"),
        ("v > 1e-05", {}, "v > 1e-05"),
        ('c == "two words"', {}, 'c == "two words"'),
        ("c == \"it's\"", {}, "c == \"it's\""),
        ("c != \"it's\" and c != \"b\"", {}, 'not c in ["it"s", "b"]'),
        ('other == "x"', {}, ""),
        ('both == "x" and both != "y"', {}, 'both == "x"'),
    ],
)
def test_simplify_segment_name(name, cat_sets, expected):
    simplify = simplifier(["c", "both"], ["v", "both"], cat_sets)
    assert simplify(name) == expected


@pytest.mark.parametrize(
    "name, exc",
    [('c == "open', ValueError), ("v <= abc", ValueError), ("", IndexError), ("c", IndexError),
     ('c == "a" and  and v > 1.0', IndexError)],
)
def test_simplify_segment_name_errors(name, exc):
    with pytest.raises(exc):
        simplifier(["c"], ["v"], {})(name)


def test_structured_names_keep_awkward_values_and_integer_labels():
    # values holding " and ", quotes and blanks; an integer column label
    vals = np.array(['x and y', 'say "hi"', "plain"] * 10)
    x = pd.DataFrame({7: vals, "v": np.arange(30, dtype=float)})
    y = np.array([1, 0, 0] * 10)
    tree = QuelvoEDADecisionTree(x, y, categorical=[7], continuous=["v"], threshold=1.0, max_depth=2,
                                 distance_metric=every_node_valid)
    names = list(tree.get_segments())
    assert names[0] == "all"
    assert '7 == "x and y"' in names
    for n in names[1:]:
        assert n  # every condition kept
    with pytest.raises(ValueError):
        tree.simplify_segment_name('7 == "say "hi""' + ' and 7 != "x')


def test_simplified_names_follow_first_appearance():
    x = pd.DataFrame({"c": ["q", "p", "s", "r", "q", "p", "s", "r"] * 3})
    y = np.array([1, 1, 0, 0, 1, 0, 0, 1] * 3)
    tree = QuelvoEDADecisionTree(x, y, categorical=["c"], continuous=[], threshold=1.0,
                                 distance_metric=every_node_valid)
    names = list(tree.get_segments())
    for n in names:
        if " in [" in n:
            inside = n.split(" in ")[1]
            items = [s.strip(' "[]') for s in inside.split(",")]
            order = [c for c in ["q", "p", "s", "r"] if c in items]
            assert items == order


# ---------------------------------------------------------------------------------------
# Demographic summary

def summary_tree(n=400, seed=2, **kw):
    rng = np.random.RandomState(seed)
    x = pd.DataFrame({"a": rng.randint(0, 3, n), "b": rng.normal(size=n)})
    y = ((x.b > 0.5) | (x.a == 2)).astype(int).to_numpy()
    return QuelvoEDADecisionTree(x, y, categorical=["a"], continuous=["b"], max_depth=3, **kw), y


def test_summary_table_as_built():
    tree, y = summary_tree()
    s = tree.get_demographic_summary(merge_subsegments=False)
    assert list(s.columns) == ["segment", "sample_size", "distance", "pvalue", "segment_mask"]
    assert list(s.index) == list(range(len(s)))
    segs = tree.get_segments()
    assert sorted(s.segment) == sorted(segs)
    assert list(s.distance) == sorted(s.distance, reverse=True)
    for row in s.itertuples():
        mask, d, p = segs[row.segment]
        assert row.sample_size == mask.sum() and row.distance == d and row.pvalue == p
        assert np.array_equal(row.segment_mask, mask)


def test_summary_consolidation_matches_reference(caplog):
    tree, y = summary_tree(threshold=0.5)
    full = tree.get_demographic_summary(False)
    masks = dict(zip(full.segment, full.segment_mask))
    drop = set()
    for outer in full.segment:
        for inner in full.segment:
            if inner != outer and np.sum((masks[outer] & masks[inner]) == masks[inner]) == len(masks[outer]):
                if stats.ks_2samp(y[masks[outer]], y[masks[inner]]).pvalue > 0.5:
                    drop.add(inner)
    with caplog.at_level(logging.DEBUG, logger=""):
        merged = tree.get_demographic_summary()
    assert list(merged.segment) == [s for s in full.segment if s not in drop]
    assert list(merged.index) == list(range(len(merged)))
    assert any(r.getMessage().startswith("Checking for subsets of |") for r in caplog.records)


def test_summary_with_python_metric_calls_metric_for_nested_pairs():
    calls = []

    def metric(a, b):
        calls.append((len(a), len(b)))
        return stats.ks_2samp(a, b)

    tree, y = summary_tree(distance_metric=metric)
    n_before = len(calls)
    full = tree.get_demographic_summary(False)
    assert len(calls) == n_before
    tree.get_demographic_summary()
    nested = calls[n_before:]
    assert nested and all(a >= b for a, b in nested)


def test_summary_without_valid_segments():
    tree, y = summary_tree(threshold=0.0)
    for merge in (False, True):
        s = tree.get_demographic_summary(merge)
        assert list(s.columns) == ["segment", "sample_size", "distance", "pvalue", "segment_mask"]
        assert len(s) == 0


@pytest.mark.parametrize("categorical", [None, [], [0], [""]])
def test_column_types_guessed_when_no_list_is_supplied(monkeypatch, categorical):
    import quelvo_core.utils as utils

    seen = []

    def fake_guess(data, names_col):
        seen.append(list(names_col))
        return np.array(["c"]), np.array(["b"])

    monkeypatch.setattr(utils, "guess_cont_cat_col", fake_guess, raising=False)
    x = pd.DataFrame({"b": [1.0, 2.0, 3.0, 4.0], "c": ["u", "v", "u", "v"]})
    kw = {} if categorical is None else {"categorical": categorical, "continuous": []}
    tree = QuelvoEDADecisionTree(x, np.array([0, 1, 0, 1]), build=False, **kw)
    assert seen == [["b", "c"]]
    assert list(tree.categorical) == ["c"] and list(tree.continuous) == ["b"]
    assert tree.config["cat_sets"] == {"c": {"u", "v"}}


@pytest.mark.parametrize(
    "significance, samples, expected",
    [(0.01, 5, True), (0.05, 5, False), (0.01, 2, True), (0.01, 1, False), (float("nan"), 5, False)],
)
def test_is_valid_segment(significance, samples, expected):
    x, y, cat, cont = make_case("mixed")
    node = QuelvoEDADecisionTree(x, y, categorical=cat, continuous=cont, build=False)
    node.significance, node.number_of_samples = significance, samples
    assert bool(node.is_valid_segment()) is expected


def test_subclass_constructor_receives_every_child_keyword():
    received = []

    class T(QuelvoEDADecisionTree):
        def __init__(self, x, y, **kw):
            received.append(sorted(kw))
            super().__init__(x, y, **kw)

    x, y, cat, cont = make_case("mixed", n=30)
    tree = T(x, y, categorical=cat, continuous=cont, max_depth=1, extra=5)
    assert received[0] == ["categorical", "continuous", "extra", "max_depth"]
    expected = sorted(["mask", "depth", "min_samples", "max_depth", "segment_name", "build", "extra",
                       "continuous", "categorical", "distance_metric", "cat_sets", "threshold"])
    assert received[1:] == [expected, expected]
    assert [c.depth for c in tree.children] == [1, 1]


def test_renamed_node_is_simplified_from_its_new_name():
    x, y, cat, cont = make_case("mixed", n=200)
    tree = QuelvoEDADecisionTree(x, y, categorical=cat, continuous=cont, threshold=1.0, max_depth=1,
                                 distance_metric=every_node_valid)
    child = tree.children[0]
    original = child.segment_name
    assert original and "segment_name" not in vars(child) or vars(child)["segment_name"] == original
    child.segment_name = "b <= 35 and b <= 20"
    assert child.segment_name == "b <= 35 and b <= 20"
    keys = list(tree.get_segments())
    assert "b <= 20.0" in keys
    with pytest.raises(AttributeError, match="has no attribute 'nothing'"):
        child.nothing


def test_guessed_column_types_keep_integer_column_labels():
    # the guess names columns by their text; the tree maps them back to the frame's labels
    rng = np.random.default_rng(5)
    n = 400
    x = pd.DataFrame({0: rng.choice(["u", "v"], n), 1: rng.normal(size=n)})
    y = ((x[0] == "v") & (x[1] > 0)).astype(int).to_numpy()
    guessed = QuelvoEDADecisionTree(x, y, max_depth=2)
    assert list(guessed.categorical) == [0] and list(guessed.continuous) == [1]
    assert set(guessed.config["cat_sets"]) == {0}
    given = QuelvoEDADecisionTree(x, y, categorical=[0], continuous=[1], max_depth=2)
    assert guessed.split_column is not None and guessed.split_column == given.split_column
    assert [c.segment_name for c in guessed.children] == [c.segment_name for c in given.children]
    summary = guessed.get_demographic_summary(False)
    assert list(summary["segment"]) == list(given.get_demographic_summary(False)["segment"])


@pytest.mark.parametrize("kind", CASES)
def test_tree_grown_natively_equals_tree_grown_through_its_operations(kind):
    class Overridden(QuelvoEDADecisionTree):
        def stop_split(self):
            return super().stop_split()

    x, y, cat, cont = make_case(kind, n=80, seed=2)
    native = QuelvoEDADecisionTree(x, y, categorical=cat, continuous=cont)
    slow = Overridden(x, y, categorical=cat, continuous=cont)
    a_nodes, b_nodes = list(walk(native)), list(walk(slow))
    assert len(a_nodes) == len(b_nodes)
    for a, b in zip(a_nodes, b_nodes):
        assert a.segment_name == b.segment_name and type(a) is QuelvoEDADecisionTree
        assert same(float(a.score), float(b.score)) and same(float(a.significance), float(b.significance))
        assert a.split_column == b.split_column and same(a.split_item, b.split_item)
        assert a.number_of_samples == b.number_of_samples and a.depth == b.depth
        assert {k: v for k, v in a.config.items() if k != "cat_sets"} == {k: v for k, v in b.config.items() if k != "cat_sets"}
        assert np.array_equal(a.mask, b.mask)
    assert list(native.get_segments()) == list(slow.get_segments())
    assert native.get_demographic_summary().segment.tolist() == slow.get_demographic_summary().segment.tolist()


def test_node_objects_are_made_when_first_reached_and_kept():
    x, y, cat, cont = make_case("mixed", n=80)
    tree = QuelvoEDADecisionTree(x, y, categorical=cat, continuous=cont)
    assert "children" not in vars(tree)
    first = tree.children
    assert len(first) == 2 and tree.children is first
    child = first[0]
    assert child.children is child.children
    assert child.config == tree.config and child.config is not tree.config and child.config["cat_sets"] is tree.config["cat_sets"]
    assert child.depth == 1 and child.min_samples == tree.min_samples and child.x is tree.x
    # the segments of a tree are read from its made nodes, the rest off the native tree
    before = list(tree.get_segments(simplify=False))
    child.segment_name = child.segment_name + " (renamed)"
    after = list(tree.get_segments(simplify=False))
    assert len(after) == len(before) and (after != before) == child.is_valid_segment()


@pytest.mark.parametrize("x,y,message", [
    (pd.DataFrame({"a": []}), np.array([]), "'x' must not be empty"),
    (pd.DataFrame({"a": [1.0, 2.0]}), np.array([1, 0, 1]), "'y' must have one value per row of 'x' (2 rows, 3 values)"),
])
def test_empty_table_or_target_of_another_length_is_refused(x, y, message):
    with pytest.raises(ValueError) as err:
        QuelvoEDADecisionTree(x, y, categorical=[], continuous=["a"])
    assert str(err.value) == message


BAD_X = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": [0, 1, 0, 1]})
ABSENT_CATEGORY = ("\"'categorical' names columns that 'x' lacks: 'zz' (their category sets cannot be read; "
                   "'cat_sets', when given, is used as it is)\"")
MASK_WORDS = "'mask' must be a boolean array with one value per row of 'x' (or empty, for every row), not "


@pytest.mark.parametrize("x,kwargs,error,message", [
    (BAD_X.to_numpy(), {}, TypeError, "'x' must be a pandas DataFrame, not ndarray"),
    (BAD_X.set_axis(["a", "a"], axis=1), {}, ValueError, "'x' has duplicate column names: 'a'"),
    (BAD_X, dict(mask=np.ones(10, bool)), ValueError, "'mask' must have one value per row of 'x' (4 rows, 10 values)"),
    (BAD_X, dict(mask=[1, 0, 1, 1]), TypeError, MASK_WORDS + "an array of int64"),
    (BAD_X, dict(mask="abcd"), TypeError, MASK_WORDS + "str"),
    (BAD_X, dict(threshold=math.nan), ValueError, "'threshold' must be a number, not nan"),
    (BAD_X, dict(threshold="0.05"), TypeError, "'threshold' must be a number, not str"),
    (BAD_X, dict(max_depth=1.5), ValueError, "'max_depth' must be a whole number, not 1.5"),
    (BAD_X, dict(distance_metric=5), TypeError,
     "'distance_metric' must be a function of two samples that returns (distance, p-value), not int"),
    (BAD_X, dict(categorical="b", continuous=["a"]), TypeError,
     "'categorical' must be a list of column names of 'x', not str"),
    # the category sets are read from the columns a supplied list names, unless given
    (BAD_X, dict(categorical=["b", "zz"]), KeyError, ABSENT_CATEGORY),
    (BAD_X, dict(categorical=["b", 0], continuous=["yy"]), KeyError, ABSENT_CATEGORY.replace("'zz'", "0")),
    (BAD_X, dict(encoders=("b",)), TypeError,
     "'encoders' must be a mapping of column names to fitted label encoders, not tuple"),
])
def test_bad_arguments_are_refused_before_any_growth(x, kwargs, error, message):
    calls = []

    def metric(a, b):
        calls.append(1)
        return stats.ks_2samp(a, b)

    with pytest.raises(error) as err:
        QuelvoEDADecisionTree(x, np.array([1, 0, 1, 0]), **({"distance_metric": metric} | kwargs))
    assert str(err.value) == message
    assert calls == []  # refused before the first node is scored


# Values the tree takes, with the results that its growth and segment rules give them.

def assert_same_as_reference(tree, ref):
    nodes, refs = list(walk(tree)), list(walk_ref(ref))
    assert [n.segment_name for n in nodes] == [r["name"] for r in refs]
    assert all(np.array_equal(n.mask, r["mask"]) for n, r in zip(nodes, refs))


@pytest.mark.parametrize("settings", [
    dict(min_samples=0), dict(min_samples=-3),  # neither the row-count test nor the stop rule stops growth
    dict(max_depth=0), dict(max_depth=-7),      # no depth limit
])
def test_sizes_at_or_below_zero_set_no_limit(settings):
    x, y, cat, cont = make_case("mixed", n=40)
    tree = QuelvoEDADecisionTree(x, y, categorical=cat, continuous=cont, **settings)
    ref = Ref(x, y, cat, cont, min_samples=settings.get("min_samples", 2), max_depth=settings.get("max_depth", -1))
    assert_same_as_reference(tree, ref.node(np.ones(len(x), dtype=bool)))


@pytest.mark.parametrize("threshold,all_valid", [
    (-0.5, False), (0.0, False), (-math.inf, False),  # no p-value lies below: no segment
    (1.5, True), (math.inf, True),                    # every p-value does: every node with enough rows
])
def test_significance_levels_beyond_every_p_value(threshold, all_valid):
    x, y, cat, cont = make_case("mixed", n=40)
    tree = QuelvoEDADecisionTree(x, y, categorical=cat, continuous=cont, threshold=threshold, min_samples=3)
    expected = [n.segment_name or "all" for n in walk(tree) if n.number_of_samples >= 3] if all_valid else []
    assert list(tree.get_segments(simplify=False)) == expected
    assert len(tree.get_demographic_summary(False)) == len(tree.get_segments())


def test_names_x_lacks_are_never_split_on():
    x, y, cat, cont = make_case("mixed", n=40)
    plain = QuelvoEDADecisionTree(x, y, categorical=cat, continuous=cont)
    cat_sets = dict(plain.config["cat_sets"])
    for given in (dict(categorical=cat + ["zz", 0], continuous=cont, cat_sets=cat_sets),
                  dict(categorical=cat, continuous=cont + ["yy", 7])):
        tree = QuelvoEDADecisionTree(x, y, **given)
        assert tree.categorical is given["categorical"] and tree.continuous is given["continuous"]
        assert [n.segment_name for n in walk(tree)] == [n.segment_name for n in walk(plain)]
        assert list(tree.get_demographic_summary().segment) == list(plain.get_demographic_summary().segment)
    # only absent continuous names: every column of x is categorical
    tree = QuelvoEDADecisionTree(x, y, continuous=["yy"])
    assert sorted(tree.categorical) == sorted(x.columns)


def test_no_column_of_either_kind_gives_no_split():
    x, y, _, _ = make_case("mixed", n=40)
    tree = QuelvoEDADecisionTree(x, y, categorical=["zz"], continuous=["yy"], cat_sets={})
    assert tree.find_best_split() == (-math.inf, None, None)
    assert tree.children == [] and tree.split_column is None and tree.split_item is None
    summary = tree.get_demographic_summary()
    assert list(summary.columns) == ["segment", "sample_size", "distance", "pvalue", "segment_mask"] and len(summary) == 0


def test_split_hook_with_an_empty_side_makes_no_children():
    # with min_samples 1 a cut at the largest value would regrow the same node without end
    class Edge(QuelvoEDADecisionTree):
        def find_best_split(self):
            return 1.0, 0, self.x_mask.iloc[:, 0].max()

    x = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0]})
    tree = Edge(x, np.array([0, 1, 0, 1]), categorical=[], continuous=["a"], min_samples=1)
    assert tree.children == [] and tree.split_column == 0 and tree.split_item == 4.0


def test_columns_of_any_byte_order_and_dtype_give_the_same_tree():
    # the array boundary reads native columns in place and converts the rest
    x, y, cat, cont = make_case("mixed", n=60)
    other = x.copy()
    other["b"] = other["b"].to_numpy().astype(">f8")
    other["a"] = other["a"].astype("int16")
    a = QuelvoEDADecisionTree(x, y, categorical=cat, continuous=cont)
    b = QuelvoEDADecisionTree(other, y.astype(">i8"), categorical=cat, continuous=cont)
    assert [n.segment_name for n in walk(a)] == [n.segment_name for n in walk(b)]
    assert [float(n.significance) for n in walk(a)] == [float(n.significance) for n in walk(b)]
