"""The wider split search of the estimators and the engine's fit: sparse
oblique candidates, axis-only trees and the guard on dense directions. Each
is reproducible bit for bit and the same at every thread count, and with
every option off each split mode gives the cores' own model."""

import pickle

import numpy as np
import pytest
from sklearn.utils._param_validation import InvalidParameterError

from _pexil_core import PexilClassifierCore, PexilRegressorCore
from data import CORE_SETTINGS, rotated_classes
from pexil import PexilClassifier, PexilRegressor, _engine, _params

MODES = ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"]


def table(n=4000, d=8, seed=0, hostile=False):
    """Rows whose target follows two features at an angle, so that sparse
    candidates over those two compete; hostile adds NaN, +-inf and ties,
    which a sparse projection must score as traversal does."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    if hostile:
        X[:, 1] = np.round(X[:, 1], 1)
        X[rng.random(n) < 0.02, 2] = np.nan
        X[rng.random(n) < 0.005, 3] = np.inf
        X[rng.random(n) < 0.005, 3] = -np.inf
    signal_ = X[:, 0] - 0.8 * X[:, 1] + 0.3 * np.sin(3 * X[:, 4])
    return X, signal_


def engine_fit(core_class, X, y, mode, options, n_jobs=1, **params):
    core = core_class(n_estimators=params.pop("n_estimators", 8), split_mode=mode, **params)
    _engine.fit(core, X, y, None, None, None, 0, 0.0, None, n_jobs, oblique_search=options)
    return core


SEARCHES = [
    {"oblique_candidates": 12},
    {"oblique_candidates": 6, "features_per_candidate": 3, "oblique_weights": "random_sign"},
    {"rows_per_dense_term": 800},
    {"rows_per_dense_term": 300, "oblique_candidates": 5},
    {"axis_only": True},
    {"axis_sample": "sefr_ranked", "oblique_candidates": 3},
]


@pytest.mark.parametrize("core_class", [PexilRegressorCore, PexilClassifierCore])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("options", SEARCHES, ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()))
def test_every_search_is_the_same_model_at_every_thread_count(core_class, mode, options):
    X, signal_ = table(hostile=True)
    y = signal_ if core_class is PexilRegressorCore else np.digitize(signal_, [-1.0, 0.5]).astype(np.int64)
    expected = engine_fit(core_class, X, y, mode, options).to_bytes()
    assert engine_fit(core_class, X, y, mode, options).to_bytes() == expected
    for n_jobs in (2, 3, 7):
        assert engine_fit(core_class, X, y, mode, options, n_jobs).to_bytes() == expected, f"{n_jobs} threads"


@pytest.mark.parametrize("core_class", [PexilRegressorCore, PexilClassifierCore])
@pytest.mark.parametrize("mode", MODES)
def test_options_off_give_the_cores_own_model(core_class, mode):
    X, signal_ = table(n=3000, hostile=True)
    y = signal_ if core_class is PexilRegressorCore else np.digitize(signal_, [-1.0, 0.5]).astype(np.int64)
    own = core_class(n_estimators=8, split_mode=mode, subsample=0.8)
    own.fit(X, y)
    off = {"oblique_candidates": 0, "features_per_candidate": 5, "oblique_weights": "random_sign",
           "axis_only": False, "rows_per_dense_term": 0}
    for options in (None, {}, off):
        for n_jobs in (1, 3):
            core = engine_fit(core_class, X, y, mode, options, n_jobs, subsample=0.8)
            assert core.to_bytes() == own.to_bytes(), (options, n_jobs)


@pytest.mark.parametrize("estimator", [PexilRegressor, PexilClassifier])
def test_estimators_with_the_wider_search_give_one_model_for_every_n_jobs(estimator, monkeypatch):
    # Small tables fitted on the threads n_jobs asks for, as large ones are.
    monkeypatch.setattr(_params, "VALUES_PER_FIT_THREAD", 1)
    X, signal_ = table(n=3000, hostile=True)
    X[np.isinf(X)] = np.nan
    y = signal_ if estimator is PexilRegressor else np.where(signal_ > 0, "yes", "no")
    settings = dict(n_estimators=6, oblique_candidates=6, rows_per_dense_term=400, axis_sample="sefr_ranked",
                    handle_missing="passthrough")
    first = estimator(n_jobs=1, **settings).fit(X, y)._core.to_bytes()
    for n_jobs in (2, 3, 7):
        assert estimator(n_jobs=n_jobs, **settings).fit(X, y)._core.to_bytes() == first, f"{n_jobs} threads"


def node_kinds(model):
    frame = model.trees_to_dataframe()
    return frame[frame["kind"] != "leaf"]


def test_sparse_candidates_are_zero_outside_their_features_and_win_nodes():
    X, signal_ = table(n=3000, d=12)
    y = signal_ > 0
    # Rows per dense term above half the rows: no node keeps the full
    # direction, so every oblique split is a sparse candidate.
    model = PexilClassifier(n_estimators=10, split_mode="sefr_only", oblique_candidates=8,
                            features_per_candidate=3, rows_per_dense_term=3000).fit(X, y)
    inner = node_kinds(model)
    oblique = inner[inner["kind"] == "oblique"]
    assert len(oblique) == len(inner) > 0
    terms = [int(np.count_nonzero(coef)) for coef in oblique["coef"]]
    assert max(terms) <= 3 and min(terms) >= 2
    # Beside the full direction, a pair over the two features of the
    # boundary wins some nodes.
    wide = PexilClassifier(n_estimators=10, split_mode="sefr_only", oblique_candidates=16,
                           features_per_candidate=2).fit(X, y)
    pairs = [np.flatnonzero(coef).tolist() for coef in node_kinds(wide)["coef"]
             if np.count_nonzero(coef) == 2]
    assert [0, 1] in pairs


def test_axis_trees_hold_axis_cuts_only():
    X, y = rotated_classes(n=600)
    oblique = PexilClassifier(n_estimators=20, split_mode="hybrid").fit(X, y)
    assert (node_kinds(oblique)["kind"] == "oblique").any()
    axis = PexilClassifier(**CORE_SETTINGS | {"n_estimators": 20, "split_mode": "axis",
                                              "oblique_candidates": 8}).fit(X, y)
    kinds = node_kinds(axis)
    assert len(kinds) > 0 and (kinds["kind"] == "axis").all()
    # The same model as the engine's axis-only fit over the core's hybrid mode.
    core = PexilClassifierCore(n_estimators=20, split_mode="hybrid")
    _engine.fit(core, np.asarray(X, dtype=np.float64), y.astype(np.int64), None, None, None, 0, 0.0, None, 1,
                oblique_search={"axis_only": True})
    assert axis._core.to_bytes() == core.to_bytes()


def test_axis_trees_of_a_regressor_find_every_feature():
    # One strong column among many: the exact search over every feature
    # takes it at the root.
    rng = np.random.default_rng(2)
    X = rng.normal(size=(500, 30))
    y = 5.0 * (X[:, 17] > 0.3) + 0.1 * rng.normal(size=500)
    model = PexilRegressor(n_estimators=3, max_depth=1, split_mode="axis").fit(X, y)
    roots = model.trees_to_dataframe().query("node == 0")
    assert (roots["feature"] == "x17").all() or (roots["feature"] == 17).all()


def test_a_ranked_axis_sample_finds_the_strong_column_the_random_one_misses():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(800, 100))
    y = 5.0 * (X[:, 61] > 0.4) + 0.1 * rng.normal(size=800)
    roots = {}
    for sample in ("random", "sefr_ranked"):
        model = PexilRegressor(n_estimators=20, max_depth=1, axis_sample=sample).fit(X, y)
        frame = model.trees_to_dataframe().query("node == 0")
        roots[sample] = int(((frame["kind"] == "axis") & (frame["feature"].astype(str) == "x61")).sum())
    # Ten random columns of a hundred: x61 is drawn for about one root in ten.
    assert roots["sefr_ranked"] == 20 and roots["random"] < 10, roots


REFUSED = [
    ("oblique_candidates", -1, r"an int in the range \[0, 2147483647\]"),
    ("oblique_candidates", 2.0, r"an int in the range \[0, 2147483647\]"),
    ("oblique_candidates", True, r"an int in the range \[0, 2147483647\]"),
    ("features_per_candidate", 0, r"an int in the range \[1, 2147483647\]"),
    ("oblique_weights", "gaussian", r"a str among \{('random_sign', 'sefr'|'sefr', 'random_sign')\}"),
    ("rows_per_dense_term", -5, r"an int in the range \[0, 2147483647\]"),
    ("split_mode", "oblique", r"a str among"),
    ("axis_sample", "all", r"a str among \{('random', 'sefr_ranked'|'sefr_ranked', 'random')\}"),
]


@pytest.mark.parametrize("estimator", [PexilClassifier, PexilRegressor])
@pytest.mark.parametrize("name, value, allowed", REFUSED, ids=[f"{n}={v!r}" for n, v, _ in REFUSED])
def test_refused_search_settings_name_the_parameter_and_range(estimator, name, value, allowed):
    X, y = rotated_classes(n=60)
    with pytest.raises(InvalidParameterError, match=rf"^The '{name}' parameter of {estimator.__name__} "
                                                    rf"must be {allowed}"):
        estimator(**{name: value}).fit(X, y)


@pytest.mark.parametrize("options, error, message", [
    ({"oblique_candidates": -1}, ValueError, r"^oblique_candidates must be at least 0, got -1$"),
    ({"features_per_candidate": 0}, ValueError, r"^features_per_candidate must be at least 1, got 0$"),
    ({"rows_per_dense_term": -2}, ValueError, r"^rows_per_dense_term must be at least 0, got -2$"),
    ({"oblique_weights": "dense"}, ValueError, r"^oblique_weights must be 'sefr' or 'random_sign', got 'dense'$"),
    ({"oblique_candidates": True}, TypeError, r"oblique_candidates'\] must be an int"),
    ({"oblique_candidates": 2**40}, ValueError, r"oblique_candidates must fit in 32 bits"),
    ({"axis_only": 1}, TypeError, r"axis_only'\] must be a bool"),
    ({"axis_sample": "all"}, ValueError, r"^axis_sample must be 'random' or 'sefr_ranked', got 'all'$"),
    ({"candidates": 4}, ValueError, r"^oblique_search has no option 'candidates' \(oblique_candidates, "),
    ([("oblique_candidates", 4)], TypeError, r"^oblique_search must be a dict or None$"),
])
def test_the_engine_refuses_bad_search_options_before_fitting(options, error, message):
    X, signal_ = table(n=200)
    core = PexilRegressorCore(n_estimators=2)
    before = core.to_bytes()
    with pytest.raises(error, match=message):
        _engine.fit(core, X, signal_, None, None, None, 0, 0.0, None, 1, oblique_search=options)
    assert core.to_bytes() == before


def test_a_model_pickled_before_the_search_settings_existed_takes_their_defaults():
    X, y = rotated_classes(n=200)
    # Fitted with the settings such models were fitted with.
    model = PexilClassifier(**CORE_SETTINGS | {"n_estimators": 5}).fit(X, y)
    state = model.__getstate__()
    for name in ("oblique_candidates", "features_per_candidate", "oblique_weights", "rows_per_dense_term",
                 "axis_sample"):
        del state[name]
    restored = PexilClassifier.__new__(PexilClassifier)
    restored.__setstate__(state)
    assert restored.get_params() == model.get_params()
    assert np.array_equal(restored.predict(X), model.predict(X))
    assert restored.fit(X, y)._core.to_bytes() == model._core.to_bytes()
