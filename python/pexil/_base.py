"""What both estimators share: the fit pipeline from the user's table to a
fitted core, the validation sets, prediction input and pickling.

The fit, in order (``PexilBoosting._fit_state``):

1. parameters: checked against ``_parameter_constraints``; the seed drawn;
   the core built (so that nothing is computed for a refused setting);
2. data: X's shape and column names, then its columns read by kind
   (``_features.read_table``); targets and sample weights checked and encoded;
3. validation sets: the ``eval_set`` pairs, or a hold-out of the training
   rows when early stopping is on without them;
4. features: a ``FeatureEncoder`` learnt on the training rows encodes every
   table for the core, and the tables are let go;
5. the core's fit, then the loss curves of the other validation sets and
   the node statistics.

Memory: the core's matrix is the caller's array itself where it can be (a
C-ordered float64 array with nothing to encode), else written once from
the table as it is, and nothing else of the table's size is held while the
core fits (see ``_features`` and ``_blocks``).

Time: ``time_limit`` bounds the whole call. The core's rounds get what is
left of it once the data is read and encoded, but for a share kept for what
follows them (``ROUNDS_SHARE_OF_TIME_LEFT``); the core stops after the first
round that ends beyond its limit, so a fit overruns by at most one round.

Nothing of the estimator changes until every step has succeeded: ``fit``
installs all fitted attributes at once, and a fit that fails leaves the
previous ones exactly as they were.
"""

from __future__ import annotations

import math
import numbers
import time
import types
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any, ClassVar, Self

import numpy as np
from numpy.typing import ArrayLike
from sklearn.base import BaseEstimator
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils.validation import (_check_y, check_array, check_consistent_length,
                                      check_is_fitted, validate_data)

from . import _engine, _inspect, _staged
from ._contributions import Contributions
from ._monotone import input_constraints, matrix_constraints
from ._inspection import ModelInspection, ProgressPrinter, feature_spread, node_statistics
from ._blocks import is_sparse, refuse_if_too_large, row_blocks
from ._columns import frame_library, numpy_targets, ordered_levels
from ._features import FeatureEncoder, RawTable, categorical_positions, read_table
from ._params import (CORE_PARAMS, PARAMETER_CONSTRAINTS, SEARCH_DEFAULTS, check_thread_request, core_split_mode,
                      draw_seed, early_stopping_patience, fit_thread_count, search_options,
                      thread_count)
from ._state import CLASSES_DTYPE_KEY, restored_state
from ._warnings import warn

# Private attributes that belong to a fitted model, beside the public ones
# whose names end in "_".
FITTED_PRIVATE_ATTRIBUTES = ("_core", "_encoder", "_categorical_columns", "_ordered_levels",
                             "_rounds_built", "_node_statistics", "_feature_spread", "_loss")

# What ended a fit (fit_ending).
EARLY_STOPPING, TIME_LIMIT, ALL_ROUNDS = "early stopping", "time limit", "all rounds"

# Dense copies of a sparse matrix that a fit and a staged prediction hold at
# their peak. A fit: the encoded matrix and the core's own working memory
# (measured at 2.2 copies on 100,000 rows of 95 one-hot and numeric columns
# with the node statistics' private copy, which is gone). A staged
# prediction: the encoded matrix and the private copy the stages read.
FIT_COPIES = 2.5
STAGED_COPIES = 2.0

# Of the time_limit left once the data is read and encoded, the share the
# core's rounds get; the rest is for the node statistics after them, which
# take about a twentieth of a round's time per tree (a pass of about three
# predictions per tree, measured on 1,000,000 x 20 rows), and the loss
# curves of the other validation sets.
ROUNDS_SHARE_OF_TIME_LEFT = 0.95
# The time limit the core gets when nothing is left: it fits one round.
SMALLEST_TIME_LIMIT = 1e-9

# The y of a call that checks a table without targets (None is a missing y).
NO_TARGETS = "no_validation"

# The smallest normal float64 and its exponent as frexp gives it (0.5 * 2**-1021):
# a power-of-two rescaling keeps every weight exact as long as none falls below it.
SMALLEST_NORMAL = float(np.finfo(np.float64).tiny)
SMALLEST_NORMAL_EXPONENT = int(np.frexp(SMALLEST_NORMAL)[1])

# The largest raw score a fitted model may reach for finite features: far
# enough below float64's overflow (1.8e308) that sums over its trees, the
# softmax's shifts and squared errors of its scores stay finite.
RAW_SCORE_LIMIT = 1e300


def rounds_time_limit(time_limit, started):
    """The time limit of the core's rounds (0.0 for none): their share of
    what is left of time_limit since started (time.perf_counter), and at
    least SMALLEST_TIME_LIMIT, so that a fit whose reading took it all
    still fits one round."""
    if time_limit is None:
        return 0.0
    left = float(time_limit) - (time.perf_counter() - started)
    return max(left * ROUNDS_SHARE_OF_TIME_LEFT, SMALLEST_TIME_LIMIT)


def holdout_rows(n_rows, fraction, seed, strata=None):
    """Split row indices into (training rows, validation rows), both ascending.

    Each stratum (a class, or all rows when strata is None) gives up
    ceil(fraction * size) of its rows but always keeps at least one for
    training, so every class seen by fit is still seen by the core. The draw
    is deterministic from the seed.
    """
    rng = np.random.default_rng(seed % 2**32)
    if strata is None:
        strata = np.zeros(n_rows, dtype=np.int64)
    is_validation = np.zeros(n_rows, dtype=bool)
    for stratum in np.unique(strata):
        rows = np.flatnonzero(strata == stratum)
        # The small tolerance keeps products such as 0.1 * 30 from rounding up.
        n_validation = min(math.ceil(fraction * rows.size - 1e-9), rows.size - 1)
        is_validation[rng.permutation(rows)[:n_validation]] = True
    return np.flatnonzero(~is_validation), np.flatnonzero(is_validation)


def check_sample_weight(sample_weight, n_rows):
    """Weights as float64: one finite, non-negative value per row, not all zero."""
    if isinstance(sample_weight, numbers.Real) and not isinstance(sample_weight, bool):
        sample_weight = np.full(n_rows, sample_weight, dtype=np.float64)
    weights = check_array(sample_weight, ensure_2d=False, dtype=np.float64,
                          input_name="sample_weight")
    if weights.ndim != 1:
        raise ValueError(f"sample_weight must be 1-D, got shape {weights.shape}")
    if weights.shape[0] != n_rows:
        raise ValueError(f"sample_weight has {weights.shape[0]} values, but X has {n_rows} rows")
    if np.any(weights < 0):
        raise ValueError("sample_weight must be non-negative")
    # The largest, not the sum, which overflows for weights near the top of the range.
    if not weights.max(initial=0.0) > 0:
        raise ValueError("sample_weight must not be all zero")
    return weights


def rescaled_sample_weight(weights):
    """The weights the core fits on, free of their scale.

    The core's sums have absolute floors (on weight sums, residual mass, leaf
    and gain denominators) and square weighted sums, so the same weights at
    another scale would fit another model, or none. Equal positive weights
    carry nothing beyond which rows are zero: they become 1.0 (None when no
    row is zero, the unweighted fit itself). Other weights are multiplied by
    the power of two that brings the largest into [1, 2), which is exact as
    long as the smallest positive weight stays a normal number; weights
    spread wider than that are refused.
    """
    positive = weights[weights > 0]
    largest, smallest = positive.max(), positive.min()
    if largest == smallest:
        return None if positive.size == weights.size else (weights > 0).astype(np.float64)
    # frexp gives x = m * 2**e with m in [0.5, 1); subnormals are normalised too.
    shift = 1 - int(np.frexp(largest)[1])
    if int(np.frexp(smallest)[1]) + shift < SMALLEST_NORMAL_EXPONENT:
        raise ValueError(
            f"sample_weight spans too wide a range: its largest positive weight is "
            f"{float(largest)!r} and its smallest {float(smallest)!r}, which would fall below "
            f"the normal float range ({SMALLEST_NORMAL!r}) once the weights are scaled so that "
            f"the largest lies in [1, 2); set such weights to 0")
    return np.ldexp(weights, shift)


def fit_ending(rounds_built, rounds_kept, has_validation, n_estimators, early_stopping_rounds):
    """What ended a fit: EARLY_STOPPING (the validation loss stopped
    improving), TIME_LIMIT or ALL_ROUNDS."""
    if has_validation and early_stopping_rounds > 0 \
            and rounds_built - rounds_kept >= early_stopping_rounds:
        return EARLY_STOPPING
    return TIME_LIMIT if rounds_built < n_estimators else ALL_ROUNDS


def eval_set_names(eval_set, eval_names):
    """The names of the validation sets: eval_names, checked against
    eval_set, or validation_0, validation_1, ..."""
    if eval_names is None:
        return [f"validation_{i}" for i in range(len(eval_set) if eval_set is not None else 1)]
    if eval_set is None:
        raise ValueError("eval_names names the pairs of eval_set, but no eval_set was given")
    if isinstance(eval_names, str) or not isinstance(eval_names, Sequence):
        raise ValueError(f"eval_names must be a list of strings, one per eval_set pair, got "
                         f"{eval_names!r}")
    names = list(eval_names)
    if len(names) != len(eval_set):
        raise ValueError(f"eval_names has {len(names)} name{'' if len(names) == 1 else 's'} but "
                         f"eval_set has {len(eval_set)} pair{'' if len(eval_set) == 1 else 's'}: "
                         f"give one name per pair")
    for name in names:
        if not isinstance(name, str):
            raise ValueError(f"eval_names must be strings, got {name!r}")
    repeated = sorted({name for name in names if names.count(name) > 1})
    if repeated:
        raise ValueError(f"eval_names must be unique, got {repeated[0]!r} more than once")
    return [str(name) for name in names]


def raw_score_bounds(core):
    """After each round kept, the largest magnitude of a raw score the model
    can give a row of finite features, per score column (one, or one per
    class beyond two classes): |initial score| plus, tree by tree, the
    largest |contribution| among the tree's leaves. NaN when a leaf or the
    initial score is NaN. An ndarray of shape (n_rounds, trees_per_round)."""
    layout = _inspect.model_layout(core)
    nodes = layout["nodes"]
    per_round = int(layout["trees_per_round"])
    n_trees = int(nodes["tree"][-1]) + 1 if nodes["tree"].size else 0
    with np.errstate(over="ignore", invalid="ignore"):
        # np.maximum keeps NaN, so a NaN leaf makes its tree's bound NaN.
        leaf_size = np.where(nodes["is_leaf"], np.abs(nodes["value"] * layout["factor"]), 0.0)
        largest = np.zeros(n_trees)
        np.maximum.at(largest, nodes["tree"], leaf_size)
        initial = np.abs(np.asarray(layout["initial_scores"], dtype=np.float64))
        return initial + np.cumsum(largest.reshape(-1, per_round), axis=0)


def check_frame_size(X, estimator_name):
    """A data frame's rows and columns, refused when there are none as
    scikit-learn refuses an empty array."""
    for count, what in ((X.shape[0], "sample"), (X.shape[1], "feature")):
        if count < 1:
            raise ValueError(f"Found array with {count} {what}(s) (shape={tuple(X.shape)}) while a "
                             f"minimum of 1 is required by {estimator_name}.")


def check_bounded_scores(core, learning_rate):
    """Refuse a fitted core that can give a non-finite raw score, or one
    beyond RAW_SCORE_LIMIT, for finite features: such a fit has diverged."""
    bounds = raw_score_bounds(core).max(axis=1, initial=0.0)
    beyond = np.flatnonzero(~(bounds <= RAW_SCORE_LIMIT))
    if beyond.size:
        first = beyond[0]
        raise ValueError(
            f"the fit diverged: raw scores can reach {bounds[first]:.3g} after round {first + 1} "
            f"(at most {RAW_SCORE_LIMIT:g} is allowed); lower learning_rate "
            f"(now {learning_rate!r})")


def refuse_missing_labels(y, name):
    """NaN, None or pandas' NA among labels of any dtype."""
    if y.dtype.kind == "f" and np.isnan(y).any():
        raise ValueError(f"Input {name} contains NaN.")
    if y.dtype == object and any(v is None or v != v for v in y.tolist()):
        raise ValueError(f"Input {name} contains missing values (NaN or None).")


def as_eval_pairs(eval_set):
    """The list of (X_val, y_val) pairs of eval_set."""
    message = ("eval_set must be a list of (X_val, y_val) pairs, "
               "for example eval_set=[(X_val, y_val)]")
    if not isinstance(eval_set, (list, tuple)) or len(eval_set) == 0:
        raise ValueError(message)
    for pair in eval_set:
        if not (isinstance(pair, (list, tuple)) and len(pair) == 2):
            raise ValueError(message)
    return list(eval_set)


@dataclass
class ValidationSet:
    """A validation table read like X, its targets encoded for the core."""

    table: RawTable
    targets: np.ndarray


class PexilBoosting(Contributions, ModelInspection, BaseEstimator):
    """Hyperparameters and fit/predict plumbing shared by both estimators.

    Subclasses set ``_core_class``, ``_y_numeric`` and ``_loss_name`` and
    implement ``_encode_targets`` (the core's training targets and the label
    attributes to install after the fit), ``_encode_validation_targets``,
    ``_encoding_targets`` (what target encoding of categories averages),
    ``_holdout_strata`` and ``_staged_loss``.
    """

    _core_class: ClassVar[type[Any]]
    _parameter_constraints: ClassVar[dict] = dict(PARAMETER_CONSTRAINTS)

    # The defaults were chosen on 32 real tables beside six peers
    # (docs/guide/fitting.md, bench/results/real-tables/README.md); the
    # cores keep their own.
    def __init__(self, *, n_estimators: int = 100, learning_rate: float = 0.1,
                 max_depth: int = 3, min_samples_leaf: int = 10, min_samples_split: int = 2,
                 subsample: float = 1.0, split_mode: str = "hybrid_sampled",
                 oblique_candidates: int = 4, features_per_candidate: int = 4,
                 oblique_weights: str = "sefr", rows_per_dense_term: int = 5,
                 axis_sample: str = "random",
                 reg_lambda: float = 1.0, random_state: int | np.random.RandomState | None = 0,
                 early_stopping: str | bool = "auto", early_stopping_rounds: int | None = None,
                 validation_fraction: float = 0.1,
                 time_limit: float | None = None,
                 categorical_features: str | ArrayLike | None = "from_dtype",
                 max_onehot_categories: int = 2, handle_missing: str = "median",
                 verbose: int | bool = 0, n_jobs: int | None = None) -> None:
        self.n_estimators = n_estimators
        self.learning_rate = learning_rate
        self.max_depth = max_depth
        self.min_samples_leaf = min_samples_leaf
        self.min_samples_split = min_samples_split
        self.subsample = subsample
        self.split_mode = split_mode
        self.oblique_candidates = oblique_candidates
        self.features_per_candidate = features_per_candidate
        self.oblique_weights = oblique_weights
        self.rows_per_dense_term = rows_per_dense_term
        self.axis_sample = axis_sample
        self.reg_lambda = reg_lambda
        self.random_state = random_state
        self.early_stopping = early_stopping
        self.early_stopping_rounds = early_stopping_rounds
        self.validation_fraction = validation_fraction
        self.time_limit = time_limit
        self.categorical_features = categorical_features
        self.max_onehot_categories = max_onehot_categories
        self.handle_missing = handle_missing
        self.verbose = verbose
        self.n_jobs = n_jobs

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        tags.input_tags.sparse = True
        return tags

    # ------------------------------------------------------------ fit

    def fit(self, X: ArrayLike, y: ArrayLike, sample_weight: ArrayLike | None = None,
            eval_set: Sequence[tuple[ArrayLike, ArrayLike]] | None = None,
            eval_names: Sequence[str] | None = None) -> Self:
        started = time.perf_counter()
        self._validate_params()
        previous = fitted_attributes(self)
        try:
            state = self._fit_state(X, y, sample_weight, eval_set, eval_names, started)
        except BaseException:
            # validate_data has already set n_features_in_ and
            # feature_names_in_ by now: put back the previous model's.
            replace_fitted_attributes(self, previous)
            raise
        replace_fitted_attributes(self, state)
        self._warn_if_time_limit_stopped(self._early_stopping_patience())
        return self

    def _fit_state(self, X, y, sample_weight, eval_set, eval_names, started):
        """Every fitted attribute of a fit of X and y, as a dict; started:
        when fit was called (time.perf_counter)."""
        seed = draw_seed(self.random_state)
        core = self._make_core(seed)
        names = eval_set_names(eval_set, eval_names)

        positions = self._categorical_positions(X)
        # Set now, as validate_data sets n_features_in_: the validation sets
        # are read with them, and a failed fit puts back the previous model's.
        self._ordered_levels = (ordered_levels(X, [j for j in range(X.shape[1])
                                                   if j not in set(positions)])
                                if frame_library(X) == "pandas" else {})
        table, y = self._read_training_table(X, y, positions)
        targets, label_attributes = self._encode_targets(y)
        constraints = input_constraints(self, positions, label_attributes.get("n_classes_"))
        weights = self._fit_weights(sample_weight, y, table.n_rows)
        table, targets, weights, validation_sets = self._split_validation(
            eval_set, table, targets, weights, positions, label_attributes, seed)

        encoder = FeatureEncoder(self.handle_missing, self.max_onehot_categories, seed,
                                 *self._column_labels(positions))
        matrix = encoder.fit_transform(
            table, lambda: self._encoding_targets(targets, label_attributes))
        validation = [(encoder.transform(v.table), v.targets) for v in validation_sets]
        # The tables' categories are of the table's size: gone before the core
        # fits (which gives back the memory they and the encoding freed).
        del table, validation_sets
        spread = feature_spread(matrix)
        self._fit_core(core, matrix, targets, weights, validation, names,
                       rounds_time_limit(self.time_limit, started),
                       matrix_constraints(constraints, encoder, positions, self.n_features_in_))
        check_bounded_scores(core, self.learning_rate)

        return {
            **label_attributes,
            "n_features_in_": self.n_features_in_,
            **({"feature_names_in_": self.feature_names_in_}
               if hasattr(self, "feature_names_in_") else {}),
            "seed_": seed,
            **self._round_attributes(core, validation, names),
            "_core": core,
            "_encoder": encoder,
            "_categorical_columns": positions,
            "_ordered_levels": self._ordered_levels,
            "_node_statistics": node_statistics(core, matrix, weights, thread_count(self.n_jobs)),
            "_feature_spread": spread,
        }

    def _fit_weights(self, sample_weight, y, n_rows):
        """The weights the core fits on (None: every row 1), from
        sample_weight and the targets y as given."""
        if sample_weight is None:
            return None
        return rescaled_sample_weight(check_sample_weight(sample_weight, n_rows))

    def _make_core(self, seed):
        """The core, built first so that a refused setting stops the fit
        before any work."""
        params = {name: getattr(self, name) for name in CORE_PARAMS}
        return self._core_class(**(params | {"random_state": seed,
                                             "split_mode": core_split_mode(self.split_mode)}))

    def _early_stopping_patience(self):
        """The rounds without improvement that stop a fit (0: off), from
        early_stopping and early_stopping_rounds; their contradictions are
        refused here."""
        return early_stopping_patience(self.early_stopping, self.early_stopping_rounds)

    def _split_validation(self, eval_set, table, targets, weights, positions, label_attributes,
                          seed):
        """The validation sets (the eval_set pairs, or a hold-out of the
        training rows under early stopping) and the training part left."""
        if eval_set is not None:
            validation_sets = [
                self._validation_set(X_val, y_val, positions, label_attributes, pair)
                for pair, (X_val, y_val) in enumerate(as_eval_pairs(eval_set))]
            return table, targets, weights, validation_sets
        if self._early_stopping_patience() == 0:
            return table, targets, weights, []
        train, held_out = holdout_rows(targets.shape[0], self.validation_fraction, seed,
                                       self._holdout_strata(targets))
        validation_sets = ([ValidationSet(table.rows(held_out), targets[held_out])]
                           if held_out.size else [])
        if weights is not None:
            weights = weights[train]
            if not weights.max() > 0:
                raise ValueError(
                    f"sample_weight is zero on every training row left after holding out "
                    f"validation_fraction={self.validation_fraction} of the rows for early "
                    f"stopping; give more rows a positive weight or pass eval_set")
        return table.rows(train), targets[train], weights, validation_sets

    def _fit_core(self, core, matrix, targets, weights, validation, names, time_limit,
                  monotonic_cst=None):
        """The core's fit on n_jobs threads through pexil._engine, without the
        interpreter lock, its rounds stopped after time_limit seconds (0.0
        for none); the last validation set is the one it records and stops
        on. With ``verbose``, every round reported and a closing line on how
        the fit ended. The model is the one core.fit gives, bit for bit, at
        every thread count."""
        early_stopping_rounds = self._early_stopping_patience() if validation else 0
        X_val, y_val = validation[-1] if validation else (None, None)
        every = int(self.verbose)
        printer = None
        if every > 0:
            loss_label = f"{names[len(validation) - 1]} {self._loss_name}" if validation else None
            printer = ProgressPrinter(every, loss_label)
        _engine.fit(core, matrix, targets, weights, X_val, y_val, early_stopping_rounds, time_limit,
                    printer, fit_thread_count(self.n_jobs, *matrix.shape, self.oblique_candidates),
                    oblique_search=search_options(self), monotonic_cst=monotonic_cst,
                    **self._engine_fit_options())
        if printer is not None:
            printer.finish(self._closing_line(core, loss_label))

    def _engine_fit_options(self):
        """Keyword arguments of the engine's fit beyond those every fit passes."""
        return {}

    @classmethod
    def _state_loss_name(cls, state):
        """The name of the loss curves in a pickled state's evals_result_."""
        return cls._loss_name

    def _closing_line(self, core, loss_label):
        """How the fit ended, its best validation loss and the rounds kept:
        "early stopping at round 57: best validation_0 log_loss 0.3121 at
        round 47; 47 rounds kept"."""
        curve = np.asarray(core.validation_loss, dtype=np.float64)
        kept = core.best_iteration
        built = curve.size if curve.size else kept
        ending = fit_ending(built, kept, curve.size > 0, self.n_estimators, self._early_stopping_patience())
        line = {EARLY_STOPPING: f"early stopping at round {built}",
                TIME_LIMIT: (f"time_limit={self.time_limit} s reached after round {built} of "
                             f"{self.n_estimators}"),
                ALL_ROUNDS: f"all {built} rounds built"}[ending]
        if curve.size and not np.all(np.isnan(curve)):
            # Under early stopping the round kept is the best; without it
            # every round is kept, and the lowest loss is only reported.
            stopping = self._early_stopping_patience() > 0 and kept >= 1
            best = kept if stopping else int(np.nanargmin(curve)) + 1
            line += (f": {'best' if stopping else 'lowest'} {loss_label} "
                     f"{curve[best - 1]:.6g} at round {best}")
        return line + f"; {kept} round{'' if kept == 1 else 's'} kept"

    def _round_attributes(self, core, validation, names):
        """Rounds kept and the loss curves: the core's for the last validation
        set, per-round scores of the kept trees for the others."""
        curves = [_staged.staged_losses(core, X_val, y_val, self._staged_loss, self.n_jobs)
                  for X_val, y_val in validation[:-1]]
        if validation:
            curves.append(list(core.validation_loss))
        return {
            "validation_loss_": np.asarray(core.validation_loss, dtype=np.float64),
            "evals_result_": {name: {self._loss_name: curve} for name, curve in zip(names, curves)},
            "best_iteration_": core.best_iteration,
            "n_iter_": core.best_iteration,
            "_rounds_built": len(curves[-1]) if validation else core.best_iteration,
        }

    def _categorical_positions(self, X):
        """Categorical column positions of a training table, before it is
        checked (a table that is not 2-D has none; validate_data refuses it)."""
        spec = self.categorical_features
        if spec is None or (isinstance(spec, str) and frame_library(X) is None):
            return ()
        shape = X.shape if frame_library(X) or is_sparse(X) else np.asarray(X).shape
        if len(shape) != 2:
            return ()
        names = getattr(X, "columns", None)
        names = None if names is None else np.asarray([str(name) for name in names], dtype=object)
        return categorical_positions(X, spec, names, shape[1])

    def _read_training_table(self, X, y, positions):
        """The training table and targets, and n_features_in_ and
        feature_names_in_ set from X (by validate_data)."""
        X, y = self._checked_table(X, y, reset=True)
        if is_sparse(X):
            refuse_if_too_large(X, FIT_COPIES, "a fit")
        return read_table(X, positions, self._input_labels(), self._ordered_levels), y

    def _read_fitted_table(self, X, positions):
        """A table checked against the fitted columns (count and names)."""
        X = self._checked_table(X, reset=False)
        # A model pickled before ordered categoricals were read as their
        # levels' positions has none.
        return read_table(X, positions, self._input_labels(),
                          getattr(self, "_ordered_levels", {}))

    def _checked_table(self, X, y=NO_TARGETS, *, reset):
        """X checked for its shape and column names, in the form read_table
        takes (a data frame as it is, anything else as an array of its own
        dtype), and with y, y checked too. reset sets n_features_in_ and
        feature_names_in_ from X."""
        targets = {} if y is NO_TARGETS else {"y": y}
        if is_sparse(X):
            if targets:
                targets["y_numeric"] = self._y_numeric
            return validate_data(self, X, **targets, reset=reset, accept_sparse=("csr", "csc"),
                                 dtype=np.float64, ensure_all_finite="allow-nan")
        if frame_library(X) is None:
            if targets:
                targets["y_numeric"] = self._y_numeric
            return validate_data(self, X, **targets, reset=reset, dtype=None,
                                 ensure_all_finite=False)
        # Frames are read column by column (``_columns``): scikit-learn's
        # conversion of the whole frame fails on pyarrow columns.
        validate_data(self, X, **targets, reset=reset, skip_check_array=True)
        check_frame_size(X, type(self).__name__)
        if y is NO_TARGETS:
            return X
        y = _check_y(numpy_targets(y), y_numeric=self._y_numeric, estimator=self)
        check_consistent_length(X, y)
        return X, y

    def _input_labels(self):
        """The input columns as messages and the encoder name them: their
        names, or their positions."""
        names = getattr(self, "feature_names_in_", None)
        return list(range(self.n_features_in_)) if names is None else names.tolist()

    def _column_labels(self, positions):
        labels = self._input_labels()
        numeric = [labels[j] for j in range(self.n_features_in_) if j not in set(positions)]
        return numeric, [labels[j] for j in positions]

    def _validation_set(self, X_val, y_val, positions, label_attributes, pair):
        table = self._read_fitted_table(X_val, positions)
        y_val = check_array(numpy_targets(y_val), ensure_2d=False, dtype=None, input_name="y_val")
        if y_val.ndim != 1:
            raise ValueError("y_val must be a 1-D array")
        if y_val.shape[0] != table.n_rows:
            raise ValueError("X_val and y_val must have the same number of rows")
        refuse_missing_labels(y_val, "y_val")
        return ValidationSet(table, self._encode_validation_targets(y_val, label_attributes,
                                                                    f"eval_set[{pair}]"))

    def _warn_if_time_limit_stopped(self, patience):
        """Warn when the time limit, not the rounds or early stopping (after
        patience rounds without improvement), ended the fit."""
        ending = fit_ending(self._rounds_built, self.best_iteration_,
                            self.validation_loss_.size > 0, self.n_estimators, patience)
        if ending == TIME_LIMIT:
            warn(f"time_limit={self.time_limit} s stopped the fit after {self._rounds_built} of "
                 f"{self.n_estimators} rounds; n_iter_={self.n_iter_} rounds are kept",
                 ConvergenceWarning)

    # ------------------------------------------------------------ prediction

    def __sklearn_is_fitted__(self):
        return hasattr(self, "_core")

    def _core_features(self, X):
        """X checked against the fitted columns and encoded for the core: the
        whole table at once (a sparse one densified whole)."""
        check_is_fitted(self)
        if is_sparse(X):
            refuse_if_too_large(X, STAGED_COPIES, "its staged prediction")
        return self._encoder.transform(self._read_fitted_table(X, self._categorical_columns))

    def _values_read_in_place(self, X):
        """Which values X may hold to be the core's matrix exactly as the
        checks and the encoder would pass it on ("finite", or "no_infinity"
        where missing values pass through), for a C-ordered float64 array of
        the fitted width and at least one row, for a model fitted without
        column names (so no name check is due) whose encoder keeps every
        column as it is; None for any other X. The engine tests the values
        on its own threads as it predicts and predicts nothing when one is
        refused (an infinity, which the checks refuse naming its column, or a
        NaN to impute): such an X then takes the general checks and gets
        their errors. The general checks cost many times a prediction of one
        row and, over many rows, a pass of their own on one thread."""
        if not (type(X) is np.ndarray and X.dtype == np.float64 and X.ndim == 2
                and X.flags.c_contiguous and X.shape[0] > 0
                and X.shape[1] == self.n_features_in_
                and not hasattr(self, "feature_names_in_")):
            return None
        encoder = self._encoder
        if encoder.kept_numeric.size != X.shape[1] or encoder.n_outputs != X.shape[1]:
            return None
        return "no_infinity" if encoder.handle_missing == "passthrough" else "finite"

    def _core_prediction(self, X, method):
        """The core's method (predict, predict_proba, decision_function) over
        the rows of X, a table checked against the fitted columns, encoded
        and predicted a block of rows at a time (a sparse table densified a
        block at a time), so that prediction needs memory for one block of
        the core's matrix per thread beside its result; each block on n_jobs
        threads through pexil._engine. Each row's prediction is the same in
        any block and at any thread count."""
        if not hasattr(self, "_core"):  # check_is_fitted's error, without its cost on every call
            check_is_fitted(self)
        threads = thread_count(self.n_jobs)
        predict = getattr(_engine, method)
        accept = self._values_read_in_place(X)
        if accept is not None:
            prediction = predict(self._core, X, threads, accept)
            if prediction is not None:
                return prediction
        table = self._read_fitted_table(X, self._categorical_columns)
        blocks = row_blocks(table.n_rows, self._encoder.n_outputs, threads)
        if len(blocks) <= 1:
            return predict(self._core, self._encoder.transform(table), threads)
        return np.concatenate([predict(self._core, self._encoder.transform(table.rows(rows)), threads)
                               for rows in blocks])

    # ------------------------------------------------------------ pickling

    def __getstate__(self):
        # The core has no pickling hooks of its own: it travels as its bytes.
        state = dict(super().__getstate__())
        if "_core" in state:
            state["_core"] = state["_core"].to_bytes()
            # Beside the labels, so that a load can tell labels of another dtype.
            if isinstance(state.get("classes_"), np.ndarray):
                state[CLASSES_DTYPE_KEY] = state["classes_"].dtype
        return state

    def __setstate__(self, state):
        # The core read from its bytes and every fitted attribute checked
        # against the others: a state fit could not produce is refused here,
        # not halfway through a later prediction. Models pickled before
        # n_jobs, early_stopping, monotonic_cst or the split search's
        # parameters existed take the values that fit them as they were.
        state = {"n_jobs": None, "early_stopping": "auto", "monotonic_cst": None, **SEARCH_DEFAULTS,
                 **state}
        check_thread_request(state["n_jobs"])
        super().__setstate__(restored_state(self._core_class, self._state_loss_name(state), state,
                                            is_fitted_attribute))


def estimator_init(class_name: str,
                   own_parameters: Sequence[tuple[str, Any, Any]] = ()) -> Callable[..., None]:
    """PexilBoosting.__init__ as the named estimator's own: the same code,
    defaults and signature (the parameters are listed once, there), under the
    estimator's name, so that Python's errors for a wrong argument name the
    class the user called ("PexilClassifier.__init__() got an unexpected
    keyword argument 'n_jobs'"). own_parameters, (name, default, annotation)
    triples, are keyword parameters of this estimator alone, after the
    shared ones."""
    shared = PexilBoosting.__init__
    qualname = f"{class_name}.__init__"
    if own_parameters:
        return init_with_own_parameters(shared, qualname, own_parameters)
    init = types.FunctionType(shared.__code__.replace(co_qualname=qualname), shared.__globals__,
                              shared.__name__, shared.__defaults__, shared.__closure__)
    init.__kwdefaults__ = dict(shared.__kwdefaults__ or {})
    init.__annotations__ = dict(shared.__annotations__)
    init.__qualname__ = qualname
    init.__doc__ = shared.__doc__
    return init


def init_with_own_parameters(shared, qualname, own_parameters):
    """An __init__ taking the shared keyword parameters and the estimator's
    own, each stored under its name as scikit-learn requires; written out as
    source so that its signature lists every parameter."""
    shared_names = list(shared.__kwdefaults__)
    own_names = [name for name, _, _ in own_parameters]
    defaults = {**shared.__kwdefaults__, **{name: default for name, default, _ in own_parameters}}
    signature = ", ".join(f"{name}=_defaults[{name!r}]" for name in shared_names + own_names)
    passed = ", ".join(f"{name}={name}" for name in shared_names)
    stored = "".join(f"    self.{name} = {name}\n" for name in own_names)
    source = (f"def __init__(self, *, {signature}):\n"
              f"    _shared(self, {passed})\n{stored}")
    namespace = {"_shared": shared, "_defaults": defaults}
    exec(source, namespace)  # noqa: S102 - the source is built from parameter names only
    init = namespace["__init__"]
    init.__annotations__ = {**shared.__annotations__,
                            **{name: annotation for name, _, annotation in own_parameters}}
    init.__qualname__ = qualname
    init.__doc__ = shared.__doc__
    return init


def fitted_attributes(estimator):
    return {name: value for name, value in vars(estimator).items()
            if is_fitted_attribute(name)}


def replace_fitted_attributes(estimator, attributes):
    for name in [name for name in vars(estimator) if is_fitted_attribute(name)]:
        delattr(estimator, name)
    for name, value in attributes.items():
        setattr(estimator, name, value)


def is_fitted_attribute(name):
    return (name.endswith("_") and not name.startswith("__")) or name in FITTED_PRIVATE_ATTRIBUTES
