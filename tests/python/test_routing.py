"""Training and prediction route every row alike: a value missing or infinite
in a feature an axis split does not read, or a threshold far beyond 1e6,
must not send rows elsewhere than the fit put them."""

import numpy as np
import pytest

import pexil
from _pexil_core import PexilClassifierCore, PexilRegressorCore

SPLIT_MODES = ["sefr_only", "axis_fallback", "hybrid", "hybrid_sampled"]


def threshold_problem(n=2000, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    return rng, x, (x > 0).astype(np.int64)


@pytest.mark.parametrize("missing_share", [0.0, 0.5, 1.0])
def test_irrelevant_missing_column_keeps_the_clean_training_accuracy(missing_share):
    rng, x, y = threshold_problem()
    other = rng.normal(size=x.size)
    other[rng.random(x.size) < missing_share] = np.nan
    clean = pexil.PexilClassifier().fit(x[:, None], y).score(x[:, None], y)
    X = np.c_[x, other]
    # NaN passed through to the trees, not imputed, nor (all NaN) ignored.
    core = PexilClassifierCore()
    core.fit(X, y)
    assert np.mean(core.predict(X) == y) == clean == 1.0
    model = pexil.PexilClassifier(handle_missing="passthrough", categorical_features=None)
    if missing_share < 1.0:
        assert model.fit(X, y).score(X, y) == 1.0


def test_axis_splits_ignore_a_missing_value_in_another_feature():
    rng, x, y = threshold_problem()
    model = pexil.PexilClassifier(split_mode="hybrid", handle_missing="passthrough")
    model.fit(np.c_[x, rng.normal(size=x.size)], y)
    for value in (-2.0, 2.0):
        present, missing = model.predict_proba([[value, 0.5], [value, np.nan]])[:, 1]
        assert present == missing


@pytest.mark.parametrize("split_mode", ["hybrid_sampled", "hybrid"])
def test_thresholds_beyond_a_million_predict_the_training_rows(split_mode):
    rng = np.random.default_rng(0)
    t = rng.uniform(1.7e9, 1.73e9, 2000)  # Unix timestamps
    X = np.c_[t, rng.normal(size=2000)]
    y = (t > 1.715e9).astype(np.int64)
    assert pexil.PexilClassifier(split_mode=split_mode).fit(X, y).score(X, y) == 1.0


def test_one_split_threshold_near_ten_million_is_stored_exactly():
    # Rows at 1e7 .. 6e7 with the target jumping between 3e7 and 4e7: the
    # one split sits at 3.5e7, and both sides predict their own mean.
    X = np.array([[1e7], [2e7], [3e7], [4e7], [5e7], [6e7]])
    y = np.array([0.0, 0.0, 0.0, 1.0, 1.0, 1.0])
    core = PexilRegressorCore(n_estimators=1, learning_rate=1.0, max_depth=1,
                              min_samples_leaf=1, split_mode="axis_fallback")
    core.fit(X, y)
    np.testing.assert_allclose(core.predict(X), y, atol=1e-9)
    below, above = core.predict(np.array([[3.5e7], [np.nextafter(3.5e7, np.inf)]]))
    assert below < 0.5 < above
    restored = PexilRegressorCore.from_bytes(core.to_bytes())
    assert restored.predict(X).tobytes() == core.predict(X).tobytes()


@pytest.mark.parametrize("split_mode", SPLIT_MODES)
@pytest.mark.parametrize("column", ["timestamps", "nan_elsewhere", "infinities_elsewhere"])
def test_one_tree_predicts_each_training_row_with_its_leaf_mean(split_mode, column):
    # With one round at learning rate 1, no regularisation and unit weights,
    # every leaf holds the mean residual of the rows the learner put there;
    # a row routed to another leaf at prediction breaks the mean of its group.
    rng = np.random.default_rng(1)
    n = 600
    signal = rng.normal(size=n)
    other = rng.normal(size=n)
    first = signal
    if column == "timestamps":
        first = 1.7e9 + 1e7 * signal
    elif column == "nan_elsewhere":
        other[::2] = np.nan
    else:
        other[::3] = np.where(np.arange(0, n, 3) % 2 == 0, np.inf, -np.inf)
    X = np.c_[first, other, rng.normal(size=n)]
    y = np.where(signal > 0.3, 1.0, -1.0) + 0.5 * X[:, 2] + 0.1 * rng.normal(size=n)
    core = PexilRegressorCore(n_estimators=1, learning_rate=1.0, max_depth=3,
                              min_samples_leaf=5, split_mode=split_mode)
    core.fit(X, y)
    predictions = core.predict(X)
    residuals = y - y.mean()
    for leaf_value in np.unique(predictions):
        rows = predictions == leaf_value
        np.testing.assert_allclose(leaf_value - y.mean(), residuals[rows].mean(), rtol=1e-6, atol=1e-9)


@pytest.mark.parametrize("core_class", [PexilClassifierCore, PexilRegressorCore])
def test_one_row_at_a_time_equals_the_batch_with_non_finite_values(core_class):
    rng = np.random.default_rng(2)
    X = rng.normal(size=(300, 4))
    y = (X[:, 0] + X[:, 1] > 0).astype(np.int64)
    core = core_class(n_estimators=10, split_mode="hybrid", min_samples_leaf=2)
    core.fit(X, y if core_class is PexilClassifierCore else y.astype(float))
    probe = rng.normal(size=(40, 4))
    probe[::4, 2] = np.nan
    probe[1::4, 3] = np.inf
    probe[2::4, 0] = -np.inf
    batch = core.predict(probe)
    singles = np.concatenate([core.predict(row[None, :]) for row in probe])
    assert batch.tobytes() == singles.tobytes()
