"""Both boosting drivers end to end: stopping rules, class counts, weights,
reproducibility and fit quality."""

import math

import numpy as np
import pytest

from _pexil_core import PexilClassifierCore, PexilRegressorCore
from data import linear_regression, rotated_classes

SPLIT_MODES = ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"]


def test_regressor_with_zero_rounds_predicts_the_weighted_mean():
    X, y = linear_regression(n=50, d=2)
    weights = np.linspace(0.0, 2.0, 50)
    core = PexilRegressorCore(n_estimators=0)
    core.fit(X, y, sample_weight=weights, X_val=X, y_val=y, early_stopping_rounds=2)
    expected = np.sum(weights * y) / (np.sum(weights) + 1e-15)
    assert core.fitted and core.best_iteration == 0 and core.validation_loss == []
    assert core.predict(X[:3]) == pytest.approx([expected] * 3, rel=1e-12)
    assert core.model_size_bytes() == 80


def test_all_zero_weights_give_a_zero_base_score_and_zero_leaves():
    X, y = linear_regression(n=40, d=2)
    core = PexilRegressorCore(n_estimators=3)
    core.fit(X + 0.0, y + 10.0, sample_weight=np.zeros(40))
    assert core.predict(X).tolist() == [0.0] * 40


@pytest.mark.parametrize("core_class, targets", [
    (PexilRegressorCore, lambda y, yc: y),
    (PexilClassifierCore, lambda y, yc: yc),
])
def test_tiny_time_limit_gives_exactly_one_round(core_class, targets):
    X, y = linear_regression(n=200, d=3)
    yc = (y > 0).astype(np.int64)
    core = core_class(n_estimators=50)
    core.fit(X, targets(y, yc), time_limit=1e-9)
    assert core.best_iteration == 1
    with_validation = core_class(n_estimators=50)
    with_validation.fit(X, targets(y, yc), X_val=X, **{"y_val" if core_class is PexilRegressorCore else "y_val_idx": targets(y, yc)}, time_limit=1e-9)
    assert len(with_validation.validation_loss) == 1


def test_early_stopping_cuts_the_model_at_the_best_round():
    X, y = linear_regression(n=200, d=3, seed=1)
    X_val, y_val = linear_regression(n=60, d=3, seed=2)
    # A learning rate that overshoots makes the validation loss rise after the
    # first rounds.
    core = PexilRegressorCore(n_estimators=40, learning_rate=1.9, min_samples_leaf=5)
    core.fit(X, y, X_val=X_val, y_val=y_val, early_stopping_rounds=3)
    losses = core.validation_loss
    best = core.best_iteration
    assert best == int(np.argmin(losses)) + 1
    assert len(losses) == best + 3
    assert all(loss >= losses[best - 1] for loss in losses[best:])
    full = PexilRegressorCore(n_estimators=best, learning_rate=1.9, min_samples_leaf=5)
    full.fit(X, y)
    assert core.predict(X_val).tobytes() == full.predict(X_val).tobytes()


def test_zero_patience_records_every_loss_and_keeps_every_round():
    X, y = linear_regression(n=100, d=3)
    core = PexilRegressorCore(n_estimators=7, learning_rate=1.9)
    core.fit(X, y, X_val=X[:20], y_val=y[:20])
    assert len(core.validation_loss) == 7 and core.best_iteration == 7
    assert all(np.isfinite(core.validation_loss))


def test_regression_validation_loss_is_the_unweighted_mse_of_predictions():
    X, y = linear_regression(n=100, d=3)
    core = PexilRegressorCore(n_estimators=4)
    core.fit(X, y, sample_weight=np.linspace(0.1, 3.0, 100), X_val=X[:30], y_val=y[:30])
    assert core.validation_loss[-1] == pytest.approx(np.mean((y[:30] - core.predict(X[:30])) ** 2), rel=1e-12)


def test_classifier_paths_by_class_count():
    X, y2 = rotated_classes(n=120, d=2)
    _, y3 = rotated_classes(n=120, d=2, n_classes=3)
    single = PexilClassifierCore(n_estimators=2)
    single.fit(X, np.zeros(120, dtype=np.int64))
    assert single.n_classes == 1
    with pytest.raises(ValueError, match="^validation labels must be less than the number of classes$"):
        single.fit(X, np.zeros(120, dtype=np.int64), X_val=X[:2], y_val_idx=[0, 1])
    binary = PexilClassifierCore(n_estimators=2)
    binary.fit(X, y2)
    multiclass = PexilClassifierCore(n_estimators=2)
    multiclass.fit(X, y3)
    assert (binary.n_classes, multiclass.n_classes) == (2, 3)
    assert binary.decision_function(X).shape == (120,)
    assert multiclass.decision_function(X).shape == (120, 3)
    assert multiclass.best_iteration == 2


def test_two_class_start_is_the_clipped_log_odds():
    X, _ = rotated_classes(n=40, d=2)
    y = np.array([1] * 10 + [0] * 30)
    core = PexilClassifierCore(n_estimators=0)
    core.fit(X, y)
    assert core.decision_function(X[:1])[0] == pytest.approx(np.log(0.25 / 0.75), rel=1e-12)
    single = PexilClassifierCore(n_estimators=0)
    single.fit(X, np.zeros(40, dtype=np.int64))
    assert single.decision_function(X[:1])[0, 0] == pytest.approx(np.log(1e-10 / (1 - 1e-10)))


def test_multiclass_start_is_the_log_of_each_class_share():
    X, _ = rotated_classes(n=6, d=2)
    core = PexilClassifierCore(n_estimators=0)
    core.fit(X, np.array([0, 0, 0, 2, 2, 3]))
    scores = core.decision_function(X[:1])[0]
    assert scores[1] == pytest.approx(np.log(1e-10))
    assert scores[[0, 2, 3]] == pytest.approx(np.log([0.5, 2 / 6, 1 / 6]), rel=1e-12)


def test_validation_rows_of_unseen_classes_are_skipped_in_the_loss():
    X, y = rotated_classes(n=200, d=2, n_classes=3)
    X_val, y_val = X[:40], y[:40].copy()
    with_unseen = PexilClassifierCore(n_estimators=3)
    y_unseen = y_val.copy()
    y_unseen[::2] = -1
    with_unseen.fit(X, y, X_val=X_val, y_val_idx=y_unseen)
    only_seen = PexilClassifierCore(n_estimators=3)
    only_seen.fit(X, y, X_val=X_val[1::2], y_val_idx=y_val[1::2])
    assert with_unseen.validation_loss == only_seen.validation_loss
    with pytest.raises(ValueError, match="^validation set has no rows with a class seen in training$"):
        PexilClassifierCore().fit(X, y, X_val=X_val[:2], y_val_idx=[-1, -5])


def clipped(p):
    return max(min(p, 0.9999999999), 1e-10)


def two_class_log_loss(scores, labels):
    terms = []
    for score, label in zip(scores, labels):
        q = clipped(1.0 / (math.exp(-score) + 1.0))
        terms.append(-math.log(q) if label == 1 else -math.log(1.0 - q))
    return terms


def multiclass_log_loss(scores, labels):
    terms = []
    for row, label in zip(scores, labels):
        largest = max(row)
        exps = [math.exp(s - largest) for s in row]
        q = [clipped(e / sum_in_order(exps)) for e in exps]
        terms.append(-math.log(q[label] / sum_in_order(q)))
    return terms


def sum_in_order(values):
    total = 0.0
    for value in values:
        total = total + value
    return total


@pytest.mark.parametrize("n_classes, log_loss", [(2, two_class_log_loss), (3, multiclass_log_loss)])
def test_classifier_validation_loss_is_the_unweighted_clipped_log_loss_of_seen_rows(n_classes, log_loss):
    # A large learning rate drives many probabilities into the clip, where the
    # multiclass loss renormalises the clipped values.
    X, y = rotated_classes(n=200, d=3, n_classes=n_classes)
    X_val, y_val = rotated_classes(n=60, d=3, n_classes=n_classes, seed=5)
    y_val[::4] = -1
    core = PexilClassifierCore(n_estimators=30, learning_rate=3.0, min_samples_leaf=2)
    core.fit(X, y, sample_weight=np.linspace(0.2, 5.0, 200), X_val=X_val, y_val_idx=y_val)
    seen = y_val >= 0
    terms = log_loss(core.decision_function(X_val[seen]).tolist(), y_val[seen].tolist())
    assert core.validation_loss[-1] == sum_in_order(terms) / len(terms)


def test_multiclass_early_stopping_counts_rounds_not_trees():
    X, y = rotated_classes(n=300, d=3, n_classes=3, seed=3)
    X_val, y_val = rotated_classes(n=100, d=3, n_classes=3, seed=4)
    core = PexilClassifierCore(n_estimators=60, learning_rate=2.5, min_samples_leaf=3)
    core.fit(X, y, X_val=X_val, y_val_idx=y_val, early_stopping_rounds=2)
    best = core.best_iteration
    assert best == int(np.argmin(core.validation_loss)) + 1
    assert len(core.validation_loss) == best + 2
    refit = PexilClassifierCore(n_estimators=best, learning_rate=2.5, min_samples_leaf=3)
    refit.fit(X, y)
    assert refit.predict_proba(X_val).tobytes() == core.predict_proba(X_val).tobytes()


@pytest.mark.parametrize("split_mode", SPLIT_MODES)
@pytest.mark.parametrize("subsample", [1.0, 0.6])
def test_same_data_and_seed_give_identical_models(split_mode, subsample):
    X, y = rotated_classes(n=200, d=5, n_classes=3)
    Xr, yr = linear_regression(n=200, d=5)
    outputs = []
    for _ in range(2):
        classifier = PexilClassifierCore(n_estimators=5, subsample=subsample, split_mode=split_mode, random_state=11)
        classifier.fit(X, y)
        regressor = PexilRegressorCore(n_estimators=5, subsample=subsample, split_mode=split_mode, random_state=11)
        regressor.fit(Xr, yr)
        outputs.append((classifier.decision_function(X).tobytes(), regressor.predict(Xr).tobytes()))
    assert outputs[0] == outputs[1]


def test_subsampling_and_seed_change_the_model():
    X, y = linear_regression(n=200, d=5)
    predictions = set()
    for subsample, seed in [(1.0, 0), (0.5, 0), (0.5, 1)]:
        core = PexilRegressorCore(n_estimators=5, subsample=subsample, random_state=seed)
        core.fit(X, y)
        predictions.add(core.predict(X).tobytes())
    assert len(predictions) == 3


def test_sample_weights_shift_the_fit_towards_heavy_rows():
    X = np.linspace(-1, 1, 200).reshape(-1, 1)
    y = np.where(np.arange(200) % 2 == 0, 0.0, 10.0)
    weights = np.where(y > 0, 9.0, 1.0)
    core = PexilRegressorCore(n_estimators=0)
    core.fit(X, y, sample_weight=weights)
    assert core.predict(X[:1])[0] == pytest.approx(9.0, rel=1e-12)


@pytest.mark.parametrize("split_mode", SPLIT_MODES)
def test_regressor_fits_a_linear_target_far_better_than_a_constant(split_mode):
    X, y = linear_regression(n=600, d=4)
    X_test, y_test = linear_regression(n=300, d=4, seed=9)
    core = PexilRegressorCore(n_estimators=100, split_mode=split_mode)
    core.fit(X, y)
    mse = np.mean((core.predict(X_test) - y_test) ** 2)
    assert mse < 0.1 * np.var(y_test)


@pytest.mark.parametrize("split_mode", SPLIT_MODES)
@pytest.mark.parametrize("n_classes", [2, 3])
def test_classifier_learns_a_rotated_boundary(split_mode, n_classes):
    X, y = rotated_classes(n=600, d=2, n_classes=n_classes)
    X_test, y_test = rotated_classes(n=400, d=2, seed=7, n_classes=n_classes)
    core = PexilClassifierCore(n_estimators=60, split_mode=split_mode)
    core.fit(X, y)
    assert np.mean(core.predict(X_test) == y_test) > 0.85


def test_oblique_splits_beat_axis_splits_on_a_rotated_boundary():
    from sklearn.ensemble import GradientBoostingClassifier

    X, y = rotated_classes(n=800, d=2)
    X_test, y_test = rotated_classes(n=800, d=2, seed=7)
    for split_mode in ["sefr_only", "hybrid"]:
        oblique = PexilClassifierCore(n_estimators=10, max_depth=2, split_mode=split_mode)
        oblique.fit(X, y)
        oblique_accuracy = np.mean(oblique.predict(X_test) == y_test)
        # Axis-aligned trees of the same number and depth.
        axis_only = GradientBoostingClassifier(n_estimators=10, max_depth=2, random_state=0).fit(X, y)
        assert oblique_accuracy > axis_only.score(X_test, y_test) + 0.03, split_mode
