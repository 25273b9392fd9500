"""Pexil's encodings of categories and missing values on the real tables that
have them (bench/real_table_list.py), on the folds and scores of
bench/real_tables.py; Pexil only, the peers' figures are in that
benchmark's results. Usage:

    .venv/bin/python bench/real_table_encodings.py [--study categories|missing|both]
        [--tables ...] [--split-mode hybrid_sampled] [--jobs N] [--json FILE]

Categories: the default (one-hot up to max_onehot_categories=2 levels,
cross-fitted target encoding above), one-hot up to larger limits, and two
encodings made in the frame before the fit: the ordered categoricals as
their integer codes (missing as NaN), the rest as by default ("ordered
codes"), and every categorical as the codes of its levels sorted as text
("alphabetical codes"). Missing values: each handle_missing choice.
Every variant runs in its own single-threaded process, with the estimator's
defaults otherwise.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import real_table_list  # noqa: E402
import real_tables  # noqa: E402

ALL_ONEHOT = 10**6
# "oh<=k": max_onehot_categories=k; "ordered": ordered categoricals as codes;
# "alphabetical": every categorical as codes of its levels sorted as text.
CATEGORY_VARIANTS = {
    "default (2)": {},
    "oh<=4": {"max_onehot_categories": 4},
    "oh<=8": {"max_onehot_categories": 8},
    "oh<=16": {"max_onehot_categories": 16},
    "oh<=64": {"max_onehot_categories": 64},
    "oh all": {"max_onehot_categories": ALL_ONEHOT},
    "ordered": {"codes": "ordered"},
    "ordered+oh<=16": {"codes": "ordered", "max_onehot_categories": 16},
    "alphabetical": {"codes": "all"},
}
MISSING_VARIANTS = {mode: {"handle_missing": mode}
                    for mode in ("median", "median_indicator", "passthrough")}


def tables_with(kind):
    found = []
    for table in real_table_list.TABLES:
        X, _ = real_table_list.load(table)
        shape = real_table_list.describe(X)
        if (shape["categorical"] if kind == "categories" else shape["rows_with_missing"]):
            found.append(table.name)
    return found


def as_codes(X, which):
    """The categoricals of `which` ("ordered" or "all") as float codes of
    their levels, NaN where missing."""
    X = X.copy()
    for name in X.columns:
        dtype = X[name].dtype
        if isinstance(dtype, pd.CategoricalDtype) and (which == "all" or dtype.ordered):
            column = X[name]
            if which == "all":  # the levels sorted as text, whatever their stated order
                column = column.cat.reorder_categories(sorted(dtype.categories, key=str))
            codes = column.cat.codes.to_numpy().astype(np.float64)
            codes[codes < 0] = np.nan
            X[name] = codes
    return X


def run_one(table_name, variant, split_mode):
    import pexil

    table = real_table_list.BY_NAME[table_name]
    X, y = real_table_list.load(table)
    params = dict(CATEGORY_VARIANTS.get(variant, MISSING_VARIANTS.get(variant)))
    codes = params.pop("codes", None)
    if codes is not None:
        X = as_codes(X, codes)
    n_classes = int(y.max()) + 1 if table.task == "classification" else 0
    estimator = pexil.PexilRegressor if table.task == "regression" else pexil.PexilClassifier
    folds = []
    for train, test in real_tables.folds(table.task, y):
        model = estimator(split_mode=split_mode, n_jobs=1, **params)
        started = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model.fit(X.iloc[train], y[train])
            fit_s = time.perf_counter() - started
            output = (model.predict(X.iloc[test]) if table.task == "regression"
                      else model.predict_proba(X.iloc[test]))
        folds.append(real_tables.fold_scores(table.task, y[test], output, n_classes)
                     | {"fit_s": fit_s})
    return {"table": table_name, "variant": variant, "folds": folds}


def run_in_process(table, variant, split_mode):
    command = [sys.executable, os.path.abspath(__file__), "--worker", table, variant, split_mode]
    completed = subprocess.run(command, capture_output=True, text=True,
                               env=os.environ | real_tables.ONE_THREAD)
    if completed.returncode != 0:
        raise RuntimeError(f"{table} {variant} failed:\n{completed.stderr}")
    return json.loads(completed.stdout.strip().splitlines()[-1])


def print_study(title, results, tables, variants):
    print(f"\n== {title}: mean ± fold standard deviation of R² or accuracy, 5 folds")
    width = 16
    print(f"{'table':<14}" + "".join(f"{v[:width - 1]:>{width}}" for v in variants))
    means = {v: [] for v in variants}
    for table in tables:
        line = f"{table:<14}"
        found = {r["variant"]: real_tables.summary(r) for r in results if r["table"] == table}
        best = max(found[v]["score"] for v in variants if v in found)
        for variant in variants:
            if variant not in found:
                line += f"{'—':>{width}}"
                continue
            means[variant].append(found[variant]["score"])
            mark = "*" if found[variant]["score"] == best else " "
            line += f"{real_tables.cell(found[variant]) + mark:>{width}}"
        print(line)
    print(f"{'mean':<14}" + "".join(f"{statistics.fmean(m) if m else float('nan'):>{width - 1}.4f} "
                                    for m in means.values()))
    print("(* the best variant on the table; oh<=k: one-hot up to k levels, target encoded "
          "above; ordered: ordered categoricals as their codes; alphabetical: every "
          "categorical as the codes of its levels sorted as text)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--study", choices=["categories", "missing", "both"], default="both")
    parser.add_argument("--tables", nargs="+", choices=list(real_table_list.BY_NAME))
    parser.add_argument("--split-mode", default="hybrid_sampled")
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--json")
    parser.add_argument("--worker", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(run_one(*args.worker)))
        return
    studies = ["categories", "missing"] if args.study == "both" else [args.study]
    plan = []
    for study in studies:
        tables = [t for t in tables_with(study) if not args.tables or t in args.tables]
        variants = list(CATEGORY_VARIANTS if study == "categories" else MISSING_VARIANTS)
        plan.append((study, tables, variants))
    order = [(t, v) for _, tables, variants in plan for t in tables for v in variants]
    results = []
    recorded = {"command": ["python", "bench/real_table_encodings.py"] + sys.argv[1:],
                "nproc": len(os.sched_getaffinity(0)), "load_start": os.getloadavg(),
                "split_mode": args.split_mode, "results": results}
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for result in pool.map(lambda key: run_in_process(*key, args.split_mode), order):
            results.append(result)
            print(f"  {result['table']:<14}{result['variant']:<30}"
                  f"{real_tables.summary(result)['score']:.4f}", file=sys.stderr, flush=True)
            if args.json:
                recorded["load_end"] = os.getloadavg()
                with open(args.json, "w") as out:
                    json.dump(recorded, out, indent=1)
    print(f"command: {' '.join(recorded['command'])}")
    print(f"nproc {recorded['nproc']}, load average at the start "
          f"{' '.join(f'{v:.1f}' for v in recorded['load_start'])}, at the end "
          f"{' '.join(f'{v:.1f}' for v in os.getloadavg())}; Pexil split_mode={args.split_mode}, "
          f"its defaults otherwise")
    for study, tables, variants in plan:
        print_study(study, results, tables, variants)


if __name__ == "__main__":
    main()
