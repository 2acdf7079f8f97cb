"""Loading and using stored rows changed at random: small legitimate rows mutated with a seeded
generator, each loaded with restricted_loads in a worker process whose address space is capped
at 2 GB beyond what it uses after its imports, and used when it loads.

The rows: the pickle of a small fitted instance of every listed estimator and transformer class
(every variant of tests/python/stored_use_cases.py), loaded and used on its 100 rows (predictions,
transforms, score, text forms, copies...: mode "use" of tests/python/load_worker.py); and the
pickles that the package records for its pipelines, made on 120 rows of Adult (a data pipeline
as recorded when made and after its run, then its identification, repair and debias pipelines,
as the database holds them after the debias run; where XGBoost is installed, the same pipelines
fitted with XGBoost's classifier too), loaded and used lightly (text forms, predictions of what
they hold: mode "loads"). --xgboost takes only the rows that hold XGBoost models: its
classifier's and the pipeline rows fitted with it. Mutation INDEX of seed SEED changes the row
INDEX % (number of rows, the fewer of estimator and pipeline rows repeated so that pipeline rows
are about a quarter of them) with one mutation of
tests/python/fuzz_rows.py, drawn from random.Random("SEED:INDEX"): bit flips, byte changes,
integer fields set to edge values, opcodes deleted or duplicated, memo references swapped,
texts renamed, items deleted or their values replaced.

Prints, per kind of row (the class, or the pipeline), how many mutated rows were refused, loaded
(and used without a Python exception), failed to load with another exception than
UnpicklingError, loaded but raised a Python exception when used, or failed: crashed (and the
signal), hung (past --timeout) or ran out of memory; then every failure, by kind of row and
outcome, with its SEED:INDEX, row and mutation. Exits with 1 when any failed. --save DIR writes
each failing row (SEED-INDEX.pkl) and the worker's input that reproduces it (SEED-INDEX.case:
python -X faulthandler tests/python/load_worker.py DIR/SEED-INDEX.case 0 MODE 2048); --replay
SEED:INDEX,... makes those mutations again and runs each in such a worker, printing its outcome
and what Python's fault handler writes (the stacks at a crash, or at a hang when it is stopped);
with --gdb, under gdb, which prints the native stack where it crashed. The pipeline rows hold
values that differ from run to run (times, hashes of arrays, random seeds): a replay makes them
again with other such values, mostly in as many bytes (the same mutation then changes the same
place), while the files that --save wrote reproduce a failure exactly. The seed is a new one on
each run (printed) unless --seed gives it; --quick loads 2000 mutations of seed 1 with 2
workers, about a minute.

    PYTHONPATH=build/dev python3 bench/bench_stored_fuzz.py [--count 30000] [--seed S] [--workers 4]
        [--xgboost] [--save DIR] [--replay SEED:INDEX,... [--gdb]] [--quick]
"""
import argparse
import importlib.util
import logging
import os
import pickle
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time
import warnings
from dataclasses import dataclass

from common import grouped_lines, parse_args, print_counts  # first: see common

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

import quelvo_core as qc  # noqa: E402
import fuzz_rows as fuzz  # noqa: E402 (found in the tests' folder)
import row_workers  # noqa: E402
import stored_use_cases as use  # noqa: E402
from adult_rows import adult, adult_loader  # noqa: E402
from quelvo_core.db import models  # noqa: E402

COLUMNS = ("refused", "loaded", "error", "exception", "crash", "hang", "memory")
FAILURES = ("crash", "hang", "memory")
QUICK_SEED = 1
PIPELINE_SHARE = 4  # the pipeline rows get one mutation in this many


@dataclass
class Row:
    kind: str  # the class, or the pipeline's
    name: str  # the variant, or what the pipeline row holds
    data: bytes
    mode: str  # how the worker loads and uses it: "use" or "loads"
    x: object = None
    y: object = None

    def __post_init__(self):
        self.parsed = fuzz.parse(self.data)

    def work(self, data):
        """What the worker takes to load (and use) data in place of this row."""
        return {"row": data, "x": self.x, "y": self.y, "plain": False} if self.mode == "use" else data


def estimator_rows(names=None):
    """The rows of every listed estimator class's variants, or of the classes named in `names`."""
    return [Row(v.cls.split(":")[1], v.name, use.Case(v, "", "legitimate", "as fitted").row(), "use", v.x, v.y)
            for v in use.variants(use.listed_estimators(names))]


def stored_row(pipeline):
    with models.get_session() as session:
        return session.get(models.PipelineRecord, pipeline.id).raw_pipeline


def pipeline_rows(boosted=False):
    """The rows recorded for a data pipeline on 120 rows of Adult (a forest of three trees, or,
    `boosted`, XGBoost's classifier of three rounds) and for the identification, repair and debias
    pipelines of its debias run. The kinds of the boosted rows say so; they leave out the data
    pipeline as recorded when made, which holds no fitted model."""
    random.seed(0)  # the pipelines' names
    logging.disable(logging.ERROR)
    loader = adult_loader(adult(rows=120), transforms=[qc.ConvertUnknownToNaN, qc.Dropna, qc.EncodeLabels],
                          random_seed=2)
    model = qc.DefaultXGBoostClassifier() if boosted else qc.DefaultRandomForestClassifier()
    model.model_architecture.set_params(n_estimators=3, n_jobs=1)
    data = qc.DataPipeline(loader, model=model, metrics=[qc.accuracy, qc.true_pos_rate])
    made = stored_row(data)
    data.run()
    identify = qc.IdentifyBiasSources(data)
    repair = qc.RepairResamplePipeline(identify, steps=[qc.ResampleBiasedSegmentsStep()])
    debias = qc.DebiasPipeline(data, identify_pipeline=identify, repair_pipeline=repair, metrics=[qc.accuracy])
    debias.run()
    logging.disable(logging.NOTSET)
    kind = "%s (XGBoost)" if boosted else "%s"
    fitted = [Row(kind % "DataPipeline", "after its run (as recording pickles it)", pickle.dumps(data), "loads"),
              Row(kind % "IdentifyBiasSources", "after the debias run", stored_row(identify), "loads"),
              Row(kind % "RepairResamplePipeline", "after the debias run", stored_row(repair), "loads"),
              Row(kind % "DebiasPipeline", "after its run", stored_row(debias), "loads")]
    return fitted if boosted else [Row("DataPipeline", "as recorded when made", made, "loads")] + fitted


def xgboost_installed():
    return importlib.util.find_spec("xgboost") is not None


class Fuzz:
    """The legitimate rows, and the mutations of a seed: mutation i changes row
    schedule[i % len(schedule)]. The rows: every listed estimator class's, the pipeline rows and,
    where XGBoost is installed, the pipeline rows of an XGBoost model; or, `xgboost_only`, those of
    XGBoost's classifier and the pipeline rows of an XGBoost model alone."""

    def __init__(self, xgboost_only=False):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            estimators = estimator_rows({"XGBClassifier"} if xgboost_only else None)
            pipelines = [] if xgboost_only else pipeline_rows()
            if xgboost_only or xgboost_installed():
                pipelines += pipeline_rows(boosted=True)
        self.rows = estimators + pipelines
        # the pipeline rows get about one mutation in PIPELINE_SHARE, whichever rows are fewer
        share = (PIPELINE_SHARE - 1) * len(pipelines)
        self.schedule = estimators * max(1, share // len(estimators)) + pipelines * max(1, len(estimators) // share)
        self.texts = sorted({t for row in self.rows for t in fuzz.texts_of(row.parsed)})

    def mutation(self, seed, index):
        """(row, kind of mutation, description, mutated bytes)."""
        row = self.schedule[index % len(self.schedule)]
        kind, how, data = fuzz.mutated(row.parsed, random.Random("%d:%d" % (seed, index)), self.texts)
        return row, kind, how, data


def column(outcome):
    verdict = use.verdict(outcome)
    return "loaded" if verdict == "worked" else verdict


def run(fuzzer, seed, count, args):
    """{index: (row, kind, description, outcome)} of the mutations 0..count-1, each unit of
    --chunk mutations of rows of one mode in a worker, --workers of them at a time; and the
    processes that outlived the worker that started them (ended since)."""
    by_mode = {}
    for i in range(count):
        by_mode.setdefault(fuzzer.schedule[i % len(fuzzer.schedule)].mode, []).append(i)
    units = [(mode, indexes[k:k + args.chunk]) for mode, indexes in by_mode.items()
             for k in range(0, len(indexes), args.chunk)]
    results, errors, left, lock, began = {}, [], [], threading.Lock(), time.perf_counter()
    stop = threading.Event()

    def work():
        while True:
            with lock:
                if not units or errors or stop.is_set():
                    return
                mode, unit = units.pop(0)
            made = [fuzzer.mutation(seed, i) for i in unit]
            try:
                done = row_workers.run_in_worker([row.work(data) for row, _, _, data in made], mode, args.timeout,
                                                 args.memory_mb, stop=stop)
            except row_workers.LeftBehind as error:  # reported once every mutation has run
                done = error.outcomes
                left.extend(error.processes)
            except row_workers.Stopped:
                return
            except BaseException as error:  # raised again by the main thread
                errors.append(error)
                return
            with lock:
                for i, (row, kind, how, _), outcome in zip(unit, made, done):
                    results[i] = (row, kind, how, outcome)
                failed = sum(column(r[3]) in FAILURES for r in results.values())
                print("%d of %d mutations in %.0f s, %d failures" % (len(results), count,
                                                                     time.perf_counter() - began, failed),
                      file=sys.stderr, flush=True)

    threads = [threading.Thread(target=work) for _ in range(max(1, args.workers))]
    for t in threads:
        t.start()
    try:
        for t in threads:
            t.join()
    except BaseException:  # Ctrl-C, or SIGTERM through common: the threads end their workers, and then stop
        stop.set()
        for t in threads:
            t.join()
        raise
    if errors:
        raise errors[0]
    return results, left


def counted(results, by):
    """{what by gives for a result (the kind of row, of mutation): {column: count}}."""
    counts = {}
    for result in results.values():
        counts.setdefault(by(result), dict.fromkeys(COLUMNS, 0))[column(result[3])] += 1
    return counts


def failure_lines(seed, results):
    """The failures, by kind of row, then by outcome: SEED:INDEX, row, kind and description of
    the mutation."""
    by = {}
    for i in sorted(results):
        row, kind, how, outcome = results[i]
        if column(outcome) in FAILURES:
            by.setdefault(row.kind, {}).setdefault(use.described(outcome), []).append(
                "%d:%d  %s  %s: %s" % (seed, i, row.name, kind, how))
    return grouped_lines(by)


def save(folder, seed, index, row, data):
    """Writes the mutated row and the worker's input that loads (and uses) it; their paths."""
    os.makedirs(folder, exist_ok=True)
    stem = os.path.join(folder, "%d-%d" % (seed, index))
    with open(stem + ".pkl", "wb") as f:
        f.write(data)
    with open(stem + ".case", "wb") as f:
        pickle.dump([row.work(data)], f)
    return stem + ".pkl", stem + ".case"


GDB = ["gdb", "-batch", "-nx", "-ex", "set pagination off", "-ex", "set print thread-events off",
       "-ex", "run", "-ex", "bt 40", "--args"]


def replay(fuzzer, keys, args):
    """Makes each mutation SEED:INDEX again and runs it in a worker of its own session, under
    Python's fault handler (or, with --gdb, under gdb, which prints the native stack where it
    stopped): prints the row, the mutation, the worker's last report and the end of what it
    wrote. A worker past its time is sent SIGABRT (the fault handler then writes its threads'
    stacks), then it is ended with the processes it started."""
    with tempfile.TemporaryDirectory(prefix="quelvo-fuzz-replay-") as folder:
        for key in keys:
            seed, index = map(int, key.split(":"))
            row, kind, how, data = fuzzer.mutation(seed, index)
            print("%s  %s: %s  %s: %s" % (key, row.kind, row.name, kind, how), flush=True)
            _, case = save(args.save or folder, seed, index, row, data)
            command = (GDB if args.gdb else []) + [sys.executable, "-X", "faulthandler", row_workers.WORKER, case,
                                                   "0", row.mode, str(args.memory_mb)]
            out, err = (open(os.path.join(folder, name), "w+b") for name in ("out", "err"))
            with out, err:
                proc, mark = row_workers.start_worker(command, row_workers.worker_env(folder), stdout=out,
                                                      stderr=subprocess.STDOUT if args.gdb else err, cwd=folder)
                try:
                    if not _ended(proc, out, args.timeout):
                        proc.send_signal(signal.SIGABRT)
                        time.sleep(2)
                        print("  stopped after %.0f s" % args.timeout)
                finally:
                    row_workers.end_worker(proc, mark)
                out.seek(0)
                err.seek(0)
                print("  exit %s" % proc.returncode)
                text = (out.read() + err.read()).decode(errors="replace").splitlines()
            shown = [line for line in text if not line.startswith(("Extension modules:", "[Detaching", "[New", "[Thread"))]
            print("\n".join("  | " + line for line in shown[-70:]), flush=True)


def _ended(proc, out, timeout):
    """Whether the worker ended within `timeout` seconds of reporting itself ready (its imports
    may take up to 180 s before)."""
    began, ready = time.monotonic(), None
    # not reaped here: end_worker ends its group by the worker's process id
    while os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
        if ready is None:
            with open(out.name, "rb") as f:
                ready = time.monotonic() if b'"ready"' in f.read() else None
        if time.monotonic() - (began + 180 if ready is None else ready) > timeout:
            return False
        time.sleep(0.2)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=30_000, help="mutations to load")
    parser.add_argument("--seed", type=int, default=None, help="the mutations' seed (default: a new one, printed)")
    parser.add_argument("--workers", type=int, default=4, help="worker processes at a time")
    parser.add_argument("--chunk", type=int, default=250, help="mutations loaded by one worker process")
    parser.add_argument("--timeout", type=float, default=20.0, help="seconds a row may take before it counts as a hang")
    parser.add_argument("--memory-mb", type=int, default=2048, help="each worker's cap beyond what its imports use")
    parser.add_argument("--save", default="", help="write each failing row, and its worker's input, to this folder")
    parser.add_argument("--replay", default="", help="comma-separated SEED:INDEX: run these mutations again, "
                                                     "under the fault handler")
    parser.add_argument("--gdb", action="store_true", help="with --replay: under gdb, for the native stack")
    parser.add_argument("--xgboost", action="store_true",
                        help="only the rows that hold XGBoost models: its classifier's, and the pipeline rows of one")
    args = parse_args(parser, count=2000, seed=QUICK_SEED, workers=2, chunk=250)
    if args.xgboost and not xgboost_installed():
        parser.error("--xgboost: XGBoost is not installed")

    began = time.perf_counter()
    fuzzer = Fuzz(xgboost_only=args.xgboost)
    made = time.perf_counter() - began
    if args.replay:
        replay(fuzzer, args.replay.split(","), args)
        return
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2**31)
    print("seed %d: %d mutations of %d rows (%d of pipelines, %s bytes)" % (
        seed, args.count, len(fuzzer.rows), sum(r.mode == "loads" for r in fuzzer.rows),
        "-".join(str(f(len(r.data) for r in fuzzer.rows)) for f in (min, max))), flush=True)
    results, left = run(fuzzer, seed, args.count, args)
    print_counts("row", counted(results, lambda r: r[0].kind), COLUMNS, "mutated")
    print()
    print_counts("mutation", counted(results, lambda r: r[1]), COLUMNS, "mutated")
    print("rows made in %.1f s, mutations loaded and used in %.1f s by %d workers" % (
        made, time.perf_counter() - began - made, args.workers))
    lines = failure_lines(seed, results)
    if args.save:
        for i, (row, _, _, outcome) in sorted(results.items()):
            if column(outcome) in FAILURES:
                save(args.save, seed, i, row, fuzzer.mutation(seed, i)[3])
        os.makedirs(args.save, exist_ok=True)
        with open(os.path.join(args.save, "failures.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")
    if lines:
        print("\n%d failures:" % sum(column(r[3]) in FAILURES for r in results.values()))
        print("\n".join(lines))
    if left:
        print("\n%d processes outlived the worker that started them (ended since):" % len(left))
        print("\n".join("  " + process for process in left))
    if lines or left:
        sys.exit(1)


if __name__ == "__main__":
    main()
