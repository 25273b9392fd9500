"""The estimators' hyperparameters: their allowed values, stated once for
scikit-learn's parameter validation, and the seed a fit draws from
``random_state``."""

from __future__ import annotations

from numbers import Integral, Real

import numpy as np
from sklearn.utils import check_random_state
from sklearn.utils._param_validation import Interval, StrOptions

# The core reads its integers as 32-bit signed values.
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1

SPLIT_MODES = ("sefr_only", "axis_fallback", "hybrid_sampled", "hybrid")
MISSING_STRATEGIES = ("median", "median_indicator", "passthrough")

# Hyperparameters handed to the core constructor, in its argument order.
CORE_PARAMS = ("n_estimators", "learning_rate", "max_depth", "min_samples_leaf",
               "min_samples_split", "subsample", "split_mode", "reg_lambda", "random_state")


class NumberInterval(Interval):
    """An interval of numbers that refuses booleans.

    ``True`` is an ``Integral`` to Python, so a plain ``Interval`` would take
    ``n_estimators=True`` as 1; a boolean where a number is meant is a mistake.
    """

    def is_satisfied_by(self, val):
        if isinstance(val, (bool, np.bool_)):
            return False
        return super().is_satisfied_by(val)


def int32_at_least(low):
    return NumberInterval(Integral, low, INT32_MAX, closed="both")


PARAMETER_CONSTRAINTS = {
    "n_estimators": [int32_at_least(1)],
    "learning_rate": [NumberInterval(Real, 0.0, None, closed="neither")],
    "max_depth": [int32_at_least(1)],
    "min_samples_leaf": [int32_at_least(1)],
    "min_samples_split": [int32_at_least(2)],
    "subsample": [NumberInterval(Real, 0.0, 1.0, closed="right")],
    "split_mode": [StrOptions(set(SPLIT_MODES))],
    "reg_lambda": [NumberInterval(Real, 0.0, None, closed="left")],
    "random_state": [NumberInterval(Integral, INT32_MIN, INT32_MAX, closed="both"),
                     np.random.RandomState, None],
    "early_stopping_rounds": [int32_at_least(0)],
    "validation_fraction": [NumberInterval(Real, 0.0, 1.0, closed="neither")],
    "time_limit": [NumberInterval(Real, 0.0, None, closed="neither"), None],
    "categorical_features": [StrOptions({"from_dtype"}), "array-like", None],
    "max_onehot_categories": [int32_at_least(0)],
    "handle_missing": [StrOptions(set(MISSING_STRATEGIES))],
    # True prints every round, an integer k every k-th round.
    "verbose": [int32_at_least(0), "boolean"],
}


def draw_seed(random_state):
    """The core's integer seed for one fit.

    An integer is used as given, so that equal integers give equal models.
    None (numpy's global generator) and a RandomState instance yield a fresh
    non-negative 32-bit seed on every fit; the fit records it so that it can
    be reproduced.
    """
    if isinstance(random_state, Integral):
        return int(random_state)
    return int(check_random_state(random_state).randint(INT32_MAX))
