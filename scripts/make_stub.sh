#!/usr/bin/env bash
# Writes the type stub of the built _pexil_core module as OUT_DIR/__init__.pyi,
# the form of the stub-only package python/_pexil_core-stubs. The test
# command checks that the checked-in stub matches; after changing the
# bindings, rebuild and regenerate it with
#
#     bash scripts/make_stub.sh .venv/bin/python python/_pexil_core-stubs
set -euo pipefail
PYTHON=$1
OUT_DIR=$2
# Pinned: another version may format the same module differently.
"$PYTHON" -m pip install --quiet --disable-pip-version-check "pybind11-stubgen==3.0.0"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
"$PYTHON" -m pybind11_stubgen _pexil_core --output-dir "$WORK" >/dev/null
mkdir -p "$OUT_DIR"
cp "$WORK/_pexil_core.pyi" "$OUT_DIR/__init__.pyi"
