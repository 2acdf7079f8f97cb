"""Protected-attribute inference against a pandas groupby implementation of the same rule.

Builds a dataset of 1,000,000 rows (800,000 training, 200,000 validation) whose features are
a record key with 100,000 distinct values spread over both splits, a linked feature with 12
values and a score. Times, alternately and on the same data:
  - `ProtectedInferenceStep.execute` (the step as a pipeline runs it: it reads the columns,
    groups the rows by key, decides every record and builds the new Dataset with its
    checksums);
  - the same naive-Bayes rule written with pandas: `factorize` of the keys, a `groupby` of
    (record, value) sizes, the log-likelihoods of each value, a `groupby` sum per record;
once with the key column and once without (every row a record of its own), checks that both
give equal classes, and prints the fastest times and their ratio; the target is <= 1.0.

    PYTHONPATH=build/dev python3 bench/bench_infer_protected.py [--rows 1000000] [--keys 100000] [--repeats 5] [--quick]
"""
import argparse
import logging
import time

import numpy as np
import pandas as pd

from adult_rows import StepHost
from common import parse_args
from quelvo_core.biasparams import BiasParams
from quelvo_core.dataset import Dataset
from quelvo_core.pipelines.infer_protected_pipeline import ProtectedInferenceStep

N_VALUES = 12
FEATURES = np.array(["key", "linked", "score"])


def build(rows, keys, seed=7):
    rng = np.random.default_rng(seed)
    key = rng.integers(0, keys, rows).astype(np.float64)
    # Every record leans to one of two value profiles, so records decide both ways.
    lean = rng.integers(0, 2, keys)[key.astype(np.int64)]
    linked = np.where(lean == 0, rng.integers(0, N_VALUES // 2 + 2, rows), rng.integers(N_VALUES // 2 - 2, N_VALUES, rows))
    x = np.column_stack([key, linked.astype(np.float64), rng.normal(size=rows)])
    y = rng.integers(0, 2, rows)
    protected = rng.integers(0, 2, rows)
    n_train = rows * 4 // 5
    dataset = Dataset(x_train=x[:n_train], y_train=y[:n_train], protected_train=protected[:n_train],
                      x_valid=x[n_train:], y_valid=y[n_train:], protected_valid=protected[n_train:],
                      col={"features_col": FEATURES, "cat_col": np.array(["key", "linked"]),
                           "cont_col": np.array(["score"])}, name="bench")
    p = rng.dirichlet(np.ones(N_VALUES), 2)
    table = {float(v): (float(p[0][v]), float(p[1][v])) for v in range(N_VALUES)}
    return dataset, table


def run_step(dataset, table, key):
    running = StepHost()
    running.store.dataset = dataset
    running.store.bias_params = BiasParams("sex", 1, 0, 1, 0)
    step = ProtectedInferenceStep("inferred", "linked", table, key)
    start = time.perf_counter()
    step.execute(running.log, running)
    elapsed = time.perf_counter() - start
    inferred = running.store.dataset
    return elapsed, np.concatenate([inferred.protected_train, inferred.protected_valid])


def pandas_rule(dataset, table, key, prior0=0.5, prior1=0.5):
    """The rule with pandas: class 0 when ln P(0) + sum count * ln P(v | 0) >= the same for class 1."""
    start = time.perf_counter()
    linked = pd.Series(np.concatenate(dataset.get_dataset_column("linked")))
    log0 = {v: np.log(p[0]) for v, p in table.items()}
    log1 = {v: np.log(p[1]) for v, p in table.items()}
    if key is None:
        score0 = np.log(prior0) + linked.map(log0).to_numpy()
        score1 = np.log(prior1) + linked.map(log1).to_numpy()
        classes = np.where(score0 >= score1, 0, 1)
        return time.perf_counter() - start, classes
    record, _ = pd.factorize(np.concatenate(dataset.get_dataset_column(key)))
    missing = record < 0  # NaN keys: each row a record of its own
    if missing.any():
        record[missing] = record.max() + 1 + np.arange(missing.sum())
    frame = pd.DataFrame({"record": record, "value": linked.to_numpy()})
    counts = frame.groupby(["record", "value"], sort=False).size()
    values = counts.index.get_level_values("value")
    per_record = pd.DataFrame({
        "record": counts.index.get_level_values("record"),
        "t0": counts.to_numpy() * values.map(log0).to_numpy(),
        "t1": counts.to_numpy() * values.map(log1).to_numpy(),
    }).groupby("record", sort=True)[["t0", "t1"]].sum()
    decided = np.where(np.log(prior0) + per_record["t0"].to_numpy() >= np.log(prior1) + per_record["t1"].to_numpy(),
                       0, 1)
    classes = decided[record]
    return time.perf_counter() - start, classes


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--keys", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parse_args(parser, rows=20_000, keys=2_000, repeats=1)
    logging.getLogger().setLevel(logging.WARNING)

    dataset, table = build(args.rows, args.keys)
    print(f"rows: {args.rows}  keys: {args.keys}  linked values: {N_VALUES}")
    for key in ["key", None]:
        step_times, pandas_times = [], []
        for _ in range(args.repeats):
            t, ours = run_step(dataset, table, key)
            step_times.append(t)
            t, theirs = pandas_rule(dataset, table, key)
            pandas_times.append(t)
            assert np.array_equal(ours, theirs), f"classes differ on {np.sum(ours != theirs)} rows"
        step, pandas = min(step_times), min(pandas_times)
        label = "with key column   " if key else "without key column"
        print(f"{label}: step {step * 1000:7.1f} ms  pandas {pandas * 1000:7.1f} ms  ratio {step / pandas:.3f} "
              f"(target <= 1.0)  class-1 rows: {int(ours.sum())}")


if __name__ == "__main__":
    main()
