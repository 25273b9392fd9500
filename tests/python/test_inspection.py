"""Looking inside fitted estimators: the node table, the text export,
feature importances, staged predictions and the progress of a fit."""

import os
import struct
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import ConvergenceWarning, NotFittedError
from sklearn.utils._param_validation import InvalidParameterError

from _pexil_core import PexilClassifierCore, PexilRegressorCore
from pexil import PexilClassifier, PexilRegressor, _engine, _inspect

import truncated_models


def bits(values):
    return np.ascontiguousarray(values, dtype=np.float64).view(np.int64)


def table_with_missing(n=300, d=5, seed=0, missing=0.1):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    y = X @ np.linspace(1.0, -1.0, d) + 0.5 * X[:, 0] * X[:, 1] + 0.1 * rng.normal(size=n)
    X[rng.random(X.shape) < missing] = np.nan
    return X, y


def class_labels(y, n_classes):
    return np.searchsorted(np.quantile(y, np.linspace(0, 1, n_classes + 1)[1:-1]), y)


# Each model: (estimator, targets of table_with_missing's y). NaN reaches the
# trees (passthrough) so that missing values are routed as prediction routes them.
MODELS = {
    "regressor": (lambda **kw: PexilRegressor(**kw), lambda y: y),
    "binary": (lambda **kw: PexilClassifier(**kw), lambda y: class_labels(y, 2)),
    "three classes": (lambda **kw: PexilClassifier(**kw), lambda y: class_labels(y, 3)),
}


@pytest.fixture(scope="module", params=list(MODELS))
def fitted(request):
    make, targets = MODELS[request.param]
    X, y = table_with_missing()
    model = make(n_estimators=15, max_depth=3, min_samples_leaf=5, split_mode="hybrid",
                 handle_missing="passthrough").fit(X, targets(y))
    return model, X


# ---------------------------------------------------------------- staged prediction

def raw_scores(model, X):
    return model.decision_function(X) if hasattr(model, "classes_") else model.predict(X)


def test_last_stage_is_the_prediction_bit_for_bit(fitted):
    model, X = fitted
    stages = list(model.staged_decision_function(X) if hasattr(model, "classes_")
                  else model.staged_predict(X))
    assert len(stages) == model.n_iter_
    assert np.array_equal(bits(stages[-1]), bits(raw_scores(model, X)))
    if hasattr(model, "classes_"):
        probabilities = list(model.staged_predict_proba(X))
        labels = list(model.staged_predict(X))
        assert np.array_equal(bits(probabilities[-1]), bits(model.predict_proba(X)))
        assert np.array_equal(labels[-1], model.predict(X))
        assert labels[-1].dtype == model.classes_.dtype


def test_every_stage_is_the_score_of_the_model_cut_after_that_round(fitted):
    # _staged builds one core per round from the model bytes: an independent
    # route to the same numbers.
    model, X = fitted
    features = model._core_features(X)
    expected = list(truncated_models.staged_scores(model._core, features))
    stages = list(_inspect.StagedScores(model._core, features))
    assert len(stages) == len(expected)
    for stage, reference in zip(stages, expected):
        assert np.array_equal(stage, reference)


def test_stages_under_early_stopping_end_at_the_kept_round():
    X, y = table_with_missing(n=400)
    model = PexilRegressor(n_estimators=200, learning_rate=0.5, early_stopping_rounds=3,
                           random_state=1).fit(X, y)
    assert model.n_iter_ < 200
    stages = list(model.staged_predict(X))
    assert len(stages) == model.n_iter_
    assert np.array_equal(bits(stages[-1]), bits(model.predict(X)))


def test_stages_keep_the_model_they_started_with():
    X, y = table_with_missing()
    model = PexilRegressor(n_estimators=5).fit(X, y)
    before = model.predict(X)
    stages = model.staged_predict(X)
    next(stages)
    model.fit(X, -y)
    assert np.array_equal(list(stages)[-1], before)


def test_staged_methods_check_their_input():
    X, y = table_with_missing()
    with pytest.raises(NotFittedError):
        next(PexilRegressor().staged_predict(X))
    model = PexilClassifier(n_estimators=3).fit(X, class_labels(y, 2))
    with pytest.raises(ValueError, match="features"):
        next(model.staged_predict_proba(X[:, :2]))
    assert not hasattr(PexilRegressor(), "staged_predict_proba")


# A two-class record's trees_per_round (bytes 85 to 88) is derived from its
# class count, whatever the bytes hold: its stages are its rounds of one tree,
# the last one the prediction, and the derived value is written back.
@pytest.mark.parametrize("stored", [0, 3, -7, 2**31 - 1])
def test_stages_of_two_classes_ignore_a_damaged_trees_per_round(stored):
    X, y = table_with_missing()
    core = PexilClassifierCore(n_estimators=6)
    core.fit(X, class_labels(y, 2).astype(np.int64))
    data = bytearray(core.to_bytes())
    trees_per_round = 60 + 4 + 4 + 8 + 8 + 1
    assert struct.unpack_from("<i", data, trees_per_round)[0] == 1
    struct.pack_into("<i", data, trees_per_round, stored)
    damaged = PexilClassifierCore.from_bytes(bytes(data))
    stages = list(_inspect.StagedScores(damaged, X))
    assert len(stages) == 6
    assert np.array_equal(stages[-1], damaged.decision_function(X))
    assert damaged.to_bytes() == core.to_bytes()


# ---------------------------------------------------------------- node table

def walk(table, init_score, per_round, X):
    """Raw scores from the node table alone: each tree routes the rows from
    its root (axis: x[f] + bias <= 0; oblique: the dot product summed in
    feature order, + bias <= 0; NaN right) and adds the leaf's contribution."""
    n = X.shape[0]
    scores = np.tile(np.asarray(init_score, dtype=np.float64), (n, 1)) if per_round > 1 \
        else np.full((n, 1), float(init_score))
    for tree, nodes in table.groupby("tree", sort=True):
        nodes = nodes.set_index("node")
        at = np.full(n, nodes.index[nodes["depth"] == 0][0])
        while True:
            kind = nodes["kind"].to_numpy()[at]
            inner = kind != "leaf"
            if not inner.any():
                break
            for node in np.unique(at[inner]):
                row = nodes.loc[node]
                rows = np.flatnonzero(at == node)
                if row["kind"] == "axis":
                    projection = X[rows, row["feature_index"]]
                else:
                    projection = np.zeros(rows.size)
                    for j, c in enumerate(row["coef"]):
                        projection = projection + c * X[rows, j]
                at[rows] = np.where(projection + row["bias"] <= 0.0, row["left"], row["right"])
        column = tree % per_round
        scores[:, column] = nodes["contribution"].to_numpy()[at] + scores[:, column]
    return scores if per_round > 1 else scores[:, 0]


def test_node_table_walked_in_numpy_gives_the_predictions_bit_for_bit(fitted):
    model, X = fitted
    table = model.trees_to_dataframe()
    assert isinstance(table, pd.DataFrame)
    assert set(table["kind"]) <= {"leaf", "axis", "oblique"}
    assert (table["kind"] == "oblique").any() and (table["kind"] == "axis").any()
    assert table["tree"].max() + 1 == model.n_iter_ * model.n_trees_per_iteration_
    assert (table["round"] == table["tree"] // model.n_trees_per_iteration_).all()
    scores = walk(table, model.init_score_, model.n_trees_per_iteration_, X)
    assert np.array_equal(bits(scores), bits(raw_scores(model, X)))


def test_node_table_columns_describe_each_kind_of_node(fitted):
    model, _ = fitted
    table = model.trees_to_dataframe()
    leaves, axis, oblique = (table[table["kind"] == k] for k in ("leaf", "axis", "oblique"))
    assert leaves[["bias", "threshold", "gain"]].isna().all().all()
    assert leaves["feature"].isna().all() and (leaves["left"] == -1).all()
    assert (axis["threshold"] == -axis["bias"]).all()
    assert list(axis["feature"]) == [f"x{j}" for j in axis["feature_index"]]
    assert all(len(c) == model.n_features_in_ for c in oblique["coef"])
    assert oblique["feature"].isna().all() and oblique["threshold"].isna().all()
    assert (table.loc[table["depth"] == 0, "cover"] == X_ROWS).all()
    if hasattr(model, "classes_"):
        expected = table["tree"] % 3 if len(model.classes_) == 3 else 1
        assert (table["class"] == expected).all()


X_ROWS = 300


def test_node_table_without_pandas_is_a_dict_of_arrays(fitted, monkeypatch):
    model, _ = fitted
    frame = model.trees_to_dataframe()
    monkeypatch.setitem(sys.modules, "pandas", None)
    table = model.trees_to_dataframe()
    assert isinstance(table, dict) and list(table) == list(frame.columns)
    assert all(len(column) == len(frame) for column in table.values())
    assert np.array_equal(table["contribution"], frame["contribution"].to_numpy(), equal_nan=True)


def test_gains_of_a_tree_add_up_to_the_spread_of_its_output(fitted):
    model, _ = fitted
    table = model.trees_to_dataframe()
    for _, nodes in table.groupby("tree"):
        leaves = nodes[nodes["kind"] == "leaf"]
        mean = np.average(leaves["value"], weights=leaves["cover"])
        sum_of_squares = np.sum(leaves["cover"] * (leaves["value"] - mean) ** 2)
        assert np.isclose(nodes["gain"].sum(), sum_of_squares, rtol=1e-9, atol=1e-12)


# ---------------------------------------------------------------- a hand-built model

def node_record(is_leaf, value, bias, left, right, coef=()):
    fields = struct.pack("<?ddii", is_leaf, value, bias, left, right)
    return fields + struct.pack(f"<i{len(coef)}d", len(coef), *coef)


def hand_built_regressor():
    """Three features a, b, c; base 0.5, learning rate 0.1, one tree:
    0.6 a - 0.8 b <= 0.3 ? (c <= 2.5 ? -1 : 2) : 3."""
    header = b"PEXILR1" + struct.pack("<idiiidii?i", 1, 0.1, 2, 1, 2, 1.0, 3, 0, True, 3)
    block = (struct.pack("<iddi", 3, 0.1, 0.5, 1) + struct.pack("<ii", 5, 0)
             + node_record(False, 0.0, -0.3, 1, 2, (0.6, -0.8, 0.0))
             + node_record(False, 0.0, -2.5, 3, 4, (0.0, 0.0, 1.0))
             + node_record(True, 3.0, 0.0, -1, -1)
             + node_record(True, -1.0, 0.0, -1, -1)
             + node_record(True, 2.0, 0.0, -1, -1))
    return header + struct.pack("<i", len(block)) + block


@pytest.fixture
def hand_built():
    rng = np.random.default_rng(3)
    X = pd.DataFrame(rng.normal(size=(200, 3)) * [1.0, 1.0, 2.0] + [0, 0, 2.5],
                     columns=["a", "b", "c"])
    model = PexilRegressor(n_estimators=1).fit(X, rng.normal(size=200))
    model._core = PexilRegressorCore.from_bytes(hand_built_regressor())
    model._node_statistics = _inspect.node_statistics(model._core, X.to_numpy())
    model._feature_spread = np.array([1.0, 1.0, 1.0])
    return model, X


def test_text_export_of_a_hand_built_tree(hand_built):
    model, _ = hand_built
    assert model.export_text(0) == (
        "|--- −0.8·b + 0.6·a <= 0.3\n"
        "|   |--- c <= 2.5\n"
        "|   |   |--- value: -1\n"
        "|   |--- c >  2.5\n"
        "|   |   |--- value: 2\n"
        "|--- −0.8·b + 0.6·a >  0.3\n"
        "|   |--- value: 3\n")


@pytest.mark.parametrize("options, first_line", [
    ({"max_terms": 1}, "|--- −0.8·b + 1 more <= 0.3"),
    ({"normalize": False, "precision": 2}, "|--- −0.8·b + 0.6·a <= 0.3"),
    # The largest printed coefficient comes first, whatever the features' spread.
    ({"spread": [10.0, 1.0, 1.0]}, "|--- −0.8·b + 0.6·a <= 0.3"),
])
def test_text_export_orders_and_cuts_oblique_terms(hand_built, options, first_line):
    model, _ = hand_built
    if "spread" in options:
        model._feature_spread = np.array(options.pop("spread"))
    assert model.export_text(0, **options).splitlines()[0] == first_line


def test_text_export_normalises_oblique_splits_to_unit_coefficients(hand_built):
    model, _ = hand_built
    model._core = PexilRegressorCore.from_bytes(
        hand_built_regressor().replace(struct.pack("<3d", 0.6, -0.8, 0.0),
                                       struct.pack("<3d", 1.2, -1.6, 0.0)))
    assert model.export_text(0).splitlines()[0] == "|--- −0.8·b + 0.6·a <= 0.15"
    assert model.export_text(0, normalize=False).splitlines()[0] == "|--- −1.6·b + 1.2·a <= 0.3"


def encoded_table(n=400, seed=2):
    """A numeric column with missing values (indicated), a categorical one of
    six categories (target encoded) and one of two (one-hot)."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"income": rng.normal(size=n), "b": rng.normal(size=n),
                          "city": pd.Categorical(rng.choice(list("pqrstu"), size=n)),
                          "flag": pd.Categorical(rng.choice(["yes", "no"], size=n))})
    frame.loc[rng.random(n) < 0.2, "income"] = np.nan
    effect = frame["city"].map(dict(zip("pqrstu", [0.0, 1.0, -1.0, 2.0, 0.5, -0.5]))).astype(float)
    y = (frame["income"].fillna(3.0) + 2 * effect + 2 * (frame["flag"] == "yes")
         - 0.5 * frame["b"]).to_numpy()
    return frame, y


def test_text_names_input_columns_and_the_categories_of_each_branch():
    frame, y = encoded_table()
    model = PexilRegressor(n_estimators=10, split_mode="hybrid",
                           handle_missing="median_indicator").fit(frame, y)
    texts = [model.export_text(t) for t in range(10)]
    assert not any("_target" in text for text in texts)
    assert any("·city" in text for text in texts)
    encoder = model._encoder.target_encoders[0]
    # A cut's two branches list every category once, each where prediction sends it.
    table = model.trees_to_dataframe()
    cut = table[(table["kind"] == "axis") & (table["feature"] == "city_target")].iloc[0]
    left, right = [set(line.split("{")[1].rstrip("}").split(", ")) for line in
                   model.export_text(int(cut["tree"])).splitlines() if "city in {" in line][:2]
    assert left | right == set("pqrstu") and not left & right
    encodings = dict(zip(encoder.categories_[0], encoder.encodings_[0]))
    assert all(encodings[c] <= cut["threshold"] for c in left)
    assert all(encodings[c] > cut["threshold"] for c in right)
    three = PexilClassifier(n_estimators=3, split_mode="hybrid").fit(frame, np.digitize(y, [-1, 1]))
    text = "".join(three.export_text(t) for t in range(9))
    assert "city[0]" in text and "_target" not in text


@pytest.mark.parametrize("feature, threshold, expected", [
    ("income_missing", 0.5, ("income is present", "income is missing")),
    ("flag=yes", 0.5, ("flag ≠ yes", "flag = yes")),
    ("flag=yes", 0.0, ("flag ≠ yes", "flag = yes")),
    # A cut outside [0, 1) sends every row one way: printed as it is.
    ("flag=yes", 1.5, ("flag=yes <= 1.5", "flag=yes >  1.5")),
    ("income", 0.25, ("income <= 0.25", "income >  0.25")),
])
def test_axis_cuts_of_indicators_read_as_conditions(feature, threshold, expected):
    from pexil._inspection import encoded_features, split_conditions, text_names

    frame, y = encoded_table()
    model = PexilRegressor(n_estimators=1, handle_missing="median_indicator").fit(frame, y)
    names, features = text_names(model), encoded_features(model)
    row = {"kind": "axis", "feature_index": names.index(feature), "bias": -threshold}
    assert split_conditions(row, names, features, 4, 3, True) == expected


@pytest.mark.parametrize("arguments, message", [
    ({"tree": 1}, r"tree must be an integer in \[0, 0\]"),
    ({"tree": -1}, "tree must be"),
    ({"tree": 0.0}, "tree must be"),
    ({"max_terms": 0}, "max_terms must be an integer >= 1"),
    ({"precision": True}, "precision must be"),
])
def test_text_export_refuses_bad_arguments(hand_built, arguments, message):
    model, _ = hand_built
    with pytest.raises(ValueError, match=message):
        model.export_text(**arguments)


def test_importances_of_a_hand_built_tree_follow_the_definition(hand_built):
    model, X = hand_built
    X = X.to_numpy()
    table = model.trees_to_dataframe()
    root, axis = table.iloc[0], table.iloc[1]
    left = X @ [0.6, -0.8, 0.0] - 0.3 <= 0
    # The oblique root: its gain shared by |coef_j * (mean left - mean right)|.
    gap = np.abs(np.array([0.6, -0.8, 0.0]) * (X[left].mean(0) - X[~left].mean(0)))
    expected = root["gain"] * gap / gap.sum()
    expected[2] += axis["gain"]
    assert np.allclose(model.feature_importances_, expected / expected.sum(), rtol=1e-12)
    # The gains: cover_l * cover_r / cover * (mean output left - right)^2.
    low_c = X[left, 2] <= 2.5
    mean_left = np.mean(np.where(low_c, -1.0, 2.0))
    assert root["cover"] == 200 and table.iloc[2]["cover"] == (~left).sum()
    assert np.isclose(root["gain"], left.sum() * (~left).sum() / 200 * (mean_left - 3.0) ** 2)


def test_node_layout_holds_coefficients_of_inner_nodes_only(hand_built):
    model, _ = hand_built
    nodes = _inspect.model_layout(model._core)["nodes"]
    assert list(nodes["coef_row"]) == [0, 1, -1, -1, -1]
    assert np.array_equal(nodes["coef"], [[0.6, -0.8, 0.0], [0.0, 0.0, 1.0]])


def regressor_of_one_tree(n_features, nodes, root=0):
    header = b"PEXILR1" + struct.pack("<idiiidii?i", 1, 0.1, 2, 1, 2, 1.0, 3, 0, True, n_features)
    block = (struct.pack("<iddi", n_features, 0.1, 0.0, 1) + struct.pack("<ii", len(nodes), root)
             + b"".join(nodes))
    return PexilRegressorCore.from_bytes(header + struct.pack("<i", len(block)) + block)


def test_cover_counts_each_row_on_the_path_prediction_takes():
    # x <= 0 goes from the root straight to leaf 2, which split 1 also
    # reaches; x > 0 goes through split 1, then to leaf 2 (x <= 1) or 3.
    # Node 4 is not reached from the root.
    core = regressor_of_one_tree(1, [node_record(False, 0.0, 0.0, 2, 1, (1.0,)),
                                     node_record(False, 0.0, -1.0, 2, 3, (1.0,)),
                                     node_record(True, 1.0, 0.0, -1, -1),
                                     node_record(True, 2.0, 0.0, -1, -1),
                                     node_record(True, 3.0, 0.0, -1, -1)])
    X = np.array([[-1.0], [-2.0], [0.5], [3.0], [4.0], [5.0]])
    assert list(_inspect.node_statistics(core, X)["cover"]) == [6, 4, 3, 3, 0]
    with pytest.raises(ValueError, match="X has no rows"):
        _inspect.node_statistics(core, np.zeros((0, 1)))


def statistics_by_definition(core, X, weights):
    """Cover, gain and importances from the definition, row by row: each row
    walked as the record routes it (an oblique projection summed from 0.0 in
    feature order, NaN to the right), counted at every node on its way, the
    children of oblique splits summing its features that are present."""
    layout = _inspect.model_layout(core)
    nodes, d = layout["nodes"], layout["n_features"]
    cover, gain = np.zeros(len(nodes["tree"])), np.zeros(len(nodes["tree"]))
    importance = np.zeros(d)
    for tree in np.unique(nodes["tree"]):
        at = np.flatnonzero(nodes["tree"] == tree)
        first = at[0]
        sums, present = np.zeros((len(at), d)), np.zeros((len(at), d))
        for row, w in zip(X.tolist(), weights.tolist()):
            node = int(at[nodes["depth"][at] == 0][0]) - first
            while True:
                cover[first + node] += w
                i = first + node
                if nodes["is_leaf"][i]:
                    break
                feature = nodes["axis_feature"][i]
                if feature >= 0:
                    projection = row[feature]
                else:
                    projection = 0.0
                    for c, x in zip(nodes["coef"][nodes["coef_row"][i]].tolist(), row):
                        projection = projection + c * x
                child = nodes["left"][i] if projection + nodes["bias"][i] <= 0 else nodes["right"][i]
                if feature < 0:
                    values = np.array(row)
                    sums[child] += np.where(np.isnan(values), 0.0, w * values)
                    present[child] += np.where(np.isnan(values), 0.0, w)
                node = int(child)
        output = np.where(nodes["is_leaf"][at], cover[at] * nodes["value"][at], 0.0)
        for k in range(len(at) - 1, -1, -1):
            i = first + k
            if nodes["is_leaf"][i]:
                continue
            left, right = nodes["left"][i], nodes["right"][i]
            output[k] = output[left] + output[right]
            cover_left, cover_right = cover[first + left], cover[first + right]
            if cover_left > 0 and cover_right > 0:
                gap = output[left] / cover_left - output[right] / cover_right
                gain[i] = cover_left * cover_right / (cover_left + cover_right) * gap ** 2
        for k in range(len(at)):
            i = first + k
            if nodes["is_leaf"][i] or not gain[i] > 0:
                continue
            if nodes["axis_feature"][i] >= 0:
                importance[nodes["axis_feature"][i]] += gain[i]
                continue
            left, right = nodes["left"][i], nodes["right"][i]
            with np.errstate(invalid="ignore", divide="ignore"):
                means = sums[[left, right]] / present[[left, right]]
            shares = np.abs(nodes["coef"][nodes["coef_row"][i]] * (means[0] - means[1]))
            shares = np.where((present[left] > 0) & (present[right] > 0), shares, 0.0)
            importance += gain[i] * shares / shares.sum()
    return cover, gain, importance


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_node_statistics_follow_their_definition(fitted, weighted):
    model, X = fitted
    weights = (np.random.default_rng(1).random(len(X)) * 2 if weighted else np.ones(len(X)))
    cover, gain, importance = statistics_by_definition(model._core, X, weights)
    statistics = _inspect.node_statistics(model._core, X, weights if weighted else None)
    assert np.allclose(statistics["cover"], cover, rtol=1e-13, atol=0)
    if not weighted:  # counts, exact in any order
        assert np.array_equal(statistics["cover"], cover)
    assert np.allclose(statistics["gain"], gain, rtol=1e-11, atol=1e-300)
    assert np.allclose(statistics["importance"], importance, rtol=1e-11, atol=1e-300)


def test_node_statistics_are_the_same_bits_at_every_thread_count():
    # Enough rows for several runs of rows; weights, missing values and a
    # feature of another scale.
    X, y = table_with_missing(n=70_000, d=6, seed=4)
    X[:, 5] *= 3e6
    weights = np.random.default_rng(2).random(len(X)) * 2
    model = PexilClassifier(n_estimators=8, max_depth=4, split_mode="hybrid",
                            handle_missing="passthrough").fit(X, class_labels(y, 3),
                                                               sample_weight=weights)
    first = _inspect.node_statistics(model._core, X, weights)
    for n_jobs in (2, 3, 7, 16):
        statistics = _inspect.node_statistics(model._core, X, weights, n_jobs)
        assert all(bits(statistics[name]).tobytes() == bits(first[name]).tobytes()
                   for name in first), n_jobs
    with pytest.raises(ValueError, match="n_jobs must be at least 1"):
        _inspect.node_statistics(model._core, X, None, 0)


STATISTICS_DIGEST = """
import hashlib, sys
import numpy as np
from _pexil_core import PexilClassifierCore
from pexil import _inspect
core = PexilClassifierCore.from_bytes(open(sys.argv[1], "rb").read())
X, weights = np.load(sys.argv[2]), np.load(sys.argv[3])
statistics = _inspect.node_statistics(core, X, weights, 3)
print(hashlib.sha256(b"".join(statistics[name].tobytes() for name in sorted(statistics))).hexdigest())
"""


def test_node_statistics_are_the_same_bits_at_every_vector_width(tmp_path):
    X, y = table_with_missing(n=40_000, d=11, seed=5)
    weights = np.random.default_rng(3).random(len(X))
    model = PexilClassifier(n_estimators=4, split_mode="sefr_only",
                            handle_missing="passthrough").fit(X, class_labels(y, 2))
    paths = [tmp_path / name for name in ("core.bytes", "X.npy", "weights.npy")]
    paths[0].write_bytes(model._core.to_bytes())
    np.save(paths[1], X)
    np.save(paths[2], weights)
    digests = {width: subprocess.run(
        [sys.executable, "-c", STATISTICS_DIGEST, *map(str, paths)], check=True, text=True,
        capture_output=True, env={**os.environ, "PEXIL_VECTOR_WIDTH": width}).stdout
        for width in _inspect.supported_vector_widths()}
    assert len(set(digests.values())) == 1, digests


def test_node_statistics_read_the_rows_in_place_or_converted_alike(fitted):
    model, X = fitted
    expected = _inspect.node_statistics(model._core, X)
    for form in (np.asfortranarray(X), np.stack([X, -X], axis=2)[:, :, 0], X.tolist()):
        statistics = _inspect.node_statistics(model._core, form)
        assert all(np.array_equal(statistics[name], expected[name]) for name in expected)


@pytest.mark.parametrize("column", [
    [np.nan, 1.0, np.nan, 2.0, 4.0],       # missing values left out
    [np.nan] * 5,                          # no value: NaN
    [-0.0, 0.0, -0.0, np.nan, -0.0],       # zeros of both signs
    [1e300, -1e300, 1e300, 3.0, 1e300],    # squares beyond the float range
    [7.25] * 5,                            # constant
])
def test_feature_spread_is_numpys_nanstd_bit_for_bit(column):
    rng = np.random.default_rng(0)
    X = np.column_stack([np.tile(column, 400), rng.normal(size=2000) * 1e3 + 5])
    X[rng.random(2000) < 0.1, 1] = np.nan
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expected = np.nanstd(X, axis=0)
        expected_of_one_row = np.nanstd(X[:1], axis=0)
    assert bits(_inspect.feature_spread(X)).tobytes() == bits(expected).tobytes()
    assert bits(_inspect.feature_spread(X[:1])).tobytes() == bits(expected_of_one_row).tobytes()


# ---------------------------------------------------------------- importances

def no_signal_table(n=1500, seed=0):
    """x0 carries most of the signal and x1 a little; x2..x7 are noise of
    very different scales."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 8)) * [1, 1, 5, 0.1, 1, 100, 1, 1]
    y = 3 * X[:, 0] + 0.5 * X[:, 1] + rng.normal(scale=0.3, size=n)
    return X, y


@pytest.mark.parametrize("split_mode", ["sefr_only", "hybrid_sampled", "hybrid"])
@pytest.mark.parametrize("kind", ["regressor", "binary", "three classes"])
def test_features_without_signal_get_almost_no_importance(kind, split_mode):
    X, y = no_signal_table()
    if kind == "regressor":
        model = PexilRegressor(n_estimators=60, split_mode=split_mode).fit(X, y)
    elif kind == "binary":
        model = PexilClassifier(n_estimators=60, split_mode=split_mode).fit(X, y > 0)
    else:
        model = PexilClassifier(n_estimators=30, split_mode=split_mode).fit(
            X, np.digitize(y, [-2, 2]))
    importances = model.feature_importances_
    assert importances.shape == (8,) and np.isclose(importances.sum(), 1.0)
    assert importances[0] > 0.8
    # Oblique splits give the noise features small coefficients, and late
    # rounds fit some noise: a little importance, never much.
    assert importances[2:].max() < 0.045 and importances[2:].sum() < 0.15


def test_importances_are_per_input_column_of_encoded_tables():
    rng = np.random.default_rng(0)
    n = 600
    colour = rng.choice(["red", "green", "blue"], size=n)
    city = rng.choice([f"c{i}" for i in range(30)], size=n)
    size = rng.normal(size=n)
    size[rng.random(n) < 0.2] = np.nan
    X = pd.DataFrame({"size": size, "colour": colour, "city": city,
                      "noise": rng.normal(size=n)})
    y = np.where(colour == "red", 3.0, 0.0) + 0.1 * rng.normal(size=n)
    model = PexilRegressor(n_estimators=20, handle_missing="median_indicator",
                           max_onehot_categories=5).fit(X, y)
    importances = model.feature_importances_
    assert importances.shape == (4,) and np.isclose(importances.sum(), 1.0)
    assert importances.argmax() == 1 and importances[1] > 0.9
    table = model.trees_to_dataframe()
    names = set(table["feature"].dropna())
    assert names <= {"size", "size_missing", "colour=blue", "colour=green", "colour=red",
                     "city_target", "noise"}


def test_a_model_without_splits_has_zero_importances():
    X = np.random.default_rng(0).normal(size=(30, 3))
    model = PexilRegressor(n_estimators=3, min_samples_leaf=20).fit(X, X[:, 0])
    assert (model.trees_to_dataframe()["kind"] == "leaf").all()
    assert np.array_equal(model.feature_importances_, np.zeros(3))


def test_inspection_needs_a_fitted_model():
    for attribute in ("feature_importances_", "n_trees_per_iteration_", "init_score_"):
        with pytest.raises(NotFittedError):
            getattr(PexilClassifier(), attribute)
    with pytest.raises(NotFittedError):
        PexilRegressor().trees_to_dataframe()
    with pytest.raises(NotFittedError):
        PexilRegressor().export_text()


# ---------------------------------------------------------------- verbose

def test_verbose_prints_every_kth_round_and_the_last(capsys):
    X, y = table_with_missing()
    model = PexilRegressor(n_estimators=12, verbose=5).fit(X, y)
    *rounds, closing = capsys.readouterr().out.splitlines()
    assert [line.split("]")[0] for line in rounds] == ["[    5", "[   10", "[   12"]
    assert all("elapsed" in line and line.endswith(" s") for line in rounds)
    assert closing == "all 12 rounds built; 12 rounds kept"
    assert model.n_iter_ == 12


def test_verbose_shows_the_validation_loss_that_stops_the_fit(capsys):
    X, y = table_with_missing(n=400)
    model = PexilClassifier(n_estimators=30, learning_rate=0.5, early_stopping_rounds=2,
                            verbose=True)
    model.fit(X[:300], class_labels(y[:300], 3), eval_set=[(X[300:], class_labels(y[300:], 3))])
    *rounds, closing = capsys.readouterr().out.splitlines()
    curve = model.evals_result_["validation_0"]["log_loss"]
    assert len(rounds) == len(curve)
    for line, loss in zip(rounds, curve):
        assert line.endswith(f"validation_0 log_loss {loss:.6g}")
    best = model.n_iter_
    assert len(curve) == best + 2 < 30
    assert closing == (f"early stopping at round {best + 2}: best validation_0 log_loss "
                       f"{curve[best - 1]:.6g} at round {best}; {best} rounds kept")


def lowest(curve):
    return f"{min(curve):.6g} at round {int(np.argmin(curve)) + 1}"


# (estimator, fit arguments of table_with_missing's X and y, the closing line of the fitted model)
ENDINGS = {
    "all rounds with an eval_set": (
        PexilRegressor(n_estimators=8, verbose=4), lambda X, y: {"eval_set": [(X, y)]},
        lambda m: f"all 8 rounds built: lowest validation_0 squared_error "
                  f"{lowest(m.validation_loss_)}; 8 rounds kept"),
    "all rounds, early stopping unused": (
        PexilRegressor(n_estimators=8, early_stopping_rounds=20, verbose=4), lambda X, y: {},
        lambda m: f"all 8 rounds built: best validation_0 squared_error "
                  f"{m.validation_loss_[m.n_iter_ - 1]:.6g} at round {m.n_iter_}; "
                  f"{m.n_iter_} rounds kept"),
    "time limit": (
        PexilRegressor(n_estimators=200, time_limit=1e-9, verbose=50), lambda X, y: {},
        lambda m: "time_limit=1e-09 s reached after round 1 of 200; 1 round kept"),
    "time limit with named sets": (
        PexilClassifier(n_estimators=200, time_limit=1e-9, verbose=50),
        lambda X, y: {"eval_set": [(X, y > 0), (X[:50], y[:50] > 0)],
                      "eval_names": ["train", "last fifty"]},
        lambda m: f"time_limit=1e-09 s reached after round 1 of 200: lowest last fifty log_loss "
                  f"{lowest(m.validation_loss_)}; 1 round kept"),
}


@pytest.mark.parametrize("ending", ENDINGS)
def test_verbose_closes_with_how_the_fit_ended_and_the_rounds_kept(ending, capsys):
    estimator, arguments, expected = ENDINGS[ending]
    X, y = table_with_missing()
    targets = y > 0 if isinstance(estimator, PexilClassifier) else y
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        model = estimator.fit(X, targets, **arguments(X, y))
    lines = capsys.readouterr().out.splitlines()
    assert lines[-1] == expected(model)
    if "eval_names" in arguments(X, y):
        assert lines[0].endswith(f"last fifty log_loss {model.validation_loss_[0]:.6g}")


@pytest.mark.parametrize("make", [
    lambda: (PexilRegressor(n_estimators=10, early_stopping_rounds=2, random_state=4),
             lambda y: y),
    lambda: (PexilClassifier(n_estimators=10, subsample=0.7, random_state=4),
             lambda y: class_labels(y, 3)),
])
def test_verbose_fits_the_same_model(make, capsys):
    X, y = table_with_missing()
    quiet, targets = make()
    loud = quiet.__class__(**{**quiet.get_params(), "verbose": 3})
    quiet.fit(X, targets(y))
    loud.fit(X, targets(y))
    assert capsys.readouterr().out
    assert quiet._core.to_bytes() == loud._core.to_bytes()
    assert np.array_equal(quiet.validation_loss_, loud.validation_loss_)


@pytest.mark.parametrize("split_mode", ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"])
@pytest.mark.parametrize("core_class, targets", [
    (PexilRegressorCore, lambda y: y),
    (PexilClassifierCore, lambda y: class_labels(y, 3)),
])
def test_progress_fit_is_the_core_fit_on_large_nodes(core_class, targets, split_mode):
    # 10,000 rows: the root's working arrays are larger than the blocks the
    # fit keeps for reuse (64 KiB), so they come from and go back to its
    # scratch pool through the learner's own node records.
    X, y = table_with_missing(n=10_000, d=4, seed=5, missing=0.0)
    settings = dict(n_estimators=3, max_depth=2, split_mode=split_mode, random_state=2)
    plain, reported = core_class(**settings), core_class(**settings)
    plain.fit(X, targets(y))
    rounds = []
    _engine.fit(reported, X, targets(y), None, None, None, 0, 0.0,
                lambda round_number, loss: rounds.append(round_number), 3)
    assert reported.to_bytes() == plain.to_bytes()
    assert len(rounds) == 3


@pytest.mark.parametrize("verbose", [-1, 1.5, "yes"])
def test_verbose_must_be_a_count_of_rounds(verbose):
    X, y = table_with_missing()
    with pytest.raises(InvalidParameterError, match="verbose"):
        PexilRegressor(verbose=verbose).fit(X, y)


def test_progress_fit_refuses_what_the_core_refuses():
    core = PexilRegressorCore(5, 0.1, 3, 1, 2, 1.0, "hybrid", 0.0, 0)
    X = np.zeros((4, 2))
    with pytest.raises(ValueError, match="X and y must have the same number of rows"):
        _engine.fit(core, X, np.zeros(3), None, None, None, 0, 0.0, print, 2)
    with pytest.raises(ValueError, match="early_stopping_rounds requires X_val and y_val"):
        _engine.fit(core, X, np.zeros(4), None, None, None, 2, 0.0, print, 2)
    with pytest.raises(ValueError, match="X_val has incorrect number of features"):
        _engine.fit(core, X, np.zeros(4), None, np.zeros((2, 3)), np.zeros(2), 0, 0.0, print, 2)
    assert not core.fitted


def test_an_error_in_the_progress_callback_leaves_the_core_as_it_was():
    X, y = table_with_missing()
    core = PexilRegressorCore(5, 0.1, 3, 1, 2, 1.0, "hybrid", 0.0, 0)
    core.fit(X, y)
    before = core.to_bytes()

    def fail(round_number, loss):
        if round_number == 3:
            raise KeyError("stop here")

    with pytest.raises(KeyError, match="stop here"):
        _engine.fit(core, X, -y, None, None, None, 0, 0.0, fail, 2)
    assert core.to_bytes() == before


# ---------------------------------------------------------------- documentation

@pytest.mark.parametrize("estimator, methods", [
    (PexilRegressor, ["staged_predict", "trees_to_dataframe", "export_text"]),
    (PexilClassifier, ["staged_predict", "staged_predict_proba", "staged_decision_function",
                       "trees_to_dataframe", "export_text"]),
])
def test_inspection_methods_document_their_parameters_and_results(estimator, methods):
    import inspect

    from test_docs import section

    for name in methods:
        method = getattr(estimator, name)
        parameters = [p for p in inspect.signature(method).parameters if p != "self"]
        if parameters:
            assert section(method.__doc__, "Parameters") == parameters, name
        results = "Yields" if name.startswith("staged") else "Returns"
        assert section(method.__doc__, results), name
