#!/usr/bin/env python3
"""The container image archive: one OCI image index listing a linux/amd64 and a linux/arm64
image. Each image is run the way a container runtime runs it, without one: its layers are
unpacked into a root filesystem, and its entrypoint started as the image's user, chrooted into
that root, in mount, PID and network namespaces of its own. The amd64 program runs with
io_uring refused by a seccomp filter, as default container profiles refuse it; the arm64 one
under qemu-aarch64-static, copied into the root as a runtime's binfmt emulator would serve it,
which passes no io_uring through either.

Usage: image_test.py ARCHIVE SECCOMP_LAUNCHER    (as root: it makes named network namespaces)

Checks: the index lists exactly the two platforms; each image holds only its listed files, the
program built for its machine, and under 1 MB of layers; its configuration (user, port,
entrypoint, labels); the short-link line, alone on standard output; the 302 behind the link,
with curl; that the program serves without io_uring (it holds no ring, only an epoll
instance); that its start line is in UTC, as the image has no zone data; and that SIGTERM ends
it at once, with nothing left listening on the port."""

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
# What a pull of one platform's image downloads: its layers as stored, compressed.
MAX_LAYER_BYTES = 1000 * 1000
PLATFORMS = {"amd64", "arm64"}
INDEX_TYPE = "application/vnd.oci.image.index.v1+json"
# ELF e_machine of each platform's programs.
ELF_MACHINES = {"amd64": 62, "arm64": 183}
QEMU = "/usr/bin/qemu-aarch64-static"


def blob(layout, digest):
    algorithm, value = digest.split(":")
    return os.path.join(layout, "blobs", algorithm, value)


def read_json(layout, digest):
    with open(blob(layout, digest)) as document:
        return json.load(document)


def platform_manifests(layout):
    """Each platform's manifest descriptor, from the index that index.json names."""
    with open(os.path.join(layout, "index.json")) as index_file:
        top = json.load(index_file)["manifests"]
    if len(top) != 1 or top[0]["mediaType"] != INDEX_TYPE:
        raise AssertionError(f"index.json should name one image index: {top}")
    found = {}
    for descriptor in read_json(layout, top[0]["digest"])["manifests"]:
        platform = descriptor["platform"]
        if platform["os"] != "linux" or platform["architecture"] in found:
            raise AssertionError(f"unexpected platform {platform}")
        found[platform["architecture"]] = descriptor
    return found


def unpack(archive, arch, into):
    """The image's manifest and configuration, and its root filesystem made under `into`."""
    layout = os.path.join(into, "layout")
    with tarfile.open(archive) as oci:
        oci.extractall(layout)
    manifest = read_json(layout, platform_manifests(layout)[arch]["digest"])
    config = read_json(layout, manifest["config"]["digest"])
    root = os.path.join(into, "root")
    os.mkdir(root)
    for layer in manifest["layers"]:
        with tarfile.open(blob(layout, layer["digest"])) as files:  # plain or compressed
            files.extractall(root, numeric_owner=True)
    return manifest, config, root


def elf_machine(path):
    """The ELF header's e_machine, and whether the program names an interpreter (is dynamic)."""
    with open(path, "rb") as program:
        data = program.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise AssertionError(f"{path} is not a 64-bit little-endian ELF file")
    machine = int.from_bytes(data[18:20], "little")
    phoff = int.from_bytes(data[32:40], "little")
    phentsize = int.from_bytes(data[54:56], "little")
    phnum = int.from_bytes(data[56:58], "little")
    types = [int.from_bytes(data[phoff + i * phentsize:][:4], "little") for i in range(phnum)]
    return machine, 3 in types  # PT_INTERP


def files_under(root):
    found = set()
    for directory, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(directory, name), root))
    return found


class IndexTest(unittest.TestCase):
    def test_lists_one_linux_image_for_each_platform(self):
        with tempfile.TemporaryDirectory(prefix="image-test-") as layout:
            with tarfile.open(ARCHIVE) as oci:
                oci.extractall(layout)
            self.assertEqual(set(platform_manifests(layout)), PLATFORMS)


class ImageTest:
    """The checks every platform's image passes; a subclass per platform says how a runtime
    there would start its entrypoint."""

    ARCH = ""
    # Of the container's own namespaces, those made with unshare (the network one is named).
    NAMESPACES = ["--mount", "--pid"]

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="image-test-")
        cls.manifest, cls.config, cls.root = unpack(ARCHIVE, cls.ARCH, cls.scratch)
        cls.netns = f"urlshortener-image-{cls.ARCH}-{os.getpid()}"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def entrypoint_command(self, user):
        """The command that starts the entrypoint as `user`, chrooted into the root; the
        process's executable is then EXECUTABLE, inside the root."""
        raise NotImplementedError

    def prepare_runtime(self):
        """Whatever the runtime of this platform brings into the root."""

    def test_holds_only_its_files_and_is_small(self):
        self.assertEqual(files_under(self.root), FILES)
        size = sum(os.path.getsize(os.path.join(self.root, f)) for f in FILES)
        self.assertLess(size, MAX_IMAGE_BYTES)
        layers = sum(layer["size"] for layer in self.manifest["layers"])
        self.assertLess(layers, MAX_LAYER_BYTES)
        print(f"\n{self.ARCH} image: {size} bytes unpacked, {layers} bytes of layers",
              file=sys.stderr)

    def test_program_is_built_for_its_platform_and_linked_statically(self):
        self.assertEqual(self.config["architecture"], self.ARCH)
        self.assertEqual(self.config["os"], "linux")
        machine, dynamic = elf_machine(os.path.join(self.root, PROGRAM.lstrip("/")))
        self.assertEqual(machine, ELF_MACHINES[self.ARCH])
        self.assertFalse(dynamic, "the program names an interpreter the image does not hold")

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

    def in_netns(self, *command, **options):
        return subprocess.run(["ip", "netns", "exec", self.netns, *command], **options)

    def test_serves_as_a_runtime_runs_it_and_stops_at_once(self):
        subprocess.run(["ip", "netns", "add", self.netns], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", self.netns])
        self.in_netns("ip", "link", "set", "lo", "up", check=True)
        stdout = tempfile.TemporaryFile()
        self.addCleanup(stdout.close)
        stderr = tempfile.TemporaryFile()
        self.addCleanup(stderr.close)
        user = self.config["config"]["User"]
        self.prepare_runtime()
        # What a runtime does, in order: namespaces, the image's root, its user, its entrypoint
        # with the image's environment (none but PATH) and no arguments.
        runtime = subprocess.Popen(
            ["ip", "netns", "exec", self.netns, "unshare", *self.NAMESPACES, "--fork",
             "--kill-child=SIGKILL", "--", *self.entrypoint_command(user)],
            stdout=stdout, stderr=stderr, stdin=subprocess.DEVNULL,
            env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"},
        )
        self.addCleanup(runtime.wait)
        self.addCleanup(runtime.kill)
        program = self.program_pid(runtime.pid)
        # The program outlives its runtime's kill: switching to the image's user cleared the
        # parent-death signal that would have ended it.
        self.addCleanup(self.kill_if_running, program)
        match = self.short_link(stdout)

        reply = self.curl(match[1])
        self.assertIn("HTTP/1.1 302 Found\r\n", reply)
        self.assertIn("\r\nLocation: https://www.wikipedia.org/\r\n", reply)
        # Nothing else on standard output, whichever engine serves.
        stdout.seek(0)
        self.assertEqual(stdout.read().decode(), match[0])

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
        refused = self.in_netns("curl", "-s", "-o", "/dev/null", "--max-time", "2",
                           "http://127.0.0.1:8080/", capture_output=True)
        self.assertEqual(refused.returncode, 7, "something still listens on port 8080")

    @staticmethod
    def kill_if_running(pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def program_pid(self, runtime_pid):
        """The entrypoint's process as seen from here: unshare's child, once it is the program
        (or the emulator running it)."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            for task in os.listdir(f"/proc/{runtime_pid}/task"):
                with open(f"/proc/{runtime_pid}/task/{task}/children") as children:
                    for pid in children.read().split():
                        try:
                            if os.readlink(f"/proc/{pid}/exe").endswith(self.EXECUTABLE):
                                return int(pid)
                        except OSError:
                            pass
            time.sleep(0.05)
        self.fail("the entrypoint never ran")

    def short_link(self, stdout):
        """The short-link line's match, once the program has written it."""
        deadline = time.monotonic() + 10
        while True:
            stdout.seek(0)
            line = stdout.read().decode()
            if line.endswith("\n") or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        match = re.fullmatch(r"Short URL: http://localhost:8080/([A-Za-z0-9]{8})\n", line)
        self.assertTrue(match, line)
        return match

    def curl(self, code):
        deadline = time.monotonic() + 10
        while True:
            done = self.in_netns("curl", "-si", "--max-time", "2", f"http://localhost:8080/{code}",
                            capture_output=True)
            if done.returncode == 0 or time.monotonic() > deadline:
                return done.stdout.decode()
            time.sleep(0.05)


class Amd64ImageTest(ImageTest, unittest.TestCase):
    ARCH = "amd64"
    EXECUTABLE = PROGRAM

    def entrypoint_command(self, user):
        return [LAUNCHER, "--no-io-uring", "chroot", f"--userspec={user}", self.root, PROGRAM]


class Arm64ImageTest(ImageTest, unittest.TestCase):
    ARCH = "arm64"
    # A runtime on an amd64 machine runs arm64 images through a binfmt emulator it holds open
    # from outside the container; the test copies one into the root instead, for this test only.
    EXECUTABLE = "/.qemu-aarch64-static"
    # Not the first process of a PID namespace: qemu ends an emulated program that dies of a
    # signal by sending that signal to itself, which the kernel ignores for a namespace's first
    # process, so qemu would wait forever. An arm64 machine runs the program itself, which
    # ends as the amd64 test shows.
    NAMESPACES = ["--mount"]

    def prepare_runtime(self):
        shutil.copy(QEMU, self.root + self.EXECUTABLE)
        self.addCleanup(os.unlink, self.root + self.EXECUTABLE)

    def entrypoint_command(self, user):
        return ["chroot", f"--userspec={user}", self.root, self.EXECUTABLE, PROGRAM]


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
