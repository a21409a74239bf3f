#!/usr/bin/env python3
"""Clients that stream at the real program on port 8080, or make it stream at them.

Where hostile_clients.py holds connections open, these move bytes as fast as loopback takes
them, and check what the server has left afterwards (descriptors, memory) and whether everyone
else was answered meanwhile. Each scenario is bounded in count and time and prints one line
with what it measured:

- resets: 40 clients for 20 s stream a request head of 1.1 MiB (over the 1,052,672-byte
  limit), or a 200,000-byte body, and reset the connection at a random point past 64 KiB.
  5 s after the last one has gone, the server holds exactly the descriptors it held before.
- resets-limited: the same for 15 s against a program started under a 64-descriptor limit, so
  that it runs out of descriptors again and again. 5 s after the clients stop it answers a new
  client and is back to its descriptors of before, by itself.
- stalled-reader: a client pipelines GETs and never reads, until its socket takes no more; the
  server's memory must not grow with what it was sent. While that client then reads it all,
  a GET on another connection every 50 ms is answered within 100 ms.
- chunked-flood: a chunked body of one-byte chunks behind 4 KiB size lines, at full speed for
  10 s; GETs on connections opened before it, on every I/O loop, are answered within 250 ms.
- accept-burst: 500 clients connect at once, three times; GETs on keep-alive connections
  opened before, one on every I/O loop, are answered within 200 ms meanwhile.
- large-redirects: four clients at once send a path of 1 MiB that cleans to a 301 of about
  6 MiB; once they have read it all and gone, the server's memory is within 8 MiB of before.

Time bounds are multiplied by launch.SLOWDOWN in sanitized builds; memory bounds are reported
but not checked in sanitized builds and under Wine (see hostile_clients.py), where the
descriptors counted are the Wine server's TCP sockets. Arguments name the scenarios to run (all by
default).
"""

import asyncio
import os
import random
import re
import resource
import select
import selectors
import socket
import sys
import threading
import time

from hostile_clients import (
    MAX_HEAD,
    MAX_SKIPPED_BODY,
    MEMORY_UNCHECKED,
    MIB,
    Conn,
    Server,
    check,
    descriptor_budget,
    get,
    head_of_size,
    probe,
    raise_descriptor_limit,
    report_and_exit,
    skipped,
)
import launch
from launch import SLOWDOWN, UNDER_WINE

PORT = 8080
# The server runs one I/O loop per usable CPU and hands accepted connections to them in turn.
CPUS = len(os.sched_getaffinity(0))
# A reply the bounds below do not cover at all: the client stops waiting for it.
GIVE_UP = 5.0 * SLOWDOWN

# Each scenario talks to its own loopback address, so the ports one leaves in TIME_WAIT never
# run another out of ephemeral ports. Probes use 127.0.0.1.
RESET_HOST, LIMITED_HOST, STALLED_HOST, FLOOD_HOST, BURST_HOST, REDIRECT_HOST = (
    f"127.0.0.{i}" for i in range(20, 26)
)

RESET_CLIENTS = 40
RESET_SECONDS = 20.0
LIMITED_SECONDS = 15.0
DESCRIPTOR_LIMIT = 64
STREAMED_HEAD = int(1.1 * MIB)
STREAMED_BODY = 200_000
RESET_FROM = 64 * 1024  # no reset before this many bytes of the head or body
# How long after the last client the server has to be back to its descriptors. Under Wine the
# Wine server closes sockets itself, which has taken seconds after a burst.
SETTLE = 15.0 if UNDER_WINE else 5.0 * SLOWDOWN

STALLED_SEND_LIMIT = 512 * MIB
STALLED_SEND_TIME = 15.0
STALLED_IDLE = 2.0  # the socket took nothing for this long: the server stopped reading
STALLED_GROWTH = 64 * MIB
STALLED_PROBE_BOUND = 0.1 * SLOWDOWN
STALLED_PROBE_PERIOD = 0.05

FLOOD_TIME = 10.0
FLOOD_PROBES = max(2 * CPUS, 4)
FLOOD_PROBE_BOUND = 0.25 * SLOWDOWN
FLOOD_PROBE_PERIOD = 0.1
# One byte of data behind a size line of 4 KiB, CRLF included, padded with a chunk extension
# (the longest line the server takes): "1;eee...e\r\nx\r\n".
PADDED_CHUNK = b"1;" + b"e" * 4091 + b"\r\n" + b"x\r\n"

BURST_CLIENTS = 500
BURSTS = 3
BURST_BOUND = 0.2 * SLOWDOWN

REDIRECT_CLIENTS = 4
REDIRECT_MEMORY = 8 * MIB


def milliseconds(seconds):
    return "none" if seconds is None else f"{seconds * 1000:.0f} ms"


def read_reply(sock, buf):
    """Reads one whole reply from the blocking `sock`, whatever its framing; `buf` holds bytes
    read beyond it. Returns (status, bytes), or None when the connection ends first."""

    def fill():
        data = sock.recv(1 << 20)
        if not data:
            raise EOFError
        buf.extend(data)

    try:
        while (end := buf.find(b"\r\n\r\n")) < 0:
            fill()
        head = bytes(buf[: end + 4])
        status = int(head[9:12])
        length = re.search(rb"\r\nContent-Length: (\d+)\r\n", head)
        if length or b"\r\nTransfer-Encoding: chunked\r\n" not in head:
            size = end + 4 + (int(length[1]) if length else 0)
            while len(buf) < size:
                fill()
            del buf[:size]
            return status, size
        size = end + 4
        del buf[:size]
        while True:
            while (line := buf.find(b"\r\n")) < 0:
                fill()
            chunk = int(bytes(buf[:line]).split(b";")[0], 16)
            if chunk == 0:
                while (trailer := buf.find(b"\r\n\r\n")) < 0:
                    fill()
                size += trailer + 4
                del buf[: trailer + 4]
                return status, size
            while len(buf) < line + 2 + chunk + 2:
                fill()
            size += line + 2 + chunk + 2
            del buf[: line + 2 + chunk + 2]
    except (EOFError, OSError):
        return None


class KeptClient:
    """A keep-alive connection on a blocking socket, timing one GET of the short link at a
    time."""

    def __init__(self, code, host="127.0.0.1"):
        self.request = get(code)
        self.sock = socket.create_connection((host, PORT), timeout=GIVE_UP)
        self.buf = bytearray()
        self.broken = False

    def round_trip(self):
        """Seconds until the whole 302 came, or None (and the connection is given up)."""
        if self.broken:
            return None
        start = time.monotonic()
        try:
            self.sock.sendall(self.request)
        except OSError:
            self.broken = True
            return None
        got = read_reply(self.sock, self.buf)
        if got is None or got[0] != 302:
            self.broken = True
            return None
        return time.monotonic() - start

    def close(self):
        self.sock.close()


def latencies(label, what, times, bound):
    """Checks that every timed GET in `times` was answered within `bound`; a summary."""
    answered = [t for t in times if t is not None]
    slowest = max(answered) if answered else None
    check(times, f"{label}: no {what} ran")
    check(
        len(answered) == len(times),
        f"{label}: {len(times) - len(answered)} of {len(times)} {what} got no 302",
    )
    check(
        slowest is None or slowest <= bound,
        f"{label}: the slowest of the {what} took {milliseconds(slowest)}, bound "
        f"{milliseconds(bound)}",
    )
    return (
        f"{what}: {len(answered)}/{len(times)} answered, slowest {milliseconds(slowest)} "
        f"(bound {milliseconds(bound)})"
    )


def memory_bound(label, growth, bound, what):
    """Checks a memory growth against its bound unless memory cannot be judged in this run."""
    text = f"{what} {growth / MIB:+.1f} MiB (bound {bound / MIB:.0f} MiB)"
    if MEMORY_UNCHECKED:
        return text + ", not checked: " + MEMORY_UNCHECKED
    check(growth <= bound, f"{label}: {what} {growth / MIB:+.1f} MiB, over {bound / MIB:.0f} MiB")
    return text


def held(server):
    """The descriptors that hold the program's sockets: all of its own on Linux. Under Wine,
    the Wine server's TCP sockets only: its other files come and go with its own work (its
    count fell by 30 over one scenario here, with the program's sockets all closed)."""
    if not UNDER_WINE:
        return server.descriptors()
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as rows:
            inodes.update(row.split()[9] for row in list(rows)[1:])
    count = 0
    for fd in os.listdir(f"/proc/{server.descriptor_pid}/fd"):
        try:
            target = os.readlink(f"/proc/{server.descriptor_pid}/fd/{fd}")
        except OSError:
            continue
        count += target.startswith("socket:[") and target[8:-1] in inodes
    return count


HELD = "Wine server TCP sockets" if UNDER_WINE else "server descriptors"


async def wait_for_baseline(server, baseline, limit):
    """Polls the server's descriptors until they are back to `baseline` or `limit` seconds
    pass; (count, seconds it took or None)."""
    start = time.monotonic()
    while True:
        count = held(server)
        if count == baseline:
            return count, time.monotonic() - start
        if time.monotonic() - start >= limit:
            return count, None
        await asyncio.sleep(0.1)


async def stream_and_reset(code, host, seconds):
    """RESET_CLIENTS clients that, for `seconds`, each connect, send the start of a long head or
    body and reset the connection; a quarter of the connections are bodies. Counts by kind."""
    head = head_of_size(code, STREAMED_HEAD)
    post = (
        b"POST /" + code.encode() + b" HTTP/1.1\r\nHost: localhost:8080\r\n"
        b"Content-Length: %d\r\n\r\n" % STREAMED_BODY
    )
    body = post + b"x" * STREAMED_BODY
    counts = {"head": 0, "body": 0, "not connected": 0, "bytes": 0}
    deadline = time.monotonic() + seconds

    async def client(number):
        rng = random.Random(number)
        while time.monotonic() < deadline:
            if rng.random() < 0.25:
                kind, data = "body", body
                cut = len(post) + rng.randrange(RESET_FROM, STREAMED_BODY)
            else:
                kind, data = "head", head
                cut = rng.randrange(RESET_FROM, len(head) + 1)
            try:
                # A full backlog leaves a connect waiting: not past the scenario's end.
                left = deadline - time.monotonic()
                conn = await asyncio.wait_for(Conn.open(host), max(0.1, min(2.0, left)))
            except (OSError, asyncio.TimeoutError):
                if time.monotonic() < deadline:
                    counts["not connected"] += 1
                    await asyncio.sleep(0.05)
                continue
            try:
                # A server out of descriptors leaves the connection in its backlog, unread:
                # the client resets it all the same after a while.
                await asyncio.wait_for(conn.send(memoryview(data)[:cut]), 2.0)
            except (OSError, asyncio.TimeoutError):
                pass  # past the head limit the server answered 431 and closed first
            conn.abort()
            counts[kind] += 1
            counts["bytes"] += cut

    await asyncio.gather(*(client(i) for i in range(RESET_CLIENTS)))
    return counts


def describe_resets(counts, seconds):
    return (
        f"{RESET_CLIENTS} clients for {seconds:.0f} s reset {counts['head']} heads and "
        f"{counts['body']} bodies mid-stream ({counts['bytes'] / MIB:.0f} MiB sent"
        + (f", {counts['not connected']} connects failed" if counts["not connected"] else "")
        + ")"
    )


async def resets(server):
    label = "resets"
    baseline = held(server)
    start = time.monotonic()
    counts = await stream_and_reset(server.code, RESET_HOST, RESET_SECONDS)
    streamed = time.monotonic() - start
    count, took = await wait_for_baseline(server, baseline, SETTLE)
    check(
        count == baseline,
        f"{label}: {HELD} {count} {SETTLE:.0f} s after the last client left, {baseline} before",
    )
    answered = probe(server.code)
    check(answered is not None, f"{label}: no 302 afterwards")
    print(
        f"{label}: {describe_resets(counts, streamed)}; {HELD} {baseline} before, "
        f"{count} {'after ' + milliseconds(took) if took is not None else f'{SETTLE:.0f} s'} "
        f"after the last client; next client's 302 in {milliseconds(answered)}",
        flush=True,
    )


async def resets_limited(server):
    label = f"resets under a {DESCRIPTOR_LIMIT}-descriptor limit"
    baseline = held(server)
    start = time.monotonic()
    counts = await stream_and_reset(server.code, LIMITED_HOST, LIMITED_SECONDS)
    stopped = time.monotonic()
    # It recovers by itself: nothing but time passes before a new client's GET.
    answered = fresh_get_within(server.code, SETTLE)
    left = max(0.0, stopped + SETTLE - time.monotonic())
    count, _ = await wait_for_baseline(server, baseline, left)
    check(answered is not None, f"{label}: no 302 within {SETTLE:.0f} s of the clients' end")
    check(
        count == baseline,
        f"{label}: {HELD} {count} {SETTLE:.0f} s after the clients' end, {baseline} before",
    )
    exhausted = sum("too many open files" in line.lower() for line in server.log().splitlines())
    print(
        f"{label}: {describe_resets(counts, stopped - start)}; the server logged running out "
        f"{exhausted} times; after the clients' end: a new client's 302 "
        f"{'after ' + milliseconds(answered) if answered is not None else 'never came'}, "
        f"{HELD} {count} (baseline {baseline})",
        flush=True,
    )


def fresh_get_within(code, limit):
    """Seconds until a new client's GET got its 302, or None if none came within `limit`. A
    connection waits as long as the limit allows (a backlog may hold it a while) and is made
    again if it fails."""
    start = time.monotonic()
    while (left := start + limit - time.monotonic()) > 0:
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=left) as sock:
                sock.sendall(get(code))
                got = read_reply(sock, bytearray())
            if got is not None and got[0] == 302:
                return time.monotonic() - start
        except OSError:
            pass
        time.sleep(0.05)
    return None


def probe_every(period, stop, clients, code):
    """Runs GETs every `period` seconds until `stop` is set, in turn on a fresh connection and
    on each of `clients`; returns the list the round trips are appended to and the thread."""
    times = []

    def run():
        turn = 0
        while not stop.is_set():
            begun = time.monotonic()
            if turn % 2 == 0:
                times.append(probe(code))
            else:
                times.append(clients[(turn // 2) % len(clients)].round_trip())
            turn += 1
            stop.wait(max(0.0, begun + period - time.monotonic()))

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return times, thread


async def stalled_reader(server):
    label = "stalled reader"
    code = server.code
    request = get(code)
    # Opened one after another just before the reader's connection, so one of them shares its
    # I/O loop whatever loop that is.
    kept = [KeptClient(code) for _ in range(CPUS)]
    reply_size = read_size(kept[0])
    reader = socket.create_connection((STALLED_HOST, PORT), timeout=GIVE_UP)
    reader.setblocking(False)
    batch = request * (256 * 1024 // len(request))

    before = peak = server.rss()
    sent = 0
    start = last_progress = next_sample = time.monotonic()
    while sent < STALLED_SEND_LIMIT:
        now = time.monotonic()
        if now - start >= STALLED_SEND_TIME or now - last_progress >= STALLED_IDLE:
            break
        if now >= next_sample:
            peak = max(peak, server.rss())
            next_sample = now + 0.05
        if not select.select([], [reader], [], 0.05)[1]:
            continue
        offset = sent % len(batch)
        try:
            sent += reader.send(memoryview(batch)[offset : offset + STALLED_SEND_LIMIT - sent])
            last_progress = time.monotonic()
        except BlockingIOError:
            pass
    filling = time.monotonic() - start
    if sent >= STALLED_SEND_LIMIT:
        why = f"the {STALLED_SEND_LIMIT / MIB:.0f} MiB it sends at most"
    elif filling >= STALLED_SEND_TIME:
        why = f"{STALLED_SEND_TIME:.0f} s, the longest it sends"
    else:
        why = f"the socket took no more for {STALLED_IDLE:.0f} s"
    peak = max(peak, server.rss())
    memory = memory_bound(label, peak - before, STALLED_GROWTH, "server RSS while sent to")

    # Now it reads every reply, while another client's GETs are timed.
    expected = (sent // len(request)) * reply_size
    received = 0
    first = b""
    stop = threading.Event()
    times, prober = probe_every(STALLED_PROBE_PERIOD, stop, kept, code)
    drain_start = time.monotonic()
    drain_limit = 20.0 * SLOWDOWN
    reader.setblocking(True)
    area = bytearray(1 << 20)
    try:
        while received < expected:
            left = drain_start + drain_limit - time.monotonic()
            if left <= 0:
                break
            reader.settimeout(left)
            n = reader.recv_into(area)
            if n == 0:
                break
            if len(first) < 32:
                first += bytes(area[: min(n, 32 - len(first))])
            received += n
    except OSError:
        pass
    drained = time.monotonic() - drain_start
    stop.set()
    prober.join()
    reader.close()
    for client in kept:
        client.close()

    check(
        received == expected and first.startswith(b"HTTP/1.1 302 Found\r\n"),
        f"{label}: read {received} bytes of replies beginning {first!r}, expected {expected} "
        f"({sent // len(request)} replies of {reply_size})",
    )
    print(
        f"{label}: sent {sent / MIB:.1f} MiB of pipelined GETs in {filling:.1f} s, until "
        f"{why}; {memory}; read {received / MIB:.1f} MiB of replies in "
        f"{drained:.1f} s; GETs every {STALLED_PROBE_PERIOD * 1000:.0f} ms meanwhile, "
        + latencies(label, "timed GETs", times, STALLED_PROBE_BOUND),
        flush=True,
    )


def read_size(client):
    """The size of one whole reply to a GET of the short link, as `client` receives it."""
    client.sock.sendall(client.request)
    got = read_reply(client.sock, client.buf)
    if got is None or got[0] != 302:
        raise SystemExit(f"a keep-alive GET got {got!r}")
    return got[1]


class RoundProbes:
    """Keep-alive connections that each send a GET at the same moment, every round; each
    round trip is timed from its own send to its own whole reply."""

    def __init__(self, code, count):
        self.clients = [KeptClient(code) for _ in range(count)]
        self.times = []

    def round(self):
        live = [c for c in self.clients if not c.broken]
        self.times += [None] * (len(self.clients) - len(live))
        sent = {}
        for client in live:
            try:
                client.sock.sendall(client.request)
                sent[client] = time.monotonic()
            except OSError:
                client.broken = True
                self.times.append(None)
        with selectors.DefaultSelector() as selector:
            for client in sent:
                selector.register(client.sock, selectors.EVENT_READ, client)
            deadline = time.monotonic() + GIVE_UP
            while sent and time.monotonic() < deadline:
                for key, _ in selector.select(deadline - time.monotonic()):
                    client = key.data
                    # Readable: the reply has begun; the rest follows at once.
                    got = read_reply(client.sock, client.buf)
                    if got is None or got[0] != 302:
                        client.broken = True
                        self.times.append(None)
                    else:
                        self.times.append(time.monotonic() - sent[client])
                    selector.unregister(client.sock)
                    del sent[client]
        for client in sent:
            client.broken = True
            self.times.append(None)

    def close(self):
        for client in self.clients:
            client.close()


async def chunked_flood(server):
    label = "chunked flood"
    code = server.code
    # Opened before the flood: connections go to the loops in turn, so with two per loop one
    # shares the flood's loop, whichever that is.
    probes = RoundProbes(code, FLOOD_PROBES)
    head = (
        b"POST /" + code.encode() + b" HTTP/1.1\r\nHost: localhost:8080\r\n"
        b"Transfer-Encoding: chunked\r\n\r\n"
    )
    block = PADDED_CHUNK * 64
    outcome = {"sent": 0, "connections": 0, "refused": None}
    stop = threading.Event()

    def pour():
        """Pours the body at full speed until stopped. A server may end a body once its data
        passes MAX_SKIPPED_BODY bytes: it replies, drops what follows for a while and closes,
        and the flood goes on on a new connection. A reply before that is a refusal, noted
        and poured on all the same."""
        while not stop.is_set():
            try:
                sock = socket.create_connection((FLOOD_HOST, PORT), timeout=GIVE_UP)
            except OSError as error:
                outcome["refused"] = f"a new flooding connection failed: {error!r}"
                return
            outcome["connections"] += 1
            chunks = 0
            answered = False
            try:
                sock.sendall(head)
                while not stop.is_set():
                    if not answered and select.select([sock], [], [], 0)[0]:
                        answered = True
                        said = sock.recv(4096)
                        if chunks <= MAX_SKIPPED_BODY and outcome["refused"] is None:
                            outcome["refused"] = f"{said[:40]!r} after at most {chunks} chunks"
                    sock.sendall(block)
                    chunks += 64
                    outcome["sent"] += len(block)
            except OSError:
                pass
            Conn(sock).abort()

    pourer = threading.Thread(target=pour, daemon=True)
    start = time.monotonic()
    pourer.start()
    while pourer.is_alive() and time.monotonic() - start < FLOOD_TIME:
        begun = time.monotonic()
        probes.round()
        time.sleep(max(0.0, begun + FLOOD_PROBE_PERIOD - time.monotonic()))
    stop.set()
    pourer.join()
    poured = time.monotonic() - start
    probes.close()
    # An extension is part of the grammar, and the line is within the server's 4 KiB.
    check(
        outcome["refused"] is None,
        f"{label}: the server ended the padded body before its limit: {outcome['refused']}",
    )
    sent = outcome["sent"]
    print(
        f"{label}: {sent / MIB:.0f} MiB ({sent // len(PADDED_CHUNK)} one-byte chunks behind "
        f"4 KiB size lines) in {poured:.1f} s on {outcome['connections']} connection(s), "
        f"{sent / MIB / max(poured, 1e-9):.0f} MiB/s"
        + (f", ended early: {outcome['refused']}" if outcome["refused"] else "")
        + f"; {FLOOD_PROBES} connections on {CPUS} loops, each a GET every "
        f"{FLOOD_PROBE_PERIOD * 1000:.0f} ms: "
        + latencies(label, "timed GETs", probes.times, FLOOD_PROBE_BOUND),
        flush=True,
    )


def burst(code, answered):
    """BURST_CLIENTS clients that connect at once and each send a GET; appends to `answered`
    how many got their 302."""
    request = get(code)
    socks = []
    for _ in range(BURST_CLIENTS):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.connect_ex((BURST_HOST, PORT))
        socks.append(sock)
    count = 0
    with selectors.DefaultSelector() as selector:
        for sock in socks:
            selector.register(sock, selectors.EVENT_WRITE)
        waiting = len(socks)
        deadline = time.monotonic() + GIVE_UP * 2
        while waiting and time.monotonic() < deadline:
            for key, events in selector.select(deadline - time.monotonic()):
                sock = key.fileobj
                try:
                    if events & selectors.EVENT_WRITE:
                        sock.send(request)
                        selector.modify(sock, selectors.EVENT_READ)
                        continue
                    count += sock.recv(4096).startswith(b"HTTP/1.1 302 Found\r\n")
                except OSError:
                    pass
                selector.unregister(sock)
                waiting -= 1
    for sock in socks:
        Conn(sock).abort()
    answered.append(count)


async def accept_burst(server):
    label = "accept burst"
    if not descriptor_budget(2 * BURST_CLIENTS):
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)
        skipped(label, f"our descriptor limit {limit} is below {2 * BURST_CLIENTS}", True)
        return
    # One keep-alive connection per I/O loop, timed in turn: one of them shares the loop that
    # accepts.
    kept = [KeptClient(server.code) for _ in range(CPUS)]
    times = []
    answered = []
    for _ in range(BURSTS):
        thread = threading.Thread(target=burst, args=(server.code, answered), daemon=True)
        thread.start()
        while thread.is_alive():
            times.append(kept[len(times) % len(kept)].round_trip())
            time.sleep(0.002)
        thread.join()
        time.sleep(0.2)
    for client in kept:
        client.close()
    check(
        answered == [BURST_CLIENTS] * BURSTS,
        f"{label}: of {BURST_CLIENTS} clients per burst, {answered} got their 302",
    )
    answered_times = [t for t in times if t is not None]
    slowest = max(answered_times) if answered_times else None
    # Under Wine, where every accept goes through the Wine server, this figure is the one to
    # look at: it leads the line.
    print(
        f"{label}: slowest keep-alive GET {milliseconds(slowest)} (bound "
        f"{milliseconds(BURST_BOUND)}) while {BURSTS} times {BURST_CLIENTS} clients connected "
        f"at once; 302s per burst {answered}; "
        + latencies(label, "keep-alive GETs", times, BURST_BOUND),
        flush=True,
    )


async def large_redirects(server):
    label = "large redirects"
    # "//" then ampersands up to the head limit: the clean path is "/&&&...", which the 301
    # carries in Location and, escaped as "&amp;", in its body.
    frame = b"GET // HTTP/1.1\r\nHost: localhost:8080\r\n\r\n"
    head = frame[:6] + b"&" * (MAX_HEAD - len(frame)) + frame[6:]
    await asyncio.sleep(0.5)
    before = server.rss()
    results = [None] * REDIRECT_CLIENTS
    socks = [
        socket.create_connection((REDIRECT_HOST, PORT), timeout=30 * SLOWDOWN)
        for _ in range(REDIRECT_CLIENTS)
    ]

    def fetch(i):
        try:
            socks[i].sendall(head)
        except OSError:
            return
        results[i] = read_reply(socks[i], bytearray())

    threads = [threading.Thread(target=fetch, args=(i,)) for i in range(REDIRECT_CLIENTS)]
    for thread in threads:
        thread.start()
    peak = before
    while any(thread.is_alive() for thread in threads):
        peak = max(peak, server.rss())
        time.sleep(0.05)
    for sock in socks:
        Conn(sock).abort()
    # What the replies took is given back once they are gone; allow a moment for the close.
    deadline = time.monotonic() + 3 * SLOWDOWN
    while (after := server.rss()) > before + REDIRECT_MEMORY and time.monotonic() < deadline:
        await asyncio.sleep(0.1)
    check(
        all(r is not None and r[0] == 301 and r[1] > 5 * MIB for r in results),
        f"{label}: replies (status, bytes) {results}, expected 301s of about 6 MiB",
    )
    sizes = ", ".join(f"{r[1] / MIB:.1f}" for r in results if r is not None)
    memory = memory_bound(label, after - before, REDIRECT_MEMORY, "server RSS once closed")
    print(
        f"{label}: {REDIRECT_CLIENTS} heads of {len(head)} bytes at once, 301s of {sizes} MiB "
        f"read whole; server RSS {before / MIB:.1f} MiB before, peak {peak / MIB:.1f} MiB; "
        f"{memory}",
        flush=True,
    )


# Name, scenario, and the descriptor limit to start the program under (None: none).
SCENARIOS = [
    ("resets", resets, None),
    ("stalled-reader", stalled_reader, None),
    ("chunked-flood", chunked_flood, None),
    ("accept-burst", accept_burst, None),
    ("large-redirects", large_redirects, None),
    ("resets-limited", resets_limited, DESCRIPTOR_LIMIT),
]


def started(limit=None):
    server = Server(limit)
    if limit:
        launch.warm_up_type_checks(server.code)
    # Warm up every I/O thread's read area and reply buffers before any baseline is taken.
    for _ in range(20):
        check(probe(server.code) is not None, "warm-up GET got no 302")
    time.sleep(0.5)
    print(
        f"server pid {server.process.pid}"
        + (f" under a {limit}-descriptor limit" if limit else "")
        + f": RSS {server.rss() / MIB:.1f} MiB, {server.descriptors()} descriptors",
        flush=True,
    )
    return server


async def main():
    names = sys.argv[1:] or [name for name, _, _ in SCENARIOS]
    known = {name: (scenario, limit) for name, scenario, limit in SCENARIOS}
    if unknown := [name for name in names if name not in known]:
        raise SystemExit(f"unknown scenarios {unknown}; known: {list(known)}")
    raise_descriptor_limit(4 * BURST_CLIENTS)
    for name in names:
        scenario, limit = known[name]
        # A program of its own for each: what one scenario leaves behind (descriptors, memory,
        # a wedged loop) is that scenario's finding, not the next one's baseline.
        server = started(limit)
        try:
            await scenario(server)
            if not server.alive():
                check(False, f"{name}: the server died: {server.log().splitlines()[1:4]}")
        finally:
            server.stop()
    report_and_exit()


if __name__ == "__main__":
    asyncio.run(main())
