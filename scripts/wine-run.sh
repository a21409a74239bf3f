#!/usr/bin/env bash
# Runs a Windows program under Wine with the arguments given, passing its streams and exit
# status through. CMake uses it as the cross-compiling emulator, so test discovery and ctest
# reach the Windows test programs.
#
# The Wine prefix is $WINEPREFIX when set, so a caller can reuse one across runs and end it
# with `wineserver -k`. Otherwise it is a throwaway prefix, removed afterwards. Making a
# prefix takes several seconds.
set -euo pipefail

[[ $# -ge 1 ]] || { echo "usage: $0 program.exe [args...]" >&2; exit 2; }

export WINEDEBUG=-all
# No prompts to install the .NET and HTML engines while a prefix is being made.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

throwaway=false
if [[ -z "${WINEPREFIX:-}" ]]; then
    WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/wine-run.XXXXXX")
    throwaway=true
fi
export WINEPREFIX
mkdir -p "$WINEPREFIX"

# Make the prefix first and on its own, so the messages Wine prints while doing so never mix
# with the program's standard error. The lock keeps parallel tests from making it twice.
(
    flock 9
    [[ -f "$WINEPREFIX/system.reg" ]] || wine wineboot --init >/dev/null 2>&1
) 9>"$WINEPREFIX/.wine-run.lock"

if ! $throwaway; then
    exec wine "$@"
fi
cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
status=0
wine "$@" || status=$?
exit "$status"
