"""Times FitSegmentStep on the Adult sample replicated to 325,610 rows, with level
segments of every categorical feature, against the per-segment model fits it contains.

Usage: PYTHONPATH=build/dev python3 bench/bench_fit_segment.py [copies] [model] [--rows N] [--quick]
  model: forest (default: a 20-tree random forest, one thread), logistic (the default
         logistic regression) or xgboost
"""
import argparse
import time

from common import parse_args  # first: see common

import quelvo_core as qc
from adult_rows import StepHost, encoded_adult
from quelvo_core.dataset import Dataset
from quelvo_core.pipelines.steps import FitSegmentStep, GetGroupLabelStep

FIT_SECONDS = [0.0]
FITS = [0]


def timed(model_class):
    class Timed(model_class):
        def fit(self, x, y):
            start = time.perf_counter()
            try:
                return super().fit(x, y)
            finally:
                FIT_SECONDS[0] += time.perf_counter() - start
                FITS[0] += 1

    return Timed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("copies", type=int, nargs="?", default=10, help="copies of Adult (default 10)")
    parser.add_argument("model", nargs="?", default="forest", choices=["forest", "logistic", "xgboost"])
    parser.add_argument("--rows", type=int, help="only the first ROWS rows of the copies")
    args = parse_args(parser, copies=1, rows=5000)

    x, y, protected, col = encoded_adult(args.copies, args.rows)
    ds = Dataset(x_train=x, y_train=y, protected_train=protected, x_valid=x[:10].copy(), y_valid=y[:10].copy(),
                 protected_valid=protected[:10].copy(), col=col)
    pipe = StepHost()
    pipe.store.dataset = ds
    pipe.store.bias_params = qc.BiasParams("sex", 1, 0, 1, 0)

    start = time.perf_counter()
    GetGroupLabelStep(group_def=["feature_level"]).execute(pipe.log, pipe)
    label_time = time.perf_counter() - start
    segments = len(pipe.store.segment_labels)

    if args.model == "forest":
        from sklearn.ensemble import RandomForestClassifier

        model = timed(qc.Model)(model_architecture=RandomForestClassifier(
            n_estimators=20, min_samples_leaf=3, n_jobs=1, random_state=4))
    else:
        base = qc.DefaultLogisticRegression if args.model == "logistic" else qc.DefaultXGBoostClassifier
        model = timed(base)()
    model.fit(x, y)
    FIT_SECONDS[0] = 0.0
    FITS[0] = 0
    step = FitSegmentStep(model, fit_metrics=[qc.accuracy], bias_metric=qc.true_pos_rate, train_model_segment=True)
    start = time.perf_counter()
    step.execute(pipe.log, pipe)
    total = time.perf_counter() - start
    print(f"{len(x)} rows, {segments} level segments, model {args.model}")
    print(f"GetGroupLabelStep: {label_time:.3f} s")
    print(f"FitSegmentStep: {total:.2f} s; {FITS[0]} segment fits took {FIT_SECONDS[0]:.2f} s")
    print(f"ratio run / fits: {total / FIT_SECONDS[0]:.3f} (target <= 1.15)")
    failed = pipe.store.get("failed_fit_segment_labels", [])
    print(f"scored segments: {len(pipe.store.segment_bias_metrics)}, failed: {len(failed)}")


if __name__ == "__main__":
    main()
