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
# with the program's standard error. The lock keeps parallel runs from making it twice, and
# the mark is set only once it is complete, so a run killed halfway leaves it to be redone.
(
    flock 9
    if [[ ! -f "$WINEPREFIX/.wine-run-ready" ]]; then
        wine wineboot --init >/dev/null 2>&1
        # Without a debugger to start, a crash ends the program with a failing status; Wine's
        # own would print a backtrace and then report success.
        wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
            /v Debugger /t REG_SZ /d '' /f >/dev/null 2>&1
        wineserver -w
        touch "$WINEPREFIX/.wine-run-ready"
    fi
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
