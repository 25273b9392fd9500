"""Contributions of input columns to raw scores, leaf indices and
explanations, against a brute-force reading of the trees."""

import itertools
import math
import os
import pickle
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from _pexil_core import PexilClassifierCore, PexilRegressorCore
from pexil import PexilClassifier, PexilRegressor, _inspect, explain
from pexil._inspection import encoded_columns
from truncated_models import DOUBLE, INT32, NODE_FIELDS, Reader, split_model


# ---------------------------------------------------------------- the reference

def projection(coef, row):
    """A split's score before its bias, summed from 0.0 in feature order as
    the trees route rows."""
    total = 0.0
    for c, v in zip(coef, row):
        total += c * v
    return total


def goes_left(r, row):
    """Whether a split of the node table sends the encoded row left."""
    score = row[r["feature_index"]] if r["kind"] == "axis" else projection(r["coef"], row)
    return bool(score + r["bias"] <= 0.0)


class TreeGame:
    """One tree of trees_to_dataframe() as the game of its docs: the value of
    a coalition of input columns for one encoded row."""

    def __init__(self, rows, sources):
        self.by_node = {int(r["node"]): r for r in rows}
        self.reads = {}
        for node, r in self.by_node.items():
            if r["kind"] == "axis":
                self.reads[node] = {int(sources[r["feature_index"]])}
            elif r["kind"] == "oblique":
                self.reads[node] = {int(sources[j]) for j in np.flatnonzero(r["coef"] != 0.0)}

    def value(self, coalition, row, node=0):
        r = self.by_node[node]
        if r["kind"] == "leaf":
            return r["contribution"]
        left, right = int(r["left"]), int(r["right"])
        if self.reads[node] <= coalition:
            return self.value(coalition, row, left if goes_left(r, row) else right)
        cover_left, cover_right = self.by_node[left]["cover"], self.by_node[right]["cover"]
        share = cover_left / (cover_left + cover_right) if cover_left + cover_right > 0 else 0.5
        return (share * self.value(coalition, row, left)
                + (1 - share) * self.value(coalition, row, right))


def brute_force_shapley(model, X):
    """(n_rows, n_columns_of_score, n_inputs + 1): every column's Shapley
    value from all 2^d coalitions, the empty coalition's value last."""
    table = model.trees_to_dataframe()
    _, sources = encoded_columns(model)
    matrix = model._core_features(X)
    d = model.n_features_in_
    per_round = model.n_trees_per_iteration_
    init = np.atleast_1d(model.init_score_)
    games = [TreeGame(table[table["tree"] == t].to_dict("records"), sources)
             for t in range(int(table["tree"].max()) + 1)]
    coalitions = [frozenset(c) for k in range(d + 1) for c in itertools.combinations(range(d), k)]
    weight = {k: math.factorial(k) * math.factorial(d - k - 1) / math.factorial(d) for k in range(d)}
    result = np.zeros((matrix.shape[0], per_round, d + 1))
    for i, row in enumerate(matrix):
        for t, game in enumerate(games):
            value = {s: game.value(s, row) for s in coalitions}
            out = result[i, t % per_round]
            out[d] += value[frozenset()]
            for s in coalitions:
                for j in set(range(d)) - s:
                    out[j] += weight[len(s)] * (value[s | {j}] - value[s])
        result[i, :, d] += init
    return result


def raw_scores(model, X):
    scores = model.decision_function(X) if hasattr(model, "classes_") else model.predict(X)
    return scores if scores.ndim == 2 else scores[:, None]


def as_three_dimensional(values):
    return values if values.ndim == 3 else values[:, None, :]


def assert_close(actual, expected, rtol=1e-12):
    scale = max(float(np.max(np.abs(expected))), 1e-300)
    np.testing.assert_allclose(actual, expected, rtol=rtol, atol=rtol * scale)


# ---------------------------------------------------------------- the models

def friedman_table(n_rows=240, n_columns=5, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_rows, n_columns))
    y = X[:, 0] - 0.8 * X[:, 1] + 0.5 * X[:, 2] * X[:, 3]
    return X, y


def with_missing(X, fraction=0.15, seed=1):
    X = X.copy()
    X[np.random.default_rng(seed).random(X.shape) < fraction] = np.nan
    return X


def category_table(n_rows=300, seed=2):
    """Two numeric columns and a categorical one of six levels (target
    encoded) and one of two (one-hot)."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "a": rng.normal(size=n_rows),
        "b": rng.normal(size=n_rows),
        "city": pd.Categorical(rng.choice(list("pqrstu"), size=n_rows)),
        "flag": pd.Categorical(rng.choice(["yes", "no"], size=n_rows)),
    })
    effect = frame["city"].map(dict(zip("pqrstu", [0.0, 1.0, -1.0, 2.0, 0.5, -0.5]))).astype(float)
    y = frame["a"] + effect + (frame["flag"] == "yes") - 0.5 * frame["b"]
    return frame, y.to_numpy()


def axis_only(model, X):
    """The model with every oblique split turned into an axis cut of its
    largest coefficient's feature (no split mode fits only axis cuts), read
    from bytes, its node statistics taken again on the training rows X."""
    is_classifier = hasattr(model, "classes_")
    matrix = model._core_features(X)
    parts = split_model(model._core.to_bytes(), is_classifier)
    trees = []
    for record in parts.trees:
        reader = Reader(record, 0)
        (n_nodes,), (root,) = reader.take(INT32), reader.take(INT32)
        tree = INT32.pack(n_nodes) + INT32.pack(root)
        for _ in range(n_nodes):
            fields = reader.take(NODE_FIELDS)
            coef = np.asarray(reader.doubles())
            if coef.size and np.count_nonzero(coef) > 1:
                feature = int(np.argmax(np.abs(coef)))
                coef = np.eye(coef.size)[feature]
                # Cut at the feature's median, so that rows reach both sides.
                fields = (*fields[:2], -float(np.nanmedian(matrix[:, feature])), *fields[3:])
            tree += NODE_FIELDS.pack(*fields) + INT32.pack(coef.size) + coef.astype("<f8").tobytes()
        trees.append(tree)
    scores = (INT32.pack(len(parts.init_scores)) + np.asarray(parts.init_scores, "<f8").tobytes()
              if is_classifier else DOUBLE.pack(parts.init_scores[0]))
    block = (parts.block_start + scores + parts.block_middle + INT32.pack(len(trees))
             + b"".join(trees))
    core_class = PexilClassifierCore if is_classifier else PexilRegressorCore
    model._core = core_class.from_bytes(parts.header + INT32.pack(len(block)) + block)
    model._node_statistics = _inspect.node_statistics(model._core, matrix)
    assert set(model.trees_to_dataframe()["kind"]) == {"axis", "leaf"}
    return model


def fitted(kind, split_mode, n_classes=None, missing=False, handle_missing="median"):
    """A small fitted model; split_mode "axis" for one of axis cuts only."""
    X, y = friedman_table()
    if missing:
        X = with_missing(X)
    if kind == "regressor":
        model = PexilRegressor(n_estimators=4, max_depth=3, handle_missing=handle_missing, n_jobs=1)
    else:
        y = np.digitize(y, np.quantile(y, np.linspace(0, 1, n_classes + 1)[1:-1]))
        model = PexilClassifier(n_estimators=3, max_depth=3, handle_missing=handle_missing, n_jobs=1)
    if split_mode == "axis":
        return axis_only(model.set_params(split_mode="hybrid").fit(X, y), X), X
    return model.set_params(split_mode=split_mode).fit(X, y), X


MODEL_CASES = {
    "regressor-hybrid": ("regressor", "hybrid", None, False, "median"),
    "regressor-sefr_only": ("regressor", "sefr_only", None, False, "median"),
    "regressor-axis_fallback": ("regressor", "axis_fallback", None, False, "median"),
    "regressor-hybrid_sampled": ("regressor", "hybrid_sampled", None, False, "median"),
    "regressor-axis": ("regressor", "axis", None, False, "median"),
    "two-classes-sefr_only": ("classifier", "sefr_only", 2, False, "median"),
    "three-classes-hybrid": ("classifier", "hybrid", 3, False, "median"),
    "three-classes-axis": ("classifier", "axis", 3, False, "median"),
    "missing-median-indicated": ("regressor", "hybrid", None, True, "median_indicator"),
    "missing-passthrough": ("classifier", "sefr_only", 2, True, "passthrough"),
}


@pytest.fixture(scope="module", params=list(MODEL_CASES), ids=list(MODEL_CASES))
def case(request):
    model, X = fitted(*MODEL_CASES[request.param])
    return model, X[:6]


@pytest.fixture(scope="module")
def category_model():
    frame, y = category_table()
    model = PexilRegressor(n_estimators=4, max_depth=3, split_mode="hybrid",
                           max_onehot_categories=2, n_jobs=1).fit(frame, y)
    names, _ = encoded_columns(model)
    assert any(name.endswith("_target") for name in names) and "flag=yes" in names
    return model, frame.iloc[:6]


# ---------------------------------------------------------------- the exact values

def test_shapley_values_equal_the_brute_force_game(case):
    model, X = case
    values = as_three_dimensional(model.predict_contributions(X, method="shapley"))
    assert_close(values, brute_force_shapley(model, X))
    assert_close(values.sum(axis=2), raw_scores(model, X))


def test_an_encoded_categorical_column_is_one_player(category_model):
    model, frame = category_model
    values = model.predict_contributions(frame, method="shapley")
    assert values.shape == (6, 5)
    assert_close(values[:, None, :], brute_force_shapley(model, frame))
    assert_close(model.predict_contributions(frame, method="path")[:, None, :],
                 reference_path(model, frame), rtol=1e-11)


def test_shapley_values_match_tree_shap_on_axis_trees():
    shap = pytest.importorskip("shap")
    rng = np.random.default_rng(0)
    X = rng.normal(size=(400, 5))
    # Steps along the axes, which the fit cuts mostly with axis splits.
    y = (X[:, 0] > 0) + 2.0 * (X[:, 1] > 0.5) - 1.5 * (X[:, 2] > -0.3)
    model = axis_only(PexilRegressor(n_estimators=5, max_depth=3, split_mode="hybrid",
                                     n_jobs=1).fit(X, y), X)
    # shap refuses leaves no training row reaches: both read covers of one
    # more row at every leaf.
    table = model.trees_to_dataframe()
    cover = np.where(table["kind"] == "leaf", table["cover"] + 1.0, 0.0)
    for i in reversed(range(len(table))):
        if table["kind"].iloc[i] != "leaf":
            offset = i - int(table["node"].iloc[i])
            cover[i] = cover[offset + table["left"].iloc[i]] + cover[offset + table["right"].iloc[i]]
    model._node_statistics = dict(model._node_statistics, cover=cover)
    table = model.trees_to_dataframe()
    values = model.predict_contributions(X[:20], method="shapley")
    trees = []
    for t in range(int(table["tree"].max()) + 1):
        rows = table[table["tree"] == t].sort_values("node")
        leaf = rows["kind"].to_numpy() == "leaf"
        trees.append({
            "children_left": np.where(leaf, -1, rows["left"]).astype(np.int64),
            "children_right": np.where(leaf, -1, rows["right"]).astype(np.int64),
            "children_default": np.where(leaf, -1, rows["right"]).astype(np.int64),
            "features": np.where(leaf, -2, rows["feature_index"]).astype(np.int64),
            # shap sends x <= threshold left, as the splits do.
            "thresholds": np.where(leaf, 0.0, rows["threshold"]).astype(np.float64),
            "values": np.where(leaf, rows["contribution"], 0.0)[:, None].astype(np.float64),
            "node_sample_weight": rows["cover"].to_numpy(dtype=np.float64),
        })
    explainer = shap.TreeExplainer({"trees": trees, "base_offset": model.init_score_},
                                   feature_perturbation="tree_path_dependent")
    expected = explainer.shap_values(X[:20])
    assert_close(values[:, :-1], expected, rtol=1e-10)
    assert_close(values[:, -1], np.full(20, explainer.expected_value), rtol=1e-10)


# ---------------------------------------------------------------- both methods

@pytest.mark.parametrize("method", ["shapley", "path", "auto"])
def test_every_row_adds_up_to_its_raw_score(case, method):
    model, X = case
    values = as_three_dimensional(model.predict_contributions(X, method=method))
    assert values.shape == (X.shape[0], model.n_trees_per_iteration_, model.n_features_in_ + 1)
    assert_close(values.sum(axis=2), raw_scores(model, X))
    # The expected value is the same for every row.
    assert np.all(values[:, :, -1] == values[:1, :, -1])


@pytest.mark.parametrize("name, picked", [
    ("regressor-axis", "shapley"),
    ("regressor-hybrid", "path"),
    ("two-classes-sefr_only", "path"),
    ("three-classes-axis", "shapley"),
])
def test_auto_takes_the_exact_values_only_where_every_split_reads_one_column(name, picked):
    model, X = fitted(*MODEL_CASES[name])
    assert np.array_equal(model.predict_contributions(X[:20]),
                          model.predict_contributions(X[:20], method=picked))


@pytest.mark.parametrize("split_mode", ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"])
@pytest.mark.parametrize("method", ["shapley", "path"])
def test_a_column_no_split_reads_gets_zero_and_twins_get_equal_values(split_mode, method):
    X, y = friedman_table(n_columns=4)
    # Column 4 is constant, so no split reads it; column 5 repeats column 2
    # shifted, and each row keeps the pair's ranks, so the model treats the
    # twins alike wherever it reads both.
    X = np.column_stack([X, np.full(len(X), 3.0), X[:, 2] + 0.0])
    model = PexilRegressor(n_estimators=5, max_depth=3, split_mode=split_mode, n_jobs=1).fit(X, y)
    values = model.predict_contributions(X[:40], method=method)
    assert np.all(values[:, 4] == 0.0)
    table = model.trees_to_dataframe()
    inner = table[table["kind"] != "leaf"]
    reads = [set(np.flatnonzero(c != 0)) if c is not None else {f}
             for c, f in zip(inner["coef"], inner["feature_index"])]
    if all((2 in r) == (5 in r) for r in reads) and all(
            r["kind"] != "oblique" or r["coef"][2] == r["coef"][5] for _, r in inner.iterrows()):
        np.testing.assert_allclose(values[:, 2], values[:, 5], rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("method", ["shapley", "path"])
def test_the_same_bits_at_every_thread_count(method):
    X, y = friedman_table(n_rows=3000, n_columns=8)
    model = PexilClassifier(n_estimators=6, max_depth=4, split_mode="hybrid", n_jobs=1).fit(
        X, np.digitize(y, [-0.5, 0.5]))
    one = model.predict_contributions(X, method=method, n_jobs=1)
    for n_jobs in (2, 3, 8):
        assert np.array_equal(model.predict_contributions(X, method=method, n_jobs=n_jobs), one)


CONTRIBUTIONS_DIGEST = """
import hashlib, pickle, sys
model, X = pickle.load(open(sys.argv[1], "rb"))
values = [model.predict_contributions(X, method=method, n_jobs=1) for method in ("shapley", "path")]
print(hashlib.sha256(b"".join(v.tobytes() for v in values)).hexdigest())
"""


@pytest.mark.parametrize("table, split_mode", [("numeric", "sefr_only"), ("categories", "hybrid")])
def test_the_same_bits_at_every_vector_width(tmp_path, table, split_mode):
    """Dense splits of numeric columns go through the vector kernels; rows
    with missing values and splits that read encoded columns take the other
    ways."""
    if table == "numeric":
        X, y = friedman_table(n_rows=2000, n_columns=9)
        X = with_missing(X, fraction=0.02)
    else:
        X, y = category_table(n_rows=2000)
    model = PexilRegressor(n_estimators=8, max_depth=3, split_mode=split_mode).fit(X, y)
    path = tmp_path / "model.pickle"
    path.write_bytes(pickle.dumps((model, X)))
    digests = {width: subprocess.run(
        [sys.executable, "-c", CONTRIBUTIONS_DIGEST, str(path)], check=True, text=True,
        capture_output=True, env={**os.environ, "PEXIL_VECTOR_WIDTH": width}).stdout
        for width in _inspect.supported_vector_widths()}
    assert len(set(digests.values())) == 1, digests


def reference_path(model, X):
    """The path attribution from its statement, node by node, from
    trees_to_dataframe() and the oblique splits' training means."""
    table = model.trees_to_dataframe()
    _, sources = encoded_columns(model)
    matrix = model._core_features(X)
    means = model._node_statistics["oblique_means"].reshape(-1, matrix.shape[1])
    oblique_row = np.cumsum(table["kind"].to_numpy() == "oblique") - 1
    d, per_round = model.n_features_in_, model.n_trees_per_iteration_
    result = np.zeros((matrix.shape[0], per_round, d + 1))
    result[:, :, d] = np.atleast_1d(model.init_score_)
    for t in range(int(table["tree"].max()) + 1):
        rows = table[table["tree"] == t]
        by_node = {int(r["node"]): (i, r) for i, r in rows.iterrows()}
        expected = {}
        for node in sorted(by_node, reverse=True):
            _, r = by_node[node]
            if r["kind"] == "leaf":
                expected[node] = r["contribution"]
            else:
                left, right = by_node[int(r["left"])][1], by_node[int(r["right"])][1]
                both = left["cover"] + right["cover"]
                share = left["cover"] / both if both > 0 else 0.5
                expected[node] = (share * expected[int(r["left"])]
                                  + (1 - share) * expected[int(r["right"])])
        for i, x in enumerate(matrix):
            out = result[i, t % per_round]
            out[d] += expected[0]
            node = 0
            while by_node[node][1]["kind"] != "leaf":
                index, r = by_node[node]
                nxt = int(r["left"]) if goes_left(r, x) else int(r["right"])
                step = expected[nxt] - expected[node]
                if r["kind"] == "axis":
                    out[sources[r["feature_index"]]] += step
                else:
                    terms = np.flatnonzero(r["coef"] != 0)
                    centre = means[oblique_row[index]]
                    if np.isnan(x[terms]).any():
                        weight = np.isnan(x[terms]).astype(float)
                    else:
                        weight = np.where(np.isnan(centre[terms]), 0.0,
                                          np.abs(r["coef"][terms] * (x[terms] - centre[terms])))
                    if not (weight.sum() > 0 and np.isfinite(weight.sum())):
                        columns = np.unique(sources[terms])
                        np.add.at(out, columns, step / columns.size)
                    else:
                        np.add.at(out, sources[terms], step * weight / weight.sum())
                node = nxt
    return result


def test_path_attribution_follows_its_statement(case):
    model, X = case
    values = as_three_dimensional(model.predict_contributions(X, method="path"))
    assert_close(values, reference_path(model, X), rtol=1e-11)


def test_path_attribution_follows_the_row_path():
    """On one axis stump the path attribution is the leaf value minus the
    expected value, all to the split's column."""
    X, y = friedman_table(n_columns=4)
    model = axis_only(PexilRegressor(n_estimators=1, max_depth=1, learning_rate=1.0,
                                     n_jobs=1).fit(X, y), X)
    table = model.trees_to_dataframe()
    root, left, right = (table.iloc[k] for k in range(3))
    values = model.predict_contributions(X[:10], method="path")
    expected_value = (left["cover"] * left["contribution"] + right["cover"] * right["contribution"]) / (
        left["cover"] + right["cover"]) + model.init_score_
    leaf_value = np.where(X[:10, root["feature_index"]] <= root["threshold"], left["contribution"],
                          right["contribution"])
    assert_close(values[:, root["feature_index"]], leaf_value + model.init_score_ - expected_value)
    assert_close(values[:, -1], np.full(10, expected_value))
    assert_close(model.predict_contributions(X[:10], method="shapley"), values)


def test_a_model_pickled_without_split_means_still_explains(case):
    model, X = case
    state = pickle.loads(pickle.dumps(model)).__getstate__()
    del state["_node_statistics"]["oblique_means"]
    old = type(model).__new__(type(model))
    old.__setstate__(state)
    values = as_three_dimensional(old.predict_contributions(X, method="path"))
    assert_close(values.sum(axis=2), raw_scores(model, X))
    assert np.array_equal(old.predict_contributions(X, method="shapley"),
                          model.predict_contributions(X, method="shapley"))


@pytest.mark.parametrize("arguments, message", [
    ({"method": "exact"}, "method must be one of"),
    ({"method": None}, "method must be one of"),
    ({"n_jobs": 0}, "n_jobs must be"),
    ({"n_jobs": 1.5}, "n_jobs must be"),
])
def test_refused_arguments_name_the_parameter(arguments, message):
    model, X = fitted("regressor", "axis", None, False, "median")
    with pytest.raises(ValueError, match=message):
        model.predict_contributions(X[:3], **arguments)


def test_rows_with_the_wrong_columns_are_refused():
    model, X = fitted("regressor", "axis", None, False, "median")
    with pytest.raises(ValueError, match="features"):
        model.predict_contributions(X[:3, :2])


# ---------------------------------------------------------------- leaves

@pytest.mark.parametrize("kind, n_classes", [("regressor", None), ("classifier", 2), ("classifier", 3)])
def test_apply_names_the_leaf_of_the_node_table(kind, n_classes):
    model, X = fitted(kind, "hybrid", n_classes)
    leaves = model.apply(X[:30])
    per_round = model.n_trees_per_iteration_
    assert leaves.shape == (30, model.n_iter_, per_round) and leaves.dtype == np.int64
    table = model.trees_to_dataframe().set_index(["tree", "node"])
    scores = np.tile(np.atleast_1d(model.init_score_), (30, 1))
    for r in range(model.n_iter_):
        for k in range(per_round):
            rows = table.loc[r * per_round + k].loc[leaves[:, r, k]]
            assert (rows["kind"] == "leaf").all()
            scores[:, k] += rows["contribution"].to_numpy()
    assert_close(scores, raw_scores(model, X[:30]))


# ---------------------------------------------------------------- shap's plots

def test_explain_gives_shap_an_explanation_it_plots(tmp_path):
    shap = pytest.importorskip("shap")
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    frame, y = category_table()
    model = PexilClassifier(n_estimators=5, max_depth=3, split_mode="hybrid", n_jobs=1).fit(
        frame, np.digitize(y, [-0.5, 1.0]))
    explanation = explain(model, frame.iloc[:25])
    assert isinstance(explanation, shap.Explanation)
    assert explanation.values.shape == (25, 4, 3)
    assert list(explanation.feature_names) == ["a", "b", "city", "flag"]
    assert_close(explanation.values.sum(axis=1) + explanation.base_values,
                 model.decision_function(frame.iloc[:25]))
    two = PexilRegressor(n_estimators=5, max_depth=3, n_jobs=1).fit(frame, y)
    single = explain(two, frame.iloc[:25])
    shap.plots.beeswarm(single, show=False)
    shap.plots.waterfall(single[0], show=False)
    shap.plots.bar(single, show=False)
    matplotlib.pyplot.close("all")
