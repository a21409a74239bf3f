#!/usr/bin/env python3
"""Opens COUNT keep-alive connections to a loopback server, sends one GET on each and reads its
reply, then holds them all idle and reports how much the server's resident memory grew per
connection. The server's own baseline is read just before the first connection; PID's child
processes (nginx's workers) are counted with it. Prints one JSON line.

Usage: idle_connections.py --port PORT --path PATH --pid PID [--count N] [--time-limit S]
"""
import argparse
import errno
import json
import resource
import selectors
import socket
import sys
import time

from loopback_http import reply_length, request_bytes, status_of

IN_FLIGHT = 256  # connections being opened at once: well under any listen backlog here


def process_tree(pid: int) -> list[int]:
    pids, todo = [], [pid]
    while todo:
        p = todo.pop()
        pids.append(p)
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return pids


def rss_kib(pids: list[int]) -> int:
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def open_idle(port: int, path: str, count: int, deadline: float):
    """Returns (held sockets, replies that were not 302). Stops at the deadline."""
    request = request_bytes(port, path)
    selector = selectors.DefaultSelector()
    held, pending, not_302 = [], {}, 0
    started = 0
    while (started < count or pending) and time.monotonic() < deadline:
        while started < count and len(pending) < IN_FLIGHT:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            err = sock.connect_ex(("127.0.0.1", port))
            if err not in (0, errno.EINPROGRESS):
                raise OSError(err, f"connect: {errno.errorcode.get(err, err)}")
            pending[sock] = b""
            selector.register(sock, selectors.EVENT_WRITE)
            started += 1
        for key, events in selector.select(timeout=0.5):
            sock = key.fileobj
            if events & selectors.EVENT_WRITE:
                err = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    raise OSError(err, f"connect: {errno.errorcode.get(err, err)}")
                sock.send(request)  # a few dozen bytes always fit an empty socket buffer
                selector.modify(sock, selectors.EVENT_READ)
                continue
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("server closed a connection it should keep")
            pending[sock] += chunk
            if reply_length(pending[sock]) is not None:
                not_302 += status_of(pending[sock]) != 302
                selector.unregister(sock)
                del pending[sock]
                held.append(sock)
    for sock in pending:
        sock.close()
    selector.close()
    return held, not_302


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--path", required=True)
    parser.add_argument("--pid", type=int, required=True, help="the server's (master) process")
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--settle", type=float, default=1.0, help="seconds before reading RSS")
    parser.add_argument("--time-limit", type=float, default=120.0)
    args = parser.parse_args()

    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard != resource.RLIM_INFINITY and hard < args.count + 64:
        print(f"open-file limit {hard} is too low for {args.count} connections", file=sys.stderr)
        return 1

    baseline = rss_kib(process_tree(args.pid))
    began = time.monotonic()
    held, not_302 = open_idle(args.port, args.path, args.count, began + args.time_limit)
    opened_in = time.monotonic() - began
    time.sleep(args.settle)
    loaded = rss_kib(process_tree(args.pid))
    for sock in held:
        sock.close()
    # Give the server time to see every close, so it holds no connection when it is stopped.
    time.sleep(args.settle)

    result = {
        "connections": len(held),
        "not_302": not_302,
        "baseline_kib": baseline,
        "loaded_kib": loaded,
        "bytes_per_connection": (loaded - baseline) * 1024 / max(len(held), 1),
        "open_seconds": round(opened_in, 2),
    }
    print(json.dumps(result))
    return 0 if len(held) == args.count and not_302 == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
