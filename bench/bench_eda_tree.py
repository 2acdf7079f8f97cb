"""Exploratory tree benchmark: QuelvoEDADecisionTree with default settings against a fully
grown scikit-learn DecisionTreeClassifier on the bundled Adult data and on it replicated
ten times.

Run from the repository root:  PYTHONPATH=build/dev python3 bench/bench_eda_tree.py [--summary] [--quick]
(--summary also times the demographic summary on the small table).
"""
import argparse
import gc
import subprocess
import sys
import time

import numpy as np
from sklearn.tree import DecisionTreeClassifier

from adult_rows import adult_numbers
from common import PeakRSS, parse_args
from quelvo_core.eda_decisiontree import QuelvoEDADecisionTree


def count_nodes(root):
    n, stack = 0, [root]
    while stack:
        node = stack.pop()
        n += 1
        stack.extend(node.children)
    return n


def bench(replicate, repeats, with_summary=False):
    x, y, cat, cont = adult_numbers(replicate)  # label-encoded like the data preparation does
    input_mb = (x.memory_usage(index=False).sum() + y.nbytes) / 2**20
    xs = x.to_numpy(dtype=np.float64)

    def sk():
        DecisionTreeClassifier(random_state=0).fit(xs, y)

    sk_times = []
    for _ in range(repeats):
        t = time.perf_counter()
        sk()
        sk_times.append(time.perf_counter() - t)

    times, peak, nodes = [], 0.0, 0
    for _ in range(repeats):
        gc.collect()
        with PeakRSS() as m:
            t = time.perf_counter()
            tree = QuelvoEDADecisionTree(x, y, categorical=cat, continuous=cont)
            times.append(time.perf_counter() - t)
        peak = max(peak, m.peak - m.base)
        nodes = count_nodes(tree)
        del tree
    print(f"rows={len(x):>7}  input={input_mb:7.1f} MB  nodes={nodes}")
    print(f"  sklearn fully grown fit: {min(sk_times):8.3f} s")
    print(f"  exploratory tree       : {min(times):8.3f} s   ratio {min(times) / min(sk_times):6.1f}x (target <= 10x)")
    print(f"  peak extra memory      : {peak:8.1f} MB   = {peak / input_mb:5.1f}x input (target <= 4x)")
    if with_summary:
        # The summary holds one full-length mask per valid segment, and consolidation runs
        # SciPy's exact Kolmogorov-Smirnov p-value for every nested pair of segments below
        # 10000 rows: both grow fast with the table, so they are timed on the small table only.
        tree = QuelvoEDADecisionTree(x, y, categorical=cat, continuous=cont)
        t = time.perf_counter()
        built = tree.get_demographic_summary(merge_subsegments=False)
        print(f"  summary as built       : {time.perf_counter() - t:8.3f} s   ({len(built)} segments)")
        t = time.perf_counter()
        summary = tree.get_demographic_summary()
        print(f"  consolidated summary   : {time.perf_counter() - t:8.3f} s   ({len(summary)} segments)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--summary", action="store_true", help="also time the demographic summary on the small table")
    parser.add_argument("--copies", type=int, nargs="+", default=[1, 10], help="the sizes, in copies of Adult")
    parser.add_argument("--repeats", type=int, help="repeats of each case (default 2 on one copy, else 1)")
    parser.add_argument("--case", type=int, help=argparse.SUPPRESS)
    args = parse_args(parser, copies=[1], repeats=1)
    if args.case:
        repeats = args.repeats or (2 if args.case == 1 else 1)
        bench(args.case, repeats, with_summary=args.summary)
        return
    # every case runs in a fresh process so its peak memory is its own
    for copies in args.copies:
        extra = ["--summary"] if args.summary and copies == 1 else []
        if args.repeats:
            extra += ["--repeats", str(args.repeats)]
        subprocess.run([sys.executable, "-u", __file__, "--case", str(copies)] + extra, check=True)


if __name__ == "__main__":
    main()
