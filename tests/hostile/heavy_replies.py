#!/usr/bin/env python3
"""Clients that make the real program on port 8080 do a lot of work per request, or hold a lot
of its memory: what a large request costs, whether a burst of them holds up everyone else, and
what the server does when clients never read what they asked for.

- redirect-cost: one client sends, ten times, a path of 1 MiB that cleans to a 301 of about
  6 MiB, and reads it whole. The server's CPU and minor page faults per reply (median): at most
  30 ms and 3,000.
- redirects-beside-gets: 100 clients (a process of their own) send such paths again and again
  for 6 s, reading every reply; a fresh client's GET every 100 ms meanwhile is answered, median
  within 100 ms and none later than 250 ms. A debug build makes each 301 about eight times
  dearer, and beside another suite (ctest -j2) the machine has no core to spare: there the
  bounds are 1.5 s and 6 s, which still catch the fault the scenario was written for (a GET
  waiting 4.4 s, or never answered). Once the first burst of heads has been taken in (after
  2 s), the replies reuse the server's memory: at most 30 minor page faults per 301 (checked
  for an optimised build only: a debug build makes too few 301s for a steady state).
- pipeline-batches: one client pipelines batches of GETs of 12 KiB and of 64 KiB; a request in
  the large batches costs the server at most 1.3 times what it costs in the small ones.
- unread-redirects: the program on the engine under test with a memory budget of 256 MiB
  (ENGINE_SERVER names engine_server, ENGINE the engine); 200 clients each send such a path and
  never read. The server's memory stays within the budget and 64 MiB, a fresh client's GET is
  answered within 100 ms (median of 10), and if it reset any of the clients, it logged that.

Time and memory bounds are reported but not checked under a sanitizer or Wine, whose own work
is counted with the server's (hostile_clients.JUDGED); for a build without optimisation
(BUILD_TYPE=Debug) the time bounds are three times as long. Arguments name the scenarios to run
(all by default).
"""

import multiprocessing
import os
import socket
import statistics
import sys
import threading
import time

from hostile_clients import (
    JUDGED,
    MAX_HEAD,
    MIB,
    PORT,
    SLOWER,
    Server,
    check,
    get,
    raise_descriptor_limit,
    report_and_exit,
    skipped,
)
from hostile_streams import read_reply

# "//" then ampersands up to the head limit: the clean path is "/&&&...", which the 301 carries
# in Location and, escaped as "&amp;", in its body.
FRAME = b"GET // HTTP/1.1\r\nHost: localhost:8080\r\n\r\n"
LARGE_HEAD = FRAME[:6] + b"&" * (MAX_HEAD - len(FRAME)) + FRAME[6:]


REDIRECTS = 10
REDIRECT_CPU_BOUND = 0.030 * SLOWER
REDIRECT_FAULT_BOUND = 3_000

BESIDE_CLIENTS = 100
BESIDE_SECONDS = 6.0
BESIDE_PERIOD = 0.1
DEBUG = os.environ.get("BUILD_TYPE") == "Debug"
BESIDE_MEDIAN_BOUND = 1.5 if DEBUG else 0.100
BESIDE_MAX_BOUND = 6.0 if DEBUG else 0.250
BESIDE_WARM_UP = 2.0
BESIDE_FAULT_BOUND = 30

BATCH_SMALL = 12 * 1024
BATCH_LARGE = 64 * 1024
BATCH_SECONDS = 2.0
BATCH_RATIO_BOUND = 1.3

UNREAD_CLIENTS = 200
UNREAD_BUDGET_MIB = 256
UNREAD_SLACK = 64 * MIB
UNREAD_GET_BOUND = 0.100 * SLOWER


def bounded(label, ok, text):
    """Checks `ok` where bounds can be judged; the text, marked when they cannot."""
    if not JUDGED:
        return text + " (not checked here)"
    check(ok, f"{label}: {text}")
    return text


def fresh_get(code, limit=5.0):
    """Seconds a new client waits for its 302, or None."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=limit) as s:
            s.sendall(get(code))
            got = read_reply(s, bytearray())
        return time.monotonic() - start if got is not None and got[0] == 302 else None
    except OSError:
        return None


def redirect_cost(server):
    label = "redirect cost"
    cpu, faults = [], []
    with socket.create_connection(("127.0.0.1", PORT), timeout=30) as s:
        buf = bytearray()
        for i in range(REDIRECTS + 1):
            before = server.cpu(), server.minor_faults()
            s.sendall(LARGE_HEAD)
            got = read_reply(s, buf)
            check(got is not None and got[0] == 301 and got[1] > 5 * MIB,
                  f"{label}: reply {got}, expected a 301 of about 6 MiB")
            time.sleep(0.05)  # the server is done with what it sent
            if i > 0:  # the first one grows the thread's buffers
                cpu.append(server.cpu() - before[0])
                faults.append(server.minor_faults() - before[1])
    median_cpu, median_faults = statistics.median(cpu), statistics.median(faults)
    text = bounded(
        label, median_cpu <= REDIRECT_CPU_BOUND and median_faults <= REDIRECT_FAULT_BOUND,
        f"server CPU per 6 MiB 301 {median_cpu * 1000:.1f} ms (bound "
        f"{REDIRECT_CPU_BOUND * 1000:.0f} ms), minor faults {median_faults:.0f} (bound "
        f"{REDIRECT_FAULT_BOUND}), medians of {REDIRECTS}")
    print(f"{label}: {text}", flush=True)


def large_redirect_clients(count, seconds, replies):
    """`count` clients that send a large path again and again for `seconds`, each reading its
    chunked 301 to the end before the next: run in a process of their own, so that the timed
    GETs of the process that started them never wait for them."""
    stop = threading.Event()

    def client():
        area = bytearray(1 << 20)
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=30) as s:
                while not stop.is_set():
                    s.sendall(LARGE_HEAD)
                    tail = b""
                    while not tail.endswith(b"\r\n0\r\n\r\n"):
                        n = s.recv_into(area)
                        if n == 0:
                            return
                        tail = (tail + bytes(area[max(0, n - 7):n]))[-7:]
                    with replies.get_lock():
                        replies.value += 1
        except OSError:
            pass

    threads = [threading.Thread(target=client, daemon=True) for _ in range(count)]
    for thread in threads:
        thread.start()
    time.sleep(seconds)
    stop.set()
    for thread in threads:
        thread.join(30)


def redirects_beside_gets(server):
    label = "redirects beside GETs"
    replies = multiprocessing.Value("i", 0)
    load = multiprocessing.Process(
        target=large_redirect_clients, args=(BESIDE_CLIENTS, BESIDE_SECONDS, replies))
    load.start()
    times = []
    start = time.monotonic()
    end = start + BESIDE_SECONDS
    warm = None  # (faults, replies) once the first burst of heads has been read
    while time.monotonic() < end:
        begun = time.monotonic()
        if warm is None and begun >= start + BESIDE_WARM_UP:
            warm = server.minor_faults(), replies.value
        times.append(fresh_get(server.code))
        time.sleep(max(0.0, begun + BESIDE_PERIOD - time.monotonic()))
    steady = server.minor_faults() - warm[0], replies.value - warm[1]
    load.join(60)
    answered = [t for t in times if t is not None]
    check(len(answered) == len(times), f"{label}: {len(times) - len(answered)} GETs lost")
    median = statistics.median(answered) if answered else float("nan")
    slowest = max(answered) if answered else float("nan")
    text = bounded(
        label, median <= BESIDE_MEDIAN_BOUND and slowest <= BESIDE_MAX_BOUND,
        f"fresh GETs every 100 ms: {len(answered)}/{len(times)} answered, median "
        f"{median * 1000:.0f} ms (bound {BESIDE_MEDIAN_BOUND * 1000:.0f} ms), slowest "
        f"{slowest * 1000:.0f} ms (bound {BESIDE_MAX_BOUND * 1000:.0f} ms)")
    print(f"{label}: {BESIDE_CLIENTS} clients sent 1 MiB paths for {BESIDE_SECONDS:.0f} s and "
          f"read {replies.value} 301s of 6 MiB; {text}", flush=True)
    faults = steady[0] / max(steady[1], 1)
    text = (f"after the first {BESIDE_WARM_UP:.0f} s, {faults:.0f} minor faults per 301 "
            f"({steady[0]} for {steady[1]}; bound {BESIDE_FAULT_BOUND})")
    if DEBUG:  # a few dozen 301s, the first of them still taking memory in: nothing steady yet
        text += " (not checked for the debug build)"
    else:
        text = bounded(label, steady[1] > 0 and faults <= BESIDE_FAULT_BOUND, text)
    print(f"{label}: {text}", flush=True)


def pipeline_batches(server):
    label = "pipeline batches"
    request = get(server.code)
    with socket.create_connection(("127.0.0.1", PORT), timeout=30) as s:
        s.sendall(request)
        reply_size = read_reply(s, bytearray())[1]
        cost = {}
        for _ in range(2):  # alternated, so that both sizes meet the same machine
            for size in (BATCH_SMALL, BATCH_LARGE):
                count = size // len(request)
                batch, want = request * count, reply_size * count
                requests, cpu_before = 0, server.cpu()
                end = time.monotonic() + BATCH_SECONDS / 2
                while time.monotonic() < end:
                    s.sendall(batch)
                    got = 0
                    while got < want:
                        data = s.recv(want - got)
                        check(data, f"{label}: the server closed the connection")
                        got += len(data)
                    requests += count
                spent, total = cost.get(size, (0.0, 0))
                cost[size] = (spent + server.cpu() - cpu_before, total + requests)
    per = {size: spent / total for size, (spent, total) in cost.items()}
    ratio = per[BATCH_LARGE] / per[BATCH_SMALL]
    text = bounded(
        label, ratio <= BATCH_RATIO_BOUND,
        f"server CPU per request {per[BATCH_SMALL] * 1e6:.2f} us in batches of 12 KiB, "
        f"{per[BATCH_LARGE] * 1e6:.2f} us in batches of 64 KiB: {ratio:.2f}x (bound "
        f"{BATCH_RATIO_BOUND}x)")
    print(f"{label}: {text}", flush=True)


def unread_redirects(_):
    label = "unread redirects"
    engine_server, engine = os.environ.get("ENGINE_SERVER"), os.environ.get("ENGINE")
    if not engine_server or not engine:
        skipped(label, "ENGINE_SERVER and ENGINE name no program with a memory budget")
        return
    server = Server(command=[engine_server, engine, str(PORT),
                             f"--memory-budget={UNREAD_BUDGET_MIB}"])
    try:
        before = server.rss()
        socks = []
        for _ in range(UNREAD_CLIENTS):
            s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
            socks.append(s)

        def send(s):
            try:
                s.sendall(LARGE_HEAD)
            except OSError:
                pass  # reset by the server: it shed this one

        senders = [threading.Thread(target=send, args=(s,), daemon=True) for s in socks]
        peak = before
        for thread in senders:
            thread.start()
        for thread in senders:
            while thread.is_alive():
                peak = max(peak, server.rss())
                thread.join(0.05)
        # The server is done once its CPU rests.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            cpu = server.cpu()
            peak = max(peak, server.rss())
            time.sleep(0.3)
            if server.cpu() - cpu < 0.01:
                break
        times = [fresh_get(server.code) for _ in range(10)]
        answered = [t for t in times if t is not None]
        check(len(answered) == len(times), f"{label}: {len(times) - len(answered)} GETs lost")
        reset = 0
        for s in socks:
            s.setblocking(False)
            try:
                while s.recv(1 << 20):
                    pass
            except ConnectionResetError:
                reset += 1
            except (BlockingIOError, OSError):
                pass
        shed = [line for line in server.log().splitlines() if "memory budget of" in line]
        check(not reset or shed, f"{label}: {reset} clients reset, nothing logged: "
              f"{server.log()!r}")
        median = statistics.median(answered) if answered else float("nan")
        bound = UNREAD_BUDGET_MIB * MIB + UNREAD_SLACK
        text = bounded(
            label, peak - before <= bound and median <= UNREAD_GET_BOUND,
            f"server RSS {before / MIB:.0f} MiB before, peak {peak / MIB:.0f} MiB (bound "
            f"+{bound / MIB:.0f} MiB); fresh GETs afterwards: median {median * 1000:.1f} ms "
            f"(bound {UNREAD_GET_BOUND * 1000:.0f} ms)")
        print(f"{label}: {UNREAD_CLIENTS} clients sent 1 MiB paths and never read, against a "
              f"budget of {UNREAD_BUDGET_MIB} MiB; {text}; {reset} clients reset; logged: "
              f"{shed[0].split(' ', 2)[2] if shed else 'nothing'}", flush=True)
        for s in socks:
            s.close()
        check(server.alive(), f"{label}: the server died")
    finally:
        server.stop()


SCENARIOS = {
    "redirect-cost": redirect_cost,
    "redirects-beside-gets": redirects_beside_gets,
    "pipeline-batches": pipeline_batches,
    "unread-redirects": unread_redirects,
}


def main():
    names = sys.argv[1:] or list(SCENARIOS)
    if unknown := [name for name in names if name not in SCENARIOS]:
        raise SystemExit(f"unknown scenarios {unknown}; known: {list(SCENARIOS)}")
    raise_descriptor_limit(4 * UNREAD_CLIENTS)
    for name in names:
        if name == "unread-redirects":
            SCENARIOS[name](None)
            continue
        server = Server()
        try:
            for _ in range(20):  # every I/O thread warm
                fresh_get(server.code)
            SCENARIOS[name](server)
            check(server.alive(), f"{name}: the server died")
        finally:
            server.stop()
    report_and_exit()


if __name__ == "__main__":
    main()
