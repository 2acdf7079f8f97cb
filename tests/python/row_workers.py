"""Crafted stored rows, and the worker processes that load them: shared by the tests of stored
rows and by the benchmark of what loaded rows do when they are used.

A crafted row may crash the process that loads or uses it, so each is loaded in a worker
process (load_worker.py): run_in_worker hands it the rows and tells a clean outcome from a
crash, a hang or a memory blow-up, starting a new worker at the next row after one died.

A worker may start processes of its own (joblib's pool, when a loaded model runs in parallel,
and the pool's resource trackers). Each worker is started in a session and process group of its
own, marked in its environment, which the processes it starts inherit: when it ends, its group
is ended, and any process still marked after that is ended by its id and reported
(LeftBehind), as is anything a worker that ended by itself left running.
"""
import io
import json
import os
import pickle
import selectors
import signal
import subprocess
import sys
import tempfile
import time
import uuid

import quelvo_core as qc

WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "load_worker.py")
MARK = "QUELVO_TEST_WORKER"  # the environment variable that marks a worker and what it starts


class LeftBehind(RuntimeError):
    """Processes that a worker started and that outlived it (each ended since, by its id), with
    the outcomes of the cases, which are complete."""

    def __init__(self, processes, outcomes=None):
        super().__init__("%d processes outlived the worker that started them (ended since): %s"
                         % (len(processes), "; ".join(processes)))
        self.processes, self.outcomes = list(processes), outcomes


class Stopped(Exception):
    """The run was stopped (its `stop` event set) before every case had its outcome."""


def run_in_worker(cases, mode="loads", timeout=20.0, memory_mb=1500, trusted=(), paths=(), stop=None):
    """The outcome of loading each of `cases` in a worker process: refused, loaded, error,
    memory, or, when the worker died or stopped answering, crash or hang (a new worker then goes
    on with the next case). `timeout` bounds each case (seconds). A worker that reports the
    steps of a case (mode "use") has a crash or hang named with the last step it began, "at".
    The worker trusts the modules `trusted`, found on `paths` too. Raises LeftBehind, once every
    case has its outcome, when a process that a worker started outlived it; raises Stopped, the
    worker ended, soon after the threading.Event `stop` is set (by another thread)."""
    with tempfile.TemporaryDirectory(prefix="quelvo-load-worker-") as folder:
        return _run_cases(folder, cases, mode, timeout, memory_mb, worker_env(folder, trusted, paths), stop)


def worker_env(folder, trusted=(), extra_paths=()):
    """The environment of a worker process that runs in `folder`: this package and the tests'
    modules importable, the user's data directory in `folder`, one thread per library."""
    paths = [os.path.abspath(p) for p in extra_paths] + [os.path.dirname(os.path.abspath(qc.__file__))]
    paths += [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    # One BLAS and OpenMP thread: each thread's buffers would count against the worker's cap. The
    # process pool that n_jobs=-1 starts has two processes whatever the machine's cores, so that
    # what a case starts, and how long it takes, is the same on every machine.
    return dict(os.environ, PYTHONPATH=os.pathsep.join(paths), XDG_DATA_HOME=os.path.join(folder, "data"),
                PYTHONWARNINGS="ignore", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", LOKY_MAX_CPU_COUNT="2",
                QUELVO_TEST_TRUSTED=",".join(trusted))


def start_worker(args, env, **options):
    """(process, mark): `args` started in a session and process group of its own, with a mark
    of its own in its environment (inherited by whatever it starts): see end_worker."""
    mark = uuid.uuid4().hex
    proc = subprocess.Popen(args, env=dict(env, **{MARK: mark}), start_new_session=True, **options)
    return proc, mark


def end_worker(proc, mark, wait=0.0):
    """Ends a worker that start_worker started and everything it started; returns a description
    of each process that outlived it (ended since). The worker is given `wait` seconds to end by
    itself: when it does, with exit code 0, any process it leaves running is reported. Then its
    process group is ended, and any marked process still running (one that left the group) is
    ended by its id and reported."""
    left = marked_processes(mark, grace=5.0) if _exited(proc, wait) == 0 else {}
    try:
        os.killpg(proc.pid, signal.SIGKILL)  # the worker is not reaped yet: the group's id is still its own
    except (ProcessLookupError, PermissionError):
        pass
    proc.wait()
    _kill(left)
    escaped = marked_processes(mark, grace=5.0)
    _kill(escaped)
    left.update(escaped)
    return ["%d (%s)" % (pid, command) for pid, command in sorted(left.items())]


def _kill(processes):
    for pid in processes:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def _exited(proc, wait):
    """The exit code of proc once it has ended, within `wait` seconds, without reaping it (so
    that its process id, the id of its group, is not reused); None when it is still running or
    was ended by a signal."""
    deadline = time.monotonic() + wait
    while True:
        info = os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        if info is not None:
            return info.si_status if info.si_code == os.CLD_EXITED else None
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.02)


def marked_processes(mark, grace=0.0):
    """{process id: command line} of the running processes whose environment has `mark`, once
    none is left or after `grace` seconds (a pool's resource tracker ends soon after its
    pool). Processes that have ended and wait to be reaped have no environment: not counted."""
    deadline, needle = time.monotonic() + grace, ("%s=%s" % (MARK, mark)).encode() + b"\0"
    while True:
        found = {}
        for entry in os.listdir("/proc") if os.path.isdir("/proc") else ():
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if needle not in f.read():
                        continue
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    found[int(entry)] = f.read().replace(b"\0", b" ").decode(errors="replace").strip()[:200]
            except OSError:  # ended meanwhile, or not ours to read
                continue
        if not found or time.monotonic() >= deadline:
            return found
        time.sleep(0.05)


# how long a worker may take to end by itself, by how it stopped answering: once it has answered
# every case it ends its pools first; once it died it is ending; a worker that hangs is ended at once
ENDING = {"answered": 60.0, "died": 5.0, "hangs": 0.0}


def _run_cases(folder, cases, mode, timeout, memory_mb, env, stop):
    path = os.path.join(folder, "cases.pkl")
    with open(path, "wb") as f:
        pickle.dump(list(cases), f)
    outcomes, i, left = [None] * len(cases), 0, []
    while i < len(cases):
        proc, mark = start_worker([sys.executable, WORKER, path, str(i), mode, str(memory_mb)], env,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=folder)
        ending = "hangs"
        try:
            i, ending = _outcomes_of(proc, cases, outcomes, i, timeout, stop)
        finally:
            left += end_worker(proc, mark, ENDING[ending])
            proc.stdout.close()
        if ending == "died":
            outcomes[i - 1]["code"] = proc.returncode
    if left:
        raise LeftBehind(left, outcomes)
    return outcomes


def _outcomes_of(proc, cases, outcomes, i, timeout, stop=None):
    """Reads the outcomes that the worker proc reports, from case i on, until it has answered
    every case, died (that case's outcome is a crash) or stopped answering (a hang). Returns the
    next case to run and how the worker stopped: "answered", "died" or "hangs". Raises Stopped
    once `stop` is set."""
    selector = selectors.DefaultSelector()
    selector.register(proc.stdout, selectors.EVENT_READ)
    pending, step, deadline = b"", None, time.monotonic() + 180  # its start (imports) may take longer
    while i < len(cases):
        remaining = deadline - time.monotonic()
        if not selector.select(max(0.0, min(remaining, 0.5))):  # a glance at `stop` twice a second
            if stop is not None and stop.is_set():
                raise Stopped()
            if remaining > 0.5:
                continue
            outcomes[i] = dict({"outcome": "hang"}, **({"at": step} if step else {}))
            return i + 1, "hangs"
        chunk = os.read(proc.stdout.fileno(), 1 << 16)
        if not chunk:  # its exit code is known once it is reaped
            outcomes[i] = dict({"outcome": "crash"}, **({"at": step} if step else {}))
            return i + 1, "died"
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
    return i, "answered"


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
