#!/usr/bin/env python3
"""Start-up time as a user meets it: from spawning the program to the first 302 for the short
link it printed, on port 8080. Each run starts a fresh process and ends it; prints one JSON
line with every run and the median, in milliseconds.

With --floor, runs alternate with the same measurement of the epoll ceiling server, which does
nothing before listening: what spawning any program and reaching it costs on this machine.

Usage: startup_time.py BINARY [--runs N] [--floor RAW_SERVER REPLY_FILE PORT]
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
    # Free of listeners; the program sets address reuse, so sockets in TIME_WAIT do not count.
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
        probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("::", PORT))
            return True
        except OSError:
            return False


def wait_for_port(seconds: float) -> None:
    deadline = time.monotonic() + seconds
    while not port_is_free():
        if time.monotonic() > deadline:
            raise RuntimeError(f"port {PORT} stays taken")
        time.sleep(0.05)


def stop(program: subprocess.Popen) -> None:
    program.send_signal(signal.SIGTERM)
    try:
        program.wait(timeout=5)
    except subprocess.TimeoutExpired:
        program.kill()
        program.wait()


def first_302(port: int, path: str, deadline: float, program: subprocess.Popen) -> bool:
    while time.monotonic() < deadline and program.poll() is None:
        try:
            if status_of(get(port, path, timeout=1.0)) == 302:
                return True
        except OSError:
            time.sleep(0.0002)  # not listening yet
    return False


class LostPort(Exception):
    """Another program took port 8080 between our check and the program's bind."""


def one_run(binary: str, limit: float) -> float:
    for _ in range(10):
        try:
            return one_attempt(binary, limit)
        except LostPort:
            time.sleep(3)
    raise RuntimeError(f"the program never got port {PORT}")


def one_attempt(binary: str, limit: float) -> float:
    wait_for_port(120)
    deadline = time.monotonic() + limit
    began = time.perf_counter()
    program = subprocess.Popen([binary], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True)
    try:
        line = program.stdout.readline()  # written before the listener opens
        if not line.startswith(PREFIX):
            raise RuntimeError(f"unexpected first line: {line!r}")
        path = line.strip()[len(PREFIX):]
        if not first_302(PORT, path, deadline, program):
            if program.poll() is not None:
                raise LostPort()
            raise RuntimeError("no 302 in time")
        return (time.perf_counter() - began) * 1000
    finally:
        stop(program)


def floor_run(raw_server: str, reply_file: str, port: int, limit: float) -> float:
    deadline = time.monotonic() + limit
    began = time.perf_counter()
    program = subprocess.Popen([raw_server, str(port), reply_file], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        if not first_302(port, "/", deadline, program):
            raise RuntimeError("no 302 from the floor server in time")
        return (time.perf_counter() - began) * 1000
    finally:
        stop(program)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--limit", type=float, default=10.0, help="seconds allowed per run")
    parser.add_argument("--floor", nargs=3, metavar=("RAW_SERVER", "REPLY_FILE", "PORT"))
    args = parser.parse_args()
    if not os.access(args.binary, os.X_OK):
        print(f"not executable: {args.binary}", file=sys.stderr)
        return 1
    runs, floor = [], []
    for _ in range(args.runs):
        runs.append(round(one_run(args.binary, args.limit), 3))
        if args.floor:
            raw_server, reply_file, port = args.floor
            floor.append(round(floor_run(raw_server, reply_file, int(port), args.limit), 3))
    result = {"runs_ms": runs, "median_ms": statistics.median(runs)}
    if floor:
        result |= {"floor_runs_ms": floor, "floor_median_ms": statistics.median(floor)}
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
