"""Times DatasetLoader construction on the Adult sample, repeated to a larger table.

Usage: PYTHONPATH=build/dev python3 bench/bench_dataset_loader.py [copies]
"""
import sys
import time

import pandas as pd

import quelvo_core as qc


def main(copies=10):
    adult = qc.load_sample("adult")
    data = pd.concat([adult] * copies, ignore_index=True)
    bias_params = qc.BiasParams("sex", "Male", "Female", ">50K", "<=50K")
    # warm up library imports (scikit-learn) so they are not counted
    qc.dataset_loader_from_pandas(adult.head(200), label="income-per-year", bias_params=bias_params,
                                  transforms=[qc.EncodeLabels])
    for transforms in (None, [qc.ConvertUnknownToNaN, qc.Dropna, qc.EncodeLabels]):
        start = time.perf_counter()
        loader = qc.dataset_loader_from_pandas(data, label="income-per-year", bias_params=bias_params,
                                               transforms=transforms)
        elapsed = time.perf_counter() - start
        rows = loader.initial_dataset.x_train.shape[0]
        kind = "no transforms" if transforms is None else "unknown/dropna/encode"
        print(f"{len(data)} rows, {kind}: {elapsed:.3f} s ({rows} train rows)")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 10)
