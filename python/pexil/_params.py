"""The estimators' hyperparameters: their allowed values, stated once for
scikit-learn's parameter validation, and the seed a fit draws from
``random_state``."""

from __future__ import annotations

import os
from numbers import Integral, Real

import numpy as np
from sklearn.utils import check_random_state
from sklearn.utils._param_validation import Interval, StrOptions

# The core reads its integers as 32-bit signed values.
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1

SPLIT_MODES = ("sefr_only", "axis_fallback", "hybrid_sampled", "hybrid", "axis")
OBLIQUE_WEIGHTS = ("sefr", "random_sign")
AXIS_SAMPLES = ("random", "sefr_ranked")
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
    "oblique_candidates": [int32_at_least(0)],
    "features_per_candidate": [int32_at_least(1)],
    "oblique_weights": [StrOptions(set(OBLIQUE_WEIGHTS))],
    "rows_per_dense_term": [int32_at_least(0)],
    "axis_sample": [StrOptions(set(AXIS_SAMPLES))],
    "reg_lambda": [NumberInterval(Real, 0.0, None, closed="left")],
    "random_state": [NumberInterval(Integral, INT32_MIN, INT32_MAX, closed="both"),
                     np.random.RandomState, None],
    "early_stopping": [StrOptions({"auto"}), "boolean"],
    "early_stopping_rounds": [int32_at_least(0), None],
    "validation_fraction": [NumberInterval(Real, 0.0, 1.0, closed="neither")],
    "time_limit": [NumberInterval(Real, 0.0, None, closed="neither"), None],
    "categorical_features": [StrOptions({"from_dtype"}), "array-like", None],
    "max_onehot_categories": [int32_at_least(0)],
    "handle_missing": [StrOptions(set(MISSING_STRATEGIES))],
    # True prints every round, an integer k every k-th round.
    "verbose": [int32_at_least(0), "boolean"],
    # None and -1: every core the process may use; -k: all but k - 1 of them.
    "n_jobs": [None, int32_at_least(1), NumberInterval(Integral, INT32_MIN, -1, closed="both")],
}


# The split search's parameters and their defaults, which models pickled
# before they existed take.
SEARCH_DEFAULTS = {"oblique_candidates": 0, "features_per_candidate": 4, "oblique_weights": "sefr",
                   "rows_per_dense_term": 0, "axis_sample": "random"}


def core_split_mode(split_mode):
    """The split mode the core records: axis-only trees are grown as
    "hybrid" grows them, with the oblique search turned off (search_options)."""
    return "hybrid" if split_mode == "axis" else split_mode


def search_options(estimator):
    """The engine fit's oblique_search options of an estimator's parameters;
    None when they ask for nothing beyond the split mode's own search, so
    that such fits are the cores' own."""
    options = {}
    if estimator.split_mode == "axis":
        options["axis_only"] = True
    if estimator.oblique_candidates > 0 and estimator.split_mode != "axis":
        options.update(oblique_candidates=int(estimator.oblique_candidates),
                       features_per_candidate=int(estimator.features_per_candidate),
                       oblique_weights=estimator.oblique_weights)
    if estimator.rows_per_dense_term > 0 and estimator.split_mode != "axis":
        options["rows_per_dense_term"] = int(estimator.rows_per_dense_term)
    if estimator.axis_sample != "random" and estimator.split_mode == "hybrid_sampled":
        options["axis_sample"] = estimator.axis_sample
    return options or None


# Rounds without improvement that stop a fit when early_stopping_rounds is None.
DEFAULT_EARLY_STOPPING_ROUNDS = 10


def early_stopping_patience(early_stopping, early_stopping_rounds):
    """The rounds without improvement of the validation loss that stop a fit
    (0: early stopping off).

    early_stopping=True turns it on, False off; "auto" leaves it to
    early_stopping_rounds, as before the switch existed: a count above 0
    turns it on, 0 or None leaves it off. Unlike HistGradientBoosting's
    "auto", no size turns it on: at the default budget a hold-out above
    10,000 rows gained no accuracy on the real tables measured, and holding
    out copies the training rows (about one matrix more at the fit's peak).
    """
    if early_stopping is True or early_stopping is np.True_:
        if early_stopping_rounds == 0:
            raise ValueError("early_stopping=True needs early_stopping_rounds >= 1 (or None for "
                             f"{DEFAULT_EARLY_STOPPING_ROUNDS}), got 0")
        return int(early_stopping_rounds or DEFAULT_EARLY_STOPPING_ROUNDS)
    if early_stopping is False or early_stopping is np.False_:
        if early_stopping_rounds:
            raise ValueError(f"early_stopping=False turns early stopping off, but "
                             f"early_stopping_rounds={early_stopping_rounds} asks for it; set "
                             f"early_stopping=True or early_stopping_rounds=None")
        return 0
    return int(early_stopping_rounds or 0)


def usable_cores():
    """The processors this process may run on (its affinity mask where the
    system has one)."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return max(1, os.cpu_count() or 1)


def check_thread_request(n_jobs):
    """Refuses a pickled model's n_jobs outside its range (no fit has
    validated it, and prediction uses it), naming it."""
    if not any(constraint is None and n_jobs is None or
               constraint is not None and constraint.is_satisfied_by(n_jobs)
               for constraint in PARAMETER_CONSTRAINTS["n_jobs"]):
        raise ValueError(f"pickled Pexil model is inconsistent: n_jobs must be None, an int >= 1 "
                         f"or an int <= -1, got {n_jobs!r}")


def thread_count(n_jobs):
    """The threads n_jobs asks for: None and -1 every usable core, k >= 1
    that many, -k every usable core but k - 1 (at least one). Every count
    gives the same model and predictions, bit for bit."""
    if n_jobs is None:
        return usable_cores()
    if n_jobs < 0:
        return max(1, usable_cores() + 1 + n_jobs)
    return int(n_jobs)


# Training values (rows x columns) below which another thread of a fit costs
# more than it saves: the fit's passes split a node's rows in runs of
# thousands, and a small table's nodes are few such runs.
VALUES_PER_FIT_THREAD = 500_000
# A sparse oblique candidate's work counted as values of a row: each is a
# whole task for a thread (projection, sort and scan of the node's rows).
# Measured with 16 candidates (bench/results/oblique-search.txt): 8,000 x 20
# (two classes) fits 1.46 times as fast on 4 threads, 4,000 x 20 (five
# classes) 1.3 times on 2, while 1,030 x 8 fits slower on any more than one.
VALUES_PER_CANDIDATE = 25


def fit_thread_count(n_jobs, n_rows, n_columns, oblique_candidates=0):
    """The threads a fit of this size runs on: those n_jobs asks for, but no
    more than one per VALUES_PER_FIT_THREAD training values (each sparse
    candidate counting as VALUES_PER_CANDIDATE more a row), so that a small
    table is not fitted slower than on one thread. The model is the same
    bit for bit at every count."""
    values_per_row = max(int(n_columns), 1) + VALUES_PER_CANDIDATE * max(int(oblique_candidates), 0)
    useful = max(1, (int(n_rows) * values_per_row) // VALUES_PER_FIT_THREAD)
    return min(thread_count(n_jobs), useful)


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
