"""Local database timings: JSON serialisation of column values, session hand-out, and
storing/loading pipeline records.

Run: PYTHONPATH=build/dev python3 bench/bench_db.py [--quick]
"""
import argparse
import os
import time

import numpy as np

from common import DATA_HOME, parse_args  # first: see common

import quelvo_core  # noqa: F401
from quelvo_core.db import models, serializer
from quelvo_core.pipeline import Pipeline
from quelvo_core.project import Project


def timed(label, n, fn):
    start = time.perf_counter()
    for _ in range(n):
        fn()
    per = (time.perf_counter() - start) / n
    print(f"{label:<45} {per * 1e6:10.1f} us")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=float, default=1.0, help="a multiple of each timing's number of calls")
    args = parse_args(parser, calls=0.05)

    def calls(n):
        return max(1, round(n * args.calls))

    models.set_dsn("sqlite:///" + os.path.join(DATA_HOME, "bench.db"))
    kpis = {
        "data_pipeline_kpis": [
            {"pipeline_id": i, "pipeline_name": f"p{i}", "percentage_fn_privileged": np.float64(0.1),
             "diff_priv_unpriv_due_mislabel": float("nan"), "nr_customers_mislabeled_due_bias": np.int64(4)}
            for i in range(50)
        ],
        "types_pipeline_run": ["data", "debias"],
    }
    timed("json_serializer (50 KPI dicts)", calls(200), lambda: serializer.json_serializer(kpis))
    timed("json_serializer (metric result)", calls(5000),
          lambda: serializer.json_serializer({"tpr": ("privileged", 0.5, "unprivileged", np.nan)}))

    models.get_session()
    timed("get_session (after first use)", calls(20000), models.get_session)

    project = Project("bench", _id=1)

    def store_one():
        p = Pipeline(name="bench", project=project, record_to_db=False)
        p.store.values = np.arange(1000.0)
        with models.get_session() as s:
            models.PipelineRecord.to_db(s, p)
            s.commit()

    timed("PipelineRecord.to_db + commit", calls(200), store_one)
    with models.get_session() as s:
        record = s.query(models.PipelineRecord).first()
        timed("pipeline_object (restricted unpickler)", calls(500), lambda: record.pipeline_object)


if __name__ == "__main__":
    main()
