"""Whatever a stored row sets in a listed estimator or transformer, using what it loads is bounded.

The list drives the test: every listed estimator and transformer class has small legitimate
instances fitted in stored_use_cases (a listed class without one fails), and every place of their
pickled state, down through the listed objects they hold, is changed in turn: arrays (an extra
leading or trailing axis, the first dimension x1000, empty, another dtype, object dtype; a field
appended to a structured one, the byte order swapped, Fortran order; NaN or infinity at the first
item of a float one), integers (0, -1, 2**31, 10**9), floats (NaN, either infinity, -1, 0), sparse
index arrays (decreasing, beyond the shape, no stored values), callables (NumPy functions that
make arrays of a size set by their keywords, stored beside them or in a partial, and a builtin),
every field of a state (a key of a state dict or of a dict held there, an item of a tuple state:
removed, its key renamed, set to None, and set to a value of another type: an int, a text, a
list, a dict or an array, by what it held), and every object held (held many times instead:
repeated 10 times in a list, 1000 times in a tuple, and 10**6 times through six levels of lists
of 10, each written once and then referred to through the pickle's memo, so that a row of a few
hundred bytes expands when used), and every object's whole state (left out: the object made and
given nothing), and every XGBoost model's values that XGBoost's own API can write
(xgboost_documents.semantic_changes). Each changed row is loaded with restricted_loads and used on
100 rows (predictions, transforms and their inverse, leaves and decision paths, neighbours and
their graphs, score, feature names, staged predictions, every fitted property, XGBoost's dumps
and raw model, iteration, length, text forms, copies, pickling, freeing) in a worker process whose
address space is capped at 2 GB beyond what it uses after its imports. Each must be refused as it
loads, raise a Python exception when used, or work: never crash, hang or run out of memory.
The legitimate instances load and are used as plain unpickling's are.

The test runs a deterministic sample: every change of a sparse matrix or a callable, every
change of XGBoost's classifier where XGBoost is installed (binary and multi-class, and of the
booster of the others: DART, early stopped, vector leaves, gblinear, 2**20 hashed features),
every change of three fields and of two objects held of every other class, one change of every
other attribute, and every way of changing that the class offers; bench/bench_stored_use.py runs
every change.
"""
import os
import subprocess
import sys

import pytest

from row_workers import LeftBehind, end_worker, marked_processes, start_worker
from stored_use_cases import cases_of, failure, fits, listed_estimators, run, sample, variants

# The instances are fitted and their rows used once per test process, in two worker processes
# side by side: all tests of this module go to one test process when the run is spread.
pytestmark = [pytest.mark.xdist_group("stored-use"),
              pytest.mark.skipif(not sys.platform.startswith("linux"),
                                 reason="the worker caps its memory through /proc")]

CLASSES = sorted(fits())


def short(cls):
    return cls.split(":")[1]


@pytest.fixture(scope="module")
def ran():
    """(the sample of every listed class's cases, their outcomes, the processes that outlived
    the worker that started them)."""
    cases = sample([case for variant in variants() for case in cases_of(variant)])
    try:
        return cases, run(cases, workers=2, timeout=20.0, memory_mb=2048), []
    except LeftBehind as error:
        return cases, error.outcomes, error.processes


@pytest.fixture(scope="module")
def outcomes(ran):
    """{listed class: [(case, outcome)]} of the sample of every listed class's cases."""
    cases, done, _ = ran
    by_class = {}
    for case, outcome in zip(cases, done):
        by_class.setdefault(case.variant.cls, []).append((case, outcome))
    return by_class


def test_every_listed_estimator_class_is_fitted_legitimately():
    missing = [cls for cls in listed_estimators() if cls not in fits()]
    assert not missing, "listed classes without a legitimate fitting in stored_use_cases.fits: %s" % missing


def test_the_workers_leave_no_process_behind(ran):
    """Models stored with n_jobs=-1 start joblib's pool of processes in the worker that uses
    them: the worker ends it, and nothing it started outlives it."""
    _, _, left = ran
    assert not left, "processes outlived the worker that started them (ended since):\n" + "\n".join(left)


POOL = "from joblib import Parallel, delayed; Parallel(n_jobs=2)(delayed(abs)(-i) for i in range(4)); "
READY = "print('ready', flush=True); "


@pytest.mark.parametrize("code, wait", [
    (POOL + READY + "import os, signal; os.kill(os.getpid(), signal.SIGKILL)", 5.0),  # crashed
    (POOL + READY + "import time; time.sleep(600)", 0.0),  # hangs
], ids=["crashed", "hangs"])
def test_a_worker_that_dies_or_hangs_is_ended_with_its_pool(code, wait):
    proc, mark = start_worker([sys.executable, "-c", code], os.environ, stdout=subprocess.PIPE)
    assert proc.stdout.readline() == b"ready\n"
    assert len(marked_processes(mark)) >= 3, "the pool's processes, marked as the worker is"  # and the worker's
    assert end_worker(proc, mark, wait) == []  # its group ended: none outlived it
    proc.stdout.close()
    assert marked_processes(mark) == {}


def test_what_a_worker_leaves_outside_its_group_is_reported_and_ended():
    code = ("import subprocess, sys; subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(600)'], "
            "start_new_session=True)")
    proc, mark = start_worker([sys.executable, "-c", code], os.environ)
    left = end_worker(proc, mark, wait=60.0)
    assert len(left) == 1 and "time.sleep(600)" in left[0], left
    assert marked_processes(mark) == {}


def failures(outcomes, cls, legitimate):
    if cls not in outcomes:
        pytest.skip("not listed with the libraries installed here")
    found = [failure(case, outcome) for case, outcome in outcomes[cls] if (case.owner is None) == legitimate]
    return [line for line in found if line]


@pytest.mark.parametrize("cls", CLASSES, ids=short)
def test_legitimate_instances_load_and_are_used_as_plainly_loaded(cls, outcomes):
    bad = failures(outcomes, cls, legitimate=True)
    assert not bad, "\n".join(bad)


@pytest.mark.parametrize("cls", CLASSES, ids=short)
def test_changed_rows_are_refused_or_used_harmlessly(cls, outcomes):
    bad = failures(outcomes, cls, legitimate=False)
    assert not bad, "%d of the changed rows failed:\n%s" % (len(bad), "\n".join(bad))
