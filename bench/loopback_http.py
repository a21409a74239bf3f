#!/usr/bin/env python3
"""Just enough HTTP/1.1 client for the benchmark's own checks, on loopback only: the request
wrk sends, where a reply ends, and a bounded wait for a server's first 302.

As a program: loopback_http.py PORT PATH [--save FILE] [--wait SECONDS] waits until the server
on PORT answers GET PATH with 302, saves the exact reply bytes if asked, and exits 0; it exits
1 if no 302 came in time.
"""
import argparse
import socket
import sys
import time


def request_bytes(port: int, path: str) -> bytes:
    """The bytes wrk sends for http://127.0.0.1:PORT/PATH, so every client asks the same."""
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()


def reply_length(buffer: bytes) -> int | None:
    """The size of the first complete reply in `buffer`, or None while it is incomplete.
    The replies measured here all carry a Content-Length (a 302 with its short body)."""
    end = buffer.find(b"\r\n\r\n")
    if end < 0:
        return None
    body = 0
    for line in buffer[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            body = int(value.strip())
    total = end + 4 + body
    return total if len(buffer) >= total else None


def status_of(reply: bytes) -> int:
    parts = reply.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0


def get(port: int, path: str, timeout: float = 2.0) -> bytes:
    """One GET on a fresh connection; the reply's exact bytes. The client closes first, so the
    server is left with no socket lingering on its port."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(request_bytes(port, path))
        buffer = b""
        while (n := reply_length(buffer)) is None:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("connection closed before a whole reply")
            buffer += chunk
        return buffer[:n]


def wait_for_302(port: int, path: str, seconds: float) -> bytes | None:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            reply = get(port, path)
            if status_of(reply) == 302:
                return reply
        except OSError:
            pass
        time.sleep(0.01)
    return None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("port", type=int)
    parser.add_argument("path")
    parser.add_argument("--save", help="write the reply's exact bytes here")
    parser.add_argument("--wait", type=float, default=10.0, help="give up after this long")
    args = parser.parse_args()
    reply = wait_for_302(args.port, args.path, args.wait)
    if reply is None:
        print(f"no 302 from 127.0.0.1:{args.port}{args.path} within {args.wait}s", file=sys.stderr)
        return 1
    if args.save:
        with open(args.save, "wb") as out:
            out.write(reply)
    return 0


if __name__ == "__main__":
    sys.exit(main())
