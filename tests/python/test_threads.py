"""Fits and predictions on several threads (pexil._engine, the estimators'
n_jobs): the same bits at every thread count as the cores' own single-thread
methods; the interpreter lock released while they work, so other Python
threads run; Ctrl-C stops them."""

import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from _pexil_core import PexilClassifierCore, PexilRegressorCore
from pexil import PexilClassifier, PexilRegressor, _engine, _params

THREAD_COUNTS = [1, 2, 3, 7, 16]


def hostile_rows(n, d, seed, infinities=True):
    """Rows of a table the passes split over threads: large enough that
    nodes take the threaded paths, with NaN, +-inf (which the estimators
    refuse), ties and a feature beyond 1e6 in magnitude."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    X[:, 1] = np.round(X[:, 1], 1)  # ties
    X[:, -1] *= 3e6
    X[rng.random(n) < 0.02, 2] = np.nan
    if infinities:
        X[rng.random(n) < 0.005, 3] = np.inf
        X[rng.random(n) < 0.005, 3] = -np.inf
    return X


def configuration_cases():
    modes = ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"]
    cases = []
    for i, mode in enumerate(modes):
        cases.append(dict(kind="regression", mode=mode, weights=i % 2 == 0, subsample=1.0 if i < 2 else 0.7,
                          validation=i % 2 == 1))
        for classes in (2, 3, 10):
            cases.append(dict(kind=classes, mode=mode, weights=(i + classes) % 2 == 0,
                              subsample=0.8 if mode == "hybrid" else 1.0, validation=classes == 3))
    return cases


def fit_arguments(case, n=30_000, d=6, seed=0):
    X = hostile_rows(n, d, seed)
    signal_ = np.nan_to_num(X[:, 0] + 0.5 * X[:, 1] - 0.3 * np.nan_to_num(X[:, 2]), posinf=0.0, neginf=0.0)
    if case["kind"] == "regression":
        core = PexilRegressorCore(n_estimators=6, split_mode=case["mode"], subsample=case["subsample"])
        y = signal_ + np.sin(X[:, 4])
    else:
        classes = case["kind"]
        core = PexilClassifierCore(n_estimators=4 if classes > 3 else 6, split_mode=case["mode"],
                                   subsample=case["subsample"])
        edges = np.quantile(signal_, np.linspace(0, 1, classes + 1)[1:-1])
        y = np.searchsorted(edges, signal_).astype(np.int64)
    weights = np.where(np.arange(n) % 5 == 0, 0.0, 1.0 + np.arange(n) % 3) if case["weights"] else None
    if case["validation"]:
        X_val, y_val, rounds = X[: n // 5], y[: n // 5], 3
    else:
        X_val, y_val, rounds = None, None, 0
    return core, X, y, weights, X_val, y_val, rounds


def case_id(case):
    kind = "regression" if case["kind"] == "regression" else f"{case['kind']} classes"
    return f"{kind}, {case['mode']}"


def predictions(core, X, n_jobs=None):
    """Every prediction method of the core, on its own or through the engine."""
    methods = ["predict"] + (["predict_proba", "decision_function"] if isinstance(core, PexilClassifierCore) else [])
    if n_jobs is None:
        return [getattr(core, method)(X) for method in methods]
    return [getattr(_engine, method)(core, X, n_jobs) for method in methods]


@pytest.mark.parametrize("case", configuration_cases(), ids=case_id)
def test_every_thread_count_fits_and_predicts_the_single_thread_bits(case):
    core, X, y, weights, X_val, y_val, rounds = fit_arguments(case)
    core.fit(X, y, weights, X_val, y_val, rounds)
    expected_bytes, expected = core.to_bytes(), predictions(core, X)
    for n_jobs in THREAD_COUNTS:
        threaded, *_ = fit_arguments(case)
        _engine.fit(threaded, X, y, weights, X_val, y_val, rounds, 0.0, None, n_jobs)
        assert threaded.to_bytes() == expected_bytes, f"{n_jobs} threads"
        assert threaded.validation_loss == core.validation_loss
        for actual, wanted in zip(predictions(core, X, n_jobs), expected):
            assert actual.dtype == wanted.dtype and actual.tobytes() == wanted.tobytes(), f"{n_jobs} threads"


@pytest.fixture
def threads_for_small_tables(monkeypatch):
    """Small tables fitted on the threads n_jobs asks for, as large ones
    are, so that the estimators' tests reach the threaded fit."""
    monkeypatch.setattr(_params, "VALUES_PER_FIT_THREAD", 1)


@pytest.mark.parametrize("estimator", [PexilRegressor, PexilClassifier])
def test_estimators_give_the_same_model_for_every_n_jobs(estimator, threads_for_small_tables):
    X = hostile_rows(20_000, 5, 3, infinities=False)
    y = np.nan_to_num(X[:, 0] - X[:, 1])
    if estimator is PexilClassifier:
        y = np.where(y > 0, "yes", "no")
    models = [estimator(n_estimators=5, n_jobs=n_jobs, handle_missing="passthrough").fit(X, y)
              for n_jobs in (None, -1, 1, 2, 5)]
    first = models[0]
    for model in models[1:]:
        assert model._core.to_bytes() == first._core.to_bytes()
        assert np.array_equal(model.predict(X), first.predict(X))


@pytest.mark.parametrize("estimator", [PexilRegressor, PexilClassifier])
def test_staged_methods_give_the_same_stages_for_every_n_jobs(estimator):
    X = hostile_rows(20_000, 5, 5, infinities=False)
    y = np.nan_to_num(X[:, 0] + X[:, 1])
    if estimator is PexilClassifier:
        y = np.digitize(y, [-1.0, 0.5])
    model = estimator(n_estimators=6, handle_missing="passthrough", n_jobs=1).fit(X, y)
    methods = ["staged_predict"] + (["staged_predict_proba", "staged_decision_function"]
                                    if estimator is PexilClassifier else [])
    for method in methods:
        expected = [stage.copy() for stage in getattr(model.set_params(n_jobs=1), method)(X)]
        for n_jobs in (3, 16):
            stages = [stage.copy() for stage in getattr(model.set_params(n_jobs=n_jobs), method)(X)]
            assert len(stages) == len(expected)
            assert all(a.tobytes() == b.tobytes() for a, b in zip(stages, expected)), (method, n_jobs)


@pytest.mark.parametrize("n_jobs, rows, columns, threads", [
    (8, 100, 10, 1),                # a small table: one thread
    (8, 100_000, 10, 2),            # a thread per VALUES_PER_FIT_THREAD values
    (8, 1_000_000, 20, 8),          # no more than asked for
    (3, 10_000_000, 200, 3),
    (-1, 0, 5, 1),
])
def test_a_fit_takes_no_more_threads_than_its_size_uses(n_jobs, rows, columns, threads):
    assert _params.VALUES_PER_FIT_THREAD == 500_000
    assert _params.fit_thread_count(n_jobs, rows, columns) == min(threads, _params.thread_count(n_jobs))


@pytest.mark.parametrize("rows, columns, threads_without, threads_with", [
    (6_400, 20, 1, 4),   # a table too small for a second thread, but for its candidates
    (800, 8, 1, 1),      # too small for either
])
def test_sparse_candidates_count_toward_a_fits_threads(rows, columns, threads_without, threads_with):
    assert _params.fit_thread_count(4, rows, columns) == threads_without
    assert _params.fit_thread_count(4, rows, columns, oblique_candidates=16) == threads_with


@pytest.mark.parametrize("n_jobs", [0, -(2**31) - 1, 1.5, "2"])
def test_n_jobs_outside_its_range_is_refused(n_jobs):
    with pytest.raises(ValueError, match="n_jobs"):
        PexilRegressor(n_estimators=2, n_jobs=n_jobs).fit(np.zeros((20, 2)), np.arange(20.0))


def test_the_engine_refuses_no_threads():
    core = PexilRegressorCore(n_estimators=2)
    with pytest.raises(ValueError, match="n_jobs must be at least 1"):
        _engine.fit(core, np.zeros((20, 2)), np.arange(20.0), None, None, None, 0, 0.0, None, 0)
    assert not core.fitted


def ticks_during(work):
    """How many times another Python thread got to run (every millisecond)
    while work() ran on this one."""
    stop = threading.Event()
    ticks = []

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            stop.wait(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        start = time.monotonic()
        work()
        end = time.monotonic()
    finally:
        stop.set()
        ticker.join()
    return sum(start < tick < end for tick in ticks), end - start


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_other_python_threads_run_during_a_fit_and_a_prediction(n_jobs, threads_for_small_tables):
    X = hostile_rows(60_000, 8, 4, infinities=False)
    y = np.nan_to_num(X[:, 0] * X[:, 1])
    model = PexilRegressor(n_estimators=30, n_jobs=n_jobs, split_mode="hybrid")
    fit_ticks, fit_seconds = ticks_during(lambda: model.fit(X, y))
    rows = np.tile(X, (8, 1))
    predict_ticks, predict_seconds = ticks_during(lambda: model.predict(rows))
    # With the lock held through the call the other thread would not run at
    # all; it gets a tick in most milliseconds.
    assert fit_ticks >= min(20, fit_seconds * 1000 / 4), (fit_ticks, fit_seconds)
    assert predict_ticks >= min(5, predict_seconds * 1000 / 4), (predict_ticks, predict_seconds)


INTERRUPTED_CHILD = textwrap.dedent("""
    import signal, sys
    import numpy as np
    signal.signal(signal.SIGINT, signal.default_int_handler)
    from pexil import PexilRegressor, _params
    _params.VALUES_PER_FIT_THREAD = 1  # the small table's fit on the threads asked for
    rng = np.random.default_rng(0)
    X = rng.normal(size=(20000, 10))
    y = X[:, 0] + X[:, 1] * X[:, 2]
    model = PexilRegressor(n_estimators=3, n_jobs=3).fit(X, y)
    before = model._core.to_bytes()
    if sys.argv[1] == "fit":
        work = lambda: PexilRegressor.fit(model.set_params(n_estimators=100000, split_mode="hybrid"), X, y)
    else:
        rows = np.tile(X, (200, 1))
        model.set_params(n_estimators=3)
        long_model = PexilRegressor(n_estimators=4000, n_jobs=3, min_samples_leaf=1).fit(X[:500], y[:500])
        work = lambda: long_model.predict(rows)
    print("working", flush=True)
    try:
        work()
    except KeyboardInterrupt:
        print("interrupted, unchanged=%s" % (model._core.to_bytes() == before), flush=True)
        sys.exit(0)
    sys.exit(2)
""")


@pytest.mark.parametrize("work", ["fit", "predict"])
def test_ctrl_c_stops_threaded_work(work):
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_CHILD, work], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "working"
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == 0, (out, err)
    assert "unchanged=True" in out
