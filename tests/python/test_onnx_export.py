"""Export to ONNX, checked with onnxruntime against the estimators."""

import json

import numpy as np
import onnx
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


# ---------------------------------------------------------------- tables with categories


def session_of(onnx_model):
    return onnxruntime.InferenceSession(onnx_model.SerializeToString(),
                                        providers=["CPUExecutionProvider"])


def graph_feed(session, table, dtype=np.float64):
    """A data frame as the graph's inputs, by the column lists its metadata
    names: numeric columns of dtype, categories as strings, "" when missing."""
    columns = session.get_modelmeta().custom_metadata_map
    feed = {}
    numeric = json.loads(columns["numeric_columns"])
    if numeric:
        feed["X"] = table[numeric].to_numpy(dtype=dtype)
    categorical = table[json.loads(columns["categorical_columns"])].astype(object)
    if categorical.shape[1]:
        marker = columns["missing_category"]
        feed["X_categorical"] = np.array([[marker if value is None or value != value
                                           else str(value) for value in row]
                                          for row in categorical.to_numpy()], dtype=object)
    names = [output.name for output in session.get_outputs()]
    return names, feed


def run_table(onnx_model, table, dtype=np.float64):
    session = session_of(onnx_model)
    names, feed = graph_feed(session, table, dtype)
    return dict(zip(names, session.run(None, feed)))


def category_table(n, seed):
    """Text columns around numeric ones: "plan" of 2 categories and missing
    values and "contract" of 2 without (one-hot), "state" of 8 (target
    encoded), "tier" of 3 without missing values (target encoded), and
    numbers with NaN."""
    rng = np.random.default_rng(seed)
    table = pd.DataFrame({
        "minutes": rng.normal(200.0, 50.0, n),
        "plan": rng.choice(np.array(["basic", "premium", None], dtype=object), n),
        "calls": rng.poisson(3.0, n).astype(np.float64),
        "state": rng.choice(["KS", "OH", "NJ", "CA", "TX", "NY", "WA", "FL"], n),
        "tier": rng.choice(["gold", "silver", "bronze"], n),
        "contract": rng.choice(["monthly", "yearly"], n),
    })
    table.loc[rng.random(n) < 0.1, "minutes"] = np.nan
    table.loc[rng.random(n) < 0.1, "state"] = None
    effect = {"KS": 1.0, "OH": -1.0, "NJ": 0.5, "CA": 0.0, "TX": 2.0, "NY": -2.0, "WA": 1.5,
              "FL": -0.5}
    y = (table["state"].map(effect).fillna(0.3).to_numpy() + (table["plan"] == "premium")
         + 0.01 * (table["minutes"].fillna(200.0) - 200.0) + 0.3 * table["calls"]
         + (table["tier"] == "gold") + 0.5 * (table["contract"] == "yearly")
         + rng.normal(0.0, 0.3, n))
    return table, y.to_numpy()


def rows_to_predict(table):
    """The table with categories training never saw, missing values in every
    column (in "tier" and "contract", which had none in training, too), and
    float32 values in the numeric columns so that both input types predict
    the same rows."""
    rows = table.copy()
    rows.loc[:9, "state"] = ["AK", "HI", "Ohio", "ks", "KS ", "PR", "GU", "VI", "AS", "DC"]
    rows.loc[10:19, "plan"] = "enterprise"
    rows.loc[20:29, "tier"] = None
    rows.loc[30:39, "plan"] = None
    rows.loc[40:49, ["minutes", "calls"]] = np.nan
    rows.loc[50:59, "tier"] = "platinum"
    rows.loc[60:69, "contract"] = None
    rows.loc[70:79, "contract"] = "weekly"
    for column in ("minutes", "calls"):
        rows[column] = rows[column].astype(np.float32).astype(np.float64)
    return rows


CATEGORY_TARGETS = {
    "regressor": (PexilRegressor, lambda y: y),
    "two classes": (PexilClassifier, lambda y: np.where(y > np.median(y), "churned", "stayed")),
    "three classes": (PexilClassifier, lambda y: np.digitize(y, np.quantile(y, [0.33, 0.67]))),
}


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("kind", list(CATEGORY_TARGETS))
def test_tables_with_categories_predict_as_the_estimator(kind, dtype):
    estimator, targets = CATEGORY_TARGETS[kind]
    table, y = category_table(600, seed=4)
    model = estimator(n_estimators=40, split_mode="hybrid", random_state=5).fit(table, targets(y))
    encoder = model._encoder
    assert encoder.onehot_columns.size and encoder.target_columns.size
    assert (model.trees_to_dataframe()["kind"] == "oblique").any()
    rows = rows_to_predict(table)
    outputs = run_table(to_onnx(model, dtype=dtype), rows, dtype)
    if estimator is PexilRegressor:
        assert np.array_equal(outputs["predictions"], model.predict(rows))
        return
    assert np.array_equal(outputs["scores"], model.decision_function(rows))
    assert_close_relative(outputs["probabilities"], model.predict_proba(rows), rtol=1e-12)
    assert np.array_equal(outputs["label"], model.predict(rows))


def test_graph_inputs_follow_the_kinds_of_columns():
    table, y = category_table(200, seed=6)
    model = PexilClassifier(n_estimators=5).fit(table, y > 0)
    onnx_model = to_onnx(model, dtype=np.float32)
    inputs = {value.name: value for value in onnx_model.graph.input}
    assert list(inputs) == ["X", "X_categorical"]
    assert inputs["X"].type.tensor_type.elem_type == onnx.TensorProto.FLOAT
    assert inputs["X_categorical"].type.tensor_type.elem_type == onnx.TensorProto.STRING
    metadata = {entry.key: entry.value for entry in onnx_model.metadata_props}
    assert json.loads(metadata["numeric_columns"]) == ["minutes", "calls"]
    assert json.loads(metadata["categorical_columns"]) == ["plan", "state", "tier", "contract"]

    # Only categorical columns: no numeric input.
    only_text = table[["plan", "state"]]
    model = PexilRegressor(n_estimators=10, max_onehot_categories=0).fit(only_text, y)
    onnx_model = to_onnx(model)
    assert [value.name for value in onnx_model.graph.input] == ["X_categorical"]
    rows = rows_to_predict(table)[["plan", "state"]]
    assert np.array_equal(run_table(onnx_model, rows)["predictions"], model.predict(rows))


def test_category_indices_of_an_array_and_an_ignored_column():
    """Categorical columns named by position in an object array, read as
    str() writes them (1.0 as "1.0"), beside a column without any value."""
    rng = np.random.default_rng(7)
    X = np.empty((300, 4), dtype=object)
    X[:, 0] = rng.normal(size=300)
    X[:, 1] = rng.choice([1.0, 2.0, 3.0, 4.0], 300)
    X[:, 2] = rng.choice([True, False], 300)
    X[:, 3] = None
    y = (X[:, 1] == 2.0) * 1.0 + X[:, 0].astype(float)
    with pytest.warns(UserWarning, match="no values"):
        model = PexilRegressor(n_estimators=20, categorical_features=[1, 2, 3]).fit(X, y)
    rows = X.copy()
    rows[:5, 1] = 5.0
    rows[5:10, 3] = "seen only now"
    session = session_of(to_onnx(model))
    categories = np.array([["" if v is None else str(v) for v in row] for row in rows[:, 1:]],
                          dtype=object)
    predictions, = session.run(None, {"X": rows[:, :1].astype(np.float64),
                                      "X_categorical": categories})
    assert np.array_equal(predictions, model.predict(rows))


def test_missing_category_must_not_be_a_training_category():
    table = pd.DataFrame({"colour": ["red", "", "blue", None] * 20, "size": np.arange(80.0)})
    model = PexilRegressor(n_estimators=5, max_onehot_categories=3).fit(table, np.arange(80.0))
    # The trees split on the colour, so that a wrong key shows; the frame
    # holds its missing values as NaN or None by the pandas version.
    assert np.unique(model.predict(table.head(4))).size > 1
    with pytest.raises(ValueError, match="categorical column 'colour' has the category ''"):
        to_onnx(model)
    session = session_of(to_onnx(model, missing_category="<missing>"))
    rows = table.head(8)
    categories = np.array([["<missing>" if pd.isna(v) else v] for v in rows["colour"]],
                          dtype=object)
    predictions, = session.run(None, {"X": rows[["size"]].to_numpy(),
                                      "X_categorical": categories})
    assert np.array_equal(predictions, model.predict(rows))


@pytest.mark.parametrize("arguments, error, message", [
    ({"dtype": np.int64}, ValueError, "dtype must be numpy.float64 or numpy.float32"),
    ({"dtype": "text"}, ValueError, "dtype must be numpy.float64 or numpy.float32"),
    ({"missing_category": None}, TypeError, "missing_category must be a str"),
])
def test_refused_export_options(arguments, error, message):
    X, y = training_table(n=60)
    model = PexilRegressor(n_estimators=2).fit(X, y)
    with pytest.raises(error, match=message):
        to_onnx(model, **arguments)
