"""Times DatasetLoader construction on the Adult sample, repeated to a larger table.

Usage: PYTHONPATH=build/dev python3 bench/bench_dataset_loader.py [copies] [--quick]
"""
import argparse
import time

from common import parse_args  # first: see common

import quelvo_core as qc
from adult_rows import LABEL, adult


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("copies", type=int, nargs="?", default=10, help="copies of Adult (default 10)")
    args = parse_args(parser, copies=1)
    data = adult(args.copies)
    bias_params = qc.BiasParams("sex", "Male", "Female", ">50K", "<=50K")
    # warm up library imports (scikit-learn) so they are not counted
    qc.dataset_loader_from_pandas(adult().head(200), label=LABEL, bias_params=bias_params,
                                  transforms=[qc.EncodeLabels])
    for transforms in (None, [qc.ConvertUnknownToNaN, qc.Dropna, qc.EncodeLabels]):
        start = time.perf_counter()
        loader = qc.dataset_loader_from_pandas(data, label=LABEL, bias_params=bias_params,
                                               transforms=transforms)
        elapsed = time.perf_counter() - start
        rows = loader.initial_dataset.x_train.shape[0]
        kind = "no transforms" if transforms is None else "unknown/dropna/encode"
        print(f"{len(data)} rows, {kind}: {elapsed:.3f} s ({rows} train rows)")


if __name__ == "__main__":
    main()
