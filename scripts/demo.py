"""Demo: fit both cores on generated data and report quality and timing."""

import time

import numpy as np

import _pexil_core as core


def timed(call):
    start = time.perf_counter()
    result = call()
    return result, time.perf_counter() - start


def make_data(rows, features, seed):
    """Rows around one fixed target: a linear part at an angle to every axis
    plus a bend along the first feature."""
    coefficients = np.random.default_rng(42).normal(size=features)
    X = np.random.default_rng(seed).normal(size=(rows, features))
    signal = X @ coefficients + np.sin(2.0 * X[:, 0])
    return X, signal


def main():
    print(core.__doc__)
    X, signal = make_data(20_000, 10, seed=0)
    X_test, signal_test = make_data(5_000, 10, seed=1)
    y_class, y_class_test = (signal > 0).astype(np.int64), (signal_test > 0).astype(np.int64)

    print(f"{'model':<22}{'split_mode':<16}{'quality':>18}{'fit s':>8}{'predict s':>11}")
    for split_mode in ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"]:
        classifier = core.PexilClassifierCore(n_estimators=100, max_depth=3, split_mode=split_mode)
        _, fit_seconds = timed(lambda: classifier.fit(X, y_class))
        predicted, predict_seconds = timed(lambda: classifier.predict(X_test))
        accuracy = np.mean(predicted == y_class_test)
        print(f"{'PexilClassifierCore':<22}{split_mode:<16}{f'accuracy {accuracy:.4f}':>18}"
              f"{fit_seconds:>8.2f}{predict_seconds:>11.3f}")

        regressor = core.PexilRegressorCore(n_estimators=100, max_depth=3, split_mode=split_mode)
        _, fit_seconds = timed(lambda: regressor.fit(X, signal))
        predicted, predict_seconds = timed(lambda: regressor.predict(X_test))
        r2 = 1.0 - np.mean((predicted - signal_test) ** 2) / np.var(signal_test)
        print(f"{'PexilRegressorCore':<22}{split_mode:<16}{f'R2 {r2:.4f}':>18}"
              f"{fit_seconds:>8.2f}{predict_seconds:>11.3f}")
    print(f"model_size_bytes of the last regressor: {regressor.model_size_bytes()}")


if __name__ == "__main__":
    main()
