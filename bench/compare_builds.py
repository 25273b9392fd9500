"""Two builds of the core side by side: fit time and memory before and after a change.

On a shared machine the same fit moves by a tenth between runs minutes apart,
so comparing a change against an earlier benchmark run says little. This runs
each Pexil configuration from both builds alternately, every fit in a fresh
interpreter (bench/peer_run.py with PYTHONPATH pointing at the build), and the
peers of the fit goals in the same run, then prints medians and ratios.

A build is a folder holding the package and its core module (the estimators
are timed, and they call their build's engine), for instance one unpacked
from a wheel of each commit:

    .venv/bin/pip wheel --no-build-isolation --no-deps . -w /tmp/after
    unzip -o /tmp/after/*.whl '_pexil_core*' 'pexil/*' -d /tmp/after
    .venv/bin/python bench/compare_builds.py /tmp/before /tmp/after [--reps N]
        [--workloads ...]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from peer_run import WORKLOADS  # noqa: E402
from peers import FIT_GOALS, QUICK_WORKLOADS, TIMEOUT_S  # noqa: E402


def fit_once(workload, configuration, build=None):
    env = dict(os.environ)
    if build is not None:
        env["PYTHONPATH"] = os.path.abspath(build)
    completed = subprocess.run([sys.executable, os.path.join(HERE, "peer_run.py"), workload, configuration],
                               capture_output=True, text=True, env=env, timeout=TIMEOUT_S)
    if completed.returncode != 0:
        raise RuntimeError(f"{workload} {configuration} failed:\n{completed.stderr}")
    run = json.loads(completed.stdout.strip().splitlines()[-1])
    return run["fit_s"], run["extra_peak_mib"] / run["matrix_mib"]


def compare_workload(workload, builds, reps):
    """Median (fit seconds, extra memory / matrix) per (configuration, build
    name), and per peer under the name None."""
    peers = sorted({peer for peer, _ in FIT_GOALS.values()})
    fits = {}
    for _ in range(reps):
        for configuration in FIT_GOALS:
            for name, build in builds:
                fits.setdefault((configuration, name), []).append(fit_once(workload, configuration, build))
        for peer in peers:
            fits.setdefault((peer, None), []).append(fit_once(workload, peer))
    return {key: (statistics.median(f for f, _ in runs), statistics.median(m for _, m in runs))
            for key, runs in fits.items()}


def print_workload(workload, medians, builds):
    print(f"{workload}: " + ", ".join(f"{key[0]} {fit:.2f} s" for key, (fit, _) in medians.items()
                                       if key[1] is None))
    for configuration, (peer, limit) in FIT_GOALS.items():
        cells = []
        for name, _ in builds:
            fit, memory = medians[(configuration, name)]
            cells.append(f"{name} {fit:.2f} s ({fit / medians[(peer, None)][0]:.2f} x {peer}, "
                         f"memory {memory:.2f} x matrix)")
        print(f"  {configuration:22s} " + "  ->  ".join(cells) + f"   limit {limit}")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("before", help="folder holding the earlier build's extension module")
    parser.add_argument("after", help="folder holding the later build's extension module")
    parser.add_argument("--reps", type=int, default=3, help="fits per configuration and build")
    parser.add_argument("--workloads", nargs="+", choices=list(WORKLOADS), default=QUICK_WORKLOADS)
    args = parser.parse_args()
    builds = [("before", args.before), ("after", args.after)]
    print(f"fit wall seconds on one thread, medians of {args.reps} fresh processes; the builds "
          f"alternate")
    for workload in args.workloads:
        print_workload(workload, compare_workload(workload, builds, args.reps), builds)


if __name__ == "__main__":
    main()
