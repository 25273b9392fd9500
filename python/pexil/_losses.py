"""The regressor's losses as the estimator layer sees them: their names and
settings, the checks of their targets, the link from a raw score to a
prediction, and the validation loss each reports (the core computes the one
of the set it stops on; these give the others', with the same formulas and
the core's correctly rounded exp and log).

Leaf values: least squares, Huber, Poisson, gamma and Tweedie take the
learner's Newton step, sum(w g) / (reg_lambda + sum(w c)), with the loss's
own curvature c (1 for least squares and Huber, whose gradient is the
residual clipped to huber_delta; exp-based for the log-link losses);
absolute error and the quantile loss, whose curvature is zero almost
everywhere, grow their trees on the gradient's sign and take as each leaf's
value the weighted median (alpha-quantile) of the residuals y - score of the
leaf's rows: the smallest residual whose cumulative weight, in ascending
order, reaches alpha times the leaf's weight (at an exact tie the lower one,
no interpolation).
"""

from __future__ import annotations

from numbers import Real

import numpy as np

from sklearn.utils._param_validation import StrOptions

from . import _engine, _inspect
from ._params import NumberInterval

LOSSES = ("squared_error", "absolute_error", "quantile", "huber", "poisson", "gamma", "tweedie")
LOG_LINK_LOSSES = ("poisson", "gamma", "tweedie")

# The bound on each leaf's step when max_delta_step is None, for the losses
# that take zero targets (Poisson, Tweedie below power 2). A leaf whose
# targets are all 0 has the Newton step -1 at any score (the likelihood of
# zeros grows as the mean goes to 0), so that unbounded its rows' scores
# fall by learning_rate every round; bounded, by learning_rate * 0.7 at
# most. 0.7 (XGBoost's for its Poisson) lowered the 5-fold deviance in 7 of
# 8 Poisson and Tweedie studies on count tables, by up to 17 %, and raised
# it by 0.04 % in the eighth (bench/results/losses.txt); tighter bounds did
# better there but underfit generated targets whose log mean spans 14 (0.35:
# deviance 1.64 against 1.27 unbounded). Gamma's targets are positive: its
# leaves, and Tweedie's at power 2, stay unbounded.
DEFAULT_MAX_DELTA_STEP = 0.7
# What a fitted model records for a callable loss.
CUSTOM = "custom"

# The name of each loss's validation curve in evals_result_.
METRIC_NAMES = {
    "squared_error": "squared_error",
    "absolute_error": "absolute_error",
    "quantile": "pinball_loss",
    "huber": "huber_loss",
    "poisson": "poisson_deviance",
    "gamma": "gamma_deviance",
    "tweedie": "tweedie_deviance",
    # A custom objective's validation curve: the raw scores' squared error.
    CUSTOM: "squared_error",
}

# The curve name of a custom objective's own validation metric (eval_metric).
CUSTOM_METRIC = "custom_metric"

# Huber's delta when none is given: this quantile of |y - median(y)| over
# the training rows (weighted), taken once at the start of the fit.
HUBER_DELTA_QUANTILE = 0.9

LOSS_CONSTRAINTS = {
    "loss": [StrOptions(set(LOSSES)), callable],
    "quantile": [NumberInterval(Real, 0.0, 1.0, closed="neither"), None],
    "huber_delta": [NumberInterval(Real, 0.0, None, closed="neither"), None],
    "tweedie_power": [NumberInterval(Real, 1.0, 2.0, closed="both")],
    "max_delta_step": [NumberInterval(Real, 0.0, None, closed="left"), None],
    "eval_metric": [callable, None],
}


def loss_of(loss):
    """The name a fitted model records for the loss parameter."""
    return CUSTOM if callable(loss) else loss


def check_loss_settings(estimator):
    """What the parameter constraints cannot say alone."""
    if estimator.loss == "quantile" and estimator.quantile is None:
        raise ValueError("loss='quantile' needs quantile, the alpha in (0, 1) to estimate "
                         "(for instance quantile=0.9)")
    if estimator.eval_metric is not None and not callable(estimator.loss):
        raise ValueError(f"eval_metric is the validation loss of a custom objective (a callable "
                         f"loss); loss={estimator.loss!r} has its own")


def metric_name(loss, eval_metric):
    """The name of the validation curve in evals_result_."""
    if callable(loss) and eval_metric is not None:
        return CUSTOM_METRIC
    return METRIC_NAMES[loss_of(loss)]


def check_targets(loss, tweedie_power, y, name="y"):
    """Targets the loss is defined on: non-negative for Poisson and Tweedie
    below power 2 (zero allowed), positive for gamma and Tweedie at power 2;
    the log-link losses also need some positive target in training."""
    if loss not in LOG_LINK_LOSSES:
        return
    power = {"poisson": 1.0, "gamma": 2.0}.get(loss, tweedie_power)
    setting = f"loss={loss!r}" + (f" with tweedie_power={tweedie_power!r}" if loss == "tweedie" else "")
    if power < 2.0:
        bad = np.flatnonzero(~(y >= 0))
        rule = "non-negative (zero is allowed)"
    else:
        bad = np.flatnonzero(~(y > 0))
        rule = "positive"
    if bad.size:
        raise ValueError(f"{name} must be {rule} for {setting}: it holds {float(y[bad[0]])!r} at row "
                         f"{bad[0]} ({bad.size} such value{'s' if bad.size > 1 else ''})")
    if name == "y" and not np.any(y > 0):
        raise ValueError(f"y must hold a positive value for {setting}: its initial score is the "
                         f"log of the mean target, and every target is 0")


def step_bound(estimator):
    """The bound on each leaf's step the fit uses: max_delta_step, or where
    it is None DEFAULT_MAX_DELTA_STEP for a loss that takes zero targets and
    0.0 (no bound) for gamma; 0.0 for the losses without a log link, which
    it does not apply to."""
    if estimator.loss not in LOG_LINK_LOSSES:
        return 0.0
    if estimator.max_delta_step is not None:
        return float(estimator.max_delta_step)
    takes_zeros = estimator.loss == "poisson" or (estimator.loss == "tweedie"
                                                 and estimator.tweedie_power < 2.0)
    return DEFAULT_MAX_DELTA_STEP if takes_zeros else 0.0


def engine_options(estimator, huber_delta):
    """The engine's LossOptions for the estimator's loss parameters
    (huber_delta: the one the fit uses)."""
    loss = estimator.loss
    if callable(loss):
        return _engine.LossOptions(loss=CUSTOM, objective=loss, metric=estimator.eval_metric)
    return _engine.LossOptions(
        loss=loss, quantile=0.5 if estimator.quantile is None else float(estimator.quantile),
        huber_delta=0.0 if huber_delta is None else float(huber_delta),
        tweedie_power=float(estimator.tweedie_power), max_delta_step=step_bound(estimator))


def prediction(loss, raw_scores):
    """The prediction of raw scores: exp (the core's, correctly rounded) for
    the log-link losses, the raw score itself otherwise."""
    if loss in LOG_LINK_LOSSES:
        return _inspect.exp(raw_scores)
    return raw_scores


def tweedie_deviance(y, raw, power):
    """Mean unit deviance of the log-link losses, as the core computes it."""
    exp, log = _inspect.exp, _inspect.log
    positive = y > 0
    safe_y = np.where(positive, y, 1.0)
    if power == 1.0:
        log_term = np.where(positive, y * (log(safe_y) - raw), 0.0)
        return float(np.mean(2.0 * ((log_term - y) + exp(raw))))
    if power == 2.0:
        return float(np.mean(2.0 * (((raw - log(y)) + y * exp(-raw)) - 1.0)))
    one, two = 1.0 - power, 2.0 - power
    y_term = np.where(positive, exp(two * log(safe_y)) / (one * two), 0.0)
    return float(np.mean(2.0 * ((y_term - y * exp(one * raw) / one) + exp(two * raw) / two)))


def validation_loss(loss, quantile, huber_delta, tweedie_power):
    """loss(raw scores, targets) of the named loss, the curve evals_result_
    records (huber_delta: the one the fit used)."""
    def squared_error(raw, y):
        return float(np.mean((y - raw) ** 2))

    def absolute_error(raw, y):
        return float(np.mean(np.abs(y - raw)))

    def pinball(raw, y):
        error = y - raw
        return float(np.mean(np.where(error >= 0, quantile * error, (quantile - 1.0) * error)))

    def huber(raw, y):
        error = np.abs(y - raw)
        return float(np.mean(np.where(error <= huber_delta, 0.5 * (error * error),
                                      huber_delta * (error - 0.5 * huber_delta))))

    def deviance(raw, y):
        power = {"poisson": 1.0, "gamma": 2.0}.get(loss, tweedie_power)
        return tweedie_deviance(y, raw, power)

    return {"squared_error": squared_error, "absolute_error": absolute_error,
            "quantile": pinball, "huber": huber, CUSTOM: squared_error}.get(loss, deviance)


def huber_delta_of_targets(y, weights):
    """Huber's delta as the core chooses it when none is given:
    the weighted HUBER_DELTA_QUANTILE-quantile of |y - m|, m the weighted
    median (the lower one at a tie), or the largest |y - m| when that is 0."""
    weights = np.ones_like(y) if weights is None else weights
    median = weighted_quantile(y, weights, 0.5)
    distance = np.abs(y - median)
    delta = weighted_quantile(distance, weights, HUBER_DELTA_QUANTILE)
    if delta > 0:
        return float(delta)
    largest = float(distance[weights > 0].max(initial=0.0))
    return largest if largest > 0 else 1.0


def weighted_quantile(values, weights, alpha):
    """The smallest value whose cumulative weight in ascending order reaches
    alpha times the total weight (rows of zero weight left out)."""
    keep = weights > 0
    values, weights = values[keep], weights[keep]
    order = np.argsort(values, kind="stable")
    cumulative = np.cumsum(weights[order])
    position = int(np.searchsorted(cumulative, alpha * cumulative[-1], side="left"))
    return float(values[order][min(position, values.size - 1)])
