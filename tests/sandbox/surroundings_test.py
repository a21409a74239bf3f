"""The real program where its surroundings let it down: io_uring granted only partly, and a
standard error that nobody reads any more.

- A seccomp profile may allow io_uring_setup and refuse io_uring_register: the program must
  notice before it serves and run on its Asio engine, silently, as it does without io_uring.
- A ring that can be made but never entered is a failure no other engine hides: the program
  must say so in one line and exit with status 1, not hang or abort.
- A service's standard error may be a pipe whose reader has gone (a log collector that
  restarted, `program 2>&1 | head -1`). Writing a log line there must not end the service.

Arguments: seccomp_launcher, then the program. Port 8080, so run it in a network namespace."""

import os
import re
import resource
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

LAUNCHER, BINARY = sys.argv[1], sys.argv[2]
PORT = 8080
STAMP = rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
START_LINE = STAMP + rb"Server starting on port 8080\.\.\.\n"
SHORT_LINK_LINE = re.compile(rb"Short URL: http://localhost:8080/([A-Za-z0-9]{8})\n")


def no_core_files():
    # A program that aborts here must not leave a core file in the build tree.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def get(code):
    return f"GET /{code} HTTP/1.1\r\nHost: localhost:8080\r\n\r\n".encode()


def status_of(sock, code, limit=5.0):
    """The status line of the reply to a GET of the short link on `sock`, or None."""
    sock.settimeout(limit)
    try:
        sock.sendall(get(code))
        reply = b""
        while b"\r\n" not in reply:
            data = sock.recv(4096)
            if not data:
                return None
            reply += data
        return reply.split(b"\r\n", 1)[0]
    except OSError:
        return None


def fresh_302(code, within, program):
    """Whether a new client gets its 302 within `within` seconds while `program` runs."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline and program.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=1) as sock:
                if status_of(sock, code, 1) == b"HTTP/1.1 302 Found":
                    return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def answered(socks, within):
    """How many of `socks` receive a reply within `within` seconds, all waited for at once."""
    waiting = set(socks)
    count = 0
    deadline = time.monotonic() + within
    with selectors.DefaultSelector() as selector:
        for sock in socks:
            selector.register(sock, selectors.EVENT_READ)
        while waiting and time.monotonic() < deadline:
            for key, _ in selector.select(max(0.0, deadline - time.monotonic())):
                selector.unregister(key.fileobj)
                waiting.discard(key.fileobj)
                try:
                    count += key.fileobj.recv(4096).startswith(b"HTTP/1.1 302 Found\r\n")
                except OSError:
                    pass
    return count


def read_short_code(process):
    line = process.stdout.readline()
    match = SHORT_LINK_LINE.fullmatch(line)
    if not match:
        raise AssertionError(f"first line on standard output: {line!r}")
    return match[1].decode()


def describe_exit(returncode):
    if returncode is not None and returncode < 0:
        return f"killed by {signal.Signals(-returncode).name}"
    return f"exit status {returncode}"


class IoUringPartlyRefusedTest(unittest.TestCase):
    """A profile may refuse any one of io_uring's calls: the program then serves on epoll, and
    says nothing of it."""

    def serves_silently_with(self, launcher_flag):
        with tempfile.TemporaryFile() as log:
            program = subprocess.Popen(
                [LAUNCHER, launcher_flag, BINARY],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
                preexec_fn=no_core_files)
            try:
                code = read_short_code(program)
                served = fresh_302(code, 5, program)
                alive = program.poll() is None
            finally:
                program.kill()
                program.wait()
                program.stdout.close()
            log.seek(0)
            err = log.read()
        self.assertTrue(served, f"no 302; {describe_exit(program.returncode)}; stderr {err!r}")
        self.assertTrue(alive, f"the program ended after serving: stderr {err!r}")
        self.assertRegex(err, re.compile(rb"^" + START_LINE + rb"$"))

    def test_refused_register_falls_back_silently(self):
        self.serves_silently_with("--no-io-uring-register")

    def test_enter_that_fails_falls_back_silently(self):
        self.serves_silently_with("--io-uring-enter-fails")


class StandardErrorUnreadTest(unittest.TestCase):
    DESCRIPTOR_LIMIT = 64
    CONNECTIONS = 100  # more than the program has descriptors: accepting runs out and logs it

    def test_a_log_line_nobody_reads_leaves_the_service_running(self):
        reader, writer = os.pipe()
        os.close(reader)  # every write to standard error now fails with EPIPE
        limit = f"--nofile={self.DESCRIPTOR_LIMIT}:{self.DESCRIPTOR_LIMIT}"
        program = subprocess.Popen(
            ["prlimit", limit, BINARY], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=writer, preexec_fn=no_core_files)
        os.close(writer)
        socks = []
        try:
            code = read_short_code(program)
            # Its start line has gone to the pipe already.
            self.assertTrue(
                fresh_302(code, 5, program),
                f"no 302 after the start line; {describe_exit(program.poll())}")
            for _ in range(self.CONNECTIONS):
                # The kernel completes connections into the backlog whether or not the program
                # can accept them.
                sock = socket.create_connection(("127.0.0.1", PORT), timeout=5)
                sock.sendall(get(code))
                socks.append(sock)
            # The program retries its accept every 50 ms meanwhile, and has logged the
            # exhaustion once.
            replies = answered(socks, 2)
            self.assertIsNone(
                program.poll(),
                f"the program ended while out of descriptors: {describe_exit(program.poll())}")
            self.assertLess(replies, self.CONNECTIONS,
                            "every connection was answered: accepting never ran out")
            for sock in socks:
                sock.close()
            socks = []
            self.assertTrue(
                fresh_302(code, 5, program),
                f"no 302 once the connections closed; {describe_exit(program.poll())}")
        finally:
            for sock in socks:
                sock.close()
            program.kill()
            program.wait()
            program.stdout.close()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + ["-v"])
