"""Times the bias issue steps (ProfilerStep, ProtectedStatsStep, TargetLeakageStep,
DemographicLeakageStep) on Adult replicated to 325,610 training rows with the level segments of
every categorical feature, native kernels against the per-call path, and checks that both give
the same results.

Setup: a DatasetLoader over Adult x10 with every row a training row, a fitted DataPipeline
(default logistic regression), then GetGroupLabelStep (feature levels) and FitSegmentStep on a
store under the data pipeline's, as an identification pipeline runs them.

Per-call path: the same steps given wrapped default callables (lambda c: np.mean(c), lambda a, b:
np.corrcoef(a, b)), so every statistic is a call; ProtectedStatsStep has no callable setting, so
it is given x_train as an ndarray subclass view, which makes it leave every correlation to
np.corrcoef. Times are the best of --repeat runs.

Target: the native path at least 10x faster than the per-call path.

Usage: PYTHONPATH=build/dev python3 bench/bench_issue_steps.py [--copies 10] [--repeat 3] [--rows N] [--quick]
Exits non-zero when the two paths give different results.
"""
import argparse
import logging
import sys
import time
import warnings

import numpy as np

from common import parse_args  # first: see common

import quelvo_core as qc
from adult_rows import LABEL, StepHost, adult, adult_loader
from adult_rows import UnrecordedProject as Project
from quelvo_core.pipelines import steps as S


class Subclass(np.ndarray):
    pass


class DatasetView:
    """The dataset with x_train seen through an ndarray subclass."""

    def __init__(self, dataset):
        self._dataset = dataset
        self.x_train = dataset.x_train.view(Subclass)

    def __getattr__(self, name):
        return getattr(self._dataset, name)


def setup(copies, rows):
    frame = adult(copies, rows)
    n = len(frame)
    # The column kinds the loader finds on the Adult sample itself (its eight categorical features).
    col = adult_loader(adult()).initial_dataset.col
    loader = adult_loader(
        frame, cat_col=list(col["cat_col"]) + ["sex", LABEL], cont_col=list(col["cont_col"]),
        train_valid_test_splits=[list(range(n)), list(range(1000)), list(range(1000, 2000))])
    dp = qc.DataPipeline(loader, model=qc.DefaultLogisticRegression(), project=Project(), record_to_db=False)
    dp.run()
    assert dp.state == qc.PipelineState.COMPLETE, dp.state
    pipe = StepHost(dp.store)
    S.GetGroupLabelStep(group_def=["feature_level"]).execute(pipe.log, pipe)
    S.FitSegmentStep(dp.get_model()).execute(pipe.log, pipe)
    return pipe


def timed(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def results(pipe, keys):
    return {k: getattr(pipe.store, k) for k in keys}


def close(a, b):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    return np.array_equal(np.isnan(a), np.isnan(b)) and np.nanmax(np.abs(a - b), initial=0.0) <= 1e-12


def check_profiler(n, c):
    return n["profiler_json"] == c["profiler_json"] and n["profiler_json_top5"] == c["profiler_json_top5"]


def check_stats(n, c):
    exact = all(n[k] == c[k] for k in ("sampling_json", "issues_json", "issues__summary_json"))
    if not exact:
        print("    differing texts:", [k for k in ("sampling_json", "issues_json", "issues__summary_json")
                                       if n[k] != c[k]])
    tables = True
    for key in ("proxy_dataframe_clean", "corr_dataframe_clean"):
        a, b = n[key], c[key]
        tables &= list(a.index) == list(b.index)
        for col in a.columns:
            tables &= close(a[col], b[col]) if a[col].dtype == np.float64 else a[col].tolist() == b[col].tolist()
    return exact and tables


def check_leakage(n, c):
    ok = True
    for key in n:
        ok &= len(n[key]) == len(c[key])
        for r1, r2 in zip(n[key], c[key]):
            ok &= r1[:2] == r2[:2] and r1[3:] == r2[3:] and close([r1[2]], [r2[2]])
    return ok


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--copies", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--rows", type=int, help="only the first ROWS rows of the copies (at least 2000)")
    args = parse_args(parser, copies=1, rows=5000, repeat=1)
    logging.disable(logging.INFO)
    warnings.simplefilter("ignore")  # NumPy's warnings of constant columns on the per-call path

    pipe = setup(args.copies, args.rows)
    store = pipe.store
    print(f"Adult x{args.copies}: {len(store.dataset.y_train)} training rows, {len(store.segment_labels)} level "
          f"segments, {len(store.dataset.get_dataset_column_names())} features, "
          f"{len(store.segment_bias_metrics)} segment bias values")

    def mean(c):
        return np.mean(c)

    def corrcoef(a, b):
        return np.corrcoef(a, b)

    dataset = store.dataset
    plain, view = dataset, DatasetView(dataset)

    def with_dataset(ds, fn):
        def run():
            store.dataset = ds
            try:
                fn()
            finally:
                store.dataset = plain
        return run

    cases = [
        ("ProfilerStep", lambda m: S.ProfilerStep(descriptive_metric=m).execute(pipe.log, pipe),
         ("profiler_json", "profiler_json_top5"), check_profiler, np.mean, mean, False),
        ("ProtectedStatsStep", lambda m: S.ProtectedStatsStep().execute(pipe.log, pipe),
         ("sampling_json", "issues_json", "issues__summary_json", "proxy_dataframe_clean", "corr_dataframe_clean"),
         check_stats, None, None, True),
        ("TargetLeakageStep", lambda m: S.TargetLeakageStep(issue_metric=m).execute(pipe.log, pipe),
         ("target_leakage_data",), check_leakage, np.corrcoef, corrcoef, False),
        ("DemographicLeakageStep", lambda m: S.DemographicLeakageStep(issue_metric=m).execute(pipe.log, pipe),
         ("demographic_leakage_data", "issues_summary"), check_leakage, np.corrcoef, corrcoef, False),
    ]
    total_native = total_calls = 0.0
    differing = []
    for name, make, keys, check, native_arg, call_arg, needs_view in cases:
        native_run = lambda: make(native_arg)  # noqa: E731
        call_run = with_dataset(view, lambda: make(call_arg)) if needs_view else (lambda: make(call_arg))
        t_native = timed(native_run, args.repeat)
        native = results(pipe, keys)
        t_calls = timed(call_run, args.repeat)
        calls = results(pipe, keys)
        total_native += t_native
        total_calls += t_calls
        equal = check(native, calls)
        if not equal:
            differing.append(name)
        print(f"  {name:24s} native {t_native * 1e3:8.1f} ms   per-call {t_calls * 1e3:8.1f} ms   "
              f"ratio {t_calls / t_native:6.1f}x   equal results: {equal}")
    print(f"  {'all four':24s} native {total_native * 1e3:8.1f} ms   per-call {total_calls * 1e3:8.1f} ms   "
          f"ratio {total_calls / total_native:6.1f}x   (target >= 10x)")
    if differing:
        print("DIFFERENT RESULTS: " + ", ".join(differing))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
