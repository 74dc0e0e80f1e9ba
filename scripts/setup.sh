#!/usr/bin/env bash
# Installs the Debian packages the project needs. Safe to run again: it only installs what is missing.
#   scripts/setup.sh             what building, testing and running the product needs
#   scripts/setup.sh --bench     and the benchmarks' peers (Google Benchmark, Qt's serial-bus module, libmodbus)
#   scripts/setup.sh --package   and the tools that build and check the Debian packages
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
    qt6-base-dev qt6-serialport-dev libgl-dev
    qt6-tools-dev qt6-tools-dev-tools designer-qt6 libqt6opengl6-dev
    libgtest-dev libgmock-dev
    xvfb xauth x11-utils imagemagick procps
    mosquitto mosquitto-clients libmosquitto-dev
    libsystemd-dev systemd prometheus chromium openssl
    groff-base
    tshark
    mbpoll python3-pymodbus python3-serial-asyncio libmodbus-dev
    fonts-dejavu-core fonts-liberation
)
for arg in "$@"; do
    case "$arg" in
    --bench) packages+=(qt6-serialbus-dev libbenchmark-dev socat) ;;
    --package) packages+=(dpkg-dev fakeroot file lintian) ;;
    *) echo "usage: $0 [--bench] [--package]" >&2; exit 2 ;;
    esac
done

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ "${#missing[@]}" -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
    as_root=()
elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
else
    echo "setup: these packages are missing and neither root nor sudo is available: ${missing[*]}" >&2
    exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
