"""How the hostile suites start the program: URLSHORTENER names it, URLSHORTENER_LAUNCHER (shell
quoting) the command words put in front of it, e.g. scripts/wine-run.sh for the Windows
program, and URLSHORTENER_ARGS those put after it (`engine_server asio`: the Asio engine). Under Wine the program's sockets live in the Wine server of its prefix: their
descriptors are that server's, and a descriptor limit must be put on that server."""

import os
import shlex
import signal
import socket
import subprocess
import time

BINARY = os.environ["URLSHORTENER"]
LAUNCHER = shlex.split(os.environ.get("URLSHORTENER_LAUNCHER", ""))
ARGS = shlex.split(os.environ.get("URLSHORTENER_ARGS", ""))
UNDER_WINE = bool(LAUNCHER) and BINARY.lower().endswith(".exe")
# Sanitized builds run a few times slower than plain ones: the suites' time bounds, which are
# bounds on waiting and never the measure of a pass, are multiplied by this.
SLOWDOWN = 4.0 if os.environ.get("SANITIZERS") else 1.0


def start(limit=None, command=None, **popen):
    """Starts the program, under a descriptor limit if one is given, in a session of its own
    so that stop() ends the launcher and whatever it started. `command`, when given, replaces
    the program and its arguments."""
    prefix = ["prlimit", f"--nofile={limit}:{limit}"] if limit else []
    if limit and UNDER_WINE:
        # The Wine server starts afresh under the limit; the program then connects to it.
        subprocess.run(["wineserver", "-k"], capture_output=True, timeout=30)
        subprocess.run(prefix + ["wineserver"], check=True, timeout=30)
    command = command or [BINARY] + ARGS
    return subprocess.Popen(prefix + LAUNCHER + command, start_new_session=True, **popen)


def stop(process):
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    process.wait(timeout=30)


def descriptor_owner(process):
    """The process whose descriptors hold the program's connections."""
    return wine_server_pid() if UNDER_WINE else process.pid


def wine_server_pid():
    """The Wine server of $WINEPREFIX: the one whose working directory is named after the
    prefix's device and inode."""
    info = os.stat(os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine")))
    suffix = f"/server-{info.st_dev:x}-{info.st_ino:x}"
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as comm:
                if not comm.read().startswith("wineserver"):
                    continue
            if os.readlink(f"/proc/{entry}/cwd").endswith(suffix):
                return int(entry)
        except OSError:
            continue
    raise SystemExit("no Wine server runs for this prefix")


def warm_up_type_checks(code, port=8080):
    """For a server that will run out of descriptors, under UndefinedBehaviorSanitizer (else
    nothing): UBSan checks the dynamic type of the timer queue that the Asio engine's accept
    back-off and lingering closes use, and its first check of a type probes memory through a
    pipe of its own, which fails with no descriptor free and is reported as a bad type. One
    lingering close beforehand makes that first check happen while descriptors are free."""
    if "undefined" not in os.environ.get("SANITIZERS", ""):
        return
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        # A body too long to skip: the reply, then a lingering close.
        s.sendall(b"POST /" + code.encode() + b" HTTP/1.1\r\nHost: a\r\n"
                  b"Content-Length: 300000\r\n\r\n")
        # Close well after the server's linger has run out.
        time.sleep(0.8)
