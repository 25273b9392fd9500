"""scipy.sparse input: every format fits and predicts as its dense form does,
bit for bit, densified a block of rows at a time; entries it does not store
are zeros, stored NaN stays missing; a matrix too large to densify is
refused before any of it is."""

import tracemalloc

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.compose import make_column_transformer
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder

import _pexil_core
from data import CORE_SETTINGS
from pexil import PexilClassifier, PexilRegressor, _blocks
from pexil._features import FeatureEncoder, RawTable


def sparse_table(n=300, seed=0):
    """Mostly zeros, a few stored NaN, a column that is never stored."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 6)).round(2) * (rng.random((n, 6)) < 0.3)
    X[:, 4] = 0.0
    X[rng.random(n) < 0.05, 2] = np.nan
    y = X[:, 0] - X[:, 1] + (X[:, 3] > 0) + 0.1 * rng.normal(size=n)
    return X, y


FORMATS = {
    "csr_matrix": sp.csr_matrix, "csc_matrix": sp.csc_matrix, "coo_matrix": sp.coo_matrix,
    "csr_array": sp.csr_array, "csc_array": sp.csc_array,
    "csr of float32": lambda X: sp.csr_matrix(X.astype(np.float32)),
    "csr with int64 indices": lambda X: sp.csr_matrix(
        (sp.csr_matrix(X).data, sp.csr_matrix(X).indices.astype(np.int64),
         sp.csr_matrix(X).indptr.astype(np.int64)), shape=X.shape),
}

PREDICTIONS = {
    "regressor": (lambda **kw: PexilRegressor(**kw), lambda y: y,
                  ["predict", "staged_predict"]),
    "three classes": (lambda **kw: PexilClassifier(**kw), lambda y: np.digitize(y, [-0.5, 0.5]),
                      ["predict", "predict_proba", "decision_function", "staged_predict_proba"]),
}


def outputs(model, method, X):
    result = getattr(model, method)(X)
    return np.stack(list(result)) if method.startswith("staged") else result


@pytest.mark.parametrize("kind", PREDICTIONS)
@pytest.mark.parametrize("handle_missing", ["median", "median_indicator", "passthrough"])
@pytest.mark.parametrize("form", FORMATS)
def test_every_sparse_format_fits_and_predicts_as_its_dense_form(form, handle_missing, kind):
    make, targets, methods = PREDICTIONS[kind]
    X, y = sparse_table()
    dense = X.astype(np.float32).astype(np.float64) if "float32" in form else X
    params = dict(n_estimators=8, handle_missing=handle_missing, early_stopping_rounds=3)
    eval_set = [(FORMATS[form](X[:60]), targets(y)[:60])]
    model = make(**params).fit(FORMATS[form](X), targets(y), eval_set=eval_set)
    reference = make(**params).fit(dense, targets(y), eval_set=[(dense[:60], targets(y)[:60])])
    assert model._core.to_bytes() == reference._core.to_bytes()
    assert model.evals_result_ == reference.evals_result_
    assert np.array_equal(model.feature_importances_, reference.feature_importances_)
    for method in methods:
        assert outputs(model, method, FORMATS[form](X)).tobytes() == \
            outputs(reference, method, dense).tobytes(), method


@pytest.mark.parametrize("handle_missing", ["median_indicator", "passthrough"])
def test_block_by_block_encoding_is_the_whole_table_encoded_at_once(handle_missing, monkeypatch):
    # Blocks of 40 values: 300 rows of 6 columns in 45 row blocks, the
    # statistics in blocks of 2 columns and one of 2 (never a lone column).
    monkeypatch.setattr(_blocks, "BLOCK_VALUES", 40)
    X, y = sparse_table()
    missing = np.isnan(X)
    if handle_missing == "passthrough":
        encoded = X
    else:
        encoded = np.hstack([np.where(missing, np.nanmedian(X, axis=0), X), missing[:, [2]]])
    core = _pexil_core.PexilRegressorCore(n_estimators=8)
    core.fit(encoded, y)
    for table in (sp.csr_matrix(X), X):
        model = PexilRegressor(**CORE_SETTINGS | {"n_estimators": 8},
                               handle_missing=handle_missing).fit(table, y)
        assert model._core.to_bytes() == core.to_bytes()
        assert model.predict(table).tobytes() == core.predict(encoded).tobytes()
        spread = np.nanstd(model._encoder.transform(RawTable(X, np.empty((300, 0)))), axis=0)
        assert model._feature_spread.tobytes() == spread.tobytes()


def test_unstored_entries_are_zeros_and_stored_nan_is_missing():
    # Column 0: stored 1.0 in a third of the rows, zeros elsewhere; its
    # median is 0. Column 1: a stored NaN in every other row.
    X = sp.csr_matrix(np.column_stack([np.tile([1.0, 0.0, 0.0], 20),
                                       np.tile([np.nan, 2.0, np.nan, 3.0], 15)]))
    model = PexilRegressor(n_estimators=2, handle_missing="median_indicator").fit(
        X, np.arange(60.0))
    assert model._encoder.medians.tolist() == [0.0, 2.5]
    assert model._encoder.indicated.tolist() == [1]


def test_sparse_columns_named_as_categories_are_their_values_as_strings():
    X, y = sparse_table()
    X[:, 3] = np.round(X[:, 3]) + 0.0  # no -0.0, which a sparse matrix does not store
    model = PexilRegressor(n_estimators=5, categorical_features=[3]).fit(sp.csc_matrix(X), y)
    reference = PexilRegressor(n_estimators=5, categorical_features=[3]).fit(X, y)
    assert model._core.to_bytes() == reference._core.to_bytes()


def test_a_one_hot_pipeline_fits_sparse_as_it_fits_dense():
    rng = np.random.default_rng(3)
    table = np.column_stack([rng.choice(["KS", "OH", "NJ", "TX"], 400),
                             rng.choice(["basic", "premium"], 400)]).astype(object)
    y = (table[:, 0] == "OH") ^ (table[:, 1] == "basic")
    fits = [make_pipeline(make_column_transformer((OneHotEncoder(sparse_output=sparse), [0, 1]),
                                                  sparse_threshold=float(sparse)),
                          PexilClassifier(n_estimators=10)).fit(table, y)
            for sparse in (True, False)]
    assert sp.issparse(fits[0][0].transform(table))
    assert fits[0][-1]._core.to_bytes() == fits[1][-1]._core.to_bytes()
    assert fits[0].score(table, y) == 1.0


def test_infinity_in_a_sparse_matrix_is_refused():
    X, y = sparse_table()
    X[5, 0] = np.inf
    with pytest.raises(ValueError, match="^Input X contains infinity"):
        PexilRegressor(n_estimators=2).fit(sp.csr_matrix(X), y)


@pytest.mark.parametrize("call, needed", [
    (lambda model, X, y: model.fit(X, y), "a fit needs about 36 kB"),
    (lambda model, X, y: next(model.fit(X[:20].toarray(), y[:20]).staged_predict(X)),
     "its staged prediction needs about 28.8 kB"),
])
def test_a_sparse_matrix_too_large_to_densify_is_refused_with_the_memory_it_needs(
        call, needed, monkeypatch):
    X, y = sparse_table()
    monkeypatch.setattr(_blocks, "available_memory", lambda: 10_000)
    with pytest.raises(MemoryError, match=rf"^X is a sparse matrix of 300 x 6 whose dense float64 "
                                          rf"form takes 14.4 kB; {needed}, but only 10 kB of "
                                          rf"memory are available"):
        call(PexilRegressor(n_estimators=2), sp.csr_matrix(X), y)
    # Prediction needs one block at a time, and is never refused.
    model = PexilRegressor(n_estimators=2).fit(X, y)
    assert model.predict(sp.csr_matrix(X)).tobytes() == model.predict(X).tobytes()
    # Where the memory available cannot be told, nothing is refused.
    monkeypatch.setattr(_blocks, "available_memory", lambda: None)
    PexilRegressor(n_estimators=2).fit(sp.csr_matrix(X), y)


def traced_peak(call):
    """Bytes numpy and Python allocate at the peak of call(), beyond what
    was allocated before it."""
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        result = call()
        return tracemalloc.get_traced_memory()[1] - before, result
    finally:
        tracemalloc.stop()


def test_densifying_needs_one_block_beyond_the_core_matrix():
    rng = np.random.default_rng(0)
    X = sp.random(20_000, 60, density=0.05, format="csr", random_state=0, dtype=np.float64)
    y = rng.normal(size=20_000)
    dense_bytes = 20_000 * 60 * 8
    block_bytes = _blocks.BLOCK_VALUES * 8
    encoder = FeatureEncoder("median", 2, 0, list(range(60)), [])
    peak, matrix = traced_peak(lambda: encoder.fit_transform(
        RawTable(X, np.empty((20_000, 0), dtype=object)), y[:, None]))
    assert matrix.nbytes == dense_bytes
    assert peak < dense_bytes + 6 * block_bytes
    # Prediction takes a block per thread.
    for threads in (1, 2):
        model = PexilRegressor(n_estimators=3, n_jobs=threads).fit(X, y)
        peak, _ = traced_peak(lambda: model.predict(X))
        assert peak < 6 * threads * block_bytes
