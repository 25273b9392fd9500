#!/usr/bin/env bash
# Sets everything up and runs every test: pytest on the Python surface, the
# C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer, and a
# bounded fuzz run of the model byte reader.
# Exits non-zero when any of them fails.
set -euo pipefail
source "$(dirname "$0")/setup_env.sh"

# GoogleTest for the unit tests; clang with its sanitizer and libFuzzer
# runtimes for the fuzzer. Installed from the system packages when missing.
ensure_system_packages() {
    local missing=()
    [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
    command -v clang++-14 >/dev/null 2>&1 || command -v clang++ >/dev/null 2>&1 || missing+=(clang)
    compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a" >/dev/null ||
        missing+=(libclang-rt-14-dev)
    if [ "${#missing[@]}" -eq 0 ]; then return 0; fi
    echo "== installing ${missing[*]}"
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

status=0

echo "== Python tests"
"$VENV_PYTHON" -m pytest "$PEXIL_ROOT/tests/python" -q || status=1

echo "== C++ tests (AddressSanitizer, UndefinedBehaviorSanitizer)"
ensure_system_packages
CMAKE="$VENV_DIR/bin/cmake"
CPP_BUILD="$PEXIL_ROOT/build/cpp-tests"
"$CMAKE" -S "$PEXIL_ROOT" -B "$CPP_BUILD" -G Ninja -DCMAKE_MAKE_PROGRAM="$VENV_DIR/bin/ninja" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEXIL_BUILD_MODULE=OFF -DPEXIL_BUILD_TESTS=ON \
    -DPEXIL_SANITIZE=ON >/dev/null
"$CMAKE" --build "$CPP_BUILD" -j 2
"$VENV_DIR/bin/ctest" --test-dir "$CPP_BUILD" --output-on-failure -j 2 || status=1

echo "== Fuzzing the byte reader"
bash "$PEXIL_ROOT/scripts/fuzz.sh" || status=1
bash "$PEXIL_ROOT/scripts/golden_clang.sh" || status=1

exit "$status"
