#!/usr/bin/python3
"""Runs a program under the kernel filters that a systemd service unit asks for, without systemd.

Usage (as root): unit_sandbox.py UID UNIT_FILE PROGRAM [ARGUMENT...]

Applied from the unit's own settings, in systemd's order: LimitNOFILE=; then the user UID (as
DynamicUser= would pick one) with no supplementary groups and, as CapabilityBoundingSet= is
empty, no capabilities, not even in the bounding set; NoNewPrivileges=; the system-call allow
list of SystemCallFilter= (groups expanded by `systemd-analyze syscall-filter`, `~` lines
removed from it) with SystemCallErrorNumber= for everything else and native calls only;
RestrictAddressFamilies= on socket(); and MemoryDenyWriteExecute=. The file-system view is the
caller's business (unshare).

Needs Debian's python3-seccomp, hence /usr/bin/python3 rather than whatever python3 is first on
PATH.
"""

import ctypes
import errno
import mmap
import os
import re
import resource
import socket
import subprocess
import sys

import seccomp

# systemd allows these whatever the list says, so that a process can start and end.
ALWAYS_ALLOWED = {"execve", "exit", "exit_group", "getrlimit", "rt_sigreturn", "sigreturn"}


def unit_settings(path):
    """The [Service] section's settings as (name, value) pairs, in order."""
    settings, section = [], None
    with open(path, encoding="utf-8") as unit:
        for line in unit:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
            elif section == "[Service]" and "=" in line:
                name, value = line.split("=", 1)
                settings.append((name.strip(), value.strip()))
    return settings


def group_members(group, seen=None):
    """The system calls of a systemd group such as @system-service, nested groups expanded."""
    seen = set() if seen is None else seen
    if group in seen:
        return set()
    seen.add(group)
    listing = subprocess.run(["systemd-analyze", "syscall-filter", group], check=True,
                             capture_output=True, text=True).stdout
    calls = set()
    for line in listing.splitlines():
        # Members are indented; the group's own name and comments are not members.
        match = re.fullmatch(r"\s+(@?[a-z0-9_-]+)", line)
        if not match:
            continue
        name = match.group(1)
        calls |= group_members(name, seen) if name.startswith("@") else {name}
    return calls


def expand(names):
    calls = set()
    for name in names:
        calls |= group_members(name) if name.startswith("@") else {name}
    return calls


def allowed_calls(settings):
    """The allow list that SystemCallFilter= lines build, or None if the unit has none."""
    allowed = None
    for name, value in settings:
        if name != "SystemCallFilter" or not value:
            continue
        deny = value.startswith("~")
        names = value.lstrip("~").split()
        if allowed is None:
            if deny:
                sys.exit("unit_sandbox: only an allow list is supported")
            allowed = set(ALWAYS_ALLOWED)
        if deny:
            allowed -= expand(names)
        else:
            allowed |= expand(names)
    return allowed


def last(settings, name, default=None):
    values = [value for key, value in settings if key == name]
    return values[-1] if values else default


def is_yes(value):
    return value is not None and value.lower() in ("yes", "true", "on", "1")


def add_known(filter_, action, call, *args):
    """Adds a rule; a call this architecture does not have is skipped, as systemd does."""
    try:
        filter_.add_rule(action, call, *args)
    except (RuntimeError, ValueError):
        pass


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    uid, unit, program = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    settings = unit_settings(unit)
    libc = ctypes.CDLL(None, use_errno=True)

    files = last(settings, "LimitNOFILE")
    if files:
        soft, _, hard = files.partition(":")
        wanted = (int(soft), int(hard or soft))
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, wanted)
        except (OSError, ValueError):
            # Where even root may not raise the hard limit (no CAP_SYS_RESOURCE, as in some
            # containers), systemd comes as close as it may; so does this.
            ceiling = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            resource.setrlimit(resource.RLIMIT_NOFILE, tuple(min(v, ceiling) for v in wanted))
            print(f"unit_sandbox: LimitNOFILE={files} held to {ceiling} here", file=sys.stderr)

    if last(settings, "CapabilityBoundingSet") == "":
        pr_capbset_drop = 24
        with open("/proc/sys/kernel/cap_last_cap") as last_cap:
            for capability in range(int(last_cap.read()) + 1):
                if libc.prctl(pr_capbset_drop, capability, 0, 0, 0) != 0:
                    sys.exit(f"unit_sandbox: cannot drop capability {capability}")
    os.setgroups([])
    os.setresgid(uid, uid, uid)
    os.setresuid(uid, uid, uid)  # from root to another user: every capability goes

    if is_yes(last(settings, "NoNewPrivileges")):
        pr_set_no_new_privs = 38
        if libc.prctl(pr_set_no_new_privs, 1, 0, 0, 0) != 0:
            sys.exit("unit_sandbox: prctl(PR_SET_NO_NEW_PRIVS) failed")

    # Several filters stack, as under systemd: the kernel takes the strictest answer of all.
    filters = []
    allowed = allowed_calls(settings)
    if allowed is not None:
        number = last(settings, "SystemCallErrorNumber")
        refuse = seccomp.ERRNO(getattr(errno, number)) if number else seccomp.KILL_PROCESS
        calls = seccomp.SyscallFilter(defaction=refuse)
        for call in sorted(allowed):
            add_known(calls, seccomp.ALLOW, call)
        filters.append(calls)

    families = last(settings, "RestrictAddressFamilies")
    if families and not families.startswith("~"):
        keep = {getattr(socket, name) for name in families.split()}
        sockets = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
        # Every family number the kernel may know (46 in Linux 6.1) but the unit's own.
        for family in range(64):
            if family not in keep:
                add_known(sockets, seccomp.ERRNO(errno.EAFNOSUPPORT), "socket",
                          seccomp.Arg(0, seccomp.EQ, family))
        filters.append(sockets)

    if is_yes(last(settings, "MemoryDenyWriteExecute")):
        wx = mmap.PROT_WRITE | mmap.PROT_EXEC
        memory = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
        add_known(memory, seccomp.ERRNO(errno.EPERM), "mmap",
                  seccomp.Arg(2, seccomp.MASKED_EQ, wx, wx))
        for call in ("mprotect", "pkey_mprotect"):
            add_known(memory, seccomp.ERRNO(errno.EPERM), call,
                      seccomp.Arg(2, seccomp.MASKED_EQ, mmap.PROT_EXEC, mmap.PROT_EXEC))
        filters.append(memory)

    # The allow list goes last: it may not allow seccomp() itself.
    for filter_ in reversed(filters):
        filter_.load()
    os.execv(program[0], program)


if __name__ == "__main__":
    main()
