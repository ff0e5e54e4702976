#!/usr/bin/env python3
"""Writes the benchmark maildrops: mails shaped like real ones (a relay
chain, a folded DKIM signature, RFC 2047 sender and subject, a
quoted-printable body of a few KiB), dated over the last days.

    make_mail.py maildir DIR COUNT     DIR/{cur,new,tmp}, COUNT mails
    make_mail.py bigdir DIR COUNT REAL COUNT mails, all but the newest REAL
                                       a few lines only (a long listing)
    make_mail.py mbox FILE COUNT       one mbox file (popa3d)
    make_mail.py header [I]            one mail on stdout (the engine bench);
                                       I = 40 is dated now, 1 (default) 39 h ago
"""
import os
import sys
import time

SUBJECTS = [
    "=?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=",
    "=?ISO-8859-1?Q?Rechnung_f=FCr_November?=",
    "Re: Besprechung am Donnerstag",
    "=?UTF-8?B?w5xiZXJ3ZWlzdW5nIGVpbmdlZ2FuZ2Vu?=",
]
SENDERS = [
    "=?UTF-8?Q?J=C3=B6rg_M=C3=BCller?= <joerg.mueller@example.org>",
    "\"Buchhaltung\" <rechnung@example.net>",
    "Anna Schmidt <anna@example.com>",
]


def mail(i, now):
    date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(now - (40 - i) * 3600))
    header = [
        "Return-Path: <bounce-%d@lists.example.net>" % i,
        "Delivered-To: bench@example.org",
        "Received: from mx2.example.net (mx2.example.net [192.0.2.25])",
        "\tby mail.example.org (Postfix) with ESMTPS id 4F%06dAB" % i,
        "\tfor <bench@example.org>; %s" % date,
        "Received: from outbound.example.net (localhost [127.0.0.1])",
        "\tby mx2.example.net with ESMTP id %08d; %s" % (i * 7919, date),
        "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.net;",
        "\ts=sel1; t=1700000000; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;",
        "\th=From:To:Subject:Date:Message-ID:MIME-Version:Content-Type;",
        "\tb=dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZSBidXQgaXQgaXMgYXMgbG9uZyBhcyBvbmU",
        "\t gc28gdGhlIGhlYWRlciBoYXMgdGhlIHNpemUgb2YgYSByZWFsIG1haWwncyBoZWFkZXI=",
        "From: %s" % SENDERS[i % len(SENDERS)],
        "To: Bench User <bench@example.org>",
        "Subject: %s %d" % (SUBJECTS[i % len(SUBJECTS)], i),
        "Date: %s" % date,
        "Message-ID: <%d.%d@outbound.example.net>" % (now, i),
        "MIME-Version: 1.0",
        "Content-Type: text/plain; charset=UTF-8",
        "Content-Transfer-Encoding: quoted-printable",
        "X-Mailer: bench-generator 1.0",
    ]
    para = ("Guten Tag, dies ist Zeile %d der Nachricht mit etwas Text, der so lang ist "
            "wie eine echte Zeile in einer Mail=2C und ein paar Umlaute: =C3=A4=C3=B6=C3=BC.")
    body = [para % n for n in range(1, 41)]
    return "\n".join(header) + "\n\n" + "\n".join(body) + "\n"


def write_maildir(root, count):
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    now = int(time.time())
    for i in range(1, count + 1):
        name = "%d.M%dP1.bench:2," % (now - 100000 + i, i)
        with open(os.path.join(root, "cur", name), "w") as f:
            f.write(mail(i, now))


def write_bigdir(root, count, real):
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    now = int(time.time())
    for i in range(1, count + 1):
        name = "%d.M%dP1.big:2," % (now - 100000 + i, i)
        with open(os.path.join(root, "cur", name), "w") as f:
            if i > count - real:
                f.write(mail(40 - (count - i), now))
            else:
                f.write("From: a@example.org\nSubject: %d\n\nold mail\n" % i)


def write_mbox(path, count):
    now = int(time.time())
    with open(path, "w") as f:
        for i in range(1, count + 1):
            stamp = time.strftime("%a %b %d %H:%M:%S %Y", time.gmtime(now - (40 - i) * 3600))
            f.write("From bounce@lists.example.net %s\n" % stamp)
            f.write(mail(i, now).replace("\nFrom ", "\n>From "))
            f.write("\n")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "maildir":
        write_maildir(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) == 5 and sys.argv[1] == "bigdir":
        write_bigdir(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif len(sys.argv) == 4 and sys.argv[1] == "mbox":
        write_mbox(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) in (2, 3) and sys.argv[1] == "header":
        sys.stdout.write(mail(int(sys.argv[2]) if len(sys.argv) == 3 else 1, int(time.time())))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
