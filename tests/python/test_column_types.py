"""What every column type of pandas (numpy, nullable and pyarrow dtypes) and
polars becomes: a number, a category, or a refusal that names the column;
and that the same table fits the same model whatever library holds it."""

import datetime
import io
import warnings
from decimal import Decimal

import numpy as np
import pytest

from pexil import PexilClassifier, PexilRegressor

pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")
pl = pytest.importorskip("polars")

REPEATS = 10  # every column cycles through four values

FLOATS = [1.5, None, -2.0, 4.25]
INTEGERS = [3, None, -1, 2**53 + 1]         # the last rounds to 2**53 as a float64
BOOLEANS = [True, None, False, True]
DECIMALS = [Decimal("1.100"), None, Decimal("-0.001"), Decimal("0.300")]
DURATIONS = [datetime.timedelta(seconds=1.5), None, datetime.timedelta(minutes=90),
             datetime.timedelta(milliseconds=-2)]
TEXT = ["basic", None, "premium", "family"]
NAN = float("nan")


def cycled(values):
    return list(values) * REPEATS


def arrow(arrow_type):
    return lambda values: pd.Series(pd.array(values, dtype=pd.ArrowDtype(arrow_type)))


def numpy_column(dtype, missing=NAN):
    return lambda values: pd.Series(np.array([missing if v is None else v for v in values],
                                             dtype=dtype))


def polars(dtype=None):
    return lambda values: pl.Series(values, dtype=dtype)


def frame(column, x):
    if isinstance(column, pl.Series):
        return pl.DataFrame({"c": column, "x": x})
    return pd.DataFrame({"c": column, "x": x})


def fitted(column, **params):
    """A regressor fit on the column beside a numeric one; the target follows
    the column's four values."""
    x = np.linspace(-1.0, 1.0, 4 * REPEATS)
    y = np.tile([0.0, 1.0, 2.0, 3.0], REPEATS) + 0.1 * x
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # an all-missing column is ignored
        model = PexilRegressor(n_estimators=3, min_samples_leaf=2, **params)
        return model.fit(frame(column, x), y), frame(column, x)


# (name, column from the four values cycled, the four values, their float64 numbers)
NUMBER_COLUMNS = [
    ("float64", numpy_column(np.float64), FLOATS, [1.5, NAN, -2.0, 4.25]),
    ("float32", numpy_column(np.float32), FLOATS, [1.5, NAN, -2.0, 4.25]),
    ("int64", numpy_column(np.int64, 0), INTEGERS, [3.0, 0.0, -1.0, 2.0**53]),
    ("uint64", numpy_column(np.uint64, 0), [2**64 - 1, 0, 7, 1], [2.0**64, 0.0, 7.0, 1.0]),
    ("bool", numpy_column(bool, False), BOOLEANS, [1.0, 0.0, 0.0, 1.0]),
    ("Int64", lambda v: pd.Series(v, dtype="Int64"), INTEGERS, [3.0, NAN, -1.0, 2.0**53]),
    ("UInt8", lambda v: pd.Series(v, dtype="UInt8"), [3, None, 0, 255], [3.0, NAN, 0.0, 255.0]),
    ("Float64", lambda v: pd.Series(v, dtype="Float64"), FLOATS, [1.5, NAN, -2.0, 4.25]),
    ("boolean", lambda v: pd.Series(v, dtype="boolean"), BOOLEANS, [1.0, NAN, 0.0, 1.0]),
    ("Sparse[float64]", lambda v: pd.Series(pd.arrays.SparseArray(
        [NAN if x is None else x for x in v])), FLOATS, [1.5, NAN, -2.0, 4.25]),
    ("timedelta64[ns]", numpy_column("timedelta64[ns]", np.timedelta64("NaT", "ns")), DURATIONS,
     [1.5, NAN, 5400.0, -0.002]),
    ("timedelta64[s]", numpy_column("timedelta64[s]", np.timedelta64("NaT", "ns")),
     [datetime.timedelta(seconds=2), None, datetime.timedelta(hours=2), datetime.timedelta(0)],
     [2.0, NAN, 7200.0, 0.0]),
    ("int64[pyarrow]", arrow(pa.int64()), INTEGERS, [3.0, NAN, -1.0, 2.0**53]),
    ("uint64[pyarrow]", arrow(pa.uint64()), [2**64 - 1, None, 7, 1], [2.0**64, NAN, 7.0, 1.0]),
    ("double[pyarrow]", arrow(pa.float64()), [1.5, None, NAN, 4.25], [1.5, NAN, NAN, 4.25]),
    ("float[pyarrow]", arrow(pa.float32()), FLOATS, [1.5, NAN, -2.0, 4.25]),
    ("bool[pyarrow]", arrow(pa.bool_()), BOOLEANS, [1.0, NAN, 0.0, 1.0]),
    ("decimal128[pyarrow]", arrow(pa.decimal128(10, 3)), DECIMALS, [1.1, NAN, -0.001, 0.3]),
    ("decimal256[pyarrow]", arrow(pa.decimal256(40, 3)), DECIMALS, [1.1, NAN, -0.001, 0.3]),
    ("duration[ms][pyarrow]", arrow(pa.duration("ms")), DURATIONS, [1.5, NAN, 5400.0, -0.002]),
    ("duration[ns][pyarrow]", arrow(pa.duration("ns")), DURATIONS, [1.5, NAN, 5400.0, -0.002]),
    ("null[pyarrow]", arrow(pa.null()), [None] * 4, [NAN] * 4),
    ("polars Float64", polars(), [1.5, None, NAN, 4.25], [1.5, NAN, NAN, 4.25]),
    ("polars Float32", polars(pl.Float32), FLOATS, [1.5, NAN, -2.0, 4.25]),
    ("polars Int64", polars(pl.Int64), INTEGERS, [3.0, NAN, -1.0, 2.0**53]),
    ("polars UInt64", polars(pl.UInt64), [2**64 - 1, None, 7, 1], [2.0**64, NAN, 7.0, 1.0]),
    ("polars Int8", polars(pl.Int8), [3, None, -1, 127], [3.0, NAN, -1.0, 127.0]),
    ("polars Boolean", polars(pl.Boolean), BOOLEANS, [1.0, NAN, 0.0, 1.0]),
    ("polars Decimal", polars(pl.Decimal(10, 3)), DECIMALS, [1.1, NAN, -0.001, 0.3]),
    ("polars Duration[us]", polars(pl.Duration("us")), DURATIONS, [1.5, NAN, 5400.0, -0.002]),
    ("polars Duration[ns]", polars(pl.Duration("ns")), DURATIONS, [1.5, NAN, 5400.0, -0.002]),
    ("polars Null", polars(pl.Null), [None] * 4, [NAN] * 4),
]


@pytest.mark.parametrize("make, values, numbers",
                         [case[1:] for case in NUMBER_COLUMNS], ids=[c[0] for c in NUMBER_COLUMNS])
def test_number_columns_fit_like_their_float64_values(make, values, numbers):
    model, table = fitted(make(cycled(values)))
    reference, reference_table = fitted(np.array(cycled(numbers), dtype=np.float64))
    assert model._categorical_columns == ()
    assert model._core.to_bytes() == reference._core.to_bytes()
    assert model.predict(table).tobytes() == reference.predict(reference_table).tobytes()


STRINGS_OF_BYTES = ["b'basic'", None, "b'premium'", "b'family'"]
BYTES = [None if v is None else v.encode() for v in TEXT]

# (name, column from the four values cycled, the four values, the strings they are compared as)
CATEGORY_COLUMNS = [
    ("default", pd.Series, TEXT, TEXT),                                  # object, or str in pandas 3
    ("object", lambda v: pd.Series(v, dtype=object), TEXT, TEXT),
    ("string[python]", lambda v: pd.Series(v, dtype=pd.StringDtype("python")), TEXT, TEXT),
    ("string[pyarrow]", lambda v: pd.Series(v, dtype=pd.StringDtype("pyarrow")), TEXT, TEXT),
    ("category", lambda v: pd.Series(v, dtype="category"), TEXT, TEXT),
    ("category of numbers", lambda v: pd.Series(v, dtype="category"), [1, None, 2, 3],
     ["1", None, "2", "3"]),
    ("string ArrowDtype", arrow(pa.string()), TEXT, TEXT),
    ("large_string ArrowDtype", arrow(pa.large_string()), TEXT, TEXT),
    ("string_view ArrowDtype", arrow(pa.string_view()), TEXT, TEXT),
    ("dictionary ArrowDtype", arrow(pa.dictionary(pa.int32(), pa.string())), TEXT, TEXT),
    ("binary ArrowDtype", arrow(pa.binary()), BYTES, STRINGS_OF_BYTES),
    ("polars String", polars(pl.String), TEXT, TEXT),
    ("polars Categorical", polars(pl.Categorical), TEXT, TEXT),
    ("polars Enum", polars(pl.Enum(["premium", "family", "basic"])), TEXT, TEXT),
    ("polars Binary", polars(pl.Binary), BYTES, STRINGS_OF_BYTES),
]


@pytest.mark.parametrize("make, values, strings",
                         [case[1:] for case in CATEGORY_COLUMNS],
                         ids=[c[0] for c in CATEGORY_COLUMNS])
def test_category_columns_fit_like_their_strings(make, values, strings):
    model, table = fitted(make(cycled(values)))
    reference, reference_table = fitted(pd.Series(cycled(strings), dtype=object))
    assert model._categorical_columns == (0,)
    assert model._core.to_bytes() == reference._core.to_bytes()
    assert model.predict(table).tobytes() == reference.predict(reference_table).tobytes()


DATES = "it holds dates or times; derive numbers from it, such as the year"
NESTED = "it holds nested values .*; unpack it into columns of numbers or categories"
TIMES = [datetime.datetime(2024, 5, 1, 12), None, datetime.datetime(2024, 5, 2),
         datetime.datetime(2023, 1, 1)]
DAYS = [None if t is None else t.date() for t in TIMES]
CLOCKS = [None if t is None else t.time() for t in TIMES]
LISTS = [[1, 2], None, [3, 4], [5, 6]]
STRUCTS = [{"a": 1}, None, {"a": 2}, {"a": 3}]

# (name, column from the four values cycled, the four values, its dtype as named, the refusal)
REFUSED_COLUMNS = [
    ("datetime64", numpy_column("datetime64[ns]", np.datetime64("NaT", "ns")), TIMES,
     r"datetime64\[ns\]", DATES),
    ("datetime64 with a time zone", lambda v: pd.Series(pd.to_datetime(v)).dt.tz_localize("UTC"),
     TIMES, r"datetime64\[.s, UTC\]", DATES),
    ("period", lambda v: pd.Series(pd.PeriodIndex(v, freq="D")), DAYS, r"period\[D\]", DATES),
    ("timestamp[pyarrow]", arrow(pa.timestamp("us")), TIMES, r"timestamp\[us\]\[pyarrow\]", DATES),
    ("date32[pyarrow]", arrow(pa.date32()), DAYS, r"date32\[day\]\[pyarrow\]", DATES),
    ("time64[pyarrow]", arrow(pa.time64("us")), CLOCKS, r"time64\[us\]\[pyarrow\]", DATES),
    ("list[pyarrow]", arrow(pa.list_(pa.int64())), LISTS, r"list<item: int64>\[pyarrow\]", NESTED),
    ("struct[pyarrow]", arrow(pa.struct([("a", pa.int64())])), STRUCTS, r"struct<a: int64>",
     NESTED),
    ("complex", numpy_column(np.complex128, 0j), [1j, None, 2.0, 1 + 1j], "complex128",
     "it holds complex numbers; split it into its real and imaginary parts"),
    ("interval", lambda v: pd.Series(pd.IntervalIndex.from_tuples(v)),
     [(0, 1), None, (1, 2), (2, 4)], r"interval\[float64, right\]", "it holds intervals"),
    ("polars Date", polars(pl.Date), DAYS, "Date", DATES),
    ("polars Datetime", polars(pl.Datetime("us")), TIMES, r"Datetime\(time_unit='us'", DATES),
    ("polars Time", polars(pl.Time), CLOCKS, "Time", DATES),
    ("polars List", polars(pl.List(pl.Int64)), LISTS, r"List\(Int64\)", NESTED),
    ("polars Array", polars(pl.Array(pl.Int64, 2)), [[1, 2], [3, 4], [5, 6], [7, 8]],
     r"Array\(Int64", NESTED),
    ("polars Struct", polars(pl.Struct({"a": pl.Int64})), STRUCTS, r"Struct\(", NESTED),
]


@pytest.mark.parametrize("make, values, dtype, refusal",
                         [case[1:] for case in REFUSED_COLUMNS], ids=[c[0] for c in REFUSED_COLUMNS])
def test_refused_columns_are_named_with_their_type_and_what_to_do(make, values, dtype, refusal):
    with pytest.raises(ValueError, match=rf"^column 'c' \({dtype}.*\) cannot be used as a "
                                         rf"feature: {refusal}"):
        fitted(make(cycled(values)))
    # The same refusal at prediction, where the column was numeric in fit.
    model, _ = fitted(np.arange(4.0 * REPEATS))
    with pytest.raises(ValueError, match=rf"^column 'c' \({dtype}.*\) cannot be used as a feature"):
        model.predict(frame(make(cycled(values)), np.zeros(4 * REPEATS)))


@pytest.mark.parametrize("make, as_categories", [
    (numpy_column("datetime64[ns]", np.datetime64("NaT", "ns")), ["2024-05-01 12:00:00", None,
                                                            "2024-05-02 00:00:00",
                                                            "2023-01-01 00:00:00"]),
    (polars(pl.Datetime("us")), ["2024-05-01 12:00:00", None, "2024-05-02 00:00:00",
                                 "2023-01-01 00:00:00"]),
    (polars(pl.Int64), ["3", None, "-1", str(2**53 + 1)]),
    (lambda v: pd.Series(v, dtype="Int64"), ["3", None, "-1", str(2**53 + 1)]),
], ids=["datetime64", "polars Datetime", "polars Int64", "Int64"])
def test_a_column_named_in_categorical_features_is_categories_whatever_its_type(make,
                                                                                 as_categories):
    values = TIMES if "2024" in as_categories[0] else INTEGERS
    model, _ = fitted(make(cycled(values)), categorical_features=["c"])
    reference, _ = fitted(pd.Series(cycled(as_categories), dtype=object))
    assert model._core.to_bytes() == reference._core.to_bytes()


# Levels whose order is not that of their strings, and their positions.
LEVELS = ["low", "mid", "high", "top"]
GRADES = ["mid", None, "top", "low"]
GRADE_POSITIONS = [1.0, NAN, 3.0, 0.0]


def ordered(values, levels=LEVELS):
    return pd.Series(pd.Categorical(values, categories=levels, ordered=True))


@pytest.mark.parametrize("categorical_features", ["from_dtype", None])
@pytest.mark.parametrize("handle_missing", ["median", "median_indicator", "passthrough"])
def test_an_ordered_categorical_fits_like_the_positions_of_its_levels(handle_missing,
                                                                      categorical_features):
    model, table = fitted(ordered(cycled(GRADES)), handle_missing=handle_missing,
                          categorical_features=categorical_features)
    reference, reference_table = fitted(np.array(cycled(GRADE_POSITIONS)),
                                        handle_missing=handle_missing)
    assert model._categorical_columns == ()
    assert model._core.to_bytes() == reference._core.to_bytes()
    assert model.predict(table).tobytes() == reference.predict(reference_table).tobytes()


def test_an_ordered_categorical_predicts_by_its_training_levels():
    model, table = fitted(ordered(cycled(GRADES)))
    expected = model.predict(table).tobytes()
    x = table["x"]
    for column in (ordered(cycled(GRADES), LEVELS[::-1]),          # levels listed otherwise
                   ordered(cycled(GRADES), ["top", "low", "mid"]),  # fewer levels
                   pd.Series(cycled(GRADES), dtype="category"),     # unordered
                   pd.Series(cycled(GRADES), dtype=object)):        # plain text
        assert model.predict(frame(column, x)).tobytes() == expected
    # A level training did not have predicts as a missing value does.
    unseen = ordered(cycled([g or "beyond" for g in GRADES]), LEVELS + ["beyond"])
    assert model.predict(frame(unseen, x)).tobytes() == expected


def test_an_ordered_categorical_named_in_categorical_features_is_categories():
    model, _ = fitted(ordered(cycled(GRADES)), categorical_features=["c"])
    reference, _ = fitted(pd.Series(cycled(GRADES), dtype=object))
    assert model._categorical_columns == (0,)
    assert model._core.to_bytes() == reference._core.to_bytes()


NUMBERS_AS_TEXT = ["1.5", None, "-2", "4.25"]
NOT_A_NUMBER = ["1.5", None, "-2", "basic"]
TEXT_BACKENDS = {"object": lambda v: pd.Series(v, dtype=object),
                 "string[pyarrow]": lambda v: pd.Series(v, dtype=pd.StringDtype("pyarrow")),
                 "string ArrowDtype": arrow(pa.string()),
                 "polars String": polars(pl.String)}


@pytest.mark.parametrize("backend", TEXT_BACKENDS)
def test_text_taken_as_numbers_converts_or_names_the_column(backend):
    make = TEXT_BACKENDS[backend]
    model, _ = fitted(make(cycled(NUMBERS_AS_TEXT)), categorical_features=None)
    reference, _ = fitted(np.array(cycled([1.5, NAN, -2.0, 4.25])))
    assert model._core.to_bytes() == reference._core.to_bytes()
    with pytest.raises(ValueError, match=r"^column 'c' \(.*\) cannot be used as a feature: could "
                                         r"not convert string to float: 'basic'; name it in "
                                         r"categorical_features"):
        fitted(make(cycled(NOT_A_NUMBER)), categorical_features=None)


@pytest.mark.parametrize("array, categorical_features, message", [
    (np.array([[1.0, "basic"], [2.0, "premium"]] * 20, dtype=object), None,
     r"^column 1 \(object\) cannot be used as a feature: could not convert string to float: "
     r"'basic'; name it in categorical_features"),
    (np.array([[1.0, {"a": 1}]] * 40, dtype=object), None,
     r"^column 1 \(object\) cannot be used as a feature: float\(\) argument"),
    (np.array(["2024-05-01", "2024-05-02"] * 20, dtype="datetime64[D]").reshape(-1, 1), None,
     r"^column 0 \(datetime64\[D\]\) cannot be used as a feature: it holds dates or times"),
    (np.array([[1.0, np.inf]] * 40), [], r"^Input X contains infinity"),
    (np.array([[1.0, "basic", np.inf]] * 40, dtype=object), [1],
     r"^Input X contains infinity or a value too large for dtype\('float64'\) in column 2"),
])
def test_array_columns_that_are_not_numbers_are_named_by_position(array, categorical_features,
                                                                   message):
    error = TypeError if "argument" in message else ValueError
    with pytest.raises(error, match=message):
        PexilRegressor(n_estimators=2, categorical_features=categorical_features).fit(
            array, np.arange(40.0))


def test_an_array_of_durations_is_seconds():
    durations = np.array(cycled([1500, 0, 5_400_000, -2]), dtype="timedelta64[ms]").reshape(-1, 1)
    seconds = np.array(cycled([1.5, 0.0, 5400.0, -0.002])).reshape(-1, 1)
    y = np.tile([0.0, 1.0, 2.0, 3.0], REPEATS)
    model = PexilRegressor(n_estimators=3, min_samples_leaf=2).fit(durations, y)
    reference = PexilRegressor(n_estimators=3, min_samples_leaf=2).fit(seconds, y)
    assert model._core.to_bytes() == reference._core.to_bytes()


# ---------------------------------------------------------------- one table, every backend

CSV = "plan,minutes,churned\n" + "basic,180.5,0\npremium,,1\nbasic,121.2,0\nfamily,245.0,1\n" * 50


def csv_tables(tmp_path):
    """The same table as each library and backend reads it: features and target."""
    default = pd.read_csv(io.StringIO(CSV))
    default.to_parquet(tmp_path / "table.parquet")
    frames = {
        "numpy": default,
        "pyarrow csv": pd.read_csv(io.StringIO(CSV), dtype_backend="pyarrow"),
        "pyarrow parquet": pd.read_parquet(tmp_path / "table.parquet", dtype_backend="pyarrow"),
        "pyarrow convert_dtypes": default.convert_dtypes(dtype_backend="pyarrow"),
        "numpy_nullable": pd.read_csv(io.StringIO(CSV), dtype_backend="numpy_nullable"),
        "polars": pl.read_csv(io.StringIO(CSV)),
    }
    return {name: (table[["plan", "minutes"]], table["churned"]) for name, table in frames.items()}


def test_a_csv_fits_and_predicts_the_same_model_from_every_backend(tmp_path):
    tables = csv_tables(tmp_path)
    models = {name: PexilClassifier(n_estimators=5).fit(X, y) for name, (X, y) in tables.items()}
    reference = models["numpy"]
    X_reference = tables["numpy"][0]
    for name, model in models.items():
        assert model._core.to_bytes() == reference._core.to_bytes(), name
        assert model.classes_.dtype == reference.classes_.dtype, name
        assert model.feature_names_in_.tolist() == ["plan", "minutes"]
        # Prediction on a table of another backend than the fit's, both ways.
        for X_other, _ in tables.values():
            assert model.predict_proba(X_other).tobytes() == reference.predict_proba(
                X_reference).tobytes(), name
            assert np.array_equal(model.predict(X_other), reference.predict(X_reference))


def test_pyarrow_targets_and_weights_fit_like_numpy_ones(tmp_path):
    X, y = csv_tables(tmp_path)["numpy"]
    weights = np.linspace(0.5, 1.5, len(y))
    reference = PexilRegressor(n_estimators=5).fit(X, y, sample_weight=weights,
                                                   eval_set=[(X, y)])
    arrow_y = y.astype("int64[pyarrow]")
    model = PexilRegressor(n_estimators=5).fit(
        X, arrow_y, sample_weight=pd.Series(weights, dtype="double[pyarrow]"),
        eval_set=[(X, arrow_y)])
    assert model._core.to_bytes() == reference._core.to_bytes()
    assert model.evals_result_ == reference.evals_result_
    # Labels keep the dtype numpy gives them, whatever the backend.
    assert PexilClassifier(n_estimators=5).fit(X, arrow_y).classes_.dtype == np.int64
    labels = y.map({0: "stay", 1: "leave"})
    for arrow_labels in (labels.astype("string[pyarrow]"), labels.astype(pd.ArrowDtype(pa.string()))):
        classifier = PexilClassifier(n_estimators=5).fit(X, arrow_labels)
        assert classifier.classes_.tolist() == ["leave", "stay"]
    with pytest.raises(ValueError, match="^Input y contains NaN"):
        PexilClassifier(n_estimators=5).fit(X, pd.Series([0, None] * 100, dtype="int64[pyarrow]"))
