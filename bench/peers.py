"""Pexil beside its peers at several thread counts: fit time, prediction speed and fit memory.

At each thread count N, Pexil's estimators (PexilRegressor, PexilClassifier
with n_jobs=N) run beside every peer on N threads, and beside each estimator
its core, fitted through pexil._engine at N threads on the same float64
matrix (the engine the estimator calls, without the estimator's checks and
encoding). Every (workload, configuration, N) runs `--reps` times, each time
in a fresh interpreter (bench/peer_run.py), taking turns (run_order); the
tables show medians of wall times. Usage (after `bash scripts/bench.sh`
installed the peers):

    .venv/bin/python bench/peers.py [--quick] [--threads 1 2 4 8 all] [--reps N]
        [--workloads ...] [--configurations ...] [--jobs N] [--json FILE]
        [--render FILE]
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
from peer_run import CONFIGURATIONS, WORKLOADS  # noqa: E402

PEXIL = ["pexil_hybrid", "pexil_hybrid_sampled", "pexil_sefr_only"]
CORE = {estimator: f"{estimator}_core" for estimator in PEXIL}
PEERS = ["hgb", "xgb_exact", "xgb_hist", "lightgbm"]
# The peers "fastest" means: the histogram learners.
FAST_PEERS = ["hgb", "xgb_hist", "lightgbm"]
SHORT = {"hgb": "HGB", "xgb_exact": "XGBx", "xgb_hist": "XGBh", "lightgbm": "LGBM"}
DEFAULT_THREADS = ["1", "2", "4", "8", "all"]
QUICK_THREADS = ["1", "2"]
QUICK_WORKLOADS = ["friedman1_100k", "multiclass5_50k", "rotated"]
# The workloads of 75,000 and 750,000 training rows the fit goals speak of.
GOAL_WORKLOADS = ["friedman1_100k", "friedman1_1m"]
LARGE_GOAL_WORKLOADS = ["friedman1_1m"]
# One thread: split mode -> (peer, largest allowed fit ratio).
FIT_GOALS = {"pexil_hybrid_sampled": ("hgb", 2.0), "pexil_sefr_only": ("hgb", 1.5),
             "pexil_hybrid": ("xgb_exact", 0.5)}
ALL_CORES_GOAL = ("pexil_hybrid_sampled", 1.0)
EFFICIENCY_GOAL = (8, 0.60)
# Stated for a machine of two cores.
SPEEDUP_GOAL = (2, 1.7)
PREDICT_GOAL = 0.5
ONE_ROW_GOAL_US = {"regression": 5.0, "binary": 5.0, "multiclass": 15.0}
MEMORY_GOAL = 1.5
TIMEOUT_S = 900


def available_cores():
    """The cores this process may run on, what `nproc` prints."""
    return len(os.sched_getaffinity(0))


def thread_counts(requested, available):
    """The thread counts to run, ascending and each once ("all" is
    `available`), and a note for each count dropped for exceeding it."""
    counts, notes = set(), []
    for value in requested:
        count = available if value == "all" else int(value)
        if count < 1:
            raise ValueError(f"--threads takes counts of at least 1 and 'all', got {value!r}")
        if count > available:
            notes.append(f"{count} threads dropped: this process may use {available} cores")
            continue
        counts.add(count)
    return sorted(counts), notes


def thread_value(text):
    if text != "all":
        try:
            int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"a thread count or 'all', got {text!r}") from None
    return text


def run_once(workload, configuration, threads, timeout):
    """One fresh process's figures, or None when it ran out of time: on a
    shared machine a peer's threads can spin at its barriers while another
    process holds a core, and one such run must not end the whole benchmark.
    A process that fails ends it."""
    try:
        completed = subprocess.run([sys.executable, os.path.join(HERE, "peer_run.py"), workload,
                                    configuration, str(threads)],
                                   capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    if completed.returncode != 0:
        raise RuntimeError(f"{workload} {configuration} at {threads} threads failed:\n"
                           f"{completed.stderr}")
    return json.loads(completed.stdout.strip().splitlines()[-1])


MEASURES = ("fit_s", "fit_cpu_s", "batch_predict_s", "one_row_s", "thousand_rows_s",
            "extra_peak_mib", "score")


def median_of(runs):
    result = dict(runs[0])
    for measure in MEASURES:
        result[measure] = statistics.median(run[measure] for run in runs)
    result["reps"] = len(runs)
    return result


def with_cores(configurations):
    """The configurations with each Pexil estimator's core right after it."""
    listed = []
    for configuration in configurations:
        for name in (configuration, CORE.get(configuration)):
            if name is not None and name not in listed:
                listed.append(name)
    return listed


def run_order(workloads, configurations, threads, reps):
    """Every fresh process to start, as (workload, configuration, threads),
    in order: a workload's repetitions come in rounds, each round running
    every thread count of every configuration once, so that a load that
    comes and goes on a shared machine falls on Pexil and its peers alike;
    run back to back, one configuration's repetitions could all land in a
    busy minute and its peer's in a quiet one, and their ratio would show the
    machine rather than the code. A library without threads runs at the
    first count only."""
    return [(w, c, n) for w in workloads for _ in range(reps) for n in threads
            for c in configurations if CONFIGURATIONS[c].threaded or n == threads[0]]


def measure(workloads, configurations, threads, reps, jobs, timeout, log, save):
    """Medians per (workload, configuration, threads), every run, and the
    runs that ran out of time as [workload, configuration, threads]. With
    jobs > 1 that many fresh processes run at once (see --jobs). `save`
    gets the three after every run, so that what ran is kept if the rest
    does not."""
    order = run_order(workloads, configurations, threads, reps)
    runs, timed_out = {}, []

    def run(key):
        started = time.perf_counter()
        result = run_once(*key, timeout)
        took = "timed out" if result is None else "s wall"
        log(f"  {key[0]:<17}{key[1]:<27}{threads_label(key[2]):>11} "
            f"{time.perf_counter() - started:7.1f} {took}")
        return key, result

    def collected():
        return ([median_of(found) for found in runs.values()],
                [r for found in runs.values() for r in found], timed_out)

    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for key, result in pool.map(run, order):
            if result is None:
                timed_out.append(list(key))
            else:
                runs.setdefault(key, []).append(result)
            save(*collected())
    return collected()


# ---------------------------------------------------------------- tables


def ratio(value, reference):
    return value / reference if reference else float("nan")


def by_workload(results):
    """workload -> threads -> configuration -> result, in the order run."""
    table = {}
    for result in results:
        table.setdefault(result["workload"], {}).setdefault(result.get("threads", 1), {})[
            result["configuration"]] = result
    for workload, counts in table.items():
        table[workload] = dict(sorted(counts.items()))
    return table


def fmt(value, spec=".2f"):
    return "" if value is None else format(value, spec)


def fastest_peer(rows, peers=FAST_PEERS):
    """(configuration, fit seconds) of the fastest of `peers` in rows, or None."""
    found = [(c, rows[c]["fit_s"]) for c in peers if c in rows]
    return min(found, key=lambda item: item[1]) if found else None


def xgboost_predict(rows):
    """The faster batch prediction of the two XGBoost configurations, or None."""
    found = [rows[c]["batch_predict_s"] for c in ("xgb_exact", "xgb_hist") if c in rows]
    return min(found) if found else None


def plural(count, noun):
    return f"{count} {noun}{'' if count == 1 else 'es' if noun.endswith('s') else 's'}"


def threads_label(count):
    return plural(count, "thread")


def print_thread_table(threads, rows, available):
    label = threads_label(threads) + (" (all cores)" if threads == available else "")
    header = (f"  {label:<27}{'fit s':>8}{'cpu s':>8}{'batch ms':>10}{'1 row us':>10}"
              f"{'1k rows ms':>11}{'+peak MiB':>10}{'x matrix':>9}{'score':>7}")
    print(header)
    print("  " + "-" * (len(header) - 2))
    for r in rows.values():
        cpu = r.get("fit_cpu_s")
        print(f"  {r['display']:<27}{r['fit_s']:>8.2f}{fmt(cpu):>8}{r['batch_predict_s'] * 1e3:>10.1f}"
              f"{r['one_row_s'] * 1e6:>10.1f}{r['thousand_rows_s'] * 1e3:>11.2f}"
              f"{r['extra_peak_mib']:>10.1f}{r['extra_peak_mib'] / r['matrix_mib']:>9.2f}"
              f"{r['score']:>7.3f}")
    estimators = [c for c in PEXIL if c in rows]
    if not estimators:
        return
    header = (f"  {'Pexil / peers, ' + threads_label(threads):<27}{'est/core':>9}"
              + "".join(f"{'fit/' + SHORT[p]:>10}" for p in PEERS)
              + f"{'fit/fastest':>17}{'pred/XGB':>10}")
    print(header)
    print("  " + "-" * (len(header) - 2))
    fastest, xgb_predict = fastest_peer(rows), xgboost_predict(rows)
    for c in estimators:
        r = rows[c]
        core = rows.get(CORE[c])
        cells = [ratio(r["fit_s"], core["fit_s"]) if core else None]
        cells += [ratio(r["fit_s"], rows[p]["fit_s"]) if p in rows else None for p in PEERS]
        against_fastest = (f"{ratio(r['fit_s'], fastest[1]):.2f} ({SHORT[fastest[0]]})"
                           if fastest else "")
        predict = ratio(r["batch_predict_s"], xgb_predict) if xgb_predict else None
        print(f"  {c.removeprefix('pexil_'):<27}{fmt(cells[0]):>9}"
              + "".join(f"{fmt(cell):>10}" for cell in cells[1:])
              + f"{against_fastest:>17}{fmt(predict):>10}")
    for c in estimators:
        core = rows.get(CORE[c])
        if core and core["score"] != rows[c]["score"]:
            print(f"  note: {c} and its core score differently ({rows[c]['score']!r} and "
                  f"{core['score']!r}); they should be the same model")


def scaling(by_threads, configuration):
    """threads -> (fit seconds, speedup, efficiency) against the smallest count run."""
    fits = {n: rows[configuration]["fit_s"] for n, rows in by_threads.items() if configuration in rows}
    if not fits:
        return {}
    base_threads = min(fits)
    base = fits[base_threads] * base_threads
    return {n: (fit, ratio(fits[base_threads], fit), ratio(base, fit * n)) for n, fit in fits.items()}


def print_scaling_table(by_threads):
    counts = list(by_threads)
    if len(counts) < 2:
        return
    configurations = with_cores([c for c in CONFIGURATIONS
                                 if any(c in rows for rows in by_threads.values())
                                 and CONFIGURATIONS[c].threaded])
    first = counts[0]
    efficiency_base = "fit(1)" if first == 1 else f"fit({first}) x {first}"
    print(f"  fit wall s by thread count, speedup fit({first}) / fit(N), efficiency "
          f"{efficiency_base} / (fit(N) x N)")
    header = f"  {'configuration':<27}" + "".join(f"{threads_label(n):>18}" for n in counts)
    print(header)
    print("  " + "-" * (len(header) - 2))
    for c in configurations:
        cells = scaling(by_threads, c)
        if not cells:
            continue
        display = CONFIGURATIONS[c].display
        line = f"  {display:<27}"
        for n in counts:
            if n not in cells:
                line += f"{'':>18}"
                continue
            fit, speedup, efficiency = cells[n]
            line += f"{fit:>7.2f} {speedup:>4.2f}x {efficiency:>4.0%}"
        print(line)


# ---------------------------------------------------------------- goals


def goal_line(name, figures, limit, at_least=False, unit="", note=""):
    """One goal: pass or FAIL on its worst case, the measured figure and
    where; a goal no run measured says so."""
    if not figures:
        return f"  {'--':<5}{name}: not measured{note}"
    pick = min if at_least else max
    worst_where, worst = pick(figures.items(), key=lambda item: item[1])
    met = worst >= limit if at_least else worst <= limit
    spread = (f"{min(figures.values()):.2f} .. {max(figures.values()):.2f}{unit}, "
              if len(figures) > 1 else "")
    relation = ">=" if at_least else "<="
    return (f"  {'pass' if met else 'FAIL':<5}{name}: {worst:.2f}{unit} ({spread}worst "
            f"{worst_where}; goal {relation} {limit:g}{unit}){note}")


def scoped(table, names):
    """The workloads of `names` that ran, else every one that ran, and a
    note saying so."""
    found = [w for w in names if w in table]
    if found:
        return found, ""
    return list(table), f"; on {', '.join(table)}, not {' and '.join(names)}"


def goal_lines(table, available):
    lines = []
    workloads, note = scoped(table, GOAL_WORKLOADS)
    for configuration, (peer, limit) in FIT_GOALS.items():
        figures = {}
        for w in workloads:
            rows = table[w].get(1, {})
            if configuration in rows and peer in rows:
                figures[w] = ratio(rows[configuration]["fit_s"], rows[peer]["fit_s"])
        lines.append(goal_line(f"one thread, fit {configuration.removeprefix('pexil_')} / "
                               f"{CONFIGURATIONS[peer].display}", figures, limit, note=note))

    configuration, limit = ALL_CORES_GOAL
    workloads, note = scoped(table, LARGE_GOAL_WORKLOADS)
    figures, most = {}, None
    for w in workloads:
        most = max(table[w])
        rows = table[w][most]
        fastest = fastest_peer(rows)
        if configuration in rows and fastest:
            figures[f"{w} vs {CONFIGURATIONS[fastest[0]].display}"] = ratio(
                rows[configuration]["fit_s"], fastest[1])
    if most is not None and most != available:
        note += f"; at {threads_label(most)}, the most run, where all cores are {available}"
    lines.append(goal_line(f"all cores, fit {configuration.removeprefix('pexil_')} / fastest of "
                           f"HGB, XGBoost hist, LightGBM", figures, limit, note=note))

    lines += scaling_goal_lines(table, available)

    figures = {}
    for w, by_threads in table.items():
        for n, rows in by_threads.items():
            xgb = xgboost_predict(rows)
            for c in PEXIL:
                if xgb and c in rows:
                    figures[f"{w} {c.removeprefix('pexil_')} {threads_label(n)}"] = ratio(
                        rows[c]["batch_predict_s"], xgb)
    lines.append(goal_line("batch predict / XGBoost at the same threads (all split modes)",
                           figures, PREDICT_GOAL))

    for tasks, label in ((("regression", "binary"), "two classes, regression"),
                         (("multiclass",), "5 classes")):
        figures = {f"{w} {c.removeprefix('pexil_')} {threads_label(n)}": rows[c]["one_row_s"] * 1e6
                   for w, by_threads in table.items() for n, rows in by_threads.items()
                   for c in PEXIL if c in rows and rows[c]["task"] in tasks}
        cores = [rows[CORE[c]]["one_row_s"] * 1e6 for by_threads in table.values()
                 for rows in by_threads.values() for c in PEXIL
                 if CORE[c] in rows and rows[CORE[c]]["task"] in tasks]
        note = f"; the cores alone {min(cores):.1f} .. {max(cores):.1f} us" if cores else ""
        lines.append(goal_line(f"predict one row, {label}, n_jobs=None", figures,
                               ONE_ROW_GOAL_US[tasks[0]], unit=" us", note=note))

    figures = {f"{w} {c.removeprefix('pexil_')} {threads_label(n)}":
               rows[c]["extra_peak_mib"] / rows[c]["matrix_mib"]
               for w, by_threads in table.items() for n, rows in by_threads.items()
               for c in PEXIL if c in rows}
    lines.append(goal_line("extra peak memory of the estimators' fit / training matrix",
                           figures, MEMORY_GOAL))
    return lines


def scaling_goal_lines(table, available):
    """The efficiency and speedup goals of the estimators' fit, each
    against the same workload's one-thread fit."""
    def figures(count, key, scale=1.0):
        found = {}
        for w, by_threads in table.items():
            for c in PEXIL:
                cells = scaling(by_threads, c) if 1 in by_threads else {}
                if count in cells:
                    found[f"{w} {c.removeprefix('pexil_')}"] = cells[count][key] * scale
        return found

    count, limit = EFFICIENCY_GOAL
    name = f"parallel efficiency of the estimators' fit at {threads_label(count)}"
    if available < count:
        lines = [goal_line(name, {}, limit, note=f"; not applicable: {available} cores here")]
    else:
        lines = [goal_line(name, figures(count, 2, 100.0), limit * 100, at_least=True, unit=" %")]
    count, limit = SPEEDUP_GOAL
    note = "" if available == count else f"; a goal for {count} cores, measured on {available}"
    lines.append(goal_line(f"speedup of the estimators' fit at {threads_label(count)}",
                           figures(count, 1), limit, at_least=True, unit=" x", note=note))
    return lines


def print_report(results, machine):
    table = by_workload(results)
    available = machine.get("available", available_cores())
    print("Pexil's estimators (n_jobs=N, as users call them) and, indented under each, its core")
    print("fitted through pexil._engine at N threads on the same float64 matrix; the peers")
    print("through their scikit-learn interfaces on N threads (OMP_NUM_THREADS, OPENBLAS_NUM_THREADS,")
    print("MKL_NUM_THREADS = N in every process). Times are wall seconds; cpu s is the fit's")
    print("CPU time over all threads. One row: Pexil at n_jobs=None (the default), peers at N.")
    print("100 trees (per class for 5 classes), depth 3, learning rate 0.1, min_samples_leaf 10.")
    print("+peak MiB: peak resident set during fit minus the resident set before it; x matrix:")
    print("that over the float64 training matrix. est/core: the estimator's fit over its core's.")
    print(f"nproc {available} (os.cpu_count() {machine.get('cpu_count', '?')}); load average "
          f"(1, 5, 15 min) at the start {format_load(machine.get('load_start'))}, at the end "
          f"{format_load(machine.get('load_end'))}")
    for note in machine.get("notes", []):
        print(f"note: {note}")
    timed_out = machine.get("timed_out", [])
    if timed_out:
        print(f"note: {plural(len(timed_out), 'process')} took longer than "
              f"{machine.get('timeout_s', TIMEOUT_S):g} s, were stopped and are left out of the "
              f"medians (each table says where)")
    for workload, by_threads in table.items():
        first = next(iter(next(iter(by_threads.values())).values()))
        print(f"\n{workload}: {first['task']}, {first['train_rows']:,} x 20 training rows, batch "
              f"predict on {first['test_rows']:,} rows; {plural(first['reps'], 'run')}, medians")
        for threads, rows in by_threads.items():
            print()
            print_thread_table(threads, rows, available)
            for w, c, n in timed_out:
                if (w, n) == (workload, threads):
                    found = rows.get(c, {}).get("reps", 0)
                    print(f"  note: a run of {CONFIGURATIONS[c].display.strip()} was stopped "
                          f"after {machine.get('timeout_s', TIMEOUT_S):g} s; "
                          f"{plural(found, 'run')} left")
        print()
        print_scaling_table(by_threads)
    print("\nGoals (pass or FAIL, the worst case's figure; a report: a miss does not fail the run)")
    for line in goal_lines(table, available):
        print(line)
    print("  bit identity of models and predictions at every thread count: checked by the test "
          "suite, not here")


def format_load(load):
    return "?" if not load else " ".join(f"{value:.1f}" for value in load)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help=f"{', '.join(QUICK_WORKLOADS)} at threads {' '.join(QUICK_THREADS)}, "
                             f"one run each, without GradientBoosting (options given still apply)")
    parser.add_argument("--threads", nargs="+", type=thread_value,
                        help=f"thread counts, 'all' for every core this process may use (default "
                             f"{' '.join(DEFAULT_THREADS)}); counts above that are dropped")
    parser.add_argument("--reps", type=int, help="fresh processes per configuration and thread "
                                                 "count (default 3, 1 with --quick)")
    parser.add_argument("--workloads", nargs="+", choices=list(WORKLOADS),
                        help="default: every workload but the tiny friedman1_smoke")
    parser.add_argument("--configurations", nargs="+", choices=list(CONFIGURATIONS),
                        help="each Pexil estimator brings its core along")
    parser.add_argument("--jobs", type=int, default=1,
                        help="processes at once (default 1). Each process runs N threads, and "
                             "times are wall times: more jobs finish sooner but the processes "
                             "compete for the cores")
    parser.add_argument("--timeout", type=float, default=TIMEOUT_S,
                        help=f"seconds a process may take (default {TIMEOUT_S:g}); one that "
                             f"takes longer is stopped, reported and left out of the medians")
    parser.add_argument("--json", help="also write the figures to this file (after every run, "
                                       "so that an interrupted run keeps what it measured)")
    parser.add_argument("--render", help="print the tables of a file written by --json; run nothing")
    args = parser.parse_args()
    if args.render:
        with open(args.render) as stored:
            recorded = json.load(stored)
        if not recorded.get("complete", True):
            print(f"an interrupted run: what ran in {recorded['elapsed_s'] / 60:.1f} minutes\n")
        print_report(recorded["results"], recorded.get("machine", {}))
        return
    available = available_cores()
    machine = {"available": available, "cpu_count": os.cpu_count(), "load_start": os.getloadavg()}
    threads, machine["notes"] = thread_counts(
        args.threads or (QUICK_THREADS if args.quick else DEFAULT_THREADS), available)
    reps = args.reps or (1 if args.quick else 3)
    workloads = args.workloads or (QUICK_WORKLOADS if args.quick else
                                   [w for w, spec in WORKLOADS.items() if spec.listed])
    configurations = with_cores(args.configurations or [
        c for c, spec in CONFIGURATIONS.items()
        if spec.core_of is None and not (args.quick and c == "gb")])
    started = time.perf_counter()
    log = lambda line: print(line, file=sys.stderr, flush=True)  # noqa: E731
    for note in machine["notes"]:
        log(f"note: {note}")
    log(f"running {len(workloads)} workloads x {len(configurations)} configurations x threads "
        f"{' '.join(map(str, threads))} x {reps} fresh processes, {args.jobs} at a time")
    machine["timeout_s"] = args.timeout

    def save(results, runs, timed_out, complete=False):
        machine["timed_out"] = timed_out
        machine["load_end"] = os.getloadavg()
        if args.json:
            with open(args.json, "w") as out:
                json.dump({"complete": complete, "elapsed_s": time.perf_counter() - started,
                           "argv": sys.argv[1:], "threads": threads, "machine": machine,
                           "results": results, "runs": runs}, out, indent=1)

    results, runs, timed_out = measure(workloads, configurations, threads, reps, args.jobs,
                                       args.timeout, log, save)
    elapsed = time.perf_counter() - started
    save(results, runs, timed_out, complete=True)
    print_report(results, machine)
    print(f"\nwhole run: {elapsed / 60:.1f} minutes of wall time, {args.jobs} job(s)")


if __name__ == "__main__":
    main()
