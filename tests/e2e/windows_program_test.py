"""The Windows program, run through a launcher (Wine on Linux) and probed from outside on port
8080: the exact bytes of its console line, its start line, the redirect behind the printed link
over IPv4 and IPv6, its own reply to a request without Host, and how it ends when the port is
taken.

Usage: windows_program_test.py PROGRAM.exe [--launcher "scripts/wine-run.sh"] [-v]

The port must be free: run it where nothing else uses 8080, e.g. in a network namespace of its
own. Standard library only; curl must be installed. Every wait is bounded."""

import argparse
import pathlib
import re
import shlex
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from wire_read import read_until_close

SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[2]
PORT = 8080
PROGRAM = []  # launcher words followed by the program, set from the command line

STAMP = rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
SHORT_LINK_LINE = re.compile(rb"Short URL: http://localhost:8080/([A-Za-z0-9]{8})\n")
START_LINE = re.compile(STAMP + rb"Server starting on port 8080\.\.\.\n")
LISTEN_FAILURE_LINE = re.compile(STAMP + rb"listen tcp :8080: bind: ([^\r\n]+)\n")

# Wine can take several seconds to start a program, more on a loaded machine.
START_LIMIT = 60.0


def demonstration_url():
    """The URL the program shortens at start-up, as compiled in."""
    source = (SOURCE_ROOT / "cmd" / "main.cpp").read_text()
    found = re.search(r'\bdemonstrationURL\s*=\s*"([^"\\]*)"', source)
    if not found:
        raise AssertionError("no demonstrationURL literal in cmd/main.cpp")
    return found.group(1)


def curl_head(url):
    """Status line and header fields of a GET, as curl received them."""
    done = subprocess.run(
        ["curl", "-s", "-g", "-i", "--max-time", "10", url], capture_output=True, timeout=20
    )
    if done.returncode != 0:
        raise AssertionError(f"curl {url} failed with {done.returncode}: {done.stderr!r}")
    return done.stdout.split(b"\r\n\r\n", 1)[0].split(b"\r\n")


class Run:
    """One run of the program with its standard output and error going to files."""

    def __init__(self):
        self.stdout = tempfile.TemporaryFile()
        self.stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            PROGRAM, stdin=subprocess.DEVNULL, stdout=self.stdout, stderr=self.stderr
        )

    def output(self):
        self.stdout.seek(0)
        self.stderr.seek(0)
        return self.stdout.read(), self.stderr.read()

    def wait_until_serving(self):
        # The console lines come before the listener opens: poll until a connection is taken.
        deadline = time.monotonic() + START_LIMIT
        while True:
            if self.process.poll() is not None:
                raise AssertionError(
                    f"program exited with {self.process.returncode}; output {self.output()!r}"
                )
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError(f"nothing accepted on port {PORT} in {START_LIMIT} s")
                time.sleep(0.1)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=20)
        self.stdout.close()
        self.stderr.close()


class ServingProgramTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.program = Run()
        try:
            cls.program.wait_until_serving()
        except BaseException:
            cls.program.stop()
            raise
        stdout, _ = cls.program.output()
        line = SHORT_LINK_LINE.fullmatch(stdout)
        cls.code = line.group(1).decode() if line else None

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()

    def test_console_lines_are_exact_bytes(self):
        stdout, stderr = self.program.output()
        self.assertIsNotNone(SHORT_LINK_LINE.fullmatch(stdout), f"standard output {stdout!r}")
        self.assertIsNotNone(START_LINE.fullmatch(stderr), f"standard error {stderr!r}")

    def test_printed_link_redirects_over_ipv4_and_ipv6(self):
        self.assertIsNotNone(self.code, "no short link was printed")
        want = b"Location: " + demonstration_url().encode()
        for host in ("localhost", "127.0.0.1", "[::1]"):
            with self.subTest(host=host):
                head = curl_head(f"http://{host}:{PORT}/{self.code}")
                self.assertEqual(head[0], b"HTTP/1.1 302 Found")
                self.assertIn(want, head[1:])

    def test_request_without_host_gets_the_servers_own_400_and_is_closed(self):
        want = (
            b"HTTP/1.1 400 Bad Request: missing required Host header\r\n"
            b"Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            b"400 Bad Request: missing required Host header"
        )
        with socket.create_connection(("127.0.0.1", PORT), timeout=10) as sock:
            sock.sendall(f"GET /{self.code or ''} HTTP/1.1\r\n\r\n".encode())
            received, closed = read_until_close(sock, 10.0)
        self.assertEqual(received, want)
        self.assertTrue(closed, "the server left the connection open")


class PortTakenTest(unittest.TestCase):
    def test_logs_the_bind_failure_and_exits_with_status_1(self):
        holders = [
            ("IPv4 and IPv6", socket.AF_INET6, "::"),
            ("IPv4 only", socket.AF_INET, "0.0.0.0"),
        ]
        for name, family, address in holders:
            with self.subTest(holder=name):
                with socket.socket(family, socket.SOCK_STREAM) as holder:
                    if family == socket.AF_INET6:
                        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                    holder.bind((address, PORT))
                    holder.listen()
                    # Pipes this time: redirected to a pipe, the bytes must be exact too.
                    done = subprocess.run(
                        PROGRAM,
                        stdin=subprocess.DEVNULL,
                        capture_output=True,
                        timeout=START_LIMIT,
                    )
                self.assertEqual(done.returncode, 1, f"output {done.stdout!r} {done.stderr!r}")
                self.assertIsNotNone(SHORT_LINK_LINE.fullmatch(done.stdout), repr(done.stdout))
                lines = done.stderr.splitlines(keepends=True)
                self.assertEqual(len(lines), 2, repr(done.stderr))
                self.assertIsNotNone(START_LINE.fullmatch(lines[0]), repr(done.stderr))
                failure = LISTEN_FAILURE_LINE.fullmatch(lines[1])
                self.assertIsNotNone(failure, repr(done.stderr))
                print(f"\n  port taken ({name}): {lines[1].decode().strip()}", file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program", help="the program, e.g. build/windows/cmd/urlshortener.exe")
    parser.add_argument(
        "--launcher",
        default=str(SOURCE_ROOT / "scripts" / "wine-run.sh"),
        help='command words that run it, e.g. "scripts/wine-run.sh"; "" for none',
    )
    args, rest = parser.parse_known_args()
    PROGRAM[:] = shlex.split(args.launcher) + [args.program]
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
