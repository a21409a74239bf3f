#!/usr/bin/python3
"""Checks from inside unit_sandbox.py that the service unit's filters are in force and let
through what the program needs: each case makes one system call and compares its errno.

Run as: unit_sandbox.py UID UNIT_FILE /usr/bin/python3 sandbox_probe.py
"""

import ctypes
import errno
import mmap
import resource
import socket
import sys

libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                      ctypes.c_long]

SYS_io_uring_setup = 425
SYS_ptrace = 101
PTRACE_TRACEME = 0


def raw(number, *args):
    """errno of a raw system call, 0 when it succeeded."""
    ctypes.set_errno(0)
    return 0 if libc.syscall(number, *args) >= 0 else ctypes.get_errno()


def mapping(prot):
    ctypes.set_errno(0)
    address = libc.mmap(None, 4096, prot, mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)
    return ctypes.get_errno() if address in (None, ctypes.c_void_p(-1).value) else 0


def make_socket(family, kind):
    try:
        socket.socket(family, kind).close()
        return 0
    except OSError as error:
        return error.errno


def raise_open_files():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        return 0
    except OSError as error:
        return error.errno


def io_uring_expected():
    # With a null parameter block the kernel answers EFAULT once the filter has let the call
    # through; a machine that refuses io_uring to everyone answers EPERM before that.
    try:
        with open("/proc/sys/kernel/io_uring_disabled") as setting:
            if setting.read().strip() != "0":
                return None
    except FileNotFoundError:
        pass
    return errno.EFAULT


# (what, errno it gives, errno wanted); None skips the case on this machine.
cases = [
    ("io_uring_setup passes the filter", raw(SYS_io_uring_setup, 1, None), io_uring_expected()),
    ("raising the open-file soft limit to the hard one", raise_open_files(), 0),
    ("an IPv6 TCP socket", make_socket(socket.AF_INET6, socket.SOCK_STREAM), 0),
    ("an IPv4 TCP socket", make_socket(socket.AF_INET, socket.SOCK_STREAM), 0),
    ("a Unix socket, for the journal", make_socket(socket.AF_UNIX, socket.SOCK_DGRAM), 0),
    ("a netlink socket is refused", make_socket(socket.AF_NETLINK, socket.SOCK_RAW),
     errno.EAFNOSUPPORT),
    ("ptrace, outside the allow list, is refused", raw(SYS_ptrace, PTRACE_TRACEME, 0, 0, 0),
     errno.EPERM),
    ("writable memory", mapping(mmap.PROT_READ | mmap.PROT_WRITE), 0),
    ("writable and executable memory is refused", mapping(mmap.PROT_WRITE | mmap.PROT_EXEC),
     errno.EPERM),
]

failed = 0
for what, got, wanted in cases:
    if wanted is None:
        print(f"skip  {what}: this machine refuses it to every program")
        continue
    ok = got == wanted
    failed += not ok
    print(f"{'ok   ' if ok else 'FAIL '} {what}: {errno.errorcode.get(got, got) if got else 'done'}"
          f"{'' if ok else f' (wanted {errno.errorcode.get(wanted, wanted) if wanted else 0})'}")
status = open("/proc/self/status").read()
print("      " + " ".join(line.replace("\t", " ") for line in status.splitlines()
                          if line.startswith(("Uid:", "CapEff:", "NoNewPrivs:", "Seccomp:"))))
sys.exit(1 if failed else 0)
