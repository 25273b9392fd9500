"""Scores of a fitted core after each boosting round, and the validation
losses computed from them.

The core evaluates a whole ensemble at once. Its model bytes, however, list
the trees round by round, so a core holding the trees of one round and zero
initial scores yields exactly what that round adds to each row's score
(``value * factor + 0.0``). Adding these increments in round order to the
initial scores repeats the core's own running sums, so the staged scores are
bit for bit the core's scores of the truncated model.

Byte layout (little-endian, unpadded): a common header (magic, the stored
hyperparameters, fitted flag, n_features_in), the classifier's n_classes, the
block length L, then the model block: the regressor's n_features,
learning_rate and base_score, or the classifier's n_features, n_classes,
learning_rate, class_scale, multiclass, trees_per_round, init_scores and
reserved_values; then the tree count and the trees.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass

import numpy as np

COMMON_HEADER = struct.Struct("<7sidiiidii?i")
INT32 = struct.Struct("<i")
DOUBLE = struct.Struct("<d")
NODE_FIELDS = struct.Struct("<?ddii")
REGRESSOR_BLOCK_START = struct.Struct("<idd")       # n_features, learning_rate, base_score
CLASSIFIER_BLOCK_START = struct.Struct("<iidd?i")   # ..., class_scale, multiclass, trees_per_round

# Must equal the core's clip of probabilities.
PROBABILITY_FLOOR, PROBABILITY_CEILING = 1e-10, 0.9999999999


@dataclass
class SplitModel:
    """A model's bytes cut into the parts the per-round cores are built from."""

    header: bytes               # everything before the block length
    block_start: bytes          # the block up to its initial scores
    init_scores: list           # the regressor's base_score or the classifier's init_scores
    block_middle: bytes         # the classifier's reserved_values (empty for the regressor)
    trees: list                 # one bytes record per tree
    trees_per_round: int


class Reader:
    def __init__(self, data, offset):
        self.data, self.offset = data, offset

    def take(self, layout):
        values = layout.unpack_from(self.data, self.offset)
        self.offset += layout.size
        return values

    def skip_doubles(self):
        (count,) = self.take(INT32)
        self.offset += DOUBLE.size * count

    def doubles(self):
        (count,) = self.take(INT32)
        values = struct.unpack_from(f"<{count}d", self.data, self.offset)
        self.offset += DOUBLE.size * count
        return list(values)


def split_model(data, is_classifier):
    reader = Reader(data, COMMON_HEADER.size)
    if is_classifier:
        reader.take(INT32)  # n_classes
    header_end = reader.offset
    reader.take(INT32)      # block length
    block_begin = reader.offset
    if is_classifier:
        *_, trees_per_round = reader.take(CLASSIFIER_BLOCK_START)
        block_start = data[block_begin:reader.offset]
        init_scores = reader.doubles()
        middle_begin = reader.offset
        reader.skip_doubles()  # reserved_values
        block_middle = data[middle_begin:reader.offset]
    else:
        _, _, base_score = reader.take(REGRESSOR_BLOCK_START)
        block_start = data[block_begin:reader.offset - DOUBLE.size]
        init_scores, block_middle, trees_per_round = [base_score], b"", 1
    (n_trees,) = reader.take(INT32)
    trees = []
    for _ in range(n_trees):
        begin = reader.offset
        (n_nodes,) = reader.take(INT32)
        reader.take(INT32)  # root
        for _ in range(n_nodes):
            reader.take(NODE_FIELDS)
            reader.skip_doubles()  # coefficients
        trees.append(data[begin:reader.offset])
    return SplitModel(data[:header_end], block_start, init_scores, block_middle, trees,
                      max(trees_per_round, 1))


def model_bytes(parts, trees, is_classifier):
    """Bytes of the model with the given trees and all initial scores zero."""
    zeros = [0.0] * len(parts.init_scores)
    if is_classifier:
        scores = INT32.pack(len(zeros)) + struct.pack(f"<{len(zeros)}d", *zeros)
    else:
        scores = DOUBLE.pack(0.0)
    block = (parts.block_start + scores + parts.block_middle
             + INT32.pack(len(trees)) + b"".join(trees))
    return parts.header + INT32.pack(len(block)) + block


def staged_scores(core, X):
    """Yield the raw scores of X after each round the core keeps: shape (n,)
    for the regressor and a two-class classifier, (n, K) beyond two classes."""
    is_classifier = hasattr(core, "decision_function")
    parts = split_model(core.to_bytes(), is_classifier)
    per_round = parts.trees_per_round
    start = np.asarray(parts.init_scores, dtype=np.float64)
    if start.size > 1:
        scores = np.tile(start, (X.shape[0], 1))
    else:
        scores = np.full(X.shape[0], start[0])
    for first in range(0, len(parts.trees) - per_round + 1, per_round):
        round_core = type(core).from_bytes(
            model_bytes(parts, parts.trees[first:first + per_round], is_classifier))
        increment = round_core.decision_function(X) if is_classifier else round_core.predict(X)
        # The core adds each tree's output to the running score: value * factor + score.
        scores = increment + scores
        yield scores


def clip(p):
    return np.minimum(np.maximum(p, PROBABILITY_FLOOR), PROBABILITY_CEILING)


def log_loss(scores, y_idx):
    """Mean -log p(true class) over rows whose label is a class seen in
    training (index >= 0), with the core's clipped probabilities."""
    seen = y_idx >= 0
    scores, labels = scores[seen], y_idx[seen]
    if scores.ndim == 1:
        q = clip(1.0 / (np.exp(-scores) + 1.0))
        return float(np.mean(np.where(labels == 1, -np.log(q), -np.log(1.0 - q))))
    shifted = np.exp(scores - scores.max(axis=1, keepdims=True))
    probabilities = clip(shifted / shifted.sum(axis=1, keepdims=True))
    true_class = probabilities[np.arange(len(labels)), labels]
    return float(np.mean(-np.log(true_class / probabilities.sum(axis=1))))


def squared_error(scores, y):
    return float(np.mean((y - scores) ** 2))


def staged_losses(core, X, targets, loss):
    return [loss(scores, targets) for scores in staged_scores(core, X)]
