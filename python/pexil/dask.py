"""Pexil on a Dask cluster: prediction of any size, partition by partition,
and fits of data that fits one worker's memory, run on that worker.

Prediction (``predict``, ``predict_proba``, ``decision_function``, and the
explanations ``predict_contributions`` and ``apply``) maps the
fitted estimator's own method over the partitions of a Dask array (blocks of
rows) or Dask DataFrame, so categorical columns and missing values are
handled exactly as in memory and every row's result is bit for bit the
in-memory one. A partition without rows, as a filter often leaves, gives an
empty result of the same dtype and columns (the estimators themselves refuse
tables without rows, as scikit-learn's do). The result is the matching lazy
Dask collection; no data goes through the client. The model enters the task
graph once, as one key that every partition's task depends on: it is pickled
(through the core's byte format) when the graph is sent, and each worker
receives it once however many partitions it scores.

A fit of Pexil is one exact, single-threaded computation over all rows, so
``fit`` gathers the training partitions on one worker, fits there and
returns the fitted estimator; the client never holds the data. When the data
would not fit that worker's memory it refuses with an error that says so.

Needs the optional extra ``dask``: ``pip install ".[dask]"`` in a clone, or
the wheel with ``[dask]``.
"""

from __future__ import annotations

import math

import numpy as np

try:
    import dask
    import dask.array as da
    import dask.dataframe as dd
    import pandas as pd
    import distributed
    from dask.base import is_dask_collection
except ImportError as error:  # pragma: no cover - depends on the installation
    raise ImportError("pexil.dask needs Dask: pip install 'dask[array,dataframe]>=2025.1' "
                      "'distributed>=2025.1'") from error

from sklearn.base import clone, is_classifier
from sklearn.utils.validation import check_is_fitted, validate_data

from ._contributions import check_jobs, check_method

__all__ = ["predict", "predict_proba", "decision_function", "predict_contributions", "apply", "fit"]

# Peak memory of a fit on a worker, as a multiple of the training table's
# size as float64: the partitions and their concatenation (2), then the fit's
# own copies, encoded matrix and per-feature row orders, measured at 4.3
# (numeric columns) to 5.6 (with a categorical column and missing values) as
# the growth of peak resident memory over a fit of 200,000 x 20 rows.
FIT_MEMORY_FACTOR = 8.0
# The share of a worker's memory limit a fit may plan on: a worker pauses at
# 80% of its limit by default and needs some memory of its own.
WORKER_MEMORY_SHARE = 0.7


# ---------------------------------------------------------------- prediction

def predict(model, X):
    """Predict each row of a Dask collection, partition by partition.

    Parameters
    ----------
    model : PexilClassifier or PexilRegressor
        A fitted estimator; each partition goes through its ``predict``.
    X : dask.array.Array or dask.dataframe.DataFrame
        Rows by features, as the model was fitted on (the same columns for a
        data frame).

    Returns
    -------
    y_pred : dask.array.Array or dask.dataframe.Series
        Lazy. A 1-D array chunked like X's rows, or a Series with X's index
        and divisions; of the dtype of ``classes_`` for a classifier,
        float64 for a regressor.
    """
    return _map_rows(model, X, "predict")


def predict_proba(model, X):
    """Class probabilities of each row of a Dask collection.

    Parameters
    ----------
    model : PexilClassifier
        A fitted classifier; each partition goes through its
        ``predict_proba``.
    X : dask.array.Array or dask.dataframe.DataFrame
        Rows by features, as the model was fitted on.

    Returns
    -------
    proba : dask.array.Array or dask.dataframe.DataFrame
        Lazy, float64. An array of shape (n_rows, n_classes) chunked like X's
        rows, or a data frame with X's index and divisions and one column per
        class, named by the labels of ``classes_`` in their order.
    """
    if not is_classifier(model):
        raise TypeError(f"predict_proba needs a fitted PexilClassifier, got {type(model).__name__}")
    return _map_rows(model, X, "predict_proba")


def decision_function(model, X):
    """Raw scores of each row of a Dask collection.

    Parameters
    ----------
    model : PexilClassifier
        A fitted classifier; each partition goes through its
        ``decision_function``.
    X : dask.array.Array or dask.dataframe.DataFrame
        Rows by features, as the model was fitted on.

    Returns
    -------
    scores : dask.array.Array, dask.dataframe.Series or DataFrame
        Lazy, float64: one score per row for two classes (a 1-D array or a
        Series), one per class beyond (a 2-D array, or a data frame with a
        column per class named by its label); X's row chunks, or X's index
        and divisions.
    """
    if not is_classifier(model):
        raise TypeError(f"decision_function needs a fitted PexilClassifier, "
                        f"got {type(model).__name__}")
    return _map_rows(model, X, "decision_function")


def predict_contributions(model, X, *, method="auto", n_jobs=None):
    """Each input column's contribution to each row's raw score, and the
    expected value, for the rows of a Dask collection, partition by
    partition.

    Parameters
    ----------
    model : PexilClassifier or PexilRegressor
        A fitted estimator; each partition goes through its
        ``predict_contributions``.
    X : dask.array.Array or dask.dataframe.DataFrame
        Rows by features, as the model was fitted on.
    method : {"auto", "shapley", "path"}, default="auto"
        As ``predict_contributions`` takes it.
    n_jobs : int or None, default=None
        Threads of each partition's task; None for the estimator's
        ``n_jobs``. The values are the same bits at every thread count.

    Returns
    -------
    contributions : dask.array.Array
        Lazy, float64, of the estimator's shape: (n_rows,
        ``n_features_in_ + 1``), or (n_rows, n_classes,
        ``n_features_in_ + 1``) beyond two classes; the last column is the
        expected value. A Dask array for a data frame too (its partitions'
        row counts unknown until computed), since values of more than two
        classes have three dimensions.
    """
    check_is_fitted(model)
    check_method(method)
    check_jobs(n_jobs, model)
    return _map_rows_to_array(model, X, "predict_contributions", {"method": method, "n_jobs": n_jobs})


def apply(model, X, *, n_jobs=None):
    """The leaf each row of a Dask collection reaches in every tree,
    partition by partition.

    Parameters
    ----------
    model : PexilClassifier or PexilRegressor
        A fitted estimator; each partition goes through its ``apply``.
    X : dask.array.Array or dask.dataframe.DataFrame
        Rows by features, as the model was fitted on.
    n_jobs : int or None, default=None
        Threads of each partition's task; None for the estimator's
        ``n_jobs``.

    Returns
    -------
    leaves : dask.array.Array
        Lazy, int64, of shape (n_rows, ``n_iter_``,
        ``n_trees_per_iteration_``), as the estimator's ``apply`` gives
        them; a Dask array for a data frame too.
    """
    check_is_fitted(model)
    check_jobs(n_jobs, model)
    return _map_rows_to_array(model, X, "apply", {"n_jobs": n_jobs})


def _array_output(model, method):
    """The shape of one row's output of an array method, and its dtype."""
    if method == "apply":
        return (model.n_iter_, model.n_trees_per_iteration_), np.dtype(np.int64)
    values = (model.n_features_in_ + 1,)
    if is_classifier(model) and len(model.classes_) > 2:
        values = (len(model.classes_),) + values
    return values, np.dtype(np.float64)


def _map_rows_to_array(model, X, method, arguments):
    """A method whose output per row is an array, over the blocks of a Dask
    array or the partitions of a data frame, as a Dask array of row blocks."""
    model_key = dask.delayed(model, pure=True, name=f"pexil-model-{dask.base.tokenize(model)}")
    row_shape, dtype = _array_output(model, method)
    if isinstance(X, da.Array):
        _check_array_columns(model, X)
        X = X.rechunk({1: -1})
        extra = list(range(2, 1 + len(row_shape)))
        return da.map_blocks(_block_array_method, X, model_key, method, arguments, row_shape, dtype,
                             dtype=dtype, chunks=(X.chunks[0],) + tuple((n,) for n in row_shape),
                             new_axis=extra or None, meta=np.empty((0,) * (1 + len(row_shape)), dtype=dtype))
    if isinstance(X, dd.DataFrame):
        parts = [da.from_delayed(dask.delayed(_block_array_method, pure=True)(
                     part, model_key, method, arguments, row_shape, dtype),
                     shape=(np.nan,) + row_shape, dtype=dtype)
                 for part in X.to_delayed()]
        return da.concatenate(parts, axis=0)
    raise TypeError(f"X must be a Dask array or Dask DataFrame, got {type(X).__name__}; "
                    f"for data in memory call the estimator's {method} directly")


def _block_array_method(rows, model, method, arguments, row_shape, dtype):
    """An array method on one block's or partition's rows; one without rows
    gives the empty result of the method's shape, as _block_method does."""
    if rows.shape[0] > 0:
        return getattr(model, method)(rows, **arguments)
    validate_data(model, rows, reset=False, dtype=None, ensure_all_finite=False,
                  ensure_min_samples=0)
    return np.empty((0,) + row_shape, dtype=dtype)


def _check_array_columns(model, X):
    if X.ndim != 2:
        raise ValueError(f"X must be a 2-D Dask array (rows by features), got {X.ndim} dimensions")
    if X.shape[1] != model.n_features_in_:
        raise ValueError(f"X has {X.shape[1]} features, but the model was fitted with "
                         f"{model.n_features_in_}")


def _map_rows(model, X, method):
    check_is_fitted(model)
    model_key = dask.delayed(model, pure=True, name=f"pexil-model-{dask.base.tokenize(model)}")
    if isinstance(X, da.Array):
        return _map_blocks(model, model_key, X, method)
    if isinstance(X, dd.DataFrame):
        return _map_partitions(model, model_key, X, method)
    raise TypeError(f"X must be a Dask array or Dask DataFrame, got {type(X).__name__}; "
                    f"for data in memory call the estimator's {method} directly")


def _output_columns(model, method):
    """Columns of one method's output: None for one value per row, else the
    class labels."""
    if method == "predict" or (method == "decision_function" and len(model.classes_) == 2):
        return None
    return model.classes_.tolist()


def _output_dtype(model, method):
    if method == "predict" and is_classifier(model):
        return model.classes_.dtype
    return np.dtype(np.float64)


def _map_blocks(model, model_key, X, method):
    _check_array_columns(model, X)
    # Each task needs whole rows: blocks span every column.
    X = X.rechunk({1: -1})
    columns = _output_columns(model, method)
    dtype = _output_dtype(model, method)
    if columns is None:
        return da.map_blocks(_block_method, X, model_key, method, dtype=dtype,
                             drop_axis=1, meta=np.empty((0,), dtype=dtype))
    return da.map_blocks(_block_method, X, model_key, method, dtype=dtype,
                         chunks=(X.chunks[0], (len(columns),)),
                         meta=np.empty((0, 0), dtype=dtype))


def _block_method(rows, model, method):
    """The estimator's method on one block's or partition's rows. One without
    rows (common after a filter), which the estimator refuses as scikit-learn's
    do, gives the empty result of the method's dtype and shape, once its
    columns are checked as the estimator checks every table."""
    if rows.shape[0] > 0:
        return getattr(model, method)(rows)
    validate_data(model, rows, reset=False, dtype=None, ensure_all_finite=False,
                  ensure_min_samples=0)
    columns = _output_columns(model, method)
    shape = (0,) if columns is None else (0, len(columns))
    return np.empty(shape, dtype=_output_dtype(model, method))


def _map_partitions(model, model_key, X, method):
    columns = _output_columns(model, method)
    dtype = _output_dtype(model, method)
    if columns is None and dtype == object:
        # The dtype pandas gives the labels (str for text under pandas 3),
        # fixed here so that every partition agrees with the metadata.
        dtype = pd.Series(model.classes_).dtype
    empty_index = X._meta.index[:0]
    if columns is None:
        meta = pd.Series([], index=empty_index, dtype=dtype)
    else:
        meta = pd.DataFrame(np.empty((0, len(columns)), dtype=dtype), index=empty_index,
                            columns=columns)
    return X.map_partitions(_partition_method, model_key, method, columns, dtype, meta=meta,
                            enforce_metadata=False)


def _partition_method(partition, model, method, columns, dtype):
    values = _block_method(partition, model, method)
    if columns is None:
        return pd.Series(values, index=partition.index, dtype=dtype)
    return pd.DataFrame(values, index=partition.index, columns=columns)


# ---------------------------------------------------------------- fit

def fit(estimator, X, y, sample_weight=None, *, eval_set=None, eval_names=None, client=None):
    """Fit a copy of an estimator on Dask collections, on one worker.

    A fit is one exact computation over all training rows, so it runs on a
    single worker: the partitions are gathered on the worker with the
    largest memory limit, ``estimator.fit`` runs there, and only the fitted
    model comes back; the client never holds the data. The model is bit for
    bit the one the same fit gives in memory.

    Parameters
    ----------
    estimator : PexilClassifier or PexilRegressor
        Its parameters are cloned; the estimator itself stays unfitted.
    X : dask.array.Array or dask.dataframe.DataFrame
        Training rows by features.
    y : dask.array.Array or dask.dataframe.Series
        Targets. Partitions are joined in order, so X and y need the same
        number of rows but not the same partitions (indexes are not aligned,
        as in memory).
    sample_weight : dask.array.Array, dask.dataframe.Series, array-like or None
        Weights of the training rows, as ``estimator.fit`` takes them.
    eval_set : list of (X_val, y_val) pairs or None
        Validation sets, Dask collections or in memory, as ``estimator.fit``
        takes them.
    eval_names : list of str or None
        Names of the ``eval_set`` pairs, as ``estimator.fit`` takes them.
    client : distributed.Client or None
        The cluster's client; None for the current one.

    Returns
    -------
    model : PexilClassifier or PexilRegressor
        The fitted copy, in this process.

    Raises
    ------
    ValueError
        Before the data moves, when it would not fit the worker's memory
        (a data frame's rows are counted first, on the workers, and only
        the count comes back): the table is taken as rows times columns of
        float64, a fit as ``FIT_MEMORY_FACTOR`` times that, and it may use
        ``WORKER_MEMORY_SHARE`` of the worker's memory limit. The message
        says how much memory a worker would need.
    """
    client = _current_client(client)
    collections = [X, y] + ([] if sample_weight is None else [sample_weight])
    for X_val, y_val in (eval_set or []):
        collections += [X_val, y_val]
    worker, memory = _largest_worker(client)
    _check_fits_in_memory(client, collections, worker, memory)

    whole_eval_set = None
    if eval_set is not None:
        whole_eval_set = [(_whole(X_val), _whole(y_val)) for X_val, y_val in eval_set]
    task = dask.delayed(_fit_on_worker, pure=False)(
        clone(estimator), _whole(X), _whole(y), _whole(sample_weight), whole_eval_set, eval_names)
    future = client.compute(task, workers=[worker], allow_other_workers=False)
    return future.result()


def _fit_on_worker(estimator, X, y, sample_weight, eval_set, eval_names):
    return estimator.fit(X, y, sample_weight=sample_weight, eval_set=eval_set,
                         eval_names=eval_names)


def _current_client(client):
    if client is not None:
        return client
    try:
        return distributed.get_client()
    except ValueError:
        raise ValueError("pexil.dask.fit runs on a dask.distributed cluster: connect a Client "
                         "first (distributed.Client(scheduler_address)) or pass client=") from None


def _whole(collection):
    """A task that gives the collection's partitions joined in memory (run on
    the worker), or the object itself when it is not a Dask collection."""
    if isinstance(collection, (dd.DataFrame, dd.Series)):
        return dask.delayed(pd.concat)(collection.to_delayed())
    if isinstance(collection, da.Array):
        if collection.ndim == 2:
            collection = collection.rechunk({1: -1})
        return dask.delayed(np.concatenate)(collection.to_delayed().ravel().tolist())
    if is_dask_collection(collection):
        raise TypeError(f"pexil.dask.fit takes Dask arrays, DataFrames and Series, "
                        f"got {type(collection).__name__}")
    return collection


def _largest_worker(client):
    """The address and memory limit in bytes of the worker with the most
    memory; a worker without a limit counts its host's memory."""
    workers = client.scheduler_info(n_workers=-1)["workers"]
    if not workers:
        raise ValueError("the Dask cluster has no workers")
    limits = {address: info.get("memory_limit") or 0 for address, info in workers.items()}
    unlimited = [address for address, limit in limits.items() if not limit]
    if unlimited:
        limits.update(client.run(_host_memory, workers=unlimited))
    return max(sorted(limits.items()), key=lambda item: item[1])


def _host_memory():
    import psutil
    return psutil.virtual_memory().total


def _row_count(client, collection):
    """Rows of a collection: from its chunks where they are known, else
    counted on the workers."""
    if isinstance(collection, da.Array):
        if not math.isnan(collection.shape[0]):
            return collection.shape[0]
        blocks = collection.to_delayed()
        blocks = blocks[:, 0] if collection.ndim == 2 else blocks
        return int(sum(client.gather(client.compute([dask.delayed(len)(b) for b in blocks]))))
    if isinstance(collection, (dd.DataFrame, dd.Series)):
        return int(client.compute(collection.shape[0]).result())
    return len(collection)


def _column_count(collection):
    shape = getattr(collection, "shape", None)
    if shape is not None and len(shape) == 2:
        return shape[1]
    if isinstance(collection, dd.DataFrame):
        return len(collection.columns)
    return 1


def _check_fits_in_memory(client, collections, worker, memory_limit):
    table_bytes = sum(_row_count(client, c) * _column_count(c) * 8 for c in collections)
    needed = FIT_MEMORY_FACTOR * table_bytes
    allowed = WORKER_MEMORY_SHARE * memory_limit
    if needed > allowed:
        gb = 1e9
        raise ValueError(
            f"the training data is too large to fit on one worker: a Pexil fit runs on a single "
            f"worker and needs about {needed / gb:.3g} GB for {table_bytes / gb:.3g} GB of data "
            f"(as float64), but the largest worker ({worker}) may use {allowed / gb:.3g} GB "
            f"({WORKER_MEMORY_SHARE:.0%} of its {memory_limit / gb:.3g} GB memory limit). "
            f"Fit on a sample of the rows (X.sample(frac=...) of a Dask DataFrame, a slice of a "
            f"Dask array), or use a worker with a memory limit of at least "
            f"{needed / WORKER_MEMORY_SHARE / gb:.3g} GB.")
