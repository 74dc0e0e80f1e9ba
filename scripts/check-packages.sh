#!/usr/bin/env bash
# Checks the Debian packages that scripts/package.sh built: each holds exactly the files listed below, carries
# the project version and depends on what it needs; unpacked, they build and run a user's program; and
# lintian reports no error on any of them and no warning beyond those kept on purpose (docs/installing.md).
#   scripts/check-packages.sh [DIR]     the .deb files in DIR (default dist)
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-dist}
version=$(sed -n 's/^project(Varnok VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=usr/lib/$multiarch
failures=0

fail() {
    echo "check-packages: $*" >&2
    failures=$((failures + 1))
}

# expect PACKAGE FILE...: the package's files and links, nothing more and nothing less.
expect() {
    local package=$1 deb
    shift
    deb="$dir/${package}_${version}_${arch}.deb"
    if [ ! -f "$deb" ]; then
        fail "$deb is missing"
        return
    fi
    local field
    field=$(dpkg-deb -f "$deb" Version)
    [ "$field" = "$version" ] || fail "$package has version $field, not $version"
    local want got
    want=$(printf '%s\n' "$@" "usr/share/doc/$package/copyright" "usr/share/doc/$package/changelog.gz" | sort)
    got=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | sort)
    if [ "$want" != "$got" ]; then
        fail "$package holds other files than listed:"
        diff <(echo "$want") <(echo "$got") | sed -n 's/^</  missing:/p; s/^>/  not listed:/p' >&2 || true
    fi
    echo "check-packages: $package $version: $(echo "$got" | wc -l) files"
}

# depends PACKAGE PATTERN...: each pattern matches one entry of the package's Depends.
depends() {
    local package=$1 deb field
    shift
    deb="$dir/${package}_${version}_${arch}.deb"
    [ -f "$deb" ] || return 0
    field=$(dpkg-deb -f "$deb" Depends)
    for pattern in "$@"; do
        tr ',' '\n' <<<"$field" | sed 's/^ *//' | grep -qE "^($pattern)$" ||
            fail "$package does not depend on $pattern: $field"
    done
}

expect libvarnok1 \
    "$lib/libVarnok.so.1" "$lib/libVarnok.so.$version" \
    "$lib/libVarnokClient.so.1" "$lib/libVarnokClient.so.$version"
expect libvarnok-dev \
    usr/include/varnok/client.h usr/include/varnok/client_export.h usr/include/varnok/control_export.h \
    usr/include/varnok/idec_driver.h "$lib/qt6/plugins/designer/libvarnok_designer_plugin.so" \
    usr/include/varnok/version.h usr/include/varnok/core/idec_interface.h \
    usr/include/varnok/platform/com.h usr/include/varnok/platform/component_loader.h \
    usr/include/varnok/platform/component_registry.h usr/include/varnok/platform/form_data.h \
    usr/include/varnok/platform/program_host.h usr/include/varnok/platform/page_host.h \
    usr/include/varnok/platform/property_page.h \
    "$lib/libVarnok.so" "$lib/libVarnokClient.so" "$lib/libVarnokHost.a" \
    "$lib/cmake/Varnok/VarnokConfig.cmake" "$lib/cmake/Varnok/VarnokConfigVersion.cmake" \
    "$lib/cmake/Varnok/VarnokTargets.cmake" "$lib/cmake/Varnok/VarnokTargets-release.cmake" \
    "$lib/pkgconfig/varnok.pc" "$lib/pkgconfig/varnok-control.pc"
expect varnok-tools \
    usr/bin/Dravik usr/bin/idec-sim usr/bin/varnok usr/bin/varnok-designer usr/bin/varnok-gateway \
    usr/share/man/man1/varnok.1.gz usr/share/man/man1/idec-sim.1.gz usr/share/man/man1/Dravik.1.gz \
    usr/share/man/man1/varnok-designer.1.gz usr/share/man/man1/varnok-gateway.1.gz \
    usr/share/man/man5/varnok-gateway.json.5.gz \
    usr/share/bash-completion/completions/varnok \
    usr/lib/systemd/system/varnok-gateway.service usr/share/varnok/varnok-gateway.example.json

# Every manual page of the source tree is in the tools' package, compressed where man looks for it, and
# reads without a warning.
tools_deb="$dir/varnok-tools_${version}_${arch}.deb"
if [ -f "$tools_deb" ]; then
    tools_files=$(dpkg-deb --contents "$tools_deb" | awk '{ print $6 }' | sed 's|^\./||')
    while IFS= read -r page; do
        name=$(basename "$page")
        section=${name##*.}
        grep -qx "usr/share/man/man$section/$name.gz" <<<"$tools_files" ||
            fail "the manual page $page is not in varnok-tools as usr/share/man/man$section/$name.gz"
        warnings=$(LC_ALL=C.UTF-8 groff -man -ww -z "$page" 2>&1) || true
        [ -z "$warnings" ] || fail "the manual page $page has warnings: $warnings"
    done < <(find . \( -name '.git' -o -name 'build*' -o -name dist \) -prune -o -name '*.[1-8]' -print)
fi

qt='libqt6[a-z]+6 .*'
depends libvarnok1 "$qt" 'libc6 .*' 'libstdc\+\+6 .*'
depends libvarnok-dev "libvarnok1 \(= $version\)" 'qt6-base-dev .*' 'qt6-serialport-dev .*'
depends varnok-tools "libvarnok1 \(= $version\)" "$qt" 'libmosquitto1 .*'

# The packages unpacked into a folder of their own, used as a user's project uses them: a program built on
# the packaged CMake package, run against the packaged idec-sim.
root=$(mktemp -d "${TMPDIR:-/tmp}/varnok-packages.XXXXXX")
trap 'rm -rf "$root"' EXIT
for deb in "$dir"/*.deb; do
    dpkg-deb -x "$deb" "$root"
done
bash tests/packaging/install_test.sh find-package "$root/usr" tests/packaging/consumer "$root/work" ||
    fail "a program on the packaged CMake package does not build or run"

# lintian: no error, and no warning but those docs/installing.md lists as kept on purpose.
kept_warnings='maintscript-calls-ldconfig'
report=$(lintian --fail-on none --tag-display-limit 0 "$dir"/*.deb 2>&1)
echo "$report"
if grep -q '^E: ' <<<"$report"; then
    fail "lintian reports errors"
fi
if grep '^W: ' <<<"$report" | grep -vE "^W: [^ ]+ ($kept_warnings)( |$)" >&2; then
    fail "lintian reports warnings that docs/installing.md does not list"
fi

if [ "$failures" -gt 0 ]; then
    echo "check-packages: $failures failed" >&2
    exit 1
fi
echo "check-packages: libvarnok1, libvarnok-dev and varnok-tools as listed; lintian reports no error"
