#!/usr/bin/env python3
"""A small POP3 server whose misbehaviour a test chooses, for the cases real
servers do not show on demand.

    fakepop3.py ADDR PORT DIR LIFETIME_SECONDS [--tls CERT KEY] [--stls CERT KEY]
                [--dns]

Mails are DIR/mails/*.eml in name order, the UID being the name without
".eml". Before each connection the server reads DIR/mode:
  ok        a normal POP3 server (USER test, PASS secret)
  stall     sends the greeting, then reads and never answers
  drop-top  answers normally until TOP, sends part of the header, then
            closes the connection
  hostile   refuses every PASS with a text full of terminal controls (ESC,
            BEL, DEL, C1 as raw bytes)
With --tls it speaks implicit TLS with the certificate given, unless the
mode spoils the handshake once the client's hello is in:
  reset     resets the connection
  close     closes it
  plain     answers in plain POP3 instead
With --stls it offers STLS on a plain port and upgrades with the certificate
given, unless the mode says otherwise:
  nostls        CAPA leaves STLS out, and STLS is refused
  nostls-first  so on the first connection only
  stls-plain    "+OK" to STLS, then plain POP3 instead of TLS
  stls-reset    "+OK" to STLS, then a reset once the client's hello is in
  stls-inject   "+OK" to STLS, then plain bytes once the client's hello is in
  stls-elsewhere  the upgrade shows elsewhere.pem from CERT's folder
  stls-first    STLS on the first connection only
A mode after "pipelining:" is that mode with PIPELINING in CAPA.
Every command received is appended to DIR/received as "N clear|tls LINE"
(N counts connections from 1), so a test sees what reached the server in
clear. DIR/listening appears once the port is bound. With --dns it also answers every DNS question on ADDR:53 (UDP) with
NXDOMAIN, a name server that knows no name. It ends by itself after
LIFETIME_SECONDS."""
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time

USER, PASSWORD = b"test", b"secret"


class Maildrop:
    def __init__(self, folder):
        self.folder = folder
        names = sorted(n for n in os.listdir(folder) if n.endswith(".eml"))
        self.mails = []
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                data = f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
            # a UID may hold any byte a file name can
            self.mails.append((os.fsencode(name[:-4]), data, name))
        self.deleted = set()

    def get(self, arg):
        try:
            n = int(arg)
        except ValueError:
            return None
        if 1 <= n <= len(self.mails) and n not in self.deleted:
            return n, self.mails[n - 1]
        return None

    def commit(self):
        for n in self.deleted:
            os.unlink(os.path.join(self.folder, self.mails[n - 1][2]))


class Handler(socketserver.StreamRequestHandler):
    timeout = 60

    def send(self, text):
        self.wfile.write(text if isinstance(text, bytes) else text.encode())
        self.wfile.flush()

    def handle(self):
        mode = read_mode(self.server.dir)
        self.pipelining = mode.startswith("pipelining:")
        if self.pipelining:
            mode = mode[len("pipelining:"):]
        self.number = self.server.numbers.pop(self.client_address, 0)
        self.secure = self.server.tls is not None
        self.send("+OK fake POP3 ready\r\n")
        if mode == "stall":
            while self.rfile.readline():
                pass
            return
        self.session(mode)

    def session(self, mode):
        drop = Maildrop(os.path.join(self.server.dir, "mails"))
        user = None
        authed = False
        while True:
            raw = self.rfile.readline()
            if not raw:
                return
            self.server.log(self.number, self.secure, raw.strip())
            words = raw.strip().split(b" ")
            cmd, args = words[0].upper(), words[1:]
            if cmd == b"CAPA":
                self.capa(mode)
                continue
            if cmd == b"STLS" and not authed:
                if not self.starttls(mode):
                    return
                continue
            if cmd == b"QUIT":
                if authed:
                    drop.commit()
                self.send("+OK bye\r\n")
                return
            if not authed:
                if cmd == b"USER" and args:
                    user = args[0]
                    self.send("+OK\r\n")
                elif cmd == b"PASS" and mode == "hostile":
                    self.send(b"-ERR \x1b]0;owned\x07 \x9b2J\x85 \x7f denied\r\n")
                elif cmd == b"PASS" and user == USER and b" ".join(args) == PASSWORD:
                    authed = True
                    self.send("+OK logged in\r\n")
                else:
                    self.send("-ERR not authorised\r\n")
                continue
            if not self.command(drop, cmd, args, mode):
                return

    def offers_stls(self, mode):
        if self.server.stls is None or self.secure or mode == "nostls":
            return False
        if mode == "stls-first":
            return self.number == 1
        return not (mode == "nostls-first" and self.number == 1)

    def capa(self, mode):
        lines = ["USER", "UIDL", "TOP"] + (["PIPELINING"] if self.pipelining else [])
        lines += ["STLS"] if self.offers_stls(mode) else []
        self.send("+OK\r\n" + "".join(line + "\r\n" for line in lines) + ".\r\n")

    # False when the connection is over.
    def starttls(self, mode):
        if not self.offers_stls(mode):
            self.send("-ERR no STLS here\r\n")
            return True
        self.send("+OK begin TLS\r\n")
        if mode == "stls-plain":
            self.send("+OK fake POP3 ready\r\n")
            spoil(self.connection, "close")
            return False
        if mode in ("stls-reset", "stls-inject"):
            spoil(self.connection, "reset" if mode == "stls-reset" else "inject")
            return False
        context = self.server.elsewhere if mode == "stls-elsewhere" else self.server.stls
        self.connection.settimeout(10)
        try:
            tls = context.wrap_socket(self.connection, server_side=True)
        except (ssl.SSLError, OSError):
            return False
        tls.settimeout(None)
        self.connection = tls
        self.rfile = tls.makefile("rb")
        self.wfile = tls.makefile("wb")
        self.secure = True
        return True

    def command(self, drop, cmd, args, mode):
        live = [(i + 1, m) for i, m in enumerate(drop.mails) if i + 1 not in drop.deleted]
        if cmd == b"STAT":
            self.send("+OK %d %d\r\n" % (len(live), sum(len(m[1]) for _, m in live)))
        elif cmd in (b"LIST", b"UIDL") and not args:
            self.send("+OK\r\n")
            for n, m in live:
                value = m[0] if cmd == b"UIDL" else str(len(m[1])).encode()
                self.send(b"%d %s\r\n" % (n, value))
            self.send(".\r\n")
        elif cmd == b"TOP" and len(args) == 2 and drop.get(args[0]):
            data = drop.get(args[0])[1][1]
            if mode == "drop-top":
                self.send(b"+OK\r\n" + data[: max(1, data.find(b"\r\n") + 2)])
                return False
            self.send_top(data, int(args[1]))
        elif cmd == b"DELE" and args and drop.get(args[0]):
            drop.deleted.add(drop.get(args[0])[0])
            self.send("+OK deleted\r\n")
        elif cmd == b"NOOP":
            self.send("+OK\r\n")
        else:
            self.send("-ERR unknown command\r\n")
        return True

    def send_top(self, data, lines):
        head, _, body = data.partition(b"\r\n\r\n")
        out = head.split(b"\r\n") + [b""] + body.split(b"\r\n")[:lines]
        stuffed = [b"." + line if line.startswith(b".") else line for line in out]
        self.send(b"+OK\r\n" + b"\r\n".join(stuffed) + b"\r\n.\r\n")


def read_mode(folder):
    try:
        with open(os.path.join(folder, "mode")) as f:
            return f.read().strip()
    except OSError:
        return "ok"


# Spoils a TLS handshake once the client's hello is in (so its TCP connection
# stood): a reset, a close, or plain bytes and a close.
def spoil(sock, how):
    sock.settimeout(5)
    try:
        sock.recv(4096)
        if how == "inject":
            sock.sendall(b"+OK\r\n")
    except OSError:
        pass
    if how == "reset":
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls = None
    stls = None
    elsewhere = None

    def log(self, number, secure, line):
        with self.log_lock, open(os.path.join(self.dir, "received"), "ab") as f:
            f.write(b"%d %s %s\n" % (number, b"tls" if secure else b"clear", line))

    def get_request(self):
        sock, peer = super().get_request()
        self.count += 1
        self.numbers[peer] = self.count
        mode = read_mode(self.dir)
        if self.tls and mode in ("reset", "close", "plain"):
            if mode == "plain":
                sock.sendall(b"+OK fake POP3 ready\r\n")
            spoil(sock, "close" if mode == "plain" else mode)
            raise OSError("handshake spoilt")
        if self.tls:
            sock.settimeout(10)
            try:
                sock = self.tls.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError):
                sock.close()
                raise OSError("handshake failed")
            sock.settimeout(None)
        return sock, peer


def nxdomain(addr):
    dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dns.bind((addr, 53))
    while True:
        query, peer = dns.recvfrom(512)
        if len(query) < 12:
            continue
        # same id and question, QR set, RD copied, RA set, RCODE 3
        flags = bytes([0x80 | (query[2] & 0x01), 0x83])
        dns.sendto(query[:2] + flags + query[4:6] + b"\0\0\0\0\0\0" + query[12:], peer)


def main():
    args = sys.argv[1:]
    tls = stls = elsewhere = dns = None

    def context(cert, key):
        c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        c.load_cert_chain(cert, key)
        return c

    if "--tls" in args:
        i = args.index("--tls")
        tls = context(args[i + 1], args[i + 2])
        del args[i:i + 3]
    if "--stls" in args:
        i = args.index("--stls")
        stls = context(args[i + 1], args[i + 2])
        other = os.path.join(os.path.dirname(args[i + 1]), "elsewhere")
        elsewhere = context(other + ".pem", other + ".key")
        del args[i:i + 3]
    if "--dns" in args:
        args.remove("--dns")
        dns = True
    addr, port, folder, lifetime = args[0], int(args[1]), args[2], float(args[3])
    if not addr.startswith("127."):
        sys.exit("fakepop3: loopback addresses only")
    os.makedirs(os.path.join(folder, "mails"), exist_ok=True)
    server = Server((addr, port), Handler)
    server.dir = folder
    server.tls = tls
    server.stls = stls
    server.elsewhere = elsewhere
    server.count = 0
    server.numbers = {}
    server.log_lock = threading.Lock()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    open(os.path.join(folder, "listening"), "w").close()
    if dns:
        threading.Thread(target=nxdomain, args=(addr,), daemon=True).start()
    time.sleep(lifetime)
    server.shutdown()


if __name__ == "__main__":
    main()
