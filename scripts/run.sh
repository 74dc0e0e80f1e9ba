#!/usr/bin/env bash
# Runs Dravik, the test program. Installs what is missing and builds first.
#
# COM1 is the device named by VARNOK_COM1. When it is not set, the simulated controller idec-sim is
# started on a pseudo-terminal (D10 to D19 counting up) and COM1 is mapped to it.
# With a display the window appears; without one Dravik runs on a virtual display, and the script
# leaves a screenshot and the reply lines it saw. Ctrl-C (or closing the window) ends everything it
# started. VARNOK_RUN_SECONDS=N ends it after N seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${VARNOK_BUILD_DIR:-build}

bash scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target Varnok Dravik idec-sim

work=$(mktemp -d "${TMPDIR:-/tmp}/varnok-run.XXXXXX")
pids=()
cleanup() {
    trap - EXIT INT TERM
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -z "${VARNOK_COM1:-}" ]; then
    link="$work/com1"
    "$root/$build/bin/idec-sim" --link "$link" --counter D10-D19 --tick 100 >"$work/idec-sim.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do
        [ -e "$link" ] && break
        sleep 0.05
    done
    [ -e "$link" ] || { echo "run: idec-sim did not start:" >&2; cat "$work/idec-sim.log" >&2; exit 1; }
    export VARNOK_COM1="$link"
    echo "run: simulated controller on $(head -n 1 "$work/idec-sim.log" | sed 's/^idec-sim: listening on //'), COM1 -> $link"
else
    echo "run: COM1 -> $VARNOK_COM1"
fi

# The reply lines Dravik shows are also written to its log.
export QT_LOGGING_RULES="${QT_LOGGING_RULES:-dravik.replies.info=true}"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    if [ -n "${VARNOK_RUN_SECONDS:-}" ]; then
        "$root/$build/bin/Dravik" &
        pids+=($!)
        sleep "$VARNOK_RUN_SECONDS"
    else
        "$root/$build/bin/Dravik"
    fi
    exit 0
fi

# No display: a virtual one.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.05
done
export DISPLAY=":$(head -n 1 "$work/display")"
"$root/$build/bin/Dravik" >"$work/dravik.log" 2>&1 &
dravik=$!
pids+=("$dravik")
echo "run: no display here; Dravik runs on the virtual display $DISPLAY"

sleep 4
shot="$work/dravik.png"
if import -display "$DISPLAY" -window root "$shot" 2>/dev/null; then
    echo "run: screenshot after a few seconds of polling: $shot"
fi
echo "run: reply lines so far:"
sed -n 's/.*reply line: //p' "$work/dravik.log" | tail -n 6
echo "run: Dravik keeps polling; its log is $work/dravik.log. Ctrl-C ends it."

deadline=${VARNOK_RUN_SECONDS:-0}
started=$SECONDS
while kill -0 "$dravik" 2>/dev/null; do
    if [ "$deadline" != 0 ] && [ $((SECONDS - started)) -ge "$deadline" ]; then
        break
    fi
    sleep 1
done
