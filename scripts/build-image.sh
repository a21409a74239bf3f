#!/usr/bin/env bash
# Builds the container image for linux/amd64 and linux/arm64 from the project's own files and
# writes both as one OCI archive whose image index lists the two. Each image holds its
# platform's statically linked program, the licence, and /etc/passwd and /etc/group entries
# for the user it runs as. `podman load` and `docker load` take the archive.
#
# Usage: scripts/build-image.sh AMD64_PROGRAM ARM64_PROGRAM ARCHIVE
# The programs are the "static" and "arm64-static" presets' builds, stripped; scripts/release.sh
# makes them and calls this. The archive is the same bytes from build to build: the images'
# dates are SOURCE_DATE_EPOCH (which must be set), and the archive is written here with its
# members sorted, dated SOURCE_DATE_EPOCH and owned by root, not by podman, whose archive
# writer dates them now. Podman keeps its own store under build/image/, emptied first, so the
# build leaves nothing in the machine's image store and reuses nothing from an earlier one.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $# -eq 3 ]] || { echo "usage: $0 AMD64_PROGRAM ARM64_PROGRAM ARCHIVE" >&2; exit 2; }
[[ -n ${SOURCE_DATE_EPOCH:-} ]] || { echo "$0: SOURCE_DATE_EPOCH is not set" >&2; exit 2; }
declare -A programs=([amd64]=$1 [arm64]=$2)
archive=$(realpath -m "$3")
scripts/install-deps.sh image

version=$(sed -n 's/^project(urlshortener VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
work=$PWD/build/image
rm -rf "$work"
mkdir -p "$work"

# A store of its own: vfs needs no overlay mounts, which not every build machine allows.
podman=(podman --root "$work/store" --runroot "$work/run" --storage-driver vfs)
list=localhost/urlshortener:$version
# Built in this order, so the index lists amd64 first every time.
for arch in amd64 arm64; do
    context=$work/context-$arch
    mkdir -p "$context"
    install -m 0755 "${programs[$arch]}" "$context/urlshortener"
    install -m 0644 LICENSE packaging/container/passwd packaging/container/group "$context/"
    # Nothing in the Containerfile runs a program, so an arm64 image needs no emulator.
    "${podman[@]}" build --quiet --platform "linux/$arch" --timestamp "$SOURCE_DATE_EPOCH" \
        --file packaging/container/Containerfile --build-arg VERSION="$version" \
        --manifest "$list" "$context" >/dev/null
done

# The list and both images, layers gzip-compressed, as an OCI layout; then the layout as a tar
# whose every member is fixed: name order, date, owner and mode.
layout=$work/layout
"${podman[@]}" manifest push --quiet --all --format oci --compression-format gzip \
    "$list" "oci:$layout:$list" >/dev/null
rm -f "$archive"
tar --create --file "$archive" --directory "$layout" --format=ustar --sort=name \
    --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX \
    oci-layout index.json blobs
"${podman[@]}" manifest rm "$list" >/dev/null
echo "$archive"
