"""Issue trees of quelvo_core.decisiontree, checked against a plain NumPy / pandas reference."""
import logging
import math
import re
import sys

import numpy as np
import pandas as pd
import pytest

from quelvo_core import decisiontree as dt

TREES = {
    "proxy": dt.ProxyIssueDecisionTree,
    "correlation": dt.CorrelationIssueDecisionTree,
    "skew": dt.SkewIssueDecisionTree,
}


# --------------------------------------------------------------------------------------
# Reference: a direct, recursive transcription of the trees with NumPy's corrcoef/quantile


def ref_safecorr(x, y):
    x = np.asarray(x, dtype=float)
    y = np.asarray(y, dtype=float)
    if len(np.unique(x)) < 2 or len(np.unique(y)) < 2:
        return 0.0
    c = np.corrcoef(x, y)[0][1]
    return 0.0 if np.isnan(c) else float(c)


def ref_abscorr(x, y):
    return abs(ref_safecorr(x, y))


class Ref:
    """Reference node: rows as a boolean mask, scorers written out with pandas."""

    def __init__(self, kind, x, y, cfg, mask=None, depth=0, min_samples=2, max_depth=-1, build=True, name="",
                 log=None):
        self.kind, self.x, self.y, self.cfg = kind, x, np.asarray(y), cfg
        self.mask = np.ones(len(x), bool) if mask is None else mask
        self.depth, self.min_samples, self.max_depth, self.name = depth, min_samples, max_depth, name
        self.log = [] if log is None else log
        self.children = []
        self.xm = x.iloc[np.flatnonzero(self.mask)]
        self.ym = self.y[self.mask]
        self.n = int(self.mask.sum())
        self.cols = list(x.columns)
        self.sf = self.cols.index(cfg["score_feature"]) if cfg.get("score_feature") in self.cols else -1
        self.score = self.node_score()
        if build:
            self.grow()

    # scorers
    def groups(self, rows_x, sel):
        p = rows_x[self.cfg["protected"]].to_numpy()
        return sel & (p == self.cfg["privileged"]), sel & (p == self.cfg["unprivileged"])

    def side(self, sel, exclude):
        xm, ym = self.xm, self.ym
        if self.kind == "skew":
            priv, unpriv = self.groups(xm, sel)
            pos = ym == self.cfg["positive_class"]
            up = (unpriv & pos).sum() / unpriv.sum() if unpriv.sum() > 0 else 0.0
            pp = (priv & pos).sum() / priv.sum() if priv.sum() > 0 else 0.0
            return abs(up - pp)
        prot = self.cols.index(self.cfg["protected"]) if self.kind == "correlation" else None
        cols = [self.sf] if self.sf >= 0 else [j for j in range(len(self.cols)) if j != exclude and j != prot]
        if self.kind == "proxy":
            return max(ref_abscorr(xm.iloc[sel, j], ym[sel]) for j in cols)
        priv, unpriv = self.groups(xm, sel)
        return max(abs(ref_safecorr(xm.iloc[priv, j], ym[priv]) - ref_safecorr(xm.iloc[unpriv, j], ym[unpriv]))
                   for j in cols)

    def node_score(self):
        return self.side(np.ones(self.n, bool), -1)

    def score_cat(self, j):
        col = self.xm.iloc[:, j]
        score = 0.0
        for v in col.unique():
            s = self.side((col == v).to_numpy(), j)
            if self.kind == "skew":
                self.log.append(f"Scoring for split at feature {self.cols[j]} at value {v} is {s}")
            score = max(s, score)
        return score

    def score_cont(self, v, j):
        col = self.xm.iloc[:, j]
        lhs, rhs = (col <= v).to_numpy(), (col > v).to_numpy()
        if self.kind == "proxy":
            self.log.append(f"LHS Split count = {lhs.sum()}, RHS Split count = {rhs.sum()}")
        if self.kind != "skew" and (lhs.sum() < 2 or rhs.sum() < 2):
            return 0.0
        if self.kind == "correlation" and self.sf >= 0:
            self.log.append(f"Scoring for feature {self.cfg['score_feature']} with index {self.sf}")
        score = 0.0
        for sel in (lhs, rhs):
            s = self.side(sel, -1)
            if self.kind == "skew":
                self.log.append(f"Scoring for split at feature {self.cols[j]} at value {v} is {s}")
            score = max(s, score)
        return score

    # search and growth
    def isleaf(self):
        return self.n < self.min_samples or self.score > self.cfg["threshold"]

    def find_best_split(self):
        best = (-math.inf, None, [])
        excluded = (self.cfg["protected"], self.cfg["score_feature"])
        for j, label in enumerate(self.cols):
            if label in excluded:
                continue
            col = self.xm.iloc[:, j]
            if label in self.cfg["categorical"]:
                self.log.append(f"Testing split on categorical colummn {label}")
                values = list(col.unique())
                if len(values) > 1:
                    if self.kind == "correlation" and self.sf >= 0:
                        self.log.append(f"Scoring for feature {self.cfg['score_feature']} with index {self.sf}")
                    s = self.score_cat(j)
                    self.log.append(f"Split Score = {s}")
                    if s > best[0]:
                        best = (s, j, values)
                else:
                    self.log.append("No split")
            elif label in self.cfg["continuous"]:
                self.log.append(f"Testing split on continuous colummn {label}")
                if col.nunique(dropna=False) > 1:
                    step = max(self.min_samples / self.n, 0.01)
                    self.log.append(f"Quantile Step = {step}")
                    levels = [step * i for i in range(1, int(np.floor(1 / step)))]
                    vals = col.dropna().to_numpy()
                    cuts = np.unique(np.quantile(vals, levels)) if levels else np.array([np.median(vals)])
                    self.log.append(f"{label} split values =  {cuts}")
                    for c in cuts:
                        s = self.score_cont(c, j)
                        self.log.append(f"Split Score = {s}")
                        if s > best[0]:
                            best = (s, j, [c])
                else:
                    self.log.append("No split")
        return best

    def grow(self):
        if self.name:
            self.log.append(f"Expanding node for {self.name} with {self.n} samples and score = {self.score}")
        else:
            self.log.append(f"Expanding root with {self.n} samples and score = {self.score}")
        if self.isleaf():
            return
        score, col, items = self.find_best_split()
        label = self.cols[col] if col is not None else None
        self.split = (col, items)
        self.log.append(f"Best split is for feature {label} for values {items} with score {score}")
        stop = ((self.min_samples > 0 and self.n < self.min_samples)
                or (self.max_depth > 0 and self.depth >= self.max_depth) or self.score == math.inf)
        if stop or score == 0.0 or col is None:
            return
        column = self.x.iloc[:, col]
        if len(items) == 1:
            specs = [("<=", items[0], (column <= items[0]).to_numpy()), (">", items[0], (column > items[0]).to_numpy())]
            if not (self.mask & specs[0][2]).any() or not (self.mask & specs[1][2]).any():
                return
        else:
            specs = [("=", v, (column == v).to_numpy()) for v in items]
        enc = self.cfg.get("encoders")
        for sym, v, pred in specs:
            text = str(enc[label].inverse_transform([int(v)])[0]) if enc and label in enc else str(v)
            cond = f"'{label}' {sym} {text}"
            name = cond if not self.name else self.name + " and " + cond
            self.log.append(f"Creating split {name}")
            m = self.mask & pred
            self.children.append(Ref(self.kind, self.x, self.y, self.cfg, m, self.depth + 1, self.min_samples,
                                     self.max_depth, m.sum() >= self.min_samples, name, self.log))

    def segments(self):
        if self.score > self.cfg["threshold"] and self.n >= self.min_samples:
            return {self.name or "all": self.mask}
        out = {}
        for c in self.children:
            out.update(c.segments())
        return out


# --------------------------------------------------------------------------------------
# Inputs


def make_data(case, n=240, seed=0):
    rng = np.random.default_rng(seed)
    sex = rng.integers(0, 2, n)
    age = rng.integers(18, 70, n).astype(float)
    edu = rng.integers(0, 4, n)
    hours = np.round(rng.normal(40, 8, n), 1)
    y = ((age + 6 * edu + 10 * sex + rng.normal(0, 8, n)) > 60).astype(int)
    x = pd.DataFrame({"sex": sex, "age": age, "edu": edu, "hours": hours})
    cat, cont = ["sex", "edu"], ["age", "hours"]
    if case == "ties":
        x["age"] = (x["age"] // 10) * 10
        x["hours"] = np.where(rng.random(n) < 0.7, 40.0, x["hours"])
    elif case == "nan":
        x.loc[rng.random(n) < 0.15, "age"] = np.nan
        x["edu"] = x["edu"].astype(float)
        x.loc[rng.random(n) < 0.1, "edu"] = np.nan
    elif case == "constant":
        x["hours"] = 40.0
        x["edu"] = 2
    elif case == "int_labels":
        x.columns = [0, 1, 2, 3]
        cat, cont = [0, 2], [1, 3]
        return x, y, cat, cont, 0
    elif case == "text_values":
        x["edu"] = np.array(["none", "school", "college and more", "'phd'"], dtype=object)[x["edu"].to_numpy()]
    elif case == "third_group":
        x["sex"] = rng.integers(0, 3, n)
    elif case == "indexed":  # a frame with its own row labels and the target as a series
        x.index = rng.permutation(n) + 1000
        return x, pd.Series(y, index=x.index), cat, cont, "sex"
    return x, y, cat, cont, "sex"


def is_numeric(column):
    """Text columns are `object` on pandas 2 and `str` on pandas 3; neither is numeric."""
    return pd.api.types.is_numeric_dtype(column)


CASES = ["plain", "ties", "nan", "constant", "int_labels", "text_values", "third_group", "indexed"]


def configs(kind, x, cat, cont, prot):
    base = dict(categorical=cat, continuous=cont, protected=prot, privileged=1, unprivileged=0,
                positive_class=1, negative_class=0)
    if kind == "skew":
        return [dict(base, threshold=0.25, min_samples=12)]
    numeric = [c for c in x.columns if c != prot and is_numeric(x[c])]
    high = 0.75 if kind == "proxy" else 0.45  # the proxy scores of these tables run high
    out = [dict(base, threshold=high, min_samples=12, score_feature=numeric[0]),
           dict(base, threshold=0.45, min_samples=12, score_feature=numeric[-1], max_depth=3)]
    if all(is_numeric(x[c]) for c in x.columns):  # text has no correlation: NumPy raises
        out.append(dict(base, threshold=high + 0.1, min_samples=15))
    return out


def assert_same_segments(native, ref):
    assert list(native) == list(ref)
    for name in ref:
        np.testing.assert_array_equal(native[name], ref[name])


def numbers_rounded(lines):
    return [re.sub(r"-?\d+\.\d+(e-?\d+)?", lambda m: f"{float(m.group()):.9f}", line) for line in lines]


# --------------------------------------------------------------------------------------
# Native against reference


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("kind", list(TREES))
def test_tree_matches_reference(kind, case, caplog):
    x, y, cat, cont, prot = make_data(case)
    for cfg in configs(kind, x, cat, cont, prot):
        cfg = dict(cfg)
        min_samples = cfg.pop("min_samples")
        max_depth = cfg.pop("max_depth", -1)
        caplog.clear()
        with caplog.at_level(logging.DEBUG):
            tree = TREES[kind](x, y, min_samples=min_samples, max_depth=max_depth, **cfg)
        native_log = [r.getMessage() for r in caplog.records if r.name == "root"]
        full = dict(cfg, score_feature=cfg.get("score_feature"), threshold=cfg["threshold"])
        ref = Ref(kind, x, y, full, min_samples=min_samples, max_depth=max_depth)
        assert tree.score == pytest.approx(ref.score, abs=1e-12)
        assert_same_segments(tree.get_segments(), ref.segments())
        if kind == "skew":
            assert native_log == ref.log
        else:
            assert numbers_rounded(native_log) == numbers_rounded(ref.log)


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("kind", list(TREES))
def test_split_search_matches_reference(kind, case):
    x, y, cat, cont, prot = make_data(case, seed=3)
    for cfg in configs(kind, x, cat, cont, prot):
        cfg = dict(cfg, threshold=10.0)  # nothing is a leaf by score
        min_samples = cfg.pop("min_samples")
        cfg.pop("max_depth", None)
        tree = TREES[kind](x, y, build=False, min_samples=min_samples, **cfg)
        ref = Ref(kind, x, y, dict(cfg, score_feature=cfg.get("score_feature")), min_samples=min_samples, build=False)
        score, col, items = tree.find_best_split()
        rscore, rcol, ritems = ref.find_best_split()
        assert score == pytest.approx(rscore, abs=1e-12)
        assert col == rcol
        assert [str(v) for v in items] == [str(v) for v in ritems]
        for j, label in enumerate(x.columns):
            if label in cont and is_numeric(x[label]):
                for c in np.unique(np.quantile(x[label].dropna(), [0.1, 0.5, 0.9])):
                    assert tree.score_split_continuous(c, j) == pytest.approx(ref.score_cont(c, j), abs=1e-12)
            elif label in cat and kind == "skew" or (label in cat and cfg.get("score_feature") is not None
                                                     and label != cfg.get("score_feature")):
                assert tree.score_split_categorical(j) == pytest.approx(ref.score_cat(j), abs=1e-12)


class Recorder:
    """Mixin that overrides every scoring hook with the reference, recording the calls."""

    calls = None

    def _ref(self):
        return Ref(self.KIND, self.x, self.y, self.config, self.mask, build=False, min_samples=self.min_samples)

    def calculate_score(self):
        type(self).calls.append(("calculate_score", self.segment_name))
        return self._ref().node_score()

    def score_split_categorical(self, split_col_idx):
        return self._ref().score_cat(split_col_idx)

    def score_split_continuous(self, split_value, split_col_idx):
        return self._ref().score_cont(split_value, split_col_idx)

    def isleaf(self):
        type(self).calls.append(("isleaf", self.segment_name))
        return super().isleaf()

    def find_best_split(self):
        type(self).calls.append(("find_best_split", self.segment_name))
        return super().find_best_split()

    def stop_split(self):
        type(self).calls.append(("stop_split", self.segment_name))
        return super().stop_split()


@pytest.mark.parametrize("kind", list(TREES))
def test_python_hooks_are_honoured_in_preorder(kind):
    x, y, cat, cont, prot = make_data("nan", n=160, seed=5)
    cfg = configs(kind, x, cat, cont, prot)[0]
    min_samples = cfg.pop("min_samples")
    sub = type("Sub", (Recorder, TREES[kind]), {"KIND": kind, "calls": []})
    tree = sub(x, y, min_samples=min_samples, **cfg)
    native = TREES[kind](x, y, min_samples=min_samples, **cfg)
    assert_same_segments(tree.get_segments(), native.get_segments())
    calls = list(sub.calls)

    # The expected call sequence of a recursive build, from the finished tree.
    expected = []

    def visit(node, built):
        expected.append(("calculate_score", node.segment_name))
        if not built:
            return
        expected.append(("isleaf", node.segment_name))
        if node.isleaf():
            return
        expected.append(("find_best_split", node.segment_name))
        expected.append(("stop_split", node.segment_name))
        for c in node.children:
            visit(c, c.number_of_samples >= min_samples)

    visit(tree, True)
    assert calls == expected
    assert all(isinstance(c, sub) for c in tree.children)


# --------------------------------------------------------------------------------------
# Growth, naming and segments


class Chain(dt.BaseDecisionTree):
    """Peels one row off per level: a tree as deep as the table is long."""

    def __init__(self, *args, **kwargs):
        self.config = {}
        super().__init__(*args, **kwargs)

    def calculate_score(self):
        return 0.0

    def find_best_split(self):
        return 1.0, 0, [self.x_mask.iloc[:, 0].min()]


def test_deep_tree_grows_without_recursion():
    n = max(3 * sys.getrecursionlimit(), 3000)
    x = pd.DataFrame({"a": np.arange(n, dtype=float)})
    tree = Chain(x, np.zeros(n))
    depth, node = 0, tree
    while node.children:
        assert [c.number_of_samples for c in node.children] == [1, node.number_of_samples - 1]
        node = node.children[1]
        depth += 1
    assert depth == n - 1
    segments = tree.get_segments()
    assert len(segments) == n
    assert sum(m.sum() for m in segments.values()) == n


def test_child_names_encoders_and_masks():
    x = pd.DataFrame({"age": [20, 30, 40, 50, 60, 70], "sex": [0, 1, 0, 1, 0, 1]})

    class Enc:
        def inverse_transform(self, codes):
            return np.array(["F", "M"])[codes]

    class Fixed(dt.BaseDecisionTree):
        def __init__(self, *args, **kwargs):
            self.config = {"encoders": {"sex": Enc()}}
            super().__init__(*args, **kwargs)

        def calculate_score(self):
            return 0.0

        def find_best_split(self):
            if self.depth == 0:
                return 1.0, 0, [np.float64(35.5)]
            return 1.0, 1, [0.7, 1]

    tree = Fixed(x, np.zeros(6), min_samples=2, max_depth=2)
    names = [c.segment_name for c in tree.children]
    assert names == ["'age' <= 35.5", "'age' > 35.5"]
    grand = [g.segment_name for g in tree.children[1].children]
    # value 0.7 is looked up as code 0; no row of sex equals 0.7
    assert grand == ["'age' > 35.5 and 'sex' = F", "'age' > 35.5 and 'sex' = M"]
    assert tree.children[1].children[0].number_of_samples == 0
    np.testing.assert_array_equal(tree.children[1].children[1].mask, [False, False, False, True, False, True])
    np.testing.assert_array_equal(tree.children[0].mask, [True, True, False, False, False, False])
    pd.testing.assert_frame_equal(tree.children[0].x_mask, x.iloc[[0, 1]])
    np.testing.assert_array_equal(tree.children[0].y_mask, np.zeros(2))


def test_one_sided_cut_makes_no_children():
    class Edge(Chain):
        def find_best_split(self):
            return 1.0, 0, [self.x_mask.iloc[:, 0].max()]

    tree = Edge(pd.DataFrame({"a": [1.0, 2.0, 3.0]}), np.zeros(3))
    assert tree.children == [] and tree.split_items == [3.0]


@pytest.mark.parametrize("result,message", [
    ((1.0, 0), "not enough values to unpack (expected 3, got 2)"),
    ((1.0, 0, [1], 4), "too many values to unpack (expected 3)"),
])
def test_find_best_split_must_give_three_values(result, message):
    class Bad(Chain):
        def find_best_split(self):
            return result

    with pytest.raises(ValueError, match=re.escape(message)):
        Bad(pd.DataFrame({"a": [1.0, 2.0, 3.0]}), np.zeros(3))


def test_config_key_clashing_with_a_child_argument_fails():
    class Clash(Chain):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)

        def find_best_split(self):
            self.config = {"depth": 3}
            return 1.0, 0, [1.5]

    with pytest.raises(TypeError, match="got multiple values for keyword argument 'depth'"):
        Clash(pd.DataFrame({"a": [1.0, 2.0, 3.0]}), np.zeros(3))


def test_tree_traversal_prints_outline(capsys):
    x = pd.DataFrame({"sex": [0, 1] * 20, "age": np.arange(40.0)})
    y = (x.age > 19).astype(int).to_numpy() * x.sex.to_numpy()
    tree = dt.SkewIssueDecisionTree(x, y, categorical=["sex"], continuous=["age"], protected="sex", privileged=1,
                                    unprivileged=0, threshold=0.9, min_samples=4)
    tree.tree_traversal()
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f" Node with split at feature age ([np.float64(19.5)]) and 40 samples"
    # the first child scores 0.0, so it is grown (and stops on a 0.0 split score); the second is a leaf
    assert lines[1].startswith("\t Node with split at feature ")
    assert all(line.startswith("\t\t") for line in lines[2:-1])
    assert lines[-1] == ("\t Leaf 'age' > 19.5 with score = 1.0 and 20 samples - decision set "
                         "Counter({np.int64(0): 10, np.int64(1): 10})")
    assert list(tree.get_segments()) == ["'age' > 19.5"]


def test_root_leaf_line_and_all_segment(capsys):
    x = pd.DataFrame({"sex": [0, 1, 0, 1], "age": [1.0, 2.0, 3.0, 4.0]})
    tree = dt.SkewIssueDecisionTree(x, np.array([0, 1, 0, 1]), threshold=0.5, categorical=["sex"],
                                    continuous=["age"], protected="sex", privileged=1, unprivileged=0)
    tree.tree_traversal()
    assert capsys.readouterr().out.startswith(" Leaf  with score = 1.0 and 4 samples - decision set Counter(")
    segments = tree.get_segments()
    assert list(segments) == ["all"] and segments["all"].all()


def test_integer_labels_and_text_values_keep_their_conditions():
    x, y, cat, cont, prot = make_data("text_values", n=300, seed=11)
    tree = dt.SkewIssueDecisionTree(x, y, categorical=cat + [], continuous=cont, protected=prot, privileged=1,
                                    unprivileged=0, positive_class=1, negative_class=0, threshold=0.2,
                                    min_samples=10)
    ref = Ref("skew", x, y, dict(categorical=cat, continuous=cont, protected=prot, privileged=1, unprivileged=0,
                                 positive_class=1, threshold=0.2, score_feature=None), min_samples=10)
    assert_same_segments(tree.get_segments(), ref.segments())

    x = pd.DataFrame({0: [0, 1] * 30, 1: np.arange(60.0)})
    y = ((x[1] > 29) & (x[0] == 1)).astype(int).to_numpy()
    tree = dt.SkewIssueDecisionTree(x, y, protected=0, privileged=1, unprivileged=0, threshold=0.9)
    assert list(tree.get_segments()) == ["'1' > 29.5"]


# --------------------------------------------------------------------------------------
# Configuration


def frame(**cols):
    return pd.DataFrame(cols)


def test_configuration_defaults_and_inference():
    x = frame(a=[0, 1, 0, 1] * 5, b=np.arange(20.0), c=[3, 4] * 10)
    y = np.array([0, 1] * 10)
    given = {"continuous": ["b"]}
    tree = dt.SkewIssueDecisionTree(x, y, build=False, **given)
    assert given == {"continuous": ["b"]}  # the caller's mapping is not touched
    assert sorted(tree.categorical) == ["a", "c"] and tree.continuous == ["b"]
    assert tree.config["categorical"] == tree.categorical
    assert tree.threshold == 0.5 and tree.score_feature is None and tree.protected == "a"
    assert (tree.unprivileged, tree.privileged) == (0, 1)
    assert (tree.negative_class, tree.positive_class) == (0, 1)
    for key in ("threshold", "score_feature", "protected", "privileged", "unprivileged", "positive_class",
                "negative_class"):
        assert tree.config[key] is getattr(tree, key)


@pytest.mark.parametrize("given,expected", [
    (dict(privileged=1, unprivileged=0), (1, 0)),
    (dict(privileged=0, unprivileged=1), (0, 1)),
    (dict(privileged=0), (0, 1)),  # the label code 0 is a value, not a missing one
    (dict(unprivileged=0), (1, 0)),
    (dict(privileged=1), (1, 0)),
    ({}, (1, 0)),
])
def test_group_inference(given, expected):
    x = frame(p=[0, 1, 1, 0, 1], b=np.arange(5.0))
    tree = dt.SkewIssueDecisionTree(x, np.array([0, 1, 0, 1, 1]), build=False, categorical=["p"],
                                    continuous=["b"], **given)
    assert (tree.privileged, tree.unprivileged) == expected
    assert (tree.config["privileged"], tree.config["unprivileged"]) == expected


@pytest.mark.parametrize("given,expected", [
    (dict(positive_class=0), (0, 1)),
    (dict(negative_class=1), (0, 1)),
    (dict(positive_class="b", negative_class="a"), ("b", "a")),
    ({}, (1, 0)),
])
def test_outcome_inference(given, expected):
    x = frame(p=[0, 1, 1, 0], b=np.arange(4.0))
    y = np.array(["a", "b", "a", "b"]) if "positive_class" in given and given["positive_class"] == "b" \
        else np.array([0, 1, 0, 1])
    tree = dt.SkewIssueDecisionTree(x, y, build=False, categorical=["p"], continuous=["b"], **given)
    assert (tree.positive_class, tree.negative_class) == expected


def test_guessed_column_lists_keep_integer_labels():
    x = pd.DataFrame({0: [0, 1] * 1500, 1: np.arange(3000.0), 2: [1, 2] * 1500})
    y = np.array([0, 1] * 1500)
    tree = dt.SkewIssueDecisionTree(x, y, build=False)
    assert tree.categorical == [0, 2] and tree.continuous == [1]
    assert tree.protected == 0
    # [0] names the column labelled 0, as ["a"] would name a text label
    tree = dt.SkewIssueDecisionTree(x, y, build=False, categorical=[0])
    assert tree.categorical == [0] and tree.continuous == [1, 2]
    tree = dt.SkewIssueDecisionTree(x, y, build=False, categorical=[None])
    assert tree.categorical == [0, 2]


@pytest.mark.parametrize("x,y,kwargs,error,message", [
    (frame(p=[1, 1, 1], b=[1.0, 2.0, 3.0]), [0, 1, 0], {}, KeyError, "pop from an empty set"),
    (frame(p=[0, 1, 1], b=[1.0, 2.0, 3.0]), [1, 1, 1], {}, KeyError, "pop from an empty set"),
    (frame(p=[0, 1, 1], b=[1.0, 2.0, 3.0]), [0, 1, 1], dict(protected="zz"), KeyError, "zz"),
    (frame(p=[0, 1, 1], b=[1.0, 2.0, 3.0]), [0, 1, 1], dict(continuous=None), TypeError,
     "^'continuous' must be a list of column names of 'x', not NoneType$"),
])
def test_configuration_errors(x, y, kwargs, error, message):
    with pytest.raises(error, match=message):
        dt.SkewIssueDecisionTree(x, np.array(y), categorical=["p"], **({"continuous": ["b"]} | kwargs))


def test_abstract_classes_cannot_be_instantiated():
    x = frame(p=[0, 1], b=[1.0, 2.0])
    for cls in (dt.BaseDecisionTree, dt.QuelvoBaseDecisionTree):
        with pytest.raises(TypeError, match="abstract"):
            cls(x, np.array([0, 1]))

    class Partial(dt.QuelvoBaseDecisionTree):
        def calculate_score(self):
            return 0.0

    with pytest.raises(TypeError, match="abstract"):
        Partial(x, np.array([0, 1]))


def test_docstrings():
    assert dt.BaseDecisionTree.__doc__ == "\n    Abstract decision tree    \n    "
    assert dt.QuelvoBaseDecisionTree.__doc__ == "\n    Abstract decision tree for quelvo segmentation    \n    "
    assert dt.BaseDecisionTree.tree_traversal.__doc__ == " Traverse a tree and print out all the leaves\n        "
    assert dt.QuelvoBaseDecisionTree.find_best_split.__doc__.startswith(
        "The best split maximizes entropy. All possible values across columns are tried.\n        This returns")
    assert dt.SkewIssueDecisionTree.__doc__ == "Skew issue decision tree class."
    assert dt.ProxyIssueDecisionTree.__doc__ == "Proxy issue decision tree class."
    assert dt.CorrelationIssueDecisionTree.__doc__ == "\n    Correlation Difference Decision Tree\n    "
    assert dt.BaseDecisionTree.calculate_score.__doc__ == "\n        Returns a score for this node.\n        "
    assert dt.BaseDecisionTree.isleaf.__doc__ == (" If the data set passed on has only less than the minimum number of"
                                                  " samples, the node is a leaf. \n        ")


# --------------------------------------------------------------------------------------
# Scorers


def test_skew_scores():
    x = frame(p=[0, 0, 0, 0, 1, 1], b=[1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
    y = np.array([1, 1, 1, 0, 1, 0])
    tree = dt.SkewIssueDecisionTree(x, y, build=False, categorical=["p"], continuous=["b"], privileged=1,
                                    unprivileged=0, positive_class=1, negative_class=0)
    assert tree.score == pytest.approx(abs(0.75 - 0.5))
    assert tree.score_segment(0, [True] * 4 + [False] * 2) == 0.75
    assert tree.score_segment(1, [True] * 4 + [False] * 2) == 0.75
    assert tree.score_segment(0, [False] * 6) == 0.0
    assert tree._score_masked_segment(np.array([False] * 4 + [True, False])) == 1.0
    assert tree.score_split_continuous(4.5, 1) == 0.75


def test_correlation_diff_and_segment_scores():
    rng = np.random.default_rng(2)
    x = frame(f=rng.normal(size=50), p=rng.integers(0, 2, 50))
    y = rng.normal(size=50)
    tree = dt.CorrelationIssueDecisionTree(x, y, build=False, categorical=["p"], continuous=["f"], protected="p",
                                           privileged=1, unprivileged=0, positive_class=1.5, negative_class=2.5)
    priv, unpriv = x.p.to_numpy() == 1, x.p.to_numpy() == 0
    expected = abs(ref_safecorr(x.f[priv], y[priv]) - ref_safecorr(x.f[unpriv], y[unpriv]))
    assert tree.corr_diff_abs(priv, unpriv, 0) == pytest.approx(expected, abs=1e-12)
    assert tree.score == pytest.approx(expected, abs=1e-12)
    assert tree.score_segment(0, np.ones(50, bool)) == pytest.approx(expected, abs=1e-12)
    assert tree.score_segment(1, np.ones(50, bool)) == 0.0


def test_issue_segments_by_feature():
    x = frame(p=[0, 1] * 20, a=np.arange(40.0))
    y = ((x.a > 19) & (x.p == 1)).astype(int).to_numpy()
    tree = dt.SkewIssueDecisionTree(x, y, categorical=["p"], continuous=["a"], privileged=1, unprivileged=0,
                                    threshold=0.9, min_samples=4)
    issues = tree.get_issue_segments_by_feature()
    assert dict(issues) == {"p": ["'a' > 19.5"], "a": ["'a' > 19.5"]}
    assert issues["missing"] == []
    # a score equal to the threshold is not an issue
    tree2 = dt.SkewIssueDecisionTree(x, y, categorical=["p"], continuous=["a"], privileged=1, unprivileged=0,
                                     threshold=1.0, min_samples=4)
    assert dict(tree2.get_issue_segments_by_feature()) == {}


@pytest.mark.parametrize("values,min_samples,expected", [
    ([1.0, 2.0, 10.0], 2, [2.0]),
    ([1.0, 1.0, 2.0, 2.0], 2, [1.5]),
    (list(range(10)), 2, list(np.unique(np.quantile(np.arange(10), [0.2, 0.4, 0.6000000000000001, 0.8])))),
    (list(np.random.default_rng(4).normal(size=1000)), 2, None),
    (list(np.random.default_rng(5).integers(0, 7, 537)) + [np.nan] * 40, 3, None),
])
def test_candidate_cuts_equal_numpy_quantiles(values, min_samples, expected):
    seen = []

    class Spy(dt.SkewIssueDecisionTree):
        def score_split_continuous(self, split_value, split_col_idx):
            seen.append(split_value)
            return 0.0

    n = len(values)
    x = frame(p=[0, 1] * (n // 2) + [0] * (n % 2), v=values)
    Spy(x, np.arange(n) % 2, build=False, categorical=["p"], continuous=["v"], privileged=1,
        unprivileged=0, min_samples=min_samples).find_best_split()
    if expected is None:
        vals = np.asarray(values)
        vals = vals[~np.isnan(vals)]
        step = max(min_samples / n, 0.01)
        expected = np.unique(np.quantile(vals, [step * i for i in range(1, int(np.floor(1 / step)))]))
    assert len(seen) == len(expected) <= 99
    assert [float(v).hex() for v in seen] == [float(v).hex() for v in expected]


@pytest.mark.parametrize("kind,helper", [("skew", "_score_masked_segment"), ("correlation", "corr_diff_abs")])
def test_overridden_helper_reaches_the_split_search(kind, helper):
    x, y, cat, cont, prot = make_data("plain", n=200, seed=8)
    cfg = dict(configs(kind, x, cat, cont, prot)[0], threshold=10.0)
    cfg.pop("min_samples")
    calls = []

    def flat(self, *args):
        calls.append(args)
        return 0.0

    sub = type("Flat", (TREES[kind],), {helper: flat})
    tree = sub(x, y, min_samples=12, **cfg)
    assert calls and tree.children == []  # every split scores 0.0
    assert tree.split_column is not None
    assert TREES[kind](x, y, min_samples=12, **cfg).children  # the built-in helper splits


def test_tree_pickles_with_its_rows():
    import pickle

    x, y, cat, cont, prot = make_data("nan", n=120, seed=9)
    cfg = configs("skew", x, cat, cont, prot)[0]
    cfg.pop("min_samples")
    tree = dt.SkewIssueDecisionTree(x, y, min_samples=10, **cfg)
    copy = pickle.loads(pickle.dumps(tree))
    assert_same_segments(copy.get_segments(), tree.get_segments())
    assert copy.children[0].number_of_samples == tree.children[0].number_of_samples


class Scripted(dt.BaseDecisionTree):
    """Root returns the scripted node score and split; every other node is flat."""

    SCORE, SPLIT = 0.0, (1.0, 0, [1.5])

    def __init__(self, *args, **kwargs):
        self.config = {}
        super().__init__(*args, **kwargs)

    def calculate_score(self):
        return self.SCORE if self.depth == 0 else 0.0

    def find_best_split(self):
        return self.SPLIT if self.depth == 0 else (0.0, None, [])


@pytest.mark.parametrize("score,split,children", [
    (math.inf, (1.0, 0, [1.5]), []),                      # an infinite node score stops growth
    (0.0, (0.0, 0, [1.5]), []),                           # a split score of 0.0 makes no children
    (0.0, (-0.0, 0, [1.5]), []),
    (0.0, (math.nan, 0, [1.5]), ["'a' <= 1.5", "'a' > 1.5"]),
    (0.0, (-math.inf, None, []), []),
    (0.0, (1.0, 0, [1.0, 3.0]), ["'a' = 1.0", "'a' = 3.0"]),
    (0.0, (1.0, 0, [1.0, 1.0]), ["'a' = 1.0", "'a' = 1.0"]),
])
def test_growth_rules(score, split, children):
    sub = type("S", (Scripted,), {"SCORE": score, "SPLIT": split})
    tree = sub(pd.DataFrame({"a": [1.0, 2.0, 3.0, np.nan]}), np.zeros(4))
    assert [c.segment_name for c in tree.children] == children
    assert tree.split_items == split[2]
    if children and children[0] == children[1]:
        # the same name twice: the later node's mask at the earlier node's position
        segments = tree.get_segments()
        assert list(segments) == ["'a' = 1.0"]
        np.testing.assert_array_equal(segments["'a' = 1.0"], tree.children[1].mask)
    if children:  # the row without a value goes to no child
        assert sum(c.number_of_samples for c in tree.children) <= 3


@pytest.mark.parametrize("min_samples", [0, -3, -2 ** 40])
def test_min_samples_zero_or_below_expands_every_child(min_samples):
    searched = []

    class Searching(Scripted):
        def find_best_split(self):
            searched.append(self.segment_name)
            return super().find_best_split()

    tree = Searching(pd.DataFrame({"a": [1.0, 2.0, 3.0]}), np.zeros(3), min_samples=min_samples)
    assert [c.number_of_samples for c in tree.children] == [1, 2]
    assert searched == ["", "'a' <= 1.5", "'a' > 1.5"]  # the one-row child too
    assert tree.stop_split() is False and not tree.children[0].isleaf()


def test_no_eligible_column_or_nan_scores_give_no_split():
    x = frame(p=[0, 1, 0, 1], a=[1.0, 2.0, 3.0, 4.0], b=[0, 0, 1, 1])
    y = np.array([0, 1, 1, 0])
    # both lists name only the protected column, which is never split on
    tree = dt.SkewIssueDecisionTree(x, y, build=False, categorical=["p"], continuous=["p"])
    assert tree.find_best_split() == (-math.inf, None, [])

    class NaNs(dt.SkewIssueDecisionTree):
        def score_split_categorical(self, split_col_idx):
            return math.nan

        def score_split_continuous(self, split_value, split_col_idx):
            return math.nan

    tree = NaNs(x, y, build=False, categorical=["p", "b"], continuous=["a"])
    assert tree.find_best_split() == (-math.inf, None, [])


def test_scorer_errors_reach_the_caller():
    x = frame(p=[0, 1, 0, 1], a=[1.0, 2.0, 3.0, 4.0])
    y = np.array([0, 1, 1, 0])
    with pytest.raises(KeyError):
        dt.CorrelationIssueDecisionTree(x, y, categorical=["p"], continuous=["a"], protected="zz", privileged=1,
                                        unprivileged=0)
    # the split column is the only column: a maximum over no column
    with pytest.raises(ValueError, match="max\\(\\) arg is an empty sequence"):
        dt.ProxyIssueDecisionTree(frame(a=[0, 1, 0, 1]), y, categorical=["a"], protected="zz",
                                  privileged=1, unprivileged=0, threshold=2.0)


def test_score_feature_equal_to_protected_scores_zero():
    x, y, cat, cont, prot = make_data("plain", n=200, seed=12)
    tree = dt.CorrelationIssueDecisionTree(x, y, categorical=cat, continuous=cont, protected=prot,
                                           score_feature=prot, privileged=1, unprivileged=0, min_samples=10)
    assert tree.score == 0.0 and tree.children == []


def walk_nodes(tree):
    stack = [tree]
    while stack:
        node = stack.pop()
        yield node
        stack.extend(reversed(node.children))


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("kind", list(TREES))
def test_tree_grown_natively_equals_tree_grown_through_its_operations(kind, case):
    # without DEBUG logging a built-in tree grows in the core engine; a subclass that overrides
    # an operation grows through the operations: both give the same nodes, in the same order
    class Overridden(TREES[kind]):
        def stop_split(self):
            return super().stop_split()

    x, y, cat, cont, prot = make_data(case, seed=5)
    for cfg in configs(kind, x, cat, cont, prot):
        native = TREES[kind](x, y, **cfg)
        slow = Overridden(x, y, **cfg)
        pairs = list(zip(walk_nodes(native), walk_nodes(slow)))
        assert len(pairs) == len(list(walk_nodes(slow))) == len(list(walk_nodes(native)))
        for a, b in pairs:
            assert a.segment_name == b.segment_name
            assert a.score == pytest.approx(b.score, abs=1e-12)
            assert a.split_column == b.split_column
            assert [str(v) for v in a.split_items] == [str(v) for v in b.split_items]
            assert a.number_of_samples == b.number_of_samples and a.depth == b.depth
            assert np.array_equal(a.mask, b.mask)
            assert type(a) is TREES[kind] and a.config == b.config
        assert_same_segments(native.get_segments(), slow.get_segments())
        full = dict(cfg, score_feature=cfg.get("score_feature"), threshold=cfg["threshold"])
        min_samples, max_depth = full.pop("min_samples"), full.pop("max_depth", -1)
        assert_same_segments(native.get_segments(),
                             Ref(kind, x, y, full, min_samples=min_samples, max_depth=max_depth).segments())


@pytest.mark.parametrize("kind", list(TREES))
def test_node_objects_are_made_when_first_reached_and_kept(kind):
    x, y, cat, cont, prot = make_data("plain", seed=5)
    cfg = configs(kind, x, cat, cont, prot)[0]
    tree = TREES[kind](x, y, **cfg)
    assert "children" not in vars(tree)  # nothing below the root is made by the growth
    first = tree.children
    assert tree.children is first and all(a is b for a, b in zip(first, tree.children))
    if first:
        child = first[0]
        assert child.config == tree.config and child.config is not tree.config
        assert child.depth == tree.depth + 1 and child.x is tree.x and child.y is tree.y
    # segments are read off the tree without making the nodes below the root's children
    segments = tree.get_segments()
    assert all(mask.dtype == bool and len(mask) == len(x) for mask in segments.values())


@pytest.mark.parametrize("kind", list(TREES))
@pytest.mark.parametrize("x,y,message", [
    (pd.DataFrame({"p": [], "a": []}), np.array([]), "'x' must not be empty"),
    (pd.DataFrame({"p": [0, 1, 0, 1], "a": [1.0, 2, 3, 4]}), np.array([1, 0, 1, 0, 1, 0]),
     "'y' must have one value per row of 'x' (4 rows, 6 values)"),
    (pd.DataFrame({"p": [0, 1, 0, 1], "a": [1.0, 2, 3, 4]}), np.array([1, 0, 1]),
     "'y' must have one value per row of 'x' (4 rows, 3 values)"),
])
def test_empty_table_or_target_of_another_length_is_refused(kind, x, y, message):
    with pytest.raises(ValueError) as err:
        TREES[kind](x, y, protected="p", privileged=1, unprivileged=0, positive_class=1, negative_class=0)
    assert str(err.value) == message


BAD_X = pd.DataFrame({"p": [0, 1, 0, 1], "a": [1.0, 2, 3, 4]})


@pytest.mark.parametrize("kind", list(TREES))
@pytest.mark.parametrize("x,y,kwargs,error,message", [
    (BAD_X.to_numpy(), np.array([1, 0, 1, 0]), {}, TypeError, "'x' must be a pandas DataFrame, not ndarray"),
    (BAD_X.set_axis(["p", "p"], axis=1), np.array([1, 0, 1, 0]), {}, ValueError,
     "'x' has duplicate column names: 'p'"),
    (BAD_X, 5, {}, TypeError, "'y' must be a one-dimensional array with one value per row of 'x', not int"),
    (BAD_X, np.array([1, 0, 1, 0]), dict(mask=np.ones(3, bool)), ValueError,
     "'mask' must have one value per row of 'x' (4 rows, 3 values)"),
    (BAD_X, np.array([1, 0, 1, 0]), dict(mask=np.ones((4, 1), bool)), ValueError,
     "'mask' must be a boolean array with one value per row of 'x' (or empty, for every row), not an array of "
     "shape (4, 1)"),
    (BAD_X, np.array([1, 0, 1, 0]), dict(mask=np.array([1, 0, 1, 1])), TypeError,
     "'mask' must be a boolean array with one value per row of 'x' (or empty, for every row), not an array of "
     "int64"),
    (BAD_X, np.array([1, 0, 1, 0]), dict(mask=None), TypeError,
     "'mask' must be a boolean array with one value per row of 'x' (or empty, for every row), not NoneType"),
    (BAD_X, np.array([1, 0, 1, 0]), dict(min_samples=2.5), ValueError, "'min_samples' must be a whole number, not 2.5"),
    (BAD_X, np.array([1, 0, 1, 0]), dict(min_samples="2"), TypeError, "'min_samples' must be a whole number, not str"),
    (BAD_X, np.array([1, 0, 1, 0]), dict(max_depth=2 ** 70), ValueError,
     "'max_depth' must be a whole number of 64 bits, not 1180591620717411303424"),
    (BAD_X, np.array([1, 0, 1, 0]), dict(threshold=math.nan), ValueError, "'threshold' must be a number, not nan"),
    (BAD_X, np.array([1, 0, 1, 0]), dict(threshold=None), TypeError, "'threshold' must be a number, not NoneType"),
    (BAD_X, np.array([1, 0, 1, 0]), dict(categorical="p"), TypeError,
     "'categorical' must be a list of column names of 'x', not str"),
    (BAD_X, np.array([1, 0, 1, 0]), dict(encoders=["a"]), TypeError,
     "'encoders' must be a mapping of column names to fitted label encoders, not list"),
])
def test_bad_arguments_are_refused_before_any_growth(kind, x, y, kwargs, error, message):
    cfg = dict(protected="p", privileged=1, unprivileged=0, positive_class=1, negative_class=0)
    with pytest.raises(error) as err:
        TREES[kind](x, y, **(cfg | kwargs))
    assert str(err.value) == message


# Values every tree takes, with the results that the growth and segment rules give them.

def small_tree_args(kind, **settings):
    x, y, cat, cont, prot = make_data("plain", n=120, seed=7)
    return x, y, dict(configs(kind, x, cat, cont, prot)[0], **settings)


def reference_segments(kind, x, y, cfg):
    full = dict(cfg, score_feature=cfg.get("score_feature"))
    min_samples, max_depth = full.pop("min_samples", 2), full.pop("max_depth", -1)
    return Ref(kind, x, y, full, min_samples=min_samples, max_depth=max_depth).segments()


@pytest.mark.parametrize("kind", list(TREES))
@pytest.mark.parametrize("min_samples", [0, -3])
def test_min_samples_at_or_below_zero_makes_no_node_a_leaf_by_size(kind, min_samples):
    class Operations(TREES[kind]):  # grows through the operations the native engine stands in for
        def stop_split(self):
            return super().stop_split()

    x, y, cfg = small_tree_args(kind, min_samples=min_samples)
    tree = TREES[kind](x, y, **cfg)
    assert_same_segments(tree.get_segments(), Operations(x, y, **cfg).get_segments())
    assert_same_segments(tree.get_segments(), TREES[kind](x, y, **(cfg | dict(min_samples=0))).get_segments())
    if kind == "skew":  # no correlation whose rounding could tie two cuts differently
        assert_same_segments(tree.get_segments(), reference_segments(kind, x, y, cfg))


@pytest.mark.parametrize("kind", list(TREES))
@pytest.mark.parametrize("max_depth", [0, -9])
def test_max_depth_at_or_below_zero_sets_no_depth_limit(kind, max_depth):
    x, y, cfg = small_tree_args(kind, max_depth=max_depth)
    tree = TREES[kind](x, y, **cfg)
    assert max(node.depth for node in walk_nodes(tree)) > 1
    assert_same_segments(tree.get_segments(), reference_segments(kind, x, y, cfg))


@pytest.mark.parametrize("kind", list(TREES))
@pytest.mark.parametrize("threshold,segments", [
    (math.inf, []),        # no score lies above it
    (-math.inf, ["all"]),  # every score lies above it: the root is the one segment
    (-1, ["all"]),
])
def test_thresholds_beyond_every_score(kind, threshold, segments):
    x, y, cfg = small_tree_args(kind, threshold=threshold)
    found = TREES[kind](x, y, **cfg).get_segments()
    assert list(found) == segments
    assert all(mask.all() for mask in found.values())


@pytest.mark.parametrize("kind", list(TREES))
@pytest.mark.parametrize("absent", [["zz"], [0], [7, "zz"]])
def test_column_lists_naming_labels_x_lacks_are_used_unchanged(kind, absent):
    x, y, cfg = small_tree_args(kind)
    plain = TREES[kind](x, y, **cfg).get_segments()
    for key in ("categorical", "continuous"):
        given = dict(cfg, **{key: cfg[key] + absent})
        tree = TREES[kind](x, y, **given)
        assert tree.config[key] is given[key] and getattr(tree, key) is given[key]
        assert_same_segments(tree.get_segments(), plain)
    # a list of absent labels alone leaves every column of x to the other list
    for key, other in (("categorical", "continuous"), ("continuous", "categorical")):
        given = {k: v for k, v in cfg.items() if k not in ("categorical", "continuous")} | {key: absent}
        tree = TREES[kind](x, y, **given)
        assert getattr(tree, key) is absent and sorted(getattr(tree, other)) == sorted(x.columns)


def test_one_configuration_serves_trees_over_different_tables():
    cfg = dict(categorical=["sex", "edu", "region"], continuous=["age", "hours", "income"], protected="sex",
               privileged=1, unprivileged=0, positive_class=1, negative_class=0, threshold=0.25, min_samples=12)
    kept = {k: list(v) if isinstance(v, list) else v for k, v in cfg.items()}
    x, y, _, _, _ = make_data("plain", n=120, seed=7)
    rng = np.random.default_rng(2)
    other = x.drop(columns=["edu", "hours"]).assign(region=rng.integers(0, 3, len(x)),
                                                    income=rng.normal(size=len(x)))
    for table in (x, other):
        tree = dt.SkewIssueDecisionTree(table, y, **cfg)
        assert_same_segments(tree.get_segments(), reference_segments("skew", table, y, cfg))
    assert cfg == kept


TEXT_X = frame(p=[0, 1] * 6, a=np.arange(12.0), b=[0, 0, 1, 2] * 3, t=["u", "v", "v"] * 4)
TEXT_Y = np.array(["no", "yes", "yes", "no"] * 3)
NUMBER_Y = np.array([0, 1, 1, 0] * 3)
TEXT_CFG = dict(categorical=["p", "b", "t"], continuous=["a"], protected="p", privileged=1, unprivileged=0,
                positive_class=1, negative_class=0, threshold=0.2)


@pytest.mark.parametrize("kind,x,y,settings,message", [
    ("proxy", TEXT_X[["p", "a", "b"]], TEXT_Y, {},
     "'y' must hold numbers: the tree correlates it with column 'p' of 'x', and it holds str values"),
    ("correlation", TEXT_X[["p", "a", "b"]], TEXT_Y, dict(score_feature="b"),
     "'y' must hold numbers: the tree correlates it with column 'b' of 'x', and it holds str values"),
    ("proxy", TEXT_X, NUMBER_Y, {},
     "column 't' of 'x' must hold numbers: the tree correlates it with 'y', and it holds str values"),
    ("correlation", TEXT_X, NUMBER_Y, dict(score_feature="t"),
     "column 't' of 'x' must hold numbers: the tree correlates it with 'y', and it holds str values"),
    ("proxy", TEXT_X.assign(t=[1, "v", 2.5] * 4), NUMBER_Y, dict(score_feature="t"),
     "column 't' of 'x' must hold numbers: the tree correlates it with 'y', and it holds str values"),
])
def test_correlating_values_that_are_no_numbers_names_them(kind, x, y, settings, message):
    with pytest.raises(TypeError) as err:
        TREES[kind](x, y, **(TEXT_CFG | settings))
    assert str(err.value) == message


def test_texts_where_no_correlation_reads_them_are_accepted():
    # split on only, never correlated
    assert dt.ProxyIssueDecisionTree(TEXT_X, NUMBER_Y, **(TEXT_CFG | dict(score_feature="a"))).children
    # the skew compares the target with the positive outcome: texts give what their codes give
    coded = dt.SkewIssueDecisionTree(TEXT_X, NUMBER_Y, **TEXT_CFG).get_segments()
    texts = dt.SkewIssueDecisionTree(TEXT_X, TEXT_Y, **(TEXT_CFG | dict(positive_class="yes",
                                                                        negative_class="no"))).get_segments()
    assert coded and list(texts) == list(coded)
    # fewer than two distinct values correlate as 0.0 whatever they are: a text target constant
    # within each group, or constant throughout, gives no segment
    by_group = np.where(TEXT_X.p == 1, "yes", "no")
    tree = dt.CorrelationIssueDecisionTree(TEXT_X[["p", "a", "b"]], by_group, **(TEXT_CFG | dict(categorical=["p", "b"])))
    assert tree.score == 0.0 and tree.get_segments() == {}
    tree = dt.ProxyIssueDecisionTree(TEXT_X[["p", "a", "b"]], np.array(["yes"] * 12), **TEXT_CFG)
    assert tree.score == 0.0 and tree.get_segments() == {}


def test_split_hook_leaving_every_row_to_one_child_makes_no_children():
    # a list of values of which one holds every row would regrow the same node without end
    class Levels(Chain):
        def find_best_split(self):
            return 1.0, 0, [1.0, 7.0]

    tree = Levels(pd.DataFrame({"a": [1.0, 1.0, 1.0]}), np.zeros(3), min_samples=1)
    assert tree.children == [] and tree.split_items == [1.0, 7.0]


@pytest.mark.parametrize("kind", list(TREES))
def test_columns_of_any_byte_order_give_the_same_tree(kind):
    x, y, cat, cont, prot = make_data("plain", seed=5)
    cfg = configs(kind, x, cat, cont, prot)[0]
    other = x.copy()
    for c in cont:
        other[c] = other[c].to_numpy().astype(">f8")
    a, b = TREES[kind](x, y, **cfg), TREES[kind](other, np.asarray(y).astype(">i8"), **cfg)
    assert [n.segment_name for n in walk_nodes(a)] == [n.segment_name for n in walk_nodes(b)]
    assert [n.score for n in walk_nodes(a)] == pytest.approx([n.score for n in walk_nodes(b)], abs=1e-12)
