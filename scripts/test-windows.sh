#!/usr/bin/env bash
# Builds the Windows x86-64 program and its tests with MinGW-w64, runs the unit tests under Wine
# through ctest, then runs the .exe under Wine through the same end-to-end, hostile-client,
# hostile-stream and descriptor-exhaustion suites as the Linux program. Every step is bounded in
# time, and the Wine server of the prefix used here is ended on the way out.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test


started=$SECONDS
build=build/windows
exe=$build/cmd/urlshortener.exe
# The prefix the test preset names too, made once and reused by every run.
export WINEPREFIX="$PWD/$build/wine-prefix"
export WINEDEBUG=-all

stage() { echo "=== $* ($((SECONDS - started)) s into the stage)" >&2; }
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

# Wine's server holds every descriptor of the programs it runs, their threads' own included,
# and the suites below were sized for the program's two I/O threads on a 2-core machine (the
# descriptor-exhaustion suite limits the Wine server to 256). With one thread per core on a
# machine with 15, the program had too few left to recover from exhaustion, and one start in
# a few failed to make its threads at all. So what runs under Wine runs on two CPUs.
two_cpus=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')
taskset -pc "$two_cpus" $$ >/dev/null

stage "unit tests under Wine"
# Making the prefix takes a while: do it once here, not inside the first test to run.
timeout 300 scripts/wine-run.sh "$build/tests/platform/platform_test.exe" --gtest_list_tests \
    >/dev/null
# Under Wine on a loaded machine a program now and then fails to start ("recvmsg: Connection
# reset by peer", as the Wine server of the prefix is ending) or passes and then never exits.
# Each test program is one ctest test here, so such a program is simply run again, up to twice.
# (Keeping one Wine server up for the whole run made the hangs more frequent, not less.)
timeout 1200 ctest --preset windows -j "$(nproc)" --timeout 60 --repeat until-pass:3 ||
    failed+=("unit tests")
stop_wine

# Each suite below runs in a network namespace of its own, so port 8080 is free for it. Wine's
# sockets are made by its server, so the server must start in there and end in there: none of
# the prefix may be running when a suite starts.
in_own_network() {
    tests/in_netns.sh bash -c '"$@"; status=$?; timeout 30 wineserver -k; exit $status' \
        suite "$@"
}
export URLSHORTENER="$exe" URLSHORTENER_LAUNCHER=scripts/wine-run.sh PYTHONDONTWRITEBYTECODE=1

stage "end to end under Wine: the shared suite"
in_own_network timeout 600 python3 tests/e2e/program_test.py -v || failed+=("end to end")
stop_wine

# Under Wine every socket goes through the Wine server, which carries a twentieth of the Linux
# program's connection counts with a fresh client still answered within seconds: 750 idle and
# 250 trickling connections, 50 floods of 100 pipelined requests; the other scenarios at full
# size. At a tenth, a fresh client's GET waited over 10 s during the trickle.
stage "hostile clients under Wine (a twentieth of the connections)"
in_own_network env HOSTILE_SCALE=0.05 timeout 600 python3 tests/hostile/hostile_clients.py ||
    failed+=("hostile clients")
stop_wine
in_own_network timeout 300 python3 tests/hostile/hostile_clients.py linger-deadline ||
    failed+=("close at the linger deadline")
stop_wine

# Full size: 40 streaming clients and bursts of 500 connects are within what the Wine server
# carries. The descriptors checked there are the Wine server's TCP sockets, and the accept
# burst's line leads with its slowest keep-alive round trip, the figure to watch under Wine.
stage "hostile streams under Wine"
in_own_network timeout 600 python3 tests/hostile/hostile_streams.py || failed+=("hostile streams")
stop_wine

stage "descriptor exhaustion under Wine"
in_own_network timeout 300 python3 tests/hostile/descriptor_exhaustion.py ||
    failed+=("descriptor exhaustion")
stop_wine

stage "windows stage: $((SECONDS - started)) s"
if [[ ${#failed[@]} -gt 0 ]]; then
    echo "failed: ${failed[*]}" >&2
    exit 1
fi
