"""Times predict_contributions beside predict, and measures how much of the
contributions each method gives to columns of pure noise.

    OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/bench_contributions.py           # timing
    OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/bench_contributions.py --noise   # noise shares

Timing: 10,000 rows of Friedman-1 (20 columns), 100 trees of depth 3 per
split mode, medians of five wall times, ``predict`` on one thread for
scale. Noise: per table and split mode, the noise columns' share of the
mean |contribution| over 2,000 rows for both methods, beside their share
of the mean change of the raw score when one column at a time is permuted
(what the model itself takes from them).
"""

import argparse
import time

import numpy as np
from sklearn.datasets import make_friedman1

from pexil import PexilClassifier, PexilRegressor

SPLIT_MODES = ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"]


def median_time(call, repeats=5):
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        call()
        times.append(time.perf_counter() - started)
    return float(np.median(times))


def timing(threads):
    X, y = make_friedman1(n_samples=10_000, n_features=20, random_state=0)
    print("| split mode | predict | " + " | ".join(
        f"{method}, {' / '.join(map(str, threads))} threads" for method in ("shapley", "path")) + " |")
    print("|---|---|---|---|")
    for mode in SPLIT_MODES:
        model = PexilRegressor(n_estimators=100, max_depth=3, split_mode=mode, n_jobs=1).fit(X, y)
        predict = median_time(lambda: model.predict(X))
        cells = []
        for method in ("shapley", "path"):
            seconds = [median_time(lambda: model.predict_contributions(X, method=method, n_jobs=n))
                       for n in threads]
            cells.append(" / ".join(f"{s * 1e3:.0f}" for s in seconds) + " ms ("
                         + " / ".join(f"{s / predict:.0f}x" for s in seconds) + ")")
        print(f"| {mode} | {predict * 1e3:.1f} ms | " + " | ".join(cells) + " |", flush=True)


def noise_tables(rng, n_rows=5_000):
    X = rng.normal(size=(n_rows, 6))
    yield ("y = x0 - 0.8 x1 + 0.5 x2 x3, x4 and x5 noise", X,
           X[:, 0] - 0.8 * X[:, 1] + 0.5 * X[:, 2] * X[:, 3], [4, 5], False)
    X, y = make_friedman1(n_samples=n_rows, n_features=20, random_state=0)
    yield "Friedman-1, 15 of 20 columns noise", X, y, list(range(5, 20)), False
    X = rng.normal(size=(n_rows, 10))
    logit = 1.5 * X[:, 0] - X[:, 1] + X[:, 2]
    yield ("logistic classes of x0..x2, 7 of 10 columns noise", X,
           (logit + rng.logistic(size=n_rows) > 0).astype(int), list(range(3, 10)), True)


def noise(rows=2_000):
    rng = np.random.default_rng(0)
    print("| table | split mode | shapley | path | one column permuted |")
    print("|---|---|---|---|---|")
    for title, X, y, noise_columns, classify in noise_tables(rng):
        estimator = PexilClassifier if classify else PexilRegressor
        for mode in SPLIT_MODES:
            model = estimator(n_estimators=100, max_depth=3, split_mode=mode, n_jobs=4).fit(X, y)
            shares = []
            for method in ("shapley", "path"):
                mean_size = np.abs(model.predict_contributions(X[:rows], method=method)[:, :-1]).mean(0)
                shares.append(mean_size[noise_columns].sum() / mean_size.sum())
            score = model.decision_function if classify else model.predict
            base = score(X[:rows])
            changes = []
            for j in range(X.shape[1]):
                permuted = X[:rows].copy()
                permuted[:, j] = rng.permutation(permuted[:, j])
                changes.append(np.abs(score(permuted) - base).mean())
            changes = np.array(changes)
            print(f"| {title} | {mode} | {shares[0]:.1%} | {shares[1]:.1%} | "
                  f"{changes[noise_columns].sum() / changes.sum():.1%} |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--noise", action="store_true", help="measure the noise columns' shares")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4])
    arguments = parser.parse_args()
    if arguments.noise:
        noise()
    else:
        timing(arguments.threads)


if __name__ == "__main__":
    main()
