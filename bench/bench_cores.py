"""Times fit and predict of both cores and reports peak memory.

Each configuration runs in a fresh interpreter so that its peak resident set
size is its own. Usage:

    .venv/bin/python bench/bench_cores.py [--rows 10000 100000] [--modes ...]
"""

import argparse
import json
import subprocess
import sys

SPLIT_MODES = ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"]

WORKER = r"""
import json, resource, sys, time
import numpy as np
import _pexil_core as core

kind, rows, split_mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rng = np.random.default_rng(0)
X = rng.normal(size=(rows, 20))
signal = X @ rng.normal(size=20) + np.sin(3 * X[:, 0])
baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
if kind == "regressor":
    model = core.PexilRegressorCore(n_estimators=100, max_depth=3, split_mode=split_mode)
    y = signal
else:
    model = core.PexilClassifierCore(n_estimators=100, max_depth=3, split_mode=split_mode)
    y = (signal > 0).astype(np.int64)
start = time.perf_counter()
model.fit(X, y)
fit_seconds = time.perf_counter() - start
start = time.perf_counter()
model.predict(X)
predict_seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"fit": fit_seconds, "predict": predict_seconds,
                  "peak_mib": peak / 1024, "extra_mib": (peak - baseline) / 1024}))
"""


def run(kind, rows, split_mode):
    output = subprocess.run([sys.executable, "-c", WORKER, kind, str(rows), split_mode],
                            check=True, capture_output=True, text=True).stdout
    return json.loads(output)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--modes", nargs="+", default=SPLIT_MODES)
    parser.add_argument("--kinds", nargs="+", default=["regressor", "classifier"])
    args = parser.parse_args()
    print("100 trees of depth 3, 20 features")
    print(f"{'core':<11}{'rows':>8}  {'split_mode':<15}{'fit s':>8}{'predict s':>11}"
          f"{'peak MiB':>10}{'fit MiB':>9}")
    for kind in args.kinds:
        for rows in args.rows:
            for mode in args.modes:
                r = run(kind, rows, mode)
                print(f"{kind:<11}{rows:>8}  {mode:<15}{r['fit']:>8.3f}{r['predict']:>11.4f}"
                      f"{r['peak_mib']:>10.1f}{r['extra_mib']:>9.1f}", flush=True)


if __name__ == "__main__":
    main()
