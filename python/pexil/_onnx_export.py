"""Export of a fitted estimator to ONNX (the optional extra ``onnx``: ``pip
install ".[onnx]"`` in a clone, or the wheel with ``[onnx]``).

The graph reproduces the core's arithmetic step by step:

1. the encoder, from the numeric input (float32 cast to float64 first) and
   the categorical input (strings): kept numeric columns, NaN replaced by
   the training medians (``Where(IsNaN)``), missing-value indicators; one
   ``LabelEncoder`` per one-hot column giving the category's index (-1 when
   unknown), compared with 0..k-1; one ``LabelEncoder`` per target-encoded
   column and target column giving the fitted encoding (the target mean
   when unknown), the lookup the fitted ``TargetEncoder`` does;
2. oblique projections: for every oblique node ``coef . x`` summed from 0.0
   in feature order, as the core sums it. A ``Scan`` over the features adds
   one product per step to all nodes' running sums; a ``MatMul`` would leave
   the order of the additions (and fused multiply-adds) to the runtime, and a
   row within rounding of a hyperplane could change sides;
3. one axis-aligned ``TreeEnsemble`` (ai.onnx.ml opset 5, float64) over the
   encoded features and the projections: a node goes left when its input <=
   -bias, which holds exactly when input + bias <= 0 (the core's test; IEEE
   addition keeps the sign); NaN goes right. Each tree writes its own output
   column, the leaf value times the learning rate (the product the core adds);
4. a ``Scan`` over the trees adds those columns to the initial scores one
   tree at a time, the core's order;
5. the classifier's sigmoid or softmax, clip and renormalisation, and the
   label of the largest probability.

Raw scores therefore equal the core's (up to the sign of a zero score);
probabilities go through the runtime's exp and sums, within a few units in
the last place of the core's.
"""

from __future__ import annotations

import json
from typing import Any

import numpy as np
from sklearn.utils.validation import check_is_fitted

from . import _inspect
from ._features import is_missing
from ._losses import LOG_LINK_LOSSES

ML_DOMAIN = "ai.onnx.ml"
OPSETS = {"": 21, ML_DOMAIN: 5}
BRANCH_LEQ = 0
PROBABILITY_FLOOR, PROBABILITY_CEILING = 1e-10, 0.9999999999


def onnx_modules():
    try:
        import onnx
        from onnx import helper, numpy_helper
    except ImportError as error:
        raise ImportError(
            "ONNX export needs the onnx package: pip install 'onnx>=1.18'") from error
    return onnx, helper, numpy_helper


class GraphBuilder:
    """Nodes and constants of one graph, with unique names."""

    def __init__(self):
        self.onnx, self.helper, self.numpy_helper = onnx_modules()
        self.nodes = []
        self.initializers = []
        self.count = 0

    def name(self, stem):
        self.count += 1
        return f"{stem}_{self.count}"

    def constant(self, values, stem="const", dtype=None):
        name = self.name(stem)
        array = np.asarray(values, dtype=dtype)
        self.initializers.append(self.numpy_helper.from_array(array, name))
        return name

    def op(self, op_type, inputs, stem=None, domain="", outputs=1, **attributes):
        names = [self.name(stem or op_type.lower()) for _ in range(outputs)]
        self.nodes.append(self.helper.make_node(op_type, list(inputs), names, domain=domain,
                                                name=self.name(op_type), **attributes))
        return names[0] if outputs == 1 else names


# ---------------------------------------------------------------- inputs

NUMERIC_INPUT, CATEGORICAL_INPUT = "X", "X_categorical"
ONNX_FLOAT_TYPES = {np.dtype(np.float64): "DOUBLE", np.dtype(np.float32): "FLOAT"}


def numeric_input_type(dtype):
    """The ONNX element type of the numeric input for to_onnx's dtype."""
    try:
        key = np.dtype(dtype)
    except TypeError:
        key = None
    if key not in ONNX_FLOAT_TYPES:
        raise ValueError(f"dtype must be numpy.float64 or numpy.float32, got {dtype!r}")
    return ONNX_FLOAT_TYPES[key]


def column_names(model):
    """The numeric and the categorical input columns: names when the
    estimator was fitted on named columns, else positions."""
    names = getattr(model, "feature_names_in_", None)
    labels = ([str(name) for name in names] if names is not None
              else list(range(model.n_features_in_)))
    categorical = set(model._categorical_columns)
    return ([labels[j] for j in range(model.n_features_in_) if j not in categorical],
            [labels[j] for j in model._categorical_columns])


def category_keys(model, categories, column, missing_category):
    """The strings a column's categories arrive as in the graph: each
    category itself, and missing_category for the missing value."""
    keys = []
    for category in categories.tolist():
        if is_missing(category):
            keys.append(missing_category)
            continue
        if category == missing_category:
            raise ValueError(
                f"categorical column {column!r} has the category {category!r} in its training "
                f"rows, which is missing_category (the string that marks a missing value in the "
                f"graph's input); pass missing_category= a string that no column holds")
        keys.append(category)
    return keys


# ---------------------------------------------------------------- encoder

def numeric_features(graph, encoder, X):
    """Kept numeric columns, NaN imputed by the medians, and the missing
    indicators (as the encoder's numeric part)."""
    if len(encoder.kept_numeric) == 0:
        return []
    kept = graph.op("Gather", [X, graph.constant(np.asarray(encoder.kept_numeric, np.int64))],
                    axis=1)
    if encoder.handle_missing == "passthrough":
        return [kept]
    missing = graph.op("IsNaN", [kept])
    imputed = graph.op("Where", [missing, graph.constant(np.asarray(encoder.medians, np.float64)),
                                 kept])
    if len(encoder.indicated) == 0:
        return [imputed]
    indicated = graph.op("Gather", [missing, graph.constant(np.asarray(encoder.indicated, np.int64))],
                         axis=1)
    return [imputed, graph.op("Cast", [indicated], to=graph.onnx.TensorProto.DOUBLE)]


def categorical_features(graph, model, X_categorical, missing_category):
    """One-hot and target-encoded columns (as the encoder's categorical
    part), each a lookup of the column's strings: a category the training
    rows did not have, and a missing value where they had none, is unknown."""
    encoder = model._encoder
    _, labels = column_names(model)

    def column(kept_position):
        j = int(encoder.kept_categorical[kept_position])
        values = graph.op("Gather", [X_categorical, graph.constant(np.array([j], np.int64))],
                          axis=1)
        return values, labels[j]

    parts = []
    for position, categories in zip(encoder.onehot_columns, encoder.onehot.categories_
                                    if encoder.onehot is not None else []):
        values, label = column(position)
        # The category's index (-1 when unknown) against 0..k-1: one 0/1 column each.
        index = graph.op("LabelEncoder", [values], domain=ML_DOMAIN,
                         keys_strings=category_keys(model, categories, label, missing_category),
                         values_int64s=list(range(len(categories))), default_int64=-1)
        matches = graph.op("Equal", [index, graph.constant(np.arange(len(categories),
                                                                     dtype=np.int64))])
        parts.append(graph.op("Cast", [matches], to=graph.onnx.TensorProto.DOUBLE))
    to_tensor = graph.numpy_helper.from_array
    # One target column after the other, each over every target-encoded column.
    for target_encoder in encoder.target_encoders:
        for k, position in enumerate(encoder.target_columns):
            values, label = column(position)
            parts.append(graph.op(
                "LabelEncoder", [values], domain=ML_DOMAIN,
                keys_strings=category_keys(model, target_encoder.categories_[k], label,
                                           missing_category),
                values_tensor=to_tensor(np.asarray(target_encoder.encodings_[k], np.float64)),
                default_tensor=to_tensor(np.array([target_encoder.target_mean_], np.float64))))
    return parts


def encoded_features(graph, model, inputs, missing_category):
    """The core's feature matrix from the graph's inputs (names by kind)."""
    parts = []
    if NUMERIC_INPUT in inputs:
        parts += numeric_features(graph, model._encoder, inputs[NUMERIC_INPUT])
    if CATEGORICAL_INPUT in inputs:
        parts += categorical_features(graph, model, inputs[CATEGORICAL_INPUT], missing_category)
    return parts[0] if len(parts) == 1 else graph.op("Concat", parts, axis=1)


# ---------------------------------------------------------------- projections

def sequential_sum_body(graph, stem, step):
    """A Scan body: state_out = state_in + step(inputs), where step builds
    its nodes into the body graph and returns the increment's name."""
    helper, tensor = graph.helper, graph.onnx.TensorProto
    body = GraphBuilder()
    state_in = body.name("state_in")
    inputs, increment = step(body)
    state_out = body.op("Add", [state_in, increment], stem="state_out")
    return helper.make_graph(
        body.nodes, stem,
        [helper.make_tensor_value_info(state_in, tensor.DOUBLE, None)]
        + [helper.make_tensor_value_info(name, tensor.DOUBLE, None) for name in inputs],
        [helper.make_tensor_value_info(state_out, tensor.DOUBLE, None)],
        initializer=body.initializers)


def oblique_projections(graph, features, coef):
    """(n_rows, n_oblique) projections: for each node coef . x summed from
    0.0 over the features in order, one product per Scan step."""
    n_features, n_nodes = coef.shape

    def step(body):
        x_j, c_j = body.name("x_j"), body.name("c_j")
        column = body.op("Unsqueeze", [x_j, body.constant(np.array([1], np.int64))])
        return [x_j, c_j], body.op("Mul", [column, c_j])

    rows = graph.op("Shape", [features], start=0, end=1)
    zeros = graph.op("ConstantOfShape", [graph.op("Concat", [rows, graph.constant(
        np.array([n_nodes], np.int64))], axis=0)],
        value=graph.numpy_helper.from_array(np.zeros(1, np.float64)))
    by_feature = graph.op("Transpose", [features], perm=[1, 0])
    return graph.op("Scan", [zeros, by_feature, graph.constant(coef, "coef")], num_scan_inputs=2,
                    body=sequential_sum_body(graph, "projection_step", step))


# ---------------------------------------------------------------- trees

def ensemble_attributes(nodes, n_features, factor, oblique_column):
    """TreeEnsemble attributes of every tree, each writing its own target."""
    tree, is_leaf = nodes["tree"], nodes["is_leaf"]
    n_trees = int(tree.max()) + 1 if len(tree) else 0
    feature_ids, splits, true_ids, true_leafs, false_ids, false_leafs = [], [], [], [], [], []
    leaf_targets, leaf_weights, roots = [], [], []
    for t in range(n_trees):
        members = np.flatnonzero(tree == t)
        local = nodes["node"][members]
        node_id, leaf_id = {}, {}
        for i, index in zip(members, local):
            if is_leaf[i]:
                leaf_id[int(index)] = len(leaf_targets)
                leaf_targets.append(t)
                # The product the core adds: value * factor.
                leaf_weights.append(nodes["value"][i] * factor)
            else:
                node_id[int(index)] = len(feature_ids) + len(node_id)
        root = int(local[nodes["depth"][members] == 0][0])
        if not node_id:
            # A single leaf: a split whose two branches meet at it.
            roots.append(len(feature_ids))
            feature_ids.append(0)
            splits.append(0.0)
            true_ids.append(leaf_id[root])
            false_ids.append(leaf_id[root])
            true_leafs.append(1)
            false_leafs.append(1)
            continue
        roots.append(node_id[root])
        for i, index in zip(members, local):
            if is_leaf[i]:
                continue
            axis = nodes["axis_feature"][i]
            feature_ids.append(int(axis) if axis >= 0 else n_features + oblique_column[i])
            splits.append(-nodes["bias"][i])
            for child, ids, leafs in ((nodes["left"][i], true_ids, true_leafs),
                                      (nodes["right"][i], false_ids, false_leafs)):
                child = int(child)
                leafs.append(1 if child in leaf_id else 0)
                ids.append(leaf_id[child] if child in leaf_id else node_id[child])
    return n_trees, {
        "tree_roots": roots, "nodes_featureids": feature_ids,
        "nodes_splits": np.asarray(splits, np.float64),
        "nodes_modes": np.full(len(feature_ids), BRANCH_LEQ, np.uint8),
        "nodes_truenodeids": true_ids, "nodes_trueleafs": true_leafs,
        "nodes_falsenodeids": false_ids, "nodes_falseleafs": false_leafs,
        "nodes_missing_value_tracks_true": [0] * len(feature_ids),
        "leaf_targetids": leaf_targets, "leaf_weights": np.asarray(leaf_weights, np.float64),
    }


def raw_scores(graph, features, layout):
    """(n_rows, n_columns) raw scores: the initial scores plus every tree's
    output, tree by tree."""
    nodes = layout["nodes"]
    initial = np.asarray(layout["initial_scores"], np.float64)
    n_columns = initial.size
    n_features = int(layout["n_features"])
    rows = graph.op("Shape", [features], start=0, end=1)
    start = graph.op("Expand", [graph.constant(initial[None, :], "initial_scores"),
                                graph.op("Concat", [rows, graph.constant(
                                    np.array([n_columns], np.int64))], axis=0)])
    oblique = np.flatnonzero(~nodes["is_leaf"] & (nodes["axis_feature"] < 0))
    oblique_column = np.full(len(nodes["is_leaf"]), -1)
    oblique_column[oblique] = np.arange(oblique.size)
    ensemble_input = features
    if oblique.size:
        projections = oblique_projections(graph, features, nodes["coef"][nodes["coef_row"][oblique]].T.copy())
        ensemble_input = graph.op("Concat", [features, projections], axis=1)
    n_trees, attributes = ensemble_attributes(nodes, n_features, float(layout["factor"]),
                                              oblique_column)
    if n_trees == 0:
        return start
    to_tensor = graph.numpy_helper.from_array
    outputs = graph.op("TreeEnsemble", [ensemble_input], domain=ML_DOMAIN, n_targets=n_trees,
                       aggregate_function=1, post_transform=0,
                       **{key: to_tensor(value) if isinstance(value, np.ndarray) else value
                          for key, value in attributes.items()})
    # (rows, rounds, columns) -> (rounds, rows, columns): one Scan step per round.
    per_round = graph.op("Reshape", [outputs, graph.constant(
        np.array([0, n_trees // n_columns, n_columns], np.int64))])
    by_round = graph.op("Transpose", [per_round], perm=[1, 0, 2])

    def step(body):
        tree_output = body.name("tree_output")
        return [tree_output], body.op("Identity", [tree_output])

    # Add(state, w) = score + value * factor, the core's operands.
    return graph.op("Scan", [start, by_round], num_scan_inputs=1,
                    body=sequential_sum_body(graph, "tree_step", step))


# ---------------------------------------------------------------- probabilities

def clipped(graph, p):
    upper = graph.op("Min", [p, graph.constant(np.array(PROBABILITY_CEILING))])
    return graph.op("Max", [upper, graph.constant(np.array(PROBABILITY_FLOOR))])


def probabilities(graph, scores, two_class):
    if two_class:
        one = graph.constant(np.array(1.0))
        p = clipped(graph, graph.op("Div", [one, graph.op("Add", [
            graph.op("Exp", [graph.op("Neg", [scores])]), one])]))
        return graph.op("Concat", [graph.op("Sub", [one, p]), p], axis=1)
    axes = graph.constant(np.array([1], np.int64))
    largest = graph.op("ReduceMax", [scores, axes], keepdims=1)
    shifted = graph.op("Exp", [graph.op("Sub", [scores, largest])])
    p = clipped(graph, graph.op("Div", [shifted, graph.op("ReduceSum", [shifted, axes],
                                                          keepdims=1)]))
    return graph.op("Div", [p, graph.op("ReduceSum", [p, axes], keepdims=1)])


def class_labels(graph, classes, proba):
    index = graph.op("ArgMax", [proba], axis=1, keepdims=0, select_last_index=0)
    values = np.asarray(classes)
    if values.dtype.kind in "iub":
        table, element = values.astype(np.int64), "INT64"
    elif values.dtype.kind == "f":
        table, element = values.astype(np.float64), "DOUBLE"
    else:
        table, element = np.array([str(v) for v in values], dtype=object), "STRING"
    return graph.op("Gather", [graph.constant(table, "classes"), index], axis=0), element


# ---------------------------------------------------------------- the model

def graph_inputs(graph, model, dtype, missing_category):
    """The graph's inputs (value infos) and, by kind, the names of the
    tensors the encoder reads: the numeric columns as float64 (cast first
    from float32), the categorical columns as strings."""
    helper, tensor = graph.helper, graph.onnx.TensorProto
    numeric, categorical = column_names(model)
    element = numeric_input_type(dtype)
    value_infos, names = [], {}
    if numeric:
        value_infos.append(helper.make_tensor_value_info(
            NUMERIC_INPUT, getattr(tensor, element), [None, len(numeric)],
            doc_string=f"numeric columns {numeric}; NaN where missing"))
        names[NUMERIC_INPUT] = (NUMERIC_INPUT if element == "DOUBLE" else
                                graph.op("Cast", [NUMERIC_INPUT], to=tensor.DOUBLE))
    if categorical:
        value_infos.append(helper.make_tensor_value_info(
            CATEGORICAL_INPUT, tensor.STRING, [None, len(categorical)],
            doc_string=f"categorical columns {categorical} as str() writes their values; "
                       f"{missing_category!r} where missing"))
        names[CATEGORICAL_INPUT] = CATEGORICAL_INPUT
    metadata = {"numeric_columns": numeric, "categorical_columns": categorical,
                "missing_category": missing_category}
    return value_infos, names, metadata


def to_onnx(model: Any, *, name: str | None = None, dtype: Any = np.float64,
            missing_category: str = "") -> Any:
    """An ONNX model (``onnx.ModelProto``) computing the estimator's
    predictions from its input columns, the column encoder included.

    Inputs, one per kind of column, each in the order of the training
    table's columns:

    - ``X``: the numeric columns, shape (n, number of numeric columns), of
      ``dtype`` (float32 is cast to float64 first, so it predicts as its
      float64 cast does), NaN for missing values. Present when the table has
      numeric columns: for a model fitted on an array, all its columns.
    - ``X_categorical``: the categorical columns, strings of shape
      (n, number of categorical columns), each value as ``str()`` writes it
      (the estimator reads categories that way) and ``missing_category``
      where the value is missing. Present when the table has categorical
      columns.

    The model's metadata (``metadata_props``; ``custom_metadata_map`` in
    onnxruntime) holds the columns of each input as JSON lists under
    ``numeric_columns`` and ``categorical_columns`` (names, or positions for
    a table without column names), and ``missing_category``. Categories the
    training rows did not have, and missing values where the training rows
    had none, are encoded as the estimator encodes them (no one-hot column
    set; the target mean).

    Outputs of a regressor: ``predictions`` (n,), ``Exp`` of the summed
    raw score for a log-link loss (Poisson, gamma, Tweedie). Of a classifier: ``label``
    (n,) from ``classes_`` (int64 for integer and boolean classes, float64
    or string otherwise), ``probabilities`` (n, n_classes_) and ``scores``
    (the decision function: (n,) for two classes, (n, n_classes_) beyond).

    Raw scores equal the estimator's (``predict`` of the regressor,
    ``decision_function`` of the classifier); probabilities and the
    predictions of a log link agree to a few units in the last place (the
    runtime's exp and sums). Operators: ONNX
    opset 21 and ai.onnx.ml opset 5 (``TreeEnsemble``, ``LabelEncoder``),
    float64 from the encoder on.

    Parameters
    ----------
    model : PexilClassifier or PexilRegressor
        A fitted estimator.
    name : str, default=None
        The graph's name; the estimator's class name when None.
    dtype : {numpy.float64, numpy.float32}, default=numpy.float64
        The element type of the numeric input ``X``.
    missing_category : str, default=""
        The string that stands for a missing value in ``X_categorical``. It
        must not be a category of the training rows.

    Returns
    -------
    onnx_model : onnx.ModelProto
    """
    check_is_fitted(model)
    if not isinstance(missing_category, str):
        raise TypeError(f"missing_category must be a str, got {type(missing_category).__name__}")
    graph = GraphBuilder()
    helper, tensor = graph.helper, graph.onnx.TensorProto
    layout = _inspect.model_layout(model._core)
    inputs, input_names, metadata = graph_inputs(graph, model, dtype, missing_category)
    features = encoded_features(graph, model, input_names, missing_category)
    scores = raw_scores(graph, features, layout)
    is_classifier = hasattr(model, "classes_")
    one_column = np.asarray(layout["initial_scores"]).size == 1
    if one_column and (not is_classifier or len(model.classes_) == 2):
        flat_scores = graph.op("Squeeze", [scores, graph.constant(np.array([1], np.int64))])
    else:
        flat_scores = scores
    if not is_classifier:
        # A log-link loss predicts exp of the raw score.
        if getattr(model, "_loss", None) in LOG_LINK_LOSSES:
            flat_scores = graph.op("Exp", [flat_scores])
        graph.nodes.append(helper.make_node("Identity", [flat_scores], ["predictions"]))
        outputs = [helper.make_tensor_value_info("predictions", tensor.DOUBLE, [None])]
    else:
        two_class = len(model.classes_) == 2
        proba = probabilities(graph, scores, two_class)
        labels, element = class_labels(graph, model.classes_, proba)
        for source, target in ((labels, "label"), (proba, "probabilities"),
                               (flat_scores, "scores")):
            graph.nodes.append(helper.make_node("Identity", [source], [target]))
        score_shape = [None] if flat_scores is not scores else [None, len(model.classes_)]
        outputs = [helper.make_tensor_value_info("label", getattr(tensor, element), [None]),
                   helper.make_tensor_value_info("probabilities", tensor.DOUBLE,
                                                 [None, len(model.classes_)]),
                   helper.make_tensor_value_info("scores", tensor.DOUBLE, score_shape)]
    onnx_graph = helper.make_graph(graph.nodes, name or type(model).__name__, inputs, outputs,
                                   initializer=graph.initializers)
    onnx_model = helper.make_model(
        onnx_graph, opset_imports=[helper.make_opsetid(domain, version)
                                   for domain, version in OPSETS.items()],
        producer_name="pexil")
    onnx_model.ir_version = 10
    helper.set_model_props(onnx_model, {key: json.dumps(value) if key != "missing_category"
                                        else value for key, value in metadata.items()})
    graph.onnx.checker.check_model(onnx_model)
    return onnx_model
