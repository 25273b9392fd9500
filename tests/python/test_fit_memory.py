"""The estimator's fit takes the memory its core takes, and one copy of the
table only where the core's matrix must differ from it.

Each fit runs in a fresh process that builds its table, loads every library
with a tiny fit, resets its peak resident memory (VmHWM) and fits: the
fit's extra peak is VmHWM after it minus the resident memory before it, as
a multiple of the training matrix (rows x columns float64 bytes). The core
alone, fitted through pexil._engine on the float64 matrix, is the floor. A
copy of the matrix that comes back (a conversion, an encoder's output held
beside the table, a private copy for the node statistics) adds 1.0.
"""

import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROWS, COLUMNS = 100_000, 20

CHILD = textwrap.dedent("""
    import gc, json, sys
    import numpy as np
    import pandas as pd
    import _pexil_core
    from pexil import PexilRegressor, _engine
    from pexil._params import draw_seed

    rows, columns, table, which, n_jobs = (int(sys.argv[1]), int(sys.argv[2]), sys.argv[3],
                                           sys.argv[4], int(sys.argv[5]))
    rng = np.random.default_rng(0)
    X = rng.normal(size=(rows, columns))
    y = X[:, 0] + np.sin(X[:, 1]) + 0.1 * rng.normal(size=rows)
    if table == "missing":
        X[rng.random(X.shape) < 0.05] = np.nan
    if table == "categorical":
        X = pd.DataFrame(X[:, :-2], columns=[f"x{j}" for j in range(columns - 2)]).assign(
            kind=pd.Categorical(rng.choice(["basic", "premium"], rows)),
            city=rng.choice([f"city{k}" for k in range(40)], rows).astype(object))
    PexilRegressor(n_estimators=2).fit(rng.normal(size=(200, 3)), np.arange(200.0))

    def kib(field):
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))

    gc.collect()
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")
    before = kib("VmRSS")
    if which == "core":
        core = _pexil_core.PexilRegressorCore(n_estimators=3, random_state=draw_seed(0))
        _engine.fit(core, X, y, None, None, None, 0, 0.0, None, n_jobs)
    else:
        # The core's own settings (beside its fit above), early stopping off.
        PexilRegressor(n_estimators=3, max_depth=3, oblique_candidates=0, rows_per_dense_term=0,
                       axis_sample="random", reg_lambda=0.0, early_stopping=False,
                       n_jobs=n_jobs).fit(X, y)
    print(json.dumps((kib("VmHWM") - before) * 1024 / (rows * columns * 8)))
""")


def running_under_address_sanitizer():
    return "libasan" in Path("/proc/self/maps").read_text()


def peak_can_be_reset():
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        return True
    except OSError:
        return False


pytestmark = [
    pytest.mark.skipif(running_under_address_sanitizer(),
                       reason="the sanitizer's own memory hides the fit's"),
    pytest.mark.skipif(not peak_can_be_reset(), reason="the peak resident memory cannot be reset"),
]


def extra_peak(table, which, n_jobs=1):
    child = subprocess.run([sys.executable, "-c", CHILD, str(ROWS), str(COLUMNS), table, which,
                            str(n_jobs)], capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-3000:]
    return json.loads(child.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def core_peak():
    return {n_jobs: extra_peak("dense", "core", n_jobs) for n_jobs in (1, 3)}


# table, n_jobs, copies of the matrix the fit needs beyond the core's memory:
# none for a float64 array (the core reads it in place), one to impute the
# missing values, one (of 21 encoded columns) to encode a data frame's
# categories.
@pytest.mark.parametrize("table, n_jobs, copies", [
    ("dense", 1, 0.0),
    ("dense", 3, 0.0),
    ("missing", 1, 1.0),
    ("categorical", 1, 1.05),
])
def test_a_fit_needs_the_core_memory_and_the_copies_it_must_make(core_peak, table, n_jobs, copies):
    # Four tenths of a matrix's slack: allocator noise (a fit of a frame with
    # categories measured 0.2 to 0.35 above its copy), never another copy.
    assert extra_peak(table, "estimator", n_jobs) < core_peak[n_jobs] * max(copies, 1.0) + copies + 0.4
