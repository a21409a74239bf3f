"""The real program when accepting fails for good: under seccomp_launcher --no-io-uring
--accept-fails every accept() fails with EINVAL, a failure no retry can mend. The program must
log it after its two start-up lines and exit with status 1.

Arguments: the launcher, then the program. Port 8080, so run it in a network namespace."""

import re
import socket
import subprocess
import sys
import time
import unittest

LAUNCHER, BINARY = sys.argv[1], sys.argv[2]
STAMP = rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


class AcceptFailureTest(unittest.TestCase):
    def test_logs_the_failure_and_exits_with_status_1(self):
        program = subprocess.Popen(
            [LAUNCHER, "--no-io-uring", "--accept-fails", BINARY],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 10
            while program.poll() is None and time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", 8080), timeout=1).close()
                except OSError:
                    pass
                time.sleep(0.05)
            out, err = program.communicate(timeout=10)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
        self.assertEqual(program.returncode, 1)
        self.assertRegex(out, rb"^Short URL: http://localhost:8080/[A-Za-z0-9]{8}\n$")
        self.assertRegex(err, re.compile(
            rb"^" + STAMP + rb"Server starting on port 8080\.\.\.\n" +
            STAMP + rb"accept tcp (\[::\]|0\.0\.0\.0):8080: accept: Invalid argument\n$"))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + ["-v"])
