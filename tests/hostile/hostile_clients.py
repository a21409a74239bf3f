#!/usr/bin/env python3
"""Hostile clients against the real program on port 8080.

The server has no time-outs and no connection limit, so it must carry every client that
merely holds a connection, and keep answering everyone else meanwhile. Each scenario is
bounded in count and time and prints one line with what it measured; a normal client's GET of
the short link is timed throughout the idle and trickle scenarios. The server's resident
memory is read from /proc before, during and after: what an idle connection costs, and
whether what a burst of connections leaves behind is reused by the next burst.

URLSHORTENER names the program; URLSHORTENER_LAUNCHER, when set, the command words put in
front of it (the Windows program runs under scripts/wine-run.sh). HOSTILE_SCALE (default 1)
scales the connection counts of the idle, trickle and flood scenarios for a server that
cannot carry the full ones. Under Wine the sockets live in the Wine server of the prefix, so
the descriptors counted are that server's, and the memory bounds are not checked: the
program's own memory is split between it and the Wine server. A check that cannot run says
SKIPPED and why.
"""

import asyncio
import os
import re
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import launch
from launch import LAUNCHER, UNDER_WINE

SCALE = float(os.environ.get("HOSTILE_SCALE", "1"))
PORT = 8080

IDLE_CONNECTIONS = int(15_000 * SCALE)
TRICKLE_CONNECTIONS = int(5_000 * SCALE)
TRICKLE_PERIOD = 0.3  # seconds between two bytes on one connection
TRICKLE_TIME = 10.0
FLOOD_CONNECTIONS = 50
FLOOD_DEPTH = int(2_000 * SCALE)  # pipelined requests per flood connection
BIG_HEADS = 50  # connections that each hold a head one byte short of the limit
RESETS = 200  # connections per kind of reset
HALF_CLOSES = 200
DEADLINE_CLOSES = 400  # clients that close as the server's lingering close ends
LINGER = 0.5  # how long the server keeps reading after its FIN on a closing connection

# A normal client's GET must be answered within this, in seconds. Under Wine every accept
# goes through the Wine server, which queues a fresh client behind hundreds of hostile
# connects for seconds: there the check is that it is answered at all.
PROBE_BOUND = 10.0 if UNDER_WINE else 2.0 * launch.SLOWDOWN
OPEN_CONCURRENCY = 256  # connects in flight at once: stays well inside the listen backlog
MAX_HEAD = 1_048_576 + 4_096
MAX_SKIPPED_BODY = 262_144
MIB = 1024 * 1024

# Each scenario talks to its own loopback address, so the TIME_WAIT ports one leaves behind
# never run another out of ephemeral ports. Probes use 127.0.0.1.
IDLE_HOSTS = ("127.0.0.2", "127.0.0.3")  # one per wave
TRICKLE_HOST, FLOOD_HOST, LIMIT_HOST, RESET_HOST, HALF_HOST, BIG_HEAD_HOST, LINGER_HOST = (
    f"127.0.0.{i}" for i in range(4, 11)
)

# Why the memory bounds cannot be checked in this run, if they cannot.
if os.environ.get("SANITIZERS"):
    MEMORY_UNCHECKED = "a sanitized build's memory use says nothing about the server's own"
elif UNDER_WINE:
    MEMORY_UNCHECKED = "under Wine the server's memory is split between it and the Wine server"
else:
    MEMORY_UNCHECKED = None

failures = []


def skipped(what, why, ci_must_run=False):
    print(f"SKIPPED {what}: {why}", flush=True)
    # CI runs as root with a hard limit well above what the scenarios need: there a skip
    # means a fault in this suite's set-up, not a smaller machine.
    if ci_must_run and os.environ.get("CI"):
        check(False, f"{what} was skipped in CI")


def raise_descriptor_limit(needed):
    """Raises our soft descriptor limit to `needed` (root raises the hard one too, as far as
    the system allows), before the server starts: it inherits the limit. True if it is met."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY or soft >= needed:
        return True
    if hard != resource.RLIM_INFINITY and hard < needed:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, needed))
            return True
        except (ValueError, OSError):
            pass
    target = needed if hard == resource.RLIM_INFINITY else min(needed, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return target >= needed


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"  FAILED: {what}", flush=True)
    return ok


class Server:
    """The real program, started the way an operator starts it, under a descriptor limit if
    one is given."""

    def __init__(self, limit=None, command=None):
        self.stderr = tempfile.TemporaryFile()
        deadline = time.monotonic() + 120
        while True:
            self.process = launch.start(
                limit, command, stdout=subprocess.PIPE, stderr=self.stderr, stdin=subprocess.DEVNULL
            )
            line = self.process.stdout.readline().decode()
            match = re.fullmatch(r"Short URL: http://localhost:8080/([A-Za-z0-9]{8})\n", line)
            if not match and line == "" and UNDER_WINE and time.monotonic() < deadline:
                # Wine on a loaded machine now and then fails to start a program at all (its
                # server going down under a new descriptor limit, say): start it again.
                launch.stop(self.process)
                print(f"the program did not start under Wine: {self.log()!r}; retrying in 2 s",
                      flush=True)
                self.stderr.seek(0)
                self.stderr.truncate()
                time.sleep(2)
                continue
            if not match:
                raise SystemExit(f"unexpected first line on standard output: {line!r}")
            self.code = match[1]
            if self._wait_until_listening():
                # Whose descriptors hold the connections: under Wine, the Wine server's.
                self.descriptor_pid = launch.descriptor_owner(self.process)
                return
            # Another suite may hold port 8080 for a moment: the program then logs its bind
            # failure and exits with 1. Try again a little later.
            if time.monotonic() > deadline:
                raise SystemExit("port 8080 stayed taken: " + self.log())
            print("port 8080 is taken, retrying in 2 s", flush=True)
            self.stderr.seek(0)
            self.stderr.truncate()
            time.sleep(2)

    def _wait_until_listening(self):
        # The short-link line comes before the listening socket is open. Only this program
        # knows its own random code, so a 302 for it cannot come from another suite's server.
        for _ in range(1200 if LAUNCHER else 200):
            if self.process.poll() is not None:
                return False
            if probe(self.code) is not None:
                return True
            time.sleep(0.05)
        raise SystemExit("the server never started listening")

    def alive(self):
        return self.process.poll() is None

    def rss(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0

    def cpu(self):
        """Seconds of CPU the program's threads have used, to the nanosecond."""
        total = 0
        for task in os.listdir(f"/proc/{self.process.pid}/task"):
            try:
                with open(f"/proc/{self.process.pid}/task/{task}/schedstat") as stat:
                    total += int(stat.read().split()[0])
            except OSError:
                pass
        return total / 1e9

    def minor_faults(self):
        with open(f"/proc/{self.process.pid}/stat") as stat:
            return int(stat.read().rsplit(")", 1)[1].split()[7])

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.descriptor_pid}/fd"))

    def log(self):
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")

    def stop(self):
        launch.stop(self.process)


class Monitor(threading.Thread):
    """Samples the server's RSS for its peak, and times a normal client's GET of the short
    link every half second while a scenario asks for it. It runs on a thread of its own with
    blocking sockets, so the hostile clients' event loop does not delay it."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.server = server
        self.peak = server.rss()
        self.label = None
        self.probes = {}  # label -> list of latencies in seconds, None for a failed probe
        self.stopping = threading.Event()

    def run(self):
        next_probe = time.monotonic()
        while not self.stopping.wait(0.1):
            try:
                self.peak = max(self.peak, self.server.rss())
            except OSError:
                return
            label = self.label
            if label is not None and time.monotonic() >= next_probe:
                self.probes.setdefault(label, []).append(probe(self.server.code))
                next_probe = time.monotonic() + 0.5

    def results(self, label):
        return self.probes.get(label, [])


def probe(code):
    """Seconds a fresh client waits for its 302, or None if none came within the bound."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=PROBE_BOUND) as s:
            s.settimeout(PROBE_BOUND)
            s.sendall(get(code))
            reply = b""
            while b"\r\n\r\n" not in reply:
                data = s.recv(4096)
                if not data:
                    return None
                reply += data
                if time.monotonic() - start > PROBE_BOUND:
                    return None
        elapsed = time.monotonic() - start
        return elapsed if reply.startswith(b"HTTP/1.1 302 Found\r\n") else None
    except OSError:
        return None


def probe_summary(monitor, label):
    times = monitor.results(label)
    answered = [t for t in times if t is not None]
    worst = max(answered) if answered else float("nan")
    check(times, f"{label}: no probe ran")
    check(
        len(answered) == len(times),
        f"{label}: {len(times) - len(answered)} of {len(times)} probes got no 302 within "
        f"{PROBE_BOUND} s",
    )
    return f"probes {len(answered)}/{len(times)} answered, slowest {worst * 1000:.0f} ms"


def get(code, extra=b""):
    return b"GET /" + code.encode() + b" HTTP/1.1\r\nHost: localhost:8080\r\n" + extra + b"\r\n"


class Conn:
    """A raw client connection on the event loop, with its own receive buffer."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.eof = False
        self.reset = False

    @classmethod
    async def open(cls, host, sndbuf=None):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        if sndbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)
        try:
            await asyncio.wait_for(asyncio.get_running_loop().sock_connect(sock, (host, PORT)), 30)
        except BaseException:
            sock.close()
            raise
        return cls(sock)

    async def send(self, data):
        await asyncio.get_running_loop().sock_sendall(self.sock, data)

    async def fill(self):
        try:
            data = await asyncio.get_running_loop().sock_recv(self.sock, 262_144)
        except ConnectionResetError:
            data = b""
            self.reset = True
        if not data:
            self.eof = True
            return False
        self.buf += data
        return True

    def take_reply(self, head_request=False):
        """Cuts one complete reply (status, head, body) off the buffer, or returns None."""
        end = self.buf.find(b"\r\n\r\n")
        if end < 0:
            return None
        head = bytes(self.buf[: end + 4])
        status = int(head[9:12])
        length = re.search(rb"\r\nContent-Length: (\d+)\r\n", head)
        if head_request:
            size = 0
        elif length:
            size = int(length[1])
        else:
            # Fault replies carry no length: their body runs to the close.
            if not self.eof:
                return None
            size = len(self.buf) - end - 4
        if len(self.buf) < end + 4 + size:
            return None
        body = bytes(self.buf[end + 4 : end + 4 + size])
        del self.buf[: end + 4 + size]
        return status, head, body

    async def reply(self, head_request=False):
        """The next reply, or None when the connection closed before a whole one came."""
        while True:
            got = self.take_reply(head_request)
            if got is not None:
                return got
            if self.eof or not await self.fill():
                return self.take_reply(head_request)

    async def until_close(self, limit=10.0):
        """Reads to the server's close; True when it closed within `limit` seconds."""
        async def drain():
            while await self.fill():
                pass

        try:
            await asyncio.wait_for(drain(), limit)
            return True
        except asyncio.TimeoutError:
            return False

    def abort(self):
        # SO_LINGER with a zero time: close() sends a reset instead of a FIN.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def close(self):
        self.sock.close()


async def bounded_gather(count, make, limit=OPEN_CONCURRENCY):
    """Runs make(i) for i in range(count), at most `limit` at a time; results in order."""
    gate = asyncio.Semaphore(limit)

    async def one(i):
        async with gate:
            return await make(i)

    return await asyncio.gather(*(one(i) for i in range(count)), return_exceptions=True)


def errors_of(results):
    return [r for r in results if isinstance(r, BaseException)]


def describe(errors):
    return f"{len(errors)} failed, first: {errors[0]!r}" if errors else "none failed"


async def wait_for_descriptors(server, at_most, limit=20.0):
    """Waits until the server holds at most `at_most` descriptors: its side of every hostile
    connection is then closed too."""
    deadline = time.monotonic() + limit
    while server.descriptors() > at_most and time.monotonic() < deadline:
        await asyncio.sleep(0.1)
    count = server.descriptors()
    check(count <= at_most, f"server still holds {count} descriptors, expected <= {at_most}")
    return count


def descriptor_budget(needed):
    """Whether our descriptor limit, raised at the start, holds `needed` connections."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    return soft == resource.RLIM_INFINITY or soft >= needed


async def idle_scenario(server, monitor, base_fds, baseline, base_cpu, wave):
    """Returns (RSS cost per idle connection, RSS once they are closed), or None if skipped."""
    label = f"idle wave {wave}"
    if not descriptor_budget(IDLE_CONNECTIONS + 500):
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)
        skipped(label, f"descriptor limit {limit} is below {IDLE_CONNECTIONS + 500}", True)
        return None
    monitor.label = label
    start = time.monotonic()

    async def open_one(_):
        conn = await Conn.open(IDLE_HOSTS[wave - 1])
        try:
            await conn.send(get(server.code))
            got = await asyncio.wait_for(conn.reply(), 30)
        except BaseException:
            conn.close()
            raise
        if got is None or got[0] != 302:
            conn.close()
            raise AssertionError(f"first reply {got!r}")
        return conn

    results = await bounded_gather(IDLE_CONNECTIONS, open_one)
    conns = [r for r in results if isinstance(r, Conn)]
    opened = time.monotonic() - start
    check(len(conns) == IDLE_CONNECTIONS, f"{label}: opening: {describe(errors_of(results))}")

    # Let them sit idle a while, with the probes running.
    await asyncio.sleep(3)
    held = server.rss()
    held_fds = server.descriptors()
    per_connection = (held - baseline) / max(len(conns), 1)
    # What they cost the server's CPU while nothing happens (the io_uring backend looks at its
    # peers now and then), then a keep-alive GET every 50 ms beside them.
    monitor.label = None
    idle_cpu = idle_cpu_per_second(server)
    gets = keepalive_gets(server.code, 0.05, 3.0)
    monitor.label = label

    # Nothing was lost: every idle connection still answers its next request.
    async def reuse(i):
        await conns[i].send(get(server.code))
        got = await asyncio.wait_for(conns[i].reply(), 30)
        if got is None or got[0] != 302:
            raise AssertionError(f"second reply {got!r}")

    reused = await bounded_gather(len(conns), reuse)
    check(not errors_of(reused), f"{label}: reuse: {describe(errors_of(reused))}")
    monitor.label = None
    for conn in conns:
        conn.close()
    await wait_for_descriptors(server, base_fds + 5)
    await asyncio.sleep(0.5)
    after = server.rss()
    print(
        f"{label}: {len(conns)} keep-alive connections opened in {opened:.1f} s, each with one "
        f"302; server held {held_fds} descriptors; RSS {held / MIB:.1f} MiB while idle "
        f"(+{(held - baseline) / MIB:.1f} MiB = {per_connection:.0f} bytes per idle "
        f"connection), {after / MIB:.1f} MiB once closed; second request on each: "
        f"{describe(errors_of(reused))}; {probe_summary(monitor, label)}; "
        f"{idle_cpu_summary(label, idle_cpu, base_cpu)}; "
        f"{keepalive_summary(label, gets)}",
        flush=True,
    )
    return per_connection, after


# A second of idle connections may cost the server this much CPU beyond what a second of its
# own idling costs (the io_uring backend's peer probe, two slices a second in each loop, costs
# 0.8-1.3 ms a second for 15,000 unoptimised with 15 loops, most of it the questions to the
# kernel, and under 0.1 ms with 2; looking at every connection in one tick cost spikes of
# 30-140 ms), and a keep-alive GET beside them must be answered within KEEPALIVE_BOUND.
# Neither says anything under a sanitizer or Wine, whose own work is counted too: there they
# are reported only. A build without optimisation does the same work more slowly.
SLOWER = 3.0 if os.environ.get("BUILD_TYPE") == "Debug" else 1.0
IDLE_CPU_BOUND = 0.001 * SLOWER
KEEPALIVE_BOUND = 0.02 * SLOWER
JUDGED = not os.environ.get("SANITIZERS") and not UNDER_WINE


def idle_cpu_per_second(server, windows=3):
    """The least CPU one second of idling cost the server in `windows` seconds. The io_uring
    loops wake twice a second whether or not they hold connections, and what a wake-up costs is
    the machine's: on a virtual machine it can be most of the figure, and a host that stalls the
    server's CPU now and then only adds to it. So the baseline is taken the same way and the
    check is on the difference."""
    seconds = []
    for _ in range(windows):
        before = server.cpu()
        time.sleep(1.0)
        seconds.append(server.cpu() - before)
    return min(seconds)


def idle_cpu_summary(label, cpu, base_cpu):
    text = (
        f"server CPU while idle {cpu * 1000:.2f} ms/s, {(cpu - base_cpu) * 1000:.2f} ms/s more "
        f"than with no connections (bound {IDLE_CPU_BOUND * 1000:.0f} ms/s)"
    )
    if not JUDGED:
        return text + ", not checked here"
    check(cpu - base_cpu <= IDLE_CPU_BOUND, f"{label}: {text}")
    return text


def keepalive_gets(code, period, seconds):
    """Round trips of a GET every `period` seconds on one keep-alive connection, for
    `seconds`; None for a GET that got no 302 within PROBE_BOUND."""
    times = []
    with socket.create_connection(("127.0.0.1", PORT), timeout=PROBE_BOUND) as s:
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            start = time.monotonic()
            try:
                s.sendall(get(code))
                reply = b""
                while (end := reply.find(b"\r\n\r\n")) < 0 or len(reply) < end + 4 + int(
                    re.search(rb"Content-Length: (\d+)", reply)[1]
                ):
                    data = s.recv(4096)
                    if not data:
                        break
                    reply += data
                ok = reply.startswith(b"HTTP/1.1 302 Found\r\n")
            except OSError:
                ok = False
            times.append(time.monotonic() - start if ok else None)
            time.sleep(max(0.0, start + period - time.monotonic()))
    return times


def keepalive_summary(label, times):
    answered = [t for t in times if t is not None]
    slowest = max(answered) if answered else float("nan")
    text = (f"keep-alive GETs every 50 ms beside them: {len(answered)}/{len(times)} answered, "
            f"slowest {slowest * 1000:.1f} ms (bound {KEEPALIVE_BOUND * 1000:.0f} ms)")
    check(len(answered) == len(times), f"{label}: {text}")
    if not JUDGED:
        return text + ", bound not checked here"
    check(slowest <= KEEPALIVE_BOUND, f"{label}: {text}")
    return text


async def complete_heads(server, conns, rest, label, base_fds):
    """Sends each connection the `rest` of its head, checks every one gets its 302, then closes
    them all and waits for the server to let their descriptors go. Returns the results."""

    async def finish(i):
        await conns[i].send(rest)
        got = await asyncio.wait_for(conns[i].reply(), 30)
        if got is None or got[0] != 302:
            raise AssertionError(f"reply {got!r}")

    finished = await bounded_gather(len(conns), finish)
    check(not errors_of(finished), f"{label}: completed heads: {describe(errors_of(finished))}")
    for conn in conns:
        conn.close()
    await wait_for_descriptors(server, base_fds + 5)
    return finished


async def trickle_scenario(server, monitor, base_fds):
    label = "trickle"
    if not descriptor_budget(TRICKLE_CONNECTIONS + 500):
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)
        skipped(label, f"descriptor limit {limit} is below {TRICKLE_CONNECTIONS + 500}", True)
        return
    monitor.label = label
    results = await bounded_gather(TRICKLE_CONNECTIONS, lambda _: Conn.open(TRICKLE_HOST))
    conns = [r for r in results if isinstance(r, Conn)]
    check(len(conns) == TRICKLE_CONNECTIONS, f"{label}: opening: {describe(errors_of(results))}")

    # One head per connection, sent a byte per period; the rest of it comes only at the end.
    rounds = int(TRICKLE_TIME / TRICKLE_PERIOD)
    head = get(server.code, b"X-Trickle: " + b"t" * rounds + b"\r\n")
    start = time.monotonic()
    sent_bytes = 0
    for i in range(rounds):
        for conn in conns:
            sent_bytes += conn.sock.send(head[i : i + 1])
        await asyncio.sleep(max(0.0, start + (i + 1) * TRICKLE_PERIOD - time.monotonic()))
    trickled = time.monotonic() - start
    peak_fds = server.descriptors()
    monitor.label = None

    finished = await complete_heads(server, conns, head[rounds:], label, base_fds)
    print(
        f"{label}: {len(conns)} connections sent {sent_bytes} head bytes one at a time every "
        f"{TRICKLE_PERIOD * 1000:.0f} ms for {trickled:.1f} s (server held {peak_fds} "
        f"descriptors); completed heads answered 302: "
        f"{len(conns) - len(errors_of(finished))}/{len(conns)}; {probe_summary(monitor, label)}",
        flush=True,
    )


async def big_head_scenario(server, monitor, base_fds):
    """Connections that each hold a head one byte short of the limit: the server keeps every
    unconsumed byte, so this is the most a single connection can make it hold."""
    label = "big heads"
    head = head_of_size(server.code, MAX_HEAD)
    before = server.rss()
    monitor.label = label
    results = await bounded_gather(BIG_HEADS, lambda _: Conn.open(BIG_HEAD_HOST))
    conns = [r for r in results if isinstance(r, Conn)]
    check(len(conns) == BIG_HEADS, f"{label}: opening: {describe(errors_of(results))}")
    sent = await bounded_gather(len(conns), lambda i: conns[i].send(head[:-1]), limit=10)
    check(not errors_of(sent), f"{label}: sending: {describe(errors_of(sent))}")
    await asyncio.sleep(2)
    held = server.rss()
    monitor.label = None

    finished = await complete_heads(server, conns, head[-1:], label, base_fds)
    await asyncio.sleep(0.5)
    print(
        f"{label}: {len(conns)} connections held {len(head) - 1} head bytes each; server RSS "
        f"+{(held - before) / MIB:.1f} MiB = {(held - before) / max(len(conns), 1) / 1024:.0f} "
        f"KiB per connection, {server.rss() / MIB:.1f} MiB once closed; completed heads "
        f"answered 302: {len(conns) - len(errors_of(finished))}/{len(conns)}; "
        f"{probe_summary(monitor, label)}",
        flush=True,
    )


async def flood_scenario(server, base_fds):
    label = "pipelining flood"
    request = get(server.code)
    batch = request * FLOOD_DEPTH
    start = time.monotonic()

    async def flood(_):
        # A large send buffer lets the whole batch leave before anything is read, however
        # far the server has got with its replies.
        conn = await Conn.open(FLOOD_HOST, sndbuf=4 * MIB)
        async def read_all():
            count = 0
            while count < FLOOD_DEPTH:
                got = await conn.reply()
                if got is None:
                    break
                if got[0] != 302:
                    raise AssertionError(f"reply {count} was {got[0]}")
                count += 1
            return count

        try:
            await asyncio.wait_for(conn.send(batch), 60)
            return await asyncio.wait_for(read_all(), 120)
        finally:
            conn.close()

    results = await bounded_gather(FLOOD_CONNECTIONS, flood)
    elapsed = time.monotonic() - start
    counts = [r for r in results if isinstance(r, int)]
    total = sum(counts)
    check(not errors_of(results), f"{label}: {describe(errors_of(results))}")
    check(
        total == FLOOD_CONNECTIONS * FLOOD_DEPTH,
        f"{label}: {total} replies, expected {FLOOD_CONNECTIONS * FLOOD_DEPTH}",
    )
    await wait_for_descriptors(server, base_fds + 5)
    print(
        f"{label}: {FLOOD_CONNECTIONS} connections x {FLOOD_DEPTH} pipelined GETs "
        f"({len(batch)} bytes each) written before reading; {total} 302 replies read in "
        f"{elapsed:.1f} s",
        flush=True,
    )


def head_of_size(code, size):
    """A GET of the short link whose head, blank line included, is exactly `size` bytes."""
    base = get(code, b"X-Pad: ")[:-2]
    return base + b"a" * (size - len(base) - 4) + b"\r\n\r\n"


def body_request(code, size, chunked):
    head = b"POST /" + code.encode() + b" HTTP/1.1\r\nHost: localhost:8080\r\n"
    if chunked:
        return head + b"Transfer-Encoding: chunked\r\n\r\n%x\r\n" % size + b"x" * size + (
            b"\r\n0\r\n\r\n"
        )
    return head + b"Content-Length: %d\r\n\r\n" % size + b"x" * size


async def send_ignoring_reset(conn, data):
    """Sends what the server will take; a server that closes after its reply may reset the
    rest, which is the point of those cases."""
    try:
        await conn.send(data)
    except (BrokenPipeError, ConnectionResetError):
        pass


async def limit_scenario(server, base_fds):
    """Heads and bodies at and just past the limits. At a limit the request is served and the
    connection is kept; past it the reply is the last thing on the connection."""
    label = "limits"
    too_large = (
        b"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
        b"charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large"
    )
    found = []

    async def kept(name, data):
        conn = await Conn.open(LIMIT_HOST)
        try:
            sender = asyncio.create_task(conn.send(data + get(server.code)))
            first = await asyncio.wait_for(conn.reply(), 30)
            second = await asyncio.wait_for(conn.reply(), 30)
            await sender
            ok = check(
                first is not None and first[0] == 302 and second is not None and second[0] == 302,
                f"{label}: {name}: expected 302 then 302 on the same connection, got "
                f"{first and first[0]} then {second and second[0]}",
            )
            found.append(f"{name}: {'302 and kept' if ok else 'WRONG'}")
        finally:
            conn.close()

    async def closed_after(name, data, want_head=None, want_status=None):
        conn = await Conn.open(LIMIT_HOST)
        try:
            sender = asyncio.create_task(send_ignoring_reset(conn, data + get(server.code)))
            start = time.monotonic()
            closed = await conn.until_close(10)
            took = time.monotonic() - start
            await sender
            everything = bytes(conn.buf)
            if want_head is not None:
                ok = everything == want_head
            else:
                ok = (
                    everything.startswith(b"HTTP/1.1 %d " % want_status)
                    and b"\r\nConnection: close\r\n" in everything
                    and everything.count(b"HTTP/1.1 ") == 1
                )
            check(ok and closed, f"{label}: {name}: got {everything[:120]!r}, closed={closed}")
            found.append(f"{name}: {everything[9:12].decode()} then close in {took:.2f} s")
        finally:
            conn.close()

    code = server.code
    await kept("head at 1,052,672 bytes", head_of_size(code, MAX_HEAD))
    await closed_after("head at 1,052,673 bytes", head_of_size(code, MAX_HEAD + 1), too_large)
    await closed_after("head of 4 MiB", head_of_size(code, 4 * MIB), too_large)
    for chunked in (False, True):
        framing = "chunked" if chunked else "length"
        await kept(f"{framing} body of 262,144", body_request(code, MAX_SKIPPED_BODY, chunked))
        await closed_after(
            f"{framing} body of 262,145",
            body_request(code, MAX_SKIPPED_BODY + 1, chunked),
            want_status=302,
        )
    await wait_for_descriptors(server, base_fds + 5)
    print(f"{label}: " + "; ".join(found), flush=True)


async def reset_scenario(server, base_fds):
    """Clients that vanish with a reset in the middle of a request or of the replies."""
    label = "resets"
    code = server.code
    partial_head = get(code)[:20]
    partial_body = b"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" + b"b" * 50_000
    # Far more replies than the socket buffers hold: the server is still writing them, or
    # waiting to, when the reset comes.
    pipelined = get(code) * 20_000

    async def mid_head(_):
        conn = await Conn.open(RESET_HOST)
        await conn.send(partial_head)
        await asyncio.sleep(0.05)
        conn.abort()

    async def mid_body(_):
        conn = await Conn.open(RESET_HOST)
        await conn.send(partial_body)
        await asyncio.sleep(0.05)
        conn.abort()

    async def mid_reply(i):
        conn = await Conn.open(RESET_HOST)
        try:
            # Both directions may stall: send for a second at most, then vanish.
            await asyncio.wait_for(conn.send(pipelined), 1)
        except asyncio.TimeoutError:
            pass
        if i % 2 == 0:
            got = await asyncio.wait_for(conn.reply(), 30)
            if got is None or got[0] != 302:
                raise AssertionError(f"first reply {got!r}")
        conn.abort()

    start = time.monotonic()
    outcome = []
    for name, make in (("mid-head", mid_head), ("mid-body", mid_body), ("mid-reply", mid_reply)):
        results = await bounded_gather(RESETS, make, limit=50)
        check(not errors_of(results), f"{label}: {name}: {describe(errors_of(results))}")
        outcome.append(f"{RESETS} {name}")
    fds = await wait_for_descriptors(server, base_fds + 5)
    answered = probe(code)
    check(answered is not None, f"{label}: no 302 after the resets")
    check(server.alive(), f"{label}: the server died")
    print(
        f"{label}: {', '.join(outcome)} resets in {time.monotonic() - start:.1f} s; server "
        f"alive, back to {fds} descriptors, next client's 302 in "
        f"{(answered or float('nan')) * 1000:.0f} ms",
        flush=True,
    )


async def half_close_scenario(server, base_fds):
    """Clients that shut down their sending side right after their request still get every
    reply, then the server's close."""
    label = "half-close"
    code = server.code
    cases = {
        "one GET": (get(code), [302]),
        "three pipelined GETs": (get(code) * 3, [302, 302, 302]),
        "GET with a body cut short": (
            b"POST /" + code.encode() + b" HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabcde",
            [302],
        ),
        "head cut short": (get(code)[:-2], [400]),
    }
    seen = {}

    async def one(i):
        name = list(cases)[i % len(cases)]
        data, want = cases[name]
        conn = await Conn.open(HALF_HOST)
        try:
            await conn.send(data)
            conn.sock.shutdown(socket.SHUT_WR)
            closed = await conn.until_close(10)
            statuses = []
            while (got := conn.take_reply()) is not None:
                statuses.append(got[0])
            if statuses != want or not closed or conn.buf:
                rest = bytes(conn.buf)
                raise AssertionError(f"{name}: {statuses}, closed={closed}, rest={rest!r}")
            seen[name] = seen.get(name, 0) + 1
        finally:
            conn.close()

    results = await bounded_gather(HALF_CLOSES, one, limit=50)
    check(not errors_of(results), f"{label}: {describe(errors_of(results))}")
    await wait_for_descriptors(server, base_fds + 5)
    outcomes = (
        f"{seen.get(name, 0)} {name} ({' '.join(map(str, want))}, then close)"
        for name, (_, want) in cases.items()
    )
    print(f"{label}: " + ", ".join(outcomes), flush=True)


async def linger_deadline_scenario(server):
    """Clients that close their end just as the server's lingering close runs out. The
    server half-closes, keeps reading for LINGER seconds, then closes; a client's own close
    may reach it in the same instant, and must be just another way for the linger to end."""
    label = "close at the linger deadline"
    # A body too long to skip: the reply, then a lingering close.
    request = (
        b"POST /" + server.code.encode() + b" HTTP/1.1\r\nHost: localhost:8080\r\n"
        b"Content-Length: 300000\r\n\r\n"
    )

    async def one(i):
        conn = await Conn.open(LINGER_HOST)
        try:
            await conn.send(request)
            # The reply, then the server's FIN, which starts its linger.
            if not await conn.until_close(10):
                raise AssertionError("no FIN after the reply")
            # Spread the closes over the two milliseconds around the deadline.
            await asyncio.sleep(LINGER - 0.001 + 0.002 * (i % 21) / 20)
        finally:
            conn.close()

    start = time.monotonic()
    results = await bounded_gather(DEADLINE_CLOSES, one, limit=50)
    await asyncio.sleep(1)
    alive = server.alive()
    answered = probe(server.code) if alive else None
    # The first lines of what it left on standard error tell why.
    last_words = server.log().splitlines()[1:4]
    check(alive, f"{label}: the server died: {last_words}")
    check(answered is not None, f"{label}: no 302 afterwards")
    print(
        f"{label}: {DEADLINE_CLOSES} clients closed {LINGER * 1000 - 1:.0f} to "
        f"{LINGER * 1000 + 1:.0f} ms after the server's FIN in {time.monotonic() - start:.1f} s "
        f"({describe(errors_of(results))}); server "
        f"{'alive' if alive else f'died, exit status {server.process.returncode}'}",
        flush=True,
    )


async def main():
    raise_descriptor_limit(max(IDLE_CONNECTIONS, TRICKLE_CONNECTIONS) + 1_000)
    server = Server()
    try:
        if sys.argv[1:] == ["linger-deadline"]:
            await linger_deadline_scenario(server)
        else:
            await run(server)
    finally:
        server.stop()
    report_and_exit()


def report_and_exit():
    """Lists the failures and exits with 1 if there were any."""
    if failures:
        print(f"{len(failures)} failure(s):")
        for failure in failures:
            print(f"  {failure}")
        sys.exit(1)
    print("all scenarios passed")


async def run(server):
    print(f"server pid {server.process.pid}, short link /{server.code}", flush=True)
    # Warm up every I/O thread's read area and reply buffers before taking the baseline.
    for _ in range(20):
        check(probe(server.code) is not None, "warm-up GET got no 302")
    await asyncio.sleep(0.5)
    baseline = server.rss()
    base_fds = server.descriptors()
    base_cpu = idle_cpu_per_second(server)
    print(
        f"baseline: RSS {baseline / MIB:.1f} MiB, {base_fds} descriptors, CPU while idle "
        f"{base_cpu * 1000:.2f} ms/s",
        flush=True,
    )

    monitor = Monitor(server)
    monitor.start()
    start = time.monotonic()
    waves = []
    scenarios = [
        # Two equal waves of idle connections: what the first one leaves resident must be
        # reused by the second, or every burst of connections would cost memory for good.
        lambda: idle_scenario(server, monitor, base_fds, baseline, base_cpu, 1),
        lambda: idle_scenario(server, monitor, base_fds, baseline, base_cpu, 2),
        lambda: trickle_scenario(server, monitor, base_fds),
        lambda: big_head_scenario(server, monitor, base_fds),
        lambda: flood_scenario(server, base_fds),
        lambda: limit_scenario(server, base_fds),
        lambda: reset_scenario(server, base_fds),
        lambda: half_close_scenario(server, base_fds),
    ]
    for scenario in scenarios:
        result = await scenario()
        if len(waves) < 2:
            waves.append(result)
        if not server.alive():
            # Whatever answers on port 8080 from now on is not this server.
            monitor.stopping.set()
            check(False, f"the server died: {server.log().splitlines()[1:4]}")
            return
    monitor.stopping.set()
    monitor.join()

    await wait_for_descriptors(server, base_fds)
    # What large exchanges grew is given back one to two seconds after the last of them.
    spares = 4 * MIB * len(os.sched_getaffinity(0))
    settled = time.monotonic() + 3
    await asyncio.sleep(1)
    while (None not in waves and server.rss() > waves[1][1] + spares
           and time.monotonic() < settled):
        await asyncio.sleep(0.1)
    after = server.rss()
    peak = monitor.peak
    log = server.log().splitlines()
    check(
        len(log) == 1 and log[0].endswith("Server starting on port 8080..."),
        f"unexpected log lines: {log}",
    )
    summary = (
        f"memory: RSS baseline {baseline / MIB:.1f} MiB, peak {peak / MIB:.1f} MiB, after all "
        f"hostile connections closed {after / MIB:.1f} MiB"
    )
    if MEMORY_UNCHECKED or None in waves:
        print(summary, flush=True)
        why = MEMORY_UNCHECKED or "an idle wave did not run"
        skipped("memory bounds", why)
        return
    (cost, after_first), (_, after_second) = waves
    # The bounds, and why:
    # - An idle connection holds no buffer, only its task, socket and protocol state: a
    #   kilobyte or two. 8 KiB each would mean it kept a read or reply buffer.
    # - Freed memory is not necessarily given back to the system (the allocator keeps freed
    #   pages, and the reactor keeps one small record per descriptor ever open at once for
    #   reuse), so RSS is not expected to fall back to the baseline after a burst. It must
    #   not grow from one equal burst to the next, though: 4 MiB over 15,000 connections is
    #   under 300 bytes each, less than one task's state.
    # - Big heads and grown reply buffers are given back to the system when freed. What may
    #   stay is each I/O thread's spare reply buffers: at most 64 of at most 64 KiB, 4 MiB a
    #   thread, and the server runs one thread per usable CPU.
    check(cost <= 8 * 1024, f"an idle connection costs {cost:.0f} bytes of RSS, over 8 KiB")
    check(
        after_second <= after_first + 4 * MIB,
        f"RSS after the second idle wave {after_second / MIB:.1f} MiB grew past the first's "
        f"{after_first / MIB:.1f} MiB + 4 MiB",
    )
    check(
        after <= after_second + spares,
        f"RSS after all closed {after / MIB:.1f} MiB > {after_second / MIB:.1f} MiB + "
        f"{spares / MIB:.0f} MiB",
    )
    print(
        f"{summary}; after each idle wave {after_first / MIB:.1f} and {after_second / MIB:.1f} "
        f"MiB (+{(after_second - after_first) / MIB:.1f} MiB from wave 1 to 2, bound 4 MiB); "
        f"final bound {(after_second + spares) / MIB:.1f} MiB; per idle connection "
        f"{cost:.0f} bytes (bound 8192); all scenarios took {time.monotonic() - start:.0f} s",
        flush=True,
    )


if __name__ == "__main__":
    asyncio.run(main())
