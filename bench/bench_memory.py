"""Extra peak memory of a fit: the estimator against its core.

For each table (rows x columns; numbers, numbers with 5% missing values, or
a pandas data frame whose last two columns are categorical, one of pandas'
category type with two categories (one-hot encoded) and one of text with
40 (target encoded)) and each n_jobs, two fits of a regressor with the
defaults but for n_estimators: the core through pexil._engine on the
float64 matrix of the same shape (the categorical columns as codes), with
the seed the estimator draws, and PexilRegressor on the table. Each in a fresh process: the table is built,
a tiny fit loads every library, the peak resident memory (VmHWM) is reset
to the current one, and the fit's extra peak is VmHWM after it minus the
resident memory before it, printed as a multiple of the training matrix
(rows x columns float64 bytes). Usage:

    .venv/bin/python bench/bench_memory.py [--shapes 1000000x20 200000x200]
        [--jobs 1 4 16] [--tables dense missing categorical] [--estimators 10]
"""

import argparse
import json
import subprocess
import sys

MEASURE = r"""
import gc, json, sys
import numpy as np
rows, cols, table, n_jobs, n_estimators, which = (int(sys.argv[1]), int(sys.argv[2]), sys.argv[3],
                                                  int(sys.argv[4]), int(sys.argv[5]), sys.argv[6])
import _pexil_core
from pexil import PexilRegressor, _engine
from pexil._params import draw_seed

rng = np.random.default_rng(0)
X = rng.normal(size=(rows, cols))
y = X[:, 0] + np.sin(X[:, 1]) + 0.1 * rng.normal(size=rows)
if table == "missing":
    X[rng.random(X.shape) < 0.05] = np.nan
if table == "categorical":
    X[:, -2] = rng.integers(0, 2, rows)
    X[:, -1] = rng.integers(0, 40, rows)
    if which == "estimator":
        import pandas as pd
        frame = pd.DataFrame(X[:, :-2], columns=[f"x{j}" for j in range(cols - 2)])
        frame["kind"] = pd.Categorical(np.array(["basic", "premium"])[X[:, -2].astype(int)])
        frame["city"] = np.array([f"city{k}" for k in range(40)], dtype=object)[X[:, -1].astype(int)]
        X = frame
PexilRegressor(n_estimators=2).fit(np.random.default_rng(1).normal(size=(200, 3)), np.arange(200.0))


def kib(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))


gc.collect()
with open("/proc/self/clear_refs", "w") as clear_refs:
    clear_refs.write("5")
before = kib("VmRSS")
if which == "core":
    # The estimator's seed: the same trees, grown in the same working memory.
    core = _pexil_core.PexilRegressorCore(n_estimators=n_estimators, random_state=draw_seed(0))
    _engine.fit(core, X, y, None, None, None, 0, 0.0, None, n_jobs)
else:
    PexilRegressor(n_estimators=n_estimators, n_jobs=n_jobs).fit(X, y)
print(json.dumps({"extra": (kib("VmHWM") - before) * 1024 / (rows * cols * 8)}))
"""


def measure(rows, cols, table, n_jobs, n_estimators, which):
    child = subprocess.run([sys.executable, "-c", MEASURE, str(rows), str(cols), table, str(n_jobs),
                            str(n_estimators), which], capture_output=True, text=True, check=True)
    return json.loads(child.stdout.splitlines()[-1])["extra"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shapes", nargs="+", default=["1000000x20", "200000x200"])
    parser.add_argument("--jobs", nargs="+", type=int, default=[1, 4, 16])
    parser.add_argument("--tables", nargs="+", default=["dense", "missing", "categorical"])
    parser.add_argument("--estimators", type=int, default=10)
    arguments = parser.parse_args()
    print(f"{'rows x cols':>16}  {'table':<12} {'n_jobs':>6}  {'core':>6}  {'estimator':>9}  "
          f"(extra peak / training matrix, {arguments.estimators} trees)")
    for shape in arguments.shapes:
        rows, cols = (int(part) for part in shape.split("x"))
        for table in arguments.tables:
            for n_jobs in arguments.jobs:
                core, estimator = (measure(rows, cols, table, n_jobs, arguments.estimators, which)
                                   for which in ("core", "estimator"))
                print(f"{rows:>9,} x {cols:<4}  {table:<12} {n_jobs:>6}  {core:>6.2f}  "
                      f"{estimator:>9.2f}", flush=True)


if __name__ == "__main__":
    main()
