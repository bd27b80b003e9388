"""The test X server keeps serving a client that connects just as the last
one leaves, as a restarting window does while a test polls the server."""
import os
import socket
import struct
import unittest

import support
from support import wait_for

# A client's connection setup: little-endian, protocol 11.0, no authorization.
SETUP_REQUEST = struct.pack("<cxHHHHxx", b"l", 11, 0, 0, 0)
SETUP_SUCCESS = b"\x01"


def open_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def connect(display):
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.connect("\0/tmp/.X11-unix/X" + display.lstrip(":"))
    return client


def set_up(client):
    """The first byte of the server's answer to the setup, b"" if it hung up."""
    try:
        client.sendall(SETUP_REQUEST)
        return client.recv(1)
    except (BrokenPipeError, ConnectionResetError):
        return b""


class XServerTest(unittest.TestCase):
    def test_a_client_connecting_as_the_last_one_leaves_is_served(self):
        x = support.XServer(320, 200)
        try:
            server = x.process.pid
            last = connect(x.display)
            self.assertEqual(set_up(last), SETUP_SUCCESS)
            before = open_count(server)
            with connect(x.display) as arriving:
                # The server has taken the new connection, but not its setup yet.
                wait_for(lambda: open_count(server) > before, what="the server to accept the connection")
                last.close()
                # The server has seen the last set-up client leave.
                wait_for(lambda: open_count(server) <= before, what="the server to close the connection")
                self.assertEqual(set_up(arriving), SETUP_SUCCESS)
        finally:
            x.stop()


if __name__ == "__main__":
    unittest.main()
