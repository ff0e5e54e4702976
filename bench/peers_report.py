#!/usr/bin/env python3
"""The peer table from bench/peers.sh's peers.tsv: per client, mode and case
the median connection time over the rounds, its spread (lowest to highest),
the client turns (a range when they differed) and the failed polls, for
every round trip and transport. The warm-up round (rep "warm") gives no
times; its failed polls are counted with the others.

    peers_report.py PEERS_TSV"""
import csv
import statistics
import sys
from collections import defaultdict

CLIENTS = ["pop3poll", "pipelined", "mpop", "fetchmail", "curl", "poplib"]
MODES = ["process", "one process"]
CASES = ["first", "unchanged", "new_mail"]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    rows = defaultdict(list)
    columns = []
    with open(sys.argv[1]) as f:
        for r in csv.DictReader(f, delimiter="\t"):
            col = (int(r["rtt"]), r["transport"])
            if col not in columns:
                columns.append(col)
            rows[(r["client"], r["mode"], r["case"], col)].append(r)
    warm = {k: [r for r in got if r["rep"] == "warm"] for k, got in rows.items()}
    rows = {k: [r for r in got if r["rep"] != "warm"] for k, got in rows.items()}
    order = lambda v, seq: seq.index(v) if v in seq else len(seq)
    keys = sorted({k[:3] for k in rows},
                  key=lambda k: (order(k[0], CLIENTS), order(k[1], MODES), order(k[2], CASES)))
    print("| client | mode | poll | " + " | ".join("%d ms %s" % c for c in columns) + " |")
    print("|---|---|---|" + "---|" * len(columns))
    for client, mode, case in keys:
        cells = []
        for col in columns:
            got = rows.get((client, mode, case, col))
            if not got:
                cells.append("-")
                continue
            good = [r for r in got if r["ok"] == "1" and r["ms"] != "-"]
            failed = len(got) - len(good)
            if not good:
                cells.append("%d of %d failed" % (failed, len(got)))
                continue
            ms = [float(r["ms"]) for r in good]
            turns = sorted({int(r["turns"]) for r in good})
            t = str(turns[0]) if len(turns) == 1 else "%d-%d" % (turns[0], turns[-1])
            cell = "%.0f ms (%.0f-%.0f), %s turns" % (statistics.median(ms), min(ms), max(ms), t)
            conns = max(int(r["conns"]) for r in good)
            if conns > 1:
                cell += ", %d connections" % conns
            if failed:
                cell += ", %d of %d failed" % (failed, len(got))
            cells.append(cell)
        print("| %s | %s | %s | %s |" % (client, mode, case.replace("_", " "), " | ".join(cells)))
    # A new process per poll, timed from outside: the process's start to its
    # exit (start-up, TLS context and store included), as a script sees it.
    print()
    print("A new process per poll, start to exit (the process's own time):")
    print()
    print("| client | poll | " + " | ".join("%d ms %s" % c for c in columns) + " |")
    print("|---|---|" + "---|" * len(columns))
    for client, mode, case in keys:
        if mode != "process":
            continue
        cells = []
        for col in columns:
            good = [r for r in rows.get((client, mode, case, col), [])
                    if r["ok"] == "1" and r.get("wall", "-") not in ("-", None)]
            if not good:
                cells.append("-")
                continue
            wall = [float(r["wall"]) for r in good]
            cells.append("%.0f ms (%.0f-%.0f)" % (statistics.median(wall), min(wall), max(wall)))
        print("| %s | %s | %s |" % (client, case.replace("_", " "), " | ".join(cells)))
    fails = defaultdict(int)
    total = defaultdict(int)
    for key in rows:
        got = rows[key] + warm[key]
        fails[key[0]] += sum(1 for r in got if r["ok"] != "1" or r["ms"] == "-")
        total[key[0]] += len(got)
    print()
    print("Failed polls, the warm-up round's included: " + ", ".join("%s %d of %d" % (c, fails[c], total[c])
                                      for c in sorted(total, key=lambda c: order(c, CLIENTS))))


if __name__ == "__main__":
    main()
