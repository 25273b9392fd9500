"""Plots of fitted Pexil estimators, drawn with matplotlib (the optional
extra ``plot``: ``pip install ".[plot]"`` in a clone, or the wheel with
``[plot]``). Each function draws into ``ax`` when given, else into a new
figure, and returns the axes."""

from __future__ import annotations

from typing import Any

import numpy as np
from sklearn.utils.validation import check_is_fitted

from ._inspection import (encoded_features, input_labels, number, split_conditions,
                          split_text, text_names, tree_walk)


def pyplot():
    try:
        import matplotlib.pyplot as plt
    except ImportError as error:
        raise ImportError("plotting needs matplotlib: pip install 'matplotlib>=3.9.2'") from error
    return plt


def new_axes(ax, size):
    if ax is not None:
        return ax
    _, ax = pyplot().subplots(figsize=size)
    return ax


def plot_importance(model: Any, *, ax: Any = None, max_features: int = 20,
                    title: str = "Feature importance") -> Any:
    """Horizontal bars of ``feature_importances_``, the largest on top.

    Parameters
    ----------
    model : PexilClassifier or PexilRegressor
        A fitted estimator.
    ax : matplotlib Axes, default=None
        Where to draw; None makes a new figure.
    max_features : int, default=20
        The most important features to show, at least 1.
    title : str, default="Feature importance"

    Returns
    -------
    ax : matplotlib Axes
    """
    if not isinstance(max_features, (int, np.integer)) or isinstance(max_features, bool) \
            or max_features < 1:
        raise ValueError(f"max_features must be an integer >= 1, got {max_features!r}")
    importances = model.feature_importances_
    labels = input_labels(model)
    order = np.argsort(-importances, kind="stable")[:max_features][::-1]
    ax = new_axes(ax, (6.4, 0.8 + 0.3 * len(order)))
    positions = np.arange(len(order))
    ax.barh(positions, importances[order], color="#3b75af")
    ax.set_yticks(positions, [labels[j] for j in order])
    for position, value in zip(positions, importances[order]):
        ax.text(value, position, f" {value:.3f}", va="center", fontsize="small")
    ax.set_xlabel("share of the split gain")
    ax.set_xlim(0, max(float(importances.max()) * 1.15, 1e-12))
    ax.set_title(title)
    return ax


def plot_validation_loss(model: Any, *, ax: Any = None,
                         title: str = "Validation loss") -> Any:
    """Every ``eval_set`` curve of ``evals_result_`` by round, with the
    kept round (``best_iteration_``) marked.

    Parameters
    ----------
    model : PexilClassifier or PexilRegressor
        An estimator fitted with ``eval_set`` or with early stopping.
    ax : matplotlib Axes, default=None
        Where to draw; None makes a new figure.
    title : str, default="Validation loss"

    Returns
    -------
    ax : matplotlib Axes
    """
    check_is_fitted(model)
    if not model.evals_result_:
        raise ValueError("the model has no validation loss curves: fit it with eval_set=[(X_val, "
                         "y_val)] or with early stopping on (early_stopping=True)")
    ax = new_axes(ax, (6.4, 4.0))
    best = model.best_iteration_
    for name, curves in model.evals_result_.items():
        for loss_name, curve in curves.items():
            rounds = np.arange(1, len(curve) + 1)
            line, = ax.plot(rounds, curve, label=f"{name} ({loss_name})")
            if 1 <= best <= len(curve):
                ax.plot([best], [curve[best - 1]], "o", color=line.get_color())
            loss_label = loss_name
    ax.axvline(best, color="grey", linestyle="--", linewidth=1,
               label=f"kept round {best}")
    ax.set_xlabel("boosting round")
    ax.set_ylabel(loss_label)
    ax.set_title(title)
    ax.legend()
    return ax


def tree_layout(rows, tree):
    """(x, y) of every node the root reaches: leaves one unit apart from left
    to right, each split centred over its children, depth downwards."""
    reached = [row for step, row in tree_walk(rows, tree) if step == "node"]
    position = {}
    n_leaves = 0
    for row in reached:
        if row["kind"] == "leaf":
            position[int(row["node"])] = (float(n_leaves), -float(row["depth"]))
            n_leaves += 1
    # Children come after their parent in the walk, so backwards every
    # split's children are placed before it.
    for row in reversed(reached):
        if row["kind"] != "leaf":
            x = (position[int(row["left"])][0] + position[int(row["right"])][0]) / 2
            position[int(row["node"])] = (x, -float(row["depth"]))
    return position, n_leaves


def node_label(row, names, features, max_terms, precision):
    if row["kind"] == "leaf":
        return f"value {number(row['value'], precision)}\ncover {number(row['cover'], 4)}"
    if row["kind"] == "axis":
        left, _ = split_conditions(row, names, features, max_terms, precision, True)
        return left.replace(" <= ", " ≤ ")
    left_side, threshold = split_text(row, names, max_terms, precision, True)
    # One term per line: a long oblique split stays readable.
    terms = left_side.replace(" + ", "\n+ ").replace(" − ", "\n− ")
    return f"{terms}\n≤ {threshold}"


def plot_tree(model: Any, tree: int = 0, *, ax: Any = None, max_terms: int = 3,
              precision: int = 3) -> Any:
    """One tree: splits with their conditions (oblique splits with their
    largest terms, input columns named as in ``export_text``), leaves
    with their values and covers. The left branch of a split holds the rows
    for which its condition holds; missing values go right.

    Parameters
    ----------
    model : PexilClassifier or PexilRegressor
        A fitted estimator.
    tree : int, default=0
        Index of the tree: ``round * n_trees_per_iteration_ + class``.
    ax : matplotlib Axes, default=None
        Where to draw; None makes a new figure sized to the tree.
    max_terms : int, default=3
        Terms of an oblique split to show, at least 1.
    precision : int, default=3
        Significant digits of every number, at least 1.

    Returns
    -------
    ax : matplotlib Axes
    """
    model.export_text(tree, max_terms=max_terms, precision=precision)  # checks the arguments
    rows = model._tree_rows(tree)
    names, features = text_names(model), encoded_features(model)
    position, n_leaves = tree_layout(rows, tree)
    rows = [row for row in rows if int(row["node"]) in position]
    depth = max((int(row["depth"]) for row in rows), default=0)
    ax = new_axes(ax, (max(4.0, 2.6 * n_leaves), 1.0 + 1.9 * (depth + 1)))
    colours = {"leaf": "#e8f1e4", "axis": "#e3ecf7", "oblique": "#fbe9d7"}
    for row in rows:
        node = int(row["node"])
        x, y = position[node]
        if row["kind"] != "leaf":
            for child, label in ((int(row["left"]), "yes"), (int(row["right"]), "no")):
                cx, cy = position[child]
                ax.plot([x, cx], [y, cy], color="#777777", linewidth=1, zorder=1)
                ax.text((x + cx) / 2, (y + cy) / 2, label, fontsize="x-small", ha="center",
                        va="center", color="#555555",
                        bbox={"boxstyle": "round,pad=0.1", "fc": "white", "ec": "none"})
        ax.text(x, y, node_label(row, names, features, max_terms, precision),
                ha="center", va="center", fontsize="small", zorder=2,
                bbox={"boxstyle": "round,pad=0.4", "fc": colours[row["kind"]], "ec": "#555555"})
    ax.set_xlim(-0.7, max(n_leaves - 0.3, 0.7))
    ax.set_ylim(-depth - 0.6, 0.6)
    ax.set_axis_off()
    ax.set_title(f"tree {tree}")
    return ax
