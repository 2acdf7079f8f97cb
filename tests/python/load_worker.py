"""Loads stored pipelines in a process of its own, one after another, and reports each
outcome as a line of JSON on standard output, so that a test tells a refusal from a crash, a
hang or a memory blow-up without importing the package once per pickle.

    python load_worker.py CASES FIRST MODE MEMORY_MB

CASES is a file that the test wrote: a pickled list of bytes, each a pickle to load. The
worker starts at index FIRST (after a crash the test starts a new worker at the next one).
MODE is "loads" (models.restricted_loads, then a light use of what it gives: text forms and
predictions, which is where inconsistent state crashes compiled code) or "row" (the pickle
stored as a pipeline row, then loaded by the project look-up, which logs why it skips it) or
"file" (as "loads", through models.RestrictedUnpickler over a file holding the pickle).
MEMORY_MB caps the address space beyond what the started worker uses. The modules named
(separated by commas) in the environment variable QUELVO_TEST_TRUSTED are trusted while loading.
"""
import io
import json
import logging
import os
import pickle
import resource
import sys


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
    cases_path, first, mode, memory = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    REPORTS = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    import quelvo_core  # noqa: F401
    from quelvo_core.db import models

    with open(cases_path, "rb") as f:
        cases = pickle.load(f)
    models.TRUSTED_PICKLE_MODULES[:] = [m for m in os.environ.get("QUELVO_TEST_TRUSTED", "").split(",") if m]
    models.restricted_loads(pickle.dumps(None))  # the catalogue is built before memory is capped
    cap_memory(memory)
    report(ready=True)
    for i in range(first, len(cases)):
        outcome = load_row(cases[i]) if mode == "row" else load(models, cases[i], from_file=mode == "file")
        report(i=i, **outcome)
    os._exit(0)


if __name__ == "__main__":
    main()
