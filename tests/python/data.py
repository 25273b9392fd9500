"""Small synthetic problems shared by the tests."""

import numpy as np

# The estimator settings that fit the core's own model (the core's defaults,
# none of the search or early stopping it lacks): tests that compare an
# estimator with a core give them, so that they do not depend on the
# estimators' defaults.
CORE_SETTINGS = {"n_estimators": 100, "learning_rate": 0.1, "max_depth": 3, "reg_lambda": 0.0,
                 "oblique_candidates": 0, "rows_per_dense_term": 0, "axis_sample": "random",
                 "early_stopping": "auto", "early_stopping_rounds": 0}


def linear_regression(n=300, d=4, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    y = X @ np.linspace(1.0, 2.0, d) + 0.05 * rng.normal(size=n)
    return X, y


def rotated_classes(n=400, d=2, seed=0, n_classes=2):
    """Classes separated by boundaries at 45 degrees to every axis."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1.0, 1.0, size=(n, d))
    projection = X.sum(axis=1)
    if n_classes == 2:
        return X, (projection > 0).astype(np.int64)
    edges = np.quantile(projection, np.linspace(0, 1, n_classes + 1)[1:-1])
    return X, np.searchsorted(edges, projection).astype(np.int64)
