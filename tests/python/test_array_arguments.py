"""How array arguments are converted: element types, layouts and copies."""

import numpy as np
import pytest

from _pexil_core import PexilClassifierCore, PexilRegressorCore
from data import linear_regression


@pytest.fixture(scope="module")
def fitted():
    X, y = linear_regression(n=80, d=3)
    core = PexilRegressorCore(n_estimators=4, min_samples_leaf=2)
    core.fit(X, y)
    return core, X, y


@pytest.mark.parametrize("convert", [
    lambda X: X.tolist(),
    lambda X: np.asfortranarray(X),
    lambda X: X.T.copy().T,
    lambda X: np.repeat(X, 2, axis=0)[::2],
    lambda X: X.astype(">f8"),
    lambda X: np.ma.masked_array(X, mask=np.ones_like(X, dtype=bool)),
], ids=["nested-list", "fortran", "transposed", "strided", "big-endian", "masked"])
def test_any_layout_predicts_like_the_row_major_array(fitted, convert):
    core, X, _ = fitted
    assert core.predict(convert(X)).tobytes() == core.predict(X).tobytes()


def test_fit_on_other_layouts_gives_the_same_model(fitted):
    core, X, y = fitted
    for X_variant, y_variant in [(np.asfortranarray(X), y.tolist()), (X.tolist(), y[::-1][::-1])]:
        other = PexilRegressorCore(n_estimators=4, min_samples_leaf=2)
        other.fit(X_variant, y_variant)
        assert other.predict(X).tobytes() == core.predict(X).tobytes()


def test_integer_and_float32_inputs_are_converted():
    X = np.array([[0, 1], [1, 0], [2, 2], [3, 1]] * 5, dtype=np.int32)
    y = np.array([0.0, 1.0, 2.0, 3.0] * 5, dtype=np.float32)
    core = PexilRegressorCore(n_estimators=2, min_samples_leaf=1)
    core.fit(X, y)
    assert core.predict(X.astype(np.float64)).tobytes() == core.predict(X).tobytes()


def test_float_class_indices_are_truncated_toward_zero():
    X = np.arange(20.0).reshape(10, 2)
    as_floats = PexilClassifierCore(n_estimators=2, min_samples_leaf=1)
    as_floats.fit(X, [0.2, 1.9, 0.7, 1.0, 0.0, 1.5, 0.9, 1.1, 0.3, 1.99])
    as_ints = PexilClassifierCore(n_estimators=2, min_samples_leaf=1)
    as_ints.fit(X, [0, 1, 0, 1, 0, 1, 0, 1, 0, 1])
    assert as_floats.n_classes == 2
    assert as_floats.predict_proba(X).tobytes() == as_ints.predict_proba(X).tobytes()


def test_sample_weight_as_a_list_and_x_val_as_nested_lists_are_accepted():
    X, y = linear_regression(n=30, d=2)
    core = PexilRegressorCore(n_estimators=3, min_samples_leaf=2)
    core.fit(X, y, sample_weight=[1.0] * 30, X_val=X[:5].tolist(), y_val=y[:5].tolist())
    assert len(core.validation_loss) == 3


def test_caller_arrays_are_never_written():
    X, y = linear_regression(n=40, d=2)
    weights = np.linspace(0.5, 1.5, 40)
    copies = [X.copy(), y.copy(), weights.copy()]
    for array in (X, y, weights):
        array.flags.writeable = False
    PexilRegressorCore(n_estimators=3).fit(X, y, sample_weight=weights, X_val=X, y_val=y)
    assert all(np.array_equal(a, b) for a, b in zip((X, y, weights), copies))


def test_zero_rows_and_zero_columns_fit():
    empty = PexilRegressorCore(n_estimators=2)
    empty.fit(np.zeros((0, 3)), np.zeros(0))
    assert empty.fitted and empty.predict(np.zeros((2, 3))).tolist() == [0.0, 0.0]
    no_features = PexilRegressorCore(n_estimators=2)
    no_features.fit(np.zeros((4, 0)), np.array([1.0, 2.0, 3.0, 4.0]))
    assert no_features.predict(np.zeros((1, 0)))[0] == pytest.approx(2.5)
    empty_subsampled = PexilClassifierCore(n_estimators=2, subsample=0.3)
    empty_subsampled.fit(np.zeros((0, 2)), np.zeros(0, dtype=np.int64))
    assert empty_subsampled.n_classes == 0


def test_arrays_beyond_int32_rows_are_refused_not_narrowed():
    # Zero columns and a zero-stride view keep these huge shapes free of memory.
    too_many_rows = np.zeros((2**31, 0))
    with pytest.raises(ValueError, match="^X has more than 2147483647 rows or columns$"):
        PexilRegressorCore().fit(too_many_rows, np.zeros(0))
    with pytest.raises(ValueError, match="^y has more than 2147483647 rows or columns$"):
        PexilRegressorCore().fit(np.zeros((3, 0)), np.broadcast_to(0.0, (2**31,)))
    core = PexilRegressorCore(n_estimators=1)
    core.fit(np.zeros((3, 0)), np.ones(3))
    with pytest.raises(ValueError, match="^X has more than 2147483647 rows or columns$"):
        core.predict(too_many_rows)


def misaligned(array):
    """A copy of the array that starts one byte into its buffer."""
    buffer = bytearray(array.nbytes + 1)
    view = np.frombuffer(buffer, dtype=array.dtype, offset=1, count=array.size).reshape(array.shape)
    view[...] = array
    assert not view.flags.aligned and view.flags.c_contiguous
    return view


def test_misaligned_arrays_fit_and_predict_like_aligned_ones():
    # Each argument is read through typed pointers in the core, so a view at an
    # odd byte offset must be copied rather than read in place (an alignment
    # sanitiser flags the in-place reads).
    X, y = linear_regression(n=60, d=3)
    weights = np.linspace(0.5, 1.5, 60)
    classes = (y > 0).astype(np.int64)
    for core_class, targets, validation_name in [(PexilRegressorCore, y, "y_val"),
                                                 (PexilClassifierCore, classes, "y_val_idx")]:
        results = []
        for convert in (np.asarray, misaligned):
            core = core_class(n_estimators=3, min_samples_leaf=2)
            core.fit(convert(X), convert(targets), sample_weight=convert(weights), X_val=convert(X[:20]),
                     **{validation_name: convert(targets[:20])})
            results.append((core.validation_loss, core.to_bytes(), core.predict(convert(X)).tobytes()))
        assert results[0] == results[1]
