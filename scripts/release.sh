#!/usr/bin/env bash
# Builds every artefact of a release, for amd64 and arm64, into one folder with their SHA256SUMS:
#   build/dist/urlshortener_<version>_amd64.deb      the Debian package
#   build/dist/urlshortener_<version>_arm64.deb      the same for arm64, cross-compiled
#   build/dist/urlshortener-<version>-win64.zip      the Windows x86-64 program
#   build/dist/urlshortener-<version>.oci.tar        one image index: linux/amd64, linux/arm64
#   build/dist/SHA256SUMS
# Installs what it needs first. The same commit gives the same bytes wherever and whenever it is
# built: every date is the last commit's (SOURCE_DATE_EPOCH), the compiler maps the build's
# folders away, and each archive is rewritten here with its members sorted, dated that commit
# and owned by root. scripts/test-reproducible.sh checks it.
#
# Usage: scripts/release.sh [--only ARTEFACT,...] [OUTPUT_FOLDER]
#   OUTPUT_FOLDER defaults to build/dist and is emptied first; it must be new, empty, or an
#   earlier release's (holding a SHA256SUMS). --only builds some of the artefacts, named
#   amd64-deb, arm64-deb, zip and image; SHA256SUMS then lists those.
set -euo pipefail
usage() {
    echo "usage: $0 [--only amd64-deb,arm64-deb,zip,image] [OUTPUT_FOLDER]" >&2
    exit 2
}
only=amd64-deb,arm64-deb,zip,image
if [[ ${1:-} == --only ]]; then
    [[ $# -ge 2 ]] || usage
    only=$2
    shift 2
fi
[[ $# -le 1 ]] || usage
for name in ${only//,/ }; do
    case $name in amd64-deb | arm64-deb | zip | image) ;; *) usage ;; esac
done
wanted() { [[ ,$only, == *,$1,* ]]; }
out=$(realpath -m "${1:-build/dist}")
if [[ -d $out && -n $(ls -A "$out") && ! -f $out/SHA256SUMS ]]; then
    echo "$0: $out holds files and no SHA256SUMS: not a release folder to empty" >&2
    exit 2
fi
cd "$(dirname "$0")/.."
scripts/install-deps.sh release

version=$(sed -n 's/^project(urlshortener VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct) ||
        { echo "$0: no commit to date the release by: set SOURCE_DATE_EPOCH" >&2; exit 2; }
fi
export SOURCE_DATE_EPOCH
# Zip stores local times, and sorting follows the locale: both fixed. Files this script makes
# get the same modes whatever the caller's umask.
export TZ=UTC LC_ALL=C
umask 022

started=$SECONDS
stage() { echo "=== [$((SECONDS - started)) s] release: $*" >&2; }
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
build() {
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j "$(nproc)" --target urlshortener
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Sets every date under a folder to the commit's.
date_tree() { find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +; }

rm -rf "$out"
mkdir -p "$out"

# CPack decides what a package holds and computes its dependencies; its archives carry the
# time they were made, so each is unpacked and packed again by dpkg-deb, which dates the
# members SOURCE_DATE_EPOCH, sorts them and makes root their owner. Gzip, not dpkg's default
# xz, whose threaded output depends on the number of processors.
debian_package() {
    local preset=$1 arch=$2
    stage "the $arch Debian package (preset $preset)"
    build "$preset"
    rm -rf "build/$preset/packages"
    # The architecture dpkg-shlibdeps reads the program's libraries for.
    DEB_HOST_ARCH=$arch cpack --preset "$preset" >/dev/null
    local made=build/$preset/packages/urlshortener_${version}_$arch.deb
    [[ -f $made ]] || fail "cpack made no $made"
    local tree=$scratch/deb-$arch
    dpkg-deb --raw-extract "$made" "$tree"
    date_tree "$tree"
    dpkg-deb --root-owner-group -Zgzip -z9 --build "$tree" "$out/${made##*/}" >/dev/null
}
if wanted amd64-deb; then debian_package deb amd64; fi
if wanted arm64-deb; then debian_package arm64-deb arm64; fi

# The same for the zip: one top folder, members sorted, no directory entries, no extra fields
# (owner, access times) beyond the fixed modes and dates.
windows_zip() {
    stage "the Windows zip (preset windows)"
    build windows
    rm -rf build/windows/packages
    cpack --preset windows >/dev/null
    local name=urlshortener-${version}-win64.zip
    [[ -f build/windows/packages/$name ]] || fail "cpack made no $name"
    unzip -q "build/windows/packages/$name" -d "$scratch/zip"
    find "$scratch/zip" -type f -exec chmod 0644 {} +
    find "$scratch/zip" -type f -name '*.exe' -exec chmod 0755 {} +
    date_tree "$scratch/zip"
    (cd "$scratch/zip" && find . -type f -printf '%P\n' | sort | zip -X -D -9 -q "$out/$name" -@)
}
if wanted zip; then windows_zip; fi

image() {
    stage "the statically linked programs for the images (presets static, arm64-static)"
    build static
    build arm64-static
    install -m 0755 -s build/static/cmd/urlshortener "$scratch/urlshortener-amd64"
    install -m 0755 -s --strip-program=aarch64-linux-gnu-strip \
        build/arm64-static/cmd/urlshortener "$scratch/urlshortener-arm64"
    stage "the image index for linux/amd64 and linux/arm64"
    scripts/build-image.sh "$scratch/urlshortener-amd64" "$scratch/urlshortener-arm64" \
        "$out/urlshortener-${version}.oci.tar" >/dev/null
}
if wanted image; then image; fi

(cd "$out" && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%P\n' | sort |
    xargs sha256sum -- >SHA256SUMS)
stage "done in $out"
sed 's/^/  /' "$out/SHA256SUMS" >&2
