"""From the user's table to the core's matrix of float64 features.

Two steps. ``read_table`` splits a table (array, pandas or polars data frame)
into its numeric columns, read as float64 with NaN for missing values, and
its categorical columns, as strings with NaN for missing values (what each
type of column becomes is stated in ``_columns``). ``FeatureEncoder``
then learns on the training rows how to turn these into numbers the core
takes: missing numeric values are imputed with the training median (with
optional indicator columns) or passed through as NaN; categorical columns of
few categories are one-hot encoded and those of many are target encoded,
cross-fitted on the training rows so that no row's encoding has seen its own
target.

The numeric columns are never copied on their way (``_blocks``): the
encoder writes the core's matrix once, from the table as it is, and where
that matrix would equal the table itself (a C-ordered float64 array whose
columns all pass unchanged) it is the table, with no copy at all.
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import Any

import numpy as np
from sklearn.model_selection import KFold
from sklearn.preprocessing import OneHotEncoder, TargetEncoder

from ._blocks import (column_medians, is_sparse, missing_counts, row_blocks, row_count,
                      row_parts, sparse_categories, sparse_numbers)
from ._warnings import warn
from ._columns import (CATEGORY, array_categories, array_numbers, column_kind, frame_categories,
                       frame_library, frame_numbers, is_missing, is_ordered_categorical)

TARGET_ENCODING_FOLDS = 5


@dataclass
class RawTable:
    """The columns of a table, sorted by kind, each kind in column order,
    and the rows taken of them (``_blocks``: None for all, a slice or
    ascending positions), taken only as the table is read."""

    # (n_rows, n_numeric): an array of numbers (the caller's own, of any
    # numeric dtype and layout), a CSR matrix for sparse input, or Columns.
    numeric: Any
    categorical: np.ndarray    # (n_rows, n_categorical) object: str, or NaN where missing
    taken_rows: Any = None

    def rows(self, index):
        """The rows at index (a slice or ascending positions) of this table's rows."""
        if self.taken_rows is not None:
            index = np.arange(self.numeric.shape[0])[self.taken_rows][index]
        return RawTable(self.numeric, self.categorical, index)

    @property
    def n_rows(self):
        return row_count(self.numeric, self.taken_rows)

    def categories(self):
        """The categorical columns of the rows taken."""
        if self.taken_rows is None:
            return self.categorical
        return self.categorical[self.taken_rows]


# ---------------------------------------------------------------- reading tables

def categorical_positions(X, categorical_features, feature_names, n_features):
    """Positions of the categorical columns, ascending, from the estimator's
    categorical_features: "from_dtype" (the columns of a data frame whose type
    holds categories, see ``_columns``), None, or indices, names or a boolean
    mask."""
    if categorical_features is None:
        return ()
    if isinstance(categorical_features, str):  # "from_dtype"
        if frame_library(X) is None:
            return ()
        return tuple(j for j in range(n_features)
                     if column_kind(X, j) == CATEGORY and not is_ordered_categorical(X, j))
    spec = np.asarray(categorical_features)
    if spec.ndim != 1:
        raise ValueError("categorical_features must be 'from_dtype', None, or a 1-D list of "
                         "column indices, column names or a boolean mask")
    if spec.size == 0:
        return ()
    if spec.dtype.kind == "b":
        if spec.size != n_features:
            raise ValueError(f"categorical_features as a boolean mask must have one entry per "
                             f"feature ({n_features}), got {spec.size}")
        return tuple(int(j) for j in np.flatnonzero(spec))
    if spec.dtype.kind in "iu":
        if spec.min() < -n_features or spec.max() >= n_features:
            raise ValueError(f"categorical_features indices must be in [{-n_features}, "
                             f"{n_features - 1}], got {spec.tolist()}")
        return tuple(sorted({int(j) % n_features for j in spec}))
    if spec.dtype.kind in "UO":
        if feature_names is None:
            raise ValueError("categorical_features names columns, but X has no column names; "
                             "pass column indices or a boolean mask")
        position = {name: j for j, name in enumerate(feature_names.tolist())}
        unknown = [name for name in spec.tolist() if name not in position]
        if unknown:
            raise ValueError(f"categorical_features names columns that X does not have: {unknown}")
        return tuple(sorted({position[name] for name in spec.tolist()}))
    raise ValueError("categorical_features must be 'from_dtype', None, or a 1-D list of column "
                     f"indices, column names or a boolean mask, got dtype {spec.dtype}")


def read_table(X, positions, labels, levels):
    """Split X into its numeric and categorical columns. X is a data frame,
    a sparse matrix or the array validate_data gave, its shape and column
    names checked by the caller; labels name its columns (names, or
    positions) in messages; levels (position: the training levels of an
    ordered categorical) the numeric columns read as their levels'
    positions. The numeric columns are read where they are (``_blocks``): an array of numbers is the caller's own, a sparse matrix
    stays sparse (CSR) until the encoder densifies it a block of rows at a
    time, the columns of a data frame are converted one at a time as they
    are read."""
    numeric_positions = [j for j in range(len(labels)) if j not in set(positions)]
    if is_sparse(X):
        return RawTable(sparse_numbers(X, numeric_positions), sparse_categories(X, positions))
    if frame_library(X) is not None:
        return RawTable(frame_numbers(X, numeric_positions, labels, levels),
                        frame_categories(X, positions))
    return RawTable(array_numbers(X, numeric_positions, labels), array_categories(X, positions))


# ---------------------------------------------------------------- encoding


class FeatureEncoder:
    """Learns on the training rows, then encodes any table of the same columns.

    Output columns, in order: the kept numeric columns, missing-value
    indicators (handle_missing="median_indicator"), one-hot columns, target
    encoded columns (one per target column: one for regression and two
    classes, one per class beyond two).
    """

    def __init__(self, handle_missing, max_onehot_categories, seed, numeric_labels,
                 categorical_labels):
        self.handle_missing = handle_missing
        self.max_onehot_categories = max_onehot_categories
        self.seed = seed
        self.numeric_labels = numeric_labels
        self.categorical_labels = categorical_labels

    def fit_transform(self, table, targets):
        """targets: (n_rows, n_target_columns) float64, what target encoding
        averages, or a function that gives it (called only when a column
        is target encoded)."""
        missing = self._fit_numeric(table)
        categorical = table.categories()
        self._fit_categorical(categorical)
        targets_of_rows = None
        if self.target_columns.size:
            targets_of_rows = targets() if callable(targets) else targets
            self.target_encoders = [
                TargetEncoder(target_type="continuous").fit(self._target_values(categorical),
                                                            targets_of_rows[:, t])
                for t in range(targets_of_rows.shape[1])]
        self.n_outputs = (self.kept_numeric.size + self.indicated.size + self._onehot_width()
                          + self.target_columns.size * len(self.target_encoders))
        if self._passes_unchanged(table, has_missing=bool(missing.any())):
            return unchanged_rows(table)
        return self._matrix(table, categorical, targets_of_rows)

    def transform(self, table):
        if self._passes_unchanged(table):
            return unchanged_rows(table)
        return self._matrix(table, table.categories(), None)

    def _passes_unchanged(self, table, has_missing=None):
        """Whether the core's matrix of these rows is the table's own array:
        C-ordered float64 numbers, contiguous rows, every column kept as it
        is (no indicator, no category) and nothing to impute."""
        numeric = table.numeric
        if not (isinstance(numeric, np.ndarray) and numeric.dtype == np.float64
                and numeric.flags.c_contiguous and numeric.shape[1] == self.n_outputs
                and self.kept_numeric.size == self.n_outputs
                and (table.taken_rows is None or isinstance(table.taken_rows, slice)
                     and table.taken_rows.step in (None, 1))):
            return False
        if self.handle_missing == "passthrough":
            return True
        if has_missing is None:
            has_missing = bool(missing_counts(numeric, table.taken_rows).any())
        return not has_missing

    def _matrix(self, table, categorical, targets):
        """The core's matrix, allocated once: the numeric outputs written a
        part at a time (a block of rows of an array or a sparse table, a
        column of Columns), then the categorical ones, a block of rows at a
        time or, cross-fitted on the training rows, a fold at a time."""
        matrix = np.empty((table.n_rows, self.n_outputs), dtype=np.float64)
        self._write_numeric(table, matrix)
        self._write_categorical(categorical, matrix, targets)
        return matrix

    # -- numeric columns

    def _fit_numeric(self, table):
        """Learns which columns to keep and their medians; the training rows'
        missing values per column."""
        numeric, rows, n_rows = table.numeric, table.taken_rows, table.n_rows
        missing = missing_counts(numeric, rows)
        all_missing = (missing == n_rows) if n_rows else np.zeros(numeric.shape[1], bool)
        warn_ignored([self.numeric_labels[j] for j in np.flatnonzero(all_missing)])
        self.kept_numeric = np.flatnonzero(~all_missing)
        self.medians = np.zeros(self.kept_numeric.size)
        if self.kept_numeric.size and n_rows:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                self.medians = column_medians(numeric, self.kept_numeric, rows)
        self.indicated = (np.flatnonzero(missing[self.kept_numeric] > 0)
                          if self.handle_missing == "median_indicator" else np.array([], int))
        return missing[self.kept_numeric]

    def _write_numeric(self, table, matrix):
        """Into the matrix, the kept numeric columns imputed, then their
        missing-value indicators, a part of the table at a time."""
        width = self.kept_numeric.size
        for rows, columns, values in row_parts(table.numeric, table.taken_rows, self.kept_numeric):
            outputs = matrix[rows, :width][:, columns]
            outputs[...] = values
            if self.handle_missing == "passthrough":
                continue
            missing = np.isnan(values)
            np.copyto(outputs, self.medians[columns], where=missing)
            first, end = np.searchsorted(self.indicated, [columns.start or 0,
                                                          columns.stop if columns.stop is not None
                                                          else width])
            matrix[rows, width + first:width + end] = missing[:, self.indicated[first:end]
                                                              - (columns.start or 0)]

    # -- categorical columns

    def _fit_categorical(self, categorical):
        """Learns the categorical columns' encoders, all but the target
        encoders, whose targets only fit_transform has."""
        present = np.array([not all(is_missing(v) for v in categorical[:, j])
                            for j in range(categorical.shape[1])], dtype=bool)
        warn_ignored([self.categorical_labels[j] for j in np.flatnonzero(~present)])
        self.kept_categorical = np.flatnonzero(present)
        kept = categorical[:, self.kept_categorical]
        counts = np.array([len({v for v in kept[:, j] if not is_missing(v)})
                           for j in range(kept.shape[1])], dtype=int)
        self.category_counts = counts
        self.onehot_columns = np.flatnonzero(counts <= self.max_onehot_categories)
        self.target_columns = np.flatnonzero(counts > self.max_onehot_categories)
        self.onehot = None
        if self.onehot_columns.size:
            self.onehot = OneHotEncoder(handle_unknown="ignore", sparse_output=False,
                                        dtype=np.float64).fit(kept[:, self.onehot_columns])
        self.target_encoders = []

    def _onehot_width(self):
        return 0 if self.onehot is None else sum(len(c) for c in self.onehot.categories_)

    def _onehot_values(self, categorical):
        return categorical[:, self.kept_categorical[self.onehot_columns]]

    def _target_values(self, categorical):
        return categorical[:, self.kept_categorical[self.target_columns]]

    def _write_categorical(self, categorical, matrix, targets):
        """Into the matrix after the numeric outputs, the one-hot columns,
        then the target encodings: with targets (the training rows'), each
        row encoded by encoders fitted on the other folds."""
        start = self.kept_numeric.size + self.indicated.size
        if self.onehot is not None:
            width = self._onehot_width()
            values = self._onehot_values(categorical)
            for rows in row_blocks(matrix.shape[0], width):
                matrix[rows, start:start + width] = self.onehot.transform(values[rows])
            start += width
        if not self.target_encoders:
            return
        values = self._target_values(categorical)
        n_columns = values.shape[1]
        if targets is None or min(TARGET_ENCODING_FOLDS, values.shape[0]) < 2:
            for t, encoder in enumerate(self.target_encoders):
                at = start + t * n_columns
                for rows in row_blocks(matrix.shape[0], n_columns):
                    matrix[rows, at:at + n_columns] = encoder.transform(values[rows])
            return
        folds = KFold(TARGET_ENCODING_FOLDS, shuffle=True, random_state=self.seed % 2**32)
        for train, held_out in folds.split(values):
            for t in range(targets.shape[1]):
                at = start + t * n_columns
                matrix[held_out, at:at + n_columns] = (
                    TargetEncoder(target_type="continuous").fit(values[train], targets[train, t])
                    .transform(values[held_out]))


def unchanged_rows(table):
    """The table's own array at its rows: itself, or a view of contiguous rows."""
    return table.numeric if table.taken_rows is None else table.numeric[table.taken_rows]


def warn_ignored(labels):
    if labels:
        warn(f"features {labels} have no values in the training rows and are ignored")
