"""Demo: the Pexil estimators beside scikit-learn's gradient boosting on two
data sets bundled with scikit-learn, then both raw cores in every split mode
on generated data."""

import time

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.ensemble import GradientBoostingClassifier, GradientBoostingRegressor
from sklearn.model_selection import train_test_split

import _pexil_core as core
from pexil import PexilClassifier, PexilRegressor

N_ESTIMATORS, MAX_DEPTH = 100, 3


def best_time(call, repeats=3):
    """Fastest of a few runs, in seconds: single runs this short are noisy."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def compare(data_name, metric_name, X, y, estimators, stratify):
    X_train, X_test, y_train, y_test = train_test_split(
        X, y, test_size=0.25, random_state=0, stratify=y if stratify else None)
    rows = []
    for model in estimators:
        fit_seconds = best_time(lambda: model.fit(X_train, y_train))
        predict_seconds = best_time(lambda: model.predict(X_test))
        rows.append((data_name, type(model).__name__, metric_name,
                     model.score(X_test, y_test), fit_seconds, predict_seconds))
    return rows


def print_table(rows):
    header = ("data set", "estimator", "metric", "test score", "fit (s)", "predict (ms)")
    print(f"{header[0]:<14} {header[1]:<28} {header[2]:<9} {header[3]:>10} {header[4]:>8} {header[5]:>13}")
    for data_name, estimator, metric, score, fit_seconds, predict_seconds in rows:
        print(f"{data_name:<14} {estimator:<28} {metric:<9} {score:>10.4f} "
              f"{fit_seconds:>8.3f} {predict_seconds * 1000:>13.2f}")


def make_data(rows, features, seed):
    """Rows around one fixed target: a linear part at an angle to every axis
    plus a bend along the first feature."""
    coefficients = np.random.default_rng(42).normal(size=features)
    X = np.random.default_rng(seed).normal(size=(rows, features))
    return X, X @ coefficients + np.sin(2.0 * X[:, 0])


def raw_core_table():
    X, signal = make_data(20_000, 10, seed=0)
    X_test, signal_test = make_data(5_000, 10, seed=1)
    labels, labels_test = (signal > 0).astype(np.int64), (signal_test > 0).astype(np.int64)
    print(f"Raw cores, {N_ESTIMATORS} trees of depth {MAX_DEPTH}, 20,000 generated rows x 10 features:")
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
    print(core.__doc__)
    trees = dict(n_estimators=N_ESTIMATORS, max_depth=MAX_DEPTH)
    print(f"{N_ESTIMATORS} trees of depth {MAX_DEPTH} each; 25% of the rows held out for the test score;"
          " times are the best of 3 runs\n")
    cancer = load_breast_cancer()
    diabetes = load_diabetes()
    rows = compare("breast cancer", "accuracy", cancer.data, cancer.target,
                   [PexilClassifier(**trees), GradientBoostingClassifier(random_state=0, **trees)],
                   stratify=True)
    rows += compare("diabetes", "R^2", diabetes.data, diabetes.target,
                    [PexilRegressor(**trees), GradientBoostingRegressor(random_state=0, **trees)],
                    stratify=False)
    print_table(rows)

    stopped = PexilRegressor(n_estimators=500, learning_rate=0.05, early_stopping_rounds=20)
    stopped.fit(diabetes.data, diabetes.target)
    print(f"\nPexilRegressor, early stopping on a 10% hold-out: best round {stopped.best_iteration_} "
          f"of up to 500, validation MSE {stopped.validation_loss_.min():.1f}")

    print()
    raw_core_table()


if __name__ == "__main__":
    main()
