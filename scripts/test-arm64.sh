#!/usr/bin/env bash
# Checks the arm64 artefacts on this amd64 machine: the arm64 Debian package's fields, that it
# holds the same files as the amd64 one, lintian; then the end-to-end suite against the
# package's program and against the image's statically linked one, each under
# qemu-aarch64-static in a network namespace of its own. qemu passes no io_uring through, so
# there the programs serve on their epoll engine; the suite checks that standard output still
# carries exactly the one short-link line. (tests/image/image_test.py runs the arm64 image.)
#
# Usage: scripts/test-arm64.sh [RELEASE_FOLDER]   (default build/dist, from scripts/release.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh release arm64

release=${1:-build/dist}
version=$(sed -n 's/^project(urlshortener VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arm64_deb=$release/urlshortener_${version}_arm64.deb
amd64_deb=$release/urlshortener_${version}_amd64.deb
static_program=build/arm64-static/cmd/urlshortener
for made in "$arm64_deb" "$amd64_deb" "$static_program"; do
    [[ -f $made ]] || { echo "no $made: run scripts/release.sh" >&2; exit 2; }
done

started=$SECONDS
stage() { echo "=== [$((SECONDS - started)) s] arm64: $*" >&2; }
failed=()
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

stage "the package's fields and files, against the amd64 package's"
field() { dpkg-deb -f "$arm64_deb" "$1"; }
depends=$(field Depends)
if [[ $(field Architecture) != arm64 || $depends != *libc6* || $depends != *libstdc++6* ]]; then
    echo "control fields: $(dpkg-deb -f "$arm64_deb")" >&2
    failed+=("fields")
fi
# Mode, owner and name of every member; sizes differ between the machines' programs.
members() { dpkg-deb -c "$1" | awk '{print $1, $2, $6}'; }
if ! diff <(members "$amd64_deb") <(members "$arm64_deb") >&2; then failed+=("file list"); fi
for script in postinst prerm postrm; do
    cmp -s <(dpkg-deb -I "$amd64_deb" "$script") <(dpkg-deb -I "$arm64_deb" "$script") ||
        failed+=("$script differs")
done
dpkg-deb -x "$arm64_deb" "$scratch/package"
program=$scratch/package/usr/bin/urlshortener
# The dynamic loader and libraries the program names are Debian's arm64 ones, installed here
# through multiarch; file(1) says which machine it is built for.
file "$program" | grep -q 'ARM aarch64' || failed+=("not an aarch64 program: $(file "$program")")

stage "lintian (errors and warnings fail)"
lintian_status=0
report=$(lintian --fail-on error,warning "$arm64_deb" 2>&1) || lintian_status=$?
grep -v 'root privileges' <<<"$report" | sed 's/^/  /' >&2 || true
[[ $lintian_status -eq 0 ]] || failed+=("lintian")

export URLSHORTENER_LAUNCHER=qemu-aarch64-static PYTHONDONTWRITEBYTECODE=1
stage "end to end under qemu: the package's program"
URLSHORTENER=$program tests/in_netns.sh timeout 600 python3 tests/e2e/program_test.py -v ||
    failed+=("end to end, the package's program")
stage "end to end under qemu: the image's statically linked program"
URLSHORTENER=$static_program tests/in_netns.sh timeout 600 python3 tests/e2e/program_test.py -v ||
    failed+=("end to end, the static program")

stage "arm64 stage: $((SECONDS - started)) s"
if [[ ${#failed[@]} -gt 0 ]]; then
    echo "failed: ${failed[*]}" >&2
    exit 1
fi
