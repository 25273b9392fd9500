"""What users read when a call goes wrong: errors that name the estimator
they called, and warnings that point at their own line."""

import inspect
import pickle
import re
import warnings

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import cross_val_score

from pexil import PexilClassifier, PexilRegressor
from pexil._base import PexilBoosting

pd = pytest.importorskip("pandas")

ESTIMATORS = [PexilClassifier, PexilRegressor]


@pytest.mark.parametrize("estimator", ESTIMATORS, ids=lambda e: e.__name__)
@pytest.mark.parametrize("call, message", [
    (lambda e: e(max_bins=255), "{name}.__init__() got an unexpected keyword argument 'max_bins'"),
    (lambda e: e(50), "{name}.__init__() takes 1 positional argument but 2 were given"),
    (lambda e: e(n_estimator=5), "{name}.__init__() got an unexpected keyword argument "
                                 "'n_estimator'. Did you mean 'n_estimators'?"),
], ids=["unknown keyword", "positional", "misspelt"])
def test_a_wrong_argument_names_the_estimator_called(estimator, call, message):
    with pytest.raises(TypeError) as error:
        call(estimator)
    assert str(error.value) == message.format(name=estimator.__name__)


@pytest.mark.parametrize("estimator", ESTIMATORS, ids=lambda e: e.__name__)
def test_each_estimators_own_init_keeps_the_shared_parameters(estimator):
    shared = inspect.signature(PexilBoosting.__init__)
    own = list(inspect.signature(estimator.__init__).parameters.values())
    # The shared parameters first, then the estimator's own.
    assert own[:len(shared.parameters)] == list(shared.parameters.values())
    assert inspect.signature(estimator.__init__).return_annotation == shared.return_annotation
    own_defaults = {p.name: p.default for p in own[len(shared.parameters):]}
    model = estimator(n_estimators=7, handle_missing="passthrough")
    assert model.get_params() == {name: p.default for name, p in shared.parameters.items()
                                  if name != "self"} | own_defaults | {
                                      "n_estimators": 7, "handle_missing": "passthrough"}
    copy = clone(model).set_params(max_depth=2)
    assert (copy.n_estimators, copy.max_depth, model.max_depth) == (7, 2, 3)
    assert pickle.loads(pickle.dumps(model)).get_params() == model.get_params()
    assert repr(model) == f"{estimator.__name__}(handle_missing='passthrough', n_estimators=7)"


def time_limited_fit(estimator):
    X = np.random.default_rng(0).normal(size=(400, 5))
    estimator(n_estimators=200, time_limit=1e-9).fit(X, X[:, 0] > 0)


def fit_with_an_empty_column(estimator):
    X = pd.DataFrame({"empty": [np.nan] * 40, "x": np.arange(40.0)})
    estimator(n_estimators=2).fit(X, np.arange(40) % 2)


def cross_validated_fit_with_an_empty_column(estimator):
    X = np.c_[np.full(60, np.nan), np.arange(60.0)]
    cross_val_score(estimator(n_estimators=2), X, np.arange(60) % 2, cv=2)


@pytest.mark.parametrize("estimator", ESTIMATORS, ids=lambda e: e.__name__)
@pytest.mark.parametrize("call, category, message, caller", [
    (time_limited_fit, ConvergenceWarning, "time_limit=1e-09 s stopped the fit after 1 of 200",
     __file__),
    (fit_with_an_empty_column, UserWarning, r"features \['empty'\] have no values", __file__),
    # Called by scikit-learn, the warning points at the line there that called fit.
    (cross_validated_fit_with_an_empty_column, UserWarning, r"features \[0\] have no values",
     "sklearn/model_selection/_validation.py"),
], ids=["time limit", "empty column", "through scikit-learn"])
def test_warnings_point_at_the_line_that_called_the_library(estimator, call, category, message,
                                                            caller):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call(estimator)
    ours = [w for w in caught if issubclass(w.category, category)
            and re.search(message, str(w.message))]
    assert ours
    assert all(warning.filename.endswith(caller) for warning in ours), ours[0].filename
