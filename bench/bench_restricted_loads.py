"""Loading stored pipeline rows: models.restricted_loads against plain pickle.loads.

Builds rows as the recording handlers store them (the pickle of a pipeline) and times, for
each, the fastest of several loads by each route:
  - the row of a data pipeline with a DefaultRandomForestClassifier, as recording stores it
    when the pipeline is made (its loader, metrics and the forest before fitting);
  - the same data pipeline after its run on Adult, pickled as recording pickles it (the fitted
    forest);
  - the identification row of that data pipeline (renewed at the start of its run, with the
    fitted forest);
  - a pipeline whose store holds large arrays and a data frame (array payloads);
  - the same as protocol 5 (arrays as out-of-frame buffers written in-band).
Prints each row's size, both times and their ratio; the target is a ratio of at most 1.5 for
every row of 1 MB or more. Each loaded object is checked to pickle exactly as the plainly
loaded one does.

    PYTHONPATH=build/dev python3 bench/bench_restricted_loads.py [--rows 30000] [--repeats 7] [--quick]
"""
import argparse
import logging
import pickle
import sys
import time

from common import parse_args  # first: see common

import numpy as np
import pandas as pd
import quelvo_core as qc
from adult_rows import adult, adult_loader
from quelvo_core.db import models

TARGET = 1.5


def stored_row(pipeline):
    with models.get_session() as session:
        return session.get(models.PipelineRecord, pipeline.id).raw_pipeline


def rows(args):
    loader = adult_loader(adult(rows=args.rows), random_seed=2)
    data = qc.DataPipeline(loader, model=qc.DefaultRandomForestClassifier(),
                           metrics=[qc.accuracy, qc.true_pos_rate, qc.demographic_parity])
    data.run()
    identify = qc.IdentifyBiasSources(data)
    identify.run()
    rng = np.random.default_rng(0)
    holder = qc.Pipeline(name="arrays", project=data.project, record_to_db=False)
    holder.store.arrays = {"a%d" % i: rng.normal(size=args.array_rows) for i in range(8)}
    holder.store.frame = pd.DataFrame(rng.normal(size=(args.array_rows, 8)), columns=list("abcdefgh"))
    return {
        "data pipeline row (unfitted forest)": stored_row(data),
        "data pipeline after its run (fitted)": pickle.dumps(data),
        "identification (fitted forest)": stored_row(identify),
        "arrays and a frame": pickle.dumps(holder, protocol=4),
        "arrays and a frame, protocol 5": pickle.dumps(holder, protocol=5),
    }


def fastest(load, data, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        load(data)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=30_000, help="rows of Adult the forest is fitted on")
    parser.add_argument("--array-rows", type=int, default=250_000, help="length of each stored array")
    parser.add_argument("--repeats", type=int, default=7)
    args = parse_args(parser, rows=2000, array_rows=20_000, repeats=2)
    logging.disable(logging.WARNING)

    failed = []
    missed = []
    print(f"{'row':38s} {'MB':>7s} {'plain ms':>9s} {'restricted ms':>14s} {'ratio':>6s}")
    for name, data in rows(args).items():
        plain = pickle.loads(data)
        loaded = models.restricted_loads(data)
        if pickle.dumps(loaded, protocol=4) != pickle.dumps(plain, protocol=4):
            failed.append(name)
        a = fastest(pickle.loads, data, args.repeats)
        b = fastest(models.restricted_loads, data, args.repeats)
        ratio = b / a
        megabytes = len(data) / 1e6
        if megabytes >= 1 and ratio > TARGET:
            missed.append(name)
        print(f"{name:38s} {megabytes:7.1f} {a * 1e3:9.2f} {b * 1e3:14.2f} {ratio:6.2f}")
    print(f"target: at most {TARGET}x plain unpickling for rows of 1 MB or more: "
          + ("met" if not missed else "missed for " + ", ".join(missed)))
    if failed:
        print("loaded differently from plain unpickling: " + ", ".join(failed))
        sys.exit(1)


if __name__ == "__main__":
    main()
