"""Looking inside a fitted estimator: its trees as a table and as text,
feature importances and the progress of a fit.

The trees split the core's features: the encoded columns of the user's table
(numeric columns, missing-value indicators, one-hot and target-encoded
columns; see ``_features.FeatureEncoder``). ``encoded_columns`` names them
and maps each back to the input column it came from.

Feature importance
------------------
The model keeps no statistics of its own, so at the end of ``fit`` the
training rows the core learnt from are routed through every tree exactly as
prediction routes them (``pexil._inspect.node_statistics``, on the fit's
n_jobs threads). For each inner
node, with ``cover`` the summed sample weight of the rows reaching a node and
``mean`` their weighted mean leaf value (the tree's output)::

    gain = cover_left * cover_right / cover * (mean_left - mean_right) ** 2

the part of the weighted sum of squares of the tree's output that the split
accounts for (the gains of a tree add up to that sum of squares). An axis
node gives its gain to its feature. An oblique node shares its gain among
its features in proportion to ``|coef_j * (mean_left_j - mean_right_j)|``,
with ``mean_*_j`` the weighted mean of encoded feature ``j`` over each
child's rows (missing values left out): each term's part in the gap between
the two children's mean projections, parts that add up to that gap. A
feature that does not differ between the children gets nothing, whatever
its coefficient. Summed over all nodes of all trees, added up per input
column, normalised to sum to 1. It costs about three predictions over the
training rows: the routing is one, and the sums of each row's features at
its leaf in every tree take the rest (0.6 s on one thread for 1,000,000 x
20 rows and 100 trees of depth 3, where a fit takes over 15 s).
"""

from __future__ import annotations

import sys
import time

import numpy as np
from sklearn.utils.validation import check_is_fitted

from . import _inspect

NODE_KINDS = np.array(["leaf", "axis", "oblique"], dtype=object)


# ---------------------------------------------------------------- encoded columns

def input_labels(estimator):
    names = getattr(estimator, "feature_names_in_", None)
    if names is not None:
        return [str(name) for name in names]
    return [f"x{j}" for j in range(estimator.n_features_in_)]


def encoded_features(estimator):
    """Per feature of the core, in the encoder's output order, a tuple
    (source, name, kind, detail): the position of the input column it
    encodes, a readable name ("income", "income_missing", "city=paris",
    "city_target"), its kind ("numeric", "missing", "onehot", "target") and
    what the text of a split needs to name it: the category of a one-hot
    column, (encoder, its column, the encoder's index) of a target-encoded
    one."""
    encoder = estimator._encoder
    labels = input_labels(estimator)
    categorical = list(estimator._categorical_columns)
    numeric = [j for j in range(estimator.n_features_in_) if j not in set(categorical)]
    features = []
    kept_numeric = [numeric[k] for k in encoder.kept_numeric]
    for j in kept_numeric:
        features.append((j, labels[j], "numeric", None))
    if encoder.handle_missing != "passthrough":
        for k in encoder.indicated:
            features.append((kept_numeric[k], f"{labels[kept_numeric[k]]}_missing", "missing", None))
    kept_categorical = [categorical[k] for k in encoder.kept_categorical]
    if encoder.onehot is not None:
        for column, categories in zip(encoder.onehot_columns, encoder.onehot.categories_):
            j = kept_categorical[column]
            for category in categories:
                features.append((j, f"{labels[j]}={category}", "onehot", category))
    for t, target_encoder in enumerate(encoder.target_encoders):
        suffix = "_target" if len(encoder.target_encoders) == 1 else f"_target{t}"
        for position, column in enumerate(encoder.target_columns):
            j = kept_categorical[column]
            features.append((j, f"{labels[j]}{suffix}", "target", (target_encoder, position, t)))
    if len(features) != encoder.n_outputs:
        raise RuntimeError(f"the encoder has {encoder.n_outputs} output columns, "
                           f"but {len(features)} were named")
    return features


def encoded_columns(estimator):
    """(names, sources): per feature of the core, a readable name and the
    position of the input column it encodes, in the encoder's output order."""
    features = encoded_features(estimator)
    return ([name for _, name, _, _ in features],
            np.asarray([source for source, _, _, _ in features], dtype=np.int64))


def text_names(estimator):
    """Per feature of the core, its name in the text of a split: the input
    column's own name for numeric and target-encoded columns (with the
    class of the target encoding beyond two classes), "column=category" for
    one-hot ones, "column_missing" for missing-value indicators."""
    labels = input_labels(estimator)
    classes = getattr(estimator, "classes_", None)
    per_class = len(estimator._encoder.target_encoders) > 1
    names = []
    for source, name, kind, detail in encoded_features(estimator):
        if kind == "target":
            names.append(f"{labels[source]}[{classes[detail[2]]}]" if per_class else labels[source])
        else:
            names.append(name)
    return names


# ---------------------------------------------------------------- progress of a fit

class ProgressPrinter:
    """Prints round, elapsed time and validation loss every `every` rounds,
    the last round when the fit ends between two of them, and a closing
    line on how the fit ended."""

    def __init__(self, every, loss_label, stream=None):
        self.every = every
        self.loss_label = loss_label
        self.stream = stream
        self.started = time.perf_counter()
        self.last = None
        self.last_printed = None

    def __call__(self, round_number, validation_loss):
        self.last = (round_number, validation_loss)
        if round_number % self.every == 0:
            self._print(round_number, validation_loss)

    def finish(self, closing_line):
        if self.last is not None and self.last_printed != self.last[0]:
            self._print(*self.last)
        print(closing_line, file=self.stream or sys.stdout, flush=True)

    def _print(self, round_number, validation_loss):
        elapsed = time.perf_counter() - self.started
        line = f"[{round_number:>5}]  elapsed {elapsed:8.2f} s"
        if validation_loss is not None:
            line += f"  {self.loss_label} {validation_loss:.6g}"
        print(line, file=self.stream or sys.stdout, flush=True)
        self.last_printed = round_number


def feature_spread(matrix):
    """The spread of every encoded feature over the training rows (its
    standard deviation, NaN left out; 0.0 for a feature without values),
    which orders the terms of oblique splits as text."""
    return np.nan_to_num(_inspect.feature_spread(matrix), nan=0.0)


def node_statistics(core, matrix, weights, threads):
    """Cover and gain of every node and the importances, from the training
    rows the core learnt from, on the fit's threads."""
    return _inspect.node_statistics(core, matrix, weights, threads)


# ---------------------------------------------------------------- formatting splits

def number(value, precision):
    return format(float(value), f".{precision}g")


def oblique_terms(coef, names, max_terms, precision, normalize):
    """The left side of an oblique split as text, and the factor its
    threshold must be divided by to match.

    Terms are ordered by the size of the coefficient printed (the first
    shown is the largest); zero coefficients are left out; past max_terms
    the rest is summarised as "+ k more". normalize divides every
    coefficient by their Euclidean norm (the threshold too), which changes
    no routing.
    """
    coef = np.asarray(coef, dtype=np.float64)
    scale = float(np.sqrt(np.sum(coef * coef))) if normalize else 1.0
    if not scale > 0 or not np.isfinite(scale):
        scale = 1.0
    nonzero = np.flatnonzero(coef != 0.0)
    order = nonzero[np.argsort(-np.abs(coef[nonzero]), kind="stable")]
    shown = order[:max_terms]
    text = ""
    for position, j in enumerate(shown):
        weight = coef[j] / scale
        magnitude = number(abs(weight), precision)
        if position == 0:
            text += f"{'−' if weight < 0 else ''}{magnitude}·{names[j]}"
        else:
            text += f" {'−' if weight < 0 else '+'} {magnitude}·{names[j]}"
    if len(order) > len(shown):
        text += f" + {len(order) - len(shown)} more"
    return text or "0", scale


def split_text(row, names, max_terms, precision, normalize):
    """(left side, threshold) of an inner node: the node sends a row left
    when left side <= threshold."""
    threshold = -row["bias"]
    if row["kind"] == "axis":
        return names[row["feature_index"]], number(threshold, precision)
    text, scale = oblique_terms(row["coef"], names, max_terms, precision, normalize)
    return text, number(threshold / scale, precision)


def category_text(category):
    return "missing" if not isinstance(category, str) and category != category else str(category)


def split_conditions(row, names, features, max_terms, precision, normalize):
    """(left, right): the conditions of an inner node's two branches. An
    axis cut of a one-hot column or a missing-value indicator between 0 and
    1 reads "city = paris" / "city ≠ paris", "income is missing" / "income
    is present"; one of a target-encoded column names the categories on
    each side, by the encoding prediction gives them (a category not seen
    in training takes the target's mean)."""
    threshold = -row["bias"]
    if row["kind"] == "axis":
        source, _, kind, detail = features[row["feature_index"]]
        label = names[row["feature_index"]]
        if kind in ("onehot", "missing") and 0.0 <= threshold < 1.0:
            if kind == "missing":
                column = label.removesuffix("_missing")
                return f"{column} is present", f"{column} is missing"
            column = label.removesuffix(f"={detail}")
            return f"{column} ≠ {category_text(detail)}", f"{column} = {category_text(detail)}"
        if kind == "target":
            encoder, position, _ = detail
            categories = encoder.categories_[position]
            left = encoder.encodings_[position] <= threshold
            text = names[row["feature_index"]]
            listed = [", ".join(category_text(c) for c in categories[side]) for side in (left, ~left)]
            return f"{text} in {{{listed[0]}}}", f"{text} in {{{listed[1]}}}"
    left_side, cut = split_text(row, names, max_terms, precision, normalize)
    return f"{left_side} <= {cut}", f"{left_side} >  {cut}"


# ---------------------------------------------------------------- walking one tree

# The most characters of indentation export_text writes for one tree. Every
# line is indented by its depth, so a deep tree's text grows with the
# square of its depth: a chain of 50,000 splits, 3 MB as bytes, would take
# 5 GB. 2**26 is far more than a tree anyone reads as text.
MAX_TEXT_INDENTATION = 1 << 26


def tree_walk(rows, tree):
    """The nodes of one tree as export_text lists them: depth first from the
    root, left branch first. A list of (step, row): step "node" where the
    walk reaches the node, "right" where it turns to an inner node's right
    branch, after the whole left one.

    Nodes the root does not reach are left out. A record in which two splits
    share a child (prediction follows it) is refused: its text would repeat
    the shared nodes under each split, which can double with every level.
    """
    by_node = {int(row["node"]): row for row in rows}
    roots = [node for node, row in by_node.items() if row["depth"] == 0]
    pending = [("node", roots[0])] if roots else []
    steps, reached = [], set()
    while pending:
        step, node = pending.pop()
        row = by_node[node]
        steps.append((step, row))
        if step == "right":
            continue
        if node in reached:
            raise ValueError(f"tree {tree} is not a tree: node {node} is a child of two splits")
        reached.add(node)
        if row["kind"] != "leaf":
            pending += [("node", int(row["right"])), ("right", node), ("node", int(row["left"]))]
    return steps


def check_text_size(steps, tree):
    indentation = sum(4 * int(row["depth"]) + 5 for _, row in steps)
    if indentation > MAX_TEXT_INDENTATION:
        depth = max(int(row["depth"]) for _, row in steps)
        raise ValueError(f"tree {tree} is {depth} levels deep: its text would take {indentation} "
                         f"characters of indentation, more than the {MAX_TEXT_INDENTATION} "
                         "export_text writes; trees_to_dataframe lists its nodes")


# ---------------------------------------------------------------- the mixins

class ModelInspection:
    """Shared by both estimators: the node table, the text export and the
    feature importances."""

    @property
    def feature_importances_(self):
        """Share of each input column in the summed split gain, an ndarray of
        shape (n_features_in_,) summing to 1 (all zeros when no tree splits).
        See ``pexil._inspection`` for the definition: an oblique split shares
        its gain among its terms by their parts in the gap between its
        children's mean projections."""
        check_is_fitted(self)
        _, sources = encoded_columns(self)
        per_input = np.zeros(self.n_features_in_, dtype=np.float64)
        np.add.at(per_input, sources, self._node_statistics["importance"])
        total = per_input.sum()
        return per_input / total if total > 0 else per_input

    @property
    def n_trees_per_iteration_(self):
        """Trees added per boosting round: 1, or one per class beyond two classes."""
        check_is_fitted(self)
        return int(self._layout()["trees_per_round"])

    @property
    def init_score_(self):
        """Raw score every row starts from before the first tree: a float, or
        an ndarray of one score per class beyond two classes."""
        check_is_fitted(self)
        scores = np.asarray(self._layout()["initial_scores"], dtype=np.float64)
        return float(scores[0]) if self._layout()["trees_per_round"] == 1 else scores

    def _layout(self):
        return _inspect.model_layout(self._core)

    def trees_to_dataframe(self):
        """Every node of every tree, one row per node.

        A pandas DataFrame when pandas is installed, else a dict of equal
        length arrays. Columns:

        - ``round``, ``class`` (classifier only: index into ``classes_`` whose
          score the tree adds to), ``tree`` (``round * n_trees_per_iteration_
          + class``), ``node`` (index in the tree; the root is 0), ``depth``;
        - ``kind``: "leaf", "axis" or "oblique"; ``left``, ``right``: child
          nodes of a split (-1 on leaves);
        - ``feature``, ``feature_index``, ``threshold``: the encoded feature an
          axis split reads and its cut (None / -1 / NaN otherwise);
        - ``coef``: an oblique split's coefficient per encoded feature (an
          ndarray; None otherwise); ``bias``: every split sends a row left
          when its projection + bias <= 0 (an axis split's projection is its
          feature, an oblique one's the dot product with ``coef`` summed in
          feature order); missing values go right;
        - ``value``: a leaf's output; ``contribution``: what the leaf adds to
          a row's raw score, ``value`` times the learning rate (times
          (K - 1) / K for K > 2 classes), exactly as prediction adds it;
        - ``cover``, ``gain``: summed sample weight of the training rows
          reaching the node (the weights as ``fit`` rescales them: the
          largest in [1, 2), and 1 for equal weights), and the split's gain
          (see ``feature_importances_``).

        A row's raw score is ``init_score_`` plus the ``contribution`` of
        the leaf it reaches in each tree, added tree by tree.

        Returns
        -------
        table : pandas.DataFrame or dict of ndarray
            One row (entry) per node.
        """
        check_is_fitted(self)
        layout = self._layout()
        nodes = layout["nodes"]
        names, _ = encoded_columns(self)
        per_round = int(layout["trees_per_round"])
        is_leaf = nodes["is_leaf"]
        axis_feature = nodes["axis_feature"]
        kind_code = np.where(is_leaf, 0, np.where(axis_feature >= 0, 1, 2))
        is_axis = kind_code == 1
        is_oblique = kind_code == 2
        coef = np.empty(len(is_leaf), dtype=object)
        for i in np.flatnonzero(is_oblique):
            coef[i] = nodes["coef"][nodes["coef_row"][i]].copy()
        feature = np.empty(len(is_leaf), dtype=object)
        for i in np.flatnonzero(is_axis):
            feature[i] = names[axis_feature[i]]
        table = {"round": nodes["tree"] // per_round}
        if hasattr(self, "classes_"):
            table["class"] = (nodes["tree"] % per_round if per_round > 1
                              else np.full(len(is_leaf), 1 if len(self.classes_) == 2 else 0))
        table |= {
            "tree": nodes["tree"],
            "node": nodes["node"],
            "depth": nodes["depth"],
            "kind": NODE_KINDS[kind_code],
            "left": nodes["left"],
            "right": nodes["right"],
            "feature": feature,
            "feature_index": np.where(is_axis, axis_feature, -1),
            "threshold": np.where(is_axis, -nodes["bias"], np.nan),
            "coef": coef,
            "bias": np.where(is_leaf, np.nan, nodes["bias"]),
            "value": np.where(is_leaf, nodes["value"], np.nan),
            "contribution": np.where(is_leaf, nodes["value"] * layout["factor"], np.nan),
            "cover": self._node_statistics["cover"],
            "gain": np.where(is_leaf, np.nan, self._node_statistics["gain"]),
        }
        try:
            import pandas as pd
        except ImportError:
            return table
        return pd.DataFrame(table)

    def _tree_rows(self, tree):
        """The rows of one tree of the node table, as a list of dicts."""
        table = self.trees_to_dataframe()
        if not isinstance(table, dict):
            table = {name: table[name].to_numpy() for name in table.columns}
        n_trees = int(table["tree"].max()) + 1 if len(table["tree"]) else 0
        if not isinstance(tree, (int, np.integer)) or isinstance(tree, bool) or not 0 <= tree < n_trees:
            raise ValueError(f"tree must be an integer in [0, {n_trees - 1}], got {tree!r}")
        selected = np.flatnonzero(table["tree"] == tree)
        return [{name: column[i] for name, column in table.items()} for i in selected]

    def export_text(self, tree=0, *, max_terms=4, precision=3, normalize=True):
        """One tree as indented text, like scikit-learn's ``export_text``.

        An axis split reads ``petal_length <= 2.45``; an oblique split reads
        ``0.61·petal_length + 0.42·petal_width − 0.18·sepal_width + 1 more
        <= 0.3``: its terms ordered by the size of their printed
        coefficients, the first ``max_terms`` shown. With ``normalize`` the
        coefficients and the threshold are divided by the coefficients'
        Euclidean norm (an equivalent inequality). Splits name the input
        columns: a target-encoded column by its own name (its encoding), an
        axis cut of it by the categories on each side (``city in {lyon,
        nice}``), one of a one-hot column as ``city = paris`` and ``city ≠
        paris``, one of a missing-value indicator as ``income is present``
        and ``income is missing``. Rows with a missing value in a feature a
        split reads go to its right branch. A leaf shows its value before
        the learning rate.

        Parameters
        ----------
        tree : int, default=0
            Index of the tree: ``round * n_trees_per_iteration_ + class``.
        max_terms : int, default=4
            Terms of an oblique split to show, at least 1.
        precision : int, default=3
            Significant digits of every number, at least 1.
        normalize : bool, default=True
            Scale oblique splits to unit-length coefficient vectors.

        Returns
        -------
        text : str

        Raises
        ------
        ValueError
            For a tree too deep to write as text (its indentation alone
            would pass 2**26 characters; ``trees_to_dataframe`` lists its
            nodes), and for a model read from bytes in which two splits
            share a child.
        """
        for name, value in (("max_terms", max_terms), ("precision", precision)):
            if not isinstance(value, (int, np.integer)) or isinstance(value, bool) or value < 1:
                raise ValueError(f"{name} must be an integer >= 1, got {value!r}")
        steps = tree_walk(self._tree_rows(tree), tree)
        check_text_size(steps, tree)
        names, features = text_names(self), encoded_features(self)
        lines, conditions = [], {}
        for step, row in steps:
            prefix = "|   " * int(row["depth"]) + "|--- "
            if row["kind"] == "leaf":
                lines.append(f"{prefix}value: {number(row['value'], precision)}")
            elif step == "node":
                left, _ = conditions[int(row["node"])] = split_conditions(
                    row, names, features, max_terms, precision, normalize)
                lines.append(f"{prefix}{left}")
            else:
                _, right = conditions.pop(int(row["node"]))
                lines.append(f"{prefix}{right}")
        return "\n".join(lines) + "\n"
