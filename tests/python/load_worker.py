"""Loads stored pipelines in a process of its own, one after another, and reports each
outcome as a line of JSON on standard output, so that a test tells a refusal from a crash, a
hang or a memory blow-up without importing the package once per pickle.

    python load_worker.py CASES FIRST MODE MEMORY_MB

CASES is a file that the test wrote: a pickled list of bytes, each a pickle to load. The
worker starts at index FIRST (after a crash the test starts a new worker at the next one).
MODE is "loads" (models.restricted_loads, then a light use of what it gives: text forms and
predictions, which is where inconsistent state crashes compiled code) or "row" (the pickle
stored as a pipeline row, then loaded by the project look-up, which logs why it skips it) or
"file" (as "loads", through models.RestrictedUnpickler over a file holding the pickle) or "use"
(models.restricted_loads, then every use of the estimator or transformer loaded, see use_all: each
case is then a dict of the pickle "row", the rows "x" and labels "y" to use it on, and "plain",
whether to load and use it by plain unpickling too, for comparison). In mode "use" the worker
reports the step each case is at, {"step": ...}, before it takes it: where it crashed or hung.
MEMORY_MB caps the address space beyond what the started worker uses. The modules named
(separated by commas) in the environment variable QUELVO_TEST_TRUSTED are trusted while loading.
Before it exits, the worker ends joblib's pool of processes, if a case started one.
"""
import copy
import gc
import inspect
import io
import json
import logging
import os
import pickle
import resource
import signal
import sys
import time


REPORTS = None  # the worker's own standard output; what the package prints goes to standard error


def report(**fields):
    REPORTS.write(json.dumps(fields) + "\n")
    REPORTS.flush()


def cap_memory(megabytes):
    if not os.path.exists("/proc/self/status"):
        return  # the cap needs Linux's account of the address space in use
    with open("/proc/self/status") as f:
        used = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    limit = used + megabytes * 1024 * 1024
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def die_with_parent():
    """Has Linux kill this worker when the thread that started it ends, however it ends: the
    worker runs in a session of its own, which signals to the test's process group miss."""
    if sys.platform.startswith("linux"):
        import ctypes

        ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def use(obj, depth=0, seen=None):
    """Text forms of what was loaded, predictions of its fitted estimators, products of its
    sparse matrices and draws from its random generators."""
    import numpy as np
    import pandas as pd
    import scipy.sparse

    seen = set() if seen is None else seen
    if id(obj) in seen or depth > 6:
        return
    seen.add(id(obj))
    if scipy.sparse.issparse(obj) and obj.ndim <= 2:
        obj @ np.ones(obj.shape[-1])
    if isinstance(obj, (np.random.Generator, np.random.RandomState)):
        obj.standard_normal(2)
        (obj.integers if hasattr(obj, "integers") else obj.randint)(0, 3, 2)
    if isinstance(obj, (pd.DataFrame, pd.Series, pd.Index, np.ndarray)) or type(obj).__module__.startswith("pandas"):
        repr(obj)
        return
    n = getattr(obj, "__dict__", {}).get("n_features_in_") if hasattr(obj, "predict") else None
    if n is None and "_Booster" in getattr(obj, "__dict__", {}):  # XGBoost's classifier: its booster counts them
        n = obj.get_booster().num_features()
    if isinstance(n, int) and 0 < n < 10000:
        obj.predict(np.zeros((2, n)))
    if hasattr(obj, "query") and hasattr(obj, "get_arrays"):  # a ball or KD tree
        data = np.asarray(obj.get_arrays()[0])
        obj.query(data[:2], k=1)
    values = list(obj.values()) if isinstance(obj, dict) else list(obj) if isinstance(obj, (list, tuple)) else \
        list(getattr(obj, "__dict__", {}).values())
    for value in values:
        try:
            use(value, depth + 1, seen)
        except Exception:
            pass


def load(models, data, from_file=False):
    try:
        obj = models.RestrictedUnpickler(io.BytesIO(data)).load() if from_file else models.restricted_loads(data)
    except MemoryError:
        return {"outcome": "memory"}
    except Exception as error:
        return {"outcome": "refused" if isinstance(error, pickle.UnpicklingError) else "error",
                "type": type(error).__name__, "message": str(error)[:500]}
    try:
        use(obj)
    except MemoryError:
        return {"outcome": "memory"}
    except Exception:
        pass
    return {"outcome": "loaded"}


class Absent(Exception):
    """The loaded object has no such method."""


def used(obj, x, y):
    """(name, call) of each use of a loaded estimator or transformer on the rows x, with the
    labels y, in turn: its methods (inverse_transform on what transform gave; the graphs of
    neighbours as dense arrays), for XGBoost's classifier its dumps and raw model, its fitted
    properties (importances, estimators_samples_, ...), iteration (over the transformers a
    composition names, where it is subscripted by name), length, text forms and copies."""
    made = {}

    def bound(name):
        try:
            return getattr(obj, name)
        except AttributeError:
            raise Absent(name)

    def method(name, *args):
        return lambda: bound(name)(*args)

    def transformed():
        made["transformed"] = bound("transform")(x)

    def inverse():
        invert = bound("inverse_transform")
        if "transformed" not in made:
            raise LookupError("transform gave nothing to invert")
        return invert(made.pop("transformed"))

    def graph(name):
        return lambda: bound(name)(x).toarray()

    def items():
        """What the object holds: its items in turn, or those it names (transformers by name)."""
        if hasattr(kind, "__iter__") or hasattr(kind, "__len__"):
            return list(obj)
        get = bound("__getitem__")
        for named in ("named_transformers_", "named_transformers", "named_steps"):
            if hasattr(obj, named):
                return [get(name) for name in getattr(obj, named)]
        raise Absent("__getitem__")

    kind = type(obj)
    calls = [(name, method(name, x)) for name in ("predict", "predict_proba", "predict_log_proba",
                                                   "decision_function", "apply", "decision_path")]
    calls += [("transform", transformed), ("inverse_transform", inverse), ("kneighbors", method("kneighbors", x)),
              ("kneighbors_graph", graph("kneighbors_graph")), ("radius_neighbors", method("radius_neighbors", x)),
              ("radius_neighbors_graph", graph("radius_neighbors_graph")),
              ("score", method("score", x, y)), ("get_feature_names_out", method("get_feature_names_out"))]
    calls += [(name, lambda name=name: list(bound(name)(x)))
              for name in ("staged_predict", "staged_predict_proba", "staged_decision_function")]
    if hasattr(kind, "get_booster"):  # XGBoost's: its dumps and raw model
        calls += [("get_dump", lambda: bound("get_booster")().get_dump()),
                  ("trees_to_dataframe", lambda: bound("get_booster")().trees_to_dataframe()),
                  ("save_raw", lambda: bound("get_booster")().save_raw())]
    # its fitted properties (importances, the rows each estimator was fitted on, coefficients...)
    calls += [(name, lambda name=name: bound(name)) for name in sorted(dir(kind))
              if not name.startswith("_") and isinstance(inspect.getattr_static(kind, name, None), property)]
    if hasattr(kind, "__iter__") or hasattr(kind, "__getitem__"):
        calls.append(("iteration", items))
    if hasattr(kind, "__len__"):
        calls.append(("len", lambda: len(obj)))
    calls += [("repr", lambda: repr(obj)), ("str", lambda: str(obj)), ("copy", lambda: copy.copy(obj)),
              ("deepcopy", lambda: copy.deepcopy(obj)), ("pickle", lambda: pickle.dumps(obj, protocol=4))]
    return calls


class UsedUp(Exception):
    """A use ran out of memory: the case ends there."""


def use_all(obj, x, y):
    """{use: "ok", "absent" (the object has no such method) or the name of the exception that
    the use raised}. A MemoryError raises UsedUp, with the use that ran out."""
    results = {}
    for name, call in used(obj, x, y):
        report(step=name)
        try:
            call()
            results[name] = "ok"
        except Absent:
            results[name] = "absent"
        except MemoryError:
            raise UsedUp(name)
        except Exception as error:
            results[name] = type(error).__name__
    return results


def load_and_use(models, case):
    """The outcome of loading case["row"] and using what it gives (see use_all), then freeing
    it; with "plain", also what the same uses give on the plainly loaded object."""
    report(step="load")
    try:
        obj = models.restricted_loads(case["row"])
    except MemoryError:
        return {"outcome": "memory", "at": "load"}
    except Exception as error:
        return {"outcome": "refused" if isinstance(error, pickle.UnpicklingError) else "error",
                "type": type(error).__name__, "message": str(error)[:500]}
    try:
        outcome = {"outcome": "used", "uses": use_all(obj, case["x"], case["y"])}
        if case.get("plain"):
            outcome["plain"] = use_all(pickle.loads(case["row"]), case["x"], case["y"])
    except UsedUp as up:
        return {"outcome": "memory", "at": str(up)}
    report(step="free")
    del obj
    gc.collect()
    return outcome


def start_process_pool():
    """Starts joblib's pool of processes, and scikit-learn in them, before the first case, under
    the cap (which they inherit): what a model stored with n_jobs=-1 runs in parallel reuses it,
    so that its first use does not count their start against the case's time."""
    from sklearn.utils.parallel import Parallel, delayed

    Parallel(n_jobs=-1)(delayed(abs)(-i) for i in range(4))


def stop_process_pool():
    """Ends joblib's pool of processes, when one was started (by start_process_pool or by a
    loaded model that runs in parallel), and waits for its processes to end: they would
    otherwise outlive the worker, idle, for minutes."""
    from joblib.externals.loky import reusable_executor

    executor = reusable_executor._executor  # the pool that joblib reuses, if any; asking for it would start one
    if executor is not None:
        executor.shutdown(wait=True, kill_workers=True)


def load_row(data):
    import quelvo_core as qc
    from quelvo_core.db import models

    messages = []

    class Keep(logging.Handler):
        def emit(self, record):
            messages.append(record.getMessage())

    logging.getLogger("quelvo_core.project").addHandler(Keep())
    with models.get_session() as session:
        record = models.PipelineRecord(name="stored", raw_pipeline=data)
        session.add(record)
        session.commit()
        row_id = record.id
    loaded = qc.project.get_current_project().get_data_pipeline(row_id)
    return {"outcome": "skipped" if loaded is None else "loaded", "message": " ".join(messages)[:1000]}


def main():
    global REPORTS
    die_with_parent()
    cases_path, first, mode, memory = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    REPORTS = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    import quelvo_core  # noqa: F401
    from quelvo_core.db import models

    with open(cases_path, "rb") as f:
        cases = pickle.load(f)
    models.TRUSTED_PICKLE_MODULES[:] = [m for m in os.environ.get("QUELVO_TEST_TRUSTED", "").split(",") if m]
    models.restricted_loads(pickle.dumps(None))  # the catalogue is built before memory is capped
    if mode == "use":
        import scipy.sparse  # noqa: F401 (what using a loaded estimator imports, before the cap)
        import sklearn.utils  # noqa: F401
    cap_memory(memory)
    if mode == "use":
        start_process_pool()
    report(ready=True)
    try:
        for i in range(first, len(cases)):
            if mode == "use":
                began = time.perf_counter()
                outcome = dict(load_and_use(models, cases[i]), seconds=round(time.perf_counter() - began, 3))
            elif mode == "row":
                outcome = load_row(cases[i])
            else:
                outcome = load(models, cases[i], from_file=mode == "file")
            report(i=i, **outcome)
    finally:
        if "joblib" in sys.modules:  # a loaded object may have started a pool in any mode
            stop_process_pool()
    os._exit(0)


if __name__ == "__main__":
    main()
