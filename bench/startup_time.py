#!/usr/bin/env python3
"""Start-up time as a user meets it: from spawning the program to the first 302 for the short
link it printed, on port 8080. Each run starts a fresh process and ends it; prints one JSON
line with every run and the median, in milliseconds.

Usage: startup_time.py BINARY [--runs N]
"""
import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import time

from loopback_http import get, status_of

PORT = 8080  # the program's one port, compiled in
PREFIX = "Short URL: http://localhost:8080"


def port_is_free() -> bool:
    # The program binds without address reuse, so test the same way.
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
        probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        try:
            probe.bind(("::", PORT))
            return True
        except OSError:
            return False


def one_run(binary: str, limit: float) -> float:
    deadline = time.monotonic() + limit
    while not port_is_free():
        if time.monotonic() > deadline:
            raise RuntimeError(f"port {PORT} stays taken")
        time.sleep(0.05)
    began = time.perf_counter()
    program = subprocess.Popen([binary], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True)
    try:
        line = program.stdout.readline()  # written before the listener opens
        if not line.startswith(PREFIX):
            raise RuntimeError(f"unexpected first line: {line!r}")
        path = line.strip()[len(PREFIX):]
        while time.monotonic() < deadline:
            try:
                if status_of(get(PORT, path, timeout=1.0)) == 302:
                    return (time.perf_counter() - began) * 1000
            except OSError:
                time.sleep(0.0002)  # not listening yet
        raise RuntimeError("no 302 in time")
    finally:
        program.send_signal(signal.SIGTERM)
        try:
            program.wait(timeout=5)
        except subprocess.TimeoutExpired:
            program.kill()
            program.wait()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--limit", type=float, default=10.0, help="seconds allowed per run")
    args = parser.parse_args()
    if not os.access(args.binary, os.X_OK):
        print(f"not executable: {args.binary}", file=sys.stderr)
        return 1
    runs = [round(one_run(args.binary, args.limit), 3) for _ in range(args.runs)]
    print(json.dumps({"runs_ms": runs, "median_ms": statistics.median(runs)}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
