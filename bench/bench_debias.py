"""Wall time of the end-to-end debias run and the share of it spent in model fits.

On the bundled Adult data (optionally replicated to more rows), times each stage of the run
that the README demo makes:
  - `DataPipeline` with the default random forest (fit, metrics, KPIs, binning);
  - `DebiasPipeline` with an `IdentifyBiasSources` and a `RepairResamplePipeline` child
    (segments, segment fits, profile, issue statistics, resampling, refit on the repaired
    data, metrics after repair, prediction changes, KPIs); the repair balances the segments
    flagged biased, as the demo does (`--repair unbiased`: the repair pipeline's default step,
    which resamples every other segment and makes a repaired training set ten times larger);
  - `EvaluateDebiasPipeline` (identification again on the repaired dataset).
Every `fit` of a scikit-learn estimator (classifiers, clustering, nearest neighbours) is timed
while the run goes on; the report gives the total, the time inside those fits and the rest.
Runs are recorded in a throw-away database.

    PYTHONPATH=build/dev python3 bench/bench_debias.py [--rows 0] [--repeats 1] [--repair biased] [--quick]
"""
import argparse
import collections
import logging
import time
import warnings

from common import parse_args  # first: see common

from sklearn.cluster import KMeans
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.neighbors import NearestNeighbors

import quelvo_core as qc
from adult_rows import adult, adult_loader
from quelvo_core import metrics as m

FIT_TIMES = collections.Counter()


def time_fits():
    """Wraps `fit` of the estimators the run uses so that their time is added up by class."""
    for cls in (RandomForestClassifier, LogisticRegression, KMeans, NearestNeighbors):
        original = cls.fit

        def fit(self, *args, _original=original, _name=cls.__name__, **kwargs):
            start = time.perf_counter()
            try:
                return _original(self, *args, **kwargs)
            finally:
                FIT_TIMES[_name] += time.perf_counter() - start

        cls.fit = fit


def build_loader(rows):
    return adult_loader(adult(rows=rows), transforms=[qc.ConvertUnknownToNaN, qc.Dropna, qc.EncodeLabels],
                        random_seed=2)


def one_run(loader, repair_kind):
    metrics = [m.accuracy, m.true_pos_rate, m.true_neg_rate, m.demographic_parity, m.equal_opportunity]
    stages = {}

    def stage(name, pipeline):
        before = sum(FIT_TIMES.values())
        start = time.perf_counter()
        pipeline.run()
        stages[name] = (time.perf_counter() - start, sum(FIT_TIMES.values()) - before)
        assert pipeline.state == qc.PipelineState.COMPLETE, (name, pipeline.state)

    data = qc.DataPipeline(loader, model=qc.DefaultRandomForestClassifier(), metrics=metrics)
    stage("data pipeline", data)
    identify = qc.IdentifyBiasSources(data)
    steps = [qc.ResampleBiasedSegmentsStep()] if repair_kind == "biased" else None
    repair = qc.RepairResamplePipeline(identify, steps=steps)
    debias = qc.DebiasPipeline(data, identify_pipeline=identify, repair_pipeline=repair, metrics=metrics)
    stage("debias pipeline", debias)
    evaluation = qc.EvaluateDebiasPipeline(debias_pipeline=debias)
    stage("evaluation", evaluation)
    return stages


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=0, help="replicate Adult to this many rows (0: as bundled)")
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--repair", choices=["biased", "unbiased"], default="biased")
    args = parse_args(parser, rows=2000)

    logging.getLogger().setLevel(logging.ERROR)
    warnings.simplefilter("ignore")
    time_fits()
    loader = build_loader(args.rows)
    dataset = loader.initial_dataset
    print(f"train: {dataset.x_train.shape}  valid: {dataset.x_valid.shape}")
    best = None
    for i in range(args.repeats):
        FIT_TIMES.clear()
        start = time.perf_counter()
        stages = one_run(loader, args.repair)
        total = time.perf_counter() - start
        fits = sum(FIT_TIMES.values())
        print(f"repeat {i + 1}: {total:.2f} s, of which model fits {fits:.2f} s ({100 * fits / total:.0f}%)")
        for name, (wall, fit) in stages.items():
            print(f"  {name:16s} {wall:7.2f} s   fits {fit:7.2f} s   rest {wall - fit:7.2f} s")
        print("  fits by estimator: " + ", ".join(f"{k} {v:.2f} s" for k, v in FIT_TIMES.most_common()))
        if best is None or total < best[0]:
            best = (total, fits)
    total, fits = best
    print(f"end to end: {total:.2f} s  model fits: {fits:.2f} s ({100 * fits / total:.0f}%)  "
          f"rest: {total - fits:.2f} s ({100 * (total - fits) / total:.0f}%)")


if __name__ == "__main__":
    main()
