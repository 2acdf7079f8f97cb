"""The exploratory tree's demographic summary, checked against the documented algorithm run on the
masks that get_segments() hands out: segments kept as compact row sets, nested pairs found from
the tree, the Kolmogorov-Smirnov test of nested pairs computed natively, masks made for the
returned rows only."""
import logging

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from quelvo_core.eda_decisiontree import QuelvoEDADecisionTree
from quelvo_core.pipelines.eda_pipeline import hellinger_distance


def reference_summary(tree, merge=True, lines=None):
    """get_demographic_summary as documented, on get_segments()'s masks; DEBUG lines go to `lines`."""
    segs = tree.get_segments()
    items = sorted(segs.items(), key=lambda kv: kv[1][1], reverse=True)
    masks = [v[0] for _, v in items]
    table = pd.DataFrame({"segment": [k for k, _ in items], "sample_size": [np.sum(m) for m in masks],
                          "distance": [v[1] for _, v in items], "pvalue": [v[2] for _, v in items]})
    table["segment_mask"] = pd.Series(masks, dtype=object)
    if not merge:
        return table
    visit = sorted(range(len(table)), key=lambda i: table.sample_size[i], reverse=True)
    drop = set()
    for o in visit:
        if lines is not None:
            lines.append("Checking for subsets of |" + str(table.segment[o]) + "|")
        for i in visit:
            if i != o and np.sum((masks[o] & masks[i]) == masks[i]) == len(masks[o]):
                d, p = tree.distance_metric(tree.y[masks[o]], tree.y[masks[i]])
                if lines is not None:
                    lines.append(f"|{table.segment[i]}| is {d} away from |{table.segment[o]}| with significance {p}.")
                if p > tree.threshold:
                    drop.add(i)
    return table.drop(index=sorted(drop)).reset_index(drop=True)


def assert_same(got, want):
    assert list(got.columns) == list(want.columns)
    assert list(got.index) == list(range(len(want)))
    plain = ["segment", "sample_size", "distance", "pvalue"]
    assert got[plain].to_dict("list") == want[plain].to_dict("list")
    if len(want):
        assert list(got.dtypes.astype(str))[1:4] == list(want.dtypes.astype(str))[1:4]
    for a, b in zip(got.segment_mask, want.segment_mask):
        assert a.dtype == bool and np.array_equal(a, b)


def table(n, seed, columns=4):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({f"c{k}": rng.integers(0, 3 + k, n) for k in range(columns // 2)})
    for k in range(columns - columns // 2):
        x[f"v{k}"] = np.round(rng.normal(size=n), 1)
    x.loc[rng.random(n) < 0.05, "v0"] = np.nan
    y = ((x["v0"].fillna(0) > 0.3).astype(int) + (x["c0"] == 1) + (rng.random(n) < 0.3)).to_numpy()
    cat = [c for c in x.columns if c.startswith("c")]
    return x, y, cat, [c for c in x.columns if c not in cat]


@pytest.mark.parametrize("n, seed, threshold", [(600, 1, 0.05), (1500, 2, 0.05), (900, 3, 0.5)])
def test_native_tree_summary_equals_the_documented_one(n, seed, threshold):
    x, y, cat, cont = table(n, seed)
    tree = QuelvoEDADecisionTree(x, y, categorical=cat, continuous=cont, min_samples=1, threshold=threshold)
    for merge in (False, True):
        want = reference_summary(tree, merge)
        assert len(want) > (3 if merge else 20)
        assert_same(tree.get_demographic_summary(merge), want)


def test_debug_lines_come_in_the_documented_order(caplog):
    x, y, cat, cont = table(500, 4)
    tree = QuelvoEDADecisionTree(x, y, categorical=cat, continuous=cont, min_samples=5)
    lines = []
    want = reference_summary(tree, True, lines)
    with caplog.at_level(logging.DEBUG, logger=""):
        got = tree.get_demographic_summary()
    logged = [r.getMessage() for r in caplog.records
              if r.getMessage().startswith(("Checking for subsets", "|"))]
    assert_same(got, want)
    assert len(lines) > 50 and logged == lines


def test_made_nodes_and_native_nodes_mix():
    x, y, cat, cont = table(800, 5)
    tree = QuelvoEDADecisionTree(x, y, categorical=cat, continuous=cont, min_samples=1)
    tree.children[1].children  # node objects for part of the tree
    assert_same(tree.get_demographic_summary(), reference_summary(tree))


def test_a_python_metric_draws_as_the_documented_loop_does():
    x, y, cat, cont = table(300, 6, columns=2)
    tree = QuelvoEDADecisionTree(x, y, categorical=cat, continuous=cont, min_samples=25,
                                 distance_metric=hellinger_distance)
    np.random.seed(11)
    got, got_state = tree.get_demographic_summary(), np.random.get_state()
    np.random.seed(11)
    want, want_state = reference_summary(tree), np.random.get_state()
    assert len(want) > 1
    assert_same(got, want)
    assert got_state[2] == want_state[2] and np.array_equal(got_state[1], want_state[1])


class OwnSegments(QuelvoEDADecisionTree):
    """Collects its segments itself, with masks of its own making."""

    def get_segments(self, simplify=True):
        segs = super().get_segments(simplify)
        return {k: (np.array(m, dtype=bool), s, p) for k, (m, s, p) in segs.items()}


class ListMasks(QuelvoEDADecisionTree):
    def get_segments(self, simplify=True):
        return {k: (list(m), s, p) for k, (m, s, p) in super().get_segments(simplify).items()}


@pytest.mark.parametrize("cls", [OwnSegments, ListMasks])
def test_segments_collected_elsewhere(cls):
    x, y, cat, cont = table(400, 7)
    tree = cls(x, y, categorical=cat, continuous=cont, min_samples=1)
    got = tree.get_demographic_summary()
    want = reference_summary(tree) if cls is OwnSegments else None
    if want is None:  # list masks are compared element-wise, as the documentation's test does
        masks = {k: np.array(m) for k, (m, _, _) in tree.get_segments().items()}
        kept = set(got.segment)
        for inner in masks:
            outers = [o for o in masks if o != inner and np.all(masks[o] | ~masks[inner])]
            dropped = any(stats.ks_2samp(y[masks[o]], y[masks[inner]]).pvalue > tree.threshold for o in outers)
            assert (inner not in kept) == dropped
    else:
        assert_same(got, want)


def test_a_key_found_twice_keeps_its_first_place_and_last_segment():
    class Renaming(QuelvoEDADecisionTree):
        def simplify_segment_name(self, asegment_name):
            return asegment_name.split(" and ")[0]  # many nodes share a name

    x, y, cat, cont = table(500, 8)
    tree = Renaming(x, y, categorical=cat, continuous=cont, min_samples=1)
    for merge in (False, True):
        assert_same(tree.get_demographic_summary(merge), reference_summary(tree, merge))
