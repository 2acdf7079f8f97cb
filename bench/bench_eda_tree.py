"""Exploratory tree benchmark: QuelvoEDADecisionTree with default settings against a fully
grown scikit-learn DecisionTreeClassifier on the bundled Adult data and on it replicated
ten times.

Run from the repository root:  PYTHONPATH=build/dev python3 bench/bench_eda_tree.py [--summary]
(--summary also times the demographic summary on the small table).
"""
import gc
import os
import sys
import threading
import time
import tracemalloc

import numpy as np
import pandas as pd
from sklearn.tree import DecisionTreeClassifier

from quelvo_core.eda_decisiontree import QuelvoEDADecisionTree

HERE = os.path.dirname(os.path.abspath(__file__))
ADULT = os.path.join(HERE, "..", "sample_data", "adult.csv")


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


class PeakRSS:
    """Samples the resident set size while a block runs."""

    def __enter__(self):
        self.base = rss_mb()
        self.peak = self.base
        self._stop = False
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()
        return self

    def _run(self):
        while not self._stop:
            self.peak = max(self.peak, rss_mb())
            time.sleep(0.005)

    def __exit__(self, *exc):
        self._stop = True
        self._t.join()
        self.peak = max(self.peak, rss_mb())


def load(replicate):
    df = pd.read_csv(ADULT, skipinitialspace=True)
    label = df.columns[-1]
    y = pd.factorize(df[label])[0].astype(np.int64)
    x = df.drop(columns=[label])
    cat = [c for c in x.columns if not pd.api.types.is_numeric_dtype(x[c])]
    cont = [c for c in x.columns if c not in cat]
    for c in cat:  # label-encode like the data preparation does
        x[c] = pd.factorize(x[c], sort=True)[0]
    if replicate > 1:
        x = pd.concat([x] * replicate, ignore_index=True)
        y = np.concatenate([y] * replicate)
    return x, y, cat, cont


def count_nodes(root):
    n, stack = 0, [root]
    while stack:
        node = stack.pop()
        n += 1
        stack.extend(node.children)
    return n


def bench(replicate, repeats, with_summary=False):
    x, y, cat, cont = load(replicate)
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


if __name__ == "__main__":
    # every case runs in a fresh process so its peak memory is its own
    if "--case" in sys.argv:
        replicate = int(sys.argv[sys.argv.index("--case") + 1])
        bench(replicate, 2 if replicate == 1 else 1, with_summary="--summary" in sys.argv)
    else:
        import subprocess

        extra = ["--summary"] if "--summary" in sys.argv else []
        for replicate in (1, 10):
            subprocess.run([sys.executable, "-u", __file__, "--case", str(replicate)] + (extra if replicate == 1 else []),
                           check=True)
