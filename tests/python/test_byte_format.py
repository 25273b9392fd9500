"""to_bytes / from_bytes of both cores, as seen from Python."""

import re
import struct

import numpy as np
import pytest

from _pexil_core import PexilClassifierCore, PexilRegressorCore

TOO_SMALL = "Pexil deserialize: buffer too small"
BAD_MAGIC = "Pexil deserialize: invalid magic header"
END_OF_BUFFER = "Pexil deserialize: unexpected end of buffer"
CLASSIFIER_MISMATCH = "Pexil deserialize: classifier model length mismatch"
REGRESSOR_MISMATCH = "Pexil deserialize: regressor model length mismatch"

REGRESSOR_L_OFFSET = 52
CLASSIFIER_L_OFFSET = 56
SPLIT_MODE_OFFSET = 39
FITTED_OFFSET = 47
TREE_COUNT_OFFSET = 76
ROOT_OFFSET = 84


def node_record(is_leaf, value, bias, left, right, coef=()):
    fields = struct.pack("<?ddii", is_leaf, value, bias, left, right)
    return fields + struct.pack(f"<i{len(coef)}d", len(coef), *coef)


def worked_example():
    """Fitted regressor on two features: base 0.25, one stump x[0] <= 0.5 -> -1 else 1."""
    header = b"PEXILR1" + struct.pack("<idiiidii?i", 1, 0.1, 1, 1, 2, 1.0, 1, 7, True, 2)
    block = (
        struct.pack("<iddi", 2, 0.1, 0.25, 1)
        + struct.pack("<ii", 3, 0)
        + node_record(False, 0.0, -0.5, 1, 2, (1.0, 0.0))
        + node_record(True, -1.0, 0.0, -1, -1)
        + node_record(True, 1.0, 0.0, -1, -1)
    )
    data = header + struct.pack("<i", len(block)) + block
    assert len(data) == 191
    return data


def with_int32(data, offset, value):
    return data[:offset] + struct.pack("<i", value) + data[offset + 4 :]


def with_byte(data, offset, value):
    return data[:offset] + bytes([value]) + data[offset + 1 :]


def int32_at(data, offset):
    return struct.unpack_from("<i", data, offset)[0]


# ---------------------------------------------------------------- worked example


def test_worked_example_loads_as_fitted_regressor_and_writes_back_unchanged():
    data = worked_example()
    core = PexilRegressorCore.from_bytes(data)
    assert type(core) is PexilRegressorCore
    assert core.fitted is True
    assert core.n_features_in == 2
    assert core.validation_loss == []
    assert core.best_iteration == 0
    assert core.model_size_bytes() == 80 + 32 + 3 * 56 + 8 * 2
    assert core.to_bytes() == data


def test_worked_example_predicts_base_score_plus_scaled_leaf():
    core = PexilRegressorCore.from_bytes(worked_example())
    # x[0] = 0.5 lies on the threshold and goes left.
    X = np.array([[0.5, 100.0], [0.75, -3.0], [-2.0, 0.0]])
    np.testing.assert_allclose(core.predict(X), [0.15, 0.35, 0.15], rtol=0, atol=1e-15)


# ---------------------------------------------------------------- unfitted cores


@pytest.mark.parametrize(
    "core_class, size, l_offset, block_length",
    [(PexilRegressorCore, 80, REGRESSOR_L_OFFSET, 24), (PexilClassifierCore, 101, CLASSIFIER_L_OFFSET, 41)],
)
def test_unfitted_core_round_trip(core_class, size, l_offset, block_length):
    fresh = core_class(7, 0.3, 4, 5, 6, 0.5, "hybrid", 2.0, -1)
    data = fresh.to_bytes()
    assert isinstance(data, bytes)
    assert len(data) == size
    assert int32_at(data, l_offset) == block_length
    assert struct.unpack_from("<idiiidii?i", data, 7) == (7, 0.3, 4, 5, 6, 0.5, 3, -1, False, 0)

    restored = core_class.from_bytes(data)
    assert restored.fitted is False
    assert restored.n_features_in == 0
    assert restored.model_size_bytes() == 0
    assert restored.to_bytes() == data
    if core_class is PexilClassifierCore:
        assert restored.n_classes == 0


# ---------------------------------------------------------------- errors

REGRESSOR = worked_example()
CLASSIFIER = PexilClassifierCore().to_bytes()

READER_ERRORS = [
    ("six bytes", PexilRegressorCore, REGRESSOR[:6], RuntimeError, TOO_SMALL),
    ("empty", PexilClassifierCore, b"", RuntimeError, TOO_SMALL),
    ("bare magic", PexilRegressorCore, REGRESSOR[:7], RuntimeError, END_OF_BUFFER),
    ("bare magic, classifier", PexilClassifierCore, CLASSIFIER[:7], RuntimeError, END_OF_BUFFER),
    ("classifier bytes to regressor", PexilRegressorCore, CLASSIFIER, RuntimeError, BAD_MAGIC),
    ("regressor bytes to classifier", PexilClassifierCore, REGRESSOR, RuntimeError, BAD_MAGIC),
    ("truncated block", PexilRegressorCore, REGRESSOR[:-1], RuntimeError, END_OF_BUFFER),
    ("truncated header", PexilClassifierCore, CLASSIFIER[:59], RuntimeError, END_OF_BUFFER),
    ("L + 1", PexilRegressorCore, with_int32(REGRESSOR, REGRESSOR_L_OFFSET, 136), RuntimeError, REGRESSOR_MISMATCH),
    ("L - 1", PexilRegressorCore, with_int32(REGRESSOR, REGRESSOR_L_OFFSET, 134), RuntimeError, REGRESSOR_MISMATCH),
    ("classifier L + 1", PexilClassifierCore, with_int32(CLASSIFIER, CLASSIFIER_L_OFFSET, 42), RuntimeError,
     CLASSIFIER_MISMATCH),
    ("classifier L - 1", PexilClassifierCore, with_int32(CLASSIFIER, CLASSIFIER_L_OFFSET, 40), RuntimeError,
     CLASSIFIER_MISMATCH),
    ("negative tree count", PexilRegressorCore, with_int32(REGRESSOR, TREE_COUNT_OFFSET, -1), ValueError,
     "vector too long"),
    ("huge tree count", PexilRegressorCore, with_int32(REGRESSOR, TREE_COUNT_OFFSET, 2**31 - 1), RuntimeError,
     END_OF_BUFFER),
    ("root out of range", PexilRegressorCore, with_int32(REGRESSOR, ROOT_OFFSET, 3), RuntimeError,
     "Pexil deserialize: tree root index out of range"),
]


@pytest.mark.parametrize(
    "core_class, data, exception, message", [case[1:] for case in READER_ERRORS], ids=[c[0] for c in READER_ERRORS]
)
def test_reader_errors(core_class, data, exception, message):
    with pytest.raises(exception, match=f"^{re.escape(message)}$"):
        core_class.from_bytes(data)


@pytest.mark.parametrize("core_class", [PexilRegressorCore, PexilClassifierCore])
def test_from_bytes_takes_only_a_positional_bytes_object(core_class):
    data = core_class().to_bytes()
    with pytest.raises(TypeError):
        core_class.from_bytes(bytearray(data))
    with pytest.raises(TypeError):
        core_class.from_bytes(memoryview(data))
    with pytest.raises(TypeError):
        core_class.from_bytes(data=data)
    with pytest.raises(TypeError):
        core_class.from_bytes()


def test_from_bytes_on_an_instance_leaves_the_instance_alone():
    instance = PexilRegressorCore(n_estimators=5, random_state=3)
    before = instance.to_bytes()
    restored = instance.from_bytes(worked_example())
    assert restored is not instance
    assert type(restored) is PexilRegressorCore
    assert restored.fitted is True
    assert instance.fitted is False
    assert instance.to_bytes() == before


# ---------------------------------------------------------------- lenient reading


def test_extra_bytes_after_the_block_are_ignored():
    core = PexilRegressorCore.from_bytes(worked_example() + b"\x00trailing")
    assert core.to_bytes() == worked_example()


@pytest.mark.parametrize(
    "offset, stored, written_back",
    [(SPLIT_MODE_OFFSET, 9, 2), (FITTED_OFFSET, 2, 1)],
    ids=["unknown split_mode code", "fitted byte 2"],
)
def test_noncanonical_values_load_and_are_written_back_canonical(offset, stored, written_back):
    core = PexilRegressorCore.from_bytes(with_byte(worked_example(), offset, stored))
    assert core.fitted is True
    assert core.to_bytes() == with_byte(worked_example(), offset, written_back)


# ---------------------------------------------------------------- fitted cores


@pytest.fixture(scope="module")
def training_data():
    rng = np.random.default_rng(4)
    X = rng.normal(size=(120, 3))
    X_val = rng.normal(size=(40, 3))
    return X, X_val


def class_indices(rows, n_classes):
    """Classes 0 .. n_classes - 1 from bands of x[0] + x[2]."""
    return np.digitize(rows[:, 0] + rows[:, 2], [-0.5, 0.5][: n_classes - 1]).astype(np.int64)


def assert_same_restored_core(original, restored):
    assert type(restored) is type(original)
    assert restored.to_bytes() == original.to_bytes()
    assert restored.fitted is True
    assert restored.n_features_in == original.n_features_in
    assert restored.model_size_bytes() == original.model_size_bytes()
    assert restored.validation_loss == []
    assert restored.best_iteration == 0


def test_fitted_regressor_round_trip(training_data):
    X, X_val = training_data
    y = X[:, 0] - 2.0 * X[:, 1] ** 2
    y_val = X_val[:, 0] - 2.0 * X_val[:, 1] ** 2
    original = PexilRegressorCore(n_estimators=12, split_mode="hybrid", random_state=1)
    original.fit(X, y, X_val=X_val, y_val=y_val)
    assert len(original.validation_loss) == 12

    restored = PexilRegressorCore.from_bytes(original.to_bytes())
    assert_same_restored_core(original, restored)
    np.testing.assert_array_equal(restored.predict(X_val), original.predict(X_val))


@pytest.mark.parametrize("n_classes", [2, 3])
def test_fitted_classifier_round_trip(training_data, n_classes):
    X, X_val = training_data
    original = PexilClassifierCore(n_estimators=8, random_state=2)
    original.fit(X, class_indices(X, n_classes), X_val=X_val, y_val_idx=class_indices(X_val, n_classes))
    assert original.n_classes == n_classes
    assert original.validation_loss != []

    restored = PexilClassifierCore.from_bytes(original.to_bytes())
    assert_same_restored_core(original, restored)
    assert restored.n_classes == n_classes
    np.testing.assert_array_equal(restored.decision_function(X_val), original.decision_function(X_val))
    np.testing.assert_array_equal(restored.predict_proba(X_val), original.predict_proba(X_val))
    np.testing.assert_array_equal(restored.predict(X_val), original.predict(X_val))
