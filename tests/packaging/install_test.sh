#!/usr/bin/env bash
# The installed project as its users meet it, in a prefix of the test's own:
#   install_test.sh install BUILD PREFIX               cmake --install BUILD --prefix PREFIX (afresh)
#   install_test.sh find-package PREFIX SOURCE WORK    a project on find_package(Varnok 1.5): a program on the
#                                                      client and one placing the control, against idec-sim,
#                                                      a host that creates the control by class name
#   install_test.sh pkg-config PREFIX SOURCE WORK      the same sources on `pkg-config --cflags --libs varnok`
#                                                      and `... varnok-control`
#   install_test.sh programs PREFIX WORK               the installed varnok and Dravik against idec-sim, and
#                                                      varnok-gateway on its installed example
# CONSUMER_FLAGS (optional) are added to the users' compile and link lines, as the sanitizer build needs.
set -euo pipefail

fail() {
    echo "install_test: $*" >&2
    exit 1
}

pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}
trap cleanup EXIT

# The folder of the installed libraries (lib/ or lib/<multiarch>/).
libdir() {
    local client
    client=$(find "$1" -name 'libVarnokClient.so.1' -print -quit)
    [ -n "$client" ] || fail "no libVarnokClient.so.1 under $1"
    dirname "$client"
}

# Starts the installed idec-sim with D10 to D19 holding 100 to 109, linked at $1.
start_sim() {
    local link=$1 log=$2
    rm -f "$link"
    printf 'set D 10 100 101 102 103 104 105 106 107 108 109\n' |
        "$prefix/bin/idec-sim" --link "$link" >"$log" 2>&1 &
    pids+=($!)
    for _ in $(seq 200); do
        grep -q '^ok' "$log" 2>/dev/null && [ -e "$link" ] && return 0
        sleep 0.05
    done
    cat "$log" >&2
    fail "idec-sim did not start"
}

expected="D10=100 D11=101 D12=102 D13=103 D14=104 D15=105 D16=106 D17=107 D18=108 D19=109"

# The consumer's needed libraries: the installed client, and no widgets or GUI module.
check_needed() {
    local program=$1 needed
    needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    grep -qx 'libVarnokClient.so.1' <<<"$needed" || fail "$program does not need libVarnokClient.so.1: $needed"
    if grep -E '^libQt6(Gui|Widgets)\.' <<<"$needed"; then
        fail "$program needs Qt's GUI or widgets module"
    fi
}

# Runs the client's program and the one that places the control against idec-sim.
run_consumers() {
    local bin=$1 work=$2 out
    start_sim "$work/com" "$work/idec-sim.log"
    out=$(LD_LIBRARY_PATH="$(libdir "$prefix")" "$bin/read_registers" "$work/com")
    [ "$out" = "$expected" ] || fail "read \"$out\", expected \"$expected\""
    echo "install_test: read_registers: $out"
    readelf -d "$bin/control_place" | grep -q 'NEEDED.*\[libVarnok\.so\.1\]' ||
        fail "control_place does not need libVarnok.so.1"
    out=$(VARNOK_COM1="$work/com" QT_QPA_PLATFORM=offscreen LD_LIBRARY_PATH="$(libdir "$prefix")" \
        "$bin/control_place") || fail "control_place: $out"
    [ "$out" = "$expected" ] || fail "control_place read \"$out\", expected \"$expected\""
    echo "install_test: control_place: $out"
}

# Runs the host program: with an empty component registry it finds the installed control library through
# the dynamic linker.
run_host() {
    local bin=$1 work=$2 out
    out=$(VARNOK_REGISTRY="$work/components.reg" QT_QPA_PLATFORM=offscreen LD_LIBRARY_PATH="$(libdir "$prefix")" \
        "$bin/host_create") || fail "host_create: $out"
    [ "$out" = "$(libdir "$prefix")/libVarnok.so.1 OverTime 500" ] || fail "host_create: \"$out\""
    echo "install_test: host_create: $out"
}

command=${1:-}
case "$command" in
install)
    build=$2 prefix=$3
    rm -rf "$prefix"
    cmake --install "$build" --prefix "$prefix" >/dev/null
    ;;
find-package)
    prefix=$2 source=$3 work=$4
    rm -rf "$work"
    mkdir -p "$work"
    cmake -S "$source" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_CXX_FLAGS="${CONSUMER_FLAGS:-}" -DCMAKE_EXE_LINKER_FLAGS="${CONSUMER_FLAGS:-}" >"$work/configure.log" ||
        { cat "$work/configure.log" >&2; fail "the consumer project does not configure"; }
    found=$(sed -n 's/^Varnok_DIR:PATH=//p' "$work/build/CMakeCache.txt")
    case "$found" in
    "$prefix"/*) ;;
    *) fail "find_package found the package at \"$found\", not under $prefix" ;;
    esac
    cmake --build "$work/build" >"$work/build.log" || { cat "$work/build.log" >&2; fail "the consumer does not build"; }
    check_needed "$work/build/read_registers"
    run_consumers "$work/build" "$work"
    run_host "$work/build" "$work"
    ;;
pkg-config)
    prefix=$2 source=$3 work=$4
    rm -rf "$work"
    mkdir -p "$work"
    export PKG_CONFIG_PATH
    PKG_CONFIG_PATH="$(libdir "$prefix")/pkgconfig"
    for pair in read_registers:varnok control_place:varnok-control; do
        program=${pair%%:*} package=${pair#*:}
        flags=$(pkg-config --cflags --libs "$package") || fail "pkg-config does not know $package"
        grep -q -- "-I$prefix/include" <<<"$flags" || fail "$package gives no include folder under $prefix: $flags"
        # shellcheck disable=SC2086 # the flags are words
        c++ -std=c++17 ${CONSUMER_FLAGS:-} "$source/$program.cpp" -o "$work/$program" $flags ||
            fail "$program does not build with: $flags"
    done
    check_needed "$work/read_registers"
    run_consumers "$work" "$work"
    ;;
programs)
    prefix=$2 work=$3
    rm -rf "$work"
    mkdir -p "$work"
    start_sim "$work/com" "$work/idec-sim.log"
    # The command-line tool finds the client library of its installation without help.
    out=$("$prefix/bin/varnok" read -p "$work/com" -t D -r 10 -c 10 -q | tr '\n' ' ')
    [ "$out" = "100 101 102 103 104 105 106 107 108 109 " ] || fail "installed varnok read \"$out\""
    echo "install_test: varnok: $out"
    # The gateway finds the client too, and the installed example configuration is one it takes.
    "$prefix/bin/varnok-gateway" --check "$prefix/share/varnok/varnok-gateway.example.json" ||
        fail "the installed varnok-gateway refuses the installed example configuration"
    # Dravik finds the control library of its installation, with an empty component registry, and polls.
    VARNOK_REGISTRY="$work/components.reg" VARNOK_COM1="$work/com" QT_QPA_PLATFORM=offscreen \
        QT_LOGGING_RULES="dravik.replies.info=true" timeout -s INT 4 "$prefix/bin/Dravik" >"$work/dravik.log" 2>&1 || true
    grep -q 'reply line:.*00100' "$work/dravik.log" || { cat "$work/dravik.log" >&2; fail "the installed Dravik read nothing"; }
    echo "install_test: Dravik: $(grep -m 1 'reply line:' "$work/dravik.log")"
    ;;
*)
    echo "usage: $0 install|find-package|pkg-config|programs ..." >&2
    exit 2
    ;;
esac
