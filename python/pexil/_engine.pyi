"""Types of pexil._engine, the threaded engine extension module."""

from collections.abc import Callable
from typing import overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _pexil_core import PexilClassifierCore, PexilRegressorCore

class LossOptions:
    def __init__(self, *, loss: str = "squared_error", quantile: float = 0.5,
                 huber_delta: float = 0.0, tweedie_power: float = 1.5,
                 objective: Callable[[NDArray[np.float64], NDArray[np.float64],
                                      NDArray[np.float64] | None], object] | None = None,
                 metric: Callable[[NDArray[np.float64], NDArray[np.float64]], float] | None = None,
                 max_delta_step: float = 0.0) -> None: ...
    @property
    def loss(self) -> str: ...
    @property
    def quantile(self) -> float: ...
    @property
    def huber_delta(self) -> float: ...
    @property
    def tweedie_power(self) -> float: ...
    @property
    def max_delta_step(self) -> float: ...

@overload
def fit(core: PexilRegressorCore, X: ArrayLike, y: ArrayLike, sample_weight: ArrayLike | None,
        X_val: ArrayLike | None, y_val: ArrayLike | None, early_stopping_rounds: int, time_limit: float,
        on_round: Callable[[int, float | None], object] | None, n_jobs: int,
        loss: LossOptions | None = None, oblique_search: dict[str, object] | None = None,
        monotonic_cst: ArrayLike | None = None) -> None: ...
@overload
def fit(core: PexilClassifierCore, X: ArrayLike, y_idx: ArrayLike, sample_weight: ArrayLike | None,
        X_val: ArrayLike | None, y_val_idx: ArrayLike | None, early_stopping_rounds: int, time_limit: float,
        on_round: Callable[[int, float | None], object] | None, n_jobs: int,
        oblique_search: dict[str, object] | None = None,
        monotonic_cst: ArrayLike | None = None) -> None: ...
@overload
def predict(core: PexilRegressorCore, X: ArrayLike, n_jobs: int,
            accept: str = "any") -> NDArray[np.float64] | None: ...
@overload
def predict(core: PexilClassifierCore, X: ArrayLike, n_jobs: int,
            accept: str = "any") -> NDArray[np.int64] | None: ...
def predict_proba(core: PexilClassifierCore, X: ArrayLike, n_jobs: int,
                  accept: str = "any") -> NDArray[np.float64] | None: ...
def decision_function(core: PexilClassifierCore, X: ArrayLike, n_jobs: int,
                      accept: str = "any") -> NDArray[np.float64] | None: ...
