#!/usr/bin/env bash
# Builds the Debian packages libvarnok1, libvarnok-dev and varnok-tools into dist/ (emptied first), then
# checks them (scripts/check-packages.sh: their contents and lintian).
#   scripts/package.sh
#   VARNOK_PACKAGE_BUILD=dir   build folder (default build-package: the product alone, installed under /usr)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --package

build=${VARNOK_PACKAGE_BUILD:-build-package}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DVARNOK_WERROR=ON -DVARNOK_BUILD_TESTS=OFF -DVARNOK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"

# The packages' folders take their modes from the umask when CPack makes them; a package's folders are 0755.
umask 022
rm -rf dist "$build/cpack"
(cd "$build" && cpack -B cpack >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
mkdir -p dist
cp "$build"/cpack/*.deb dist/
ls -l dist/

bash scripts/check-packages.sh dist
