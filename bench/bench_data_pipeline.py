"""Overhead of a DataPipeline run over the model work it contains.

Replicates the bundled Adult data to 300,000 rows, builds the dataset loader once, then
times, alternately:
  - `DataPipeline(loader, model=DefaultRandomForestClassifier(), metrics=...).run()`;
  - a fresh `DefaultRandomForestClassifier` fitted on the same training rows and predicting
    the same validation rows (the fit and predict that the run contains).
Prints both times (the fastest of the repeats) and their ratio; the target is <= 1.15.

    PYTHONPATH=build/dev python3 bench/bench_data_pipeline.py [--rows 300000] [--repeats 2] [--quick]
"""
import argparse
import logging
import time

from common import parse_args  # first: see common

import quelvo_core as qc
from adult_rows import adult, adult_loader
from quelvo_core import metrics as m


def build_loader(rows):
    return adult_loader(adult(rows=rows), random_seed=2)


def time_pipeline(loader, metrics):
    pipeline = qc.DataPipeline(loader, model=qc.DefaultRandomForestClassifier(), metrics=metrics)
    start = time.perf_counter()
    pipeline.run()
    elapsed = time.perf_counter() - start
    assert pipeline.state == qc.PipelineState.COMPLETE, pipeline.state
    return elapsed


def time_model(dataset):
    model = qc.DefaultRandomForestClassifier()
    start = time.perf_counter()
    model.fit(dataset.x_train, dataset.y_train)
    model.predict(dataset.x_valid)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=300_000)
    parser.add_argument("--repeats", type=int, default=2)
    args = parse_args(parser, rows=5000, repeats=1)

    logging.getLogger().setLevel(logging.WARNING)
    loader = build_loader(args.rows)
    dataset = loader.initial_dataset
    print(f"rows: {args.rows}  train: {dataset.x_train.shape}  valid: {dataset.x_valid.shape}")
    metrics = [m.accuracy, m.true_pos_rate, m.true_neg_rate, m.demographic_parity, m.equal_opportunity,
               m.equal_odds_tpr, m.equal_odds_tnr]

    run_times, model_times = [], []
    for i in range(args.repeats):
        model_times.append(time_model(dataset))
        run_times.append(time_pipeline(loader, metrics))
        print(f"repeat {i + 1}: fit+predict {model_times[-1]:.2f} s, pipeline run {run_times[-1]:.2f} s")
    run, model = min(run_times), min(model_times)
    print(f"fit+predict: {model:.2f} s  pipeline run: {run:.2f} s  ratio: {run / model:.3f} (target <= 1.15)")


if __name__ == "__main__":
    main()
