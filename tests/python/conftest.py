import pytest

import _pexil_core


@pytest.fixture(params=["classifier", "regressor"])
def core_class(request):
    """Each test that takes this fixture runs once per core class."""
    if request.param == "classifier":
        return _pexil_core.PexilClassifierCore
    return _pexil_core.PexilRegressorCore
