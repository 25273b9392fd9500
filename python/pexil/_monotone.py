"""Monotone constraints: the estimators' ``monotonic_cst``, read per input
column, checked, and carried to the columns of the core's matrix.

The learner keeps a constrained column out of every oblique direction, cuts
it only where the two children's values are in the constraint's order, and
bounds each node's leaf values by the midpoints of the constrained splits
above it (``docs/guide/fitting.md``, "Monotone constraints")."""

from __future__ import annotations

import numpy as np

CONSTRAINT_VALUES = (-1, 0, 1)

MONOTONE_CONSTRAINTS = {"monotonic_cst": ["array-like", dict, None]}


def input_constraints(estimator, categorical_positions, n_classes=None):
    """One constraint per input column (an int8 array), or None when
    monotonic_cst constrains nothing. Refuses a wrong length, a value outside
    {-1, 0, 1}, a column name the table does not have (or names without a
    table of named columns), a constrained categorical column and, for a
    classifier, more than two classes; each error names monotonic_cst."""
    given = estimator.monotonic_cst
    if given is None:
        return None
    n_columns = estimator.n_features_in_
    names = getattr(estimator, "feature_names_in_", None)
    constraints = (constraints_by_name(given, names, n_columns) if isinstance(given, dict)
                   else constraints_by_position(given, n_columns))
    if not constraints.any():
        return None
    labels = list(range(n_columns)) if names is None else names.tolist()
    categorical = [labels[j] for j in categorical_positions if constraints[j] != 0]
    if categorical:
        raise ValueError(
            f"monotonic_cst constrains the categorical column(s) {categorical}, whose encoded "
            f"columns have no order to keep; constrain numeric columns only")
    if n_classes is not None and n_classes > 2:
        raise ValueError(
            f"monotonic_cst is not supported for multiclass classification ({n_classes} "
            f"classes): it constrains the positive class's probability of two classes")
    return constraints


def constraints_by_position(given, n_columns):
    try:
        values = np.asarray(given)
    except (TypeError, ValueError) as error:
        raise ValueError(f"monotonic_cst must be an array-like of -1, 0 or 1: {error}") from None
    if values.ndim != 1 or values.shape[0] != n_columns:
        raise ValueError(f"monotonic_cst has shape {values.shape} but X has {n_columns} "
                         f"column{'' if n_columns == 1 else 's'}: give one of -1, 0, 1 per column")
    if values.dtype.kind == "b" or values.dtype.kind not in "iuf":
        raise ValueError(f"monotonic_cst must be an array-like of -1, 0 or 1, got dtype {values.dtype}")
    unexpected = sorted(set(values.tolist()) - set(CONSTRAINT_VALUES))
    if unexpected:
        raise ValueError(f"monotonic_cst must hold only -1, 0 or 1, got {unexpected[:5]}")
    return values.astype(np.int8)


def constraints_by_name(given, names, n_columns):
    if names is None:
        raise ValueError("monotonic_cst as a dict needs X with column names (a data frame) at fit; "
                         "give an array of one constraint per column instead")
    position = {name: j for j, name in enumerate(names.tolist())}
    unknown = [name for name in given if name not in position]
    if unknown:
        raise ValueError(f"monotonic_cst names column(s) not in X: {unknown[:5]}")
    constraints = np.zeros(n_columns, dtype=np.int8)
    for name, value in given.items():
        if isinstance(value, (bool, np.bool_)) or value not in CONSTRAINT_VALUES:
            raise ValueError(f"monotonic_cst[{name!r}] must be -1, 0 or 1, got {value!r}")
        constraints[position[name]] = int(value)
    return constraints


def matrix_constraints(constraints, encoder, categorical_positions, n_columns):
    """The engine fit's monotonic_cst: the input columns' constraints on the
    matrix columns the encoder made of them (the kept numeric columns come
    first, in order; indicators and encoded categories are free), as int64;
    None for no constraint."""
    if constraints is None:
        return None
    categorical = set(categorical_positions)
    numeric = np.array([j for j in range(n_columns) if j not in categorical], dtype=np.intp)
    matrix = np.zeros(encoder.n_outputs, dtype=np.int64)
    kept = np.asarray(encoder.kept_numeric, dtype=np.intp)
    matrix[:kept.size] = constraints[numeric[kept]]
    return matrix if matrix.any() else None
