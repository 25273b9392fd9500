"""Pexil beside its peers: fit time, prediction speed and fit memory, one thread.

Every (workload, configuration) pair runs `--reps` times, each time in a fresh
interpreter (bench/peer_run.py), the configurations of a workload taking turns
(run_order); the tables show medians. Usage (after
`bash scripts/bench.sh` installed the peers):

    .venv/bin/python bench/peers.py [--quick] [--reps N] [--workloads ...]
        [--configurations ...] [--jobs N] [--json FILE] [--render FILE]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from peer_run import CONFIGURATIONS, TEST_ROWS, WORKLOADS  # noqa: E402

PEXIL = ["pexil_hybrid", "pexil_hybrid_sampled", "pexil_sefr_only"]
QUICK_WORKLOADS = ["friedman1", "multiclass5_50k", "rotated"]
# The fit goals: split mode -> (peer, largest allowed ratio).
FIT_GOALS = {"pexil_hybrid": ("xgb_exact", 0.5), "pexil_hybrid_sampled": ("hgb", 3.0),
             "pexil_sefr_only": ("hgb", 2.0)}
ONE_ROW_GOAL_US = {"regression": 15.0, "binary": 15.0, "multiclass": 40.0}
MEMORY_GOAL = 1.5
TIMEOUT_S = 1800


def run_once(workload, configuration):
    completed = subprocess.run([sys.executable, os.path.join(HERE, "peer_run.py"), workload,
                                configuration], capture_output=True, text=True, timeout=TIMEOUT_S)
    if completed.returncode != 0:
        raise RuntimeError(f"{workload} {configuration} failed:\n{completed.stderr}")
    return json.loads(completed.stdout.strip().splitlines()[-1])


MEASURES = ("fit_s", "batch_predict_s", "one_row_s", "thousand_rows_s", "extra_peak_mib", "score")


def median_of(runs):
    result = dict(runs[0])
    for measure in MEASURES:
        result[measure] = statistics.median(run[measure] for run in runs)
    result["reps"] = len(runs)
    return result


def run_order(workloads, configurations, reps):
    """Every fresh process to start, in order: a workload's repetitions come
    in rounds, each round running every configuration once, so that a load
    that comes and goes on a shared machine falls on Pexil and its peers
    alike; run back to back, one configuration's repetitions could all land
    in a busy minute and its peer's in a quiet one, and their ratio would
    show the machine rather than the code."""
    return [(w, c) for w in workloads for _ in range(reps) for c in configurations]


def measure(workloads, configurations, reps, jobs, log):
    """Medians per (workload, configuration), in table order. With jobs > 1
    that many fresh processes run at once (see --jobs)."""
    pairs = [(w, c) for w in workloads for c in configurations]
    runs = {pair: [] for pair in pairs}

    def run(pair):
        started = time.perf_counter()
        result = run_once(*pair)
        log(f"  {pair[0]:<17}{pair[1]:<22}{time.perf_counter() - started:7.1f} s wall")
        return pair, result

    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for pair, result in pool.map(run, run_order(workloads, configurations, reps)):
            runs[pair].append(result)
    return [median_of(runs[pair]) for pair in pairs]


def ratio(value, reference):
    return value / reference if reference else float("nan")


def by_workload(results):
    table = {}
    for result in results:
        table.setdefault(result["workload"], {})[result["configuration"]] = result
    return table


def fmt_ratio(value):
    return "" if value is None else f"{value:.2f}"


def print_workload_table(workload, rows):
    task, train_rows, _ = WORKLOADS[workload]
    first = next(iter(rows.values()))
    print(f"\n{workload}: {task}, {train_rows:,} x 20 training rows, batch predict on "
          f"{TEST_ROWS:,} rows; {first['reps']} runs, medians")
    header = (f"{'configuration':<27}{'fit s':>8}{'batch ms':>10}{'1 row us':>10}{'1k rows ms':>11}"
              f"{'+peak MiB':>10}{'x matrix':>9}{'score':>7}  {'fit/HGB':>8}{'fit/XGBx':>9}"
              f"{'pred/XGB':>9}")
    print(header)
    print("-" * len(header))
    hgb, xgb_exact = rows.get("hgb"), rows.get("xgb_exact")
    xgb_predict = min((rows[c]["batch_predict_s"] for c in ("xgb_exact", "xgb_hist") if c in rows),
                      default=None)
    for configuration, r in rows.items():
        is_pexil = configuration in PEXIL
        fit_hgb = ratio(r["fit_s"], hgb["fit_s"]) if hgb and is_pexil else None
        fit_xgb = ratio(r["fit_s"], xgb_exact["fit_s"]) if xgb_exact and is_pexil else None
        pred_xgb = ratio(r["batch_predict_s"], xgb_predict) if xgb_predict and is_pexil else None
        print(f"{r['display']:<27}{r['fit_s']:>8.2f}{r['batch_predict_s'] * 1e3:>10.1f}"
              f"{r['one_row_s'] * 1e6:>10.1f}{r['thousand_rows_s'] * 1e3:>11.2f}"
              f"{r['extra_peak_mib']:>10.1f}{r['extra_peak_mib'] / r['matrix_mib']:>9.2f}"
              f"{r['score']:>7.3f}  {fmt_ratio(fit_hgb):>8}{fmt_ratio(fit_xgb):>9}"
              f"{fmt_ratio(pred_xgb):>9}")


def goal_line(name, ratios, limit, unit=""):
    """One summary line: the worst case against the limit, and by how much it misses."""
    if not ratios:
        return f"{name:<52} not measured"
    worst_where, worst = max(ratios.items(), key=lambda item: item[1])
    best = min(ratios.values())
    verdict = "met" if worst <= limit else f"MISSED, worst {worst / limit:.2f} x over"
    return (f"{name:<52} {best:.2f}{unit} .. {worst:.2f}{unit} (limit {limit:g}{unit}; worst "
            f"{worst_where}): {verdict}")


def print_summary(table):
    print("\nGoals (single thread; worst case over the workloads run)")
    for configuration, (peer, limit) in FIT_GOALS.items():
        ratios = {w: ratio(rows[configuration]["fit_s"], rows[peer]["fit_s"])
                  for w, rows in table.items() if configuration in rows and peer in rows}
        mode = configuration.removeprefix("pexil_")
        print(goal_line(f"fit {mode} / {CONFIGURATIONS[peer][0]}", ratios, limit))
    predict_ratios = {}
    for workload, rows in table.items():
        xgb = [rows[c]["batch_predict_s"] for c in ("xgb_exact", "xgb_hist") if c in rows]
        for configuration in PEXIL:
            if xgb and configuration in rows:
                predict_ratios[f"{workload} {configuration.removeprefix('pexil_')}"] = ratio(
                    rows[configuration]["batch_predict_s"], min(xgb))
    print(goal_line("batch predict / XGBoost (all split modes)", predict_ratios, 1.0))
    for tasks, label in ((("regression", "binary"), "two-class, regression"),
                         (("multiclass",), "5 classes")):
        latencies = {f"{w} {c.removeprefix('pexil_')}": rows[c]["one_row_s"] * 1e6
                     for w, rows in table.items() for c in PEXIL
                     if c in rows and rows[c]["task"] in tasks}
        limit = ONE_ROW_GOAL_US[tasks[0]]
        print(goal_line(f"predict one row, {label} (us)", latencies, limit))
    memory = {f"{w} {c.removeprefix('pexil_')}": rows[c]["extra_peak_mib"] / rows[c]["matrix_mib"]
              for w, rows in table.items() for c in PEXIL if c in rows}
    print(goal_line("extra peak memory of a fit / training matrix", memory, MEMORY_GOAL))
    print("bit identity of models and predictions: checked by the test suite, not here")


def print_report(results):
    table = by_workload(results)
    print("Pexil through its core; peers through their scikit-learn interfaces. One thread;")
    print("times are CPU seconds of the process (equal to wall time on an idle machine).")
    print("100 trees (per class for 5 classes), depth 3, learning rate 0.1, min_samples_leaf 10.")
    print("+peak MiB: peak resident set during fit minus the resident set before it.")
    for workload, rows in table.items():
        print_workload_table(workload, rows)
    print_summary(table)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help=f"only {', '.join(QUICK_WORKLOADS)}, without GradientBoosting")
    parser.add_argument("--reps", type=int, default=3, help="fresh processes per configuration")
    parser.add_argument("--workloads", nargs="+", choices=list(WORKLOADS))
    parser.add_argument("--configurations", nargs="+", choices=list(CONFIGURATIONS))
    parser.add_argument("--jobs", type=int, default=1,
                        help="processes at once (default 1). Times are CPU seconds, so a "
                             "busy machine slows the run more than its figures; more jobs "
                             "finish sooner but share caches and memory bandwidth")
    parser.add_argument("--json", help="also write the medians to this file")
    parser.add_argument("--render", help="print the tables of a file written by --json; run nothing")
    args = parser.parse_args()
    if args.render:
        with open(args.render) as stored:
            print_report(json.load(stored)["results"])
        return
    workloads = args.workloads or (QUICK_WORKLOADS if args.quick else list(WORKLOADS))
    configurations = args.configurations or [c for c in CONFIGURATIONS
                                             if not (args.quick and c == "gb")]
    started = time.perf_counter()
    log = lambda line: print(line, file=sys.stderr, flush=True)  # noqa: E731
    log(f"running {len(workloads)} workloads x {len(configurations)} configurations x "
        f"{args.reps} fresh processes, {args.jobs} at a time")
    results = measure(workloads, configurations, args.reps, args.jobs, log)
    elapsed = time.perf_counter() - started
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"elapsed_s": elapsed, "argv": sys.argv[1:], "load_average": os.getloadavg(),
                       "results": results}, out, indent=1)
    print_report(results)
    print(f"\nwhole run: {elapsed / 60:.1f} minutes of wall time, {args.jobs} job(s); "
          f"load average at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
