"""Pexil: gradient boosting with oblique (SEFR) and axis-aligned tree splits,
as scikit-learn estimators."""

from ._classifier import PexilClassifier
from ._regressor import PexilRegressor
from ._onnx_export import to_onnx
from ._contributions import explain
from .plotting import plot_importance, plot_tree, plot_validation_loss

__all__ = ["PexilClassifier", "PexilRegressor", "explain", "plot_importance", "plot_tree",
           "plot_validation_loss", "to_onnx"]
__version__ = "0.1.0"
