"""Fits and times one configuration on one workload, in a process of its own.

Times are CPU seconds of this process (time.process_time): every library
runs on one thread, so on an idle machine they equal wall time, and on a
shared machine they are not inflated by other processes' turns on the cores.

Run by bench/peers.py, one fresh interpreter per (workload, configuration,
repetition), so that imports, caches and the peak resident set of one
configuration never leak into another. Prints one JSON object.

    python bench/peer_run.py WORKLOAD CONFIGURATION
"""

import os

# One thread everywhere, set before any library that reads these is imported.
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_name] = "1"

import gc  # noqa: E402
import json  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

N_FEATURES = 20
TEST_ROWS = 25_000
# The reference fit with exact greedy splits on every row is too slow for
# repeated runs at 100,000 rows; it fits on the first rows only.
EXACT_GB_ROWS = 20_000
TREES, DEPTH, LEARNING_RATE, MIN_LEAF = 100, 3, 0.1, 10

# name -> (task, training rows, maker); each maker returns (X, y) of
# training rows + TEST_ROWS rows, from a fixed seed.
WORKLOADS = {}


def workload(name, task, rows):
    def register(maker):
        WORKLOADS[name] = (task, rows, maker)
        return maker
    return register


@workload("friedman1", "regression", 100_000)
def friedman1(n):
    from sklearn.datasets import make_friedman1
    return make_friedman1(n_samples=n, n_features=N_FEATURES, noise=1.0, random_state=0)


@workload("regression", "regression", 100_000)
def linear_regression(n):
    from sklearn.datasets import make_regression
    return make_regression(n_samples=n, n_features=N_FEATURES, n_informative=10, noise=10.0,
                           random_state=0)


def classification(n, classes):
    from sklearn.datasets import make_classification
    return make_classification(n_samples=n, n_features=N_FEATURES, n_informative=10,
                               n_redundant=4, n_classes=classes, random_state=0)


for _rows in (100_000, 50_000):
    workload(f"binary_{_rows // 1000}k", "binary", _rows)(lambda n: classification(n, 2))
    workload(f"multiclass5_{_rows // 1000}k", "multiclass", _rows)(lambda n: classification(n, 5))


@workload("rotated", "binary", 100_000)
def rotated_boundary(n):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, N_FEATURES))
    direction = rng.normal(size=N_FEATURES)
    return X, (X @ direction > 0).astype(np.int64)


# configuration -> (display name, maker(task) returning an unfitted model
# with fit/predict, and whether it fits on EXACT_GB_ROWS rows only).
def pexil(split_mode):
    def make(task):
        import _pexil_core
        core = _pexil_core.PexilRegressorCore if task == "regression" else _pexil_core.PexilClassifierCore
        return PexilCoreModel(core(n_estimators=TREES, learning_rate=LEARNING_RATE, max_depth=DEPTH,
                                   min_samples_leaf=MIN_LEAF, split_mode=split_mode))
    return make


class PexilCoreModel:
    """Pexil through its core, as the estimators call it, without their input checks."""

    def __init__(self, core):
        self.core = core

    def fit(self, X, y):
        self.core.fit(X, y if y.dtype == np.float64 else y.astype(np.int64))
        return self

    def predict(self, X):
        return self.core.predict(X)

    def predict_proba(self, X):
        return self.core.predict_proba(X)


def hist_gradient_boosting(task):
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
    cls = HistGradientBoostingRegressor if task == "regression" else HistGradientBoostingClassifier
    return cls(max_iter=TREES, learning_rate=LEARNING_RATE, max_depth=DEPTH, max_leaf_nodes=None,
               min_samples_leaf=MIN_LEAF, early_stopping=False, random_state=0)


def gradient_boosting(task):
    from sklearn.ensemble import GradientBoostingClassifier, GradientBoostingRegressor
    cls = GradientBoostingRegressor if task == "regression" else GradientBoostingClassifier
    return cls(n_estimators=TREES, learning_rate=LEARNING_RATE, max_depth=DEPTH,
               min_samples_leaf=MIN_LEAF, random_state=0)


def xgboost(tree_method):
    def make(task):
        import xgboost as xgb
        cls = xgb.XGBRegressor if task == "regression" else xgb.XGBClassifier
        # min_child_weight is a hessian sum: for squared error it counts rows.
        return cls(n_estimators=TREES, learning_rate=LEARNING_RATE, max_depth=DEPTH,
                   min_child_weight=MIN_LEAF if task == "regression" else 1,
                   tree_method=tree_method, n_jobs=1, nthread=1, random_state=0)
    return make


def lightgbm(task):
    import lightgbm as lgb
    cls = lgb.LGBMRegressor if task == "regression" else lgb.LGBMClassifier
    return cls(n_estimators=TREES, learning_rate=LEARNING_RATE, max_depth=DEPTH,
               num_leaves=2 ** DEPTH, min_child_samples=MIN_LEAF, n_jobs=1, verbose=-1,
               random_state=0)


CONFIGURATIONS = {
    "pexil_hybrid": ("Pexil hybrid", pexil("hybrid"), False),
    "pexil_hybrid_sampled": ("Pexil hybrid_sampled", pexil("hybrid_sampled"), False),
    "pexil_sefr_only": ("Pexil sefr_only", pexil("sefr_only"), False),
    "hgb": ("HistGradientBoosting", hist_gradient_boosting, False),
    "gb": (f"GradientBoosting ({EXACT_GB_ROWS // 1000}k rows)", gradient_boosting, True),
    "xgb_exact": ("XGBoost exact", xgboost("exact"), False),
    "xgb_hist": ("XGBoost hist", xgboost("hist"), False),
    "lightgbm": ("LightGBM", lightgbm, False),
}


def memory_kib(field):
    """VmRSS or VmHWM of this process in KiB, from /proc/self/status."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not found in /proc/self/status")


def reset_peak_memory():
    """Sets the peak resident set (VmHWM) back to the current one; False where
    the kernel does not allow it, and the peak then includes the data set-up."""
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        return True
    except OSError:
        return False


def call_seconds(call, calls, batches=5):
    """Median CPU seconds of one call, over `batches` timed groups of `calls`
    calls each, after two untimed calls."""
    call()
    call()
    per_call = []
    for _ in range(batches):
        start = time.process_time()
        for _ in range(calls):
            call()
        per_call.append((time.process_time() - start) / calls)
    return float(np.median(per_call))


def score(task, model, X, y):
    if task == "regression":
        residual = y - model.predict(X)
        return float(1.0 - residual @ residual / ((y - y.mean()) @ (y - y.mean())))
    return float(np.mean(np.argmax(model.predict_proba(X), axis=1) == y))


def main():
    workload_name, configuration = sys.argv[1], sys.argv[2]
    task, rows, maker = WORKLOADS[workload_name]
    display, make_model, fits_on_subsample = CONFIGURATIONS[configuration]
    X, y = maker(rows + TEST_ROWS)
    X = np.ascontiguousarray(X, dtype=np.float64)
    y = y.astype(np.float64) if task == "regression" else y.astype(np.int64)
    X_train, y_train = X[:rows], y[:rows]
    X_test, y_test = np.ascontiguousarray(X[rows:]), y[rows:]
    if fits_on_subsample:
        X_train, y_train = X_train[:EXACT_GB_ROWS], y_train[:EXACT_GB_ROWS]
    X_train = np.ascontiguousarray(X_train)
    predict = (lambda A: model.predict(A)) if task == "regression" else (lambda A: model.predict_proba(A))

    with threadpool_limits(limits=1):
        model = make_model(task)
        gc.collect()
        peak_is_fit_only = reset_peak_memory()
        resident_before = memory_kib("VmRSS")
        start, start_wall = time.process_time(), time.perf_counter()
        model.fit(X_train, y_train)
        fit_seconds = time.process_time() - start
        fit_wall_seconds = time.perf_counter() - start_wall
        extra_peak_kib = memory_kib("VmHWM") - resident_before
        batch_seconds = call_seconds(lambda: predict(X_test), 1)
        one_row = X_test[:1]
        thousand_rows = X_test[:1000]
        one_row_seconds = call_seconds(lambda: predict(one_row), 200)
        thousand_row_seconds = call_seconds(lambda: predict(thousand_rows), 10)
        test_score = score(task, model, X_test, y_test)

    print(json.dumps({
        "workload": workload_name, "configuration": configuration, "display": display,
        "task": task, "train_rows": int(X_train.shape[0]), "test_rows": int(X_test.shape[0]),
        "fit_s": fit_seconds, "fit_wall_s": fit_wall_seconds, "batch_predict_s": batch_seconds,
        "one_row_s": one_row_seconds, "thousand_rows_s": thousand_row_seconds,
        "extra_peak_mib": extra_peak_kib / 1024, "matrix_mib": X_train.nbytes / 2 ** 20,
        "peak_is_fit_only": peak_is_fit_only, "score": test_score,
    }))


if __name__ == "__main__":
    main()
