"""Pexil: gradient boosting with oblique (SEFR) and axis-aligned tree splits,
as scikit-learn estimators."""

from ._classifier import PexilClassifier
from ._regressor import PexilRegressor

__all__ = ["PexilClassifier", "PexilRegressor"]
__version__ = "0.1.0"
