"""The real program on port 8080, driven from outside: its console lines, the redirect behind
the printed link over IPv4 and IPv6, its own replies to malformed requests, a burst of clients
that reset before their accept, how it ends when the port is taken, and how it ends on a signal
with a new run started at once.

The binary comes from the URLSHORTENER environment variable. URLSHORTENER_LAUNCHER, when set,
holds the command words that start it (shell quoting), put in front of the binary: the same
suite checks the Windows program under Wine with `URLSHORTENER_LAUNCHER=scripts/wine-run.sh`,
and any other prefix command works the same way. URLSHORTENER_ARGS, when set, holds the words
put after it: `engine_server asio` runs the same program on the Asio engine. Standard library
only, so it runs wherever the program is built. Port 8080 must be free: tests/in_netns.sh gives
it a network namespace of its own.

Every check holds for both programs. Where the platforms differ, the suite says so:
- Under Wine a program takes seconds to start, so the start-up wait is bounded generously.
- The local time in the start line: the Linux program reads the zone from TZ; the Windows
  program from the system's zone, which Wine takes from the host's TZ. So the same TZ gives
  both the same expected stamp, but on Windows the C runtime's own reading of TZ (which takes
  an IANA name as UTC) is the fault to catch.
- The port-taken line ends in the system's own message for the error, which differs by
  system: only what comes before it is compared."""

import datetime
import http.client
import os
import re
import shlex
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from wire_read import read_until_close

BINARY = os.environ.get("URLSHORTENER", "")
LAUNCHER = shlex.split(os.environ.get("URLSHORTENER_LAUNCHER", ""))
ARGS = shlex.split(os.environ.get("URLSHORTENER_ARGS", ""))
UNDER_WINE = bool(LAUNCHER) and BINARY.lower().endswith(".exe")
PORT = 8080
# The URL the program shortens at start-up, as compiled into it.
DEMONSTRATION_URL = "https://www.wikipedia.org/"
# Wine can take several seconds to start a program, more on a loaded machine.
START_LIMIT = 60.0 if LAUNCHER else 5.0
RESET_CLIENTS = 2_000

STAMP = rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
SHORT_LINK_LINE = re.compile(rb"Short URL: http://localhost:8080/([A-Za-z0-9]{8})\n")
START_LINE = re.compile(rb"(" + STAMP + rb")Server starting on port 8080\.\.\.\n")
LISTEN_FAILURE_LINE = re.compile(STAMP + rb"listen tcp :8080: bind: [^\n]+\n")


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


def port_is_free():
    """Whether the program could bind port 8080 now, asked with the options it binds with. On
    Linux it allows address reuse, so that only a listener keeps it out; the Windows program
    does not, so there a connection on the port still in TIME_WAIT counts as taken too."""
    family, address = (socket.AF_INET6, "::") if ipv6_loopback_available() else (socket.AF_INET, "")
    with socket.socket(family, socket.SOCK_STREAM) as probe:
        if family == socket.AF_INET6:
            probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        if not UNDER_WINE:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind((address, PORT))
            return True
        except OSError:
            return False


def wait_until_port_is_free(limit=75.0):
    # Another run of the program on this machine may still hold the port for a while; for the
    # Windows program, so does a connection an earlier test left in TIME_WAIT on the server's
    # side, for 60 s.
    deadline = time.monotonic() + limit
    while not port_is_free():
        if time.monotonic() > deadline:
            raise AssertionError(f"port {PORT} stayed busy for {limit:.0f} s")
        time.sleep(0.2)


def abort(sock):
    """Closes with a reset, so that no TIME_WAIT on port 8080 outlives the test when the server
    was the one to close first."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


# Wine on a loaded machine now and then fails to start a program at all, before any of its code
# runs: nothing on standard output, and Wine's own complaint on standard error ("could not load
# kernel32.dll"). Such a run is started again, a few times at most.
WINE_START_ATTEMPTS = 4


def wine_failed_to_start(stdout, stderr):
    return UNDER_WINE and stdout == b"" and re.search(rb"^wine: ", stderr, re.M) is not None


class Program:
    """One run of the binary, its standard output and error going to files, as an operator
    redirecting them would have it."""

    def __init__(self, extra_env=None):
        self.stdout = tempfile.TemporaryFile()
        self.stderr = tempfile.TemporaryFile()
        env = dict(os.environ, **(extra_env or {}))
        # A session of its own: stopping it ends the launcher and whatever it started.
        self.process = subprocess.Popen(
            LAUNCHER + [BINARY] + ARGS,
            stdin=subprocess.DEVNULL,
            stdout=self.stdout,
            stderr=self.stderr,
            env=env,
            start_new_session=True,
        )

    def output(self):
        self.stdout.seek(0)
        self.stderr.seek(0)
        return self.stdout.read(), self.stderr.read()

    def wait_until_serving(self, limit=START_LIMIT):
        # The console lines come before the listener opens: poll until a connection is taken.
        deadline = time.monotonic() + limit
        while True:
            if self.process.poll() is not None:
                raise AssertionError(
                    f"program exited with {self.process.returncode}; output {self.output()!r}"
                )
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=0.5).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError(f"nothing accepted on port {PORT} within {limit} s")
                time.sleep(0.05)

    def stop(self):
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.process.wait(timeout=20)
        self.stdout.close()
        self.stderr.close()


class ProgramCase(unittest.TestCase):
    def setUp(self):
        if not BINARY:
            self.fail("URLSHORTENER names no program")
        self.programs = []

    def tearDown(self):
        for program in self.programs:
            program.stop()

    def start(self, extra_env=None):
        wait_until_port_is_free()
        program = Program(extra_env)
        self.programs.append(program)
        return program

    def start_serving(self, extra_env=None):
        for attempt in range(1, WINE_START_ATTEMPTS + 1):
            program = self.start(extra_env)
            try:
                program.wait_until_serving()
                return program
            except AssertionError:
                program.stop()
                if attempt == WINE_START_ATTEMPTS or not wine_failed_to_start(*program.output()):
                    raise
            time.sleep(2)

    def short_code(self, program):
        stdout, _ = program.output()
        line = SHORT_LINK_LINE.fullmatch(stdout)
        self.assertIsNotNone(line, f"standard output {stdout!r}")
        return line.group(1).decode()


class RunningProgramTest(ProgramCase):
    def test_prints_one_short_link_line_and_logs_the_start_in_local_time(self):
        # A zone far from UTC with a half-hour offset, written both ways shells export it.
        zone = datetime.timezone(datetime.timedelta(hours=5, minutes=30))
        for form, tz in (("IANA name", "Asia/Kolkata"), ("POSIX rule", "IST-5:30")):
            with self.subTest(form):
                before = datetime.datetime.now(zone).replace(microsecond=0, tzinfo=None)
                program = self.start_serving({"TZ": tz})
                after = datetime.datetime.now(zone).replace(tzinfo=None)

                stdout, stderr = program.output()
                self.assertIsNotNone(SHORT_LINK_LINE.fullmatch(stdout), f"stdout {stdout!r}")
                start = START_LINE.fullmatch(stderr)
                self.assertIsNotNone(start, f"standard error {stderr!r}")
                stamp = datetime.datetime.strptime(start.group(1).decode(), "%Y/%m/%d %H:%M:%S ")
                self.assertTrue(before <= stamp <= after, f"{stamp} not within {before}..{after}")
                program.stop()
                self.programs.remove(program)

    def test_printed_link_redirects_to_the_demonstration_url(self):
        program = self.start_serving()
        code = self.short_code(program)
        want = DEMONSTRATION_URL

        with self.subTest("curl on the printed link"):
            curl = subprocess.run(
                ["curl", "-s", "-i", "--max-time", "5", f"http://localhost:{PORT}/{code}"],
                capture_output=True,
                timeout=10,
            )
            self.assertEqual(curl.returncode, 0, curl.stderr)
            head = curl.stdout.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
            self.assertEqual(head[0], b"HTTP/1.1 302 Found")
            self.assertIn(b"Location: " + want.encode(), head[1:])

        body = f'<a href="{want}">Found</a>.\n\n'.encode()
        for host in ("127.0.0.1", "::1"):
            with self.subTest(host=host):
                if host == "::1" and not ipv6_loopback_available():
                    self.skipTest("no IPv6 loopback")
                connection = http.client.HTTPConnection(host, PORT, timeout=5)
                try:
                    connection.request("GET", f"/{code}")
                    reply = connection.getresponse()
                    self.assertEqual(reply.status, 302)
                    self.assertEqual(reply.getheader("Location"), want)
                    self.assertEqual(reply.getheader("Content-Type"), "text/html; charset=utf-8")
                    self.assertEqual(reply.read(), body)
                    # The connection stays open for the next request.
                    connection.request("HEAD", f"/{code}")
                    reply = connection.getresponse()
                    self.assertEqual(reply.status, 302)
                    self.assertEqual(reply.getheader("Location"), want)
                    self.assertEqual(reply.read(), b"")
                finally:
                    connection.close()

    def test_two_runs_print_different_codes(self):
        first = self.start_serving()
        first_code = self.short_code(first)
        first.stop()
        self.programs.remove(first)
        second = self.start_serving()
        self.assertNotEqual(self.short_code(second), first_code)

    def test_malformed_requests_get_the_servers_own_reply_and_the_connection_closes(self):
        tail = b"\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
        cases = [
            (
                "HTTP/1.1 without Host",
                b"GET /abc HTTP/1.1\r\n\r\n",
                b"HTTP/1.1 400 Bad Request: missing required Host header"
                + tail
                + b"400 Bad Request: missing required Host header",
            ),
            (
                "Host with a byte outside its alphabet",
                b"GET /abc HTTP/1.1\r\nHost: a/b\r\n\r\n",
                b"HTTP/1.1 400 Bad Request: malformed Host header"
                + tail
                + b"400 Bad Request: malformed Host header",
            ),
            (
                "version 3.0",
                b"GET /abc HTTP/3.0\r\nHost: a\r\n\r\n",
                b"HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version"
                + tail
                + b"505 HTTP Version Not Supported: unsupported protocol version",
            ),
            (
                "request line without a version",
                b"GET /abc\r\nHost: a\r\n\r\n",
                b"HTTP/1.1 400 Bad Request" + tail + b"400 Bad Request",
            ),
        ]
        program = self.start_serving()
        code = self.short_code(program)
        for name, request, want in cases:
            with self.subTest(name):
                sock = socket.create_connection(("127.0.0.1", PORT), timeout=5)
                try:
                    sock.sendall(request)
                    received, closed = read_until_close(sock, 5.0)
                finally:
                    abort(sock)
                self.assertEqual(received, want)
                self.assertTrue(closed, "the server left the connection open")

        # None of that disturbed the server.
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
        try:
            connection.request("GET", f"/{code}")
            self.assertEqual(connection.getresponse().status, 302)
        finally:
            connection.close()


class ResetBeforeAcceptTest(ProgramCase):
    def test_clients_that_reset_before_their_accept_leave_the_service_serving(self):
        # Health checkers and port scanners connect and reset at once. Such a client can be
        # gone before the server accepts it; the accept's failure must be retried silently.
        program = self.start_serving()
        code = self.short_code(program)
        for _ in range(RESET_CLIENTS):
            abort(socket.create_connection(("127.0.0.1", PORT), timeout=5))
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
        try:
            connection.request("GET", f"/{code}")
            reply = connection.getresponse()
            self.assertEqual(reply.status, 302)
            self.assertEqual(reply.getheader("Location"), DEMONSTRATION_URL)
        finally:
            connection.close()
        self.assertIsNone(program.process.poll(), "the program exited")
        _, stderr = program.output()
        self.assertIsNotNone(START_LINE.fullmatch(stderr), f"standard error {stderr!r}")


def closed_within(sock, deadline):
    """Whether the peer's FIN or reset reaches `sock` before `deadline` (monotonic seconds)."""
    while True:
        sock.settimeout(max(deadline - time.monotonic(), 0.001))
        try:
            if not sock.recv(65536):
                return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


def round_trip_status(sock, request):
    """Sends `request` and reads its whole reply; returns the status line."""
    sock.sendall(request)
    reply = b""
    while b"\r\n\r\n" not in reply:
        data = sock.recv(65536)
        if not data:
            raise AssertionError(f"connection closed after {reply!r}")
        reply += data
    head, body = reply.split(b"\r\n\r\n", 1)
    length = re.search(rb"\r\nContent-Length: (\d+)", head)
    while length and len(body) < int(length[1]):
        body += sock.recv(65536)
    return head.split(b"\r\n", 1)[0]


class StopAndStartTest(ProgramCase):
    """Stopping the program and starting it again at once, as a service manager does on a
    restart and an operator does with Ctrl+C and the up arrow. Once the process has ended, its
    port must be closed: nothing of it may go on accepting connections, hold the port against
    the next run, or keep its clients' connections open.

    The signal goes to the process the launcher started. Under Wine that is the Windows
    program itself (wine-run.sh execs Wine, which becomes it): Wine ends it on SIGTERM and
    SIGKILL as Linux ends a process, and turns SIGINT into a Ctrl+C event, after which the exit
    status is Wine's (0 here), so it is not compared there."""

    # Signal, and how many stop-and-start cycles.
    CYCLES = [(signal.SIGTERM, 20), (signal.SIGINT, 3), (signal.SIGKILL, 3)]
    # Every cycle of a signal within this, start-ups included.
    LIMIT = 240.0 if UNDER_WINE else 40.0
    # The connections the program had open see their end within this of its end.
    CLOSE_BOUND = 1.0
    # Under Wine the program's sockets belong to the Wine server, which closes them once it has
    # noticed the process's end, at its own pace.
    WINE_CLOSING = (
        "under Wine the Wine server holds the program's sockets and closes them when it has "
        "noticed the end, at its own pace: here, right after a SIGTERM, about 1 cycle in 10 "
        "still had a connection accepted, and an open connection now and then stayed open for "
        "seconds (30 s once), whatever the program did"
    )

    def expected_status(self, signum):
        if UNDER_WINE and signum == signal.SIGINT:
            return None
        return -signum

    def test_ended_by_a_signal_the_program_frees_its_port_and_a_new_one_starts_at_once(self):
        if UNDER_WINE and not os.environ.get("WINEPREFIX"):
            self.skipTest("without WINEPREFIX wine-run.sh runs Wine as a child of its own shell, "
                          "so a signal would reach that shell, not the Windows program")
        for signum, cycles in self.CYCLES:
            with self.subTest(signum.name):
                # A cycle that failed leaves its programs running.
                while self.programs:
                    self.programs.pop().stop()
                program = self.start_serving()
                deadline = time.monotonic() + self.LIMIT
                for cycle in range(1, cycles + 1):
                    self.assertLess(time.monotonic(), deadline,
                                    f"only {cycle - 1} of {cycles} cycles within {self.LIMIT} s")
                    program = self.stop_and_start(program, signum, f"cycle {cycle}")
        if UNDER_WINE:
            with self.subTest("nothing left open once the program has ended"):
                self.skipTest(self.WINE_CLOSING)

    def answers_302(self, program):
        """Whether `program` answers a GET of its short link before it exits or START_LIMIT
        passes, retrying meanwhile."""
        deadline = time.monotonic() + START_LIMIT
        while program.process.poll() is None and time.monotonic() < deadline:
            line = SHORT_LINK_LINE.fullmatch(program.output()[0])
            if not line:
                time.sleep(0.02)
                continue
            connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
            try:
                connection.request("GET", f"/{line[1].decode()}")
                if connection.getresponse().status == 302:
                    return True
            except (OSError, http.client.HTTPException):
                time.sleep(0.02)
            finally:
                connection.close()
        return False

    def stop_and_start(self, program, signum, cycle):
        """Stops `program` with `signum` while it has clients, checks its end, and returns the
        program started right after it."""
        code = self.short_code(program)
        request = f"GET /{code} HTTP/1.1\r\nHost: localhost:{PORT}\r\n\r\n".encode()
        half_sent = socket.create_connection(("127.0.0.1", PORT), timeout=5)
        half_sent.sendall(request[:15])
        idle = socket.create_connection(("127.0.0.1", PORT), timeout=5)
        self.assertEqual(round_trip_status(idle, request), b"HTTP/1.1 302 Found")
        try:
            os.kill(program.process.pid, signum)
            program.process.wait(timeout=10)
            ended = time.monotonic()
            try:
                abort(socket.create_connection(("127.0.0.1", PORT), timeout=1))
                accepted = True
            except ConnectionRefusedError:
                accepted = False
            except OSError:  # taken, then reset or left unanswered
                accepted = True
            # No wait for the port: the next run starts now, as a restart starts it.
            successor = Program()
            self.programs.append(successor)
            closed = {name: closed_within(sock, ended + self.CLOSE_BOUND)
                      for name, sock in (("idle", idle), ("half-sent", half_sent))}
        finally:
            abort(idle)
            abort(half_sent)

        # Every fault of the cycle is reported, not only the first.
        faults = []
        if accepted and not UNDER_WINE:
            faults.append(f"a connection to port {PORT} was accepted after the program ended")
        want = self.expected_status(signum)
        if want is not None and program.process.returncode != want:
            faults.append(f"exit status {program.process.returncode}, expected {want}: "
                          f"stderr {program.output()[1]!r}")
        if not UNDER_WINE:
            faults += [f"the {name} connection saw no end within {self.CLOSE_BOUND} s of the "
                       f"program's" for name, seen in closed.items() if not seen]
        # Under Wine a program now and then fails to start at all: it exits at once with a "wine
        # client error", the Wine server it was starting with going down. That start is Wine's
        # failure, not the program's: it is made again, once.
        if (UNDER_WINE and not self.answers_302(successor)
                and successor.process.poll() is not None
                and b"wine client error" in successor.output()[1]):
            successor = Program()
            self.programs.append(successor)
        # Only the new program knows its code, so its 302 cannot come from anything left of the
        # old one (under Wine the old listener may still take a connection, then reset it).
        if not self.answers_302(successor):
            faults.append(f"the next program gave no 302 within {START_LIMIT} s")
        _, stderr = successor.output()
        if b"Address already in use" in stderr or successor.process.poll() is not None:
            faults.append(f"the next program: exit status {successor.process.poll()}, stderr "
                          f"{stderr!r}")
        self.assertEqual(faults, [], cycle)
        program.stop()
        self.programs.remove(program)
        return successor


class PortTakenTest(ProgramCase):
    def test_logs_the_bind_failure_after_both_lines_and_exits_with_status_1(self):
        holders = [(socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")]
        for family, address in holders:
            with self.subTest(holder=address):
                if family == socket.AF_INET6 and not ipv6_loopback_available():
                    self.skipTest("no IPv6")
                wait_until_port_is_free()
                with socket.socket(family, socket.SOCK_STREAM) as holder:
                    # Reuse lets the holder in despite a TIME_WAIT left by an earlier test; a
                    # listener keeps the program out whatever options it binds with.
                    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    holder.bind((address, PORT))
                    holder.listen()
                    # Pipes this time: redirected to a pipe, the bytes must be exact too.
                    for _ in range(WINE_START_ATTEMPTS):
                        done = subprocess.run(
                            LAUNCHER + [BINARY] + ARGS,
                            stdin=subprocess.DEVNULL,
                            capture_output=True,
                            timeout=START_LIMIT,
                        )
                        if not wine_failed_to_start(done.stdout, done.stderr):
                            break
                        time.sleep(2)
                stdout, stderr = done.stdout, done.stderr
                self.assertEqual(done.returncode, 1, f"output {stdout!r} {stderr!r}")
                self.assertIsNotNone(SHORT_LINK_LINE.fullmatch(stdout), f"stdout {stdout!r}")
                lines = stderr.splitlines(keepends=True)
                self.assertEqual(len(lines), 2, f"stderr {stderr!r}")
                self.assertIsNotNone(START_LINE.fullmatch(lines[0]), f"stderr {stderr!r}")
                self.assertIsNotNone(LISTEN_FAILURE_LINE.fullmatch(lines[1]), f"stderr {stderr!r}")


if __name__ == "__main__":
    unittest.main()
