"""PexilRegressor: boosting of real-valued targets, least squares or the
loss the user names (see ``_losses``)."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Self

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import RegressorMixin

from _pexil_core import PexilRegressorCore

from . import _losses
from ._base import PexilBoosting, estimator_init
from ._docs import method_docstrings, regressor_docstring
from ._monotone import MONOTONE_CONSTRAINTS
from ._staged import StagedRegression


# The largest target magnitude fitted: with sample weights below 2 (as fit
# rescales them), every weighted sum of residuals over up to 2**31 rows, and
# its square, stays finite.
TARGET_MAGNITUDE_LIMIT = 1e100


class PexilRegressor(RegressorMixin, StagedRegression, PexilBoosting):
    __init__ = estimator_init("PexilRegressor", (
        ("loss", "squared_error", "str | Callable"),
        ("quantile", None, "float | None"),
        ("huber_delta", None, "float | None"),
        ("tweedie_power", 1.5, "float"),
        ("max_delta_step", None, "float | None"),
        ("eval_metric", None, "Callable | None"),
        ("monotonic_cst", None, "ArrayLike | dict | None"),
    ))
    _core_class = PexilRegressorCore
    _y_numeric = True
    _parameter_constraints = {**PexilBoosting._parameter_constraints, **_losses.LOSS_CONSTRAINTS,
                              **MONOTONE_CONSTRAINTS}

    def _make_core(self, seed):
        _losses.check_loss_settings(self)
        return super()._make_core(seed)

    def _encode_targets(self, y):
        y = check_target_magnitude(np.asarray(y, dtype=np.float64), "y")
        _losses.check_targets(self.loss, self.tweedie_power, y)
        return y, {"_loss": _losses.loss_of(self.loss)}

    def _encode_validation_targets(self, y_val, label_attributes, pair_name):
        y_val = check_target_magnitude(check_finite_targets(y_val), f"y_val of {pair_name}")
        _losses.check_targets(self.loss, self.tweedie_power, y_val, f"y_val of {pair_name}")
        return y_val

    def _fit_state(self, *args):
        try:
            state = super()._fit_state(*args)
            state["huber_delta_"] = self._fit_huber_delta if self.loss == "huber" else None
            return state
        finally:
            self.__dict__.pop("_fit_huber_delta", None)

    def _fit_core(self, core, matrix, targets, weights, validation, names, time_limit,
                  monotonic_cst=None):
        # The delta the fit uses (the validation curves too), chosen from the
        # training rows when none is given; held for the length of the fit.
        self._fit_huber_delta = None
        if self.loss == "huber":
            self._fit_huber_delta = (self.huber_delta if self.huber_delta is not None else
                                     _losses.huber_delta_of_targets(targets, weights))
        super()._fit_core(core, matrix, targets, weights, validation, names, time_limit,
                          monotonic_cst)

    def _engine_fit_options(self):
        if self.loss == "squared_error":
            return {}  # the core's own loss, through the same path as ever
        return {"loss": _losses.engine_options(self, self._fit_huber_delta)}

    @property  # type: ignore[override]
    def _loss_name(self):
        """The name of the validation curve of the loss being fitted."""
        return _losses.metric_name(self.loss, self.eval_metric)

    @classmethod
    def _state_loss_name(cls, state):
        # Models pickled before other losses existed were fitted by least squares.
        loss = state.get("_loss", "squared_error")
        curves = state.get("evals_result_")
        if loss == _losses.CUSTOM and isinstance(curves, dict) and curves:
            # A custom objective's curves: its eval_metric's, or the squared error.
            names = {name for curve in curves.values() if isinstance(curve, dict) for name in curve}
            if names == {_losses.CUSTOM_METRIC}:
                return _losses.CUSTOM_METRIC
        return _losses.METRIC_NAMES.get(loss, "")

    def __setstate__(self, state):
        if "_core" in state and "_loss" not in state:
            state = {"huber_delta_": None, **state, "_loss": "squared_error"}
        state = {"max_delta_step": None, **state}
        if state.get("_loss", "squared_error") not in _losses.METRIC_NAMES:
            raise ValueError(f"pickled Pexil model is inconsistent: _loss must be one of "
                             f"{sorted(_losses.METRIC_NAMES)}, got {state.get('_loss')!r}")
        super().__setstate__(state)

    def _encoding_targets(self, y, label_attributes):
        return y[:, None]

    def _holdout_strata(self, y):
        return None

    def _staged_loss(self, scores, y):
        if callable(self.loss) and self.eval_metric is not None:
            return float(self.eval_metric(y, scores))
        return _losses.validation_loss(_losses.loss_of(self.loss), self.quantile,
                                       self._fit_huber_delta, self.tweedie_power)(scores, y)

    def fit(self, X: ArrayLike, y: ArrayLike, sample_weight: ArrayLike | None = None,
            eval_set: Sequence[tuple[ArrayLike, ArrayLike]] | None = None,
            eval_names: Sequence[str] | None = None) -> Self:
        return super().fit(X, y, sample_weight=sample_weight, eval_set=eval_set,
                           eval_names=eval_names)

    def predict(self, X: ArrayLike) -> NDArray[np.float64]:
        raw_scores = self._core_prediction(X, "predict")
        return _losses.prediction(self._loss, raw_scores)

    def staged_predict(self, X):
        """Predictions after each boosting round.

        Parameters
        ----------
        X : array-like or data frame of shape (n_samples, n_features)
            The same columns as in ``fit``.

        Yields
        ------
        y : ndarray of shape (n_samples,)
            The prediction of the first 1, 2, ..., ``n_iter_`` rounds (exp of
            the raw score for a log-link loss); the last equals
            ``predict(X)`` bit for bit (the stages repeat prediction's own
            sums).
        """
        for raw_scores in super().staged_predict(X):
            yield _losses.prediction(self._loss, raw_scores)


def check_target_magnitude(values, name):
    """Finite targets refused beyond TARGET_MAGNITUDE_LIMIT, which the core's
    sums of residuals and of their squares could not hold."""
    largest = float(np.max(np.abs(values), initial=0.0))
    if largest > TARGET_MAGNITUDE_LIMIT:
        raise ValueError(
            f"{name} holds a value of magnitude {largest:.3g}, above {TARGET_MAGNITUDE_LIMIT:g}, "
            f"the largest target the regressor fits soundly; rescale the target (divide it by "
            f"a constant such as its standard deviation) and scale the predictions back")
    return values


def check_finite_targets(y_val):
    try:
        values = np.asarray(y_val, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise ValueError(f"y_val must be numeric: {error}") from None
    if not np.all(np.isfinite(values)):
        raise ValueError("Input y_val contains NaN or infinity.")
    return values


PexilRegressor.__doc__ = regressor_docstring()
method_docstrings(PexilRegressor)
