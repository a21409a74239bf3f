#!/usr/bin/env bash
# Builds the container image from the project's own files: the statically linked program
# (preset "static"), the licence, and /etc/passwd and /etc/group entries for the user it runs
# as. Writes it as an OCI archive, build/image/urlshortener-<version>.oci.tar, which
# `podman load` and `docker load` take. Podman keeps its own store under build/image/, so the
# build leaves nothing in the machine's image store.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh image

cmake --preset static >/dev/null
cmake --build --preset static -j "$(nproc)"

version=$(sed -n 's/^project(urlshortener VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
out=build/image
context=$out/context
archive=$out/urlshortener-$version.oci.tar
rm -rf "$context" "$archive"
mkdir -p "$context"
install -m 0755 -s build/static/cmd/urlshortener "$context/urlshortener"
install -m 0644 LICENSE packaging/container/passwd packaging/container/group "$context/"

# A store of its own: vfs needs no overlay mounts, which not every build machine allows.
podman=(podman --root "$PWD/$out/store" --runroot "$PWD/$out/run" --storage-driver vfs)
tag=localhost/urlshortener:$version
"${podman[@]}" build --quiet --file packaging/container/Containerfile \
    --build-arg VERSION="$version" --tag "$tag" "$context" >/dev/null
"${podman[@]}" save --quiet --format oci-archive --output "$archive" "$tag"
echo "$archive"
