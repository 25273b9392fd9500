"""The estimators' docstrings, built from one template so that the classifier
and the regressor describe their shared parameters, attributes and methods in
the same words."""

from __future__ import annotations

SUMMARY = {
    "classifier": """Gradient-boosted classifier with oblique and axis-aligned tree splits.

Two classes are fitted with the logistic loss, more with the softmax loss
(one tree per class per round). Labels may be integers, strings or booleans;
they are sorted into ``classes_``.""",
    "regressor": """Gradient-boosted regressor with oblique and axis-aligned tree splits:
squared error by default, or absolute error, a quantile, Huber, Poisson,
gamma, Tweedie or the user's own objective (``loss``).""",
}

SHARED_INTRO = """
Each tree splits its nodes on hyperplanes: an oblique direction from the SEFR
linear classifier, or an axis-aligned cut, chosen per node by ``split_mode``.
The same data and integer ``random_state`` give the same model bit for bit.
Tables may hold missing values (``handle_missing``) and categorical or text
columns (``categorical_features``)."""

PARAMETERS = """
Parameters
----------
n_estimators : int, default=100
    Boosting rounds, at least 1. Each round adds one tree ({per_round}).
    The defaults of this and the other settings were chosen on 32 real
    tables beside six peers (see the user guide's "Fitting" page): more
    rounds or deeper trees lost more on the smaller, noisier tables than
    they won on the larger ones unless early stopping held rows out, and
    that fits differently under sample weights.
learning_rate : float, default=0.1
    Shrinkage of every tree's output, in (0, inf). Smaller values need more
    rounds and usually generalise better. A fit so fast that the model could
    give a raw score beyond 1e300 (or a non-finite one) has diverged: ``fit``
    refuses it and says after which round.
max_depth : int, default=3
    Depth of each tree, at least 1 (a depth-1 tree is a single split).
min_samples_leaf : int, default=10
    Fewest training rows in a leaf, at least 1. Rows are counted whatever
    their weight.
min_samples_split : int, default=2
    Fewest training rows a node needs to be split, at least 2.
subsample : float, default=1.0
    Share of the rows drawn without replacement for each round, in (0, 1];
    1.0 uses every row.
split_mode : {{"hybrid_sampled", "hybrid", "axis_fallback", "sefr_only", "axis"}}, \
default="hybrid_sampled"
    How each node chooses its split. Every mode first computes the SEFR
    candidate: an oblique hyperplane over all features, one pass over the
    node's rows (cost about n_rows x n_features per node).

    - ``"sefr_only"``: the SEFR candidate alone. Cheapest; suits boundaries
      at an angle to the axes, weak on thresholds of single features.
    - ``"axis_fallback"``: the SEFR candidate, and an exact axis-aligned
      search over all features only at nodes where SEFR finds no valid
      split. Cost close to ``"sefr_only"``.
    - ``"hybrid_sampled"``: the better of the SEFR candidate and an axis
      search over floor(sqrt(n_features)) features drawn at random per node.
      The default: most of the benefit of ``"hybrid"`` at a fraction of its
      cost on wide tables.
    - ``"hybrid"``: the better of the SEFR candidate and an exact axis search
      over every feature. The most thorough and the slowest, by roughly the
      cost of sorting every feature at every node.
    - ``"axis"``: axis-aligned cuts only, from an exact search over every
      feature; no SEFR candidate. Trees as the histogram libraries grow them,
      for tables with no linear structure to find.

    Measured fit times of 100 trees of depth 3 on 10,000 rows x 10 features
    (the demo's raw-core table): about 0.23 s for ``"sefr_only"`` and
    ``"axis_fallback"``, 0.5 s for ``"hybrid_sampled"``, 0.73 s for
    ``"hybrid"``.
oblique_candidates : int, default=4
    Sparse oblique candidates searched at each node beside the SEFR
    candidate, at least 0 (0: none). The default of 4 took the mean rank
    on 32 real tables from 3.77 to 3.34 among six peers at 1.2 times
    HistGradientBoosting's default fit time (16 reached 3.16 at 2.7 times). Each is a hyperplane over
    ``features_per_candidate`` features drawn at random from those the
    node's SEFR direction weighs, scored by the same exact gain scan; it
    replaces the node's SEFR candidate only with a strictly larger gain,
    and competes with the axis search as the SEFR candidate does. The draws
    come from ``random_state``'s stream in a fixed order: the model is the
    same at every ``n_jobs``, and the candidates of a node are spread over
    the fit's threads. Each candidate costs about a sort of the node's rows.
    Ignored with ``split_mode="axis"``.
features_per_candidate : int, default=4
    Features of each sparse candidate, at least 1 (all the node weighs when
    it weighs fewer). Measured with 16 candidates (5-fold, 100 trees of
    depth 3) on two synthetic tasks of 20 features, 10 informative, and the
    8-column concrete table: 2 features scored 0.919, 0.807 and R² 0.911,
    4 features 0.925, 0.818 and 0.914, 8 features 0.929, 0.818 and 0.899
    (on concrete, every column: the full direction again).
oblique_weights : {{"sefr", "random_sign"}}, default="sefr"
    The weights of a sparse candidate's features: ``"sefr"`` their SEFR
    weights (SEFR restricted to the candidate's features), ``"random_sign"``
    +1 or -1 at random over each feature's range on the node (the random
    sparse projections of sparse oblique forests).
rows_per_dense_term : int, default=5
    A guard for wide tables, at least 0 (0: none). A dense hyperplane over
    many columns fitted on few rows per column learns their noise. When
    above 0, a node whose SEFR direction has more terms than
    n_rows / rows_per_dense_term keeps at most that many, only those whose
    strength (weight times the feature's range on the node) is more than
    six times the median strength of all its terms; with fewer than two
    kept the node has no SEFR candidate. The sparse candidates and the axis
    search are left as they are. Tables with many rows per column are not
    touched. Measured (5-fold, 100 trees of depth 3), 5 lifts a 165 x 1,107
    fingerprint regression from R² 0.20 to 0.54 and a 5,000 x 2,000
    two-class task of ten informative columns from accuracy 0.62 to 0.88,
    HistGradientBoosting's 0.50 and 0.89, and leaves tables of 8 to 64
    columns within their fold spread.
axis_sample : {{"random", "sefr_ranked"}}, default="random"
    The features of ``"hybrid_sampled"``'s axis search at each node:
    ``"random"`` floor(sqrt(n_features)) drawn at random; ``"sefr_ranked"``
    those and as many more, the features the node's SEFR direction weighs
    most (its weight times the feature's range on the node), so that a
    table's strong column is searched at every node where it stands out, at
    up to twice the sampled search's cost. Other split modes ignore it.
reg_lambda : float, default=1.0
    L2 regularisation of leaf values, at least 0; it also enters the gain of
    every split. The default 1.0 (XGBoost's) was measured beside 0.0 on 32
    real tables: mean rank 3.27 against 3.34 among six peers, at the same
    fit time. It is weighed against sums of sample weights as ``fit``
    rescales them (see its ``sample_weight``): the largest weight in [1, 2).
random_state : int, RandomState instance or None, default=0
    Seed of every random draw of a fit (row subsamples, sampled features,
    the early-stopping hold-out, the folds of target encoding). An integer
    in [-2**31, 2**31 - 1] gives the same model on every fit; None or a
    RandomState instance draws a fresh seed on each fit, recorded in
    ``seed_`` so that the fit can be repeated with ``random_state=seed_``.
early_stopping : "auto" or bool, default="auto"
    Whether a fit stops once the validation loss has stopped improving, and
    keeps the model of its best round. ``"auto"``: ``early_stopping_rounds``
    decides (k > 0 on; 0 or None off); unlike HistGradientBoosting's, no
    table size turns it on (measured: no gain at the default budget, and a
    hold-out copies the training rows). ``True`` and ``False`` turn it on or
    off.
    The validation set is the last pair of ``eval_set`` in ``fit``, else a
    hold-out of ``validation_fraction`` of the training rows.
early_stopping_rounds : int or None, default=None
    Rounds without improvement of the validation loss that stop a fit, at
    least 0; None: 10 when early stopping is on. Under
    ``early_stopping="auto"`` a count turns early stopping on (k > 0) or
    off (0); ``early_stopping=True`` refuses 0 and ``early_stopping=False``
    any count above 0.
validation_fraction : float, default=0.1
    Share of {holdout_of} held out as validation set when early stopping is on
    and ``fit`` gets no ``eval_set``, in (0, 1). {holdout_keeps}
time_limit : float or None, default=None
    Seconds after which fitting stops at the end of the current round, > 0;
    None for no limit. A fit cut short this way warns (ConvergenceWarning)
    and keeps the rounds built, counted in ``n_iter_``.
categorical_features : "from_dtype", array-like or None, default="from_dtype"
    Which columns hold categories. ``"from_dtype"``: the text and category
    columns of a pandas or polars data frame, whatever its backend (object,
    string, category, pyarrow string and dictionary, polars String,
    Categorical and Enum columns; none for arrays), except pandas
    categoricals of ordered levels (``ordered=True``), which are numeric:
    the position of each value's level, lowest first, missing (or a level
    not seen in training) as NaN, handled by ``handle_missing``.
    Otherwise column indices, column names (data frames) or a boolean mask
    over the columns; None treats every column as numeric. Categories are
    compared as strings; a missing value is a category of its own; a
    category not seen in training encodes as no category (one-hot) or as
    the training mean (target encoding), and never fails.
max_onehot_categories : int, default=2
    Categorical columns with at most this many categories in the training
    rows are one-hot encoded; columns with more are target encoded
    (scikit-learn's ``TargetEncoder``, cross-fitted over 5 folds of the
    training rows, so no row's encoding has seen its own target; {target_encoding}).
    0 target-encodes every categorical column. The default one-hot encodes
    two-category columns only: measured on real tables (5 tables, 3 x 5-fold
    cross-validation), one-hot encoding of columns of 3 to 16 categories
    scored below target encoding on average, and one-hot encoding of many
    categories (a 51-level state column) lost several points. Sample weights
    are not used by the encoding.
handle_missing : {{"median", "median_indicator", "passthrough"}}, default="median"
    What becomes of missing values (NaN) in numeric columns.

    - ``"median"``: replaced by the column's median over the training rows.
      Every node can then take an oblique split. Measured on five real
      tables with missing values (3 x 5-fold cross-validation), it scored
      best of the three on average and on three of the five tables.
    - ``"median_indicator"``: as ``"median"``, plus one 0/1 column per
      feature that had missing values in training.
    - ``"passthrough"``: NaN reaches the trees. An axis split sends NaN to
      its right child; a node holding rows with NaN gets no oblique
      candidate, so such tables lose most of the oblique splits. It can win
      where missingness itself carries meaning (a missing garage year for
      a house without a garage).

    A column with no value at all in the training rows is ignored, with a
    warning: it does not change the model. Infinite values are refused.
verbose : int or bool, default=0
    Progress of ``fit`` on standard output: every ``verbose``-th round (and
    the last) prints the round, the seconds elapsed and, with a validation
    set, the loss of the set that drives early stopping; a closing line says
    how the fit ended (early stopping, ``time_limit`` or all rounds built),
    the best validation loss and its round, and the rounds kept. True prints
    every round; 0 or False prints nothing. The fit and its model are the
    same.
n_jobs : int or None, default=None
    Threads of ``fit``, of every prediction method and of the inspection
    computations: None and -1 take every core the process may use
    (``os.sched_getaffinity``), k >= 1 takes k threads, -k every core but
    k - 1. The model and every prediction are the same, bit for bit, at
    every count. A fit or a prediction of many rows releases the
    interpreter lock while it works, so other Python threads run; Ctrl-C
    still stops it.
"""

ATTRIBUTES = """
Attributes
----------
{label_attributes}n_features_in_ : int
    Number of columns seen in ``fit``.
feature_names_in_ : ndarray of shape (n_features_in_,)
    Column names seen in ``fit``, when X was a data frame with string
    column names. Encoded columns are internal and never appear here.
n_iter_ : int
    Boosting rounds the model keeps: the best round under early stopping,
    else every round built (fewer than ``n_estimators`` when ``time_limit``
    stopped the fit).
best_iteration_ : int
    The same number as ``n_iter_``.
validation_loss_ : ndarray of shape (n_rounds_built,)
    {loss_name} of the validation set that drives early stopping after every
    round built; empty without a validation set.
evals_result_ : dict
    Loss curves of every validation set: ``evals_result_["validation_i"]
    ["{loss_key}"]`` is the list of per-round losses of the i-th pair of
    ``eval_set`` (or of the hold-out, ``"validation_0"``); ``fit``'s
    ``eval_names`` replace these keys. The last set's curve is the one early
    stopping read, one entry per round built; the others are computed from
    the kept rounds. Empty without validation.
seed_ : int
    The seed the fit used (see ``random_state``).
feature_importances_ : ndarray of shape (n_features_in_,)
    Share of each input column in the summed gain of all splits, summing to
    1 (all zeros when no tree splits). A split's gain is the part of its
    tree's output variation over the training rows that it accounts for; an
    oblique split shares its gain among its terms by each term's part in the
    gap between its children's mean projections, |coef_j x (mean of x_j on
    the left - on the right)|. Computed at the end of ``fit`` for about the
    cost of one prediction over the training rows.
n_trees_per_iteration_ : int
    Trees per boosting round: {per_round_count}.
init_score_ : {init_score_type}
    Raw score of every row before the first tree.
"""

EXAMPLES = {
    "classifier": """
Examples
--------
>>> from sklearn.datasets import load_breast_cancer
>>> from sklearn.model_selection import train_test_split
>>> from pexil import PexilClassifier
>>> X, y = load_breast_cancer(return_X_y=True)
>>> X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=0)
>>> model = PexilClassifier(n_estimators=200, early_stopping_rounds=10)
>>> model = model.fit(X_train, y_train, eval_set=[(X_test, y_test)])
>>> model.n_iter_ <= 200
True
>>> model.predict_proba(X_test[:2]).shape
(2, 2)
""",
    "regressor": """
Examples
--------
>>> import numpy as np
>>> from pexil import PexilRegressor
>>> rng = np.random.default_rng(0)
>>> X = rng.normal(size=(500, 3))
>>> y = X @ [1.0, -2.0, 0.5] + rng.normal(scale=0.1, size=500)
>>> model = PexilRegressor(n_estimators=100).fit(X, y)
>>> round(model.score(X, y), 2) > 0.9
True
""",
}

KIND = {
    "classifier": {
        "per_round": "one per class beyond two classes",
        "per_round_count": "1 for two classes, n_classes_ beyond",
        "init_score_type": "float or ndarray of shape (n_classes_,) beyond two classes",
        "holdout_of": "each class's rows",
        "holdout_keeps": ("A class always keeps at least one row for training; when nothing "
                          "can be held out, no validation takes place."),
        "target_encoding": "one column per class beyond two classes",
        "loss_name": "Log-loss",
        "loss_key": "log_loss",
        "label_attributes": ("classes_ : ndarray of shape (n_classes_,)\n"
                             "    The class labels, sorted.\n"
                             "n_classes_ : int\n"
                             "    Number of classes.\n"),
    },
    "regressor": {
        "per_round": "a single tree",
        "per_round_count": "always 1",
        "init_score_type": "float",
        "holdout_of": "the rows",
        "holdout_keeps": "At least one row always stays for training.",
        "target_encoding": "one column per categorical column",
        "loss_name": "The loss's validation loss (the mean squared error by default)",
        "loss_key": "squared_error",
        "label_attributes": "",
    },
}

# Both estimators take monotone constraints, after their own parameters.
MONOTONIC_CST = """monotonic_cst : array-like of int of shape (n_features,), dict or None, default=None
    Monotone constraints, as scikit-learn's histogram boosting spells them:
    one of -1, 0, 1 per input column (a dict maps column names of a data
    frame to constraints, unnamed columns 0). 1 makes the prediction
    non-decreasing in the column, -1 non-increasing, every other column held
    (for a classifier, the positive class's probability; two classes at
    most; for a log-link loss, ``exp`` of the raw score, so the prediction
    too). A constrained column is left out of every oblique direction and
    cut on its own only where the children's values keep the order; leaf
    values are bounded as scikit-learn bounds them. Numeric columns only.
    Missing values are imputed first (``handle_missing``), so the prediction
    is monotone in the imputed value; with ``"passthrough"`` a missing value
    goes to the upper side of every cut on the column and stands outside the
    order. In ``"sefr_only"`` and ``"axis_fallback"`` the constrained
    columns' axis cuts compete with the oblique split at every node. None,
    or all zeros, fits the unconstrained model bit for bit.
"""

# The parameters of one estimator alone, after the shared ones.
OWN_PARAMETERS = {
    "classifier": """class_weight : dict, "balanced" or None, default=None
    Weights of the classes, multiplying ``sample_weight`` in ``fit`` as
    scikit-learn defines them: ``"balanced"`` weighs each class by
    ``n_samples / (n_classes * n_rows_of_the_class)`` over the rows given to
    ``fit`` (rows counted, not their weights; before any hold-out of early
    stopping); a dict maps labels to finite weights >= 0, labels it does not
    name keeping 1. None weighs every class 1. The validation loss stays
    unweighted.
""" + MONOTONIC_CST,
    "regressor": """loss : {"squared_error", "absolute_error", "quantile", "huber", "poisson", \
"gamma", "tweedie"} or callable, default="squared_error"
    What the fit minimises, with scikit-learn's names. Each tree is grown on
    the loss's negative gradient (SEFR separates its signs) and its curvature
    (the gain and the Newton leaf value), and every loss is reproducible bit
    for bit at every ``n_jobs``:

    - ``"squared_error"``: least squares, from the weighted mean.
    - ``"absolute_error"``: the median; trees grown on the residuals' signs,
      each leaf the weighted median of its rows' residuals.
    - ``"quantile"``: the ``quantile``-quantile (pinball loss); each leaf the
      weighted quantile of its rows' residuals (the smallest residual whose
      cumulative weight reaches ``quantile`` times the leaf's, no
      interpolation), from the weighted quantile of ``y``.
    - ``"huber"``: squared error for residuals within ``huber_delta``,
      absolute error beyond: the gradient is the residual clipped to
      ``[-huber_delta, huber_delta]`` and the curvature 1, from the weighted
      median of ``y``.
    - ``"poisson"``, ``"gamma"``, ``"tweedie"``: log link, the prediction is
      ``exp`` of the raw score (the core's correctly rounded exp), from the
      log of the weighted mean; the curvature is the loss's. Poisson and
      Tweedie below power 2 need ``y >= 0``, gamma (and Tweedie at power 2)
      ``y > 0``; some ``y`` must be positive. Leaf values are clamped to
      +-20 before ``learning_rate``.
    - a callable ``f(y_true, raw_score, sample_weight) -> (gradient, hessian)``:
      called once per round with the training targets, the raw scores and
      the weights the fit uses (None without weights; scaled by a power of
      two, see ``fit``), it returns two float arrays of one value per row,
      the loss's first and second derivative in the raw score of each row,
      unweighted (the fit multiplies them by the weights); the hessian must
      be finite and > 0. The initial score is one Newton step from 0; the
      prediction is the raw score; the validation loss is ``eval_metric``,
      else the raw scores' squared error. An objective restating least squares (gradient
      ``raw_score - y_true``, hessian 1) fits the ``"squared_error"`` model
      bit for bit.

    Early stopping and ``evals_result_`` use the loss's own validation
    loss: the mean squared error, absolute error, pinball loss, Huber loss,
    or Poisson, gamma or Tweedie deviance.
quantile : float or None, default=None
    The quantile ``loss="quantile"`` estimates, in (0, 1); required by it,
    unused by the other losses.
huber_delta : float or None, default=None
    Where ``loss="huber"`` turns from squared to absolute error, > 0. None
    chooses it once, at the start of the fit: the weighted 0.9-quantile of
    ``|y - median(y)|`` over the training rows (so that the tenth of the
    rows farthest from the median count linearly), or the largest such
    distance when that is 0. Fixed for the whole fit, so that every round
    minimises the same loss and its validation curve compares like with
    like. ``huber_delta_`` holds the value used.
tweedie_power : float, default=1.5
    The power of ``loss="tweedie"``'s variance, in [1, 2]: 1 is Poisson's
    deviance, 2 gamma's, between them compound Poisson-gamma.
max_delta_step : float or None, default=None
    The log-link losses' bound on each leaf's value before
    ``learning_rate``, >= 0 (0 for none beyond the +-20 clamp), as
    XGBoost's ``max_delta_step``: no round moves a raw score by more than
    ``learning_rate * max_delta_step``. A leaf whose targets are all 0 has
    the Newton step -1, so that unbounded its rows' scores fall by
    ``learning_rate`` every round. None: 0.7 for ``"poisson"`` and
    ``"tweedie"`` below power 2, which take zero targets (it lowered the
    cross-validated deviance of count tables by up to 17 %), none for
    ``"gamma"``. Unused by the other losses.
eval_metric : callable or None, default=None
    With a callable ``loss`` only: the validation loss
    ``m(y_val, raw_score) -> float`` (lower is better) that early stopping
    reads and ``evals_result_`` records under ``"custom_metric"``, called
    once per round for each validation set. None: the raw scores' mean
    squared error.
""" + MONOTONIC_CST,
}

OWN_ATTRIBUTES = {
    "classifier": "",
    "regressor": """huber_delta_ : float or None
    The ``huber_delta`` the fit used with ``loss="huber"``; None for the
    other losses.
""",
}

SEE_ALSO = {
    "classifier": """
See Also
--------
PexilRegressor : The regressor over the same trees.
sklearn.ensemble.HistGradientBoostingClassifier : Histogram-based boosting with axis splits.
""",
    "regressor": """
See Also
--------
PexilClassifier : The classifier over the same trees.
sklearn.ensemble.HistGradientBoostingRegressor : Histogram-based boosting with axis splits.
""",
}


def estimator_docstring(kind):
    values = KIND[kind]
    return (SUMMARY[kind] + "\n" + SHARED_INTRO + "\n" + PARAMETERS.format(**values)
            + OWN_PARAMETERS[kind] + ATTRIBUTES.format(**values) + OWN_ATTRIBUTES[kind] + SEE_ALSO[kind] + EXAMPLES[kind])


def classifier_docstring():
    return estimator_docstring("classifier")


def regressor_docstring():
    return estimator_docstring("regressor")


X_PARAMETER = """X : array-like, sparse matrix or data frame of shape (n_samples, n_features)
    The same columns as in ``fit``, in any container ``fit`` takes (a frame
    of another backend, a sparse matrix for a dense fit): numeric columns
    may hold NaN, never infinity; categorical columns may hold categories
    not seen in ``fit``. Rows are encoded and predicted a block at a time
    (a sparse matrix densified a block at a time)."""

FIT = """Fit the boosted trees.

Parameters
----------
X : array-like, sparse matrix or data frame of shape (n_samples, n_features)
    Training table: arrays, scipy.sparse matrices (entries not stored are
    0.0, a stored NaN is missing; densified a block of rows at a time into
    the core's matrix, and refused before that when its dense float64 form
    would not fit in the memory available), pandas data frames (numpy,
    nullable or pyarrow dtypes) or polars data frames. Numeric columns may hold NaN (see
    ``handle_missing``), never infinity; categorical columns are chosen by
    ``categorical_features``. By type, a column becomes:

    - numbers (floats, integers; numpy, nullable, pyarrow or polars): float64,
      a missing value (NaN, None, ``pd.NA``, null) as NaN; booleans: 1.0 and
      0.0; decimals: the nearest float64; durations: seconds;
    - text, ``category``, pyarrow dictionaries, polars ``Categorical`` and
      ``Enum``: categories under ``categorical_features="from_dtype"``;
      a pandas ``category`` of ordered levels: the position of its level;
    - dates and times, nested values (lists, structs), complex numbers and
      intervals: refused, naming the column (derive numbers from a date:
      its year, its day of the week, the days since a reference date).
y : array-like of shape (n_samples,)
    {y_doc}
sample_weight : array-like of shape (n_samples,), default=None
    Finite, non-negative weight of each row, not all zero. None weighs every
    row 1. Only the ratios of the weights matter: equal positive weights fit
    the model of weights 1 (the unweighted model when no weight is 0), and
    other weights are multiplied by the power of two that brings the largest
    into [1, 2), an exact scaling, so that ``w`` and ``2**k * w`` fit the same
    model bit for bit. ``reg_lambda`` acts on these rescaled weights. Weights
    so spread out that the smallest positive one would fall below the normal
    float range (2.2250738585072014e-308) after this scaling are refused; set
    such weights to 0.
eval_set : list of (X_val, y_val) pairs, default=None
    Validation sets, each read like X. The loss of every set after every
    round goes to ``evals_result_``; the last set drives early stopping
    (``early_stopping_rounds``) and ``validation_loss_``. {eval_labels}
eval_names : list of str, default=None
    A name for each pair of ``eval_set``, unique: the keys of
    ``evals_result_``, the label of the loss in ``verbose`` output and in
    ``plot_validation_loss``. None names them ``validation_0``,
    ``validation_1``, ... (the hold-out of early stopping is always
    ``validation_0``).

Returns
-------
self : object
    The fitted estimator. A fit that raises leaves the estimator exactly as
    it was before the call.
"""

Y_DOC = {
    "classifier": ("Class labels (integers, strings or booleans; no missing values, "
                   "no fractional numbers)."),
    "regressor": ("Finite real targets of magnitude at most 1e100 (rescale larger "
                  "targets)."),
}

EVAL_LABELS = {
    "classifier": ("Validation labels not seen in training are left out of the loss; "
                   "a set must hold at least one row of a seen class."),
    "regressor": "Validation targets must be finite, of magnitude at most 1e100.",
}

METHODS = {
    "predict": {
        "classifier": ("Predict the most probable class of each row.",
                       "y : ndarray of shape (n_samples,)\n"
                       "    Labels from ``classes_``; ties go to the first class."),
        "regressor": ("Predict the target of each row.",
                      "y : ndarray of shape (n_samples,)\n    Predicted values."),
    },
    "predict_proba": {
        "classifier": ("Predict class probabilities.",
                       "proba : ndarray of shape (n_samples, n_classes_)\n"
                       "    Probabilities, columns in ``classes_`` order; each row sums to 1."),
    },
    "decision_function": {
        "classifier": ("Raw boosting scores, before the sigmoid or softmax.",
                       "scores : ndarray of shape (n_samples,) or (n_samples, n_classes_)\n"
                       "    For two classes one score per row, positive favouring\n"
                       "    ``classes_[1]``; beyond two classes one score per class."),
    },
}


def method_docstrings(cls):
    kind = "classifier" if "Classifier" in cls.__name__ else "regressor"
    cls.fit.__doc__ = FIT.format(y_doc=Y_DOC[kind], eval_labels=EVAL_LABELS[kind])
    for method, kinds in METHODS.items():
        if kind in kinds:
            summary, returns = kinds[kind]
            getattr(cls, method).__doc__ = (f"{summary}\n\nParameters\n----------\n{X_PARAMETER}"
                                            f"\n\nReturns\n-------\n{returns}\n")
