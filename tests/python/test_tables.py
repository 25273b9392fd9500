"""Real-shaped tables: categorical and text columns, missing values, and the
containers users bring (pandas with nullable dtypes, polars, float32,
read-only arrays)."""

import pickle
import warnings

import numpy as np
import pytest

import _pexil_core
from data import CORE_SETTINGS
from pexil import PexilClassifier, PexilRegressor
from pexil._base import holdout_rows

pd = pytest.importorskip("pandas")

N_STATES = 30
RISKY_STATES = {f"S{i:02d}" for i in range(0, N_STATES, 3)}


def churn_table(n=400, seed=0):
    """A small table shaped like a customer churn table: a state column of
    many categories, a yes/no plan, a numeric column with missing values and
    a text column of few categories. Churn depends on the state and the
    minutes."""
    rng = np.random.default_rng(seed)
    state = rng.choice([f"S{i:02d}" for i in range(N_STATES)], n)
    minutes = rng.normal(200.0, 50.0, n)
    churn = (np.isin(state, list(RISKY_STATES)) & (minutes > 170.0)).astype(int)
    minutes[rng.random(n) < 0.15] = np.nan
    frame = pd.DataFrame({
        "state": state,
        "plan": pd.Categorical(rng.choice(["yes", "no"], n)),
        "minutes": minutes,
        "area": pd.array(rng.choice(["408", "415", "510"], n), dtype="string"),
    })
    return frame, churn


def fit_quietly(model, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return model.fit(*args, **kwargs)


# --- Categorical columns ---------------------------------------------------------

def test_a_frame_with_text_columns_fits_and_keeps_the_users_column_names():
    frame, churn = churn_table()
    model = fit_quietly(PexilClassifier(n_estimators=60), frame, churn)
    assert model.feature_names_in_.tolist() == ["state", "plan", "minutes", "area"]
    assert model.n_features_in_ == 4
    assert model.score(frame, churn) > 0.95
    X_test, churn_test = churn_table(n=300, seed=1)
    assert model.score(X_test, churn_test) > 0.9


@pytest.mark.parametrize("spec", [
    "from_dtype", [0, 1, 3], [-4, 1, 3, 3], ["state", "plan", "area"],
    [True, True, False, True], np.array(["area", "state", "plan"], dtype=object),
])
def test_every_form_of_categorical_features_chooses_the_same_columns(spec):
    frame, churn = churn_table()
    reference = PexilClassifier(n_estimators=5).fit(frame, churn)
    model = PexilClassifier(n_estimators=5, categorical_features=spec).fit(frame, churn)
    assert model._core.to_bytes() == reference._core.to_bytes()


def test_categorical_columns_of_a_plain_array_by_index():
    frame, churn = churn_table()
    array = frame.astype(object).to_numpy()
    from_frame = PexilClassifier(n_estimators=5).fit(frame, churn)
    from_array = PexilClassifier(n_estimators=5, categorical_features=[0, 1, 3]).fit(array, churn)
    assert from_array._core.to_bytes() == from_frame._core.to_bytes()
    assert np.array_equal(from_array.predict_proba(array), from_frame.predict_proba(frame))


@pytest.mark.parametrize("spec, message", [
    (["state"], "names columns, but X has no column names"),
    ([0, 7], r"indices must be in \[-4, 3\]"),
    ([True, False], "one entry per feature"),
    ([[0, 1]], "1-D list"),
    ([0.5], "got dtype float64"),
])
def test_categorical_features_that_do_not_fit_the_table_are_refused(spec, message):
    frame, churn = churn_table()
    X = frame.astype(object).to_numpy() if spec == ["state"] else frame
    with pytest.raises(ValueError, match=message):
        PexilClassifier(categorical_features=spec).fit(X, churn)
    with pytest.raises(ValueError, match="that X does not have: \\['county'\\]"):
        PexilClassifier(categorical_features=["county"]).fit(frame, churn)


def test_text_without_categorical_features_fails_as_numbers_would():
    frame, churn = churn_table()
    with pytest.raises(ValueError, match="could not convert string to float"):
        PexilClassifier(categorical_features=None).fit(frame, churn)


@pytest.mark.parametrize("limit, expected_width", [
    # minutes + one-hot plan (2) and area (3) + state target encoded (1)
    (16, 1 + 2 + 3 + 1),
    # every column one-hot: state has 30 categories
    (30, 1 + 2 + 3 + 30),
    # every categorical column target encoded
    (0, 1 + 3),
    (2, 1 + 2 + 2),
])
def test_columns_up_to_the_limit_are_one_hot_and_the_rest_target_encoded(limit, expected_width):
    frame, churn = churn_table()
    model = PexilClassifier(n_estimators=3, max_onehot_categories=limit).fit(frame, churn)
    assert model._core.n_features_in == expected_width


@pytest.mark.parametrize("kind, n_classes, width", [("classifier", 2, 1), ("classifier", 3, 3),
                                                    ("regressor", None, 1)])
def test_target_encoding_gives_one_column_per_target_column(kind, n_classes, width):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"city": rng.choice([f"c{i}" for i in range(40)], 300)})
    y = rng.integers(0, n_classes, 300) if kind == "classifier" else rng.normal(size=300)
    estimator = PexilClassifier if kind == "classifier" else PexilRegressor
    assert estimator(n_estimators=2).fit(frame, y)._core.n_features_in == width


def test_target_encoding_is_cross_fitted_so_no_row_sees_its_own_target():
    # Every row has its own category and a random label: an encoding learnt
    # with each row's own target would hand the model the label itself.
    rng = np.random.default_rng(0)
    n = 600
    frame = pd.DataFrame({"customer": [f"id{i}" for i in range(n)], "noise": rng.normal(size=n)})
    labels = rng.integers(0, 2, n)
    model = PexilClassifier(n_estimators=30).fit(frame, labels)
    assert model.score(frame, labels) < 0.75


def test_unknown_and_missing_categories_predict_without_failing():
    frame, churn = churn_table()
    model = PexilClassifier(n_estimators=20).fit(frame, churn)
    unseen = pd.DataFrame({"state": ["ZZ", None, "S00"], "plan": pd.Categorical(["maybe", None, "yes"]),
                           "minutes": [250.0, np.nan, 250.0],
                           "area": pd.array(["999", pd.NA, "408"], dtype="string")})
    probabilities = model.predict_proba(unseen)
    assert probabilities.shape == (3, 2) and np.all(np.isfinite(probabilities))
    assert model.predict(unseen)[2] == 1  # a risky state with many minutes


def test_a_missing_category_is_a_category_of_its_own():
    # The class is 1 exactly where the colour is missing.
    colour = np.array(["red", "blue", None, "green"] * 50, dtype=object)
    labels = np.array([0, 0, 1, 0] * 50)
    model = PexilClassifier(n_estimators=20).fit(pd.DataFrame({"colour": colour}), labels)
    assert model.score(pd.DataFrame({"colour": colour}), labels) == 1.0


def test_categorical_models_repeat_from_the_seed_and_pickle():
    frame, churn = churn_table()
    first = PexilClassifier(n_estimators=10, max_onehot_categories=4).fit(frame, churn)
    second = PexilClassifier(n_estimators=10, max_onehot_categories=4).fit(frame, churn)
    assert first._core.to_bytes() == second._core.to_bytes()
    other_seed = PexilClassifier(n_estimators=10, max_onehot_categories=4, random_state=1)
    assert other_seed.fit(frame, churn)._core.to_bytes() != first._core.to_bytes()
    restored = pickle.loads(pickle.dumps(first))
    assert restored.predict_proba(frame).tobytes() == first.predict_proba(frame).tobytes()


def test_the_encoders_learn_from_the_training_rows_only_under_early_stopping():
    frame, churn = churn_table()
    model = PexilClassifier(n_estimators=5, early_stopping_rounds=2, random_state=3).fit(frame, churn)
    train, _ = holdout_rows(len(churn), 0.1, 3, churn)
    assert model._encoder.medians[0] == np.nanmedian(frame["minutes"].to_numpy()[train])
    with_eval = PexilClassifier(n_estimators=5).fit(frame[:300], churn[:300],
                                                    eval_set=[(frame[300:], churn[300:])])
    assert with_eval._encoder.medians[0] == np.nanmedian(frame["minutes"].to_numpy()[:300])


# --- Missing values ----------------------------------------------------------------

def missing_table(n=300, seed=0):
    """Two numeric columns, the second of few values; it is missing in a
    third of the rows, and where it is missing the class is 1."""
    rng = np.random.default_rng(seed)
    X = np.column_stack([rng.normal(size=n), rng.integers(-3, 4, size=n)]).astype(np.float64)
    missing = rng.random(n) < 0.33
    y = np.where(missing, 1, (X[:, 0] + X[:, 1] > 0.5).astype(int))
    X[missing, 1] = np.nan
    return X, y


def test_median_imputation_predicts_a_missing_value_as_the_training_median():
    X, y = missing_table()
    model = PexilClassifier(n_estimators=20).fit(X, y)
    median = np.nanmedian(X[:, 1])
    rows = np.array([[0.3, np.nan], [-1.0, np.nan]])
    filled = rows.copy()
    filled[:, 1] = median
    assert np.array_equal(model.predict_proba(rows), model.predict_proba(filled))
    # A column that had no missing value in training is imputed too.
    assert np.all(np.isfinite(model.predict_proba([[np.nan, 0.0]])))


def test_missing_indicators_let_the_trees_see_where_values_were_missing():
    X, y = missing_table()
    X_test, y_test = missing_table(seed=1)
    median = PexilClassifier(n_estimators=40, handle_missing="median").fit(X, y)
    indicated = PexilClassifier(n_estimators=40, handle_missing="median_indicator").fit(X, y)
    assert indicated._core.n_features_in == 3  # one indicator, for the column that had NaN
    assert indicated.score(X_test, y_test) > median.score(X_test, y_test) + 0.05


def test_passthrough_hands_nan_to_the_core_unchanged():
    X, y = missing_table()
    model = PexilClassifier(**CORE_SETTINGS | {"n_estimators": 10},
                            handle_missing="passthrough").fit(X, y)
    core = _pexil_core.PexilClassifierCore(n_estimators=10)
    core.fit(X, y)
    assert model._core.to_bytes() == core.to_bytes()
    assert np.array_equal(model.predict_proba(X), core.predict_proba(X))


@pytest.mark.parametrize("handle_missing", ["median", "median_indicator", "passthrough"])
@pytest.mark.parametrize("kind", ["numeric", "categorical"])
def test_a_column_without_values_warns_and_leaves_the_model_unchanged(handle_missing, kind):
    X, y = missing_table()
    empty = (np.full(len(y), np.nan) if kind == "numeric"
             else pd.Categorical([None] * len(y), categories=["a", "b"]))
    with_empty = pd.DataFrame({"x0": X[:, 0], "empty": empty, "x1": X[:, 1]})
    without = pd.DataFrame({"x0": X[:, 0], "x1": X[:, 1]})
    params = dict(n_estimators=10, handle_missing=handle_missing)
    with pytest.warns(UserWarning, match=r"features \['empty'\] have no values .* ignored"):
        model = PexilClassifier(**params).fit(with_empty, y)
    reference = PexilClassifier(**params).fit(without, y)
    assert model._core.to_bytes() == reference._core.to_bytes()
    assert np.array_equal(model.predict_proba(with_empty), reference.predict_proba(without))


# --- Containers ------------------------------------------------------------------------

def numeric_table(n=200, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3)).round(1)
    X[::7, 2] = np.nan
    return X, X[:, 0] - X[:, 1] + rng.normal(scale=0.1, size=n)


def nullable_frame(X):
    return pd.DataFrame({"a": pd.array(X[:, 0], dtype="Float64"),
                         "b": pd.array(X[:, 1].astype(np.int64), dtype="Int64"),
                         "c": pd.array(X[:, 2], dtype="Float64")})


CONTAINERS = {
    "float32": lambda X: X.astype(np.float32),
    "read-only": lambda X: X.copy(),
    "pandas nullable": nullable_frame,
    "polars": lambda X: pytest.importorskip("polars").DataFrame(X, schema=["a", "b", "c"]),
}


@pytest.mark.parametrize("container", CONTAINERS)
def test_numeric_containers_fit_like_the_float64_array(container):
    X, y = numeric_table()
    if container == "pandas nullable":
        X[:, 1] = (X[:, 1] * 10).round()
    converted = CONTAINERS[container](X)
    if container == "read-only":
        converted.flags.writeable = False
    expected_X = np.asarray(X.astype(np.float32) if container == "float32" else X, dtype=np.float64)
    model = PexilRegressor(n_estimators=10).fit(converted, y)
    reference = PexilRegressor(n_estimators=10).fit(expected_X, y)
    assert model._core.to_bytes() == reference._core.to_bytes()
    assert np.array_equal(model.predict(converted), reference.predict(expected_X))


def test_polars_frames_with_text_columns():
    pl = pytest.importorskip("polars")
    frame, churn = churn_table()
    polars_frame = pl.DataFrame({"state": frame["state"].tolist(), "plan": frame["plan"].astype(str).tolist(),
                                 "minutes": frame["minutes"].tolist(), "area": frame["area"].tolist()})
    polars_frame = polars_frame.with_columns(pl.col("plan").cast(pl.Categorical))
    from_polars = PexilClassifier(n_estimators=5).fit(polars_frame, churn)
    from_pandas = PexilClassifier(n_estimators=5).fit(frame, churn)
    assert from_polars.feature_names_in_.tolist() == ["state", "plan", "minutes", "area"]
    assert from_polars._core.to_bytes() == from_pandas._core.to_bytes()
    assert np.array_equal(from_polars.predict_proba(polars_frame), from_pandas.predict_proba(frame))
