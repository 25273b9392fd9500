"""Times predict_contributions beside predict, and measures how much of the
contributions each method gives to columns of pure noise.

    OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/bench_contributions.py           # timing
    OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/bench_contributions.py --noise   # noise shares

Timing: 10,000 rows of Friedman-1 (20 columns), 100 trees of depth 3 per
task (regression, and classes of the target: 2, 5 with 100 rounds of five
trees) and split mode; the whole ``predict_contributions`` call beside
``predict`` through the estimator on one thread, medians of --repeats wall
times in one process. Noise: per table and split mode, the noise columns'
share of the mean |contribution| over 2,000 rows for both methods, beside
their share of the mean change of the raw score when one column at a time
is permuted (what the model itself takes from them).
"""

import argparse
import os
import time

import numpy as np
from sklearn.datasets import make_friedman1

from pexil import PexilClassifier, PexilRegressor

SPLIT_MODES = ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"]
TASKS = ["regression", "2 classes", "5 classes"]


def median_time(call, repeats=5):
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        call()
        times.append(time.perf_counter() - started)
    return float(np.median(times))


def timing_model(task, mode):
    X, y = make_friedman1(n_samples=10_000, n_features=20, random_state=0)
    if task == "regression":
        return X, PexilRegressor(n_estimators=100, max_depth=3, split_mode=mode, n_jobs=1).fit(X, y)
    n_classes = int(task.split()[0])
    labels = np.digitize(y, np.quantile(y, np.linspace(0, 1, n_classes + 1)[1:-1]))
    return X, PexilClassifier(n_estimators=100, max_depth=3, split_mode=mode, n_jobs=1).fit(X, labels)


def timing(tasks, modes, threads, repeats):
    print(f"nproc {os.cpu_count()}, load average {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    print("| task | split mode | predict | " + " | ".join(
        f"{method}, {' / '.join(map(str, threads))} threads" for method in ("shapley", "path")) + " |")
    print("|---|---|---|---|---|")
    for task in tasks:
        for mode in modes:
            X, model = timing_model(task, mode)
            predict = median_time(lambda: model.predict(X), repeats * 4)
            cells = []
            for method in ("shapley", "path"):
                seconds = [median_time(lambda: model.predict_contributions(X, method=method, n_jobs=n), repeats)
                           for n in threads]
                cells.append(" / ".join(f"{s * 1e3:.0f}" for s in seconds) + " ms ("
                             + " / ".join(f"{s / predict:.1f}x" for s in seconds) + ")")
            print(f"| {task} | {mode} | {predict * 1e3:.1f} ms | " + " | ".join(cells) + " |", flush=True)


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


# Sharing rules of a node's step among its columns, for the measurement:
# the library's path attribution ("abs", |coef_j (x_j - mean_j)|), its
# squares, and only the terms that pushed the row toward the side it took.
RULES = ("abs", "square", "toward")


def rule_weights(rule, terms, toward):
    if rule == "abs":
        return np.abs(terms)
    if rule == "square":
        return terms * terms
    return np.maximum(toward[:, None] * terms, 0.0)


def path_by_rule(model, X, rule):
    """The path attribution of model on X (numeric, no missing values) with
    a node's step shared by rule: the library's where rule is "abs"."""
    from pexil._inspection import encoded_columns
    table = model.trees_to_dataframe()
    _, sources = encoded_columns(model)
    matrix = model._core_features(X)
    means = model._node_statistics["oblique_means"].reshape(-1, matrix.shape[1])
    oblique_row = np.cumsum(table["kind"].to_numpy() == "oblique") - 1
    n_rows, n_columns = matrix.shape[0], model.n_features_in_
    out = np.zeros((n_rows, n_columns))
    for _, rows in table.groupby("tree"):
        by_node = {int(r["node"]): (i, r) for i, r in rows.iterrows()}
        expected = {}
        for node in sorted(by_node, reverse=True):
            _, r = by_node[node]
            if r["kind"] == "leaf":
                expected[node] = r["contribution"]
                continue
            left, right = by_node[int(r["left"])][1], by_node[int(r["right"])][1]
            both = left["cover"] + right["cover"]
            share = left["cover"] / both if both > 0 else 0.5
            expected[node] = share * expected[int(r["left"])] + (1 - share) * expected[int(r["right"])]
        reach = {0: np.ones(n_rows, bool)}
        for node in sorted(by_node):
            index, r = by_node[node]
            if r["kind"] == "leaf" or node not in reach:
                continue
            at = reach[node]
            score = matrix[:, r["feature_index"]] if r["kind"] == "axis" else matrix @ r["coef"]
            goes_left = score + r["bias"] <= 0.0
            left, right = int(r["left"]), int(r["right"])
            reach[left], reach[right] = at & goes_left, at & ~goes_left
            step = np.where(goes_left, expected[left], expected[right])[at] - expected[node]
            if r["kind"] == "axis":
                out[at, sources[r["feature_index"]]] += step
                continue
            features = np.flatnonzero(r["coef"] != 0)
            terms = r["coef"][features] * (matrix[np.ix_(at, features)] - means[oblique_row[index]][features])
            weights = rule_weights(rule, terms, np.where(goes_left[at], -1.0, 1.0))
            for fallback in (np.abs(terms), np.ones_like(terms)):
                weights = np.where((weights.sum(1) > 0)[:, None], weights, fallback)
            shares = weights * (step / weights.sum(1))[:, None]
            by_column = np.zeros((shares.shape[0], n_columns))
            np.add.at(by_column.T, sources[features], shares.T)
            out[at] += by_column
    return out


def column_shares(values):
    sizes = np.abs(values).mean(0)
    return sizes / sizes.sum()


FITS = {"default": {}, "sparse": {"rows_per_dense_term": 5, "oblique_candidates": 16}}


def noise(rows=2_000):
    """Per table, fit (default, or with the wide-data guard and sparse
    candidates) and split mode: the noise columns' share of the mean
    |contribution| by the exact values, the path attribution and the other
    sharing rules, beside their share of what permuting one column at a
    time changes; then each method's distance (sum of absolute differences
    of the columns' shares) to the permutation's shares."""
    rng = np.random.default_rng(0)
    print(f"nproc {os.cpu_count()}, load average {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    methods = ["shapley"] + [f"path {rule}" for rule in RULES]
    print("| table | fit | split mode | " + " | ".join(methods) + " | one column permuted | distance to "
          "permutation: " + " / ".join(methods) + " |")
    print("|---|---|---|" + "---|" * (len(methods) + 2))
    for title, X, y, noise_columns, classify in noise_tables(rng):
        estimator = PexilClassifier if classify else PexilRegressor
        for fit, extra in FITS.items():
            for mode in SPLIT_MODES:
                model = estimator(n_estimators=100, max_depth=3, split_mode=mode, n_jobs=4, **extra).fit(X, y)
                explained = X[:rows]
                values = [model.predict_contributions(explained, method="shapley")[:, :-1]]
                values += [path_by_rule(model, explained, rule) for rule in RULES]
                library_path = model.predict_contributions(explained, method="path")[:, :-1]
                assert np.allclose(values[1], library_path, rtol=1e-9, atol=1e-12)
                score = model.decision_function if classify else model.predict
                base = score(explained)
                changes = []
                for j in range(X.shape[1]):
                    permuted = explained.copy()
                    permuted[:, j] = rng.permutation(permuted[:, j])
                    changes.append(np.abs(score(permuted) - base).mean())
                permutation = np.array(changes) / np.sum(changes)
                shares = [column_shares(v) for v in values]
                print(f"| {title} | {fit} | {mode} | "
                      + " | ".join(f"{s[noise_columns].sum():.1%}" for s in shares)
                      + f" | {permutation[noise_columns].sum():.1%} | "
                      + " / ".join(f"{np.abs(s - permutation).sum():.2f}" for s in shares) + " |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--noise", action="store_true", help="measure the noise columns' shares")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--tasks", nargs="+", default=TASKS, choices=TASKS)
    parser.add_argument("--modes", nargs="+", default=SPLIT_MODES, choices=SPLIT_MODES)
    parser.add_argument("--repeats", type=int, default=7)
    arguments = parser.parse_args()
    if arguments.noise:
        noise()
    else:
        timing(arguments.tasks, arguments.modes, arguments.threads, arguments.repeats)


if __name__ == "__main__":
    main()
