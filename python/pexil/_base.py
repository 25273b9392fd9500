"""Shared logic of the two estimators: hyperparameters, the fit road from the
user's arrays to a core, the automatic hold-out, prediction input and pickling."""

import math
import numbers

import numpy as np
from sklearn.base import BaseEstimator
from sklearn.utils.validation import (_check_sample_weight, check_array, check_is_fitted,
                                      validate_data)

# Hyperparameters handed to the core constructor, in its argument order.
CORE_PARAMS = ("n_estimators", "learning_rate", "max_depth", "min_samples_leaf",
               "min_samples_split", "subsample", "split_mode", "reg_lambda", "random_state")
INT_PARAMS = ("n_estimators", "max_depth", "min_samples_leaf", "min_samples_split",
              "random_state", "early_stopping_rounds")
REAL_PARAMS = ("learning_rate", "subsample", "reg_lambda", "validation_fraction")

# The core reads its integers as 32-bit signed values.
INT32_MIN, INT32_MAX = -(2 ** 31), 2 ** 31 - 1

# The core routes NaN features consistently (a NaN projection goes right), so
# NaN is accepted as data; infinities are refused.
X_CHECKS = {"dtype": np.float64, "ensure_all_finite": "allow-nan"}


def holdout_rows(n_rows, fraction, random_state, strata=None):
    """Split row indices into (training rows, validation rows), both ascending.

    Each stratum (a class, or all rows when strata is None) gives up
    ceil(fraction * size) of its rows but always keeps at least one for
    training, so every class seen by fit is still seen by the core. The draw
    is deterministic from random_state.
    """
    rng = np.random.default_rng(random_state % 2 ** 32)
    if strata is None:
        strata = np.zeros(n_rows, dtype=np.int64)
    is_validation = np.zeros(n_rows, dtype=bool)
    for stratum in np.unique(strata):
        rows = np.flatnonzero(strata == stratum)
        # The small tolerance keeps products such as 0.1 * 30 from rounding up.
        n_validation = min(math.ceil(fraction * rows.size - 1e-9), rows.size - 1)
        is_validation[rng.permutation(rows)[:n_validation]] = True
    return np.flatnonzero(~is_validation), np.flatnonzero(is_validation)


class PexilBoosting(BaseEstimator):
    """Hyperparameters and fit/predict plumbing shared by both estimators.

    Subclasses set `_core_class` and `_y_numeric` and implement
    `_encode_targets` (the core's training targets and the label attributes
    to install after the fit), `_encode_validation_targets` and
    `_holdout_strata`.
    """

    _core_class = None

    def __init__(self, *, n_estimators=100, learning_rate=0.1, max_depth=3,
                 min_samples_leaf=10, min_samples_split=2, subsample=1.0,
                 split_mode="hybrid_sampled", reg_lambda=0.0, random_state=0,
                 early_stopping_rounds=0, validation_fraction=0.1, time_limit=None):
        self.n_estimators = n_estimators
        self.learning_rate = learning_rate
        self.max_depth = max_depth
        self.min_samples_leaf = min_samples_leaf
        self.min_samples_split = min_samples_split
        self.subsample = subsample
        self.split_mode = split_mode
        self.reg_lambda = reg_lambda
        self.random_state = random_state
        self.early_stopping_rounds = early_stopping_rounds
        self.validation_fraction = validation_fraction
        self.time_limit = time_limit

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        return tags

    def _check_param_types(self):
        """Refuse values the core could not even receive, naming the parameter.

        Values of the right type go to the core unchanged; it reports the ones
        it refuses (split_mode, negative counts) with its own messages.
        """
        for name in INT_PARAMS:
            value = getattr(self, name)
            if not isinstance(value, numbers.Integral):
                raise TypeError(f"{name} must be an integer, got {value!r}")
            if not INT32_MIN <= value <= INT32_MAX:
                raise ValueError(f"{name} must fit in a 32-bit signed integer, got {value!r}")
        for name in REAL_PARAMS:
            value = getattr(self, name)
            if not isinstance(value, numbers.Real):
                raise TypeError(f"{name} must be a real number, got {value!r}")
        if not isinstance(self.split_mode, str):
            raise TypeError(f"split_mode must be a str, got {self.split_mode!r}")
        if self.time_limit is not None and not isinstance(self.time_limit, numbers.Real):
            raise TypeError(f"time_limit must be a real number or None, got {self.time_limit!r}")
        if not 0.0 < self.validation_fraction < 1.0:
            raise ValueError(f"validation_fraction must be strictly between 0 and 1, "
                             f"got {self.validation_fraction!r}")

    def fit(self, X, y, sample_weight=None, eval_set=None):
        """Fit the boosted trees.

        eval_set, a pair (X_val, y_val), is the validation set whose loss is
        recorded after every round and drives early stopping. Without it and
        with early_stopping_rounds > 0, validation_fraction of the rows is held
        out (per class for the classifier) and the model is fitted on the rest.
        """
        self._check_param_types()
        # Built first so that a hyperparameter the core refuses fails before
        # anything of the estimator changes.
        core = self._core_class(*(getattr(self, name) for name in CORE_PARAMS))
        X, y = validate_data(self, X, y, y_numeric=self._y_numeric, **X_CHECKS)
        # Label attributes (classes_) are installed only once the core fit has
        # succeeded, so a failed refit cannot pair new labels with an old core.
        targets, label_attributes = self._encode_targets(y)
        if sample_weight is not None:
            sample_weight = _check_sample_weight(sample_weight, X, dtype=np.float64)
        stopping = {"early_stopping_rounds": int(self.early_stopping_rounds),
                    "time_limit": 0.0 if self.time_limit is None else float(self.time_limit)}
        if eval_set is not None:
            X_val, y_val = self._validate_eval_set(eval_set, label_attributes)
            core.fit(X, targets, sample_weight, X_val, y_val, **stopping)
        elif self.early_stopping_rounds > 0:
            train, validation = holdout_rows(X.shape[0], self.validation_fraction,
                                             self.random_state, self._holdout_strata(targets))
            weights = None if sample_weight is None else sample_weight[train]
            core.fit(X[train], targets[train], weights, X[validation], targets[validation],
                     **stopping)
        else:
            core.fit(X, targets, sample_weight, None, None, **stopping)
        for name, value in label_attributes.items():
            setattr(self, name, value)
        self._core = core
        self.validation_loss_ = np.asarray(core.validation_loss, dtype=np.float64)
        self.best_iteration_ = core.best_iteration
        return self

    def _validate_eval_set(self, eval_set, label_attributes):
        if not (isinstance(eval_set, (tuple, list)) and len(eval_set) == 2):
            raise ValueError("eval_set must be a pair (X_val, y_val)")
        X_val, y_val = eval_set
        X_val = validate_data(self, X_val, reset=False, **X_CHECKS)
        y_val = check_array(y_val, ensure_2d=False, dtype=None, input_name="y_val")
        if y_val.ndim != 1:
            raise ValueError("y_val must be a 1-D array")
        if y_val.shape[0] != X_val.shape[0]:
            raise ValueError("X_val and y_val must have the same number of rows")
        return X_val, self._encode_validation_targets(y_val, label_attributes)

    def __sklearn_is_fitted__(self):
        return hasattr(self, "_core")

    def _validated_X(self, X):
        check_is_fitted(self)
        return validate_data(self, X, reset=False, **X_CHECKS)

    def __getstate__(self):
        # The core has no pickling hooks of its own: it travels as its bytes.
        state = dict(super().__getstate__())
        if "_core" in state:
            state["_core"] = state["_core"].to_bytes()
        return state

    def __setstate__(self, state):
        state = dict(state)
        if isinstance(state.get("_core"), bytes):
            state["_core"] = self._core_class.from_bytes(state["_core"])
        super().__setstate__(state)
