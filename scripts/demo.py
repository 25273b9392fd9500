"""Demo: the Pexil estimators beside HistGradientBoosting and XGBoost on
scikit-learn's bundled data and on a rotated boundary, then early stopping
and the raw cores in every split mode."""

import time

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
from sklearn.model_selection import train_test_split
from threadpoolctl import threadpool_limits

import _pexil_core as core
from pexil import PexilClassifier, PexilRegressor

N_ESTIMATORS, MAX_DEPTH, LEARNING_RATE = 100, 3, 0.1


def best_time(call, repeats=3):
    """Fastest of a few runs, in seconds: single runs this short are noisy."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def rotated_boundary(rows=4000, features=8, seed=0):
    """Two classes split by a hyperplane at an angle to every axis: a
    boundary that axis-aligned trees can only approximate by a staircase."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1.0, 1.0, size=(rows, features))
    direction = np.random.default_rng(42).normal(size=features)
    return X, (X @ direction > 0).astype(np.int64)


def estimators(task):
    """Every model with the same 100 trees of depth 3 and learning rate 0.1."""
    trees = dict(max_depth=MAX_DEPTH, learning_rate=LEARNING_RATE)
    if task == "classification":
        models = {"Pexil": PexilClassifier(n_estimators=N_ESTIMATORS, **trees),
                  "HistGradientBoosting": HistGradientBoostingClassifier(
                      max_iter=N_ESTIMATORS, random_state=0, **trees)}
    else:
        models = {"Pexil": PexilRegressor(n_estimators=N_ESTIMATORS, **trees),
                  "HistGradientBoosting": HistGradientBoostingRegressor(
                      max_iter=N_ESTIMATORS, random_state=0, **trees)}
    try:
        import xgboost
    except ImportError:
        return models
    xgb_class = xgboost.XGBClassifier if task == "classification" else xgboost.XGBRegressor
    models["XGBoost"] = xgb_class(n_estimators=N_ESTIMATORS, n_jobs=1, random_state=0, **trees)
    return models


def compare(data_name, task, X, y):
    metric = "accuracy" if task == "classification" else "R^2"
    X_train, X_test, y_train, y_test = train_test_split(
        X, y, test_size=0.25, random_state=0, stratify=y if task == "classification" else None)
    rows = []
    for name, model in estimators(task).items():
        fit_seconds = best_time(lambda: model.fit(X_train, y_train))
        predict_seconds = best_time(lambda: model.predict(X_test))
        rows.append((data_name, name, metric, model.score(X_test, y_test), fit_seconds,
                     predict_seconds))
    return rows


def print_table(rows):
    print(f"{'data set':<18} {'estimator':<21} {'metric':<9} {'test score':>10} {'fit (s)':>8} "
          f"{'predict (ms)':>13}")
    for data_name, estimator, metric, score, fit_seconds, predict_seconds in rows:
        print(f"{data_name:<18} {estimator:<21} {metric:<9} {score:>10.4f} {fit_seconds:>8.3f} "
              f"{predict_seconds * 1000:>13.2f}")


def make_signal(rows, features, seed):
    """Rows around one fixed target: a linear part at an angle to every axis
    plus a bend along the first feature."""
    coefficients = np.random.default_rng(42).normal(size=features)
    X = np.random.default_rng(seed).normal(size=(rows, features))
    return X, X @ coefficients + np.sin(2.0 * X[:, 0])


def raw_core_table(rows=10_000):
    X, signal = make_signal(rows, 10, seed=0)
    X_test, signal_test = make_signal(5_000, 10, seed=1)
    labels, labels_test = (signal > 0).astype(np.int64), (signal_test > 0).astype(np.int64)
    print(f"Raw cores, {N_ESTIMATORS} trees of depth {MAX_DEPTH}, {rows:,} generated rows x 10 "
          "features (the cost of each split mode):")
    print(f"{'core':<21} {'split_mode':<15} {'test score':>17} {'fit (s)':>8} {'predict (ms)':>13}")
    for split_mode in ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"]:
        for core_class, targets, targets_test in [(core.PexilClassifierCore, labels, labels_test),
                                                  (core.PexilRegressorCore, signal, signal_test)]:
            model = core_class(n_estimators=N_ESTIMATORS, max_depth=MAX_DEPTH, split_mode=split_mode)
            fit_seconds = best_time(lambda: model.fit(X, targets), repeats=1)
            predict_seconds = best_time(lambda: model.predict(X_test))
            predicted = model.predict(X_test)
            if core_class is core.PexilClassifierCore:
                score = f"accuracy {np.mean(predicted == targets_test):.4f}"
            else:
                score = f"R^2 {1.0 - np.mean((predicted - targets_test) ** 2) / np.var(targets_test):.4f}"
            print(f"{core_class.__name__:<21} {split_mode:<15} {score:>17} {fit_seconds:>8.3f} "
                  f"{predict_seconds * 1000:>13.2f}")


def main():
    peers = "HistGradientBoosting and XGBoost"
    try:
        import xgboost  # noqa: F401
    except ImportError:
        peers = "HistGradientBoosting (XGBoost is not installed)"
    print(f"Pexil beside {peers}: {N_ESTIMATORS} trees of depth {MAX_DEPTH}, learning rate "
          f"{LEARNING_RATE}, one thread each; 25% of the rows held out for the test score; "
          "times are the best of 3 runs\n")
    cancer, diabetes = load_breast_cancer(), load_diabetes()
    rows = compare("breast cancer", "classification", cancer.data, cancer.target)
    rows += compare("rotated boundary", "classification", *rotated_boundary())
    rows += compare("diabetes", "regression", diabetes.data, diabetes.target)
    print_table(rows)

    stopped = PexilRegressor(n_estimators=500, learning_rate=0.05, early_stopping_rounds=20)
    stopped.fit(diabetes.data, diabetes.target)
    print(f"\nPexilRegressor, early stopping on a 10% hold-out: {stopped.n_iter_} rounds kept of up "
          f"to 500, validation MSE {stopped.validation_loss_.min():.1f}\n")
    raw_core_table()


if __name__ == "__main__":
    with threadpool_limits(1):
        main()
