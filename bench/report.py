#!/usr/bin/env python3
"""Turns one run's measurements (run_all.sh's output folder) into the
results table: target, measured, ratio or value against its limit, met.

    report.py DIR     reads DIR/{poll,engine,hyperfine,poplib,callgrind}.json
"""
import json
import os
import sys


def load(dir_, name):
    path = os.path.join(dir_, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


UNIT = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


def medians(gbench):
    """Median real time in microseconds, and the counters, per benchmark."""
    out = {}
    if gbench is None:
        return out
    for b in gbench["benchmarks"]:
        if b.get("error_occurred"):
            out[b["run_name"].split("/")[0] + "!error"] = b.get("error_message", "")
            continue
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        key = b["run_name"]
        for suffix in ("/min_time:1.000", "/min_time:2.000", "/manual_time", "/iterations:3",
                       "/iterations:5", "/iterations:20"):
            key = key.replace(suffix, "")
        out[key] = (b["real_time"] * UNIT[b["time_unit"]], b)
    return out


def row(rows, target, measured, value, limit, unit=""):
    if value is None:
        rows.append((target, measured or "not measured", "-", "not measured"))
        return
    met = "met" if value <= limit else "NOT met"
    rows.append((target, measured, "%.3g%s (limit %g%s)" % (value, unit, limit, unit), met))


def pair_row(rows, target, pair, limit):
    row(rows, target,
        pair and "%.0f us / %.0f us; CPU %.0f us / %.0f us" % (
            pair[1]["subject_us"], pair[1]["yardstick_us"], pair[1]["subject_cpu_us"],
            pair[1]["yardstick_cpu_us"]),
        pair and pair[1]["ratio"], limit)


def concurrent_row(rows, target, pair):
    row(rows, target,
        pair and "%.0f us / %.0f us; CPU of one poll %.0f us, of the 16 %.0f us" % (
            pair[1]["subject_us"], pair[1]["yardstick_us"], pair[1]["yardstick_cpu_us"],
            pair[1]["subject_cpu_us"]),
        pair and pair[1]["ratio"], 2.0)


def main():
    d = sys.argv[1]
    poll = medians(load(d, "poll.json"))
    engine = medians(load(d, "engine.json"))
    hyper = load(d, "hyperfine.json")
    poplib = load(d, "poplib.json")
    grind = load(d, "callgrind.json")
    rows = []
    t = lambda m, k: m[k][0] if k in m else None

    pair_row(rows, "plain poll, 16 headers: library / blocking C client (turn about)",
             poll.get("BM_PlainPair"), 1.05)

    tls = t(poll, "BM_LibraryTls")
    py = poplib and poplib["median_us"]
    row(rows, "TLS poll, 16 headers: library / Python poplib",
        tls and py and "%.0f us / %.0f us" % (tls, py), tls and py and tls / py, 0.9)

    run0, run64 = t(engine, "BM_EngineRun/0"), t(engine, "BM_EngineRun/64")
    lay0, lay64 = t(engine, "BM_LayerOnly/0"), t(engine, "BM_LayerOnly/64")
    own = run0 - lay0 if run0 and lay0 else None
    ir = grind and grind["run_ir"] - grind["layer_ir"]
    row(rows, "library CPU per 16-header run (scripted layer's share taken off)",
        own and "%.1f us (run %.1f - layer %.1f); %d instructions" % (own, run0, lay0, ir or 0),
        own, 50, " us")
    if None not in (run0, run64, lay0, lay64):
        lines = engine["BM_EngineRun/64"][1]["header_lines"] - engine["BM_EngineRun/0"][1]["header_lines"]
        slope = ((run64 - lay64) - (run0 - lay0)) / lines
        ir_line = grind and (grind["run64_ir"] - grind["layer64_ir"] - ir) / lines
        row(rows, "library CPU per header line parsed (slope over %d added lines)" % lines,
            "%.3f us; %.0f instructions" % (slope, ir_line or 0), slope, 1.0, " us")
    else:
        row(rows, "library CPU per header line parsed", None, None, 1.0)

    if grind and "list10000_ir" in grind:
        per_mail = (grind["list10000_ir"] - grind["list20_ir"]) / 9980.0
        row(rows, "instructions per listed mail (pop3poll, 10,000 against 20 mails listed)",
            "%d / %d instructions in all" % (grind["list10000_ir"], grind["list20_ir"]),
            per_mail, 1000)
    else:
        row(rows, "instructions per listed mail", None, None, 1000)

    if hyper:
        by = {r["command"]: r for r in hyper["results"]}
        p, c = by.get("pop3poll"), by.get("curl")
        row(rows, "pop3poll process / curl (one connection, same listing and TOPs)",
            p and c and "%.2f ms / %.2f ms (medians)" % (p["median"] * 1e3, c["median"] * 1e3),
            p and c and p["median"] / c["median"], 0.7)
    else:
        row(rows, "pop3poll process / curl", None, None, 0.7)

    pa, pb = t(poll, "BM_LibraryPopa3d"), t(poll, "BM_BlockingPopa3d")
    row(rows, "16-header poll of popa3d (Nagle + delayed ACK server)",
        pa and "%.1f ms (naive blocking client: %s)" % (pa / 1e3, "%.0f ms" % (pb / 1e3) if pb else "-"),
        pa and pa / 1e3, 30, " ms")

    concurrent_row(rows, "16 accounts x 8 mails at once / one account's poll (turn about)",
                   poll.get("BM_ConcurrentPair"))

    fast_raw = load(d, "poll_fast.json")
    fast = medians(fast_raw) if fast_raw else {}
    pair_row(rows, "fast conversation: plain poll / blocking C client (turn about)",
             fast.get("BM_PlainPair"), 1.0)
    tls = t(fast, "BM_LibraryTls")
    row(rows, "fast conversation: TLS poll / Python poplib",
        tls and py and "%.0f us / %.0f us" % (tls, py), tls and py and tls / py, 0.9)
    concurrent_row(rows, "fast conversation: 16 accounts at once / one account's poll",
                   fast.get("BM_ConcurrentPair"))

    for arg, name, limit in (("0", "header-only", 8), ("1", "with body previews", 80)):
        h = poll.get("BM_HeapPerAccount/" + arg)
        kib = h and h[1]["bytes"] / 1024.0
        row(rows, "slab heap per account, 16 mails, " + name,
            h and "%d bytes" % h[1]["bytes"], kib, limit, " KiB")

    for k, v in list(poll.items()) + list(engine.items()):
        if k.endswith("!error"):
            rows.append((k[:-6], "error: " + v, "-", "not measured"))

    widths = [max(len(r[i]) for r in rows + [("target", "measured", "ratio / value", "met")])
              for i in range(4)]
    line = lambda r: "| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |"
    print(line(("target", "measured", "ratio / value", "met")))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))


if __name__ == "__main__":
    main()
