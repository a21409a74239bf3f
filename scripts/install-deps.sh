#!/usr/bin/env bash
# Installs the Debian packages that a purpose needs, and only those that are missing.
# Usage: scripts/install-deps.sh run|test|bench ...   Quiet when nothing is missing.
set -euo pipefail

declare -A packages=(
    [run]="cmake ninja-build g++ libasio-dev liburing-dev"
    [test]="cmake ninja-build g++ libasio-dev liburing-dev libgtest-dev clang-14 libclang-rt-14-dev curl podman
            g++-mingw-w64-x86-64-posix wine wine64 googletest procps iproute2
            dpkg-dev lintian systemd init-system-helpers python3-seccomp util-linux mount unzip
            file"
    [image]="cmake ninja-build g++ libasio-dev liburing-dev podman"
    [bench]="cmake ninja-build g++ libasio-dev liburing-dev libbenchmark-dev wrk nginx-light gnuplot-nox
             curl procps util-linux"
)

wanted=()
for purpose in "$@"; do
    [[ -n "${packages[$purpose]:-}" ]] || { echo "unknown purpose: $purpose" >&2; exit 2; }
    wanted+=(${packages[$purpose]})
done
command -v python3 >/dev/null || wanted+=(python3)

missing=()
for package in $(printf '%s\n' "${wanted[@]}" | sort -u); do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
        missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq </dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
