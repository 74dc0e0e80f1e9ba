#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them all. Results go to bench/results/, the latency plot to
# bench/latency.png.
#   scripts/bench.sh                 full runs (about six minutes)
#   scripts/bench.sh --quick         short runs, to see that everything works
#   BENCH_WAIT_QUIET=600 scripts/bench.sh
#                                    first wait up to 600 s for the 1-minute load average to fall to 1.5
#   BENCH_BUILD_DIR=dir              build folder (default build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
for arg in "$@"; do
    case "$arg" in
    --quick) quick=1 ;;
    *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
    esac
done

bash scripts/setup.sh

build=${BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNOK_WERROR=ON >/dev/null
cmake --build "$build" --target bench_frames bench_roundtrip bench_idle_gap bench_cli -j "$(nproc 2>/dev/null || echo 2)"

bin="$build/bin"
results=bench/results
mkdir -p "$results"
export QT_QPA_PLATFORM=offscreen

load() { cut -d' ' -f1 /proc/loadavg; }
wait_quiet=${BENCH_WAIT_QUIET:-0}
waited=0
while awk -v l="$(load)" 'BEGIN { exit !(l > 1.5) }' && [ "$waited" -lt "$wait_quiet" ]; do
    sleep 10
    waited=$((waited + 10))
done
echo "bench: load average $(load) at the start"

if [ "$quick" = 1 ]; then
    rounds=1 seconds=1 line_seconds=5 count=10000 gap_seconds=5 min_time=0.05 cli_runs=10
else
    rounds=5 seconds=4 line_seconds=30 count=100000 gap_seconds=30 min_time=0.5 cli_runs=50
fi

{
    echo "## Machine"
    echo
    echo '```'
    lscpu | grep -E '^(Architecture|CPU\(s\)|Model name|Thread|Core|Socket|CPU max MHz|L2|L3)' || true
    uname -srvm
    echo "load average at the start: $(cat /proc/loadavg)"
    echo '```'
} >"$results/machine.md"

echo "bench: frame logic"
"$bin/bench_frames" --benchmark_min_time="$min_time" \
    --benchmark_out="$results/frames.json" --benchmark_out_format=json | tee "$results/frames.txt"

echo "bench: round trips, ours against its peers"
"$bin/bench_roundtrip" compare --rounds "$rounds" --seconds "$seconds" --plot bench/latency.png \
    | tee "$results/compare.md"

echo "bench: line use at 9600 and 19200 baud"
"$bin/bench_roundtrip" line --baud 9600,19200 --seconds "$line_seconds" | tee "$results/line.md"

echo "bench: memory over $count round trips"
"$bin/bench_roundtrip" memory --count "$count" | tee "$results/memory.md"

echo "bench: the test window's idle gap"
"$bin/bench_idle_gap" --seconds "$gap_seconds" | tee "$results/idle_gap.md"
"$bin/bench_idle_gap" --seconds "$gap_seconds" --baud 9600 | tee -a "$results/idle_gap.md"

echo "bench: the command-line tool, poll line use and a one-shot read"
"$bin/bench_cli" --baud 9600,19200 --seconds "$line_seconds" --runs "$cli_runs" | tee "$results/cli.md"

echo "bench: load average $(load) at the end" | tee -a "$results/machine.md"
