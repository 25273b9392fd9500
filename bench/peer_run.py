"""Fits and times one configuration on one workload at one thread count, in a
process of its own.

Times are wall seconds (time.perf_counter): at N threads the CPU time of the
process counts every thread's turn, and a peer's idle threads that spin
count too, so only wall time says how long a caller waits. The CPU seconds
of the fit are recorded beside it.

Run by bench/peers.py, one fresh interpreter per (workload, configuration,
thread count, repetition), so that imports, caches, thread pools and the
peak resident set of one configuration never leak into another. Prints one
JSON object.

    python bench/peer_run.py WORKLOAD CONFIGURATION [THREADS]

THREADS (default 1) is given to every library: Pexil's estimators as n_jobs
(one-row prediction excepted, which runs at n_jobs=None as users call it),
the engine (pexil._engine) that fits Pexil's cores, XGBoost's n_jobs,
LightGBM's n_jobs (its num_threads), threadpoolctl's limit for
HistGradientBoosting's OpenMP, and OMP_NUM_THREADS, OPENBLAS_NUM_THREADS and
MKL_NUM_THREADS, set before anything that reads them is imported.
"""

import os
import sys


def thread_argument(argv):
    """The THREADS argument, a count of at least one."""
    threads = int(argv[3]) if len(argv) > 3 else 1
    if threads < 1:
        raise SystemExit(f"THREADS must be at least 1, got {threads}")
    return threads


if __name__ == "__main__":
    # Before numpy, scipy or any OpenMP runtime reads them.
    for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[_name] = str(thread_argument(sys.argv))

import copy  # noqa: E402
import gc  # noqa: E402
import json  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

N_FEATURES = 20
# The reference fit with exact greedy splits on every row is too slow for
# repeated runs at 100,000 rows; it fits on the first rows only.
EXACT_GB_ROWS = 20_000
TREES, DEPTH, LEARNING_RATE, MIN_LEAF = 100, 3, 0.1, 10

# name -> Workload; each maker returns (X, y) of train_rows + test_rows
# rows, from a fixed seed.
WORKLOADS = {}


class Workload:
    def __init__(self, name, task, train_rows, test_rows, maker, listed=True):
        self.name, self.task, self.maker = name, task, maker
        self.train_rows, self.test_rows = train_rows, test_rows
        # False: run only when named (the plumbing test's tiny workload).
        self.listed = listed


def workload(name, task, train_rows, test_rows=25_000, listed=True):
    def register(maker):
        WORKLOADS[name] = Workload(name, task, train_rows, test_rows, maker, listed)
        return maker
    return register


def friedman1(n):
    from sklearn.datasets import make_friedman1
    return make_friedman1(n_samples=n, n_features=N_FEATURES, noise=1.0, random_state=0)


workload("friedman1", "regression", 100_000)(friedman1)
# n x 20 rows, 75 % of them for training and the rest for prediction.
for _name, _rows, _listed in (("friedman1_100k", 100_000, True), ("friedman1_1m", 1_000_000, True),
                              ("friedman1_smoke", 2_000, False)):
    workload(_name, "regression", _rows * 3 // 4, _rows // 4, _listed)(friedman1)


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


# ---------------------------------------------------------------- models
# Each maker takes (task, threads) and returns an unfitted model with fit,
# predict, predict_proba and predict_one (one row, as a user calls it).


class PexilEstimatorModel:
    """Pexil as users call it: PexilRegressor or PexilClassifier with
    n_jobs=threads, every input check and encoding of the fit included. One
    row is predicted at n_jobs=None, the default a user leaves in place."""

    def __init__(self, split_mode, task, threads):
        from pexil import PexilClassifier, PexilRegressor
        cls = PexilRegressor if task == "regression" else PexilClassifier
        # Every setting the core lacks given as the core fits (no sparse
        # candidates, no guard, no early stopping), so that the estimator
        # and its core fit one model whatever the estimators' defaults.
        self.estimator = cls(n_estimators=TREES, learning_rate=LEARNING_RATE, max_depth=DEPTH,
                             min_samples_leaf=MIN_LEAF, split_mode=split_mode, random_state=0,
                             reg_lambda=0.0, oblique_candidates=0, rows_per_dense_term=0,
                             axis_sample="random", early_stopping=False, n_jobs=threads)
        self.task = task
        self.predict_one = None

    def fit(self, X, y):
        self.estimator.fit(X, y)
        # The same fitted model (a shallow copy shares the core) at n_jobs=None.
        at_default_threads = copy.copy(self.estimator)
        at_default_threads.n_jobs = None
        self.predict_one = (at_default_threads.predict if self.task == "regression"
                            else at_default_threads.predict_proba)
        return self

    def predict(self, X):
        return self.estimator.predict(X)

    def predict_proba(self, X):
        return self.estimator.predict_proba(X)


class PexilCoreModel:
    """Pexil's core, fitted and predicted through pexil._engine at `threads`
    threads (the engine the estimators call), on the float64 matrix as
    given, without the estimators' checks and encoding. One row goes through
    the engine at every usable core, as an estimator at n_jobs=None sends it."""

    def __init__(self, split_mode, task, threads):
        # Imported here, before the timed fit, as the estimator's process
        # imports pexil when it builds the estimator.
        import _pexil_core
        from pexil import _engine
        cls = _pexil_core.PexilRegressorCore if task == "regression" else _pexil_core.PexilClassifierCore
        self.core = cls(n_estimators=TREES, learning_rate=LEARNING_RATE, max_depth=DEPTH,
                        min_samples_leaf=MIN_LEAF, split_mode=split_mode, random_state=0)
        self.engine, self.task, self.threads = _engine, task, threads

    def fit(self, X, y):
        self.engine.fit(self.core, X, y, None, None, None, 0, 0.0, None, self.threads)
        return self

    def predict(self, X):
        return self.engine.predict(self.core, X, self.threads)

    def predict_proba(self, X):
        return self.engine.predict_proba(self.core, X, self.threads)

    def predict_one(self, X):
        default = len(os.sched_getaffinity(0))
        if self.task == "regression":
            return self.engine.predict(self.core, X, default)
        return self.engine.predict_proba(self.core, X, default)


class PeerModel:
    """A peer's scikit-learn estimator; one row at the same thread count."""

    def __init__(self, model, task):
        self.model, self.task = model, task

    def fit(self, X, y):
        self.model.fit(X, y)
        return self

    def predict(self, X):
        return self.model.predict(X)

    def predict_proba(self, X):
        return self.model.predict_proba(X)

    def predict_one(self, X):
        return self.predict(X) if self.task == "regression" else self.predict_proba(X)


def pexil(split_mode, model_class):
    return lambda task, threads: model_class(split_mode, task, threads)


def hist_gradient_boosting(task, threads):
    # Its OpenMP threads: OMP_NUM_THREADS in this process, and threadpoolctl's
    # limit around the timed calls (main).
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
    cls = HistGradientBoostingRegressor if task == "regression" else HistGradientBoostingClassifier
    return PeerModel(cls(max_iter=TREES, learning_rate=LEARNING_RATE, max_depth=DEPTH,
                         max_leaf_nodes=None, min_samples_leaf=MIN_LEAF, early_stopping=False,
                         random_state=0), task)


def gradient_boosting(task, threads):
    # One thread whatever `threads` says: the library has no threads.
    from sklearn.ensemble import GradientBoostingClassifier, GradientBoostingRegressor
    cls = GradientBoostingRegressor if task == "regression" else GradientBoostingClassifier
    return PeerModel(cls(n_estimators=TREES, learning_rate=LEARNING_RATE, max_depth=DEPTH,
                         min_samples_leaf=MIN_LEAF, random_state=0), task)


def xgboost(tree_method):
    def make(task, threads):
        import xgboost as xgb
        cls = xgb.XGBRegressor if task == "regression" else xgb.XGBClassifier
        # min_child_weight is a hessian sum: for squared error it counts rows.
        return PeerModel(cls(n_estimators=TREES, learning_rate=LEARNING_RATE, max_depth=DEPTH,
                             min_child_weight=MIN_LEAF if task == "regression" else 1,
                             tree_method=tree_method, n_jobs=threads, random_state=0), task)
    return make


def lightgbm(task, threads):
    import lightgbm as lgb
    cls = lgb.LGBMRegressor if task == "regression" else lgb.LGBMClassifier
    # n_jobs is LightGBM's num_threads, for fit and predict alike.
    return PeerModel(cls(n_estimators=TREES, learning_rate=LEARNING_RATE, max_depth=DEPTH,
                         num_leaves=2 ** DEPTH, min_child_samples=MIN_LEAF, n_jobs=threads,
                         verbose=-1, random_state=0), task)


class Configuration:
    def __init__(self, display, maker, subsample=False, threaded=True, core_of=None):
        self.display, self.maker = display, maker
        # Fits on the first EXACT_GB_ROWS training rows only.
        self.subsample = subsample
        # False: the library runs on one thread at any count (run at one count only).
        self.threaded = threaded
        # For a core configuration, the estimator configuration it stands beside.
        self.core_of = core_of


SPLIT_MODES = ("hybrid", "hybrid_sampled", "sefr_only")
CONFIGURATIONS = {}
for _mode in SPLIT_MODES:
    CONFIGURATIONS[f"pexil_{_mode}"] = Configuration(f"Pexil {_mode}", pexil(_mode, PexilEstimatorModel))
for _mode in SPLIT_MODES:
    CONFIGURATIONS[f"pexil_{_mode}_core"] = Configuration(
        "  its core (engine)", pexil(_mode, PexilCoreModel), core_of=f"pexil_{_mode}")
CONFIGURATIONS.update({
    "hgb": Configuration("HistGradientBoosting", hist_gradient_boosting),
    "gb": Configuration(f"GradientBoosting ({EXACT_GB_ROWS // 1000}k rows)", gradient_boosting,
                        subsample=True, threaded=False),
    "xgb_exact": Configuration("XGBoost exact", xgboost("exact")),
    "xgb_hist": Configuration("XGBoost hist", xgboost("hist")),
    "lightgbm": Configuration("LightGBM", lightgbm),
})


# ---------------------------------------------------------------- measuring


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
    """Median wall seconds of one call, over `batches` timed groups of
    `calls` calls each, after two untimed calls."""
    call()
    call()
    per_call = []
    for _ in range(batches):
        start = time.perf_counter()
        for _ in range(calls):
            call()
        per_call.append((time.perf_counter() - start) / calls)
    return float(np.median(per_call))


def score(task, model, X, y):
    if task == "regression":
        residual = y - model.predict(X)
        return float(1.0 - residual @ residual / ((y - y.mean()) @ (y - y.mean())))
    return float(np.mean(np.argmax(model.predict_proba(X), axis=1) == y))


def measure(workload_name, configuration_name, threads):
    """One fit and its predictions; the JSON object printed."""
    from threadpoolctl import threadpool_limits

    spec, configuration = WORKLOADS[workload_name], CONFIGURATIONS[configuration_name]
    task, rows = spec.task, spec.train_rows
    X, y = spec.maker(rows + spec.test_rows)
    X = np.ascontiguousarray(X, dtype=np.float64)
    y = y.astype(np.float64) if task == "regression" else y.astype(np.int64)
    X_train, y_train = X[:rows], y[:rows]
    X_test, y_test = np.ascontiguousarray(X[rows:]), y[rows:]
    if configuration.subsample:
        X_train, y_train = X_train[:EXACT_GB_ROWS], y_train[:EXACT_GB_ROWS]
    X_train = np.ascontiguousarray(X_train)
    del X, y
    predict = (lambda A: model.predict(A)) if task == "regression" else (lambda A: model.predict_proba(A))

    with threadpool_limits(limits=threads):
        model = configuration.maker(task, threads)
        gc.collect()
        peak_is_fit_only = reset_peak_memory()
        resident_before = memory_kib("VmRSS")
        start, start_cpu = time.perf_counter(), time.process_time()
        model.fit(X_train, y_train)
        fit_seconds = time.perf_counter() - start
        fit_cpu_seconds = time.process_time() - start_cpu
        extra_peak_kib = memory_kib("VmHWM") - resident_before
        batch_seconds = call_seconds(lambda: predict(X_test), 1)
        one_row = X_test[:1]
        thousand_rows = X_test[:1000]
        one_row_seconds = call_seconds(lambda: model.predict_one(one_row), 200)
        thousand_row_seconds = call_seconds(lambda: predict(thousand_rows), 10)
        test_score = score(task, model, X_test, y_test)

    return {
        "workload": workload_name, "configuration": configuration_name,
        "display": configuration.display, "threads": threads, "task": task,
        "train_rows": int(X_train.shape[0]), "test_rows": int(X_test.shape[0]),
        "fit_s": fit_seconds, "fit_cpu_s": fit_cpu_seconds, "batch_predict_s": batch_seconds,
        "one_row_s": one_row_seconds, "thousand_rows_s": thousand_row_seconds,
        "extra_peak_mib": extra_peak_kib / 1024, "matrix_mib": X_train.nbytes / 2 ** 20,
        "peak_is_fit_only": peak_is_fit_only, "score": test_score,
    }


def main():
    if len(sys.argv) not in (3, 4) or sys.argv[1] not in WORKLOADS or sys.argv[2] not in CONFIGURATIONS:
        raise SystemExit(f"usage: peer_run.py WORKLOAD CONFIGURATION [THREADS]\n"
                         f"  workloads: {' '.join(WORKLOADS)}\n"
                         f"  configurations: {' '.join(CONFIGURATIONS)}")
    print(json.dumps(measure(sys.argv[1], sys.argv[2], thread_argument(sys.argv))))


if __name__ == "__main__":
    main()
