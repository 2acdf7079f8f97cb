"""Benchmark of the bias-issue trees on the bundled Adult data.

Times each issue tree (proxy, correlation, skew) with the settings the tree-segment labelling
step uses (group_threshold 1000 as min_samples; the correlation tree at max_tree_depth 5, the
others unlimited) beside scikit-learn's DecisionTreeClassifier fitted on the same data at the
depth the issue tree reached, on 32,561 rows and on the data replicated ten times.
Peak memory is the growth of the resident set (VmHWM after resetting it) while a tree is built,
relative to the bytes of the input arrays; each measurement runs in a fresh process.

    PYTHONPATH=build/dev python3 bench/bench_trees.py [--repeat 3] [--scales 1 10] [--quick]
"""
import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

from common import parse_args, reset_peak_rss, status_kib

ROOT = Path(__file__).resolve().parents[1]


# The table is read and encoded here, in this order, rather than by a shared helper: the peak
# memory measured after it depends on what was allocated and freed before.
def load(scale):
    import numpy as np
    import pandas as pd

    df = pd.read_csv(ROOT / "sample_data" / "adult.csv", skipinitialspace=True)
    label = "income-per-year"
    y = (df.pop(label).astype(str).str.strip().str.rstrip(".") == ">50K").astype(np.int64).to_numpy()
    cat = [c for c in df.columns if not pd.api.types.is_numeric_dtype(df[c])]
    for c in cat:  # label-encoded, as the loader's encoder leaves them
        df[c] = pd.Categorical(df[c].astype(str)).codes.astype(np.int64)
    cont = [c for c in df.columns if c not in cat]
    if scale > 1:
        df = pd.concat([df] * scale, ignore_index=True)
        y = np.tile(y, scale)
    return df, y, cat, cont


def trees(df, y, cat, cont):
    from quelvo_core import decisiontree as dt

    sex = df["sex"].to_numpy()
    common = dict(categorical=cat, continuous=cont, protected="sex", privileged=1, unprivileged=0, min_samples=1000)
    x_no_sex = df.drop(columns=["sex"])
    return {
        "proxy": lambda: dt.ProxyIssueDecisionTree(
            x_no_sex, sex, threshold=0.5, score_feature="hours-per-week", min_samples=1000,
            categorical=[c for c in cat if c != "sex"], continuous=cont, privileged=1, unprivileged=0,
            positive_class=1, negative_class=0),
        "correlation": lambda: dt.CorrelationIssueDecisionTree(
            df, y, threshold=0.2, score_feature="age", max_depth=5, positive_class=1, negative_class=0, **common),
        "skew": lambda: dt.SkewIssueDecisionTree(df, y, threshold=0.2, positive_class=1, negative_class=0, **common),
        "proxy (no score feature)": lambda: dt.ProxyIssueDecisionTree(
            x_no_sex.drop(columns=["relationship"]), sex, threshold=0.5, min_samples=1000,
            categorical=[c for c in cat if c not in ("sex", "relationship")],
            continuous=cont, privileged=1, unprivileged=0, positive_class=1, negative_class=0),
    }  # relationship alone stands in for sex above the threshold, which would end the tree at its root


def depth_and_nodes(tree):
    depth, nodes, stack = 0, 0, [(tree, 0)]
    while stack:
        node, d = stack.pop()
        nodes += 1
        depth = max(depth, d)
        stack.extend((c, d + 1) for c in node.children)
    return depth, nodes


def measure(name, scale, repeat):
    import numpy as np
    from sklearn.tree import DecisionTreeClassifier

    df, y, cat, cont = load(scale)
    build = trees(df, y, cat, cont)[name]
    input_bytes = int(df.memory_usage(index=False).sum() + y.nbytes)
    # Peak memory of one build, from a reset high-water mark.
    try:
        reset_peak_rss()
        base = status_kib("VmRSS")
        tree = build()
        peak = (status_kib("VmHWM") - base) * 1024
    except OSError:
        tree, peak = build(), -1
    depth, nodes = depth_and_nodes(tree)
    segments = len(tree.get_segments())
    del tree
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        build()
        times.append(time.perf_counter() - t0)
    target = df["sex"].to_numpy() if name.startswith("proxy") else y
    features = df.drop(columns=["sex"]) if name.startswith("proxy") else df
    if name == "proxy (no score feature)":
        features = features.drop(columns=["relationship"])
    sk = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        DecisionTreeClassifier(max_depth=max(depth, 1), random_state=0).fit(features.to_numpy(np.float64), target)
        sk.append(time.perf_counter() - t0)
    return dict(tree=name, rows=len(df), depth=depth, nodes=nodes, segments=segments, seconds=min(times),
                sklearn_seconds=min(sk), ratio=min(times) / min(sk), peak_bytes=peak, input_bytes=input_bytes,
                memory_ratio=peak / input_bytes if peak >= 0 else float("nan"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--scales", type=int, nargs="+", default=[1, 10])
    ap.add_argument("--one", nargs=2, help=argparse.SUPPRESS)
    args = parse_args(ap, repeat=1, scales=[1])
    if args.one:
        print(json.dumps(measure(args.one[0], int(args.one[1]), args.repeat)))
        return
    names = ["proxy", "correlation", "skew", "proxy (no score feature)"]
    print(f"{'tree':<26}{'rows':>9}{'depth':>6}{'nodes':>6}{'segs':>5}{'tree s':>9}{'sklearn s':>10}"
          f"{'ratio':>7}{'peak MB':>9}{'mem x':>7}")
    failed = 0
    for scale in args.scales:
        for name in names:
            out = subprocess.run([sys.executable, __file__, "--one", name, str(scale), "--repeat", str(args.repeat)],
                                 capture_output=True, text=True, env=os.environ)
            if out.returncode != 0:
                print(name, scale, "failed:", out.stderr[-2000:])
                failed += 1
                continue
            r = json.loads(out.stdout.strip().splitlines()[-1])
            print(f"{r['tree']:<26}{r['rows']:>9}{r['depth']:>6}{r['nodes']:>6}{r['segments']:>5}"
                  f"{r['seconds']:>9.3f}{r['sklearn_seconds']:>10.3f}{r['ratio']:>7.2f}"
                  f"{r['peak_bytes'] / 2**20:>9.1f}{r['memory_ratio']:>7.2f}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
