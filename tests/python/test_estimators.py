"""The estimators PexilClassifier and PexilRegressor: label mapping, validation
sets and early stopping, sample weights, scikit-learn tools, pickling and the
errors users see."""

import copy
import pickle
import subprocess
import sys

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.model_selection import GridSearchCV, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import _pexil_core
from data import linear_regression, rotated_classes
from pexil import PexilClassifier, PexilRegressor
from pexil._base import CORE_PARAMS, holdout_rows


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
        eval_set=(np.vstack([X_val, extra]), np.concatenate([y_val, ["zebra"] * 20])))
    without = PexilClassifier(n_estimators=10).fit(X, labels[y_idx], eval_set=(X_val, y_val))
    assert len(with_unseen.validation_loss_) == 10
    assert np.array_equal(with_unseen.validation_loss_, without.validation_loss_)

    with pytest.raises(ValueError, match="^validation set has no rows with a class seen in training$"):
        PexilClassifier(n_estimators=3).fit(X, labels[y_idx], eval_set=(extra, ["zebra"] * 20))


# --- Validation sets and early stopping --------------------------------------

@pytest.mark.parametrize("kind", NOISY)
def test_early_stopping_on_an_eval_set_keeps_the_best_round(kind):
    estimator, (X, y), (X_val, y_val) = NOISY[kind]
    params = dict(n_estimators=300, learning_rate=0.5, max_depth=4, min_samples_leaf=2)
    model = estimator(early_stopping_rounds=5, **params).fit(X, y, eval_set=(X_val, y_val))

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
    model = estimator(n_estimators=15).fit(X, y, eval_set=(X_val, y_val))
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
        X[train], y[train], sample_weight=weights[train], eval_set=(X[validation], y[validation]))
    assert np.array_equal(model.validation_loss_, explicit.validation_loss_)
    assert np.array_equal(model.predict(X), explicit.predict(X))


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


def test_early_stopping_on_data_too_small_to_hold_out_fits_without_validation():
    X = np.array([[0.0], [1.0], [2.0]])
    model = PexilClassifier(n_estimators=4, early_stopping_rounds=2).fit(X, ["a", "b", "c"])
    assert model.validation_loss_.shape == (0,) and model.best_iteration_ == 4


def test_a_tiny_time_limit_stops_after_the_first_round():
    X, y = linear_regression(n=200)
    assert PexilRegressor(n_estimators=50, time_limit=1e-9).fit(X, y).best_iteration_ == 1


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


def test_defaults_are_the_core_defaults():
    params = PexilRegressor().get_params()
    assert params["reg_lambda"] == 0.0   # the one hyperparameter the bytes do not hold
    for core_class in (_pexil_core.PexilRegressorCore, _pexil_core.PexilClassifierCore):
        assert core_class().to_bytes() == core_class(*(params[name] for name in CORE_PARAMS)).to_bytes()
    assert (params["early_stopping_rounds"], params["validation_fraction"], params["time_limit"]) == (0, 0.1, None)


# --- Pickling and copies ---------------------------------------------------------

def fitted_models():
    X, y = rotated_classes(n=200, n_classes=3)
    X_reg, y_reg = linear_regression(n=200, d=2)
    classifier = PexilClassifier(n_estimators=15, reg_lambda=0.5).fit(
        X, np.array(["x", "y", "z"])[y], eval_set=(X[:50], np.array(["x", "y", "z"])[y[:50]]))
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
    # The core's own messages reach the user unchanged.
    (PexilClassifier(split_mode="Hybrid"), {}, ValueError,
     "^split_mode must be one of sefr_only, axis_fallback, hybrid_sampled, hybrid$"),
    (PexilRegressor(n_estimators=-1), {}, ValueError, "^n_estimators must be non-negative$"),
    (PexilClassifier(early_stopping_rounds=-2), {}, ValueError,
     "^early_stopping_rounds must be non-negative$"),
    # Types the core could not receive are named here.
    (PexilRegressor(n_estimators=2.5), {}, TypeError, "^n_estimators must be an integer, got 2.5$"),
    (PexilClassifier(max_depth=2 ** 31), {}, ValueError, "^max_depth must fit in a 32-bit"),
    (PexilRegressor(learning_rate="fast"), {}, TypeError, "^learning_rate must be a real number"),
    (PexilRegressor(split_mode=None), {}, TypeError, "^split_mode must be a str"),
    (PexilRegressor(validation_fraction=1.0), {}, ValueError, "^validation_fraction must be strictly"),
    # The validation set.
    (PexilClassifier(), {"eval_set": (X_SMALL,)}, ValueError, r"^eval_set must be a pair \(X_val, y_val\)$"),
    (PexilClassifier(), {"eval_set": (X_SMALL, Y_SMALL[:-1])}, ValueError,
     "^X_val and y_val must have the same number of rows$"),
    (PexilRegressor(), {"eval_set": (X_SMALL[:, :1], Y_SMALL)}, ValueError, "features"),
    (PexilRegressor(), {"eval_set": (X_SMALL, Y_SMALL[:, None] * [1, 1])}, ValueError,
     "^y_val must be a 1-D array$"),
    (PexilRegressor(), {"eval_set": (np.full_like(X_SMALL, np.inf), Y_SMALL)}, ValueError, "infinity"),
    # Training data.
    (PexilClassifier(), {"X": np.full_like(X_SMALL, np.inf)}, ValueError, "infinity"),
    (PexilClassifier(), {"y": np.linspace(0.0, 1.0, 60)}, ValueError, "Unknown label type"),
    (PexilRegressor(), {"sample_weight": np.ones(59)}, ValueError, "sample_weight"),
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


def test_a_refused_fit_keeps_the_previous_model_and_labels():
    X, y = rotated_classes(n=100)
    model = PexilClassifier(n_estimators=5).fit(X, np.array(["a", "b"])[y])
    before = model.predict(X)
    with pytest.raises(ValueError, match="^validation set has no rows with a class seen in training$"):
        model.fit(X, np.array(["p", "q"])[y], eval_set=(X[:5], ["unseen"] * 5))
    assert np.array_equal(model.predict(X), before)

    never_fitted = PexilClassifier(split_mode="")
    with pytest.raises(ValueError, match="^split_mode must be one of"):
        never_fitted.fit(X, y)
    with pytest.raises(NotFittedError):
        never_fitted.predict(X)
