"""Reading from a socket the way the program tests need: everything until the server closes."""

import socket
import time


def read_until_close(sock, limit=5.0):
    """What arrives until the peer closes or `limit` seconds pass, and whether it closed."""
    deadline = time.monotonic() + limit
    received = b""
    while time.monotonic() < deadline:
        sock.settimeout(max(deadline - time.monotonic(), 0.01))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            return received, True
        received += chunk
    return received, False
