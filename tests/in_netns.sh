#!/usr/bin/env bash
# Runs a command in a network namespace of its own, with only a loopback interface, so that a
# suite using port 8080 neither meets nor disturbs anything else on the machine (another
# suite, a program the developer left running). Root gets a plain new namespace; anyone else
# gets one inside a new user namespace. Where neither is allowed, the command runs as it is,
# on the machine's own port, and says so.
set -euo pipefail

[[ $# -ge 1 ]] || { echo "usage: $0 command [args...]" >&2; exit 2; }

inside='ip link set lo up && exec "$@"'
if [[ $(id -u) -eq 0 ]] && unshare -n true 2>/dev/null; then
    exec unshare -n bash -c "$inside" in_netns "$@"
fi
if unshare -rn true 2>/dev/null; then
    exec unshare -rn bash -c "$inside" in_netns "$@"
fi
echo "in_netns: no network namespace can be made here: using the machine's network" >&2
exec "$@"
