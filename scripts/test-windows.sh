#!/usr/bin/env bash
# Builds the Windows x86-64 program and its tests with MinGW-w64, runs the unit tests under Wine
# through ctest, then runs the .exe end to end under Wine. Every step is bounded in time, and
# the Wine server of the prefix used here is ended on the way out.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

started=$SECONDS
build=build/windows
exe=$build/cmd/urlshortener.exe
# The prefix the test preset names too, made once and reused by every run.
export WINEPREFIX="$PWD/$build/wine-prefix"
export WINEDEBUG=-all

stage() { echo "=== $*" >&2; }
stop_wine() {
    timeout 30 wineserver -k >/dev/null 2>&1 || true
    timeout 30 wineserver -w >/dev/null 2>&1 || true
}
trap stop_wine EXIT

stage "build: windows"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)"

stage "the program needs no DLL beyond the system's own"
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
echo "$dlls" | sed 's/^/  /' >&2
while read -r dll; do
    case "${dll,,}" in
        kernel32.dll | msvcrt.dll | ws2_32.dll | mswsock.dll) ;;
        *) echo "unexpected DLL: $dll" >&2; exit 1 ;;
    esac
done <<<"$dlls"

failed=()

stage "unit tests under Wine"
# Making the prefix takes a while: do it once here, not inside the first test to run.
timeout 300 scripts/wine-run.sh "$build/tests/platform/platform_test.exe" --gtest_list_tests \
    >/dev/null
timeout 1200 ctest --preset windows -j "$(nproc)" || failed+=("unit tests")
stop_wine

stage "end to end under Wine"
e2e=(python3 tests/e2e/windows_program_test.py "$exe" --launcher scripts/wine-run.sh -v)
if unshare -rn true 2>/dev/null && command -v ip >/dev/null; then
    # A network namespace of its own keeps port 8080 free of anything else on this machine.
    # Wine's sockets are made by its server, so the server starts in there and ends in there.
    unshare -rn bash -c 'ip link set lo up && timeout 600 "$@"; status=$?
                         timeout 30 wineserver -k; exit $status' e2e "${e2e[@]}" ||
        failed+=("end to end")
else
    echo "no network namespace here: using the machine's port 8080" >&2
    timeout 600 "${e2e[@]}" || failed+=("end to end")
fi

stage "windows stage: $((SECONDS - started)) s"
if [[ ${#failed[@]} -gt 0 ]]; then
    echo "failed: ${failed[*]}" >&2
    exit 1
fi
