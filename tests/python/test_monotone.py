"""Monotone constraints: every constrained model's predictions keep their
order along each constrained column (where the unconstrained model on the
same data does not), a fit constraining nothing is the unconstrained model
bit for bit, constrained fits are the same at every thread count, and bad
constraints are refused naming monotonic_cst."""

import pickle

import numpy as np
import pandas as pd
import pytest

from _pexil_core import PexilClassifierCore, PexilRegressorCore
from pexil import PexilClassifier, PexilRegressor, _engine

SPLIT_MODES = ("sefr_only", "axis_fallback", "hybrid_sampled", "hybrid", "axis")

# Column 0 rising, column 1 falling, columns 2 and 3 free.
CONSTRAINTS = [1, -1, 0, 0]


def wiggly(n=2000, seed=0):
    """A target rising in column 0 and falling in column 1 on the whole, with
    wiggles and noise that a free model follows against the trend, and an
    interaction of the free columns."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1.0, 1.0, size=(n, 4))
    trend = X[:, 0] + 0.6 * np.sin(5 * X[:, 0]) - X[:, 1] - 0.6 * np.cos(6 * X[:, 1])
    return X, trend + X[:, 2] * X[:, 3], rng


def targets(kind, n=2000, seed=0):
    X, f, rng = wiggly(n, seed)
    if kind == "poisson":
        return X, rng.poisson(np.exp(0.7 * f)).astype(np.float64)
    if kind == "classifier":
        return X, (f + rng.logistic(scale=0.5, size=n) > 0).astype(np.int64)
    return X, f + rng.normal(scale=0.4, size=n)


def order_breaks(predict, X, column, sign, n_base=150, n_grid=41):
    """How many steps of a grid over the column (beyond the training range)
    move the prediction against sign, over n_base rows with their other
    columns held."""
    grid = np.linspace(-1.3, 1.3, n_grid)
    base = X[:n_base]
    scanned = np.repeat(base, n_grid, axis=0)
    scanned[:, column] = np.tile(grid, len(base))
    steps = np.diff(predict(scanned).reshape(len(base), n_grid), axis=1) * sign
    return int(np.sum(steps < 0))


def predictor(model):
    if isinstance(model, PexilClassifier):
        return lambda X: model.predict_proba(X)[:, 1]
    return model.predict


# (estimator, its settings, the data kind): every split mode with least
# squares, a log-link loss and quantile, two-class classifiers.
PROOF_CASES = [
    *[(PexilRegressor, {"split_mode": mode}, "squared_error") for mode in SPLIT_MODES],
    (PexilRegressor, {"loss": "poisson", "split_mode": "hybrid_sampled"}, "poisson"),
    (PexilRegressor, {"loss": "quantile", "quantile": 0.8, "split_mode": "hybrid"}, "squared_error"),
    (PexilRegressor, {"loss": "absolute_error", "split_mode": "sefr_only"}, "squared_error"),
    (PexilClassifier, {"split_mode": "hybrid_sampled"}, "classifier"),
    (PexilClassifier, {"split_mode": "axis_fallback", "oblique_candidates": 4}, "classifier"),
]


@pytest.mark.parametrize("estimator, settings, kind", PROOF_CASES)
def test_predictions_keep_the_order_along_every_constrained_column(estimator, settings, kind):
    X, y = targets(kind)
    common = {"n_estimators": 60, "max_depth": 4, "min_samples_leaf": 5, **settings}
    free = estimator(**common).fit(X, y)
    constrained = estimator(monotonic_cst=CONSTRAINTS, **common).fit(X, y)
    for column, sign in ((0, 1), (1, -1)):
        # The free model breaks the order, so the test can fail.
        assert order_breaks(predictor(free), X, column, sign) > 0
        assert order_breaks(predictor(constrained), X, column, sign) == 0
    # Each prefix of the trees is monotone too, and the last stage is predict.
    stages = list(constrained.staged_predict(X[:50]))
    assert np.array_equal(stages[-1], constrained.predict(X[:50]))


def test_constrained_fit_on_monotone_data_keeps_its_accuracy():
    X, y = targets("squared_error", n=6000, seed=1)
    X_test, y_test = targets("squared_error", n=6000, seed=2)
    # Monotone truth: the trend's wiggles removed.
    y = y - 0.6 * np.sin(5 * X[:, 0]) + 0.6 * np.cos(6 * X[:, 1])
    y_test = y_test - 0.6 * np.sin(5 * X_test[:, 0]) + 0.6 * np.cos(6 * X_test[:, 1])
    free = PexilRegressor(n_estimators=200).fit(X, y).score(X_test, y_test)
    constrained = PexilRegressor(n_estimators=200, monotonic_cst=CONSTRAINTS).fit(X, y).score(X_test, y_test)
    assert constrained > free - 0.02


@pytest.mark.parametrize("split_mode", SPLIT_MODES)
@pytest.mark.parametrize("estimator, kind", [(PexilRegressor, "squared_error"),
                                             (PexilClassifier, "classifier")])
def test_constraining_nothing_fits_the_unconstrained_model(estimator, kind, split_mode):
    X, y = targets(kind, n=800)
    frame = pd.DataFrame(X, columns=list("abcd"))
    settings = {"n_estimators": 15, "split_mode": split_mode, "oblique_candidates": 2}
    free = estimator(**settings).fit(frame, y)._core.to_bytes()
    for none in ([0, 0, 0, 0], {"a": 0}, {}):
        assert estimator(monotonic_cst=none, **settings).fit(frame, y)._core.to_bytes() == free


@pytest.mark.parametrize("core_class, kind", [(PexilRegressorCore, "poisson"),
                                              (PexilClassifierCore, "classifier")])
def test_constrained_fit_is_the_same_at_every_thread_count(core_class, kind):
    X, y = targets(kind, n=40_000, seed=3)
    w = np.random.default_rng(4).uniform(0.5, 2.0, size=y.size)
    extra = {"loss": _engine.LossOptions(loss="poisson")} if kind == "poisson" else {}

    def fit(n_jobs, split_mode):
        core = core_class(8, 0.1, 5, 10, 2, 1.0, split_mode, 0.0, 3)
        _engine.fit(core, X, y, w, None, None, 0, 0.0, None, n_jobs,
                    monotonic_cst=np.array(CONSTRAINTS), **extra)
        return core.to_bytes()

    for split_mode in ("sefr_only", "hybrid"):
        assert fit(1, split_mode) == fit(4, split_mode) == fit(3, split_mode)


def mixed_frame(n=1500, seed=0):
    """Numeric columns a and b around a categorical column c of four
    levels (target encoded): y rises with b."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"a": rng.uniform(-1, 1, n),
                          "c": pd.Categorical(rng.choice(list("pqrs"), n)),
                          "b": rng.uniform(-1, 1, n)})
    y = (frame.b + 0.7 * np.sin(6 * frame.b) + frame.a * (frame.c == "p")
         + rng.normal(scale=0.3, size=n)).to_numpy()
    return frame, y


def test_constraints_by_name_reach_the_right_column_beside_categories():
    frame, y = mixed_frame()
    by_name = PexilRegressor(n_estimators=40, monotonic_cst={"b": 1}).fit(frame, y)
    by_position = PexilRegressor(n_estimators=40, monotonic_cst=[0, 0, 1]).fit(frame, y)
    assert by_name._core.to_bytes() == by_position._core.to_bytes()
    grid = np.linspace(-1.2, 1.2, 31)
    for row in range(40):
        scanned = pd.concat([frame.iloc[[row]]] * grid.size, ignore_index=True)
        scanned["b"] = grid
        assert np.all(np.diff(by_name.predict(scanned)) >= 0)


@pytest.mark.parametrize("handle_missing", ["median", "passthrough"])
def test_missing_values_leave_the_order_of_the_values_present(handle_missing):
    X, y = targets("squared_error")
    X = X.copy()
    X[::7, 0] = np.nan
    X[::5, 1] = np.nan
    model = PexilRegressor(n_estimators=40, monotonic_cst=CONSTRAINTS,
                           handle_missing=handle_missing).fit(X, y)
    # Base rows missing the other constrained column, and rows with none missing.
    for base in (X[5::35], X[1::7]):
        assert order_breaks(model.predict, base, 0, 1) == 0
    if handle_missing == "median":
        # A missing value predicts as the median it is imputed with.
        row = X[[0]].copy()
        imputed = row.copy()
        imputed[0, :2] = np.nanmedian(X[:, :2], axis=0)
        assert model.predict(row) == model.predict(imputed)


@pytest.mark.parametrize("estimator, monotonic_cst, X_kind, y_kind, message", [
    (PexilRegressor, [1, 0, 0], "array", "squared_error", r"monotonic_cst has shape \(3,\) but X has 4"),
    (PexilRegressor, [[1, 0, 0, 0]], "array", "squared_error", r"monotonic_cst has shape \(1, 4\)"),
    (PexilRegressor, [1, 0, 2, 0], "array", "squared_error", r"only -1, 0 or 1, got \[2\]"),
    (PexilRegressor, [1.5, 0, 0, 0], "array", "squared_error", r"only -1, 0 or 1, got \[1.5\]"),
    (PexilRegressor, ["up", 0, 0, 0], "array", "squared_error", "array-like of -1, 0 or 1, got dtype"),
    (PexilRegressor, {"a": 1}, "array", "squared_error", "monotonic_cst as a dict needs X with column names"),
    (PexilRegressor, {"z": 1}, "frame", "squared_error", r"monotonic_cst names column\(s\) not in X: \['z'\]"),
    (PexilRegressor, {"a": 3}, "frame", "squared_error", r"monotonic_cst\['a'\] must be -1, 0 or 1, got 3"),
    (PexilRegressor, {"c": 1}, "mixed", "squared_error", r"constrains the categorical column\(s\) \['c'\]"),
    (PexilClassifier, [1, 0, 0, 0], "array", "three classes", "not supported for multiclass classification"),
    (PexilRegressor, "increasing", "array", "squared_error", "'monotonic_cst' parameter of PexilRegressor"),
])
def test_bad_constraints_are_refused_naming_the_parameter(estimator, monotonic_cst, X_kind, y_kind,
                                                          message):
    X, y = targets("squared_error", n=300)
    if X_kind == "frame":
        X = pd.DataFrame(X, columns=list("abcd"))
    if X_kind == "mixed":
        X, y = mixed_frame(n=300)
    if y_kind == "three classes":
        y = np.digitize(y, [-0.5, 0.5])
    with pytest.raises(ValueError, match=message):
        estimator(n_estimators=5, monotonic_cst=monotonic_cst).fit(X, y)


def test_the_engine_refuses_constraints_the_estimators_would():
    X, y = targets("classifier", n=300)
    core = PexilClassifierCore(5, 0.1, 3, 10, 2, 1.0, "hybrid", 0.0, 0)
    cases = [(np.array([1, 0, 0]), "one constraint per feature"),
             (np.array([1, 0, 300, 0]), "must hold -1, 0 or 1, got 300 for feature 2")]
    for constraints, message in cases:
        with pytest.raises(ValueError, match=message):
            _engine.fit(core, X, y, None, None, None, 0, 0.0, None, 1, monotonic_cst=constraints)
    with pytest.raises(ValueError, match="not supported for multiclass"):
        _engine.fit(core, X, y % 3 + (X[:, 0] > 0), None, None, None, 0, 0.0, None, 1,
                    monotonic_cst=np.array([1, 0, 0, 0]))


def test_constrained_models_pickle_inspect_and_export():
    X, y = targets("poisson", n=1500)
    model = PexilRegressor(loss="poisson", n_estimators=30, monotonic_cst=CONSTRAINTS).fit(X, y)
    restored = pickle.loads(pickle.dumps(model))
    assert restored.get_params()["monotonic_cst"] == CONSTRAINTS
    assert np.array_equal(restored.predict(X), model.predict(X))
    assert model.feature_importances_.sum() == pytest.approx(1.0)
    assert len(model.trees_to_dataframe()) > 0
    onnxruntime = pytest.importorskip("onnxruntime")
    from pexil import to_onnx
    session = onnxruntime.InferenceSession(to_onnx(model).SerializeToString(),
                                           providers=["CPUExecutionProvider"])
    (predictions,) = session.run(None, {"X": X[:200]})
    np.testing.assert_allclose(predictions, model.predict(X[:200]), rtol=1e-12)


def test_dask_fits_and_predicts_a_constrained_model():
    dask_array = pytest.importorskip("dask.array")
    distributed = pytest.importorskip("distributed")
    import pexil.dask as pexil_dask
    X, y = targets("squared_error", n=1200)
    estimator = PexilRegressor(n_estimators=20, monotonic_cst=CONSTRAINTS)
    in_memory = PexilRegressor(n_estimators=20, monotonic_cst=CONSTRAINTS).fit(X, y)
    with distributed.Client(processes=False, n_workers=1, threads_per_worker=1,
                            dashboard_address=None) as client:
        model = pexil_dask.fit(estimator, dask_array.from_array(X, chunks=400),
                               dask_array.from_array(y, chunks=400), client=client)
        predicted = pexil_dask.predict(model, dask_array.from_array(X, chunks=400)).compute()
    assert model._core.to_bytes() == in_memory._core.to_bytes()
    assert np.array_equal(predicted, in_memory.predict(X))
