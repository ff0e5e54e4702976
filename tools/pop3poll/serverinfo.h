// --serverinfo: what a POP3 server shows of itself before and, when asked,
// after a login: its greeting, CAPA, and the TLS session and certificate.
// It talks to the server on the socket layer's loop, one connection,
// without the library's poll.
#pragma once

#include <string>
#include <vector>

#include "cli.h"

namespace pop3poll {

struct ServerInfoOptions {
  AccountSpec account;     // host and port; user and password only for a login
  bool implicit_tls = false;  // TLS from the start
  bool no_tls = false;        // never TLS (--no-ssl)
  bool insecure = false;
  bool login = false;
  std::string ca_file;
  int timeout = 60;           // seconds for the whole conversation, 0 none
  // The account's TLS settings (--ca-path, --tls-min, --tls-fingerprint,
  // --client-cert, --client-key): a pin decides alone whether the
  // certificate counts as verified.
  std::string ca_dir, fingerprint, client_cert, client_key;
  int tls_min = 0;            // CSOCK_TLS_1_2 or CSOCK_TLS_1_3, 0 none
};

struct ServerInfo {
  std::string greeting;               // UTF-8, as the server sent it (ISO-8859-1 read)
  std::vector<std::string> capabilities;  // CAPA on the connection the info is about
  std::string security;               // "TLS", "STLS" or "plain"
  std::string tls_version, cipher;
  std::string subject, issuer, not_before, not_after;  // not_*: ISO 8601 UTC
  std::string sha256;                 // AA:BB:..., of the DER certificate
  bool verified = false;
  std::string verify_error;           // why the certificate failed, "" when it did not
  bool login_tried = false, login_ok = false;
  std::string login_text;             // the server's answer to PASS (or USER)
  Reason failure;                     // why the conversation ended early
};

ServerInfo server_info(const ServerInfoOptions &o);

void print_server_info(FILE *out, const ServerInfoOptions &o, const ServerInfo &info, bool json);

}  // namespace pop3poll
