"""Pexil's estimators beside YDF's sparse oblique gradient boosting on the
benchmark's synthetic workloads (bench/peer_run.py's WORKLOADS: the same
rows, the same train/test split), both at their defaults, one thread each:
test accuracy (classification) or R² (regression) and the wall seconds of
the fit. Each (workload, model) runs in a fresh single-threaded process.

    .venv/bin/python bench/synthetic_vs_sparse_oblique.py [--workloads ...]
        [--pexil PARAM=VALUE ...] [--json FILE] [--peer-from FILE]

--pexil sets Pexil's parameters beyond the defaults (values are read as
Python literals: ``--pexil n_estimators=300 early_stopping=True``).
"""

from __future__ import annotations

import argparse
import ast
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_WORKLOADS = ["binary_50k", "multiclass5_50k", "rotated", "regression", "friedman1"]
ONE_THREAD = {name: "1" for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS",
                                     "MKL_NUM_THREADS")}
# The goal: at least the peer's score at no more than this share of its fit time.
FIT_SHARE_GOAL = 0.1


def run_one(workload_name, model, pexil_params):
    import numpy as np

    sys.path.insert(0, HERE)
    from peer_run import WORKLOADS

    spec = WORKLOADS[workload_name]
    rows = spec.train_rows
    X, y = spec.maker(rows + spec.test_rows)
    X = np.ascontiguousarray(X, dtype=np.float64)
    regression = spec.task == "regression"
    y = y.astype(np.float64) if regression else y.astype(np.int64)
    X_train, y_train, X_test, y_test = X[:rows], y[:rows], X[rows:], y[rows:]
    if model == "pexil":
        import pexil

        estimator = (pexil.PexilRegressor if regression else pexil.PexilClassifier)(
            **(pexil_params | {"n_jobs": 1}))
        started = time.perf_counter()
        estimator.fit(X_train, y_train)
        fit_s = time.perf_counter() - started
        predicted = estimator.predict(X_test)
        extra = {"n_iter": int(estimator.n_iter_)}
    else:
        import pandas as pd
        import ydf

        ydf.verbose(0)
        columns = [f"x{j}" for j in range(X.shape[1])]
        frame = pd.DataFrame(X_train, columns=columns).assign(target=y_train)
        task = ydf.Task.REGRESSION if regression else ydf.Task.CLASSIFICATION
        learner = ydf.GradientBoostedTreesLearner(label="target", task=task,
                                                  split_axis="SPARSE_OBLIQUE", num_threads=1)
        started = time.perf_counter()
        fitted = learner.train(frame)
        fit_s = time.perf_counter() - started
        output = np.asarray(fitted.predict(pd.DataFrame(X_test, columns=columns)))
        if regression:
            predicted = output
        else:
            classes = np.asarray([int(c) for c in fitted.label_classes()])
            predicted = classes[(output > 0.5).astype(int)] if output.ndim == 1 else \
                classes[np.argmax(output, axis=1)]
        extra = {}
    if regression:
        from sklearn.metrics import r2_score
        score = float(r2_score(y_test, predicted))
    else:
        score = float(np.mean(predicted == y_test))
    return {"workload": workload_name, "model": model, "score": score, "fit_s": fit_s} | extra


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workloads", nargs="+", default=DEFAULT_WORKLOADS)
    parser.add_argument("--pexil", nargs="*", default=[], metavar="PARAM=VALUE")
    parser.add_argument("--json")
    parser.add_argument("--peer-from", metavar="FILE",
                        help="take the peer's figures from an earlier run's --json file")
    parser.add_argument("--worker", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        workload_name, model, params = args.worker
        print(json.dumps(run_one(workload_name, model, json.loads(params))))
        return
    pexil_params = {}
    for pair in args.pexil:
        key, _, value = pair.partition("=")
        pexil_params[key] = ast.literal_eval(value)
    results = []
    stored = {}
    if args.peer_from:
        with open(args.peer_from) as earlier:
            stored = {r["workload"]: r for r in json.load(earlier)["results"]
                      if r["model"] == "ydf_oblique"}
    print(f"command: {' '.join(['python', 'bench/synthetic_vs_sparse_oblique.py'] + sys.argv[1:])}")
    print(f"nproc {len(os.sched_getaffinity(0))}, load at the start "
          f"{[round(v, 2) for v in os.getloadavg()]}")
    print(f"{'workload':<18}{'Pexil':>9}{'fit s':>9}{'rounds':>8}{'YDF oblique':>13}{'fit s':>9}"
          f"{'score diff':>12}{'fit share':>11}  goal")
    for name in args.workloads:
        found = {}
        for model in ("pexil", "ydf_oblique"):
            if model in ("ydf_oblique",) and name in stored:
                found[model] = stored[name] | {"taken_from": args.peer_from}
                results.append(found[model])
                continue
            command = [sys.executable, os.path.abspath(__file__), "--worker", name, model,
                       json.dumps(pexil_params)]
            completed = subprocess.run(command, capture_output=True, text=True, check=True,
                                       env=os.environ | ONE_THREAD)
            found[model] = json.loads(completed.stdout.strip().splitlines()[-1])
            results.append(found[model])
        mine, theirs = found["pexil"], found["ydf_oblique"]
        share = mine["fit_s"] / theirs["fit_s"]
        met = mine["score"] >= theirs["score"] and share <= FIT_SHARE_GOAL
        print(f"{name:<18}{mine['score']:>9.4f}{mine['fit_s']:>9.2f}{mine['n_iter']:>8}"
              f"{theirs['score']:>13.4f}{theirs['fit_s']:>9.2f}"
              f"{mine['score'] - theirs['score']:>+12.4f}{share:>11.3f}  {'met' if met else 'not met'}",
              flush=True)
        if args.json:  # after every workload, so that an interrupted run keeps its figures
            with open(args.json, "w") as out:
                json.dump({"command": sys.argv, "pexil": pexil_params, "results": results}, out,
                          indent=1)
    print(f"load at the end {[round(v, 2) for v in os.getloadavg()]}")


if __name__ == "__main__":
    main()
