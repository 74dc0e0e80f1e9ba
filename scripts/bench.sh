#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them all. Results go to bench/results/, the latency plot to
# bench/latency.png.
#   scripts/bench.sh                 full runs (about six minutes)
#   scripts/bench.sh --quick         short runs, to see that everything works
#   scripts/bench.sh gateway line    only the benchmarks named (frames compare line memory idle_gap cli gateway
#                                    monitor modbus)
#   BENCH_WAIT_QUIET=600 scripts/bench.sh
#                                    first wait up to 600 s for the 1-minute load average to fall to 1.5
#   BENCH_BUILD_DIR=dir              build folder (default build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
only=()
for arg in "$@"; do
    case "$arg" in
    --quick) quick=1 ;;
    frames | compare | line | memory | idle_gap | cli | gateway | monitor | modbus) only+=("$arg") ;;
    *) echo "usage: $0 [--quick] [frames compare line memory idle_gap cli gateway monitor modbus]" >&2; exit 2 ;;
    esac
done
# Whether a benchmark is to run: all of them, or those named.
wanted() { [ "${#only[@]}" -eq 0 ] || [[ " ${only[*]} " == *" $1 "* ]]; }

bash scripts/setup.sh --bench

build=${BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNOK_WERROR=ON >/dev/null
cmake --build "$build" --target bench_frames bench_roundtrip bench_idle_gap bench_cli bench_gateway bench_monitor \
    bench_modbus \
    -j "$(nproc 2>/dev/null || echo 2)"

bin="$build/bin"
results=bench/results
mkdir -p "$results"
export QT_QPA_PLATFORM=offscreen

load() { cut -d' ' -f1 /proc/loadavg; }
# Benchmarks that failed or missed an aim; the others still run.
missed=()
wait_quiet=${BENCH_WAIT_QUIET:-0}
waited=0
while awk -v l="$(load)" 'BEGIN { exit !(l > 1.5) }' && [ "$waited" -lt "$wait_quiet" ]; do
    sleep 10
    waited=$((waited + 10))
done
echo "bench: load average $(load) at the start"

if [ "$quick" = 1 ]; then
    rounds=1 seconds=1 line_seconds=5 count=10000 gap_seconds=5 min_time=0.05 cli_runs=10 gateway_seconds=5
    monitor_exchanges=20000 modbus_seconds=1 modbus_count=500
else
    rounds=5 seconds=4 line_seconds=30 count=100000 gap_seconds=30 min_time=0.5 cli_runs=50 gateway_seconds=60
    monitor_exchanges=200000 modbus_seconds=10 modbus_count=5000
fi

# The machine is described when everything runs, so that the figures beside it come from the same run.
if [ "${#only[@]}" -eq 0 ]; then
    {
        echo "## Machine"
        echo
        echo '```'
        lscpu | grep -E '^(Architecture|CPU\(s\)|Model name|Thread|Core|Socket|CPU max MHz|L2|L3)' || true
        uname -srvm
        echo "load average at the start: $(cat /proc/loadavg)"
        echo '```'
    } >"$results/machine.md"
fi

if wanted frames; then
    echo "bench: frame logic"
    "$bin/bench_frames" --benchmark_min_time="$min_time" \
        --benchmark_out="$results/frames.json" --benchmark_out_format=json | tee "$results/frames.txt" || missed+=("frames")
fi

if wanted compare; then
    echo "bench: round trips, ours against its peers"
    "$bin/bench_roundtrip" compare --rounds "$rounds" --seconds "$seconds" --plot bench/latency.png \
        | tee "$results/compare.md" || missed+=("compare")
fi

if wanted line; then
    echo "bench: line use at 9600 and 19200 baud"
    "$bin/bench_roundtrip" line --baud 9600,19200 --seconds "$line_seconds" | tee "$results/line.md" || missed+=("line")
fi

if wanted memory; then
    echo "bench: memory over $count round trips"
    "$bin/bench_roundtrip" memory --count "$count" | tee "$results/memory.md" || missed+=("memory")
fi

if wanted idle_gap; then
    echo "bench: the test window's idle gap"
    "$bin/bench_idle_gap" --seconds "$gap_seconds" | tee "$results/idle_gap.md" || missed+=("idle_gap")
    "$bin/bench_idle_gap" --seconds "$gap_seconds" --baud 9600 | tee -a "$results/idle_gap.md" || missed+=("idle_gap")
fi

if wanted cli; then
    echo "bench: the command-line tool, poll line use and a one-shot read"
    "$bin/bench_cli" --baud 9600,19200 --seconds "$line_seconds" --runs "$cli_runs" | tee "$results/cli.md" || missed+=("cli")
fi

if wanted gateway; then
    echo "bench: the MQTT gateway, four paced lines of four controllers at 19200 baud"
    "$bin/bench_gateway" --lines 4 --devices 4 --baud 19200 --seconds "$gateway_seconds" \
        | tee "$results/gateway.md" || missed+=("gateway")
    echo "bench: the same with its HTTP endpoint, /metrics scraped every second in every other window"
    echo >>"$results/gateway.md"
    "$bin/bench_gateway" --lines 4 --devices 4 --baud 19200 --seconds "$gateway_seconds" --scrape \
        | tee -a "$results/gateway.md" || missed+=("gateway")
fi

if wanted monitor; then
    echo "bench: the bus monitor, decoding rate unpaced and CPU per exchange at 9600 baud"
    "$bin/bench_monitor" decode paced --exchanges "$monitor_exchanges" --baud 9600 --seconds "$line_seconds" \
        | tee "$results/monitor.md" || missed+=("monitor")
fi

if wanted modbus; then
    echo "bench: the Modbus TCP server, its cache against libmodbus and its time on a pass-through read"
    "$bin/bench_modbus" --seconds "$modbus_seconds" --count "$modbus_count" | tee "$results/modbus.md" || missed+=("modbus")
fi

if [ "${#only[@]}" -eq 0 ]; then
    echo "bench: load average $(load) at the end" | tee -a "$results/machine.md"
fi

if [ "${#missed[@]}" -gt 0 ]; then
    echo "bench: failed or missed an aim: ${missed[*]}" >&2
    exit 1
fi
