"""PexilRegressor: least-squares boosting of real-valued targets."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Self

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import RegressorMixin

from _pexil_core import PexilRegressorCore

from . import _staged
from ._base import PexilBoosting
from ._docs import method_docstrings, regressor_docstring
from ._inspection import StagedRegression


class PexilRegressor(RegressorMixin, StagedRegression, PexilBoosting):
    _core_class = PexilRegressorCore
    _y_numeric = True
    _loss_name = "squared_error"

    def _encode_targets(self, y):
        return np.asarray(y, dtype=np.float64), {}

    def _encode_validation_targets(self, y_val, label_attributes):
        return check_finite_targets(y_val)

    def _encoding_targets(self, y, label_attributes):
        return y[:, None]

    def _holdout_strata(self, y):
        return None

    @staticmethod
    def _staged_loss(scores, y):
        return _staged.squared_error(scores, y)

    def fit(self, X: ArrayLike, y: ArrayLike, sample_weight: ArrayLike | None = None,
            eval_set: Sequence[tuple[ArrayLike, ArrayLike]] | None = None) -> Self:
        return super().fit(X, y, sample_weight=sample_weight, eval_set=eval_set)

    def predict(self, X: ArrayLike) -> NDArray[np.float64]:
        features = self._core_features(X)
        return self._core.predict(features)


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
