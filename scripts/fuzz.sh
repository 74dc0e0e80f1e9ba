#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) in build-fuzz/, replays
# the committed seed corpus through each, then fuzzes each for a bounded time or number of runs.
#   scripts/fuzz.sh                      replay, then 60 seconds per target
#   scripts/fuzz.sh --time 300           replay, then 300 seconds per target
#   scripts/fuzz.sh --runs 10000000      replay, then 10 million executions per target
#   scripts/fuzz.sh --replay             replay only
#   scripts/fuzz.sh ... fuzz_receive     only the targets named
# New inputs go to build-fuzz/corpus/<target>/ (the committed seeds in fuzz/corpus/ stay as they are);
# a failing input is written to build-fuzz/artifacts/<target>/ and the script exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

time_per_target=60
runs=""
replay_only=0
# Every target fuzz/CMakeLists.txt builds.
all_targets=(fuzz_receive fuzz_client_receive fuzz_form_data fuzz_settings fuzz_gateway_config fuzz_gateway_set
    fuzz_http_request fuzz_monitor fuzz_modbus)
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
    --time) time_per_target="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --replay) replay_only=1; shift ;;
    fuzz_*) targets+=("$1"); shift ;;
    *) echo "usage: $0 [--time SECONDS | --runs N | --replay] [${all_targets[*]}]" >&2
       exit 2 ;;
    esac
done
if [ "${#targets[@]}" -eq 0 ]; then
    targets=("${all_targets[@]}")
fi

bash scripts/setup.sh

build=${VARNOK_FUZZ_BUILD:-build-fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNOK_WERROR=ON \
    -DCMAKE_CXX_COMPILER=clang++ -DVARNOK_FUZZ=ON -DVARNOK_BUILD_TESTS=OFF -DVARNOK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}" -j "$(nproc 2>/dev/null || echo 2)"

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

passed=0
failed=0
for target in "${targets[@]}"; do
    exe="$build/fuzz/$target"
    seeds="fuzz/corpus/$target"
    work="$build/corpus/$target"
    artifacts="$build/artifacts/$target"
    log="$build/fuzz-$target.log"
    mkdir -p "$work" "$artifacts"

    # Every committed seed once.
    if ! "$exe" -runs=0 -artifact_prefix="$artifacts/" "$seeds" >"$log" 2>&1; then
        echo "fuzz: $target: a seed of $seeds fails"
        tail -n 60 "$log"
        failed=$((failed + 1))
        continue
    fi
    echo "fuzz: $target: $(ls "$seeds" | wc -l) seeds replayed"
    if [ "$replay_only" = 1 ]; then
        passed=$((passed + 1))
        continue
    fi

    if [ -n "$runs" ]; then
        limit=(-runs="$runs")
    else
        limit=(-max_total_time="$time_per_target")
    fi
    start=$(date +%s)
    if "$exe" "${limit[@]}" -timeout=10 -print_final_stats=1 -artifact_prefix="$artifacts/" \
        "$work" "$seeds" >"$log" 2>&1; then
        executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
        echo "fuzz: $target: ${executions:-?} executions in $(($(date +%s) - start)) s, no failure" \
            "(corpus $(ls "$work" | wc -l) inputs)"
        passed=$((passed + 1))
    else
        echo "fuzz: $target: FAILED, input in $artifacts/"
        tail -n 60 "$log"
        failed=$((failed + 1))
    fi
done

echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
