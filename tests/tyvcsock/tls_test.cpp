// Implicit TLS against loopback servers with a CA made at test time, and a
// short scripted POP3 conversation over plain and TLS connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "client.h"
#include "sock_fixture.h"

namespace socktest {
namespace {

using Tls = SockTest;
using L = Client::Line;

// Builds the pair that client.lines holds for one delivered line. The count is the text length
// plus one, so "+OK bye" with its 7 characters becomes {8, "+OK bye"}. Comparing whole pairs makes
// a wrong count fail as surely as a wrong text.
L line(const std::string &s) { return {static_cast<int>(s.size()) + 1, s}; }

TEST_F(Tls, VerifiedByNameOrAddressWithSniOnlyForNames) {
  struct Case {
    const char *host;
    const char *sni;
  } cases[] = {{"127.0.0.1", ""}, {"localhost", "localhost"}};
  SSL_CTX *tls = ca().server_ctx({"localhost"}, "127.0.0.1");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host);
    ASSERT_EQ(csock_ssl_set_ca(ca().ca_file().c_str(), nullptr), 0);
    ASSERT_NE(csock_ssl_available(), 0);
    Client client;
    // Neither round expects "unset", so a handler that never ran cannot pass for one that saw an
    // empty SNI.
    std::string sni = "unset";
    {
      // The handler writes sni by reference from the server's side, so sni is declared before the
      // server and read only after the server's scope has ended.
      TcpServer server(
          [&](Peer &p) {
            sni = p.sni;
            // then closes without close_notify, inside a line: no line
            p.send("+OK secure\r\nbye");
          },
          tls);
      ASSERT_EQ(client.start(true, c.host, server.port()), 0);
      EXPECT_TRUE(run_loop(10));
    }
    EXPECT_EQ(client.connects, 1);
    EXPECT_EQ(sni, c.sni);
    // The bytes "bye" have no line end and must not turn up as a second entry. The close is still
    // reported, and once only.
    EXPECT_EQ(client.lines, (std::vector<L>{line("+OK secure")}));
    EXPECT_EQ(client.closes, 1);
    csock_shutdown();
  }
}

// Each case breaks one condition of the certificate check and leaves the others in order. A
// refusal must show as the certificate problem with no connect callback at all, so no caller
// starts talking on an unverified connection.
TEST_F(Tls, RefusedCertificatesAreProblemFive) {
  struct Case {
    const char *name;
    std::vector<std::string> cert_names;
    const char *cert_ip;
    bool trust_test_ca;
    const char *host;
  } cases[] = {
      {"untrusted issuer", {"localhost"}, "127.0.0.1", false, "127.0.0.1"},
      {"address not in the certificate", {"other.example"}, "", true, "127.0.0.1"},
      {"name not in the certificate", {"localhost"}, "127.0.0.1", true, "ok.test"},
  };
  DnsResponder dns;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SSL_CTX *tls = ca().server_ctx(c.cert_names, c.cert_ip);
    // The first case leaves the CA out although its address is in the certificate, so only the
    // issuer can be at fault. The other two trust the CA, which leaves only the name or address
    // check to refuse.
    if (c.trust_test_ca) {
      ASSERT_EQ(csock_ssl_set_ca(ca().ca_file().c_str(), nullptr), 0);
    }
    ASSERT_EQ(dns_add_ns_port(htonl(0x7f000001), dns.port()), 0);
    Client client;
    {
      TcpServer server([&](Peer &p) { p.send("+OK\r\n"); }, tls);
      ASSERT_EQ(client.start(true, c.host, server.port()), 0);
      EXPECT_TRUE(run_loop(10));
    }
    EXPECT_EQ(client.problem, CSOCK_PROBLEM_CERT);
    EXPECT_EQ(client.connects, 0);
    csock_shutdown();
  }
}

// Without a CA file of its own the layer trusts the system's store, read
// only when a handshake first checks a certificate against it (OpenSSL's
// SSL_CERT_FILE stands in for the system's bundle here).
TEST_F(Tls, SystemTrustStoreDecidesWithoutACaFile) {
  SSL_CTX *tls = ca().server_ctx({"localhost"}, "127.0.0.1");
  const char *before = std::getenv("SSL_CERT_FILE");
  // A copy of the value, because setenv below may change or free the storage that getenv's pointer
  // refers to. Afterwards the pointer serves only as the sign of whether the variable was set.
  const std::string kept = before != nullptr ? before : "";
  const struct {
    const char *name;
    std::string system_file;
    int problem;
  } cases[] = {
      {"the test CA in the system's store", ca().ca_file(), 0},
      {"a system store without it", "/nonexistent/bundle.pem", CSOCK_PROBLEM_CERT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    setenv("SSL_CERT_FILE", c.system_file.c_str(), 1);
    Client client;
    client.stop_on_connect = true;
    {
      TcpServer server([&](Peer &p) { p.send("+OK\r\n"); }, tls);
      ASSERT_EQ(client.start(true, "127.0.0.1", server.port()), 0);
      EXPECT_TRUE(run_loop(10));
    }
    // A problem of 0 in the table stands for success and asks for one connect. The problem code is
    // compared only where a refusal is expected.
    EXPECT_EQ(client.connects, c.problem == 0 ? 1 : 0);
    if (c.problem != 0) {
      EXPECT_EQ(client.problem, c.problem);
    }
    csock_shutdown();
  }
  // The environment belongs to the whole process, so later tests would see the last case's path. A
  // variable that was absent is removed again, since an empty one would not be the same state.
  if (before != nullptr)
    setenv("SSL_CERT_FILE", kept.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
}

TEST_F(Tls, InsecureModeTakesAnUntrustedCertificate) {
  SSL_CTX *tls = ca().server_ctx({"other.example"}, "");
  csock_ssl_set_insecure(1);
  Client client;
  client.stop_on_connect = true;
  {
    TcpServer server([&](Peer &p) { p.send("+OK\r\n"); }, tls);
    ASSERT_EQ(client.start(true, "127.0.0.1", server.port()), 0);
    EXPECT_TRUE(run_loop(10));
  }
  EXPECT_EQ(client.connects, 1);
}

// The server answers a TLS client in plain text. The greeting is no TLS record, so the handshake
// breaks before any certificate is seen and the problem is a missing connection, not a bad
// certificate.
TEST_F(Tls, PlainPortIsNoConnection) {
  Client client;
  {
    TcpServer server([&](Peer &p) {
      p.send("+OK POP3 ready\r\n");
      // Keeps the server's side open until the client goes away, so it is the greeting that ends
      // the handshake and not a close by the server.
      p.read_until_closed();
    });
    ASSERT_EQ(client.start(true, "127.0.0.1", server.port()), 0);
    EXPECT_TRUE(run_loop(10));
    // The handler can end only once the client has closed its socket, so this also shows that a
    // failed handshake does not leave the connection open.
    EXPECT_TRUE(run_until([&] { return server.finished(); }, 5));
  }
  EXPECT_EQ(client.problem, CSOCK_PROBLEM_NOCONN);
}

TEST_F(Tls, DisabledAndBadTrustStore) {
  EXPECT_NE(csock_ssl_available(), 0);
  csock_ssl_disable(1);
  EXPECT_EQ(csock_ssl_available(), 0);
  Client client;
  // No server listens for this call: with TLS disabled the start itself must fail with a negative
  // result.
  EXPECT_LT(client.start(true, "127.0.0.1", 995), 0);
  csock_ssl_disable(0);
  EXPECT_NE(csock_ssl_available(), 0);
  EXPECT_EQ(csock_ssl_set_ca("/nonexistent/ca.pem", nullptr), -1);
}

// A scripted POP3 exchange: the client answers each reply as the library
// would, the server writes its multi-line reply in small pieces.
TEST_F(Tls, ScriptedConversationPlainAndTls) {
  SSL_CTX *tls = ca().server_ctx({"localhost"}, "127.0.0.1");
  // Both rounds expect the same commands and the same lines, which holds the TLS path to the
  // behaviour of the plain one.
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "TLS" : "plain");
    ASSERT_EQ(csock_ssl_set_ca(ca().ca_file().c_str(), nullptr), 0);
    Client client;
    // Each test picks out one reply and sends the next command; rfind with position 0 is a prefix
    // test. "+OK 2 messages" and the two listing lines match none of them, so QUIT goes out only
    // after the closing dot.
    client.on_line = [](Client &self, const L &l) {
      if (l.second.rfind("+OK POP3", 0) == 0) csock_printf(self.conn, "USER %s\r\n", "anna");
      if (l.second == "+OK user") csock_printf(self.conn, "LIST\r\n");
      if (l.second == ".") csock_printf(self.conn, "QUIT\r\n");
    };
    std::vector<std::string> heard;
    {
      TcpServer server(
          [&](Peer &p) {
            p.send("+OK POP3 ready\r\n");
            heard.push_back(p.read_line());
            p.send("+OK user\r\n");
            heard.push_back(p.read_line());
            // The piece "2 4" ends in the middle of a number and "711" follows separately. The
            // client has to hold the partial line and deliver "2 4711" as one.
            p.send_pieces({"+OK 2 messages\r\n", "1 120\r\n", "2 4", "711\r\n", ".\r\n"}, 2);
            heard.push_back(p.read_line());
            p.send("+OK bye\r\n");
          },
          secure ? tls : nullptr);
      ASSERT_EQ(client.start(secure, "127.0.0.1", server.port()), 0);
      EXPECT_TRUE(run_loop(10));
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"USER anna\r\n", "LIST\r\n", "QUIT\r\n"}));
    // The dot that ends the listing arrives as an ordinary line: the socket layer splits lines and
    // leaves the meaning of POP3 replies to its caller.
    EXPECT_EQ(client.lines,
              (std::vector<L>{line("+OK POP3 ready"), line("+OK user"), line("+OK 2 messages"),
                              line("1 120"), line("2 4711"), line("."), line("+OK bye")}));
    EXPECT_EQ(client.closes, 1);
    csock_shutdown();
  }
}

// The peer writes its last answers and ends in one go: every byte before the
// end is a line before the close callback, over TLS as over plain. The first
// answer fills most of an input block and leaves a partial line in it, so the
// last read takes the answers into the block's tail and meets the end in the
// same pass (what a long listing or a batch of TOP answers does).
TEST_F(Tls, EveryByteBeforeThePeersEndIsDelivered) {
  // The three ways the peer can end: a TLS close alert before the socket closes, a bare close of
  // the socket, or a TCP reset. Only the first needs TLS, and the table uses it only in secure
  // cases.
  enum class End { close_notify, fin, reset };
  struct Case {
    const char *name;
    bool secure;
    End end;
    const char *last;  // the final bytes, after the lines
  } cases[] = {
      {"TLS, close_notify", true, End::close_notify, "+OK bye\r\n"},
      {"TLS, FIN without close_notify", true, End::fin, "+OK bye\r\n"},
      {"TLS, reset after data", true, End::reset, "+OK bye\r\n"},
      // A line cut short by the end is no line: nothing of it is delivered.
      {"TLS, close_notify after an unterminated line", true, End::close_notify, "+OK bye"},
      {"TLS, reset inside a line", true, End::reset, "+OK bye"},
      {"plain, FIN inside a line", false, End::fin, "+OK bye"},
      {"plain, reset inside a line", false, End::reset, "+OK bye"},
      {"plain, FIN", false, End::fin, "+OK bye\r\n"},
      {"plain, reset after data", false, End::reset, "+OK bye\r\n"},
  };
  SSL_CTX *tls = ca().server_ctx({"localhost"}, "127.0.0.1");
  // The first answer is 6015 bytes: 11 for the greeting with its line end, 60 lines of 100 bytes
  // (94 letters, 4 digits, CR LF) and 4 for "part".
  std::string first = "+OK ready\r\n";
  std::vector<L> expect{line("+OK ready")};
  for (int i = 1; i <= 60; ++i) {
    const std::string l = std::string(94, 'f') + std::to_string(1000 + i);
    first += l + "\r\n";
    expect.push_back(line(l));
  }
  // This fragment is completed by "ial" at the start of the second answer, so the expected line is
  // "partial". It proves that held bytes survive until the read that also meets the end.
  first += "part";
  expect.push_back(line("partial"));
  std::string body;
  for (int i = 1; i <= 40; ++i) {
    body += "line " + std::to_string(i) + "\r\n";
    expect.push_back(line("line " + std::to_string(i)));
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<L> expect_now = expect;
    // Starting from 102 expected lines (1 greeting, 60 fillers, "partial", 40 body lines), a
    // terminated last text makes 103. Without its line end the count stays at 102.
    if (std::string(c.last).ends_with("\r\n")) expect_now.push_back(line("+OK bye"));
    ASSERT_EQ(csock_ssl_set_ca(ca().ca_file().c_str(), nullptr), 0);
    Client client;
    // The last filler line carries the number 1060. Asking for the rest only then makes sure that
    // the client has worked through all sixty before the second answer is sent.
    client.on_line = [](Client &self, const L &l) {
      if (l.second == std::string(94, 'f') + "1060") csock_printf(self.conn, "GO\r\n");
    };
    {
      TcpServer server(
          [&](Peer &p) {
            p.send(first);
            if (p.read_line() != "GO\r\n") return;
            int on = 1;
            // The cork holds back incomplete segments, so the answers and the end that follows can
            // travel together instead of arriving as separate events.
            setsockopt(p.fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
            p.send("ial\r\n" + body + c.last);
            // Sent while the cork is still in, so the alert queues behind the answers.
            if (c.end == End::close_notify) SSL_shutdown(p.ssl);
            if (c.end == End::reset) {
              // Taking the cork out pushes the queued answers onto the wire first. A close with
              // zero linger throws away unsent data, and the client could then never receive it.
              int off = 0;
              setsockopt(p.fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
              // Linger switched on with a time of zero makes the later close send a reset instead
              // of a normal end.
              linger hard{1, 0};
              setsockopt(p.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
          },
          c.secure ? tls : nullptr);
      ASSERT_EQ(client.start(c.secure, "127.0.0.1", server.port()), 0);
      EXPECT_TRUE(run_loop(10));
    }
    // the first answer in full, then what came with the end, line by line
    const auto head = static_cast<std::ptrdiff_t>(std::min(client.lines.size(), size_t{61}));
    // The head is at most 61 lines, and fewer if fewer came, which keeps the iterators inside
    // client.lines. A short run then fails in the next comparison, where 41 or 42 lines are
    // expected after the head.
    EXPECT_TRUE(std::equal(client.lines.begin(), client.lines.begin() + head, expect_now.begin()));
    EXPECT_EQ(std::vector<L>(client.lines.begin() + head, client.lines.end()),
              std::vector<L>(expect_now.begin() + 61, expect_now.end()));
    EXPECT_EQ(client.closes, 1);
    csock_shutdown();
  }
}

// Writes two lowercase digits per byte, high half first, so 0x3f gives "3f". The result is twice
// as long as the input, and empty for no bytes.
std::string hex(const unsigned char *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// The server's own view of the binding: the same exported secret, and for
// tls-unique the client's Finished as the server received it. The client
// must arrive at the very bytes, or a SCRAM -PLUS login never verifies.
TEST_F(Tls, ChannelBindingMatchesTheServersView) {
  struct Case {
    const char *name;
    int version;
    int type;
    int result;
  } cases[] = {
      {"tls-exporter on TLS 1.3", TLS1_3_VERSION, CSOCK_CB_TLS_EXPORTER, 0},
      {"tls-unique on TLS 1.2", TLS1_2_VERSION, CSOCK_CB_TLS_UNIQUE, 0},
      {"tls-unique refused on TLS 1.3", TLS1_3_VERSION, CSOCK_CB_TLS_UNIQUE, -2},
      {"tls-exporter refused on TLS 1.2", TLS1_2_VERSION, CSOCK_CB_TLS_EXPORTER, -2},
      {"unknown type", TLS1_3_VERSION, 7, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SSL_CTX *tls = ca().server_ctx({"localhost"}, "127.0.0.1");
    // Equal lower and upper bounds leave one version to negotiate, so the case decides which
    // binding types the connection can offer.
    SSL_CTX_set_min_proto_version(tls, c.version);
    SSL_CTX_set_max_proto_version(tls, c.version);
    ASSERT_EQ(csock_ssl_set_ca(ca().ca_file().c_str(), nullptr), 0);
    Client client;
    // 1 is not an expected result in the table, so a line callback that never ran fails the test.
    int result = 1;
    std::string mine, small;
    size_t needed = 0;
    client.on_line = [&](Client &self, const Client::Line &) {
      unsigned char out[64];
      size_t len = sizeof out;
      result = csock_tls_channel_binding(self.conn, c.type, out, &len);
      if (result == 0) {
        mine = hex(out, len);
        // Asks again with room for one byte. The call must answer -3 and put the full length into
        // needed: a 32-byte binding gives 32, against 64 hex digits in mine.
        unsigned char one[1];
        needed = 1;
        small = csock_tls_channel_binding(self.conn, c.type, one, &needed) == -3 ? "short" : "";
      }
      csock_close(self.conn, 0);
    };
    std::string theirs;
    {
      TcpServer server(
          [&](Peer &p) {
            unsigned char out[64];
            size_t len = 0;
            if (c.type == CSOCK_CB_TLS_EXPORTER) {
              static constexpr char kLabel[] = "EXPORTER-Channel-Binding";
              len = 32;
              // The label goes in without its closing NUL, 24 bytes, and without a context. A
              // failed export leaves theirs empty, which cannot equal the non-empty value demanded
              // of the client.
              if (SSL_export_keying_material(p.ssl, out, len, kLabel, sizeof kLabel - 1, nullptr, 0,
                                             0) != 1)
                len = 0;
            } else {
              // In a full TLS 1.2 handshake the client's Finished is the first of the two, and
              // that is the one tls-unique stands for. The refused cases that come through here do
              // not have their value compared.
              len = SSL_get_peer_finished(p.ssl, out, sizeof out);
            }
            theirs = hex(out, len);
            // The greeting triggers the client's line callback, so the query runs after the
            // handshake is complete.
            p.send("+OK\r\n");
          },
          tls);
      ASSERT_EQ(client.start(true, "127.0.0.1", server.port()), 0);
      EXPECT_TRUE(run_loop(10));
    }
    ASSERT_EQ(client.connects, 1);
    EXPECT_EQ(result, c.result);
    if (c.result == 0) {
      // Without this check two empty strings would count as a match.
      EXPECT_FALSE(mine.empty());
      EXPECT_EQ(mine, theirs);
      EXPECT_EQ(small, "short");
      EXPECT_EQ(needed * 2, mine.size());
    }
    csock_shutdown();
  }
}

// A connection without TLS has nothing to bind to and gives -1, the same result as an unknown
// type. A null connection must give it too, even with no output buffer.
TEST_F(Tls, NoChannelBindingOnAPlainConnection) {
  Client client;
  int result = 1;
  client.on_line = [&](Client &self, const Client::Line &) {
    unsigned char out[64];
    size_t len = sizeof out;
    result = csock_tls_channel_binding(self.conn, CSOCK_CB_TLS_EXPORTER, out, &len);
    csock_close(self.conn, 0);
  };
  {
    TcpServer server([&](Peer &p) { p.send("+OK\r\n"); });
    ASSERT_EQ(client.start(false, "127.0.0.1", server.port()), 0);
    EXPECT_TRUE(run_loop(10));
  }
  EXPECT_EQ(result, -1);
  size_t len = 0;
  EXPECT_EQ(csock_tls_channel_binding(nullptr, CSOCK_CB_TLS_EXPORTER, nullptr, &len), -1);
  csock_shutdown();
}

}  // namespace
}  // namespace socktest
