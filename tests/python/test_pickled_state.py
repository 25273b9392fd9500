"""Pickled models are checked as they load: a state that fit could not have
produced is refused with a message naming what is inconsistent, and every
other state predicts exactly what the pickled model predicted."""

import copy
import pickle

import numpy as np
import pandas as pd
import pytest

from pexil import PexilClassifier, PexilRegressor

N_ROWS = 240


def make_table(seed=0):
    """Numeric columns with missing values, a two-category column with
    missing values (one-hot encoded) and a six-category text column (target
    encoded)."""
    rng = np.random.default_rng(seed)
    numeric = rng.normal(size=(N_ROWS, 3))
    numeric[rng.random((N_ROWS, 3)) < 0.15] = np.nan
    table = pd.DataFrame(numeric, columns=["a", "b", "c"])
    table["colour"] = pd.Categorical(rng.choice(["red", "blue", None], N_ROWS))
    city = rng.choice([f"city{k}" for k in range(6)], N_ROWS).astype(object)
    city[::13] = None
    table["city"] = city
    signal = np.nan_to_num(numeric[:, 0]) + (table["colour"] == "red") + 0.2 * (city == "city1")
    return table, signal


@pytest.fixture(scope="module")
def models():
    """Each model with the table it predicts on (unseen categories among its
    rows) and the methods it has."""
    table, signal = make_table()
    labels = np.digitize(signal, [0.0, 1.0])
    probe = table.copy()
    probe.loc[:9, "city"] = "nowhere"
    probe.loc[10:14, "colour"] = None
    numeric = table[["a", "b", "c"]].to_numpy()
    classes = ("predict", "predict_proba", "decision_function")
    return {
        "string labels": (
            PexilClassifier(n_estimators=6, handle_missing="median_indicator").fit(
                table, np.array(["low", "mid", "top"])[labels],
                eval_set=[(table[:60], np.array(["low", "mid", "top"])[labels[:60]]),
                          (table[60:], np.array(["low", "mid", "top"])[labels[60:]])]),
            probe, classes),
        "integer labels": (
            PexilClassifier(n_estimators=20, learning_rate=0.5, early_stopping_rounds=2).fit(
                table, np.where(signal > 0.5, 7, -3)),
            probe, classes),
        "regressor": (PexilRegressor(n_estimators=6, handle_missing="passthrough").fit(
            table, signal), probe, ("predict",)),
        "array regressor": (PexilRegressor(n_estimators=6).fit(numeric, signal),
                            probe[["a", "b", "c"]].to_numpy(), ("predict",)),
    }


def predictions(model, X, methods):
    return {method: getattr(model, method)(X) for method in methods}


def same_predictions(left, right):
    return all(left[m].dtype == right[m].dtype and np.array_equal(left[m], right[m])
               and (left[m].dtype == object or left[m].tobytes() == right[m].tobytes())
               for m in left)


def restore(cls, state):
    """What unpickling does with a state."""
    model = cls.__new__(cls)
    model.__setstate__(state)
    return model


# ---------------------------------------------------------------- tampering

REMOVED = object()


def part_of(container, key):
    if isinstance(container, (dict, list)):
        return container[key]
    return getattr(container, key)


def replace_part(container, key, value):
    if isinstance(container, (dict, list)):
        if value is REMOVED:
            del container[key]
        else:
            container[key] = value
    elif value is REMOVED:
        delattr(container, key)
    else:
        setattr(container, key, value)


def fields(state):
    """(path, value) of every field of a pickled state, nested ones too: the
    column encoder's attributes and those of its scikit-learn encoders, the
    node statistics and the loss curves."""
    for key, value in state.items():
        yield (key,), value
    encoder = state["_encoder"]
    for name, value in vars(encoder).items():
        yield ("_encoder", name), value
    if encoder.onehot is not None:
        yield ("_encoder", "onehot", "categories_"), encoder.onehot.categories_
        yield ("_encoder", "onehot", "categories_", 0), encoder.onehot.categories_[0]
    for number, target_encoder in enumerate(encoder.target_encoders):
        path = ("_encoder", "target_encoders", number)
        yield path, target_encoder
        for name in ("categories_", "encodings_"):
            yield path + (name,), getattr(target_encoder, name)
            yield path + (name, 0), getattr(target_encoder, name)[0]
        yield path + ("target_mean_",), target_encoder.target_mean_
    for name, value in state["_node_statistics"].items():
        yield ("_node_statistics", name), value
    for set_name, curves in state["evals_result_"].items():
        for loss_name, curve in curves.items():
            yield ("evals_result_", set_name), curves
            yield ("evals_result_", set_name, loss_name), curve


def joined(first, rest):
    if isinstance(rest, np.ndarray):
        return np.concatenate([first, rest])
    return first + rest


def alterations(value):
    """(name, altered value) pairs: removed, of the wrong type, of the wrong
    length, reordered, duplicated, emptied, out of range."""
    yield "removed", REMOVED
    if value is not None:
        yield "None", None
    yield "wrong type", 7 if isinstance(value, str) else "tampered"
    if isinstance(value, (np.ndarray, list, tuple)) and len(value) > 0:
        yield "emptied", value[:0]
        yield "shortened", value[:-1]
        yield "duplicated", joined(value[:1], value)
        reordered = value[::-1]
        if len(value) > 1 and not all(a is b for a, b in zip(reordered, value)):
            yield "reordered", reordered
    if isinstance(value, np.ndarray) and value.size:
        kind = value.dtype.kind
        if kind in "iu":
            out_of_range = value.astype(np.int64)
            out_of_range[0], out_of_range[-1] = -1, 10**6
            yield "out of range", out_of_range.astype(value.dtype)
            yield "another dtype", value.astype(np.float64)
        elif kind == "f":
            for name, bad in (("NaN", np.nan), ("negative", -1.0 - np.abs(value[0]))):
                altered = value.copy()
                altered[0] = bad
                yield name, altered
            yield "another dtype", value.astype(np.float32)
        else:
            yield "another dtype", value.astype(str if kind == "O" else object)
    if isinstance(value, (int, float, np.number)) and not isinstance(value, (bool, np.bool_)):
        yield "zero", type(value)(0)
        yield "negative", -value - 1
        yield "off by one", value + 1
        yield "huge", 10**12 if isinstance(value, (int, np.integer)) else 1e308
        if isinstance(value, (float, np.floating)):
            yield "NaN", np.nan
    if isinstance(value, dict):
        yield "emptied", {}
        yield "extra entry", value | {"tampered": 1}
    if isinstance(value, bytes):
        yield "truncated", value[:len(value) // 2]
        yield "emptied", b""


# Values that nothing else in the state pins: a change within their range
# predicts differently and cannot be told from a fitted value; only their
# structure and range (no NaN) can be checked.
VALUE_CHANGES = {"reordered", "negative", "off by one", "huge", "zero", "out of range"}
UNPINNED = {"medians", "encodings_", "target_mean_", "classes_", "target_encoders"}


def tampered_states(state):
    for path, value in fields(state):
        for name, altered in alterations(value):
            if name in VALUE_CHANGES and UNPINNED & set(path):
                continue
            tampered = copy.deepcopy(state)
            container = tampered
            for key in path[:-1]:
                container = part_of(container, key)
            replace_part(container, path[-1], altered)
            yield path, name, tampered


@pytest.mark.parametrize("model_name", ["string labels", "integer labels", "regressor",
                                        "array regressor"])
def test_every_tampered_state_is_refused_naming_the_field_or_predicts_as_pickled(models,
                                                                                 model_name):
    model, X, methods = models[model_name]
    expected = predictions(model, X, methods)
    state = pickle.loads(pickle.dumps(model.__getstate__()))
    wrong, refused, accepted = [], 0, 0
    for path, alteration, tampered in tampered_states(state):
        where = f"{'.'.join(map(str, path))} {alteration}"
        try:
            restored = restore(type(model), tampered)
        except ValueError as error:
            refused += 1
            named = [part for part in path if isinstance(part, str) and part in str(error)]
            if not str(error).startswith("pickled Pexil model") or not named:
                wrong.append(f"{where}: refused with {error}")
            continue
        except Exception as error:  # any other error is a fault of the check
            wrong.append(f"{where}: {type(error).__name__}: {error}")
            continue
        accepted += 1
        try:
            restored_predictions = predictions(restored, X, methods)
        except Exception as error:
            wrong.append(f"{where}: loaded, then failed to predict: {error}")
            continue
        if not same_predictions(restored_predictions, expected):
            wrong.append(f"{where}: loaded and predicts differently")
    assert wrong == []
    assert refused > 100 and accepted > 20  # both outcomes are exercised


@pytest.mark.parametrize("tamper, message", [
    (lambda s: s | {"classes_": s["classes_"][::-1]},
     "classes_ must be sorted and unique, as fit makes it"),
    (lambda s: s | {"classes_": s["classes_"][[0, 0, 2]]},
     "classes_ must be sorted and unique, as fit makes it"),
    (lambda s: s | {"classes_": s["classes_"].astype(object)},
     "classes_ has dtype object, but fit gave it dtype <U3"),
    (lambda s: s | {"n_features_in_": 4},
     "n_features_in_ is 4 but the column encoder takes 5 columns"),
    (lambda s: s | {"n_classes_": 0}, "n_classes_ is 0, but must be at least 1"),
    (lambda s: s | {"n_classes_": None}, "n_classes_ must be an integer, got None"),
    (lambda s: s | {"n_iter_": 5, "best_iteration_": 5},
     "n_iter_ is 5 but the core holds 6 rounds"),
    (lambda s: s | {"_ordered_levels": {3: ("low", "high")}},
     "_ordered_levels must map positions of numeric columns below n_features_in_=5 to tuples"),
    (lambda s: s | {"_ordered_levels": {0: ["low", "high"]}},
     "_ordered_levels must map positions of numeric columns"),
    (lambda s: s | {"feature_names_in_": s["feature_names_in_"][[1, 0, 2, 3, 4]]},
     "the encoder's numeric_labels ['a', 'b', 'c'] are not the columns ['b', 'a', 'c']"),
])
def test_the_message_says_what_is_inconsistent(models, tamper, message):
    model, _, _ = models["string labels"]
    state = pickle.loads(pickle.dumps(model.__getstate__()))
    with pytest.raises(ValueError) as error:
        restore(PexilClassifier, tamper(state))
    assert str(error.value).startswith(f"pickled Pexil model is inconsistent: {message}")


def test_an_emptied_medians_array_is_refused(models):
    model, _, _ = models["regressor"]
    state = pickle.loads(pickle.dumps(model.__getstate__()))
    state["_encoder"].medians = state["_encoder"].medians[:0]
    with pytest.raises(ValueError, match=r"^pickled Pexil model is inconsistent: the encoder's "
                                         r"medians has 0 values for 3 numeric columns kept"):
        restore(PexilRegressor, state)


def test_ordered_levels_travel_with_the_pickle_and_older_states_load_without_them(models):
    table, signal = make_table()
    table["grade"] = pd.Categorical(np.resize(["low", "high", None, "mid"], N_ROWS),
                                    categories=["low", "mid", "high"], ordered=True)
    model = PexilRegressor(n_estimators=6).fit(table, signal + table["grade"].cat.codes)
    restored = pickle.loads(pickle.dumps(model))
    assert restored._ordered_levels == {5: ("low", "mid", "high")}
    assert restored.predict(table).tobytes() == model.predict(table).tobytes()

    older, X, methods = models["string labels"]
    state = older.__getstate__()
    assert state.pop("_ordered_levels") == {}
    assert same_predictions(predictions(restore(PexilClassifier, state), X, methods),
                            predictions(older, X, methods))


def test_states_pickled_before_the_label_dtype_was_recorded_still_load(models):
    model, X, methods = models["integer labels"]
    state = model.__getstate__()
    assert state.pop("_classes_dtype") == model.classes_.dtype
    restored = restore(PexilClassifier, state)
    assert same_predictions(predictions(restored, X, methods), predictions(model, X, methods))
    assert "_classes_dtype" not in vars(restored)
