#!/usr/bin/env bash
# Installs the Debian packages that a purpose needs, and only those that are missing.
# Usage: scripts/install-deps.sh run|test|image|release|arm64|bench ...   Quiet when nothing is missing.
# A name ending in ":arm64" is Debian's arm64 build of a package, installed beside the
# machine's own through multiarch; the arm64 architecture is added first when it is missing.
set -euo pipefail

declare -A packages=(
    [run]="cmake ninja-build g++ libasio-dev liburing-dev"
    [test]="cmake ninja-build g++ libasio-dev liburing-dev libgtest-dev clang-14 libclang-rt-14-dev curl podman
            g++-mingw-w64-x86-64-posix wine wine64 googletest procps iproute2
            dpkg-dev lintian systemd init-system-helpers python3-seccomp util-linux mount unzip
            file"
    [image]="cmake ninja-build g++ libasio-dev liburing-dev podman"
    # Every artefact for amd64 and arm64 and the Windows zip. The arm64 C and C++ runtimes are
    # there for dpkg-shlibdeps, which reads the arm64 package's dependencies from their
    # symbols files, and for qemu to run the arm64 package's program.
    [release]="cmake ninja-build g++ libasio-dev liburing-dev podman dpkg-dev zip unzip
               g++-mingw-w64-x86-64-posix g++-aarch64-linux-gnu binutils-aarch64-linux-gnu
               liburing-dev:arm64 libc6:arm64 libstdc++6:arm64"
    [arm64]="qemu-user-static lintian file curl iproute2 util-linux"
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
if [[ " ${missing[*]}" == *:arm64* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $sudo dpkg --add-architecture arm64
fi
$sudo apt-get update -qq </dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
