#!/usr/bin/env python3
"""A TCP relay that records what the client sends, so that a test reads
from the server's side of the wire what went there in clear.

    recproxy.py LISTEN_ADDR LISTEN_PORT TARGET_ADDR TARGET_PORT RECORD LIFETIME_SECONDS

Every byte from a client is appended to RECORD as it passes (after STLS
that is the TLS records, never the text inside them). It ends by itself
after LIFETIME_SECONDS."""
import socket
import sys
import threading

LADDR, LPORT, TADDR, TPORT, RECORD, LIFETIME = (sys.argv[1], int(sys.argv[2]), sys.argv[3],
                                                 int(sys.argv[4]), sys.argv[5], int(sys.argv[6]))
lock = threading.Lock()


def pump(src, dst, record):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            if record:
                with lock, open(RECORD, "ab") as f:
                    f.write(data)
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(client):
    try:
        upstream = socket.create_connection((TADDR, TPORT), timeout=10)
        upstream.settimeout(None)
    except OSError:
        client.close()
        return
    threading.Thread(target=pump, args=(client, upstream, True), daemon=True).start()
    pump(upstream, client, False)
    client.close()
    upstream.close()


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((LADDR, LPORT))
listener.listen(16)
threading.Timer(LIFETIME, lambda: __import__("os")._exit(0)).start()
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
