"""The regressor's losses: each keeps what it promises on data drawn from its
family, every loss is the same model at every thread count, a custom
objective restating least squares is least squares bit for bit, and bad
settings and targets are refused naming what is wrong."""

import pickle

import numpy as np
import pytest
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.metrics import mean_gamma_deviance, mean_poisson_deviance, mean_tweedie_deviance

from _pexil_core import PexilRegressorCore
from data import CORE_SETTINGS
from pexil import PexilRegressor, _engine, _inspect, _losses

ALL_LOSSES = ("squared_error", "absolute_error", "quantile", "huber", "poisson", "gamma", "tweedie")


def heteroscedastic(n, seed):
    """y = f(x) + s(x) * N(0, 1): a mean and a spread that both move with x."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    f = X[:, 0] + 0.5 * np.sin(2 * X[:, 1])
    return X, f + (0.5 + 0.4 * np.abs(X[:, 2])) * rng.normal(size=n), f


def log_linear(n, seed):
    """Features and the mean of a log-link target: exp of a linear term and an
    interaction."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 5))
    return X, np.exp(0.6 * X[:, 0] - 0.4 * X[:, 1] + 0.3 * X[:, 2] * X[:, 3]), rng


def targets_for(loss, n=1500, seed=0):
    """A small table whose targets suit the loss."""
    X, mu, rng = log_linear(n, seed)
    if loss in ("gamma",):
        return X, rng.gamma(2.0, mu / 2.0)
    if loss in ("poisson", "tweedie"):
        return X, rng.poisson(mu).astype(np.float64)
    return X, np.log(mu) + rng.normal(scale=0.3, size=n)


def settings_of(loss):
    return {"loss": loss, **({"quantile": 0.8} if loss == "quantile" else {})}


# ---------------------------------------------------------------- promises

@pytest.mark.parametrize("alpha", [0.1, 0.5, 0.9])
def test_quantile_covers_its_share_of_held_out_rows(alpha):
    X, y, _ = heteroscedastic(20_000, seed=0)
    X_test, y_test, _ = heteroscedastic(20_000, seed=1)
    model = PexilRegressor(loss="quantile", quantile=alpha, n_estimators=150, min_samples_leaf=50)
    coverage = np.mean(y_test <= model.fit(X, y).predict(X_test))
    assert abs(coverage - alpha) <= 0.015


@pytest.mark.parametrize("loss, deviance", [("poisson", mean_poisson_deviance),
                                            ("gamma", mean_gamma_deviance)])
def test_log_link_deviance_no_worse_than_hist_gradient_boosting(loss, deviance):
    X, mu, rng = log_linear(5000, seed=0)
    X_test, mu_test, rng_test = log_linear(20_000, seed=1)
    draw = ((lambda r, m: r.poisson(m).astype(np.float64)) if loss == "poisson"
            else (lambda r, m: r.gamma(2.0, m / 2.0)))
    y, y_test = draw(rng, mu), draw(rng_test, mu_test)
    ours = PexilRegressor(loss=loss, n_estimators=100, max_depth=3, min_samples_leaf=10).fit(X, y)
    theirs = HistGradientBoostingRegressor(
        loss=loss, max_iter=100, max_depth=3, max_leaf_nodes=None, min_samples_leaf=10,
        learning_rate=0.1, early_stopping=False).fit(X, y)
    assert np.all(ours.predict(X_test) > 0)
    assert deviance(y_test, ours.predict(X_test)) <= deviance(y_test, theirs.predict(X_test))


def test_tweedie_between_poisson_and_gamma_and_equal_to_them_at_the_ends():
    X, y = targets_for("poisson")
    poisson = PexilRegressor(loss="poisson").fit(X, y)
    at_one = PexilRegressor(loss="tweedie", tweedie_power=1.0).fit(X, y)
    assert at_one._core.to_bytes() == poisson._core.to_bytes()
    X, y = targets_for("gamma")
    gamma = PexilRegressor(loss="gamma").fit(X, y)
    at_two = PexilRegressor(loss="tweedie", tweedie_power=2.0).fit(X, y)
    assert at_two._core.to_bytes() == gamma._core.to_bytes()
    # Compound Poisson-gamma targets (zeros among them, mean mu): the fit
    # closes most of the gap between the constant mean and the true mean.
    X, mu, rng = log_linear(4000, seed=2)
    y = np.array([rng.gamma(2.0, 0.5, size=count).sum() for count in rng.poisson(mu)])
    model = PexilRegressor(loss="tweedie", tweedie_power=1.5, **CORE_SETTINGS).fit(X[:3000],
                                                                                   y[:3000])

    def deviance(prediction):
        return mean_tweedie_deviance(y[3000:], prediction, power=1.5)

    truth, constant = deviance(mu[3000:]), deviance(np.full(1000, y[:3000].mean()))
    assert deviance(model.predict(X[3000:])) - truth < 0.3 * (constant - truth)


def test_robust_losses_keep_their_fit_when_targets_hold_outliers():
    X, y, f = heteroscedastic(4000, seed=3)
    y = f + 0.3 * (y - f) / (0.5 + 0.4 * np.abs(X[:, 2]))
    outliers = np.random.default_rng(4).random(y.size) < 0.05
    corrupted = np.where(outliers, 100 * y, y)
    X_test, _, f_test = heteroscedastic(5000, seed=5)

    def error(loss, targets):
        model = PexilRegressor(loss=loss, **CORE_SETTINGS).fit(X, targets)
        return np.mean((model.predict(X_test) - f_test) ** 2)

    for loss in ("huber", "absolute_error"):
        assert error(loss, corrupted) < 4 * error(loss, y) + 0.01, loss
    assert error("squared_error", corrupted) > 100 * error("squared_error", y)


def test_absolute_error_leaves_are_weighted_medians_of_their_residuals():
    # One tree of one leaf (depth 1 cannot split 30 rows held at 20 per leaf):
    # its value is the weighted median of y - initial score, the initial
    # score the weighted median of y, so the leaf is 0; a second round on
    # shifted scores moves by learning_rate times the median residual.
    rng = np.random.default_rng(0)
    X = rng.normal(size=(30, 2))
    y = rng.exponential(size=30)
    w = rng.integers(1, 4, size=30).astype(np.float64)
    model = PexilRegressor(loss="absolute_error", n_estimators=1, min_samples_leaf=20,
                           max_depth=1).fit(X, y, sample_weight=w)
    order = np.argsort(y, kind="stable")
    cumulative = np.cumsum(w[order])
    median = y[order][np.searchsorted(cumulative, 0.5 * cumulative[-1])]
    assert model.init_score_ == median
    assert np.all(model.predict(X) == median)


# ---------------------------------------------------------------- exactness

def objective_restating_least_squares(y_true, raw_score, sample_weight):
    return raw_score - y_true, np.ones_like(raw_score)


@pytest.mark.parametrize("settings", [{}, {"subsample": 0.7, "split_mode": "hybrid"}])
def test_custom_least_squares_is_least_squares_bit_for_bit(settings):
    X, y = targets_for("squared_error")
    w = np.random.default_rng(1).uniform(0.5, 2.0, size=y.size)
    for weights in (None, w):
        expected = PexilRegressor(**settings).fit(X, y, sample_weight=weights)
        custom = PexilRegressor(loss=objective_restating_least_squares, **settings).fit(
            X, y, sample_weight=weights)
        assert custom._core.to_bytes() == expected._core.to_bytes()


def test_default_loss_fits_the_core_model_bit_for_bit():
    X, y = targets_for("squared_error")
    core = PexilRegressorCore(100, 0.1, 3, 10, 2, 1.0, "hybrid_sampled", 0.0, 0)
    core.fit(X, y, None, None, None, 0, 0.0)
    options = _engine.LossOptions(loss="squared_error")
    engine_core = PexilRegressorCore(100, 0.1, 3, 10, 2, 1.0, "hybrid_sampled", 0.0, 0)
    _engine.fit(engine_core, X, y, None, None, None, 0, 0.0, None, 1, options)
    assert engine_core.to_bytes() == core.to_bytes()
    assert PexilRegressor(loss="squared_error", **CORE_SETTINGS).fit(X, y)._core.to_bytes() == \
        core.to_bytes()


def objective_of_huber(y_true, raw_score, sample_weight):
    residual = y_true - raw_score
    return -np.clip(residual, -1.0, 1.0), np.where(np.abs(residual) <= 1.0, 1.0, 0.5)


@pytest.mark.parametrize("loss", ALL_LOSSES + ("custom",))
def test_every_loss_is_the_same_model_at_every_thread_count(loss):
    # Enough rows that the per-row passes and the node gathering split
    # into several runs.
    X, y = targets_for(loss, n=40_000, seed=7)
    w = np.random.default_rng(8).uniform(0.5, 2.0, size=y.size)
    options = (_engine.LossOptions(loss="custom", objective=objective_of_huber) if loss == "custom"
               else _engine.LossOptions(**settings_of(loss)))

    def fit(n_jobs):
        core = PexilRegressorCore(8, 0.1, 4, 10, 2, 0.8, "hybrid", 0.0, 3)
        _engine.fit(core, X, y, w, X[:500], y[:500], 0, 0.0, None, n_jobs, options)
        return core.to_bytes(), list(core.validation_loss)

    assert fit(1) == fit(4) == fit(3)


def test_huber_delta_chosen_by_the_estimator_is_the_engines_own():
    X, y = targets_for("huber")
    chosen = PexilRegressor(loss="huber", **CORE_SETTINGS).fit(X, y)
    core = PexilRegressorCore(100, 0.1, 3, 10, 2, 1.0, "hybrid_sampled", 0.0, 0)
    _engine.fit(core, X, y, None, None, None, 0, 0.0, None, 1,
                _engine.LossOptions(loss="huber", huber_delta=0.0))
    assert core.to_bytes() == chosen._core.to_bytes()
    distance = np.abs(y - np.sort(y)[(y.size - 1) // 2])
    assert chosen.huber_delta_ == np.sort(distance)[int(np.ceil(0.9 * y.size)) - 1]
    given = PexilRegressor(loss="huber", huber_delta=chosen.huber_delta_, **CORE_SETTINGS).fit(X, y)
    assert given._core.to_bytes() == chosen._core.to_bytes()


# ---------------------------------------------------------------- bounded leaf steps

def zeros_beside_counts(n=3000, seed=0):
    """Counts where column 0 is positive, only zeros where it is not: a
    region whose leaves hold nothing but zero targets."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    return X, np.where(X[:, 0] > 0, rng.poisson(np.exp(0.5 + 0.5 * X[:, 1])), 0).astype(np.float64)


def leaf_values(model):
    nodes = model.trees_to_dataframe()
    return nodes.loc[nodes["kind"] == "leaf", "value"].to_numpy()


def test_bounded_steps_slow_the_drift_of_leaves_of_zeros():
    X, y = zeros_beside_counts()
    zeros = X[:, 0] < -0.5
    initial = np.log(y.mean())
    lowest = {}
    for bound, default in ((0.0, 0.0), (None, 0.7), (0.3, 0.3)):
        model = PexilRegressor(loss="poisson", n_estimators=100, max_delta_step=bound).fit(X, y)
        lowest[default] = np.log(model.predict(X[zeros])).min()
        if default > 0:
            assert np.max(np.abs(leaf_values(model))) <= default
            # No round lowers a score by more than learning_rate * bound.
            assert lowest[default] >= initial - 100 * 0.1 * default - 1e-9
    # Unbounded, the zeros' scores fall faster than the default bound lets them.
    assert lowest[0.0] < initial - 100 * 0.1 * 0.7


@pytest.mark.parametrize("loss, settings, same_as", [
    # Losses without zero targets, and those without a log link, are unbounded by default.
    ("gamma", {}, {"max_delta_step": 0.0}),
    ("tweedie", {"tweedie_power": 2.0}, {"tweedie_power": 2.0, "max_delta_step": 0.0}),
    ("squared_error", {"max_delta_step": 0.3}, {}),
    ("quantile", {"quantile": 0.3, "max_delta_step": 0.3}, {"quantile": 0.3}),
    # The default is 0.7 where zeros are allowed.
    ("poisson", {}, {"max_delta_step": 0.7}),
    ("tweedie", {"tweedie_power": 1.2}, {"tweedie_power": 1.2, "max_delta_step": 0.7}),
])
def test_step_bound_defaults_and_where_it_applies(loss, settings, same_as):
    X, y = targets_for("gamma" if loss in ("gamma", "tweedie") else "poisson", n=800)
    fitted = PexilRegressor(loss=loss, n_estimators=20, **settings).fit(X, y)
    expected = PexilRegressor(loss=loss, n_estimators=20, **same_as).fit(X, y)
    assert fitted._core.to_bytes() == expected._core.to_bytes()


def test_unbounded_steps_are_the_engines_model_of_old():
    X, y = targets_for("poisson", n=40_000, seed=7)

    def fit(n_jobs, **bound):
        core = PexilRegressorCore(8, 0.1, 4, 10, 2, 1.0, "hybrid", 0.0, 3)
        _engine.fit(core, X, y, None, None, None, 0, 0.0, None, n_jobs,
                    _engine.LossOptions(loss="poisson", **bound))
        return core.to_bytes()

    unbounded = PexilRegressor(**{**CORE_SETTINGS, "n_estimators": 8, "max_depth": 4}, loss="poisson",
                               max_delta_step=0.0, split_mode="hybrid", random_state=3).fit(X, y)
    assert fit(1) == fit(1, max_delta_step=0.0) == unbounded._core.to_bytes()
    assert fit(1, max_delta_step=0.2) == fit(4, max_delta_step=0.2) != fit(1)
    with pytest.raises(ValueError, match="max_delta_step must be a finite number >= 0"):
        fit(1, max_delta_step=float("nan"))


# ---------------------------------------------------------------- the estimator around them

@pytest.mark.parametrize("loss", ALL_LOSSES)
def test_validation_curves_staged_predictions_and_pickles_follow_the_loss(loss):
    X, y = targets_for(loss)
    X_val, y_val = X[:300], y[:300]
    model = PexilRegressor(n_estimators=30, **settings_of(loss)).fit(
        X[300:], y[300:], eval_set=[(X_val, y_val), (X_val, y_val)], eval_names=["a", "b"])
    name = _losses.METRIC_NAMES[loss]
    # The core's curve of the last set and the estimator's of the first
    # compute the same loss, in another summation order.
    np.testing.assert_allclose(model.evals_result_["a"][name], model.evals_result_["b"][name],
                               rtol=1e-12)
    stages = list(model.staged_predict(X_val))
    prediction = model.predict(X_val)
    assert np.array_equal(stages[-1], prediction)
    raw = list(_inspect.StagedScores(model._core, X_val, 1))
    expected = _losses.validation_loss(loss, 0.8, getattr(model, "huber_delta_", None), 1.5)
    assert expected(raw[4], y_val) == pytest.approx(model.evals_result_["b"][name][4], rel=1e-12)
    if loss in _losses.LOG_LINK_LOSSES:
        assert np.all(prediction > 0)
        assert np.array_equal(prediction, _inspect.exp(raw[-1]))
    else:
        assert np.array_equal(prediction, raw[-1])
    restored = pickle.loads(pickle.dumps(model))
    assert np.array_equal(restored.predict(X_val), prediction)
    assert restored.evals_result_ == model.evals_result_


def test_early_stopping_stops_on_the_losses_own_validation_loss():
    X, y = targets_for("poisson", n=3000)
    model = PexilRegressor(loss="poisson", n_estimators=500, learning_rate=0.3,
                           early_stopping_rounds=5).fit(X, y)
    curve = model.validation_loss_
    assert model.n_iter_ < 500
    assert model.n_iter_ == int(np.argmin(curve)) + 1
    assert "poisson_deviance" in model.evals_result_["validation_0"]


def test_set_params_after_fit_does_not_change_the_link():
    X, y = targets_for("poisson")
    model = PexilRegressor(loss="poisson").fit(X, y)
    before = model.predict(X[:20])
    model.set_params(loss="squared_error")
    assert np.array_equal(model.predict(X[:20]), before)


def test_inspection_and_onnx_export_of_log_link_and_quantile_models():
    onnxruntime = pytest.importorskip("onnxruntime")
    from pexil import to_onnx
    for loss in ("poisson", "quantile"):
        X, y = targets_for(loss)
        model = PexilRegressor(n_estimators=20, **settings_of(loss)).fit(X, y)
        assert model.feature_importances_.sum() == pytest.approx(1.0)
        assert len(model.trees_to_dataframe()) > 0
        session = onnxruntime.InferenceSession(to_onnx(model).SerializeToString(),
                                               providers=["CPUExecutionProvider"])
        (predictions,) = session.run(None, {"X": X[:200]})
        np.testing.assert_allclose(predictions, model.predict(X[:200]), rtol=1e-12)


def test_dask_prediction_of_a_log_link_model():
    dask_array = pytest.importorskip("dask.array")
    import dask
    import pexil.dask as pexil_dask
    X, y = targets_for("poisson")
    model = PexilRegressor(loss="poisson", n_estimators=20).fit(X, y)
    with dask.config.set(scheduler="synchronous"):
        result = pexil_dask.predict(model, dask_array.from_array(X, chunks=400)).compute()
    assert np.array_equal(result, model.predict(X))


# ---------------------------------------------------------------- refusals

@pytest.mark.parametrize("settings, y_change, message", [
    ({"loss": "poison"}, None, "'loss' parameter of PexilRegressor must be a str among"),
    ({"loss": "quantile"}, None, "loss='quantile' needs quantile"),
    ({"loss": "quantile", "quantile": 1.0}, None, "'quantile' parameter"),
    ({"loss": "quantile", "quantile": 0.0}, None, "'quantile' parameter"),
    ({"loss": "huber", "huber_delta": 0.0}, None, "'huber_delta' parameter"),
    ({"loss": "tweedie", "tweedie_power": 2.5}, None, "'tweedie_power' parameter"),
    ({"loss": "poisson"}, lambda y: np.where(np.arange(y.size) == 7, -1.0, y),
     r"y must be non-negative \(zero is allowed\) for loss='poisson': it holds -1.0 at row 7"),
    ({"loss": "tweedie", "tweedie_power": 1.2}, lambda y: -y,
     "y must be non-negative .* for loss='tweedie' with tweedie_power=1.2"),
    ({"loss": "gamma"}, lambda y: np.where(np.arange(y.size) == 3, 0.0, y),
     "y must be positive for loss='gamma': it holds 0.0 at row 3"),
    ({"loss": "tweedie", "tweedie_power": 2.0}, lambda y: np.where(np.arange(y.size) == 3, 0.0, y),
     "y must be positive for loss='tweedie'"),
    ({"loss": "poisson"}, lambda y: np.zeros_like(y), "y must hold a positive value"),
    ({"loss": "poisson", "max_delta_step": -0.5}, None, "'max_delta_step' parameter"),
])
def test_bad_settings_and_targets_are_refused_naming_them(settings, y_change, message):
    X, y = targets_for("gamma", n=200)
    if y_change is not None:
        y = y_change(y)
    with pytest.raises(ValueError, match=message):
        PexilRegressor(**settings).fit(X, y)


def test_zero_targets_are_allowed_where_the_loss_allows_them():
    X, y = targets_for("poisson", n=300)
    y[:50] = 0.0
    for settings in ({"loss": "poisson"}, {"loss": "tweedie", "tweedie_power": 1.9}):
        assert np.all(np.isfinite(PexilRegressor(**settings).fit(X, y).predict(X)))


def test_bad_validation_targets_are_refused_naming_the_set():
    X, y = targets_for("gamma", n=300)
    with pytest.raises(ValueError, match=r"y_val of eval_set\[0\] must be positive for loss='gamma'"):
        PexilRegressor(loss="gamma").fit(X, y, eval_set=[(X, -y)])


@pytest.mark.parametrize("objective, message", [
    (lambda y, raw, w: (raw - y, np.ones(3)), r"hessian must be a 1-D array of one value per training row"),
    (lambda y, raw, w: (raw - y)[:, None], "must return a pair"),
    (lambda y, raw, w: ((raw - y)[:, None], np.ones_like(raw)), "gradient must be a 1-D array"),
    (lambda y, raw, w: (np.where(np.arange(y.size) == 5, np.nan, raw - y), np.ones_like(raw)),
     "gradient must be finite, got nan at row 5"),
    (lambda y, raw, w: (raw - y, np.where(np.arange(y.size) == 2, 0.0, 1.0)),
     "hessian must be finite and > 0, got 0.000000 at row 2"),
    (lambda y, raw, w: (raw - y, -np.ones_like(raw)), "hessian must be finite and > 0"),
])
def test_custom_objective_results_are_checked(objective, message):
    X, y = targets_for("squared_error", n=200)
    model = PexilRegressor(loss=objective, n_estimators=3)
    with pytest.raises(ValueError, match=message):
        model.fit(X, y)
    assert not hasattr(model, "_core")


def test_custom_objective_exception_reaches_the_caller_and_it_sees_each_round():
    X, y = targets_for("squared_error", n=200)
    calls = []

    def objective(y_true, raw_score, sample_weight):
        calls.append(raw_score.copy())
        if len(calls) == 4:
            raise KeyError("stop here")
        return raw_score - y_true, np.ones_like(raw_score)

    with pytest.raises(KeyError, match="stop here"):
        PexilRegressor(loss=objective, n_estimators=10).fit(X, y)
    # The initial step from 0, then the first rounds' scores.
    assert np.all(calls[0] == 0.0) and len(calls) == 4
    assert not np.array_equal(calls[2], calls[3])


def test_custom_log_link_objective_fits_counts():
    X, y = targets_for("poisson", n=3000)

    def poisson(y_true, raw_score, sample_weight):
        mu = np.exp(raw_score)
        return mu - y_true, mu

    model = PexilRegressor(loss=poisson).fit(X[:2000], y[:2000])
    builtin = PexilRegressor(loss="poisson").fit(X[:2000], y[:2000])
    ours = mean_poisson_deviance(y[2000:], np.exp(model.predict(X[2000:])))
    assert ours == pytest.approx(mean_poisson_deviance(y[2000:], builtin.predict(X[2000:])), rel=0.05)


# ---------------------------------------------------------------- class weights

def imbalanced(n=2000, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    score = X[:, 0] + 0.5 * X[:, 1] + 0.8 * rng.normal(size=n)
    return X, np.where(score > 1.8, "rare", np.where(score > 0.0, "middle", "common"))


def test_class_weight_multiplies_the_sample_weights_as_scikit_learn_defines_them():
    from sklearn.utils.class_weight import compute_sample_weight
    from pexil import PexilClassifier
    X, y = imbalanced()
    w = np.random.default_rng(1).uniform(0.5, 2.0, size=y.size)
    cases = [("balanced", None), ("balanced", w), ({"rare": 5.0, "middle": 0.5}, w),
             ({"rare": 0.0}, None)]
    for class_weight, sample_weight in cases:
        model = PexilClassifier(class_weight=class_weight, n_estimators=20).fit(
            X, y, sample_weight=sample_weight)
        combined = compute_sample_weight(class_weight, y) * (1.0 if sample_weight is None
                                                             else sample_weight)
        expected = PexilClassifier(n_estimators=20).fit(X, y, sample_weight=combined)
        assert model._core.to_bytes() == expected._core.to_bytes(), class_weight


def test_balanced_class_weight_finds_more_of_the_rare_class():
    from pexil import PexilClassifier
    X, y = imbalanced(4000)
    X_test, y_test = imbalanced(4000, seed=1)
    rare = y_test == "rare"

    def recall(model):
        return np.mean(model.fit(X, y).predict(X_test)[rare] == "rare")

    assert recall(PexilClassifier(class_weight="balanced")) > recall(PexilClassifier()) + 0.15


@pytest.mark.parametrize("class_weight, message", [
    ({"unknown": 2.0}, r"class_weight names labels not in y: \['unknown'\]"),
    ({"rare": -1.0}, r"class_weight\['rare'\] must be a finite number >= 0, got -1.0"),
    ({"rare": np.nan}, r"class_weight\['rare'\] must be a finite number >= 0"),
    ({"rare": 0, "middle": 0, "common": 0}, "gives every row of y a weight of 0"),
    ("even", "'class_weight' parameter of PexilClassifier must be"),
])
def test_bad_class_weights_are_refused_naming_them(class_weight, message):
    from pexil import PexilClassifier
    X, y = imbalanced(300)
    with pytest.raises(ValueError, match=message):
        PexilClassifier(class_weight=class_weight).fit(X, y)


def poisson_objective(y_true, raw_score, sample_weight):
    mu = np.exp(raw_score)
    return mu - y_true, mu


def deviance(y_val, raw_score):
    return mean_poisson_deviance(y_val, np.exp(raw_score))


def test_custom_objective_stops_early_on_its_own_metric():
    X, y = targets_for("poisson", n=3000)
    model = PexilRegressor(loss=poisson_objective, eval_metric=deviance, n_estimators=400,
                           learning_rate=0.3, early_stopping_rounds=5)
    model.fit(X[:2000], y[:2000], eval_set=[(X[2000:], y[2000:]), (X[2000:], y[2000:])])
    curves = model.evals_result_
    assert set(curves["validation_1"]) == {"custom_metric"}
    assert curves["validation_0"]["custom_metric"] == curves["validation_1"]["custom_metric"][
        :model.n_iter_]
    assert model.n_iter_ < 400 and model.n_iter_ == int(np.argmin(model.validation_loss_)) + 1
    raw = model.predict(X[2000:])
    assert model.validation_loss_[model.n_iter_ - 1] == deviance(y[2000:], raw)
    restored = pickle.loads(pickle.dumps(model))
    assert restored.evals_result_ == model.evals_result_
    with pytest.raises(ValueError, match="eval_metric is the validation loss of a custom objective"):
        PexilRegressor(loss="poisson", eval_metric=deviance).fit(X, y)
