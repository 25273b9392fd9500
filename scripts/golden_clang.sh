#!/usr/bin/env bash
# Builds the extension module with clang (Release, the module only) into
# build/golden-clang and runs the golden-model test against it, so that a
# change of compiler that alters a single bit of a fit fails the test command.
# Needs the .venv that scripts/test.sh makes. Exits non-zero on failure.
set -euo pipefail

PEXIL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The environment scripts/test.sh set up (.venv, or CI's fresh one).
VENV_DIR="${VENV_DIR:-$PEXIL_ROOT/.venv}"
BUILD="$PEXIL_ROOT/build/golden-clang"

if ! command -v clang++-14 >/dev/null 2>&1 && ! command -v clang++ >/dev/null 2>&1; then
    echo "== installing clang"
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq clang >/dev/null
fi
CLANGXX="${PEXIL_GOLDEN_CXX:-$(command -v clang++-14 || command -v clang++)}"

echo "== building _pexil_core with $CLANGXX"
"$VENV_DIR/bin/cmake" -S "$PEXIL_ROOT" -B "$BUILD" -G Ninja -DCMAKE_MAKE_PROGRAM="$VENV_DIR/bin/ninja" \
    -DCMAKE_CXX_COMPILER="$CLANGXX" -DCMAKE_BUILD_TYPE=Release \
    -DPEXIL_BUILD_MODULE=ON -DPEXIL_BUILD_TESTS=OFF \
    -DPython_EXECUTABLE="$VENV_DIR/bin/python" \
    -Dpybind11_DIR="$("$VENV_DIR/bin/python" -m pybind11 --cmakedir)" >/dev/null
"$VENV_DIR/bin/cmake" --build "$BUILD" -j 2 --target _pexil_core

echo "== golden models with the clang build"
# The module built here comes first on the path; the check below makes sure
# the test really imported it and not the one installed in .venv.
export PYTHONPATH="$BUILD${PYTHONPATH:+:$PYTHONPATH}"
"$VENV_DIR/bin/python" -c "
import sys, _pexil_core
sys.exit(0 if _pexil_core.__file__.startswith('$BUILD/') else 'imported ' + _pexil_core.__file__)"
"$VENV_DIR/bin/python" -m pytest "$PEXIL_ROOT/tests/python/test_golden_models.py" -q -p no:cacheprovider
