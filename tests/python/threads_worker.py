"""Makes the first loads of a fresh process from several threads at the same moment, and
prints one line of JSON with what each thread got:

    python threads_worker.py ROWS_FILE THREADS

ROWS_FILE holds a pickled list of stored pipeline rows (bytes). The rows are first written to
the default project's database from the main thread (which loads nothing), then every thread,
released together, loads every row both through restricted_loads and through the project
look-up. What a second load gives is then compared with plain unpickling of the same row
(done afterwards, so that nothing is imported before the threads start)."""
import json
import os
import pickle
import sys
import threading


def main():
    rows_file, threads = sys.argv[1], int(sys.argv[2])
    with open(rows_file, "rb") as f:
        rows = pickle.load(f)
    import quelvo_core as qc
    from quelvo_core.db import models

    with models.get_session() as session:
        records = [models.PipelineRecord(name="row %d" % i, raw_pipeline=row) for i, row in enumerate(rows)]
        session.add_all(records)
        session.commit()
        ids = [r.id for r in records]
    start = threading.Barrier(threads)
    problems, loaded_forms = [], {}

    def work(k):
        start.wait()
        project = qc.project.get_current_project()
        for i, row in enumerate(rows):
            try:
                models.restricted_loads(row)
                # the first instances of a class in a process set the order its instances'
                # attributes pickle in: a second load is compared
                loaded_forms[k, i] = pickle.dumps(models.restricted_loads(row), protocol=4)
                if project.get_data_pipeline(ids[i]) is None:
                    problems.append("thread %d, row %d: the look-up skipped it" % (k, i))
            except Exception as error:
                problems.append("thread %d, row %d: %s: %s" % (k, i, type(error).__name__, error))

    workers = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    for i, row in enumerate(rows):
        pickle.loads(row)  # instances made after a first one share its table of attribute names
        expected = pickle.dumps(pickle.loads(row), protocol=4)
        problems += ["thread %d, row %d: loaded differently" % (k, i) for k in range(threads)
                     if (k, i) in loaded_forms and loaded_forms[k, i] != expected]
    sys.stdout.write(json.dumps({"problems": problems}) + "\n")
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
