#!/usr/bin/env bash
# The long soaks (CI runs the same tests with 1,000 requests as part of the suite):
#   - the control against idec-sim over a pseudo-terminal, 10,000 requests of every data type family with
#     about 5% injected faults;
#   - the client, 10,000 requests with replies held back longer than its timeout, none taken for another's.
#   scripts/soak.sh [REQUESTS [SEED]]
# Builds in build/ (VARNOK_SOAK_BUILD chooses another directory) and prints a summary line "soak: ...".
set -euo pipefail
cd "$(dirname "$0")/.."

requests=${1:-10000}
seed=${2:-1}
bash scripts/setup.sh

build=${VARNOK_SOAK_BUILD:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNOK_WERROR=ON >/dev/null
cmake --build "$build" --target robustness_soak_test client_soak_test idec-sim -j "$(nproc 2>/dev/null || echo 2)"

export QT_QPA_PLATFORM=offscreen VARNOK_TEST_BIN="$PWD/$build/bin" VARNOK_SOAK_REQUESTS="$requests"
VARNOK_SOAK_SEED="$seed" "$build/bin/robustness_soak_test"
"$build/bin/client_soak_test"
