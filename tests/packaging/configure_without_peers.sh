#!/usr/bin/env bash
# A configure on a machine without the benchmarks' peers (Google Benchmark, Qt's serial-bus module,
# libmodbus) succeeds, says once which benchmarks it leaves out and why, and leaves out just those.
#   configure_without_peers.sh SOURCE WORK
set -euo pipefail
source=$1 work=$2
rm -rf "$work"
mkdir -p "$work/pkgconfig"

# pkg-config sees every package of this machine but libmodbus; CMake finds neither of the other two.
IFS=: read -ra dirs <<<"$(pkg-config --variable pc_path pkg-config)"
for dir in "${dirs[@]}"; do
    for pc in "$dir"/*.pc; do
        [ -e "$pc" ] && [ "$(basename "$pc")" != libmodbus.pc ] && ln -sf "$pc" "$work/pkgconfig/"
    done
done
PKG_CONFIG_LIBDIR="$work/pkgconfig" cmake -S "$source" -B "$work/build" -G Ninja -DVARNOK_BUILD_TESTS=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_DISABLE_FIND_PACKAGE_Qt6SerialBus=ON >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; echo "configure_without_peers: the configure fails" >&2; exit 1; }

messages=$(grep -c 'skipped: missing' "$work/configure.log" || true)
[ "$messages" = 1 ] || { cat "$work/configure.log" >&2; echo "configure_without_peers: $messages messages" >&2; exit 1; }
for peer in 'Google Benchmark' "Qt's serial-bus module" libmodbus; do
    grep 'skipped: missing' "$work/configure.log" | grep -q "$peer" ||
        { echo "configure_without_peers: the message does not name $peer" >&2; exit 1; }
done
targets=$(cmake --build "$work/build" --target help)
for left_out in bench_frames bench_roundtrip bench_modbus; do
    if grep -q "^$left_out:" <<<"$targets"; then
        echo "configure_without_peers: $left_out is still built" >&2
        exit 1
    fi
done
for kept in bench_cli bench_idle_gap varnok idec-sim Varnok VarnokClient; do
    grep -q "^$kept:" <<<"$targets" || { echo "configure_without_peers: $kept is missing" >&2; exit 1; }
done
grep 'skipped: missing' "$work/configure.log"
