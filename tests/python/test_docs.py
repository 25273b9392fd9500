"""The estimators' documentation: every parameter and public method is
documented in numpydoc form, and the examples run."""

import doctest
import inspect
import re

import pytest

from pexil import PexilClassifier, PexilRegressor

ESTIMATORS = [PexilClassifier, PexilRegressor]


def section(docstring, title):
    """The entries ("name : type" lines) of one numpydoc section."""
    match = re.search(rf"^{title}\n-+\n(.*?)(?=^\S[^\n]*\n-+\n|\Z)", docstring, re.S | re.M)
    assert match, f"no {title} section"
    return re.findall(r"^(\w+) :", match.group(1), re.M)


@pytest.mark.parametrize("estimator", ESTIMATORS)
def test_every_parameter_is_documented_in_signature_order(estimator):
    parameters = list(inspect.signature(estimator).parameters)
    assert section(estimator.__doc__, "Parameters") == parameters


@pytest.mark.parametrize("estimator", ESTIMATORS)
def test_every_fitted_attribute_is_documented(estimator):
    from data import rotated_classes

    X, y = rotated_classes(n=100)
    model = estimator(n_estimators=3).fit(X, y, eval_set=[(X, y)])
    public = {name for name in vars(model) if name.endswith("_") and not name.startswith("_")}
    public.add("feature_names_in_")  # set for data frames only
    # Attributes computed from the fitted model on each read.
    public |= {name for name in dir(estimator) if name.endswith("_") and not name.startswith("_")
               and isinstance(getattr(estimator, name), property)}
    assert set(section(estimator.__doc__, "Attributes")) == public


@pytest.mark.parametrize("estimator", ESTIMATORS)
def test_public_methods_document_their_parameters_and_returns(estimator):
    for name in ("fit", "predict", "predict_proba", "decision_function"):
        if not hasattr(estimator, name):
            continue
        method = getattr(estimator, name)
        parameters = [p for p in inspect.signature(method).parameters if p != "self"]
        assert section(method.__doc__, "Parameters") == parameters, name
        assert section(method.__doc__, "Returns"), name


@pytest.mark.parametrize("estimator", ESTIMATORS)
def test_the_examples_run(estimator):
    finder = doctest.DocTestFinder(recurse=False)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    for test in finder.find(estimator, estimator.__name__):
        runner.run(test)
    assert runner.failures == 0 and runner.tries > 0
