"""The module and the two core classes as Python sees them."""

import pickle

import pytest

import _pexil_core
from _pexil_core import PexilClassifierCore, PexilRegressorCore

SPLIT_MODE_MESSAGE = "split_mode must be one of sefr_only, axis_fallback, hybrid_sampled, hybrid"
CONSTRUCTOR_PARAMETERS = [
    ("n_estimators", "100"), ("learning_rate", "0.1"), ("max_depth", "3"),
    ("min_samples_leaf", "10"), ("min_samples_split", "2"), ("subsample", "1.0"),
    ("split_mode", "'hybrid_sampled'"), ("reg_lambda", "0.0"), ("random_state", "0"),
]


def test_module_docstring_is_one_line_and_only_the_two_classes_are_public():
    assert _pexil_core.__doc__ and "\n" not in _pexil_core.__doc__
    public = sorted(name for name in dir(_pexil_core) if not name.startswith("_"))
    assert public == ["PexilClassifierCore", "PexilRegressorCore"]


def test_constructor_signature_lists_the_nine_hyperparameters_in_order(core_class):
    signature = core_class.__init__.__doc__.splitlines()[0]
    positions = [signature.index(f"{name}: ") for name, _ in CONSTRUCTOR_PARAMETERS]
    assert positions == sorted(positions)
    for name, default in CONSTRUCTOR_PARAMETERS:
        assert f"{name}: " in signature and f" = {default}" in signature.split(f"{name}: ")[1].split(",")[0]


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((200, 0.05), {}),
    ((), {"random_state": 7}),
    ((0, -1.0, 0, 0, 0, 3.0, "hybrid", -2.0, -1), {}),
    ((-5,), {"subsample": float("nan"), "learning_rate": 1}),
    ((True,), {"max_depth": False}),
])
def test_constructor_accepts_any_values_in_range(core_class, args, kwargs):
    core = core_class(*args, **kwargs)
    assert core.fitted is False


@pytest.mark.parametrize("kwargs", [
    {"n_estimators": 2.5},
    {"max_depth": 2**31},
    {"random_state": -(2**31) - 1},
    {"min_samples_leaf": "3"},
    {"learning_rate": "fast"},
    {"split_mode": 3},
])
def test_constructor_refuses_unconvertible_scalars_with_type_error(core_class, kwargs):
    with pytest.raises(TypeError):
        core_class(**kwargs)


@pytest.mark.parametrize("split_mode", ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid",
                                        b"hybrid", bytearray(b"sefr_only")])
def test_every_split_mode_name_is_accepted(core_class, split_mode):
    core_class(split_mode=split_mode)


@pytest.mark.parametrize("split_mode", ["Hybrid", "hybrid ", " hybrid", "sefr", "", "HYBRID_SAMPLED",
                                        "hybrid_sample", "hybrid\0"])
def test_unknown_split_mode_texts_are_refused(core_class, split_mode):
    with pytest.raises(ValueError) as error:
        core_class(split_mode=split_mode)
    assert str(error.value) == SPLIT_MODE_MESSAGE


def test_unfitted_cores_report_their_initial_state(core_class):
    core = core_class()
    assert core.fitted is False
    assert core.n_features_in == 0
    assert core.best_iteration == 0
    assert core.validation_loss == []
    assert core.model_size_bytes() == 0
    if core_class is PexilClassifierCore:
        assert core.n_classes == 0


def test_validation_loss_is_a_fresh_list_on_every_read(core_class):
    core = core_class()
    losses = core.validation_loss
    losses.append(1.0)
    assert core.validation_loss == []
    assert core.validation_loss is not core.validation_loss


@pytest.mark.parametrize("name", ["fitted", "n_features_in", "best_iteration", "validation_loss"])
def test_properties_are_read_only(core_class, name):
    core = core_class()
    with pytest.raises(AttributeError):
        setattr(core, name, 1)


def test_instances_take_no_new_attributes(core_class):
    core = core_class()
    with pytest.raises(AttributeError):
        core.learning_rate = 0.5
    assert not hasattr(core, "__dict__")


def test_the_regressor_has_no_classifier_members():
    core = PexilRegressorCore()
    for name in ["n_classes", "predict_proba", "decision_function"]:
        with pytest.raises(AttributeError):
            getattr(core, name)


def test_classifier_n_classes_is_read_only():
    with pytest.raises(AttributeError):
        PexilClassifierCore().n_classes = 3


def test_cores_cannot_be_pickled(core_class):
    with pytest.raises(TypeError):
        pickle.dumps(core_class())


def test_cores_can_be_subclassed(core_class):
    class Custom(core_class):
        pass

    assert Custom(n_estimators=3).fitted is False


def test_members_have_no_handwritten_docstrings(core_class):
    for name, member in vars(core_class).items():
        if name.startswith("__") or isinstance(member, property):
            continue
        doc = getattr(core_class, name).__doc__ or ""
        assert all(line.startswith(name) or not line.strip() for line in doc.splitlines()), name


@pytest.mark.parametrize("core_class, members", [
    (PexilClassifierCore, ["__init__", "fit", "validation_loss", "best_iteration", "predict",
                           "predict_proba", "decision_function", "fitted", "n_features_in",
                           "n_classes", "model_size_bytes", "to_bytes", "from_bytes"]),
    (PexilRegressorCore, ["__init__", "fit", "validation_loss", "best_iteration", "predict",
                          "fitted", "n_features_in", "model_size_bytes", "to_bytes", "from_bytes"]),
])
def test_members_are_registered_in_order_with_their_kinds(core_class, members):
    # pybind11 adds its own private helpers; only the public members count.
    registered = [name for name in vars(core_class)
                  if name == "__init__" or not name.startswith("_")]
    assert registered == members
    properties = {name for name in members if isinstance(vars(core_class)[name], property)}
    expected_properties = {"validation_loss", "best_iteration", "fitted", "n_features_in", "n_classes"}
    assert properties == expected_properties & set(members)
    assert isinstance(vars(core_class)["from_bytes"], staticmethod)
