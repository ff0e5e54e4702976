#!/bin/sh
# The client's instructions for one short TLS conversation with Dovecot, with
# a full handshake and with a resumed one (callgrind, one count per
# connection; the first connection, which also loads the trust store, is left
# out). Writes OUT/tls_resume.md.
#
#   bench/tls_resume.sh BUILD_DIR OUT_DIR     (with bench.env's variables set)
set -eu
build=$1
out=$2
dir=$out/callgrind-tls
rm -rf "$dir"
mkdir -p "$dir"
for mode in full resume; do
  flag=
  [ "$mode" = full ] || flag=--resume
  valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$dir/$mode.%p" \
    "$build/bench/tls_resume" $flag "$BENCH_HOST" "$BENCH_TLS_PORT" "$BENCH_USER" \
    "$BENCH_PASSWORD_FILE" "$BENCH_CA_FILE" 21 >"$dir/$mode.log" 2>&1 || echo "tls_resume.sh: $mode run failed" >&2
done
python3 - "$dir" <<'PY' | tee "$out/tls_resume.md"
import glob, os, re, statistics, sys
d = sys.argv[1]
counts = {"full": [], "resumed": [], "failed": []}
for mode in ("full", "resume"):
    for f in glob.glob(os.path.join(d, mode + ".*")):
        m = re.search(r"\.(\d+)\.(\d+)$", f)
        if not m or m.group(2) == "1":  # the first connection: trust store, contexts
            continue
        text = open(f).read()
        kind = re.search(r"^desc: Trigger: Client Request: (\w+)", text, re.M).group(1)
        counts[kind].append(int(re.search(r"^summary: (\d+)", text, re.M).group(1)))
full, resumed = counts["full"], counts["resumed"]
print("| connection (TLS 1.3, USER/PASS/STAT/QUIT) | client instructions, median (lowest-highest) | connections |")
print("|---|---|---|")
for name, c in (("full handshake", full), ("resumed", resumed)):
    if c:
        print("| %s | %d (%d-%d) | %d |" % (name, statistics.median(c), min(c), max(c), len(c)))
if counts["failed"]:
    print("| failed | - | %d |" % len(counts["failed"]))
if full and resumed:
    print()
    print("resumed / full: %.2f (goal at most 0.5)" % (statistics.median(resumed) / statistics.median(full)))
PY
