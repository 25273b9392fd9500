"""pexil.dask on a real local cluster of two worker processes: partition-wise
prediction equals in-memory prediction bit for bit, the model reaches each
worker once, fits run on a worker, and model search on the cluster equals
model search in memory."""

import pickle
import sys

import cloudpickle
import dask.array as da
import dask.dataframe as dd
import joblib
import numpy as np
import pandas as pd
import pytest
from distributed import Client, LocalCluster, get_task_stream
from sklearn.exceptions import NotFittedError
from sklearn.model_selection import GridSearchCV, KFold, cross_val_score

import pexil.dask as pexil_dask
from pexil import PexilClassifier, PexilRegressor
from pexil._base import PexilBoosting

# The worker processes cannot import this file: functions sent to them from
# here travel by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])

N_ROWS = 480


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        yield client


def make_table(n_rows=N_ROWS, seed=0):
    """Numeric columns with missing values, a categorical column with few
    categories (one-hot) and a text column with many (target encoded)."""
    rng = np.random.default_rng(seed)
    numeric = rng.normal(size=(n_rows, 4))
    numeric[rng.random((n_rows, 4)) < 0.1] = np.nan
    table = pd.DataFrame(numeric, columns=["f0", "f1", "f2", "f3"])
    colour = rng.choice(["red", "green", "blue"], n_rows).astype(object)
    colour[rng.random(n_rows) < 0.1] = None
    table["colour"] = pd.Categorical(colour)
    table["city"] = [f"city{k}" for k in rng.integers(0, 24, n_rows)]
    signal = np.nan_to_num(numeric[:, 0]) + (table["colour"] == "red") - 0.05 * rng.integers(0, 24, n_rows)
    labels = np.digitize(signal, [-0.5, 0.5])
    return table, labels, signal + rng.normal(scale=0.1, size=n_rows)


@pytest.fixture(scope="module")
def table():
    return make_table()


@pytest.fixture(scope="module")
def fitted(table):
    X, labels, target = table
    return {"classifier": PexilClassifier(n_estimators=15).fit(X, labels),
            "binary": PexilClassifier(n_estimators=15).fit(X, labels > 0),
            "regressor": PexilRegressor(n_estimators=15).fit(X, target),
            "array classifier": PexilClassifier(n_estimators=15).fit(X.iloc[:, :4].to_numpy(),
                                                                     labels),
            "array regressor": PexilRegressor(n_estimators=15).fit(X.iloc[:, :4].to_numpy(),
                                                                   target)}


def assert_same_bits(result, expected):
    result, expected = np.asarray(result), np.asarray(expected)
    assert result.dtype == expected.dtype and result.shape == expected.shape
    assert result.tobytes() == expected.tobytes()


# ---------------------------------------------------------------- prediction

PREDICTIONS = [  # (model, method, output columns)
    ("classifier", "predict", None),
    ("classifier", "predict_proba", [0, 1, 2]),
    ("classifier", "decision_function", [0, 1, 2]),
    ("binary", "predict", None),
    ("binary", "predict_proba", [False, True]),
    ("binary", "decision_function", None),
    ("regressor", "predict", None),
]


@pytest.mark.parametrize("model_name, method, columns", PREDICTIONS)
def test_data_frame_predictions_equal_in_memory(client, table, fitted, model_name, method,
                                                columns):
    X, _, _ = table
    model = fitted[model_name]
    frame = dd.from_pandas(X, npartitions=5)
    result = getattr(pexil_dask, method)(model, frame)

    assert result.divisions == frame.divisions
    if columns is None:
        assert isinstance(result, dd.Series)
    else:
        assert isinstance(result, dd.DataFrame) and list(result.columns) == columns
    computed = client.compute(result).result()
    assert computed.index.equals(X.index)
    np.testing.assert_array_equal(np.asarray(computed.dtypes).ravel(),
                                  np.asarray(result.dtypes).ravel())
    assert_same_bits(computed.to_numpy(), getattr(model, method)(X))


@pytest.mark.parametrize("model_name, method, columns",
                         [("array " + model, method, columns) for model, method, columns
                          in PREDICTIONS if model != "binary"])
def test_array_predictions_equal_in_memory(client, table, fitted, model_name, method, columns):
    X = table[0].iloc[:, :4].to_numpy()
    model = fitted[model_name]
    # Uneven row blocks, and column blocks that the prediction has to join.
    array = da.from_array(X, chunks=((100, 100, 7, 173, 100), (2, 2)))
    result = getattr(pexil_dask, method)(model, array)

    assert result.chunks[0] == array.chunks[0]
    assert result.ndim == (1 if columns is None else 2)
    computed = client.compute(result).result()
    assert computed.dtype == result.dtype
    assert_same_bits(computed, getattr(model, method)(X))


# Rows of the first and the last of six partitions: a filter leaves the four
# between them empty.
KEPT_ROWS = (np.arange(N_ROWS) < 80) | (np.arange(N_ROWS) >= 400)


def dtypes_of(data):
    """The dtype of an array, or the dtypes of a Series' or data frame's columns."""
    return np.asarray(data.dtypes if hasattr(data, "dtypes") else data.dtype).ravel()


def assert_empty_parts_shaped_like(parts, result, columns):
    """Four of the computed partitions are empty, of the shape and dtypes the
    lazy result declares."""
    assert [len(part) for part in parts].count(0) == 4
    for part in parts:
        if len(part) == 0:
            assert part.shape == ((0,) if columns is None else (0, len(columns)))
            np.testing.assert_array_equal(dtypes_of(part), dtypes_of(result))


@pytest.mark.parametrize("model_name, method, columns",
                         PREDICTIONS + [("strings", "predict", None)])
def test_partitions_a_filter_left_empty_predict_like_the_rows_kept(client, table, fitted,
                                                                   model_name, method, columns):
    X, labels, _ = table
    if model_name == "strings":
        model = PexilClassifier(n_estimators=5).fit(X, np.array(["lo", "mid", "hi"])[labels])
    else:
        model = fitted[model_name]
    frame = dd.from_pandas(X.assign(kept=KEPT_ROWS), npartitions=6)
    filtered = frame[frame["kept"]].drop(columns="kept")
    result = getattr(pexil_dask, method)(model, filtered)

    parts = client.gather(client.compute(list(result.to_delayed())))
    assert_empty_parts_shaped_like(parts, result, columns)
    computed = client.compute(result).result()
    assert computed.index.equals(X.index[KEPT_ROWS])
    expected = getattr(model, method)(X[KEPT_ROWS])
    if expected.dtype.kind == "U":  # text labels come as pandas' strings
        np.testing.assert_array_equal(computed.to_numpy(), expected)
    else:
        assert_same_bits(computed.to_numpy(), expected)


@pytest.mark.parametrize("model_name, method, columns",
                         [("array " + model, method, columns) for model, method, columns
                          in PREDICTIONS if model != "binary"])
def test_blocks_a_filter_left_empty_predict_like_the_rows_kept(client, table, fitted,
                                                               model_name, method, columns):
    X = table[0].iloc[:, :4].to_numpy()
    model = fitted[model_name]
    filtered = da.from_array(X, chunks=(80, 4))[da.from_array(KEPT_ROWS, chunks=80)]
    result = getattr(pexil_dask, method)(model, filtered)

    blocks = client.gather(client.compute(result.to_delayed().ravel().tolist()))
    assert_empty_parts_shaped_like(blocks, result, columns)
    assert_same_bits(client.compute(result).result(), getattr(model, method)(X[KEPT_ROWS]))


EXPLANATIONS = [  # (model, method, arguments)
    ("classifier", "predict_contributions", {"method": "shapley"}),
    ("classifier", "predict_contributions", {"method": "path", "n_jobs": 2}),
    ("binary", "predict_contributions", {}),
    ("regressor", "predict_contributions", {"method": "path"}),
    ("classifier", "apply", {}),
    ("regressor", "apply", {"n_jobs": 2}),
]


@pytest.mark.parametrize("model_name, method, arguments", EXPLANATIONS)
def test_explanations_of_partitions_equal_in_memory(client, table, fitted, model_name, method,
                                                    arguments):
    """Contributions (3-D beyond two classes) and leaves of every row, from
    data frame partitions a filter partly emptied and from uneven array
    blocks, bit for bit the in-memory ones."""
    X, _, _ = table
    model = fitted[model_name]
    frame = dd.from_pandas(X.assign(kept=KEPT_ROWS), npartitions=6)
    filtered = frame[frame["kept"]].drop(columns="kept")
    result = getattr(pexil_dask, method)(model, filtered, **arguments)
    expected = getattr(model, method)(X[KEPT_ROWS], **arguments)

    assert isinstance(result, da.Array) and result.shape[1:] == expected.shape[1:]
    assert result.dtype == expected.dtype
    blocks = client.gather(client.compute(result.to_delayed().ravel().tolist()))
    assert [len(block) for block in blocks].count(0) == 4
    assert all(block.shape[1:] == expected.shape[1:] for block in blocks)
    assert_same_bits(client.compute(result).result(), expected)

    if model_name == "binary":
        return
    array_model = fitted["array " + model_name]
    numeric = X.iloc[:, :4].to_numpy()
    array = da.from_array(numeric, chunks=((100, 100, 7, 173, 100), (2, 2)))
    result = getattr(pexil_dask, method)(array_model, array, **arguments)
    assert result.chunks[0] == array.chunks[0]
    assert_same_bits(client.compute(result).result(), getattr(array_model, method)(numeric, **arguments))


def test_explanations_refuse_bad_arguments_before_computing(fitted, table):
    array = da.from_array(table[0].iloc[:, :4].to_numpy(), chunks=100)
    with pytest.raises(ValueError, match="method must be one of"):
        pexil_dask.predict_contributions(fitted["array regressor"], array, method="tree")
    with pytest.raises(ValueError, match="n_jobs must be"):
        pexil_dask.apply(fitted["array regressor"], array, n_jobs=0)
    with pytest.raises(ValueError, match="3 features"):
        pexil_dask.predict_contributions(fitted["array regressor"], array[:, :3])
    with pytest.raises(NotFittedError):
        pexil_dask.apply(PexilRegressor(), array)


def test_string_labels_keep_their_dtype(client, table):
    X, labels, _ = table
    names = np.array(["low", "middle", "high"], dtype=object)[labels]
    model = PexilClassifier(n_estimators=5).fit(X, names)
    result = pexil_dask.predict(model, dd.from_pandas(X, npartitions=4))
    computed = client.compute(result).result()
    assert computed.dtype == result.dtype
    np.testing.assert_array_equal(computed.to_numpy(), model.predict(X))


def count_model_unpickling():
    import pexil._base
    original = pexil._base.PexilBoosting.__setstate__

    def counting(self, state):
        counting.calls += 1
        original(self, state)

    counting.calls = 0
    counting.original = original
    pexil._base.PexilBoosting.__setstate__ = counting


def model_unpickling_count():
    import pexil._base
    counting = pexil._base.PexilBoosting.__setstate__
    pexil._base.PexilBoosting.__setstate__ = counting.original
    return counting.calls


def test_the_model_reaches_each_worker_once(client, table, fitted, monkeypatch):
    X, _, _ = table
    model = fitted["classifier"]
    frame = dd.from_pandas(X, npartitions=8)
    result = pexil_dask.predict_proba(model, frame)

    # One task of the graph carries the model: pickling the tasks one by
    # one, as the scheduler sends them, pickles the model once.
    pickled = []
    original = PexilBoosting.__getstate__
    monkeypatch.setattr(PexilBoosting, "__getstate__",
                        lambda self: pickled.append(1) or original(self))
    graph = dict(result.__dask_graph__())
    for task in graph.values():
        pickle.dumps(task)
    assert len(pickled) == 1
    monkeypatch.undo()

    client.run(count_model_unpickling)
    client.compute(result).result()
    counts = client.run(model_unpickling_count)
    assert frame.npartitions == 8
    assert all(count <= 1 for count in counts.values()) and sum(counts.values()) >= 1


@pytest.mark.parametrize("model_name, X, message", [
    ("classifier", "numpy", "Dask array or Dask DataFrame"),
    ("array classifier", "three columns", "3 features, but the model was fitted with 4"),
    ("array classifier", "1-D", "2-D Dask array"),
    ("regressor", "frame predict_proba", "needs a fitted PexilClassifier"),
    ("unfitted", "frame", "not fitted"),
])
def test_prediction_refuses(table, fitted, model_name, X, message):
    frame = table[0]
    model = fitted.get(model_name, PexilClassifier())
    method = pexil_dask.predict
    if X == "numpy":
        X = frame.to_numpy()
    elif X == "three columns":
        X = da.zeros((10, 3), chunks=5)
    elif X == "1-D":
        X = da.zeros(10, chunks=5)
    else:
        if X == "frame predict_proba":
            method = pexil_dask.predict_proba
        X = dd.from_pandas(frame, npartitions=2)
    with pytest.raises((TypeError, ValueError, NotFittedError), match=message):
        method(model, X)


# ---------------------------------------------------------------- fit

def fitted_on_the_cluster(client, *args, **kwargs):
    with get_task_stream(client) as tasks:
        model = pexil_dask.fit(*args, **kwargs)
    fit_workers = {task["worker"] for task in tasks.data
                   if str(task["key"]).startswith("_fit_on_worker-")}
    assert len(fit_workers) == 1 and fit_workers <= set(client.scheduler_info()["workers"])
    return model


def test_fit_on_a_worker_equals_the_fit_in_memory(client, table):
    X, labels, target = table
    X_train, X_val = X.iloc[:400], X.iloc[400:]
    estimator = PexilClassifier(n_estimators=30, early_stopping_rounds=3)
    expected = estimator.fit(X_train, labels[:400], eval_set=[(X_val, labels[400:])])

    model = fitted_on_the_cluster(
        client, PexilClassifier(n_estimators=30, early_stopping_rounds=3),
        dd.from_pandas(X_train, npartitions=4), da.from_array(labels[:400], chunks=150),
        eval_set=[(dd.from_pandas(X_val, npartitions=2), labels[400:])])
    assert model._core.to_bytes() == expected._core.to_bytes()
    assert model.n_iter_ == expected.n_iter_
    np.testing.assert_array_equal(model.classes_, expected.classes_)
    assert list(model.feature_names_in_) == list(expected.feature_names_in_)

    weights = np.linspace(0.5, 2.0, N_ROWS)
    numeric = X.iloc[:, :4].to_numpy()
    expected = PexilRegressor(n_estimators=10).fit(numeric, target, sample_weight=weights)
    model = fitted_on_the_cluster(
        client, PexilRegressor(n_estimators=10), da.from_array(numeric, chunks=(100, 2)),
        dd.from_pandas(pd.Series(target), npartitions=3),
        sample_weight=da.from_array(weights, chunks=200))
    assert model._core.to_bytes() == expected._core.to_bytes()


def test_fit_on_a_worker_rescales_weights_as_in_memory(client, table):
    X, _, target = table
    numeric = X.iloc[:, :4].to_numpy()
    unweighted = PexilRegressor(n_estimators=10).fit(numeric, target)
    model = pexil_dask.fit(PexilRegressor(n_estimators=10), da.from_array(numeric, chunks=100),
                           da.from_array(target, chunks=100),
                           sample_weight=da.from_array(np.full(N_ROWS, 1e-300), chunks=100))
    assert model._core.to_bytes() == unweighted._core.to_bytes()
    with pytest.raises(ValueError, match="^sample_weight spans too wide a range"):
        pexil_dask.fit(PexilRegressor(n_estimators=10), da.from_array(numeric, chunks=100),
                       da.from_array(target, chunks=100),
                       sample_weight=dd.from_pandas(
                           pd.Series(np.r_[1e300, np.full(N_ROWS - 1, 1e-20)]), npartitions=2))


def test_arrays_of_unknown_row_counts(client, table):
    # A data frame's values as an array: the rows of each block are unknown.
    X, _, target = table
    numeric = X.iloc[:, :4]
    array = dd.from_pandas(numeric, npartitions=3).to_dask_array()
    assert np.isnan(array.shape[0])
    model = pexil_dask.fit(PexilRegressor(n_estimators=5), array,
                           da.from_array(target, chunks=100))
    expected = PexilRegressor(n_estimators=5).fit(numeric.to_numpy(), target)
    assert model._core.to_bytes() == expected._core.to_bytes()
    assert_same_bits(client.compute(pexil_dask.predict(model, array)).result(),
                     expected.predict(numeric.to_numpy()))


def test_fit_leaves_the_estimator_given_unfitted(client, table):
    X, labels, _ = table
    estimator = PexilClassifier(n_estimators=3)
    model = pexil_dask.fit(estimator, dd.from_pandas(X, npartitions=2),
                           dd.from_pandas(pd.Series(labels), npartitions=2))
    assert model is not estimator and not hasattr(estimator, "classes_")


def test_fit_refuses_data_larger_than_a_worker_before_computing(client):
    # 10**8 rows x 100 columns: 80 GB as float64, a lazy array never computed.
    X = da.zeros((10**8, 100), chunks=(10**6, 100))
    y = da.zeros(10**8, chunks=10**6)
    with get_task_stream(client) as tasks:
        with pytest.raises(ValueError, match=r"too large to fit on one worker.*sample of the "
                                             r"rows.*memory limit of at least"):
            pexil_dask.fit(PexilRegressor(), X, y)
    assert tasks.data == []


def test_fit_errors_of_the_estimator_reach_the_caller(client, table):
    X, labels, _ = table
    with pytest.raises(ValueError, match="learning_rate"):
        pexil_dask.fit(PexilClassifier(learning_rate=-1.0), dd.from_pandas(X, npartitions=2),
                       da.from_array(labels, chunks=240))
    with pytest.raises(ValueError, match="inconsistent numbers of samples"):
        pexil_dask.fit(PexilClassifier(), dd.from_pandas(X, npartitions=2),
                       da.from_array(labels[:-1], chunks=240))


# ---------------------------------------------------------------- model search

def test_grid_search_on_the_cluster_equals_local(client, table):
    X, labels, _ = table
    grid = {"max_depth": [1, 3], "learning_rate": [0.1, 0.5]}
    search = GridSearchCV(PexilClassifier(n_estimators=10), grid, cv=3)
    local = search.fit(X, labels)
    local_results, local_best = local.cv_results_, local.best_estimator_

    with get_task_stream(client) as tasks, joblib.parallel_backend("dask"):
        remote = GridSearchCV(PexilClassifier(n_estimators=10), grid, cv=3, n_jobs=-1).fit(X, labels)
    assert {task["worker"] for task in tasks.data} == set(client.scheduler_info()["workers"])

    assert remote.best_params_ == local.best_params_
    for name in ["mean_test_score", "rank_test_score"] + [f"split{k}_test_score" for k in range(3)]:
        assert_same_bits(remote.cv_results_[name], local_results[name])
    assert remote.best_estimator_._core.to_bytes() == local_best._core.to_bytes()


def test_cross_val_score_on_the_cluster_equals_local(client, table):
    X, _, target = table
    folds = KFold(4, shuffle=True, random_state=0)
    local = cross_val_score(PexilRegressor(n_estimators=10), X, target, cv=folds)
    with joblib.parallel_backend("dask"):
        remote = cross_val_score(PexilRegressor(n_estimators=10), X, target, cv=folds, n_jobs=-1)
    assert_same_bits(remote, local)
