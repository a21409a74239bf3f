#!/usr/bin/env bash
# Shows that a release is the same bytes wherever and whenever it is built: builds it again in
# other folders, later, with another umask and time zone, and compares the SHA256SUMS.
#
# Usage:
#   scripts/test-reproducible.sh           two fresh clones of the last commit, each in a folder
#                                          of its own, each running scripts/release.sh, one
#                                          after the other: every artefact, compared
#   scripts/test-reproducible.sh --quick   the sources here copied to another folder, where the
#                                          amd64 .deb is built again, and the image archive
#                                          again from the same two programs, and both compared
#                                          with build/dist (made by release.sh from the same
#                                          sources first): what scripts/test.sh runs
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
stage() { echo "=== [$((SECONDS - started)) s] reproducible: $*" >&2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Compares two SHA256SUMS files, showing both when they differ.
same_sums() {
    if ! diff -u "$1" "$2" >&2; then
        echo "FAIL: the artefacts differ between the two builds" >&2
        exit 1
    fi
    sed 's/^/  /' "$1" >&2
}

if [[ ${1:-} == --quick ]]; then
    version=$(sed -n 's/^project(urlshortener VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
    first=build/dist
    [[ -f $first/SHA256SUMS ]] || { echo "no $first/SHA256SUMS: run scripts/release.sh" >&2; exit 2; }
    # The working tree's files, not the last commit's, as build/dist was made from them; the
    # copy has no history, so it is given the commit's date.
    stage "copying the sources to $work/sources"
    mkdir "$work/sources"
    git ls-files -z | tar --create --null --files-from=- --ignore-failed-read |
        tar --extract --directory "$work/sources"
    if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then SOURCE_DATE_EPOCH=$(git log -1 --format=%ct); fi
    export SOURCE_DATE_EPOCH
    # Later, in another time zone, with another umask.
    stage "the amd64 .deb built again there"
    (umask 077 && TZ=Asia/Kolkata "$work/sources/scripts/release.sh" --only amd64-deb \
        "$work/again")
    # The image's programs are not compiled again: that takes as long as the rest of the check,
    # and their compiler, flags and path mapping are the package program's, checked above.
    stage "the image archive built again there, from the two programs in build/image"
    for arch in amd64 arm64; do
        cp "build/image/context-$arch/urlshortener" "$work/urlshortener-$arch"
    done
    (cd "$work/sources" && umask 077 && TZ=Asia/Kolkata scripts/build-image.sh \
        "$work/urlshortener-amd64" "$work/urlshortener-arm64" \
        "$work/again/urlshortener-$version.oci.tar" >/dev/null)
    artefacts=("urlshortener-$version.oci.tar" "urlshortener_${version}_amd64.deb")
    (cd "$work/again" && sha256sum -- "${artefacts[@]}") >"$work/again.sums"
    grep -F -e " ${artefacts[0]}" -e " ${artefacts[1]}" "$first/SHA256SUMS" >"$work/first.sums"
    same_sums "$work/first.sums" "$work/again.sums"
else
    # Both clones first, of the one commit, so that a commit made meanwhile changes neither.
    commit=$(git rev-parse HEAD)
    for run in a b; do
        git clone --quiet --no-local --no-checkout . "$work/$run"
        git -C "$work/$run" checkout --quiet --detach "$commit"
    done
    stage "commit $commit; clone a: scripts/release.sh in $work/a"
    (cd "$work/a" && scripts/release.sh >/dev/null)
    # Later, in another time zone, with another umask.
    stage "clone b: scripts/release.sh in $work/b"
    (cd "$work/b" && umask 077 && TZ=Asia/Kolkata scripts/release.sh >/dev/null)
    same_sums "$work/a/build/dist/SHA256SUMS" "$work/b/build/dist/SHA256SUMS"
fi
stage "the same bytes"
