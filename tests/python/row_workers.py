"""Crafted stored rows, and the worker processes that load them: shared by the tests of stored
rows and by the benchmark of what loaded rows do when they are used.

A crafted row may crash the process that loads or uses it, so each is loaded in a worker
process (load_worker.py): run_in_worker hands it the rows and tells a clean outcome from a
crash, a hang or a memory blow-up, starting a new worker at the next row after one died.
"""
import io
import json
import os
import pickle
import selectors
import subprocess
import sys
import tempfile
import time

import quelvo_core as qc

WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "load_worker.py")


def run_in_worker(cases, mode="loads", timeout=20.0, memory_mb=1500, trusted=(), paths=()):
    """The outcome of loading each of `cases` in a worker process: refused, loaded, error,
    memory, or, when the worker died or stopped answering, crash or hang (a new worker then goes
    on with the next case). `timeout` bounds each case (seconds). A worker that reports the
    steps of a case (mode "use") has a crash or hang named with the last step it began, "at".
    The worker trusts the modules `trusted`, found on `paths` too."""
    with tempfile.TemporaryDirectory(prefix="quelvo-load-worker-") as folder:
        return _run_cases(folder, cases, mode, timeout, memory_mb, _worker_env(folder, trusted, paths))


def _worker_env(folder, trusted=(), extra_paths=()):
    paths = [os.path.abspath(p) for p in extra_paths] + [os.path.dirname(os.path.abspath(qc.__file__))]
    paths += [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    # One BLAS and OpenMP thread: each thread's buffers would count against the worker's cap. The
    # process pool that n_jobs=-1 starts has two processes whatever the machine's cores, so that
    # what a case starts, and how long it takes, is the same on every machine.
    return dict(os.environ, PYTHONPATH=os.pathsep.join(paths), XDG_DATA_HOME=os.path.join(folder, "data"),
                PYTHONWARNINGS="ignore", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", LOKY_MAX_CPU_COUNT="2",
                QUELVO_TEST_TRUSTED=",".join(trusted))


def _run_cases(folder, cases, mode, timeout, memory_mb, env):
    path = os.path.join(folder, "cases.pkl")
    with open(path, "wb") as f:
        pickle.dump(list(cases), f)
    outcomes, i = [None] * len(cases), 0
    while i < len(cases):
        proc = subprocess.Popen([sys.executable, WORKER, path, str(i), mode, str(memory_mb)], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=env, cwd=folder)
        selector = selectors.DefaultSelector()
        selector.register(proc.stdout, selectors.EVENT_READ)
        pending, step, deadline = b"", None, time.monotonic() + 180  # its start (imports) may take longer
        while i < len(cases):
            if not selector.select(max(0.0, deadline - time.monotonic())):
                proc.kill()
                outcomes[i] = dict({"outcome": "hang"}, **({"at": step} if step else {}))
                i += 1
                break
            chunk = os.read(proc.stdout.fileno(), 1 << 16)
            if not chunk:
                proc.wait()
                outcomes[i] = dict({"outcome": "crash", "code": proc.returncode}, **({"at": step} if step else {}))
                i += 1
                break
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                report = json.loads(line)
                if "step" in report:
                    step = report["step"]
                    continue
                if not report.get("ready"):
                    outcomes[report["i"]] = report
                    i = report["i"] + 1
                step, deadline = None, time.monotonic() + timeout
        proc.kill()
        proc.wait()
        proc.stdout.close()
    return outcomes


def crafted(obj, swap):
    """The pickle of `obj`, in which every object o for which swap(o) is not None is written
    as the reduce value swap(o) gives (a callable, its arguments and a state)."""
    class Crafting(pickle.Pickler):
        def reducer_override(self, o):
            r = swap(o)
            return NotImplemented if r is None else r

    out = io.BytesIO()
    Crafting(out, protocol=4).dump(obj)
    return out.getvalue()
