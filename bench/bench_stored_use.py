"""Using stored estimators and transformers whose rows were changed: every change of every place
of every listed class's legitimate instances (see tests/python/stored_use_cases.py), each loaded
with restricted_loads and used on 100 rows in a worker process whose address space is capped at
2 GB beyond what it uses after its imports.

Prints, per class, how many rows were refused as they loaded, raised a Python exception when
used, worked, or failed; then every failure, by class and attribute, with the change and the
outcome: a crash and its signal (or a crash of a process of joblib's pool, which the use raised
as TerminatedWorkerError), a hang, a MemoryError, with the use where it happened (or a
legitimate instance refused or used unlike plain unpickling); then any process that a worker
started and that outlived it (each ended when found). Exits with 1 when any failed or outlived
its worker.
Deterministic: the same rows, changes and uses on every run. --sample test runs the sample that
tests/python/test_stored_use.py runs; --quick a few rows per class, in seconds.

    PYTHONPATH=build/dev python3 bench/bench_stored_use.py [--workers 4] [--classes GaussianNB,SVC]
        [--sample all|test|quick] [--failures FILE] [--quick]
"""
import argparse
import os
import signal
import sys
import time

from common import grouped_lines, parse_args, print_counts  # first: see common

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

import stored_use_cases as use  # noqa: E402 (found in the tests' folder)

KINDS = ("refused", "exception", "worked", "failed")


def chosen_cases(args):
    names = set(filter(None, args.classes.split(","))) if args.classes else None
    classes = use.listed_estimators(names)
    cases = [case for variant in use.variants(classes) for case in use.cases_of(variant)]
    return {"all": cases, "test": use.sample(cases), "quick": use.quick_sample(cases)}[args.sample]


def counted(cases, outcomes):
    """{class: {refused, exception, worked, failed: count}} and the failure lines, in order."""
    counts, failures = {}, []
    for case, outcome in zip(cases, outcomes):
        line = use.failure(case, outcome)
        kind = "failed" if line else use.verdict(outcome)
        row = counts.setdefault(case.variant.cls.split(":")[1], dict.fromkeys(KINDS, 0))
        row[kind if kind in row else "failed"] += 1
        if line:
            failures.append((case, line))
    return counts, failures


def grouped(failures):
    """The failure lines by class, then by attribute (whatever the item of a list or array)."""
    by = {}
    for case, line in failures:
        by.setdefault(case.variant.cls.split(":")[1], {}).setdefault(use.attribute(case) or "legitimate instance",
                                                                      []).append(line)
    return grouped_lines(by)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sample", choices=("all", "test", "quick"), default="all",
                        help="every change (all), the test's sample, or a few rows per class (quick)")
    parser.add_argument("--classes", default="", help="comma-separated class names (default: every listed one)")
    parser.add_argument("--workers", type=int, default=4, help="worker processes at a time")
    parser.add_argument("--timeout", type=float, default=20.0, help="seconds a row may take before it counts as a hang")
    parser.add_argument("--memory-mb", type=int, default=2048, help="each worker's cap beyond what its imports use")
    parser.add_argument("--failures", default="", help="also write the failures, by class and attribute, to this file")
    args = parse_args(parser, sample="quick", workers=2)
    # stopped as when interrupted: the workers, each in a session of its own, are ended first
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    began = time.perf_counter()
    cases = chosen_cases(args)
    made = time.perf_counter() - began
    try:
        outcomes, left = use.run(cases, workers=args.workers, timeout=args.timeout, memory_mb=args.memory_mb,
                                 per_class=args.sample == "all"), []
    except use.LeftBehind as error:
        outcomes, left = error.outcomes, error.processes
    counts, failures = counted(cases, outcomes)

    print_counts("class", counts, KINDS)
    print(f"{len(cases)} rows ({args.sample}) of {len(counts)} classes: made in {made:.1f} s, "
          f"loaded and used in {time.perf_counter() - began - made:.1f} s by {args.workers} workers")
    timed = sorted(((o.get("seconds", 0.0), c) for c, o in zip(cases, outcomes)), key=lambda t: -t[0])[:5]
    print("slowest rows: " + "; ".join("%s: %s: %s (%.1f s)" % (c.variant.name, c.label or "legitimate instance",
                                                                  c.how, t) for t, c in timed))
    lines = grouped(failures)
    if args.failures:
        with open(args.failures, "w") as f:
            f.write("\n".join(lines) + "\n")
    if failures:
        print("\n%d failures:" % len(failures))
        print("\n".join(lines))
    if left:
        print("\n%d processes outlived the worker that started them (ended since):" % len(left))
        print("\n".join("  " + process for process in left))
    if failures or left:
        sys.exit(1)


if __name__ == "__main__":
    main()
