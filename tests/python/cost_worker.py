"""Measures what loading one pickle costs, by plain unpickling and by the restricted loader,
in a process of its own, and prints both as one line of JSON:

    python cost_worker.py PICKLE_FILE

For each route: the wall time, the processor time of the loading thread (what other
processes on a busy machine change least), the growth of the peak resident memory over what
the process held before (Linux's VmHWM, reset between the routes), and how the load ended
("loaded", or the type of the error it raised)."""
import json
import os
import pickle
import sys
import time


def kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise LookupError(field)


def measure(load, data):
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from what the process holds now
    base = kib("VmRSS")
    start, start_cpu = time.perf_counter(), time.thread_time()
    try:
        load(data)
        outcome = "loaded"
    except Exception as error:
        outcome = type(error).__name__
    seconds, cpu_seconds = time.perf_counter() - start, time.thread_time() - start_cpu
    return {"seconds": seconds, "cpu_seconds": cpu_seconds, "peak_mb": (kib("VmHWM") - base) / 1024.0,
            "outcome": outcome}


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    from quelvo_core.db import models

    models.restricted_loads(pickle.dumps(None))  # the catalogue is made before anything is measured
    report = {"plain": measure(pickle.loads, data), "restricted": measure(models.restricted_loads, data)}
    sys.stdout.write(json.dumps(report) + "\n")
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
