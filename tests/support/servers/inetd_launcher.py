#!/usr/bin/env python3
"""Accepts TCP connections on one loopback address and runs a program per
connection with the socket as its standard input and output, as inetd would.

    inetd_launcher.py ADDR PORT LIFETIME_SECONDS PROGRAM [ARGS...]

Ends by itself after LIFETIME_SECONDS so that a lost stop never leaves it
running for long."""
import os
import signal
import socket
import sys
import time


def main():
    addr, port, lifetime = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    program = sys.argv[4:]
    if not addr.startswith("127.") and addr != "::1":
        sys.exit("inetd_launcher: loopback addresses only")
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)  # children reap themselves
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((addr, port))
    listener.listen(16)
    listener.settimeout(1.0)
    deadline = time.monotonic() + lifetime
    while time.monotonic() < deadline:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        if os.fork() == 0:
            listener.close()
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
            os.dup2(conn.fileno(), 0)
            os.dup2(conn.fileno(), 1)
            conn.close()
            os.execv(program[0], program)
        conn.close()


if __name__ == "__main__":
    main()
