"""PexilRegressor: least-squares boosting of real-valued targets."""

import numpy as np
from sklearn.base import RegressorMixin

from _pexil_core import PexilRegressorCore

from ._base import PexilBoosting


class PexilRegressor(RegressorMixin, PexilBoosting):
    """Gradient-boosted regressor (squared error) with oblique and
    axis-aligned tree splits.

    Parameters are those of PexilClassifier; validation_fraction holds out a
    random share of all rows, and validation_loss_ is the mean squared error
    of the validation set after every round.

    Attributes
    ----------
    n_features_in_, feature_names_in_ (data frames with string column names
    only), validation_loss_, best_iteration_.
    """

    _core_class = PexilRegressorCore
    _y_numeric = True

    def _encode_targets(self, y):
        return np.asarray(y, dtype=np.float64), {}

    def _encode_validation_targets(self, y_val, label_attributes):
        return np.asarray(y_val, dtype=np.float64)

    def _holdout_strata(self, y):
        return None

    def predict(self, X):
        """Predicted values, shape (n,)."""
        X = self._validated_X(X)
        return self._core.predict(X)
