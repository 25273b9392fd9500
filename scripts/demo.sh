#!/usr/bin/env bash
# Sets everything up (skipping what is already in place) and runs the demo.
# XGBoost, a peer in the demo's comparison, is installed for the demo only:
# Pexil does not depend on it.
set -euo pipefail
source "$(dirname "$0")/setup_env.sh"
if ! "$VENV_PYTHON" -c 'import xgboost' >/dev/null 2>&1; then
    echo "== installing xgboost into .venv for the demo's comparison"
    "$VENV_PYTHON" -m pip install --quiet --disable-pip-version-check xgboost ||
        echo "   xgboost could not be installed; the demo compares with HistGradientBoosting only"
fi
"$VENV_PYTHON" "$PEXIL_ROOT/scripts/demo.py"
