// What the layer tells the host about its last connector attempt, and the
// conversation it writes to the debug output.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>

#include "client.h"
#include "sock_fixture.h"

namespace socktest {
namespace {

TestCa &ca() {
  static TestCa instance;
  return instance;
}

using Attempts = SockTest;

csock_attempt last(const char *host, uint16_t port) {
  csock_attempt a{};
  // Preset so that a call which returns 0 without filling the record is not mistaken for a zero
  // outcome.
  a.outcome = 99;
  EXPECT_EQ(csock_last_attempt(host, port, &a), 0) << host << ":" << port;
  return a;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST_F(Attempts, EachFailureKeepsItsReason) {
  enum Server { none, plain, plain_reset, tls };
  // cert_names and cert_ip matter only in rows with a tls server. outcome is compared twice: with
  // the problem the client's callback got and with the stored record.
  struct Case {
    const char *name;
    Server server;
    bool tls_connector;
    std::vector<std::string> cert_names;
    const char *cert_ip;
    bool trust_test_ca;
    const char *host;
    int outcome, verify;
    const char *detail;  // part of it
  } cases[] = {
      {"refused port", none, false, {}, "", true, "127.0.0.1", CSOCK_PROBLEM_NOCONN, CSOCK_VERIFY_NONE,
       "Connection refused"},
      // TLS bufferevents report a refused connect as an end of stream
      {"refused port, TLS", none, true, {}, "", true, "127.0.0.1", CSOCK_PROBLEM_NOCONN, CSOCK_VERIFY_NONE,
       "no connection to 127.0.0.1:"},
      // A peer that resets may leave nothing of its answer to read; either
      // way the TCP connection was there and the handshake is what failed.
      {"plain server on a TLS port", plain, true, {}, "", true, "127.0.0.1", CSOCK_PROBLEM_NOCONN, CSOCK_VERIFY_NONE,
       "TLS handshake"},
      {"plain server on a TLS port that resets", plain_reset, true, {}, "", true, "127.0.0.1",
       CSOCK_PROBLEM_NOCONN, CSOCK_VERIFY_NONE, "TLS handshake"},
      {"issuer not trusted", tls, true, {"localhost"}, "127.0.0.1", false, "127.0.0.1", CSOCK_PROBLEM_CERT,
       CSOCK_VERIFY_ISSUER, "issuer not trusted: CN="},
      {"address not in the certificate", tls, true, {"other.example", "mail.example"}, "", true, "127.0.0.1",
       CSOCK_PROBLEM_CERT, CSOCK_VERIFY_NAME, "certificate is for other.example, mail.example, not 127.0.0.1"},
      {"name not in the certificate", tls, true, {"localhost"}, "127.0.0.1", true, "ok.test", CSOCK_PROBLEM_CERT,
       CSOCK_VERIFY_NAME, "not ok.test"},
      {"unknown name", none, false, {}, "", true, "nx.test", CSOCK_PROBLEM_DNS_UNKNOWN, CSOCK_VERIFY_NONE,
       "host nx.test not found"},
  };
  DnsResponder dns;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.trust_test_ca) {
      // The row without trust follows rows that set this CA, so it can pass only if the
      // csock_shutdown ending each row drops the setting.
      ASSERT_EQ(csock_ssl_set_ca(ca().ca_file().c_str(), nullptr), 0);
    }
    ASSERT_EQ(dns_add_ns_port(htonl(0x7f000001), dns.port()), 0);
    SSL_CTX *ctx = c.server == tls ? ca().server_ctx(c.cert_names, c.cert_ip) : nullptr;
    Client client;
    // Used by the rows without a server; the others replace it with their server's port.
    uint16_t port = closed_port();
    {
      // The inner block destroys the server before the record is checked, so the record cannot
      // depend on the peer still being there.
      std::unique_ptr<TcpServer> server;
      if (c.server != none) {
        const bool reset = c.server == plain_reset;
        server = std::make_unique<TcpServer>(
            [reset](Peer &p) {
              p.send("+OK\r\n");
              if (!reset) return;
              // Lingering switched on with a time of 0 makes closing the socket send a reset
              // instead of an orderly end.
              linger hard{1, 0};
              setsockopt(p.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            },
            ctx);
        port = server->port();
      }
      ASSERT_EQ(client.start(c.tls_connector, c.host, port), 0);
      // The loop has not run yet, so the attempt cannot have ended, but its record must already
      // exist.
      EXPECT_EQ(last(c.host, port).outcome, CSOCK_ATTEMPT_UNDER_WAY);
      EXPECT_TRUE(run_loop(10));
    }
    EXPECT_EQ(client.problem, c.outcome);
    csock_attempt a = last(c.host, port);
    EXPECT_EQ(a.outcome, c.outcome);
    EXPECT_EQ(a.tls, c.tls_connector ? 1 : 0);
    // Holds for both refused rows: the TLS row, whose table entry names only the missing
    // connection, must carry the system's reason as well. The unknown name is left out by its
    // outcome.
    if (c.server == none && c.outcome == CSOCK_PROBLEM_NOCONN) {
      EXPECT_EQ(a.sys_error, ECONNREFUSED);
      EXPECT_TRUE(contains(a.detail, "Connection refused")) << a.detail;
    }
    EXPECT_EQ(a.verify, c.verify);
    EXPECT_TRUE(contains(a.detail, c.detail)) << a.detail;
    // Where the certificate was the reason, the record must also keep the verification code and
    // the peer's subject.
    if (c.verify != CSOCK_VERIFY_NONE) {
      EXPECT_NE(a.verify_code, 0);
      EXPECT_TRUE(contains(a.peer, "CN=")) << a.peer;
    }
    csock_shutdown();
  }
}

// A host whose own time limit ends an attempt asks where it hangs: the
// stage names the step as its detail does, and clears once it is over.
TEST_F(Attempts, StageNamesTheStepAnAttemptWaitsAt) {
  DnsResponder dns;
  ASSERT_EQ(dns_add_ns_port(htonl(0x7f000001), dns.port()), 0);
  ASSERT_EQ(dns_init(3, 5, 300, 1), 0);
  // Accepts and reads but never answers, so the TCP connection stands and the attempt hangs in the
  // TLS handshake.
  TcpServer mute([](Peer &p) { p.read_until_closed(); });
  struct Case {
    const char *name;
    bool tls;
    const char *host;
    uint16_t port;
    int stage;
    const char *detail;
  } cases[] = {
      {"name server silent", false, "silent.test", 110, CSOCK_STAGE_DNS, "no answer from the name server"},
      {"TLS hello unanswered", true, "127.0.0.1", mute.port(), CSOCK_STAGE_TLS, "no answer in the TLS handshake"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    ASSERT_EQ(client.start(c.tls, c.host, c.port), 0);
    // The predicate is never true, so the loop uses up its time limit and the attempt is still
    // waiting when its stage is asked for.
    run_until([] { return false; }, 1);
    EXPECT_EQ(csock_attempt_stage(c.host, c.port), c.stage);
    EXPECT_TRUE(contains(last(c.host, c.port).detail, c.detail));
    // Ends the attempt midway; the same question must then give no stage.
    csock_shutdown();
    EXPECT_EQ(csock_attempt_stage(c.host, c.port), CSOCK_STAGE_NONE);
  }
  // Success clears the stage too, although the record itself stays and says connected.
  Client done;
  done.stop_on_connect = true;
  TcpServer greeter([](Peer &p) { p.send("+OK\r\n"); });
  ASSERT_EQ(done.start(false, "127.0.0.1", greeter.port()), 0);
  EXPECT_TRUE(run_loop(5));
  EXPECT_EQ(last("127.0.0.1", greeter.port()).outcome, CSOCK_ATTEMPT_CONNECTED);
  EXPECT_EQ(csock_attempt_stage("127.0.0.1", greeter.port()), CSOCK_STAGE_NONE);
  csock_shutdown();
}

TEST_F(Attempts, ConnectedTlsSessionKeepsItsFactsAndShutdownForgets) {
  ASSERT_EQ(csock_ssl_set_ca(ca().ca_file().c_str(), nullptr), 0);
  Client client;
  client.stop_on_connect = true;
  // Declared outside the block because the record is looked up by this port after the server is
  // gone.
  uint16_t port;
  {
    TcpServer server([](Peer &p) { p.send("+OK\r\n"); }, ca().server_ctx({"localhost"}, "127.0.0.1"));
    port = server.port();
    ASSERT_EQ(client.start(true, "127.0.0.1", port), 0);
    EXPECT_TRUE(run_loop(10));
  }
  ASSERT_EQ(client.connects, 1);
  csock_attempt a = last("127.0.0.1", port);
  EXPECT_EQ(a.outcome, CSOCK_ATTEMPT_CONNECTED);
  EXPECT_EQ(a.verify, CSOCK_VERIFY_OK);
  EXPECT_STREQ(a.detail, "");
  // rfind with position 0 tests for a prefix, so TLSv1.2 and TLSv1.3 both pass.
  EXPECT_EQ(std::string(a.tls_version).rfind("TLSv1.", 0), 0u) << a.tls_version;
  EXPECT_NE(a.cipher[0], '\0');
  EXPECT_TRUE(contains(a.peer, "CN=localhost")) << a.peer;
  csock_attempt none{};
  // Same host, other port: the lookup needs both to match.
  EXPECT_EQ(csock_last_attempt("127.0.0.1", static_cast<uint16_t>(port + 1), &none), -1);
  csock_shutdown();
  // The very lookup that succeeded above now finds nothing.
  EXPECT_EQ(csock_last_attempt("127.0.0.1", port, &none), -1);
}

// Connectors to one host and port at once: the layer's record per place
// holds only the last to end, but each owner gets its own attempt in its
// callback.
TEST_F(Attempts, EachOwnerGetsItsOwnAttemptInItsCallback) {
  csock_attempt outside{};
  EXPECT_EQ(csock_callback_attempt(&outside), -1) << "only inside a callback";
  // Both connectors use this one port, so a lookup by host and port could return only one of the
  // two attempts.
  const uint16_t port = closed_port();
  Client plain, tls;
  ASSERT_EQ(plain.start(false, "127.0.0.1", port), 0);
  ASSERT_EQ(tls.start(true, "127.0.0.1", port), 0);
  auto both = [&] { return plain.problem >= 0 && tls.problem >= 0; };
  // One run may end with only one of the two failures delivered, hence the repeat; the limit of
  // four keeps a missing callback from looping forever.
  for (int i = 0; i < 4 && !both(); ++i) run_loop(10);  // each failure breaks the loop
  ASSERT_TRUE(both());
  for (const Client *c : {&plain, &tls}) {
    SCOPED_TRACE(c == &plain ? "plain" : "TLS");
    ASSERT_EQ(c->reported, 0);
    EXPECT_EQ(c->attempt.outcome, CSOCK_PROBLEM_NOCONN);
    // The tls flag shows that neither client was handed the other's attempt.
    EXPECT_EQ(c->attempt.tls, c == &tls ? 1 : 0);
    EXPECT_TRUE(contains(c->attempt.detail, "no connection to 127.0.0.1:")) << c->attempt.detail;
  }
  EXPECT_EQ(csock_callback_attempt(&outside), -1);
  EXPECT_EQ(csock_callback_attempt(nullptr), -1);
}

struct Sink {
  std::vector<std::string> lines;
  static void take(int handle, const char *line, void *ctx) {
    // Other parts of the library may write debug lines as well; only those of the socket layer are
    // kept, as copies.
    if (std::string(debug_handlename(handle)) == "tyvcsock") static_cast<Sink *>(ctx)->lines.push_back(line);
  }
  bool has(const std::string &part) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return contains(l, part); });
  }
  bool any_has(const std::string &part) const { return has(part); }
};

// The server answers the USER and the PASS, then a long listing.
void converse(Sink *sink, bool debug_on) {
  debug_enable(-1, debug_on ? 1 : 0);
  debug_set_sink(Sink::take, sink);
  Client client;
  // Both commands go out in one write with the secret at offset 16: "USER anna\r\n" is 11 bytes
  // and "Pass " five. The USER line before it must therefore stay readable.
  client.on_line = [](Client &self, const Client::Line &l) {
    // The secret, written as such, runs to the end of its line.
    if (l.second == "+OK hello")
      csock_printf_secret(self.conn, std::strlen("USER anna\r\nPass "),
                          "USER anna\r\nPass s3cret word\r\n");
    // The lone dot ends the listing; the lines before it get no reply.
    if (l.second == ".") csock_printf(self.conn, "QUIT\r\n");
  };
  {
    TcpServer server([](Peer &p) {
      p.send("+OK hello\r\n");
      // Two reads, because the client's single write holds two lines.
      p.read_line();
      p.read_line();
      std::string answer = "+OK 10 messages\r\n";
      for (int i = 1; i <= 10; i++) answer += std::to_string(i) + " 100\r\n";
      p.send(answer + ".\r\n");
      p.read_line();
      // Sends a raw escape byte, which the trace must not pass on to a terminal.
      p.send("+OK \x1b[2J bye\r\n");
    });
    ASSERT_EQ(client.start(false, "127.0.0.1", server.port()), 0);
    EXPECT_TRUE(run_loop(10));
  }
  // The sink belongs to the caller, so it is detached before this function returns.
  debug_set_sink(nullptr, nullptr);
  debug_enable(-1, 0);
}

TEST_F(Attempts, TraceShowsTheConversationWithoutThePassword) {
  Sink sink;
  converse(&sink, true);
  std::string all;
  for (const std::string &l : sink.lines) all += l + "\n";
  EXPECT_TRUE(sink.has("> USER anna")) << all;
  EXPECT_TRUE(sink.has("> Pass ***")) << all;
  EXPECT_FALSE(sink.has("s3cret")) << all;
  // The password contains a space; this catches a mask that stops at the end of the first word.
  EXPECT_FALSE(sink.has("word")) << all;
  EXPECT_TRUE(sink.has("< +OK hello")) << all;
  EXPECT_TRUE(sink.has("< +OK 10 messages")) << all;
  EXPECT_TRUE(sink.has("< 3 100")) << all;
  // Of the ten listing lines the first three show and the other seven are only counted; the end
  // marker shows again on its own.
  EXPECT_FALSE(sink.has("< 4 100")) << all;
  EXPECT_TRUE(sink.has("< [7 more lines]")) << all;
  EXPECT_TRUE(sink.has("< .")) << all;
  EXPECT_TRUE(sink.has("> QUIT")) << all;
  // The doubled backslash means the trace holds the four characters \x1b in place of the escape
  // byte.
  EXPECT_TRUE(sink.has("< +OK \\x1b[2J bye")) << all;
  for (const std::string &l : sink.lines) EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
}

TEST_F(Attempts, TraceIsQuietWhileDebugIsOff) {
  Sink sink;
  converse(&sink, false);
  // The message is evaluated only if the check fails, so front() is not called on an empty vector.
  EXPECT_TRUE(sink.lines.empty()) << sink.lines.front();
}

// Every secret of a SASL exchange stays out of the trace: the initial
// response, each later response (base64 of the password, of a proof),
// while what was written behind the AUTH command and after the verdict
// shows.
TEST_F(Attempts, TraceMasksEverySaslResponse) {
  Sink sink;
  debug_enable(-1, 1);
  debug_set_sink(Sink::take, &sink);
  Client client;
  // Each reply hangs on one exact server line, so the exchange stops if a step goes wrong. The
  // first write marks its secret at offset 11, after "AUTH PLAIN ", and has NOOP behind it on a
  // line of its own, which must show.
  client.on_line = [](Client &self, const Client::Line &l) {
    const std::string &s = l.second;
    if (s == "+OK hello")
      csock_printf_secret(self.conn, std::strlen("AUTH PLAIN "),
                          "AUTH PLAIN AHMyIYPRs7KhncL7\r\nNOOP\r\n");
    if (s == "+OK noop") csock_printf(self.conn, "auth LOGIN\r\n");
    // Offset 0 marks the whole line as secret, since a SASL response has no command word in front.
    if (s == "+ VXNlcm5hbWU6") csock_printf_secret(self.conn, 0, "dXNlcg==\r\n");
    if (s == "+ UGFzc3dvcmQ6") csock_printf_secret(self.conn, 0, "c2VjcmV0\r\n");
    // The asterisk cancels the exchange. It goes out through csock_printf and so must appear in
    // the trace unmasked.
    if (s == "+ eA==") csock_printf(self.conn, "*\r\n");
    if (s == "-ERR cancelled") csock_printf(self.conn, "STAT\r\n");
    if (s == "+OK 0 0") csock_printf(self.conn, "QUIT\r\n");
  };
  {
    TcpServer server([](Peer &p) {
      p.send("+OK hello\r\n");
      p.read_line();
      p.read_line();
      // Two answers in one send; only the second makes the client go on.
      p.send("+OK first\r\n+OK noop\r\n");
      p.read_line();
      p.send("+ VXNlcm5hbWU6\r\n");
      p.read_line();
      p.send("+ UGFzc3dvcmQ6\r\n");
      p.read_line();
      p.send("+ eA==\r\n");
      p.read_line();
      p.send("-ERR cancelled\r\n");
      p.read_line();
      p.send("+OK 0 0\r\n");
      p.read_line();
      p.send("+OK bye\r\n");
    });
    ASSERT_EQ(client.start(false, "127.0.0.1", server.port()), 0);
    EXPECT_TRUE(run_loop(10));
  }
  debug_set_sink(nullptr, nullptr);
  debug_enable(-1, 0);
  std::string all;
  for (const std::string &l : sink.lines) all += l + "\n";
  EXPECT_TRUE(sink.has("> AUTH PLAIN ***")) << all;
  EXPECT_TRUE(sink.has("> NOOP")) << all;
  EXPECT_TRUE(sink.has("> auth LOGIN")) << all;
  EXPECT_TRUE(sink.has("> *")) << all;
  EXPECT_TRUE(sink.has("> STAT")) << all;
  EXPECT_TRUE(sink.has("> QUIT")) << all;
  for (const char *secret : {"AHMyIYPRs7KhncL7", "dXNlcg==", "c2VjcmV0"})
    EXPECT_FALSE(sink.has(secret)) << secret << "\n" << all;
}

// A peer that sends a secret back, as an echo or in an error that quotes
// the command, does not show it either: from where it begins the line is
// masked, in every line after the write that held it.
TEST_F(Attempts, TraceMasksASecretThePeerSendsBack) {
  Sink sink;
  debug_enable(-1, 1);
  debug_set_sink(Sink::take, &sink);
  Client client;
  // Two secrets are written one after the other, the first behind a command word and the second as
  // a whole line.
  client.on_line = [](Client &self, const Client::Line &l) {
    const std::string &s = l.second;
    if (s == "+OK hello") csock_printf_secret(self.conn, std::strlen("PASS "), "PASS s3cret\r\n");
    if (s == "-ERR unknown command PASS s3cret")
      csock_printf_secret(self.conn, 0, "QUJDREVGR0hJSktM\r\n");
    // This line quotes both secrets. The mask starts at the first one found and covers the rest,
    // so the trace shows only "+ you said ***".
    if (s == "+ you said QUJDREVGR0hJSktM, and s3cret") csock_printf(self.conn, "QUIT\r\n");
  };
  {
    TcpServer server([](Peer &p) {
      p.send("+OK hello\r\n");
      p.read_line();
      p.send("-ERR unknown command PASS s3cret\r\n");
      p.read_line();
      p.send("+ you said QUJDREVGR0hJSktM, and s3cret\r\n");
      p.read_line();
      // The secret is part of a longer word here and was written two commands earlier; it must
      // still be found, which leaves "+OK bye, ***".
      p.send("+OK bye, s3cretly\r\n");
    });
    ASSERT_EQ(client.start(false, "127.0.0.1", server.port()), 0);
    EXPECT_TRUE(run_loop(10));
  }
  debug_set_sink(nullptr, nullptr);
  debug_enable(-1, 0);
  std::string all;
  for (const std::string &l : sink.lines) all += l + "\n";
  EXPECT_TRUE(sink.has("> PASS ***")) << all;
  EXPECT_TRUE(sink.has("< -ERR unknown command PASS ***")) << all;
  EXPECT_TRUE(sink.has("> ***")) << all;
  EXPECT_TRUE(sink.has("< + you said ***")) << all;
  EXPECT_TRUE(sink.has("> QUIT")) << all;
  EXPECT_TRUE(sink.has("< +OK bye, ***")) << all;
  for (const char *secret : {"s3cret", "QUJDREVGR0hJSktM"})
    EXPECT_FALSE(sink.has(secret)) << secret << "\n" << all;
}

}  // namespace
}  // namespace socktest
