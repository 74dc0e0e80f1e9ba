#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, and runs the test suite.
#   scripts/test.sh             normal build in build/
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=OFF
bench=ON
build=build
for arg in "$@"; do
    case "$arg" in
    --sanitize) sanitize=ON; bench=OFF; build=build-asan ;;
    *) echo "usage: $0 [--sanitize]" >&2; exit 2 ;;
    esac
done

# The normal build also builds the benchmarks, so it installs their peers too.
if [ "$bench" = ON ]; then
    bash scripts/setup.sh --bench
else
    bash scripts/setup.sh
fi

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVARNOK_WERROR=ON -DVARNOK_SANITIZE="$sanitize" -DVARNOK_BUILD_BENCH="$bench" >/dev/null
cmake --build "$build" -j "$jobs"

export QT_QPA_PLATFORM=offscreen
if [ "$sanitize" = ON ]; then
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
    export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
fi
ctest --test-dir "$build" --output-on-failure -j "$jobs"
