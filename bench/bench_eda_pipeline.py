"""Exploratory pipeline benchmark: BiasEDAPipeline with default settings on the bundled Adult data
(32,561 rows) and on it replicated ten times (325,610 rows), wall time and peak memory, beside
DivExplorer finding the divergent subgroups of the same target (support 0.05).

The dataset is Adult with every feature as a sensitive feature (text columns label-encoded and
listed as categorical, the others continuous) and the target "income above 50K" as 0/1, declared
not categorical, so the pipeline's default distance is the Kolmogorov-Smirnov test. (With a
categorical target the default is the Hellinger test, which shuffles a list as long as the table
1000 times for every candidate split; its cost per call is printed once, for scale.)

Targets: the pipeline faster than DivExplorer at both sizes; its peak memory at most 4x the input
arrays plus the returned summary.

DivExplorer is not a dependency of the package: when it cannot be imported, this script installs
it into a private directory (default ~/.cache/quelvo_core_bench/site-packages, or
$QUELVO_BENCH_SITE) and leaves the interpreter's own site-packages alone. Its current release
offers the explorer as `DivergenceExplorer`; the older `FP_DivergenceExplorer` (releases 0.1.x)
calls DataFrame.append, which pandas 2 removed. Continuous columns are cut into quartiles for it,
as it needs discrete attributes; only the explorer's call is timed.

Run from the repository root:  PYTHONPATH=build/dev python3 bench/bench_eda_pipeline.py [--quick]
(--quick: the bundled size only, and DivExplorer only when it is installed already)
"""
import argparse
import gc
import logging
import subprocess
import sys
import time
import warnings
from pathlib import Path

import numpy as np
import pandas as pd

from bench_eda_tree import PeakRSS  # through that script: the modules it loads shape the memory baseline
from common import parse_args
from private_site import import_private

ROOT = Path(__file__).resolve().parent.parent
ADULT = ROOT / "sample_data" / "adult.csv"
LABEL = "income-per-year"
DIVEXPLORER = "divexplorer==0.2.6"


# The table is read, replicated and encoded here, in this order, rather than by a shared helper:
# the peak memory measured after it depends on what was allocated and freed before.
def adult(copies):
    df = pd.read_csv(ADULT, skipinitialspace=True)
    if copies > 1:
        df = pd.concat([df] * copies, ignore_index=True)
    return df


def pipeline_dataset(df):
    from quelvo_core.simple_dataset import SimpleDatasetBuilder

    y = (df[LABEL] == ">50K").to_numpy().astype(np.int64)
    x = df.drop(columns=[LABEL])
    categorical = [c for c in x.columns if not pd.api.types.is_numeric_dtype(x[c])]
    for c in categorical:
        x[c] = pd.factorize(x[c], sort=True)[0]
    return (SimpleDatasetBuilder().add_feature_names(list(x.columns)).add_target_name("income")
            .add_feature_data(x.to_numpy(dtype=np.float64)).add_target_data(y).add_train_test_valid_splits()
            .add_categorical_features(categorical).set_continuous_target().add_name("adult").build())


def run_pipeline(copies):
    import quelvo_core as qc
    from quelvo_core.pipelines.eda_pipeline import BiasEDAPipeline

    logging.getLogger("quelvo_core").setLevel(logging.WARNING)
    dataset = pipeline_dataset(adult(copies))
    arrays = [dataset.x_train, dataset.x_valid, dataset.x_test, dataset.y_train, dataset.y_valid, dataset.y_test]
    input_mb = sum(a.nbytes for a in arrays) / 2**20
    pipeline = BiasEDAPipeline(dataset, record_to_db=False)
    gc.collect()
    with PeakRSS() as m:
        t = time.perf_counter()
        pipeline.run()
        wall = time.perf_counter() - t
    assert pipeline.state == qc.pipeline.PipelineState.COMPLETE, pipeline.state
    summary = pipeline.store.eda_summary
    summary_mb = (summary.drop(columns="segment_mask").memory_usage(deep=True).sum()
                  + sum(np.asarray(mk).nbytes for mk in summary["segment_mask"])) / 2**20
    n = len(dataset.get_target_column())
    print(f"rows={n:>7}  input arrays={input_mb:6.1f} MB  summary={len(summary)} segments, {summary_mb:6.1f} MB")
    print(f"  BiasEDAPipeline : {wall:8.2f} s   peak extra memory {(m.peak - m.base):8.1f} MB "
          f"= {(m.peak - m.base) / (4 * input_mb + summary_mb):4.2f} of the target (4x input + summary)")
    if copies == 1:
        from quelvo_core.pipelines.eda_pipeline import hellinger_distance

        y = dataset.get_target_column()
        t = time.perf_counter()
        hellinger_distance(y, y[::3])
        print(f"  (one Hellinger test on this target: {time.perf_counter() - t:.3f} s)")


def import_divexplorer(install):
    found = import_private("divexplorer", [DIVEXPLORER], install=install)
    return found.DivergenceExplorer if found else None


def run_divexplorer(copies, install):
    explorer = import_divexplorer(install)
    if explorer is None:
        print("  DivExplorer     : not available" + ("" if install else " (not installed; --quick installs nothing)"))
        return
    warnings.simplefilter("ignore")
    df = adult(copies)
    data = df.drop(columns=[LABEL])
    for c in data.columns:
        data[c] = (pd.qcut(data[c], 4, duplicates="drop") if pd.api.types.is_numeric_dtype(data[c]) else data[c]).astype(str)
    data["income"] = (df[LABEL] == ">50K").to_numpy().astype(int)
    gc.collect()
    with PeakRSS() as m:
        t = time.perf_counter()
        found = explorer(data).get_pattern_divergence(min_support=0.05, boolean_outcomes=["income"])
        wall = time.perf_counter() - t
    print(f"  DivExplorer     : {wall:8.2f} s   peak extra memory {(m.peak - m.base):8.1f} MB   ({len(found)} subgroups)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--copies", type=int, nargs="+", default=[1, 10], help="the sizes, in copies of Adult")
    parser.add_argument("--case", nargs=2, help=argparse.SUPPRESS)
    args = parse_args(parser, copies=[1])
    if args.case:
        what, copies = args.case
        if what == "pipeline":
            run_pipeline(int(copies))
        else:
            run_divexplorer(int(copies), install=not args.quick)
        return
    # every case runs in a fresh process so its peak memory is its own
    for copies in args.copies:
        for what in ("pipeline", "divexplorer"):
            quick = ["--quick"] if args.quick else []
            subprocess.run([sys.executable, "-u", __file__, "--case", what, str(copies)] + quick, check=True)


if __name__ == "__main__":
    main()
