#!/usr/bin/env python3
"""The OAuth 2.0 token introspection endpoint (RFC 7662) that the SASL
Dovecot asks about XOAUTH2 and OAUTHBEARER tokens.

    tokenserver.py ADDR PORT USER LIFETIME_SECONDS

A POST (or GET with ?token=) of the token "good-token" is active for USER;
"expired-token", and any other, is not. Each token asked about is appended
to the file "asked" beside this server's log (the working folder). It ends
by itself after LIFETIME_SECONDS."""
import http.server
import json
import sys
import threading
import urllib.parse

ADDR, PORT, USER, LIFETIME = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
ACTIVE = {"good-token"}


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, token):
        with open("asked", "a") as f:
            f.write(token + "\n")
        if token in ACTIVE:
            body = {"active": True, "username": USER, "scope": "pop3"}
        else:
            body = {"active": False}
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def token_of(self, query):
        fields = urllib.parse.parse_qs(query)
        if "token" in fields:
            return fields["token"][0]
        auth = self.headers.get("Authorization", "")
        return auth.split(" ", 1)[1] if auth.lower().startswith("bearer ") else ""

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        self.answer(self.token_of(self.rfile.read(length).decode("ascii", "replace")))

    def do_GET(self):
        self.answer(self.token_of(urllib.parse.urlsplit(self.path).query))

    def log_message(self, fmt, *args):
        sys.stderr.write(fmt % args + "\n")


server = http.server.ThreadingHTTPServer((ADDR, PORT), Handler)
threading.Timer(LIFETIME, server.shutdown).start()
server.serve_forever()
