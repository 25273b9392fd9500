"""Hyperparameters: each refused value names its parameter and range, and
random_state follows scikit-learn's conventions."""

import re

import numpy as np
import pytest
from sklearn.utils._param_validation import InvalidParameterError

import _pexil_core
from data import CORE_SETTINGS, linear_regression, rotated_classes
from pexil import PexilClassifier, PexilRegressor
from pexil._params import CORE_PARAMS

X, Y = rotated_classes(n=80)

REFUSED = [
    ("n_estimators", 0, r"an int in the range \[1, 2147483647\]"),
    ("n_estimators", True, r"an int in the range \[1, 2147483647\]"),
    ("n_estimators", 2.5, r"an int in the range"),
    ("n_estimators", 2**31, r"an int in the range"),
    ("learning_rate", -1.0, r"a float in the range \(0.0, inf\)"),
    ("learning_rate", 0.0, r"a float in the range \(0.0, inf\)"),
    ("learning_rate", np.nan, r"a float in the range \(0.0, inf\)"),
    ("learning_rate", np.inf, r"a float in the range \(0.0, inf\)"),
    ("learning_rate", "fast", r"a float in the range"),
    ("max_depth", 0, r"an int in the range \[1, 2147483647\]"),
    ("min_samples_leaf", 0, r"an int in the range \[1, 2147483647\]"),
    ("min_samples_split", 1, r"an int in the range \[2, 2147483647\]"),
    ("subsample", 0.0, r"a float in the range \(0.0, 1.0\]"),
    ("subsample", -0.5, r"a float in the range \(0.0, 1.0\]"),
    ("subsample", 1.5, r"a float in the range \(0.0, 1.0\]"),
    ("subsample", False, r"a float in the range \(0.0, 1.0\]"),
    ("split_mode", "Hybrid", r"a str among"),
    ("split_mode", None, r"a str among"),
    ("reg_lambda", -0.1, r"a float in the range \[0.0, inf\)"),
    ("reg_lambda", np.nan, r"a float in the range \[0.0, inf\)"),
    ("random_state", 2**31, r"an int in the range \[-2147483648, 2147483647\]"),
    ("random_state", "seed", r"an int in the range"),
    ("early_stopping_rounds", -2, r"an int in the range \[0, 2147483647\]"),
    ("validation_fraction", 1.0, r"a float in the range \(0.0, 1.0\)"),
    ("validation_fraction", 0, r"a float in the range \(0.0, 1.0\)"),
    ("time_limit", -5, r"a float in the range \(0.0, inf\) or None"),
    ("time_limit", 0, r"a float in the range \(0.0, inf\) or None"),
    ("time_limit", np.nan, r"a float in the range \(0.0, inf\) or None"),
    ("time_limit", True, r"a float in the range \(0.0, inf\) or None"),
    ("handle_missing", "mean", r"a str among"),
    ("max_onehot_categories", -1, r"an int in the range \[0, 2147483647\]"),
    ("categorical_features", "auto", r"a str among \{'from_dtype'\}"),
]


@pytest.mark.parametrize("estimator", [PexilClassifier, PexilRegressor])
@pytest.mark.parametrize("name, value, allowed", REFUSED,
                         ids=[f"{name}={value!r}" for name, value, _ in REFUSED])
def test_refused_values_name_the_parameter_and_its_range(estimator, name, value, allowed):
    pattern = rf"^The '{name}' parameter of {estimator.__name__} must be {allowed}.*" \
              rf"Got {re.escape(repr(value))} instead\.$"
    with pytest.raises(InvalidParameterError, match=pattern):
        estimator(**{name: value}).fit(X, Y)


@pytest.mark.parametrize("name, value", [
    ("n_estimators", 1), ("learning_rate", 1e-3), ("learning_rate", 5), ("max_depth", 1),
    ("min_samples_leaf", 1), ("subsample", 1.0), ("subsample", np.float32(0.5)),
    ("reg_lambda", 0.0), ("random_state", -7), ("random_state", np.int64(3)),
    ("time_limit", 1e9), ("time_limit", None), ("early_stopping_rounds", 0),
    ("categorical_features", None), ("categorical_features", [0]),
])
def test_boundary_values_are_accepted(name, value):
    model = PexilClassifier(**({"n_estimators": 3} | {name: value})).fit(X, Y)
    assert model.predict(X).shape == (80,)


def test_the_core_settings_fit_the_cores_own_defaults():
    # The estimators' defaults were chosen on real tables; the cores keep
    # their own, which CORE_SETTINGS restates for the tests that compare them.
    params = PexilRegressor(**CORE_SETTINGS).get_params()
    assert params["reg_lambda"] == 0.0   # the one hyperparameter the bytes do not hold
    for core_class in (_pexil_core.PexilRegressorCore, _pexil_core.PexilClassifierCore):
        assert core_class().to_bytes() == core_class(*(params[name] for name in CORE_PARAMS)).to_bytes()
    X_reg, y_reg = linear_regression(n=200)
    core = _pexil_core.PexilRegressorCore()
    core.fit(X_reg, y_reg)
    assert PexilRegressor(**CORE_SETTINGS).fit(X_reg, y_reg)._core.to_bytes() == core.to_bytes()


# --- random_state ---------------------------------------------------------------

def test_an_integer_seed_is_used_as_given_and_repeats_the_model():
    X_reg, y_reg = linear_regression(n=200)
    first = PexilRegressor(n_estimators=10, subsample=0.5, random_state=5).fit(X_reg, y_reg)
    second = PexilRegressor(n_estimators=10, subsample=0.5, random_state=5).fit(X_reg, y_reg)
    assert first.seed_ == 5
    assert first._core.to_bytes() == second._core.to_bytes()


@pytest.mark.parametrize("random_state", [None, np.random.RandomState(0)], ids=["None", "RandomState"])
def test_a_drawn_seed_differs_between_fits_and_reproduces_its_fit(random_state):
    X_reg, y_reg = linear_regression(n=200)
    model = PexilRegressor(n_estimators=10, subsample=0.5, random_state=random_state)
    first_seed, first_bytes = model.fit(X_reg, y_reg).seed_, model._core.to_bytes()
    second_seed, second_bytes = model.fit(X_reg, y_reg).seed_, model._core.to_bytes()
    assert first_seed != second_seed and first_bytes != second_bytes
    assert 0 <= first_seed < 2**31 - 1
    again = PexilRegressor(n_estimators=10, subsample=0.5, random_state=first_seed).fit(X_reg, y_reg)
    assert again._core.to_bytes() == first_bytes


def test_a_drawn_seed_follows_numpy_global_seed():
    X_reg, y_reg = linear_regression(n=100)
    np.random.seed(42)
    first = PexilRegressor(n_estimators=2, random_state=None).fit(X_reg, y_reg).seed_
    np.random.seed(42)
    assert PexilRegressor(n_estimators=2, random_state=None).fit(X_reg, y_reg).seed_ == first
