#!/usr/bin/env python3
"""A Docker daemon stand-in on a Unix socket for load runs: the ping offers
API 1.47 and the container list is empty. Usage: fake_docker.py SOCKET"""
import os
import socket
import sys

path = sys.argv[1]
if os.path.exists(path):
    os.unlink(path)
server = socket.socket(socket.AF_UNIX)
server.bind(path)
server.listen(16)
while True:
    conn, _ = server.accept()
    # An agent stopped in the middle of its inventory leaves before the answer:
    # that connection is dropped, and the next one is served.
    try:
        with conn:
            request = conn.recv(65536)
            if request.startswith(b"HEAD"):
                conn.sendall(b"HTTP/1.1 200 OK\r\nApi-Version: 1.47\r\nContent-Length: 2\r\n\r\n")
            elif b"/containers/json" in request.split(b"\r\n", 1)[0]:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Content-Length: 2\r\n\r\n[]")
            else:
                conn.sendall(b"HTTP/1.1 200 OK\r\nApi-Version: 1.47\r\nContent-Length: 2\r\n\r\nOK")
    except OSError:
        pass
