#!/usr/bin/env python3
"""Cuts a poll's connection after the server's Nth byte and checks what the
poller makes of it.

    cut_sweep.py POP3POLL SERVERS_DIR

A relay between pop3poll and the test Dovecot forwards the client's bytes
as they come and the server's up to byte N, then ends the connection to the
client with a FIN or a reset. N runs over every line boundary of the
server's stream, a byte either side of it and the middle of each line, and
over every TLS record edge and a byte either side: in clear (the library's
own conversation and the fast one), over TLS on 995, and on a port-110
account's plain connection and its STLS upgrade (pop3poll's defaults but
where named). Every cut before the end of the last answer must read as a
lost connection (exit 7, "connection lost during the poll"; inside a TLS
handshake, before any login, the TLS failure that says the connection ended
there): never as a poll with fewer mails, never as a refused login. The poll
after each cut must list every mail with its mark.

Each poll starts from a copy of one store made beforehand (two polls and a
mark), so each sees the same conversation. Every wait is bounded."""
import email.utils
import json
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

POP3POLL, SERVERS = sys.argv[1], sys.argv[2]
EMULATOR = os.environ.get("POP3POLL_EMULATOR", "").split()
WORK = tempfile.mkdtemp(prefix="pop3lib-cut-sweep-")
POLL_LIMIT = 30  # seconds for one pop3poll process; a cut must never wait
LOST = (7, "protocol", "connection lost during the poll")


def env():
    values = {}
    with open(os.path.join(SERVERS, "servers.env")) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            values[key] = value
    return values


ENV = env()
USER, CA = ENV["USER"], ENV["CA_FILE"]


class Relay:
    """Listens on one loopback port for the whole variant (the store's account
    and the poller's hints stay the same); each connection is relayed under
    the cut set when it arrived."""

    def __init__(self, target, listen):
        self.target = target
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(listen)
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.cut = None  # (n, "fin" | "rst"), or None: relay everything
        self.record = []  # the server's bytes of the last connection, as received
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                cut = self.cut
                self.record = []
                record = self.record
            threading.Thread(target=self.serve, args=(client, cut, record), daemon=True).start()

    def serve(self, client, cut, record):
        # One thread a connection: a socket another thread waits on would not
        # send its reset on close.
        try:
            upstream = socket.create_connection(self.target, timeout=10)
        except OSError:
            client.close()
            return
        sent = 0
        limit = None if cut is None else cut[0]
        deadline = time.monotonic() + POLL_LIMIT
        open_ends = {client, upstream}
        while open_ends and (limit is None or sent < limit) and time.monotonic() < deadline:
            ready, _, _ = select.select(list(open_ends), [], [], 1)
            for s in ready:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                other = upstream if s is client else client
                if not data:
                    open_ends.discard(s)
                    try:
                        other.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    continue
                if s is upstream and limit is not None:
                    data = data[: limit - sent]
                try:
                    other.sendall(data)
                except OSError:
                    open_ends.clear()
                if s is upstream:
                    record.append(data)
                    sent += len(data)
        upstream.close()
        if cut is not None and cut[1] == "rst":
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif cut is not None:
            # A FIN; input left unread at close() would turn it into a reset.
            try:
                client.shutdown(socket.SHUT_WR)
                client.settimeout(5)
                while client.recv(65536):
                    pass
            except OSError:
                pass
        client.close()

def cut_points(stream):
    """Line boundaries (and a byte either side, and mid-line) where the
    stream is text; TLS record edges (and a byte either side) where it is
    TLS. Also where the last answer ends: a TLS server's close_notify (an
    encrypted record of 19 bytes) comes after it."""
    points = {0}
    p = 0
    last = len(stream)
    before = None  # where the record before the last began
    while p < len(stream):
        if stream[p] in (0x14, 0x15, 0x16, 0x17) and stream[p + 1 : p + 2] == b"\x03":
            if p + 5 > len(stream):
                break
            length = int.from_bytes(stream[p + 3 : p + 5], "big")
            end = p + 5 + length
            points.update((end - 1, end, end + 1))
            if end == len(stream) and length == 19:
                last = p
            elif end < len(stream):
                before = p
            p = end
            continue
        lf = stream.find(b"\n", p)
        end = len(stream) if lf < 0 else lf + 1
        points.update(((p + end) // 2, end - 1, end, end + 1))
        p = end
    # A TLS handshake's records need not be the same length in every poll
    # (a session resumed or not), so from the last answer's record on, a cut
    # may fall on either side of that answer's end in the poll itself: it
    # reads as a whole poll or as a lost connection.
    either = before if last < len(stream) and before is not None else last
    return sorted(n for n in points if 0 <= n < len(stream)), last, either


def in_handshake(got):
    """A cut in a TLS handshake (on 995, or after STLS) ends it before the
    login: the poller's TLS class, in words that say the connection ended
    there. Before the server's hello nothing tells a cut from a port without
    TLS."""
    code, cls, text = got
    return code == 5 and cls == "tls" and text is not None and (
        "in the middle of the TLS handshake" in text
        or text.endswith("closed the connection in the TLS handshake (no TLS on this port?)"))


def reset_before_any_byte(got, n, mode):
    """A reset before the server's first byte can reach the client while its
    connect is still under way (on a busy machine): then no connection was
    made, and the poller says so."""
    code, cls, text = got
    return n == 0 and mode == "rst" and code == 4 and cls == "connect" and text is not None and (
        "Connection reset by peer" in text)


def poll(args, store):
    command = EMULATOR + [POP3POLL, "--json", "--store", store, "--password-file", os.path.join(WORK, "pw")]
    try:
        done = subprocess.run(command + args, capture_output=True, timeout=POLL_LIMIT)
    except subprocess.TimeoutExpired:
        return None, None, "pop3poll did not end"
    try:
        account = json.loads(done.stdout.decode().splitlines()[0])["accounts"][0]
    except (IndexError, ValueError, KeyError):
        account = None
    return done.returncode, account, done.stderr.decode(errors="replace").strip()


def fill_mailbox():
    maildir = os.path.join(ENV["MAIL_ROOT"], USER, "Maildir")
    shutil.rmtree(maildir, ignore_errors=True)
    for sub in ("new", "cur", "tmp"):
        os.makedirs(os.path.join(maildir, sub))
    for i in (1, 2, 3):
        date = email.utils.formatdate(time.time() - (4 - i) * 3600)  # from the clock
        with open(os.path.join(maildir, "new", "%d.cut" % i), "w") as f:
            f.write("From: Cut <cut@example.org>\nSubject: mail %d\n"
                    "Date: %s\nMessage-ID: <%d@cut.example.org>\n\n"
                    "Body %d.\n" % (i, date, i, i))
    for root, dirs, files in os.walk(os.path.join(ENV["MAIL_ROOT"], USER)):
        for name in [root] + [os.path.join(root, n) for n in dirs + files]:
            shutil.chown(name, "nobody", "nogroup")


def variant(name, url_scheme, target, options, listen=("127.0.0.1", 0)):
    """Returns the failures of one variant, and how many cuts it made."""
    relay = Relay(target, listen)
    url = "%s://%s@%s:%d" % (url_scheme, USER, listen[0], relay.port)
    base = os.path.join(WORK, name)
    os.makedirs(base)
    store = os.path.join(base, "store.xml")
    args = options + [url]
    code, first, err = poll(args, store)
    if code != 0 or first is None or len(first["mails"]) != 3:
        return ["%s: the first poll failed (%s): %s %s" % (name, code, first, err)], 0
    uids = [m["uid"] for m in first["mails"]]
    code, _, err = poll(["--mark-read", uids[0]] + args, store)
    if code != 0:
        return ["%s: marking failed (%s): %s" % (name, code, err)], 0
    # The conversation every cut poll has: the one after the mark.
    saved = os.path.join(base, "saved")
    os.makedirs(saved)
    for f in os.listdir(base):
        if f.startswith("store.xml"):
            shutil.copy(os.path.join(base, f), saved)
    code, _, err = poll(args, store)
    stream = b"".join(relay.record)
    if code != 0 or not stream:
        return ["%s: the recording poll failed (%s): %s" % (name, code, err)], 0
    failures = []
    cuts = 0
    run_dir = os.path.join(base, "run")
    points, last, either = cut_points(stream)
    for n in points:
        for mode in ("fin", "rst"):
            cuts += 1
            shutil.rmtree(run_dir, ignore_errors=True)
            shutil.copytree(saved, run_dir)
            run_store = os.path.join(run_dir, "store.xml")
            where = "%s, %s after byte %d of %d (%r)" % (name, mode, n, len(stream),
                                                        stream[max(0, n - 12) : n])
            relay.cut = (n, mode)
            began = time.monotonic()
            code, account, err = poll(args, run_store)
            if os.environ.get("CUT_SWEEP_VERBOSE"):
                print("%s: %s in %.2f s" % (where, code, time.monotonic() - began), flush=True)
            relay.cut = None
            reason = account.get("reason") if account else None
            got = (code, reason["class"], reason["text"]) if reason else (code, None, None)
            whole = code == 0 and account is not None and len(account["mails"]) == len(uids)
            if n >= either and either < last:
                if not whole and got != LOST:
                    failures.append("%s: at the end, read as %s; %s" % (where, got, err))
            elif n >= last:
                if not whole:
                    failures.append("%s: after the last answer, read as %s; %s" % (where, got, err))
            elif got != LOST and not in_handshake(got) and not reset_before_any_byte(got, n, mode):
                failures.append("%s: read as %s, not a lost connection; %s" % (where, got, err))
            code, after, err = poll(args, run_store)
            marks = {m["uid"]: m["mark"] for m in after["mails"]} if after else {}
            if code != 0 or sorted(marks) != sorted(uids) or marks.get(uids[0]) != 1:
                failures.append("%s: the next poll gave %s, mails %s: %s" % (where, code, marks, err))
    return failures, cuts


def main():
    pw = os.path.join(WORK, "pw")
    with open(os.open(pw, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(ENV["PASSWORD"] + "\n")
    fill_mailbox()
    dovecot = ENV["DOVECOT"]
    variants = [
        ("plain-library-conversation", "pop3", (dovecot, 110),
         ["--no-ssl", "--tls", "fallback", "--no-fast-poll", "--body"]),
        ("plain-fast", "pop3", (dovecot, 110), ["--no-ssl"]),
        ("tls", "pop3s", (dovecot, 995), ["--ca-file", CA]),
        # A port-110 account whose 995 gives no connection: plain, then STLS
        # (the hostile tests' address, whose turn this is: the certificate
        # names it).
        ("stls", "pop3", (dovecot, 110), ["--ca-file", CA], ("127.0.0.31", 110)),
    ]
    start = time.monotonic()
    failures = []
    for v in variants:
        found, cuts = variant(*v)
        print("%s: %d cuts, %d failures" % (v[0], cuts, len(found)), flush=True)
        failures += found
    print("%.1f s" % (time.monotonic() - start))
    for f in failures[:60]:
        print("FAIL: " + f)
    if len(failures) > 60:
        print("... and %d more" % (len(failures) - 60))
    return 1 if failures else 0


if __name__ == "__main__":
    try:
        status = main()
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(status)
