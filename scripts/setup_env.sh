# Sourced by the demo and test entry points: finds CPython 3.13, makes the
# virtual environment .venv, installs build and test dependencies and builds
# the package into it. Afterwards $VENV_PYTHON is the environment's python.

set -euo pipefail

find_python313() {
    local candidate
    for candidate in "${PEXIL_PYTHON:-}" python3.13; do
        if [ -n "$candidate" ] && command -v "$candidate" >/dev/null 2>&1 &&
            "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; then
            command -v "$candidate"
            return 0
        fi
    done
    local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
    if command -v pyenv >/dev/null 2>&1; then pyenv_root="$(pyenv root)"; fi
    for candidate in "$pyenv_root"/versions/3.13*/bin/python3.13; do
        if [ -x "$candidate" ]; then
            echo "$candidate"
            return 0
        fi
    done
    echo "error: CPython 3.13 was not found. Put python3.13 on PATH, install it with" \
        "'pyenv install 3.13', or set PEXIL_PYTHON to its path." >&2
    return 1
}

PEXIL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV_DIR="$PEXIL_ROOT/.venv"
VENV_PYTHON="$VENV_DIR/bin/python"

if ! { [ -x "$VENV_PYTHON" ] &&
    "$VENV_PYTHON" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; }; then
    PYTHON313="$(find_python313)"
    echo "== creating .venv with $PYTHON313"
    rm -rf "$VENV_DIR"
    "$PYTHON313" -m venv "$VENV_DIR"
fi

echo "== installing dependencies into .venv"
"$VENV_PYTHON" -m pip install --quiet --disable-pip-version-check \
    "scikit-build-core>=0.10" "pybind11>=3.0,<4" "numpy>=1.7" cmake ninja \
    pytest scikit-learn pandas

echo "== building and installing pexil"
"$VENV_PYTHON" -m pip install --quiet --disable-pip-version-check \
    --no-build-isolation --no-deps "$PEXIL_ROOT"
