"""Tables a block at a time, and sparse matrices.

The numeric columns of a table are read where they are, never copied whole:
an array of numbers (the caller's own, of any numeric dtype and layout) and
a scipy.sparse matrix (a one-hot encoder's or a text vectoriser's output) a
block of rows at a time, the columns of a data frame or of an array of
other types (``Columns``) one column at a time, each converted to float64
as it is read. The encoder writes the core's matrix into one array
allocated once from these reads, and reads the medians of the columns a
column at a time, so that its memory beyond that array is one block or one
column. A sparse matrix is densified only a block of rows at a time: an
entry it does not store is 0.0, a stored NaN stays missing.

Rows are taken as ``rows``: None for all of them, a slice, or ascending
positions (the training rows left beside a hold-out), taken as they are
read.

"""

from __future__ import annotations

import numpy as np
import scipy.sparse
from sklearn.utils import assert_all_finite

from ._columns import Columns, category_strings, stacked

# The values of one block of rows or columns: 1 MB of float64, small beside
# any table worth blocking and large enough that numpy's per-call cost
# stays negligible.
BLOCK_VALUES = 2**17


def is_sparse(X):
    return scipy.sparse.issparse(X)


def row_blocks(n_rows, width, threads=1):
    """Slices of consecutive rows covering n_rows, each of about
    BLOCK_VALUES values per thread of a table width columns wide (so that
    each of the threads predicting a block takes a share worth a thread)."""
    step = max(1, BLOCK_VALUES * max(threads, 1) // max(width, 1))
    return [slice(start, min(start + step, n_rows)) for start in range(0, n_rows, step)]


def row_count(numeric, rows):
    """How many rows `rows` takes of numeric."""
    if rows is None:
        return numeric.shape[0]
    if isinstance(rows, slice):
        return len(range(*rows.indices(numeric.shape[0])))
    return len(rows)


def taken(rows, part, n_rows):
    """Rows `part` (a slice) of the rows `rows` takes: a slice or positions."""
    if rows is None:
        return part
    if isinstance(rows, slice):
        steps = range(*rows.indices(n_rows))[part]
        return slice(steps.start, steps.stop, steps.step)
    return rows[part]


def all_columns(numeric, columns):
    return len(columns) == numeric.shape[1] and np.array_equal(columns, np.arange(numeric.shape[1]))


def dense_rows(numeric, rows, columns):
    """Rows (a slice or positions) of an array or CSR matrix, at the columns
    of the given positions, as a float64 array."""
    if is_sparse(numeric):
        return numeric[rows][:, columns].toarray()
    values = numeric[rows]
    if not all_columns(numeric, columns):
        values = values[:, columns]
    return np.asarray(values, dtype=np.float64)


def row_parts(numeric, rows, columns):
    """(part of the rows, part of the columns, values) that cover numeric's
    rows at `rows` and its columns at the positions `columns`: values is a
    float64 array of the part's rows (counted within `rows`) and columns
    (counted within `columns`). An array or a sparse matrix comes a block of
    rows at a time, Columns a column at a time."""
    if isinstance(numeric, Columns):
        for i, j in enumerate(columns):
            column = numeric.read_column(int(j))
            yield slice(None), slice(i, i + 1), (column if rows is None else column[rows])[:, None]
        return
    for part in row_blocks(row_count(numeric, rows), len(columns)):
        yield part, slice(None), dense_rows(numeric, taken(rows, part, numeric.shape[0]), columns)


def column_values(numeric, j, rows=None):
    """Column j of an array, CSC matrix or Columns at `rows`, as float64."""
    if isinstance(numeric, Columns):
        values = numeric.read_column(int(j))
        return values if rows is None else values[rows]
    if is_sparse(numeric):
        values = numeric[:, [j]].toarray().ravel()
        return values if rows is None else values[rows]
    return np.asarray(numeric[:, j] if rows is None else numeric[rows, j], dtype=np.float64)


def missing_counts(numeric, rows=None):
    """NaN values per column, over the rows `rows` takes."""
    if isinstance(numeric, Columns):
        return np.array([np.count_nonzero(np.isnan(
            numeric.read_column(j) if rows is None else numeric.read_column(j)[rows]))
            for j in range(numeric.shape[1])], dtype=np.int64)
    if is_sparse(numeric):
        coo = (numeric if rows is None else numeric[rows]).tocoo()
        return np.bincount(coo.col[np.isnan(coo.data)], minlength=numeric.shape[1])
    counts = np.zeros(numeric.shape[1], dtype=np.int64)
    if numeric.dtype.kind != "f":
        return counts
    for part in row_blocks(row_count(numeric, rows), numeric.shape[1]):
        counts += np.isnan(numeric[taken(rows, part, numeric.shape[0])]).sum(axis=0)
    return counts


def column_medians(numeric, columns, rows=None):
    """numpy's nanmedian of each column at the given positions, over the
    rows `rows` takes, a column at a time (a sparse matrix's densified per
    column). A median picks values, adding none: a column alone has the
    median it has in any block of columns (where numpy's sums would run in
    another order)."""
    if is_sparse(numeric):
        numeric = numeric.tocsc()
    return np.array([np.nanmedian(column_values(numeric, j, rows)) for j in columns],
                    dtype=np.float64)


def refuse_infinite_rows(X):
    """An array of numbers refused where it holds infinity, or a value too
    large for float64, as scikit-learn's check of a float64 array refuses
    it: a block of rows at a time, converted to float64."""
    if X.dtype.kind != "f":
        return
    for part in row_blocks(X.shape[0], X.shape[1]):
        assert_all_finite(np.asarray(X[part], dtype=np.float64), allow_nan=True, input_name="X")


def sparse_numbers(X, positions):
    """The columns at positions of a sparse matrix, as CSR: rows are what
    the encoder reads a block at a time."""
    X = X.tocsr()
    return X if len(positions) == X.shape[1] else X[:, positions]


def sparse_categories(X, positions):
    """The columns at positions of a sparse matrix as category strings."""
    X = X.tocsc()
    return stacked([category_strings(X[:, [j]].toarray().ravel()) for j in positions],
                   X.shape[0])


# ---------------------------------------------------------------- memory

def available_memory():
    """Bytes of memory this process can still take (the system's available
    memory, within a cgroup's limit), or None where it cannot be told."""
    available = None
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    available = int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        return None
    try:
        with open("/sys/fs/cgroup/memory.max") as limit_file:
            limit = limit_file.read().strip()
        with open("/sys/fs/cgroup/memory.current") as current_file:
            current = int(current_file.read().strip())
        if limit != "max" and available is not None:
            available = min(available, int(limit) - current)
    except (OSError, ValueError):
        pass
    return available


def refuse_if_too_large(X, copies, what):
    """Refuse a sparse matrix whose dense float64 form, copies times over,
    would not fit in the memory available, before any of it is allocated."""
    dense_bytes = X.shape[0] * X.shape[1] * 8
    needed = copies * dense_bytes
    available = available_memory()
    if available is not None and needed > available:
        raise MemoryError(
            f"X is a sparse matrix of {X.shape[0]} x {X.shape[1]} whose dense float64 form takes "
            f"{size_text(dense_bytes)}; {what} needs about {size_text(needed)}, but only "
            f"{size_text(available)} of memory are available. Use fewer rows or columns (for "
            f"example, a vectoriser's max_features, or fewer categories), or more memory")


def size_text(n_bytes):
    for unit, size in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if n_bytes >= size:
            return f"{n_bytes / size:.3g} {unit}"
    return f"{n_bytes} bytes"

