"""A fitted estimator's state, checked as a pickle restores it.

A pickle holds the core as its bytes and every other fitted attribute as a
Python object: the labels, the counts of features and rounds, the column
encoder and the statistics the inspection reads. A state that ``fit`` could
not have produced (an attribute removed, of another type or length,
reordered, duplicated, out of its range, or disagreeing with another one or
with the core) would predict wrong labels or fail in the middle of a later
prediction, so it is refused at load, with a message that says what is
inconsistent. Each attribute is checked for its type, shape and range and
against the attributes and the core it must agree with; values that nothing
else pins (a median, a target encoding, a leaf) can be checked only for
their range.

The checks cost about as much again as reading the core's bytes, most of
it listing the core's nodes (their count and the trees' count pin the
rounds and the node statistics).
"""

from __future__ import annotations

import functools
import numbers
from typing import NoReturn

import numpy as np
from sklearn.preprocessing import OneHotEncoder, TargetEncoder

from . import _inspect
from ._columns import is_missing
from ._features import FeatureEncoder
from ._params import INT32_MAX, INT32_MIN, MISSING_STRATEGIES

# The dtype of classes_, recorded beside it in the pickled state: nothing
# else fit keeps pins it. States pickled before it was recorded lack it.
CLASSES_DTYPE_KEY = "_classes_dtype"

PREFIX = "pickled Pexil model is inconsistent: "

# What FeatureEncoder.fit_transform sets, and transform reads.
ENCODER_ATTRIBUTES = ("handle_missing", "max_onehot_categories", "seed", "numeric_labels",
                      "categorical_labels", "kept_numeric", "medians", "indicated",
                      "kept_categorical", "category_counts", "onehot_columns", "target_columns",
                      "onehot", "target_encoders", "n_outputs")


def refuse(problem) -> NoReturn:
    raise ValueError(PREFIX + problem)


def restored_state(core_class, loss_name, state, is_fitted_attribute):
    """The state to install: the core read from its bytes, every fitted
    attribute checked. An unfitted estimator's state passes as it is."""
    state = dict(state)
    recorded_dtype = state.pop(CLASSES_DTYPE_KEY, None)
    if "_core" not in state:
        stray = sorted(name for name in state if is_fitted_attribute(name))
        if stray:
            refuse(f"it holds fitted attributes ({', '.join(stray)}) but no _core")
        return state
    if not isinstance(state["_core"], bytes):
        raise ValueError(f"pickled Pexil model has no core bytes: _core is "
                         f"{describe(state['_core'])}")
    try:
        core = core_class.from_bytes(state["_core"])
    except (ValueError, RuntimeError) as error:  # the reader's refusals
        refuse(f"_core cannot be read from its bytes: {error}")
    if not core.fitted:
        refuse("_core holds a core that is not fitted")
    state["_core"] = core
    check_fitted_state(state, core, loss_name, recorded_dtype)
    return state


def check_fitted_state(state, core, loss_name, recorded_dtype):
    """Every fitted attribute, in an order in which each check can rely on
    the attributes checked before it."""
    layout = _inspect.model_layout(core)
    n_features = integer(state, "n_features_in_", 1)
    encoder = state.get("_encoder")
    if not isinstance(encoder, FeatureEncoder):
        refuse(f"_encoder must be the column encoder fit makes, got {describe(encoder)}")
    numeric_labels = labels_list(encoder, "numeric_labels")
    categorical_labels = labels_list(encoder, "categorical_labels")
    if len(numeric_labels) + len(categorical_labels) != n_features:
        refuse(f"n_features_in_ is {n_features} but the column encoder takes "
               f"{len(numeric_labels) + len(categorical_labels)} columns (numeric_labels and "
               f"categorical_labels)")
    positions = categorical_columns(state, n_features, len(categorical_labels))
    check_ordered_levels(state, n_features, positions)
    expected_numeric, expected_categorical = column_labels(state, n_features, positions)
    for name, labels, expected in (("numeric_labels", numeric_labels, expected_numeric),
                                   ("categorical_labels", categorical_labels,
                                    expected_categorical)):
        if not same_labels(labels, expected):
            refuse(f"the encoder's {name} {labels} are not the columns {expected} that "
                   f"feature_names_in_ (or the column positions without it) and "
                   f"_categorical_columns give")
    n_target_columns = check_labels(state, core, recorded_dtype)
    seed = integer(state, "seed_", INT32_MIN, INT32_MAX)
    n_outputs = check_encoder(encoder, seed, n_target_columns)
    if n_outputs != core.n_features_in:
        refuse(f"the column encoder gives {n_outputs} features (n_outputs) but the core "
               f"(_core) takes {core.n_features_in}")
    check_rounds(state, layout, loss_name)
    check_inspection(state, layout, n_outputs)


# ---------------------------------------------------------------- columns

def categorical_columns(state, n_features, n_categorical):
    positions = state.get("_categorical_columns")
    if not (isinstance(positions, tuple) and all(is_integer(j) for j in positions)):
        refuse(f"_categorical_columns must be a tuple of column positions, got "
               f"{describe(positions)}")
    if not (all(a < b for a, b in zip(positions, positions[1:]))
            and all(0 <= j < n_features for j in positions)):
        refuse(f"_categorical_columns {list(positions)} must hold ascending positions below "
               f"n_features_in_={n_features}, each once, as fit makes it")
    if len(positions) != n_categorical:
        refuse(f"_categorical_columns has {len(positions)} columns but the column encoder "
               f"takes {n_categorical} categorical columns (categorical_labels)")
    return positions


def check_ordered_levels(state, n_features, positions):
    """The levels of the ordered categoricals read as numbers: absent in a
    model pickled before they were, else numeric column positions, each
    with a tuple of strings."""
    levels = state.get("_ordered_levels", {})
    if not (isinstance(levels, dict)
            and all(is_integer(j) and 0 <= j < n_features and j not in positions
                    for j in levels)
            and all(isinstance(found, tuple) and all(isinstance(v, str) for v in found)
                    for found in levels.values())):
        refuse(f"_ordered_levels must map positions of numeric columns below "
               f"n_features_in_={n_features} to tuples of level strings, as fit makes it, "
               f"got {describe(levels)}")


def column_labels(state, n_features, positions):
    """The labels the encoder must hold: the column names, or positions
    when the table had none."""
    if "feature_names_in_" in state:
        names = state["feature_names_in_"]
        if not (isinstance(names, np.ndarray) and names.dtype == object and names.ndim == 1
                and all(type(name) is str for name in names.tolist())):
            refuse(f"feature_names_in_ must be a 1-D object array of strings, got "
                   f"{describe(names)}")
        if names.shape[0] != n_features:
            refuse(f"feature_names_in_ has {names.shape[0]} names for "
                   f"n_features_in_={n_features} columns")
        if len(set(names.tolist())) != n_features:
            refuse("feature_names_in_ must be unique, as fit makes it")
        labels = names.tolist()
    else:
        labels = list(range(n_features))
    categorical = set(positions)
    return ([labels[j] for j in range(n_features) if j not in categorical],
            [labels[j] for j in positions])


def labels_list(encoder, name):
    labels = getattr(encoder, name, None)
    if not (isinstance(labels, list) and all(type(label) in (str, int) for label in labels)):
        refuse(f"the encoder's {name} must be a list of column names or positions, got "
               f"{describe(labels)}")
    return labels


def same_labels(labels, expected):
    return len(labels) == len(expected) and all(
        type(label) is type(other) and label == other for label, other in zip(labels, expected))


# ---------------------------------------------------------------- labels

def check_labels(state, core, recorded_dtype):
    """The class labels against the core; the number of target columns the
    encoder's target encoding averages."""
    if not hasattr(core, "n_classes"):
        return 1
    classes = state.get("classes_")
    if not (isinstance(classes, np.ndarray) and classes.ndim == 1 and classes.size >= 1):
        refuse(f"classes_ must be a non-empty 1-D array, got {describe(classes)}")
    if recorded_dtype is not None and not (isinstance(recorded_dtype, np.dtype)
                                           and classes.dtype == recorded_dtype):
        recorded = (recorded_dtype if isinstance(recorded_dtype, np.dtype)
                    else describe(recorded_dtype))
        refuse(f"classes_ has dtype {classes.dtype}, but fit gave it dtype {recorded} "
               f"({CLASSES_DTYPE_KEY})")
    if classes.dtype.kind == "f" and not (np.all(np.isfinite(classes))
                                          and np.all(classes % 1 == 0)):
        refuse("classes_ holds fractional or non-finite numbers, which fit refuses as labels")
    if classes.dtype == object and any(is_missing(label) for label in classes.tolist()):
        refuse("classes_ holds a missing value, which fit refuses as a label")
    try:
        unique = np.unique(classes)
    except (TypeError, ValueError):  # labels that do not compare
        unique = None
    if unique is None or unique.shape != classes.shape or not np.all(unique == classes):
        refuse("classes_ must be sorted and unique, as fit makes it")
    n_classes = integer(state, "n_classes_", 1)
    if n_classes != classes.size:
        refuse(f"n_classes_ is {n_classes} but classes_ has {classes.size} classes")
    if core.n_classes != classes.size:
        refuse(f"the core model has {core.n_classes} classes but classes_ has {classes.size}")
    return 1 if classes.size <= 2 else classes.size


# ---------------------------------------------------------------- the encoder

def check_encoder(encoder, seed, n_target_columns):
    """The encoder's own state, as FeatureEncoder.fit_transform leaves it;
    the number of features it gives."""
    missing = [name for name in ENCODER_ATTRIBUTES if name not in vars(encoder)]
    if missing:
        refuse(f"the encoder lacks {', '.join(missing)}, which fit sets")
    handle_missing = getattr(encoder, "handle_missing", None)
    if not (isinstance(handle_missing, str) and handle_missing in MISSING_STRATEGIES):
        refuse(f"the encoder's handle_missing is {describe(handle_missing)}, not one of "
               f"{list(MISSING_STRATEGIES)}")
    max_onehot = attribute_integer(encoder, "max_onehot_categories", 0, INT32_MAX)
    if attribute_integer(encoder, "seed", INT32_MIN, INT32_MAX) != seed:
        refuse(f"the encoder's seed is {encoder.seed} but seed_ is {seed}: fit gives both "
               f"the same seed")

    n_numeric, n_categorical = len(encoder.numeric_labels), len(encoder.categorical_labels)
    kept_numeric = positions_array(encoder, "kept_numeric", n_numeric,
                                   "numeric columns (numeric_labels)")
    n_kept = kept_numeric.size
    # A median is never NaN; near the top of the float range it may be infinite.
    values_array(getattr(encoder, "medians", None), "the encoder's medians", n_kept,
                 "numeric columns kept (kept_numeric)", nan_allowed=False)
    indicated = positions_array(encoder, "indicated", n_kept,
                                "numeric columns kept (kept_numeric)")
    if indicated.size and handle_missing != "median_indicator":
        refuse(f"the encoder's indicated lists {indicated.size} indicator columns, but "
               f"handle_missing is {handle_missing!r}")

    kept_categorical = positions_array(encoder, "kept_categorical", n_categorical,
                                       "categorical columns (categorical_labels)")
    counts = getattr(encoder, "category_counts", None)
    if not (integer_array(counts) and counts.shape == kept_categorical.shape
            and np.all(counts >= 1)):
        refuse(f"the encoder's category_counts must hold a count of at least 1 for each of the "
               f"{kept_categorical.size} categorical columns kept (kept_categorical), got "
               f"{describe(counts)}")
    for name, expected in (("onehot_columns", np.flatnonzero(counts <= max_onehot)),
                           ("target_columns", np.flatnonzero(counts > max_onehot))):
        value = getattr(encoder, name, None)
        if not (integer_array(value) and np.array_equal(value, expected)):
            refuse(f"the encoder's {name} must be {expected.tolist()}, the columns of "
                   f"category_counts {'at most' if name == 'onehot_columns' else 'above'} "
                   f"max_onehot_categories={max_onehot}, got {describe(value)}")

    onehot_width = check_onehot(getattr(encoder, "onehot", None), counts[encoder.onehot_columns])
    n_target_encoders = check_target_encoders(getattr(encoder, "target_encoders", None),
                                              counts[encoder.target_columns], n_target_columns)
    n_outputs = (n_kept + indicated.size + onehot_width
                 + encoder.target_columns.size * n_target_encoders)
    if attribute_integer(encoder, "n_outputs", 0, None) != n_outputs:
        refuse(f"the encoder's n_outputs is {encoder.n_outputs} but its columns give "
               f"{n_outputs} features (kept_numeric, indicated, onehot and target_encoders)")
    return n_outputs


def check_onehot(onehot, counts):
    """The one-hot encoder of the columns of these category counts; its
    output width."""
    if counts.size == 0:
        if onehot is not None:
            refuse("the encoder's onehot must be None: no column is one-hot encoded")
        return 0
    if not (isinstance(onehot, OneHotEncoder) and same_params(onehot, onehot_settings())):
        refuse(f"the encoder's onehot must be the OneHotEncoder fit makes, got "
               f"{describe(onehot)}")
    categories = sklearn_categories(onehot, "the one-hot encoder's", counts)
    widths = [len(column) for column in categories]
    if (getattr(onehot, "drop_idx_", None) is not None
            or getattr(onehot, "_infrequent_enabled", False)
            or list(getattr(onehot, "_n_features_outs", widths)) != widths):
        refuse("the one-hot encoder's fitted state does not match its categories_")
    return sum(widths)


def check_target_encoders(encoders, counts, n_target_columns):
    """One target encoder per target column when columns are target
    encoded, all of the same categories; how many there are."""
    if not isinstance(encoders, list):
        refuse(f"the encoder's target_encoders must be a list, got {describe(encoders)}")
    expected = n_target_columns if counts.size else 0
    if len(encoders) != expected:
        refuse(f"the encoder's target_encoders has {len(encoders)} encoders, but "
               f"{counts.size} columns are target encoded (target_columns) for "
               f"{n_target_columns} target columns (one, or one per class of classes_ beyond "
               f"two): {expected} expected")
    first = None
    for encoder in encoders:
        if not (isinstance(encoder, TargetEncoder) and same_params(encoder, target_settings())
                and getattr(encoder, "target_type_", None) == "continuous"):
            refuse(f"the encoder's target_encoders must be the TargetEncoders fit makes, got "
                   f"{describe(encoder)}")
        categories = sklearn_categories(encoder, "the target encoder's", counts)
        if first is not None and not all(
                same_categories(a, b) for a, b in zip(categories, first)):
            refuse("the target encoders' categories_ differ, but fit learns them from the "
                   "same columns")
        first = categories
        encodings = getattr(encoder, "encodings_", None)
        if not (isinstance(encodings, list) and len(encodings) == len(categories)):
            refuse(f"the target encoder's encodings_ must hold a table per column "
                   f"({len(categories)}), got {describe(encodings)}")
        for table, column in zip(encodings, categories):
            values_array(table, "the target encoder's encodings_", len(column),
                         "categories of its column (categories_)", nan_allowed=False)
        mean = getattr(encoder, "target_mean_", None)
        if not (isinstance(mean, numbers.Real) and not np.isnan(mean)):
            refuse(f"the target encoder's target_mean_ must be a number, got {describe(mean)}")
    return len(encoders)


def sklearn_categories(encoder, owner, counts):
    """categories_ of a scikit-learn encoder fitted on columns of these
    counts: per column its categories as strings, sorted and unique, then
    NaN when the column had missing values."""
    categories = getattr(encoder, "categories_", None)
    if not (isinstance(categories, list) and len(categories) == counts.size
            and getattr(encoder, "n_features_in_", None) == counts.size):
        refuse(f"{owner} categories_ must hold one array per column ({counts.size}), got "
               f"{describe(categories)}")
    for column, count in zip(categories, counts.tolist()):
        if not (isinstance(column, np.ndarray) and column.dtype == object and column.ndim == 1):
            refuse(f"{owner} categories_ must be 1-D object arrays, got {describe(column)}")
        values = column.tolist()
        if values and is_missing(values[-1]):
            values = values[:-1]
        if not (len(values) == count and all(type(value) is str for value in values)
                and all(a < b for a, b in zip(values, values[1:]))):
            refuse(f"{owner} categories_ must hold the {count} categories of a column "
                   f"(category_counts), sorted and unique, then NaN for missing values, as fit "
                   f"makes them; got {column.tolist()}")
    return categories


def same_categories(left, right):
    return len(left) == len(right) and all(
        a == b or (is_missing(a) and is_missing(b)) for a, b in zip(left.tolist(), right.tolist()))


@functools.cache
def onehot_settings():
    """The parameters of the one-hot encoder FeatureEncoder makes (read once:
    get_params inspects the constructor's signature, which costs more than
    every other check of a state)."""
    return OneHotEncoder(handle_unknown="ignore", sparse_output=False,
                         dtype=np.float64).get_params()


@functools.cache
def target_settings():
    """The parameters of the target encoders FeatureEncoder makes."""
    return TargetEncoder(target_type="continuous").get_params()


def same_params(encoder, settings):
    """The encoder's parameters are these settings, values of the same type."""
    attributes = vars(encoder)
    missing = object()
    return all(type(attributes.get(name, missing)) is type(value)
               and attributes[name] == value for name, value in settings.items())


# ---------------------------------------------------------------- rounds and inspection

def check_rounds(state, layout, loss_name):
    """The round counts and loss curves against the core's trees. A core
    read from bytes keeps no validation loss nor best iteration, so the
    rounds are counted from its trees."""
    n_trees = int(layout["nodes"]["tree"][-1]) + 1 if layout["nodes"]["tree"].size else 0
    rounds = n_trees // int(layout["trees_per_round"])
    n_iter = integer(state, "n_iter_", 0)
    if n_iter != rounds:
        refuse(f"n_iter_ is {n_iter} but the core holds {rounds} rounds")
    if integer(state, "best_iteration_", 0) != n_iter:
        refuse(f"best_iteration_ is {state['best_iteration_']} but n_iter_ is {n_iter}: fit "
               f"gives both the same value")
    losses = state.get("validation_loss_")
    if not (isinstance(losses, np.ndarray) and losses.dtype == np.float64 and losses.ndim == 1):
        refuse(f"validation_loss_ must be a 1-D float64 array, got {describe(losses)}")
    built = integer(state, "_rounds_built", n_iter)
    if built != (losses.size if losses.size else n_iter):
        refuse(f"_rounds_built is {built} but validation_loss_ has {losses.size} rounds and "
               f"n_iter_ is {n_iter}")
    curves = state.get("evals_result_")
    if not isinstance(curves, dict):
        refuse(f"evals_result_ must be a dict, got {describe(curves)}")
    names = list(curves)
    if not all(type(name) is str for name in names):
        refuse(f"evals_result_ must be keyed by the names of the validation sets (eval_names, "
               f"or validation_0, validation_1, ...), got {names}")
    if (len(curves) > 0) != (losses.size > 0):
        refuse(f"evals_result_ holds the loss curves of {len(curves)} validation sets, but "
               f"validation_loss_ has {losses.size} rounds: both are empty without validation")
    for number, name in enumerate(names):
        curve = curves[name]
        if not (isinstance(curve, dict) and list(curve) == [loss_name]
                and isinstance(curve[loss_name], list)
                and all(isinstance(loss, float) for loss in curve[loss_name])):
            refuse(f"evals_result_[{name!r}] must be a dict holding a list of losses under "
                   f"{loss_name!r}")
        losses_of_set = np.asarray(curve[loss_name], dtype=np.float64)
        if number == len(names) - 1:
            if not np.array_equal(losses_of_set, losses, equal_nan=True):
                refuse(f"evals_result_[{name!r}] must equal validation_loss_, the curve of "
                       f"the set that drives early stopping")
        elif losses_of_set.size != n_iter:
            refuse(f"evals_result_[{name!r}] has {losses_of_set.size} losses for "
                   f"n_iter_={n_iter} rounds")


def check_inspection(state, layout, n_outputs):
    """What the inspection reads: statistics of sums of squares and weights,
    never negative (they may overflow for extreme weights fitted before
    weights were rescaled)."""
    values_array(state.get("_feature_spread"), "_feature_spread", n_outputs,
                 "encoded features", negative_allowed=False)
    statistics = state.get("_node_statistics")
    # Models pickled before the oblique splits' feature means were kept lack them.
    if not (isinstance(statistics, dict) and sorted(statistics) in (
            ["cover", "gain", "importance"], ["cover", "gain", "importance", "oblique_means"])):
        refuse(f"_node_statistics must be a dict of cover, gain, importance and oblique_means, "
               f"got {describe(statistics)}")
    nodes = layout["nodes"]
    n_nodes = nodes["tree"].size
    for name, length, what in (("cover", n_nodes, "nodes"), ("gain", n_nodes, "nodes"),
                               ("importance", n_outputs, "encoded features")):
        values_array(statistics[name], f"_node_statistics[{name!r}]", length, what,
                     negative_allowed=False)
    if "oblique_means" in statistics:
        n_oblique = int(np.count_nonzero(~nodes["is_leaf"] & (nodes["axis_feature"] < 0)))
        values_array(statistics["oblique_means"], "_node_statistics['oblique_means']",
                     n_oblique * n_outputs, "means (n_features per oblique split)")


# ---------------------------------------------------------------- small checks

def is_integer(value):
    return isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_))


def integer(state, name, low, high=None, owner=""):
    value = state.get(name)
    if not is_integer(value):
        refuse(f"{owner}{name} must be an integer, got {describe(value)}")
    if value < low or (high is not None and value > high):
        bound = f"at least {low}" if high is None else f"in [{low}, {high}]"
        refuse(f"{owner}{name} is {value}, but must be {bound}")
    return int(value)


def attribute_integer(encoder, name, low, high):
    return integer(vars(encoder), name, low, high, owner="the encoder's ")


def integer_array(value):
    """A 1-D array of signed integers, as np.flatnonzero gives them."""
    return isinstance(value, np.ndarray) and value.ndim == 1 and value.dtype.kind == "i"


def ascending_below(positions, bound):
    return bool(np.all(np.diff(positions) > 0)) and (
        positions.size == 0 or (positions[0] >= 0 and positions[-1] < bound))


def positions_array(encoder, name, bound, what):
    """An encoder's positions into its columns: ascending, each once."""
    value = getattr(encoder, name, None)
    if not (integer_array(value) and ascending_below(value, bound)):
        refuse(f"the encoder's {name} must hold ascending positions among its {bound} {what}, "
               f"each once, as fit makes it; got {describe(value)}")
    return value


def values_array(value, label, length, what, nan_allowed=True, negative_allowed=True):
    """A 1-D float64 array of one value per `what`."""
    if not (isinstance(value, np.ndarray) and value.dtype == np.float64 and value.ndim == 1):
        refuse(f"{label} must be a 1-D float64 array, got {describe(value)}")
    if value.shape[0] != length:
        refuse(f"{label} has {value.shape[0]} values for {length} {what}")
    if not nan_allowed and np.isnan(value).any():
        refuse(f"{label} holds NaN, which fit never gives it")
    if not negative_allowed and (value < 0).any():
        refuse(f"{label} holds negative values, which fit never gives it")
    return value


def describe(value):
    if isinstance(value, np.ndarray):
        preview = value.ravel()[:8].tolist()
        return f"an array of shape {value.shape} and dtype {value.dtype}: {preview}"
    if value is None:
        return "None"
    text = repr(value)
    return f"{type(value).__name__} {text if len(text) <= 80 else text[:77] + '...'}"
