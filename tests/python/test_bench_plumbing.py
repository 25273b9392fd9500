"""The side-by-side benchmark's plumbing (bench/peers.py, bench/peer_run.py):
thread counts, the order of runs, the goal verdicts, and a tiny run end to
end. It measures nothing; the peers are not needed."""

import json
import os
import subprocess
import sys

import pytest

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench")
sys.path.insert(0, BENCH)
import peers  # noqa: E402


@pytest.mark.parametrize("requested, available, counts, dropped", [
    (["1", "2", "4", "8", "all"], 15, [1, 2, 4, 8, 15], []),
    (["1", "2", "4", "8", "all"], 2, [1, 2], [4, 8]),
    (["all", "8", "8"], 8, [8], []),
    (["all"], 1, [1], []),
    (["3", "1"], 4, [1, 3], []),
])
def test_thread_counts_resolve_all_and_drop_counts_above_the_cores(requested, available, counts,
                                                                   dropped):
    found, notes = peers.thread_counts(requested, available)
    assert found == counts
    assert len(notes) == len(dropped)
    for count, note in zip(dropped, notes):
        assert note.startswith(f"{count} threads dropped") and f"{available} cores" in note


def test_thread_counts_refuse_a_count_below_one():
    with pytest.raises(ValueError, match="at least 1"):
        peers.thread_counts(["0"], 4)


def test_run_order_takes_rounds_and_runs_a_library_without_threads_once_per_round():
    order = peers.run_order(["w"], ["pexil_sefr_only", "pexil_sefr_only_core", "gb"], [1, 4], 2)
    one_round = [("w", "pexil_sefr_only", 1), ("w", "pexil_sefr_only_core", 1), ("w", "gb", 1),
                 ("w", "pexil_sefr_only", 4), ("w", "pexil_sefr_only_core", 4)]
    assert order == one_round * 2


def test_every_estimator_brings_its_core_once():
    assert peers.with_cores(["hgb", "pexil_hybrid", "pexil_hybrid_core", "pexil_sefr_only"]) == [
        "hgb", "pexil_hybrid", "pexil_hybrid_core", "pexil_sefr_only", "pexil_sefr_only_core"]


def result(workload, configuration, threads, fit_s, task="regression", predict_s=1.0,
           one_row_s=2e-6, memory=1.0):
    return {"workload": workload, "configuration": configuration, "threads": threads, "task": task,
            "display": configuration, "fit_s": fit_s, "batch_predict_s": predict_s,
            "one_row_s": one_row_s, "thousand_rows_s": 1e-3, "extra_peak_mib": memory,
            "matrix_mib": 1.0, "score": 0.9, "train_rows": 10, "test_rows": 5, "reps": 1}


def goal(lines, start):
    [line] = [line for line in lines if line[7:].startswith(start)]
    return line


def test_goal_verdicts_read_the_right_figures():
    """Fit ratios at one thread on the goal workloads, the fastest peer at
    the most threads, efficiency and speedup against one thread, and the
    worst case of every figure, each marked pass or FAIL."""
    big = "friedman1_1m"
    results = [
        # One thread: hybrid_sampled 2.5 x HGB (FAIL), sefr_only 1.4 x (pass).
        result(big, "pexil_hybrid_sampled", 1, 10.0), result(big, "pexil_sefr_only", 1, 5.6),
        result(big, "hgb", 1, 4.0), result(big, "xgb_hist", 1, 3.0, predict_s=3.0),
        result(big, "lightgbm", 1, 6.0),
        # Eight threads: speedups 8.0 / 2.5 (hybrid_sampled) and 5.6 / 1.0.
        result(big, "pexil_hybrid_sampled", 8, 1.25, predict_s=1.0, memory=1.6),
        result(big, "pexil_sefr_only", 8, 1.0, one_row_s=6e-6),
        result(big, "hgb", 8, 1.0), result(big, "xgb_hist", 8, 2.0, predict_s=2.5),
        result(big, "lightgbm", 8, 0.5),
        # Two threads, hybrid_sampled's only: speedup 10 / 6 = 1.67.
        result(big, "pexil_hybrid_sampled", 2, 6.0),
    ]
    lines = peers.goal_lines(peers.by_workload(results), available=8)
    assert goal(lines, "one thread, fit hybrid_sampled").startswith("  FAIL")
    assert ": 2.50 " in goal(lines, "one thread, fit hybrid_sampled")
    assert goal(lines, "one thread, fit sefr_only").startswith("  pass")
    assert "not measured" in goal(lines, "one thread, fit hybrid /")
    # 1.25 s against LightGBM's 0.5 at eight threads, all the cores.
    all_cores = goal(lines, "all cores")
    assert all_cores.startswith("  FAIL") and ": 2.50 " in all_cores and "LightGBM" in all_cores
    assert "the most run" not in all_cores
    # Efficiency 10 / 1.25 / 8 = 100 % and 5.6 / 1.0 / 8 = 70 %: the worst passes.
    efficiency = goal(lines, "parallel efficiency")
    assert efficiency.startswith("  pass") and ": 70.00 %" in efficiency
    speedup = goal(lines, "speedup")
    assert speedup.startswith("  FAIL") and ": 1.67 x" in speedup and "measured on 8" in speedup
    # Batch prediction against the XGBoost of the same count: 1/3 and 1/2.5.
    predict = goal(lines, "batch predict")
    assert predict.startswith("  pass") and ": 0.40 " in predict
    one_row = goal(lines, "predict one row, two classes")
    assert one_row.startswith("  FAIL") and ": 6.00 us" in one_row
    memory = goal(lines, "extra peak memory")
    assert memory.startswith("  FAIL") and ": 1.60 " in memory


def test_efficiency_goal_needs_eight_cores():
    results = [result("w", "pexil_sefr_only", 1, 2.0), result("w", "pexil_sefr_only", 2, 1.0)]
    lines = peers.goal_lines(peers.by_workload(results), available=2)
    assert "not applicable: 2 cores here" in goal(lines, "parallel efficiency")
    # A two-core machine: the speedup goal is its own, 2.0 x.
    speedup = goal(lines, "speedup")
    assert speedup.startswith("  pass") and ": 2.00 x" in speedup and "measured on" not in speedup


def test_a_tiny_run_end_to_end_and_its_rendering(tmp_path):
    """peers.py runs a Pexil estimator and its core in fresh processes at
    each thread count, writes the figures, and renders them again from the
    file exactly as it printed them."""
    stored = tmp_path / "run.json"
    command = [sys.executable, os.path.join(BENCH, "peers.py"), "--workloads", "friedman1_smoke",
               "--configurations", "pexil_sefr_only", "--threads", "1", "2", "--reps", "1",
               "--json", str(stored)]
    run = subprocess.run(command, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    recorded = json.loads(stored.read_text())
    threads = recorded["threads"]
    assert threads == ([1, 2] if len(os.sched_getaffinity(0)) >= 2 else [1])
    found = {(r["configuration"], r["threads"]) for r in recorded["results"]}
    assert found == {(c, n) for c in ("pexil_sefr_only", "pexil_sefr_only_core") for n in threads}
    by_configuration = {}
    for r in recorded["results"]:
        by_configuration.setdefault(r["threads"], {})[r["configuration"]] = r
    for rows in by_configuration.values():
        # The estimator and the core it calls fit the same model.
        assert rows["pexil_sefr_only"]["score"] == rows["pexil_sefr_only_core"]["score"]
    assert f"nproc {len(os.sched_getaffinity(0))}" in run.stdout
    assert "load average" in run.stdout and "at the end" in run.stdout
    goals = run.stdout[run.stdout.index("\nGoals"):run.stdout.index("  bit identity")]
    assert all(line[:7] in ("  pass ", "  FAIL ", "  --   ") for line in goals.splitlines()[2:])
    rendered = subprocess.run([sys.executable, os.path.join(BENCH, "peers.py"), "--render",
                               str(stored)], capture_output=True, text=True, check=True).stdout
    assert run.stdout.startswith(rendered)
