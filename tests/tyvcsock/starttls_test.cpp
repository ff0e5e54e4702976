// Upgrade of a plain connection to TLS against a loopback server that
// answers a tiny STLS exchange and then does (or fails) its side of the
// handshake.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "client.h"
#include "sock_fixture.h"

namespace socktest {
namespace {

using StartTls = SockTest;
using L = Client::Line;

// The number is the text's length plus one: "+OK ready" has 9 characters and gives {10, "+OK
// ready"}.
L line(const std::string &s) { return {static_cast<int>(s.size()) + 1, s}; }

// What the server does once it has said yes to the upgrade.
enum class Then {
  handshake,        // its side of the handshake, then "+OK secure" over TLS
  close,            // reads the client's hello and closes
  reset,            // reads the client's hello and resets the connection
  plain_text,       // answers the client's hello with plain POP3 lines
  stall,            // reads the client's hello and never answers
};

// A client that asks for STLS after the greeting and upgrades on "+OK begin".
struct Upgrader {
  Client client;
  std::string host = "127.0.0.1";
  // Starts at 1, neither the 0 of a started upgrade nor the negative value of a refusal, so a call
  // that never happened fails the check.
  int started = 1;  // what csock_starttls returned
  bool returned = false;
  int done_calls = 0;
  int problem = -1;
  // True if done ran before csock_starttls had returned to its caller, which the tests forbid.
  bool early = false;
  // Lets a test see that no line reached the client between the server's yes and the outcome of
  // the upgrade.
  size_t lines_at_done = 0;
  bool close_in_done = false;
  int closes_in_done = -1;  // closes counted right after csock_close in done
  bool close_once_started = false;
  csock_attempt attempt{};  // the upgrade's record, as its callback got it

  // The handler captures this, and csock_starttls gets the same pointer as context, so an Upgrader
  // must stay where it was built until its connection is over.
  Upgrader() {
    client.on_line = [this](Client &self, const L &l) {
      if (l.second == "+OK ready") csock_printf(self.conn, "STLS\r\n");
      if (l.second == "+OK begin") {
        // Cleared before the call and set after it, so that done can tell whether it runs inside
        // csock_starttls.
        returned = false;
        started = csock_starttls(self.conn, host.c_str(), done, this);
        returned = true;
        // Closes while the upgrade has only just been asked for, before the loop has had a chance
        // to carry it further.
        if (close_once_started) csock_close(self.conn, 0);
      }
      if (l.second == "+OK secure") csock_printf(self.conn, "QUIT\r\n");
    };
  }

  // Static, so that it can be passed as a plain callback; the context brings the Upgrader back.
  static void done(csock *c, int problem, void *context) {
    auto *self = static_cast<Upgrader *>(context);
    ++self->done_calls;
    self->problem = problem;
    self->early = !self->returned;
    self->lines_at_done = self->client.lines.size();
    csock_callback_attempt(&self->attempt);
    if (self->close_in_done) {
      csock_close(c, 0);
      // Read straight after csock_close, this shows whether the close callback ran within that
      // call or was left for the loop. The return keeps done from writing to a closed connection.
      self->closes_in_done = self->client.closes;
      return;
    }
    // On failure nothing is sent or closed here: the tests expect the layer to end the connection
    // by itself.
    if (problem == CSOCK_TLS_UP) csock_printf(c, "USER anna\r\n");
  }
};

// Filled by the server's thread without a lock. The tests read it after the TcpServer is
// destroyed, whose join orders the accesses, and so declare it before the server.
struct Heard {
  std::vector<std::string> plain;  // lines before the upgrade
  std::vector<std::string> tls;    // lines over TLS
  bool handshake_ok = false;
  // Tells a handshake that was never tried from a client that sent no name, which leaves an empty
  // string.
  std::string sni = "unset";
};

// Waits for the client's first handshake bytes, so that the fault which follows strikes once the
// client has begun the upgrade. The bytes themselves are of no interest.
void read_some(Peer &p) {
  char buf[512];
  if (p.client_spoke(5000)) (void)recv(p.fd, buf, sizeof buf, 0);
}

// The script copies its arguments, but heard remains a pointer to the caller's object. Only
// Then::handshake uses tls, so the other cases may pass null.
TcpServer::Script stls_server(Then then, SSL_CTX *tls, Heard *heard,
                              const std::string &after_yes = "") {
  return [=](Peer &p) {
    p.send("+OK ready\r\n");
    heard->plain.push_back(p.read_line());
    // Yes and extra bytes go out in one write, so that the client can receive them together,
    // before it has switched to TLS.
    p.send("+OK begin\r\n" + after_yes);
    switch (then) {
      case Then::handshake:
        heard->handshake_ok = p.start_tls(tls);
        heard->sni = p.sni;
        // The name is recorded first, so it is known even if the handshake fails.
        if (!heard->handshake_ok) return;
        heard->tls.push_back(p.read_line());
        p.send("+OK secure\r\n");
        // This should be QUIT. Returning then makes serve_one close the connection, which ends the
        // session, as the Upgrader does not close it after QUIT.
        heard->tls.push_back(p.read_line());
        return;
      case Then::close:
        read_some(p);
        return;
      case Then::reset: {
        read_some(p);
        // A linger time of zero turns the close in serve_one into a reset instead of an ordinary
        // end of stream.
        linger hard{1, 0};
        setsockopt(p.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        return;
      }
      case Then::plain_text:
        read_some(p);
        // The client's TLS side must reject these bytes, and neither line may show up among its
        // received lines.
        p.send("-ERR not now\r\n+OK injected\r\n");
        // Keeps the connection open until the client closes it, so that the client's own reaction
        // ends the upgrade, not the server's close.
        p.read_until_closed();
        return;
      case Then::stall:
        p.read_until_closed();
        return;
    }
  };
}

struct GoodCase {
  const char *name;
  const char *host;
  const char *sni;
  std::vector<std::string> cert_names;
  const char *cert_ip;
  bool insecure;
  std::string after_yes;  // plain bytes the server sends right behind its yes
};

// Each round runs the whole dialogue: greeting, STLS, yes, handshake, USER, secure, QUIT. The host
// serves both as the address to connect to and as the name the certificate is checked against.
TEST_F(StartTls, UpgradedConnectionCarriesOnOverTls) {
  const GoodCase cases[] = {
      {"by address, no SNI", "127.0.0.1", "", {"localhost"}, "127.0.0.1", false, ""},
      {"by name with SNI", "localhost", "localhost", {"localhost"}, "127.0.0.1", false, ""},
      {"untrusted in insecure mode", "127.0.0.1", "", {"other.example"}, "", true, ""},
      {"plain lines behind the yes are dropped", "127.0.0.1", "", {"localhost"}, "127.0.0.1",
       false, "-ERR injected\r\n+OK injected\r\n"},
      {"a partial plain line behind the yes is dropped", "127.0.0.1", "", {"localhost"},
       "127.0.0.1", false, "+OK secure"},
  };
  for (const GoodCase &c : cases) {
    SCOPED_TRACE(c.name);
    SSL_CTX *tls = ca().server_ctx(c.cert_names, c.cert_ip);
    ASSERT_EQ(csock_ssl_set_ca(ca().ca_file().c_str(), nullptr), 0);
    csock_ssl_set_insecure(c.insecure ? 1 : 0);
    Upgrader up;
    up.host = c.host;
    Heard heard;
    std::vector<std::string> debug_lines;
    debug_set_sink(
        [](int, const char *text, void *context) {
          static_cast<std::vector<std::string> *>(context)->emplace_back(text);
        },
        &debug_lines);
    debug_enable(debug_gethandle("tyvcsock"), 1);
    {
      TcpServer server(stls_server(Then::handshake, tls, &heard, c.after_yes));
      ASSERT_EQ(up.client.start(false, c.host, server.port()), 0);
      EXPECT_TRUE(run_loop(10));
      // The first run may end before the server's thread is through; the loop goes on so that the
      // server can see the close.
      EXPECT_TRUE(run_until([&] { return server.finished(); }, 5));
    }
    debug_enable(debug_gethandle("tyvcsock"), 0);
    // The sink points at debug_lines, so it is removed before that vector goes out of scope.
    debug_set_sink(nullptr, nullptr);
    const std::string dropped =
        std::to_string(c.after_yes.size()) + " plain byte(s) after the upgrade answer discarded";
    // The count is part of the text looked for: the two injected lines have 15 + 14 bytes, so "29
    // plain byte(s)" must be reported once, and the partial line gives 10. Without extra bytes
    // there must be no such report.
    EXPECT_EQ(std::count_if(debug_lines.begin(), debug_lines.end(),
                            [&](const std::string &l) {
                              return l.find(dropped) != std::string::npos;
                            }),
              c.after_yes.empty() ? 0 : 1);
    EXPECT_EQ(up.started, 0);
    EXPECT_EQ(up.done_calls, 1);
    EXPECT_EQ(up.problem, CSOCK_TLS_UP);
    EXPECT_FALSE(up.early);
    // The greeting and the yes: injected plain lines would already have raised this number.
    EXPECT_EQ(up.lines_at_done, 2u);
    EXPECT_TRUE(heard.handshake_ok);
    EXPECT_EQ(heard.sni, c.sni);
    EXPECT_EQ(heard.plain, (std::vector<std::string>{"STLS\r\n"}));
    EXPECT_EQ(heard.tls, (std::vector<std::string>{"USER anna\r\n", "QUIT\r\n"}));
    // If the partial plain "+OK secure" were kept, it would run together with the start of the TLS
    // line and spoil the third entry.
    EXPECT_EQ(up.client.lines,
              (std::vector<L>{line("+OK ready"), line("+OK begin"), line("+OK secure")}));
    EXPECT_EQ(up.client.closes, 1);
    // Ends the layer after each round, so that the next case does not build on this one's state.
    csock_shutdown();
  }
}

struct BadCase {
  const char *name;
  Then then;
  std::vector<std::string> cert_names;
  const char *cert_ip;
  bool trust_test_ca;
  const char *host;
  int problem;
  const char *detail;  // part of the upgrade's attempt record
};

TEST_F(StartTls, FailedUpgradeEndsTheConnectionWithItsProblem) {
  const BadCase cases[] = {
      {"untrusted issuer", Then::handshake, {"localhost"}, "127.0.0.1", false, "127.0.0.1",
       CSOCK_PROBLEM_CERT, "issuer not trusted"},
      {"name not in the certificate", Then::handshake, {"localhost"}, "127.0.0.1", true,
       "mail.example", CSOCK_PROBLEM_CERT, "not mail.example"},
      {"address not in the certificate", Then::handshake, {"other.example"}, "", true,
       "127.0.0.1", CSOCK_PROBLEM_CERT, "certificate is for other.example"},
      {"server closes in the handshake", Then::close, {}, "", true, "127.0.0.1",
       CSOCK_PROBLEM_NOCONN, "TLS upgrade with 127.0.0.1 failed"},
      {"server resets in the handshake", Then::reset, {}, "", true, "127.0.0.1",
       CSOCK_PROBLEM_NOCONN, "TLS upgrade with 127.0.0.1 failed"},
      {"plain text instead of a handshake", Then::plain_text, {}, "", true, "127.0.0.1",
       CSOCK_PROBLEM_NOCONN, "TLS upgrade with 127.0.0.1 failed: wrong version number"},
      {"stalled handshake", Then::stall, {}, "", true, "127.0.0.1", CSOCK_PROBLEM_NOCONN,
       "TLS upgrade with 127.0.0.1 failed"},
  };
  for (const BadCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Only the handshake cases need a certificate; the other servers never get as far as TLS.
    SSL_CTX *tls = c.then == Then::handshake ? ca().server_ctx(c.cert_names, c.cert_ip) : nullptr;
    // Without the test CA the client has no ground to trust the issuer, which is the fault of the
    // first case.
    if (c.trust_test_ca) {
      ASSERT_EQ(csock_ssl_set_ca(ca().ca_file().c_str(), nullptr), 0);
    }
    // Short only where the limit is what ends the upgrade; elsewhere beyond
    // the loop's 10 s, so that only the fault can end it in time, however
    // slow the machine (valgrind).
    const bool limit_ends_it = c.then == Then::stall;
    csock_set_connect_timeout(limit_ends_it ? 1 : 30);
    Upgrader up;
    up.host = c.host;
    Heard heard;
    const auto began = std::chrono::steady_clock::now();
    {
      // The connection goes to 127.0.0.1 whatever name the certificate is
      // checked against.
      TcpServer server(stls_server(c.then, tls, &heard));
      ASSERT_EQ(up.client.start(false, "127.0.0.1", server.port()), 0);
      EXPECT_TRUE(run_loop(10));
      EXPECT_TRUE(run_until([&] { return server.finished(); }, 8));
    }
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(up.started, 0);
    EXPECT_EQ(up.done_calls, 1);
    EXPECT_EQ(up.problem, c.problem);
    EXPECT_EQ(up.attempt.tls, 1);
    EXPECT_NE(std::string(up.attempt.detail).find(c.detail), std::string::npos) << up.attempt.detail;
    EXPECT_FALSE(up.early);
    // This holds for refused certificates too: the client gives up before it finishes its side, so
    // SSL_accept fails on the server.
    EXPECT_FALSE(heard.handshake_ok);
    EXPECT_TRUE(heard.tls.empty());
    // Nothing sent after the yes may reach the line handler, including the plain lines sent
    // instead of a handshake.
    EXPECT_EQ(up.client.lines, (std::vector<L>{line("+OK ready"), line("+OK begin")}));
    EXPECT_EQ(up.client.closes, 1);
    if (limit_ends_it) {
      // The limit is 1 s; 900 ms leaves room for timer granularity, and the upper bound of 6 s for
      // a slow machine, since the time taken includes the server's end.
      EXPECT_GE(took, std::chrono::milliseconds(900)) << "the upgrade ended before its limit";
      EXPECT_LT(took, std::chrono::seconds(1 + 5)) << "the upgrade outlasted its limit";
    }
    csock_shutdown();
  }
}

TEST_F(StartTls, ClosingInsideDoneEndsAtOnce) {
  struct Case {
    const char *name;
    bool trust_test_ca;
    int problem;
  } cases[] = {{"after success", true, CSOCK_TLS_UP},
               {"after a refused certificate", false, CSOCK_PROBLEM_CERT}};
  // Both rounds can share the context because their servers run one after the other.
  SSL_CTX *tls = ca().server_ctx({"localhost"}, "127.0.0.1");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The second round relies on the csock_shutdown of the first to drop the CA set there, or its
    // certificate would be accepted.
    if (c.trust_test_ca) {
      ASSERT_EQ(csock_ssl_set_ca(ca().ca_file().c_str(), nullptr), 0);
    }
    Upgrader up;
    up.close_in_done = true;
    Heard heard;
    {
      TcpServer server(stls_server(Then::handshake, tls, &heard));
      ASSERT_EQ(up.client.start(false, "127.0.0.1", server.port()), 0);
      EXPECT_TRUE(run_loop(10));
      EXPECT_TRUE(run_until([&] { return server.finished(); }, 8));
    }
    EXPECT_EQ(up.done_calls, 1);
    EXPECT_EQ(up.problem, c.problem);
    // The close callback must have run before csock_close returned; the total below shows that it
    // did not run a second time.
    EXPECT_EQ(up.closes_in_done, 1);
    EXPECT_EQ(up.client.closes, 1);
    EXPECT_EQ(up.client.lines, (std::vector<L>{line("+OK ready"), line("+OK begin")}));
    csock_shutdown();
  }
}

// Timer callback: closes the client's connection from outside its own callbacks, while the
// handshake is waiting.
void close_conn(void *context) { csock_close(static_cast<Client *>(context)->conn, 0); }

// Ended before the handshake is through, by the user or by a shutdown: done
// never comes, and nothing of the upgrade is left behind.
TEST_F(StartTls, EndedDuringTheUpgradeNeverCallsDone) {
  enum class End { at_once, by_timer, by_shutdown };
  struct Case {
    const char *name;
    End end;
    // A close by the user is reported once; a shutdown ends the connection without calling the
    // close callback.
    int closes;
  } cases[] = {
      {"closed right after the call", End::at_once, 1},
      {"closed in the handshake", End::by_timer, 1},
      {"shut down in the handshake", End::by_shutdown, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Upgrader up;
    up.close_once_started = c.end == End::at_once;
    Heard heard;
    {
      // The server never answers the hello, so the upgrade cannot complete before the client ends
      // it. No context is needed.
      TcpServer server(stls_server(Then::stall, nullptr, &heard));
      ASSERT_EQ(up.client.start(false, "127.0.0.1", server.port()), 0);
      if (c.end == End::by_timer) {
        // One second gives the STLS exchange time to finish, so the close falls into the
        // handshake.
        EXPECT_GT(timeout_add(close_conn, 1, &up.client, 0), 0);
      }
      // In the shutdown case nothing breaks the loop, so running out of time after 1 s is the
      // expected result, and the upgrade is still under way when csock_shutdown comes.
      EXPECT_EQ(run_loop(c.end == End::by_shutdown ? 1 : 10), c.end != End::by_shutdown);
      if (c.end == End::by_shutdown) csock_shutdown();
      // The stalled server finishes when it sees the connection close. In the shutdown case this
      // needs the loop to be usable again after csock_shutdown.
      EXPECT_TRUE(run_until([&] { return server.finished(); }, 8));
    }
    EXPECT_EQ(up.started, 0);
    EXPECT_EQ(up.done_calls, 0);
    EXPECT_EQ(up.client.closes, c.closes);
    csock_shutdown();
    // Checked in each round, so that a leftover block is reported with the case that caused it.
    EXPECT_EQ(slab_live_blocks(), 0u);
  }
}

int g_timeouts = 0;
int count_and_close(csock *c, void *) {
  ++g_timeouts;
  return csock_close(c, 0);
}

TEST_F(StartTls, InputTimeoutSetBeforeTheUpgradeFiresOverTls) {
  SSL_CTX *tls = ca().server_ctx({"localhost"}, "127.0.0.1");
  ASSERT_EQ(csock_ssl_set_ca(ca().ca_file().c_str(), nullptr), 0);
  // The counter is global and would keep its value if the test were repeated in the same process.
  g_timeouts = 0;
  Upgrader up;
  // Keeps the Upgrader's own handler, which the replacement calls after setting the time-out, so
  // the upgrade itself runs as in the other tests.
  auto upgrade = up.client.on_line;
  up.client.on_line = [&](Client &self, const L &l) {
    if (l.second == "+OK ready") {
      // Set at the greeting, while the connection is still plain: the 1 s limit has to survive the
      // change to TLS.
      EXPECT_EQ(csock_setinputtimeout(self.conn, 1, count_and_close), 0);
    }
    upgrade(self, l);
  };
  bool silent_to_the_end = false;
  {
    TcpServer server([&](Peer &p) {
      p.send("+OK ready\r\n");
      p.read_line();
      p.send("+OK begin\r\n");
      if (!p.start_tls(tls)) return;
      p.read_line();  // USER, then silence until the client gives up
      // True means that the client closed within 5 s; the server itself does nothing to end the
      // connection.
      silent_to_the_end = p.read_until_closed();
    });
    ASSERT_EQ(up.client.start(false, "127.0.0.1", server.port()), 0);
    EXPECT_TRUE(run_loop(10));
    EXPECT_TRUE(run_until([&] { return server.finished(); }, 8));
  }
  EXPECT_EQ(up.problem, CSOCK_TLS_UP);
  // Exactly one: the time-out must fire over TLS, and not again once the connection is closed.
  EXPECT_EQ(g_timeouts, 1);
  EXPECT_TRUE(silent_to_the_end);
  EXPECT_EQ(up.client.closes, 1);
}

// Exactly n bytes in plain text, in chunks that never reach into what
// follows them; bounded by the socket's receive time-out.
std::string read_exactly(Peer &p, size_t n) {
  std::string got;
  char buf[65536];
  while (got.size() < n) {
    const ssize_t r = recv(p.fd, buf, std::min(sizeof buf, n - got.size()), 0);
    // A short result means that the stream ended, failed or timed out; the caller notices by
    // comparing the contents.
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

TEST_F(StartTls, OutputWrittenBeforeTheUpgradeGoesOutFirstInPlainText) {
  SSL_CTX *tls = ca().server_ctx({"localhost"}, "127.0.0.1");
  ASSERT_EQ(csock_ssl_set_ca(ca().ca_file().c_str(), nullptr), 0);
  // More than the socket takes at once, so that most of it is still queued
  // when the upgrade is asked for.
  const std::string bulk = std::string(8 << 20, 'p') + "\r\n";
  Upgrader up;
  auto upgrade = up.client.on_line;
  up.client.on_line = [&](Client &self, const L &l) {
    // Queued in the same callback just before the upgrade is requested, so the loop has no turn in
    // between to drain it.
    if (l.second == "+OK begin") csock_printf(self.conn, "%s", bulk.c_str());
    upgrade(self, l);
  };
  bool plain_intact = false;
  Heard heard;
  {
    TcpServer server([&](Peer &p) {
      p.send("+OK ready\r\n");
      heard.plain.push_back(p.read_line());
      p.send("+OK begin\r\n");
      // read_line would stop at 100000 bytes, far short of these 8388610. Taking exactly that many
      // leaves the client's hello for start_tls; a hello sent too early would spoil the
      // comparison.
      plain_intact = read_exactly(p, bulk.size()) == bulk;
      heard.handshake_ok = p.start_tls(tls);
      if (!heard.handshake_ok) return;
      heard.tls.push_back(p.read_line());
      p.send("+OK secure\r\n");
      heard.tls.push_back(p.read_line());
    });
    ASSERT_EQ(up.client.start(false, "127.0.0.1", server.port()), 0);
    // Twice the usual limit, as 8 MiB have to pass before the handshake can begin.
    EXPECT_TRUE(run_loop(20));
    EXPECT_TRUE(run_until([&] { return server.finished(); }, 5));
  }
  EXPECT_TRUE(plain_intact);
  EXPECT_EQ(up.problem, CSOCK_TLS_UP);
  EXPECT_TRUE(heard.handshake_ok);
  EXPECT_EQ(heard.tls, (std::vector<std::string>{"USER anna\r\n", "QUIT\r\n"}));
  EXPECT_EQ(up.client.closes, 1);
}

TEST_F(StartTls, RefusedWhereNoUpgradeCanStart) {
  SSL_CTX *tls = ca().server_ctx({"localhost"}, "127.0.0.1");
  ASSERT_EQ(csock_ssl_set_ca(ca().ca_file().c_str(), nullptr), 0);
  auto ignore = [](csock *, int, void *) {};
  EXPECT_LT(csock_starttls(nullptr, "127.0.0.1", ignore, nullptr), 0);

  // Over implicit TLS there is nothing to upgrade.
  Client secure;
  // The CA is trusted and the host matches, so the refusal comes from the connection already being
  // TLS.
  secure.on_line = [&](Client &self, const L &) {
    EXPECT_LT(csock_starttls(self.conn, "127.0.0.1", ignore, nullptr), 0);
    csock_close(self.conn, 0);
  };
  {
    TcpServer server([](Peer &p) { p.send("+OK ready\r\n"); }, tls);
    ASSERT_EQ(secure.start(true, "127.0.0.1", server.port()), 0);
    EXPECT_TRUE(run_loop(10));
  }
  EXPECT_EQ(secure.closes, 1);

  // A refused call leaves the plain connection working; a second call while
  // one is under way, and output meanwhile, are refused.
  Upgrader up;
  // They start at 0, the value of success, so a call that is never reached fails its check below.
  int without_done = 0, without_host = 0, without_tls = 0, second = 0, printed = 0;
  up.client.on_line = [&](Client &self, const L &l) {
    if (l.second == "+OK ready") {
      without_done = csock_starttls(self.conn, "127.0.0.1", nullptr, nullptr);
      without_host = csock_starttls(self.conn, "", Upgrader::done, &up);
      // TLS is switched off for this one call and back on before the real upgrade needs it.
      csock_ssl_disable(1);
      without_tls = csock_starttls(self.conn, "127.0.0.1", Upgrader::done, &up);
      csock_ssl_disable(0);
      // Sent after three refusals, this shows that the plain connection still works.
      csock_printf(self.conn, "STLS\r\n");
    }
    if (l.second == "+OK begin") {
      up.returned = false;
      up.started = csock_starttls(self.conn, "127.0.0.1", Upgrader::done, &up);
      up.returned = true;
      // The second call passes the same callback and context, so the single done call expected
      // below shows that the refused one left no callback behind.
      second = csock_starttls(self.conn, "127.0.0.1", Upgrader::done, &up);
      // The refused NOOP must not turn up later either: in plain text it would disturb the
      // handshake, and over TLS it would appear among the lines heard.
      printed = csock_printf(self.conn, "NOOP\r\n");
    }
    if (l.second == "+OK secure") csock_printf(self.conn, "QUIT\r\n");
  };
  Heard heard;
  {
    TcpServer server(stls_server(Then::handshake, tls, &heard));
    ASSERT_EQ(up.client.start(false, "127.0.0.1", server.port()), 0);
    EXPECT_TRUE(run_loop(10));
    EXPECT_TRUE(run_until([&] { return server.finished(); }, 5));
  }
  EXPECT_LT(without_done, 0);
  EXPECT_LT(without_host, 0);
  EXPECT_LT(without_tls, 0);
  EXPECT_EQ(up.started, 0);
  EXPECT_LT(second, 0);
  EXPECT_LT(printed, 0);
  EXPECT_EQ(up.done_calls, 1);
  EXPECT_EQ(up.problem, CSOCK_TLS_UP);
  EXPECT_EQ(heard.plain, (std::vector<std::string>{"STLS\r\n"}));
  EXPECT_EQ(heard.tls, (std::vector<std::string>{"USER anna\r\n", "QUIT\r\n"}));
}

}  // namespace
}  // namespace socktest
