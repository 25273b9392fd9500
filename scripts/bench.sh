#!/usr/bin/env bash
# Side-by-side benchmark of Pexil and its peers at several thread counts.
# Builds Pexil into .venv (as the other scripts do), installs the peers there
# for the benchmark only (they are never dependencies of pexil), then runs
# bench/peers.py with the arguments given, e.g. --quick or --threads 1 4 all.
set -euo pipefail
source "$(dirname "$0")/setup_env.sh"

echo "== installing the peers (benchmark only)"
# xgboost-cpu: the same library without the GPU runtime packages.
"$VENV_PYTHON" -m pip install --quiet --disable-pip-version-check \
    scikit-learn xgboost-cpu lightgbm threadpoolctl

echo "== benchmark"
"$VENV_PYTHON" "$PEXIL_ROOT/bench/peers.py" "$@"
