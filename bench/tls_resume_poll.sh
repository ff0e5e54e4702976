#!/bin/sh
# The whole pop3poll process's instructions (callgrind) for a repeat TLS poll
# of an unchanged mailbox, started anew with the state an earlier poll left:
# with the account's TLS session resumed, and with --no-tls-resume (a full
# handshake, everything else the same). Each run starts from a copy of the
# same state. Writes OUT/tls_resume_poll.md (_system.md with
# TLS_POLL_TRUST=system; OUT/tls_resume_watch.md with TLS_POLL_MODE=watch).
#
#   bench/tls_resume_poll.sh BUILD_DIR OUT_DIR     (with bench.env's variables set)
#
# TLS_POLL_TRUST=system: the certificate is checked against the system's
# trust store, as pop3poll runs where nobody gives it a CA file: no
# --ca-file, and OpenSSL's SSL_CERT_FILE names the system's bundle with the
# bench CA added.
#
# OPENSSL_CONF, as for any OpenSSL program, chooses the key exchange's
# group; the table's last line names the groups the handshakes used.
#
# TLS_POLL_MODE=watch: a repeat poll inside one --watch process instead, the
# instructions of --count 6 less those of --count 2, divided by 4, so the
# process's start and first poll are left out. Resumption is only counted
# when every repeat poll resumed: start the servers with
# DOVECOT_LOGIN_PROCESSES=1 (each login process has ticket keys of its own).
set -eu
build=$1
out=$2
reps=${TLS_POLL_REPS:-5}
dir=$out/callgrind-poll
rm -rf "$dir"
mkdir -p "$dir/state"
pop3poll=$build/tools/pop3poll/pop3poll
suffix=
if [ "${TLS_POLL_TRUST:-}" = system ]; then
  suffix=_system
  cat /etc/ssl/certs/ca-certificates.crt "$BENCH_CA_FILE" >"$dir/bundle.pem"
  SSL_CERT_FILE=$dir/bundle.pem
  export SSL_CERT_FILE
  set --
else
  set -- --ca-file "$BENCH_CA_FILE"
fi
url=pop3s://$BENCH_USER@$BENCH_HOST:$BENCH_TLS_PORT
# Under valgrind OpenSSL sees no AES instructions and prefers ChaCha20, which
# a session made with AES-256-GCM (SHA-384) cannot resume: the state is made
# under valgrind too.
poll() {  # STORE [OPTION]
  store=$1
  shift
  valgrind --tool=none -q "$pop3poll" --json --store "$store" --password-file "$BENCH_PASSWORD_FILE" "$@" "$url"
}
poll "$dir/state/s.xml" "$@" >/dev/null
poll "$dir/state/s.xml" "$@" >/dev/null  # the held headers and the session as a repeat poll leaves them
if [ "${TLS_POLL_MODE:-}" = watch ]; then
  i=0
  while [ $i -lt "$reps" ]; do
    for mode in resumed full; do
      for count in 2 6; do
        run=$dir/watch-$mode-$count-$i
        mkdir -p "$run"
        cp -p "$dir/state/s.xml" "$dir/state/s.xml.seen" "$run/"
        flag=
        [ "$mode" = resumed ] || flag=--no-tls-resume
        valgrind --tool=callgrind --callgrind-out-file="$run/callgrind.out" \
          "$pop3poll" --store "$run/s.xml" --password-file "$BENCH_PASSWORD_FILE" \
          "$@" $flag -v --watch 1 --count $count "$url" >"$run/out" 2>"$run/err" ||
          echo "tls_resume_poll.sh: watch $mode $count run $i failed" >&2
      done
    done
    i=$((i + 1))
  done
  python3 - "$dir" "$reps" <<'PY' | tee "$out/tls_resume_watch$suffix.md"
import os, re, statistics, sys
d, reps = sys.argv[1], int(sys.argv[2])
def total(run):
    m = re.search(r"^(?:summary|totals): (\d+)", open(os.path.join(run, "callgrind.out")).read(), re.M)
    return int(m.group(1))
per = {"resumed": [], "full": []}
apart = 0
for mode in per:
    for i in range(reps):
        runs = [os.path.join(d, "watch-%s-%d-%d" % (mode, c, i)) for c in (2, 6)]
        try:
            counts = [total(r) for r in runs]
            resumed = [open(os.path.join(r, "err")).read().count("TLS session resumed") for r in runs]
        except (OSError, AttributeError):
            apart += 1
            continue
        # --count N resumes N-1 polls, plus the first where the state's
        # session was taken.
        if mode == "resumed" and resumed[1] - resumed[0] != 4:
            apart += 1
            continue
        if mode == "full" and any(resumed):
            apart += 1
            continue
        per[mode].append((counts[1] - counts[0]) / 4)
print("| repeat TLS poll inside one --watch process, unchanged mailbox | instructions per poll, median (lowest-highest) | runs |")
print("|---|---|---|")
for name, key in (("full handshake (--no-tls-resume)", "full"), ("session resumed", "resumed")):
    c = per[key]
    if c:
        print("| %s | %d (%d-%d) | %d |" % (name, statistics.median(c), min(c), max(c), len(c)))
if apart:
    print("| left out: a run failed, or not every repeat poll resumed | - | %d |" % apart)
if per["full"] and per["resumed"]:
    print()
    print("resumed / full: %.2f (goal at most 0.5)" % (statistics.median(per["resumed"]) / statistics.median(per["full"])))
groups = {}
for mode in per:
    for i in range(reps):
        try:
            text = open(os.path.join(d, "watch-%s-6-%d" % (mode, i), "err")).read()
        except OSError:
            continue
        for g in re.findall(r"\] tls: [^,]*, [^,]*, group ([^,]+),", text):
            groups[g] = groups.get(g, 0) + 1
print()
print("key-exchange groups of the handshakes: %s" %
      (", ".join("%s %d" % kv for kv in sorted(groups.items())) or "not shown"))
PY
  exit 0
fi

i=0
while [ $i -lt "$reps" ]; do
  for mode in resumed full; do
    run=$dir/$mode-$i
    mkdir -p "$run"
    cp -p "$dir/state/s.xml" "$dir/state/s.xml.seen" "$run/"
    flag=
    [ "$mode" = resumed ] || flag=--no-tls-resume
    valgrind --tool=callgrind --callgrind-out-file="$run/callgrind.out" \
      "$pop3poll" --json --store "$run/s.xml" --password-file "$BENCH_PASSWORD_FILE" \
      "$@" $flag -v "$url" >"$run/out.json" 2>"$run/err" ||
      echo "tls_resume_poll.sh: $mode run $i failed" >&2
  done
  i=$((i + 1))
done
python3 - "$dir" <<'PY' | tee "$out/tls_resume_poll$suffix.md"
import glob, json, os, re, statistics, sys
d = sys.argv[1]
counts = {"resumed": [], "full": [], "offered, not resumed": []}
failed = 0
resumed_runs = 0
for mode in ("resumed", "full"):
    for run in sorted(glob.glob(os.path.join(d, mode + "-*"))):
        try:
            a = json.load(open(os.path.join(run, "out.json")))["accounts"][0]
            text = open(os.path.join(run, "callgrind.out")).read()
        except (OSError, ValueError, KeyError, IndexError):
            failed += 1
            continue
        if not a.get("ok"):
            failed += 1
            continue
        m = re.search(r"^(?:summary|totals): (\d+)", text, re.M)
        if mode == "resumed":
            # An offer the server did not take is a full handshake: counted
            # apart, not mixed into the resumed figure.
            if "TLS session resumed" not in open(os.path.join(run, "err")).read():
                counts["offered, not resumed"].append(int(m.group(1)))
                continue
            resumed_runs += 1
        counts[mode].append(int(m.group(1)))
print("| repeat TLS poll, new process, unchanged mailbox | instructions, median (lowest-highest) | runs |")
print("|---|---|---|")
for name, c in (("full handshake (--no-tls-resume)", counts["full"]), ("session resumed", counts["resumed"]),
                ("session offered, the server did not resume it", counts["offered, not resumed"])):
    if c:
        print("| %s | %d (%d-%d) | %d |" % (name, statistics.median(c), min(c), max(c), len(c)))
if failed:
    print("| failed | - | %d |" % failed)
if counts["full"] and counts["resumed"]:
    print()
    # Each pre-forked login process of the server has ticket keys of its own.
    print("sessions the server resumed: %d of %d" % (resumed_runs, resumed_runs + len(counts["offered, not resumed"])))
    print("resumed / full: %.2f (goal at most 0.5)" %
          (statistics.median(counts["resumed"]) / statistics.median(counts["full"])))
# The key exchange's group is OpenSSL's settings' choice, and what a full
# handshake costs depends on it (P-384 is several times X25519).
groups = {}
for err in glob.glob(os.path.join(d, "*-*", "err")):
    for g in re.findall(r"\] tls: [^,]*, [^,]*, group ([^,]+),", open(err).read()):
        groups[g] = groups.get(g, 0) + 1
print()
print("key-exchange groups of the handshakes: %s" %
      (", ".join("%s %d" % kv for kv in sorted(groups.items())) or "not shown"))
PY
