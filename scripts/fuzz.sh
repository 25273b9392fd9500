#!/usr/bin/env bash
# Fuzzes the model byte reader: builds the libFuzzer target with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer, writes a seed corpus of real
# model bytes, and runs for a bounded time (PEXIL_FUZZ_SECONDS, default 60).
# Exits non-zero when the fuzzer finds a crash; the input that caused it is
# left in build/fuzz/ as crash-*.
set -euo pipefail

PEXIL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
FUZZ_BUILD="$PEXIL_ROOT/build/fuzz"
FUZZ_SECONDS="${PEXIL_FUZZ_SECONDS:-60}"

# The tools of .venv when scripts/test.sh has made it, else those on PATH.
tool() {
    if [ -x "$PEXIL_ROOT/.venv/bin/$1" ]; then echo "$PEXIL_ROOT/.venv/bin/$1"; else command -v "$1"; fi
}
CMAKE="$(tool cmake)"
NINJA="$(tool ninja)"
CLANGXX="${PEXIL_FUZZ_CXX:-$(command -v clang++-14 || command -v clang++)}"

echo "== building the byte reader fuzzer with $CLANGXX"
"$CMAKE" -S "$PEXIL_ROOT" -B "$FUZZ_BUILD" -G Ninja -DCMAKE_MAKE_PROGRAM="$NINJA" \
    -DCMAKE_CXX_COMPILER="$CLANGXX" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPEXIL_BUILD_MODULE=OFF -DPEXIL_BUILD_TESTS=OFF -DPEXIL_SANITIZE=ON -DPEXIL_BUILD_FUZZ=ON >/dev/null
"$CMAKE" --build "$FUZZ_BUILD" -j 2 --target byte_format_fuzz make_seed_corpus

SEED_CORPUS="$FUZZ_BUILD/seed-corpus"
WORK_CORPUS="$FUZZ_BUILD/corpus"
rm -rf "$SEED_CORPUS"
mkdir -p "$SEED_CORPUS" "$WORK_CORPUS"
"$FUZZ_BUILD/tests/fuzz/make_seed_corpus" "$SEED_CORPUS" >/dev/null

echo "== fuzzing the byte reader for ${FUZZ_SECONDS} s"
# New inputs land in the work corpus, which persists between runs; the seeds
# are regenerated every time so that they follow the format.
"$FUZZ_BUILD/tests/fuzz/byte_format_fuzz" "$WORK_CORPUS" "$SEED_CORPUS" \
    -dict="$PEXIL_ROOT/tests/fuzz/byte_format.dict" \
    -max_total_time="$FUZZ_SECONDS" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$FUZZ_BUILD/" -print_final_stats=1
