// Connectors on loopback: problem numbers for real failures, name lookups
// through a loopback DNS responder, refusal by the connected callback, and
// shutdown with work pending.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "client.h"
#include "sock_fixture.h"

namespace socktest {
namespace {

using Connectors = SockTest;

uint32_t lo() { return htonl(0x7f000001); }

TEST_F(Connectors, RefusedPortIsNoConnection) {
  Client client;
  ASSERT_EQ(client.start(false, "127.0.0.1", closed_port()), 0);
  EXPECT_TRUE(run_loop(10));
  EXPECT_EQ(client.problem, CSOCK_PROBLEM_NOCONN);
  EXPECT_EQ(client.connects, 0);
  // Even a refusal on loopback must come from the loop: early is set when a callback runs before
  // start() has the connector's result.
  EXPECT_FALSE(client.early);
}

// One argument is spoilt per call: null host, empty host, port 0, no connected callback, no
// failure callback. A negative result also promises that no callback follows, so the loop runs
// with nothing to break it and problem keeps its initial -1.
TEST_F(Connectors, BadArgumentsAreNotSetOff) {
  Client c;
  EXPECT_LT(connector_start(nullptr, 110, Client::connected, Client::failed, &c), 0);
  EXPECT_LT(connector_start("", 110, Client::connected, Client::failed, &c), 0);
  EXPECT_LT(connector_start("127.0.0.1", 0, Client::connected, Client::failed, &c), 0);
  EXPECT_LT(connector_start("127.0.0.1", 110, nullptr, Client::failed, &c), 0);
  EXPECT_LT(sslconnector_start("127.0.0.1", 995, Client::connected, nullptr, &c), 0);
  EXPECT_FALSE(run_loop(1));
  EXPECT_EQ(c.problem, -1);
}

TEST_F(Connectors, RefusedByConnectedCallbackClosesQuietly) {
  Client client;
  client.refuse = -1;
  // Neither failed nor close_cb is due here, and those are the other callbacks that break the
  // loop, so the connected callback has to do it.
  client.stop_on_connect = true;
  bool peer_saw_close = false;
  {
    TcpServer server([&](Peer &p) {
      p.send("+OK\r\n");
      peer_saw_close = p.read_until_closed();
    });
    ASSERT_EQ(client.start(false, "127.0.0.1", server.port()), 0);
    EXPECT_TRUE(run_loop(10));
    // The loop was broken inside the connected callback, before its -1 was returned. The serving
    // lambda ends once the peer sees the close, so this wait gives the refusal time to take
    // effect.
    EXPECT_TRUE(run_until([&] { return server.finished(); }, 5));
  }
  EXPECT_TRUE(peer_saw_close);
  EXPECT_EQ(client.connects, 1);
  // The connected callback had already registered close_cb and line_cb through csock_connection,
  // yet after a refusal neither may run, not even for the greeting.
  EXPECT_EQ(client.closes, 0);
  EXPECT_TRUE(client.lines.empty());
  EXPECT_FALSE(client.early);
}

// The TCP connection comes up and only the TLS handshake stalls, so the 1 s limit has to span both
// stages. It lies well inside the 10 given to run_loop.
TEST_F(Connectors, HandshakeThatNeverEndsHitsTheConnectLimit) {
  csock_set_connect_timeout(1);
  Client client;
  {
    TcpServer server([&](Peer &p) { p.read_until_closed(); });  // accepts, never answers
    ASSERT_EQ(client.start(true, "127.0.0.1", server.port()), 0);
    EXPECT_TRUE(run_loop(10));
    EXPECT_TRUE(run_until([&] { return server.finished(); }, 5));
  }
  EXPECT_EQ(client.problem, CSOCK_PROBLEM_NOCONN);
}

// A share set for the next connector bounds that connector's connection and
// handshake alone; the one after it has the usual limit again.
TEST_F(Connectors, ShareOfTheNextConnectorBoundsOnlyIt) {
  csock_set_connect_timeout(2);
  for (int share : {1, 0}) {
    SCOPED_TRACE(share);
    Client client;
    TcpServer server([&](Peer &p) { p.read_until_closed(); });  // accepts, never answers
    if (share > 0) csock_set_next_connect_share(share);
    ASSERT_EQ(client.start(true, "127.0.0.1", server.port()), 0);
    EXPECT_TRUE(run_loop(10));
    EXPECT_TRUE(run_until([&] { return server.finished(); }, 5));
    EXPECT_EQ(client.problem, CSOCK_PROBLEM_NOCONN);
    const std::string within = " within " + std::to_string(share > 0 ? share : 2) + " s";
    EXPECT_NE(std::string(client.attempt.detail).find(within), std::string::npos) << client.attempt.detail;
  }
}

// A failed TLS connector tells whether it had reached a peer: the plain
// fall-back of the stricter TLS policies depends on it.
TEST_F(Connectors, FailedTlsConnectorTellsWhetherItHadAConnection) {
  struct Row {
    const char *name;
    std::function<void(Peer &)> serve;  // empty: a closed port
    int had_connection;
  };
  const Row rows[] = {
      {"closed_port", {}, 0},
      {"closed_after_accept", [](Peer &) {}, 1},
      {"plain_text_instead_of_tls", [](Peer &p) { p.send("+OK plain\r\n"); }, 1},
      {"stalled_handshake", [](Peer &p) { p.read_until_closed(); }, 1},
  };
  // Set once for all rows; the stalled handshake is the row that needs it to end quickly.
  csock_set_connect_timeout(1);
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Client client;
    // An empty std::function tests false, which selects the closed port.
    if (!r.serve) {
      ASSERT_EQ(client.start(true, "127.0.0.1", closed_port()), 0);
      EXPECT_TRUE(run_loop(10));
    } else {
      TcpServer server(r.serve);
      ASSERT_EQ(client.start(true, "127.0.0.1", server.port()), 0);
      EXPECT_TRUE(run_loop(10));
      EXPECT_TRUE(run_until([&] { return server.finished(); }, 5));
    }
    EXPECT_EQ(client.problem, CSOCK_PROBLEM_NOCONN);
    // The problem number is the same in every row, so this flag alone tells them apart. It starts
    // at -1, so neither expected value can match unless the failure callback ran.
    EXPECT_EQ(client.had_connection, r.had_connection);
  }
  EXPECT_EQ(csock_failure_had_connection(), 0) << "only inside the failure callback";
}

// A server that greets and resets before the client's loop has seen the
// connect complete: the socket's pending error is then ECONNRESET, which
// only an established connection can have. The peer was there, so the
// connection is handed over and ends as lost, not as no connection.
void hold_until_finished(void *server) {
  for (int i = 0; i < 500 && !static_cast<TcpServer *>(server)->finished(); ++i) usleep(10 * 1000);
  usleep(20 * 1000);  // the reset crosses loopback
}

TEST_F(Connectors, ResetBeforeTheConnectWasSeenIsALostConnection) {
  struct Row {
    const char *name;
    bool tls;
  };
  for (const Row &r : {Row{"plain", false}, Row{"tls", true}}) {
    SCOPED_TRACE(r.name);
    Client client;
    {
      TcpServer server([](Peer &p) {
        const linger rst{1, 0};  // the close then sends a reset
        setsockopt(p.fd, SOL_SOCKET, SO_LINGER, &rst, sizeof rst);
        p.send("+OK Dovecot (Debian) ready.");
      });
      ASSERT_EQ(client.start(r.tls, "127.0.0.1", server.port()), 0);
      // The connect goes out in the loop's first round; a timer due at once
      // runs behind it in the same round and holds the loop until the
      // server has reset the connection.
      timeout_add(hold_until_finished, 0, &server, 0);
      EXPECT_TRUE(run_loop(10));
      EXPECT_TRUE(server.finished());
    }
    if (r.tls) {
      EXPECT_EQ(client.problem, CSOCK_PROBLEM_NOCONN);
      EXPECT_EQ(client.had_connection, 1);
    } else {
      EXPECT_EQ(client.problem, -1);
      EXPECT_EQ(client.connects, 1);
      EXPECT_EQ(client.closes, 1);
    }
    csock_shutdown();
  }
}

TEST_F(Connectors, NamesFromTheHostsFileAndTheSystemDefault) {
  for (bool explicit_system : {true, false}) {
    SCOPED_TRACE(explicit_system ? "dns_add_ns_from_system" : "no resolver set up");
    if (explicit_system) dns_add_ns_from_system();
    Client client;
    client.stop_on_connect = true;
    {
      TcpServer server([&](Peer &p) { p.send("+OK\r\n"); });
      ASSERT_EQ(client.start(false, "localhost", server.port()), 0);
      EXPECT_TRUE(run_loop(10));
    }
    EXPECT_EQ(client.connects, 1);
    // Ends the round's resolver setup, so that the second round really starts with none.
    csock_shutdown();
  }
}

// The expected problem also picks the branch below. Because Client::problem starts at -1, a row
// that connects can be compared with it directly.
struct DnsCase {
  const char *name;
  int problem;  // -1: connects
};

TEST_F(Connectors, ProblemNumbersFromTheResolver) {
  const DnsCase cases[] = {
      {"ok.test", -1},
      {"two.test", -1},  // 127.0.0.2 refuses, 127.0.0.1 answers
      {"nx.test", CSOCK_PROBLEM_DNS_UNKNOWN},
      {"fail.test", CSOCK_PROBLEM_DNS_FAILURE},
      {"silent.test", CSOCK_PROBLEM_DNS_TIMEOUT},
  };
  DnsResponder dns;
  for (const DnsCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Name server and resolver settings are given again in each round, since csock_shutdown ends
    // the round before.
    ASSERT_EQ(dns_add_ns_port(lo(), dns.port()), 0);
    ASSERT_EQ(dns_init(2, 1, 300, 1), 0);
    Client client;
    client.stop_on_connect = true;
    if (c.problem < 0) {
      TcpServer server([&](Peer &p) { p.send("+OK\r\n"); });
      ASSERT_EQ(client.start(false, c.name, server.port()), 0);
      EXPECT_TRUE(run_loop(10));
    } else {
      // These lookups fail before any connection is tried, so the port only has to be non-zero to
      // be accepted.
      ASSERT_EQ(client.start(false, c.name, 110), 0);
      EXPECT_TRUE(run_loop(10));
    }
    EXPECT_EQ(client.problem, c.problem);
    EXPECT_EQ(client.connects, c.problem < 0 ? 1 : 0);
    EXPECT_FALSE(client.early);
    csock_shutdown();
  }
}

// Name servers given as text, as a host's setting names them: IPv4 and
// IPv6, with and without a port; what names no server is refused.
TEST_F(Connectors, NameServersGivenAsText) {
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    DnsResponder dns(ipv6);
    // Brackets keep the colons of an IPv6 address apart from the one before the port, as in
    // "[::1]:5353".
    const std::string at = (ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(dns.port());
    ASSERT_EQ(dns_add_ns_text(at.c_str()), 0);
    Client client;
    client.stop_on_connect = true;
    TcpServer server([&](Peer &p) { p.send("+OK\r\n"); });
    ASSERT_EQ(client.start(false, "ok.test", server.port()), 0);
    EXPECT_TRUE(run_loop(10));
    EXPECT_EQ(client.connects, 1);
    const std::vector<std::string> asked = dns.names();  // A, and AAAA
    EXPECT_FALSE(asked.empty());
    // Every query must carry exactly the name asked for: no search suffix added and, as the
    // comparison is case-sensitive, no letter changed.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "ok.test"), static_cast<long>(asked.size()));
    csock_shutdown();
  }
  // Among these are an octet above 255, the unspecified addresses, brackets without a port, port
  // 0, and 65536, one past the largest 16-bit port. A bare IPv6 address without brackets is
  // accepted below.
  for (const char *bad : {"foo", "999.1.1.1", "0.0.0.0", "::", "[::1]", "[::1]:0", "127.0.0.1:65536",
                          "127.0.0.1:", "1.2.3.4:x", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(dns_add_ns_text(bad), -1);
  }
  EXPECT_EQ(dns_add_ns_text(nullptr), -1);
  // No loop is run for these, so acceptance is judged by the return value alone.
  for (const char *good : {"192.0.2.1", "192.0.2.1:5353", "2001:db8::1", "[2001:db8::2]:53"}) {
    SCOPED_TRACE(good);
    EXPECT_EQ(dns_add_ns_text(good), 0);
  }
  csock_shutdown();
}

TEST_F(Connectors, ConnectLimitCoversNameResolution) {
  DnsResponder dns;
  ASSERT_EQ(dns_add_ns_port(lo(), dns.port()), 0);
  ASSERT_EQ(dns_init(3, 5, 300, 1), 0);
  csock_set_connect_timeout(1);
  Client client;
  ASSERT_EQ(client.start(false, "silent.test", 110), 0);
  EXPECT_TRUE(run_loop(5));
  // The limit ran out while the name was still unresolved, so the problem is the DNS time-out and
  // not the NOCONN that a stalled handshake gives.
  EXPECT_EQ(client.problem, CSOCK_PROBLEM_DNS_TIMEOUT);
}

// The cast is needed because std::isupper is undefined for negative char values. An empty list
// gives false, so the caller also checks that the connection was made.
bool has_upper(const std::vector<std::string> &names) {
  for (const std::string &n : names)
    for (char ch : n)
      if (std::isupper(static_cast<unsigned char>(ch))) return true;
  return false;
}

// The name has 30 letters, so if each one's case is drawn evenly, a query stays all lower case
// about once in 2^30. The connection must succeed either way, so the changed case may not spoil
// the matching of the answer.
TEST_F(Connectors, PrivacyRandomisesTheCaseOfQueries) {
  for (int privacy : {1, 0}) {
    SCOPED_TRACE(privacy);
    DnsResponder dns;
    ASSERT_EQ(dns_add_ns_port(lo(), dns.port()), 0);
    dns_privacy_set(privacy);
    Client client;
    client.stop_on_connect = true;
    {
      TcpServer server([&](Peer &p) { p.send("+OK\r\n"); });
      ASSERT_EQ(client.start(false, "abcdefghijklmnopqrstuvwxyz.test", server.port()), 0);
      EXPECT_TRUE(run_loop(10));
    }
    EXPECT_EQ(client.connects, 1);
    EXPECT_EQ(has_upper(dns.names()), privacy == 1);
    csock_shutdown();
  }
}

// Three kinds of work are left pending: an open connection, a lookup without an answer and a
// timer. Their contexts are locals of this test, so a callback after it returned would write to
// dead stack memory.
TEST_F(Connectors, ShutdownDropsPendingWorkWithoutCallbacks) {
  DnsResponder dns;
  Client open, pending;
  int timer_fired = 0;
  open.stop_on_connect = true;
  {
    TcpServer server([&](Peer &p) {
      p.send("+OK\r\n");
      p.read_until_closed();
    });
    ASSERT_EQ(open.start(false, "127.0.0.1", server.port()), 0);
    EXPECT_TRUE(run_loop(10));
    ASSERT_EQ(open.connects, 1);
    ASSERT_EQ(dns_add_ns_port(lo(), dns.port()), 0);
    ASSERT_EQ(pending.start(false, "silent.test", 110), 0);
    EXPECT_GT(timeout_add([](void *n) { ++*static_cast<int *>(n); }, 60, &timer_fired, 0), 0);
    // Shows that the count does rise with work pending, which gives the zero after shutdown its
    // meaning.
    EXPECT_GT(slab_live_blocks(), 0u);
    // Must happen while the server is in scope: its lambda waits in read_until_closed until this
    // drops the connection. On the layer's own base the cancelled lookup's record is gone at once,
    // whereas on a host's base it waits for the host's next pass.
    csock_shutdown();
    EXPECT_EQ(slab_live_blocks(), 0u);
  }
  EXPECT_EQ(open.closes, 0);
  EXPECT_EQ(pending.problem, -1);
  EXPECT_EQ(timer_fired, 0);
}

}  // namespace
}  // namespace socktest
