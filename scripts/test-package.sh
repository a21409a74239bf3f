#!/usr/bin/env bash
# Checks what the release's amd64 Debian package and Windows zip hold, then does with the
# package what an operator would: installs it with apt-get, checks that the service is enabled
# and its unit verifies and rates at most 2.5 exposure, runs the installed program and, in a
# second run, runs it under the unit's own user, limits and kernel filters, follows the printed
# link each time, and purges the package to check that nothing of it is left.
# Needs root (it installs a package on this machine) and network namespaces: every run of the
# program is in one of its own, so port 8080 of the machine is never used.
#
# Usage: scripts/test-package.sh [RELEASE_FOLDER]
#   The folder scripts/release.sh wrote (scripts/test.sh passes build/dist). Without one,
#   release.sh builds the two artefacts first, into build/dist.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
release=${1:-}
if [[ -z $release ]]; then
    release=build/dist
    scripts/release.sh --only amd64-deb,zip "$release"
fi

started=$SECONDS
stage() { echo "=== [$((SECONDS - started)) s] $*" >&2; }
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
quiet_apt() { DEBIAN_FRONTEND=noninteractive apt-get "$@" </dev/null >/dev/null; }
installed() { dpkg-query -W -f='${Status}' urlshortener 2>/dev/null | grep -q "ok installed"; }

version=$(sed -n 's/^project(urlshortener VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
deb=$release/urlshortener_${version}_amd64.deb
zip=$release/urlshortener-${version}-win64.zip
unit=/usr/lib/systemd/system/urlshortener.service
enabled_link=/etc/systemd/system/multi-user.target.wants/urlshortener.service
# A user that DynamicUser= could have picked (it takes them from 61184-65519).
dynamic_uid=61184

# A package this stage installed does not outlive it, whatever fails.
ours=false
cleanup() {
    if $ours && installed; then quiet_apt purge -y urlshortener || true; fi
}
trap cleanup EXIT

[[ -f $deb && -f $zip ]] || fail "no $deb or $zip: run scripts/release.sh"

# release.sh built the package from this folder's "deb" build.
stage "install rules: the release build installed into a staging folder"
staging=$(mktemp -d)
cmake --install build/deb --prefix "$staging" >/dev/null
tree=$(cd "$staging" && find . -type f | sort)
rm -rf "$staging"
[[ $tree == "./bin/urlshortener
./lib/systemd/system/urlshortener.service
./share/doc/urlshortener/LICENSE
./share/doc/urlshortener/README.md
./share/doc/urlshortener/changelog.gz
./share/doc/urlshortener/copyright
./share/man/man1/urlshortener.1.gz" ]] || fail "staged tree: $tree"

stage "package: metadata and contents"
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == urlshortener && $(field Version) == "$version" &&
    $(field Architecture) == amd64 ]] || fail "control fields: $(dpkg-deb -f "$deb")"
# dpkg-shlibdeps computes these from the program's libraries: the C and C++ runtimes.
depends=$(field Depends)
[[ $depends == *libc6* && $depends == *libstdc++6* ]] || fail "Depends: $depends"
info=$(dpkg-deb -I "$deb")
for script in postinst prerm postrm; do
    grep -Eq "lines +\\* +$script " <<<"$info" || fail "no executable $script"
done
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)
expected="-rw-r--r-- root/root ./usr/lib/systemd/system/urlshortener.service
-rw-r--r-- root/root ./usr/share/doc/urlshortener/LICENSE
-rw-r--r-- root/root ./usr/share/doc/urlshortener/README.md
-rw-r--r-- root/root ./usr/share/doc/urlshortener/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/urlshortener/copyright
-rw-r--r-- root/root ./usr/share/man/man1/urlshortener.1.gz
-rwxr-xr-x root/root ./usr/bin/urlshortener"
[[ $files == "$expected" ]] || fail "contents differ:
$(diff <(echo "$expected") <(echo "$files"))"
echo "$files" | sed 's/^/  /' >&2

stage "package: lintian (errors and warnings fail; the README lists the notes left)"
lintian_status=0
report=$(lintian --fail-on error,warning "$deb" 2>&1) || lintian_status=$?
grep -v 'root privileges' <<<"$report" | sed 's/^/  /' >&2 || true
[[ $lintian_status -eq 0 ]] || fail "lintian"

stage "package: install with apt-get"
# An operator's own installation is not this stage's to replace or purge.
! installed || fail "urlshortener is installed here already: apt-get purge urlshortener first"
ours=true
quiet_apt install -y "./$deb"
installed || fail "not installed"
[[ -x /usr/bin/urlshortener && -f $unit ]] || fail "program or unit missing"
# Enabled the Debian way, for the next boot, even where systemd is not running.
[[ -L $enabled_link ]] || fail "$enabled_link missing"
[[ $(systemctl is-enabled urlshortener.service 2>/dev/null) == enabled ]] || fail "not enabled"

stage "package: the installed unit"
# Not --man=yes: showing the manual page would leave a formatted copy in man-db's cache after
# the purge below. The page itself is in the contents checked above, and lintian renders it.
systemd-analyze verify --man=no "$unit"
rating=$(systemd-analyze security --offline=true "$unit" | grep 'Overall exposure level')
echo "  $rating" >&2
exposure=$(sed -n 's/.*: \([0-9.]*\) .*/\1/p' <<<"$rating")
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.5) }' || fail "exposure $exposure > 2.5"

# Starts a program in the current network namespace, waits (bounded) for its short link, asks
# for the link with curl and checks the 302 to the built-in URL. The redirect is not followed
# off the machine. Prints the program's pid and leaves it running; the caller ends it.
serve_and_follow() {
    local out
    out=$(mktemp)
    "$@" >"$out" 2>"$out.err" &
    local pid=$!
    for _ in $(seq 100); do
        grep -q '^Short URL: ' "$out" && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    local url
    url=$(sed -n 's/^Short URL: //p' "$out")
    cat "$out" "$out.err" | sed 's/^/  /' >&2
    rm -f "$out" "$out.err"
    [[ $url =~ ^http://localhost:8080/[A-Za-z0-9]{8}$ ]] || { kill "$pid"; return 1; }
    local reply
    reply=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code} %{redirect_url}' "$url") ||
        { kill "$pid"; return 1; }
    echo "  curl $url: $reply" >&2
    [[ $reply == "302 https://www.wikipedia.org/" ]] || { kill "$pid"; return 1; }
    echo "$pid"
}
export -f serve_and_follow

stage "package: the installed program, in a network namespace of its own"
unshare -n bash -c 'set -euo pipefail
    ip link set lo up
    pid=$(serve_and_follow /usr/bin/urlshortener)
    kill "$pid"' || fail "the installed program did not serve its link"

stage "package: the installed program under the unit's user, limits and filters"
# What systemd would do with the unit, as far as a machine without a running systemd allows:
# a mount namespace whose system is read-only, with private /tmp and /dev and homes hidden;
# then unit_sandbox.py applies the unit's open-file limit, user, capabilities and system-call,
# address-family and memory filters, and executes the unit's ExecStart.
command=$(sed -n 's/^ExecStart=//p' "$unit")
[[ $command == /usr/bin/urlshortener ]] || fail "ExecStart=$command"
unshare -n -m bash -c 'set -euo pipefail
    ip link set lo up
    mount --make-rprivate /
    # Private /dev with the usual nodes only.
    devices=$(mktemp -d)
    mount --rbind /dev "$devices"
    mount -t tmpfs -o mode=0755,nosuid tmpfs /dev
    for node in null zero full random urandom tty; do
        touch "/dev/$node"
        mount --bind "$devices/$node" "/dev/$node"
    done
    umount -l "$devices"
    rmdir "$devices"
    # Private /tmp, holding a copy of the sandbox before homes (perhaps this tree) are hidden.
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    mount -t tmpfs -o mode=1777 tmpfs /var/tmp
    cp tests/package/unit_sandbox.py tests/package/sandbox_probe.py /tmp/
    for home in /home /root /run/user; do
        if [[ -d $home ]]; then mount -t tmpfs -o ro,mode=0755 tmpfs "$home"; fi
    done
    # Everything else read-only: bind remounts change this namespace only.
    findmnt -rn -o TARGET | sort -u | while read -r target; do
        case $target in /proc* | /sys* | /dev* | /tmp | /var/tmp) continue ;; esac
        mount -o remount,bind,ro "$target" 2>/dev/null || true
    done
    [[ $(findmnt -n -o OPTIONS --target /usr) == ro,* ]] || { echo "/usr is writable" >&2; exit 1; }
    sandbox=(/usr/bin/python3 /tmp/unit_sandbox.py "$1" "$2")

    "${sandbox[@]}" /usr/bin/python3 /tmp/sandbox_probe.py | sed "s/^/  /" >&2
    pid=$(serve_and_follow "${sandbox[@]}" "$3")
    status=$(tr -s "\t" " " <"/proc/$pid/status")
    limits=$(grep "Max open files" "/proc/$pid/limits")
    kill "$pid"
    grep -E "^(Uid|CapEff|NoNewPrivs|Seccomp|Seccomp_filters):" <<<"$status" | sed "s/^/  /" >&2
    echo "  $limits" >&2
    [[ $status == *"Uid: $1 $1 $1 $1"* && $status == *"CapEff: 0000000000000000"* &&
       $status == *"NoNewPrivs: 1"* && $status == *"Seccomp: 2"* ]]
    ' confine "$dynamic_uid" "$unit" "$command" ||
    fail "the program did not serve under the unit's confinement"

stage "package: remove, then purge: nothing is left"
quiet_apt remove -y urlshortener
[[ ! -e /usr/bin/urlshortener && ! -e $unit ]] || fail "files left after remove"
listed=$(dpkg -L urlshortener 2>/dev/null | grep '^/' || true)
[[ -z $listed ]] || fail "dpkg -L after remove: $listed"
quiet_apt purge -y urlshortener
! dpkg-query -W urlshortener >/dev/null 2>&1 || fail "dpkg still knows the package"
left=$(find /etc /usr /var /run -xdev \( -name urlshortener -o -name 'urlshortener[._]*' \) \
    2>/dev/null || true)
[[ -z $left && ! -L $enabled_link ]] || fail "left after purge: $left"
ours=false

stage "zip: the Windows package"
top=urlshortener-${version}-win64
entries=$(unzip -Z1 "$zip" | sort)
[[ $entries == "$(printf '%s\n' "$top/LICENSE.txt" "$top/README.md" "$top/urlshortener.exe")" ]] ||
    fail "zip holds: $entries"
echo "$entries" | sed 's/^/  /' >&2
unzip -p "$zip" "$top/LICENSE.txt" | cmp -s - LICENSE || fail "LICENSE.txt differs from LICENSE"
unzip -p "$zip" "$top/README.md" | cmp -s - README.md || fail "README.md differs"
unzip -p "$zip" "$top/urlshortener.exe" | cmp -s - build/windows/cmd/urlshortener.exe &&
    fail "the .exe in the zip is not stripped"
unzip -p "$zip" "$top/urlshortener.exe" | file - | grep -q 'PE32+ executable (console) x86-64' ||
    fail "the .exe is not a Windows x86-64 console program"

stage "package stage: $((SECONDS - started)) s"
