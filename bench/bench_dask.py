"""Rows per second predicted in memory and on a local Dask cluster.

A PexilClassifier (100 trees of depth 3) fitted on 20,000 rows x 20 features
predicts probabilities for 1,000,000 rows: in this process, from a NumPy
array and a pandas DataFrame, and on a LocalCluster of worker processes
(one thread each) from a Dask array and a Dask DataFrame whose partitions
were generated on the workers and persisted there, so that the time is the
prediction's (model transfer and scheduling included), not the data's
transfer. Each timing is the best of --repeats runs. Usage:

    .venv/bin/python bench/bench_dask.py [--rows 1000000] [--workers 2] [--partitions 10]
"""

import argparse
import time

import dask.array as da
import numpy as np
import pandas as pd
from dask.core import flatten
from distributed import Client, LocalCluster, wait

import pexil.dask as pexil_dask
from pexil import PexilClassifier

N_FEATURES = 20
TRAINING_ROWS = 20_000


def labelled_rows(rng, n_rows):
    X = rng.normal(size=(n_rows, N_FEATURES))
    return X, (X[:, 0] + np.sin(3 * X[:, 1]) > 0).astype(np.int64)


def best_seconds(run, repeats, client=None):
    timings = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        timings.append(time.perf_counter() - start)
        if client is not None:
            forget(client, result)
    return min(timings)


def forget(client, collection):
    """Drop a persisted result from the cluster and wait until the scheduler
    has let go of its keys: the next run builds the same keys and must
    compute them again, not find them in memory."""
    keys = list(flatten(collection.__dask_keys__()))
    client.cancel(collection)
    while client.run_on_scheduler(scheduler_holds_any, keys=keys):
        time.sleep(0.05)


def scheduler_holds_any(dask_scheduler, keys):
    return any(key in dask_scheduler.tasks for key in keys)


def persisted(collection):
    collection = collection.persist()
    wait(collection)
    return collection


def report(where, container, n_rows, seconds):
    print(f"{where:<22}{container:<11}{n_rows:>10,}{seconds:>9.2f}{n_rows / seconds:>14,.0f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--partitions", type=int, default=10)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    names = [f"f{j}" for j in range(N_FEATURES)]
    X_train, y_train = labelled_rows(rng, TRAINING_ROWS)
    on_array = PexilClassifier(n_estimators=100, max_depth=3).fit(X_train, y_train)
    on_frame = PexilClassifier(n_estimators=100, max_depth=3).fit(
        pd.DataFrame(X_train, columns=names), y_train)

    print(f"predict_proba, 100 trees of depth 3, {N_FEATURES} features; best of {args.repeats}")
    print(f"{'where':<22}{'container':<11}{'rows':>10}{'seconds':>9}{'rows/s':>14}")
    X, _ = labelled_rows(rng, args.rows)
    frame = pd.DataFrame(X, columns=names)
    report("in memory", "numpy", args.rows,
           best_seconds(lambda: on_array.predict_proba(X), args.repeats))
    report("in memory", "pandas", args.rows,
           best_seconds(lambda: on_frame.predict_proba(frame), args.repeats))
    del X, frame

    with LocalCluster(n_workers=args.workers, processes=True, threads_per_worker=1,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        chunk_rows = -(-args.rows // args.partitions)
        X_dask = da.random.default_rng(1).normal(size=(args.rows, N_FEATURES),
                                                 chunks=(chunk_rows, N_FEATURES)).persist()
        frame_dask = X_dask.to_dask_dataframe(columns=names).persist()
        wait([X_dask, frame_dask])
        where = f"{args.workers} workers x 1 thread"
        report(where, "dask array", args.rows, best_seconds(
            lambda: persisted(pexil_dask.predict_proba(on_array, X_dask)), args.repeats, client))
        report(where, "dask frame", args.rows, best_seconds(
            lambda: persisted(pexil_dask.predict_proba(on_frame, frame_dask)), args.repeats,
            client))


if __name__ == "__main__":
    main()
