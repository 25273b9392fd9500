"""The golden configurations and their data.

Every number here comes from a splitmix64 stream written out in plain Python
integers and turned into doubles with exact operations only (integer
conversion, power-of-two scaling, IEEE + - *), so the data is the same on every
machine and with every numpy version. Targets are computed with the same exact
operations in a fixed order; no libm function (log, exp, sin) is used.
"""

MASK64 = (1 << 64) - 1
NAN = float("nan")
INF = float("inf")


class SplitMix64:
    """splitmix64 (Steele, Lea and Flood 2014): one 64-bit word per draw."""

    def __init__(self, seed):
        self.state = seed & MASK64

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK64
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        return z ^ (z >> 31)

    def unit(self):
        """A double in [0, 1): the top 53 bits over 2^53, exact."""
        return (self.next() >> 11) * (1.0 / 9007199254740992.0)

    def symmetric(self):
        """A double in [-1, 1), exact."""
        return 2.0 * self.unit() - 1.0

    def below(self, bound):
        """An integer in [0, bound) (modulo bias is irrelevant here)."""
        return self.next() % bound


def feature_rows(stream, n_rows, n_features, levels=None):
    """n_rows lists of n_features values in [-1, 1); with levels, each value is
    one of `levels` evenly spaced values, so that many rows tie."""
    rows = []
    for _ in range(n_rows):
        row = []
        for _ in range(n_features):
            if levels is None:
                row.append(stream.symmetric())
            else:
                row.append(float(stream.below(levels)) / levels * 2.0 - 1.0)
        rows.append(row)
    return rows


def linear_score(row, noise):
    """A fixed oblique direction plus noise, summed left to right; features
    past the fourth carry no signal."""
    weights = (1.0, -0.75, 0.5, 0.25)
    score = 0.0
    for value, weight in zip(row, weights):
        score = score + weight * value
    return score + noise


def finite_or_zero(value):
    return value if value == value and abs(value) != INF else 0.0


def regression_targets(stream, rows):
    return [linear_score([finite_or_zero(v) for v in row], 0.125 * stream.symmetric())
            for row in rows]


def class_targets(stream, rows, n_classes):
    """Class index from cuts of the oblique score at evenly spaced points."""
    targets = []
    for row in rows:
        score = linear_score([finite_or_zero(v) for v in row], 0.25 * stream.symmetric())
        label = 0
        for cut in range(1, n_classes):
            if score > -1.0 + 2.0 * cut / n_classes:
                label = cut
        targets.append(label)
    return targets


def sprinkle(stream, rows, features, values, every):
    """Replace x[i][f] for every `every`-th row (from a drawn offset) with the
    listed non-finite or extreme values in turn."""
    offset = stream.below(every)
    k = 0
    for i in range(offset, len(rows), every):
        for f in features:
            rows[i][f] = values[k % len(values)]
            k += 1


def scale_feature(rows, feature, factor):
    for row in rows:
        row[feature] = row[feature] * factor


# Each configuration: the core, its constructor arguments, the data recipe
# and the fit arguments. Data options:
#   n, d, classes      rows, features, K (classifier only)
#   levels             tied feature values
#   nonfinite          features that receive NaN and +-inf
#   large              feature scaled beyond 1e6 in magnitude
#   zero_weights       every third weight 0, others in (0, 2)
#   validation         rows of a validation set (early stopping on)
#   unseen_validation  validation set has class -1 rows (unseen in training)
CONFIGURATIONS = {
    # regression: all four split modes
    "regressor_hybrid_sampled": dict(core="regressor", seed=1, n=120, d=4),
    "regressor_hybrid": dict(core="regressor", seed=2, n=120, d=4, params=dict(split_mode="hybrid")),
    "regressor_sefr_only": dict(core="regressor", seed=3, n=120, d=4,
                                params=dict(split_mode="sefr_only")),
    "regressor_axis_fallback": dict(core="regressor", seed=4, n=120, d=4,
                                    params=dict(split_mode="axis_fallback", min_samples_leaf=3)),
    "regressor_weights_with_zeros_and_subsample": dict(
        core="regressor", seed=5, n=150, d=5, zero_weights=True,
        params=dict(subsample=0.7, reg_lambda=1.5, random_state=11)),
    "regressor_early_stopping": dict(core="regressor", seed=6, n=140, d=4, validation=60,
                                     early_stopping_rounds=3,
                                     params=dict(n_estimators=60, learning_rate=0.5, max_depth=4,
                                                 min_samples_leaf=2)),
    "regressor_nan_and_infinities": dict(core="regressor", seed=7, n=130, d=6, nonfinite=(0, 5),
                                         params=dict(min_samples_leaf=3, split_mode="hybrid")),
    "regressor_large_feature": dict(core="regressor", seed=8, n=120, d=4, large=(1, 3.0e7),
                                    params=dict(min_samples_leaf=4)),
    "regressor_ties": dict(core="regressor", seed=9, n=120, d=3, levels=4,
                           params=dict(min_samples_leaf=1, max_depth=4)),
    "regressor_one_row": dict(core="regressor", seed=10, n=1, d=3,
                              params=dict(n_estimators=3, min_samples_leaf=1)),
    # past 2048 rows the learner's key order switches to its radix sort
    "regressor_radix_sorted_node_nan_and_infinities": dict(
        core="regressor", seed=12, n=2600, d=3, nonfinite=(2,),
        params=dict(n_estimators=5, split_mode="hybrid", max_depth=4, min_samples_leaf=20)),
    "regressor_one_feature": dict(core="regressor", seed=11, n=100, d=1,
                                  params=dict(min_samples_leaf=2, subsample=0.5)),
    # two classes: all four split modes
    "binary_hybrid_sampled": dict(core="classifier", seed=21, n=150, d=4, classes=2),
    "binary_hybrid": dict(core="classifier", seed=22, n=150, d=4, classes=2,
                          params=dict(split_mode="hybrid", min_samples_leaf=5)),
    "binary_sefr_only": dict(core="classifier", seed=23, n=150, d=4, classes=2,
                             params=dict(split_mode="sefr_only", reg_lambda=1.0)),
    "binary_axis_fallback": dict(core="classifier", seed=24, n=150, d=4, classes=2,
                                 params=dict(split_mode="axis_fallback", max_depth=4,
                                             min_samples_leaf=3)),
    "binary_weights_with_zeros_and_subsample": dict(
        core="classifier", seed=25, n=160, d=4, classes=2, zero_weights=True,
        params=dict(subsample=0.6, random_state=-3, min_samples_leaf=4)),
    "binary_early_stopping_nan_infinities": dict(
        core="classifier", seed=26, n=160, d=5, classes=2, nonfinite=(1, 4), validation=50,
        early_stopping_rounds=2,
        params=dict(n_estimators=40, learning_rate=0.6, min_samples_leaf=2)),
    "binary_one_row": dict(core="classifier", seed=27, n=1, d=2, classes=2,
                           params=dict(n_estimators=3, min_samples_leaf=1)),
    # three classes
    "three_classes_hybrid_sampled_subsample": dict(
        core="classifier", seed=31, n=150, d=4, classes=3,
        params=dict(subsample=0.8, random_state=5, min_samples_leaf=4)),
    "three_classes_sefr_only_weights_with_zeros": dict(
        core="classifier", seed=32, n=150, d=4, classes=3, zero_weights=True,
        params=dict(split_mode="sefr_only", min_samples_leaf=3)),
    "three_classes_early_stopping_unseen_validation_class": dict(
        core="classifier", seed=33, n=150, d=4, classes=3, validation=45,
        unseen_validation=True, early_stopping_rounds=3,
        params=dict(n_estimators=30, learning_rate=0.7, split_mode="hybrid",
                    min_samples_leaf=2)),
    "three_classes_ties_large_feature_one_feature": dict(
        core="classifier", seed=34, n=120, d=1, classes=3, levels=7, large=(0, -4.0e6),
        params=dict(min_samples_leaf=1, split_mode="axis_fallback")),
    # ten classes
    "ten_classes_hybrid_sampled": dict(core="classifier", seed=41, n=200, d=4, classes=10,
                                       params=dict(n_estimators=4, max_depth=2,
                                                   min_samples_leaf=3)),
    # several classes over enough features that the roots of a round are
    # searched a few trees at a time (every row, no subsample)
    "five_classes_twelve_features_sefr_only": dict(core="classifier", seed=51, n=300, d=12, classes=5,
                                                   params=dict(split_mode="sefr_only", min_samples_leaf=5)),
    "five_classes_nine_features_weights_with_zeros": dict(core="classifier", seed=52, n=300, d=9, classes=5,
                                                          zero_weights=True, params=dict(min_samples_leaf=5)),
    "four_classes_eight_features_hybrid_nonfinite": dict(core="classifier", seed=53, n=240, d=8, classes=4,
                                                         nonfinite=(2, 5),
                                                         params=dict(split_mode="hybrid", min_samples_leaf=4)),
}

# Small enough that a model and its outputs stay a few KB.
DEFAULT_PARAMS = dict(n_estimators=12, learning_rate=0.3, max_depth=3, min_samples_leaf=10,
                      min_samples_split=2, subsample=1.0, split_mode="hybrid_sampled",
                      reg_lambda=0.0, random_state=0)

# Special values every probe matrix carries in each feature, besides drawn rows.
PROBE_SPECIAL_VALUES = (NAN, INF, -INF, 0.0, -0.0, 1.0e300, -1.0e300, 5.0e6, -5.0e6)
PROBE_DRAWN_ROWS = 24


def core_params(config):
    params = dict(DEFAULT_PARAMS)
    params.update(config.get("params", {}))
    return params


def make_rows(stream, config, n_rows):
    rows = feature_rows(stream, n_rows, config["d"], config.get("levels"))
    if "large" in config:
        feature, factor = config["large"]
        scale_feature(rows, feature, factor)
    if "nonfinite" in config and n_rows > 1:
        sprinkle(stream, rows, config["nonfinite"], (NAN, INF, -INF, NAN), 7)
    return rows


def make_targets(stream, config, rows):
    if config["core"] == "regressor":
        return regression_targets(stream, rows)
    return class_targets(stream, rows, config["classes"])


def make_data(config):
    """The fit's arguments as plain Python lists (None where absent)."""
    stream = SplitMix64(config["seed"])
    X = make_rows(stream, config, config["n"])
    y = make_targets(stream, config, X)
    weights = None
    if config.get("zero_weights"):
        weights = [0.0 if i % 3 == 0 else 2.0 * stream.unit() for i in range(config["n"])]
    X_val = y_val = None
    if "validation" in config:
        X_val = make_rows(stream, config, config["validation"])
        y_val = make_targets(stream, config, X_val)
        if config.get("unseen_validation"):
            y_val = [-1 if j % 5 == 0 else label for j, label in enumerate(y_val)]
    return dict(X=X, y=y, sample_weight=weights, X_val=X_val, y_val=y_val,
                early_stopping_rounds=config.get("early_stopping_rounds", 0))


def make_probe(config):
    """Drawn rows (from the configuration's own recipe, another seed), then one
    row per special value in every feature, then each special value in one
    feature with the others drawn."""
    stream = SplitMix64(config["seed"] + 1000)
    rows = make_rows(stream, dict(config, nonfinite=()), PROBE_DRAWN_ROWS)
    d = config["d"]
    for value in PROBE_SPECIAL_VALUES:
        rows.append([value] * d)
    for f in range(d):
        for value in PROBE_SPECIAL_VALUES:
            row = [stream.symmetric() for _ in range(d)]
            row[f] = value
            rows.append(row)
    return rows
