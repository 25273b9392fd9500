"""PexilClassifier: labels of any kind mapped to the core's class indices."""

import numpy as np
from sklearn.base import ClassifierMixin
from sklearn.utils.multiclass import check_classification_targets

from _pexil_core import PexilClassifierCore

from ._base import PexilBoosting


class PexilClassifier(ClassifierMixin, PexilBoosting):
    """Gradient-boosted classifier with oblique and axis-aligned tree splits.

    Two classes are fitted with the logistic loss, more with softmax (one tree
    per class per round). Labels may be integers, strings or booleans; they
    are sorted into `classes_` and passed to the core as indices 0..K-1.

    Parameters
    ----------
    n_estimators, learning_rate, max_depth, min_samples_leaf,
    min_samples_split, subsample, split_mode, reg_lambda, random_state
        The core's hyperparameters, passed to it unchanged. split_mode is one
        of "sefr_only", "axis_fallback", "hybrid_sampled", "hybrid".
        random_state must be an integer: every fit with the same data and
        random_state gives the same model bit for bit.
    early_stopping_rounds : int, default=0
        Stop when the validation loss has not improved for this many rounds
        and keep the model of the best round; 0 disables early stopping.
    validation_fraction : float, default=0.1
        Share of each class held out as validation set when early stopping is
        on and fit gets no eval_set. A class always keeps at least one row for
        training; when nothing can be held out, no validation takes place.
    time_limit : float or None, default=None
        Seconds after which fitting stops at the end of the current round.

    Attributes
    ----------
    classes_, n_classes_, n_features_in_, feature_names_in_ (data frames
    with string column names only), validation_loss_ (log-loss after every
    round, empty without a validation set), best_iteration_ (rounds kept).
    """

    _core_class = PexilClassifierCore
    _y_numeric = False

    def _encode_targets(self, y):
        check_classification_targets(y)
        classes, y_idx = np.unique(y, return_inverse=True)
        return y_idx.astype(np.int64), {"classes_": classes, "n_classes_": len(classes)}

    def _encode_validation_targets(self, y_val, label_attributes):
        # Labels not seen in training become -1, which the core leaves out of
        # the validation loss.
        index_of = {label: index for index, label in enumerate(label_attributes["classes_"].tolist())}
        return np.array([index_of.get(label, -1) for label in y_val.tolist()], dtype=np.int64)

    def _holdout_strata(self, y_idx):
        return y_idx

    def decision_function(self, X):
        """Raw scores: shape (n,) for two classes (positive favours
        classes_[1]), else (n, n_classes_)."""
        X = self._validated_X(X)
        return self._core.decision_function(X)

    def predict_proba(self, X):
        """Class probabilities, shape (n, n_classes_), columns in classes_ order."""
        X = self._validated_X(X)
        return self._core.predict_proba(X)

    def predict(self, X):
        """The most probable label of each row (ties go to the first class)."""
        X = self._validated_X(X)
        return self.classes_[self._core.predict(X)]
