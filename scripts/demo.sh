#!/usr/bin/env bash
# Sets everything up and runs the demo.
set -euo pipefail
source "$(dirname "$0")/setup_env.sh"
"$VENV_PYTHON" "$PEXIL_ROOT/scripts/demo.py"
