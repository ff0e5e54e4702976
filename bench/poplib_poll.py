#!/usr/bin/env python3
"""The TLS yardstick: Python's poplib doing the library's poll in-process
(USER, PASS, STAT, LIST, UIDL, TOP n 0 for the newest 16, QUIT), timed from
the connect to the answer of QUIT, certificate checked against the test CA.

    poplib_poll.py HOST PORT USER PASSWORD_FILE CA_FILE [REPETITIONS [SECONDS]]
    poplib_poll.py --once [--stls] HOST PORT USER PASSWORD_FILE [CA_FILE]
    poplib_poll.py --loop N [--stls] HOST PORT USER PASSWORD_FILE [CA_FILE]

Prints one JSON object: the median over repetitions of the mean poll time,
in microseconds, as Google Benchmark reports its repetitions. With --once:
one poll (plain POP3 when no CA_FILE is given, STLS with --stls), its
seconds on stdout. With --loop: N polls in this process, one second apart."""
import json
import poplib
import ssl
import statistics
import sys
import time


def poll(host, port, user, password, context, stls=False):
    if context is None or stls:
        box = poplib.POP3(host, port)
        if stls:
            box.stls(context)
    else:
        box = poplib.POP3_SSL(host, port, context=context)
    box.user(user)
    box.pass_(password)
    count, _ = box.stat()
    box.list()
    box.uidl()
    for n in range(max(1, count - 15), count + 1):
        box.top(n, 0)
    box.quit()


def read_password(password_file):
    with open(password_file) as f:
        return f.readline().rstrip("\r\n")


def once(args, polls=1):
    stls = bool(args) and args[0] == "--stls"
    if stls:
        args = args[1:]
    if len(args) not in (4, 5) or (stls and len(args) != 5):
        sys.exit(__doc__)
    host, port, user, password_file = args[:4]
    context = ssl.create_default_context(cafile=args[4]) if len(args) == 5 else None
    password = read_password(password_file)
    for n in range(polls):
        if n > 0:
            time.sleep(1)
        t0 = time.perf_counter()
        poll(host, int(port), user, password, context, stls)
        print("%.6f" % (time.perf_counter() - t0))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--once":
        return once(sys.argv[2:])
    if len(sys.argv) > 2 and sys.argv[1] == "--loop":
        return once(sys.argv[3:], int(sys.argv[2]))
    if len(sys.argv) not in (6, 7, 8):
        sys.exit(__doc__)
    host, port, user, password_file, ca_file = sys.argv[1:6]
    repetitions = int(sys.argv[6]) if len(sys.argv) > 6 else 5
    seconds = float(sys.argv[7]) if len(sys.argv) > 7 else 1.0
    password = read_password(password_file)
    context = ssl.create_default_context(cafile=ca_file)
    poll(host, int(port), user, password, context)  # warm-up, as Google Benchmark does
    means = []
    for _ in range(repetitions):
        times = []
        started = time.perf_counter()
        while time.perf_counter() - started < seconds:
            t0 = time.perf_counter()
            poll(host, int(port), user, password, context)
            times.append(time.perf_counter() - t0)
        means.append(sum(times) / len(times))
    print(json.dumps({"median_us": statistics.median(means) * 1e6,
                      "repetitions": repetitions, "polls": len(times) * repetitions}))


if __name__ == "__main__":
    main()
