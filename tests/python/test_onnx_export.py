"""Export to ONNX, checked with onnxruntime against the estimators."""

import numpy as np
import pandas as pd
import pytest

import onnxruntime

from pexil import PexilClassifier, PexilRegressor, to_onnx


def run(onnx_model, X):
    session = onnxruntime.InferenceSession(onnx_model.SerializeToString(),
                                           providers=["CPUExecutionProvider"])
    names = [output.name for output in session.get_outputs()]
    return dict(zip(names, session.run(None, {"X": np.asarray(X, dtype=np.float64)})))


def training_table(n=500, d=6, seed=0, missing=0.1):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    y = X @ np.linspace(1.0, -1.0, d) + 0.5 * X[:, 0] * X[:, 1]
    X[rng.random(X.shape) < missing] = np.nan
    return X, y


def random_rows(n=2000, d=6, seed=1):
    """Wider than the training rows, a tenth of the values missing, and some
    rows missing entirely."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d)) * 1.5
    X[rng.random(X.shape) < 0.1] = np.nan
    X[:20] = np.nan
    return X


def assert_close_relative(actual, expected, rtol=1e-9):
    assert actual.shape == expected.shape
    assert np.all(np.abs(actual - expected) <= rtol * np.abs(expected))


TARGETS = {
    "regressor": (PexilRegressor, lambda y: y),
    "two string classes": (PexilClassifier, lambda y: np.where(y > 0, "yes", "no")),
    "three integer classes": (PexilClassifier, lambda y: np.digitize(y, [-1.0, 1.0]) * 10),
}


@pytest.mark.parametrize("handle_missing", ["median", "median_indicator", "passthrough"])
@pytest.mark.parametrize("kind", list(TARGETS))
def test_exported_model_predicts_as_the_estimator(kind, handle_missing):
    estimator, targets = TARGETS[kind]
    # Nodes whose rows hold NaN get no oblique split: passthrough models
    # learn from complete rows and meet NaN only in the rows they predict.
    X, y = training_table(missing=0.0 if handle_missing == "passthrough" else 0.1)
    model = estimator(n_estimators=30, split_mode="hybrid", handle_missing=handle_missing,
                      random_state=2).fit(X, targets(y))
    table = model.trees_to_dataframe()
    assert (table["kind"] == "oblique").any() and (table["kind"] == "axis").any()
    rows = random_rows()
    outputs = run(to_onnx(model), rows)
    if estimator is PexilRegressor:
        # The raw scores are the core's own sums, in the core's order.
        assert np.array_equal(outputs["predictions"], model.predict(rows))
        return
    assert np.array_equal(outputs["scores"], model.decision_function(rows))
    assert_close_relative(outputs["probabilities"], model.predict_proba(rows))
    assert np.array_equal(outputs["label"], model.predict(rows))


def test_trees_without_splits_export_as_their_leaf():
    X, y = training_table(n=40)
    model = PexilRegressor(n_estimators=3, min_samples_leaf=30).fit(X, y)
    assert (model.trees_to_dataframe()["kind"] == "leaf").all()
    rows = random_rows(n=50)
    assert np.array_equal(run(to_onnx(model), rows)["predictions"], model.predict(rows))


def test_rows_on_a_split_threshold_go_where_the_core_sends_them():
    X, y = training_table()
    model = PexilClassifier(n_estimators=10, split_mode="hybrid", handle_missing="passthrough",
                            random_state=3).fit(X, y > 0)
    table = model.trees_to_dataframe()
    axis = table[table["kind"] == "axis"]
    rows = np.zeros((len(axis) * 3, X.shape[1]))
    for k, (feature, threshold) in enumerate(zip(axis["feature_index"], axis["threshold"])):
        rows[3 * k:3 * k + 3, feature] = [threshold, np.nextafter(threshold, np.inf),
                                          np.nextafter(threshold, -np.inf)]
    outputs = run(to_onnx(model), rows)
    assert np.array_equal(outputs["scores"], model.decision_function(rows))


def test_graph_inputs_and_outputs():
    X, y = training_table(n=200)
    model = PexilClassifier(n_estimators=3).fit(X, np.digitize(y, [-1.0, 1.0]))
    onnx_model = to_onnx(model, name="three_classes")
    assert onnx_model.graph.name == "three_classes"
    assert [i.name for i in onnx_model.graph.input] == ["X"]
    assert [o.name for o in onnx_model.graph.output] == ["label", "probabilities", "scores"]
    assert run(onnx_model, X[:7])["probabilities"].shape == (7, 3)


def test_categorical_columns_are_refused():
    table = pd.DataFrame({"colour": ["red", "blue"] * 20, "size": np.arange(40.0)})
    model = PexilRegressor(n_estimators=2).fit(table, np.arange(40.0))
    with pytest.raises(NotImplementedError, match="numeric columns only"):
        to_onnx(model)
