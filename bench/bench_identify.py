"""Times IdentifyBiasSources and IdentifyBiasSourcesAuto under a fitted DataPipeline on the
Adult sample and on Adult replicated to 325,610 rows (10 copies): the wall time of each run,
the time spent in model fits (the identify model's fits on the training rows) and the share
of everything else, with the tree segment step's own time for the Auto pipeline and the
KMeans clustering fit of the cluster segments for the other.

Target: at 325,610 rows, everything except model fits takes at most 25% of a run.

Usage: PYTHONPATH=build/dev python3 bench/bench_identify.py [copies ...] [--rows N] [--quick]
  (default: 1 10). The identify model is the default random forest (100 trees, all cores).
"""
import argparse
import logging
import time

from common import parse_args  # first: see common

import quelvo_core as qc
from adult_rows import adult, adult_loader
from adult_rows import UnrecordedProject as Project
from quelvo_core.pipelines import steps as S

CLOCK = {"fit": 0.0, "fits": 0, "tree_step": 0.0, "kmeans": 0.0}


class TimedForest(qc.DefaultRandomForestClassifier):
    def fit(self, x, y):
        start = time.perf_counter()
        try:
            return super().fit(x, y)
        finally:
            CLOCK["fit"] += time.perf_counter() - start
            CLOCK["fits"] += 1


def time_tree_step_and_clustering():
    original = S.GetTreeSegmentLabelStep.execute
    clusters = S.generate_cluster_labels

    def generate_cluster_labels(*args, **kwargs):
        start = time.perf_counter()
        try:
            return clusters(*args, **kwargs)
        finally:
            CLOCK["kmeans"] += time.perf_counter() - start

    S.generate_cluster_labels = generate_cluster_labels

    def execute(self, log, pipeline):
        start = time.perf_counter()
        try:
            return original(self, log, pipeline)
        finally:
            CLOCK["tree_step"] += time.perf_counter() - start

    S.GetTreeSegmentLabelStep.execute = execute


def data_pipeline(copies, rows):
    loader = adult_loader(adult(copies, rows), random_seed=2)
    dp = qc.DataPipeline(loader, project=Project(), record_to_db=False)
    dp.run()
    assert dp.state == qc.PipelineState.COMPLETE
    return dp


def run(cls, dp):
    for key in CLOCK:
        CLOCK[key] = 0 if key == "fits" else 0.0
    p = cls(dp, identify_model=TimedForest(), project=Project(), record_to_db=False)
    start = time.perf_counter()
    p.run()
    wall = time.perf_counter() - start
    assert p.state == qc.PipelineState.COMPLETE, p.state
    rest = wall - CLOCK["fit"]
    segments = len(p.store.segment_labels)
    line = (f"  {cls.__name__:24s} wall {wall:7.2f} s  fits {CLOCK['fit']:7.2f} s ({CLOCK['fits']})  "
            f"rest {rest:6.2f} s = {100 * rest / wall:5.1f}%  segments {segments}")
    if cls is qc.IdentifyBiasSourcesAuto:
        line += f"  tree step {CLOCK['tree_step']:.2f} s"
    else:
        ours = rest - CLOCK["kmeans"]
        line += f"  KMeans fit {CLOCK['kmeans']:.2f} s, rest without it {ours:.2f} s = {100 * ours / wall:.1f}%"
    print(line, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("copies", type=int, nargs="*", default=[1, 10], help="the sizes, in copies of Adult")
    parser.add_argument("--rows", type=int, help="only the first ROWS rows of the copies")
    args = parse_args(parser, copies=[1], rows=5000)
    logging.disable(logging.INFO)
    time_tree_step_and_clustering()
    for copies in args.copies:
        dp = data_pipeline(copies, args.rows)
        print(f"Adult x{copies}: {len(dp.store.dataset.y_train)} training rows", flush=True)
        for cls in (qc.IdentifyBiasSources, qc.IdentifyBiasSourcesAuto):
            run(cls, dp)


if __name__ == "__main__":
    main()
