#!/usr/bin/env python3
"""The round-trip table from bench/rtt.sh's rtt.tsv: per client and case the
median connection time over the repetitions and the client turns (a range
when they differed), for every round trip and transport; then the targets.

    rtt_report.py RTT_TSV"""
import csv
import statistics
import sys
from collections import defaultdict

CLIENT_ORDER = ["library fast on", "library fast off", "pipelined", "blocking", "curl", "poplib"]
CASE_ORDER = ["first", "unchanged", "new_mail"]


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
            rows[(r["client"], r["case"], col)].append((int(r["turns"]), float(r["ms"])))
    keys = sorted({(c, k) for c, k, _ in rows},
                  key=lambda ck: (CLIENT_ORDER.index(ck[0]) if ck[0] in CLIENT_ORDER else 99,
                                  CASE_ORDER.index(ck[1])))

    def median(client, case, col):
        got = rows.get((client, case, col))
        return statistics.median(ms for _, ms in got) if got else None

    print("| client | poll | " + " | ".join("%d ms %s" % c for c in columns) + " |")
    print("|---|---|" + "---|" * len(columns))
    for client, case in keys:
        cells = []
        for col in columns:
            got = rows.get((client, case, col))
            if not got:
                cells.append("-")
                continue
            turns = sorted({t for t, _ in got})
            t = str(turns[0]) if len(turns) == 1 else "%d-%d" % (turns[0], turns[-1])
            cells.append("%.0f ms, %s turns" % (median(client, case, col), t))
        print("| %s | %s | %s |" % (client, case.replace("_", " "), " | ".join(cells)))
    print()
    if not any(c == "library fast on" for c, _ in keys):
        print("library fast on: not built (pop3poll has no --no-fast-poll)")
        print()
    subjects = [c for c in ("library fast on", "library fast off") if any(k[0] == c for k in keys)]
    print("| ratio | poll | " + " | ".join("%d ms %s" % c for c in columns) + " |")
    print("|---|---|" + "---|" * len(columns))
    for subject in subjects:
        for case in CASE_ORDER:
            for yard, label in (("pipelined", "%s / pipelined (limit 1.1)"),
                                ("curl", "curl / %s (limit >= 5)"),
                                ("poplib", "poplib / %s (limit >= 5)")):
                cells = []
                for col in columns:
                    s = median(subject, case, col)
                    # curl and poplib poll the same way every time: their full poll
                    y = median(yard, case if yard == "pipelined" else "first", col)
                    if s is None or y is None:
                        cells.append("-")
                    else:
                        cells.append("%.2f" % (s / y if yard == "pipelined" else y / s))
                print("| %s | %s | %s |" % (label % subject, case.replace("_", " "), " | ".join(cells)))


if __name__ == "__main__":
    main()
