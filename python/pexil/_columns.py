"""What each column of a table becomes: a number, a category, or a refusal.

A column is read by its type, whichever library and backend holds it
(numpy, pandas with numpy, nullable or pyarrow dtypes, polars), so that the
same values give the same float64 numbers and the same category strings, and
hence the same model bit for bit:

======================================================  =========================================
column type                                             becomes
======================================================  =========================================
float, integer (numpy, nullable ``Int64``/``Float64``,  float64; a missing value (``NaN``, ``None``,
pyarrow, polars)                                        ``pd.NA``, null) is NaN
boolean (numpy, ``boolean``, ``bool[pyarrow]``,         1.0 and 0.0, missing as NaN
polars ``Boolean``)
decimal (pyarrow ``decimal128/256``, polars             the nearest float64 of each value
``Decimal``)
duration (``timedelta64``, pyarrow ``duration``,        seconds as float64, NaT as NaN
polars ``Duration``)
all-null (pyarrow ``null``, polars ``Null``)            a numeric column without values (ignored,
                                                        with a warning)
text (``object``, ``str``/``string`` in either          categorical under
storage, pyarrow ``string``/``large_string``/           ``categorical_features="from_dtype"``;
``string_view``, polars ``String``), ``category``,      values compared as strings, a missing
pyarrow ``dictionary``, polars ``Categorical`` and      value is a category of its own
``Enum``, binary, polars ``Object``
dates and times (``datetime64``, with a time zone,      refused: derive numbers from them
``Period``, pyarrow ``timestamp``/``date``/``time``,    (``.dt.year``, ``.dt.dayofweek``, days since a
polars ``Date``/``Datetime``/``Time``)                  reference date)
nested (pyarrow/polars ``list``, ``array``,             refused: unpack them into columns of
``struct``, ``map``), complex, ``Interval``             numbers or categories
======================================================  =========================================

A pandas categorical whose levels are ordered (``ordered=True``) is numeric:
each value becomes the position of its level among the training levels,
lowest first (0.0, 1.0, ...), a missing value or a level training did not
have NaN, so that splits keep the order; named in ``categorical_features``
it is categories like any other.

A categorical column in a numeric position (``categorical_features=None``,
or a list that leaves it out) is converted to numbers when every value is a
number ("1.5"); otherwise the message names the column. A column named in
``categorical_features`` is taken as categories whatever its type.

Dates and times are refused rather than converted: a timestamp as a number
(nanoseconds since 1970, in a unit each library chooses) puts every later row
beyond the training range, where trees predict as at its edge, and the signal
of a date is mostly in parts a tree cannot see in its count of nanoseconds
(the weekday, the month, the time since another event). A duration is an
amount like any other, and in seconds the same for every unit it is stored
in.
"""

from __future__ import annotations

import sys
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np

NUMBER, CATEGORY = "number", "category"

NANOSECONDS = {"ns": 1, "us": 10**3, "ms": 10**6, "s": 10**9, "m": 60 * 10**9,
               "h": 3600 * 10**9, "D": 86400 * 10**9, "W": 7 * 86400 * 10**9}
INT64_MAX = np.iinfo(np.int64).max


@dataclass(frozen=True)
class Refusal:
    """A column type that is neither a number nor a category, and what to do."""

    holds: str
    advice: str


DATES = Refusal("dates or times",
                "derive numbers from it, such as the year, the day of the week, the hour or the "
                "days since a reference date, or name it in categorical_features to take each "
                "value as a category")
NESTED = Refusal("nested values (lists, arrays, structs or maps)",
                 "unpack it into columns of numbers or categories")
COMPLEX = Refusal("complex numbers", "split it into its real and imaginary parts")
INTERVALS = Refusal("intervals", "take their left or right ends or midpoints as numbers")


def frame_library(X):
    """"pandas" or "polars" for their data frames, else None."""
    library = type(X).__module__.partition(".")[0]
    if library in ("pandas", "polars") and hasattr(X, "columns") and hasattr(X, "shape"):
        return library
    return None


def column_label(label):
    """A column as messages name it: 'name' for a data frame, its position
    for an array."""
    return f"column {label!r}" if isinstance(label, str) else f"column {label}"


def column_error(label, dtype, problem, advice, error_type=ValueError):
    """The error that refuses a column: which, of what type, why, and what
    to do."""
    return error_type(f"{column_label(label)} ({dtype}) cannot be used as a feature: {problem}; "
                      f"{advice}")


# ---------------------------------------------------------------- kinds

def column_kind(X, position):
    """NUMBER, CATEGORY or a Refusal for the column of a data frame at position."""
    if frame_library(X) == "pandas":
        return pandas_kind(X.dtypes.iloc[position])
    return polars_kind(X.dtypes[position])


def numpy_kind(dtype):
    if dtype.kind in "biufm":
        return NUMBER
    if dtype.kind == "M":
        return DATES
    if dtype.kind == "c":
        return COMPLEX
    return CATEGORY  # object, str, bytes


def pandas_kind(dtype):
    import pandas as pd
    if isinstance(dtype, np.dtype):
        return numpy_kind(dtype)
    if isinstance(dtype, (pd.CategoricalDtype, pd.StringDtype)):
        return CATEGORY
    if isinstance(dtype, (pd.DatetimeTZDtype, pd.PeriodDtype)):
        return DATES
    if isinstance(dtype, pd.IntervalDtype):
        return INTERVALS
    if isinstance(dtype, pd.SparseDtype):
        return pandas_kind(dtype.subtype)
    if isinstance(dtype, pd.ArrowDtype):
        return arrow_kind(dtype.pyarrow_dtype)
    return NUMBER  # nullable numbers and booleans, and any other type that converts


def arrow_kind(arrow_type):
    import pyarrow as pa
    types = pa.types
    if (types.is_integer(arrow_type) or types.is_floating(arrow_type)
            or types.is_boolean(arrow_type) or types.is_decimal(arrow_type)
            or types.is_duration(arrow_type) or types.is_null(arrow_type)):
        return NUMBER
    if (types.is_string(arrow_type) or types.is_large_string(arrow_type)
            or types.is_dictionary(arrow_type) or types.is_binary(arrow_type)
            or types.is_large_binary(arrow_type) or types.is_fixed_size_binary(arrow_type)
            or getattr(types, "is_string_view", lambda _: False)(arrow_type)
            or getattr(types, "is_binary_view", lambda _: False)(arrow_type)):
        return CATEGORY
    if types.is_temporal(arrow_type):  # timestamps, dates, times, calendar intervals
        return DATES
    return NESTED


def polars_kind(dtype):
    polars = sys.modules["polars"]
    if (dtype == polars.Boolean or dtype == polars.Null or dtype.is_numeric()
            or isinstance(dtype, polars.Duration)):
        return NUMBER
    if dtype.is_temporal():  # Date, Datetime, Time (durations are taken above)
        return DATES
    if dtype.is_nested():
        return NESTED
    return CATEGORY  # String, Categorical, Enum, Binary, Object


# ---------------------------------------------------------------- numbers

class Columns:
    """Numeric columns read one at a time: read_column(i) gives column i
    of the n_rows rows as float64, NaN where missing, converted from a data
    frame's column or from an array of other types as it is read (a float64
    column of a data frame is read in place). Readers read each column once
    per pass over the table."""

    def __init__(self, n_rows: int, n_columns: int, read_column: Callable[[int], np.ndarray]):
        self.shape = (n_rows, n_columns)
        self.read_column = read_column


def checked_columns(n_rows, labels, read_column):
    """Columns of these labels, every one read once now: a value that is no
    number refused with its column, then the first column that holds
    infinity."""
    infinite = [bool(np.isinf(read_column(i)).any()) for i in range(len(labels))]
    if any(infinite):
        raise infinity_error(labels[infinite.index(True)])
    return Columns(n_rows, len(labels), read_column)


def frame_numbers(X, positions, labels, levels):
    """The columns of a data frame at positions as float64 Columns, NaN where
    missing; those of ``levels`` (position: the training levels of an ordered
    categorical) as the positions of their levels."""
    def read_column(i):
        j = positions[i]
        if j in levels:
            return level_positions(X.iloc[:, j], levels[j])
        return numeric_column(X, j, labels[j])

    return checked_columns(X.shape[0], [labels[j] for j in positions], read_column)


def array_numbers(X, positions, labels):
    """The columns of an array at positions as float64. An array of numbers
    whose columns are all numeric is read in place, a block of rows at a
    time, and refused where it holds infinity as scikit-learn refuses it;
    others are Columns, so that a value that is not a number is reported
    with its column."""
    if not positions:
        return np.empty((X.shape[0], 0), dtype=np.float64)
    kind = numpy_kind(X.dtype)
    if isinstance(kind, Refusal):
        raise column_error(labels[positions[0]], X.dtype, f"it holds {kind.holds}", kind.advice)
    if X.dtype.kind in "biuf" and len(positions) == X.shape[1]:
        from ._blocks import refuse_infinite_rows
        refuse_infinite_rows(X)
        return X

    def read_column(i):
        j = positions[i]
        if X.dtype.kind == "m":
            return duration_seconds(X[:, j], labels[j], X.dtype)
        return converted(lambda: np.asarray(X[:, j], dtype=np.float64), labels[j], X.dtype)

    return checked_columns(X.shape[0], [labels[j] for j in positions], read_column)


def infinity_error(label):
    """Infinity is refused, naming the column that holds it."""
    return ValueError(f"Input X contains infinity or a value too large for dtype('float64') in "
                      f"{column_label(label)}; replace it by NaN to treat it as missing")


def numeric_column(X, position, label):
    """The column of a data frame at position as float64, NaN where missing."""
    kind = column_kind(X, position)
    if isinstance(kind, Refusal):
        dtype = X.dtypes.iloc[position] if frame_library(X) == "pandas" else X.dtypes[position]
        raise column_error(label, dtype, f"it holds {kind.holds}", kind.advice)
    if frame_library(X) == "pandas":
        return pandas_numbers(X.iloc[:, position], label)
    return polars_numbers(X.to_series(position), label)


def pandas_numbers(column, label):
    import pandas as pd
    dtype = column.dtype
    if isinstance(dtype, pd.SparseDtype):
        return pandas_numbers(column.sparse.to_dense(), label)
    if isinstance(dtype, np.dtype) and dtype.kind == "m":
        return duration_seconds(column.to_numpy(), label, dtype)
    if isinstance(dtype, np.dtype) and dtype == np.float64:
        # NaN is already its missing value: read in place, never copied.
        return column.to_numpy()
    if isinstance(dtype, pd.ArrowDtype):
        import pyarrow as pa
        arrow_type = dtype.pyarrow_dtype
        if pa.types.is_duration(arrow_type):
            return duration_seconds(column.to_numpy(), label, dtype)
        if pa.types.is_decimal(arrow_type):
            return decimal_numbers(column.to_numpy(dtype=object, na_value=None))
        if pa.types.is_null(arrow_type):
            return np.full(len(column), np.nan)
    return converted(lambda: column.to_numpy(dtype=np.float64, na_value=np.nan), label, dtype)


def polars_numbers(column, label):
    polars = sys.modules["polars"]
    dtype = column.dtype
    if isinstance(dtype, polars.Duration):
        return duration_seconds(column.to_numpy(), label, dtype)
    if isinstance(dtype, polars.Decimal):
        return decimal_numbers(column.to_list())
    if dtype == polars.Null:
        return np.full(len(column), np.nan)
    if dtype.is_numeric() or dtype == polars.Boolean:
        # Polars rounds integers to the nearest float64 as numpy does; nulls become NaN.
        return column.cast(polars.Float64).to_numpy()
    return converted(lambda: np.asarray(column.to_numpy(), dtype=np.float64), label, dtype)


def converted(convert, label, dtype):
    """convert(), its failure named by the column and of the same type (a
    TypeError for a value that is no number nor text, as numpy raises)."""
    try:
        values = convert()
    except (TypeError, ValueError) as error:
        failure = error
    else:
        return np.asarray(values, dtype=np.float64)
    raise column_error(label, dtype, str(failure),
                       "name it in categorical_features to encode its values as categories",
                       type(failure))


def decimal_numbers(values):
    """Decimals as their nearest float64 (Python's conversion, exact to the
    last bit, where libraries' own casts may round twice); None as NaN."""
    return np.array([np.nan if value is None else float(value) for value in values],
                    dtype=np.float64)


def duration_seconds(values, label, dtype):
    """Durations (numpy timedelta64 of any unit, NaT where missing) as
    float64 seconds. Every unit goes through whole nanoseconds, so that a
    duration gives the same double whatever unit it was stored in."""
    unit, count = np.datetime_data(values.dtype)
    if unit not in NANOSECONDS:
        raise column_error(label, dtype, f"it holds durations in {unit!r}, of no fixed length",
                           "convert it to days or seconds")
    per_step = NANOSECONDS[unit] * count
    missing = np.isnat(values)
    steps = np.where(missing, 0, values.view(np.int64))
    if np.any(np.abs(steps) > INT64_MAX // per_step):
        raise column_error(label, dtype, "it holds durations beyond 292 years, more than "
                           "nanoseconds count in 64 bits", "convert it to days or years as numbers")
    seconds = (steps * per_step).astype(np.float64) / 1e9
    seconds[missing] = np.nan
    return seconds


# ---------------------------------------------------------------- ordered levels

def is_ordered_categorical(X, position):
    """Whether the column of a data frame at position is a pandas categorical
    of ordered levels."""
    if frame_library(X) != "pandas":
        return False
    import pandas as pd
    dtype = X.dtypes.iloc[position]
    return isinstance(dtype, pd.CategoricalDtype) and bool(dtype.ordered)


def ordered_levels(X, positions):
    """position: levels (as strings, lowest first) of each ordered pandas
    categorical of X at positions."""
    return {j: tuple(str(level) for level in X.dtypes.iloc[j].categories)
            for j in positions if is_ordered_categorical(X, j)}


def level_positions(column, levels):
    """A pandas column's values as the positions of their levels (strings)
    in levels, float64; NaN where missing or of a level not in levels. The
    column may hold the levels in any order or as plain values: a value's
    position is that of its string among the training levels."""
    import pandas as pd
    position = {level: float(i) for i, level in enumerate(levels)}
    if isinstance(column.dtype, pd.CategoricalDtype):
        of_code = np.array([position.get(str(c), np.nan) for c in column.dtype.categories]
                           + [np.nan], dtype=np.float64)
        return of_code[column.cat.codes.to_numpy()]  # code -1 (missing) picks the last
    return np.array([np.nan if is_missing(v) else position.get(str(v), np.nan)
                     for v in column.astype(object).to_numpy()], dtype=np.float64)


# ---------------------------------------------------------------- categories

def is_missing(value):
    if value is None:
        return True
    try:
        return bool(value != value)  # NaN, and pandas' NA and NaT
    except TypeError:
        return True  # pandas.NA refuses to be a bool


def category_strings(values):
    """Values as strings, with NaN where missing."""
    return np.array([np.nan if is_missing(v) else str(v) for v in values], dtype=object)


def frame_categories(X, positions):
    """The columns of a data frame at positions as strings, NaN where missing."""
    return stacked([category_column(X, j) for j in positions], X.shape[0])


def array_categories(X, positions):
    return stacked([category_strings(X[:, j]) for j in positions], X.shape[0])


def stacked(columns, n_rows):
    if not columns:
        return np.empty((n_rows, 0), dtype=object)
    return np.column_stack(columns)


def category_column(X, position):
    """The column of a data frame at position as strings, NaN where missing."""
    if frame_library(X) == "polars":
        return category_strings(X.to_series(position).to_list())
    import pandas as pd
    column = X.iloc[:, position]
    if isinstance(column.dtype, pd.ArrowDtype):
        # Through pyarrow itself, which reads every type pandas holds for it
        # (pandas' own conversion lacks kernels for some, such as string_view).
        import pyarrow as pa
        return category_strings(pa.array(column).to_pylist())
    return category_strings(column.astype(object).to_numpy())


# ---------------------------------------------------------------- targets

def numpy_targets(y):
    """A pandas Series of nullable or pyarrow numbers or booleans without a
    missing value as the numpy array of the same values, so that labels keep
    their dtype (int64, not float64) whatever the backend; anything else as
    it is."""
    dtype = getattr(y, "dtype", None)
    if not type(y).__module__.startswith("pandas") or isinstance(dtype, np.dtype):
        return y
    numpy_dtype = getattr(dtype, "numpy_dtype", None)
    if numpy_dtype is None or numpy_dtype.kind not in "biuf" or y.isna().any():
        return y
    return y.to_numpy(dtype=numpy_dtype)

