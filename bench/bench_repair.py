"""Repair of every level segment of the Adult sample replicated to 325,610 rows.

Times `ResampleBiasedSegmentsStep` with every level segment of every categorical feature in its
`feature_list` (one run: the cells of each segment redrawn with NumPy's generator, the drawn
rows gathered into the repaired arrays, the repaired `Dataset` made) against a plain NumPy
implementation of the same draws and gathers written below, which makes the same `Dataset`
from arrays that must be equal. Prints the best time of each over the repeats and their ratio
(target <= 1), then the peak extra memory of each, measured in a fresh process as the rise of
the peak resident set size over the resident size before the repair, against the size of the
repaired arrays (target <= 2x).

Usage: PYTHONPATH=build/dev python3 bench/bench_repair.py [--copies 10] [--repeats 3] [--quick]
"""
import argparse
import gc
import json
import logging
import os
import subprocess
import sys
import time

from common import parse_args, reset_peak_rss, status_kib  # first: see common

import numpy as np

import quelvo_core as qc
from adult_rows import StepHost, encoded_adult
from quelvo_core.dataset import Dataset
from quelvo_core.pipelines.steps import (
    GetGroupLabelStep,
    ResampleBiasedSegmentsStep,
    make_repaired_dataset,
)

SEED = 4
RATIO = 1


def build(copies):
    """A store holding the replicated Adult rows (all training rows) and their level segments."""
    x, y, protected, col = encoded_adult(copies)
    pipe = StepHost(random_seed=SEED)
    pipe.store.dataset = Dataset(x_train=x, y_train=y, protected_train=protected, x_valid=x[:10].copy(),
                                 y_valid=y[:10].copy(), protected_valid=protected[:10].copy(), col=col)
    pipe.store.bias_params = qc.BiasParams("sex", 1, 0, 1, 0)
    GetGroupLabelStep(group_def=["feature_level"]).execute(pipe.log, pipe)
    return pipe


def run_ours(pipe):
    step = ResampleBiasedSegmentsStep(ratio_resample=RATIO, feature_list=list(pipe.store.segment_labels))
    step.execute(pipe.log, pipe)
    return pipe.store.repaired_datasets.pop()


def run_numpy(pipe):
    """The same repair with NumPy's own operations: masks, counts, draws, gathers, joins."""
    store = pipe.store
    ds, bp = store.dataset, store.bias_params
    xs, ys, ps = [], [], []
    for label in store.segment_labels:
        mask = store.segment_labels[label]
        data, lab, prot = ds.x_train[mask], ds.y_train[mask], ds.protected_train[mask]
        masks = [(prot == bp.unprivileged) & (lab == bp.positive_outcome_label),
                 (prot == bp.privileged) & (lab == bp.positive_outcome_label),
                 (prot == bp.unprivileged) & (lab == bp.negative_outcome_label),
                 (prot == bp.privileged) & (lab == bp.negative_outcome_label)]
        counts = [int(np.count_nonzero(m)) for m in masks]
        rng = np.random.default_rng(seed=pipe.random_seed)
        samples = [np.nonzero(m)[0] for m in masks]
        for first in (0, 2):
            a, b = counts[first], counts[first + 1]
            size = int(min(a, b) * (1 - RATIO) + max(a, b) * RATIO)
            if size > 0 and a > 0 and b > 0:
                for c in (first, first + 1):
                    samples[c] = rng.choice(samples[c], size=size, replace=True)
        xs.append(np.concatenate([data[s] for s in samples], axis=0))
        ys.append(np.concatenate([lab[s] for s in samples], axis=0))
        ps.append(np.concatenate([prot[s] for s in samples], axis=0))
    return make_repaired_dataset(ds, np.concatenate(xs, axis=0), np.concatenate(ys, axis=0),
                                 np.concatenate(ps, axis=0), ds.x_valid, ds.y_valid, ds.protected_valid, ds.col,
                                 "numpy")


RUNS = {"ours": run_ours, "numpy": run_numpy}


def measure_memory(which, copies):
    """Peak extra resident memory of one repair, in a process that does nothing else."""
    pipe = build(copies)
    gc.collect()
    reset_peak_rss()
    base = status_kib("VmRSS")
    repaired = RUNS[which](pipe)
    peak = status_kib("VmHWM")
    size = sum(a.nbytes for a in (repaired.x_train, repaired.y_train, repaired.protected_train))
    print(json.dumps({"extra": (peak - base) * 1024, "repaired": size}))


def memory_in_child(which, copies):
    out = subprocess.run([sys.executable, __file__, "--memory", which, "--copies", str(copies)],
                         capture_output=True, text=True, check=True, env=dict(os.environ))
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--copies", type=int, default=10)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--memory", choices=sorted(RUNS))
    args = parse_args(parser, copies=1, repeats=1)
    logging.getLogger().setLevel(logging.WARNING)
    if args.memory:
        measure_memory(args.memory, args.copies)
        return

    pipe = build(args.copies)
    ours, base = run_ours(pipe), run_numpy(pipe)
    for a, b in ((ours.x_train, base.x_train), (ours.y_train, base.y_train),
                 (ours.protected_train, base.protected_train)):
        assert a.dtype == b.dtype and np.array_equal(a, b), "the repaired arrays differ"
    size = sum(a.nbytes for a in (ours.x_train, ours.y_train, ours.protected_train))
    copies = [a.copy() for a in (ours.x_train, ours.y_train, ours.protected_train)]
    start = time.perf_counter()
    make_repaired_dataset(ours, *copies, ours.x_valid, ours.y_valid, ours.protected_valid, ours.col, "timed")
    dataset_time = time.perf_counter() - start
    del ours, base, copies

    best = {name: float("inf") for name in RUNS}
    for _ in range(args.repeats):
        for name, fn in RUNS.items():
            gc.collect()
            start = time.perf_counter()
            fn(pipe)
            best[name] = min(best[name], time.perf_counter() - start)

    rows = len(pipe.store.dataset.x_train)
    print(f"{rows} training rows, {len(pipe.store.segment_labels)} level segments, "
          f"repaired arrays {size / 2**20:.1f} MiB")
    print(f"ResampleBiasedSegmentsStep: {best['ours']:.3f} s; NumPy: {best['numpy']:.3f} s; "
          f"ratio {best['ours'] / best['numpy']:.2f} (target <= 1)")
    print(f"both include the repaired Dataset's construction (checksums of its arrays): {dataset_time:.3f} s")
    for name in RUNS:
        m = memory_in_child(name, args.copies)
        print(f"peak extra memory, {name}: {m['extra'] / 2**20:.1f} MiB = {m['extra'] / m['repaired']:.2f}x the "
              f"repaired arrays" + (" (target <= 2x)" if name == "ours" else ""))


if __name__ == "__main__":
    main()
