#!/usr/bin/env python3
"""The container image, run the way a container runtime runs it, without one: its OCI archive
is unpacked into a root filesystem, and its entrypoint started as the image's user, chrooted
into that root, in mount, PID and network namespaces of its own, with io_uring refused by a
seccomp filter as default container profiles refuse it.

Usage: image_test.py ARCHIVE SECCOMP_LAUNCHER    (as root: it makes a named network namespace)

Checks: the image holds only its listed files and is small; its configuration (user, port,
entrypoint, labels); the short-link line; the 302 behind the link, with curl; that the program
serves without io_uring (it holds no ring, only an epoll instance); that its start line is in
UTC, as the image has no zone data; and that SIGTERM ends it at once, with nothing left
listening on the port."""

import datetime
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

ARCHIVE, LAUNCHER = sys.argv[1], os.path.abspath(sys.argv[2])
PROGRAM = "/usr/bin/urlshortener"
FILES = {"etc/passwd", "etc/group", "usr/share/doc/urlshortener/LICENSE", "usr/bin/urlshortener"}
MAX_IMAGE_BYTES = 5 * 1000 * 1000
NETNS = f"urlshortener-image-{os.getpid()}"


def blob(layout, digest):
    algorithm, value = digest.split(":")
    return os.path.join(layout, "blobs", algorithm, value)


def unpack(archive, into):
    """The image's configuration, and its root filesystem made under `into`."""
    layout = os.path.join(into, "layout")
    with tarfile.open(archive) as oci:
        oci.extractall(layout)
    with open(os.path.join(layout, "index.json")) as index:
        manifest_digest = json.load(index)["manifests"][0]["digest"]
    with open(blob(layout, manifest_digest)) as manifest_file:
        manifest = json.load(manifest_file)
    with open(blob(layout, manifest["config"]["digest"])) as config_file:
        config = json.load(config_file)
    root = os.path.join(into, "root")
    os.mkdir(root)
    for layer in manifest["layers"]:
        with tarfile.open(blob(layout, layer["digest"])) as files:  # plain or compressed
            files.extractall(root, numeric_owner=True)
    return config, root


def files_under(root):
    found = set()
    for directory, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(directory, name), root))
    return found


def in_netns(*command, **options):
    return subprocess.run(["ip", "netns", "exec", NETNS, *command], **options)


class ImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="image-test-")
        cls.config, cls.root = unpack(ARCHIVE, cls.scratch)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_holds_only_its_files_and_is_small(self):
        self.assertEqual(files_under(self.root), FILES)
        size = sum(os.path.getsize(os.path.join(self.root, f)) for f in FILES)
        self.assertLess(size, MAX_IMAGE_BYTES)
        self.assertLess(os.path.getsize(ARCHIVE), MAX_IMAGE_BYTES)
        print(f"\nimage: {size} bytes unpacked, {os.path.getsize(ARCHIVE)} bytes archived",
              file=sys.stderr)

    def test_configuration(self):
        config = self.config["config"]
        self.assertEqual(config["Entrypoint"], [PROGRAM])
        self.assertFalse(config.get("Cmd"))
        self.assertEqual(config["User"], "65532:65532")
        self.assertIn("8080/tcp", config["ExposedPorts"])
        labels = config["Labels"]
        for key in ("version", "licenses", "description", "source"):
            self.assertTrue(labels.get(f"org.opencontainers.image.{key}"), key)
        self.assertEqual(labels["org.opencontainers.image.licenses"], "MIT")
        with open(os.path.join(self.root, "etc/passwd")) as passwd:
            user = passwd.read().split(":")
        self.assertEqual(user[2:4], ["65532", "65532"])

    def test_serves_as_a_runtime_runs_it_and_stops_at_once(self):
        subprocess.run(["ip", "netns", "add", NETNS], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", NETNS])
        in_netns("ip", "link", "set", "lo", "up", check=True)
        stderr = tempfile.TemporaryFile()
        self.addCleanup(stderr.close)
        user = self.config["config"]["User"]
        # What a runtime does, in order: namespaces, the image's root, its user, its entrypoint
        # with the image's environment (none but PATH) and no arguments.
        runtime = subprocess.Popen(
            ["ip", "netns", "exec", NETNS, "unshare", "--mount", "--pid", "--fork",
             "--kill-child=SIGKILL", "--", LAUNCHER, "--no-io-uring",
             "chroot", f"--userspec={user}", self.root, PROGRAM],
            stdout=subprocess.PIPE, stderr=stderr, stdin=subprocess.DEVNULL,
            env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"},
        )
        self.addCleanup(runtime.stdout.close)
        self.addCleanup(runtime.wait)
        self.addCleanup(runtime.kill)
        line = runtime.stdout.readline().decode()
        match = re.fullmatch(r"Short URL: http://localhost:8080/([A-Za-z0-9]{8})\n", line)
        self.assertTrue(match, line)
        program = self.program_pid(runtime.pid)
        # The program outlives its runtime's kill: switching to the image's user cleared the
        # parent-death signal that would have ended it.
        self.addCleanup(self.kill_if_running, program)

        reply = self.curl(match[1])
        self.assertIn("HTTP/1.1 302 Found\r\n", reply)
        self.assertIn("\r\nLocation: https://www.wikipedia.org/\r\n", reply)

        with open(f"/proc/{program}/status") as status:
            uid = re.search(r"^Uid:\s+(\d+)", status.read(), re.M)[1]
        self.assertEqual(uid, "65532")
        held = {os.readlink(f"/proc/{program}/fd/{fd}") for fd in os.listdir(f"/proc/{program}/fd")}
        self.assertNotIn("anon_inode:[io_uring]", held)
        self.assertIn("anon_inode:[eventpoll]", held)

        stderr.seek(0)
        log = stderr.read().decode()
        stamp = re.fullmatch(r"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) Server starting on port 8080\.\.\.\n", log)
        self.assertTrue(stamp, log)
        logged = datetime.datetime.strptime(stamp[1], "%Y/%m/%d %H:%M:%S")
        now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        self.assertLess(abs((now - logged).total_seconds()), 5, f"{log!r} is not UTC")

        # The runtime's stop: SIGTERM to the container's first process, which ends at once.
        stopped = time.monotonic()
        os.kill(program, signal.SIGTERM)
        runtime.wait(timeout=5)
        self.assertLess(time.monotonic() - stopped, 1.0)
        refused = in_netns("curl", "-s", "-o", "/dev/null", "--max-time", "2",
                           "http://127.0.0.1:8080/", capture_output=True)
        self.assertEqual(refused.returncode, 7, "something still listens on port 8080")

    @staticmethod
    def kill_if_running(pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def program_pid(self, runtime_pid):
        """The entrypoint's process as seen from here: unshare's child, once it is the program."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            for task in os.listdir(f"/proc/{runtime_pid}/task"):
                with open(f"/proc/{runtime_pid}/task/{task}/children") as children:
                    for pid in children.read().split():
                        try:
                            if os.readlink(f"/proc/{pid}/exe").endswith(PROGRAM):
                                return int(pid)
                        except OSError:
                            pass
            time.sleep(0.05)
        self.fail("the entrypoint never ran")

    def curl(self, code):
        deadline = time.monotonic() + 10
        while True:
            done = in_netns("curl", "-si", "--max-time", "2", f"http://localhost:8080/{code}",
                            capture_output=True)
            if done.returncode == 0 or time.monotonic() > deadline:
                return done.stdout.decode()
            time.sleep(0.05)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
