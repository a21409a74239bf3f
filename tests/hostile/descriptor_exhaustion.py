#!/usr/bin/env python3
"""Descriptor exhaustion against the real program on port 8080.

Any client can use up the server's descriptors just by opening connections. The server must
not give up: it logs the failed accept once per episode, keeps serving the connections it
already has, and accepts again as soon as descriptors are free. The program runs under a
256-descriptor limit and gets more connections than that, twice. Under Wine the limit is put
on the Wine server, where the program's sockets live (see launch.py).
"""

import os
import re
import resource
import selectors
import socket
import subprocess
import sys
import tempfile
import time

import launch
from launch import LAUNCHER

PORT = 8080
DESCRIPTOR_LIMIT = 256
CONNECTIONS = 400  # more than the server has descriptors
# Seconds for a new client's 302 once the connections are gone. Under Wine the Wine server
# closes the hundreds of sockets first, which has taken up to 4 s here.
RECOVERY_BOUND = 15.0 if launch.UNDER_WINE else 5.0 * launch.SLOWDOWN
EPISODES = 2
# The server takes an episode to have ended once accepting has gone a second without running
# out; a descriptor that comes free midway (under Wine the Wine server's own files share the
# limit and come and go) must not start a new one. Episodes here are further apart than that.
EPISODE_GAP = 1.5

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"  FAILED: {what}", flush=True)
    return ok


def start_server():
    """The program under the descriptor limit; retried while another suite holds the port."""
    deadline = time.monotonic() + 120
    while True:
        log = tempfile.TemporaryFile()
        process = launch.start(
            DESCRIPTOR_LIMIT, stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL
        )
        line = process.stdout.readline().decode()
        match = re.fullmatch(r"Short URL: http://localhost:8080/([A-Za-z0-9]{8})\n", line)
        if not match:
            raise SystemExit(f"unexpected first line on standard output: {line!r}")
        # The short-link line comes before the listening socket is open. Only this program
        # knows its own random code, so a 302 for it cannot come from another suite's server.
        code = match[1]
        for _ in range(300 if LAUNCHER else 50):
            if process.poll() is not None:
                break
            if fresh_client_302(code, 0.2) is not None:
                return process, log, code
        launch.stop(process)
        if time.monotonic() > deadline:
            raise SystemExit("port 8080 stayed taken")
        print("port 8080 is taken, retrying in 2 s", flush=True)
        time.sleep(2)


def get(code):
    return b"GET /" + code.encode() + b" HTTP/1.1\r\nHost: localhost:8080\r\n\r\n"


def whole_reply(buffer):
    """Length of the first complete reply in `buffer`, or 0."""
    end = buffer.find(b"\r\n\r\n")
    if end < 0:
        return 0
    length = re.search(rb"\r\nContent-Length: (\d+)\r\n", buffer[: end + 4])
    size = end + 4 + (int(length[1]) if length else 0)
    return size if len(buffer) >= size else 0


def collect_replies(socks, within):
    """Reads from every socket for `within` seconds; the socks that got one whole 302."""
    selector = selectors.DefaultSelector()
    buffers = {}
    for s in socks:
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ)
        buffers[s] = b""
    done = set()
    deadline = time.monotonic() + within
    while len(done) < len(socks) and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=max(0.0, deadline - time.monotonic())):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except (BlockingIOError, ConnectionResetError):
                data = b""
            buffers[s] += data
            if not data or whole_reply(buffers[s]):
                selector.unregister(s)
                if whole_reply(buffers[s]) and buffers[s].startswith(b"HTTP/1.1 302 Found\r\n"):
                    done.add(s)
    selector.close()
    for s in socks:
        s.setblocking(True)
    return done


def fresh_client_302(code, within):
    """Seconds until a new client got its 302, retrying until `within`; None if it never did."""
    start = time.monotonic()
    while time.monotonic() - start < within:
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=within) as s:
                s.settimeout(max(0.1, within - (time.monotonic() - start)))
                s.sendall(get(code))
                reply = b""
                while not whole_reply(reply):
                    data = s.recv(65536)
                    if not data:
                        break
                    reply += data
                if reply.startswith(b"HTTP/1.1 302 Found\r\n"):
                    return time.monotonic() - start
        except OSError:
            time.sleep(0.05)
    return None


def exhaustion_lines(log):
    log.seek(0)
    return [line for line in log.read().decode(errors="replace").splitlines()
            if "too many open files" in line.lower()]


def episode(number, process, log, code):
    before = len(exhaustion_lines(log))
    socks = []
    for _ in range(CONNECTIONS):
        # The kernel completes connections into the backlog whether or not the server can
        # accept them, so every connect succeeds.
        s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
        s.sendall(get(code))
        socks.append(s)
    answered = collect_replies(socks, 3.0 * launch.SLOWDOWN)
    descriptors = (
        len(os.listdir(f"/proc/{launch.descriptor_owner(process)}/fd"))
        if process.poll() is None
        else "none: it exited"
    )
    # Hold the exhaustion a while: the server retries its accept every 10 ms meanwhile and
    # must log only once.
    time.sleep(1.5)
    check(process.poll() is None, f"episode {number}: the server exited")
    check(
        0 < len(answered) < CONNECTIONS,
        f"episode {number}: {len(answered)} of {CONNECTIONS} connections answered; expected "
        f"those the server could accept",
    )
    lines = exhaustion_lines(log)[before:]
    check(len(lines) == 1, f"episode {number}: {len(lines)} 'too many open files' lines: {lines}")

    # The connections it holds are served as before.
    accepted = list(answered)
    for s in accepted:
        s.sendall(get(code))
    again = collect_replies(accepted, 5.0 * launch.SLOWDOWN)
    check(
        len(again) == len(accepted),
        f"episode {number}: {len(accepted) - len(again)} accepted connections got no second 302",
    )

    for s in socks:
        s.close()
    recovered = fresh_client_302(code, RECOVERY_BOUND)
    check(recovered is not None, f"episode {number}: no 302 within {RECOVERY_BOUND} s of closing")
    check(process.poll() is None, f"episode {number}: the server exited")
    print(
        f"episode {number}: {CONNECTIONS} connections against {DESCRIPTOR_LIMIT} descriptors; "
        f"{len(answered)} accepted and answered (server at {descriptors} descriptors), the rest "
        f"waited in the backlog; log: {lines}; second request on the accepted ones: "
        f"{len(again)}/{len(accepted)}; after closing them a new client's 302 came in "
        f"{(recovered or float('nan')) * 1000:.0f} ms",
        flush=True,
    )


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < CONNECTIONS + 100:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    process, log, code = start_server()
    try:
        launch.warm_up_type_checks(code)
        for number in range(1, EPISODES + 1):
            if number > 1:
                time.sleep(EPISODE_GAP)
            episode(number, process, log, code)
        all_lines = exhaustion_lines(log)
        check(
            len(all_lines) <= EPISODES * 2,
            f"{len(all_lines)} 'too many open files' lines over {EPISODES} episodes",
        )
        print(f"log lines about exhaustion over {EPISODES} episodes: {len(all_lines)}")
    finally:
        launch.stop(process)
    if failures:
        print(f"{len(failures)} failure(s):")
        for failure in failures:
            print(f"  {failure}")
        sys.exit(1)
    print("all episodes passed")


if __name__ == "__main__":
    main()
