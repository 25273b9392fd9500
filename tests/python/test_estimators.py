"""The estimators PexilClassifier and PexilRegressor: label mapping, validation
sets and early stopping, sample weights, scikit-learn tools, pickling and the
errors users see."""

import copy
import pickle
import re
import signal
import time
import warnings
import subprocess
import sys

import numpy as np
import pytest
from sklearn.exceptions import ConvergenceWarning, NotFittedError
from sklearn.model_selection import GridSearchCV, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from data import linear_regression, rotated_classes
from pexil import PexilClassifier, PexilRegressor
from pexil._base import holdout_rows
from pexil._features import FeatureEncoder


def noisy_classes(n=300, seed=0):
    """Two overlapping classes: enough noise that a fast learner overfits."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    y = (X[:, 0] + X[:, 1] + rng.normal(scale=1.5, size=n) > 0).astype(np.int64)
    return X, y


def noisy_regression(n=300, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    return X, X[:, 0] + rng.normal(scale=2.0, size=n)


# Each problem: estimator class, training data, validation data.
NOISY = {
    "classifier": (PexilClassifier, noisy_classes(seed=0), noisy_classes(n=200, seed=1)),
    "regressor": (PexilRegressor, noisy_regression(seed=0), noisy_regression(n=200, seed=1)),
}


# --- Labels -----------------------------------------------------------------

LABEL_SETS = [
    np.array(["cat", "dog", "eel"]),
    np.array([-5, 10, 200]),
    np.array([1.0, 4.0]),
    np.array([False, True]),
    np.array(["no", "yes"], dtype=object),
]


@pytest.mark.parametrize("labels", LABEL_SETS, ids=lambda labels: str(labels.tolist()))
def test_labels_round_trip_and_leave_the_model_as_fitted_on_indices(labels):
    X, y_idx = rotated_classes(n=300, n_classes=len(labels))
    y = labels[y_idx]
    model = PexilClassifier(n_estimators=20).fit(X, y)
    on_indices = PexilClassifier(n_estimators=20).fit(X, y_idx)

    assert model.classes_.tolist() == sorted(labels.tolist())
    assert model.n_classes_ == len(labels)
    predicted = model.predict(X)
    assert predicted.dtype == model.classes_.dtype
    assert np.mean(predicted == y) > 0.9
    # Sorted labels map to 0..K-1 in order, so the model is the one fitted on
    # the indices themselves.
    assert np.array_equal(model.predict_proba(X), on_indices.predict_proba(X))
    assert np.array_equal(predicted, labels[on_indices.predict(X)])


def test_decision_function_and_probabilities_have_sklearn_shapes():
    X, y = rotated_classes(n=200, n_classes=2)
    binary = PexilClassifier(n_estimators=10).fit(X, np.array(["a", "b"])[y])
    assert binary.decision_function(X).shape == (200,)
    # A positive score favours classes_[1].
    assert np.array_equal(binary.decision_function(X) > 0, binary.predict(X) == "b")
    X3, y3 = rotated_classes(n=200, n_classes=3)
    multi = PexilClassifier(n_estimators=10).fit(X3, y3)
    assert multi.decision_function(X3).shape == (200, 3)
    assert multi.predict_proba(X3).shape == (200, 3)
    assert np.allclose(multi.predict_proba(X3).sum(axis=1), 1.0)


def test_unseen_validation_labels_are_left_out_of_the_validation_loss():
    X, y_idx = rotated_classes(n=300, n_classes=3)
    labels = np.array(["a", "b", "c"])
    X_val, y_val_idx = rotated_classes(n=100, n_classes=3, seed=1)
    y_val = labels[y_val_idx]
    extra = np.random.default_rng(2).uniform(-1.0, 1.0, size=(20, 2))
    with_unseen = PexilClassifier(n_estimators=10).fit(
        X, labels[y_idx],
        eval_set=[(np.vstack([X_val, extra]), np.concatenate([y_val, ["zebra"] * 20]))])
    without = PexilClassifier(n_estimators=10).fit(X, labels[y_idx], eval_set=[(X_val, y_val)])
    assert len(with_unseen.validation_loss_) == 10
    assert np.array_equal(with_unseen.validation_loss_, without.validation_loss_)

    for eval_set in ([(extra, ["zebra"] * 20)], [(extra, ["zebra"] * 20), (X_val, y_val)]):
        with pytest.raises(ValueError, match="^validation set has no rows with a class seen in training$"):
            PexilClassifier(n_estimators=3).fit(X, labels[y_idx], eval_set=eval_set)


# --- Validation sets and early stopping --------------------------------------

@pytest.mark.parametrize("kind", NOISY)
def test_early_stopping_on_an_eval_set_keeps_the_best_round(kind):
    estimator, (X, y), (X_val, y_val) = NOISY[kind]
    params = dict(n_estimators=300, learning_rate=0.5, max_depth=4, min_samples_leaf=2)
    model = estimator(early_stopping_rounds=5, **params).fit(X, y, eval_set=[(X_val, y_val)])

    losses = model.validation_loss_
    best = model.best_iteration_
    assert 1 <= best < 295, "the fit must stop early on this noisy problem"
    assert best == np.argmin(losses) + 1
    assert len(losses) == best + 5
    # The model kept is exactly the model of the first `best` rounds.
    params["n_estimators"] = best
    cut = estimator(**params).fit(X, y)
    method = "predict_proba" if kind == "classifier" else "predict"
    assert np.array_equal(getattr(model, method)(X_val), getattr(cut, method)(X_val))


@pytest.mark.parametrize("kind", NOISY)
def test_an_eval_set_without_early_stopping_records_every_round(kind):
    estimator, (X, y), (X_val, y_val) = NOISY[kind]
    model = estimator(n_estimators=15).fit(X, y, eval_set=[(X_val, y_val)])
    assert len(model.validation_loss_) == 15 and model.best_iteration_ == 15
    plain = estimator(n_estimators=15).fit(X, y)
    assert plain.validation_loss_.shape == (0,) and plain.best_iteration_ == 15


@pytest.mark.parametrize("kind", NOISY)
def test_validation_fraction_holds_out_rows_and_stops_at_the_best_round(kind):
    estimator, (X, y), _ = NOISY[kind]
    weights = np.random.default_rng(3).uniform(0.5, 2.0, size=len(y))
    params = dict(n_estimators=300, learning_rate=0.5, max_depth=4, min_samples_leaf=2,
                  random_state=11)
    model = estimator(early_stopping_rounds=5, validation_fraction=0.25, **params).fit(
        X, y, sample_weight=weights)
    assert 1 <= model.best_iteration_ < 295
    assert model.best_iteration_ == np.argmin(model.validation_loss_) + 1

    train, validation = holdout_rows(len(y), 0.25, 11, y if kind == "classifier" else None)
    explicit = estimator(early_stopping_rounds=5, **params).fit(
        X[train], y[train], sample_weight=weights[train], eval_set=[(X[validation], y[validation])])
    assert np.array_equal(model.validation_loss_, explicit.validation_loss_)
    assert np.array_equal(model.predict(X), explicit.predict(X))


def three_validation_sets(kind, n_classes=2):
    if kind == "regressor":
        return [noisy_regression(n=80, seed=seed) for seed in (4, 5, 6)]
    return [rotated_classes(n=80, seed=seed, n_classes=n_classes) for seed in (4, 5, 6)]


@pytest.mark.parametrize("kind, n_classes", [("classifier", 2), ("classifier", 3), ("regressor", 1)])
def test_every_eval_set_pair_gets_the_curve_the_core_reports_for_it_alone(kind, n_classes):
    estimator = PexilClassifier if kind == "classifier" else PexilRegressor
    X, y = (rotated_classes(n=300, n_classes=n_classes) if kind == "classifier"
            else noisy_regression())
    pairs = three_validation_sets(kind, n_classes)
    model = estimator(n_estimators=12).fit(X, y, eval_set=pairs)
    loss_name = "log_loss" if kind == "classifier" else "squared_error"
    assert list(model.evals_result_) == ["validation_0", "validation_1", "validation_2"]
    assert model.evals_result_["validation_2"][loss_name] == model.validation_loss_.tolist()
    for number, pair in enumerate(pairs):
        alone = estimator(n_estimators=12).fit(X, y, eval_set=[pair])
        curve = model.evals_result_[f"validation_{number}"][loss_name]
        np.testing.assert_allclose(curve, alone.validation_loss_, rtol=1e-12, atol=0)
        # The validation sets never change the model.
        assert alone._core.to_bytes() == model._core.to_bytes()


def test_the_last_pair_drives_early_stopping_and_the_others_cover_the_rounds_kept():
    estimator, (X, y), (X_val, y_val) = NOISY["classifier"]
    params = dict(n_estimators=300, learning_rate=0.5, max_depth=4, min_samples_leaf=2,
                  early_stopping_rounds=5)
    model = estimator(**params).fit(X, y, eval_set=[(X[:100], y[:100]), (X_val, y_val)])
    last_only = estimator(**params).fit(X, y, eval_set=[(X_val, y_val)])
    assert model._core.to_bytes() == last_only._core.to_bytes()
    assert np.array_equal(model.validation_loss_, last_only.validation_loss_)
    assert len(model.evals_result_["validation_1"]["log_loss"]) == model.n_iter_ + 5
    assert len(model.evals_result_["validation_0"]["log_loss"]) == model.n_iter_


def test_the_automatic_holdout_is_the_one_recorded_curve():
    estimator, (X, y), _ = NOISY["regressor"]
    model = estimator(n_estimators=30, early_stopping_rounds=50).fit(X, y)
    assert model.evals_result_ == {"validation_0": {"squared_error": model.validation_loss_.tolist()}}
    assert estimator(n_estimators=3).fit(X, y).evals_result_ == {}


def test_eval_names_name_the_curves_and_change_nothing_else():
    estimator, (X, y), (X_val, y_val) = NOISY["classifier"]
    pairs = [(X, y), (X_val, y_val)]
    model = estimator(n_estimators=12).fit(X, y, eval_set=pairs, eval_names=["train", "valid"])
    default = estimator(n_estimators=12).fit(X, y, eval_set=pairs)
    assert list(model.evals_result_) == ["train", "valid"]
    assert list(model.evals_result_.values()) == list(default.evals_result_.values())
    assert model._core.to_bytes() == default._core.to_bytes()
    assert pickle.loads(pickle.dumps(model)).evals_result_ == model.evals_result_


@pytest.mark.parametrize("n_rows, fraction, strata, expected_validation_sizes", [
    (100, 0.1, None, {0: 10}),
    (30, 0.1, None, {0: 3}),           # 0.1 * 30 is a hair above 3 in floating point
    (1, 0.5, None, {0: 0}),            # the only row stays in training
    (8, 0.99, None, {0: 7}),
    (13, 0.2, [0] * 10 + [1] * 2 + [2], {0: 2, 1: 1, 2: 0}),
])
def test_holdout_is_stratified_and_keeps_a_training_row_per_stratum(
        n_rows, fraction, strata, expected_validation_sizes):
    strata_array = None if strata is None else np.array(strata)
    train, validation = holdout_rows(n_rows, fraction, 0, strata_array)
    assert np.array_equal(np.sort(np.concatenate([train, validation])), np.arange(n_rows))
    groups = np.zeros(n_rows, dtype=int) if strata is None else strata_array
    for stratum, size in expected_validation_sizes.items():
        assert np.sum(groups[validation] == stratum) == size
    again = holdout_rows(n_rows, fraction, 0, strata_array)
    assert np.array_equal(again[1], validation)


@pytest.mark.parametrize("n_rows, early_stopping, rounds, patience", [
    (10_001, "auto", None, 0),      # "auto" holds out nothing, whatever the size,
    (300, "auto", 4, 4),            # unless a count asks for early stopping
    (10_001, "auto", 0, 0),
    (300, True, None, 10),          # True stops after 10 rounds without gain
    (300, True, 4, 4),
    (10_001, False, None, 0),
])
def test_early_stopping_is_left_to_the_rounds_unless_switched(n_rows, early_stopping, rounds, patience):
    X, y = noisy_regression(n=n_rows, seed=2)
    params = dict(n_estimators=200, learning_rate=0.9, max_depth=4, min_samples_leaf=2)
    model = PexilRegressor(early_stopping=early_stopping, early_stopping_rounds=rounds,
                           **params).fit(X, y)
    if patience == 0:
        assert model.validation_loss_.shape == (0,) and model.n_iter_ == 200
        return
    assert model.n_iter_ < 200 and len(model.validation_loss_) == model.n_iter_ + patience
    explicit = PexilRegressor(early_stopping_rounds=patience, **params).fit(X, y)
    assert np.array_equal(model.predict(X), explicit.predict(X))


@pytest.mark.parametrize("early_stopping, rounds, message", [
    (True, 0, r"early_stopping=True needs early_stopping_rounds >= 1 \(or None for 10\), got 0"),
    (False, 5, r"early_stopping=False turns early stopping off, but early_stopping_rounds=5 "
               r"asks for it"),
])
def test_contradictory_early_stopping_settings_are_refused(early_stopping, rounds, message):
    X, y = noisy_regression(n=50)
    with pytest.raises(ValueError, match=message):
        PexilRegressor(early_stopping=early_stopping, early_stopping_rounds=rounds).fit(X, y)


def test_a_model_pickled_before_early_stopping_existed_stops_as_it_did():
    X, y = noisy_regression(n=300)
    model = PexilRegressor(n_estimators=100, learning_rate=0.9, early_stopping_rounds=3).fit(X, y)
    state = model.__getstate__()
    del state["early_stopping"]
    restored = PexilRegressor.__new__(PexilRegressor)
    restored.__setstate__(state)
    assert restored.early_stopping == "auto" and restored.get_params() == model.get_params()
    assert restored.fit(X, y)._core.to_bytes() == model._core.to_bytes()
    assert restored.n_iter_ < 100


def test_early_stopping_on_data_too_small_to_hold_out_fits_without_validation():
    X = np.array([[0.0], [1.0], [2.0]])
    model = PexilClassifier(n_estimators=4, early_stopping_rounds=2).fit(X, ["a", "b", "c"])
    assert model.validation_loss_.shape == (0,) and model.best_iteration_ == 4


@pytest.mark.parametrize("fit_kwargs", [{}, {"eval_set": "own"}], ids=["plain", "validated"])
def test_a_time_limit_that_cuts_the_fit_warns_and_counts_the_rounds_kept(fit_kwargs):
    X, y = linear_regression(n=200)
    if fit_kwargs:
        fit_kwargs = {"eval_set": [(X, y)]}
    model = PexilRegressor(n_estimators=50, time_limit=1e-9, early_stopping_rounds=5)
    with pytest.warns(ConvergenceWarning, match=r"time_limit=1e-09 s stopped the fit after 1 of 50 rounds"):
        model.fit(X, y, **fit_kwargs)
    assert model.n_iter_ == model.best_iteration_ == 1


# What a shared machine may add to a timed fit beyond what the time limit allows.
TIMING_SLACK = 1.5


def test_reading_and_encoding_count_against_the_time_limit(monkeypatch):
    # The encoder made slow enough to take the whole limit: the core is left
    # no time, and fits the one round every fit has.
    encode = FeatureEncoder.fit_transform

    def slow_encode(encoder, table, targets):
        time.sleep(1.2)
        return encode(encoder, table, targets)

    monkeypatch.setattr(FeatureEncoder, "fit_transform", slow_encode)
    X, y = linear_regression(n=2000)
    started = time.perf_counter()
    with pytest.warns(ConvergenceWarning, match=r"stopped the fit after 1 of 100000 rounds"):
        model = PexilRegressor(n_estimators=100_000, time_limit=1.0).fit(X, y)
    assert model.n_iter_ == 1
    assert time.perf_counter() - started < 1.2 + 0.5 + TIMING_SLACK


def test_a_time_limit_bounds_the_whole_fit():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(20_000, 8))
    y = X[:, 0] + np.sin(3 * X[:, 1]) + 0.1 * rng.normal(size=20_000)
    started = time.perf_counter()
    with pytest.warns(ConvergenceWarning, match="time_limit=1.0 s stopped the fit"):
        model = PexilRegressor(n_estimators=100_000, max_depth=6, time_limit=1.0).fit(X, y)
    # The limit, plus the larger of half a second and a tenth of it.
    assert time.perf_counter() - started < 1.0 + 0.5 + TIMING_SLACK
    assert 1 <= model.n_iter_ < 100_000


def test_early_stopping_and_full_fits_do_not_warn():
    estimator, (X, y), (X_val, y_val) = NOISY["regressor"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        stopped = estimator(n_estimators=300, learning_rate=0.5, early_stopping_rounds=3,
                            time_limit=600).fit(X, y, eval_set=[(X_val, y_val)])
        estimator(n_estimators=5, time_limit=600).fit(X, y)
    assert stopped.n_iter_ < 300


# --- Sample weights ------------------------------------------------------------

def test_weights_move_the_fit_to_the_weighted_mean_on_featureless_data():
    # One constant feature: no split is possible, so predictions are the
    # initial score, which is the weighted mean of the targets.
    rng = np.random.default_rng(0)
    X = np.ones((50, 1))
    y = rng.normal(size=50)
    labels = (y > 0).astype(int)
    weights = rng.uniform(0.0, 3.0, size=50)
    regressor = PexilRegressor(n_estimators=5).fit(X, y, sample_weight=weights)
    assert regressor.predict(X[:1])[0] == pytest.approx(np.average(y, weights=weights), rel=1e-9)
    classifier = PexilClassifier(n_estimators=5).fit(X, labels, sample_weight=weights)
    assert classifier.predict_proba(X[:1])[0, 1] == pytest.approx(
        np.average(labels, weights=weights), rel=1e-9)


def test_weights_decide_between_conflicting_copies_of_rows():
    # Rows in one region appear a second time with the opposite label: the
    # copies' weight decides which label the model learns there.
    X, y = rotated_classes(n=400)
    region = X[:, 0] > 0.3
    X_both = np.vstack([X, X[region]])
    y_both = np.concatenate([y, 1 - y[region]])
    for copy_weight, expected in [(0.0, y[region]), (3.0, 1 - y[region])]:
        weights = np.concatenate([np.ones(400), np.full(region.sum(), copy_weight)])
        model = PexilClassifier(n_estimators=30).fit(X_both, y_both, sample_weight=weights)
        assert np.mean(model.predict(X[region]) == expected) > 0.9, copy_weight


def test_unit_weights_give_the_unweighted_model():
    X, y = linear_regression(n=200)
    weighted = PexilRegressor(n_estimators=20).fit(X, y, sample_weight=np.ones(200))
    assert np.array_equal(weighted.predict(X), PexilRegressor(n_estimators=20).fit(X, y).predict(X))


WEIGHT_PROBLEMS = {
    "regressor": (PexilRegressor, linear_regression(n=200)),
    "classifier": (PexilClassifier, rotated_classes(n=200, n_classes=3)),
}


@pytest.mark.parametrize("kind", WEIGHT_PROBLEMS)
@pytest.mark.parametrize("scale", [1e-300, 1e-100, 1e-10, 0.3, 3.0, 1e155, 1e308])
def test_equal_weights_of_any_scale_fit_the_unweighted_model(kind, scale):
    estimator, (X, y) = WEIGHT_PROBLEMS[kind]
    unweighted = estimator(n_estimators=10).fit(X, y)
    weighted = estimator(n_estimators=10).fit(X, y, sample_weight=np.full(len(y), scale))
    assert weighted._core.to_bytes() == unweighted._core.to_bytes()
    # Rows of weight 0 beside equal weights: the model of weights 1 and 0.
    some_zero = np.where(np.arange(len(y)) % 7 == 0, 0.0, scale)
    assert (estimator(n_estimators=10).fit(X, y, sample_weight=some_zero)._core.to_bytes()
            == estimator(n_estimators=10).fit(X, y, sample_weight=(some_zero > 0) * 1.0)
            ._core.to_bytes())


@pytest.mark.parametrize("kind", WEIGHT_PROBLEMS)
def test_power_of_two_multiples_of_weights_fit_the_same_model(kind):
    estimator, (X, y) = WEIGHT_PROBLEMS[kind]
    # Positive weights in [0.5, 1.9): every multiple below stays a normal number.
    weights = np.random.default_rng(4).uniform(0.5, 1.9, size=len(y))
    weights[::9] = 0.0
    expected = estimator(n_estimators=10, reg_lambda=1.0).fit(X, y, sample_weight=weights)
    for k in (-1021, -600, -1, 1, 7, 500, 1022):
        model = estimator(n_estimators=10, reg_lambda=1.0).fit(
            X, y, sample_weight=weights * 2.0**k if abs(k) < 1000 else np.ldexp(weights, k))
        assert model._core.to_bytes() == expected._core.to_bytes(), k


@pytest.mark.parametrize("largest, smallest, accepted", [
    (1.0, 2.2250738585072014e-308, True),        # stays normal
    (1.0, 1.1125369292536007e-308, False),       # half of it would not
    (1e300, 1e-20, False),
    (1e-300, 5e-324, True),                      # a subnormal weight scaled up is exact
    (1.5, 5e-324, False),
])
def test_weights_whose_scaled_smallest_would_not_be_normal_are_refused(largest, smallest,
                                                                       accepted):
    X, y = linear_regression(n=60)
    weights = np.r_[largest, smallest, np.full(58, largest)]
    model = PexilRegressor(n_estimators=3)
    if accepted:
        model.fit(X, y, sample_weight=weights)
        return
    with pytest.raises(ValueError, match=(
            rf"^sample_weight spans too wide a range: its largest positive weight is "
            rf"{re.escape(repr(largest))} and its smallest {re.escape(repr(smallest))}, which "
            rf"would fall below the normal "
            rf"float range \(2.2250738585072014e-308\) .*; set such weights to 0$")):
        model.fit(X, y, sample_weight=weights)


def test_weights_that_leave_no_training_row_after_the_hold_out_are_refused():
    X, y = linear_regression(n=60)
    _, held_out = holdout_rows(60, 0.5, 0)
    weights = np.zeros(60)
    weights[held_out] = 1.0
    with pytest.raises(ValueError, match="^sample_weight is zero on every training row left "
                                         "after holding out validation_fraction=0.5"):
        PexilRegressor(early_stopping_rounds=2, validation_fraction=0.5).fit(
            X, y, sample_weight=weights)


# --- Large targets and divergent fits ------------------------------------------

@pytest.mark.parametrize("kind, target_size, learning_rate, refusal", [
    ("regressor", 1e100, 0.1, None),
    ("regressor", 1.5e100, 0.1, r"^y holds a value of magnitude 1.5e\+100, above 1e\+100, .*"
                                r"rescale the target"),
    ("regressor", 1e300, 0.1, r"^y holds a value of magnitude 1e\+300"),
    ("regressor", 1e307, 0.1, r"^y holds a value of magnitude 1e\+307"),
    ("regressor", -1e307, 1.0, r"^y holds a value of magnitude 1e\+307"),
    ("regressor", 1.0, 1e10, None),
    ("regressor", 1e100, 1e50, r"^the fit diverged: raw scores can reach .* after round [1-9] "),
    ("regressor", 1.0, 1e100, r"^the fit diverged: raw scores can reach .* after round 4 "
                              r"\(at most 1e\+300 is allowed\); lower learning_rate "
                              r"\(now 1e\+100\)$"),
    ("regressor", 1.0, 1e300, r"^the fit diverged: raw scores can reach .* after round [12] "),
    ("two classes", None, 1e100, None),
    ("two classes", None, 1e300, r"^the fit diverged: raw scores can reach [0-9.]+e\+300 after "
                                 r"round 1 "),
    ("three classes", None, 1e200, None),
    ("three classes", None, 1e300, r"^the fit diverged"),
])
def test_large_targets_and_divergent_fits_are_refused_or_predict_finite_values(
        kind, target_size, learning_rate, refusal):
    if kind == "regressor":
        X, y = linear_regression(n=200)
        y = y / np.abs(y).max() * target_size
        model = PexilRegressor(n_estimators=20, learning_rate=learning_rate)
    else:
        X, y = rotated_classes(n=200, n_classes=2 if kind == "two classes" else 3)
        model = PexilClassifier(n_estimators=20, learning_rate=learning_rate)
    if refusal is not None:
        with pytest.raises(ValueError, match=refusal):
            model.fit(X, y)
        assert not hasattr(model, "_core")
        return
    model.fit(X, y)
    methods = [name for name in ("predict", "predict_proba", "decision_function")
               if hasattr(model, name)]
    rows = np.random.default_rng(2).normal(scale=100.0, size=(500, X.shape[1]))
    for method in methods:
        assert np.all(np.isfinite(getattr(model, method)(rows).astype(np.float64))), method
    if kind == "regressor" and learning_rate < 1:
        assert model.score(X, y) > 0.9


# --- scikit-learn tools and data frames ----------------------------------------

def test_pipeline_grid_search_and_cross_validation():
    X, y = rotated_classes(n=300, n_classes=3)
    labels = np.array(["low", "mid", "high"])[y]
    pipeline = make_pipeline(StandardScaler(), PexilClassifier(n_estimators=20))
    search = GridSearchCV(pipeline, {"pexilclassifier__max_depth": [1, 3],
                                     "pexilclassifier__split_mode": ["sefr_only", "hybrid"]}, cv=3)
    search.fit(X, labels)
    assert search.best_score_ > 0.85
    assert set(search.predict(X)) <= set(labels)

    X_reg, y_reg = linear_regression(n=200)
    scores = cross_val_score(PexilRegressor(n_estimators=50), X_reg, y_reg, cv=4)
    assert scores.shape == (4,) and scores.min() > 0.8


def test_data_frames_set_feature_names_and_fit_like_arrays():
    pd = pytest.importorskip("pandas")
    X, y = linear_regression(n=100, d=3)
    frame = pd.DataFrame(X, columns=["alpha", "beta", "gamma"])
    model = PexilRegressor(n_estimators=10).fit(frame, pd.Series(y))
    assert model.feature_names_in_.tolist() == ["alpha", "beta", "gamma"]
    assert np.array_equal(model.predict(frame), PexilRegressor(n_estimators=10).fit(X, y).predict(X))
    with pytest.raises(ValueError, match="feature names"):
        model.predict(frame[["gamma", "beta", "alpha"]])


def test_nan_features_are_accepted_and_predicted():
    X, y = rotated_classes(n=300)
    X[::4, 0] = np.nan
    model = PexilClassifier(n_estimators=20).fit(X, y)
    probabilities = model.predict_proba(X)
    assert np.all(np.isfinite(probabilities))
    assert np.mean(model.predict(X) == y) > 0.8


# A float64 array the core can read as it is skips the general checks; the
# same rows in another form (Fortran order, a list) take them. Both must
# give the same bits, and X that the checks would refuse or change must still
# be refused or changed.
IN_PLACE_MODELS = {
    "regression": lambda: PexilRegressor(n_estimators=8).fit(*linear_regression(n=300, d=4)),
    "3 classes, NaN imputed": lambda: PexilClassifier(n_estimators=8).fit(
        *with_missing_values(*rotated_classes(n=300, d=4, n_classes=3))),
    "2 classes, NaN passed": lambda: PexilClassifier(n_estimators=8, handle_missing="passthrough").fit(
        *with_missing_values(*rotated_classes(n=300, d=4))),
}


def with_missing_values(X, y):
    X = X.copy()
    X[::5, 1] = np.nan
    return X, y


@pytest.mark.parametrize("kind", IN_PLACE_MODELS)
def test_rows_read_in_place_predict_as_the_checked_path(kind):
    model = IN_PLACE_MODELS[kind]()
    X, _ = with_missing_values(*rotated_classes(n=50, d=4, seed=3))
    methods = [m for m in ("predict", "predict_proba", "decision_function") if hasattr(model, m)]
    for method in methods:
        predict = getattr(model, method)
        checked = predict(np.asfortranarray(X))
        assert same_bits(predict(X), checked)
        assert same_bits(checked, predict(X.tolist()))
        for row in (X[:1], X[5:6]):  # a row with NaN in column 1, one without
            assert same_bits(predict(row), predict(row.tolist()))


def same_bits(left, right):
    return left.dtype == right.dtype and left.tobytes() == right.tobytes()


def test_rows_read_in_place_are_still_checked():
    model = IN_PLACE_MODELS["regression"]()
    row = np.zeros((1, 4))
    row[0, 2] = np.inf
    with pytest.raises(ValueError, match="Input X contains infinity"):
        model.predict(row)
    with pytest.raises(ValueError, match="X has 5 features, but PexilRegressor is expecting 4"):
        model.predict(np.zeros((1, 5)))
    with pytest.raises(ValueError, match="0 sample"):
        model.predict(np.zeros((0, 4)))
    pd = pytest.importorskip("pandas")
    named = PexilRegressor(n_estimators=3).fit(pd.DataFrame(np.eye(4), columns=list("abcd")),
                                               np.arange(4.0))
    with pytest.warns(UserWarning, match="X does not have valid feature names"):
        named.predict(np.zeros((1, 4)))


@pytest.mark.parametrize("kind", ["regression", "3 classes, NaN imputed", "2 classes, NaN passed"])
def test_many_rows_read_in_place_are_checked_on_threads(kind):
    # Enough rows for the engine's threads, each of which tests its own rows:
    # a refused value in the last row of the last thread's share still sends
    # the whole matrix to the general checks.
    model = IN_PLACE_MODELS[kind]().set_params(n_jobs=3)
    X = np.random.default_rng(0).normal(size=(20_000, 4))
    method = model.predict if kind == "regression" else model.predict_proba
    X[-1, 3] = np.nan
    assert same_bits(method(X), method(np.asfortranarray(X)))
    X[-1, 3] = -np.inf
    with pytest.raises(ValueError, match="Input X contains infinity"):
        method(X)


def test_one_float64_row_skips_the_general_checks(monkeypatch):
    # What makes a one-row call cost about what the core's costs.
    model = IN_PLACE_MODELS["3 classes, NaN imputed"]()
    expected = model.predict_proba(np.ones((1, 4)))

    def refuse(*args, **kwargs):
        raise AssertionError("the general checks ran")

    monkeypatch.setattr(type(model), "_read_fitted_table", refuse)
    assert same_bits(model.predict_proba(np.ones((1, 4))), expected)
    with pytest.raises(AssertionError, match="the general checks ran"):
        model.predict_proba(np.array([[1.0, np.nan, 1.0, 1.0]]))  # NaN to impute


# --- Pickling and copies ---------------------------------------------------------

def fitted_models():
    X, y = rotated_classes(n=200, n_classes=3)
    X_reg, y_reg = linear_regression(n=200, d=2)
    classifier = PexilClassifier(n_estimators=15, reg_lambda=0.5).fit(
        X, np.array(["x", "y", "z"])[y], eval_set=[(X[:50], np.array(["x", "y", "z"])[y[:50]])])
    regressor = PexilRegressor(n_estimators=15, subsample=0.7).fit(X_reg, y_reg)
    return [(classifier, ("predict", "predict_proba", "decision_function")),
            (regressor, ("predict",))]


def predictions(model, methods, X):
    return {method: getattr(model, method)(X) for method in methods}


def assert_bit_identical(left, right):
    for method in left:
        assert left[method].dtype == right[method].dtype
        assert left[method].tobytes() == right[method].tobytes(), method


@pytest.mark.parametrize("restore", [lambda m: pickle.loads(pickle.dumps(m)), copy.deepcopy],
                         ids=["pickle", "deepcopy"])
def test_pickle_and_deepcopy_predict_bit_identically(restore):
    X = np.random.default_rng(5).uniform(-1.0, 1.0, size=(100, 2))
    for model, methods in fitted_models():
        restored = restore(model)
        assert restored._core is not model._core
        assert_bit_identical(predictions(model, methods, X), predictions(restored, methods, X))
        assert restored.get_params() == model.get_params()
        assert np.array_equal(restored.validation_loss_, model.validation_loss_)
        assert restored.best_iteration_ == model.best_iteration_


def test_pickle_stores_the_core_as_bytes_and_unfitted_models_pickle_too():
    model, _ = fitted_models()[1]
    assert model.__getstate__()["_core"] == model._core.to_bytes()
    unfitted = pickle.loads(pickle.dumps(PexilClassifier(max_depth=5)))
    assert unfitted.max_depth == 5
    with pytest.raises(NotFittedError):
        unfitted.predict(np.zeros((1, 2)))


@pytest.mark.parametrize("tamper, problem", [
    (lambda state, other: state | {"_core": other["_core"]},
     "the core model has 2 classes but classes_ has 3$"),
    (lambda state, other: state | {"classes_": state["classes_"][:2]},
     "n_classes_ is 3 but classes_ has 2 classes$"),
    (lambda state, other: state | {key: other[key] for key in ("_core", "classes_", "n_classes_")},
     r"the column encoder gives 2 features \(n_outputs\) but the core \(_core\) takes 4$"),
    (lambda state, other: state | {"_core": "not bytes"}, "no core bytes"),
    (lambda state, other: {k: v for k, v in state.items() if k != "n_features_in_"},
     "n_features_in_ must be an integer, got None$"),
])
def test_unpickling_refuses_a_core_that_disagrees_with_the_estimator(tamper, problem):
    X3, y3 = rotated_classes(n=120, d=2, n_classes=3)
    X2, y2 = rotated_classes(n=120, d=4, n_classes=2)
    three = PexilClassifier(n_estimators=3).fit(X3, y3)
    other = PexilClassifier(n_estimators=3).fit(X2, y2)
    state = tamper(three.__getstate__(), other.__getstate__())
    restored = PexilClassifier.__new__(PexilClassifier)
    with pytest.raises(ValueError, match=f"^pickled Pexil model .*{problem}"):
        restored.__setstate__(state)
    # The genuine state still loads.
    PexilClassifier.__new__(PexilClassifier).__setstate__(three.__getstate__())


def test_a_model_pickled_here_predicts_identically_in_another_process(tmp_path):
    X = np.random.default_rng(6).uniform(-1.0, 1.0, size=(100, 2))
    models = fitted_models()
    (tmp_path / "models.pkl").write_bytes(pickle.dumps([model for model, _ in models]))
    np.save(tmp_path / "X.npy", X)
    script = f"""
import pickle, numpy as np
models = pickle.loads(open({str(tmp_path / "models.pkl")!r}, "rb").read())
X = np.load({str(tmp_path / "X.npy")!r})
for number, model in enumerate(models):
    for method in {[list(methods) for _, methods in models]!r}[number]:
        np.save({str(tmp_path)!r} + f"/{{number}}_{{method}}.npy", getattr(model, method)(X))
"""
    subprocess.run([sys.executable, "-c", script], check=True)
    for number, (model, methods) in enumerate(models):
        elsewhere = {method: np.load(tmp_path / f"{number}_{method}.npy") for method in methods}
        assert_bit_identical(predictions(model, methods, X), elsewhere)


# --- Errors --------------------------------------------------------------------

X_SMALL, Y_SMALL = rotated_classes(n=60)


@pytest.mark.parametrize("estimator, fit_kwargs, error, message", [
    # The validation sets.
    (PexilClassifier(), {"eval_set": (X_SMALL, Y_SMALL)}, ValueError,
     r"^eval_set must be a list of \(X_val, y_val\) pairs"),
    (PexilClassifier(), {"eval_set": []}, ValueError, r"^eval_set must be a list of"),
    (PexilClassifier(), {"eval_set": [(X_SMALL,)]}, ValueError, r"^eval_set must be a list of"),
    (PexilClassifier(), {"eval_set": [(X_SMALL, Y_SMALL[:-1])]}, ValueError,
     "^X_val and y_val must have the same number of rows$"),
    (PexilRegressor(), {"eval_set": [(X_SMALL[:, :1], Y_SMALL)]}, ValueError, "features"),
    (PexilRegressor(), {"eval_set": [(X_SMALL, Y_SMALL[:, None] * [1, 1])]}, ValueError,
     "^y_val must be a 1-D array$"),
    (PexilRegressor(), {"eval_set": [(np.full_like(X_SMALL, np.inf), Y_SMALL)]}, ValueError,
     "infinity"),
    # Only the last pair drives early stopping, but every pair is checked.
    (PexilRegressor(), {"eval_set": [(X_SMALL, np.where(Y_SMALL, np.nan, 0.0)), (X_SMALL, Y_SMALL)]},
     ValueError, "^Input y_val contains NaN"),
    (PexilClassifier(), {"eval_set": [(X_SMALL, np.r_[0.5, Y_SMALL[1:]])]}, ValueError,
     "Unknown label type"),
    (PexilClassifier(), {"eval_set": [(X_SMALL, np.r_[np.nan, Y_SMALL[1:]])]}, ValueError,
     "^Input y_val contains NaN"),
    (PexilClassifier(), {"y": np.array(["a", "b"] * 30, dtype=object),
                         "eval_set": [(X_SMALL, np.array([None, "a"] * 30, dtype=object))]},
     ValueError, "^Input y_val contains missing values"),
    (PexilRegressor(), {"eval_set": [(X_SMALL, np.r_[np.inf, Y_SMALL[1:]])]}, ValueError,
     "^Input y_val contains infinity"),
    (PexilRegressor(), {"eval_set": [(X_SMALL, Y_SMALL), (X_SMALL, np.r_[-2e101, Y_SMALL[1:]])]},
     ValueError, r"^y_val of eval_set\[1\] holds a value of magnitude 2e\+101, above 1e\+100"),
    # Their names.
    (PexilClassifier(), {"eval_names": ["valid"]}, ValueError,
     "^eval_names names the pairs of eval_set, but no eval_set was given$"),
    (PexilClassifier(), {"eval_set": [(X_SMALL, Y_SMALL)], "eval_names": ["a", "b"]}, ValueError,
     "^eval_names has 2 names but eval_set has 1 pair: give one name per pair$"),
    (PexilRegressor(), {"eval_set": [(X_SMALL, Y_SMALL)], "eval_names": "valid"}, ValueError,
     "^eval_names must be a list of strings, one per eval_set pair, got 'valid'$"),
    (PexilClassifier(), {"eval_set": [(X_SMALL, Y_SMALL)] * 2, "eval_names": ["a", 1]},
     ValueError, "^eval_names must be strings, got 1$"),
    (PexilRegressor(), {"eval_set": [(X_SMALL, Y_SMALL)] * 3, "eval_names": ["a", "b", "a"]},
     ValueError, "^eval_names must be unique, got 'a' more than once$"),
    # Training data and targets.
    (PexilClassifier(), {"X": np.full_like(X_SMALL, np.inf)}, ValueError, "infinity"),
    (PexilClassifier(), {"y": np.linspace(0.0, 1.0, 60)}, ValueError, "Unknown label type"),
    (PexilClassifier(), {"y": np.r_[0.0, 2.5, Y_SMALL[2:]]}, ValueError, "Unknown label type"),
    (PexilClassifier(), {"y": np.r_[np.nan, Y_SMALL[1:]]}, ValueError, "^Input y contains NaN"),
    (PexilClassifier(), {"y": np.array([None, "a"] * 30, dtype=object)}, ValueError,
     "^Input y contains missing values"),
    (PexilRegressor(), {"y": np.r_[np.nan, Y_SMALL[1:]]}, ValueError, "^Input y contains NaN"),
    (PexilRegressor(), {"y": np.r_[-np.inf, Y_SMALL[1:]]}, ValueError, "^Input y contains infinity"),
    # Sample weights.
    (PexilRegressor(), {"sample_weight": np.ones(59)}, ValueError,
     "^sample_weight has 59 values, but X has 60 rows$"),
    (PexilRegressor(), {"sample_weight": np.r_[np.nan, np.ones(59)]}, ValueError,
     "^Input sample_weight contains NaN"),
    (PexilClassifier(), {"sample_weight": np.r_[np.inf, np.ones(59)]}, ValueError,
     "^Input sample_weight contains infinity"),
    (PexilClassifier(), {"sample_weight": np.r_[-0.5, np.ones(59)]}, ValueError,
     "^sample_weight must be non-negative$"),
    (PexilRegressor(), {"sample_weight": -np.ones(60)}, ValueError, "^sample_weight must be non-negative$"),
    (PexilRegressor(), {"sample_weight": np.zeros(60)}, ValueError, "^sample_weight must not be all zero$"),
    (PexilRegressor(), {"sample_weight": np.ones((60, 1))}, ValueError, "^sample_weight must be 1-D"),
])
def test_fit_errors(estimator, fit_kwargs, error, message):
    arguments = {"X": X_SMALL, "y": Y_SMALL} | fit_kwargs
    with pytest.raises(error, match=message):
        estimator.fit(**arguments)


@pytest.mark.parametrize("estimator", [PexilClassifier(n_estimators=3), PexilRegressor(n_estimators=3)])
def test_prediction_errors(estimator):
    methods = [name for name in ("predict", "predict_proba", "decision_function") if hasattr(estimator, name)]
    for method in methods:
        with pytest.raises(NotFittedError):
            getattr(estimator, method)(X_SMALL)
    estimator.fit(X_SMALL, Y_SMALL)
    for method in methods:
        with pytest.raises(ValueError, match="X has 3 features, but .* is expecting 2 features"):
            getattr(estimator, method)(np.ones((4, 3)))


def fitted_state(model):
    """The fitted attributes, public and private, by identity of their values."""
    return {name: id(value) for name, value in vars(model).items()
            if name.endswith("_") or name in ("_core", "_encoder")}


X_WIDE = np.random.default_rng(9).uniform(-1.0, 1.0, size=(100, 4))


@pytest.mark.parametrize("estimator, refit, message", [
    # A refit on data of another width, refused only after validate_data has
    # seen the new X.
    (PexilRegressor, {"X": X_WIDE, "sample_weight": np.ones(7)}, "sample_weight has 7 values"),
    (PexilClassifier, {"X": X_WIDE, "y": np.array(["p", "q"] * 50),
                       "eval_set": [(X_WIDE[:5], ["unseen"] * 5)]},
     "^validation set has no rows with a class seen in training$"),
    (PexilClassifier, {"X": X_WIDE, "y": np.array(["p", "q"] * 50),
                       "eval_set": [(X_WIDE[:5, :3], ["p"] * 5)]}, "features"),
    (PexilRegressor, {"X": X_WIDE, "y": np.r_[np.nan, np.zeros(99)]}, "^Input y contains NaN"),
    (PexilClassifier, {"X": X_WIDE, "y": np.r_[0.5, np.zeros(99)]}, "Unknown label type"),
    (PexilRegressor, {"X": X_WIDE, "sample_weight": -np.ones(100)}, "^sample_weight must be non-negative$"),
    (PexilClassifier, {"params": {"split_mode": ""}}, "split_mode"),
    (PexilRegressor, {"X": X_WIDE, "y": np.full(100, 1e200)}, "^y holds a value of magnitude"),
    (PexilClassifier, {"X": X_WIDE, "y": np.array(["p", "q"] * 50),
                       "params": {"learning_rate": 1e300}}, "^the fit diverged"),
])
def test_a_refused_refit_changes_no_fitted_attribute(estimator, refit, message):
    X, y = rotated_classes(n=100)
    model = estimator(n_estimators=5).fit(X, y)
    before_state, before_predictions = fitted_state(model), model.predict(X)
    refit = dict(refit)
    model.set_params(**refit.pop("params", {}))
    arguments = {"X": X, "y": y} | refit
    with pytest.raises(ValueError, match=message):
        model.fit(**arguments)
    assert fitted_state(model) == before_state
    assert model.n_features_in_ == 2
    assert np.array_equal(model.predict(X), before_predictions)


def test_a_refused_first_fit_leaves_the_estimator_unfitted():
    X, y = rotated_classes(n=100)
    never_fitted = PexilClassifier()
    with pytest.raises(ValueError, match="sample_weight"):
        never_fitted.fit(X, y, sample_weight=np.ones(3))
    assert fitted_state(never_fitted) == {}
    with pytest.raises(NotFittedError):
        never_fitted.predict(X)


# Needs the core to stop a fit on a pending SIGINT (it raises
# KeyboardInterrupt between rounds).
INTERRUPTED_REFIT = """
import signal, sys
import numpy as np
# A child of a background job (CI) starts with SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
from pexil import PexilRegressor
rng = np.random.default_rng(0)
X_small = rng.normal(size=(50, 2))
model = PexilRegressor(n_estimators=3, split_mode="hybrid").fit(X_small, X_small[:, 0])
before = model.predict(X_small)
X_wide = rng.normal(size=(5000, 20))
print("fitting", flush=True)
try:
    model.set_params(n_estimators=100000).fit(X_wide, X_wide[:, 0],
                                              eval_set=[(X_wide[:100], X_wide[:100, 0])])
except KeyboardInterrupt:
    kept = model.n_features_in_ == 2 and np.array_equal(model.predict(X_small), before)
    sys.exit(0 if kept else 3)
sys.exit(2)
"""


def test_an_interrupted_refit_keeps_the_previous_model():
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_REFIT], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "fitting"
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert child.returncode == 0, err
