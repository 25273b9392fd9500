"""PexilClassifier: labels of any kind mapped to the core's class indices."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Self

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import ClassifierMixin
from sklearn.utils.multiclass import check_classification_targets

from _pexil_core import PexilClassifierCore

from numbers import Real

from sklearn.utils._param_validation import StrOptions

from . import _staged
from ._base import (PexilBoosting, check_sample_weight, estimator_init, refuse_missing_labels,
                    rescaled_sample_weight)
from ._docs import classifier_docstring, method_docstrings
from ._monotone import MONOTONE_CONSTRAINTS
from ._staged import StagedClassification


class PexilClassifier(ClassifierMixin, StagedClassification, PexilBoosting):
    __init__ = estimator_init("PexilClassifier", (
        ("class_weight", None, "dict | str | None"),
        ("monotonic_cst", None, "ArrayLike | dict | None"),
    ))
    _core_class = PexilClassifierCore
    _y_numeric = False
    _loss_name = "log_loss"
    _parameter_constraints = {**PexilBoosting._parameter_constraints,
                              "class_weight": [dict, StrOptions({"balanced"}), None],
                              **MONOTONE_CONSTRAINTS}

    def _fit_weights(self, sample_weight, y, n_rows):
        """sample_weight (1 where None) times each row's class weight, as
        scikit-learn defines it: "balanced" weighs class c by
        n_samples / (n_classes * n_c), counting rows (not their sample
        weights); a dict maps labels to weights, unlisted labels 1."""
        if self.class_weight is None:
            return super()._fit_weights(sample_weight, y, n_rows)
        weights = (np.ones(n_rows) if sample_weight is None
                   else check_sample_weight(sample_weight, n_rows))
        return rescaled_sample_weight(check_sample_weight(weights * class_weights(self.class_weight, y),
                                                          n_rows))

    def _encode_targets(self, y):
        refuse_missing_labels(y, "y")
        check_classification_targets(y)
        classes, y_idx = np.unique(y, return_inverse=True)
        return y_idx.astype(np.int64), {"classes_": classes, "n_classes_": len(classes)}

    def _encode_validation_targets(self, y_val, label_attributes, pair_name):
        check_classification_targets(y_val)
        # Labels not seen in training become -1, which the core leaves out of
        # the validation loss.
        index_of = {label: index for index, label in enumerate(label_attributes["classes_"].tolist())}
        y_idx = np.array([index_of.get(label, -1) for label in y_val.tolist()], dtype=np.int64)
        # The core refuses this for the set it stops on; every set gets the same rule.
        if not np.any(y_idx >= 0):
            raise ValueError("validation set has no rows with a class seen in training")
        return y_idx

    def _encoding_targets(self, y_idx, label_attributes):
        # What target encoding of categories averages: the positive class's
        # indicator for two classes, one indicator per class beyond.
        n_classes = label_attributes["n_classes_"]
        if n_classes <= 2:
            return y_idx.astype(np.float64)[:, None]
        return (y_idx[:, None] == np.arange(n_classes)).astype(np.float64)

    def _holdout_strata(self, y_idx):
        return y_idx

    @staticmethod
    def _staged_loss(scores, y_idx):
        return _staged.log_loss(scores, y_idx)

    def fit(self, X: ArrayLike, y: ArrayLike, sample_weight: ArrayLike | None = None,
            eval_set: Sequence[tuple[ArrayLike, ArrayLike]] | None = None,
            eval_names: Sequence[str] | None = None) -> Self:
        return super().fit(X, y, sample_weight=sample_weight, eval_set=eval_set,
                           eval_names=eval_names)

    def decision_function(self, X: ArrayLike) -> NDArray[np.float64]:
        return self._core_prediction(X, "decision_function")

    def predict_proba(self, X: ArrayLike) -> NDArray[np.float64]:
        return self._core_prediction(X, "predict_proba")

    def predict(self, X: ArrayLike) -> NDArray:
        indices = self._core_prediction(X, "predict")
        return self.classes_[indices]


def class_weights(class_weight, y):
    """Each row's weight from class_weight ("balanced" or a dict of labels)."""
    classes, y_idx, counts = np.unique(y, return_inverse=True, return_counts=True)
    if isinstance(class_weight, str):
        per_class = y.shape[0] / (classes.size * counts.astype(np.float64))
        return per_class[y_idx]
    known = set(classes.tolist())
    unknown = [label for label in class_weight if label not in known]
    if unknown:
        raise ValueError(f"class_weight names labels not in y: {unknown[:5]}; the classes are "
                         f"{classes.tolist()[:10]}")
    per_class = np.ones(classes.size)
    for index, label in enumerate(classes.tolist()):
        weight = class_weight.get(label, 1.0)
        if not (isinstance(weight, Real) and not isinstance(weight, bool)
                and np.isfinite(weight) and weight >= 0):
            raise ValueError(f"class_weight[{label!r}] must be a finite number >= 0, got {weight!r}")
        per_class[index] = float(weight)
    if not np.any(per_class[y_idx] > 0):
        raise ValueError("class_weight gives every row of y a weight of 0")
    return per_class[y_idx]


PexilClassifier.__doc__ = classifier_docstring()
method_docstrings(PexilClassifier)
