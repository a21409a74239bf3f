#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the unit and end-to-end suites
# (g++), the same under AddressSanitizer + UndefinedBehaviorSanitizer (clang), the concurrency
# suites under ThreadSanitizer, each fuzz target for a bounded time from its seed corpus, and
# the Windows build's tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-45}
stage() { echo "=== $*" >&2; }

for preset in debug asan tsan; do
    stage "build and test: $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done

stage "fuzz: ${fuzz_seconds}s per target"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
for target in request_parser chunked session; do
    work=$(mktemp -d)
    build/fuzz/fuzz/fuzz_$target -max_total_time="$fuzz_seconds" -timeout=10 \
        -artifact_prefix="$work/" "$work" "fuzz/corpus/$target" 2>&1 | tail -n 3
    rm -rf "$work"
done

if [[ -x scripts/test-windows.sh ]]; then
    stage "windows build under Wine"
    scripts/test-windows.sh
fi

stage "packages: the .deb installed, run confined and purged; the Windows zip"
scripts/test-package.sh
