"""The entry checks of both fit methods: their order and messages, and that a
refused call changes nothing."""

import numpy as np
import pytest

from _pexil_core import PexilClassifierCore, PexilRegressorCore

X = np.arange(12.0).reshape(6, 2)
Y_REG = np.arange(6.0)
Y_IDX = np.array([0, 1, 0, 1, 0, 1])


def names(kind):
    if kind == "regressor":
        return PexilRegressorCore, "y", "y_val", Y_REG
    return PexilClassifierCore, "y_idx", "y_val_idx", Y_IDX


# (arguments besides X and the targets, expected message); {t} is the target
# name and {v} the validation target name.
REFUSED_CALLS = [
    ({"X": np.arange(6.0)}, "X must be a 2-D array"),
    ({"X": 3.0}, "X must be a 2-D array"),
    ({"X": np.zeros((6, 2, 1))}, "X must be a 2-D array"),
    ({"targets": np.zeros((6, 1))}, "{t} must be a 1-D array"),
    ({"X": np.zeros((5, 2))}, "X and {t} must have the same number of rows"),
    ({"X": np.zeros((5, 2)), "targets": np.zeros((6, 1))}, "{t} must be a 1-D array"),
    ({"sample_weight": np.ones((6, 1))}, "sample_weight must be a 1-D array"),
    ({"sample_weight": np.ones(7)}, "sample_weight length must match X rows"),
    ({"sample_weight": np.ones(7), "early_stopping_rounds": -1}, "sample_weight length must match X rows"),
    ({"early_stopping_rounds": -1}, "early_stopping_rounds must be non-negative"),
    ({"early_stopping_rounds": 3}, "early_stopping_rounds requires X_val and y_val"),
    ({"early_stopping_rounds": -1, "X_val": np.zeros((1, 3))}, "early_stopping_rounds must be non-negative"),
    ({"X_val": [1.0, 2.0]}, "X_val must be a 2-D array"),
    ({"X_val": np.zeros((2, 3))}, "X_val has incorrect number of features"),
    ({"X_val": np.zeros((2, 3)), "val": None}, "X_val has incorrect number of features"),
    ({"X_val": np.zeros((2, 2))}, "X_val requires {v}"),
    ({"X_val": np.zeros((2, 2)), "val": np.zeros((2, 1))}, "{v} must be a 1-D array"),
    ({"X_val": np.zeros((2, 2)), "val": np.zeros(3)}, "X_val and {v} must have the same number of rows"),
]


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
@pytest.mark.parametrize("changes, message", REFUSED_CALLS)
def test_first_failing_check_alone_is_reported(kind, changes, message):
    core_class, target_name, validation_name, targets = names(kind)
    arguments = {"X": X, target_name: targets}
    for key, value in changes.items():
        if key == "targets":
            arguments[target_name] = value
        elif key == "val":
            arguments[validation_name] = value
        else:
            arguments[key] = value
    with pytest.raises(ValueError) as error:
        core_class(n_estimators=2).fit(**arguments)
    assert str(error.value) == message.format(t=target_name, v=validation_name)


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_validation_targets_without_X_val_are_never_looked_at(kind):
    core_class, target_name, validation_name, targets = names(kind)
    core = core_class(n_estimators=2)
    core.fit(X, targets, **{validation_name: ["not", "numbers"]}, early_stopping_rounds=0)
    assert core.fitted


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_unconvertible_optional_arguments_raise_numpy_errors(kind):
    core_class, target_name, validation_name, targets = names(kind)
    with pytest.raises(ValueError, match="could not convert"):
        core_class().fit(X, targets, sample_weight=["heavy"] * 6)
    with pytest.raises(ValueError, match="could not convert|invalid literal"):
        core_class().fit(X, targets, X_val=np.zeros((2, 2)), **{validation_name: ["a", "b"]})


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_unconvertible_required_arguments_raise_type_error(kind):
    core_class, target_name, _, targets = names(kind)
    with pytest.raises(TypeError):
        core_class().fit([["a", "b"]] * 6, targets)
    with pytest.raises(TypeError):
        core_class().fit(X, ["x"] * 6)


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_empty_validation_set_is_accepted_and_inactive(kind):
    core_class, target_name, validation_name, targets = names(kind)
    core = core_class(n_estimators=4)
    core.fit(X, targets, X_val=np.zeros((0, 2)), **{validation_name: np.zeros(0)},
             early_stopping_rounds=1)
    assert core.validation_loss == []
    assert core.best_iteration == 4


def snapshot(core):
    state = (core.fitted, core.n_features_in, core.best_iteration, core.validation_loss,
             core.model_size_bytes(), core.predict(X).tolist())
    if isinstance(core, PexilClassifierCore):
        state += (core.n_classes, core.predict_proba(X).tolist())
    return state


REFUSED_ON_FITTED = [
    lambda core, t: core.fit(np.zeros((3, 5)), t[:3] * 0 + 2, early_stopping_rounds=-1),
    lambda core, t: core.fit(np.zeros((6, 7)), t, sample_weight=np.ones(2)),
    lambda core, t: core.fit(np.zeros((6, 7)), t, X_val=np.zeros((1, 7))),
    lambda core, t: core.fit(np.zeros((6, 7)), t, X_val=np.zeros((1, 6)), early_stopping_rounds=1),
]


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
@pytest.mark.parametrize("refused_call", REFUSED_ON_FITTED)
def test_refused_call_leaves_a_fitted_core_unchanged(kind, refused_call):
    core_class, _, _, targets = names(kind)
    core = core_class(n_estimators=3, min_samples_leaf=1)
    core.fit(X, targets)
    before = snapshot(core)
    with pytest.raises(ValueError):
        refused_call(core, targets)
    assert snapshot(core) == before


def test_classifier_errors_after_the_checks_leave_the_core_unchanged():
    core = PexilClassifierCore(n_estimators=3, min_samples_leaf=1)
    core.fit(X, Y_IDX)
    before = snapshot(core)
    failing_fits = [
        ({"X_val": X[:2], "y_val_idx": np.array([0, 2])}, "validation labels must be less than the number of classes"),
        ({"X_val": X[:2], "y_val_idx": np.array([-1, -1])}, "validation set has no rows with a class seen in training"),
    ]
    for extra, message in failing_fits:
        with pytest.raises(ValueError, match=message):
            core.fit(np.zeros((6, 2)), Y_IDX, **extra)
        assert snapshot(core) == before
    for bad_labels in (np.array([0, 1, -1, 0, 1, 0]), np.array([0, 1, 2**40, 0, 1, 0])):
        with pytest.raises(ValueError, match="y_idx"):
            core.fit(X, bad_labels)
        assert snapshot(core) == before
    with pytest.raises(ValueError):
        PexilClassifierCore(n_estimators=-1).fit(X, Y_IDX)
    with pytest.raises(ValueError):
        PexilClassifierCore(n_estimators=2**30).fit(X, np.array([0, 1, 2, 3, 0, 1]))


@pytest.mark.parametrize("labels, n_rows, accepted", [
    ([0, 10**7], 2, False),        # two rows must not build ten million classes
    ([0, 2**31 - 2], 2, False),
    ([0, 1024 - 1], 2, True),      # sparse indices in tiny fits stay allowed
    ([0, 1024], 2, False),
    ([0, 1499], 1500, True),       # as many classes as rows
    ([0, 1500], 1500, False),
])
def test_class_count_is_bounded_by_the_rows_or_a_small_allowance(labels, n_rows, accepted):
    y_idx = np.zeros(n_rows, dtype=np.int64)
    y_idx[:2] = labels
    core = PexilClassifierCore(n_estimators=0)
    if accepted:
        core.fit(np.zeros((n_rows, 1)), y_idx)
        assert core.n_classes == labels[1] + 1
    else:
        with pytest.raises(ValueError, match=rf"y_idx implies {labels[1] + 1} classes .* {n_rows} training rows and 1024"):
            core.fit(np.zeros((n_rows, 1)), y_idx)
        assert not core.fitted


def test_negative_n_estimators_is_a_value_error_before_any_round():
    core = PexilRegressorCore(n_estimators=-5)
    with pytest.raises(ValueError):
        core.fit(X, Y_REG)
    assert not core.fitted


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_all_seven_arguments_by_position(kind):
    core_class, _, _, targets = names(kind)
    by_position = core_class(n_estimators=3, min_samples_leaf=1)
    by_position.fit(X, targets, None, None, None, 0, 0.0)
    plain = core_class(n_estimators=3, min_samples_leaf=1)
    plain.fit(X, targets)
    assert by_position.predict(X).tolist() == plain.predict(X).tolist()
