#!/usr/bin/env bash
# Sets everything up and runs every test: pytest on the Python surface, then
# the C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer.
# Exits non-zero when any of them fails.
set -euo pipefail
source "$(dirname "$0")/setup_env.sh"

ensure_gtest() {
    if [ -f /usr/include/gtest/gtest.h ]; then return 0; fi
    echo "== installing GoogleTest (libgtest-dev)"
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq libgtest-dev >/dev/null
}

status=0

echo "== Python tests"
"$VENV_PYTHON" -m pytest "$PEXIL_ROOT/tests/python" -q || status=1

echo "== C++ tests (AddressSanitizer, UndefinedBehaviorSanitizer)"
ensure_gtest
CMAKE="$VENV_DIR/bin/cmake"
CPP_BUILD="$PEXIL_ROOT/build/cpp-tests"
"$CMAKE" -S "$PEXIL_ROOT" -B "$CPP_BUILD" -G Ninja -DCMAKE_MAKE_PROGRAM="$VENV_DIR/bin/ninja" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEXIL_BUILD_MODULE=OFF -DPEXIL_BUILD_TESTS=ON \
    -DPEXIL_SANITIZE=ON >/dev/null
"$CMAKE" --build "$CPP_BUILD" -j 2
"$VENV_DIR/bin/ctest" --test-dir "$CPP_BUILD" --output-on-failure -j 2 || status=1

exit "$status"
