#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the unit and end-to-end suites
# (g++), the same under AddressSanitizer + UndefinedBehaviorSanitizer (clang), the concurrency
# suites under ThreadSanitizer, each fuzz target for a bounded time from its seed corpus, the
# Windows build's tests under Wine; then every release artefact, built once by
# scripts/release.sh and checked: the optimised program against large redirects, partly built
# again elsewhere to the same bytes, the amd64 package (installed, run confined, purged) and
# the Windows zip, both platforms' container images (unpacked, run as a container runtime runs
# them), and the arm64 package and programs (the end-to-end suite under qemu).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test release arm64

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-45}
stage() { echo "=== $*" >&2; }

for preset in debug asan tsan; do
    stage "build and test: $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    # The hostile-client suites load both cores and hold time bounds of their own: they run
    # alone, after everything else, never beside the (sanitized) wire suites. The ThreadSanitizer
    # preset runs the concurrency label only, which they are not part of.
    ctest --preset "$preset" -j "$jobs" -LE hostile
    if [[ $preset != tsan ]]; then
        ctest --preset "$preset" -L hostile
    fi
done

stage "fuzz: ${fuzz_seconds}s per target"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
# A passing target prints one summary line. A failing one prints its whole output (the crash's
# stack trace) and keeps the input that failed in build/fuzz/artifacts/<target>/.
fuzz_failed=()
for target in request_parser chunked session; do
    artifacts="build/fuzz/artifacts/$target"
    rm -rf "$artifacts"
    mkdir -p "$artifacts"
    found=$(mktemp -d) # inputs the run adds to the corpus: not kept
    if build/fuzz/fuzz/fuzz_$target -max_total_time="$fuzz_seconds" -timeout=10 \
        -artifact_prefix="$artifacts/" "$found" "fuzz/corpus/$target" >"$artifacts/output.txt" 2>&1; then
        echo "fuzz_$target: passed, $(grep -Eo '^Done [0-9]+ runs in [0-9]+ second' \
            "$artifacts/output.txt" | tail -n 1)s"
    else
        cat "$artifacts/output.txt"
        echo "fuzz_$target: FAILED; input kept in $artifacts/:" $(ls "$artifacts" | grep -v '^output.txt$')
        fuzz_failed+=("$target")
    fi
    rm -rf "$found"
done
if ((${#fuzz_failed[@]})); then
    echo "fuzz targets that failed: ${fuzz_failed[*]}" >&2
    exit 1
fi

stage "windows build under Wine"
scripts/test-windows.sh

stage "release: every artefact for amd64 and arm64, built once into build/dist"
scripts/release.sh

stage "the optimised program (the package's): large redirects, and fresh GETs beside them"
# The hostile suites above run the debug build, whose time bounds are loose; these hold the
# program users run to its own. On io_uring, then on epoll with io_uring refused.
for launcher in "" "build/debug/tests/sandbox/seccomp_launcher --no-io-uring"; do
    URLSHORTENER=build/deb/cmd/urlshortener URLSHORTENER_LAUNCHER="$launcher" \
        tests/in_netns.sh python3 -B tests/hostile/heavy_replies.py \
        redirect-cost redirects-beside-gets pipeline-batches
done

stage "reproducible: the amd64 .deb and the image archive built again in another folder"
scripts/test-reproducible.sh --quick

stage "packages: the .deb installed, run confined and purged; the Windows zip"
scripts/test-package.sh build/dist

stage "container images: amd64 and arm64, unpacked and run as a container runtime runs them"
version=$(sed -n 's/^project(urlshortener VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
python3 tests/image/image_test.py "build/dist/urlshortener-$version.oci.tar" \
    build/debug/tests/sandbox/seccomp_launcher

stage "arm64: the package beside the amd64 one, and the end-to-end suite under qemu"
scripts/test-arm64.sh build/dist
