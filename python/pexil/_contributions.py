"""What each input column contributes to a row's raw score, the leaf each
row reaches in every tree, and explanations for the ``shap`` package.

The game
--------
For one tree and a row x, the value of a coalition S of input columns
follows the tree from the root: at a leaf it is the leaf value; at an inner
node that reads only columns in S (the input columns of its nonzero
coefficients, encoded columns mapped back to the column they encode), x's
own branch is taken; at any other node, the mean of both children weighted
by the training weight that reached each (``cover``). For trees whose nodes
each read one column this is the path-dependent game of tree SHAP. A
column's Shapley value in this game, times the learning rate (and the
class factor), summed over the trees of its score column, is its
contribution; the expected value (the cover-weighted mean output of every
tree plus the initial score) is the game of the empty coalition. Per row,
expected value + contributions = raw score.

Since a node is decided only once every column it reads is known, the
columns of a dense oblique split share its effect equally, however small
their coefficients: exact, but a column of noise with a tiny weight gets
as much as the column that matters. The path attribution avoids this: along
the row's path, each node's change of expected value from the node to the
child the row takes goes to the node's columns in proportion to
``|coef_j * (x_j - mean_j)|``, mean_j the node's training mean of encoded
feature j (an axis node gives it all to its column). The default, "auto",
takes the exact values where every split reads one input column and the
path attribution elsewhere, as measured in the user guide ("Explaining
predictions").

The computation is ``pexil._inspect.contributions`` (C++, on n_jobs threads
without the interpreter lock, the same bits at every thread count).
"""

from __future__ import annotations

import numpy as np
from sklearn.utils.validation import check_is_fitted

from . import _inspect
from ._blocks import row_blocks
from ._inspection import encoded_columns, input_labels
from ._params import thread_count

METHODS = ("shapley", "path", "auto")

# Prediction's blocks of rows times this: 2M values a thread, which keeps a
# call's set-up (about 2 ms for 100 trees of 20 features) under 1 % of it.
CONTRIBUTION_BLOCK_FACTOR = 16


def check_method(method):
    if not isinstance(method, str) or method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(map(repr, METHODS))}, got {method!r}")


def check_jobs(n_jobs, estimator):
    """The threads of a call: n_jobs as the estimator's parameter reads it,
    None for the estimator's own."""
    if n_jobs is None:
        return thread_count(estimator.n_jobs)
    if not isinstance(n_jobs, (int, np.integer)) or isinstance(n_jobs, bool) or n_jobs == 0:
        raise ValueError(f"n_jobs must be None, an int >= 1 or an int <= -1, got {n_jobs!r}")
    return thread_count(int(n_jobs))


def default_method(estimator):
    """"shapley" where every split reads a single input column (the exact
    values are tree SHAP's there), else "path": a dense oblique split
    shares its effect equally among all its columns in the game, noise
    columns included."""
    nodes = estimator._layout()["nodes"]
    oblique = ~nodes["is_leaf"] & (nodes["axis_feature"] < 0)
    if not np.any(oblique):
        return "shapley"
    _, sources = encoded_columns(estimator)
    nonzero = nodes["coef"][nodes["coef_row"][oblique]] != 0.0
    # Per oblique split and input column, whether a nonzero coefficient reads it.
    reads = np.zeros((nonzero.shape[0], estimator.n_features_in_), dtype=bool)
    for feature, source in enumerate(sources):
        reads[:, source] |= nonzero[:, feature]
    return "path" if np.any(reads.sum(axis=1) > 1) else "shapley"


def row_contributions(estimator, X, method, n_jobs):
    check_is_fitted(estimator)
    check_method(method)
    if method == "auto":
        method = default_method(estimator)
    threads = check_jobs(n_jobs, estimator)
    _, sources = encoded_columns(estimator)
    statistics = estimator._node_statistics
    arguments = dict(method=method, cover=statistics["cover"],
                     input_of_feature=sources.astype(np.int32), n_inputs=estimator.n_features_in_,
                     oblique_means=statistics.get("oblique_means"),
                     spread=estimator._feature_spread, n_jobs=threads)
    table = estimator._read_fitted_table(X, estimator._categorical_columns)
    encoder = estimator._encoder
    # A block of the encoded rows at a time, as prediction reads them, but
    # larger: each call lays out every split anew (milliseconds), and the
    # result, at least a value per input column and row, outweighs a block.
    blocks = row_blocks(table.n_rows, encoder.n_outputs, threads * CONTRIBUTION_BLOCK_FACTOR)
    if len(blocks) <= 1:
        values = _inspect.contributions(estimator._core, encoder.transform(table), **arguments)
    else:
        values = np.concatenate([
            _inspect.contributions(estimator._core, encoder.transform(table.rows(rows)), **arguments)
            for rows in blocks])
    return values[:, 0, :] if values.shape[1] == 1 else values


def row_leaves(estimator, X, n_jobs):
    check_is_fitted(estimator)
    threads = check_jobs(n_jobs, estimator)
    matrix = estimator._core_features(X)
    leaves = _inspect.leaf_indices(estimator._core, matrix, threads).astype(np.int64)
    per_round = estimator.n_trees_per_iteration_
    return leaves.reshape(leaves.shape[0], -1, per_round)


def explain(model, X, *, method="auto", n_jobs=None):
    """The contributions of a fitted Pexil estimator as a ``shap.Explanation``.

    ``shap.plots.beeswarm``, ``waterfall``, ``bar`` and the others take it.
    Its values are ``predict_contributions(X, method=method)`` without the
    last column, which becomes ``base_values``; they are in raw-score units
    (``decision_function`` for classifiers, ``predict`` for regressors).
    For more than two classes the values have shape (n_samples,
    ``n_features_in_``, n_classes), as the ``shap`` package lays them out.

    Parameters
    ----------
    model : PexilClassifier or PexilRegressor
        A fitted estimator.
    X : array-like or data frame of shape (n_samples, n_columns)
        The rows to explain, with the columns the model was fitted on.
    method : {"auto", "shapley", "path"}, default="auto"
        See ``predict_contributions``.
    n_jobs : int or None, default=None
        Threads; None for the estimator's ``n_jobs``.

    Returns
    -------
    explanation : shap.Explanation

    Raises
    ------
    ImportError
        When the ``shap`` package is not installed (``pip install shap``).
    """
    try:
        import shap
    except ImportError:
        raise ImportError("pexil.explain returns a shap.Explanation and needs the shap package "
                          "(pip install shap); predict_contributions gives the same values "
                          "without it") from None
    values = model.predict_contributions(X, method=method, n_jobs=n_jobs)
    data = X.to_numpy() if hasattr(X, "to_numpy") else np.asarray(X)
    if values.ndim == 3:
        contributions = np.transpose(values[:, :, :-1], (0, 2, 1))
        base = values[:, :, -1]
    else:
        contributions, base = values[:, :-1], values[:, -1]
    return shap.Explanation(values=contributions, base_values=base, data=data,
                            feature_names=input_labels(model))


class Contributions:
    """The estimators' explanation methods."""

    def predict_contributions(self, X, *, method="auto", n_jobs=None):
        """Per row, each input column's contribution to the raw score, and
        the expected value.

        The counterpart of XGBoost's ``predict(pred_contribs=True)``,
        LightGBM's ``predict(pred_contrib=True)`` and CatBoost's
        ``get_feature_importance(type="ShapValues")``: one value per input
        column (``feature_names_in_``; an encoded categorical column is one
        column), then the expected value, so that every row sums to its raw
        score (``decision_function`` for classifiers, ``predict`` for
        regressors).

        Parameters
        ----------
        X : array-like or data frame of shape (n_samples, n_columns)
            The rows to explain, with the columns the estimator was fitted on.
        method : {"auto", "shapley", "path"}, default="auto"
            "shapley": the exact Shapley values of the tree game (see the
            user guide, "Explaining predictions"), through oblique splits
            too; for trees of axis cuts they are tree SHAP's path-dependent
            values. "path": along each row's path, each split's change of
            expected value shared among the columns it reads by
            ``|coef_j * (x_j - node mean_j)|``. "auto": "shapley" where
            every split reads one input column, else "path" (in the game,
            a dense oblique split's columns share its effect equally,
            noise columns included).
        n_jobs : int or None, default=None
            Threads; None for the estimator's ``n_jobs``. The values are the
            same bits at every thread count.

        Returns
        -------
        contributions : ndarray of shape (n_samples, n_columns + 1) or (n_samples, n_classes, n_columns + 1)
            n_columns is ``n_features_in_``; the second shape is that of
            more than two classes. The last column is the expected value.
        """
        return row_contributions(self, X, method, n_jobs)

    def apply(self, X, *, n_jobs=None):
        """The leaf each row reaches in every tree, as scikit-learn's
        gradient boosting gives it.

        Parameters
        ----------
        X : array-like or data frame of shape (n_samples, n_columns)
            The rows, with the columns the estimator was fitted on.
        n_jobs : int or None, default=None
            Threads; None for the estimator's ``n_jobs``.

        Returns
        -------
        leaves : ndarray of int64, shape (n_samples, n_iter_, n_trees_per_iteration_)
            ``leaves[i, r, k]`` is the ``node`` of ``trees_to_dataframe()``
            in tree ``r * n_trees_per_iteration_ + k``.
        """
        return row_leaves(self, X, n_jobs)
